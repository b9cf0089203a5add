// The per-walker engine of VariantPhaser: collects read evidence and the
// heterozygous input sites `margin` bases behind the walker, cuts the queued
// sites into regions, phases each region, and at the shard's end hands over
// the blocks that belong to the shard.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "algo/phaser/PhaseBlockMerge.h"
#include "algo/phaser/RegionPhasing.h"
#include "algo/phaser/VariantPhaser.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/bam/Contig.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadCache.h"

namespace phaser {

class VariantPhaser::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, VariantPhaser* algo)
      : Algo::Engine(ctx, algo), settings_(&algo->settings()), vcf_(std::make_unique<VCFCache>(*algo->engineTemplate_)) {}

  void begin() override;
  void exec(int32_t start, int32_t end) override;
  Algo::Result* done() override;

 private:
  void execLoci(uint32_t a, uint32_t b, bool outerEdge = false);
  // The heterozygous input site of a record, or false when the record is
  // no such site.
  bool acceptSite(const VCFCache::Event& e, VcfEvt& ev) const;
  void processRegions(bool flush);
  void holdWindowReads(const ReadList& reads, uint32_t a, uint32_t b, size_t firstLocus);

  const PhaserSettings* settings_;
  std::unique_ptr<VCFCache> vcf_;
  uint32_t vcfcache_start = 0;
  std::deque<PendingEvent> vcfEvents_;
  std::deque<PhaseBlock> blocks_;
  std::deque<std::deque<PhaseRange>> blockRanges_;
  ReadVariantTracker tracker_;
  std::vector<const VCFCache::Event*> events_;
  // The reads of the windows so far that a region may still take, in the
  // cache's order; the walker drops the reads themselves once the windows
  // have passed them.  `live_` finds the held form of a read that the next
  // window sees again; `anyWindow_` is false until the shard's first window
  // with reads, which holds every read it sees.
  std::deque<HeldRead> held_;
  std::unordered_map<const Read*, HeldRead*> live_;
  bool anyWindow_ = false;
};

Algo::Engine* VariantPhaser::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

void VariantPhaser::Engine::begin() {
  Algo::Engine::begin();
  vcf_->setContig(ctx->shard.contig);
  vcfcache_start = 0;
  blocks_.clear();
  blockRanges_.clear();
  const uint32_t m = settings_->margin;
  lo = lo < int32_t(m) ? 0 : lo - int32_t(m);
  hi = int32_t(std::min<int64_t>(int64_t(ctx->contig->length), int64_t(hi) + m));
  tracker_.reset();
  tracker_.start = uint32_t(lo);
  held_.clear();
  live_.clear();
  anyWindow_ = false;
}

void VariantPhaser::Engine::exec(int32_t start, int32_t end) {
  // Reads placed past the contig's end lie in no window of the shard.
  if (uint32_t(start) >= ctx->shard.end) return;
  const int32_t m = int32_t(settings_->margin);
  const uint32_t a = uint32_t(std::max(start - m, 0));
  const uint32_t b = uint32_t(std::max(end - m, 0));
  if (uint32_t(start) == ctx->shard.start && uint32_t(lo) < a) execLoci(uint32_t(lo), a);
  execLoci(a, b);
  if (uint32_t(end) == ctx->shard.end && b < uint32_t(hi)) execLoci(b, uint32_t(hi), true);
  processRegions(false);
  if (!vcfEvents_.empty()) {
    tracker_.trimTo(uint32_t(vcfEvents_.front().spanStart));
  } else {
    std::vector<const ReadSpan*> spans;
    tracker_.readsOverlapping(b, b + 1, spans);
    tracker_.trimTo(spans.empty() ? b : uint32_t(spans.front()->start));
  }
  while (!held_.empty() && held_.front().overlapEnd() <= tracker_.getStart()) held_.pop_front();
  // Regions take their reads from held_: the walker only has to keep the
  // reads that later windows see.
  lo = int32_t(b);
}

bool VariantPhaser::Engine::acceptSite(const VCFCache::Event& e, VcfEvt& ev) const {
  if (!e.hasColumn(9))
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing samples in the vcf file %s, record %s:%u\n",
                                        algo->name.c_str(), vcf_->filePath().c_str(), ctx->shard.contig, e.pos + 1));
  if (!ev.assign(ctx->shard.contig, e.pos, e.column(3), e.column(4))) return false;
  const char* filter = e.column(6);
  if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) return false;
  std::string gt;
  for (VCFCache::Event::FieldIter it(e, 0); it.valid(); it.next())
    if (it.keyLength == 2 && std::strncmp(it.key, "GT", 2) == 0 && it.value)
      gt.assign(it.value, size_t(it.valueLength));
  return isHetCall(gt, ev.alts.size());
}

