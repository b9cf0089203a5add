// Fuzz target: arbitrary bytes read as a CRAM file, without and with a
// small reference.  Opening either refuses the file with an exception, or
// every record decodes or the reader reports an error; nothing crashes or
// reads out of bounds, whatever the containers, blocks, headers, codecs and
// records claim.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/error.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/fasta/FAHandle.h"

namespace {

std::string scratch(const char* suffix) {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/cram_fuzz." + std::to_string(getpid()) + suffix;
}

// A reference whose contig names the corpus files use, short enough that
// reads run past its end.
FAHandle* reference() {
  static std::unique_ptr<FAHandle> fa = [] {
    std::string path = scratch(".fa");
    FILE* f = std::fopen(path.c_str(), "w");
    std::string seq;
    for (int i = 0; i < 2000; ++i) seq += "ACGTTGCAAN"[(i * 7 + i / 13) % 10];
    std::fprintf(f, ">CHROMOSOME_I\n%s\n>q\n%s\n", seq.c_str(), seq.c_str());
    std::fclose(f);
    f = std::fopen((path + ".fai").c_str(), "w");
    std::fprintf(f, "CHROMOSOME_I\t2000\t14\t2000\t2001\nq\t2000\t2017\t2000\t2001\n");
    std::fclose(f);
    return std::make_unique<FAHandle>(path.c_str());
  }();
  return fa.get();
}

void readAll(const std::string& path, FAHandle* ref) {
  try {
    CRAMImpl in(path.c_str());
    in.open("r");
    in.setReference(ref);
    in.setOptions({{"ignore_md5", "1"}});
    BamRecord* r = nullptr;
    for (int n = 0; n < 100000 && in.read1(&r) > 0; ++n) {
    }
    BamRecord::destroy(r);
  } catch (const Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratch(".cram");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  readAll(path, nullptr);
  readAll(path, reference());
  unlink(path.c_str());
  return 0;
}
