/*
 * Estimates contamination for each category, which is a sample, a read group or the whole run
 * (META). It uses positions that are single-base population sites and where the genotype VCF is
 * homozygous for the ALT allele. For each step, an engine loads both VCFs, builds these loci,
 * piles up read bases at them, and turns each category's pileup into a log-likelihood curve over a
 * grid of contamination fractions. It can also write base-report lines to a temporary file of its
 * own. merge appends those files to the base report and gathers the site records and counters.
 * finish trims sites, sums the curves, reports the most likely fraction with a 95% interval, and
 * sets an exit status telling which stage found no sites.
 */
#include "algo/onco/ContEst.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/OptionParser.h"
#include "algo/onco/TNsnvEngine.h"
#include "algo/onco/TextOutput.h"
#include "base/error.h"
#include "base/logging.h"
#include "base/textutil.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

TemplateAlgoBuilder<ContaminationAssessment> contEstBuilder("ContaminationAssessment");
Logger logger("ContaminationAssessment");

// Options are matched by name in the constructor, not by row index; beta_thresh and trim_thresh
// set the same field.
const OptionSpec kOptions[] = {
    {"type", 1, 0, "Estimate type SAMPLE,READGROUP or META (default: META)"},
    {"min_base_qual", 1, 0, "Min base qual (default: 20)"},
    {"min_map_qual", 1, 0, "Min mapping qual (default: 20)"},
    {"trim_frac", 1, 0, "Most fraction of sites should be trimmed (default: 0.01)"},
    {"beta_thresh", 1, 0, nullptr},
    {"trim_thresh", 1, 0, "Threshold for p(f>=0.5) to trim (default: 0.95)"},
    {"precision", 1, 0, "Estimation precision on percent (default: 0.1)"},
    {"min_basecount", 1, 0, "Minimal base count in a lane/sample (default: 500)"},
    {"population", 1, 0, "Select the population name (default: CEU)"},
    {"trim_interval", 1, 0, nullptr},
    {"min_depth", 1, 0, nullptr},
    {"min_genotype_depth", 1, 0, nullptr},
    {"min_genotype_ratio", 1, 0, nullptr},
    {"min_ug_likelihood", 1, 0, nullptr},
    {"pop_vcf", 1, 0, "Population vcf"},
    {"genotype_vcf", 1, 0, "Genotype vcf for input samples"},
    {"base_report", 1, 0, "Base report file name"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The finest grid accepted: a million points, eight megabytes per site and
// category, already far past any depth's resolution.
constexpr double kFinestPrecision = 1e-4;

constexpr char kLetters[] = "ACGT";

// Lowercase letters, N and any other character give 4, which the pileup keeps but never counts as
// a usable base.
int baseIndexOf(char c) { return c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : 4; }

}  // namespace

// Precision is in percent. 0.1 gives ceil(1000) + 1 = 1001 grid points, and 0.3 gives ceil(333.3)
// + 1 = 335. NaN fails the first test because the comparison is false, and infinity is caught by
// isfinite.
int32_t contaminationGridSize(double precision) {
  if (!(precision >= kFinestPrecision) || !std::isfinite(precision))
    throw InvalidArgument(ERROR_MESSAGE("ContaminationAssessment: invalid precision %g (at least %g percent)",
                                        precision, kFinestPrecision));
  return int32_t(std::ceil(100.0 / precision)) + 1;
}

// bins[j] ends as the log-likelihood of the selected bases when a share c = 1 - j/n of them comes
// from the population mix and the rest from a sample homozygous for the minor allele. So j = 0
// means full contamination, and larger j means less. Bases equal to neither allele are skipped.
// The counters keep their names: basesMatching counts minor bases and basesMismatching counts
// major ones.
std::unique_ptr<ContaminationData> evaluateContaminationSite(const std::vector<char>& bases,
                                                             const std::vector<uint8_t>& quals, char major,
                                                             char minor, double maf, int32_t n) {
  auto d = std::make_unique<ContaminationData>();
  d->bins.assign(size_t(n), 0.0);
  // A base's grid row depends only on its allele (minor or major) and its
  // quality, and a site holds a few dozen such pairs against n logarithms
  // per base: each row is computed once and added base by base, in pileup
  // order, so the sums are the ones a row per base would give.
  std::vector<double> rows;
  // Indexed by allele (0 minor, 1 major) and quality byte; -1 means the row for that pair is not
  // computed yet.
  int32_t rowOf[2][256];
  std::fill(&rowOf[0][0], &rowOf[0][0] + 2 * 256, -1);
  for (size_t i = 0; i < bases.size(); ++i) {
    int32_t allele;
    if (bases[i] == minor) {
      allele = 0;
      ++d->basesMatching;
    } else if (bases[i] == major) {
      allele = 1;
      ++d->basesMismatching;
    } else {
      continue;
    }
    int32_t& row = rowOf[allele][quals[i]];
    if (row < 0) {
      // e is the error chance of the Phred quality: 20 gives 0.01 and 30 gives 0.001.
      const double e = std::pow(10.0, -quals[i] / 10.0);
      // x is the chance of the base if the read comes from a person drawn from the population
      // (minor with frequency maf, and an error spread over the three other letters). y is its
      // chance if the read comes from a sample homozygous for the minor allele.
      const double x = allele == 0 ? maf * (1 - e) + (1 - maf) * e / 3 : (1 - maf) * (1 - e) + maf * e / 3;
      const double y = allele == 0 ? 1 - e : e / 3;
      // The new row's number is the count of rows already stored: the third distinct pair gets row
      // 2, which starts at offset 2n.
      row = int32_t(rows.size() / size_t(n));
      for (int32_t j = 0; j < n; ++j) {
        const double c = 1 - double(j) / n;
        rows.push_back(std::log(c * x + (1 - c) * y));
      }
    }
    // The pointer is taken after any push_back, since appending a row may move the buffer.
    const double* add = rows.data() + size_t(row) * size_t(n);
    double* bins = d->bins.data();
    for (int32_t j = 0; j < n; ++j) bins[j] += add[j];
  }
  // Upper tail at 0.5 of the mismatch fraction's posterior under a flat prior.
  d->p = boost::math::ibetac(double(d->basesMismatching + 1), double(d->basesMatching + 1), 0.5);
  return d;
}

// The records are reordered in place, by p from high to low; the sort is stable, so sites with
// equal p keep their order.
ContaminationEstimate estimateContamination(std::vector<std::unique_ptr<ContaminationData>>& records, int32_t n,
                                            double trimFrac, double trimThresh) {
  ContaminationEstimate out;
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a->p > b->p; });
  // At most k = floor(sites × trimFrac) sites are trimmed, and only the leading ones with p at or
  // above trimThresh. With 250 sites and 0.01, k is 2; with fewer than 100 sites, k is 0 and
  // nothing is trimmed.
  const int64_t k = int64_t(double(records.size()) * trimFrac);
  size_t first = 0;
  while (k > 0 && first < records.size() && int64_t(first) < k && records[first]->p >= trimThresh) ++first;
  std::vector<double> sum(size_t(n), 0.0);
  for (size_t r = first; r < records.size(); ++r)
    for (int32_t j = 0; j < n; ++j) sum[size_t(j)] += records[r]->bins[size_t(j)];
  out.sites = int32_t(records.size() - first);
  // Every site trimmed: the flat sum would read as full contamination.
  if (out.sites == 0) return out;
  // m is the most likely grid point; on ties the lowest index, that is the highest contamination,
  // wins.
  const int32_t m = int32_t(std::max_element(sum.begin(), sum.end()) - sum.begin());
  std::vector<double> prob(static_cast<size_t>(n));
  double total = 0;
  // The maximum is subtracted before exp, so the largest term is exactly 1 and sums of many
  // logarithms neither overflow nor all underflow to 0.
  for (int32_t j = 0; j < n; ++j) total += prob[size_t(j)] = std::exp(sum[size_t(j)] - sum[size_t(m)]);
  for (double& v : prob) v /= total;
  int32_t lo = m, hi = m;
  double mass = prob[size_t(m)];
  // When one point already holds 95% of the mass, a neighbour is still added so the interval spans
  // two grid points.
  if (mass >= 0.95) {
    if (m > 0) lo = m - 1;
    else hi = 1;
  }
  // The interval grows one point at a time toward the more probable neighbour, and only rightward
  // once the left edge is reached. Reaching both edges without 0.95 throws.
  while (mass < 0.95) {
    if (lo == 0) {
      if (hi == n - 1) throw RuntimeError("error in compute contanmination error bar");
      mass += prob[size_t(++hi)];
    } else if (hi == n - 1 || prob[size_t(lo)] >= prob[size_t(hi)]) {
      mass += prob[size_t(--lo)];
    } else {
      mass += prob[size_t(++hi)];
    }
  }
  const double step = 100.0 / n;
  out.ok = true;
  // Index j stands for 100·(n - j)/n percent. With n = 1001 and m = 991 that is 10·100/1001, about
  // 0.999. The low end comes from hi, because a higher index means less contamination.
  out.contamination = (n - m) * step;
  out.low = (n - hi) * step;
  out.high = (n - lo) * step;
  return out;
}

