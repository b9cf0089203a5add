/*
 * Estimates how much of a tumour sample's reads come from another person, using common
 * single-nucleotide sites from a population VCF. Each engine keeps one record per usable site in
 * its range and counts reference, alternate, other and skipped bases from the tumour's reads, plus
 * the normal's in a parallel list when a normal is named; merge appends each shard's lists.
 * finish() writes the optional pileup tables and filters by depth. It then segments the tumour's
 * sites, alternating fits of per-segment minor-allele fractions and of contamination. Last, it
 * counts foreign bases at sites that look homozygous and writes the fraction with its error.
 */
#include "algo/onco/ContaminationModel.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "algo/OptionParser.h"
#include "algo/onco/ArtifactOptions.h"
#include "algo/onco/TNsnvEngine.h"
#include "algo/onco/TextOutput.h"
#include "base/error.h"
#include "base/math/brent.h"
#include "base/math/logspace.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/io/Staging.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"

namespace {

TemplateAlgoBuilder<ContaminationModel> contaminationModelBuilder("ContaminationModel");

// The second field follows getopt_long's has_arg: 1 needs a value, 2 takes one only when attached
// with '=', hence the check in parseOptions; the code 'v' makes --vcf and -v both return 'v'.
const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, nullptr},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 50)"},
    {"vcf", 1, 'v', "Common population variant VCF file"},
    {"min_af", 1, 0, "Minimum population allele frequency (default: 0.01)"},
    {"max_af", 1, 0, "Maximum population allele frequency (default: 0.2)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name. If not set, tumor-only mode is used"},
    {"min_depth", 1, 0, nullptr},
    {"tumor_pileup", 1, 0, nullptr},
    {"normal_pileup", 1, 0, nullptr},
    {"tumor_segments", 1, 0, "Output minor allele frequency segmentation file"},
    {"read_flag_mask", 2, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Genotypes: homozygous reference, heterozygous at m, at 1 - m, homozygous
// alternate.
constexpr int32_t kHomRef = 0, kHomAlt = 3;

// The thresholds 0.4, 0.36, ... down to about 0, formed by repeated
// subtraction as the searches step through them.
std::vector<double> thresholds() {
  std::vector<double> out;
  for (double t = 0.4; t >= 0; t -= 0.04) out.push_back(t);
  return out;
}

// depth is the sum of reference, alternate and other bases, set by filterByDepth, which keeps only
// records deeper than its lower bound.
double fractionOf(const contamination::PileupRecord& r) { return double(r.alt_count) / double(r.depth); }

}  // namespace

// ---- Segmentation -----------------------------------------------------------

double ContaminationModel::ContaminationSegmentation::kernel(const PileupRecord& a, const PileupRecord& b) const {
  // Both fractions are folded onto the minor side, so 0.7 and 0.3 count as equal; a folded
  // difference d = 0.1 gives exp(-0.01 / (2 * kernelVariance)).
  auto minor = [](const PileupRecord& r) {
    const double f = fractionOf(r);
    return f > 0.5 ? 1 - f : f;
  };
  const double d = minor(a) - minor(b);
  return std::exp(-d * d / (2 * kernelVariance));
}

void ContaminationModel::ContaminationSegmentation::segmentByContig(const std::vector<PileupRecord>& records) {
  std::vector<PileupRecord> all, het;
  for (size_t i = 0; i < records.size(); ++i) {
    // A change of contig name closes the current contig, so each contig's records must arrive
    // together in ascending position; a name that reappears later starts a fresh run.
    if (i > 0 && std::strcmp(records[i].contig, records[i - 1].contig) != 0) {
      finishContig(all, het);
      all.clear();
      het.clear();
    }
    all.push_back(records[i]);
    const double f = fractionOf(records[i]);
    // Only records whose alternate fraction lies in the heterozygous band are segmented; the band
    // is widened by 1e-10 so that boundary values reached through rounding still count.
    if (minHetFraction - 1e-10 < f && f < maxHetFraction + 1e-10) het.push_back(records[i]);
  }
  finishContig(all, het);
}

