// ZOzavorazira2 engine: the callable count of each shard and the somatic
// decision at each event site of an assembled region.
//
// A site is emitted for the ALT alleles whose tumour log10 odds reach
// min_tumor_lod; with a normal, only when some allele also has a normal
// hom-REF-versus-het ratio of at least min_normal_lod.  Records of a region
// are held back until the region ends, so that each carries the region's
// event count and its phase.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "algo/annotator/BuggyPhaser.h"
#include "algo/annotator/ReadRules.h"
#include "algo/onco/ContaminationDownsample.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "algo/onco/ZOzavorazira.h"
#include "algo/onco/ZOzavorazira2.h"
#include "algo/onco/ZOzavorazira2Annotators.h"
#include "algo/vcall/RivozidizaSites.h"
#include "base/error.h"
#include "base/stringcodec.h"
#include "readdata/bam/Contig.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/interval/Region.h"
#include "readdata/read/ReadCache.h"

namespace {

constexpr double kLog10Half = -0.3010299956639812;

double log10Sum(double a, double b) {
  const double hi = std::max(a, b), lo = std::min(a, b);
  if (hi == -INFINITY) return hi;
  return hi + std::log10(1 + std::pow(10.0, lo - hi));
}

// Whether a resource record's (REF, ALT) is the same change as the site's
// (REF, ALT), also when one of them carries more trailing reference bases.
bool sameChange(const std::string& refA, const std::string& altA, const std::string& refB, const std::string& altB) {
  const bool aShorter = refA.size() <= refB.size();
  const std::string& r1 = aShorter ? refA : refB;
  const std::string& a1 = aShorter ? altA : altB;
  const std::string& r2 = aShorter ? refB : refA;
  const std::string& a2 = aShorter ? altB : altA;
  if (r1 == r2 && a1 == a2) return true;
  if (a2.size() < a1.size() || a2.size() - a1.size() != r2.size() - r1.size()) return false;
  if (r2.compare(0, r1.size(), r1) != 0 || a2.compare(0, a1.size(), a1) != 0) return false;
  return r2.compare(r1.size(), std::string::npos, a2, a1.size(), std::string::npos) == 0;
}

std::string text(const Allele& a) { return std::string(a.bases, size_t(std::max(a.length, 0))); }

}  // namespace

ZOzavorazira2::Engine::Engine(const AlgoContext& ctx, ZOzavorazira2* algo)
    : Rivozidiza::Engine(ctx, algo), somatic(algo) {
  assemblyFlavour = algo->assemblyFlavour.get();
  // A region reaching over a shard's start must be cut there as the shard
  // before cuts it, or its haplotype BAM records are written by neither
  // shard: the activity of four full-size regions before the start is
  // scored so that the profile falls quiet before it even in dense stretches.
  profileWarmUp = 4 * std::max(max_region_size, 1);
  // Each engine loads its own windows of the shared resources.
  if (algo->readFilters) readFilters_.reset(algo->readFilters->clone(ctx));
  if (algo->germline) germline_ = std::make_unique<VCFCache>(*algo->germline);
  for (const auto& p : algo->panels) panels_.push_back(std::make_unique<VCFCache>(*p));
}

ZOzavorazira2::Engine::~Engine() = default;

void ZOzavorazira2::Engine::begin() {
  Rivozidiza::Engine::begin();
  if (germline_) germline_->setContig(ctx->shard.contig);
  for (auto& p : panels_) p->setContig(ctx->shard.contig);
  callable_ = 0;
}

void ZOzavorazira2::Engine::exec(int32_t a, int32_t b) {
  // Reads ending before the read window's start belong to no queued piece.
  if (readFilters_) readFilters_->advance(uint32_t(std::max(lo, 0)));
  Rivozidiza::Engine::exec(a, b);
}

Algo::Result* ZOzavorazira2::Engine::done() {
  Algo::Result* r = Rivozidiza::Engine::done();
  if (readFilters_) readFilters_->advance(UINT32_MAX);
  somatic->callableTotal += callable_;
  callable_ = 0;
  return r;
}

namespace {

// Allele codes of the locus scan: A, C, G, T, another base, and an indel or
// soft-clip boundary.
constexpr uint32_t kCodeOther = 4, kCodeBoundary = 5, kCodes = 6;
// Bases below this quality are not evidence of anything.
constexpr int kMinEvidenceQuality = 7;

uint32_t baseCode(char b) {
  switch (b) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return kCodeOther;
  }
}

bool isMatch(uint32_t op) { return op == 0 || op == 7 || op == 8; }

// The stretch of a read the scan trusts: a short fragment's read runs past
// its mate's start into adapter, so only the part both mates cover counts.
void trustedSpan(const Read& read, int64_t& start, int64_t& end) {
  start = read.pos;
  end = read.end;
  const bool paired = (read.flag & 0x1) && !(read.flag & 0xC);
  if (read.isize == 0 || read.isize > 100 || !paired || bool(read.flag & 0x10) == bool(read.flag & 0x20)) return;
  if (read.flag & 0x10) {
    if (int64_t(read.mpos) + 1 < read.end) start = std::max<int64_t>(start, read.mpos);
  } else if (read.pos <= int64_t(read.mpos) + read.isize) {
    end = std::min<int64_t>(end, int64_t(read.pos) + std::abs(read.isize));
  }
}

// One read at a scanned locus as the scan sees it: "name mapq base quality
// mark", the mark R for a base equal to the reference and N for any other
// evidence (a mismatch, the base before an indel, a base beside a clip, a
// deleted locus as D).  `ref` holds the window's bases from `from`.
void dumpReadAtLocus(std::string& out, Read& read, const char* ref, uint32_t from, uint32_t to, int64_t locus);

// The lowest code of the largest sum.
uint32_t bestCode(const int32_t* sums) {
  uint32_t best = 0;
  for (uint32_t c = 1; c < kCodes; ++c)
    if (sums[c] > sums[best]) best = c;
  return best;
}

}  // namespace

bool ZOzavorazira2::Engine::vetoedByResources(uint32_t pos, std::string* trace) {
  const SomaticParam& sp = somatic->somaticParam;
  if (!sp.call_germline_sites && somatic->normalSampleIndex < 0 && germline_) {
    std::vector<const VCFCache::Event*> events;
    germline_->load(pos, pos + 1);
    germline_->get(pos, pos + 1, events);
    for (const VCFCache::Event* e : events) {
      if (e->pos > pos || e->end <= pos) continue;
      double af = 0;
      for (VCFCache::Event::FieldIter it(*e, -1); it.valid(); it.next())
        if (it.keyLength == 2 && std::strncmp(it.key, "AF", 2) == 0 && it.value) {
          af = std::atof(std::string(it.value, size_t(it.valueLength)).c_str());
          break;
        }
      if (af > sp.max_germline_af) {
        if (trace)
          appendFormat(*trace, "Locus %u is not active due to germline af %.6f > %.6f \n", pos + 1, af,
                       sp.max_germline_af);
        return true;
      }
    }
  }
  if (sp.call_pon_sites) return false;
  std::vector<const VCFCache::Event*> events;
  for (auto& p : panels_) {
    events.clear();
    p->load(pos, pos + 1);
    p->get(pos, pos + 1, events);
    if (!events.empty()) {
      if (trace) appendFormat(*trace, "Locus %u is not active due to pon\n", pos + 1);
      return true;
    }
  }
  return false;
}