// Looks for the population name followed by exactly one character and then '{'; matches with
// another gap are passed over and the search goes on after that brace. The first allele is the
// letter after '{', its frequency follows the '=' before the comma, and the second allele is the
// letter after the comma. For "CEU={A=0.3,G=0.7}", f is 0.3, so the major allele is G, the minor
// is A and maf is 0.3. With f above 0.5 the roles swap and maf becomes 1 - f, so maf never exceeds
// 0.5.
bool parsePopulationAlleles(const char* info, const std::string& population, char* major, char* minor, double* maf) {
  const char* from = info;
  const char* brace = nullptr;
  for (;;) {
    const char* at = std::strstr(from, population.c_str());
    if (!at) return false;
    brace = std::strchr(at + population.size(), '{');
    if (!brace) return false;
    if (brace - (at + population.size()) == 1) break;
    from = brace + 1;
  }
  const char* close = std::strchr(brace, '}');
  const char* comma = std::strchr(brace, ',');
  if (!close || !comma) return false;
  const char* eq = std::strchr(brace, '=');
  if (!eq || eq > comma) return false;
  const char first = brace[1], second = comma[1];
  const double f = std::atof(eq + 1);
  if (f > 0.5) {
    *major = first;
    *minor = second;
    *maf = 1 - f;
  } else {
    *major = second;
    *minor = first;
    *maf = f;
  }
  return true;
}

