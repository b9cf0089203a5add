/*
 * Measures indel stutter at reference tandem repeats and turns it into a PCR indel model. Each
 * engine's exec counts, per repeat site, reads spanning the repeat unchanged and reads with whole
 * units inserted or deleted at its start. It keeps homozygous-looking sites in a table keyed by
 * unit and indexed by repeat count. merge sums the engines' tables; finish writes or reads the
 * detail file, then fitRepeatStats fits qualities per canonical unit group.
 */
#include "algo/demo/RepeatStat.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "algo/OptionParser.h"
#include "base/error.h"
#include "readdata/bam/Contig.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"

namespace {

// Values are row indexes of kOptions, which getopt reports through index, so both must stay in the
// same order.
enum OptionIndex {
  kOptMaxRepeatUnitSize,
  kOptMinRepeatCount,
  kOptMaxRepeatCount,
  kOptMinMapQual,
  kOptMinDepth,
  kOptMaxAlleleFrac,
  kOptDetail,
};

const OptionSpec kOptions[] = {
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 3)"},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 3)"},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 20)"},
    {"min_depth", 1, 0, "Minimum depth (default: 1)"},
    {"max_allele_frac", 1, 0, "Maximum allele fraction (default: 0.1)"},
    {"detail", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Counts above this are pooled, never fitted on their own.
constexpr int32_t kMaxFittedCount = 20;
// Reads a count needs before it is fitted alone; fewer pool the longer
// repeats into it.
constexpr int64_t kMinFitReads = 10000;
// One-unit insertions and deletions a fit needs.
constexpr int64_t kMinOneUnitReads = 10;
// The fit's window: length changes of -7 to +7 units.
constexpr int32_t kWindowHalf = 7;

// Counters 15 .. 9, 1, 2 .. 8: length changes -7 ... +7 units.
constexpr int kWindowOrder[15] = {15, 14, 13, 12, 11, 10, 9, 1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

RepeatStat::RepeatStat(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kOptions);
  const char* algo = name.c_str();
  if (ctx.mode == kModeHelp) {
    modeMask |= 1u << kModeHelp;
    std::fprintf(stderr,
                 "Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s [algo_options]\n\n",
                 algo, algo);
    parser.printHelp(stderr, "Options for %s:\n", algo);
    return;
  }
  int index = -1;
  // Any return other than 0 throws, so only the table's long options are accepted.
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid option", algo));
    const char* v = optarg;
    switch (index) {
      // atoi and atof give 0 for text that is not a number; only the unit size and the maximum
      // count are range-checked below.
      case kOptMaxRepeatUnitSize: settings.max_repeat_unit_size = std::atoi(v); break;
      case kOptMinRepeatCount: settings.min_repeat_count = std::atoi(v); break;
      case kOptMaxRepeatCount: settings.max_repeat_count = std::atoi(v); break;
      case kOptMinMapQual: settings.min_map_qual = std::atoi(v); break;
      case kOptMinDepth: settings.min_depth = std::atoi(v); break;
      case kOptMaxAlleleFrac: settings.max_allele_frac = std::atof(v); break;
      case kOptDetail: detail = v; break;
      default: throw InvalidArgument(ERROR_MESSAGE("%s: invalid option", algo));
    }
  }
  // Every count has a record (a table of none would drop every read) and
  // every unit fits a repeat key of the repeat-length caller.
  if (settings.max_repeat_unit_size < 1 || settings.max_repeat_unit_size > kMaxRepeatKeyUnit)
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid max_repeat_unit_size %d, must be 1 to %d", algo,
                                        settings.max_repeat_unit_size, kMaxRepeatKeyUnit));
  if (settings.max_repeat_count < 1)
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid max_repeat_count %d, must be 1 or more", algo,
                                        settings.max_repeat_count));
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", algo));
  if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", algo));
  output = argv[optind];
  if (!ctx.reads && detail.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: missing bam input", algo));
  // Repeats are found in the reference: reads alone cannot be counted.
  if (ctx.reads && !ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", algo));
  checkOutputFolder(output);
  // The detail file is written, and its folder checked, only when reads are counted; otherwise
  // finish reads it.
  if (!detail.empty() && ctx.reads) checkOutputFolder(detail);
}

void RepeatStat::init() {
  modeMask |= 1u << kModeNonTraversal;
  Algo::init();
}

// Takes ownership of the engine's result. A unit seen first is copied whole; otherwise records are
// summed index by index over the shorter list.
void RepeatStat::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  for (auto& [unit, records] : r->table) {
    auto [it, added] = table.try_emplace(unit, records);
    if (added) continue;
    for (size_t i = 0; i < records.size() && i < it->second.size(); ++i) it->second[i].add(records[i]);
  }
}

