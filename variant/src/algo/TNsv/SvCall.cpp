/*
 * Calls somatic structural variants from the clipped-read items loaded for each contig, writing
 * VCF records to an unsorted file that is sorted into the output path at the end. Inversions, then
 * deletions and duplications, are assembled from neighbouring items, and fusion breakends are
 * paired by shared sequence across contigs on the pool. On the somatic road the breakend and
 * insertion pairs are either written at once or, when read-pair clustering is on, filed in
 * interval windows for ClusterPairs to count and write. All passes share `groups`, which decides
 * which items are still active. An optional external-aligner round follows.
 */
#include "algo/TNsv/SvCall.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>

#include "algo/TNsv/SvBndOutput.h"
#include "algo/TNsv/SvCallSettings.h"
#include "algo/TNsv/SvAligner.h"
#include "algo/TNsv/SvCluster.h"
#include "algo/TNsv/SvJunction.h"
#include "algo/TNsv/SvRealign.h"
#include "algo/TNsv/SvCore.h"
#include "algo/TNsv/SvPairs.h"
#include "algo/TNsv/SvTypeList.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

// Items whose consensus sequences overlap become one group (synthetic
// mode); every pair of items is offered once, whatever their distance.
void mergeDuplicates(SvEvidenceMap& evidence, std::vector<PMUGroup>& groups, PackedSeqArena& arena) {
  // Each unordered pair of items across all contigs is offered once: within one contig `j` starts
  // at `i + 1`, skipping self-pairs and repeats. The cost is quadratic in the total item count.
  for (auto a = evidence.begin(); a != evidence.end(); ++a)
    for (size_t i = 0; i < a->second.size(); ++i)
      for (auto b = a; b != evidence.end(); ++b)
        for (size_t j = b == a ? i + 1 : 0; j < b->second.size(); ++j)
          mergeOverlappingPoints(a->second[i], b->second[j], groups, {a->first, int32_t(i)}, {b->first, int32_t(j)},
                                 arena);
}

// Two neighbouring active items of different sides at most `distance` apart.
bool facingPair(const std::vector<PointMtStruct>& v, size_t i, const std::vector<PMUGroup>& groups,
                int64_t distance) {
  const PointMtStruct& a = v[i];
  const PointMtStruct& b = v[i + 1];
  // A facing pair needs one item of each side; two clips on the same side never qualify.
  if (!isActive(a, groups) || !isActive(b, groups) || a.side == b.side) return false;
  // The absolute difference keeps the check independent of which item comes first.
  return (a.pos > b.pos ? a.pos - b.pos : b.pos - a.pos) <= uint64_t(distance);
}

// Runs three passes per contig, and each starting item stops at its first assembled pair. The
// first pass joins two facing pairs (i, i+1) and (j, j+1) with j ≥ i+2, so the pairs never share
// an item. The other two passes use a fixed distance of 10.
void searchInversions(SvEvidenceMap& evidence, JunctionContext& ctx, int32_t gaptolinit) {
  ctx.svType = "INV";
  ctx.toStderr = false;
  const std::vector<PMUGroup>& groups = *ctx.groups;
  for (auto& [contig, v] : evidence) {
    const size_t n = v.size();
    if (n > 3) {
      ctx.maximumPairDistance = gaptolinit;
      // `i + 4 <= n` keeps i+3 in range for the smallest j. With n = 4 only i = 0, j = 2 is tried.
      for (size_t i = 0; i + 4 <= n; ++i) {
        if (!facingPair(v, i, groups, gaptolinit)) continue;
        for (size_t j = i + 2; j + 2 <= n; ++j)
          if (facingPair(v, j, groups, gaptolinit) && assembleInversionPair(v, i, j, contig, ctx, false, false)) break;
      }
    }
    if (n > 2) {
      ctx.maximumPairDistance = 10;
      for (size_t i = 0; i + 3 <= n; ++i) {
        if (!isActive(v[i], groups)) continue;
        // A single active item `i` is tried against the facing pair (j-1, j). Since j starts at
        // i+2, that pair can begin right after `i`.
        for (size_t j = i + 2; j < n; ++j)
          if (facingPair(v, j - 1, groups, 10) && assembleInversionPair(v, i, j - 1, contig, ctx, true, false)) break;
      }
      // Reverse of the previous pass: a facing pair at (i, i+1) is tried against each later item
      // `j`, with the last two flags swapped.
      for (size_t i = 0; i + 3 <= n; ++i) {
        if (!facingPair(v, i, groups, 10)) continue;
        for (size_t j = i + 2; j < n; ++j)
          if (assembleInversionPair(v, i, j, contig, ctx, false, true)) break;
      }
    }
  }
}