// samples holds the sample columns as one tab-separated text, and column picks one of them. Only a
// GT value of exactly "1/1" counts; a missing GT key, column or value gives false.
bool isHomVarGenotype(const char* format, const char* samples, int32_t column) {
  std::vector<std::string> keys, columns, values;
  splitAtSeparator(format, ":", keys);
  auto gt = std::find(keys.begin(), keys.end(), "GT");
  if (gt == keys.end()) return false;
  const size_t g = size_t(gt - keys.begin());
  splitAtSeparator(samples, "\t", columns);
  if (size_t(column) >= columns.size()) return false;
  splitAtSeparator(columns[size_t(column)], ":", values);
  return values.size() > g && values[g] == "1/1";
}

// ------------------------------------------------------------- engine

class ContaminationAssessment::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, ContaminationAssessment* algo)
      : Algo::Engine(ctx, algo),
        ca_(algo),
        pop_(*algo->popCache),
        geno_(*algo->genotypeCache),
        popScan_(*algo->popCache),
        genoScan_(*algo->genotypeCache) {}
  // The part file is still open here only if done was never reached for the current shard.
  ~Engine() override {
    if (part_) std::fclose(part_);
  }

  void begin() override;
  void exec(int32_t start, int32_t end) override;
  bool wantedLoci(int32_t from, int32_t to, std::vector<int32_t>& loci) override;

  Algo::Result* done() override;

 private:
  // hom has one entry per distinctColumns entry, in that sorted order; genotypeAllele is the first
  // character of the genotype line's ALT.
  struct Locus {
    int32_t position;
    char major, minor, genotypeAllele;
    double maf;
    std::vector<char> hom;  // per distinct genotype column
  };
  // base is 0–3 for A, C, G, T and 4 for anything else; usable requires both the base-quality and
  // mapping-quality thresholds.
  struct Entry {
    const Read* read;
    uint8_t base;
    uint8_t qual;
    bool usable;
  };
  struct PopSite {
    char major = 0, minor = 0;
    double maf = 0;
    bool set = false;
  };

  ContaminationAssessment* ca_;
  VCFCache pop_, geno_;
  VCFCache popScan_, genoScan_;  // for wantedLoci, ahead of the steps
  FILE* part_ = nullptr;
  std::unique_ptr<Result> result_;
  std::vector<Read*> reads_;  // the step's reads, kept for its capacity
  std::vector<const VCFCache::Event*> events_;
  std::string ref_;
  std::vector<Locus> loci_;
  std::vector<PopSite> sites_;    // per position of the step
  std::vector<int32_t> locusAt_;  // per position of the step: index into loci_ or -1
  std::vector<std::vector<Entry>> pileups_;
};

