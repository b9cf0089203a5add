// Joint genotyping of one position: the inputs' records there are merged
// into one REF and one ALT list, every sample's likelihoods and counts are
// carried over to the merged alleles, the site is called, and the record is
// written with the inputs' INFO values merged by the annotators'
// accumulators.
//
// Each input ALT gets a mark (Allele::reserved) naming its merged allele:
//    0  the input's <NON_REF>
//   -1  a spanning deletion: its "*", or, for a record that started earlier,
//       an ALT shorter than that record's REF; all of them stand for the
//       merged "*", which is then the last merged ALT
//   -2  no merged counterpart
//    k  merged ALT k (merged allele 0 is the REF)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/DUDOvover.h"
#include "base/error.h"

namespace {

// Both span marks are negative, so the `mark > 0` tests that pick merged ALTs pass over them, and
// 0 stays free for <NON_REF>.
constexpr int kSpanning = -1;
constexpr int kUnmatched = -2;

bool isNonRef(const Allele& a) { return a.length == 1 && a.bases[0] == Allele::kNonRefCode; }
bool isSpanDel(const Allele& a) { return a.length == 1 && a.bases[0] == '*'; }
bool isSymbolic(const Allele& a) { return a.length == 1 && static_cast<unsigned char>(a.bases[0]) < ' '; }
// A breakend ALT has a '.' at its start or at its end, for example ".A" or "G.".
bool isBreakend(const Allele& a) { return a.length > 0 && (a.bases[0] == '.' || a.bases[a.length - 1] == '.'); }
bool sameAllele(const Allele& a, const Allele& b) {
  return a.length == b.length && std::memcmp(a.bases, b.bases, size_t(a.length)) == 0;
}

// Equal characters at the ends of a and b, compared backwards.
int commonSuffix(const Allele& a, const Allele& b) {
  // Example: "ATT" against "AT" matches the last T, then T against A stops the scan, so the result
  // is 1; an empty allele gives 0.
  int s = 0;
  while (s < a.length && s < b.length && a.bases[a.length - 1 - s] == b.bases[b.length - 1 - s]) ++s;
  return s;
}

// False for a record that started at an earlier position and only covers this one.
bool startsAt(const SiteInput& in, int pos) { return in.event->pos == uint32_t(pos); }

bool isDot(std::string_view v) { return v.size() == 1 && v[0] == '.'; }

// The ':' keys of a record's FORMAT column.
void formatKeys(const VCFCache::Event& event, std::vector<std::string_view>& keys) {
  // The keys are views into the text that column() returns, so they are valid only as long as that
  // text is.
  keys.clear();
  if (event.columnCount < 7) return;
  const char* p = event.column(8);
  for (const char* start = p;; ++p) {
    if (*p == ':' || *p == '\0') {
      keys.emplace_back(start, size_t(p - start));
      if (*p == '\0') return;
      start = p + 1;
    }
  }
}

// Returns -1 for an absent key; callers either check for a negative index or compare field numbers
// with it, which -1 never matches.
int keyIndex(const std::vector<std::string_view>& keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return int(i);
  return -1;
}

// The first sample column of a record, null when it has none.
const char* firstSampleColumn(const VCFCache::Event& event) {
  // Column 9 is the first column after FORMAT when columns are counted from CHROM as 0.
  return event.columnCount >= 8 ? event.column(9) : nullptr;
}

// Cuts the sample column at p into its ':' fields; returns the start of the
// next column, null after the last.
const char* sampleFields(const char* p, std::vector<std::string_view>& fields) {
  // Example: "0/1:12,3\t..." gives the fields "0/1" and "12,3" and returns the start of the next
  // column; an empty column gives one empty field.
  fields.clear();
  for (const char* start = p;; ++p) {
    if (*p == ':' || *p == '\t' || *p == '\0') {
      fields.emplace_back(start, size_t(p - start));
      if (*p != ':') return *p == '\t' ? p + 1 : nullptr;
      start = p + 1;
    }
  }
}

// Entries of a GT value split at '/' and '|'; "." is one.
int gtPloidy(std::string_view gt) {
  // Examples: "0/1" and "./." give 2, "1" and "." give 1; the result is never 0, so a caller's
  // ploidy of 0 means the GT field was absent.
  int n = 1;
  for (char c : gt) n += c == '/' || c == '|';
  return n;
}

// The ',' numbers of a value, each read as atoi reads it.
void parseInts(std::string_view v, std::vector<int>& out) {
  // atoi stops at the ':' or tab that ends the field, so the view needs no terminator; "12,3"
  // gives {12, 3}, and "." or an empty field gives a single 0.
  out.clear();
  const char* p = v.data();
  const char* end = p + v.size();
  for (;;) {
    out.push_back(std::atoi(p));
    const char* comma = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
    if (!comma) return;
    p = comma + 1;
  }
}

// Among the input's spanning ALTs (1-based), the one whose homozygous
// genotype has the smallest PL; the first wins a tie.
int bestSpanning(const std::vector<int>& spanning, const std::vector<int>& pl, int ploidy) {
  // With alleles 0..k, the homozygous k genotype is the last one in VCF order, so its PL index is
  // genotypeCount(k, ploidy) - 1; for k = 2 and diploid that is 6 - 1 = 5, the 2/2 entry. spanning
  // must not be empty.
  int best = spanning[0];
  for (int k : spanning) {
    const size_t at = size_t(AlleleCount::genotypeCount(k, ploidy) - 1);
    if (pl[at] < pl[size_t(AlleleCount::genotypeCount(best, ploidy) - 1)]) best = k;
  }
  return best;
}

// Selects which of the PL, AD or SAC messages inconsistentLength throws.
enum class CountField { kPL, kAD, kSAC };

[[noreturn]] void inconsistentLength(CountField field, const VCFCache::Event& event, const std::string& sample) {
  // The contig is printed from the start of the record's line, and the stored position is shown
  // one-based.
  const char* contig = event.line;
  const unsigned pos = event.pos + 1;
  if (field == CountField::kPL)
    throw RuntimeError(ERROR_MESSAGE("Inconsistent PL length at %s:%u for sample %s\n", contig, pos, sample.c_str()));
  if (field == CountField::kAD)
    throw RuntimeError(ERROR_MESSAGE("Inconsistent AD length at %s:%u for sample %s\n", contig, pos, sample.c_str()));
  throw RuntimeError(ERROR_MESSAGE("Inconsistent SAC length at %s:%u for sample %s\n", contig, pos, sample.c_str()));
}

}  // namespace

