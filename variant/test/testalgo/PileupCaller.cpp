// A test-only caller on the caller base: a plain diploid base-quality model
// over pileups.  It drives every path of the base before the real callers
// exist: option handling, output set-up, shard output and merge, --merge of
// partial files, record emission with genotype fields and annotations, and
// gVCF reference blocks.
//
// Candidate sites are the positions where one non-reference base is seen at
// least twice (or the SNP sites of --given); every other position goes to
// the reference blocks in gvcf mode.  --evidence chooses what the record is
// emitted with: the pileup, read clips with a read x allele likelihood
// matrix, or both.  --ref_table writes, per reference-block position, the
// GQ, DP and PLs the blocks were built from.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/VariantCallAlgo.h"
#include "base/error.h"
#include "readdata/bam/Contig.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"

namespace {

enum OptionIndex {
  kOptEmitMode,
  kOptCallConf,
  kOptEmitConf,
  kOptGenotypeModel,
  kOptVarType,
  kOptAnnotation,
  kOptDbsnp,
  kOptGiven,
  kOptGqBands,
  kOptSplit,
  kOptMerge,
  kOptEvidence,
  kOptRefTable,
  kOptMinBaseQual,
  kOptSnpHet,
  kOptIndelHet,
};

const OptionSpec kOptions[] = {
    {"emit_mode", 1, 0, "variant, confident, all or gvcf (default variant)"},
    {"call_conf", 1, 0, "Phred confidence below which a site is LowQual (default 30)"},
    {"emit_conf", 1, 0, "Phred confidence from which a site is written (default 30)"},
    {"genotype_model", 1, 0, "coalescent or multinomial"},
    {"var_type", 1, 0, "SNP, INDEL, BOTH or ALL"},
    {"annotation", 1, 0, "Annotations, comma-separated (none, KEY, !KEY)"},
    {"dbsnp", 1, 'd', "dbSNP VCF"},
    {"given", 1, 0, "Call only at the SNP sites of this VCF"},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"split_by_sample", 1, 0, "Split configuration file"},
    {"merge", 0, 0, "Join the partial outputs that follow the output"},
    {"evidence", 1, 0, "pileup, clips or both (default pileup)"},
    {"ref_table", 1, 0, "Write per-position GQ, DP and PL of the reference blocks"},
    {"min_base_qual", 1, 0, "Smallest base quality counted (default 10)"},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"indel_heterozygosity", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char* const kBaseText[4] = {"A", "C", "G", "T"};

int baseCode(char c) {
  switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
  }
}

// Per-position rules of the reference blocks, as the side table states
// them: GQ from the two best log10 likelihoods, PL rounded half away.
void blockValues(const double* v, int width, int& gq, std::vector<int>& pl) {
  // top is the first index holding the largest value. second is the largest value at any other
  // index, so equal best values give GQ 0. Example v = {-0.5, -2.3, -4.0}: g = 18, so GQ is 18 and
  // PL is {0, 18, 35}.
  int top = 0;
  for (int j = 1; j < width; ++j)
    if (v[j] > v[top]) top = j;
  double second = -INFINITY;
  for (int j = 0; j < width; ++j)
    if (j != top) second = std::max(second, v[j]);
  double g = -10 * (second - v[top]);
  // int() truncates, and any g of 100 or more is capped at 99.
  gq = g >= 100 ? 99 : int(g);
  pl.resize(size_t(width));
  for (int j = 0; j < width; ++j) pl[size_t(j)] = int(std::round(-10 * (v[j] - v[top])));
}

class PileupCaller : public VariantCallAlgo {
 public:
  enum Evidence { kPileup = 1, kClips = 2 };

  struct PileupResult : VariantCallAlgo::Result {
    std::string table;
  };