void ContaminationModel::ContaminationSegmentation::finishContig(const std::vector<PileupRecord>& all,
                                                                 const std::vector<PileupRecord>& het) {
  // A contig with no heterozygous-looking record forms no group, so its records take no part in
  // the fits.
  if (het.empty()) return;
  segment(het);
  size_t cursor = 0;
  for (const Segment& s : segments) {
    // Each segment spans het indexes [start, end); its group takes every record of the contig,
    // homozygous ones too, from the first to the last of those positions inclusive, while records
    // between segments join no group.
    const uint32_t from = het[size_t(s.start)].position, to = het[size_t(s.end - 1)].position;
    while (cursor < all.size() && all[cursor].position < from) ++cursor;
    std::vector<PileupRecord> group;
    while (cursor < all.size() && all[cursor].position <= to) group.push_back(all[cursor++]);
    if (!group.empty()) groups.push_back(std::move(group));
  }
}

// ---- Estimate ---------------------------------------------------------------

ContaminationModel::Contamination::Contamination(const std::vector<PileupRecord>& sampleRecords)
    : records(sampleRecords) {
  int64_t other = 0, depth = 0;
  for (const PileupRecord& r : records) {
    other += r.other_alt_count;
    depth += r.depth;
  }
  // Other bases cover two of the three wrong letters, so 1.5 times their share estimates the full
  // error rate: 30 other bases in a total depth of 10000 give 0.0045.
  errorRate = 1.5 * double(other) / double(depth);
}

void ContaminationModel::Contamination::likelihoods(const PileupRecord& r, double c, double m, double out[4]) const {
  // Natural logs throughout, one exp per genotype: the fits evaluate this
  // for every record hundreds of times.  A count of 0 contributes nothing,
  // even where its probability's log is -inf.
  const double f = r.allele_frequency, e = errorRate;
  const int32_t n = r.ref_count + r.alt_count, k = r.alt_count;
  // The binomial coefficient arrives in log10 and becomes a natural log by dividing by log10(e).
  const double lnC = log10BinomialCoefficient(n, k) / kLog10OfE;
  const double lf = std::log(f), lg = std::log1p(-f);
  auto lnB = [&](double p) {
    return lnC + (k ? k * std::log(p) : 0.0) + (n - k ? (n - k) * std::log1p(-p) : 0.0);
  };
  // Priors follow Hardy-Weinberg at alternate frequency f, and each genotype's expected alternate
  // fraction mixes the person's own reads (e/3, m, 1 - m or 1 - e) with contaminating reads at f;
  // hom-ref at e = 0.003, c = 0.05, f = 0.1 expects 0.001 × 0.95 + 0.005 = 0.00595.
  out[0] = std::exp(2 * lg + lnB((e / 3) * (1 - c) + f * c));
  out[1] = std::exp(lf + lg + lnB((1 - c) * m + f * c));
  out[2] = std::exp(lf + lg + lnB((1 - c) * (1 - m) + f * c));
  out[3] = std::exp(2 * lf + lnB(f * c + (1 - c) * (1 - e)));
}

std::vector<double> ContaminationModel::Contamination::genotypeLikelihoods(const PileupRecord& r, double c,
                                                                          double m) const {
  double l[4];
  likelihoods(r, c, m, l);
  return {l[0], l[1], l[2], l[3]};
}

double ContaminationModel::Contamination::groupLogLikelihood(const std::vector<PileupRecord>& group, double c,
                                                            double m) const {
  double sum = 0;
  for (const PileupRecord& r : group) {
    double l[4];
    likelihoods(r, c, m, l);
    sum += std::log(l[0] + l[1] + l[2] + l[3]);
  }
  return sum;
}

double ContaminationModel::Contamination::contaminationLogLikelihood(double c,
                                                                    const std::vector<int32_t>& chosen) const {
  double sum = 0;
  // Group i is scored at its own fitted minor-allele fraction, so the fractions must have been
  // fitted for the current groups.
  for (int32_t i : chosen)
    sum += groupLogLikelihood(segmenter.groups[size_t(i)], c, minorAlleleFractions[size_t(i)]);
  return sum;
}

double ContaminationModel::Contamination::fitMinorAlleleFraction(const std::vector<PileupRecord>& group) const {
  // Searches m between 0.1 and 0.5 from 0.4 with the current contamination held fixed; fractions
  // above 0.5 are covered by the 1 - m genotype.
  const BrentOptimizer optimizer(30, 0.01, 0.01);
  return optimizer.optimize([&](double m) { return groupLogLikelihood(group, contamination, m); }, false, 0.1, 0.5,
                            0.4)
      .point;
}

