// Primer trimming on the amplicon fixture, run by the program (ReadWriter
// with the TrimPrimerReadTransform read filter) and by the raw-record tool:
// against the amplicons the read names carry, against samtools ampliconclip
// and against picard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::quote;

// Both test binaries are found in the build directory given by VQ_BUILD_DIR, so these tests run
// against the freshly built driver and raw-record tool.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kTool = std::string(VQ_BUILD_DIR) + "/primertool";
const std::string kRef = testutil::fixture::kRef;
const std::string kData = testutil::fixture::kData + "/amplicon";
const std::string kBam = kData + "/amplicon.bam";
const std::string kPanel = kData + "/panel.bed";
const std::string kPrimers = kData + "/primers.bed";

// One panel row, holding the PCR span and the insert inside it. The values are taken from the BED
// as written and compared directly with the 0-based positions that readSam produces.
struct Amp {
  std::string contig;
  int64_t pcrStart, pcrEnd, insertStart, insertEnd;
};

// Reads columns 0, 1, 2, 6 and 7 of each panel line. The vector index is later used as the
// amplicon number parsed from read names (panel[size_t(n)]), so row order must match those
// numbers.
std::vector<Amp> loadPanel() {
  std::vector<Amp> out;
  for (const std::string& line : testutil::lines(testutil::readFile(kPanel))) {
    auto f = testutil::fields(line);
    out.push_back({f[0], std::stoll(f[1]), std::stoll(f[2]), std::stoll(f[6]), std::stoll(f[7])});
  }
  return out;
}

// One samtools view line split into fields, with pos and matePos shifted to 0-based. line keeps
// the raw text for failure messages.
struct Sam {
  std::string name;
  int flag = 0;
  std::string contig;
  int64_t pos = 0;  // 0-based
  int mapq = 0;
  std::string cigar, seq, qual;
  std::string mateContig;
  int64_t matePos = 0;
  int64_t tlen = 0;
  std::map<std::string, std::string> tags;  // TAG -> TYPE:VALUE
  std::string line;
};

std::vector<Sam> readSam(const std::string& bam) {
  std::vector<Sam> out;
  // samtools view is run without -h, so only records are parsed. A "*" position of 0 becomes -1.
  for (const std::string& line : testutil::lines(testutil::quietTool("samtools view " + quote(bam)))) {
    auto f = testutil::fields(line);
    Sam s;
    s.name = f[0];
    s.flag = std::stoi(f[1]);
    s.contig = f[2];
    s.pos = std::stoll(f[3]) - 1;
    s.mapq = std::stoi(f[4]);
    s.cigar = f[5];
    s.mateContig = f[6];
    s.matePos = std::stoll(f[7]) - 1;
    s.tlen = std::stoll(f[8]);
    s.seq = f[9];
    s.qual = f[10];
    // Strips the "XX:" prefix and keeps the type with the value: "ZA:Z:3" is stored as tags["ZA"]
    // = "Z:3".
    for (size_t i = 11; i < f.size(); ++i) s.tags[f[i].substr(0, 2)] = f[i].substr(3);
    s.line = line;
    out.push_back(s);
  }
  return out;
}

// Splits a CIGAR into (length, op) pairs: "5S10M2D3M" gives (5,S) (10,M) (2,D) (3,M). "*" gives no
// pairs.
std::vector<std::pair<int64_t, char>> ops(const std::string& cigar) {
  std::vector<std::pair<int64_t, char>> out;
  int64_t n = 0;
  if (cigar == "*") return out;
  for (char c : cigar) {
    if (std::isdigit(static_cast<unsigned char>(c))) n = n * 10 + (c - '0');
    else {
      out.push_back({n, c});
      n = 0;
    }
  }
  return out;
}

// Exclusive reference end: pos plus every reference-consuming length, with soft clips ignored. For
// pos 100 and "5S10M2D3M", the end is 100+10+2+3 = 115.
int64_t refEnd(const Sam& s) {
  int64_t e = s.pos;
  for (auto [n, c] : ops(s.cigar))
    if (std::strchr("MDN=X", c)) e += n;
  return e;
}

