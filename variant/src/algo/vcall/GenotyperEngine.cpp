// Genotyper engine: one step of a shard, from the reference window and the
// reads to the records of every position, and the intake of given alleles.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "algo/annotator/ReadRules.h"
#include "algo/vcall/Genotyper.h"
#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"

namespace {

// True when the byte's base code is below 4, the only codes the genotype tables index.
bool isAcgt(char c) { return kGenotyperBaseCode[uint8_t(c)] < 4; }

}  // namespace

// width comes from the SNP table and stays 0 without one; every sample starts at the configured
// ploidy, and locusClip_ holds the single clip that callIndel scores per read.
Genotyper::Engine::Engine(const AlgoContext& ctx, Genotyper* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      settings(&algo->settings),
      pairHmm(algo->pairHmm.get()),
      table(algo->table.get()),
      baseGenotype(3, 0),
      width(algo->table ? algo->table->width : 0),
      locusClip_(1) {
  sampleData.resize(samples->size());
  for (SampleLikelihoods& s : sampleData) s.ploidy = settings->ploidy;
}

// A read without a read group, or whose sample index lies past sampleIndexById, maps to -1; exec
// drops every read with a negative column.
int Genotyper::Engine::columnOf(const Read* read) const {
  const int id = read->readGroup ? read->readGroup->sampleIndex : -1;
  if (id < 0 || size_t(id) >= sampleIndexById->size()) return -1;
  return (*sampleIndexById)[size_t(id)];
}

// Intersects the read's trimmed window with [from, to); false when that is empty.
bool Genotyper::Engine::readWindow(const Read& read, int32_t from, int32_t to, int32_t& start, int32_t& stop) {
  annot::trimmedWindow(read, start, stop);
  start = std::max(from, start);
  stop = std::min(to, stop);
  return start < stop;
}

// Buffers only grow. Past capacity, everything is reallocated zeroed (2 samples, width 10 and 1000
// positions take 20000 doubles), mate scratch is set to the empty code 0xFF, and an allocation
// failure becomes a RuntimeError. Otherwise only the first n positions are zeroed; mate scratch is
// left to addMatePairPileup, which resets each entry it uses.
void Genotyper::Engine::prepareStep(int32_t n) {
  const size_t positions = size_t(n);
  if (capacity < positions) {
    const size_t nSamples = sampleData.size();
    try {
      accumulators.assign(positions * nSamples * size_t(width), 0.0);
      siteCounts.assign(positions, SiteCount());
      for (auto& m : mateBases_) m.assign(positions, MateBase{0xFF, 0});
    } catch (const std::bad_alloc&) {
      throw RuntimeError(ERROR_MESSAGE("%s: cannot allocate the genotype likelihoods of %zu positions at ploidy %d",
                                       caller->name.c_str(), positions, settings->ploidy));
    }
    capacity = positions;
    return;
  }
  for (size_t s = 0; s < sampleData.size(); ++s)
    std::fill_n(likelihoodsAt(s, 0), positions * size_t(width), 0.0);
  std::fill_n(siteCounts.begin(), positions, SiteCount());
}

// Order matters: findIndelCandidates runs before the SNP pileup because it uses siteCounts and
// leaves them zeroed for it, and every call comes after both pileups.
void Genotyper::Engine::exec(int32_t pos, int32_t end) {
  lo = end;  // no read is kept across steps
  // Given alleles shrink pos and end to the span of their usable records; a step without any emits
  // nothing.
  if (given && !loadGivenAlleles(pos, end)) return;
  if (end <= pos) return;
  prepareStep(end - pos);

  // Indel haplotypes reach 200 bases beyond the step on each side.
  const int32_t margin = (settings->var_type & kVarIndel) ? 200 : 0;
  // Clamped at the contig start: pos 150 with margin 200 starts the window at 0.
  const int32_t winStart = pos < margin ? 0 : pos - margin;
  refBases.assign(size_t(end + margin - winStart), 0);
  const uint32_t got =
      ctx->reference->getSequence(ctx->shard.contig, uint32_t(winStart), uint32_t(end + margin), refBases.data());
  // Near the contig end fewer bases may return; a window ending at or before pos leaves nothing to
  // call.
  if (got < 1 || winStart + int32_t(got) <= pos) return;
  refBases.resize(got);
  refStart = winStart;
  refEnd = winStart + int32_t(got);
  end = std::min(end, refEnd);
  refAtPos = &refBases[size_t(pos - refStart)];

  dbsnpEvents.clear();
  if (dbsnp) {
    dbsnp->load(uint32_t(pos), uint32_t(end));
    dbsnp->get(uint32_t(pos), uint32_t(end), dbsnpEvents);
  }

  reads_.clear();
  ctx->reads->getReads(uint32_t(pos), uint32_t(end), int32_t(settings->read_flag_mask), reads_);
  reads_.remove_if([this](const Read* r) { return columnOf(r) < 0; });
  if (reads_.empty() && emitMode != kEmitAll) return;

  if ((settings->var_type & kVarIndel) && !given) findIndelCandidates(reads_, pos, end);
  if ((settings->var_type & kVarSnp) && (!given || !givenSnpSites.empty())) {
    // Only the diploid table has pair blocks, so other ploidies score every read singly.
    if (settings->ploidy == 2) {
      // Two mates reading the same bases saw one fragment: their overlap
      // is scored as one observation, not two independent ones.
      ReadList singles = reads_;
      pairs_.clear();
      extractOverlappingMatePairs(singles, pairs_);
      addPileup(singles, pos, end);
      addMatePairPileup(pairs_, pos, end);
    } else {
      addPileup(reads_, pos, end);
    }
  }

  for (int32_t i = pos; i < end; ++i) {
    if (given) {
      // A given record without a usable ALT is a reference site: at most a no-call, and no SNP or
      // indel call.
      auto r = givenRefSites.find(i);
      if (r != givenRefSites.end()) {
        if (emitMode == kEmitAll) emitNoCall(i, nullptr, reads_);
        continue;
      }
    }
    // A reference base other than A, C, G, T has no four-base genotype:
    // nothing is piled up there and no SNP is called.
    if ((settings->var_type & kVarSnp) && isAcgt(refAtPos[i - pos])) {
      const auto snp = given ? givenSnpSites.find(i) : givenSnpSites.end();
      if (!given || snp != givenSnpSites.end()) {
        const SiteCount& c = siteCounts[size_t(i - pos)];
        // Emit-all without given alleles calls every such position; otherwise deletions may be at
        // most 5% of bases plus deletions: 95 bases with 5 deletions pass, 94 with 6 do not.
        if ((!given && emitMode == kEmitAll) ||
            (c.bases > 0 && double(c.deletions) <= 0.05 * (double(c.bases) + double(c.deletions)))) {
          callSnp(i, pos, reads_);
        } else if (given && emitMode == kEmitAll) {
          emitNoCall(i, &snp->second, reads_);
        }
      }
    }
    if ((settings->var_type & kVarIndel) && indelSites.count(i)) callIndel(i, pos, reads_);
  }
  reads_.clear();
  pairs_.clear();
}

// Every sample gets empty likelihoods, REF is one base and quality is NaN.
void Genotyper::Engine::emitNoCall(int32_t i, const std::vector<AllelePair>* givenAlts, const ReadList& reads) {
  alleles.clear();
  if (givenAlts)
    for (const AllelePair& p : *givenAlts) alleles.push_back(p.alt);
  for (SampleLikelihoods& s : sampleData) s.likelihoods.clear();
  const Allele ref(&refBases[size_t(i - refStart)], 1);
  emitVariant(i, ref, alleles, sampleData, &reads, NAN, nullptr, nullptr);
}

// Keeps only records in [pos, end) whose FILTER is '.' or PASS, trims each and files it by kind at
// its trimmed position, the first record of a kind at a position winning; pos and end become the
// span of the trimmed positions.
bool Genotyper::Engine::loadGivenAlleles(int32_t& pos, int32_t& end) {
  indelSites.clear();
  givenSnpSites.clear();
  givenRefSites.clear();
  givenEvents_.clear();
  given->load(uint32_t(pos), uint32_t(end));
  given->get(uint32_t(pos), uint32_t(end), givenEvents_);
  int32_t newPos = end, newEnd = pos;
  std::vector<Allele> alts;
  for (const VCFCache::Event* e : givenEvents_) {
    if (int32_t(e->pos) < pos || int32_t(e->pos) >= end) continue;
    const char* filter = e->column(6);
    if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
    Allele ref = givenAlleleText(e->column(3), int32_t(std::strlen(e->column(3))));
    alts.clear();
    const char* altText = e->column(4);
    if (std::strcmp(altText, ".") != 0) {
      for (const char* p = altText;; ++p) {
        if (*p != ',' && *p != '\0') continue;
        Allele a = givenAlleleText(altText, int32_t(p - altText));
        if (usableGivenAlt(a)) alts.push_back(a);
        if (*p == '\0') break;
        altText = p + 1;
      }
    }
    int32_t at = int32_t(e->pos);
    if (!alts.empty()) {
      // The shortest form: common trailing, then leading, bases go while
      // every allele keeps one.
      int32_t shortest = ref.length;
      for (const Allele& a : alts) shortest = std::min(shortest, a.length);
      int32_t trail = 0;
      // REF CAT with ALT CGT loses the trailing T, then the leading C, leaving A/G at pos + 1; REF
      // ACT with ALT AT stops at AC/A, since every allele keeps a base.
      for (; trail + 1 < shortest; ++trail) {
        const char c = ref.bases[ref.length - 1 - trail];
        bool same = true;
        for (const Allele& a : alts) same = same && a.bases[a.length - 1 - trail] == c;
        if (!same) break;
      }
      ref.length -= trail;
      for (Allele& a : alts) a.length -= trail;
      shortest -= trail;
      int32_t lead = 0;
      for (; lead + 1 < shortest; ++lead) {
        bool same = true;
        for (const Allele& a : alts) same = same && a.bases[lead] == ref.bases[lead];
        if (!same) break;
      }
      ref.bases += lead;
      ref.length -= lead;
      for (Allele& a : alts) {
        a.bases += lead;
        a.length -= lead;
      }
      at += lead;
    }
    // Mask 0 means no usable ALT, filed as a reference site only when nothing else is at that
    // position.
    const int mask = alts.empty() ? 0 : variantTypeMask(ref, alts);
    if (mask == 0) {
      if (!givenRefSites.count(at) && !givenSnpSites.count(at) && !indelSites.count(at))
        givenRefSites[at].push_back({ref, Allele()});
    } else if (mask == kVarSnp) {
      if ((settings->var_type & kVarSnp) && !givenSnpSites.count(at))
        for (const Allele& a : alts) givenSnpSites[at].push_back({ref, a});
    } else if (mask & kVarIndel) {
      if ((settings->var_type & kVarIndel) && !indelSites.count(at))
        for (const Allele& a : alts) indelSites[at].push_back({ref, a});
    }
    newPos = std::min(newPos, at);
    newEnd = std::max(newEnd, at + 1);
  }
  pos = newPos;
  end = newEnd;
  return !givenRefSites.empty() || !givenSnpSites.empty() || !indelSites.empty();
}