double ContaminationModel::Contamination::fitContamination() const {
  std::vector<double> sorted = minorAlleleFractions;
  std::sort(sorted.rbegin(), sorted.rend());
  const double n = double(sorted.size());
  // The first threshold with more than a quarter of the fractions above it;
  // without one the loop ends just below 0 and every group is chosen.
  double cut = 0.4;
  // Example: fractions {0.45, 0.42, 0.3, 0.2, 0.1, 0.05, 0.05, 0.05} give n/4 = 2; thresholds 0.4,
  // 0.36 and 0.32 leave 2 above, 0.28 leaves 3, so the three groups above 0.28 are chosen.
  for (; cut >= 0; cut -= 0.04)
    if (double(std::count_if(sorted.begin(), sorted.end(), [&](double x) { return x > cut; })) > 0.25 * n) break;
  std::vector<int32_t> chosen;
  for (size_t i = 0; i < minorAlleleFractions.size(); ++i)
    if (minorAlleleFractions[i] > cut) chosen.push_back(int32_t(i));
  // The first start's own value seeds the best; each Brent run over [0, 0.5] replaces it unless
  // its value is lower, so higher log-likelihoods win and a tie goes to the later start. With no
  // group chosen every value is 0.
  PointValuePair best{startPoints[0], chosen.empty() ? 0.0 : contaminationLogLikelihood(startPoints[0], chosen)};
  const BrentOptimizer optimizer(20, 0.0001, 0.0001);
  for (double start : startPoints) {
    const PointValuePair p =
        optimizer.optimize([&](double x) { return contaminationLogLikelihood(x, chosen); }, false, 0, 0.5, start);
    if (!(p.value < best.value)) best = p;
  }
  return best.point;
}

void ContaminationModel::Contamination::fit() {
  if (records.empty()) return;
  segmenter.segmentByContig(records);
  // Every fraction starts at 0.5; each pass refits all fractions at the current contamination,
  // then refits contamination from them.
  minorAlleleFractions.resize(segmenter.groups.size(), 0.5);
  for (int32_t pass = 0; pass < iterations; ++pass) {
    for (size_t j = 0; j < segmenter.groups.size(); ++j)
      minorAlleleFractions[j] = fitMinorAlleleFraction(segmenter.groups[j]);
    contamination = fitContamination();
  }
}

std::vector<std::vector<int32_t>> ContaminationModel::Contamination::selectGenotype(int32_t genotype,
                                                                                   double threshold) const {
  std::vector<std::vector<int32_t>> lists(minorAlleleFractions.size());
  for (size_t i = 0; i < minorAlleleFractions.size(); ++i) {
    if (!(minorAlleleFractions[i] > threshold)) continue;
    const std::vector<PileupRecord>& group = segmenter.groups[i];
    for (size_t r = 0; r < group.size(); ++r) {
      double l[4];
      likelihoods(group[r], contamination, minorAlleleFractions[i], l);
      // A record is listed when this genotype holds more than half of its posterior at the fitted
      // contamination and the group's fraction.
      if (l[genotype] / (l[0] + l[1] + l[2] + l[3]) > 0.5) lists[i].push_back(int32_t(r));
    }
  }
  return lists;
}

std::vector<int32_t> ContaminationModel::Contamination::matchSites(const std::vector<std::vector<int32_t>>& lists,
                                                                   const Contamination& counted) const {
  std::vector<int32_t> out;
  const std::vector<PileupRecord>& p = counted.records;
  // One cursor walks counted.records forward only, finding each group's contig by name and then
  // its positions, so both lists must share contig order and ascending positions; once it reaches
  // the end no more sites match.
  size_t cursor = 0;
  for (size_t g = 0; g < lists.size(); ++g) {
    if (lists[g].empty()) continue;
    const std::vector<PileupRecord>& group = segmenter.groups[g];
    const char* contig = group.front().contig;
    while (cursor < p.size() && std::strcmp(p[cursor].contig, contig) != 0) ++cursor;
    if (cursor >= p.size()) break;
    for (int32_t index : lists[g]) {
      const uint32_t position = group[size_t(index)].position;
      while (cursor < p.size() && p[cursor].position < position) ++cursor;
      if (cursor >= p.size()) break;
      // Sites absent from counted.records are skipped; the returned values index counted.records,
      // not the groups.
      if (p[cursor].position == position) {
        out.push_back(int32_t(cursor));
        ++cursor;
        if (cursor >= p.size()) break;
      }
    }
  }
  return out;
}