// Each active item tries to form a junction with later items in order, then with earlier items
// nearest first. Each direction stops at the first assembled junction.
void searchDeletionsAndDuplications(SvEvidenceMap& evidence, JunctionContext& ctx) {
  ctx.lowMapqRouting = true;
  const std::vector<PMUGroup>& groups = *ctx.groups;
  for (auto& [contig, v] : evidence) {
    const size_t n = v.size();
    if (n < 2) continue;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (!isActive(v[i], groups)) continue;
      for (size_t j = i + 1; j < n; ++j)
        if (assembleRLJunction(v[i], v[j], contig, "=", ctx)) break;
    }
    for (size_t i = 1; i < n; ++i) {
      if (!isActive(v[i], groups)) continue;
      // `j-- > 0` starts `j` at i-1 and ends after 0 without unsigned wrap-around.
      for (size_t j = i; j-- > 0;)
        if (assembleRLJunction(v[i], v[j], contig, "=", ctx)) break;
    }
  }
}

// The external aligner's round: FASTQ of the poorly mapped junctions and
// of the single items no resolved junction explains, the aligner, and the
// records its SAM places.  The FASTQ and SAM are removed afterwards.
struct SvRealignment {
  // Every field but the last two is a reference into CallSomaticSVs' locals, so a realignment must
  // not outlive that call.
  const SvCallInputs& in;
  SvEvidenceMap& evidence;
  std::vector<PMUGroup>& groups;
  std::vector<JunctionSeq>& junctions;
  SvJunctionLists& lists;
  std::vector<CoverageReader>& readers;
  FILE* out;
  int32_t& impreciseCount;
  int32_t& bndCounter;
  int64_t maxSvSize = 0;
  bool fusions = false;

  void run() {
    const TNsvParam& param = in.param;
    const SvRealignQueue queue = itemsToRealign(evidence, groups, junctions);
    // Without a temp base, the files sit next to the output, as <output>.realign.fq and .sam.
    const std::string base = in.tempBase.empty() ? in.outputPath + ".realign" : in.tempBase;
    const std::string fq = base + ".fq", sam = base + ".sam";
    FILE* reads = std::fopen(fq.c_str(), "w");
    if (!reads) throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s", fq.c_str(), std::strerror(errno)));
    SvRealignHits hits;
    writeAssemblyReads(lists, reads);
    for (const auto& [contig, items] : queue)
      writeRealignmentReads(items, contig, groups, evidence, hits[contig], reads, param.MinMutLen,
                            param.MinReadSupport, param.InitMinMutLen, param.InitMinReadSupport);
    // The error flag has to be read before fclose, because the stream can no longer be queried
    // afterwards.
    const bool written = !std::ferror(reads);
    if (std::fclose(reads) != 0 || !written) {
      std::remove(fq.c_str());
      throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s", fq.c_str(), std::strerror(errno)));
    }
    try {
      runSvAligner(in.alignerCommand, in.referencePath, fq, sam, in.debug);
      // Records are written only when reading the SAM returns 0. Either way, both temp files are
      // removed below.
      if (readRealignmentHits(sam, queue, readers, in.coveragePrefixes, hits, lists, maxSvSize, true) == 0) {
        writeRealignedAssemblies(lists, out, impreciseCount, param.MinSVSize, maxSvSize, in.reference);
        writeRealignedBreakends(queue, hits, out, impreciseCount, bndCounter, groups, junctions, fusions,
                                param.MinSVSize, maxSvSize, in.reference);
      }
    } catch (...) {
      // On any failure both temp files are removed before rethrowing; std::remove on a file not
      // yet created merely fails.
      std::remove(fq.c_str());
      std::remove(sam.c_str());
      throw;
    }
    std::remove(fq.c_str());
    std::remove(sam.c_str());
  }
};

}  // namespace