// Every shard gets a fresh result with one site list per category, and a temporary part file of
// its own when a base report is asked for.
void ContaminationAssessment::Engine::begin() {
  Algo::Engine::begin();
  pop_.setContig(ctx->shard.contig);
  geno_.setContig(ctx->shard.contig);
  result_ = std::make_unique<Result>();
  result_->siteLists.resize(ca_->categoryNames.size());
  if (!ca_->base_report.empty()) {
    result_->partFile = tempfile(ca_->base_report, 0);
    part_ = openForWriting(result_->partFile, "w");
    if (!part_)
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s: %s\n", algo->name.c_str(),
                                       result_->partFile.c_str(), std::strerror(errno)));
  }
}

Algo::Result* ContaminationAssessment::Engine::done() {
  if (part_) {
    // Bitwise or, so fclose runs even when ferror already reports a failure.
    const bool failed = std::ferror(part_) | std::fclose(part_);
    part_ = nullptr;
    if (failed)
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to close file %s: %s\n", algo->name.c_str(),
                                       result_->partFile.c_str(), std::strerror(errno)));
  }
  // Ownership passes to the caller, which hands the result to merge.
  return result_.release();
}

// Only reads covering a site that is both a one-base population site and a
// one-base genotype site homozygous in some judged column ever reach a
// pileup; every such position is named (the allele text is not parsed, so
// a few named positions may end up unused).
bool ContaminationAssessment::Engine::wantedLoci(int32_t from, int32_t to, std::vector<int32_t>& loci) {
  const ContaminationAssessment& ca = *ca_;
  popScan_.setContig(ctx->shard.contig);
  genoScan_.setContig(ctx->shard.contig);
  // In pieces, so that a dense population file is never held whole.
  constexpr int32_t kPiece = 1 << 16;
  std::vector<int32_t> popSites;
  // Piece ends are computed in 64 bits, so a range ending near INT32_MAX cannot overflow.
  for (int32_t at = from; at < to; at = int32_t(std::min<int64_t>(int64_t(at) + kPiece, to))) {
    const int32_t pieceEnd = int32_t(std::min<int64_t>(int64_t(at) + kPiece, to));
    popSites.clear();
    events_.clear();
    popScan_.load(uint32_t(at), uint32_t(pieceEnd));
    popScan_.get(uint32_t(at), uint32_t(pieceEnd), events_);
    for (const VCFCache::Event* e : events_) {
      // The cache may return events outside the piece; only those inside are used, so no position
      // is named twice from two pieces.
      if (e->pos < uint32_t(at) || e->pos >= uint32_t(pieceEnd)) continue;
      if (std::strlen(e->column(3)) == 1 && std::strlen(e->column(4)) == 1) popSites.push_back(int32_t(e->pos));
    }
    // A piece without single-base population sites skips the genotype scan.
    if (popSites.empty()) continue;
    std::sort(popSites.begin(), popSites.end());
    events_.clear();
    genoScan_.load(uint32_t(at), uint32_t(pieceEnd));
    genoScan_.get(uint32_t(at), uint32_t(pieceEnd), events_);
    for (const VCFCache::Event* e : events_) {
      if (e->pos < uint32_t(at) || e->pos >= uint32_t(pieceEnd)) continue;
      if (std::strlen(e->column(3)) != 1 || std::strlen(e->column(4)) != 1) continue;
      if (!std::binary_search(popSites.begin(), popSites.end(), int32_t(e->pos))) continue;
      bool any = false;
      for (int32_t column : ca.distinctColumns) any = any || isHomVarGenotype(e->column(8), e->column(9), column);
      if (any) loci.push_back(int32_t(e->pos));
    }
  }
  // Genotype lines may come unsorted or repeat a position, so the list is sorted and duplicates
  // are removed.
  std::sort(loci.begin(), loci.end());
  loci.erase(std::unique(loci.begin(), loci.end()), loci.end());
  return true;
}