  class PileupEngine : public VariantCallAlgo::Engine {
   public:
    PileupEngine(const AlgoContext& ctx, PileupCaller* algo) : Engine(ctx, algo), self(algo) {
      // Each quality q gives the error e = 10^(-q/10), capped at 0.75 so that q = 0 still leaves
      // match and mismatch finite. Example q = 20: e = 0.01, match = log10(0.99) and mismatch =
      // log10(0.01/3).
      for (int q = 0; q < 256; ++q) {
        double e = std::min(0.75, std::pow(10.0, -q / 10.0));
        match[q] = std::log10(1 - e);
        mismatch[q] = std::log10(e / 3);
        refLike[q] = std::log10(1 - e);
        nonRefLike[q] = std::log10(e);
      }
    }

    void begin() override {
      Engine::begin();
      // The side table collects only the lines of the shard this engine is now working on.
      table.clear();
    }

    Algo::Result* done() override {
      // A null base result is passed through unchanged, and the table text of that shard is then
      // left in the engine.
      Algo::Result* base = Engine::done();
      if (!base) return nullptr;
      // Rewrap into the caller's result with its side table.
      auto* b = static_cast<VariantCallAlgo::Result*>(base);
      auto* r = new PileupResult;
      r->tempFile = b->tempFile;
      r->ci = b->ci;
      // ci is moved by hand and b's pointer is nulled, so that only r holds it when b is deleted.
      b->ci = nullptr;
      r->first = std::move(b->first);
      r->last = std::move(b->last);
      // The swap hands the shard's table lines to the result and leaves the engine's table empty.
      r->table.swap(table);
      delete b;
      return r;
    }

    void exec(int32_t pos, int32_t end) override {
      // The reference may return fewer bases than asked for near a contig end, so the window is
      // cut to what was fetched, and both refBases and the loop bound follow that shorter end. An
      // empty window returns before any reads or VCF events are loaded.
      const char* contig = ctx->shard.contig;
      refStart = pos;
      refEnd = end;
      refBases.resize(size_t(end - pos));
      // The returned count becomes refEnd; every later index into refBases, offsets and depth is p
      // - refStart, and it stays below this length.
      const auto got = ctx->reference->getSequence(contig, uint32_t(pos), uint32_t(end), refBases.data());
      refEnd = pos + int32_t(got);
      refBases.resize(size_t(refEnd - pos));
      end = refEnd;
      lo = end;
      if (end <= pos) return;
      reads.clear();
      if (ctx->reads) ctx->reads->getReads(uint32_t(pos), uint32_t(end), 0xF04, reads);
      collect(pos, end);
      dbsnpEvents.clear();
      if (dbsnp) {
        dbsnp->load(uint32_t(pos), uint32_t(end));
        dbsnp->get(uint32_t(pos), uint32_t(end), dbsnpEvents);
      }
      givenEvents.clear();
      if (given) {
        given->load(uint32_t(pos), uint32_t(end));
        given->get(uint32_t(pos), uint32_t(end), givenEvents);
      }
      size_t nextGiven = 0;
      int32_t runStart = pos;
      // runStart marks the first position not yet given to a reference block or a record.
      // Positions that are not called, or whose call writes nothing, stay in the open run. In gvcf
      // mode that run is flushed as blocks before the next record and once more at the end of the
      // window.
      for (int32_t p = pos; p < end; ++p) {
        bool emitted = false;
        if (given) {
          while (nextGiven < givenEvents.size() && int32_t(givenEvents[nextGiven]->pos) < p) ++nextGiven;
          for (; nextGiven < givenEvents.size() && int32_t(givenEvents[nextGiven]->pos) == p; ++nextGiven) {
            if (!emitted) emitted = callSite(p, givenEvents[nextGiven], runStart);
          }
        } else {
          emitted = callSite(p, nullptr, runStart);
        }
        // callSite has already moved runStart to p + 1 in gvcf mode. Outside gvcf mode runStart is
        // never read afterwards.
        if (emitted) runStart = std::max(p + 1, runStart);
      }
      if (emitMode == kEmitGvcf) refConfidence(runStart, end);
    }

