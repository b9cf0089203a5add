// The consensus search of one realignment target.
//
//   CleanSettings s{contig, reference, pool, knownSites, 10000, -1, 3000};
//   std::unordered_map<Read*, AlignedRead*> realigned;   // caller owns values
//   cleanReads(s, event, readsToClean, realigned);
//
// Candidates are the reference window with one insertion or deletion, taken
// from known indels and from reads that carry exactly one indel.  The one
// that best explains the mismatching reads is kept when it lowers their
// summed mismatch quality by at least 50, after which its indel is shifted
// left and its supporting reads are re-placed on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class AlignedRead;
class FAHandle;
class Read;
class VCFCache;
class thread_coop;
struct TargetEvent;

struct Consensus {
  int32_t refOffset = -1;  // window offset where `cigar` starts
  int32_t mismatchSum = 0;
  std::vector<uint32_t> cigar;
  std::string bases;  // starts at the window's first base
};

struct CleanSettings {
  const char* contig = nullptr;
  FAHandle* reference = nullptr;
  thread_coop* pool = nullptr;
  std::vector<VCFCache*> knownSites;
  int32_t chunkSize = 10000;
  // From the output buffer: a target just after a forced flush is left
  // alone, since its mates may already be written.
  int32_t lastFlushPos = -1;
  int32_t maxIsize = 3000;
};

// Cleans one target: stores under each read of `reads` whose realignment is
// kept an AlignedRead that the caller then owns.
void cleanReads(const CleanSettings& settings, const TargetEvent& target, const std::vector<Read*>& reads,
                std::unordered_map<Read*, AlignedRead*>& realigned);

// Summed quality of the aligned bases of `read` that differ from the
// consensus (A, C, G, T only) when laid at offset read pos - L + shift; 99
// per base hanging past its end.  Stops early once above `bound`.
int32_t mismatchQualitySum(Read* read, const std::string& consensus, int32_t leftMostIndex, int32_t leadingClip,
                           int32_t trailingClip, int32_t shift, int32_t bound);
// Summed quality of the bases that differ from the window along the read's
// own CIGAR.
int32_t alignedMismatchQualitySum(Read* read, const std::string& window, int32_t leftMostIndex);
void createConsensus(const std::string& window, int32_t leftMostIndex, int32_t eventStart, int32_t refLength,
                     const char* alt, Consensus& out);
bool consensusFromRead(const std::string& window, int32_t leftMostIndex, const AlignedRead& read, Consensus& out);

// The consensus with the lowest summed mismatch quality (the earliest on a
// tie), or null; readIndexes/positions receive the reads it places.
Consensus* scoreConsensuses(int32_t leftMostIndex, const std::vector<AlignedRead*>& altReads,
                            std::vector<Consensus>& consensuses, std::vector<int32_t>& readIndexes,
                            std::vector<int32_t>& positions);
// The same choice, scored as pool tasks of about chunkSize read scorings.
Consensus* scoreConsensusesParallel(thread_coop* pool, int32_t leftMostIndex,
                                    const std::vector<AlignedRead*>& altReads, std::vector<Consensus>& consensuses,
                                    std::vector<int32_t>& readIndexes, std::vector<int32_t>& positions,
                                    int32_t chunkSize);

void printConsensus(FILE* out, const Consensus& consensus);
