// The step pipeline of TNsnv: reads, known sites, coverage pass and tracks,
// candidate screening, pileups.  The evaluation of the pileups is in
// TNsnvEvaluate.cpp.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "algo/onco/TNsnvEngine.h"
#include "base/error.h"
#include "readdata/bam/Contig.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"

namespace {

// Reference context kept on both sides of a step: reads reach past it, and
// the noisy-read test compares their bases with the reference.
constexpr int32_t kRefMargin = 350;
// Mates whose fragment is shorter than this overlap enough to be clipped.
constexpr int32_t kShortFragment = 100;
// Depth gates used by finishCoverage. A locus is covered only when its tumour depth reaches
// kMinTumorDepth and, if a normal sample exists, its normal depth reaches kMinNormalDepth, or
// kMinNormalDepthAtGermlineSite where germlineRisk(flags) holds. Both depths are sums of qualPass
// over counted bases, not raw read counts.
constexpr int64_t kMinTumorDepth = 14;
constexpr int64_t kMinNormalDepth = 8;
constexpr int64_t kMinNormalDepthAtGermlineSite = 19;

// True when any CIGAR word's low four bits hold op 1 (insertion) or 2 (deletion). Reads without
// gaps then skip the deletion walk in countSingleRead and the indel marks in buildPileups.
bool hasIndel(const Read& r) {
  for (int32_t i = 0; i < r.nCigar; ++i) {
    const uint32_t op = r.cigarWord(i) & 0xf;
    if (op == 1 || op == 2) return true;
  }
  return false;
}

}  // namespace

// Cuts [begin,end) to the read's own span. For a short fragment the overlap with the mate is then
// trimmed so that it is counted once; this needs both mates mapped ((flag & 0xd) == 1) and
// pointing opposite ways. A reverse read starts no earlier than its mate; a forward read stops at
// pos + |isize|. Example: forward read pos 1000, end 1080, isize 60, mpos 1040 gives end =
// min(1080, 1060) = 1060. Callers treat begin >= end as nothing to count.
void clipToFragment(const Read& read, int32_t* begin, int32_t* end) {
  *begin = std::max(*begin, read.pos);
  *end = std::min(*end, read.end);
  const bool shortFragment = read.isize != 0 && read.isize <= kShortFragment;
  const bool pairedMapped = (read.flag & 0xd) == 1;
  const bool opposite = bool(read.flag & 0x10) != bool(read.flag & 0x20);
  if (!shortFragment || !pairedMapped || !opposite) return;
  if (read.isReverse()) {
    if (read.mpos + 1 < read.end) *begin = std::max(*begin, read.mpos);
  } else if (int64_t(read.mpos) + read.isize >= read.pos) {
    *end = std::min(*end, read.pos + std::abs(read.isize));
  }
}

// Picks the mate whose view counts at a locus both mates cover: 1 for the first, 2 for the second,
// 0 for neither. Matching bases keep the higher quality, and a tie goes to the first. Differing
// bases are dropped unless preferNonReference is set; then the second wins unless it equals ref.
// Example: ref A, first A q30, second C q20 gives 2 when preferring, else 0. A base facing a
// deletion in the second mate is dropped. Opposite a deletion in the first mate, a base survives
// only if it is non-reference and preferred.
int resolveMateOverlap(const MateView& first, const MateView& second, int ref, bool preferNonReference) {
  const bool b1 = first.kind == MateView::kBase, b2 = second.kind == MateView::kBase;
  if (b1 && b2) {
    if (first.base == second.base) return second.qual > first.qual ? 2 : 1;
    if (!preferNonReference) return 0;
    return second.base == ref ? 1 : 2;
  }
  if (b1) return second.kind == MateView::kDeletion ? 0 : 1;
  if (b2) {
    if (first.kind != MateView::kDeletion) return 2;
    return preferNonReference && second.base != ref ? 2 : 0;
  }
  return 0;
}