void ZOzavorazira2::Engine::scoreActivity(uint32_t from, uint32_t to) {
  // Nothing lies past the contig's end.
  const uint32_t length = ctx->contig ? ctx->contig->length : to;
  to = std::min(to, length);
  if (to <= from) return;
  const size_t n = to - from;
  activity_.assign(n, 0.0);
  extent_.assign(n, 0);
  depth_.assign(n, 0);
  scoreLoci(from, to);
  if (ctx->shard.interval) {
    // Loci outside the shard's intervals are never active.
    const Region& r = *ctx->shard.interval;
    const size_t lo = std::clamp<int64_t>(int64_t(r.start) - int64_t(from), 0, int64_t(n));
    const size_t hi = std::clamp<int64_t>(int64_t(r.end) - int64_t(from), int64_t(lo), int64_t(n));
    std::fill(activity_.begin(), activity_.begin() + lo, 0.0);
    std::fill(activity_.begin() + hi, activity_.end(), 0.0);
  }
  if (given) {
    // Given alleles are called wherever reads reach them.
    std::vector<const VCFCache::Event*> events;
    given->load(from, to);
    given->get(from, to, events);
    for (const VCFCache::Event* e : events) {
      const char* filter = e->column(6);
      if (!givenIncludeAll && std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
      const uint32_t end = std::max<uint32_t>(e->pos + uint32_t(std::strlen(e->column(3))), e->pos + 1);
      for (uint32_t p = std::max(e->pos, from); p < std::min(end, to); ++p) {
        activity_[p - from] = 1.0;
        extent_[p - from] = 0;
      }
    }
  }
  profile.add(from, to, activity_.data(), extent_.data());
  depthWindow.set(from, to, depth_.data());
  probWindow.set(from, to, activity_.data());

  const uint32_t lo = std::max(from, ctx->shard.start), hi = std::min(to, ctx->shard.end);
  const int32_t callableDepth = somatic->somaticParam.callable_depth;
  for (uint32_t p = lo; p < hi; ++p)
    callable_ += activity_[p - from] != 0.0 || depth_[p - from] >= callableDepth;
}

void scanTrustedSpan(const Read& read, int64_t& start, int64_t& end) { trustedSpan(read, start, end); }

void ZOzavorazira2::Engine::scoreLoci(uint32_t from, uint32_t to) {
  scanReads_.clear();
  fetchWindow(from, to, scanReads_);
  if (readFilters_) readFilters_->apply(scanReads_);
  if (refEnd <= refStart) return;
  const size_t n = to - from;
  tumorDepth_.assign(n, 0);
  normalDepth_.assign(n, 0);
  normalCount_.assign(n * kCodes, 0);
  normalQualSum_.assign(n * kCodes, 0);
  observations_.clear();
  const int32_t tumorSample = somatic->tumorSampleIndex;
  const char* ref = refBases.data();

  dumpScanPileup(from, to);
  for (Read* read : scanReads_) {
    const bool tumor = annot::readSampleId(*read) == tumorSample;
    std::vector<int32_t>& depth = tumor ? tumorDepth_ : normalDepth_;
    auto observe = [&](int64_t locus, uint32_t code, int quality) {
      if (locus < int64_t(from) || locus >= int64_t(to)) return;
      const size_t j = size_t(locus - from);
      if (tumor) {
        observations_.push_back(uint32_t(j));
        observations_.push_back(code << 16 | uint32_t(quality));
      } else {
        ++normalCount_[j * kCodes + code];
        normalQualSum_[j * kCodes + code] += quality;
      }
    };
    int64_t walkStart = 0, walkEnd = 0;
    trustedSpan(*read, walkStart, walkEnd);
    const bool paired = (read->flag & 0x1) && !(read->flag & 0xC);
    const char* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    int64_t at = read->pos;
    int32_t q = 0;
    uint32_t previous = 5;  // H: no element before
    for (int32_t i = 0; i < read->nCigar; ++i) {
      const uint32_t w = read->cigarWord(i), op = w & 0xF;
      const int64_t len = int64_t(w >> 4);
      const uint32_t next = i + 1 < read->nCigar ? read->cigarWord(i + 1) & 0xF : 5;
      // An indel right at the window's end is still seen: its anchor base,
      // where it counts, is the window's last locus.
      const bool anchoredInside = (op == 1 || op == 2) && at == int64_t(to);
      if ((at >= int64_t(to) && !anchoredInside) || at >= walkEnd) break;
      if (op == 1) {  // insertion: seen at the base before it
        if (isMatch(previous) && at - 1 >= walkStart) observe(at - 1, kCodeBoundary, int(std::min<int64_t>(127, 10 * len + 20)));
        q += int32_t(len);
      } else if (op == 2) {
        const int quality = int(std::min<int64_t>(127, 10 * len + 20));
        if (isMatch(previous) && at - 1 >= walkStart) observe(at - 1, kCodeBoundary, quality);
        for (int64_t p = std::max(at, walkStart); p < std::min(at + len, walkEnd); ++p) {
          if (p < int64_t(from) || p >= int64_t(to)) continue;
          ++depth[size_t(p - from)];
          observe(p, kCodeBoundary, quality);
        }
        at += len;
      } else if (isMatch(op)) {
        for (int64_t k = 0; k < len; ++k) {
          const int64_t p = at + k;
          if (p < walkStart || p >= walkEnd || p < int64_t(from) || p >= int64_t(to)) continue;
          ++depth[size_t(p - from)];
          const int quality = quals ? quals[q + k] : 30;
          const bool last = k == len - 1, first = k == 0;
          if (last && (next == 1 || next == 2)) continue;  // the indel is counted here
          if (last && next == 4) {
            if (quality >= kMinEvidenceQuality && quals && quals[q + k + 1] >= kMinEvidenceQuality)
              observe(p, kCodeBoundary, 30);
            continue;
          }
          if (first && previous == 4) {
            if (quality >= kMinEvidenceQuality && quals && quals[q - 1] >= kMinEvidenceQuality)
              observe(p, kCodeBoundary, 30);
            continue;
          }
          const char b = bases[q + k];
          if (baseCode(b) == baseCode(ref[p - from]) || quality < kMinEvidenceQuality) continue;
          const uint32_t code = baseCode(b);
          int evidence = std::min(quality, 20);
          if (code != kCodeOther) {
            // A base the mate also covers was read twice: trust it like one.
            const bool inMate = paired && read->mpos <= p && p < int64_t(read->mpos) + read->len;
            evidence = (inMate ? std::min(quality, 20) : quality) + 5;
          }
          observe(p, code, evidence);
        }
        at += len;
        q += int32_t(len);
      } else if (op == 4) {
        q += int32_t(len);
      } else if (op == 3) {
        at += len;
      }
      if (op != 5) previous = op;
    }
  }

  // Per locus: the tumour's best allele and its log-odds of being real.
  // The observations grouped by locus in one reused array (a counting
  // sort): the observations of locus j are [first_[j], first_[j + 1]).
  first_.assign(n + 1, 0);
  for (size_t i = 0; i < observations_.size(); i += 2) ++first_[observations_[i] + 1];
  for (size_t j = 0; j < n; ++j) first_[j + 1] += first_[j];
  byLocus_.resize(observations_.size() / 2);
  fill_.assign(first_.begin(), first_.end() - 1);
  for (size_t i = 0; i < observations_.size(); i += 2) byLocus_[fill_[observations_[i]]++] = observations_[i + 1];
  auto byLocus = [this](size_t j) {
    return std::basic_string_view<uint32_t>(byLocus_.data() + first_[j], first_[j + 1] - first_[j]);
  };
  const SomaticParam& sp = somatic->somaticParam;
  const bool withNormal = somatic->normalSampleIndex >= 0;
  const double threshold = double(sp.min_init_tumor_lod);
  // Bit 1 of the dbgloc level traces the decision at every covered locus,
  // in natural-log units, whatever the traced regions.
  const bool traced = (rivozidizaDebug().level & 2) != 0;
  std::string trace;
  const double ln10 = std::log(10.0);
  for (size_t j = 0; j < n; ++j) {
    depth_[j] = tumorDepth_[j] + normalDepth_[j];
    const int32_t depth = tumorDepth_[j];
    if (depth == 0) continue;
    const uint32_t locus = from + uint32_t(j) + 1;
    int32_t sums[kCodes] = {}, counts[kCodes] = {};
    for (uint32_t o : byLocus(j)) {
      sums[o >> 16] += int32_t(o & 0xFFFF);
      ++counts[o >> 16];
    }
    const uint32_t alt = bestCode(sums);
    const int32_t altCount = counts[alt];
    if (altCount == 0) {
      if (traced) {
        appendFormat(trace, "At locus %u tumorAltCount=0 tumorRefCount=%d tumorQualSum=0 tumorLOD=%.6f\n", locus, depth,
                     0.0);
        appendFormat(trace, "Locus %u is not active due to tumorLod(%.6f) < %.6f\n", locus, 0.0, threshold * ln10);
      }
      continue;
    }
    const double beta = std::max(1, depth - altCount + 1), alpha = altCount + 1;
    int sign = 0;
    const double logBeta = lgamma_r(beta, &sign) + lgamma_r(alpha, &sign) - lgamma_r(alpha + beta, &sign);
    const double r = 1 - std::exp(somatic::digamma(beta) - somatic::digamma(alpha));
    double entropy = 0, logOdds = 0;
    for (uint32_t o : byLocus(j)) {
      if ((o >> 16) != alt) continue;
      const double e = std::exp(-double(o & 0xFFFF) * std::log(10.0) * 0.1);
      const double g = (1 - e) / (1 - r * e);
      const double x = g * (1 - g);
      entropy += x * (33 * x + 11) / (20 * x + 2);
      logOdds += g * (std::log1p(-e) - std::log(e));
    }
    const double tumorLod = (logBeta + logOdds + entropy) / ln10;
    if (traced)
      appendFormat(trace, "At locus %u tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", locus,
                   altCount, depth - altCount, sums[alt], tumorLod * ln10);
    if (tumorLod < threshold) {
      if (traced)
        appendFormat(trace, "Locus %u is not active due to tumorLod(%.6f) < %.6f\n", locus, tumorLod * ln10,
                     threshold * ln10);
      continue;
    }
    if (withNormal && !sp.call_germline_sites) {
      const int32_t* nSums = &normalQualSum_[j * kCodes];
      const uint32_t normalAlt = bestCode(nSums);
      const int32_t normalAltCount = normalCount_[j * kCodes + normalAlt];
      if (traced)
        appendFormat(trace, "At locus %u normalAltCount=%d normalQualSum=%d\n", locus, normalAltCount,
                     nSums[normalAlt]);
      if (normalAlt == alt && normalAltCount > 0.3 * normalDepth_[j] && nSums[normalAlt] > 100) {
        if (traced)
          appendFormat(trace, "Locus %u is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                       locus, normalAltCount, 0.3 * normalDepth_[j], nSums[normalAlt], 100);
        continue;
      }
    }
    if (vetoedByResources(from + uint32_t(j), traced ? &trace : nullptr)) continue;
    if (traced) appendFormat(trace, "Locus %u is active\n", locus);
    activity_[j] = 1.0;
  }
  if (!trace.empty()) {
    std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
    std::fputs(trace.c_str(), stderr);
  }
}

namespace {

void dumpReadAtLocus(std::string& out, Read& read, const char* ref, uint32_t from, uint32_t to, int64_t locus) {
  int64_t walkStart = 0, walkEnd = 0;
  trustedSpan(read, walkStart, walkEnd);
  const char* bases = read.getBases();
  const uint8_t* quals = read.getQuals();
  auto line = [&](char base, int quality, char mark) {
    appendFormat(out, "%s %d %c %d %c\n", read.name, int(read.mapq), base, quality, mark);
  };
  int64_t at = read.pos;
  int32_t q = 0;
  uint32_t previous = 5;
  for (int32_t i = 0; i < read.nCigar; ++i) {
    const uint32_t w = read.cigarWord(i), op = w & 0xF;
    const int64_t len = int64_t(w >> 4);
    const uint32_t next = i + 1 < read.nCigar ? read.cigarWord(i + 1) & 0xF : 5;
    if (at >= int64_t(to) || at >= walkEnd) break;
    if ((op == 1 || op == 2) && at == locus + 1 && isMatch(previous) && q > 0)
      line(bases[q - 1], quals ? quals[q - 1] : 30, 'N');
    if (op == 1 || op == 4) {
      q += int32_t(len);
    } else if (op == 2 || op == 3) {
      if (op == 2 && locus >= std::max(at, walkStart) && locus < std::min(at + len, walkEnd)) line('D', 16, 'N');
      at += len;
    } else if (isMatch(op)) {
      const int64_t k = locus - at;
      if (k >= 0 && k < len && locus >= walkStart && locus < walkEnd && locus >= int64_t(from)) {
        const bool last = k == len - 1, first = k == 0;
        const char b = bases[q + k];
        const int quality = quals ? quals[q + k] : 30;
        if (!(last && (next == 1 || next == 2))) {
          const bool besideClip = (last && next == 4) || (first && previous == 4);
          line(b, quality, !besideClip && baseCode(b) == baseCode(ref[locus - from]) ? 'R' : 'N');
        }
      }
      at += len;
      q += int32_t(len);
    }
    if (op != 5) previous = op;
  }
}

}  // namespace

void ZOzavorazira2::Engine::dumpScanPileup(uint32_t from, uint32_t to) {
  // Bit 0x80 of the dbgloc level dumps the reads at the first scanned locus
  // of a traced region, tumour then normal.
  const RivozidizaDebug& dbg = rivozidizaDebug();
  const char* contig = ctx->shard.contig;
  if ((dbg.level & 0x80) == 0 || scanReads_.empty() || dbg.match(contig, from, to) == 0) return;
  uint32_t locus = from;
  while (locus < to && dbg.match(contig, locus, locus + 1) == 0) ++locus;
  if (locus == to) return;
  std::string out;
  for (const bool tumor : {true, false}) {
    out += tumor ? "S Tumor pileup :\n" : "S Normal pileup :\n";
    for (Read* read : scanReads_)
      if ((annot::readSampleId(*read) == somatic->tumorSampleIndex) == tumor)
        dumpReadAtLocus(out, *read, refBases.data(), from, to, locus);
  }
  std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
  std::fputs(out.c_str(), stderr);
}

namespace {

void appendHaplotypeLines(std::string& out, const std::vector<Haplotype*>& haplotypes) {
  for (const Haplotype* h : haplotypes) {
    appendFormat(out, "%s\t%d\t%zu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, h->len,
                 cigarToString(h->cigar).c_str());
    out.append(h->bases, h->len);
    out += '\n';
  }
}

// One clip: number, N for the normal's reads, name, reference start,
// mapping quality, flags, the clip's bases and their qualities (capped where
// the mate overlaps when `capped`, else the read's own).
void appendClip(std::string& out, size_t number, const ReadClip& clip, int32_t normalSampleIndex, bool capped,
                std::vector<uint8_t>& quals) {
  Read& read = *clip.read;
  const int32_t sample = annot::readSampleId(read);
  appendFormat(out, "R%zu\t%c\t%s\t%u\t%d\t%d\t", number, sample == normalSampleIndex ? 'N' : 'T', read.name,
               clip.sloc + 1, int(read.mapq), int(read.flagWord()));
  const size_t n = size_t(std::max(clip.eoff - clip.soff, 0));
  out.append(read.getBases() + clip.soff, n);
  if (read.getQuals()) {
    quals.resize(n);
    const uint8_t* q = capped ? ReadClip::getQuals(quals.data(), clip) : read.getQuals() + clip.soff;
    out += '\t';
    for (size_t k = 0; k < n; ++k) out += char(q[k] + 33);
  }
  out += '\n';
}

}  // namespace

std::string readListDump(const ReadList& reads, int32_t normalSampleIndex) {
  std::string out;
  size_t number = 0;
  for (Read* read : reads) {
    const int32_t sample = annot::readSampleId(*read);
    appendFormat(out, "R%zu\t%c\t%s\t%u\t%d\t", number++, sample == normalSampleIndex ? 'N' : 'T', read->name,
                 uint32_t(read->pos) + 1, int(read->mapq));
    const size_t n = size_t(std::max(read->len, 0));
    out.append(read->getBases(), n);
    out += '\t';
    if (const uint8_t* q = read->getQuals())
      for (size_t k = 0; k < n; ++k) out += char(q[k] + 33);
    out += '\t';
    out += Read::cigarString(*read);
    out += '\n';
  }
  return out;
}

std::string scoredClipsTrace(const Rivozidiza::TaskRegion& trimmedActive, const std::vector<Haplotype*>& haplotypes,
                             const Rivozidiza::RegionScores& scores, int32_t normalSampleIndex) {
  std::string out = "c reads before phmm\n";
  std::vector<uint8_t> quals;
  size_t printed = 0;
  for (const ReadClip& clip : scores.clips)
    if (clip.eoff - clip.soff > 9) appendClip(out, printed++, clip, normalSampleIndex, clip.mate != nullptr, quals);
  appendHaplotypeLines(out, haplotypes);
  out += "c reads after filtering:\n";
  const size_t nHaps = haplotypes.size();
  printed = 0;
  for (size_t c = 0; c < scores.clips.size(); ++c)
    if (!std::isnan(scores.lk[c * nHaps])) appendClip(out, printed++, scores.clips[c], normalSampleIndex, true, quals);
  appendFormat(out, "+%s:%u-%u R%zuxH%zu\n", trimmedActive.contig, trimmedActive.start + 1, trimmedActive.end, printed,
               nHaps);
  return out;
}

void ZOzavorazira2::Engine::traceLikelihoods(const std::vector<Haplotype*>& haplotypes, const RegionScores& scores,
                                             bool haplotypesPrinted) {
  std::string out;
  if (!haplotypesPrinted) appendHaplotypeLines(out, haplotypes);
  const size_t nHaps = haplotypes.size();
  const double ln10 = std::log(10.0);
  for (const bool tumor : {true, false})
    for (size_t c = 0; c < scores.clips.size(); ++c) {
      const ReadClip& clip = scores.clips[c];
      const double* row = &scores.lk[c * nHaps];
      const int32_t sample = annot::readSampleId(*clip.read);
      if (std::isnan(row[0]) || (sample == somatic->tumorSampleIndex) != tumor) continue;
      appendFormat(out, "R%zu %s\t%u\t%d\t%s\t%c\n", c, clip.read->name, uint32_t(clip.sloc) + 1,
                   clip.eoff - clip.soff, Read::cigarString(*clip.read).c_str(),
                   sample == somatic->normalSampleIndex ? 'N' : 'T');
      for (size_t h = 0; h < nHaps; ++h) appendFormat(out, "\t%.2f", row[h] * ln10);
      out += '\n';
    }
  std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
  std::fputs(out.c_str(), stderr);
}

bool ZOzavorazira2::Engine::inPanel(uint32_t pos) {
  std::vector<const VCFCache::Event*> events;
  for (auto& p : panels_) {
    events.clear();
    p->load(pos, pos + 1);
    p->get(pos, pos + 1, events);
    for (const VCFCache::Event* e : events)
      if (e->pos == pos) return true;
  }
  return false;
}

void ZOzavorazira2::Engine::populationAf(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                                         std::vector<double>& af) {
  const SomaticParam& s = somatic->somaticParam;
  const double fallback = somatic->normalSampleIndex >= 0 ? s.tumorNormalDefaultAf : s.tumorOnlyDefaultAf;
  af.assign(alts.size(), fallback);
  if (!germline_) return;
  std::vector<const VCFCache::Event*> events;
  germline_->load(pos, pos + 1);
  germline_->get(pos, pos + 1, events);
  const std::string siteRef = text(ref);
  for (const VCFCache::Event* e : events) {
    if (e->pos > pos || e->end <= pos) continue;
    std::string afText;
    for (VCFCache::Event::FieldIter it(*e, -1); it.valid(); it.next())
      if (it.keyLength == 2 && std::strncmp(it.key, "AF", 2) == 0 && it.value)
        afText.assign(it.value, size_t(it.valueLength));
    if (afText.empty()) continue;
    std::vector<std::string> altList, afList;
    splitCommas(e->column(4), altList);
    splitCommas(afText, afList);
    if (altList.size() != afList.size())
      throw RuntimeError(ERROR_MESSAGE("%s: for variant at %s@%u in germline vcf %s, the size of AF doesn't match "
                                       "that of ALT\n",
                                       somatic->name.c_str(), e->column(0), e->pos + 1,
                                       somatic->germline_vcf.c_str()));
    const std::string eventRef = e->column(3);
    for (size_t k = 0; k < altList.size(); ++k) {
      // A missing or zero frequency says nothing: -log10 of it would be
      // infinite, so the site keeps the default.
      const double value = std::atof(afList[k].c_str());
      if (!(value > 0) || !std::isfinite(value)) continue;
      for (size_t a = 0; a < alts.size(); ++a)
        if (alts[a].length > 0 && sameChange(siteRef.substr(0, size_t(ref.length)), text(alts[a]), eventRef, altList[k]))
          af[a] = value;
    }
  }
}

void ZOzavorazira2::Engine::thinContaminatedReads(const std::vector<ReadClip>& clips, const Allele& ref,
                                                  const std::vector<Allele>& alts, size_t n, std::vector<double>& rows,
                                                  std::string* trace) {
  auto alleleName = [&](size_t a) { return a == 0 ? text(ref) + "*" : text(alts[a - 1]); };
  auto readLine = [&](size_t c) {
    const ReadClip& clip = clips[c];
    appendFormat(*trace, "R%zu %s\t%u\t%d\t%s", c, clip.read->name, uint32_t(clip.sloc) + 1, clip.eoff - clip.soff,
                 Read::cigarString(*clip.read).c_str());
  };
  const SomaticParam& sp = somatic->somaticParam;
  // REF, then the ALTs in order of their bases: the order ties are broken in.
  std::vector<int32_t> order(n);
  for (size_t a = 0; a < n; ++a) order[a] = int32_t(a);
  std::sort(order.begin() + 1, order.end(), [&](int32_t x, int32_t y) {
    return std::lexicographical_compare(alts[size_t(x) - 1].bases, alts[size_t(x) - 1].bases + alts[size_t(x) - 1].length,
                                        alts[size_t(y) - 1].bases, alts[size_t(y) - 1].bases + alts[size_t(y) - 1].length);
  });
  std::vector<size_t> removed;
  for (const bool tumor : {false, true}) {
    const double fraction = tumor ? sp.tumor_contamination_frac : sp.normal_contamination_frac;
    if (!(fraction > 0)) continue;
    std::vector<size_t> members;
    std::vector<int32_t> allele;
    for (size_t c = 0; c < clips.size(); ++c) {
      const Read& r = *clips[c].read;
      const bool isTumor = annot::readSampleId(r) == somatic->tumorSampleIndex;
      if (isTumor != tumor || std::isnan(rows[c * n])) continue;
      members.push_back(c);
      allele.push_back(contaminationAllele(&rows[c * n], int32_t(n)));
    }
    const std::vector<int32_t> counts = alleleCounts(allele, int32_t(n));
    int64_t total = 0;
    for (int32_t v : counts) total += v;
    const int32_t toRemove = int32_t(double(total) * fraction);
    const auto target = contaminationTarget(counts, order, toRemove);
    if (trace) {
      appendFormat(*trace, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n",
                   (tumor ? somatic->tumor_sample : somatic->normal_sample).c_str(), fraction, int(n));
      for (size_t a = 0; a < n; ++a) {
        appendFormat(*trace, "reads for allele %s\n", alleleName(a).c_str());
        for (size_t k = 0; k < members.size(); ++k)
          if (allele[k] == int32_t(a)) {
            readLine(members[k]);
            *trace += '\n';
          }
      }
      appendFormat(*trace, "totalValidRead %lld numReadsToRemove %d\n", (long long)total, toRemove);
      if (toRemove >= 1) {
        *trace += "Allele:";
        for (size_t a = 0; a < n; ++a) appendFormat(*trace, "\t%s", alleleName(a).c_str());
        *trace += "\ncounts:";
        for (int32_t v : counts) appendFormat(*trace, "\t%d", v);
        *trace += "\ntarget:";
        for (int32_t v : target) appendFormat(*trace, "\t%d", v);
        *trace += '\n';
      }
    }
    const std::vector<bool> keep = thinReads(allele, counts, target, sp.contamination_downsample_mode != 0);
    for (size_t k = 0; k < members.size(); ++k)
      if (!keep[k]) {
        rows[members[k] * n] = NAN;
        removed.push_back(members[k]);
      }
  }
  if (!trace) return;
  *trace += "read filtered by contamination downsample\n";
  std::sort(removed.begin(), removed.end());
  for (size_t c : removed) {
    readLine(c);
    const bool normal = annot::readSampleId(*clips[c].read) == somatic->normalSampleIndex;
    appendFormat(*trace, "\t%c\n", normal ? 'N' : 'T');
  }
}

namespace {

void appendLods(std::string& out, const char* title, const std::vector<double>& lods, const std::vector<Allele>& alts) {
  out += title;
  for (size_t a = 0; a < alts.size() && a < lods.size(); ++a)
    if (alts[a].length > 0) appendFormat(out, "\t%.2f", lods[a]);
  out += '\n';
}

int64_t windowBegin(const ReadClip& c) { return int64_t(c.sloc) - c.soff; }
int64_t windowEnd(const ReadClip& c) { return int64_t(c.eloc) + (int64_t(c.read->len) - c.eoff); }

}  // namespace

void removeDiscordantStacks(ReadList& reads) {
  constexpr int64_t kFarMate = 1000000;
  // A stack: reads of one sample and signed unclipped start (negative for
  // the second read of a pair), grouped by mate contig in list order.
  struct Group {
    int32_t mateContig;
    std::vector<ReadList::iterator> reads;
  };
  std::map<std::pair<int32_t, int64_t>, std::vector<Group>> stacks;
  for (auto it = reads.begin(); it != reads.end(); ++it) {
    const Read& r = **it;
    if ((r.flag & 0x1) == 0 || (r.flag & 0x8) != 0 || r.mtid < 0) continue;
    const bool otherContig = r.tid >= 0 && r.tid != r.mtid;
    if (!otherContig && std::abs(int64_t(r.isize)) < kFarMate) continue;
    const int32_t sample = annot::readSampleId(r);
    const int64_t start = int64_t(Read::unclippedStart(r)) + 1;
    std::vector<Group>& groups = stacks[{sample, (r.flag & 0x40) ? start : -start}];
    auto g = std::find_if(groups.begin(), groups.end(), [&r](const Group& x) { return x.mateContig == r.mtid; });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{r.mtid, {}});
    g->reads.push_back(it);
  }
  for (auto& [key, groups] : stacks) {
    size_t count = 0;
    for (const Group& g : groups) count += g.reads.size();
    for (const Group& g : groups) {
      const size_t keep = g.reads.size() > count / 2 ? 1 : 0;
      for (size_t i = keep; i < g.reads.size(); ++i) reads.erase(g.reads[i]);
    }
  }
}

void ZOzavorazira2::Engine::editPieceReads(ReadList& reads) {
  if (readFilters_) readFilters_->apply(reads);
  removeDiscordantStacks(reads);
}

void ZOzavorazira2::Engine::pieceQueued(const TaskRegion& piece) {
  if ((rivozidizaDebug().level & 1) == 0) return;
  std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
  std::fprintf(stderr, "%s\t%u\t%u\tsize=%u\t1.00000\n", piece.contig, piece.start, piece.end, piece.end - piece.start);
}

std::vector<int32_t> spanningOffsets(int32_t refLength, int32_t altLength) {
  std::vector<int32_t> out;
  if (refLength < 2 || refLength < altLength) return out;
  for (int32_t k = refLength == altLength ? 1 : altLength; k < refLength; ++k) out.push_back(k);
  return out;
}

void groupFragments(const std::vector<ReadClip>& clips, const std::vector<double>& lk, size_t nHaps,
                    std::vector<Fragment>& fragments, std::vector<double>& fragmentLk) {
  fragments.assign(clips.size(), Fragment{});
  fragmentLk.clear();
  std::map<std::string_view, std::vector<size_t>> byName;
  std::vector<size_t> firsts;
  for (size_t c = 0; c < clips.size(); ++c) {
    if (std::isnan(lk[c * nHaps])) continue;
    auto& group = byName[clips[c].read->name];
    if (group.empty()) firsts.push_back(c);
    group.push_back(c);
  }
  for (size_t first : firsts) {
    const std::vector<size_t>& group = byName[clips[first].read->name];
    Fragment& f = fragments[first];
    f.row = int32_t(fragmentLk.size() / nHaps);
    fragmentLk.resize(fragmentLk.size() + nHaps, 0.0);
    double* sum = &fragmentLk[size_t(f.row) * nHaps];
    // Secondary, supplementary and duplicate copies beyond the first two
    // primary reads add nothing new.
    std::vector<size_t> primary;
    for (size_t c : group) {
      for (size_t h = 0; h < nHaps; ++h) sum[h] += lk[c * nHaps + h];
      if (!(clips[c].read->flag & (0x100 | 0x800 | 0x400))) primary.push_back(c);
      if (group.size() > 2 && primary.size() == 2) break;
    }
    const std::vector<size_t>& span = group.size() <= 2 ? group : primary.empty() ? std::vector<size_t>{first} : primary;
    f.begin = windowBegin(clips[span.front()]);
    f.end = windowEnd(clips[span.front()]);
    for (size_t c : span) {
      f.begin = std::min(f.begin, windowBegin(clips[c]));
      f.end = std::max(f.end, windowEnd(clips[c]));
    }
  }
}

int ZOzavorazira2::Engine::prepareRegion(const TaskRegion& active, const TaskRegion& trimmedActive,
                                         const TaskRegion& trimmedExtended, const std::vector<Haplotype*>& haplotypes,
                                         const ReadList& reads, RegionScores& scores) {
  const int refIndex = referenceHaplotypeIndex(haplotypes);
  if (refIndex < 0) return -1;
  if (!scores.scored) scoreRegion(trimmedActive, trimmedExtended, haplotypes, reads, scores);
  if (scores.usable == 0) return -1;
  // A piece reaching back over the shard start was written by the shard
  // before, and one that a chain carried past the shard end is written by
  // the next.
  if (bamClone && holdsStart(active)) writeHaplotypeBam(active, haplotypes, *haplotypes[size_t(refIndex)], scores);
  return refIndex;
}

void ZOzavorazira2::Engine::scoreRegion(const TaskRegion& trimmedActive, const TaskRegion& trimmedExtended,
                                        const std::vector<Haplotype*>& haplotypes, const ReadList& reads,
                                        RegionScores& scores) {
  scoreRegionReads(*this, pairHmm, ctx->pool, trimmedActive, trimmedExtended, haplotypes, reads, scores);
}

void ZOzavorazira2::Engine::calcRegion(const TaskRegion& active, const TaskRegion& trimmedActive,
                                       const TaskRegion& trimmedExtended, std::vector<Haplotype*>& haplotypes,
                                       std::vector<ReadClip>& taskClips, ReadList& reads, const GivenMap& givenMap,
                                       RegionScores& scores) {
  using namespace rivozidiza;
  (void)taskClips;
  const int refIndex = prepareRegion(active, trimmedActive, trimmedExtended, haplotypes, reads, scores);
  if (refIndex < 0) return;
  const Haplotype* refHap = haplotypes[size_t(refIndex)];
  const size_t nHaps = haplotypes.size();
  // A read no haplotype explains within max_error_per_read errors is
  // likelier a mapping or chemistry artefact than evidence: it takes no
  // part in the traces and locus calls below, as if the pair-HMM had found
  // it poorly modelled (the haplotype BAM above still holds it).
  std::vector<bool> explained;
  explainedClips(scores.clips, scores.lk.data(), nHaps, somatic->somaticParam.max_error_per_read, explained);
  for (size_t c = 0; c < explained.size(); ++c)
    if (!explained[c] && !std::isnan(scores.lk[c * nHaps]))
      scores.lk[c * nHaps] = std::numeric_limits<double>::quiet_NaN();
  const int32_t level = rivozidizaDebug().match(ctx->shard.contig, trimmedActive.start, trimmedActive.end);
  if (level & 16) traceLikelihoods(haplotypes, scores, (level & 8) != 0);
  // The given alleles first, so that haplotype events equal to them join
  // them.
  GivenMap sites(givenMap);
  addHaplotypeSites(haplotypes, *refHap, nullptr, sites);
  const Shard& shard = ctx->shard;

  const SomaticParam& sp = somatic->somaticParam;
  const bool withNormal = somatic->normalSampleIndex >= 0;
  const int tumorColumn = (*sampleIndexById)[size_t(somatic->tumorSampleIndex)];
  const std::string& tumorName = somatic->tumor_sample;
  const std::string normalName = somatic->normal_sample.empty() ? "NORMAL" : somatic->normal_sample;
  const std::vector<ReadClip>& clips = scores.realigned;
  const size_t nClips = clips.size();
  // Bit 0x100 of the dbgloc level traces the somatic decisions of the
  // selected regions on standard error.
  const bool traced = rivozidizaDebug().match(shard.contig, trimmedActive.start, trimmedActive.end) & 0x100;
  std::string trace;
  if (traced) {
    int tumorReads = 0, normalReads = 0;
    for (const ReadClip& c : clips) {
      if (std::isnan(scores.lk[size_t(&c - clips.data()) * nHaps])) continue;
      (columnOf(c.read) == tumorColumn ? tumorReads : normalReads) += 1;
    }
    appendFormat(trace, "Total tumor reads: %d, normal reads: %d\n", tumorReads, normalReads);
  }

  // Mates grouped by name: the first read of each pair holds the pair's
  // summed likelihoods and the union of their windows.
  std::vector<Fragment> fragments;
  std::vector<double> fragmentLk;
  if (!sp.independent_mates) groupFragments(clips, scores.lk, nHaps, fragments, fragmentLk);

  std::unique_ptr<BuggyPhaser> phaser;
  if (phasing) {
    phaser = std::make_unique<BuggyPhaser>(int(nHaps), refIndex, &heldBack);
    phaser->setEmitPhaseSet(true);
  }
  // Records are held back until the region ends (see writeRecord).
  phasingActive = true;

  const auto firstSite = sites.lower_bound(trimmedActive.start);
  const auto lastSite = sites.lower_bound(std::max(trimmedActive.start, trimmedActive.end));
  size_t bytes = 0;
  for (auto it = firstSite; it != lastSite; ++it) bytes += siteAlleleBytes(it->second, siteRefLength(it->second, false));
  alleleBases.assign(bytes + 1, 0);
  char* cursor = alleleBases.data();

  // Loci inside a haplotype's event past its start: that haplotype holds
  // neither REF nor an ALT there, so its reads must not count for REF.
  std::map<uint32_t, std::vector<int>> spanned;
  for (const auto& [q, entries] : sites)
    for (const GivenAllele& g : entries) {
      if (g.hapIndex < 0) continue;
      const std::vector<int32_t> offsets = spanningOffsets(g.ref.length, g.alt.length);
      for (int32_t k : offsets) {
        if (k == offsets.back()) {
          // An insertion of the same haplotype right there is its allele.
          auto at = sites.find(q + uint32_t(k));
          bool inserts = false;
          if (at != sites.end())
            for (const GivenAllele& e : at->second) inserts = inserts || (e.hapIndex == g.hapIndex && e.alt.length > e.ref.length);
          if (inserts) continue;
        }
        spanned[q + uint32_t(k)].push_back(g.hapIndex);
      }
    }

  SiteAlleles site;
  std::vector<double> rows, altScores, tumorRows, normalRows, tlod, artifact, nlod, af, linear, posterior;
  std::vector<size_t> kept;
  std::vector<Allele> keptAlts, siteAlts;
  std::vector<bool> givenAlt;
  for (auto it = firstSite; it != lastSite; ++it) {
    const uint32_t p = it->first;
    Allele ref;
    if (!buildWindowSite(p, it->second, nHaps, false, false, cursor, ref, site)) continue;
    const int32_t L = ref.length;
    if (site.alts.empty()) continue;
    if (auto sp = spanned.find(p); sp != spanned.end()) {
      std::vector<int>& refCarriers = site.carriers[0];
      std::vector<int> rest;
      for (int h : refCarriers)
        if (std::find(sp->second.begin(), sp->second.end(), h) == sp->second.end()) rest.push_back(h);
      if (!rest.empty()) refCarriers.swap(rest);
    }
    computeAlleleLikelihoods(clips, scores.lk.data(), nHaps, int32_t(p), L, site, rows, altScores);
    const size_t n = site.alts.size() + 1;
    // Which ALTs were given: a given ALT padded with the reference to the
    // site's REF is spelt as the site's ALT.
    givenAlt.assign(n - 1, false);
    for (const GivenAllele& g : it->second) {
      if (g.hapIndex >= 0 || g.alt.length <= 0 || g.ref.length > L) continue;
      std::string padded(g.alt.bases, size_t(g.alt.length));
      padded.append(ref.bases + g.ref.length, size_t(L - g.ref.length));
      for (size_t a = 0; a + 1 < n; ++a)
        if (text(site.alts[a]) == padded) givenAlt[a] = true;
    }
    tumorRows.clear();
    normalRows.clear();
    size_t nTumor = 0, nNormal = 0;
    std::vector<double> fragmentRow(n);
    for (size_t c = 0; c < nClips; ++c) {
      const double* row = &rows[c * n];
      if (!fragments.empty()) {
        // Both mates of a pair speak once, with their summed likelihoods,
        // wherever the pair reaches the site.
        const Fragment& f = fragments[c];
        if (f.row < 0 || f.begin >= int64_t(p) + L || f.end <= int64_t(p)) continue;
        const double* hap = &fragmentLk[size_t(f.row) * nHaps];
        for (size_t a = 0; a < n; ++a) {
          double v = -INFINITY;
          for (int h : site.carriers[a])
            if (h >= 0 && size_t(h) < nHaps) v = std::max(v, hap[h]);
          fragmentRow[a] = v;
        }
        row = fragmentRow.data();
      } else if (std::isnan(row[0]) || !clipReaches(clips[c], p, int64_t(p) + L)) {
        continue;
      }
      if (columnOf(clips[c].read) == tumorColumn) {
        tumorRows.insert(tumorRows.end(), row, row + n);
        ++nTumor;
      } else {
        normalRows.insert(normalRows.end(), row, row + n);
        ++nNormal;
      }
    }
    if (nTumor == 0) continue;
    somatic::getAlleleLog10Odds(nTumor, n, tumorRows, tlod);
    nlod.assign(n - 1, 0.0);
    artifact.assign(n - 1, 0.0);
    if (withNormal) {
      for (size_t r = 0; r < nNormal; ++r) {
        const double* row = &normalRows[r * n];
        for (size_t a = 1; a < n; ++a) nlod[a - 1] += row[0] - (log10Sum(row[a], row[0]) + kLog10Half);
      }
      if (nNormal > 0) somatic::getAlleleLog10Odds(nNormal, n, normalRows, artifact);
    }
    if (traced) {
      appendFormat(trace, "%s:%u\n", shard.contig, p + 1);
      appendLods(trace, "Calculated tumor LOD :", tlod, site.alts);
      appendLods(trace, "Calculated normal LOD :", nlod, site.alts);
      appendLods(trace, "Calculated normal artifact LOD :", artifact, site.alts);
    }
    if (withNormal) {
      if (!sp.call_germline_sites) {
        bool open = false;
        for (size_t a = 0; a + 1 < n; ++a)
          open = open || givenAlt[a] || (nlod[a] >= double(sp.min_normal_lod) && tlod[a] >= sp.min_tumor_lod);
        if (!open) continue;
      }
    }
    kept.clear();
    for (size_t a = 0; a + 1 < n; ++a)
      if (site.alts[a].length > 0 && (givenAlt[a] || tlod[a] >= sp.min_tumor_lod)) kept.push_back(a);
    if (kept.empty()) continue;
    // Panel sites are not made active (see scoreActivity); one inside a
    // region made active by another site is called and marked.
    const bool pon = inPanel(p);

    // Every ALT was padded with the reference after its own REF: cut the
    // padding all kept alleles share, keeping one REF base.
    int32_t trim = L - 1;
    for (size_t a : kept) trim = std::min(trim, site.alts[a].reserved);
    trim = std::max(trim, 0);
    Allele siteRef = ref;
    siteRef.length -= trim;
    keptAlts.clear();
    for (size_t a : kept) {
      Allele alt = site.alts[a];
      alt.length -= trim;
      alt.reserved = 0;
      keptAlts.push_back(alt);
    }
    populationAf(p, siteRef, keptAlts, af);
    if (!withNormal && !sp.call_germline_sites) {
      // Alone, a tumour cannot tell a common germline allele from a somatic
      // one; the scan keeps such loci inactive, and an allele of them that a
      // neighbouring active locus brought in is left out the same way.
      size_t out = 0;
      for (size_t k = 0; k < kept.size(); ++k) {
        if (af[k] > sp.max_germline_af) continue;
        kept[out] = kept[k];
        keptAlts[out] = keptAlts[k];
        af[out] = af[k];
        ++out;
      }
      kept.resize(out);
      keptAlts.resize(out);
      af.resize(out);
      if (kept.empty()) continue;
    }

    record.clear();
    record.ref = siteRef;
    record.alts = keptAlts;
    record.contig = shard.contig;
    record.pos = int32_t(p);
    record.end = int32_t(p) + siteRef.length;
    record.qual = NAN;
    record.filters.insert("PASS");
    auto fractions = [&](const std::vector<double>& sampleRows, size_t count, const std::string& sample) {
      const size_t m = kept.size() + 1;
      linear.assign(count * m, 0.0);
      for (size_t r = 0; r < count; ++r) {
        const double* row = &sampleRows[r * n];
        linear[r * m] = std::pow(10.0, row[0]);
        for (size_t k = 0; k < kept.size(); ++k) linear[r * m + k + 1] = std::pow(10.0, row[kept[k] + 1]);
      }
      somatic::getAlleleFractionsPosterior(count, m, linear, std::vector<double>(m, 1.0), posterior);
      double sum = 0;
      for (double c : posterior) sum += c;
      if (!(sum > 0)) return;
      for (size_t k = 1; k < m; ++k) record.addFormat(sample.c_str(), "AF", "%.3g", posterior[k] / sum);
    };
    std::string gt = "0";
    for (size_t k = 0; k < kept.size(); ++k) gt += "/" + std::to_string(k + 1);
    record.addFormat(tumorName.c_str(), "GT", "%s", gt.c_str());
    fractions(tumorRows, nTumor, tumorName);
    record.addFormat(normalName.c_str(), "GT", "0/0");
    if (withNormal && nNormal > 0) fractions(normalRows, nNormal, normalName);
    for (size_t a : kept) record.addInfo("TLOD", "%.3g", tlod[a]);
    if (withNormal) {
      for (size_t a : kept) record.addInfo("NLOD", "%.3g", nlod[a]);
      for (size_t a : kept) record.addInfo("NALOD", "%.3g", -artifact[a]);
    }
    if (pon) record.setInfoFlag("PON", true);
    for (double f : af) record.addInfo("POPAF", "%.3g", -std::log10(f));
    // The annotators see every ALT of the site, the dropped ones emptied,
    // and only the reads that reach the site.
    siteAlts = site.alts;
    for (size_t a = 0; a < siteAlts.size(); ++a) {
      if (std::find(kept.begin(), kept.end(), a) == kept.end()) siteAlts[a].length = 0;
      else siteAlts[a].length -= trim;
    }
    for (size_t c = 0; c < nClips; ++c)
      if (!clipReaches(clips[c], p, int64_t(p) + L)) rows[c * n] = NAN;
    thinContaminatedReads(clips, record.ref, site.alts, n, rows, traced ? &trace : nullptr);
    SomaticAnnotationContext context;
    fillSiteContext(context, shard.contig, int32_t(p), record.ref, siteAlts, &clips, rows.data(), refStart, refEnd,
                    refBases.data());
    context.variantType = variantTypeMask(record.ref, record.alts);
    prepareSomaticContext(context, somatic->tumorSampleIndex, somatic->normalSampleIndex);
    for (const auto& annotator : *annotators) annotator->annotate(record, context);
    writeRecord(record);
    if (phaser) phaser->add(siteAlts, site.carriers);
  }

  if (phaser && !heldBack.empty()) {
    phaser->phase(tumorName);
    if (withNormal) phaser->phase(normalName);
  }
  phaser.reset();
  phasingActive = false;
  std::vector<VCFRecord> held;
  held.swap(heldBack);
  // A region reaching over a shard border is called by both shards: each
  // writes only the records that start inside it, with the event count and
  // phase of the whole region, so that the joined parts equal one run.
  for (VCFRecord& r : held) {
    r.addInfoInt("ECNT", int(held.size()));
    if (uint32_t(r.pos) >= shard.start && uint32_t(r.pos) < shard.end) writeRecord(r);
  }
  held.clear();
  heldBack.swap(held);
  if (!trace.empty()) {
    std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
    std::fputs(trace.c_str(), stderr);
  }
}
