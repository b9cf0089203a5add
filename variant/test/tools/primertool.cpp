// A test-only driver of raw-record primer trimming, for checking the
// template entry points against samtools and picard:
//
//   primertool REF IN OUT OPTIONS [THREAD_COPIES]
//       reads IN (a BAM grouped by read name, as samtools collate writes
//       it), passes each template through a trimmer copy and writes the
//       kept records to OUT (BAM, in input order, unsorted).  OPTIONS is
//       the trimmer's option text.  With THREAD_COPIES > 0, templates go
//       round-robin through that many clones of the master, as threads
//       would use them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/primer/PrimerFixmate.h"
#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/fasta/FAHandle.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: primertool REF IN OUT OPTIONS [THREAD_COPIES]\n");
    return 2;
  }
  try {
    FAHandle reference(argv[1]);
    std::unique_ptr<BAMHandle> in(openAlignmentFile(argv[2], nullptr, false));
    BamHeader* header = in->getHeader();
    if (!header) {
      std::fprintf(stderr, "primertool: cannot read the header of %s\n", argv[2]);
      return 1;
    }
    std::unique_ptr<TrimPrimerRawReadTransform> master;
    createTrimPrimerAndFixmate(master, &reference, argv[4]);
    std::vector<std::unique_ptr<TrimPrimerRawReadTransform>> copies;
    const int n = argc > 5 ? std::atoi(argv[5]) : 0;
    for (int i = 0; i < n; ++i) copies.push_back(cloneTrimPrimerAndFixmate(*master, &reference));

    BAMImpl out(argv[3]);
    out.open("wb");
    out.setHeader(header);
    if (out.writeHeader() < 0) {
      std::fprintf(stderr, "primertool: cannot write %s\n", argv[3]);
      return 1;
    }
    std::vector<BamRecord*> group;
    std::vector<uint8_t> dropped;
    size_t templates = 0;
    auto flush = [&] {
      if (group.empty()) return;
      TrimPrimerRawReadTransform& t = copies.empty() ? *master : *copies[templates++ % copies.size()];
      processTrimPrimerAndFixmate(t, group.data(), int32_t(group.size()), dropped);
      for (size_t i = 0; i < group.size(); ++i) {
        if (!dropped[i] && out.write(group[i]) < 0) throw RuntimeError(ERROR_MESSAGE("primertool: write failed\n"));
        BamRecord::destroy(group[i]);
      }
      group.clear();
    };
    for (;;) {
      BamRecord* r = nullptr;
      int32_t rc = in->read1(&r);
      if (rc <= 0) {
        if (r) BamRecord::destroy(r);
        if (rc < 0) throw RuntimeError(ERROR_MESSAGE("primertool: cannot read %s\n", argv[2]));
        break;
      }
      if (!group.empty() && std::strcmp(group.front()->qname(), r->qname()) != 0) flush();
      group.push_back(r);
    }
    flush();
    copies.clear();
    if (out.close() < 0) throw RuntimeError(ERROR_MESSAGE("primertool: cannot close %s\n", argv[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s", e.what());
    return 1;
  }
  return 0;
}
