// The .crai index of a CRAM file, and the choice between .crai and .bai.
//
// A .crai is gzip-compressed text, one line per slice (per contig run of a
// slice holding several contigs): contig id, 1-based start, span, container
// file offset, slice offset inside the container (its landmark) and slice
// size.  Queries answer with CRAM virtual offsets: container offset << 16 |
// slice ordinal inside the container.
#pragma once

#include <cstdint>
#include <memory>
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

// One written slice (or one contig run of a slice) as its index files see it.
struct CramIndexEntry {
  int32_t refId = -1;  // -1: reads without coordinates
  int64_t start = 0;   // 0-based first covered position
  int64_t span = 0;
  int64_t containerOffset = 0;
  int32_t sliceOffset = 0;  // the container's landmark of the slice
  int32_t sliceSize = 0;
};

// The index files a CRAM output gets; an empty name means none of that kind.
struct CramIndexOutputs {
  std::string crai;
  std::string bai;
};

// Chooses the index files of the CRAM output `path`.  `format` is the value
// of CRAM_INDEX_OUTPUT_FORMAT (null when unset: both), checked even when an
// override decides; `override` (output_index_file, null when not given)
// alone decides when present: a name ending in .bai or .crai, or the empty
// text for no index.  Throws InvalidArgument on any other value or name.
CramIndexOutputs chooseCramIndexOutputs(const std::string& path, const char* format, const std::string* override);

class BamIndex;
class BamIndexHelper;

// Builds the index files of one CRAM output while it is written: the .crai
// text and/or a .bai whose chunk boundaries are CRAM slice addresses.
// Entries must arrive in file order.  A .bai that cannot describe the file
// (a position beyond its bins, or entries out of order) is given up with a
// message; the .crai goes on.
class CramIndexHelper {
 public:
  // Reads CRAM_INDEX_OUTPUT_FORMAT (once per process); throws
  // InvalidArgument on a bad value or override.
  CramIndexHelper(const std::string& path, int32_t contigCount, const std::string* override);
  ~CramIndexHelper();
  void add(const CramIndexEntry& entry);
  // Writes the files (each staged); throws RuntimeError naming the file.
  void finish();
  // Removes what finish wrote, when the output it describes failed.
  void removeFiles() const;
  const CramIndexOutputs& outputs() const { return names_; }

 private:
  void giveUpBai(const char* why);
  CramIndexOutputs names_;
  std::string craiText_;
  std::unique_ptr<BamIndex> bai_;
  std::unique_ptr<BamIndexHelper> baiBuilder_;
  int64_t lastAddress_ = 0;
  int64_t lastContainer_ = -1;
  int32_t lastSliceOffset_ = -1;
  int32_t ordinal_ = 0;
};

// Reads a whole file that may be gzip-compressed (inflating every member);
// false when it cannot be opened or read, with the reason in why.
bool readMaybeGzipped(const char* path, std::string& out, std::string& why);
