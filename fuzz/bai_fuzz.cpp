// Fuzz target: arbitrary bytes loaded as a .bai file.  Loading either
// refuses the file with an exception or gives an index whose queries,
// unplaced-read offset and record count never crash or read out of bounds,
// whatever contig and region they are asked for.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/BAMImpl.h"

namespace {
std::string scratchBam() {
  static std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/bai_fuzz." + std::to_string(getpid()) + ".bam";
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bam = scratchBam();
  std::string bai = bam + ".bai";
  FILE* f = std::fopen(bai.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    BamIndex idx(bam.c_str(), "0");
    std::vector<IndexChunk> chunks;
    uint32_t seed = size >= 4 ? uint32_t(data[size - 1]) << 8 | data[size - 2] : 7;
    for (int32_t tid = -1; tid <= idx.n_ref + 1 && tid < 64; ++tid) {
      for (int k = 0; k < 4; ++k) {
        seed = seed * 1103515245u + 12345u;
        int32_t beg = int32_t(seed >> 3) & ((1 << 30) - 1);
        int32_t end = beg + int32_t(seed & 0xFFFFF);
        chunks.clear();
        idx.query(tid, beg, end, chunks);
        idx.query(tid, 0, 1 << 29, chunks);
      }
    }
    idx.lastOffset(false);
    idx.lastOffset(true);
    idx.recordCount();
    FILE* sink = std::fopen("/dev/null", "w");
    if (sink) {
      idx.compare(idx, sink);
      std::fclose(sink);
    }
  } catch (const Exception&) {
  }
  std::remove(bai.c_str());
  return 0;
}
