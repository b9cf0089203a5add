// Fuzz target: arbitrary text read as a .crai index.  Parsing either
// refuses it naming the line or gives entries whose region queries never
// crash, whatever contig and range they are asked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/cram/CramIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    CramIndex idx("fuzz.cram", CramIndex::parse(std::string(reinterpret_cast<const char*>(data), size), "fuzz"));
    std::vector<IndexChunk> chunks;
    for (int32_t tid = -1; tid < 4; ++tid)
      for (int32_t beg : {-1, 0, 1000, 1 << 29}) {
        chunks.clear();
        idx.query(tid, beg, beg + 5000, chunks);
      }
    idx.unplacedAddress();
  } catch (const Exception&) {
  }
  return 0;
}
