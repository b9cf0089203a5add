/*
 * Counts reference and alternative base observations in two orientation slots, per library and per
 * reference context of 2k+1 bases, and writes six tables from the totals. ArtifactContexts packs a
 * context into a key (centre base times 4^(2k) plus both flanks in base 4) and maps keys to their
 * reverse complements. ArtifactTally holds one shard's counts in a dense zeroed table and hands
 * back the touched cells as a sparse list. ArtifactTotals sums those lists in 64 bits and joins
 * each key's counts with its reverse complement's before taking rates and Phred scores. The two
 * detail tables are written on threads of their own beside the summaries.
 */
#include "algo/metrics/SequenceArtifactMetrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <string_view>

namespace {

constexpr char kBaseLetters[] = "ACGT";

// The smallest rate reported: a counter without evidence scores Q100.
constexpr double kRateFloor = 1e-10;

// Example: rate 0.002 gives -10 * log10(0.002) = 26.99, written as 27; the floor gives 100.
double phred(double rate) { return std::round(-10.0 * std::log10(rate)); }

double flooredRatio(int64_t numerator, int64_t denominator) {
  // No observations, or a numerator at or below zero, give the floor rather than zero or a
  // negative rate.
  return denominator > 0 ? std::max(double(numerator) / double(denominator), kRateFloor) : kRateFloor;
}

// ref and alt index kBaseLetters. G>T is named in both tables, C>T only before the adapter and C>A
// only for bait bias; every other pair is NA.
const char* artifactName(int32_t ref, int32_t alt, bool preAdapter) {
  if (preAdapter) {
    if (ref == 2 && alt == 3) return "OxoG";
    if (ref == 1 && alt == 3) return "Deamination";
  } else {
    if (ref == 2 && alt == 3) return "Gref";
    if (ref == 1 && alt == 0) return "Cref";
  }
  return "NA";
}

// The text of one table, built row by row and handed to its file in large
// pieces: at context size 5 a detail table has 12.6 million rows per
// library.
class TableText {
 public:
  // Reserving past the flush size keeps the buffer from growing while a row is still being added.
  explicit TableText(FILE* file) : file_(file) { text_.reserve(kFlushAt + 256); }
  ~TableText() { flush(); }
  TableText(const TableText&) = delete;
  TableText& operator=(const TableText&) = delete;

  TableText& field(std::string_view s) {
    separate();
    text_.append(s);
    return *this;
  }
  TableText& field(char c) { return field(std::string_view(&c, 1)); }
  TableText& count(int64_t v) {
    separate();
    char buf[24];
    // 24 characters hold any int64 value in decimal, sign included.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    text_.append(buf, r.ptr);
    return *this;
  }
  // A rate rounded to millionths in single precision, halves away from
  // zero, written with six decimals.
  TableText& rate(double v) {
    // Example: 0.0123456789 becomes 12345.6789, rounds to 12346 and is written 0.012346; the rate
    // floor writes 0.000000.
    const int64_t micro = int64_t(std::round(float(v * 1e6)));
    separate();
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, micro / 1000000);
    *r.ptr++ = '.';
    const int64_t frac = micro % 1000000;
    // Six digits from the hundred-thousands place down, leading zeros kept: a remainder of 4200
    // writes 004200.
    for (int64_t d = 100000; d > 0; d /= 10) *r.ptr++ = char('0' + frac / d % 10);
    text_.append(buf, r.ptr);
    return *this;
  }
  // A Phred score, already a whole number.
  TableText& score(double q) { return count(int64_t(q)); }
  void endRow() {
    text_ += '\n';
    first_ = true;
    // Flushing only at row ends keeps rows whole within each write.
    if (text_.size() >= kFlushAt) flush();
  }
  void line(std::string_view s) {
    text_.append(s);
    endRow();
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  void separate() {
    if (!first_) text_ += '\t';
    first_ = false;
  }
  void flush() {
    // Write errors surface when the file is closed.
    if (!text_.empty()) (void)std::fwrite(text_.data(), 1, text_.size(), file_);
    text_.clear();
  }

  FILE* file_;
  std::string text_;
  bool first_ = true;
};

// Worst-context bookkeeping of one (reference, alternative) pair: the
// lowest score wins, the first one met on ties.
struct Worst {
  uint32_t index = 0;
  double score = 0;
  bool set = false;
  void offer(uint32_t i, double q) {
    if (!set || q < score) *this = {i, q, true};
  }
};

struct SummaryHalf {
  double totalQ = 0;
  Worst context, pre, post;
};

}  // namespace