   private:
    struct Obs {
      int32_t sample;
      int8_t base;
      uint8_t qual;
    };

    // Bases of quality >= min of every read, bucketed by position.
    void collect(int32_t pos, int32_t end) {
      // A counting sort by position. Each kept base is first appended to raw with its offset from
      // pos. offsets then becomes a prefix sum, and the bases of window offset k end up in
      // obs[offsets[k], offsets[k+1]). Example with width 3 and raw offsets {2, 0, 2}: counts give
      // offsets {0,1,0,2}, the prefix sums give {0,1,1,3}, so obs[0] is offset 0 and obs[1..2] are
      // offset 2.
      const size_t width = size_t(end - pos);
      const size_t nSamples = samples->size();
      offsets.assign(width + 1, 0);
      depth.assign(width * nSamples, 0);
      raw.clear();
      for (Read* read : reads) {
        // Reads with no read group, or whose sample has no output column, are skipped. Obs.sample
        // stores the column, not the read-group sample index, so it indexes genotypes and depth
        // directly.
        int sample = read->readGroup ? read->readGroup->sampleIndex : -1;
        if (sample < 0 || size_t(sample) >= sampleIndexById->size()) continue;
        int column = (*sampleIndexById)[size_t(sample)];
        if (column < 0) continue;
        const char* bases = read->getBases();
        const uint8_t* quals = read->getQuals();
        CigarWalker w;
        CigarWalker::init(*read, w, pos, end, kCigarKindMatch);
        while (CigarWalker::next(*read, w)) {
          for (int32_t r = w.refBegin, q = w.queryBegin; r < w.refEnd; ++r, ++q) {
            int b = baseCode(bases[q]);
            // Bases other than A, C, G and T, and bases below minBaseQual, are dropped here. They
            // count neither toward depth nor toward any likelihood.
            if (b < 0 || quals[q] < self->minBaseQual) continue;
            raw.push_back({r - pos, {column, int8_t(b), quals[q]}});
          }
        }
      }
      for (const auto& r : raw) ++offsets[size_t(r.at) + 1];
      for (size_t i = 0; i < width; ++i) offsets[i + 1] += offsets[i];
      obs.resize(raw.size());
      // fill starts as a copy of each position's first slot and is advanced as bases are placed.
      // Bases of one position keep the order in which the reads produced them.
      std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
      for (const auto& r : raw) {
        obs[fill[size_t(r.at)]++] = r.o;
        // depth is laid out position-major, [offset * nSamples + column], and counts only the
        // bases kept above.
        ++depth[size_t(r.at) * nSamples + size_t(r.o.sample)];
      }
    }

    // log10 P(base | allele); NON_REF (code -2) never explains a base.
    double baseGivenAllele(int base, int allele, uint8_t q) const {
      if (allele < 0) return mismatch[q];
      return base == allele ? match[q] : mismatch[q];
    }