void DUDOvover::Engine::genotypeSite(const char* contig, int pos, std::vector<SiteInput>& inputs, int refStart,
                                     int refEnd, const std::vector<char>& refBases,
                                     std::vector<const VCFCache::Event*> knownEvents) {
  // The breakend merge runs first: it leaves in each breakend ALT's reserved field the merged
  // index that unifyAlleles reads, and bndHaps runs parallel to mergedAlts.
  mergeBndHap(pos, inputs);
  Allele ref;
  bool snpPrior = false, refOnly = false;
  // Stops here only when no merged ALT exists and only variants are written.
  if (!unifyAlleles(pos, inputs, refStart, refBases, ref, snpPrior, refOnly)) return;
  // Pruning must come before remapSamples, which builds each input's allele map from the marks
  // that pruning renumbers.
  if (options->maxAltAlleles > 0 && mergedAlts.size() > size_t(options->maxAltAlleles)) pruneAlleles(inputs);
  remapSamples(inputs);

  double qual = NAN;
  // called is the number of called ALTs; 0 means nothing is written, and -1 a record written
  // without a variant call, which callSite gives only in the confident and all modes.
  const int called = callSite(contig, pos, ref, mergedAlts, genotypes, &qual, snpPrior);
  if (called == 0) return;

  // Trailing bases every written ALT shares with the REF; "*", symbolic and
  // breakend ALTs keep theirs and do not limit the trim.
  int trim = ref.length - 1;
  int realAlts = 0;
  for (size_t i = 0; i < mergedAlts.size(); ++i) {
    const Allele& a = mergedAlts[i];
    if (a.length == 0 || isSpanDel(a)) continue;
    ++realAlts;
    if (isSymbolic(a) || (i < bndHaps.size() && !bndHaps[i].empty())) continue;
    trim = std::min({trim, a.length - 1, commonSuffix(ref, a)});
  }
  // A called site left with no ALT other than "*" writes nothing.
  if (called > 0 && realAlts == 0) return;

  // addInputValues fills the record's FORMAT and INFO first, because the depth test below reads
  // the DP INFO values it writes; a variant site whose DP values sum to 0 is dropped.
  addInputValues(pos, inputs);
  if (called > 0) {
    int depth = 0;
    auto dp = record.info.find("DP");
    if (dp != record.info.end())
      for (const std::string& v : dp->second) depth += std::atoi(v.c_str());
    if (depth == 0) {
      record.clear();
      return;
    }
  }
  // Samples whose PLs sum below 0.9, which for non-negative integer PLs means all 0, are
  // uninformative at a reference-only site and lose their likelihoods: PL 0,0,0 sums to 0 > -0.09
  // and is cleared, while PL 0,3,30 sums to -3.3 and is kept. With none kept, only the all mode
  // writes the site, with a missing QUAL.
  if (refOnly && called == -1) {
    bool anyKept = false;
    for (SampleLikelihoods& g : genotypes) {
      if (g.likelihoods.empty()) continue;
      double sum = 0;
      for (double v : g.likelihoods) sum += v;
      if (sum > -0.09) g.likelihoods.clear();
      else anyKept = true;
    }
    if (!anyKept) {
      if (emitMode != kEmitAll) {
        record.clear();
        return;
      }
      qual = NAN;
    }
  }
  // When any written ALT has a breakend haplotype, BNDHAP gets one value per written ALT, empty
  // for the others, so its values line up with the ALT column.
  bool haplotypes = false;
  for (size_t i = 0; i < mergedAlts.size() && i < bndHaps.size(); ++i)
    haplotypes |= mergedAlts[i].length > 0 && !bndHaps[i].empty();
  if (haplotypes) {
    for (size_t i = 0; i < mergedAlts.size(); ++i) {
      if (mergedAlts[i].length == 0) continue;
      record.addInfo("BNDHAP", "%s", i < bndHaps.size() ? bndHaps[i].c_str() : "");
    }
  }
  // Breakend, symbolic and "*" ALTs keep their bases; for each trimmed ALT the count of REF bases
  // appended during unification, held in reserved, is set back to 0.
  ref.length -= trim;
  for (size_t i = 0; i < mergedAlts.size(); ++i) {
    Allele& a = mergedAlts[i];
    if (a.length == 0 || isSpanDel(a) || isSymbolic(a) || (i < bndHaps.size() && !bndHaps[i].empty())) continue;
    a.length -= trim;
    a.reserved = 0;
  }
  emitVariantRecord(contig, pos, ref, mergedAlts, genotypes, qual, nullptr, nullptr, nullptr, refStart, refEnd,
                    refBases, knownEvents);
}

