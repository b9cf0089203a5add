// Fuzz target: arbitrary bytes taken as the decompressed content of a BAM
// file.  Reading the header and every record, then walking, printing and
// comparing each record's fields, must never crash or read out of bounds;
// damaged records must fail read1 instead of reaching the walkers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/bam/BAMImpl.h"
#include "readdata/io/BGZFHandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bgzf;
  {
    auto* sink = new MallocIOHandle();
    BGZFHandle z(sink, 0);
    z.write(data, size);
    z.close();
    bgzf = sink->bytes();
  }
  BAMImpl h(new MemoryIOHandle(bgzf.data(), bgzf.size()), "fuzz.bam");
  h.open("r");
  if (h.readHeader() < 0) return 0;
  BamRecord* r = nullptr;
  std::vector<uint8_t*> fields;
  char text[256];
  for (int n = 0; n < 10000 && h.read1(&r) > 0; ++n) {
    BamRecord::computeEnd(r);
    BamRecord::checkCigar(r);
    BamRecord::extraFlags(r);
    BamRecord::readGroup(r);
    auxToInt(BamRecord::findAux(r, "NM"));
    BamRecord::listAux(r, fields);
    for (const uint8_t* f : fields) formatAuxField(text, sizeof text, f);
    BamRecord::compare(r, r, 4, nullptr, nullptr, false, 0);
    BamRecord::compare(r, r, 1, nullptr, nullptr, false, kCompareNormalizedCigar);
    BamRecord* copy = BamRecord::duplicate(r);
    BamRecord::updateAux(copy, "NM", 'i', 4, "\1\0\0\0");
    BamRecord::removePGTag(copy);
    BamRecord::destroy(copy);
  }
  BamRecord::destroy(r);
  return 0;
}
