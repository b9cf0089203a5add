// CoverageMetrics run by the program: per-locus depths against samtools
// depth and mosdepth, interval totals against samtools bedcov and
// mosdepth's regions and thresholds, every summary file against a recount
// from the per-locus file (scripts/coverage-recount), the files each switch
// leaves, the rows of overlapping mates under each count type, the same
// bytes at any thread count and step, and the messages of refused runs.
//
// Deliberate differences from the peers, each made explicit on the peers'
// side and nowhere tolerated:
// - loci whose reference base is not A, C, G or T have no row (the test
//   reads the reference and requires exactly those loci to be missing);
// - the part of a short-insert read beyond its mate's outer end (adapter
//   read-through) is not counted: scripts/coverage-peer-input soft-clips
//   it with pysam before samtools or mosdepth see the reads;
// - under --count_type 1 the overlap of every pair of mates counts once,
//   while mosdepth does so only for proper pairs: the same script flags
//   every pair as proper for mosdepth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "algo/metrics/metrics_testutil.h"

namespace {

using metrics::kDriver;
using testutil::quote;
using testutil::fixture::kRef;
using testutil::fixture::kSample1;
using testutil::fixture::kSample2;

// The gene list handed to --gene_list in several tests, and to the recount script as --genes.
const std::string kRefGene = testutil::fixture::kData + "/refseq/refGene.txt";
// The mosdepth used throughout is this path, called with an output prefix before the BAM, so its
// files land as "<prefix>.per-base.bed.gz", "<prefix>.regions.bed.gz" and
// "<prefix>.thresholds.bed.gz".
const std::string kMosdepth = metrics::kScripts + "/mosdepth";

// One column of a depth table: contig -> value by 1-based position, -1
// where the table has no row.
class Column {
 public:
  Column() = default;
  // A copy starts without the cached run, which points into the original.
  Column(const Column& o) : values_(o.values_) {}
  // Drops the cached run pointer for the same reason as the copy constructor: it would point into
  // `o`'s map. The next set() looks the contig up again in this object's own map.
  Column& operator=(const Column& o) {
    values_ = o.values_;
    last_ = nullptr;
    return *this;
  }
  // Stores `value` at a 1-based position, growing the contig's run both ways and filling gaps with
  // -1. Example: set(c, 100, 7) on an empty run makes first=100, values={7}; set(c, 98, 3)
  // prepends two -1 so first=98, values={3,-1,7}; set(c, 103, 1) resizes to six entries,
  // values={3,-1,7,-1,-1,1}.
  void set(const std::string& contig, int64_t pos, int64_t value) {
    // Tables come contig by contig: the last contig's run is kept at hand.
    if (!last_ || lastName_ != contig) {
      // The pointer stays valid when other contigs are added later, because std::map never moves
      // its nodes on insertion.
      last_ = &values_[contig];
      lastName_ = contig;
    }
    Run& r = *last_;
    // The first position written to an empty run becomes its origin, so the vector holds no
    // leading gap.
    if (r.values.empty()) r.first = pos;
    if (pos < r.first) {
      // A position before the origin shifts every stored value, which is costly but rare because
      // tables arrive in ascending order.
      r.values.insert(r.values.begin(), size_t(r.first - pos), -1);
      r.first = pos;
    }
    if (r.values.size() <= size_t(pos - r.first)) r.values.resize(size_t(pos - r.first) + 1, -1);
    r.values[size_t(pos - r.first)] = value;
  }
  // Returns -1 for an unknown contig, for positions before the run or past its end, and for gaps
  // left by set(). A stored value is therefore indistinguishable from "no row" only when it is
  // itself negative.
  int64_t get(const std::string& contig, int64_t pos) const {
    const auto it = values_.find(contig);
    if (it == values_.end() || pos < it->second.first) return -1;
    const size_t i = size_t(pos - it->second.first);
    return i < it->second.values.size() ? it->second.values[i] : -1;
  }
  // A missing row reads as -1, which max turns into 0, so the first add() at a locus stores
  // `value` itself. Example: get gives -1, then max(-1,0)+5 gives 5; a second add of 2 gives 7.
  void add(const std::string& contig, int64_t pos, int64_t value) {
    set(contig, pos, std::max<int64_t>(get(contig, pos), 0) + value);
  }
  // Calls f(contig, pos, value) for every row.
  template <class F>
  void forEach(F f) const {
    // Contigs come in the map's lexicographic order and positions in ascending order. Every
    // negative entry is treated as a gap and skipped.
    for (const auto& [contig, r] : values_)
      for (size_t i = 0; i < r.values.size(); ++i)
        if (r.values[i] >= 0) f(contig, r.first + int64_t(i), r.values[i]);
  }