bool DUDOvover::Engine::unifyAlleles(int pos, std::vector<SiteInput>& inputs, int refStart,
                                     const std::vector<char>& refBases, Allele& ref, bool& snpPrior,
                                     bool& refOnly) {
  // The default REF is the single reference base at pos, indexed from the window start refStart.
  ref = Allele(&refBases[size_t(pos - refStart)], 1);
  int maxRefLength = 0;
  // Only records starting at pos can lengthen the REF; a record that started earlier never does.
  for (const SiteInput& in : inputs)
    if (in.event && startsAt(in, pos)) maxRefLength = std::max(maxRefLength, in.refLength);
  // The last longest REF with a real ALT decides.  When only <NON_REF> or
  // "*" come with the longest REF, that REF is still taken: the shorter
  // inputs' ALTs are extended to its length and must be written against it.
  const SiteInput* longest = nullptr;
  for (const SiteInput& in : inputs) {
    if (!in.event || !startsAt(in, pos) || in.refLength != maxRefLength) continue;
    if (!longest) longest = &in;
    for (const Allele& a : in.alts)
      if (!isNonRef(a) && !isSpanDel(a)) ref = Allele(in.ref, in.refLength);
  }
  if (longest && ref.length < maxRefLength) ref = Allele(longest->ref, longest->refLength);

  // Extended ALTs are written into scratchBases, sized here once, so that
  // the views into it stay valid for the whole site.
  size_t extended = 0;
  // Example: the ALT "G" of an input with REF "A", beside a longest REF "ACT", needs 3 - 1 + 1 = 3
  // bytes and becomes "GCT". spanning counts the inputs' "*" ALTs and, for records that started
  // earlier, ALTs shorter than their REF; any count above 0 appends one merged "*".
  int spanning = 0;
  for (const SiteInput& in : inputs) {
    if (!in.event) continue;
    for (const Allele& a : in.alts) {
      if (isNonRef(a)) continue;
      if (!startsAt(in, pos)) spanning += a.length < in.refLength;
      else if (isSpanDel(a)) ++spanning;
      else if (in.refLength < maxRefLength) extended += size_t(maxRefLength - in.refLength + a.length);
    }
  }
  scratchBases.resize(extended);
  size_t used = 0;

  for (SiteInput& in : inputs) {
    if (!in.event) continue;
    for (Allele& a : in.alts) {
      if (isNonRef(a)) {
        a.reserved = 0;
      } else if (!startsAt(in, pos)) {
        // A covering record's ALT at least as long as its REF, such as an insertion or a
        // substitution, has no allele at this position and is marked unmatched.
        a.reserved = a.length < in.refLength ? kSpanning : kUnmatched;
      } else if (isSpanDel(a)) {
        a.reserved = kSpanning;
      } else if (isBreakend(a)) {
        // Placed by the breakend merge; one without a haplotype was not.
        a.reserved = a.reserved >= 0 && size_t(a.reserved) < mergedAlts.size() ? a.reserved + 1 : kUnmatched;
      } else {
        Allele merged = a;
        // A shorter REF's ALT is padded with the merged REF's following bases, and the padded copy
        // records in reserved how many bases were appended.
        if (in.refLength < maxRefLength) {
          const int appended = maxRefLength - in.refLength;
          char* bases = scratchBases.data() + used;
          std::memcpy(bases, a.bases, size_t(a.length));
          std::memcpy(bases + a.length, ref.bases + in.refLength, size_t(appended));
          merged = Allele(bases, a.length + appended);
          merged.reserved = appended;
          used += size_t(merged.length);
        }
        // Identical alleles from different inputs share one merged index, the first one's; merged
        // ALTs keep the order in which they are first met.
        size_t i = 0;
        while (i < mergedAlts.size() && !sameAllele(mergedAlts[i], merged)) ++i;
        if (i == mergedAlts.size()) {
          mergedAlts.push_back(merged);
          // A new merged ALT as long as the merged REF, i.e. a substitution, turns on the SNP
          // prior for the call.
          if (merged.length == maxRefLength) snpPrior = true;
        }
        a.reserved = int(i) + 1;
      }
    }
  }
  // "*" is appended after every other ALT, so it is the last merged ALT; pruneAlleles and
  // remapSamples depend on that position.
  if (spanning > 0) {
    mergedAlts.push_back(spanDelAllele);
    if (maxRefLength == 1) snpPrior = true;
  }
  // Outside the variant-only mode a site with no merged ALT is still written, with <NON_REF> as
  // its only ALT.
  if (mergedAlts.empty()) {
    if (emitMode == kEmitVariant) return false;
    mergedAlts.push_back(nonRefAllele);
    refOnly = true;
  }
  return true;
}

