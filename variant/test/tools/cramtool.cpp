// A test-only driver of the CRAM reader, for comparing it with samtools on
// files that have no index or sort order:
//
//   cramtool bam REF|- IN.cram OUT.bam [key=value ...]
//       decodes every record of IN, in file order, into OUT (BAM level 1,
//       without index); key=value pairs are CRAM read options.
//   cramtool region REF IN.cram OUT.bam REGION
//       the records of one region ("contig", "contig:start-end", 1-based,
//       or "*" for the reads without coordinates), read through the index.
//   cramtool cram REF IN.bam OUT.cram [key=value ...]
//       writes every record of IN into OUT with its .crai; key=value pairs
//       are CRAM write options.
//   cramtool counts REF IN.cram REGION...
//       prints the number of records of each region, one per line, all read
//       through one cursor as a walker would.
// Failures print the reader's message and exit with status 1, leaving no
// OUT behind.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/fasta/FAHandle.h"

namespace {

// Parses a region into (tid, 0-based begin, exclusive end); tid -1 for "*".
bool parseRegion(const BamHeader* h, const std::string& region, int32_t& tid, int32_t& beg, int32_t& end) {
  tid = -1;
  beg = 0;
  end = 1 << 30;
  if (region == "*") return true;
  size_t colon = region.rfind(':');
  std::string name = region.substr(0, colon);
  for (int32_t i = 0; i < h->n_targets; ++i)
    if (name == h->target_name[i]) tid = i;
  if (tid < 0) return false;
  if (colon != std::string::npos) {
    beg = std::atoi(region.c_str() + colon + 1) - 1;
    size_t dash = region.find('-', colon);
    end = dash == std::string::npos ? end : std::atoi(region.c_str() + dash + 1);
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: cramtool bam REF|- IN.cram OUT.bam [key=value ...]\n"
               "       cramtool region REF IN.cram OUT.bam REGION\n"
               "       cramtool counts REF IN.cram REGION...\n"
               "       cramtool cram REF IN.bam OUT.cram [key=value ...]\n");
  return 2;
}

struct Output {
  std::unique_ptr<BAMImpl> bam;
  std::string path;
  bool done = false;
  Output(const std::string& p, BamHeader* header) : bam(new BAMImpl(p.c_str())), path(p) {
    bam->open("w1");
    bam->setHeader(header);
    if (bam->writeHeader() < 0) throw RuntimeError(std::string("cannot write ") + p);
  }
  void write(BamRecord* r) {
    if (bam->write(r) < 0) throw RuntimeError(std::string("cannot write ") + path);
  }
  void close() {
    bam->setHeader(nullptr);
    if (bam->close() < 0) throw RuntimeError(std::string("cannot close ") + path);
    done = true;
  }
  ~Output() {
    if (!done) {
      bam->setHeader(nullptr);
      bam->close();
      unlink(path.c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  if (std::string(argv[1]) == "counts" && argc < 5) return usage();
  std::string cmd = argv[1];
  try {
    std::unique_ptr<FAHandle> ref;
    if (std::strcmp(argv[2], "-") != 0) ref = std::make_unique<FAHandle>(argv[2]);
    if (cmd == "cram") {
      WriterOptions options;
      for (int i = 5; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (!eq) return usage();
        options[std::string(argv[i], size_t(eq - argv[i]))] = eq + 1;
      }
      BAMImpl in(argv[3]);
      in.open("r");
      if (in.readHeader() < 0) throw RuntimeError(std::string("cannot read ") + argv[3] + "\n");
      CramWriter out(argv[4], ref.get(), options);
      out.open(argv[4], in.header, true, true);
      BamRecord* r = nullptr;
      int32_t n;
      while ((n = in.read1(&r)) > 0)
        if (out.write(r) < 0) break;
      BamRecord::destroy(r);
      if (n < 0) throw RuntimeError(std::string("cannot read ") + argv[3] + ": " + in.errorText() + "\n");
      if (out.errorCode() || out.finish() < 0)
        throw RuntimeError(std::string("Failed to write ") + argv[4] + ": " + out.errorText() + "\n");
      return 0;
    }
    CRAMImpl in(argv[3]);
    in.open("r");
    in.setReference(ref.get());
    if (cmd == "bam") {
      std::map<std::string, std::string> options;
      for (int i = 5; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (!eq) return usage();
        options[std::string(argv[i], size_t(eq - argv[i]))] = eq + 1;
      }
      if (!in.setOptions(options)) return 1;
      Output out(argv[4], in.header);
      BamRecord* r = nullptr;
      for (;;) {
        int32_t n = in.read1(&r);
        if (n < 0) {
          BamRecord::destroy(r);
          std::fprintf(stderr, "Failed to read %s: %s\n", argv[3], in.errorText());
          return 1;
        }
        if (n == 0) break;
        out.write(r);
      }
      BamRecord::destroy(r);
      out.close();
      return 0;
    }
    if ((cmd == "region" && argc == 6) || cmd == "counts") {
      in.setIndex(loadCramIndex(argv[3]));
      std::unique_ptr<BAMHandle::FetchState> fs(in.newFetchState());
      auto fetch = [&](const std::string& region) {
        int32_t tid, beg, end;
        if (!parseRegion(in.header, region, tid, beg, end))
          throw RuntimeError("unknown contig in region " + region + "\n");
        fs->fetch(tid < 0 ? int32_t(0x80000000) : tid, beg, end, 0);
      };
      if (cmd == "counts") {
        for (int i = 4; i < argc; ++i) {
          fetch(argv[i]);
          long n = 0;
          for (; fs->record; fs->next()) ++n;
          std::printf("%ld\n", n);
        }
        return 0;
      }
      Output out(argv[4], in.header);
      fetch(argv[5]);
      for (; fs->record; fs->next()) out.write(fs->record);
      out.close();
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s", e.what());
    return 1;
  }
  return usage();
}