// Only upper-case A, C, G and T get 0 to 3; every other byte, lower case included, maps to
// kNoBase.
const uint8_t kArtifactBaseIndex[256] = {
#define VQ_B(c) (c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : kNoBase)
#define VQ_B4(c) VQ_B(c), VQ_B(c + 1), VQ_B(c + 2), VQ_B(c + 3)
#define VQ_B16(c) VQ_B4(c), VQ_B4(c + 4), VQ_B4(c + 8), VQ_B4(c + 12)
    VQ_B16(0),   VQ_B16(16),  VQ_B16(32),  VQ_B16(48),  VQ_B16(64),  VQ_B16(80),  VQ_B16(96),  VQ_B16(112),
    VQ_B16(128), VQ_B16(144), VQ_B16(160), VQ_B16(176), VQ_B16(192), VQ_B16(208), VQ_B16(224), VQ_B16(240),
#undef VQ_B16
#undef VQ_B4
#undef VQ_B
};

const char* const kArtifactSuffixes[kArtifactTables] = {
    ".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics", ".bait_bias_detail_metrics",
    ".bait_bias_summary_metrics",  ".error_summary_metrics",       ".oxog_metrics",
};

ArtifactContexts::ArtifactContexts(int32_t k)
    : k(k), flanks(1u << (2 * k)), contexts(1u << (4 * k)), reverseFlank_(flanks) {
  for (uint32_t code = 0; code < flanks; ++code) {
    uint32_t rc = 0;
    // The lowest two bits hold the flank's last base, which is read first and complemented: at k =
    // 2, AC (code 1) becomes GT (code 11).
    for (int32_t i = 0; i < k; ++i) rc = rc * 4 + (3 - ((code >> (2 * i)) & 3));
    reverseFlank_[code] = rc;
  }
}

int64_t ArtifactContexts::keyAt(const char* window) const {
  uint32_t code = 0;
  for (int32_t i = 0; i <= 2 * k; ++i) {
    const uint8_t b = kArtifactBaseIndex[uint8_t(window[i])];
    if (b == kNoBase) return -1;
    if (i != k) code = code * 4 + b;
  }
  // window holds 2k+1 bases with the reference base at window[k], and the flanks are packed left
  // then right. At k = 1, ACG packs A and G into code 2 and gives key 1 * 16 + 2 = 18; any base
  // outside ACGT gives -1.
  return int64_t(kArtifactBaseIndex[uint8_t(window[k])]) * contexts + code;
}

uint32_t ArtifactContexts::reverseKey(uint32_t key) const {
  // Powers of four: shifts and masks.
  const uint32_t flankBits = uint32_t(2 * k);
  const uint32_t ref = key >> (2 * flankBits), left = (key >> flankBits) & (flanks - 1), right = key & (flanks - 1);
  // Complements the centre and swaps the flanks, reverse-complementing each: at k = 1, key 18
  // (ACG) splits into ref 1, left 0 and right 2 and returns 39, the key of CGT.
  return ((3 - ref) << (2 * flankBits)) + (reverseFlank_[right] << flankBits) + reverseFlank_[left];
}

std::string ArtifactContexts::flankText(uint32_t code) const {
  std::string s(size_t(k), 'A');
  // Fills from the last letter back, two bits at a time.
  for (int32_t i = k - 1; i >= 0; --i, code >>= 2) s[size_t(i)] = kBaseLetters[code & 3];
  return s;
}

