// Fuzz target: arbitrary bytes decoded as a rANS 4x8 block, which either
// decodes or is refused without reading out of bounds; and the same bytes
// coded with both orders, which must decode back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "readdata/cram/Rans.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out, coded, back;
  cram::ransDecode(data, size, out);
  for (int order : {0, 1}) {
    cram::ransEncode(data, size, order, coded);
    if (!cram::ransDecode(coded.data(), coded.size(), back) || back != std::vector<uint8_t>(data, data + size))
      std::abort();
  }
  return 0;
}