// Marks query offsets from 5 before to 5 after the offset where each insertion (mark 1) or
// deletion (mark 2) begins. An earlier indel's mark is never overwritten. Example: an insertion
// starting at query offset 40 marks offsets 35..45, clamped to [0, len).
void markNearIndels(const Read& read, std::vector<uint8_t>& marks) {
  marks.assign(size_t(std::max(read.len, 0)), 0);
  // The running offset counts query bases only, so the marks sit around
  // the indel's offset in the read whatever hard clips, deletions or skips
  // come before it.
  int32_t p = 0;
  for (int32_t i = 0; i < read.nCigar; ++i) {
    const uint32_t word = read.cigarWord(i);
    const uint32_t op = word & 0xf, length = word >> 4;
    if (op == 1 || op == 2) {
      const uint8_t mark = op == 1 ? 1 : 2;
      const int32_t lo = std::max(p - 5, 0), hi = std::min(p + 6, read.len);
      for (int32_t k = lo; k < hi; ++k)
        if (!marks[size_t(k)]) marks[size_t(k)] = mark;
    }
    // M, I, S, = and X consume query bases.
    if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) p += int32_t(length);
  }
}

// Each engine gets its own known-site caches, constructed from the algorithm's caches, and a clone
// of the writer. setContig, load and the writer's contig state then stay per engine, while the
// algorithm's tables are only read.
TNsnv::Engine::Engine(const AlgoContext& ctx, TNsnv* algo) : Algo::Engine(ctx, algo), tnsnv_(algo) {
  if (algo->dbsnpCache) dbsnp_ = std::make_unique<VCFCache>(*algo->dbsnpCache);
  for (const auto& c : algo->cosmicCaches) cosmic_.push_back(std::make_unique<VCFCache>(*c));
  for (const auto& c : algo->ponCaches) pon_.push_back(std::make_unique<VCFCache>(*c));
  if (algo->vcfWriter) writer_.reset(algo->vcfWriter->clone());
}

// Releases handles still open if done() was never reached, for example after an exception in exec.
TNsnv::Engine::~Engine() {
  for (FILE*& f : tempHandles_)
    if (f) std::fclose(f);
}

// The shard end is cut to the contig length so steps never index past the reference. Every
// known-site cache is pointed at the shard's contig. Each configured output gets its own temp
// file: the VCF goes through the writer, which is opened and started on the contig. The other
// outputs are plain text handles, and a failed open throws with the path. The track state is reset
// so done() reports only this shard's wiggle span.
void TNsnv::Engine::begin() {
  Algo::Engine::begin();
  if (ctx->contig && hi > int32_t(ctx->contig->length)) hi = int32_t(ctx->contig->length);
  const char* contig = ctx->shard.contig;
  if (dbsnp_) dbsnp_->setContig(contig);
  for (auto& c : cosmic_) c->setContig(contig);
  for (auto& c : pon_) c->setContig(contig);
  for (int i = 0; i < kOutputCount; ++i) {
    tempPaths_[i].clear();
    const std::string& path = tnsnv_->outputPaths[i];
    if (path.empty()) continue;
    tempPaths_[i] = tempfile(path, 0);
    if (i == kVcf) {
      writer_->open(tempPaths_[i].c_str());
      writer_->beginContig(contig);
      continue;
    }
    tempHandles_[i] = openForWriting(tempPaths_[i], "w");
    if (!tempHandles_[i])
      throw RuntimeError(ERROR_MESSAGE("%s: failed to open temp file %s: %s", algo->name.c_str(),
                                       tempPaths_[i].c_str(), std::strerror(errno)));
  }
  trackEmpty_ = true;
  trackStartContig_ = trackContig_ = contig;
  trackStartPos_ = trackNextPos_ = 0;
}

// The Result is filled and guarded before anything is closed, so it is freed if a close throws.
// ferror | fclose uses a bitwise or, so fclose runs even when the stream already has an error.
// Handles are nulled so the destructor does not close them twice.
Algo::Result* TNsnv::Engine::done() {
  auto* r = new Result;
  for (int i = 0; i < kOutputCount; ++i) r->tempPaths[i] = tempPaths_[i];
  r->trackStartContig = trackStartContig_;
  r->trackContig = trackContig_;
  r->trackStartPos = trackStartPos_;
  r->trackNextPos = trackNextPos_;
  r->trackEmpty = trackEmpty_;
  std::unique_ptr<Result> guard(r);
  if (!tempPaths_[kVcf].empty()) {
    // The writer finishes the contig into r, which is also a VCFWriter::Result.
    writer_->endContig(*r);
    writer_->close();
  }
  for (int i = 0; i < kOutputCount; ++i) {
    if (!tempHandles_[i]) continue;
    const bool failed = std::ferror(tempHandles_[i]) | std::fclose(tempHandles_[i]);
    tempHandles_[i] = nullptr;
    if (failed)
      throw RuntimeError(ERROR_MESSAGE("%s: failed to close tmp file %s: %s", algo->name.c_str(),
                                       tempPaths_[i].c_str(), std::strerror(errno)));
  }
  return guard.release();
}