void ContaminationAssessment::Engine::exec(int32_t start, int32_t end) {
  lo = end;
  if (end <= start) return;
  const ContaminationAssessment& ca = *ca_;
  const size_t n = size_t(end - start);
  // Positions the reference does not fill stay 'N'; the returned length is not used.
  ref_.assign(n, 'N');
  // A reference that cannot be read throws, naming the FASTA.
  (void)ctx->reference->getSequence(ctx->shard.contig, uint32_t(start), uint32_t(end), ref_.data());
  reads_.clear();
  ctx->reads->forEachRead(uint32_t(start), uint32_t(end), int32_t(ca.read_flag_mask),
                          [this](Read* r) { reads_.push_back(r); });
  // The sites are counted whether or not reads cover them (the walker may
  // have skipped every read of a step that covers no usable site): the
  // statuses tell a run without population or homozygous sites from one
  // without reads at them.

  std::vector<PopSite>& pop = sites_;
  pop.assign(n, PopSite());
  pop_.load(uint32_t(start), uint32_t(end));
  events_.clear();
  pop_.get(uint32_t(start), uint32_t(end), events_);
  for (const VCFCache::Event* e : events_) {
    if (e->pos < uint32_t(start) || e->pos >= uint32_t(end)) continue;
    if (std::strlen(e->column(3)) != 1 || std::strlen(e->column(4)) != 1) continue;
    PopSite& s = pop[e->pos - uint32_t(start)];
    // A site whose INFO text lacks the chosen population keeps set false and cannot become a
    // locus.
    if (!parsePopulationAlleles(e->column(7), ca.population, &s.major, &s.minor, &s.maf)) continue;
    s.set = true;
    // Counted per qualifying record, so two lines at one position count twice.
    ++result_->populationSites;
  }
  loci_.clear();
  locusAt_.assign(n, -1);
  geno_.load(uint32_t(start), uint32_t(end));
  events_.clear();
  geno_.get(uint32_t(start), uint32_t(end), events_);
  for (const VCFCache::Event* e : events_) {
    if (e->pos < uint32_t(start) || e->pos >= uint32_t(end)) continue;
    const size_t i = e->pos - uint32_t(start);
    // A genotype line is used only at a parsed population site, and only if it is single-base too.
    if (!pop[i].set || std::strlen(e->column(3)) != 1 || std::strlen(e->column(4)) != 1) continue;
    std::vector<char> hom(ca.distinctColumns.size());
    bool any = false;
    for (size_t c = 0; c < hom.size(); ++c) {
      hom[c] = isHomVarGenotype(e->column(8), e->column(9), ca.distinctColumns[c]);
      any = any || hom[c];
    }
    if (!any) continue;
    ++result_->homSites;
    Locus l{int32_t(e->pos), pop[i].major, pop[i].minor, e->column(4)[0], pop[i].maf, std::move(hom)};
    // A second qualifying genotype line at the same position replaces the first locus, although
    // homSites has counted both.
    if (locusAt_[i] >= 0) {
      loci_[size_t(locusAt_[i])] = std::move(l);
    } else {
      locusAt_[i] = int32_t(loci_.size());
      loci_.push_back(std::move(l));
    }
  }
  // This return comes after the counting, so the three status counters stay correct for steps with
  // no reads or no loci.
  if (loci_.empty() || reads_.empty()) return;
  // Records of a second genotype line at a position replace the first, so
  // loci stay in position order only after sorting.
  std::vector<size_t> order(loci_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return loci_[a].position < loci_[b].position; });
  std::vector<Locus> sorted;
  for (size_t i : order) sorted.push_back(std::move(loci_[i]));
  loci_ = std::move(sorted);
  // resize keeps earlier pileups' capacity; clear empties them without freeing it.
  pileups_.resize(loci_.size());
  for (auto& p : pileups_) p.clear();

  // Loci are sparse (a few per thousand bases), so a read or a CIGAR piece
  // is first asked for the loci it spans, and only a read holding one has
  // its bases decoded; the rest cost no per-base work.
  const auto firstLocusFrom = [this](size_t from, int32_t position) {
    return size_t(std::lower_bound(loci_.begin() + std::ptrdiff_t(from), loci_.end(), position,
                                   [](const Locus& l, int32_t p) { return l.position < p; }) -
                  loci_.begin());
  };
  for (Read* r : reads_) {
    int32_t b = start, e = end;
    clipToFragment(*r, &b, &e);
    if (b >= e) continue;
    // The first locus at or after the read's clipped start; a read that reaches no locus is
    // skipped before its bases are decoded.
    size_t li = firstLocusFrom(0, b);
    if (li == loci_.size() || loci_[li].position >= e) continue;
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    if (!bases) continue;
    const bool mapqOk = r->mapq >= ca.min_map_qual;
    CigarWalker w;
    CigarWalker::init(*r, w, b, e, kCigarKindMatch);
    while (li < loci_.size() && CigarWalker::next(*r, w)) {
      // Match pieces come in reference order, so li only moves forward, and each locus is met at
      // most once per read.
      li = firstLocusFrom(li, w.refBegin);
      for (; li < loci_.size() && loci_[li].position < w.refEnd; ++li) {
        // Query offset of the locus within the piece: a piece at reference 1000 and query 40 puts
        // locus 1003 at query 43.
        const int32_t q = w.queryBegin + (loci_[li].position - w.refBegin);
        pileups_[li].push_back({r, uint8_t(baseIndexOf(bases[q])), quals[q], quals[q] >= ca.min_base_qual && mapqOk});
      }
    }
  }

  std::vector<char> selBases;
  std::vector<uint8_t> selQuals;
  for (size_t li = 0; li < loci_.size(); ++li) {
    const Locus& l = loci_[li];
    const auto& pile = pileups_[li];
    if (pile.empty()) continue;
    for (size_t c = 0; c < ca.categoryNames.size(); ++c) {
      // Only categories whose own genotype is homozygous for the ALT here.
      const size_t column = size_t(std::lower_bound(ca.distinctColumns.begin(), ca.distinctColumns.end(),
                                                    ca.genotypeColumn[c]) -
                                   ca.distinctColumns.begin());
      if (!l.hom[column]) continue;
      selBases.clear();
      selQuals.clear();
      int32_t counts[4] = {};
      for (const Entry& en : pile) {
        if (!en.usable || en.base > 3 || !ca.inCategory(*en.read, int32_t(c))) continue;
        selBases.push_back(kLetters[en.base]);
        selQuals.push_back(en.qual);
        ++counts[en.base];
      }
      // min_depth counts only the category's usable A/C/G/T bases.
      if (int32_t(selBases.size()) < ca.min_depth) continue;
      // Counted before the minor-allele check, so a covered site whose ALT is not the population
      // minor still counts for the status, but yields no record.
      ++result_->coveredSites;
      // Only sites where the genotype is homozygous for the population's minor allele enter the
      // estimate.
      if (l.genotypeAllele != l.minor) continue;
      if (part_ || (ca.dbglevel & 1)) {
        char line[1024];
        const int majorIndex = baseIndexOf(l.major), minorIndex = baseIndexOf(l.minor);
        // position + 1 gives a 1-based position in the report. Major or minor letters outside ACGT
        // report a count of 0.
        std::snprintf(line, sizeof line, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%d\t%d\t%d\t%d\t%d\t%d\n",
                      ca.categoryNames[c].c_str(), ctx->shard.contig, l.position + 1,
                      ref_[size_t(l.position - start)], l.major, l.minor, l.minor, l.minor, l.maf,
                      majorIndex < 4 ? counts[majorIndex] : 0, minorIndex < 4 ? counts[minorIndex] : 0, counts[0],
                      counts[1], counts[2], counts[3]);
        if (ca.dbglevel & 1) std::fputs(line, stderr);
        if (part_) std::fputs(line, part_);
      }
      auto d = evaluateContaminationSite(selBases, selQuals, l.major, l.minor, l.maf, ca.gridSize);
      d->contig = ctx->shard.contig;
      d->position = l.position;
      result_->siteLists[c].push_back(std::move(d));
    }
  }
}

