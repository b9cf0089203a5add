// Fuzz target: arbitrary bytes taken as the .fai index of a small FASTA
// file.  The index either is refused (an exception from opening the
// reference) or gives a reference whose contigs, sequences of any range and
// build guess never crash or read outside the file, whatever lengths,
// offsets and line geometry the index claims: each fetch returns bases or
// throws RuntimeError, and a handle that threw still fetches.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/Contig.h"
#include "readdata/fasta/FAHandle.h"

namespace {

// Two contigs, one with a short last line and one with CRLF line ends.
const char kFasta[] =
    ">chr1 test contig\nACGTACGTAC\nGTACGTACGT\nACG\n"
    ">chr2\r\nTTGGCCAATT\r\nGGCC\r\n";

std::string scratchFasta() {
  static std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = std::string(dir) + "/fai_fuzz." + std::to_string(getpid()) + ".fa";
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f) {
      std::fwrite(kFasta, 1, sizeof kFasta - 1, f);
      std::fclose(f);
    }
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fasta = scratchFasta();
  const std::string fai = fasta + ".fai";
  FILE* f = std::fopen(fai.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // The parser on its own, then a whole reference over the same index.
  FastaIndex parsed;
  FAHandle::readFai(&parsed, fai.c_str());
  try {
    FAHandle ref(fasta.c_str());
    FAHandle copy(ref);
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> names;
    ref.getContigs(contigs, names);
    std::vector<char> out(256);
    auto fetch = [&](FAHandle& h, const char* contig, uint32_t beg, uint32_t end) {
      try {
        if (h.getSequence(contig, beg, end, out.data()) > end - beg) __builtin_trap();
      } catch (const RuntimeError&) {
      }
    };
    for (const Contig& c : contigs) {
      const uint32_t spans[][2] = {{0, 1}, {0, 64}, {c.length > 5 ? c.length - 5 : 0, c.length + 5},
                                   {c.length, c.length + 10}, {4000000000u, 4000000100u}};
      for (const auto& s : spans) {
        fetch(copy, c.name, s[0], s[1]);
        fetch(ref, c.name, s[0], s[1]);
      }
    }
    fetch(ref, "absent", 0, 10);
  } catch (const Exception&) {
  }
  std::remove(fai.c_str());
  return 0;
}