// (first, last + 1) reference positions of aligned bases (M, =, X).
std::pair<int64_t, int64_t> alignedSpan(const Sam& s) {
  // first is where the first M/=/X run starts and last is where the final one ends, while D/N
  // still move g between them. For pos 100 and "5S10M2D3M", the span is (100, 115). With no
  // aligned op it is (-1, -1).
  int64_t g = s.pos, first = -1, last = -1;
  for (auto [n, c] : ops(s.cigar)) {
    if (std::strchr("M=X", c)) {
      if (first < 0) first = g;
      last = g + n;
    }
    if (std::strchr("MDN=X", c)) g += n;
  }
  return {first, last};
}

// Names of the form "amp<n>-..." yield n, for example "amp12-r7" gives 12. Any other name yields
// -1, which the tests treat as an unmatched read.
int ampliconOfName(const std::string& name) {
  if (name.rfind("amp", 0) != 0) return -1;
  return std::stoi(name.substr(3, name.find('-') - 3));
}

// Adds the first/last-in-pair bits (0x40 | 0x80) so the two mates of a pair get distinct keys, for
// example "r/64" and "r/128".
std::string key(const Sam& s) { return s.name + "/" + std::to_string(s.flag & 0xc0); }

// Whether the input read's fragment ends both lie within 5 bases of its
// amplicon's PCR span: those are matched by position.
bool matchedByPosition(const Sam& in, const Amp& a) {
  // 0x904 rejects unmapped, secondary and supplementary records. Unpaired reads and reads whose
  // mate is unmapped are rejected too, since a fragment end cannot be found for them.
  if ((in.flag & 0x904) || !(in.flag & 0x1) || (in.flag & 0x8)) return false;
  // A reverse read's fragment runs from its mate's start to its own end. A forward read's runs
  // from its start plus tlen. For example, forward pos 1000 with tlen 150 gives (1000, 1150),
  // which matches a PCR span within 5 bases at both ends.
  int64_t start = in.pos, end = refEnd(in);
  if (in.flag & 0x10) start = in.matePos;
  else end = start + in.tlen;
  return std::llabs(start - a.pcrStart) <= 5 && std::llabs(end - a.pcrEnd) <= 5;
}

struct DriverRun {
  std::vector<Sam> reads;
  std::string metrics;
  std::string err;
};

// options is appended straight after the metrics path, so it must begin with a comma. EXPECT
// rather than ASSERT lets the output still be read and checked after a failing run.
DriverRun runDriver(const testutil::TempDir& dir, const std::string& options, const std::vector<std::string>& extra,
              const std::string& name) {
  const std::string out = dir / (name + ".bam");
  const std::string metrics = dir / (name + ".metrics");
  std::vector<std::string> args{kDriver, "-r", kRef, "-i", kBam, "--read_filter",
                                "TrimPrimerReadTransform,amplicon_table=" + kPanel + ",metrics=" + metrics + options};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--algo", "ReadWriter", out});
  testutil::RunResult r = testutil::run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  DriverRun run;
  run.reads = readSam(out);
  run.metrics = testutil::readFile(metrics);
  run.err = r.err;
  // ReadWriter is expected to index its output.
  EXPECT_TRUE(testutil::exists(out + ".bai"));
  testutil::quietTool("samtools quickcheck " + quote(out));
  // Sorted: samtools sort keeps records of equal position in input order.
  testutil::quietTool("samtools sort -o " + quote(dir / (name + ".sorted.bam")) + " " + quote(out));
  // Only the contig and position columns are hashed. If samtools sort leaves them unchanged, the
  // output was already in coordinate order.
  EXPECT_EQ(testutil::quietTool("samtools view " + quote(dir / (name + ".sorted.bam")) + " | cut -f 3,4 | md5sum"),
            testutil::quietTool("samtools view " + quote(out) + " | cut -f 3,4 | md5sum"));
  return run;
}

class PrimerRun : public ::testing::Test {
 protected:
  // input is keyed like the output, so every written record can be looked up as the read it came
  // from.
  void SetUp() override {
    if (!testutil::exists(kBam)) GTEST_SKIP() << "no amplicon fixture";
    panel = loadPanel();
    for (const Sam& s : readSam(kBam)) input[key(s)] = s;
  }
  std::vector<Amp> panel;
  std::map<std::string, Sam> input;
  testutil::TempDir dir;
};

// Per amplicon: reads kept as matched at both ends, from the output's names.
std::map<int, int64_t> bothCountsFromNames(const std::vector<Sam>& reads) {
  // Every output read is counted under the amplicon in its name. The test compares this with the
  // fourth count column of the metrics table.
  std::map<int, int64_t> n;
  for (const Sam& s : reads) ++n[ampliconOfName(s.name)];
  return n;
}