void DUDOvover::Engine::pruneAlleles(std::vector<SiteInput>& inputs) {
  // Called only when maxAltAlleles is above 0 and below the number of merged ALTs, so keep - 1
  // indexes a valid score.
  const int n = int(mergedAlts.size());
  const int keep = options->maxAltAlleles;
  // score[j]: the summed PL gains of the samples' best genotypes holding
  // merged ALT j (0 or negative; lower is better supported).
  std::vector<int64_t> score(size_t(n) + 1, 0);
  std::vector<std::string_view> keys, fields;
  std::vector<int>& pl = scratchInts;
  std::vector<char> used;
  std::vector<int> spanning;
  for (size_t m = 0; m < inputs.size(); ++m) {
    const SiteInput& in = inputs[m];
    if (!in.event) continue;
    formatKeys(*in.event, keys);
    const int gtKey = keyIndex(keys, "GT"), plKey = keyIndex(keys, "PL");
    const int a = int(in.alts.size());
    used.assign(size_t(n) + 1, 0);
    spanning.clear();
    for (int k = 1; k <= a; ++k) {
      const int mark = in.alts[size_t(k - 1)].reserved;
      if (mark > 0) used[size_t(mark)] = 1;
      if (mark == kSpanning) spanning.push_back(k);
    }
    // A merged ALT the input does not know is what its <NON_REF> stands for.
    int unused = 0;
    // unused stays 0 when the input names every merged ALT; genotypes that use its <NON_REF> are
    // then ignored.
    for (int j = 1; j <= n && !unused; ++j)
      if (!used[size_t(j)]) unused = j;

    // Each of the input's sample columns maps to a sample, or to a negative value for a column
    // that is not taken; scores add up over all inputs and samples.
    const std::vector<int>& columns = (*sampleIndex)[m];
    const char* column = firstSampleColumn(*in.event);
    for (size_t c = 0; column && c < columns.size(); ++c) {
      column = sampleFields(column, fields);
      if (columns[c] < 0) continue;
      int ploidy = 0;
      if (gtKey >= 0 && size_t(gtKey) < fields.size()) ploidy = gtPloidy(fields[size_t(gtKey)]);
      if (plKey < 0 || size_t(plKey) >= fields.size() || isDot(fields[size_t(plKey)]) || ploidy == 0) continue;
      parseInts(fields[size_t(plKey)], pl);
      if (int(pl.size()) != AlleleCount::genotypeCount(a, ploidy))
        inconsistentLength(CountField::kPL, *in.event, (*samples)[size_t(columns[c])]);
      // With several spanning ALTs, the one with the best homozygous PL stands for the merged "*",
      // which is merged ALT n.
      const int chosen = spanning.size() >= 2 ? bestSpanning(spanning, pl, ploidy)
                         : spanning.empty()   ? 0
                                              : spanning[0];
      auto merged = [&](int k) {
        if (k == 0) return 0;
        const int mark = in.alts[size_t(k - 1)].reserved;
        if (mark > 0) return mark;
        if (mark == 0) return unused;
        return mark == kSpanning && k == chosen ? n : -1;
      };
      // best starts at the hom-ref PL, so only genotypes that beat it score. Example: diploid PL
      // 40,0,90 for REF and one ALT picks the het genotype with gain 0 - 40 = -40; PL 0,20,200
      // scores nothing.
      int best = pl[0];
      std::vector<int> bestCounts;
      for (AlleleCount g(a, ploidy); g.index >= 0; g.next()) {
        bool skip = false, variant = false;
        for (int k = 1; k <= a; ++k) {
          if (g.counts[size_t(k)] == 0) continue;
          if (unused == 0 && in.alts[size_t(k - 1)].reserved == 0) skip = true;
          if (merged(k) > 0) variant = true;
        }
        if (skip || !variant) continue;
        if (pl[size_t(g.index)] < best) {
          best = pl[size_t(g.index)];
          bestCounts = g.counts;
        }
      }
      // Each merged ALT in the best genotype gets the gain once, whatever its count in that
      // genotype.
      for (int k = 1; k < int(bestCounts.size()); ++k)
        if (bestCounts[size_t(k)] > 0 && merged(k) > 0) score[size_t(merged(k))] += best - pl[0];
    }
  }

  // Keep the `keep` lowest scores; among ties at the threshold the earlier
  // merged ALTs.
  std::vector<int64_t> order(score.begin() + 1, score.end());
  // Example: scores -50, -10, -10, 0 with keep 2 give threshold -10 with one score below it, so
  // ties is 1: ALTs 1 and 2 are kept and renumbered 1 and 2, and ALTs 3 and 4 are dropped.
  std::nth_element(order.begin(), order.begin() + (keep - 1), order.end());
  const int64_t threshold = order[size_t(keep - 1)];
  int ties = keep - int(std::count_if(score.begin() + 1, score.end(), [&](int64_t s) { return s < threshold; }));
  std::vector<int> renumber(size_t(n) + 1, 0);
  int kept = 0;
  for (int j = 1; j <= n; ++j) {
    const int64_t s = score[size_t(j)];
    if (s < threshold || (s == threshold && ties-- > 0)) renumber[size_t(j)] = ++kept;
  }
  // Negative marks can only point at the last merged ALT, the "*"; when it is dropped they all
  // become unmatched, while kept ALTs take their new numbers.
  const bool lastDropped = renumber[size_t(n)] == 0;
  for (SiteInput& in : inputs) {
    if (!in.event) continue;
    for (Allele& a : in.alts) {
      if (a.reserved > 0) a.reserved = renumber[size_t(a.reserved)] ? renumber[size_t(a.reserved)] : kUnmatched;
      else if (a.reserved < 0 && lastDropped) a.reserved = kUnmatched;
    }
  }
  // Kept ALTs and their haplotypes stay in their old order, so a kept "*" remains last.
  std::vector<Allele> alts;
  std::vector<std::string> haps;
  for (int j = 1; j <= n; ++j) {
    if (!renumber[size_t(j)]) continue;
    alts.push_back(mergedAlts[size_t(j - 1)]);
    if (size_t(j - 1) < bndHaps.size()) haps.push_back(std::move(bndHaps[size_t(j - 1)]));
  }
  mergedAlts.swap(alts);
  bndHaps.swap(haps);
}