void VariantPhaser::Engine::execLoci(uint32_t a, uint32_t b, bool outerEdge) {
  if (b < a) b = a;
  const uint32_t n = b - a;
  const char* contig = ctx->shard.contig;
  ReadList reads;
  if (n) ctx->reads->getReads(a, b, int32_t(settings_->read_flag_mask), reads);
  // A failed fetch throws naming the FASTA: zero bytes here would make every
  // base a mismatch.
  std::vector<char> ref(n, 0);
  if (n) (void)ctx->reference->getSequence(contig, a, b, ref.data());

  std::vector<int32_t> depth(n, 0), hq(n, 0), mismatch(n, 0), del(n, 0);
  std::vector<std::array<int32_t, 5>> counts(n, {0, 0, 0, 0, 0});
  for (Read* r : reads) {
    const uint32_t rs = std::max<uint32_t>(uint32_t(r->pos), a), re = std::min<uint32_t>(uint32_t(r->end), b);
    for (uint32_t p = rs; p < re; ++p) ++depth[p - a];
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    CigarWalker w;
    CigarWalker::init(*r, w, int32_t(a), int32_t(b), kCigarKindMatch | kCigarKindDeletion);
    while (CigarWalker::next(*r, w)) {
      if (w.kind == kCigarKindDeletion) {
        for (int32_t p = w.refBegin; p < w.refEnd; ++p) ++del[p - a];
      } else if (w.kind == kCigarKindMatch) {
        for (int32_t p = w.refBegin; p < w.refEnd; ++p) {
          const int32_t q = p - w.refBegin + w.queryBegin;
          if (q < 0 || q >= r->len || quals[q] < 10) continue;
          ++hq[p - a];
          ++counts[p - a][baseCode(bases[q])];
          if (bases[q] != ref[p - a]) ++mismatch[p - a];
        }
      }
    }
  }
  if (tracker_.getStart() < b) {
    tracker_.extendTo(b);
    const uint32_t off = a - tracker_.getStart();
    std::copy(depth.begin(), depth.end(), tracker_.depth.begin() + off);
  }

  std::vector<VcfEvt> candidates;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t c4[4] = {counts[i][0], counts[i][1], counts[i][2], counts[i][3]};
    std::vector<char> alts = pileupAlts(hq[i], del[i], mismatch[i], c4, ref[i]);
    if (alts.empty()) continue;
    VcfEvt ev;
    ev.chr = contig;
    ev.pos = a + i;
    ev.ref = baseLetter(baseCode(ref[i]));
    ev.alts = std::move(alts);
    candidates.push_back(std::move(ev));
  }

  std::vector<VcfEvt> accepted;
  if (n) {
    vcf_->load(tracker_.getStart(), b);
    vcfcache_start = tracker_.getStart();
    events_.clear();
    vcf_->get(a, b, events_);
  } else {
    events_.clear();
  }
  // The sites of the margins are phased too: a site near a border then has
  // phased sites on both sides, as in a run without the border, and the
  // blocks of two neighbouring shards reach over it to be joined.  `done`
  // keeps of each block what belongs to the shard.
  for (const VCFCache::Event* e : events_) {
    if (e->pos < a || e->pos >= b) continue;
    VcfEvt ev;
    if (!acceptSite(*e, ev)) continue;
    // One site per position: a second record there would make two loci of
    // one position.
    if (!accepted.empty() && accepted.back().pos == ev.pos) continue;
    PendingEvent pe;
    pe.evt = ev;
    pe.spanStart = int32_t(ev.pos);
    pe.spanEnd = int32_t(ev.pos + 1);
    const bool linking = !vcfEvents_.empty();
    const uint32_t lastPos = linking ? vcfEvents_.back().evt.pos : 0;
    for (Read* r : reads) {
      // A read ending right before the site still counts as covering it
      // for the span and the link count.
      if (!(uint32_t(r->pos) <= ev.pos && uint32_t(r->end) >= ev.pos)) continue;
      pe.spanStart = std::min(pe.spanStart, r->pos);
      pe.spanEnd = std::max(pe.spanEnd, r->end);
      if (linking && uint32_t(r->pos) <= lastPos) ++pe.linkCount;
    }
    vcfEvents_.push_back(std::move(pe));
    accepted.push_back(std::move(ev));
  }

  const size_t first = tracker_.loci.size();
  size_t ci = 0, vi = 0;
  while (ci < candidates.size() || vi < accepted.size()) {
    if (vi < accepted.size() && (ci >= candidates.size() || accepted[vi].pos <= candidates[ci].pos)) {
      const bool both = ci < candidates.size() && candidates[ci].pos == accepted[vi].pos;
      accepted[vi].flags = both ? (VcfEvt::FROM_READS | VcfEvt::FROM_VCF) : VcfEvt::FROM_VCF;
      if (both) ++ci;
      tracker_.loci.push_back(std::move(accepted[vi++]));
    } else {
      candidates[ci].flags = VcfEvt::FROM_READS;
      tracker_.loci.push_back(std::move(candidates[ci++]));
    }
  }
  // At the engine's outer edge (the shard's end plus the margin, short of
  // the contig's end) the last window's reads run on past every site found,
  // so the regions flushed there would score them on part of their sites,
  // where a region the cutter closes waits until the sites under its reads
  // are known.  The input's sites past the edge need no further reads and
  // the reads in hand carry their bases there: they become loci of the read
  // evidence up to where those reads end (not sites to phase: they are the
  // next shard's).  Without them a long read cut by the edge may fall short
  // of the difference that phases it, and a region of such reads loses its
  // whole phasing far from any border.
  if (outerEdge && b < ctx->contig->length) {
    uint32_t reach = b;
    for (const Read* r : reads) reach = std::max(reach, uint32_t(r->end));
    if (reach > b) {
      vcf_->load(tracker_.getStart(), reach);
      vcfcache_start = tracker_.getStart();
      events_.clear();
      vcf_->get(b, reach, events_);
      for (const VCFCache::Event* e : events_) {
        VcfEvt ev;
        if (e->pos < b || e->pos >= reach || !acceptSite(*e, ev)) continue;
        if (!tracker_.loci.empty() && tracker_.loci.back().pos >= ev.pos) continue;  // one site per position
        ev.flags = VcfEvt::FROM_VCF;
        tracker_.loci.push_back(std::move(ev));
      }
    }
  }
  for (Read* r : reads)
    if (uint32_t(r->pos) >= a && uint32_t(r->pos) < b)
      tracker_.reads.push_back(std::make_unique<ReadSpan>(ReadSpan{r->pos, r->end, r->len}));
  holdWindowReads(reads, a, b, first);
}

