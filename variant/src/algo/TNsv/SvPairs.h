// Breakend pairs of the somatic SV call: the second stage, where every
// well-supported breakpoint item looks through all later items for the
// first whose bases join its own (one junction seen from both sides), and
// insertion pairs, a left-clip and a right-clip item a few bases apart.
//
//   SvItemsByContig byContig = prepareJunctionKmers(evidence, k, minMatched, minReads, &scratch);
//   SvPartnerSearch search;   // shared by the tasks; owns the pairs
//   for each contig c and index i: searchBreakendPartner(c, i, groups, ..., search);
//   search.partners            // contig -> item index -> its one partner pair
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/TNsv/SvBndOutput.h"
#include "algo/TNsv/SvCore.h"
#include "algo/TNsv/SvMatch.h"

// An item taking part in the second stage, with its junction k-mer beside
// it: every search scans all later items, and the k-mer alone turns down
// nearly all of them.
struct SvPartnerCandidate {
  uint64_t junctionKmer = 0;
  PointMtStruct* item = nullptr;  // not owned
};

// Contig name -> the items taking part, in position order.
using SvItemsByContig = std::map<std::string, std::vector<SvPartnerCandidate>>;

// X's bases reverse-complemented, right-aligned in their words, with X's
// junction refLen(X) bases in: the sequence a partner's bases are laid on.
PackedSequence assembledSequence(const PointMtStruct& x);

// Gives every item its junction k-mer, or none (k-mer offset -1) when its
// anchored or clipped part is under 10 bases, both together are under
// `minMatchedLength`, or its clip is under k/2; items with more than
// `minReads` reads and a k-mer are listed by contig.
SvItemsByContig prepareJunctionKmers(SvEvidenceMap& evidence, uint32_t k, int32_t minMatchedLength, int32_t minReads);

struct SvPartnerSearch {
  SvPartnerLists partners;  // at most one pair an item
  std::vector<std::unique_ptr<BNDIndex>> owned;
  // Progress of the stage: pairs covered out of `totalPairs`; lines go to
  // standard error every 5 percent.
  int64_t totalPairs = 0;
  int64_t coveredPairs = 0;
  double startSeconds = 0;  // wallClockSeconds() at the start
  std::mutex partnersMutex;
  std::mutex progressMutex;
};

struct SvPartnerLimits {
  int32_t minReads = 3;          // an item needs more reads than this
  int32_t minLength = 40;        // least match length
  uint32_t k = 20;
  int64_t minDistance = 0;       // same-contig pairs: further apart than this
  int64_t maxDistance = 2147483647;
  int32_t minFlank = 10;
};

// The second stage for item i of `contig`: files the first later item that
// joins it.  Safe to run for many items at once on one `search`.
void searchBreakendPartner(const std::string& contig, size_t i, const std::vector<PMUGroup>& groups,
                           const SvItemsByContig& items, const std::map<std::string, int32_t>& contigIndex,
                           const SvPartnerLimits& limits, SvPartnerSearch& search);

// Two neighbouring items with different sides as the two flanks of an
// insertion: appended to `out` (true) when both have more than `minReads`
// reads and clips of at least 20 bases.
bool pairInsertionBreakends(PointMtStruct& first, PointMtStruct& second, uint32_t contigIndex, int32_t minReads,
                            std::vector<BNDIndex>& out);
