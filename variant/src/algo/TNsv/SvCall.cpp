#include "algo/TNsv/SvCall.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>

#include "algo/TNsv/SvBndOutput.h"
#include "algo/TNsv/SvCallSettings.h"
#include "algo/TNsv/SvCluster.h"
#include "algo/TNsv/SvCore.h"
#include "algo/TNsv/SvPairs.h"
#include "algo/TNsv/SvTypeList.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

// Both thresholds of the writers: PASS and registration of connected ends.
constexpr double kThreshold = 30.0;
// Neighbouring items at most this far apart may flank one insertion.
constexpr uint32_t kInsertionDistance = 10;
// Right-clip search windows reach this far beyond 500 bases back.
constexpr uint32_t kWindowExtra = 100;

}  // namespace

int CallSomaticSVs(const SvCallInputs& in) {
  const TNsvParam& param = in.param;
  if (param.syn_mode != 0)
    throw RuntimeError(ERROR_MESSAGE("%s: only the somatic road is available", in.name.c_str()));
  if (param.pairend_mode != 0 && !in.reads)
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
      wellSupported += item.rct > 3;
    }
  const int32_t minSupport = minReadSupportInForce(param, automaticReadSupport(itemCount, wellSupported));
  if (in.debug) std::fprintf(stderr, "min_read_support = %d\n", minSupport);

  const std::string unsorted = in.outputPath + ".unsorted";
  FILE* out = std::fopen(unsorted.c_str(), "w");
  if (!out) throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s", unsorted.c_str(), std::strerror(errno)));
  try {
    writeSvHeader(out, unsorted, false, in.tumourSample, in.normalSample, in.contigs, kThreshold);
    const SVScoreParam table = SVScoreParam::standard();
    std::vector<PMUGroup> groups;
    SvConnectedPositions connected;
    int32_t bndCounter = 0, insCounter = 0;
    SvPartnerSearch search;
    SvIntervalTable intervals;
    if (settings.types & kSvFus) {
      const uint32_t k = uint32_t(junctionKmerSize(param.MinSVMatchedLen));
      const SvItemsByContig byContig = prepareJunctionKmers(evidence, k, param.MinSVMatchedLen, minSupport);
      int64_t n = 0;
      for (const auto& [name, list] : byContig) n += int64_t(list.size());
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
          auto task = [&, contig = name, i] {
            searchBreakendPartner(contig, i, groups, byContig, contigIndex, limits, search);
          };
          if (in.pool) tasks.push_back(in.pool->submit(task));
          else task();
        }
      if (in.pool) in.pool->serve(0);
      for (auto& t : tasks) t.wait();
      for (auto& t : tasks) t.get();
      if (param.pairend_mode != 0)
        fileBreakendWindows(intervals, search.partners, kWindowExtra);
      else
        writeConnectedPartnerPairs(search.partners, groups, table, 0, kThreshold, kThreshold, connected, out,
                                   in.reference, evidenceContigs, bndCounter);
    }
    SvInsertionPairs insertions;
    for (auto& [name, items] : evidence) {
      const auto index = contigIndex.find(name);
      if (index == contigIndex.end()) continue;
      for (size_t j = 0; j + 1 < items.size(); ++j) {
        PointMtStruct& a = items[j];
        PointMtStruct& b = items[j + 1];
        if (!isActive(a, groups) || !isActive(b, groups) || a.side == b.side) continue;
        if ((a.pos > b.pos ? a.pos - b.pos : b.pos - a.pos) > kInsertionDistance) continue;
        std::vector<BNDIndex> found;
        if (pairInsertionBreakends(a, b, uint32_t(index->second), minSupport, found))
          insertions[name][uint32_t(j)] = std::move(found);
      }
    }
    if (param.pairend_mode == 0) {
      writeConnectedInsertionPairs(insertions, groups, table, 0, kThreshold, kThreshold, connected, out, in.reference,
                                   evidenceContigs, insCounter);
    } else {
      fileInsertionWindows(intervals, insertions, kWindowExtra);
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
  } catch (...) {
    std::fclose(out);
    std::remove(unsorted.c_str());
    throw;
  }
  if (std::fclose(out) != 0) {
    std::remove(unsorted.c_str());
    throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s", unsorted.c_str(), std::strerror(errno)));
  }
  try {
    sortVcfFiles(in.name, in.contigs, {unsorted}, in.outputPath.c_str(), in.tempDir, nullptr, in.pool);
  } catch (...) {
    std::remove(unsorted.c_str());
    throw;
  }
  std::remove(unsorted.c_str());
  return 0;
}