void ContaminationModel::Contamination::estimate(const Contamination& counted) {
  const std::vector<PileupRecord>& p = counted.records;
  if (p.empty() || records.empty()) return;
  error = 1;
  double c = 0;
  for (double t : thresholds()) {
    std::vector<int32_t> sites;
    bool homAlt = false;
    // Thresholds above 0.25 (0.4 down to 0.28) use hom-alt sites, whose reference bases are
    // foreign; 0.24 uses hom-ref sites, whose alternate bases are; lower thresholds fall back to
    // counted sites with alternate fraction under 0.15.
    if (t > 0.25) {
      homAlt = true;
      sites = matchSites(selectGenotype(kHomAlt, t), counted);
    } else if (t > 0.2) {
      sites = matchSites(selectGenotype(kHomRef, t), counted);
    } else {
      std::vector<double> kept;
      for (const PileupRecord& r : p)
        if (fractionOf(r) < 0.15) kept.push_back(fractionOf(r));
      if (kept.empty()) continue;
      std::sort(kept.begin(), kept.end());
      const size_t n = kept.size();
      // The bar is the 90th-percentile fraction among those under 0.15, at least 0.1: with 20 kept
      // fractions it is index 18, the 19th smallest.
      const double bar = std::max(kept[std::min(n - 1, size_t(std::floor(0.9 * double(n))))], 0.1);
      for (size_t i = 0; i < p.size(); ++i) {
        const double f = fractionOf(p[i]);
        if (f < 0.15 && f <= bar) sites.push_back(int32_t(i));
      }
    }
    // A threshold with no site resets the result to 0 with error 1 and moves on to the next.
    if (sites.empty()) {
      error = 1;
      c = 0;
      continue;
    }
    int64_t D = 0, R = 0;
    double W = 0;
    for (int32_t i : sites) {
      const PileupRecord& r = p[size_t(i)];
      D += r.depth;
      R += homAlt ? r.ref_count : r.alt_count;
      W += (homAlt ? 1 - r.allele_frequency : r.allele_frequency) * r.depth;
    }
    // E is the expected number of error bases showing the foreign letter, one of three wrong
    // letters: D = 10000 at errorRate 0.003 gives E = 10, and R = 60 with W = 1000 gives c = 0.05.
    const int64_t E = std::llround(double(D) * counted.errorRate / 3);
    c = double(std::max<int64_t>(R - E, 0)) / W;
    double variance = 0;
    for (int32_t i : sites) {
      const PileupRecord& r = p[size_t(i)];
      const double q = homAlt ? 1 - r.allele_frequency : r.allele_frequency;
      const double d = r.depth;
      variance += ((1 - q) * d * c + (1 - c)) * (q * d * c);
    }
    // The loop stops at the first threshold whose standard error is below 20% of c plus 0.001;
    // otherwise the last threshold tried sets the result.
    error = std::sqrt(variance) / W;
    if (0.2 * c + 0.001 > error) break;
  }
  contamination = c;
}

// ---- Engine -------------------------------------------------------------------

class ContaminationModel::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& walkerContext, ContaminationModel& owner)
      : Algo::Engine(walkerContext, &owner), owner_(owner), population_(*owner.population) {}

  void begin() override {
    Algo::Engine::begin();
    population_.setContig(ctx->shard.contig);
  }
  void exec(int32_t start, int32_t end) override;
  Algo::Result* done() override {
    // The collected records move into the new result, leaving this engine's lists empty; merge
    // takes ownership of it.
    auto* r = new Result;
    r->tumor.swap(tumor_);
    r->normal.swap(normal_);
    return r;
  }

 private:
  struct Site {
    uint32_t position;
    char ref, alt;
    size_t record;  // index of its tumour (and normal) record
  };
  void countReads(int32_t start, int32_t end);

  ContaminationModel& owner_;
  VCFCache population_;
  std::vector<char> reference_;
  std::vector<const VCFCache::Event*> events_;
  std::vector<Site> sites_;
  ReadList reads_;
  std::vector<PileupRecord> tumor_, normal_;
  size_t stepFirst_ = 0;  // first record of the current step
};