// Units are pooled under set.front() of repeatUnitMembers, so all members of a group share one
// list of fits, each getting its own copy of every line.
std::string fitRepeatStats(const RepeatStatTable& table) {
  RepeatStatTable groups;
  std::map<std::string, std::vector<std::string>> members;
  for (const auto& [unit, records] : table) {
    const std::vector<std::string> set = repeatUnitMembers(unit);
    members.try_emplace(set.front(), set);
    auto [it, added] = groups.try_emplace(set.front(), records);
    if (added) continue;
    for (size_t i = 0; i < records.size() && i < it->second.size(); ++i) it->second[i].add(records[i]);
  }
  std::string out;
  char buf[64];
  for (const auto& [canonical, records] : groups) {
    const int32_t k = int32_t(canonical.size());
    struct Fit {
      int32_t count, ins, del;
    };
    std::vector<Fit> fits;
    // Record i holds repeat count i + 1; counts with no exact spans are skipped, and counts above
    // 20 are never fitted.
    for (size_t i = 0; i < records.size(); ++i) {
      RepeatStatRecord rec = records[i];
      const int32_t r = int32_t(i) + 1;
      if (rec.exact() == 0) continue;
      if (r > kMaxFittedCount) break;
      int64_t total = rec.total();
      bool last = false;
      // Pooling ends the scan. If count 5 has 3000 reads, counts 6 and up are added into it and
      // one fit is made at count 5. No longer count then gets a line of its own.
      if (total < kMinFitReads) {
        // Too few reads at this count: the longer repeats join it.
        for (size_t j = i + 1; j < records.size(); ++j) rec.add(records[j]);
        total = rec.total();
        last = true;
      }
      // A fit needs at least 10 reads with one unit inserted and 10 with one unit deleted;
      // estimateGapQualities starts from those counts, the total, the count and the unit length.
      if (rec.oneUnitInserted() >= kMinOneUnitReads && rec.oneUnitDeleted() >= kMinOneUnitReads) {
        auto [ins, del] =
            estimateGapQualities(double(rec.oneUnitInserted()), double(rec.oneUnitDeleted()), double(total), r, k);
        RepeatSimulation simulation(canonical, r, r - kWindowHalf, r + kWindowHalf);
        std::vector<double> observed;
        // Observed fractions run from seven units deleted to seven inserted, so the unchanged
        // length sits at index kWindowHalf, matching the simulation's window r - 7 to r + 7.
        for (int c : kWindowOrder) observed.push_back(double(rec.counters[size_t(c)]) / double(total));
        fitGapQualities(simulation, ins, del, observed, size_t(kWindowHalf));
        fits.push_back(Fit{r, ins, del});
      }
      if (last) break;
    }
    for (const std::string& m : members[canonical])
      for (const Fit& f : fits) {
        std::snprintf(buf, sizeof buf, "\t%d\t%d\t%d\n", f.count, f.ins, f.del);
        out += m + buf;
      }
  }
  return out;
}

// With reads, the counted table is saved to the detail file before fitting; without reads, the
// table is filled from that file instead.
void RepeatStat::finish() {
  const char* algo = name.c_str();
  auto fail = [algo](const char* what, const std::string& path) {
    return RuntimeError(ERROR_MESSAGE("%s: Failed open %s %s: %s", algo, what, path.c_str(), std::strerror(errno)));
  };
  if (!detail.empty()) {
    if (ctx->reads) {
      std::ofstream f(detail, std::ios::binary);
      if (!f) throw fail("detail file", detail);
      f << formatRepeatStats(table);
      if (!f.flush()) throw fail("detail file", detail);
    } else {
      std::ifstream f(detail, std::ios::binary);
      if (!f) throw fail("detail file", detail);
      std::ostringstream text;
      text << f.rdbuf();
      parseRepeatStats(text.str(), settings.max_repeat_count, table);
    }
  }
  const std::string model = fitRepeatStats(table);
  std::ofstream f(output, std::ios::binary);
  if (!f) throw fail("output file", output);
  f << model;
  if (!f.flush()) throw fail("output file", output);
}

// --- engine -----------------------------------------------------------------

RepeatStat::Engine::Engine(const AlgoContext& ctx, RepeatStat* algo) : Algo::Engine(ctx, algo), settings_(algo->settings) {}

// Moves the engine's table into a new Result, leaving table_ empty.
Algo::Result* RepeatStat::Engine::done() {
  auto* r = new Result;
  r->table.swap(table_);
  return r;
}