TEST_F(PrimerRun, ClippedReadsAgainstTheirAmplicons) {
  for (const char* clip : {"soft", "hard"}) {
    SCOPED_TRACE(clip);
    // The same clip mode runs at 1 thread, at 8 threads, and at 3 threads with 7001-base shards.
    // The written lines must be identical across all three.
    DriverRun one = runDriver(dir, std::string(",clip=") + clip, {"-t", "1"}, std::string(clip) + "1");
    DriverRun eight = runDriver(dir, std::string(",clip=") + clip, {"-t", "8"}, std::string(clip) + "8");
    DriverRun sharded = runDriver(dir, std::string(",clip=") + clip, {"-t", "3", "--traverse_param", "7001"},
                            std::string(clip) + "s");
    std::vector<std::string> a, b, c;
    for (const Sam& s : one.reads) a.push_back(s.line);
    for (const Sam& s : eight.reads) b.push_back(s.line);
    for (const Sam& s : sharded.reads) c.push_back(s.line);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(one.metrics, eight.metrics);

    std::set<std::string> seen;
    int64_t byPosition = 0, byAlignment = 0, unmapped = 0;
    for (const Sam& s : one.reads) {
      EXPECT_TRUE(seen.insert(key(s)).second) << "written twice: " << s.name;
      const int n = ampliconOfName(s.name);
      ASSERT_GE(n, 0) << "an unmatched read was kept: " << s.name;
      // An absent ZA tag compares as "" and so fails against the expected "Z:<n>".
      EXPECT_EQ(s.tags.count("ZA") ? s.tags.at("ZA") : "", "Z:" + std::to_string(n)) << s.line;
      EXPECT_EQ(s.tags.count("MD") + s.tags.count("NM"), 0u) << s.line;
      const Sam& in = input.at(key(s));
      const Amp& amp = panel[size_t(n)];
      if (s.flag & 0x4) {
        // Wholly inside a primer: unmapped where it was.
        ++unmapped;
        EXPECT_EQ(s.cigar, "*");
        EXPECT_EQ(s.pos, in.pos);
        EXPECT_EQ(s.mapq, 0);
        continue;
      }
      auto [first, last] = alignedSpan(s);
      auto [inFirst, inLast] = alignedSpan(in);
      // The aligned span must equal the input's span clamped to the insert. Input 1000..1150 with
      // insert 1020..1130 gives 1020..1130, and input 1025..1150 gives 1025..1130.
      if (matchedByPosition(in, amp)) {
        ++byPosition;
        EXPECT_GE(first, amp.insertStart) << s.line;
        EXPECT_LE(last, amp.insertEnd) << s.line;
        // Nothing of the insert that was aligned is lost.
        EXPECT_EQ(first, std::max(inFirst, amp.insertStart)) << s.line << "\n" << in.line;
        EXPECT_EQ(last, std::min(inLast, amp.insertEnd)) << s.line << "\n" << in.line;
      } else {
        // Matched by aligning a clip to a primer: within the amplicon.
        ++byAlignment;
        EXPECT_GE(first, amp.pcrStart) << s.line;
        EXPECT_LE(last, amp.pcrEnd) << s.line;
      }
      // Hard clips shorten bases and qualities alike, to the bases kept.
      if (std::string(clip) == "hard") {
        // Bases plus hard-clipped lengths must be preserved. For example, a 150-base input without
        // H that becomes "20H130M" keeps 130 bases, and 130+20 = 150.
        int64_t h = 0;
        for (auto [len, op] : ops(s.cigar))
          if (op == 'H') h += len;
        int64_t inH = 0;
        for (auto [len, op] : ops(in.cigar))
          if (op == 'H') inH += len;
        EXPECT_EQ(int64_t(s.seq.size()) + h, int64_t(in.seq.size()) + inH) << s.line;
        EXPECT_EQ(s.qual.size(), s.seq.size());
        // The kept bases must be a contiguous piece of the input read.
        EXPECT_NE(in.seq.find(s.seq), std::string::npos) << s.line;
      } else {
        EXPECT_EQ(s.seq, in.seq);
      }
    }
    EXPECT_GT(byPosition, 1500);
    EXPECT_GT(byAlignment, 5);
    EXPECT_GT(unmapped + byPosition + byAlignment, 0);

    // The counts of the metrics file against the names.
    std::map<int, int64_t> both = bothCountsFromNames(one.reads);
    int64_t skipped = 0;
    // The reads the metrics should call skipped are those with unmapped, secondary or
    // supplementary bits.
    for (const auto& [k, s] : input) skipped += (s.flag & 0x904) != 0;
    std::map<int, std::vector<int64_t>> table;
    bool inTable = false;
    int64_t unmatched = -1, skippedStat = -1;
    for (const std::string& line : testutil::lines(one.metrics)) {
      // The prefixes "unmatched : " and "skipped : " are 12 and 10 characters long. The count
      // table lies between its "id total_matches" header and the next "---" line.
      if (line.rfind("unmatched : ", 0) == 0) unmatched = std::stoll(line.substr(12));
      if (line.rfind("skipped : ", 0) == 0) skippedStat = std::stoll(line.substr(10));
      if (line.rfind("id total_matches", 0) == 0) inTable = true;
      else if (line.rfind("---", 0) == 0) inTable = false;
      else if (inTable) {
        auto f = testutil::fields(line, ' ');
        // Each row holds the id followed by four counts. The first count must equal the sum of the
        // other three, and the fourth is the count of reads matched at both ends.
        table[std::stoi(f[0])] = {std::stoll(f[1]), std::stoll(f[2]), std::stoll(f[3]), std::stoll(f[4])};
      }
    }
    ASSERT_EQ(table.size(), panel.size());
    int64_t oneEnd = 0;
    for (const auto& [n, counts] : table) {
      EXPECT_EQ(counts[3], both[n]) << "amplicon " << n;
      EXPECT_EQ(counts[0], counts[1] + counts[2] + counts[3]) << "amplicon " << n;
      // The one-end counts add up to at most the unmatched total, since those reads are not
      // written.
      oneEnd += counts[1] + counts[2];
    }
    EXPECT_EQ(skippedStat, skipped);
    // Every read is written or unmatched (skipped ones count as unmatched too).
    EXPECT_EQ(unmatched + int64_t(one.reads.size()), int64_t(input.size()));
    EXPECT_LE(oneEnd, unmatched);
  }
}

