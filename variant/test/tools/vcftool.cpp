// A test-only driver of the VCF output layer, for trying it on real files
// and comparing with tabix and bcftools by hand:
//
//   vcftool write IN OUT [SHARD_SIZE [THREADS]]
//       copies the records of IN (a sorted VCF, plain or gzip) to OUT, each
//       shard of SHARD_SIZE positions (default 1000000) written by its own
//       writer clone into a temporary file and merged in order; THREADS > 0
//       compresses in the background on a pool of that many workers.
//   vcftool compress IN [OUT]
//       copies IN to OUT while indexing it, or indexes IN in place.
//   vcftool query FILE CONTIG START END
//       prints the records of FILE overlapping the 1-based inclusive range,
//       found through the file's own index.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

struct Line {
  std::string contig;
  uint32_t start = 0, end = 0;
  std::string text;  // with its line feed
};

// Span of a record line: POS - 1 to POS - 1 + length of REF, or INFO END.
bool parseSpan(const std::string& text, Line& line) {
  std::vector<std::string> cols;
  size_t p = 0;
  while (cols.size() < 8) {
    size_t tab = text.find('\t', p);
    cols.push_back(text.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
    if (tab == std::string::npos) break;
    p = tab + 1;
  }
  if (cols.size() < 4) return false;
  line.contig = cols[0];
  line.start = uint32_t(std::strtoul(cols[1].c_str(), nullptr, 10) - 1);
  line.end = line.start + uint32_t(cols[3].size());
  if (cols.size() >= 8) {
    const std::string& info = cols[7];
    size_t at = info.find("END=");
    while (at != std::string::npos && at != 0 && info[at - 1] != ';') at = info.find("END=", at + 1);
    if (at != std::string::npos) line.end = uint32_t(std::strtoul(info.c_str() + at + 4, nullptr, 10));
  }
  return true;
}

int writeCommand(const char* input, const char* output, uint32_t shardSize, int threads) {
  std::unique_ptr<IOHandle> in{IOHandle::openCompressed(input, "r")};
  if (!in) throw RuntimeError(ERROR_MESSAGE("vcftool: Failed to open file %s, %s\n", input, std::strerror(errno)));
  VCFHeader header;
  header.read(*in);
  std::vector<Line> lines;
  std::string text;
  char piece[65536];
  while (true) {
    int64_t n = in->read_until(piece, sizeof(piece), '\n');
    if (n < 0) throw RuntimeError(ERROR_MESSAGE("vcftool: Failed to read from file %s, %s\n", input, in->errorText()));
    if (n > 0) text.append(piece, size_t(n));
    if (n == 0 || piece[n - 1] == '\n') {
      if (text.empty()) break;
      if (text.back() != '\n') text.push_back('\n');
      Line line;
      if (text[0] != '#' && parseSpan(text.substr(0, text.size() - 1), line)) {
        line.text = text;
        lines.push_back(std::move(line));
      }
      text.clear();
      if (n == 0) break;
    }
  }

  thread_coop pool;
  for (int i = 0; i < threads; ++i) pool.spawn([](int32_t) {});
  VCFWriter writer("vcftool");
  writer.open(output);
  if (threads > 0) writer.setAsync(&pool);
  writer.writeHeader(header);
  std::string tempBase = std::string(output) + ".shard";
  size_t i = 0;
  int number = 0;
  while (i < lines.size()) {
    // One shard: records of one contig whose starts share a shard window.
    std::string contig = lines[i].contig;
    uint32_t window = lines[i].start / shardSize;
    std::unique_ptr<VCFWriter> clone{writer.clone()};
    std::string temp = tempBase + std::to_string(number++);
    clone->open(temp.c_str());
    if (threads > 0) clone->setAsync(&pool);
    clone->beginContig(contig.c_str());
    for (; i < lines.size() && lines[i].contig == contig && lines[i].start / shardSize == window; ++i) {
      VCFWriter::RecordScope scope(*clone, lines[i].start, lines[i].end);
      scope.printf("%s", lines[i].text.c_str());
    }
    VCFWriter::Result result;
    clone->endContig(result);
    clone->close();
    writer.mergeTempFile(&result, temp.c_str());
    ::unlink(temp.c_str());
  }
  writer.close();
  pool.join();
  return 0;
}

int queryCommand(const char* file, const char* contig, uint32_t start, uint32_t end) {
  std::unique_ptr<GenomeIndex> index{GenomeIndex::createFor(file, GenomeIndex::Param())};
  if (!index->load(file)) return 1;
  GenomeIndex::ContigIndex* ci = index->getContigIndex(contig);
  if (!ci) return 0;
  std::vector<IndexChunk> chunks;
  ci->query(start - 1, end, chunks);
  index->releaseContigIndex(ci);
  std::unique_ptr<IOHandle> in{IOHandle::openCompressed(file, "r")};
  if (!in) throw RuntimeError(ERROR_MESSAGE("vcftool: Failed to open file %s, %s\n", file, std::strerror(errno)));
  std::string text;
  char piece[65536];
  for (const IndexChunk& c : chunks) {
    in->seek(c.begin, 0);
    while (uint64_t(in->seek(0, 1)) < c.end) {
      text.clear();
      int64_t n;
      while ((n = in->read_until(piece, sizeof(piece), '\n')) > 0) {
        text.append(piece, size_t(n));
        if (piece[n - 1] == '\n') break;
      }
      if (text.empty()) break;
      Line line;
      if (parseSpan(text.substr(0, text.size() - 1), line) && line.contig == contig && line.start < end &&
          line.end > start - 1) {
        std::fwrite(text.data(), 1, text.size(), stdout);
      }
    }
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: vcftool write IN OUT [SHARD_SIZE [THREADS]]\n"
               "       vcftool compress IN [OUT]\n"
               "       vcftool query FILE CONTIG START END\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  try {
    std::string command = argv[1];
    if (command == "write" && argc >= 4) {
      uint32_t shard = argc > 4 ? uint32_t(std::strtoul(argv[4], nullptr, 10)) : 1000000;
      int threads = argc > 5 ? std::atoi(argv[5]) : 0;
      return writeCommand(argv[2], argv[3], shard ? shard : 1000000, threads);
    }
    if (command == "compress") {
      compressAndIndexVcf("vcftool", nullptr, argv[2], argc > 3 ? argv[3] : nullptr);
      return 0;
    }
    if (command == "query" && argc == 6) {
      return queryCommand(argv[2], argv[3], uint32_t(std::strtoul(argv[4], nullptr, 10)),
                          uint32_t(std::strtoul(argv[5], nullptr, 10)));
    }
    return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s", e.what());
    return 255;
  }
}