// ------------------------------------------------------------- algorithm

ContaminationAssessment::ContaminationAssessment(const AlgoContext& ctx, int32_t argc, char** argv)
    : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] output.txt\n\n"))
    return;
  const char* flagMaskText = nullptr;
  int longIndex = 0;
  for (int32_t c; (c = parser.getopt(argc, argv, &longIndex)) != -1;) {
    if (c != 0) throw InvalidArgument(name + ": unknown option ");
    const std::string opt = kOptions[longIndex].name;
    const char* v = optarg;
    const char* o = opt.c_str();
    if (opt == "type") {
      if (std::strcmp(v, "SAMPLE") == 0) type = kSample;
      else if (std::strcmp(v, "READGROUP") == 0) type = kReadGroup;
      else if (std::strcmp(v, "META") == 0) type = kMeta;
      else throw InvalidArgument(name + ": invalid type (must be SAMPLE, READGROUP or META) " + v);
    } else if (opt == "min_base_qual") min_base_qual = intOptionValue(name, o, v);
    else if (opt == "min_map_qual") min_map_qual = intOptionValue(name, o, v);
    else if (opt == "trim_frac") trim_frac = realOptionValue(name, o, v);
    else if (opt == "beta_thresh" || opt == "trim_thresh") trim_thresh = realOptionValue(name, o, v);
    else if (opt == "precision") {
      precision = realOptionValue(name, o, v);
      gridSize = contaminationGridSize(precision);
    } else if (opt == "min_basecount") min_basecount = intOptionValue(name, o, v);
    else if (opt == "population") population = v;
    else if (opt == "trim_interval") trim_interval = intOptionValue(name, o, v);
    else if (opt == "min_depth") min_depth = intOptionValue(name, o, v);
    else if (opt == "min_genotype_depth") min_genotype_depth = intOptionValue(name, o, v);
    else if (opt == "min_genotype_ratio") min_genotype_ratio = realOptionValue(name, o, v);
    else if (opt == "min_ug_likelihood") min_ug_likelihood = realOptionValue(name, o, v);
    else if (opt == "pop_vcf") pop_vcf = v;
    else if (opt == "genotype_vcf") genotype_vcf = v;
    else if (opt == "base_report") base_report = v;
    else if (opt == "read_flag_mask") flagMaskText = v;
  }
  // Parsed after the loop, so the mask does not depend on where the option stood among the others.
  if (flagMaskText) read_flag_mask = parseReadFlagMask(read_flag_mask, flagMaskText, kFixedReadFlagMask);
  // Computed again here so that the default precision also gets its grid size.
  gridSize = contaminationGridSize(precision);
  if (optind >= argc) throw InvalidArgument(name + ": missing output file");
  if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  // A missing reference is reported together with missing reads when both are absent.
  if (!ctx.reference)
    throw InvalidArgument(ctx.reads ? ERROR_MESSAGE("%s: Missing reference", name.c_str())
                                    : ERROR_MESSAGE("%s: Missing reference and bam input", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
  outputPath = argv[optind];
  if (outputPath.empty()) throw InvalidArgument(name + ": must provide valid output file name");
  if (pop_vcf.empty()) throw InvalidArgument(name + ": must provide population vcf name");
  if (genotype_vcf.empty()) throw InvalidArgument(name + ": must provide genotype vcf name");
  checkOutputFolder(outputPath);
  if (!base_report.empty()) checkOutputFolder(base_report);
}

ContaminationAssessment::~ContaminationAssessment() {
  if (baseReport) std::fclose(baseReport);
}

// Category numbers follow the order init fills categoryNames, so a read matches when its sample's
// or read group's index equals the number; reads without a read group match no category. In META
// mode every read matches category 0.
bool ContaminationAssessment::inCategory(const Read& read, int32_t category) const {
  switch (type) {
    case kSample: return read.readGroup && read.readGroup->sampleIndex == category;
    case kReadGroup: return read.readGroup && read.readGroup->index == category;
    default: return true;
  }
}

void ContaminationAssessment::init() {
  if (ctx->mode == kModeHelp) return;
  Algo::init();
  // Bit 1 echoes base-report lines to stderr and bit 2 echoes the result rows.
  if (const char* level = std::getenv("dbglevel")) dbglevel = std::atoi(level);
  popCache = std::make_unique<VCFCache>(pop_vcf.c_str());
  genotypeCache = std::make_unique<VCFCache>(genotype_vcf.c_str());
  const MergedBamHeader* header = ctx->reads->header;
  categoryNames.clear();
  std::vector<std::string> categorySamples;
  if (type == kSample) {
    for (const char* s : header->samples) {
      categoryNames.emplace_back(s);
      categorySamples.emplace_back(s);
    }
  } else if (type == kReadGroup) {
    for (const ReadGroupInfo& rg : header->readGroups) {
      categoryNames.emplace_back(rg.id);
      categorySamples.emplace_back(rg.sample ? rg.sample : "");
    }
  } else {
    categoryNames.emplace_back("META");
    categorySamples.emplace_back("");
  }
  // Each category is judged by its own person's genotype column when the
  // genotype VCF has one, otherwise by its first sample.
  VCFHeader genotypeHeader;
  // The genotype VCF's sample names give the column numbers used by isHomVarGenotype.
  VCFCache(*genotypeCache).readHeader(genotypeHeader);
  const std::vector<std::string>& columns = genotypeHeader.getSamples();
  genotypeColumn.clear();
  for (const std::string& s : categorySamples) {
    auto it = std::find(columns.begin(), columns.end(), s);
    // A category whose sample is empty or absent from the genotype VCF falls back to column 0.
    genotypeColumn.push_back(it == columns.end() || s.empty() ? 0 : int32_t(it - columns.begin()));
  }
  distinctColumns = genotypeColumn;
  std::sort(distinctColumns.begin(), distinctColumns.end());
  // Sorted and unique, so Locus::hom and the lower_bound lookup in exec agree on each column's
  // slot.
  distinctColumns.erase(std::unique(distinctColumns.begin(), distinctColumns.end()), distinctColumns.end());
  total = std::make_unique<Result>();
  total->siteLists.resize(categoryNames.size());
  if (!base_report.empty()) {
    baseReport = openTextOutput(name, base_report);
    std::fputs("lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
               "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n",
               baseReport);
  }
}

Algo::Engine* ContaminationAssessment::createEngine(const AlgoContext& walkerContext) {
  return new Engine(walkerContext, this);
}

void ContaminationAssessment::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  // Part files are appended as shards are merged, and each file is removed once copied.
  if (baseReport && !r->partFile.empty()) {
    FILE* in = std::fopen(r->partFile.c_str(), "r");
    if (!in)
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s: %s\n", name.c_str(), r->partFile.c_str(),
                                       std::strerror(errno)));
    char buf[16384];
    for (size_t k; (k = std::fread(buf, 1, sizeof buf, in)) > 0;) std::fwrite(buf, 1, k, baseReport);
    std::fclose(in);
    removeTempFile(r->partFile);
  }
  total->populationSites += r->populationSites;
  total->homSites += r->homSites;
  total->coveredSites += r->coveredSites;
  // Records are moved, so each site's grid is owned by total from now on.
  for (size_t c = 0; c < r->siteLists.size(); ++c)
    for (auto& d : r->siteLists[c]) total->siteLists[c].push_back(std::move(d));
}