void DUDOvover::Engine::remapSamples(std::vector<SiteInput>& inputs) {
  for (size_t g = 0; g < genotypes.size(); ++g) {
    // Every sample is first reset to its configured ploidy with no likelihoods, so a sample absent
    // from every record here keeps empty likelihoods.
    genotypes[g].ploidy = (*ploidies)[g];
    genotypes[g].likelihoods.clear();
    SampleFormatData& d = sampleData[g];
    d.AD.clear();
    d.SAC.clear();
    d.DP = 0;
    d.other.clear();
  }
  const int nMerged = int(mergedAlts.size()) + 1;
  std::vector<std::string_view> keys, fields;
  std::vector<bool> otherKey;
  std::vector<int>& pl = scratchInts;
  std::vector<int> counts, spanning;
  AlleleCount mergedGenotype, inputGenotype;
  for (size_t m = 0; m < inputs.size(); ++m) {
    const SiteInput& in = inputs[m];
    if (!in.event) continue;
    const int a = int(in.alts.size());

    // Merged alleles the input does not know stand for its <NON_REF> (or
    // for REF when it has none).
    std::vector<int>& map = alleleMaps[m];
    // map takes a merged allele index to an input allele index. Example: an input with REF, G,
    // <NON_REF> against merged REF, G, T gives map {0, 1, 2}, so T reads the <NON_REF> likelihoods
    // and counts.
    int nonRef = 0;
    for (int k = 1; k <= a && !nonRef; ++k)
      if (in.alts[size_t(k - 1)].reserved == 0) nonRef = k;
    map.assign(size_t(nMerged), nonRef);
    map[0] = 0;
    spanning.clear();
    for (int k = 1; k <= a; ++k) {
      const int mark = in.alts[size_t(k - 1)].reserved;
      if (mark > 0) map[size_t(mark)] = k;
      if (mark == kSpanning) {
        // The first spanning ALT stands for "*" by default; per sample, the best homozygous one
        // replaces it once that sample's PLs are read.
        if (spanning.empty()) map.back() = k;
        spanning.push_back(k);
      }
    }

    formatKeys(*in.event, keys);
    const int gtKey = keyIndex(keys, "GT"), plKey = keyIndex(keys, "PL"), dpKey = keyIndex(keys, "DP");
    const int adKey = keyIndex(keys, "AD"), sacKey = keyIndex(keys, "SAC"), minDpKey = keyIndex(keys, "MIN_DP");
    otherKey.assign(keys.size(), false);
    // Every other key except GQ is copied through unchanged for each sample, MIN_DP included.
    for (size_t i = 0; i < keys.size(); ++i)
      otherKey[i] = keys[i] != "GT" && keys[i] != "PL" && keys[i] != "AD" && keys[i] != "DP" && keys[i] != "SAC" &&
                    keys[i] != "GQ";

    const std::vector<int>& columns = (*sampleIndex)[m];
    const char* column = firstSampleColumn(*in.event);
    for (size_t c = 0; column && c < columns.size(); ++c) {
      column = sampleFields(column, fields);
      const int g = columns[c];
      if (g < 0) continue;
      SampleLikelihoods& gl = genotypes[size_t(g)];
      SampleFormatData& d = sampleData[size_t(g)];
      const std::string& name = (*samples)[size_t(g)];
      const size_t nFields = std::min(fields.size(), keys.size());
      // Fields are read in FORMAT order and ploidy starts at 0, so PL is used only when GT came
      // before it in the same column; otherwise the sample keeps no likelihoods.
      gl.ploidy = 0;
      for (size_t f = 0; f < nFields; ++f) {
        const std::string_view v = fields[f];
        if (int(f) == gtKey) {
          gl.ploidy = gtPloidy(v);
        } else if (int(f) == plKey) {
          if (isDot(v) || gl.ploidy == 0) continue;
          const int ploidy = gl.ploidy;
          parseInts(v, pl);
          if (int(pl.size()) != AlleleCount::genotypeCount(a, ploidy))
            inconsistentLength(CountField::kPL, *in.event, name);
          // The choice is made per sample, so the AD and SAC read just after it use it; alleleMaps
          // keeps the choice of the last sample whose PLs were read.
          if (spanning.size() >= 2) map.back() = bestSpanning(spanning, pl, ploidy);
          gl.likelihoods.clear();
          // The diploid PL index of genotype lo/hi is hi(hi+1)/2 + lo: merged 1/2 with map {0, 1,
          // 2} reads index 3 + 1 = 4. Multiplying a PL by -0.1 gives a log10 likelihood.
          if (ploidy == 2) {
            for (int i = 0; i < nMerged; ++i) {
              for (int j = 0; j <= i; ++j) {
                const int x = map[size_t(i)], y = map[size_t(j)];
                const int hi = std::max(x, y), lo = std::min(x, y);
                gl.likelihoods.push_back(-0.1 * pl[size_t(hi * (hi + 1) / 2 + lo)]);
              }
            }
          } else {
            // For other ploidies, each merged genotype's allele counts are summed onto input
            // alleles through map, and the input genotype with those counts gives the PL index.
            inputGenotype = AlleleCount(a, ploidy);
            for (mergedGenotype = AlleleCount(nMerged - 1, ploidy); mergedGenotype.index >= 0;
                 mergedGenotype.next()) {
              counts.assign(size_t(a) + 1, 0);
              for (int j = 0; j < nMerged; ++j) counts[size_t(map[size_t(j)])] += mergedGenotype.counts[size_t(j)];
              for (int k = 0; k <= a; ++k) inputGenotype.set(k, counts[size_t(k)]);
              inputGenotype.recalc();
              gl.likelihoods.push_back(-0.1 * pl[size_t(inputGenotype.index)]);
            }
          }
        } else if (int(f) == dpKey) {
          // DP is only a default here: a MIN_DP value, read in the second pass, overrides it.
          d.DP = isDot(v) ? 0 : std::atoi(v.data());
        }
      }
      // This pass runs after the PL pass, so the sample's final "*" choice is already in map when
      // AD and SAC are remapped.
      for (size_t f = 0; f < nFields; ++f) {
        const std::string_view v = fields[f];
        if (int(f) == adKey || int(f) == sacKey) {
          const bool ad = int(f) == adKey;
          const size_t width = ad ? 1 : 2;
          std::vector<int>& out = ad ? d.AD : d.SAC;
          // A missing AD or SAC becomes zeros; SAC holds two counts per allele, so its width is 2.
          if (isDot(v) || v.empty()) {
            counts.assign(width * size_t(a + 1), 0);
          } else {
            parseInts(v, counts);
            if (counts.size() != width * size_t(a + 1))
              inconsistentLength(ad ? CountField::kAD : CountField::kSAC, *in.event, name);
          }
          out.clear();
          for (int j = 0; j < nMerged; ++j)
            for (size_t w = 0; w < width; ++w) out.push_back(counts[width * size_t(map[size_t(j)]) + w]);
        } else if (int(f) == minDpKey && !isDot(v)) {
          d.DP = std::atoi(v.data());
        }
        if (otherKey[f] && !isDot(v)) d.other.emplace_back(std::string(keys[f]), std::string(v));
      }
    }
  }
}

