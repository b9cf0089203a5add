// The basic read filters and transforms: selections by mapping quality, read
// length, soft clipping, flag bits and aux tags, and a transform that
// hard-clips palindromic read ends.  Each is built by name through the
// read-filter registry (ReadFilter.h); the classes are visible here for
// algorithms that make them directly and for tests.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "readdata/filter/ReadFilter.h"

class BAMRead;

// Enters the builders of every filter of this unit into the registry; the
// registry calls it before its first lookup.  Calling it again does nothing.
void registerBasicReadFilters();

// Drops reads whose MAPQ lies outside [min_map_qual, max_map_qual].
class MapQualFilter : public ReadFilter {
 public:
  explicit MapQualFilter(std::string name) : ReadFilter(std::move(name)) {}
  Read* filter(Read* read) override;
  bool parseOptions(const char* text) override;
  ReadFilter* clone(FAHandle* reference) override { return new MapQualFilter(*this); }
  static void printHelp(const char* name);

  uint32_t minMapQual = 0;
  uint32_t maxMapQual = 255;
};

// Drops reads whose number of bases lies outside [min_read_len, max_read_len].
class ReadLengthFilter : public ReadFilter {
 public:
  explicit ReadLengthFilter(std::string name) : ReadFilter(std::move(name)) {}
  Read* filter(Read* read) override;
  bool parseOptions(const char* text) override;
  ReadFilter* clone(FAHandle* reference) override { return new ReadLengthFilter(*this); }
  static void printHelp(const char* name);

  uint32_t minReadLength = 0;
  uint32_t maxReadLength = 0xffffffffu;
};

// Drops reads with too few bases left between their soft clips.
class OverclippingFilter : public ReadFilter {
 public:
  explicit OverclippingFilter(std::string name) : ReadFilter(std::move(name)) {}
  Read* filter(Read* read) override;
  bool parseOptions(const char* text) override;
  ReadFilter* clone(FAHandle* reference) override { return new OverclippingFilter(*this); }
  static void printHelp(const char* name);

  int32_t minAlignLength = 30;
  // A short alignment clipped at one end only is kept when true.
  bool countBothEnds = true;
};

// Keeps or drops reads by a drop/pass list of SAM flag bits.
class AlgoFlagFilterModifier : public ReadFilter {
 public:
  explicit AlgoFlagFilterModifier(std::string name) : ReadFilter(std::move(name)) {}
  Read* filter(Read* read) override;
  bool parseOptions(const char* text) override;
  ReadFilter* clone(FAHandle* reference) override { return new AlgoFlagFilterModifier(*this); }
  static void printHelp(const char* name);

  std::vector<ReadFlagMaskItem> items;
  bool defaultPass = true;
  uint32_t exceptions = 0;  // dropped when defaultPass, else the only ones kept
};

// Keeps exactly the reads whose (flag word & mask) is one of the values.
class ReadFlagFilter : public ReadFilter {
 public:
  explicit ReadFlagFilter(std::string name) : ReadFilter(std::move(name)) {}
  Read* filter(Read* read) override;
  // "MASK:V1[,V2...]": replaces the mask, adds the values.
  bool parseOptions(const char* text) override;
  ReadFilter* clone(FAHandle* reference) override;
  static void printHelp(const char* name);

  uint32_t mask = 0;
  std::set<uint32_t> values;
};

// The read layer's structural checks as presets of ReadFlagFilter.
class MalformedReadFilter : public ReadFlagFilter {
 public:
  explicit MalformedReadFilter(std::string name);
};
class WellformedReadFilter : public ReadFlagFilter {
 public:
  explicit WellformedReadFilter(std::string name);
};
class BadCigarReadFilter : public ReadFlagFilter {
 public:
  explicit BadCigarReadFilter(std::string name);
};
class GoodCigarReadFilter : public ReadFlagFilter {
 public:
  explicit GoodCigarReadFilter(std::string name);
};

// The help shared by ReadFlagFilter and its presets.
void printReadFlagFilterHelp(const char* name);

// One cached stretch of one contig of the reference, for one thread.
class ReferenceWindow {
 public:
  // The bases of [begin, end) of `contig`, or null when the range is empty
  // or reaches past the contig's end; a reference that cannot be read throws
  // RuntimeError (see FAHandle::getSequence).  `contig` is compared
  // by pointer with the cached one (the merged header owns one per contig).
  // The pointer stays valid until the next call.
  const char* get(FAHandle* reference, const char* contig, int64_t begin, int64_t end);

 private:
  const char* contig_ = nullptr;
  int64_t contigLength_ = 0;
  int64_t begin_ = 0;
  int64_t end_ = 0;
  std::string buffer_;  // the bases of [begin_, end_), empty when none
};

// Hard-clips the soft clip (or insertion) at the fragment-end side of a
// proper-pair read when the clipped bases read back as the reverse
// complement of the reference just inside the fragment's end.
class ClipPalindromeReadTransform : public ReadFilter {
 public:
  struct Window {
    int64_t begin = 0;
    int64_t end = 0;
    int32_t clipLength = 0;
    int32_t span = 0;
  };

  explicit ClipPalindromeReadTransform(std::string name) : ReadFilter(std::move(name)) {}
  Read* filter(Read* read) override;
  bool parseOptions(const char* text) override;
  bool init(MergedBamHeader* header, FAHandle* reference, thread_coop* pool) override;
  ReadFilter* clone(FAHandle* reference) override;
  static void printHelp(const char* name);

  // The reference stretch a read's clip is compared with; false when the
  // read does not qualify.
  bool findWindow(const BAMRead& read, Window* window) const;

  FAHandle* reference = nullptr;  // not owned
  ReferenceWindow referenceWindow;
  double minMatchFraction = 0.9;
  int32_t minPalindromeSize = 5;
};

// Keeps the reads with (or, inverted, without) an aux field matching
// TAG:TYPE:VALUE as SAM text; a spec with an empty VALUE matches any value.
class ReadTagFilter : public ReadFilter {
 public:
  explicit ReadTagFilter(std::string name) : ReadFilter(std::move(name)) {}
  Read* filter(Read* read) override;
  // "[-+]TAG:TYPE:VALUE", taken whole.
  bool parseOptions(const char* text) override;
  ReadFilter* clone(FAHandle* reference) override { return new ReadTagFilter(*this); }
  static void printHelp(const char* name);

  bool matches(Read* read) const;

  std::string spec;  // without the sign
  bool invert = false;
};