int CallSomaticSVs(const SvCallInputs& in) {
  const TNsvParam& param = in.param;
  const bool synthetic = param.syn_mode != 0;
  // Read pairs are counted on the somatic road only.
  const bool clustering = !synthetic && param.pairend_mode != 0;
  // Clustering counts read pairs, so it cannot proceed without a read source.
  if (clustering && !in.reads)
    throw RuntimeError(ERROR_MESSAGE("%s: read-pair clustering needs the reads", in.name.c_str()));
  const SvCallSettings settings = resolveSvCallSettings(param);
  std::fprintf(stderr, "%s\n", svDetectionLine(settings.types).c_str());

  PackedSeqArena arena;
  SvEvidenceMap evidence;
  loadSvItems(in.dataPath, in.contigs, param, arena, evidence);
  // Pairs name their contigs by the index of the contig among those with
  // evidence, in name order.
  std::map<std::string, int32_t> contigIndex;
  std::vector<Contig> evidenceContigs;
  // Indices follow map (name) order over contigs with evidence. Evidence on chr2 and chr10 gives
  // chr10 → 0 and chr2 → 1. A contig missing from `in.contigs` gets no index.
  for (const auto& [name, items] : evidence)
    for (const Contig& c : in.contigs)
      if (name == c.name) {
        contigIndex[name] = int32_t(evidenceContigs.size());
        evidenceContigs.push_back(c);
      }
  int64_t itemCount = 0, wellSupported = 0;
  for (const auto& [name, items] : evidence)
    for (const PointMtStruct& item : items) {
      ++itemCount;
      // Counts items with more than three supporting reads. This feeds the automatic read-support
      // level here and the pair-stage item floor later.
      wellSupported += item.rct > 3;
    }
  const int32_t minSupport = minReadSupportInForce(param, automaticReadSupport(itemCount, wellSupported));
  if (in.debug) std::fprintf(stderr, "min_read_support = %d\n", minSupport);

  std::vector<PMUGroup> groups;
  // Only synthetic mode fills `groups` before assembly; otherwise it starts empty.
  if (synthetic) mergeDuplicates(evidence, groups, arena);

  const std::string unsorted = in.outputPath + ".unsorted";
  FILE* out = std::fopen(unsorted.c_str(), "w");
  if (!out) throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s", unsorted.c_str(), std::strerror(errno)));
  std::vector<CoverageReader> readers(in.coveragePrefixes.size());
  // On any exception below, the unsorted file is closed and deleted before rethrowing.
  try {
    writeSvHeader(out, unsorted, synthetic, in.tumourSample, in.normalSample, in.contigs, kSvPassThreshold);
    std::vector<JunctionSeq> junctions;
    SvJunctionLists lists;
    int32_t impreciseCount = 0;
    JunctionContext assembly;
    assembly.out = out;
    assembly.junctions = &junctions;
    assembly.groups = &groups;
    assembly.items = &evidence;
    assembly.counter = &impreciseCount;
    // With no coverage prefixes, the context gets a null reader list rather than an empty one.
    assembly.readers = readers.empty() ? nullptr : &readers;
    assembly.prefixes = &in.coveragePrefixes;
    assembly.minimumLength = param.MinSVSize;
    assembly.maximumLength = settings.maxSvSize;
    assembly.reference = in.reference;
    // Both searches share one context and `groups`, so the deletion/duplication pass sees whatever
    // the inversion pass changed in item activity.
    if (settings.types & kSvInv) {
      assembly.oneSided = &lists.IS;
      assembly.twoSided = &lists.ID;
      searchInversions(evidence, assembly, param.gaptolinit);
    }
    if (settings.types & (kSvDel | kSvDup)) {
      assembly.oneSided = &lists.DS;
      assembly.twoSided = &lists.DD;
      searchDeletionsAndDuplications(evidence, assembly);
    }
    const SVScoreParam table = SVScoreParam::standard();
    SvConnectedPositions connected;
    int32_t bndCounter = 0, insCounter = 0;
    SvPartnerSearch search;
    SvIntervalTable intervals;
    if (settings.types & kSvFus) {
      const uint32_t k = uint32_t(junctionKmerSize(param.MinSVMatchedLen));
      const SvItemsByContig byContig = prepareJunctionKmers(evidence, k, param.MinSVMatchedLen, minSupport);
      int64_t n = 0;
      for (const auto& [name, list] : byContig) n += int64_t(list.size());
      // Number of unordered item pairs over all contigs together: n = 5 gives 10.
      search.totalPairs = n * (n - 1) / 2;
      search.startSeconds = wallClockSeconds();
      SvPartnerLimits limits;
      limits.minReads = minSupport;
      limits.minLength = param.MinSVMatchedLen;
      limits.k = k;
      limits.minDistance = param.MinSVSize;
      std::vector<std::future<void>> tasks;
      for (const auto& [name, list] : byContig)
        for (size_t i = 0; i < list.size(); ++i) {
          // The contig name and index are copied, and everything else is captured by reference.
          // The locals stay alive because every task is waited on below.
          auto task = [&, contig = name, i] {
            searchBreakendPartner(contig, i, groups, byContig, contigIndex, limits, search);
          };
          if (in.pool) tasks.push_back(in.pool->submit(task));
          else task();
        }
      if (in.pool) in.pool->serve(0);
      // Waiting on all tasks before any get() ensures no task still touches the locals when get()
      // rethrows a task's exception.
      for (auto& t : tasks) t.wait();
      for (auto& t : tasks) t.get();
      // With clustering, partners are only filed in windows for ClusterPairs. Otherwise they are
      // written now, with the pass threshold also used as the register threshold.
      if (clustering)
        fileBreakendWindows(intervals, search.partners, kSvWindowExtra);
      else
        writeConnectedPartnerPairs(search.partners, groups, table, 0, kSvPassThreshold, kSvPassThreshold, connected,
                                   out, in.reference, evidenceContigs, bndCounter);
    }
    SvInsertionPairs insertions;
    for (auto& [name, items] : evidence) {
      // Breaks on the first iteration, so synthetic mode collects no insertions.
      if (synthetic) break;  // insertions are paired on the somatic road only
      const auto index = contigIndex.find(name);
      // Contigs with evidence but no index have no entry in `evidenceContigs` and are skipped.
      if (index == contigIndex.end()) continue;
      // Each adjacent pair of active, opposite-side items within kSvInsertionDistance is offered.
      // The stored key is the index of the first item.
      for (size_t j = 0; j + 1 < items.size(); ++j) {
        PointMtStruct& a = items[j];
        PointMtStruct& b = items[j + 1];
        if (!isActive(a, groups) || !isActive(b, groups) || a.side == b.side) continue;
        if ((a.pos > b.pos ? a.pos - b.pos : b.pos - a.pos) > kSvInsertionDistance) continue;
        std::vector<BNDIndex> found;
        if (pairInsertionBreakends(a, b, uint32_t(index->second), minSupport, found))
          insertions[name][uint32_t(j)] = std::move(found);
      }
    }
    if (synthetic) {
      // No insertion pairs on this road.
    } else if (!clustering) {
      writeConnectedInsertionPairs(insertions, groups, table, 0, kSvPassThreshold, kSvPassThreshold, connected, out,
                                   in.reference, evidenceContigs, insCounter);
    } else {
      fileInsertionWindows(intervals, insertions, kSvWindowExtra);
      VCFCache mates(in.matePath.c_str());
      SvClusterInputs cluster;
      cluster.pool = in.pool;
      cluster.mates = &mates;
      cluster.reads = in.reads;
      cluster.reference = in.reference;
      cluster.contigs = &evidenceContigs;
      cluster.contigIndex = &contigIndex;
      cluster.evidence = &evidence;
      cluster.groups = &groups;
      cluster.param = param;
      cluster.dropMask = in.dropMask;
      // Only the low eight bits of the configured mapping quality are used.
      cluster.minMapq = in.minPairMapq & 0xFF;
      cluster.tumourSample = in.tumourSampleIndex;
      cluster.maxSvSize = settings.maxSvSize;
      cluster.itemFloor = pairStageItemFloor(wellSupported);
      cluster.fusions = (settings.types & kSvFus) != 0;
      cluster.debug = in.debug;
      cluster.partners = &search.partners;
      cluster.insertions = &insertions;
      cluster.table = &intervals;
      cluster.connected = &connected;
      cluster.out = out;
      cluster.bndCounter = &bndCounter;
      cluster.insCounter = &insCounter;
      ClusterPairs(cluster);
    }
    if (!in.alignerCommand.empty()) {
      // Brace initialisation follows the field order, so the references bind in declaration order.
      // The two defaulted fields are set just after.
      SvRealignment realignment{in, evidence, groups, junctions, lists, readers, out, impreciseCount, bndCounter};
      realignment.maxSvSize = settings.maxSvSize;
      realignment.fusions = (settings.types & kSvFus) != 0;
      realignment.run();
    }
    if (in.debug) std::fprintf(stderr, "Identified %d SVs\n", impreciseCount);
  } catch (...) {
    std::fclose(out);
    std::remove(unsorted.c_str());
    throw;
  }
  // A failed close may mean lost output, so the partial file is deleted and the error reported.
  if (std::fclose(out) != 0) {
    std::remove(unsorted.c_str());
    throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s", unsorted.c_str(), std::strerror(errno)));
  }
  try {
    // The sorted VCF goes to the output path. The unsorted file is removed whether sorting
    // succeeds or throws.
    sortVcfFiles(in.name, in.contigs, {unsorted}, in.outputPath.c_str(), in.tempDir, nullptr, in.pool);
  } catch (...) {
    std::remove(unsorted.c_str());
    throw;
  }
  std::remove(unsorted.c_str());
  return 0;
}
