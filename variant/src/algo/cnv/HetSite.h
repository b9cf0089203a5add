// Heterozygous sites of a tumour-normal pair: the test that decides from a
// position's base counts whether the normal is heterozygous, and the het
// pileup files (CONTIG, 1-based POSITION, REF_COUNT, ALT_COUNT).
//
//   int32_t counts[5] = {8, 0, 7, 0, 0};            // A C G T N
//   HetCounts c = testHetSite(counts, 'A', true, 15, 0.05);
//   if (c.isSite()) sites.push_back({"chr1", pos, c.refCount, c.altCount});
//   writeHetPileupFile(out + "_normal.het", sites, true);
//   std::vector<HetSite> back = readHetPileupFile(out + "_tumor.het");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HetSite {
  std::string contig;
  uint32_t position = 0;  // 0-based
  int32_t refCount = 0;
  int32_t altCount = 0;

  friend bool operator==(const HetSite&, const HetSite&) = default;
};

// Counter of a base in the five counters A, C, G, T, N (either case); -1 for
// any other character, which has no counter.
int32_t baseCounterIndex(char base);

struct HetCounts {
  int32_t refCount = 0;
  int32_t altCount = 0;
  double pValue = 0;  // the two-sided binomial value when the test ran
  bool isSite() const { return refCount != 0 || altCount != 0; }
};

// The counts of a site, or zeros when the position is none.  With `binomial`
// the counts must look like a 1:1 mixture: twice the binomial tail of the
// minority below the largest counter must exceed pThresh.
HetCounts testHetSite(const int32_t counts[5], char referenceBase, bool binomial, int32_t minReads, double pThresh);

// The normal file carries the header line, the tumour file none.  Staged and
// renamed once whole; RuntimeError naming the file on failure.
void writeHetPileupFile(const std::string& path, const std::vector<HetSite>& sites, bool withHeader);
// Lines of "CONTIG" or "#" and empty lines are skipped.  POSITION is a
// strict decimal of at least 1 and the counts strict non-negative decimals;
// RuntimeError naming the file and line for anything else.
std::vector<HetSite> readHetPileupFile(const std::string& path);
