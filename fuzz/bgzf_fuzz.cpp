// Fuzz target: arbitrary bytes read as BGZF (with seeks to offsets taken
// from the input) and as gzip must never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "readdata/io/BGZFHandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char buf[4096];
  {
    BGZFHandle h(new MemoryIOHandle(data, size));
    int64_t n;
    while ((n = h.read(buf, sizeof buf)) > 0) {
    }
    if (size >= 8) {
      int64_t voffset;
      std::memcpy(&voffset, data, 8);
      voffset &= (int64_t(1) << 40) - 1;
      if (h.seek(voffset, 0) >= 0) h.read_until(buf, sizeof buf, '\n');
    }
  }
  {
    GzipHandle g(new MemoryIOHandle(data, size));
    while (g.read(buf, sizeof buf) > 0) {
    }
  }
  return 0;
}
