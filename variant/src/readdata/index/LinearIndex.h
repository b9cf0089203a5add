// The ".idx" index of a plain VCF file: an uncompressed header naming the
// data file (path, size, modification time) and the contig lengths as
// "DICT:" properties, then one block per contig.  Contig blocks are of one of
// two kinds for the whole file: fixed-width position bins holding where each
// bin's records begin (type 1, LinearChrIndex) or groups of 600 consecutive
// records with their byte ranges (type 2, IntervalTreeChrIndex).  New indexes
// take the kind from the environment variable VCF_INDEX_TYPE ("2" for the
// interval kind), read once per process.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/index/GenomeIndex.h"

// A contig block of an ".idx" file.
class ChrIndex : public GenomeIndex::ContigIndex {
 public:
  using ContigIndex::ContigIndex;
  // Coarsens the block before saving (linear kind only).
  virtual void optimize(double density) = 0;
  // The block in file form from the current position; false on a short read.
  virtual bool read(IOHandle* in) = 0;
  // Appends the block in file form.
  virtual void write(std::string& out) const = 0;
};

class LinearChrIndex : public ChrIndex {
 public:
  LinearChrIndex(const char* name, int32_t binWidth) : ChrIndex(name), binWidth(binWidth) {}

  bool query(uint32_t start, uint32_t end, std::vector<IndexChunk>& chunks) const override;
  void finish() override { blocks.push_back(endOffset); }
  void add(uint32_t start, uint32_t end, int64_t offset) override;
  void add(const ContigIndex& other, const IOHandle::OffsetMap& offsetMap) override;
  void rebase(int32_t n, int64_t offset) override;
  void optimize(double density) override;
  bool read(IOHandle* in) override;
  void write(std::string& out) const override;

  int32_t firstBin = 0;  // bin of blocks[0]
  int32_t binWidth;
  int32_t longestFeature = 0;
  // Entry i: where the records of bin firstBin + i begin; after finish one
  // more entry holds the end of the contig's data.
  std::vector<int64_t> blocks;
};

// A group of consecutive records and their bytes [startOffset, endOffset).
struct Interval {
  uint32_t start = 0;  // 0-based start of the group's first record
  uint32_t end = 0;    // end of the group's last record
  // Greatest end among this interval and every interval before it in tree
  // order; lets a query skip the leading intervals that end before it.
  uint32_t maxEnd = 0;
  int64_t startOffset = 0;
  int64_t endOffset = 0;

  bool operator<(const Interval& o) const {
    if (start != o.start) return start < o.start;
    if (end != o.end) return end < o.end;
    if (startOffset != o.startOffset) return startOffset < o.startOffset;
    return endOffset < o.endOffset;
  }
};

class IntervalTreeChrIndex : public ChrIndex {
 public:
  static constexpr int32_t kGroupSize = 600;
  using ChrIndex::ChrIndex;

  bool query(uint32_t start, uint32_t end, std::vector<IndexChunk>& chunks) const override;
  void setStart(int64_t offset) override;
  void finish() override;
  void add(uint32_t start, uint32_t end, int64_t offset) override;
  void add(const ContigIndex& other, const IOHandle::OffsetMap& offsetMap) override;
  void rebase(int32_t n, int64_t offset) override;
  void optimize(double density) override {}
  bool read(IOHandle* in) override;
  void write(std::string& out) const override;

  // Intervals in tree order (sorted; equal keys in insertion order), with
  // maxEnd kept current.
  std::vector<Interval> tree;
  struct OpenInterval {
    uint32_t start = 0, end = 0;
    int64_t startOffset = 0, endOffset = 0;
    int32_t records = 0;
  } openInterval;

 private:
  void insert(const Interval& iv);
  void updateMaxEnd();
};

class LinearIndex : public GenomeIndex {
 public:
  static constexpr uint32_t kMagic = 0x58444954;  // "TIDX"
  static constexpr int64_t kUnknown = 4294967295LL;

  explicit LinearIndex(const Param& param);

  GenomeIndex* clone() const override;
  ContigIndex* newContigIndex(const char* name) override;
  bool load(const char* dataPath) override;
  bool save(const char* dataPath) override;
  const char* suffix() const override { return ".idx"; }

  // The contig kind of new indexes of this process: 1 linear, 2 interval tree.
  static int32_t processType();

  uint32_t magic = kMagic;
  int32_t type;
  int32_t version = 3;
  std::string indexedFile;
  int64_t fileSize = kUnknown;
  int64_t timestamp = kUnknown;
  std::string md5;
  int32_t flags = 0;
  std::vector<std::pair<std::string, std::string>> properties;
  int32_t binWidth;
  double density;
};
