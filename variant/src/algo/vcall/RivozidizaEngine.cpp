// Rivozidiza: the shard walk, the region queue, task set-up and the
// assembly step.
//
// Activity is scored a region extension behind the reads, so that every
// read reaching a position is loaded when it is scored.  Completed active
// stretches become region tasks, assembled ahead on the pool and finished
// strictly in queue order on the engine's thread, so that records come out
// sorted.  The read window's start follows the finished tasks: the reads a
// queued task borrows stay loaded until it is finished.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/TrimAssembly.h"
#include "algo/assembler/feature/FeatureGraphAssembler.h"
#include "algo/assembler/multikmer/MultiKmerAssembler.h"
#include "algo/hapbam/HapBamWriter.h"
#include "algo/vcall/ReadClipTrimming.h"
#include "algo/vcall/Rivozidiza.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/logging.h"
#include "base/timer.h"
#include "readdata/bam/Contig.h"
#include "readdata/interval/Region.h"
#include "readdata/read/ReadCache.h"

namespace {

// The shared logger is built on the first call. Tasks whose flavour brings no logger of its own
// log through it.
const Logger& logger() {
  static const Logger log("Rivozidiza");
  return log;
}

// Removes the suffix, then the prefix, common to REF and every ALT, never
// emptying an allele; returns how far the position moves right.
int32_t trimGivenAlleles(Allele& ref, std::vector<Allele>& alts) {
  // Each allele keeps at least one base. For example, REF ACG with ALT AG gives limit min(2, 1) =
  // 1. The suffix pass compares G with G and stops at 1, which leaves REF AC and ALT A with no
  // room left for a prefix trim.
  int32_t limit = ref.length - 1;
  for (const Allele& a : alts) limit = std::min(limit, a.length - 1);
  int32_t suffix = 0;
  while (suffix < limit) {
    const char c = ref.bases[ref.length - 1 - suffix];
    bool same = true;
    for (const Allele& a : alts) same = same && a.bases[a.length - 1 - suffix] == c;
    if (!same) break;
    ++suffix;
  }
  // Suffix trimming only shortens the lengths; the base pointers stay where they are.
  ref.length -= suffix;
  for (Allele& a : alts) a.length -= suffix;
  // Lowering the limit by the bases already removed keeps the same one-base floor for the prefix
  // pass.
  limit -= suffix;
  int32_t prefix = 0;
  while (prefix < limit) {
    const char c = ref.bases[prefix];
    bool same = true;
    for (const Allele& a : alts) same = same && a.bases[prefix] == c;
    if (!same) break;
    ++prefix;
  }
  // Prefix trimming moves the pointers forward, and the returned count is how far the record's
  // position shifts. For example, REF AT with ALT AC has no common suffix, drops the shared A,
  // becomes T/C and returns 1.
  ref.bases += prefix;
  ref.length -= prefix;
  for (Allele& a : alts) {
    a.bases += prefix;
    a.length -= prefix;
  }
  return prefix;
}

}  // namespace

// Parses one record's REF text and comma-separated ALT text into (REF, ALT) pairs appended to
// events, and returns how far the trimmed position moves right. An empty REF adds nothing. An ALT
// of "." or no usable ALT adds a single pair: one REF base with a zero-length allele, meaning REF
// only.
int32_t givenRecordEvents(const char* refText, const char* altText, std::vector<std::pair<Allele, Allele>>& events) {
  if (!*refText) return 0;
  Allele ref = givenAlleleText(refText, int32_t(std::strlen(refText)));
  std::vector<Allele> alts;
  if (std::strcmp(altText, ".") != 0) {
    // The scan stops at each comma and at the terminator. Each field runs from altText to q, and
    // altText then moves past the comma.
    for (const char* q = altText;; ++q) {
      if (*q != ',' && *q != '\0') continue;
      Allele a = givenAlleleText(altText, int32_t(q - altText));
      if (usableGivenAlt(a)) alts.push_back(a);
      if (*q == '\0') break;
      altText = q + 1;
    }
  }
  if (alts.empty()) {
    ref.length = 1;
    Allele none = ref;
    none.length = 0;
    events.emplace_back(ref, none);
    return 0;
  }
  const int32_t shift = trimGivenAlleles(ref, alts);
  // With no variant type left after trimming, nothing is added but the shift is still returned.
  // The caller skips records whose list stays empty.
  if (variantTypeMask(ref, alts) == 0) return shift;
  // An ALT that trims to exactly the REF bases adds no pair.
  for (const Allele& a : alts)
    if (a.length != ref.length || std::strncmp(a.bases, ref.bases, size_t(a.length)) != 0) events.emplace_back(ref, a);
  return shift;
}

namespace {

// Prints one line per clip: its index, the read name, the 1-based start, the clip's bases and,
// when the read has qualities, their Phred+33 characters.
void printReadClips(FILE* f, const std::vector<ReadClip>& clips) {
  std::vector<uint8_t> quals;
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& c = clips[i];
    std::fprintf(f, "R%zu\t%s\t%u\t", i, c.read->name, c.sloc + 1);
    std::fwrite(c.read->getBases() + c.soff, 1, size_t(c.eoff - c.soff), f);
    if (c.read->quals) {
      // A scratch buffer the clip's length (zero for an empty clip) is handed to
      // ReadClip::getQuals, which returns the qualities printed below.
      quals.resize(size_t(std::max(c.eoff - c.soff, 0)));
      const uint8_t* q = ReadClip::getQuals(quals.data(), c);
      std::fputc('\t', f);
      for (int32_t k = 0; k < c.eoff - c.soff; ++k) std::fputc(char(q[k] + 33), f);
    }
    std::fputc('\n', f);
  }
}