 private:
  // Values from position `first` on: tables cover a stretch of a contig.
  struct Run {
    // 1-based position of values[0].
    int64_t first = 0;
    std::vector<int64_t> values;
  };
  // Keyed by contig name; each contig holds one contiguous run.
  std::map<std::string, Run> values_;
  // Points into values_ at the run of lastName_; null until the first set() and after a copy.
  Run* last_ = nullptr;
  std::string lastName_;
};

// The tab-separated fields of each line of a file, read without copying
// the file's text twice.
template <class F>
void forEachLine(const std::string& path, F f) {
  // A file that cannot be opened yields no calls at all, so callers see an empty table rather than
  // an error.
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in) return;
  char* line = nullptr;
  size_t cap = 0;
  std::vector<std::string_view> fields;
  // POSIX getline reuses and grows `line`; the loop ends at end of file or on a read error.
  for (ssize_t n; (n = getline(&line, &cap, in)) > 0;) {
    fields.clear();
    // Drops one trailing newline if present. The views in `fields` point into `line`, so they are
    // valid only during the call to f, because the next getline may reallocate.
    std::string_view text(line, size_t(n) - (line[n - 1] == '\n'));
    // Splits on every tab and keeps empty fields: "a\t\tb" gives "a", "", "b", and a line without
    // tabs gives one field.
    for (size_t from = 0;;) {
      const size_t tab = text.find('\t', from);
      fields.push_back(text.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    f(fields);
  }
  // The buffer was allocated by getline, so it is released with free.
  std::free(line);
  std::fclose(in);
}

// Copies the text first because a string_view need not be null-terminated. Text that is not a
// number parses as 0.
int64_t number(std::string_view text) { return std::strtoll(std::string(text).c_str(), nullptr, 10); }

// Columns of our per-locus file: 0 Total_Depth, then one per "<group>_Depth"
// in header order.
std::vector<Column> ourDepths(const std::string& path) {
  std::vector<Column> out;
  // Indices, within each row, of the depth columns chosen from the header.
  std::vector<size_t> columns;
  forEachLine(path, [&](const std::vector<std::string_view>& f) {
    // The header is recognised only as the first line, that is, while no columns have been chosen
    // yet.
    if (columns.empty()) {
      for (size_t i = 1; i < f.size(); ++i) {
        // Field 0 is the locus. "<group>_Average_Depth" also ends in "_Depth", so it is excluded
        // explicitly, e.g. "sample_Average_Depth".
        if (f[i] == "Total_Depth" || (f[i].ends_with("_Depth") && !f[i].ends_with("_Average_Depth")))
          columns.push_back(i);
      }
      out.resize(columns.size());
      return;
    }
    // Splits at the last colon so the contig name keeps any colons of its own: "chr1:1005" gives
    // contig "chr1" and position 1005.
    const size_t colon = f[0].rfind(':');
    const std::string contig(f[0].substr(0, colon));
    const int64_t pos = number(f[0].substr(colon + 1));
    for (size_t c = 0; c < columns.size(); ++c) out[c].set(contig, pos, number(f[columns[c]]));
  });
  return out;
}

// samtools depth's table: one column per input file.
std::vector<Column> samtoolsDepths(const std::string& command, const std::string& dir) {
  // The same file name is reused and overwritten by every call that passes the same `dir`.
  const std::string path = dir + "/samtools-depth.txt";
  // The command runs through the shell with its stdout redirected into `path`.
  testutil::quietTool(command + " > " + quote(path));
  std::vector<Column> out;
  forEachLine(path, [&](const std::vector<std::string_view>& f) {
    // samtools depth rows are contig, position, then one depth per input file, so the column count
    // comes from the first row. With no rows, `out` stays empty.
    if (out.empty()) out.resize(f.size() - 2);
    const std::string contig(f[0]);
    const int64_t pos = number(f[1]);
    for (size_t c = 2; c < f.size(); ++c) out[c - 2].set(contig, pos, number(f[c]));
  });
  return out;
}

// mosdepth's per-base bedgraph, added into `out` at the loci of `at`.
void addMosdepthDepths(const std::string& bedgraph, const Column& at, Column& out) {
  // Bedgraph runs are 0-based and half-open, keyed by contig and then by start.
  std::map<std::string, std::map<int64_t, std::pair<int64_t, int64_t>>> runs;  // start -> (end, depth)
  for (const std::string& l : testutil::lines(testutil::shell("gzip -dc " + quote(bedgraph)))) {
    const std::vector<std::string> f = testutil::fields(l);
    runs[f[0]][std::stoll(f[1])] = {std::stoll(f[2]), std::stoll(f[3])};
  }
  // Only the loci `at` has rows for are looked up; `at`'s values are ignored.
  at.forEach([&](const std::string& contig, int64_t pos, int64_t) {
    // upper_bound on the 0-based position finds the first run starting after it, and stepping back
    // gives the last run starting at or before it. Example: pos 1005 is 1004 zero-based; with a
    // run [1000,1010) upper_bound passes it, --it returns to it, and 1004 < 1010 adds its depth.
    auto it = runs[contig].upper_bound(pos - 1);
    // No run starts at or before the locus. An unknown contig also ends here, as an empty map
    // whose begin is its end.
    if (it == runs[contig].begin()) return;
    --it;
    // A locus past the end of the preceding run gets no row in `out`.
    if (pos - 1 < it->second.first) out.add(contig, pos, it->second.second);
  });
}

// 1 at the 1-based positions of the regions whose reference base is not A,
// C, G or T.
Column nonAcgtLoci(const std::string& ref, const std::vector<std::string>& regions) {
  Column out;
  for (const std::string& region : regions) {
    // samtools faidx prints the region as FASTA: a '>' header, then sequence lines.
    const std::string text = testutil::shell("samtools faidx " + quote(ref) + " " + quote(region));
    const size_t colon = region.find(':');
    const std::string contig = region.substr(0, colon);
    // A region without a colon is a whole contig starting at 1. For "chr20:9999001-10002500",
    // stoll stops at the '-' and gives 9999001.
    int64_t pos = colon == std::string::npos ? 1 : std::stoll(region.substr(colon + 1));
    for (const std::string& l : testutil::lines(text)) {
      if (l.empty() || l[0] == '>') continue;
      for (char c : l) {
        // Lowercase bases count as A, C, G or T; every other character, such as N, marks its
        // locus.
        if (std::string("ACGTacgt").find(c) == std::string::npos) out.set(contig, pos, 1);
        ++pos;
      }
    }
  }
  return out;
}

// The BAM rewritten for the peers (scripts/coverage-peer-input); `clipped`
// gets the positions it clipped.
std::string peerInput(const std::string& bam, const std::string& out, bool proper, long* clipped = nullptr) {
  // The script's stdout is the number of clipped positions. --proper also flags every pair as
  // proper, which is the input form the mosdepth comparisons use.
  const std::string text = testutil::quietTool(metrics::kPython + " " + quote(metrics::kScripts + "/coverage-peer-input") +
                                               (proper ? " --proper " : " ") + quote(bam) + " " + quote(out));
  // Parsed only when the caller asks for the count; output that is not numeric makes stol throw.
  if (clipped) *clipped = std::stol(text);
  return out;
}

struct DepthSet {
  std::string name;
  std::string ref;
  std::vector<std::string> bams;
  std::string bed;  // empty: whole contigs
  // Given to nonAcgtLoci to find the loci excluded from comparison.
  std::vector<std::string> regions;  // samtools regions the run covers
};

std::vector<std::string> contigsOf(const std::string& ref) {
  std::vector<std::string> out;
  // The first field of each index line is the contig name, usable as a samtools region that covers
  // the whole contig.
  for (const std::string& l : testutil::lines(testutil::readFile(ref + ".fai"))) out.push_back(testutil::fields(l)[0]);
  return out;
}

// Expects `ours` to have a value equal to `peer`'s at every A/C/G/T locus of
// the peer, and no row elsewhere.
void expectColumnsEqual(const Column& ours, const Column& peer, const Column& skip, const std::string& what) {
  // Every mismatch is counted, but only the first five are reported individually to keep the
  // failure output short.
  size_t compared = 0, mismatches = 0;
  // Only the peer's rows are visited, so the check is driven by the loci the peer table has.
  peer.forEach([&](const std::string& contig, int64_t pos, int64_t depth) {
    const int64_t value = ours.get(contig, pos);
    // At an excluded locus, any row of ours counts as a mismatch, whatever its value.
    if (skip.get(contig, pos) > 0) {
      if (value >= 0 && ++mismatches <= 5) ADD_FAILURE() << what << ": a row at non-ACGT " << contig << ":" << pos;
      return;
    }
    ++compared;
    // A missing row of ours reads as -1 and so mismatches any peer depth.
    if (value != depth && ++mismatches <= 5)
      ADD_FAILURE() << what << ": " << contig << ":" << pos << " ours " << value << " peer " << depth;
  });
  EXPECT_EQ(mismatches, 0u) << what;
  // Guards against a vacuous pass when the two tables hardly share loci.
  EXPECT_GT(compared, 1000u) << what;
}

TEST(CoverageMetricsRun, DepthsEqualSamtoolsAndMosdepth) {
  if (!testutil::haveTool("mosdepth")) GTEST_SKIP() << "mosdepth is not installed";
  testutil::TempDir dir;
  // have() reports whether the optional files are present; missing data is reported by
  // VQ_SKIP_IF_ABSENT at the end of the test instead of skipping the sets already checked.
  testutil::AbsentData absent;
  std::vector<DepthSet> sets = {
      {"sample1+sample2", kRef, {kSample1, kSample2}, "", contigsOf(kRef)},
      {"mixed", kRef, {metrics::kMixedBam}, "", contigsOf(kRef)},
  };
  if (absent.have({metrics::kTinyBam, metrics::kTinyRef}))
    sets.push_back({"freebayes-tiny", metrics::kTinyRef, {metrics::kTinyBam}, "", contigsOf(metrics::kTinyRef)});
  if (absent.have({metrics::kSmallSource, metrics::kSmallRef})) {
    // The 0-based BED interval 9999000-10002500 is the same stretch as the 1-based region
    // chr20:9999001-10002500 used for the reference lookup.
    const std::string bed = dir / "small.bed";
    testutil::writeFile(bed, "chr20\t9999000\t10002500\n");
    sets.push_back({"NA12878_small", metrics::kSmallRef, {metrics::smallBam(dir)}, bed, {"chr20:9999001-10002500"}});
  }
  // Our settings and samtools depth's options for the same counting.
  struct Setting {
    std::vector<std::string> ours;
    std::string samtools;
    // With --include_ref_N every locus has a row, so no loci are excluded for this setting.
    bool everyLocus = false;  // with a row at non-ACGT loci too
  };
  // samtools depth's -J counts deletions, -Q and -q set the minimum mapping and base quality, and
  // -g re-includes reads with the given flags, here duplicates.
  const std::vector<Setting> settings = {
      {{}, ""},
      {{"--include_del"}, "-J"},
      {{"--min_map_qual", "20", "--min_base_qual", "20"}, "-Q 20 -q 20"},
      {{"--read_flag_mask", "pass=DUP", "--include_ref_N"}, "-g DUP", true},
  };
  for (size_t s = 0; s < sets.size(); ++s) {
    const DepthSet& set = sets[s];
    SCOPED_TRACE(set.name);
    const std::string out = dir / ("set" + std::to_string(s));
    std::filesystem::create_directory(out);
    // A single driver run carries one --algo section per setting plus the count-type-1 section,
    // each writing its own file, so all outputs come from the same traversal.
    std::vector<std::string> args{kDriver, "-r", set.ref};
    for (const std::string& b : set.bams) args.insert(args.end(), {"-i", b});
    if (!set.bed.empty()) args.insert(args.end(), {"--interval", set.bed});
    for (size_t k = 0; k < settings.size(); ++k) {
      args.insert(args.end(), {"--algo", "CoverageMetrics"});
      args.insert(args.end(), settings[k].ours.begin(), settings[k].ours.end());
      args.push_back(out + "/d" + std::to_string(k));
    }
    // Counts each mate overlap once; it is compared with both d0 and mosdepth below.
    args.insert(args.end(), {"--algo", "CoverageMetrics", "--count_type", "1", out + "/once"});
    const testutil::RunResult r = testutil::run(args);
    ASSERT_EQ(r.status, 0) << r.err;

    std::string peers, proper;
    long clipped = 0;
    // Each input is rewritten twice: plainly for samtools, and with every pair flagged proper for
    // mosdepth. Only the first rewrite's clip count is collected.
    for (size_t b = 0; b < set.bams.size(); ++b) {
      long n = 0;
      peers += " " + quote(peerInput(set.bams[b], out + "/peer" + std::to_string(b) + ".bam", false, &n));
      proper += " " + quote(peerInput(set.bams[b], out + "/proper" + std::to_string(b) + ".bam", true));
      clipped += n;
    }
    // The mixed fixture must contain read-through, so the clipping difference is actually
    // exercised.
    if (set.name == "mixed") {
      EXPECT_GT(clipped, 0) << "the fixture's adapter read-through is clipped";
    }
    // `none` is empty, so its get() is -1 everywhere and it excludes nothing.
    const Column skip = nonAcgtLoci(set.ref, set.regions), none;
    // For whole contigs, -aa prints every position of every contig, even one without reads; with a
    // BED, -a -b prints every position inside the intervals.
    const std::string where = set.bed.empty() ? " -aa" : " -a -b " + quote(set.bed);
    for (size_t k = 0; k < settings.size(); ++k) {
      const std::string what = set.name + " " + (settings[k].samtools.empty() ? "default" : settings[k].samtools);
      const Column& notCounted = settings[k].everyLocus ? none : skip;
      const std::vector<Column> ours = ourDepths(out + "/d" + std::to_string(k));
      // -G 0x704 excludes unmapped (0x4), secondary (0x100), QC-failed (0x200) and duplicate
      // (0x400) reads. A -g in the setting re-includes duplicates.
      const std::vector<Column> theirs =
          samtoolsDepths("samtools depth -G 0x704 " + settings[k].samtools + where + peers, out);
      // Ours has Total_Depth plus one column per input, which requires each input to hold exactly
      // one sample.
      ASSERT_EQ(ours.size(), 1 + theirs.size()) << what;  // one sample per input
      // The total is the sum of the inputs' depths.
      Column total = theirs[0];
      // Sums samtools' per-file columns into the total; add() treats a missing row as 0. Example:
      // depths 3 and 4 at a locus give 7.
      for (size_t c = 1; c < theirs.size(); ++c)
        theirs[c].forEach([&](const std::string& contig, int64_t pos, int64_t d) { total.add(contig, pos, d); });
      expectColumnsEqual(ours[0], total, notCounted, what + " Total_Depth");
      for (size_t c = 0; c < theirs.size(); ++c)
        expectColumnsEqual(ours[c + 1], theirs[c], notCounted, what + " input " + std::to_string(c));
    }

    // Each overlap of mates once: never more than counting both, and what
    // mosdepth counts (per input, summed).
    const std::vector<Column> once = ourDepths(out + "/once"), both = ourDepths(out + "/d0");
    // Empty only when the once file had no header line.
    ASSERT_FALSE(once.empty());
    size_t above = 0;
    // A locus where counting overlaps once exceeds counting both is an error. A locus missing from
    // d0 reads as -1, so any row of `once` there also counts.
    once[0].forEach([&](const std::string& contig, int64_t pos, int64_t d) { above += d > both[0].get(contig, pos); });
    EXPECT_EQ(above, 0u);
    // Accumulates every input's mosdepth depth with add(), giving the sum over inputs.
    Column mosdepth;
    size_t b = 0;
    // `proper` starts with a space, which substr drops before the list is split back into the
    // quoted paths.
    for (const std::string& bam : testutil::fields(proper.substr(1), ' ')) {
      const std::string prefix = out + "/mosdepth" + std::to_string(b++);
      testutil::quietTool(quote(kMosdepth) + " " + prefix + " " + bam);
      // Looked up only at the loci of once[0], so the mosdepth column never has a locus that
      // once[0] lacks. No exclusion table is needed in the comparison below.
      addMosdepthDepths(prefix + ".per-base.bed.gz", once[0], mosdepth);
    }
    expectColumnsEqual(once[0], mosdepth, Column(), set.name + " --count_type 1 against mosdepth");
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// Capture-like intervals, two holding reference N runs.
const char* const kCaptureBed =
    "chr1\t18000\t34000\nchr1\t139000\t141000\nchr2\t60000\t72000\nchr2\t82000\t83000\nchrM\t0\t16569\n";

TEST(CoverageMetricsRun, IntervalsEqualBedcovAndMosdepth) {
  if (!testutil::haveTool("mosdepth")) GTEST_SKIP() << "mosdepth is not installed";
  testutil::TempDir dir;
  const std::string bed = dir / "capture.bed";
  testutil::writeFile(bed, kCaptureBed);
  // Converts each 0-based BED start to a 1-based region: "chr1\t18000\t34000" becomes
  // "chr1:18001-34000".
  std::vector<std::string> regions;
  for (const std::string& l : testutil::lines(kCaptureBed)) {
    const auto f = testutil::fields(l);
    regions.push_back(f[0] + ":" + std::to_string(std::stol(f[1]) + 1) + "-" + f[2]);
  }
  const auto skip = nonAcgtLoci(kRef, regions);
  for (const std::string& bam : {kSample1, metrics::kMixedBam}) {
    SCOPED_TRACE(bam);
    // One output directory per input, named after its file name without the extension.
    const std::string out = dir / std::filesystem::path(bam).stem().string();
    std::filesystem::create_directory(out);
    // Four threads and a traversal step, with per-locus output omitted so only the summary files
    // are written.
    const testutil::RunResult r = testutil::run(
        {kDriver, "-r", kRef, "-i", bam, "--interval", bed, "-t", "4", "--traverse_param", "7919/101", "--algo",
         "CoverageMetrics", "--omit_base_output", out + "/all", "--algo", "CoverageMetrics", "--omit_base_output",
         "--count_type", "1", "--cov_thresh", "1", "--cov_thresh", "10", "--cov_thresh", "15", out + "/once"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string peer = peerInput(bam, out + "/peer.bam", false);
    const std::string proper = peerInput(bam, out + "/proper.bam", true);

    // Totals: bedcov without deletions, less its depth at the N loci we skip.
    const std::vector<std::string> bedcov =
        testutil::lines(testutil::quietTool("samtools bedcov -j " + quote(bed) + " " + quote(peer)));
    // Per-locus depth over the intervals, used only to remove the depth at excluded loci from the
    // bedcov totals.
    const std::vector<Column> depth = samtoolsDepths("samtools depth -G 0x704 -a -b " + quote(bed) + " " + quote(peer), out);
    const std::vector<std::string> rows = testutil::lines(testutil::readFile(out + "/all.sample_interval_summary"));
    // One header line, then one row per interval in BED order.
    ASSERT_EQ(rows.size(), bedcov.size() + 1);
    for (size_t i = 0; i < bedcov.size(); ++i) {
      const auto f = testutil::fields(bedcov[i]);
      int64_t atN = 0;
      // Walks the interval in 1-based positions, from start+1 through end.
      for (int64_t pos = std::stol(f[1]) + 1; pos <= std::stol(f[2]); ++pos)
        if (skip.get(f[0], pos) > 0) atN += depth[0].get(f[0], pos);
      const auto ours = testutil::fields(rows[i + 1]);
      EXPECT_EQ(ours[0], f[0] + ":" + std::to_string(std::stol(f[1]) + 1) + "-" + f[2]);
      // Example: a bedcov total of 5000 with depth 3 summed over its N loci expects 4997 in our
      // total column.
      EXPECT_EQ(std::stoll(ours[1]), std::stoll(f[3]) - atN) << ours[0];
    }

    // Means and shares above each threshold: mosdepth's, over the intervals
    // without N loci (mosdepth divides by every base of the interval).
    const std::string prefix = out + "/mosdepth";
    // -n skips mosdepth's per-base output. --by writes each interval's mean, and --thresholds
    // writes how many bases reach 1, 10 and 15.
    testutil::quietTool(quote(kMosdepth) + " -n --by " + quote(bed) + " --thresholds 1,10,15 " + prefix + " " +
                        quote(proper));
    const auto means = testutil::lines(testutil::shell("gzip -dc " + quote(prefix + ".regions.bed.gz")));
    const auto counts = testutil::lines(testutil::shell("gzip -dc " + quote(prefix + ".thresholds.bed.gz")));
    const std::vector<std::string> once = testutil::lines(testutil::readFile(out + "/once.sample_interval_summary"));
    // The regions file has no header line, while ours has one.
    ASSERT_EQ(means.size(), once.size() - 1);
    ASSERT_EQ(counts.size(), once.size());  // with its title line
    size_t compared = 0;
    for (size_t i = 0; i < means.size(); ++i) {
      // counts[i+1] and once[i+1] skip the header lines of the thresholds file and of ours.
      const auto m = testutil::fields(means[i]), c = testutil::fields(counts[i + 1]), o = testutil::fields(once[i + 1]);
      bool hasN = false;
      // Any excluded locus drops the whole interval from the comparison.
      for (int64_t pos = std::stol(m[1]) + 1; pos <= std::stol(m[2]); ++pos) hasN |= skip.get(m[0], pos) > 0;
      if (hasN) continue;
      ++compared;
      // Compared as text: our mean column has to print exactly as mosdepth does.
      EXPECT_EQ(o[2], m[3]) << o[0];
      // Every base of the interval, e.g. 12000 for chr2 60000-72000.
      const double length = double(std::stol(m[2]) - std::stol(m[1]));
      for (size_t t = 0; t < 3; ++t) {
        char expected[32];
        // Columns 4 to 6 of the thresholds file hold the counts for 1, 10 and 15. Example: 3000 of
        // 12000 bases gives "25.0". The 1e-12 keeps an exact halfway share from printing below it.
        std::snprintf(expected, sizeof expected, "%.1f", 100.0 * double(std::stol(c[4 + t])) / length + 1e-12);
        EXPECT_EQ(o[8 + t], expected) << o[0] << " threshold " << t;
      }
    }
    // Three of the five capture intervals are free of excluded loci.
    EXPECT_EQ(compared, 3u);
  }
}

// Our summary files and the recount's, every file of ours recounted and
// equal byte for byte.
void expectRecounted(const std::string& dir, const std::string& base, const std::vector<std::string>& recount) {
  const std::string expected = dir + "/expected";
  std::filesystem::create_directories(expected);
  // The recount reads our per-locus file and writes its own summaries as "<expected>/<base>.*",
  // configured by `recount`.
  std::string command = metrics::kPython + " " + quote(metrics::kScripts + "/coverage-recount") + " --per-locus " +
                        quote(dir + "/" + base) + " --out " + quote(expected + "/" + base);
  for (const std::string& a : recount) command += " " + quote(a);
  testutil::quietTool(command);
  std::set<std::string> ours, theirs;
  // Only names beginning with "<base>." are taken, which leaves out the per-locus file itself and
  // the expected directory.
  for (const std::string& name : testutil::listing(dir))
    if (name.rfind(base + ".", 0) == 0) ours.insert(name);
  for (const std::string& name : testutil::listing(expected)) theirs.insert(name);
  // Both sides must write the same set of file names before the bytes are compared.
  EXPECT_EQ(ours, theirs) << base;
  for (const std::string& name : theirs)
    EXPECT_EQ(testutil::readFile(dir + "/" + name), testutil::readFile(expected + "/" + name)) << name;
}

TEST(CoverageMetricsRun, SummariesEqualARecountOfTheLoci) {
  testutil::TempDir dir;
  const std::string bed = dir / "capture.bed";
  testutil::writeFile(bed, kCaptureBed);
  const std::string genes = dir / "genes.bed";
  // Intervals over single genes, over two transcripts of one gene, and
  // between genes.
  testutil::writeFile(genes,
                      "chr1\t19000\t24000\nchr1\t32000\t40000\nchr1\t50000\t52000\nchr2\t60000\t72000\n"
                      "chr2\t89000\t97000\nchrM\t0\t16569\n");
  // `global` holds driver arguments and `options` the CoverageMetrics arguments. `recount`
  // describes the same settings to the recount script, e.g. the thresholds 15,1,-3 and the linear
  // bins 0 to 40 in eight steps.
  struct Case {
    std::vector<std::string> global;
    std::vector<std::string> options;
    std::vector<std::string> recount;
  } cases[] = {
      {{"-i", kSample1, "-i", kSample2}, {}, {"--groups", "2", "--fai", kRef + ".fai"}},
      {{"-i", kSample1, "-i", kSample2, "--interval", genes, "-t", "4", "--traverse_param", "7919/101"},
       {"--partition", "sample", "--partition", "readgroup", "--cov_thresh", "1", "--cov_thresh", "10", "--gene_list",
        kRefGene},
       {"--groups", "2,2", "--thresh", "1,10", "--intervals", genes, "--genes", kRefGene}},
      {{"-i", metrics::kMixedBam, "--interval", genes},
       {"--histogram_scale", "linear", "--histogram_low", "0", "--histogram_high", "40", "--histogram_bin_count", "8",
        "--cov_thresh", "15", "--cov_thresh", "1", "--cov_thresh", "-3", "--gene_list", kRefGene,
        "--overlapping_transcript_count_multiple"},
       {"--groups", "1", "--bins", "0,40,8,linear", "--thresh", "15,1,-3", "--intervals", genes, "--genes", kRefGene,
        "--multiple"}},
      {{"-i", kSample1, "-i", metrics::kMixedBam, "--interval", bed},
       {"--histogram_low", "5", "--histogram_high", "60", "--histogram_bin_count", "7", "--count_type", "2"},
       {"--groups", "2", "--bins", "5,60,7,log", "--intervals", bed}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string out = dir / ("case" + std::to_string(i));
    std::filesystem::create_directory(out);
    std::vector<std::string> global{"-r", kRef};
    global.insert(global.end(), c.global.begin(), c.global.end());
    std::vector<std::string> options = c.options;
    options.push_back(out + "/cov");
    const testutil::RunResult r = testutil::runAlgo(kDriver, global, "CoverageMetrics", options);
    ASSERT_EQ(r.status, 0) << r.err;
    // Scoped after the run, so it labels only the recount comparison.
    SCOPED_TRACE("case " + std::to_string(i));
    expectRecounted(out, "cov", c.recount);
  }
}

TEST(CoverageMetricsRun, EachSwitchLeavesExactlyItsFiles) {
  testutil::TempDir dir;
  const std::string nOnly = dir / "n.bed";
  testutil::writeFile(nOnly, "chr1\t140100\t140200\n");
  // The six summary files written for each partition when nothing is omitted.
  const std::vector<std::string> perGroup = {"summary", "statistics", "cumulative_coverage_counts",
                                             "cumulative_coverage_proportions", "interval_summary",
                                             "interval_statistics"};
  // `rows` tells whether the per-locus file holds its header; `bed`, when set, restricts the run
  // to that interval list.
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> partitions;
    std::vector<std::string> suffixes;
    bool rows = true;
    std::string bed = "";
  } cases[] = {
      {{}, {"sample"}, perGroup},
      {{"--omit_base_output"}, {"sample"}, perGroup, false},
      {{"--omit_locus_stat"}, {"sample"}, {"summary", "statistics", "interval_summary", "interval_statistics"}},
      {{"--omit_interval_stat"}, {"sample"},
       {"summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions"}},
      {{"--omit_sample_stat"}, {"sample"},
       {"cumulative_coverage_counts", "cumulative_coverage_proportions", "interval_summary", "interval_statistics"}},
      {{"--omit_sample_stat", "--omit_locus_stat", "--omit_interval_stat", "--gene_list", kRefGene}, {"sample"},
       {"gene_summary"}},
      {{"--partition", "library,", "--partition", "readgroup", "--partition", "platform,center"},
       {"library", "readgroup", "platform_center"}, perGroup},
      // Nothing counted: the per-locus header, and the gene summaries.
      {{"--gene_list", kRefGene, "--partition", "sample", "--partition", "readgroup"}, {"sample", "readgroup"},
       {"gene_summary"}, true, nOnly},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string out = dir / ("case" + std::to_string(i));
    std::filesystem::create_directory(out);
    std::vector<std::string> global{"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", "4"};
    if (!c.bed.empty()) global.insert(global.end(), {"--interval", c.bed});
    std::vector<std::string> options = c.options;
    options.push_back(out + "/cov");
    const testutil::RunResult r = testutil::runAlgo(kDriver, global, "CoverageMetrics", options);
    ASSERT_EQ(r.status, 0) << r.err;
    // The per-locus file "cov", plus "cov.<partition>_<suffix>" for each pair. A comma in a
    // partition becomes an underscore, e.g. "platform,center" gives "cov.platform_center_summary".
    std::set<std::string> expected{"cov"};
    for (const std::string& p : c.partitions)
      for (const std::string& s : c.suffixes) expected.insert("cov." + p + "_" + s);
    // No temporary file is left beside the output.
    EXPECT_EQ(testutil::listing(out), expected) << "case " << i;
    const std::string rows = testutil::readFile(out + "/cov");
    // "Locus\t" is six characters, so the search from 6 finds the tab after the second column and
    // the prefix is "Locus\tTotal_Depth". An omitted per-locus file has to be empty.
    EXPECT_EQ(rows.empty() ? "" : rows.substr(0, rows.find('\t', 6)), c.rows ? "Locus\tTotal_Depth" : "")
        << "case " << i;
  }
}

// Two mates overlapping over five bases, the second with a mismatch at the
// third of them and a two-base deletion after it.
TEST(CoverageMetricsRun, OverlappingMatesUnderEachCountType) {
  testutil::TempDir dir;
  const std::string sam = dir / "pair.sam", bam = dir / "pair.bam";
  // The first mate covers 1001-1010 with AAAAACCCCC. The second has CCT at 1006-1008, deletes
  // 1009-1010 and has GGGGG at 1011-1015. The mates overlap at 1006-1010, and at 1008 they read C
  // against T.
  testutil::writeFile(sam,
                      "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:150000\n@SQ\tSN:chr2\tLN:100000\n"
                      "@SQ\tSN:chrM\tLN:16569\n@RG\tID:g\tSM:s\n"
                      "p\t99\tchr1\t1001\t60\t10M\t=\t1006\t300\tAAAAACCCCC\tIIIIIIIIII\tRG:Z:g\n"
                      "p\t147\tchr1\t1006\t60\t3M2D5M\t=\t1001\t-300\tCCTGGGGG\tIIIIIIII\tRG:Z:g\n");
  // The driver reads the pair from an indexed BAM.
  testutil::quietTool("samtools view -b --no-PG -o " + quote(bam) + " " + quote(sam) + " && samtools index " +
                      quote(bam));
  const std::string interval = dir / "iv.bed";
  // 0-based 1004-1012 is 1-based 1005 through 1012, which gives eight locus rows.
  testutil::writeFile(interval, "chr1\t1004\t1012\n");
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> rows;  // chr1:1005 to chr1:1012, after the locus
  } cases[] = {
      {{"--count_type", "0"},
       {"1\tA:1 C:0 G:0 T:0 N:0 ", "2\tA:0 C:2 G:0 T:0 N:0 ", "2\tA:0 C:2 G:0 T:0 N:0 ", "2\tA:0 C:1 G:0 T:1 N:0 ",
        "1\tA:0 C:1 G:0 T:0 N:0 ", "1\tA:0 C:1 G:0 T:0 N:0 ", "1\tA:0 C:0 G:1 T:0 N:0 ", "1\tA:0 C:0 G:1 T:0 N:0 "}},
      {{"--count_type", "1", "--include_del"},
       {"1\tA:1 C:0 G:0 T:0 N:0 D:0", "1\tA:0 C:1 G:0 T:0 N:0 D:0", "1\tA:0 C:1 G:0 T:0 N:0 D:0",
        "1\tA:0 C:1 G:0 T:0 N:0 D:0", "2\tA:0 C:1 G:0 T:0 N:0 D:1", "2\tA:0 C:1 G:0 T:0 N:0 D:1",
        "1\tA:0 C:0 G:1 T:0 N:0 D:0", "1\tA:0 C:0 G:1 T:0 N:0 D:0"}},
      // Mates that disagree count nowhere; deletions are not recorded.
      {{"--count_type", "2", "--include_del", "--ignore_del_sites"},
       {"1\tA:1 C:0 G:0 T:0 N:0 D:0", "1\tA:0 C:1 G:0 T:0 N:0 D:0", "1\tA:0 C:1 G:0 T:0 N:0 D:0",
        "0\tA:0 C:0 G:0 T:0 N:0 D:0", "1\tA:0 C:1 G:0 T:0 N:0 D:0", "1\tA:0 C:1 G:0 T:0 N:0 D:0",
        "1\tA:0 C:0 G:1 T:0 N:0 D:0", "1\tA:0 C:0 G:1 T:0 N:0 D:0"}},
  };
  for (const Case& c : cases) {
    const std::string out = dir / "cov";
    std::vector<std::string> options = c.options;
    // --print_base_counts adds the per-group base count column. Every case writes to the same
    // file, which is overwritten by each run.
    options.insert(options.end(), {"--print_base_counts", out});
    const testutil::RunResult r =
        testutil::runAlgo(kDriver, {"-r", kRef, "-i", bam, "--interval", interval}, "CoverageMetrics", options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> l = testutil::lines(testutil::readFile(out));
    // One header line plus the eight loci. options[1] is the count type, used to label failures.
    ASSERT_EQ(l.size(), 9u) << c.options[1];
    // The only group is sample "s", from the read group's SM tag.
    EXPECT_EQ(l[0], "Locus\tTotal_Depth\tsample_Average_Depth\ts_Depth\ts_base_counts");
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const std::string depth = c.rows[i].substr(0, c.rows[i].find('\t'));
      // With a single sample, the total, the average (two decimals) and the sample depth are all
      // equal. Example: "chr1:1005\t1\t1.00\t1\tA:1 C:0 G:0 T:0 N:0 ".
      EXPECT_EQ(l[i + 1], "chr1:" + std::to_string(1005 + i) + "\t" + depth + "\t" + depth + ".00\t" + c.rows[i])
          << c.options[1];
    }
  }
}

TEST(CoverageMetricsRun, SameBytesAtAnyThreadCountAndStep) {
  testutil::TempDir dir;
  const std::vector<std::string> bams = {kSample1, kSample2, metrics::kMixedBam};
  // File name to bytes, taken from the first traversal variant and used as the reference for the
  // others.
  std::map<std::string, std::string> first;
  for (const auto& [label, global] : metrics::kTraversalVariants) {
    const std::string out = dir / label;
    std::filesystem::create_directory(out);
    std::vector<std::string> args{kDriver, "-r", kRef};
    for (const std::string& b : bams) args.insert(args.end(), {"-i", b});
    args.insert(args.end(), global.begin(), global.end());
    args.insert(args.end(), {"--algo", "CoverageMetrics", "--print_base_counts", "--include_del", "--partition",
                             "sample", "--partition", "library", "--count_type", "2", "--gene_list", kRefGene,
                             out + "/a"});
    args.insert(args.end(), {"--algo", "CoverageMetrics", "--count_type", "1", "--partition", "readgroup",
                             "--histogram_scale", "linear", "--histogram_bin_count", "20", "--histogram_high", "60",
                             out + "/b"});
    const testutil::RunResult r = testutil::run(args);
    ASSERT_EQ(r.status, 0) << label << "\n" << r.err;
    const std::set<std::string> names = testutil::listing(out);
    if (first.empty()) {
      // Two per-locus files, seven files for each of the first section's two partitions (the six
      // summaries plus the gene summary), and six for the second section's read-group partition.
      EXPECT_EQ(names.size(), 2u + 7 * 2 + 6);
      for (const std::string& n : names) first[n] = testutil::readFile(out + "/" + n);
      continue;
    }
    std::set<std::string> firstNames;
    for (const auto& [n, bytes] : first) firstNames.insert(n);
    // Every variant must write the same set of file names, each with identical bytes.
    EXPECT_EQ(names, firstNames) << label;
    for (const auto& [n, bytes] : first) EXPECT_EQ(testutil::readFile(out + "/" + n), bytes) << label << " " << n;
  }
}

// A FASTA cut short after its index was made: the run fails naming the
// reference and the contig, instead of skipping the steps it cannot read,
// and leaves no temporary file.
TEST(CoverageMetricsRun, UnreadableReferenceFailsNamingIt) {
  testutil::TempDir dir;
  const std::string fasta = dir / "short.fa";
  const std::string text = testutil::readFile(kRef);
  // Only the first half of the FASTA survives.
  testutil::writeFile(fasta, text.substr(0, text.size() / 2));
  // The full index still describes the whole reference, so reads past the cut fail.
  testutil::writeFile(fasta + ".fai", testutil::readFile(kRef + ".fai"));
  // The failure has to surface with one thread and with several.
  for (const char* threads : {"1", "4"}) {
    const std::string out = dir / "cov";
    const testutil::RunResult r =
        testutil::run({kDriver, "-r", fasta, "-i", kSample1, "-t", threads, "--algo", "CoverageMetrics", out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(fasta), std::string::npos) << r.err;
    // The message also names the contig where reading failed.
    EXPECT_NE(r.err.find(" at chr"), std::string::npos) << r.err;
    // No "cov_"-prefixed file may remain beside the output after the failed run.
    for (const std::string& name : testutil::listing(dir.path()))
      EXPECT_EQ(name.rfind("cov_", 0), std::string::npos) << "temporary file left: " << name;
  }
}

TEST(CoverageMetricsRun, ConstructionMessages) {
  testutil::TempDir dir;
  const std::string out = dir / "out.txt";
  const std::vector<std::string> both = {"-r", kRef, "-i", kSample1};
  const std::string badBed = dir / "bad.bed";
  // chrX is not among the reference's contigs.
  testutil::writeFile(badBed, "chr1\t100\t200\nchrX\t0\t100\n");
  // Shared by every histogram setting that leaves no increasing bin bounds.
  const std::string noIncrease = "give no increasing depth bins";
  struct Case {
    std::vector<std::string> global;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {both, {"--bogus", out}, "CoverageMetrics: unknown option"},
      {both, {"--cov_thresh"}, "CoverageMetrics: unknown option"},
      {both, {"--partition", "Sample", out}, "CoverageMetrics: unknown partition Sample"},
      {both, {"--partition", ",library", out}, "CoverageMetrics: unknown partition ,library"},
      {both, {"--partition", "sample,readgroup", out},
       "CoverageMetrics: unsupported partition sample,readgroup, readgroup cannot combine with the others"},
      {both, {"--histogram_scale", "LOG", out}, "CoverageMetrics: unknown histogram_scale LOG"},
      {both, {"--gene_list", dir / "none.txt", out}, "CoverageMetrics: failed to load " + (dir / "none.txt")},
      {both, {"--histogram_bin_count", "0", out}, noIncrease},
      {both, {"--histogram_low", "30", "--histogram_high", "30", out}, noIncrease},
      {both, {"--histogram_high", "10", out}, noIncrease},  // 499 log bins cannot fit under 10
      {both, {"--histogram_low", "-4", "--histogram_scale", "linear", out}, noIncrease},
      {both, {"--histogram_high", "2000000000", out}, noIncrease},
      {both, {}, "CoverageMetrics: missing output file"},
      {both, {out, out}, "CoverageMetrics: extra argument after output"},
      {{"-i", kSample1}, {out}, "Error: CoverageMetrics: Missing reference"},
      {{"-r", kRef}, {out}, "Error: CoverageMetrics: Missing bam input"},
      {{}, {out}, "Error: CoverageMetrics: Missing reference and bam input"},
      {both, {dir / "missing/out.txt"},
       "CoverageMetrics: cannot open file " + (dir / "missing/out.txt") + ", No such file or directory"},
      {{"-r", kRef, "-i", kSample1, "--shard", "chr1:1-1000"}, {out},
       "Algo CoverageMetrics does not support sharded traversal mode"},
      {{"-r", kRef, "-i", kSample1, "--interval", badBed}, {out}, "Contig chrX of the interval list is not in the reference"},
      {both, {"/dev/full"}, "CoverageMetrics: Failed to write"},
  };
  // Each case has to fail, and its message has to appear in stderr.
  for (const Case& c : cases) {
    const testutil::RunResult r = testutil::runAlgo(kDriver, c.global, "CoverageMetrics", c.options);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
  }
}

TEST(CoverageMetricsRun, HelpListsUsageAndVisibleOptions) {
  const testutil::RunResult r = testutil::run({kDriver, "--help", "algo", "CoverageMetrics"});
  // The help text is searched on both streams, since it may be printed on either.
  const std::string all = r.out + r.err;
  for (const char* text :
       {"Usage for CoverageMetrics:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
        "         --algo CoverageMetrics [algo_options] depth\n\nOptions for CoverageMetrics:\n",
        "--omit_base_output", "Skip output at each base", "--histogram_scale"}) {
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
  }
  // Options kept out of the help must not appear anywhere in its text.
  for (const char* hidden : {"read_flag_mask", "overlapping_transcript_count_multiple"})
    EXPECT_EQ(all.find(hidden), std::string::npos) << hidden;
}

}  // namespace
