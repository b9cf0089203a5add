// Interval lists: sets of contig stretches read from interval files (Picard
// interval_list, BED, VCF or a file of region strings, plain or gzip/BGZF,
// recognised by content) or from comma-separated region strings.
//
// A list is filled by any sequence of load() and addRegions() calls, then
// shaped by the caller's choice of pad(), sortAndMerge(), splitLong() and
// splitOverlapsAtMidpoint(), compared with the reference through
// checkContigs(), and read through toRegionMap(), getTargets() or its fields.
// Every failure is a message on standard error and a false (or -1) result;
// nothing is thrown and nothing added before a failure is rolled back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/Contig.h"
#include "readdata/interval/Region.h"

class IntervalList {
 public:
  // Bits of `kinds`, also the values the format sniffer returns.
  enum Kind : int {
    kRegionFile = 1,
    kPicard = 2,
    kBed = 4,
    kVcf = 8,
  };
  // A contig length not given by any source.
  static constexpr uint32_t kUnsetLength = 0xFFFFFFFFu;

  struct Entry {
    const char* contig = nullptr;  // the list's own copy of the name
    uint32_t start = 0;            // 0-based, inclusive
    uint32_t end = 0;              // exclusive
    bool negativeStrand = false;   // only a Picard line with strand "-"
    std::string name;              // empty unless the source names the interval

    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using TargetMap = std::map<std::string, std::vector<Entry>>;

  // Bit set of the file formats loaded so far; addRegions() sets none.
  int kinds = 0;
  // Contigs in the order their names were first seen; each name points at the
  // key of contigIndex, and a length of kUnsetLength means "not known".
  std::vector<Contig> contigs;
  // Name -> index in `contigs`.  The keys own every name the list hands out.
  std::map<std::string, int32_t, std::less<>> contigIndex;
  // One vector of entries per contig index, in the order they were added.
  std::vector<std::vector<Entry>> intervals;
  // Total number of entries after the last successful load(); nothing else
  // updates it.
  int64_t count = 0;

  IntervalList() = default;
  // Entries and exported regions point into contigIndex; a copy would leave
  // them pointing at the original.
  IntervalList(const IntervalList&) = delete;
  IntervalList& operator=(const IntervalList&) = delete;
  IntervalList(IntervalList&&) = default;
  IntervalList& operator=(IntervalList&&) = default;
  ~IntervalList() = default;

  // Opens `path` (gzip or BGZF is decompressed), recognises its format from its
  // first lines and appends its intervals.  A file of comment or header lines
  // only is a successful load of nothing.
  bool load(const std::string& path);

  // Appends comma-separated region strings; the text is not modified.  Prints
  // "Failed to parse interval string %s\n" for the first bad item and gives
  // false; items before it stay added.
  bool addRegions(const char* text);

  // Widens (n > 0) or shrinks (n < 0) every non-empty entry by n bases on
  // both sides.  Starts stop at 0 and ends at 0; an end that means "to the
  // contig end" stays so, and no end wraps past it.
  void pad(int32_t n);

  // Per contig: sorts by (start, end), drops empty entries and merges
  // overlapping or touching ones, joining their names with "|".
  void sortAndMerge();

  // Cuts every entry of at least 2 x maxLength into pieces of at least
  // maxLength and less than 1.5 x maxLength; named entries give pieces named
  // name_0, name_1, ...  A maxLength of 0 leaves the list unchanged.
  void splitLong(uint64_t maxLength);

  // Makes neighbouring overlapping entries (in vector order; sort first) meet
  // at the midpoint of their overlap, rounded up.
  void splitOverlapsAtMidpoint();

  // Compares the list's contigs with a reference contig list.  Returns -1 when
  // a contig whose length the list knows has another length in `reference`
  // (printing "Contig %s from the interval list has an unexpected size
  // %u != %u\n" for each), else 1 when every contig of the list is named by
  // `reference` (also for an empty list), else 0.
  int checkContigs(const std::vector<Contig>& reference) const;
  // The same for (name, length) pairs.
  int checkContigs(const std::vector<std::pair<std::string, uint64_t>>& reference) const;

  // Only for lists holding a Picard or BED file: copies every non-empty
  // contig's entries, sorted, into `out` (a contig already in `out` keeps its
  // vector) and returns true.  Otherwise false and nothing is copied.
  bool getTargets(TargetMap& out) const;

  // Appends every entry, empty ones included, in list order, as a Region under
  // its contig name.  The regions point into this list, which must outlive them.
  void toRegionMap(RegionMap& out) const;
  RegionMap toRegionMap() const;

  // The entry-adding step shared by addRegions() and every file loader.
  // addContig registers a name (a new one gets the next index; a known one of
  // unset length takes `length`) and returns its index; addEntry registers
  // the contig with an unset length if new and appends the entry, returning
  // it (valid until the next entry is added to that contig).
  int32_t addContig(const char* name, uint32_t length = kUnsetLength);
  Entry& addEntry(const char* contig, uint32_t start, uint32_t end, bool negativeStrand = false,
                  std::string name = {});

  // Total number of entries over all contigs, now.
  int64_t entryCount() const;

  // Reads lines of an opened interval file; defined with the loaders.
  class LineReader;

 private:
  bool loadPicard(LineReader& in);
  bool loadBed(LineReader& in);
  bool loadVcf(LineReader& in);
  bool loadRegionFile(LineReader& in);
  void sizeIntervals() { intervals.resize(contigs.size()); }
};

// Format of an interval file from its first lines: one of IntervalList::Kind,
// 0 when no line decides, -1 after a read failure (reported on standard error).
int sniffIntervalFormat(IntervalList::LineReader& in);

// Splits a writable line in place at tabs or runs of spaces after trimming
// surrounding white space; an empty field (two tabs in a row) ends the split.
// Clears `fields` first and returns the number of fields (0 for a blank line).
size_t splitFields(char* line, std::vector<char*>& fields);
// Splits a trimmed writable line in place at every tab; empty fields remain,
// so a blank line gives one empty field.
size_t splitTabs(char* line, std::vector<char*>& fields);