// Reads without a read group, or from any sample other than the tumour index, are treated as
// normal.
bool TNsnv::Engine::isTumor(const Read& r) const {
  return r.readGroup && r.readGroup->sampleIndex == tnsnv_->tumorSampleIndex;
}

// Positions outside the window [refStart_, refStart_ + size) read as 'N' rather than indexing out
// of range.
char TNsnv::Engine::refAt(int64_t pos) const {
  if (pos < refStart_ || pos >= refStart_ + int64_t(refBases_.size())) return 'N';
  return refBases_[size_t(pos - refStart_)];
}

void TNsnv::Engine::exec(int32_t pos, int32_t end) {
  // Sets lo to the step end so that no read is held for later steps.
  lo = end;  // no read is kept across steps
  stepStart_ = pos;
  stepEnd_ = end;
  // Empty steps still record their bounds before returning.
  if (end <= pos) return;
  const TNsnv& t = *tnsnv_;
  reads_.clear();
  ctx->reads->getReads(uint32_t(pos), uint32_t(end), int32_t(t.read_flag_mask), reads_);
  // Without reads, the step produces nothing unless out_all_locus asks for every locus.
  if (reads_.empty() && !t.out_all_locus) return;

  // Example: pos 200, end 1200 gives refStart_ = max(-150, 0) = 0 and a window of 1200 + 350 - 0 =
  // 1550 bases, prefilled with 'N'.
  refStart_ = std::max(pos - kRefMargin, 0);
  refBases_.assign(size_t(end + kRefMargin - refStart_), 'N');
  // A reference that cannot be read throws, naming the FASTA: calls made
  // against 'N' would be silently missing.
  (void)ctx->reference->getSequence(ctx->shard.contig, uint32_t(refStart_), uint32_t(end + kRefMargin),
                                    refBases_.data());

  const size_t n = size_t(end - pos);
  loci_.assign(n, LocusRecord{});
  lociSkip_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    loci_[i].position = pos + int32_t(i);
    // Loci whose reference base has no baseIndex below 4 get lociSkip_ 1. They are excluded from
    // every later pass, including the tracks.
    if (t.baseIndex[uint8_t(refAt(pos + int64_t(i)))] > 3) lociSkip_[i] = 1;
  }

  if (t.debugLevel) markDebugLoci();

  // Flags loci in the step that carry a known event from a cache. Events that the cache returns
  // outside [pos, end) are ignored. dbSNP loci keep column 2 of the record, and panel-of-normals
  // loci keep the record pointer; a later cache of the same kind overwrites both.
  auto mark = [&](VCFCache* cache, uint8_t flag) {
    cache->load(uint32_t(pos), uint32_t(end));
    events_.clear();
    cache->get(uint32_t(pos), uint32_t(end), events_);
    for (const VCFCache::Event* e : events_) {
      if (e->pos < uint32_t(pos) || e->pos >= uint32_t(end)) continue;
      LocusRecord& l = loci_[e->pos - uint32_t(pos)];
      l.flags |= flag;
      if (l.debugLevel & 1)
        std::fprintf(stderr, "%s event %s:%d-%d\n", flag == kLocusDbsnp ? "dbsnp" : flag == kLocusCosmic ? "cosmic" : "pon",
                     ctx->shard.contig, int(e->pos), int(e->end));
      if (flag == kLocusDbsnp) l.dbsnpId = e->column(2);
      if (flag == kLocusPon) l.ponRecord = e;
    }
  };
  if (dbsnp_) mark(dbsnp_.get(), kLocusDbsnp);
  for (auto& c : cosmic_) mark(c.get(), kLocusCosmic);
  for (auto& c : pon_) mark(c.get(), kLocusPon);

  singles_ = reads_;
  pairs_.clear();
  extractMatePairs(singles_, pairs_);

  // Coverage pass.
  for (Read* r : singles_) countSingleRead(*r);
  // pairs_ is walked two entries at a time, as first and second mate of one overlapping pair.
  for (auto it = pairs_.begin(); it != pairs_.end(); std::advance(it, 2)) countPair(**it, **std::next(it), false);
  finishCoverage();

  // Prefix count of live loci: firstCount_[i] is the number of unskipped loci before i. A clipped
  // span [b,e) holds a live locus exactly when the counts at b and e differ. Example: skips 0,1,0
  // give 0,1,1,2.
  firstCount_.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) firstCount_[i + 1] = firstCount_[i] + (lociSkip_[i] == 0);
  if (firstCount_[n] == 0) return;

  // Candidate pass over tumour reads.
  for (Read* r : singles_)
    if (isTumor(*r)) scoreSingleRead(*r);
  for (auto it = pairs_.begin(); it != pairs_.end(); std::advance(it, 2))
    if (isTumor(**it)) countPair(**it, **std::next(it), true);
  selectCandidates();
  // finalCount_ is the same prefix count after screening, and finalCount_[i] doubles as the pileup
  // slot of surviving locus i.
  if (finalCount_[n] == 0) return;

  // One tumour and one normal pileup per surviving locus. They are cleared after evaluation so the
  // read pointers do not outlive the step.
  tumorPileups_.assign(size_t(finalCount_[n]), {});
  normalPileups_.assign(size_t(finalCount_[n]), {});
  buildPileups(reads_);
  evaluateCandidates();
  tumorPileups_.clear();
  normalPileups_.clear();
}