ArtifactTally::ArtifactTally(uint64_t rows) { reserve(rows); }

void ArtifactTally::reserve(uint64_t rows) {
  // An allocation that is already large enough is kept; growing replaces it with a new zeroed one
  // and drops earlier counts.
  if (rows <= rows_ && counts_) return;
  // At least one row, so a zero request still allocates.
  rows = std::max<uint64_t>(rows, 1);
  counts_.reset(static_cast<uint32_t*>(std::calloc(rows, kArtifactCounts * sizeof(uint32_t))));
  if (!counts_) throw std::bad_alloc();
  rows_ = rows;
}

void ArtifactTally::Free::operator()(uint32_t* p) const { std::free(p); }

bool ArtifactTally::isEmpty(const uint32_t* c) {
  uint32_t any = 0;
  for (int32_t i = 0; i < kArtifactCounts; ++i) any |= c[i];
  return any == 0;
}

void ArtifactTally::setAside() {
  for (const Hit& hit : touched_) {
    // Each touched row is copied out with its cell and zeroed, so the dense table is ready for the
    // next counts without clearing it whole.
    uint32_t* c = counts_.get() + uint64_t(hit.row) * kArtifactCounts;
    ArtifactCellCounts& out = pending_.emplace_back();
    out.cell = hit.cell;
    std::memcpy(out.counts, c, sizeof out.counts);
    std::memset(c, 0, sizeof out.counts);
  }
  touched_.clear();
  sinceSetAside_ = 0;
}

std::vector<ArtifactCellCounts> ArtifactTally::take() {
  // Pending cells from earlier set-asides come out together with the current ones, and pending_ is
  // left empty.
  setAside();
  std::vector<ArtifactCellCounts> out;
  out.swap(pending_);
  return out;
}

void ContextArtifactCounts::add(const ContextArtifactCounts& o) {
  proRef += o.proRef;
  proAlt += o.proAlt;
  conRef += o.conRef;
  conAlt += o.conAlt;
  fwdRef += o.fwdRef;
  fwdAlt += o.fwdAlt;
  revRef += o.revRef;
  revAlt += o.revAlt;
}

ArtifactRates ArtifactRates::of(const ContextArtifactCounts& c) {
  ArtifactRates r;
  // Damage before adapter ligation shows in one read orientation only: the
  // excess of alternative bases there over the other orientation.
  r.preAdapterRate = flooredRatio(c.proAlt - c.conAlt, c.proRef + c.proAlt + c.conRef + c.conAlt);
  // Example: proAlt 30 and conAlt 10 over 10000 bases give 0.002, Q27; more alternatives in the
  // con orientation than the pro give the floor, Q100.
  r.preAdapterQ = phred(r.preAdapterRate);
  r.fwdRate = flooredRatio(c.fwdAlt, c.fwdAlt + c.fwdRef);
  r.revRate = flooredRatio(c.revAlt, c.revAlt + c.revRef);
  // The same rule holds for bait bias: forward rate 0.003 and reverse 0.001 give 0.002.
  r.baitBiasRate = std::max(r.fwdRate - r.revRate, kRateFloor);
  r.baitBiasQ = phred(r.baitBiasRate);
  return r;
}

// A dense zeroed block of kArtifactCounts int64 values for each library and cell.
ArtifactTotals::ArtifactTotals(const ArtifactContexts& contexts, int32_t libraries)
    : contexts_(contexts), libraries_(libraries),
      counts_(uint64_t(libraries) * contexts.cells() * kArtifactCounts, 0) {}

void ArtifactTotals::add(const std::vector<ArtifactCellCounts>& shard) {
  for (const ArtifactCellCounts& c : shard) {
    int64_t* to = counts_.data() + uint64_t(c.cell) * kArtifactCounts;
    // The tally's 32-bit counts are widened into 64-bit sums, so totals across shards can pass the
    // 32-bit range.
    for (int32_t i = 0; i < kArtifactCounts; ++i) to[i] += c.counts[i];
  }
}