TEST_F(PrimerRun, MaskingByDefault) {
  // Without clip, trimming only masks qualities. trim_base_qual=2 should set masked bases to Phred
  // 2, which is char 33+2.
  DriverRun run = runDriver(dir, ",trim_base_qual=2", {"-t", "2"}, "mask");
  ASSERT_FALSE(run.reads.empty());
  int64_t masked = 0;
  for (const Sam& s : run.reads) {
    const Sam& in = input.at(key(s));
    EXPECT_EQ(s.pos, in.pos);
    EXPECT_EQ(s.cigar, in.cigar);
    EXPECT_EQ(s.seq, in.seq);
    const Amp& amp = panel[size_t(ampliconOfName(s.name))];
    if (!matchedByPosition(in, amp)) continue;
    // Bases outside the insert, soft clips counted where they would align.
    std::string want = in.qual;
    int64_t g = in.pos, q = 0;
    auto o = ops(in.cigar);
    // Leading soft clips move g back so clipped bases are placed where they would align. For pos
    // 1000 with "5S...", the first base sits at 995.
    for (size_t i = 0; i < o.size() && o[i].second == 'S'; ++i) g -= o[i].first;
    for (auto [n, c] : o) {
      for (int64_t k = 0; k < n; ++k) {
        // S counts as reference-consuming here so that trailing soft clips keep advancing g.
        // Insertions are never masked but still advance q.
        const bool query = std::strchr("MIS=X", c), ref = std::strchr("MDNS=X", c);
        if (query && c != 'I' && (g < amp.insertStart || g >= amp.insertEnd)) {
          want[size_t(q)] = char(33 + 2);
          ++masked;
        }
        if (query) ++q;
        if (ref) ++g;
      }
    }
    EXPECT_EQ(s.qual, want) << s.line;
  }
  EXPECT_GT(masked, 10000);
}