// Sets the debug level on every step locus inside a debug region of this contig, or on the whole
// step for contig "*". Each marked locus is echoed to standard error.
void TNsnv::Engine::markDebugLoci() {
  const TNsnv& t = *tnsnv_;
  for (const Region& r : t.debugRegions) {
    const bool everywhere = std::strcmp(r.contig, "*") == 0;
    if (!everywhere && std::strcmp(r.contig, ctx->shard.contig) != 0) continue;
    const int64_t lo = everywhere ? stepStart_ : std::max<int64_t>(stepStart_, r.start);
    const int64_t hi = everywhere ? stepEnd_ : std::min<int64_t>(stepEnd_, r.end);
    for (int64_t p = lo; p < hi; ++p) {
      loci_[size_t(p - stepStart_)].debugLevel = t.debugLevel;
      std::fprintf(stderr, "debugLevel=%d at %s:%lu\n", t.debugLevel, ctx->shard.contig, (unsigned long)p);
    }
  }
}

// Tumour reads add qualPass[qual] to the count of their base, while normal reads add it only to
// the total normal depth. Both sides add isQ20[qual] to their Q20 tallies.
void TNsnv::Engine::countBase(Read& read, int32_t locus, int base, int qual) {
  const TNsnv& t = *tnsnv_;
  LocusRecord& l = loci_[size_t(locus - stepStart_)];
  if (isTumor(read)) {
    l.tumorBaseCount[base] += t.qualPass[qual];
    l.tumorQ20 += t.isQ20[qual];
  } else {
    l.normalDepth += t.qualPass[qual];
    l.normalQ20 += t.isQ20[qual];
  }
}

// Marks loci covered by aligned or deleted bases as touched so they get track values. Bases are
// counted only for reads with mapq above 0 that carry a sequence, and only inside the step and the
// fragment clip.
void TNsnv::Engine::countSingleRead(Read& read) {
  const TNsnv& t = *tnsnv_;
  int32_t b = stepStart_, e = stepEnd_;
  clipToFragment(read, &b, &e);
  if (b >= e) return;
  const char* bases = read.getBases();
  const uint8_t* quals = read.getQuals();
  CigarWalker w;
  // Deleted positions are touched too; they are cut to the fragment only.
  int32_t fb = read.pos, fe = read.end;
  clipToFragment(read, &fb, &fe);
  if (hasIndel(read)) {
    CigarWalker::init(read, w, std::max(fb, stepStart_), std::min(fe, stepEnd_), kCigarKindDeletion);
    while (CigarWalker::next(read, w))
      for (int32_t p = w.refBegin; p < w.refEnd; ++p) loci_[size_t(p - stepStart_)].flags |= kLocusTouched;
  }
  CigarWalker::init(read, w, b, e, kCigarKindMatch);
  while (CigarWalker::next(read, w)) {
    for (int32_t p = w.refBegin, q = w.queryBegin; p < w.refEnd; ++p, ++q) {
      loci_[size_t(p - stepStart_)].flags |= kLocusTouched;
      if (read.mapq == 0 || !bases) continue;
      const int base = t.baseIndex[uint8_t(bases[q])];
      if (base < 4) countBase(read, p, base, quals[q]);
    }
  }
}