// Which haplotypes hold each assembly sequence (index and offset), and how
// essential each haplotype is to explain them, most essential first.
void traceMatchedSequences(FILE* f, const AssemblySequences& seqs, const AssemblyResultSet& result,
                           const Haplotype& ref) {
  // Each sequence's span is searched for as a substring of every haplotype. Each hit prints as
  // (haplotype index, offset), and sequences found in no haplotype are counted.
  std::fputs("read clips matching haps:\n", f);
  int unmatched = 0;
  for (const AssemblySequence& e : seqs.entries) {
    const std::string_view needle(e.bases + e.start, size_t(std::max(e.end - e.start, 0)));
    std::fprintf(f, "%s:%d-%d:%d:%.*s:%c", e.name ? e.name : "", e.start, e.end, e.weight, int(needle.size()),
                 needle.data(), e.isRef ? 'r' : '-');
    bool found = false;
    for (size_t j = 0; j < result.haplotypes.size(); ++j) {
      const Haplotype& h = *result.haplotypes[j];
      const size_t at = std::string_view(h.bases, h.len).find(needle);
      if (at == std::string_view::npos) continue;
      found = true;
      std::fprintf(f, " (%zu,%ld)", j, long(at));
    }
    unmatched += !found;
    std::fputc('\n', f);
  }
  std::fprintf(f, "Total %d unmatched reads\n", unmatched);
  std::vector<std::string_view> bases;
  for (const Haplotype* h : result.haplotypes) bases.emplace_back(h->bases, h->len);
  std::vector<HapCoverInfo> cover;
  // evaluateHaps fills one row per haplotype, and each row is printed with that haplotype's events
  // against the reference.
  evaluateHaps(seqs, bases, cover);
  std::fputs("p_cover\tp_distinct\to_distinct\to_cover\n", f);
  for (const HapCoverInfo& c : cover) {
    std::fprintf(f, "%d\t%d\t%d\t%d\t", c.cumulativeCover, c.uniqueAtRemoval, c.uniqueCover, c.totalCover);
    result.haplotypes[size_t(c.hapIndex)]->printWithEvents(f, ref, true);
    std::fputc('\n', f);
  }
}

}  // namespace

// --- the assembly step ------------------------------------------------------

Rivozidiza::AssemblyTask::~AssemblyTask() {
  // The task owns the trimmed haplotypes that trimAssembly puts in its vector.
  for (Haplotype* h : haplotypes) delete h;
}