ContextArtifactCounts ArtifactTotals::counter(int32_t library, int32_t ref, int32_t slot, uint32_t context) const {
  const uint32_t key = uint32_t(ref) * contexts_.contexts + context;
  // slot 0 to 2 names the alternative with the reference skipped: for ref G (2) the slots are A, C
  // and T.
  const int32_t alt = slot < ref ? slot : slot + 1;
  const int32_t reverseSlot = alternativeSlot(3 - ref, 3 - alt);
  const int64_t* f = cellCounts(library, key);
  const int64_t* r = cellCounts(library, contexts_.reverseKey(key));
  ContextArtifactCounts c;
  // The pro counts join the key's F slots with the reverse-complement key's E slots, and the con
  // counts the other way round. The fwd counts take both slots of the key and the rev counts both
  // slots of the reverse key.
  c.proRef = f[kArtifactRefF] + r[kArtifactRefE];
  c.conRef = f[kArtifactRefE] + r[kArtifactRefF];
  c.proAlt = f[kArtifactAltF + slot] + r[kArtifactAltE + reverseSlot];
  c.conAlt = f[kArtifactAltE + slot] + r[kArtifactAltF + reverseSlot];
  c.fwdRef = f[kArtifactRefF] + f[kArtifactRefE];
  c.fwdAlt = f[kArtifactAltF + slot] + f[kArtifactAltE + slot];
  c.revRef = r[kArtifactRefF] + r[kArtifactRefE];
  c.revAlt = r[kArtifactAltF + reverseSlot] + r[kArtifactAltE + reverseSlot];
  return c;
}

template <class Fn>
void ArtifactTotals::forEachContext(int32_t library, int32_t ref, int32_t slot, Fn&& fn) const {
  const uint32_t D = contexts_.contexts;
  // Contexts run from 0 to 4^(2k) - 1, with the left flank in the high digits.
  for (uint32_t c = 0; c < D; ++c) {
    // The reverse-complement cells lie far apart in a large table: ask for
    // them well before they are needed.
    if (c + 16 < D) __builtin_prefetch(cellCounts(library, contexts_.reverseKey(uint32_t(ref) * D + c + 16)));
    fn(c, counter(library, ref, slot, c));
  }
}

void ArtifactTotals::writeDetail(FILE* file, bool preAdapter, const std::string& sampleAlias,
                                 const std::vector<std::string>& libraryNames) const {
  TableText out(file);
  if (preAdapter) {
    out.line(
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\t"
        "CON_ALT_BASES\tERROR_RATE\tQSCORE");
  } else {
    out.line(
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
        "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE");
  }
  const uint32_t P = contexts_.flanks;
  std::vector<std::string> flanks(P);
  for (uint32_t f = 0; f < P; ++f) flanks[f] = contexts_.flankText(f);
  for (int32_t lib = 0; lib < libraries_; ++lib) {
    const std::string& library = libraryNames[size_t(lib)];
    for (int32_t ref = 0; ref < 4; ++ref) {
      const char refLetter = kBaseLetters[ref];
      for (int32_t slot = 0; slot < 3; ++slot) {
        const char altLetter = kBaseLetters[slot < ref ? slot : slot + 1];
        forEachContext(lib, ref, slot, [&](uint32_t c, const ContextArtifactCounts& n) {
          const ArtifactRates r = ArtifactRates::of(n);
          out.field(sampleAlias).field(library).field(refLetter).field(altLetter);
          // c / P is the left flank and c % P the right, as keyAt packs them.
          out.field(flanks[c / P] + refLetter + flanks[c % P]);
          if (preAdapter) {
            out.count(n.proRef).count(n.proAlt).count(n.conRef).count(n.conAlt);
            out.rate(r.preAdapterRate).score(r.preAdapterQ).endRow();
          } else {
            out.count(n.fwdRef).count(n.fwdAlt).count(n.revRef).count(n.revAlt);
            out.rate(r.fwdRate).rate(r.revRate).rate(r.baitBiasRate).score(r.baitBiasQ).endRow();
          }
        });
      }
    }
  }
}