// Both passes over an overlapping pair: what each mate shows per locus, then
// the one base that counts.  The coverage pass counts it; the candidate
// pass (tumour pairs) scores it at the live loci.
void TNsnv::Engine::countPair(Read& first, Read& second, bool candidatePass) {
  const TNsnv& t = *tnsnv_;
  // The union of both mates' spans inside the step; each mate is then clipped to its own fragment
  // span.
  const int32_t lo = std::max(stepStart_, std::min(first.pos, second.pos));
  const int32_t hi = std::min(stepEnd_, std::max(first.end, second.end));
  if (lo >= hi) return;
  mate1_.assign(size_t(hi - lo), MateView{});
  mate2_.assign(size_t(hi - lo), MateView{});
  Read* reads[2] = {&first, &second};
  std::vector<MateView>* views[2] = {&mate1_, &mate2_};
  for (int m = 0; m < 2; ++m) {
    Read& r = *reads[m];
    std::vector<MateView>& v = *views[m];
    int32_t b = lo, e = hi;
    clipToFragment(r, &b, &e);
    if (b >= e) continue;
    const char* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    CigarWalker w;
    CigarWalker::init(r, w, b, e, kCigarKindMatch | kCigarKindDeletion);
    while (CigarWalker::next(r, w)) {
      for (int32_t p = w.refBegin, q = w.queryBegin; p < w.refEnd; ++p) {
        MateView& mv = v[size_t(p - lo)];
        if (!candidatePass) loci_[size_t(p - stepStart_)].flags |= kLocusTouched;
        // Deletions consume no query base, so q stays put; a base that baseIndex rejects leaves
        // the view empty but still advances q.
        if (w.kind == kCigarKindDeletion) {
          mv.kind = MateView::kDeletion;
          continue;
        }
        const int base = bases ? t.baseIndex[uint8_t(bases[q])] : 4;
        if (base < 4) {
          mv.kind = MateView::kBase;
          mv.base = uint8_t(base);
          mv.qual = quals[q];
        }
        ++q;
      }
    }
  }
  // Tumour pairs prefer a non-reference base only with detect_pon, while normal pairs always
  // prefer it. This makes discordant normal mates count as alternate evidence.
  const bool tumor = isTumor(first);
  for (int32_t p = lo; p < hi; ++p) {
    const size_t i = size_t(p - stepStart_);
    if (candidatePass && lociSkip_[i] != 0) continue;
    const int ref = t.baseIndex[uint8_t(refAt(p))];
    const bool prefer = tumor ? t.detect_pon : true;
    const int who = resolveMateOverlap(mate1_[size_t(p - lo)], mate2_[size_t(p - lo)], ref, prefer);
    if (who == 0) continue;
    const MateView& mv = who == 1 ? mate1_[size_t(p - lo)] : mate2_[size_t(p - lo)];
    Read& r = who == 1 ? first : second;
    // When the chosen mate has mapq 0, the base is dropped without falling back to the other mate.
    // The chosen view is always a base, because resolveMateOverlap returns 1 or 2 only for a base
    // view.
    if (r.mapq == 0) continue;
    if (!candidatePass) countBase(r, p, mv.base, mv.qual);
    else if (mv.qual >= t.min_base_qual) addCandidateBase(p, ref, mv.base, mv.qual);
  }
}