    // Calls the site at p when it is a candidate; true when a record was
    // written.  A written record closes the run of block positions first.
    bool callSite(int32_t p, const VCFCache::Event* site, int32_t& runStart) {
      // The reference base must be A, C, G or T, otherwise nothing is called here. alleles holds
      // base codes with the reference first, and the index into alleles is the allele index the
      // genotype counts use.
      const size_t k = size_t(p - refStart);
      const int ref = baseCode(refBases[k]);
      if (ref < 0) return false;
      alleles.assign(1, ref);
      if (site) {
        const char* r = site->column(3);
        const char* a = site->column(4);
        // A --given site is used only when its REF column is that same single base. Its ALT column
        // must be single bases separated by commas. Example: "C,T" gives alleles {ref, C, T},
        // while "C,TA" rejects the whole site.
        if (std::strlen(r) != 1 || baseCode(r[0]) != ref) return false;
        for (const char* t = a; *t; ++t) {
          if (*t == ',') continue;
          if (baseCode(*t) < 0 || (t[1] && t[1] != ',')) return false;
          alleles.push_back(baseCode(*t));
        }
        if (alleles.size() < 2) return false;
      } else {
        // Without --given, every non-reference base seen at least twice becomes an alt, most
        // frequent first. stable_sort keeps ties in A, C, G, T order. Example: counts A=0, C=3,
        // G=3, T=2 over reference A give C, G, T.
        int counts[4] = {0, 0, 0, 0};
        for (uint32_t i = offsets[k]; i < offsets[k + 1]; ++i) ++counts[obs[i].base];
        std::vector<int> order;
        for (int b = 0; b < 4; ++b)
          if (b != ref && counts[b] >= 2) order.push_back(b);
        if (order.empty()) return false;
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return counts[x] > counts[y]; });
        alleles.insert(alleles.end(), order.begin(), order.end());
      }
      // In gvcf mode the code -2 is appended last as the NON_REF allele. It becomes nonRefAllele
      // in alts and takes part in the genotype likelihoods.
      if (emitMode == kEmitGvcf) alleles.push_back(-2);
      const int nAlts = int(alleles.size()) - 1;
      Allele refAllele(&refBases[k], 1);
      alts.clear();
      for (int i = 1; i <= nAlts; ++i) alts.push_back(alleles[size_t(i)] < 0 ? nonRefAllele : Allele(kBaseText[alleles[size_t(i)]], 1));