void ContaminationAssessment::finish() {
  // total is set only by init, which help mode skips, so finish then writes nothing.
  if (!total) return;
  FILE* out = openTextOutput(name, outputPath);
  std::fputs("name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
             "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n",
             out);
  int32_t written = 0;
  // The statuses name the first stage that found nothing: 1 no population site, 2 no homozygous
  // site, 3 no covered site; 4 is set below when no category produced an estimate.
  if (total->populationSites == 0) {
    logger.warn("no valid site having variant for population %s", population.c_str());
    exitStatus_ = 1;
  } else if (total->homSites == 0) {
    logger.warn("no valid hom variant site from genotype vcf");
    exitStatus_ = 2;
  } else if (total->coveredSites == 0) {
    logger.warn("no valid site with enough read coverage");
    exitStatus_ = 3;
  } else {
    for (size_t c = 0; c < categoryNames.size(); ++c) {
      auto& records = total->siteLists[c];
      if (records.empty()) {
        logger.warn("no valid sites for category %s", categoryNames[c].c_str());
        continue;
      }
      int64_t bases = 0;
      for (const auto& d : records) bases += int64_t(d->basesMatching + d->basesMismatching);
      // Categories with too few bases in total are skipped, and their records are freed at once.
      if (bases < min_basecount) {
        logger.warn("cnt of total valid bases (%d) is smaller than %d for category %s", int32_t(bases), min_basecount,
                    categoryNames[c].c_str());
        records.clear();
        continue;
      }
      // Records are freed right after use, so at most one category's grids are summed at a time.
      const ContaminationEstimate e = estimateContamination(records, gridSize, trim_frac, trim_thresh);
      records.clear();
      if (!e.ok) {
        logger.warn("every site of category %s was trimmed; no estimate", categoryNames[c].c_str());
        continue;
      }
      char line[1024];
      // The interval width is high minus low; the population-fit column is always "n/a".
      std::snprintf(line, sizeof line, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", categoryNames[c].c_str(),
                    population.c_str(), "n/a", e.contamination, e.high - e.low, e.low, e.high, e.sites);
      std::fputs(line, out);
      if (dbglevel & 2) std::fputs(line, stderr);
      ++written;
    }
    if (written == 0) exitStatus_ = 4;
  }
  closeTextOutput(out, name, outputPath);
  if (baseReport) closeTextOutput(baseReport, name, base_report);
  // The grids and VCF caches are released once the output is written.
  total.reset();
  popCache.reset();
  genotypeCache.reset();
}