// For each locus not skipped, this sets the depth and covered flag and writes track values for
// touched loci. It then sets the fraction of each alternate among alternate-plus-reference tumour
// counts. Status 1 marks the reference, status 2 an alternate below min_tumor_allele_frac (unless
// out_all_locus), and status 0 a live allele. Example: 1 alternate against 190 reference gives
// 1/191 ≈ 0.0052, which stays live at the default 0.005. Loci left with no live allele get
// lociSkip_ 2.
void TNsnv::Engine::finishCoverage() {
  const TNsnv& t = *tnsnv_;
  for (size_t i = 0; i < loci_.size(); ++i) {
    if (lociSkip_[i] != 0) continue;
    LocusRecord& l = loci_[i];
    l.tumorDepth = l.tumorBaseCount[0] + l.tumorBaseCount[1] + l.tumorBaseCount[2] + l.tumorBaseCount[3];
    const int64_t normalNeed = germlineRisk(l.flags) ? kMinNormalDepthAtGermlineSite : kMinNormalDepth;
    if (l.tumorDepth >= kMinTumorDepth && (!hasNormal() || l.normalDepth >= normalNeed)) l.flags |= kLocusCovered;
    if (l.debugLevel > 0)
      std::fprintf(stderr,
                   "tumor_final_depth=%lu normal_final_depth=%lu isTumorCovered=%c isNormalCovered=%c isGermline=%c "
                   "noNormal=%c covered=%c\n",
                   (unsigned long)l.tumorDepth, (unsigned long)l.normalDepth, l.tumorDepth >= kMinTumorDepth ? 't' : 'f',
                   l.normalDepth >= normalNeed ? 't' : 'f', germlineRisk(l.flags) ? 't' : 'f', hasNormal() ? 'f' : 't',
                   (l.flags & kLocusCovered) ? 't' : 'f');
    if (l.flags & kLocusTouched) writeTrackValues(l);
    l.refBase = refAt(l.position);
    const int ref = t.baseIndex[uint8_t(l.refBase)];
    bool live = false;
    for (int a = 0; a < 4; ++a) {
      if (a == ref) {
        l.alleleStatus[a] = 1;
        continue;
      }
      const int64_t sum = l.tumorBaseCount[a] + l.tumorBaseCount[ref];
      // With no tumour count at either base, the fraction is 0 instead of dividing by zero.
      l.alleleFraction[a] = sum ? double(l.tumorBaseCount[a]) / double(sum) : 0.0;
      l.alleleStatus[a] = l.alleleFraction[a] < double(t.min_tumor_allele_frac) && !t.out_all_locus ? 2 : 0;
      live = live || l.alleleStatus[a] == 0;
    }
    if (!live) lociSkip_[i] = 2;
  }
}

// Writes one value to each enabled wiggle track. A fixedStep header with a 1-based start precedes
// a locus that does not follow the previous one, or every locus when verbose. The engine's first
// value has no header; its start goes out through trackStartPos_. Power is the tumour power at the
// tumour depth, times the normal power at the normal depth when a normal exists; the dbSNP table
// is used at germline-risk loci.
void TNsnv::Engine::writeTrackValues(const LocusRecord& l) {
  const TNsnv& t = *tnsnv_;
  bool any = false;
  for (int i = kStdCov; i < kOutputCount; ++i) any = any || tempHandles_[i];
  if (!any) return;
  bool header = false;
  if (trackEmpty_) {
    trackEmpty_ = false;
    trackStartPos_ = l.position;
  } else {
    header = l.position != trackNextPos_ || t.verbose_wiggle_file;
  }
  const bool q20 = l.tumorQ20 >= 20 && l.normalQ20 >= 20;
  double power = t.tumorPowerTable.power(int32_t(l.tumorDepth));
  if (hasNormal())
    power *= germlineRisk(l.flags) ? t.dbsnpNormalPowerTable.power(int32_t(l.normalDepth))
                                   : t.normalPowerTable.power(int32_t(l.normalDepth));
  for (int i = kStdCov; i < kOutputCount; ++i) {
    FILE* f = tempHandles_[i];
    if (!f) continue;
    if (header) std::fprintf(f, "fixedStep chrom=%s start=%d step=1\n", ctx->shard.contig, l.position + 1);
    switch (i) {
      case kStdCov: std::fprintf(f, "%d\n", (l.flags & kLocusCovered) ? 1 : 0); break;
      case kQ20Cov: std::fprintf(f, "%d\n", q20 ? 1 : 0); break;
      case kPower: std::fprintf(f, "%.6f\n", power); break;
      case kTumorDepth: std::fprintf(f, "%lu\n", (unsigned long)l.tumorDepth); break;
      default: std::fprintf(f, "%lu\n", (unsigned long)l.normalDepth); break;
    }
  }
  trackContig_ = ctx->shard.contig;
  trackNextPos_ = l.position + 1;
}