int DUDOvover::Engine::callSite(const char* contig, int pos, const Allele& ref, std::vector<Allele>& alts,
                                std::vector<SampleLikelihoods>& genotypes, double* qual, bool snpPrior) {
  (void)contig;
  // computeQual gives the count of called ALTs; a result of 0 or less is passed on unchanged.
  int n = computeQual(ref, alts, genotypes, *qual, snpPrior);
  if (n <= 0) return n;
  bool insideDeletion = false;
  // Deletions that ended at or before pos are dropped; one that started before pos and still
  // covers it puts the site inside a deletion, and the scan stops there.
  for (auto it = pendingDeletions.begin(); it != pendingDeletions.end();) {
    if (it->end <= uint32_t(pos)) {
      it = pendingDeletions.erase(it);
    } else if (it->start < uint32_t(pos)) {
      insideDeletion = true;
      break;
    } else {
      ++it;
    }
  }
  for (Allele& a : alts) {
    if (a.length == 0) continue;
    if (isSpanDel(a)) {
      // "*" is kept only inside an earlier called deletion; otherwise its length is set to 0,
      // which later steps treat as not written.
      if (!insideDeletion) {
        a.length = 0;
        --n;
      }
    } else if (a.length < ref.length) {
      // Each remaining ALT shorter than the REF records a deletion. Example: REF "ATT" and ALT
      // "AT" share 1 trailing base, so [pos, pos + 2) is recorded and a site at pos + 1 counts as
      // inside it.
      const int shared = std::min(commonSuffix(ref, a), a.length - 1);
      pendingDeletions.push_back({uint32_t(pos), uint32_t(pos + ref.length - shared)});
    }
  }
  // When every ALT was dropped, the confident and all modes still write the site as not called
  // (-1).
  if (n == 0) return emitMode == kEmitConfident || emitMode == kEmitAll ? -1 : 0;
  return n;
}

