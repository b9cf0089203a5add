// Region strings: a stretch of one contig named on the command line.
//
// Grammar, with the last ':' separating the contig from the positions (so a
// contig name may itself contain ':' as long as a position part follows):
//   chr1            the whole contig
//   chr1:P          the single base P (1-based)
//   chr1:S-E        bases S..E, 1-based and inclusive
//   chr1:S- chr1:S+ from base S to the end of the contig
//   chr1:S+L        L bases from S
//   NO_COOR[:...]   the pseudo-contig of reads without coordinates
// Lists are comma-separated, so numbers cannot carry thousands separators.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct Region {
  // An end of this value stands for the end of the contig, whatever its length.
  static constexpr uint32_t kContigEnd = 0xFFFFFFFFu;

  const char* contig = nullptr;  // not owned: the parsed text or an interval list's name storage
  uint32_t start = 0;            // 0-based, inclusive
  uint32_t end = 0;              // 0-based, exclusive

  // Parses one region string into this region.  On success the separating ':'
  // of `text` is overwritten with a NUL so that `contig` (which points at
  // `text`) reads the contig name alone; on failure `text` is unchanged and
  // false is returned without a message.  `text` must outlive the region.
  bool parse(char* text);

  // "contig:start+1-end", cut at 255 characters, or "NO_COOR" for the
  // pseudo-contig of unmapped reads.
  std::string toString() const;

  bool isNoCoor() const;

  // Value semantics: contigs compare by name (a null name reads as ""), then
  // start, then end.  Lists of one contig are sorted by (start, end) alone.
  friend bool operator==(const Region& a, const Region& b);
  friend std::strong_ordering operator<=>(const Region& a, const Region& b);
};

// Contig name -> regions of that contig.
using RegionMap = std::map<std::string, std::vector<Region>>;

// Cuts `text` at every ',' (writing NULs into it) and appends each parsed item
// to `out` under its contig; items with an empty contig (",,", ":5") are
// skipped.  The first item that does not parse prints
// "Failed to parse interval string %s\n" and gives false; items before it stay.
bool parseRegionList(char* text, RegionMap& out);
// The same cutting and parsing, handing each region with a contig to `add`.
bool parseRegionList(char* text, const std::function<void(const Region&)>& add);

// Per contig: sorts by (start, end), drops empty regions and merges
// overlapping or touching ones ([10,20) and [20,30) become [10,30)).  Contigs
// that held no region at all are removed.  Returns the number of regions kept.
int64_t mergeRegionMap(RegionMap& map);
