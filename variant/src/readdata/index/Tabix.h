// The tabix index (".tbi"): per contig the hierarchical bins of the standard
// binning scheme (16384-position leaves, six levels) with their chunk lists,
// and a linear index of 16384-position windows.  The file is one BGZF stream
// of little-endian integers.
//
// The scheme covers positions below 2^29.  A contig with a record reaching
// beyond that cannot be indexed: save() refuses it with a message instead of
// writing bins that would point at the wrong records.
//
// With Param::loadOnDemand a loaded index keeps its file open and holds a
// contig's bins only between getContigIndex and the last
// releaseContigIndex; the mutex guards that, so reader threads may share one
// Tabix.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/index/GenomeIndex.h"

class Tabix : public GenomeIndex {
 public:
  static constexpr uint32_t kMagic = 0x01494254;  // "TBI\1"
  static constexpr int64_t kMaxPosition = int64_t(1) << 29;
  static constexpr uint32_t kMaxBin = 37449;  // highest bin of the scheme, inclusive

  class Index : public GenomeIndex::ContigIndex {
   public:
    using ContigIndex::ContigIndex;
    ~Index() override;

    bool query(uint32_t start, uint32_t end, std::vector<IndexChunk>& chunks) const override;
    void add(uint32_t start, uint32_t end, int64_t offset) override;
    void add(const ContigIndex& other, const IOHandle::OffsetMap& offsetMap) override;
    void rebase(int32_t n, int64_t offset) override;

    // Moves bins whose chunks span less than minSpan (compressed bytes of
    // virtual offsets when `compressed`) into their parents, finest level
    // first, and drops empty bins.  Nothing when minSpan is 0.
    void compressBins(int64_t minSpan, bool compressed);
    // Bins and linear index of one contig from the current position; false
    // on a short read or a negative count.
    bool read(IOHandle* in);
    // Appends the bins and linear index in file form.
    void write(std::string& out) const;

    int32_t refcnt = 0;
    int32_t firstWindow = 0;  // window of linear[0]; -1 while the bins are not loaded
    int64_t binsOffset = -1;
    std::vector<int64_t> linear;
    std::map<uint32_t, std::vector<IndexChunk>> bins;
    int64_t lastBin = -1;  // bin of the previous record's chunk, -1 for none
    // Start of the first record that lies beyond the scheme, -1 when none.
    int64_t beyondLimit = -1;
  };

  explicit Tabix(const Param& param);
  ~Tabix() override;

  GenomeIndex* clone() const override;
  ContigIndex* newContigIndex(const char* name) override;
  bool load(const char* dataPath) override;
  bool save(const char* dataPath) override;
  ContigIndex* getContigIndex(const char* name) override;
  void releaseContigIndex(ContigIndex* ci) override;
  const char* suffix() const override { return ".tbi"; }

  // The bin of [start, end) in the standard scheme.
  static uint32_t binOf(int64_t start, int64_t end);
  // Sets format, col_seq, col_beg, col_end and meta from a preset name
  // ("sam", "vcf", "bed", "gff", any case; anything else gives zeros).
  void setPreset(const std::string& formatName);

  int32_t magic = 0;
  int32_t nRef = 0;
  int32_t format = 0;
  int32_t colSeq = 0;
  int32_t colBeg = 0;
  int32_t colEnd = 0;
  int32_t meta = 0;
  int32_t skip = 0;
  int32_t namesLength = 0;
  uint64_t noCoorCount = 0;
  int64_t minBinSpan;
  std::mutex mutex;
  std::string indexPath;
  std::unique_ptr<IOHandle> indexHandle;
};