void DUDOvover::Engine::addInputValues(int pos, std::vector<SiteInput>& inputs) {
  const int nMerged = int(mergedAlts.size()) + 1;
  // Holds the summed sample DP as text for the DP accumulator.
  char number[16];
  for (size_t m = 0; m < inputs.size(); ++m) {
    const SiteInput& in = inputs[m];
    if (!in.event) continue;
    int depth = 0;
    const std::vector<int>& columns = (*sampleIndex)[m];
    const char* column = firstSampleColumn(*in.event);
    // The column pointer only counts the record's sample columns, so sample slots beyond those
    // present are skipped.
    for (size_t c = 0; column && c < columns.size(); ++c) {
      column = std::strchr(column, '\t');
      if (column) ++column;
      const int g = columns[c];
      if (g < 0 || genotypes[size_t(g)].likelihoods.empty()) continue;
      SampleFormatData& d = sampleData[size_t(g)];
      const char* name = (*samples)[size_t(g)].c_str();
      // Without an AD value all depth goes to the REF: DP 12 gives AD 12,0,...,0.
      if (d.AD.empty()) {
        d.AD.assign(size_t(nMerged), 0);
        d.AD[0] = d.DP;
      }
      for (int j = 0; j < nMerged; ++j) {
        // Merged ALTs of length 0 are not written, so their AD and SAC entries are skipped to
        // match the ALT column.
        if (j > 0 && mergedAlts[size_t(j - 1)].length == 0) continue;
        record.addFormatInt(name, "AD", d.AD[size_t(j)]);
        if (!d.SAC.empty()) {
          record.addFormatInt(name, "SAC", d.SAC[2 * size_t(j)]);
          record.addFormatInt(name, "SAC", d.SAC[2 * size_t(j) + 1]);
        }
      }
      record.addFormatInt(name, "DP", d.DP);
      for (const auto& [key, value] : d.other) record.addFormat(name, key.c_str(), "%s", value.c_str());
      depth += d.DP;
    }

    // A record that started earlier has its own alleles: of its INFO only
    // the depth still applies here.
    const bool starts = startsAt(in, pos);
    bool ownDepth = false;
    for (VCFCache::Event::FieldIter it(*in.event, -1); it.valid(); it.next()) {
      const std::string_view key(it.key, size_t(it.keyLength));
      // A record starting here passes all its INFO except END, DB and BNDHAP to the accumulators;
      // empty values are ignored.
      if (starts ? key == "END" || key == "DB" || key == "BNDHAP" : key != "DP") continue;
      if (!it.value || it.valueLength == 0) continue;
      if (key == "DP") ownDepth = true;
      if (Annotator::RawData* raw = getRawData(std::string(key)))
        raw->accumulate(alleleMaps[m], it.value, size_t(it.valueLength));
    }
    // With no DP in the record's INFO, the sum of its samples' DP stands in.
    if (!ownDepth) {
      const int length = std::snprintf(number, sizeof number, "%d", depth);
      if (Annotator::RawData* raw = getRawData("DP")) raw->accumulate(alleleMaps[m], number, size_t(length));
    }
  }
  std::string key, value;
  // Each accumulator writes its merged INFO value when it has one, then all are reset for the next
  // site.
  for (auto& [name, raw] : rawData) {
    if (raw && raw->format(key, value)) record.addInfo(key.c_str(), "%s", value.c_str());
  }
  resetRawData();
}

Annotator::RawData* DUDOvover::Engine::getRawData(const std::string& key) {
  auto it = rawData.find(key);
  // Accumulators are made once per key on first use and kept, a null one included, so a key
  // without an accumulator is ignored at every later site.
  if (it == rawData.end()) it = rawData.emplace(key, newJointRawData(key, algo)).first;
  return it->second.get();
}

void DUDOvover::Engine::resetRawData() {
  // Only the values are cleared; the accumulators stay for the next site.
  for (auto& [key, raw] : rawData)
    if (raw) raw->reset();
}