void RepeatStat::Engine::exec(int32_t a, int32_t b) {
  lo = b;
  // Nothing is counted without reads and reference or for an empty range, and a failed reference
  // fetch skips the window.
  if (!ctx->reads || !ctx->reference || b <= a) return;
  const Settings& s = settings_;
  const uint32_t contigLength = ctx->contig ? ctx->contig->length : uint32_t(b);
  if (!window_.fetch(ctx->reference, ctx->shard.contig, contigLength, uint32_t(a), uint32_t(b),
                     s.max_repeat_unit_size, s.max_repeat_count))
    return;
  ReadList reads;
  ctx->reads->getReads(uint32_t(a), uint32_t(b), 0x704, reads);
  if (reads.empty()) return;

  const size_t n = size_t(b - a);
  const std::vector<RepeatSite> sites =
      findRepeatSites(window_, uint32_t(a), uint32_t(b), s.max_repeat_unit_size, s.min_repeat_count, true);
  std::vector<RepeatStatRecord> counts(n);
  for (Read* read : reads) {
    if (read->mapq < s.min_map_qual) continue;
    int64_t spanStart = read->pos, spanEnd = read->end;
    const int64_t isize = read->isize;
    // A paired read with both ends mapped, read and mate on opposite strands, and a nonzero
    // template length of at most 100.
    const bool shortTemplate = isize != 0 && isize <= 100 && (read->flag & 0xD) == 0x1 &&
                               (((read->flag >> 4) ^ (read->flag >> 5)) & 1);
    // A forward read at 1000 ending at 1100 with template length 80 is counted only up to 1080; a
    // reverse read is counted only from its mate's start.
    if (shortTemplate) {
      // Bases past the other end of a short template are adaptor.
      if (!read->isReverse() && int64_t(read->mpos) + isize >= read->pos)
        spanEnd = std::min<int64_t>(spanEnd, int64_t(read->pos) + std::llabs(isize));
      else if (read->isReverse() && read->end > read->mpos + 1)
        spanStart = std::max<int64_t>(read->pos, read->mpos);
    }
    if (spanEnd <= spanStart) continue;
    CigarWalker w;
    CigarWalker::init(*read, w, int32_t(spanStart), int32_t(spanEnd),
                      kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion);
    while (CigarWalker::next(*read, w)) {
      const int32_t x = w.refBegin, y = w.refEnd;
      // An insertion has no reference length, so only its position decides whether it belongs to
      // [a, b); other pieces are skipped once they end at a or earlier.
      if (w.kind == kCigarKindInsertion) {
        if (x >= b) break;
        if (x < a) continue;
      } else {
        if (y <= a) continue;
        if (x >= b) break;
      }
      if (w.kind == kCigarKindMatch) {
        // A spanning read needs one matched base before repeat start j and one past its end. A CA
        // repeat of count 4 at 105 covers 105 to 112, so the block must start by 104 and cover
        // 113.
        for (int32_t j = std::max(x + 1, a); j < std::min(y, b); ++j) {
          const RepeatSite& site = sites[size_t(j - a)];
          if (!site.unit.empty() && int64_t(j) + int64_t(site.count) * int64_t(site.unit.size()) < y)
            ++counts[size_t(j - a)].counters[1];
        }
        continue;
      }
      // Indels are credited to the site at their reference start, and only when their length is a
      // whole number of units.
      if (x < a) continue;
      const RepeatSite& site = sites[size_t(x - a)];
      if (site.unit.empty()) continue;
      RepeatStatRecord& rec = counts[size_t(x - a)];
      const int32_t k = int32_t(site.unit.size());
      const int32_t L = w.kind == kCigarKindInsertion ? w.queryEnd - w.queryBegin : y - x;
      if (L <= 0 || L % k != 0) continue;
      // Counters 2 to 7 hold insertions of 1 to 6 units and 8 longer ones; deletions use 9 to 14
      // and 15, and counter 0 keeps the net units. A 4-base deletion at an AC site adds to counter
      // 10 and subtracts 2 from counter 0.
      const int32_t V = L / k;
      if (w.kind == kCigarKindInsertion) {
        ++rec.counters[size_t(V <= 6 ? 1 + V : 8)];
        rec.counters[0] += V;
      } else {
        ++rec.counters[size_t(V <= 6 ? 8 + V : 15)];
        rec.counters[0] -= V;
      }
    }
  }

  for (size_t j = 0; j < n; ++j) {
    const RepeatSite& site = sites[j];
    if (site.unit.empty()) continue;
    const RepeatStatRecord& rec = counts[j];
    const double total = double(rec.total());
    // Sites that look non-reference are dropped: with max_allele_frac 0.1 and 100 exact reads, a
    // site is kept only while its total stays below 110, and it also needs min_depth reads.
    if (!(total < (1 + s.max_allele_frac) * double(rec.exact())) || total < double(s.min_depth)) continue;
    auto [it, added] = table_.try_emplace(site.unit);
    // A new unit gets max_repeat_count records and longer repeats fall into the last one, so count
    // 150 with the default 100 goes to index 99.
    if (added) it->second.resize(size_t(s.max_repeat_count));
    it->second[size_t(std::min(s.max_repeat_count, site.count) - 1)].add(rec);
  }
}

static TemplateAlgoBuilder<RepeatStat> repeatStatBuilder("RepeatStat");