TEST_F(PrimerRun, ClipsAgainstAmpliconclip) {
  struct Mode {
    const char* ours;
    const char* theirs;
  };
  for (const Mode& m : {Mode{"soft", "--soft-clip"}, Mode{"hard", "--hard-clip"}}) {
    SCOPED_TRACE(m.ours);
    DriverRun run = runDriver(dir, std::string(",clip=") + m.ours, {"-t", "2"}, m.ours);
    const std::string peer = dir / (std::string(m.ours) + ".peer.bam");
    // --both-ends makes samtools clip primers at both ends of a read, to be compared with this
    // filter's trimming of both sides.
    testutil::runTool("samtools ampliconclip --both-ends " + std::string(m.theirs) + " --no-PG -b " + quote(kPrimers) +
                      " -o " + quote(peer) + " " + quote(kBam));
    std::map<std::string, Sam> theirs;
    for (const Sam& s : readSam(peer)) theirs[key(s)] = s;
    int64_t compared = 0, equal = 0;
    std::vector<std::string> differ;
    for (const Sam& s : run.reads) {
      if (s.flag & 0x4) continue;
      const Sam& in = input.at(key(s));
      const Sam& t = theirs.at(key(s));
      // A read is compared only if both tools changed it, because one tool leaving a read
      // unchanged says nothing about where the other clipped it.
      if (t.cigar == in.cigar && t.pos == in.pos) continue;  // ampliconclip left it
      if (s.cigar == in.cigar && s.pos == in.pos) continue;
      ++compared;
      if (s.pos == t.pos && s.cigar == t.cigar) ++equal;
      else differ.push_back(s.line + "\n  ampliconclip: " + std::to_string(t.pos + 1) + " " + t.cigar);
    }
    // Reads matched by position agree; the rest are reads whose clip was
    // aligned to the primer, where the insert bound comes from that
    // alignment rather than from the table.
    EXPECT_GT(compared, 1500);
    for (const std::string& d : differ) {
      // The key is rebuilt from the stored line: the name up to the first tab and the pair bits of
      // the flag field.
      const Sam& in = input.at(d.substr(0, d.find('\t')) + "/" + std::to_string(std::stoi(testutil::fields(d)[1]) & 0xc0));
      EXPECT_FALSE(matchedByPosition(in, panel[size_t(ampliconOfName(in.name))])) << d;
    }
  }
}

// picard reports on our output only categories it reports on ampliconclip's.
// Unmatched reads are kept, as ampliconclip keeps them: dropping them, as
// the filter does by default, leaves their mates without one.
std::set<std::string> picardCategories(const std::string& bam) {
  // The first field of each ERROR:/WARNING: line in the summary names a category. Missing NM tags
  // are ignored.
  testutil::ToolRun r = testutil::runTool("PicardCommandLine ValidateSamFile I=" + quote(bam) +
                                          " MODE=SUMMARY IGNORE=MISSING_TAG_NM VALIDATION_STRINGENCY=LENIENT");
  std::set<std::string> out;
  for (const std::string& line : testutil::lines(r.out))
    if (line.rfind("ERROR:", 0) == 0 || line.rfind("WARNING:", 0) == 0) out.insert(testutil::fields(line)[0]);
  return out;
}

TEST_F(PrimerRun, PicardFindsNothingNew) {
  if (!testutil::haveTool("PicardCommandLine")) GTEST_SKIP() << "no picard";
  // discard_unmatched=0 keeps unmatched reads, so every mate still has its partner in the output.
  DriverRun run = runDriver(dir, ",clip=soft,discard_unmatched=0", {"-t", "2"}, "soft");
  const std::string peer = dir / "peer.bam";
  testutil::runTool("samtools ampliconclip --both-ends --soft-clip --no-PG -b " + quote(kPrimers) + " " + quote(kBam) +
                    " | samtools sort -o " + quote(peer) + " - && samtools index " + quote(peer));
  std::set<std::string> ours = picardCategories(dir / "soft.bam"), theirs = picardCategories(peer);
  // Every category picard reports on our output must also appear for ampliconclip's. Categories
  // that only ampliconclip's output has are allowed.
  for (const std::string& c : ours) EXPECT_TRUE(theirs.count(c)) << c;
}