void ArtifactTotals::write(FILE* const files[kArtifactTables], const std::string& sampleAlias,
                           const std::vector<std::string>& libraryNames) const {
  // The detail tables hold 12 x 4^(2k) rows per library, most of the text:
  // each is written on a thread of its own beside the other tables.
  auto preDetail = std::async(std::launch::async, [&] {
    writeDetail(files[kPreAdapterDetail], true, sampleAlias, libraryNames);
  });
  auto baitDetail = std::async(std::launch::async, [&] {
    writeDetail(files[kBaitBiasDetail], false, sampleAlias, libraryNames);
  });
  // Each table has its own TableText and file, so the threads share only the const totals.
  writeSummaries(files, sampleAlias, libraryNames);
  // The lambdas capture by reference, so both futures are waited on before returning; get() passes
  // on any exception a writer threw.
  preDetail.get();
  baitDetail.get();
}

void ArtifactTotals::writeSummaries(FILE* const files[kArtifactTables], const std::string& sampleAlias,
                                    const std::vector<std::string>& libraryNames) const {
  TableText preSummary(files[kPreAdapterSummary]), baitSummary(files[kBaitBiasSummary]);
  TableText errors(files[kErrorSummary]), oxog(files[kOxoG]);
  const char* summaryTitle =
      "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT\t"
      "WORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME";
  preSummary.line(summaryTitle);
  baitSummary.line(summaryTitle);
  errors.line("REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE");
  oxog.line(
      "SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
      "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\tC_REF_REF_BASES\t"
      "G_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\tC_REF_OXO_Q\t"
      "G_REF_OXO_ERROR_RATE\tG_REF_OXO_Q");

  const uint32_t D = contexts_.contexts, P = contexts_.flanks;
  std::vector<std::string> flanks(P);
  for (uint32_t f = 0; f < P; ++f) flanks[f] = contexts_.flankText(f);
  const std::string unknownFlank(size_t(contexts_.k), 'N');
  // Per-flank sums for the current pair, pre by left flank and post by right flank, reset for each
  // pair.
  std::vector<ContextArtifactCounts> pre(P), post(P);

  // By (reference, alternative) pair, over all libraries: the error
  // summary has no library column, so one row per substitution.
  ContextArtifactCounts pairTotals[12];
  for (int32_t lib = 0; lib < libraries_; ++lib) {
    const std::string& library = libraryNames[size_t(lib)];
    for (int32_t ref = 0; ref < 4; ++ref) {
      const char refLetter = kBaseLetters[ref];
      for (int32_t slot = 0; slot < 3; ++slot) {
        const char altLetter = kBaseLetters[slot < ref ? slot : slot + 1];
        ContextArtifactCounts total;
        std::fill(pre.begin(), pre.end(), ContextArtifactCounts());
        std::fill(post.begin(), post.end(), ContextArtifactCounts());
        SummaryHalf preHalf, baitHalf;
        forEachContext(lib, ref, slot, [&](uint32_t c, const ContextArtifactCounts& n) {
          const ArtifactRates r = ArtifactRates::of(n);
          preHalf.context.offer(c, r.preAdapterQ);
          baitHalf.context.offer(c, r.baitBiasQ);
          total.add(n);
          // A context adds into the sum of its left flank and of its right flank, so worst flank
          // scores come from counts pooled over the other side.
          pre[c / P].add(n);
          post[c % P].add(n);
        });
        // Indexed ref * 3 + slot and summed over every library.
        pairTotals[ref * 3 + slot].add(total);
        const ArtifactRates totalRates = ArtifactRates::of(total);
        preHalf.totalQ = totalRates.preAdapterQ;
        baitHalf.totalQ = totalRates.baitBiasQ;
        for (uint32_t f = 0; f < P; ++f) {
          const ArtifactRates before = ArtifactRates::of(pre[f]), after = ArtifactRates::of(post[f]);
          preHalf.pre.offer(f, before.preAdapterQ);
          baitHalf.pre.offer(f, before.baitBiasQ);
          preHalf.post.offer(f, after.preAdapterQ);
          baitHalf.post.offer(f, after.baitBiasQ);
        }
        for (bool preAdapter : {true, false}) {
          const SummaryHalf& h = preAdapter ? preHalf : baitHalf;
          TableText& out = preAdapter ? preSummary : baitSummary;
          out.field(sampleAlias).field(library).field(refLetter).field(altLetter).score(h.totalQ);
          out.field(flanks[h.context.index / P] + refLetter + flanks[h.context.index % P]).score(h.context.score);
          // The flank-only contexts are written with N for the side that was pooled.
          out.field(flanks[h.pre.index] + refLetter + unknownFlank).score(h.pre.score);
          out.field(unknownFlank + refLetter + flanks[h.post.index]).score(h.post.score);
          out.field(artifactName(ref, slot < ref ? slot : slot + 1, preAdapter)).endRow();
        }
      }
    }

    // One row per context with C in the middle: its G>T evidence is that
    // of the reverse-complement context (G in the middle), its C>A evidence
    // its own.
    constexpr int32_t kC = 1, kG = 2, kSlotT = 2, kSlotA = 0;
    for (uint32_t c = 0; c < D; ++c) {
      // The reverse complement of a C-centred key has G at its centre; % D keeps only its context
      // part.
      const uint32_t gContext = contexts_.reverseKey(kC * D + c) % D;
      const ContextArtifactCounts g = counter(lib, kG, kSlotT, gContext);
      const ContextArtifactCounts cRef = counter(lib, kC, kSlotA, c);
      const ArtifactRates gRates = ArtifactRates::of(g), cRates = ArtifactRates::of(cRef);
      // The TOTAL_SITES column is always 0.
      oxog.field(sampleAlias).field(library).field(flanks[c / P] + 'C' + flanks[c % P]).count(0);
      // These reference and alternative columns come from the G-centred G>T counts: con counts
      // fill the non-oxo columns and pro counts the oxo columns.
      oxog.count(g.proRef + g.proAlt + g.conRef + g.conAlt).count(g.conRef).count(g.proRef).count(g.proRef + g.conRef);
      oxog.count(g.conAlt).count(g.proAlt).rate(gRates.preAdapterRate).score(gRates.preAdapterQ);
      // The C_REF and G_REF base columns take the fwd and rev sides of the C-centred C>A counter.
      // The C_REF rate is that counter's bait-bias rate and the G_REF rate is the G>T counter's.
      oxog.count(cRef.fwdRef).count(cRef.revRef).count(cRef.fwdAlt).count(cRef.revAlt);
      oxog.rate(cRates.baitBiasRate).score(cRates.baitBiasQ).rate(gRates.baitBiasRate).score(gRates.baitBiasQ);
      oxog.endRow();
    }
  }

  // Each observation was counted on both strands, so a substitution and
  // its reverse complement are one row: A>C with T>G, ..., C>T with G>A.
  for (int32_t i = 0; i < 6; ++i) {
    // Index i is ref * 3 + slot and 11 - i is its complement pair: i = 0 is A>C with T>G (11), and
    // i = 5 is C>T with G>A (6).
    const ContextArtifactCounts &a = pairTotals[i], &b = pairTotals[11 - i];
    const int64_t refCount = a.proRef + a.conRef + b.proRef + b.conRef;
    const int64_t altCount = a.proAlt + a.conAlt + b.proAlt + b.conAlt;
    const int32_t ref = i / 3, slot = i % 3;
    const char refLetter = kBaseLetters[ref], altLetter = kBaseLetters[slot < ref ? slot : slot + 1];
    errors.field(refLetter).field(altLetter).field(std::string{refLetter, '>', altLetter});
    errors.count(refCount).count(altCount);
    // Example: 990 reference and 10 alternative bases give 0.010000; no bases give 0.
    errors.rate(refCount + altCount > 0 ? double(altCount) / double(refCount + altCount) : 0.0).endRow();
  }
}