void VariantPhaser::Engine::holdWindowReads(const ReadList& reads, uint32_t a, uint32_t b, size_t firstLocus) {
  if (reads.empty()) return;
  std::vector<uint32_t> positions;
  for (size_t i = firstLocus; i < tracker_.loci.size(); ++i) positions.push_back(tracker_.loci[i].pos);
  std::unordered_map<const Read*, HeldRead*> next;
  for (Read* r : reads) {
    HeldRead* h = nullptr;
    if (!anyWindow_ || uint32_t(r->pos) >= a) {
      held_.push_back(holdRead(*r, settings_->ignore_del_len));
      h = &held_.back();
    } else {
      const auto it = live_.find(r);
      if (it == live_.end()) continue;  // seen before, ended before the previous window's end
      h = it->second;
    }
    recordSites(*h, *r, positions);
    if (h->overlapEnd() > b) next[r] = h;
  }
  live_ = std::move(next);
  anyWindow_ = true;
}

void VariantPhaser::Engine::processRegions(bool flush) {
  std::vector<VcfEvt> evts;
  uint32_t spanStart = 0, spanEnd = 0;
  const RegionContext rc{*settings_, ctx->shard.contig, held_, tracker_};
  while (nextRegion(vcfEvents_, tracker_.end(), settings_->max_region_size, settings_->max_region_vars,
                    settings_->min_region_link, flush, evts, spanStart, spanEnd)) {
    if (settings_->debug > 0)
      std::fprintf(stderr, "Region %s:%d-%d (%d-%d), buffer(%d-%d), VcfEvts %d, peakmem=%d\n", ctx->shard.contig,
                   int(evts.front().pos), int(evts.back().pos + 1), int(spanStart), int(spanEnd),
                   int(tracker_.getStart()), int(tracker_.end()), int(evts.size()),
                   int(peakMemoryBytes() >> 20));
    execRegionByClustering(rc, evts, spanStart, spanEnd, blocks_, blockRanges_);
  }
}

Algo::Result* VariantPhaser::Engine::done() {
  processRegions(true);
  for (const PhaseBlock& pb : blocks_) checkPhaseBlock(pb);
  const Shard& shard = ctx->shard;
  while (!blocks_.empty() && blocks_.front().e <= shard.start) {
    blocks_.pop_front();
    blockRanges_.pop_front();
  }
  while (!blocks_.empty() && blocks_.back().s >= shard.end) {
    blocks_.pop_back();
    blockRanges_.pop_back();
  }
  if (!blocks_.empty()) {
    blocks_.front().s = std::max(blocks_.front().s, shard.start);
    blocks_.back().e = std::min(blocks_.back().e, shard.end);
  }
  for (size_t i = 0; i + 1 < blocks_.size(); ++i)
    clipRangesAtBorder(blocks_[i], blocks_[i + 1], blockRanges_[i], blockRanges_[i + 1]);
  for (size_t i = 0; i + 1 < blocks_.size(); ++i) fixPhaseBlockExt(blocks_[i], blocks_[i + 1]);

  auto result = std::make_unique<VariantPhaser::Result>();
  // A shard at the contig start has nothing before it to continue.
  if (!blocks_.empty() && shard.start != 0) {
    result->headBlock = std::make_unique<PhaseBlock>(std::move(blocks_.front()));
    blocks_.pop_front();
  }
  if (!blocks_.empty()) {
    result->tailBlock = std::make_unique<PhaseBlock>(std::move(blocks_.back()));
    blocks_.pop_back();
  }
  for (PhaseBlock& pb : blocks_) releaseBlockReads(pb);
  for (auto& ranges : blockRanges_)
    for (const PhaseRange& r : ranges) result->ranges.push_back(r);
  blockRanges_.clear();
  result->blocks = std::move(blocks_);
  blocks_.clear();
  return result.release();
}

}  // namespace phaser