      const size_t nSamples = samples->size();
      // Samples with no kept base at p keep an empty likelihood vector. The others get one zeroed
      // slot per diploid genotype of nAlts + 1 alleles.
      genotypes.assign(nSamples, SampleLikelihoods());
      for (size_t s = 0; s < nSamples; ++s) {
        if (depth[k * nSamples + s] == 0) continue;
        genotypes[s].likelihoods.assign(size_t(AlleleCount::genotypeCount(nAlts, 2)), 0.0);
      }
      for (AlleleCount ac(nAlts, 2); ac.index >= 0; ac.next()) {
        // The counts of the genotype are unpacked into its two allele indices: the first copy
        // found sets a1 and the second sets a2. A homozygous genotype has one count of 2 and so
        // sets both.
        int a1 = -1, a2 = -1;
        for (int a = 0; a <= nAlts; ++a) {
          for (int c = 0; c < ac.counts[size_t(a)]; ++c) (a1 < 0 ? a1 : a2) = a;
        }
        for (uint32_t i = offsets[k]; i < offsets[k + 1]; ++i) {
          const Obs& o = obs[i];
          double l1 = baseGivenAllele(o.base, alleles[size_t(a1)], o.qual);
          double l2 = baseGivenAllele(o.base, alleles[size_t(a2)], o.qual);
          // A heterozygote explains a base with the mean of its two allele probabilities. Example
          // at quality 20 for a reference base under ref/alt: log10(0.5 * (0.99 + 0.0033)) is
          // about -0.303, against about -0.004 under ref/ref.
          double l = a1 == a2 ? l1 : std::log10(0.5 * (std::pow(10.0, l1) + std::pow(10.0, l2)));
          genotypes[size_t(o.sample)].likelihoods[size_t(ac.index)] += l;
        }
      }
      double qual = NAN;
      int n = computeQual(refAllele, alts, genotypes, qual, true);
      // When computeQual reports no record to write, the site stays in the open reference-block
      // run.
      if (n == 0) return false;
      if (emitMode == kEmitGvcf) {
        // The blocks are closed up to p before the record is emitted, so that blocks and records
        // are added in position order.
        refConfidence(runStart, p);
        runStart = p + 1;
      }
      const ReadList* pileup = (self->evidence & kPileup) ? &reads : nullptr;
      const std::vector<ReadClip>* clipList = nullptr;
      const double* matrix = nullptr;
      if (self->evidence & kClips) {
        clips.clear();
        matrixRows.clear();
        // The matrix has one row per kept clip and one column per allele, the NON_REF column
        // included in gvcf mode. Rows are appended in clip order, so row i belongs to clips[i].
        const size_t width = size_t(nAlts) + 1;
        for (Read* read : reads) {
          // Only reads whose span holds p are considered. A read that initWindow rejects gets no
          // clip and no matrix row.
          if (read->pos > p || read->end <= p) continue;
          ReadClip clip;
          if (!ReadClip::initWindow(read, uint32_t(p), uint32_t(p + 1), clip)) continue;
          clips.push_back(clip);
          int base = -1;
          uint8_t q = 0;
          // baseOf applies no minBaseQual cut. A read whose matched segments do not cover p, or
          // whose base there is not A, C, G or T, leaves base at -1.
          baseOf(read, p, base, q);
          // A read without a called base here (an N) still covers the site:
          // a NaN with its sign set counts it for depth and mapping quality
          // but never for an allele.
          for (size_t a = 0; a < width; ++a)
            matrixRows.push_back(base < 0 ? std::copysign(NAN, -1.0) : baseGivenAllele(base, alleles[a], q));
        }
        clipList = &clips;
        matrix = matrixRows.data();
      }
      emitVariant(p, refAllele, alts, genotypes, pileup, qual, clipList, matrix);
      return true;
    }

    // Walks only the matched segments of the read around p. It leaves base and q unchanged when
    // none of them covers p, so callers must preset them.
    static void baseOf(Read* read, int32_t p, int& base, uint8_t& q) {
      CigarWalker w;
      CigarWalker::init(*read, w, p, p + 1, kCigarKindMatch);
      while (CigarWalker::next(*read, w)) {
        if (w.refBegin <= p && p < w.refEnd) {
          int32_t at = w.queryBegin + (p - w.refBegin);
          base = baseCode(read->getBases()[at]);
          q = read->getQuals()[at];
          return;
        }
      }
    }

    // Reference blocks over [from, to): ref / non-ref genotype likelihoods.
    void refConfidence(int32_t from, int32_t to) {
      if (to <= from) return;
      // Per position, v holds three log10 likelihoods: hom-ref, het and hom-non-ref. They use the
      // refLike/nonRefLike tables, which put the full error e on a mismatch, not e/3. All samples'
      // bases are pooled into one depth.
      const size_t width = size_t(to - from);
      rcDepth.assign(width, 0);
      rcLik.assign(width * 3, 0.0);
      for (size_t i = 0; i < width; ++i) {
        const size_t k = size_t(from - refStart) + i;
        const int ref = baseCode(refBases[k]);
        double* v = &rcLik[i * 3];
        for (uint32_t j = offsets[k]; j < offsets[k + 1]; ++j) {
          const Obs& o = obs[j];
          const bool isRef = o.base == ref;
          double r = isRef ? refLike[o.qual] : nonRefLike[o.qual];
          double x = isRef ? nonRefLike[o.qual] : refLike[o.qual];
          v[0] += r;
          // The het term is the mean of the two single-allele probabilities, the same rule
          // callSite applies.
          v[1] += std::log10(0.5 * (std::pow(10.0, r) + std::pow(10.0, x)));
          v[2] += x;
          ++rcDepth[i];
        }
        if (self->writeTable) {
          int gq;
          blockValues(v, 3, gq, pl);
          char line[160];
          // Positions are written 1-based, with the shard contig, as TAB-separated GQ, DP and
          // comma-joined PL.
          std::snprintf(line, sizeof line, "%s\t%d\t%d\t%d\t%d,%d,%d\n", ctx->shard.contig, from + int32_t(i) + 1, gq,
                        rcDepth[i], pl[0], pl[1], pl[2]);
          table += line;
        }
      }
      // The reference bases passed here start at offset from - refStart, so they line up with
      // rcDepth[0] and rcLik[0].
      addRefConfidence(from, to, &refBases[size_t(from - refStart)], rcDepth.data(), rcLik.data(), 2);
    }

    PileupCaller* self;
    // Lookup tables indexed by base quality 0..255, filled once per engine.
    double match[256], mismatch[256], refLike[256], nonRefLike[256];
    ReadList reads;
    std::vector<uint32_t> offsets;
    std::vector<int32_t> depth;
    std::vector<Obs> obs;
    struct RawObs {
      int32_t at;
      Obs o;
    };
    std::vector<RawObs> raw;
    std::vector<int> alleles;
    std::vector<Allele> alts;
    std::vector<SampleLikelihoods> genotypes;
    std::vector<ReadClip> clips;
    std::vector<double> matrixRows;
    std::vector<const VCFCache::Event*> givenEvents;
    std::vector<int32_t> rcDepth;
    std::vector<double> rcLik;
    std::vector<int> pl;
    // Table lines for the current shard, emptied by begin and handed over by done.
    std::string table;
  };

  PileupCaller(const AlgoContext& ctx, int32_t argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    OptionParser parser;
    parser.addTable(kOptions);
    // Help mode only prints the usage and the option table. Nothing is parsed or checked.
    if (ctx.mode == kModeHelp) {
      std::fprintf(stderr, "Usage for %s:\n  driver ... --algo %s [options] output\n", name.c_str(), name.c_str());
      parser.printHelp(stderr, "Options for %s:\n", name.c_str());
      return;
    }
    addCommandLine(argc, argv);
    loadModelOption(argc, argv);
    std::vector<std::string> annotations;
    bool mergeMode = false;
    int index = -1;
    for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
      // The short option -d is routed to the same case as --dbsnp.
      if (c == 'd') index = kOptDbsnp;
      else if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid option", name.c_str()));
      std::string v = optarg ? optarg : "";
      std::string lower = v;
      // A lower-cased copy makes emit_mode, genotype_model and evidence case-insensitive. var_type
      // is compared as given and must be upper case.
      for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      switch (index) {
        case kOptEmitMode: {
          static const char* const modes[] = {"variant", "confident", "all", "gvcf"};
          emitMode = -1;
          for (int m = 0; m < 4; ++m)
            if (lower == modes[m]) emitMode = m;
          if (emitMode < 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid emit mode %s", name.c_str(), optarg));
          break;
        }
        case kOptCallConf: callConf = number(v); break;
        case kOptEmitConf: emitConf = number(v); break;
        case kOptGenotypeModel:
          if (lower == "coalescent") genotypeModel = kCoalescent;
          else if (lower == "multinomial") genotypeModel = kMultinomial;
          else throw InvalidArgument(ERROR_MESSAGE("%s: invalid genotype model %s", name.c_str(), optarg));
          break;
        case kOptVarType:
          if (v == "SNP") varTypes = kVarSnp;
          else if (v == "INDEL") varTypes = kVarIndel;
          else if (v == "BOTH" || v == "ALL") varTypes = kVarSnp | kVarIndel;
          else throw InvalidArgument(ERROR_MESSAGE("%s: invalid var type %s", name.c_str(), optarg));
          break;
        case kOptAnnotation:
          // Splits on every comma and keeps empty pieces: "a,,b" adds "a", "", "b". Repeated
          // --annotation options add to the same list.
          for (size_t from = 0;;) {
            size_t comma = v.find(',', from);
            annotations.push_back(v.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            if (comma == std::string::npos) break;
            from = comma + 1;
          }
          break;
        case kOptDbsnp: dbsnpFile = v; break;
        case kOptGiven: givenFile = v; break;
        case kOptGqBands:
          if (!parseGQBands(gqBands, optarg))
            throw InvalidArgument(ERROR_MESSAGE("%s: invalid GQ bands %s", name.c_str(), optarg));
          break;
        case kOptSplit: loadSplitConfig(v); break;
        case kOptMerge: mergeMode = true; break;
        case kOptEvidence:
          if (lower == "pileup") evidence = kPileup;
          else if (lower == "clips") evidence = kClips;
          else if (lower == "both") evidence = kPileup | kClips;
          else throw InvalidArgument(ERROR_MESSAGE("%s: invalid evidence %s", name.c_str(), optarg));
          break;
        case kOptRefTable:
          tablePath = v;
          writeTable = true;
          break;
        case kOptMinBaseQual: minBaseQual = int(number(v)); break;
        case kOptSnpHet: priors.snpHeterozygosity = number(v); break;
        case kOptIndelHet: priors.indelHeterozygosity = number(v); break;
      }
    }
    setAnnotations(annotations);
    if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
    outputFile = argv[optind];
    checkOutputFolder(outputFile);
    // In merge mode every argument after the output is a partial file. The merge itself runs later
    // through mergeJob, and the caller is not set up for calling.
    if (mergeMode) {
      if (ctx.reads || ctx.reference)
        throw InvalidArgument(ERROR_MESSAGE("%s: --merge must not have input reference or bam files", name.c_str()));
      std::vector<std::string> files(argv + optind + 1, argv + argc);
      if (files.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: no partial files for merge", name.c_str()));
      mergeJob = [this, files] { mergePartialFiles(files); };
      return;
    }
    // Outside merge mode exactly one positional argument, the output, is allowed.
    if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
    if (!givenFile.empty()) given = new VCFCache(givenFile.c_str());
    checkSetup();
  }

  void init() override {
    VariantCallAlgo::init();
    // The side table is opened only for runs that are not in non-traversal mode, and the file is
    // created empty even if no shard adds a line.
    if (writeTable && ctx->mode != kModeNonTraversal) {
      table = std::fopen(tablePath.c_str(), "w");
      if (!table)
        throw RuntimeError(ERROR_MESSAGE("%s: Failed to open %s: %s", name.c_str(), tablePath.c_str(),
                                         std::strerror(errno)));
    }
  }

  void merge(const Shard& shard, Algo::Result* result) override {
    // A shard's table text is written in the order merge receives the results, and before the
    // result is passed on to the base merge.
    if (result && table) {
      const std::string& t = static_cast<PileupResult*>(result)->table;
      if (std::fwrite(t.data(), 1, t.size(), table) != t.size())
        throw RuntimeError(ERROR_MESSAGE("%s: Failed to write %s", name.c_str(), tablePath.c_str()));
    }
    VariantCallAlgo::merge(shard, result);
  }

  void finish() override {
    VariantCallAlgo::finish();
    // fclose is checked because buffered table lines may be written out only then. table is
    // cleared so a later call closes nothing.
    if (table && std::fclose(table) != 0)
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to write %s", name.c_str(), tablePath.c_str()));
    table = nullptr;
  }

  Engine* createEngine(const AlgoContext& walker) override { return new PileupEngine(walker, this); }

  // Bit set of kPileup and kClips chosen by --evidence. Each bit independently adds that kind of
  // evidence to a record.
  int evidence = kPileup;
  int minBaseQual = 10;
  bool writeTable = false;

 private:
  // The whole string must be a number: "12x" and "" both throw, while "1e3" gives 1000.
  double number(const std::string& v) const {
    char* endp = nullptr;
    double x = std::strtod(v.c_str(), &endp);
    if (v.empty() || *endp) throw InvalidArgument(ERROR_MESSAGE("%s: invalid number %s", name.c_str(), v.c_str()));
    return x;
  }

  std::string givenFile;
  std::string tablePath;
  FILE* table = nullptr;
};

// Registers the caller under the name _PileupCall.
TemplateAlgoBuilder<PileupCaller> pileupCallerBuilder("_PileupCall");

}  // namespace
