// The .crai index of a CRAM file, and the choice between .crai and .bai.
//
// A .crai is gzip-compressed text, one line per slice (per contig run of a
// slice holding several contigs): contig id, 1-based start, span, container
// file offset, slice offset inside the container (its landmark) and slice
// size.  Queries answer with CRAM virtual offsets: container offset << 16 |
// slice ordinal inside the container.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"

struct CraiEntry {
  int32_t refId = 0;
  int64_t start = 0;  // 1-based
  int64_t span = 0;
  int64_t containerOffset = 0;
  int32_t sliceOffset = 0;
  int32_t sliceSize = 0;
  int32_t ordinal = 0;  // slice number inside its container

  uint64_t address() const { return uint64_t(containerOffset) << 16 | uint32_t(ordinal); }
  bool operator==(const CraiEntry&) const = default;
};

class CramIndex : public BamIndexBase {
 public:
  // Loads `craiPath`; throws InvalidArgument naming the file (and the line)
  // when it cannot be read or a line is not six numbers.
  explicit CramIndex(const char* craiPath);
  // An index over entries already known (in file order).
  CramIndex(const char* path, std::vector<CraiEntry> entries);

  void finish() override {}
  int32_t query(int32_t tid, int32_t beg, int32_t end, std::vector<IndexChunk>& chunks) override;
  // Address of the first slice holding reads without a contig, or -1.
  int64_t unplacedAddress() const;

  // Parses .crai text (already inflated); throws InvalidArgument naming
  // `name` and the line on a malformed line.
  static std::vector<CraiEntry> parse(const std::string& text, const char* name);

  std::vector<CraiEntry> entries;

 private:
  void number();
  std::vector<uint64_t> nextAddress_;  // per entry: where the following slice starts
};

// The index beside a CRAM file: .crai first, then .bai (the other way round
// with cram_index_crai_first=0).  Throws InvalidArgument when neither loads.
BamIndexBase* loadCramIndex(const char* cramPath);

// Reads a whole file that may be gzip-compressed (inflating every member);
// false when it cannot be opened or read, with the reason in why.
bool readMaybeGzipped(const char* path, std::string& out, std::string& why);