TEST_F(PrimerRun, RawTemplatesAgainstFixMateInformation) {
  if (!testutil::haveTool("PicardCommandLine")) GTEST_SKIP() << "no picard";
  const std::string collated = dir / "collated.bam", trimmed = dir / "raw.bam", sorted = dir / "raw.sorted.bam";
  // collate groups each template's records together before the raw tool reads them.
  testutil::quietTool("samtools collate -u -o " + quote(collated) + " " + quote(kBam) + " " + quote(dir / "tmp"));
  for (const char* copies : {"0", "3"}) {
    // Both runs write the same trimmed path, so the checks below see the output of the run with
    // "3".
    testutil::RunResult r = testutil::run({kTool, kRef, collated, trimmed, "amplicon_table=" + kPanel, copies});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testutil::quietTool("samtools sort -o " + quote(sorted) + " " + quote(trimmed) + " && samtools index " + quote(sorted));
  testutil::ToolRun v = testutil::runTool("PicardCommandLine ValidateSamFile I=" + quote(sorted) +
                                          " MODE=SUMMARY IGNORE=MISSING_TAG_NM");
  // No summary line may mention a MATE category, so mate fields are expected to agree after
  // trimming.
  EXPECT_EQ(v.out.find("MATE"), std::string::npos) << v.out;

  const std::string fixed = dir / "fixed.bam";
  testutil::runTool("PicardCommandLine FixMateInformation I=" + quote(trimmed) + " O=" + quote(fixed) +
                    " SORT_ORDER=queryname ADD_MATE_CIGAR=true");
  std::map<std::string, Sam> picard;
  // A trailing "s" keeps secondary and supplementary records from overwriting the primary with the
  // same key.
  for (const Sam& s : readSam(fixed)) picard[key(s) + (s.flag & 0x900 ? "s" : "")] = s;
  int64_t compared = 0;
  for (const Sam& s : readSam(trimmed)) {
    const Sam& p = picard.at(key(s) + (s.flag & 0x900 ? "s" : ""));
    // Deliberately different: a pair that trimming left with both reads
    // unmapped stays where it was; picard unplaces it.
    if ((s.flag & 0x900) || (s.flag & 0xc) == 0xc) continue;
    ++compared;
    EXPECT_EQ(s.mateContig, p.mateContig) << s.line;
    EXPECT_EQ(s.matePos, p.matePos) << s.line;
    EXPECT_EQ(s.tlen, p.tlen) << s.line;
    // Deliberately different: a pair with a read unmapped by trimming is no
    // longer flagged proper; picard leaves the bit.
    EXPECT_EQ(s.flag & ~0x2, p.flag & ~0x2) << s.line;
    if (s.tags.count("MC")) {
      // Picard's MC is compared only where our output has one. A missing MC on picard's side
      // compares as "".
      EXPECT_EQ(s.tags.at("MC"), p.tags.count("MC") ? p.tags.at("MC") : "") << s.line;
    }
  }
  EXPECT_GT(compared, 1500);
}

}  // namespace

namespace {

TEST(PrimerRunErrors, RefusedRunsNameTheCauseAndWriteNothing) {
  if (!testutil::exists(kBam)) GTEST_SKIP() << "no amplicon fixture";
  testutil::TempDir dir;
  struct Case {
    std::vector<std::string> global;
    std::string filter;
    std::vector<std::string> messages;
  };
  // Each case must print all its messages as whole lines. The second case drops -r to trigger the
  // reference check.
  const Case cases[] = {
      {{"-r", kRef},
       "amplicon_table=" + dir / "none.bed",
       {"Failed to open file " + dir / "none.bed" + ": No such file or directory",
        "TrimPrimerReadTransform: failed to load amplicon_table " + dir / "none.bed"}},
      {{}, "amplicon_table=" + kPanel, {"TrimPrimerReadTransform: requires reference"}},
      {{"-r", kRef},
       "amplicon_table=" + kPanel + ",clip=Soft,align_tol=-1",
       {"TrimPrimerReadTransform: Unknown clip value Soft", "TrimPrimerReadTransform: align_tol val -1 is out of range [0, 100]"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{kDriver};
    args.insert(args.end(), c.global.begin(), c.global.end());
    args.insert(args.end(), {"-i", kBam, "--read_filter", "TrimPrimerReadTransform," + c.filter, "--algo", "ReadWriter",
                             dir / "out.bam"});
    testutil::RunResult r = testutil::run(args);
    EXPECT_NE(r.status, 0) << c.filter;
    // The trailing newline makes each message match only when it ends a line.
    for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m + "\n"), std::string::npos) << m << "\n" << r.err;
    // A refused run must leave no output file. The same path is checked after each case, so an
    // earlier failure cannot hide a later one.
    EXPECT_FALSE(testutil::exists(dir / "out.bam")) << c.filter;
  }
}

}  // namespace