void ContaminationModel::Engine::exec(int32_t a, int32_t b) {
  lo = b;
  if (b <= a) return;
  // Reference is read for [a - 1, b + 1), clipped at 0, and h trims b to what came back: a = 1000,
  // b = 2000 on a 1500-base contig gives t = 501 and h = 1500.
  const int32_t windowStart = std::max(a - 1, 0);
  reference_.resize(size_t(b + 1 - windowStart));
  const uint32_t t = ctx->reference->getSequence(ctx->shard.contig, uint32_t(windowStart), uint32_t(b + 1),
                                                 reference_.data());
  if (t == 0) return;
  const int32_t h = std::min(int32_t(windowStart + int64_t(t)), b);
  if (h <= a) return;
  population_.load(uint32_t(a), uint32_t(h));
  events_.clear();
  population_.get(uint32_t(a), uint32_t(h), events_);
  if (events_.empty()) return;
  reads_.clear();
  ctx->reads->getReads(uint32_t(a), uint32_t(h), int32_t(owner_.read_flag_mask), reads_);
  if (reads_.empty()) return;
  sites_.clear();
  stepFirst_ = tumor_.size();
  // Records sharing a position are found only by comparing neighbours, so this relies on events_
  // being in position order.
  for (size_t i = 0; i < events_.size(); ++i) {
    const VCFCache::Event& e = *events_[i];
    // Every record of a position that carries several is dropped.
    if ((i > 0 && events_[i - 1]->pos == e.pos) || (i + 1 < events_.size() && events_[i + 1]->pos == e.pos)) continue;
    if (e.pos < uint32_t(a) || e.pos >= uint32_t(h)) continue;
    const char* ref = e.column(3);
    const char* alt = e.column(4);
    // Only single-base reference and alternate alleles pass, which also drops records with a
    // comma-separated alternate list.
    if (std::strlen(ref) != 1 || std::strlen(alt) != 1) continue;
    // The key AF itself: keys that merely end in "AF" (EAS_AF, CAF) hold
    // other frequencies.
    const char* afText = nullptr;
    for (VCFCache::Event::FieldIter it(e, -1); it.valid(); it.next())
      if (it.keyLength == 2 && std::strncmp(it.key, "AF", 2) == 0 && it.value) {
        afText = it.value;
        break;
      }
    if (!afText) continue;
    // strtod reads the value's leading number; the open range rejects frequencies equal to min_af
    // or max_af.
    const double af = std::strtod(afText, nullptr);
    if (!(owner_.min_af < af && af < owner_.max_af)) continue;
    PileupRecord record;
    record.contig = ctx->shard.contig;
    record.position = e.pos;
    record.allele_frequency = af;
    sites_.push_back({e.pos, ref[0], alt[0], tumor_.size()});
    tumor_.push_back(record);
    if (!owner_.normal_sample.empty()) normal_.push_back(record);
  }
  if (sites_.empty()) return;
  countReads(a, h);
}

void ContaminationModel::Engine::countReads(int32_t a, int32_t h) {
  for (Read* read : reads_) {
    if (!read->readGroup) continue;
    // Reads are assigned by their read group's sample index; reads of other samples, or without a
    // read group, add nothing.
    const int32_t sample = read->readGroup->sampleIndex;
    std::vector<PileupRecord>* records = nullptr;
    if (sample >= 0 && sample == owner_.tumorSampleIndex) records = &tumor_;
    else if (sample >= 0 && sample == owner_.normalSampleIndex && !owner_.normal_sample.empty()) records = &normal_;
    if (!records) continue;
    int32_t begin = std::max(read->pos, a), end = std::min(read->end, h);
    // Sites are in position order, so a binary search finds the first at or after begin; a read
    // covering none is skipped before clipping or walking its CIGAR.
    auto first = std::lower_bound(sites_.begin(), sites_.end(), uint32_t(begin),
                                  [](const Site& s, uint32_t p) { return s.position < p; });
    if (first == sites_.end() || first->position >= uint32_t(end)) continue;
    // Bases beyond the far end of a short fragment are adapter, not sample.
    clipToFragment(*read, &begin, &end);
    if (begin >= end) continue;
    const char* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    const bool lowMapq = read->mapq < owner_.min_map_qual;
    CigarWalker w;
    CigarWalker::init(*read, w, begin, end, kCigarKindMatch | kCigarKindDeletion);
    auto site = first;
    while (CigarWalker::next(*read, w)) {
      while (site != sites_.end() && site->position < uint32_t(w.refBegin)) ++site;
      for (; site != sites_.end() && site->position < uint32_t(w.refEnd); ++site) {
        PileupRecord& r = (*records)[site->record];
        // Low-mapping-quality reads, deletions over the site and reads without bases count as
        // skipped, which filterByDepth leaves out of depth.
        if (lowMapq || w.kind == kCigarKindDeletion || !bases) {
          ++r.skipped_count;
          continue;
        }
        // Within a match block the query offset grows with the reference: a block at reference
        // 1000 and query 20 reads site 1003 at query 23.
        const int32_t q = w.queryBegin + int32_t(site->position - uint32_t(w.refBegin));
        // A low-quality base is not counted anywhere, and N counts as no allele.
        if (quals[q] < owner_.min_base_qual) continue;
        const char base = bases[q];
        if (base == site->ref) ++r.ref_count;
        else if (base == site->alt) ++r.alt_count;
        else if (base != 'N') ++r.other_alt_count;
      }
    }
  }
}