// Runs either on the pool or inline from finishTask, which requires state 1 afterwards. A gap-only
// task, whose active region is empty, is marked as run and does nothing else.
void Rivozidiza::AssemblyTask::operator()() {
  state.store(1, std::memory_order_relaxed);
  if (activeRegion.end <= activeRegion.start) return;
  // The timer is looked up once per process, and every task adds to it.
  static TimerStats* const assemblyTimer = getTimer("assembly");
  ScopedTimer timer(assemblyTimer);
  const Param& p = *param;
  const RivozidizaDebug& dbg = rivozidizaDebug();
  const int32_t level = dbg.match(extendedRegion.contig, extendedRegion.start, extendedRegion.end);
  // Once taken below, the lock is held across all of this region's trace output until just before
  // scoring, so traces from tasks running at the same time do not interleave.
  std::unique_lock<std::mutex> traceLock;
  FILE* trace = (level & 4) ? stderr : nullptr;
  // A caller with its own flavour gives the assemblers the level only for
  // regions it traces the assembly of: its other bits mean other traces
  // there (bit 32, its trimming, would dump a graph per read threaded).
  const int32_t assemblerLevel = flavour && !trace ? 0 : level;
  if (level >= 1) {
    traceLock = std::unique_lock<std::mutex>(rivozidizaDebug().debugLock);
    std::fprintf(stderr, "@%s:%u-%u ", activeRegion.contig, activeRegion.start + 1, activeRegion.end);
    std::fprintf(stderr, "%s:%u-%u\n", extendedRegion.contig, extendedRegion.start + 1, extendedRegion.end);
    if ((level & 2) && flavour && flavour->dumpReads) {
      std::fputs("c org reads for active region\n", stderr);
      flavour->dumpReads(stderr, reads);
    } else if (level & 2) {
      printReadClips(stderr, readClips);
    }
  }

  // The end comes from the reference bases actually taken. queueRegion already set
  // extendedRegion.end to match them, which can be shorter near a contig's end.
  const int32_t extStart = int32_t(extendedRegion.start);
  const int32_t extLength = int32_t(reference.size());
  const int32_t extEnd = extStart + extLength;
  // The reference haplotype covers the whole extended window as a single M element.
  Haplotype ref(reference.data(), size_t(extLength), GenomeLoc{extStart, extEnd, extendedRegion.contig}, true);
  ref.cigar = Cigar{Cigar::element(uint32_t(extLength), CIGAR_M)};
  if (trace) {
    std::fprintf(trace, "extened active region %s:%u-%u\n", extendedRegion.contig, extendedRegion.start + 1,
                 extendedRegion.end);
    std::fprintf(trace, "refHaplotype : ");
    ref.printWithEvents(trace, ref, true);
    std::fputc('\n', trace);
  }

  // Bit 8 of assemble_mode chooses between the multi-k-mer and HC assemblers further down, so it
  // is masked out here. Given alleles without a splicer force the k-mer path. Modes 1 and 4 pick
  // by depth: mode 9 with minDepth 8 and resample_depth 20 runs k-mer only. Modes outside 0 to 3
  // and 1 to 4 select neither assembler.
  bool doKmer = false, doFeature = false;
  const int32_t mode = p.assemble_mode & ~8;
  const bool splicer = flavour && flavour->spliceGiven;
  if (!givenAlleles.empty() && !splicer) {
    doKmer = true;
  } else if (mode == 0) {
    doKmer = true;
  } else if (mode == 1 || mode == 4) {
    doKmer = minDepth < p.resample_depth;
    doFeature = !doKmer;
  } else if (mode == 2) {
    doFeature = true;
  } else if (mode == 3) {
    doKmer = doFeature = true;
  }
  const Logger& log = flavour && flavour->log ? *flavour->log : logger();
  // Splicing applies only when the flavour can splice and the region has given alleles.
  const bool splicing = splicer && !givenAlleles.empty();
  if (level >= 1)
    log.info("%s:%d-%d, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", extendedRegion.contig, extStart, extEnd,
             readClips.size(), doFeature ? 't' : 'f', doKmer ? 't' : 'f');

  // Given alleles: one haplotype per usable ALT, all bases in one buffer.
  std::vector<HaplotypeEvent> events;
  // givenHaps owns the given haplotypes; givenHapPointers lists them as assembly seeds.
  std::vector<std::unique_ptr<Haplotype>> givenHaps;
  std::vector<Haplotype*> givenHapPointers;
  const std::vector<Haplotype*> noHaplotypes;
  std::vector<char> givenBuffer;
  AssemblyResultSet result;
  if (doKmer) {
    // The buffer is sized once, before any haplotype points into it, so no later growth can move
    // the bases. Alleles skipped by the range check below are counted too, so the buffer may be
    // larger than what is used.
    size_t need = 0;
    for (const auto& [pos, list] : givenAlleles)
      for (const GivenAllele& g : list)
        if (g.alt.length > 0) need += size_t(extLength - g.ref.length + g.alt.length);
    givenBuffer.resize(need);
    size_t used = 0;
    for (const auto& [pos, list] : givenAlleles) {
      for (const GivenAllele& g : list) {
        // at is the allele's offset in the extended reference. Alleles starting before the window
        // or ending past it are skipped.
        const int32_t at = int32_t(pos) - extStart;
        if (int32_t(pos) + g.ref.length > extEnd || at < 0) continue;
        HaplotypeEvent ev;
        ev.loc = GenomeLoc{int32_t(pos), int32_t(pos) + g.ref.length, extendedRegion.contig};
        // A REF-only allele makes no new haplotype: it is recorded as an event on the reference
        // haplotype.
        if (g.alt.length == 0) {
          ev.type = kEventDeletion;
          ev.haplotype = &ref;
          events.push_back(ev);
          continue;
        }
        // The haplotype is the reference before the allele, then the ALT, then the reference after
        // the REF. For example, extLength 100, at 40, REF length 1 and ALT length 3 give 102
        // bases: ref[0,40), the ALT, then ref[41,100).
        const int32_t len = extLength - g.ref.length + g.alt.length;
        char* b = givenBuffer.data() + used;
        used += size_t(len);
        std::memcpy(b, reference.data(), size_t(at));
        std::memcpy(b + at, g.alt.bases, size_t(g.alt.length));
        std::memcpy(b + at + g.alt.length, reference.data() + at + g.ref.length, size_t(extLength - at - g.ref.length));
        auto h = std::make_unique<Haplotype>(b, size_t(len), GenomeLoc{extStart, extEnd, extendedRegion.contig}, false);
        // tail counts the reference bases after the REF. In the example above, tail is 59 and the
        // insertion cigar is 41M 2I 59M, which covers all 102 haplotype bases. A 3-base REF with a
        // 1-base ALT gives 41M 2D 57M.
        const uint32_t tail = uint32_t(extEnd - int32_t(pos) - g.ref.length);
        if (g.alt.length > g.ref.length) {
          h->cigar = Cigar{Cigar::element(uint32_t(at + g.ref.length), CIGAR_M),
                           Cigar::element(uint32_t(g.alt.length - g.ref.length), CIGAR_I),
                           Cigar::element(tail, CIGAR_M)};
          ev.type = kEventInsertion;
        } else if (g.alt.length < g.ref.length) {
          h->cigar = Cigar{Cigar::element(uint32_t(at + g.alt.length), CIGAR_M),
                           Cigar::element(uint32_t(g.ref.length - g.alt.length), CIGAR_D),
                           Cigar::element(tail, CIGAR_M)};
          ev.type = kEventDeletion;
        } else {
          h->cigar = Cigar{Cigar::element(uint32_t(extLength), CIGAR_M)};
          ev.type = kEventSubstitution;
        }
        ev.haplotype = h.get();
        ev.alleleLength = g.alt.length;
        events.push_back(ev);
        givenHapPointers.push_back(h.get());
        givenHaps.push_back(std::move(h));
      }
    }

    // Spliced given alleles join after assembly; otherwise they seed it.
    const std::vector<Haplotype*>& seeds = splicing ? noHaplotypes : givenHapPointers;
    // The smallest configured k-mer size is used, so kmer_sizes must not be empty.
    const int32_t k = *std::min_element(p.kmer_sizes.begin(), p.kmer_sizes.end());
    std::unique_ptr<AssemblySequences> seqs;
    // The down-sampled clips the multi-k-mer sequences were cut from.
    std::vector<ReadClip> sample;
    // A FAILED assembly has warned and left the reference alone in the
    // result: the region is then called as reference.
    if (p.assemble_mode & 8) {
      MultiKmerAssembler assembler;
      assembler.minBaseQual = p.assembleMinBaseQual;
      assembler.minKmerSize = assembler.maxKmerSize = k;
      // Evidence depth is capped by the region's minimum depth. A region with minDepth 5 uses 5
      // even when expect_dcov_MK is larger.
      assembler.setKmerEvidence(p.kmerEvidence, std::min(p.expect_dcov_MK, minDepth));
      assembler.maskThreshold = p.clean_nocall_base ? kQuietLocusThreshold : 0.0;
      assembler.maskMismatches = assembler.maskThreshold > 0;
      // Dangling ends are realigned only when breakend variants are being called.
      assembler.realignDangling = (variantTypes & kVarBreakend) != 0;
      assembler.coalignHaplotypes = p.coalign_hap;
      // Shallow regions keep k-mers seen once: pruning them would lose alleles.
      assembler.pruneFactor = minDepth < p.prune_min_depth ? 1 : p.prune_factor;
      assembler.debugFlags = assemblerLevel;
      // The per-base activity of the extended window is converted into locus scores for masking.
      std::vector<double> locusScores(activity.size());
      std::transform(activity.begin(), activity.end(), locusScores.begin(), quietLocusScore);
      // Clips are down-sampled to expect_dcov_MK, and the sequences are cut from that sample, not
      // from all clips.
      resampleReadClips(readClips, sample, extLength, p.expect_dcov_MK);
      seqs = assembler.prepareSequences(sample, ref, seeds, trace, k, locusScores);
      (void)assembler.runLocalAssembly_(*seqs, ref, result);
    } else {
      HCLocalAssembler assembler;
      assembler.minBaseQual = p.assembleMinBaseQual;
      assembler.kmerSizes = &p.kmer_sizes;
      assembler.pruneFactor = p.prune_factor;
      assembler.adaptivePruning = p.prunesByLogOdds();
      assembler.pruneInitialErrorRate = p.prune_init_err;
      assembler.pruneLogOddsThreshold = p.prune_min_lod;
      assembler.pruneSeedLogOddsThreshold = p.prune_min_seed_lod;
      assembler.pruneMaxUnprunedVariants = p.prune_max_variants;
      assembler.debugFlags = assemblerLevel;
      seqs = assembler.prepareSequences(readClips, ref, seeds, trace, k);
      (void)assembler.runLocalAssembly_(*seqs, ref, result);
    }
    // The flavour adds the given alleles into the assembled result.
    if (splicing) flavour->spliceGiven(givenAlleles, result);

    // Counts sequences found in no haplotype and buckets the percentage with integer division: 3
    // unmatched of 40 lands in bucket 7. The haplotype count bucket is capped at 128.
    if (p.output_assemble_metric && statistics) {
      int64_t unmatched = 0;
      for (const AssemblySequence& e : seqs->entries) {
        const std::string_view needle(e.bases + e.start, size_t(e.end - e.start));
        bool found = false;
        for (const Haplotype* h : result.haplotypes)
          if (std::string_view(h->bases, h->len).find(needle) != std::string_view::npos) {
            found = true;
            break;
          }
        unmatched += !found;
      }
      std::lock_guard<std::mutex> lock(rivozidizaDebug().statsLock);
      statistics->org_hcnt[std::min<size_t>(result.haplotypes.size(), 128)] += 1;
      if (!seqs->entries.empty())
        statistics->unmatched_read_ratio[size_t(unmatched * 100 / int64_t(seqs->entries.size()))] += 1;
    }
    if (level >= 1)
      log.info("after %s assembler, got %d haplotypes on %s:%d-%d", flavour ? flavour->assemblerName : "local",
               int(result.haplotypes.size()), extendedRegion.contig, extStart, extEnd);
    if (trace) traceMatchedSequences(trace, *seqs, result, ref);
  }
  // The feature graph runs when chosen. In mode 4 it also runs as a fallback, adding to the same
  // result, when the k-mer pass gave fewer than two haplotypes and was not forced by given alleles
  // alone.
  if (doFeature || (mode == 4 && doKmer && result.haplotypes.size() < 2 && (splicer || givenAlleles.empty()))) {
    FeatureGraphAssembler assembler(&p.featureGraph, assemblerLevel);
    // A FAILED assembly has warned and left the reference alone in the
    // result: the region is then called as reference.
    (void)assembler.assemble(ref, readClips, result);
    if (level >= 1)
      log.info("after fg assembler, got %d haplotypes on %s:%d-%d", int(result.haplotypes.size()),
               extendedRegion.contig, extStart, extEnd);
  }

  if (trace) {
    // A sorted copy is printed, so the result's own order is left unchanged.
    std::vector<Haplotype*> sorted = result.haplotypes;
    std::stable_sort(sorted.begin(), sorted.end(), HaplotypeOrder());
    std::fprintf(trace, "haplotype after assembleReads:%zu\n", sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
      std::fprintf(trace, "%d : ", int(i));
      sorted[i]->printWithEvents(trace, ref, true);
      std::fputc('\n', trace);
    }
  }

  if ((level & 32) && flavour && flavour->dumpReads) {
    std::fputs("c reads before trim\n", stderr);
    flavour->dumpReads(stderr, reads);
  }
  // Trimming needs a reference haplotype from some assembler. Without one, haplotypes stays empty
  // and finishTask takes the reference-only path.
  if (result.referenceHaplotype) {
    TrimParam trim;
    // Regions with given alleles may be widened up to 300 bases when trimmed, others only 25.
    trim.maxExtension = givenAlleles.empty() ? 25 : 300;
    trim.useVariantSpan = gvcf != 0;
    trim.maskIndels = p.trimOverIndels || (p.assemble_mode & 8) != 0;
    trim.widenByDeletions = p.trimWidenByDeletions;
    GenomeLoc active{int32_t(activeRegion.start), int32_t(activeRegion.end), activeRegion.contig};
    GenomeLoc outActive{}, outExtended{};
    // A flavour picks its own trim-trace bits, matched on the active region. Otherwise bit 4 of
    // the extended region's level is used.
    const int32_t trimLevel =
        flavour ? dbg.match(activeRegion.contig, activeRegion.start, activeRegion.end) & flavour->trimTraceBits
                : level & 4;
    FILE* trimTrace = trimLevel ? stderr : nullptr;
    if (flavour && flavour->tumorNormalTrim)
      trimAssemblyTN(*flavour->tumorNormalTrim, active, result.referenceHaplotype, result.haplotypes, {}, outActive,
                     outExtended, haplotypes, trimTrace);
    else
      trimAssembly(trim, active, p.region_extension, result.referenceHaplotype, result.haplotypes, events, outActive,
                   outExtended, haplotypes, trimTrace);
    // The trimmed windows are the task's output for likelihood scoring and for calcRegion in
    // finishTask.
    trimmedActive = TaskRegion{activeRegion.contig, uint32_t(outActive.start), uint32_t(outActive.end)};
    trimmedExtended = TaskRegion{activeRegion.contig, uint32_t(outExtended.start), uint32_t(outExtended.end)};
  }
  // The flavour's bare line is printed only for regions left with at least two haplotypes.
  if (level >= 1 && flavour && flavour->bareTrimmedLine) {
    if (haplotypes.size() >= 2)
      std::fprintf(stderr, "#%s:%u-%u\n", trimmedActive.contig, trimmedActive.start + 1, trimmedActive.end);
  } else if (level >= 1 && !haplotypes.empty()) {
    std::fprintf(stderr, "#%s:%u-%u R%zu H%zu\n", trimmedActive.contig, trimmedActive.start + 1, trimmedActive.end,
                 readClips.size(), haplotypes.size());
  }
  // The debug lock is released before scoring, so pair-HMM work on a traced region does not block
  // other traces.
  if (traceLock.owns_lock()) traceLock.unlock();
  // The reads are scored here too, so that the pair-HMM and the
  // realignment of later regions run on the pool while the engine's thread
  // genotypes earlier ones.
  if (!haplotypes.empty() && pairHmm)
    scoreRegionReads(p, pairHmm, pool, trimmedActive, trimmedExtended, haplotypes, reads, scores);
  else if (!haplotypes.empty() && scoreReads)
    scoreReads(*this);
}