// Adds to each live alternate k the log10 likelihood of this base when a fraction f =
// alleleFraction[k] of reads carry k. It subtracts the f0 table value for fraction 0. A base that
// is neither ref nor k has likelihood e/3 under any f, hence the table. Example: an alternate base
// with e = 0.001 and f = 0.1 gives log10(0.9·0.000333 + 0.999·0.1) ≈ -1.0.
void TNsnv::Engine::addCandidateBase(int32_t locus, int ref, int b, int q) {
  const TNsnv& t = *tnsnv_;
  LocusRecord& l = loci_[size_t(locus - stepStart_)];
  const double e = t.errorProb[q];
  for (int k = 0; k < 4; ++k) {
    if (l.alleleStatus[k] != 0) continue;
    const double f = l.alleleFraction[k];
    double v;
    if (b == ref) v = std::log10((1 - e) * (1 - f) + f * e / 3);
    else if (b == k) v = std::log10((1 - f) * e / 3 + (1 - e) * f);
    else v = t.log10TwoThirdsError[q];
    l.screeningLod[k] += v - t.f0(ref, k, b, q);
  }
}

// Reads with no live locus in their clipped span, mapq 0, or no sequence add nothing. Only bases
// at or above min_base_qual at live loci are scored.
void TNsnv::Engine::scoreSingleRead(Read& read) {
  const TNsnv& t = *tnsnv_;
  int32_t b = stepStart_, e = stepEnd_;
  clipToFragment(read, &b, &e);
  if (b >= e || firstCount_[size_t(b - stepStart_)] == firstCount_[size_t(e - stepStart_)]) return;
  if (read.mapq == 0) return;
  const char* bases = read.getBases();
  const uint8_t* quals = read.getQuals();
  if (!bases) return;
  CigarWalker w;
  CigarWalker::init(read, w, b, e, kCigarKindMatch);
  while (CigarWalker::next(read, w)) {
    for (int32_t p = w.refBegin, q = w.queryBegin; p < w.refEnd; ++p, ++q) {
      const size_t i = size_t(p - stepStart_);
      if (lociSkip_[i] != 0) continue;
      const int base = t.baseIndex[uint8_t(bases[q])];
      if (base < 4 && quals[q] >= t.min_base_qual) addCandidateBase(p, t.baseIndex[uint8_t(refAt(p))], base, quals[q]);
    }
  }
}

// Alternates whose screening sum stays below min_init_tumor_lod get status 4 unless out_all_locus
// is set, and loci with none left get lociSkip_ 4. The live loci are then counted again into
// finalCount_.
void TNsnv::Engine::selectCandidates() {
  const TNsnv& t = *tnsnv_;
  for (size_t i = 0; i < loci_.size(); ++i) {
    if (lociSkip_[i] != 0) continue;
    LocusRecord& l = loci_[i];
    bool live = false;
    for (int k = 0; k < 4; ++k) {
      if (l.alleleStatus[k] != 0) continue;
      if (l.screeningLod[k] < double(t.min_init_tumor_lod) && !t.out_all_locus) l.alleleStatus[k] = 4;
      else live = true;
    }
    if (!live) lociSkip_[i] = 4;
  }
  finalCount_.assign(loci_.size() + 1, 0);
  for (size_t i = 0; i < loci_.size(); ++i) finalCount_[i + 1] = finalCount_[i] + (lociSkip_[i] == 0);
}