// ---- Algorithm ------------------------------------------------------------------

ContaminationModel::ContaminationModel(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] output_contamination.tsv\n\n"))
    return;
  parseOptions(argc, argv);
  outputPath = artifactOutputAndInputs(*this, argc, argv, tumor_sample);
  if (vcfPath.empty()) throw InvalidArgument(name + ": Germline population vcf (--vcf or -v) is required.");
  if (!(min_af < max_af))
    throw InvalidArgument(
        ERROR_MESSAGE("%s: max_af %g has to be larger than min_af %g\n", name.c_str(), max_af, min_af));
  for (const ReadGroupInfo& rg : ctx.reads->header->readGroups) {
    if (!rg.sample) continue;
    if (tumor_sample == rg.sample) tumorSampleIndex = rg.sampleIndex;
    if (!normal_sample.empty() && normal_sample == rg.sample) normalSampleIndex = rg.sampleIndex;
  }
  if (tumorSampleIndex < 0) throw InvalidArgument(name + ": Tumor sample name not found: " + tumor_sample + ".");
  if (!normal_sample.empty() && normalSampleIndex < 0)
    throw InvalidArgument(name + ": Normal sample name not found: " + normal_sample + ".");
  // The tables are written only by finish(), whole; their folders are
  // checked now so that a bad path fails before the reads are counted.
  for (const std::string* path : {&tumorPileupPath, &normalPileupPath, &tumorSegmentsPath, &outputPath})
    if (!path->empty()) checkOutputFolder(*path);
  population = std::make_unique<VCFCache>(vcfPath.c_str());
  population->readHeader(populationHeader);
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  ctx.reference->getContigs(contigs, contigIndex);
  // The population VCF's contigs must agree with the reference, and its header must declare AF,
  // which exec reads from each record.
  if (!population->checkHeaderContigs(populationHeader, contigs, contigIndex, false))
    throw InvalidArgument(name + ": contigs in vcf " + vcfPath + " are not compatible with the reference");
  const char *number = nullptr, *type = nullptr, *description = nullptr;
  if (!populationHeader.getInfo("AF", number, type, description))
    throw InvalidArgument(name + ": Population VCF file  " + vcfPath + " does not contain AF INFO field.");
}

ContaminationModel::~ContaminationModel() = default;

void ContaminationModel::parseOptions(int32_t argc, char** argv) {
  OptionParser parser;
  parser.addTable(kOptions);
  int longIndex = 0;
  // optind is reset so getopt scans argv from its first argument even after an earlier parse.
  optind = 1;
  for (int32_t c; (c = parser.getopt(argc, argv, &longIndex)) != -1;) {
    if (c == 'v') {
      vcfPath = optarg;
      continue;
    }
    if (c != 0) throw InvalidArgument(name + ": unknown option");
    const std::string opt = kOptions[longIndex].name;
    const char* o = kOptions[longIndex].name;
    const char* v = optarg;
    if (opt == "read_flag_mask" && !v)
      throw InvalidArgument(ERROR_MESSAGE("%s: option --%s needs a value attached with '='", name.c_str(), o));
    if (opt == "min_base_qual") min_base_qual = artifactIntOption(name, o, v, 0, 255);
    else if (opt == "min_map_qual") min_map_qual = artifactIntOption(name, o, v, 0, 255);
    else if (opt == "vcf") vcfPath = v;
    else if (opt == "min_af") min_af = artifactRealOption(name, o, v, 0, 1);
    else if (opt == "max_af") max_af = artifactRealOption(name, o, v, 0, 1);
    else if (opt == "tumor_sample") tumor_sample = v;
    else if (opt == "normal_sample") normal_sample = v;
    else if (opt == "min_depth") min_depth = artifactIntOption(name, o, v, 0, INT32_MAX);
    else if (opt == "tumor_pileup") tumorPileupPath = v;
    else if (opt == "normal_pileup") normalPileupPath = v;
    else if (opt == "tumor_segments") tumorSegmentsPath = v;
    else if (opt == "read_flag_mask") read_flag_mask = parseReadFlagMask(read_flag_mask, v, kFixedReadFlagMask);
  }
}