// --- the engine -------------------------------------------------------------

Rivozidiza::Engine::Engine(const AlgoContext& ctx, Rivozidiza* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      Param(algo->param),
      self(algo),
      pairHmm(algo->pairHmm.get()),
      table(algo->table.get()) {
  // There is one likelihood entry per sample, each with the engine's ploidy.
  genotypes.resize(samples->size());
  for (SampleLikelihoods& s : genotypes) s.ploidy = ploidy;
  alleleBases.reserve(1024);
  // Each engine writes its own copy of the haplotype BAM writer to a temporary file, whose path is
  // reported in the result.
  if (algo->hapBam) bamClone = std::make_unique<HapBamWriter>(*algo->hapBam);
  if (active_thresh > 0) profile.threshold = active_thresh;
}

Rivozidiza::Engine::~Engine() = default;

// Maps a read to its sample column. It gives -1 when the read has no read group or when the
// group's sample index is outside the table.
int Rivozidiza::Engine::columnOf(const Read* read) const {
  const int id = read->readGroup ? read->readGroup->sampleIndex : -1;
  if (id < 0 || size_t(id) >= sampleIndexById->size()) return -1;
  return (*sampleIndexById)[size_t(id)];
}

// The activity profile starts profileWarmUp bases before the shard, clamped so it never goes below
// 0, or at the interval start if that is earlier. For example, shard.start 1000, warm-up 300 and
// spread 100 move lo down by 400.
void Rivozidiza::Engine::begin() {
  VariantCallAlgo::Engine::begin();
  const Shard& shard = ctx->shard;
  const int64_t warmUp = std::min<int64_t>(std::max(profileWarmUp, 0), shard.start);
  profile.reset(shard.interval ? std::min(shard.interval->start, shard.start) : shard.start - uint32_t(warmUp));
  const int64_t w = std::max(profile.maxSpread(), region_extension);
  const int64_t contigLength = ctx->contig ? int64_t(ctx->contig->length) : int64_t(shard.end);
  lo = int32_t(std::max<int64_t>(0, int64_t(lo) - warmUp - w));
  // The high bound also allows two maximum-size regions past the shard, capped at the contig
  // length.
  hi = int32_t(std::min<int64_t>(contigLength, int64_t(hi) + w + 2 * int64_t(max_region_size)));
  // No region has been queued yet, so gap tracking starts at the shard's start.
  lastStart = lastEnd = shard.start;
  depthWindow.reset(uint32_t(lo), resample_read_len);
  probWindow.reset(uint32_t(lo));
  if (bamClone) {
    bamPath = tempfile(self->bamOutput, 0);
    bamClone->open(bamPath.c_str());
  }
}

// Activity is scored region_extension behind the reads. behind clamps at 0 when the extension is
// positive; a negative extension scores ahead instead. For example, e 100 with a step from 5000 to
// 6000 scores [4900, 5900).
void Rivozidiza::Engine::exec(int32_t a, int32_t b) {
  const int32_t e = region_extension;
  auto behind = [e](int32_t x) { return e > 0 ? std::max(x - e, 0) : x - e; };
  const Shard& shard = ctx->shard;
  {
    // The run's closing timer lines tell the scan apart from assembly and
    // likelihoods when a run is slower than expected.
    static TimerStats* const scanTimer = getTimer("scan");
    ScopedTimer timer(scanTimer);
    // On the shard's first step, the warm-up from lo is scored as well.
    if (uint32_t(a) == shard.start && lo < behind(a)) scoreActivity(uint32_t(lo), uint32_t(behind(a)));
    if (behind(a) < behind(b)) scoreActivity(uint32_t(behind(a)), uint32_t(behind(b)));
    // On the shard's last step, scoring runs through hi so that the final regions can close.
    if (uint32_t(b) == shard.end && behind(b) < hi) scoreActivity(uint32_t(behind(b)), uint32_t(hi));
  }
  processRegions(false);
}

// When the interval reaches past the shard, the profile is cut at the interval end (capped at the
// contig length). processRegions(true) then drains every task. The histograms move into the result
// and are reset.
Algo::Result* Rivozidiza::Engine::done() {
  const Shard& shard = ctx->shard;
  uint32_t intervalEnd = shard.end;
  if (shard.interval) intervalEnd = std::max(shard.end, std::min<uint32_t>(shard.interval->end, ctx->contig->length));
  profile.truncate(intervalEnd);
  processRegions(true);
  auto* r = new Result;
  r->inner = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
  if (bamClone) {
    bamClone->close();
    r->bamPath = bamPath;
  }
  r->histograms = histograms;
  histograms = Histograms();
  return r;
}

// Cuts [s, t) into pieces of at most size bases, limited to the interval entries when entry is
// given. With no entry, s 0, t 700 and size 300 give [0,300), [300,600) and [600,700).
std::vector<Rivozidiza::TaskRegion> regionPieces(const char* contig, uint32_t s, uint32_t t, uint32_t size,
                                                 const Region* entry, int32_t index) {
  std::vector<Rivozidiza::TaskRegion> pieces;
  size = std::max(size, 1u);
  auto cut = [&](uint32_t a, uint32_t b) {
    for (uint32_t x = a; x < b; x += std::min(size, b - x)) pieces.push_back({contig, x, std::min(b, x + size)});
  };
  if (!entry) {
    cut(s, t);
    return pieces;
  }
  // Earlier entries of the same contig that still reach into [s, t).
  int32_t back = 0;
  while (back < index && entry[-back - 1].contig == entry->contig && entry[-back - 1].end > s) ++back;
  for (int32_t i = -back; i <= 0; ++i) {
    const uint32_t a = std::max(s, entry[i].start), b = std::min(t, entry[i].end);
    if (a < b) cut(a, b);
  }
  return pieces;
}

template <class F>
void Rivozidiza::Engine::cutByIntervals(uint32_t s, uint32_t t, F&& use) const {
  const Shard& shard = ctx->shard;
  for (const TaskRegion& piece :
       regionPieces(shard.contig, s, t, uint32_t(std::max(max_region_size, 1)), shard.interval, shard.intervalIndex))
    use(piece);
}

void Rivozidiza::Engine::processRegions(bool final) {
  uint32_t s = 0, t = 0;
  // Each completed active stretch is cut by intervals and maximum size, then queued in order. The
  // 50 and the size cap are passed on to the profile.
  while (profile.popRegion(s, t, 50, uint32_t(std::max(max_region_size, 1))))
    cutByIntervals(s, t, [this](const TaskRegion& piece) { queueRegion(piece); });

  const Shard& shard = ctx->shard;
  // In gVCF mode, a task with an empty active region carries the gap from the last queued end up
  // to s (capped at the shard end). Its reference-confidence blocks then come out in queue order.
  if (emitMode == kEmitGvcf && lastEnd < s && lastEnd < shard.end) {
    auto task = std::make_unique<AssemblyTask>();
    const uint32_t p = std::min(shard.end, s);
    task->gapRegion = TaskRegion{shard.contig, lastEnd, p};
    task->activeRegion = TaskRegion{shard.contig, s, s};
    task->param = this;
    lastStart = lastEnd = p;
    tasks.push_back(std::move(task));
  }

  // The read window's start follows the finished region's end minus the extension, so reads still
  // needed by queued tasks stay loaded. Gap-only tasks do not move it.
  auto release = [this](AssemblyTask& task) {
    const int32_t e = region_extension;
    const int64_t end = int64_t(task.activeRegion.end) - e;
    if (task.activeRegion.end > task.activeRegion.start) lo = int32_t(e > 0 ? std::max<int64_t>(end, 0) : end);
  };
  while (!tasks.empty()) {
    AssemblyTask& task = *tasks.front();
    // Tasks that were finished ahead are taken in order, stopping at the first one whose assembly
    // is still running. A task never submitted has no future and is run inline by finishTask.
    if (task.done.valid() && task.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
    finishTask(task);
    release(task);
    tasks.pop_front();
  }
  // The queue may hold assemble_qlen tasks, or one per worker when that is negative. The final
  // call drains everything.
  size_t limit = 0;
  if (!final) {
    if (assemble_qlen >= 0) limit = size_t(assemble_qlen);
    else limit = ctx->pool ? size_t(std::max(ctx->pool->workerCount(), 1)) : 1;
  }
  while (tasks.size() > limit) {
    AssemblyTask& task = *tasks.front();
    if (task.done.valid()) {
      // Run queued work (assembly of later regions) while waiting, one task
      // at a time so that this region is finished as soon as it is
      // assembled: once the queue is empty this task is running or done.
      while (task.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready && ctx->pool->serveOne()) {
      }
    }
    finishTask(task);
    release(task);
    tasks.pop_front();
  }
}

// A piece ending at or before the shard start belongs to the previous shard, and one starting
// before the shard end belongs here. A piece past the end is kept only when it follows on from a
// queued piece that began inside the shard. With shard [0,1000), after [900,1000) the piece
// [1000,1300) is kept, but a following [1300,1400) is not.
bool pieceInShard(const Rivozidiza::TaskRegion& piece, uint32_t shardStart, uint32_t shardEnd, uint32_t lastStart,
                  uint32_t lastEnd) {
  if (piece.end <= shardStart) return false;
  if (piece.start < shardEnd) return true;
  return lastStart < shardEnd && lastEnd > lastStart && lastEnd >= piece.start;
}

// Builds a task for one piece: the extended window, the reads, the reference, the clips and any
// given alleles. The task is then submitted to the pool or left to run inline.
void Rivozidiza::Engine::queueRegion(const TaskRegion& piece) {
  const Shard& shard = ctx->shard;
  if (!pieceInShard(piece, shard.start, shard.end, lastStart, lastEnd)) return;
  pieceQueued(piece);

  auto task = std::make_unique<AssemblyTask>();
  task->param = this;
  task->flavour = assemblyFlavour;
  task->statistics = &histograms;
  task->pairHmm = pairHmm;
  task->pool = ctx->pool;
  task->activeRegion = piece;
  const int64_t e = region_extension;
  const int64_t length = ctx->contig ? int64_t(ctx->contig->length) : int64_t(piece.end);
  int64_t xs, xe;
  // A positive extension widens the piece within [0, contig length], and zero keeps it. A negative
  // extension narrows it: with e -10, [100,105) becomes xs 110 and xe 95, which is then made
  // empty.
  if (e > 0) {
    xs = std::max<int64_t>(int64_t(piece.start) - e, 0);
    xe = std::min<int64_t>(int64_t(piece.end) + e, length);
  } else if (e == 0) {
    xs = std::min<int64_t>(piece.start, length);
    xe = std::min<int64_t>(piece.end, length);
  } else {
    xs = std::min<int64_t>(int64_t(piece.start) - e, length);
    xe = std::max<int64_t>(int64_t(piece.end) + e, 0);
  }
  // A negative extension can leave nothing: an empty window, never a
  // negative length.
  if (xe < xs) xe = xs;
  task->extendedRegion = TaskRegion{piece.contig, uint32_t(xs), uint32_t(xe)};
  task->gvcf = emitMode == kEmitGvcf;
  task->variantTypes = varTypes;
  // The gap runs from the previous piece's end to this start, and it is empty when the pieces
  // touch or overlap.
  task->gapRegion = TaskRegion{piece.contig, lastEnd, std::max(lastEnd, piece.start)};
  lastStart = piece.start;
  lastEnd = piece.end;

  // The minimum depth is read before the depth window is advanced past the piece; the other order
  // would drop the data it needs.
  task->minDepth = depthWindow.minWindowMean(piece.start, piece.end);
  depthWindow.advance(piece.end);
  // Activity is copied for the whole extended window before values before xs are dropped.
  probWindow.copyRange(uint32_t(xs), uint32_t(xe), task->activity);
  probWindow.advance(uint32_t(xs));

  if (xe > xs) {
    fetchWindow(uint32_t(xs), uint32_t(xe), task->reads);
    editPieceReads(task->reads);
    // The task takes the engine's reference bases by swap. Its window end is reset to the number
    // of bases taken, which keeps it equal to operator()'s extEnd.
    task->reference.swap(refBases);
    task->extendedRegion.end = uint32_t(xs) + uint32_t(task->reference.size());
    collectTrimmedReadClips(uint32_t(xs), task->extendedRegion.end, min_base_qual, task->reads, task->readClips,
                            clipFlags);
    if (trim_str_errors > 0) clipStrErrors(task->readClips, 3, assembleMinBaseQual, task->reference, uint32_t(xs), nullptr);
    ReadClip::pairMatesByName(task->readClips, 20, 0, 255);
    if (trim_large_insert > 0) trimLargeInsertions(task->readClips, (trim_large_insert + 1) / 2);
  }

  // Given records overlapping the piece are reduced to per-position allele lists, each allele
  // keeping its own copy of the bases.
  if (given) {
    // The cache's texts last only until its next load: the task keeps
    // copies.
    auto own = [&task](const Allele& a) {
      task->givenText.emplace_back(a.bases, size_t(a.length));
      Allele o = a;
      o.bases = task->givenText.back().data();
      return o;
    };
    std::vector<const VCFCache::Event*> events;
    given->load(piece.start, piece.end);
    given->get(piece.start, piece.end, events);
    std::vector<std::pair<Allele, Allele>> made;
    for (const VCFCache::Event* ev : events) {
      // Only records whose position lies inside the piece are used, so a record is never given to
      // two pieces.
      if (ev->pos < piece.start || ev->pos >= piece.end) continue;
      const char* filter = ev->column(6);
      // Unless givenIncludeAll is set, only records with filter "." or "PASS" are used.
      if (!givenIncludeAll && std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
      made.clear();
      // The alleles are keyed by the position after trimming the shared prefix.
      const uint32_t at = ev->pos + uint32_t(givenRecordEvents(ev->column(3), ev->column(4), made));
      // Records with no pairs, or whose trimmed REF runs past the extended window, are skipped.
      if (made.empty() || at + uint32_t(made[0].first.length) > task->extendedRegion.end) continue;
      auto& list = task->givenAlleles[at];
      // The REF is copied once and shared by all of the record's alleles.
      const Allele ownRef = own(made[0].first);
      for (const auto& [ref, alt] : made) {
        GivenAllele g;
        g.ref = ownRef;
        if (alt.length == 0) g.alt.bases = ownRef.bases;  // REF only
        else g.alt = own(alt);
        list.push_back(g);
      }
    }
    // In given-only mode, a piece with no alleles is dropped without being queued.
    if (task->givenAlleles.empty() && givenOnly) return;  // the piece has nothing to genotype
  }

  taskQueued(*task);
  // Pool submission needs at least two workers and a nonzero queue length. The raw pointer stays
  // valid because the task lives in the queue until finishTask has waited on it.
  if (assemble_qlen != 0 && ctx->pool && ctx->pool->workerCount() >= 2) {
    AssemblyTask* raw = task.get();
    task->done = ctx->pool->submit([raw] { (*raw)(); });
  }
  tasks.push_back(std::move(task));
}

void Rivozidiza::Engine::finishTask(AssemblyTask& task) {
  // In gVCF mode, the gap before the region is written first, so records stay sorted.
  if (emitMode == kEmitGvcf && task.gapRegion.start < task.gapRegion.end)
    cutByIntervals(task.gapRegion.start, task.gapRegion.end,
                   [this](const TaskRegion& piece) { refConfGap(piece.start, piece.end); });
  // get rethrows any exception the assembly raised on the pool.
  if (task.done.valid()) task.done.get();  // a failed assembly raises its error here
  // State 0 means the task was never submitted, so it runs here on the engine's thread.
  if (task.state.load(std::memory_order_acquire) == 0) task();
  if (task.state.load(std::memory_order_acquire) != 1)
    throw RuntimeError(ERROR_MESSAGE("Rivozidiza: task->state == 1 does not hold for region %s:%u-%u",
                                     task.activeRegion.contig, task.activeRegion.start + 1, task.activeRegion.end));
  // State 2 marks the task finished.
  task.state.store(2, std::memory_order_release);
  // A gap-only task ends here, once its gap has been written.
  if (task.activeRegion.end <= task.activeRegion.start) return;

  // The task's reference becomes the engine's. refStart and refEnd bound it for writeRecord and
  // for the next gap.
  refBases.swap(task.reference);
  refStart = int32_t(task.extendedRegion.start);
  refEnd = refStart + int32_t(refBases.size());
  const TaskRegion& active = task.activeRegion;
  if (!task.haplotypes.empty()) {
    dbsnpEvents.clear();
    if (dbsnp) {
      dbsnp->load(task.trimmedActive.start, task.trimmedActive.end);
      dbsnp->get(task.trimmedActive.start, task.trimmedActive.end, dbsnpEvents);
    }
    calcRegion(active, task.trimmedActive, task.trimmedExtended, task.haplotypes, task.readClips, task.reads,
               task.givenAlleles, task.scores);
  } else if (emitMode == kEmitGvcf) {
    // A region with no haplotypes still gets reference-confidence blocks in gVCF mode, built from
    // a pileup over its active region.
    sizePileup(active.end - active.start);
    pileupStart = active.start;
    refConfPileup(active.start, active.end, active.start, uint32_t(refEnd), task.readClips, 6, 10);
    addPileupRefConfidence(active.start, active.end, active.start);
  }
}

// Writes reference-confidence blocks for [a, b), fetching reads over a window widened by the
// extension. Clamping never narrows the window: with e 100 and a 50, ws is 0.
void Rivozidiza::Engine::refConfGap(uint32_t a, uint32_t b) {
  const int64_t e = region_extension;
  const int64_t length = ctx->contig ? int64_t(ctx->contig->length) : int64_t(b);
  const uint32_t ws = uint32_t(std::clamp<int64_t>(int64_t(a) - e, 0, a));
  const uint32_t we = uint32_t(std::clamp<int64_t>(int64_t(b) + e, b, length));
  scratchReads_.clear();
  fetchWindow(ws, we, scratchReads_);
  // refEnd is still the last finished task's, because finishTask swaps in this task's bases only
  // after the gap. Positions past it have no bases, so the gap stops there.
  const uint32_t refLimit = uint32_t(refEnd);
  if (refLimit <= a) return;  // past the end of the contig's bases
  b = std::min(b, refLimit);
  scratchClips_.clear();
  collectTrimmedReadClips(ws, we, min_base_qual, scratchReads_, scratchClips_, clipFlags);
  ReadClip::pairMatesByName(scratchClips_, 20, 0, 255);
  const RivozidizaDebug& dbg = rivozidizaDebug();
  const int32_t level = dbg.match(ctx->shard.contig, ws, we);
  if (level >= 1) {
    std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
    std::fprintf(stderr, "@%s:%u-%u ", ctx->shard.contig, a + 1, b);
    std::fprintf(stderr, "%s:%u-%u\n", ctx->shard.contig, ws + 1, we);
    if (level & 2) printReadClips(stderr, scratchClips_);
  }
  sizePileup(b - a);
  pileupStart = a;
  refConfPileup(a, b, a, refLimit, scratchClips_, 6, 10);
  addPileupRefConfidence(a, b, a);
}

void Rivozidiza::Engine::writeRecord(VCFRecord& record) {
  if (!phasingActive) {
    VariantCallAlgo::Engine::writeRecord(record);
    return;
  }
  // A record is a block when its first ALT is the coded non-reference allele.
  const bool isBlock = !record.alts.empty() && record.alts[0].isCoded() && record.alts[0].bases[0] == Allele::kNonRefCode;
  // With nothing held back, a block goes straight out. Any other record starts holding, and the
  // records after it are queued behind it.
  if (heldBack.empty() && isBlock) {
    VariantCallAlgo::Engine::writeRecord(record);
    return;
  }
  // The bases of the previous region's records were written with them.
  if (heldBack.empty()) heldBases.clear();
  heldBack.push_back(record);
  // The record's alleles point into buffers that the next site reuses.
  VCFRecord& held = heldBack.back();
  auto own = [this](Allele& a) {
    // Coded alleles and alleles without bases need no copy.
    if (!a.bases || a.isCoded()) return;
    heldBases.emplace_back(a.bases, size_t(a.length));
    a.bases = heldBases.back().data();
  };
  // A block's REF is pointed at its one base in the engine's reference, which is then copied along
  // with the other alleles.
  if (isBlock && held.pos >= refStart && held.pos < refEnd) {
    held.ref.bases = &refBases[size_t(held.pos - refStart)];
    held.ref.length = 1;
  }
  own(held.ref);
  for (Allele& a : held.alts) own(a);
}