// A read is noisy when it has an XT tag of 'M' (BAM records only) or no bases. It is also noisy
// when soft clips make up at least max_read_clip_frac of all CIGAR lengths, or when its
// mismatching aligned bases inside the reference window sum to more quality than
// maxMismatchQualSum. Examples: 30 clipped of 100 gives 0.3 ≥ 0.3, so noisy; four q30 mismatches
// sum to 120 > 100.
bool TNsnv::Engine::isNoisyRead(Read& read) {
  const TNsnv& t = *tnsnv_;
  if (auto* bam = dynamic_cast<BAMRead*>(&read)) {
    if (const uint8_t* xt = BamRecord::findAux(&bam->bam, "XT"); xt && auxToChar(xt) == 'M') return true;
  }
  const char* bases = read.getBases();
  if (read.len == 0 || !bases) return true;
  uint64_t clipped = 0, total = 0;
  for (int32_t i = 0; i < read.nCigar; ++i) {
    const uint32_t word = read.cigarWord(i);
    total += word >> 4;
    if ((word & 0xf) == 4) clipped += word >> 4;
  }
  if (total > 0 && float(clipped) / float(total) >= t.max_read_clip_frac) return true;
  const uint8_t* quals = read.getQuals();
  int64_t mismatchQual = 0;
  CigarWalker w;
  CigarWalker::init(read, w, refStart_, refStart_ + int32_t(refBases_.size()), kCigarKindMatch);
  while (CigarWalker::next(read, w))
    for (int32_t p = w.refBegin, q = w.queryBegin; p < w.refEnd; ++p, ++q)
      if (bases[q] != refAt(p)) mismatchQual += quals[q];
  return mismatchQual > t.maxMismatchQualSum;
}

// Every read of the step, including both mates of a pair, adds one element per surviving locus in
// its clipped span to the tumour or normal pileup at slot finalCount_[i]. Deletions carry qual 60,
// errorProb 1e-6 and no kElemBase. Bases carry strand, mapq > 0, not-noisy and quality-pass flags;
// tumour reads with indels also carry near-insertion and near-deletion flags from markNearIndels.
void TNsnv::Engine::buildPileups(ReadList& reads) {
  const TNsnv& t = *tnsnv_;
  for (Read* rp : reads) {
    Read& read = *rp;
    int32_t b = stepStart_, e = stepEnd_;
    clipToFragment(read, &b, &e);
    if (b >= e || finalCount_[size_t(b - stepStart_)] == finalCount_[size_t(e - stepStart_)]) continue;
    const bool tumor = isTumor(read);
    const bool noisy = isNoisyRead(read);
    const bool withMarks = tumor && hasIndel(read);
    if (withMarks) markNearIndels(read, marks_);
    const char* bases = read.getBases();
    const uint8_t* quals = read.getQuals();
    const int32_t strand = read.isReverse() ? kElemReverse : kElemForward;
    const int32_t common = strand | (read.mapq > 0 ? kElemMapq : 0) | (noisy ? 0 : kElemClean);
    CigarWalker w;
    CigarWalker::init(read, w, b, e, kCigarKindMatch | kCigarKindDeletion);
    while (CigarWalker::next(read, w)) {
      for (int32_t p = w.refBegin, q = w.queryBegin; p < w.refEnd; ++p) {
        const size_t i = size_t(p - stepStart_);
        const bool deletion = w.kind == kCigarKindDeletion;
        // The query offset is taken, and q advanced, before the skip test so that q stays aligned
        // at skipped loci.
        const int32_t offset = q;
        if (!deletion) ++q;
        if (lociSkip_[i] != 0) continue;
        auto& pile = tumor ? tumorPileups_[size_t(finalCount_[i])] : normalPileups_[size_t(finalCount_[i])];
        PileupElement el;
        el.read = rp;
        if (deletion) {
          el.flags = common;
          el.qual = 60;
          el.errorProb = 1e-6;
          pile.push_back(el);
          continue;
        }
        const int base = bases ? t.baseIndex[uint8_t(bases[offset])] : 4;
        if (base > 3) continue;
        el.base = uint8_t(base);
        el.qual = quals[offset];
        el.errorProb = t.errorProb[el.qual];
        el.flags = common | kElemBase | (el.qual >= t.min_base_qual ? kElemQual : 0);
        if (withMarks) {
          if (marks_[size_t(offset)] == 2) el.flags |= kElemNearDel;
          if (marks_[size_t(offset)] == 1) el.flags |= kElemNearIns;
        }
        pile.push_back(el);
      }
    }
  }
}