Algo::Engine* ContaminationModel::createEngine(const AlgoContext& walkerContext) {
  return new Engine(walkerContext, *this);
}

void ContaminationModel::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (!r) return;
  // Records are appended in merge order, and segmentation and site matching walk them by contig
  // and ascending position, so they depend on that order.
  tumorRecords.insert(tumorRecords.end(), r->tumor.begin(), r->tumor.end());
  normalRecords.insert(normalRecords.end(), r->normal.begin(), r->normal.end());
}

void ContaminationModel::filterByDepth(std::vector<PileupRecord>& records) const {
  filterByDepth(records, min_depth, lowerDepthFactor, upperDepthFactor);
}

void ContaminationModel::filterByDepth(std::vector<PileupRecord>& records, int32_t min_depth,
                                       double lowerDepthFactor, double upperDepthFactor) {
  std::vector<int32_t> depths;
  for (PileupRecord& r : records) {
    r.depth = r.ref_count + r.alt_count + r.other_alt_count;
    if (r.depth > min_depth) depths.push_back(r.depth);
  }
  if (depths.empty()) {
    records.clear();
    return;
  }
  double sum = 0;
  for (int32_t d : depths) sum += d;
  const double mean = sum / double(depths.size());
  std::sort(depths.begin(), depths.end());
  const size_t n = depths.size();
  const double median = n % 2 ? depths[n / 2] : (depths[n / 2 - 1] + depths[n / 2]) / 2.0;
  const double lower = std::max(lowerDepthFactor * median, double(min_depth));
  const double upper = upperDepthFactor * mean;
  // Example: depths {10, 40, 50, 60, 400} above min_depth have median 50 and mean 112, so a record
  // stays when its depth is above max(50 × lowerDepthFactor, min_depth) and below 112 ×
  // upperDepthFactor; with no depth above min_depth the list is cleared.
  std::erase_if(records, [&](const PileupRecord& r) { return !(lower < r.depth && r.depth < upper); });
}

void ContaminationModel::finish() {
  // The pileup tables are written before filterByDepth, so they list every collected site before
  // depth is set or any record dropped.
  if (!tumorPileupPath.empty())
    writeStagedTable(tumorPileupPath, name,
                     [&](FILE* f) { contamination::writePileupTable(f, tumor_sample, tumorRecords); });
  if (!normal_sample.empty() && !normalPileupPath.empty())
    writeStagedTable(normalPileupPath, name,
                     [&](FILE* f) { contamination::writePileupTable(f, normal_sample, normalRecords); });
  filterByDepth(tumorRecords);
  filterByDepth(normalRecords);
  Contamination tumor(tumorRecords);
  tumor.fit();
  double contamination = 0, error = 1;
  if (!normal_sample.empty()) {
    Contamination normal(normalRecords);
    normal.fit();
    // With a normal, the normal's fit picks the homozygous sites and the tumour's records supply
    // the counts and error rate; without one the tumour does both.
    normal.estimate(tumor);
    contamination = normal.contamination;
    error = normal.error;
  } else {
    tumor.estimate(tumor);
    contamination = tumor.contamination;
    error = tumor.error;
  }
  if (!tumorSegmentsPath.empty())
    writeStagedTable(tumorSegmentsPath, name, [&](FILE* f) {
      contamination::writeSegmentTable(f, tumor_sample, tumor.segmenter.groups, tumor.minorAlleleFractions);
    });
  writeStagedTable(outputPath, name,
                   [&](FILE* f) { contamination::writeContaminationTable(f, tumor_sample, contamination, error); });
}
