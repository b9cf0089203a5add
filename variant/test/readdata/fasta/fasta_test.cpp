// Reference FASTA reader: fetched bases against `samtools faidx`, index
// loading and its failures, per-thread copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "testutil.h"

namespace {

// The small test genome; later tests rely on it holding chr1, chr2 and chrM wrapped at 60 bases a
// line, with a samtools-made ref.fa.fai beside it.
const std::string kRef = std::string(VQ_TEST_DATA) + "/ref/ref.fa";

// One range request, shared by FAHandle fetches and the samtools command line so both read the
// same bases.
struct Fetch {
  std::string contig;
  uint32_t beg, end;  // 0-based half-open
};

// The upper-cased sequences `samtools faidx` prints for the ranges.
std::vector<std::string> samtoolsFaidx(const std::string& fasta, const std::vector<Fetch>& fetches) {
  std::vector<std::string> argv = {"/usr/bin/samtools", "faidx", fasta};
  for (const Fetch& f : fetches)
    argv.push_back(f.contig + ":" + std::to_string(f.beg + 1) + "-" + std::to_string(f.end));
  testutil::RunResult r = testutil::run(argv);
  // EXPECT rather than ASSERT because the helper returns a value; callers check the result count
  // against their fetches before indexing.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // samtools prints one header per region, so each '>' opens the next result and the wrapped
    // lines after it are joined into it; results line up with the fetches by index.
    if (!line.empty() && line[0] == '>') {
      out.emplace_back();
      continue;
    }
    // Upper-cased because FAHandle hands back upper-case bases, which the soft-masked cases below
    // rely on.
    for (char c : line) out.back().push_back(char(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// The bases of one range; a failed fetch throws.
std::string fetch(FAHandle& fa, const Fetch& f) {
  // The buffer holds the whole requested span, and zero bytes for an empty or inverted range.
  std::string s(f.end > f.beg ? f.end - f.beg : 0, '\0');
  // getSequence returns how many bases it wrote; shrinking to that count makes a range clipped at
  // the contig end compare by its real length.
  s.resize(fa.getSequence(f.contig.c_str(), f.beg, f.end, s.data()));
  return s;
}

// The message of the RuntimeError a fetch throws, or "" when it reads.
std::string fetchError(FAHandle& fa, const Fetch& f) {
  // Only RuntimeError is turned into text; an InvalidArgument or any other exception still escapes
  // to the test.
  try {
    (void)fetch(fa, f);
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "";
}

// Random ranges over every contig, with some touching the contig ends and
// line boundaries.
std::vector<Fetch> randomFetches(FAHandle& fa, int count, uint32_t seed) {
  // A fixed seed keeps the ranges, and so any failure, reproducible.
  std::mt19937 rng(seed);
  std::vector<Fetch> out;
  const FastaIndex& idx = *fa.index;
  for (int i = 0; i < count; ++i) {
    const std::string& name = idx.names[rng() % idx.names.size()];
    uint32_t len = idx.entries.at(name).length;
    // Spans run from 1 to min(length, 300) bases, and every fifth range may reach 5000 so that it
    // crosses many lines.
    uint32_t span = 1 + rng() % std::min<uint32_t>(len, i % 5 == 0 ? 5000 : 300);
    uint32_t beg;
    // Of each seven ranges, one starts at the contig start, one ends exactly at the contig end,
    // one starts on a multiple of 60 and the rest start anywhere.
    switch (i % 7) {
      case 0: beg = 0; break;
      case 1: beg = len - span; break;
      // Example: length 1000 and span 300 give beg = min(700, k * 60) for k in 0..16, so k = 16
      // (960) is clamped to 700 to keep the range inside the contig.
      case 2: beg = std::min<uint32_t>(len - span, uint32_t(rng() % (len / 60 + 1)) * 60); break;  // line start
      // beg lies in [0, len - span], so beg + span never passes the contig end.
      default: beg = rng() % (len - span + 1);
    }
    out.push_back({name, beg, beg + span});
  }
  return out;
}

void writeText(const std::string& path, const std::string& text) {
  // Binary mode writes "\r\n" and every other byte exactly as given, so the offsets in
  // hand-written .fai files stay right.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(FastaTest, FetchesMatchSamtoolsFaidx) {
  const std::vector<std::string> files = {
      kRef,
      testutil::realData("freebayes-tiny/q.fa"),
      testutil::realData("hts-specs/cram/ce.fa"),
      testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz"),
  };
  testutil::AbsentData absent;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    if (!absent.have({file})) continue;
    FAHandle fa(file.c_str());
    // 120 ranges per file; the reverse pass below then reads the same ranges in the opposite
    // order.
    std::vector<Fetch> fetches = randomFetches(fa, 120, 7);
    // The nucleus file is mostly N; make sure some ranges hit real bases.
    if (fa.index->entries.count("chr20"))
      for (uint32_t b = 10000000; b < 11000000; b += 97003) fetches.push_back({"chr20", b, b + 777});
    std::vector<std::string> expected = samtoolsFaidx(file, fetches);
    // Asserted so that pairing expected[i] with fetches[i] cannot read past the samtools results.
    ASSERT_EQ(expected.size(), fetches.size());
    for (size_t i = 0; i < fetches.size(); ++i)
      ASSERT_EQ(fetch(fa, fetches[i]), expected[i])
          << fetches[i].contig << ":" << fetches[i].beg << "-" << fetches[i].end;
    // The same ranges again in reverse order: every fetch seeks afresh.
    for (size_t i = fetches.size(); i-- > 0;) ASSERT_EQ(fetch(fa, fetches[i]), expected[i]);
  }
  VQ_SKIP_IF_ABSENT(absent);
}

TEST(FastaTest, RangesAreClippedToTheContig) {
  FAHandle fa(kRef.c_str());
  const uint32_t len = fa.index->entries.at("chrM").length;
  // The last 25 bases as samtools prints them, the expected result for the range that runs 1000
  // bases past the end.
  std::string tail = samtoolsFaidx(kRef, {{"chrM", len - 25, len}})[0];
  struct Case {
    Fetch f;
    int64_t result;
    std::string_view bases;
  } cases[] = {
      {{"chrM", len - 25, len + 1000}, 25, tail},
      {{"chrM", len, len + 10}, 0, ""},
      {{"chrM", 500, 500}, 0, ""},
      {{"chrM", 600, 500}, 0, ""},
  };
  for (const Case& c : cases) {
    // 2000 bytes is more than the widest request here (1025 bases), so getSequence has room for
    // any span it could write.
    std::string out(2000, '\0');
    int64_t n = fa.getSequence(c.f.contig.c_str(), c.f.beg, c.f.end, out.data());
    EXPECT_EQ(n, c.result) << c.f.contig << ":" << c.f.beg << "-" << c.f.end;
    // Bases are compared only when some were written; empty, inverted and past-the-end ranges must
    // return 0.
    if (n > 0) {
      EXPECT_EQ(out.substr(0, size_t(n)), c.bases);
    }
  }
  // A contig the index does not hold is a failed fetch, not an empty one.
  EXPECT_EQ(fetchError(fa, {"chrX", 0, 10}), "Error: Contig chrX is not in the index of FASTA file " + kRef + "\n");
}

TEST(FastaTest, CopiesShareTheIndexAndReadIndependently) {
  FAHandle fa(kRef.c_str());
  std::vector<Fetch> fetches = randomFetches(fa, 60, 11);
  std::vector<std::string> expected = samtoolsFaidx(kRef, fetches);
  std::vector<std::string> got[3];
  {
    // The copies live only inside this block, so they are destroyed before the owner fetches again
    // at the end.
    std::vector<std::unique_ptr<FAHandle>> copies;
    for (int t = 0; t < 3; ++t) {
      copies.emplace_back(new FAHandle(fa));
      // The copy points at the owner's index rather than at its own.
      EXPECT_EQ(copies.back()->index, fa.index);
      EXPECT_TRUE(copies.back()->isCopy);
      EXPECT_EQ(copies.back()->build, fa.build);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        for (const Fetch& f : fetches) got[t].push_back(fetch(*copies[t], f));
      });
    // Joined before the block closes, so no thread still uses a copy when the copies are
    // destroyed.
    for (std::thread& th : threads) th.join();
  }
  // The owner still reads after its copies are gone.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(got[t], expected);
  EXPECT_EQ(fetch(fa, fetches[0]), expected[0]);
}

TEST(FastaTest, LineEndingsAndSoftMaskingDoNotChangeTheBases) {
  testutil::TempDir dir;
  std::mt19937 rng(3);
  std::string bases;
  // Lower-case and N bases are mixed in, so soft-masked input must come back upper-cased.
  for (int i = 0; i < 1000; ++i) bases.push_back("ACGTacgtNn"[rng() % 10]);
  auto layout = [&](const char* eol, int width) {
    std::string s = std::string(">seq1 desc") + eol;
    // seq1 holds bases 0-699 and seq2 holds 700-999; the last line may be short, e.g. width 60
    // gives eleven full lines and one of 40.
    for (size_t i = 0; i < 700; i += size_t(width)) s += bases.substr(i, std::min<size_t>(width, 700 - i)) + eol;
    s += std::string(">seq2") + eol;
    for (size_t i = 700; i < 1000; i += size_t(width)) s += bases.substr(i, std::min<size_t>(width, 1000 - i)) + eol;
    return s;
  };
  std::string upper = bases;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    const char* eol;
    int width;
  } cases[] = {{"lf.fa", "\n", 60}, {"crlf.fa", "\r\n", 60}, {"odd.fa", "\n", 7}, {"crlf7.fa", "\r\n", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    writeText(path, layout(c.eol, c.width));
    // samtools builds each index itself, so the reader is checked against an index made from the
    // file's real layout.
    ASSERT_EQ(testutil::run({"/usr/bin/samtools", "faidx", path}).status, 0);
    FAHandle fa(path.c_str());
    // 59, 60 and 61 sit around the first line break at width 60; 699 leaves only one base in seq1.
    for (uint32_t beg : {0u, 1u, 59u, 60u, 61u, 333u, 699u}) {
      // The expected text is clipped at the contig end: beg 699 gives one base.
      EXPECT_EQ(fetch(fa, {"seq1", beg, beg + 200}), upper.substr(beg, std::min(200u, 700 - beg)));
      // seq2 is only 300 bases long, so starts from 300 on are not asked of it.
      if (beg < 300) {
        EXPECT_EQ(fetch(fa, {"seq2", beg, beg + 50}), upper.substr(700 + beg, std::min(50u, 300 - beg)));
      }
    }
  }
}

TEST(FastaTest, IndexFilesAreFoundOrRefused) {
  testutil::TempDir dir;
  const std::string fa = ">c\nACGT\n";
  // One entry: contig c, 4 bases, first base at byte 3 (after ">c\n"), 4 bases and 5 bytes per
  // line.
  const std::string fai = "c\t4\t3\t4\t5\n";
  struct Case {
    const char* fasta;           // file opened
    std::vector<const char*> indexes;  // index files present
    const char* error;           // expected message, or null
  } cases[] = {
      {"a.fa", {"a.fa.fai"}, nullptr},
      {"b.fa", {"b.fai"}, nullptr},
      {"c.fasta", {}, "Failed to find FASTA index file for %s\n"},
      {"nodot", {}, "Failed to find FASTA index file for %s\n"},
      {"d.fai", {}, "FASTA input %s is an index file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fasta);
    std::string path = dir / c.fasta;
    writeText(path, fa);
    for (const char* i : c.indexes) writeText(dir / i, fai);
    // With no expected error, the file must open and read its four bases through whichever index
    // name was found.
    if (!c.error) {
      FAHandle h(path.c_str());
      EXPECT_EQ(fetch(h, {"c", 0, 4}), "ACGT");
      continue;
    }
    try {
      FAHandle h(path.c_str());
      ADD_FAILURE() << "opened";
    } catch (const InvalidArgument& e) {
      // The expected message is the case's text with the file path in place of %s, after the
      // "Error: " prefix.
      std::string want = "Error: " + std::string(c.error);
      want.replace(want.find("%s"), 2, path);
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
  // A FASTA that is not there at all is refused with the same exception type.
  EXPECT_THROW(FAHandle((dir / "missing.fa").c_str()), InvalidArgument);
}

TEST(FastaTest, BadHeadersAndIndexLinesFailTheOpen) {
  testutil::TempDir dir;
  const std::string good = ">c\nACGTACGT\n";
  // Length 8, bases from byte 3, 8 bases and 9 bytes per line: the one line "ACGTACGT\n".
  const std::string goodFai = "c\t8\t3\t8\t9\n";
  // Offsets in these entries follow the bytes before ">c": blank-lines has 1 + 2 + 3 = 6 of them,
  // so 9; comment-within-limit has 1 + 10230 + 1 = 10232, so 10235 = 10 * 1023 + 5.
  struct Case {
    const char* name;
    std::string fasta, fai;
    const char* message;  // printed before the exception; null = opens
  } cases[] = {
      {"blank-lines", "\n\r\n;x\n" + good, "c\t8\t9\t8\t9\n", nullptr},
      {"description-in-fai", good, "c desc\t8\t3\t8\t9\n", nullptr},
      {"long-comment", ";" + std::string(11 * 1023, 'x') + "\n" + good, goodFai,
       "FASTA: Comment too long at line 1 in"},
      {"comment-within-limit", ";" + std::string(10 * 1023, 'x') + "\n" + good,
       "c\t8\t" + std::to_string(10 * 1023 + 5) + "\t8\t9\n", nullptr},
      {"no-header", "\nACGT\n" + good, goodFai, "FASTA: Invalid header at line 2 in"},
      {"lone-cr", "\r>c\n", goodFai, "FASTA: Invalid header at line 1 in"},
      {"three-numbers", good, "c\t8\t3\t8\n", "FASTA: Malformed index entry at line 1"},
      {"no-tab", good, "c 8 3 8 9\n", "FASTA: Malformed index entry at line 1"},
      {"negative", good, "c\t-8\t3\t8\t9\n", "FASTA: Malformed index entry at line 1"},
      {"zero-line-bases", good, "c\t8\t3\t0\t1\n", "FASTA: Malformed index entry at line 1"},
      {"zero-line-bases-and-width", good, "c\t8\t3\t0\t0\n", "FASTA: Malformed index entry at line 1"},
      {"width-below-bases", good, "c\t8\t3\t8\t7\n", "FASTA: Malformed index entry at line 1"},
      {"second-line-bad", good, goodFai + "d\t4\t3\t4\t3\n", "FASTA: Malformed index entry at line 2"},
      {"duplicate", good, goodFai + "d\t0\t0\t0\t0\n" + goodFai, "FASTA: Duplicate index entry at line 3"},
  };
  // The all-zero d entry on the second line of duplicate is accepted, so its refusal comes from c
  // being listed a second time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / (std::string(c.name) + ".fa");
    writeText(path, c.fasta);
    writeText(path + ".fai", c.fai);
    // Captured before the open because the message is printed to stderr before the exception is
    // thrown.
    testing::internal::CaptureStderr();
    bool threw = false;
    try {
      FAHandle h(path.c_str());
      EXPECT_EQ(fetch(h, {"c", 0, 8}), "ACGTACGT");
    } catch (const InvalidArgument&) {
      threw = true;
    }
    std::string err = testing::internal::GetCapturedStderr();
    // An exception must come exactly when a message is expected, and the stderr text is printed on
    // failure to show why.
    EXPECT_EQ(threw, c.message != nullptr) << err;
    if (c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
  }
}

TEST(FastaTest, TruncatedContigIsReported) {
  testutil::TempDir dir;
  std::string path = dir / "t.fa";
  writeText(path, ">c\nACGTACGTAC\nACG");
  // The index claims 30 bases while the file holds only 13 (ten on the first line, three on the
  // second).
  writeText(path + ".fai", "c\t30\t3\t10\t11\n");
  FAHandle fa(path.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(fetchError(fa, {"c", 5, 20}), "Error: FASTA file " + path + " does not match its index " + path +
                                              ".fai: the file ends before the contig does at c:14\n");
  // Nothing reaches stderr; the message travels only in the exception.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the caller decides what to print
  // The handle stays usable.
  EXPECT_EQ(fetch(fa, {"c", 8, 13}), "ACACG");
}

namespace {

// The test genome's contigs in file order: name and bases.
std::vector<std::pair<std::string, std::string>> readContigs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The name runs from after '>' to the first space or tab, or to the end of the line when there
    // is none.
    if (!line.empty() && line[0] == '>') out.push_back({line.substr(1, line.find_first_of(" \t") - 1), ""});
    else out.back().second += line;
  }
  return out;
}

// Rewraps each contig at width bases per line with the given line end; a contig's last line may be
// shorter.
std::string layout(const std::vector<std::pair<std::string, std::string>>& contigs, size_t width,
                   const char* eol = "\n") {
  std::string s;
  for (const auto& [name, bases] : contigs) {
    s += ">" + name + eol;
    for (size_t i = 0; i < bases.size(); i += width) s += bases.substr(i, width) + eol;
  }
  return s;
}

}  // namespace

// A FASTA changed after its index was made, read under that old index: a
// fetch gives the true bases or throws naming the file and the contig, and
// every contig whose bytes moved fails when fetched whole.
TEST(FastaTest, FileChangedUnderItsIndexThrowsNamingFileAndContig) {
  testutil::TempDir dir;
  const std::string text = testutil::readFile(kRef);
  const auto contigs = readContigs(text);
  // The cases below name these three contigs by hand, so a changed test genome must fail here
  // first.
  ASSERT_EQ(contigs.size(), 3u);  // chr1, chr2, chrM, all 60 bases a line
  // chr2 has 100000 bases, so cutting 30000 bytes past its header leaves chr1 whole and breaks
  // chr2 and chrM.
  const size_t chr2At = text.find(">chr2");
  auto shortened = contigs;
  // chr1 ten bases short moves every byte after it, and chr1 itself then ends before its indexed
  // length.
  shortened[0].second.resize(shortened[0].second.size() - 10);
  struct Case {
    const char* name;
    std::string fasta;
    std::vector<std::string> broken;  // contigs that must fail when fetched whole
  } cases[] = {
      {"rewrapped-50", layout(contigs, 50), {"chr1", "chr2", "chrM"}},
      {"rewrapped-80", layout(contigs, 80), {"chr1", "chr2", "chrM"}},
      {"crlf", layout(contigs, 60, "\r\n"), {"chr1", "chr2", "chrM"}},
      {"truncated-in-chr2", text.substr(0, chr2At + 30000), {"chr2", "chrM"}},
      {"truncated-in-chrM", text.substr(0, text.size() - 1000), {"chrM"}},
      {"truncated-mid-line", text.substr(0, text.size() - 30), {"chrM"}},
      {"chr1-ends-early", layout(shortened, 60), {"chr1", "chr2", "chrM"}},
  };
  FAHandle original(kRef.c_str());
  std::vector<Fetch> fetches;
  for (const Fetch& f : randomFetches(original, 200, 5))
    if (f.end - f.beg > 2 * 61) fetches.push_back(f);  // each crosses a whole line
  ASSERT_GT(fetches.size(), 40u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".fa");
    writeText(path, c.fasta);
    // The original's index is kept beside the changed file, so it no longer describes the file's
    // bytes.
    writeText(path + ".fai", testutil::readFile(kRef + ".fai"));
    FAHandle fa(path.c_str());
    // A good message starts with "Error: ", names the changed file and gives " at <contig>:" for
    // the contig fetched.
    auto namesFileAndContig = [&](const std::string& error, const std::string& contig) {
      return error.rfind("Error: ", 0) == 0 && error.find(path) != std::string::npos &&
             error.find(" at " + contig + ":") != std::string::npos;
    };
    std::set<std::string> failed;
    for (const Fetch& f : fetches) {
      std::string error = fetchError(fa, f);
      if (error.empty()) {
        // When a stale-index fetch succeeds it must return the true bases, never other ones.
        EXPECT_EQ(fetch(fa, f), fetch(original, f)) << f.contig << ":" << f.beg << "-" << f.end;
      } else {
        EXPECT_TRUE(namesFileAndContig(error, f.contig)) << error;
        failed.insert(f.contig);
      }
    }
    for (const auto& [name, bases] : contigs) {
      // Every contig is also fetched whole: a broken one must fail there and must have failed in
      // some random range, an intact one must fail nowhere.
      const bool broken = std::count(c.broken.begin(), c.broken.end(), name) > 0;
      std::string error = fetchError(fa, {name, 0, uint32_t(bases.size())});
      if (broken) {
        EXPECT_TRUE(namesFileAndContig(error, name)) << name << ": " << error;
        EXPECT_TRUE(failed.count(name)) << name << " read silently in every random range";
      } else {
        EXPECT_EQ(error, "") << name;
        EXPECT_FALSE(failed.count(name)) << name;
      }
    }
  }
}

TEST(FastaTest, BuildIsGuessedFromHeaderThenFileName) {
  struct Case {
    const char* text;
    const char* build;
  } guesses[] = {
      {"chr1 GRCh38", "hg38"}, {"HS38DH", "hg38"}, {"hs37d5", "b37"}, {"human_g1k_v37", "b37"},
      {"GRCh37", "b37"}, {"NCBI36 b36", "b36"}, {"ucsc.HG19", "hg19"}, {"hg18.fa", "hg18"},
      {"assembly38.fa", "unknown"}, {"", "unknown"},
  };
  // The text alone decides here; "assembly38" and an empty text give "unknown".
  for (const Case& c : guesses) EXPECT_STREQ(FAHandle::guessBuild(c.text), c.build) << c.text;

  testutil::TempDir dir;
  struct FileCase {
    const char* file;
    const char* header;
    const char* build;
  } files[] = {
      {"hs38DH.fa", ">chr1\n", "hg38"},
      {"hg19.fa", ">1 GRCh37\n", "b37"},
      {"assembly38.fa", ">chr1\n", "unknown"},
  };
  for (const FileCase& c : files) {
    std::string path = dir / c.file;
    writeText(path, std::string(c.header) + "ACGT\n");
    // The offset field is the header's length, as the single sequence line follows it.
    writeText(path + ".fai", "chr1\t4\t" + std::to_string(std::strlen(c.header)) + "\t4\t5\n");
    EXPECT_EQ(FAHandle(path.c_str()).build, c.build) << c.file;
  }
}

TEST(FastaTest, ContigListAndWrittenIndexMatchSamtools) {
  FAHandle fa(kRef.c_str());
  std::vector<Contig> contigs = {{"chrM", 0, 16569}};
  std::map<std::string, int32_t> names = {{"chrM", 0}};
  // getContigs keeps the contigs already listed and appends the rest, so chrM stays at 0 and chr1
  // and chr2 take 1 and 2.
  fa.getContigs(contigs, names);
  ASSERT_EQ(contigs.size(), 3u);
  EXPECT_EQ(contigs[1], (Contig{"chr1", 0, 150000}));
  EXPECT_EQ(contigs[2], (Contig{"chr2", 0, 100000}));
  EXPECT_EQ(names.at("chr2"), 2);

  // Our index file, written back, lists the entries samtools made, sorted.
  testutil::TempDir dir;
  testutil::AbsentData absent;
  for (const std::string& file : {kRef, testutil::realData("hts-specs/cram/ce.fa")}) {
    if (!absent.have({file})) continue;
    FAHandle h(file.c_str());
    // writeFai returns 0 on success, and its file must equal samtools' lines sorted.
    ASSERT_EQ(FAHandle::writeFai(h.index, (dir / "out.fai").c_str()), 0);
    std::vector<std::string> lines;
    std::istringstream in(testutil::readFile(file + ".fai"));
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    std::sort(lines.begin(), lines.end());
    std::string want;
    for (const std::string& l : lines) want += l;
    EXPECT_EQ(testutil::readFile(dir / "out.fai"), want);
    FastaIndex again;
    // Reading the written file back must give as many entries as the index it came from.
    EXPECT_EQ(FAHandle::readFai(&again, (dir / "out.fai").c_str()), 0);
    EXPECT_EQ(again.entries.size(), h.index->entries.size());
  }
  testing::internal::CaptureStderr();
  // A path that cannot be created gives -1 and a message on stderr.
  EXPECT_EQ(FAHandle::writeFai(fa.index, "/nonexistent/dir/x.fai"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to create FASTA index file"),
            std::string::npos);
  VQ_SKIP_IF_ABSENT(absent);
}

TEST(FastaTest, GzipWithoutBlockIndexIsRefused) {
  testutil::TempDir dir;
  std::string plain = dir / "p.fa";
  writeText(plain, ">c\nACGT\n");
  // -k keeps p.fa; the .gz is written without the .gzi block index, which the open below requires.
  ASSERT_EQ(testutil::run({"/usr/bin/bgzip", "-k", plain}).status, 0);  // no .gzi
  // The index is named after the compressed file and gives offsets into the uncompressed text.
  writeText(plain + ".gz.fai", "c\t4\t3\t4\t5\n");
  try {
    FAHandle h((plain + ".gz").c_str());
    ADD_FAILURE() << "opened";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("needs BGZF compression and a readable index"), std::string::npos);
  }
  // With the block index it reads.
  ASSERT_EQ(testutil::run({"/usr/bin/bgzip", "-r", plain + ".gz"}).status, 0);
  FAHandle h((plain + ".gz").c_str());
  // [1, 4) of "ACGT" is "CGT".
  EXPECT_EQ(fetch(h, {"c", 1, 4}), "CGT");
}

namespace {

// Passes every call to the stream it wraps and counts the moving seeks.
class SeekCounter : public IOHandle {
 public:
  // The wrapper owns the stream it wraps and deletes it when destroyed.
  explicit SeekCounter(IOHandle* inner) : IOHandle(false), inner_(inner) {}
  ~SeekCounter() override { delete inner_; }
  // Copies come from the wrapped stream itself, so seeks made by copies are not counted.
  IOHandle* dup() override { return inner_->dup(); }
  IOHandle* openSibling(const char* p, const char* m) override { return inner_->openSibling(p, m); }
  int close() override { return inner_->close(); }
  int64_t read(void* b, size_t n) override { return inner_->read(b, n); }
  int64_t write(const void* b, size_t n) override { return inner_->write(b, n); }
  int64_t seek(int64_t offset, int whence) override {
    // seek(0, SEEK_CUR) only asks for the position and moves nothing, so it is not counted.
    if (!(offset == 0 && whence == 1)) ++seeks;
    return inner_->seek(offset, whence);
  }
  int64_t read_until(void* b, size_t n, int d) override { return inner_->read_until(b, n, d); }
  int flush() override { return inner_->flush(); }
  int seeks = 0;

 private:
  IOHandle* inner_;
};

}  // namespace

TEST(FastaTest, AdjacentFetchesDoNotSeek) {
  FAHandle fa(kRef.c_str());
  // The counter takes over the handle's stream; the FAHandle then reads only through it.
  auto* counter = new SeekCounter(fa.handle);
  fa.handle = counter;
  // Each range either continues where the previous one ended or jumps elsewhere: chr1 runs on
  // without seeking, then chr2 from its start, then back to chr1.
  std::vector<Fetch> fetches = {{"chr1", 1000, 1100}, {"chr1", 1100, 1161}, {"chr1", 1161, 5000},
                                {"chr2", 0, 10},      {"chr2", 10, 20},     {"chr1", 5000, 5001}};
  std::vector<std::string> expected = samtoolsFaidx(kRef, fetches);
  std::vector<int> seeksAfter;
  for (size_t i = 0; i < fetches.size(); ++i) {
    EXPECT_EQ(fetch(fa, fetches[i]), expected[i]);
    seeksAfter.push_back(counter->seeks);
  }
  // Three jumps in all: the first fetch, the move to chr2 and the return to chr1.
  EXPECT_EQ(seeksAfter, (std::vector<int>{1, 1, 1, 2, 2, 3}));
}

// The same genome with "\r\n" line ends: samtools indexes it itself, and
// the bases match its fetches.
TEST(FastaTest, CrlfFileMatchesSamtoolsFaidx) {
  testutil::TempDir dir;
  const std::string path = dir / "crlf.fa";
  std::string text = testutil::readFile(kRef), crlf;
  for (char c : text) {
    // Each '\n' gets a '\r' before it, making every line two bytes longer.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  writeText(path, crlf);
  ASSERT_EQ(testutil::run({"/usr/bin/samtools", "faidx", path}).status, 0);
  FAHandle fa(path.c_str());
  // lineWidth counts bytes per line: 60 bases plus "\r\n".
  EXPECT_EQ(fa.index->entries.at("chr1").lineWidth, 62u);
  std::vector<Fetch> fetches = randomFetches(fa, 120, 11);
  std::vector<std::string> expected = samtoolsFaidx(path, fetches);
  ASSERT_EQ(expected.size(), fetches.size());
  for (size_t i = 0; i < fetches.size(); ++i)
    EXPECT_EQ(fetch(fa, fetches[i]), expected[i]) << fetches[i].contig << ":" << fetches[i].beg;
}

// File positions pass 4 GiB both through the contig's offset and through the
// line arithmetic (a contig of one base per two-byte line).  The file is
// sparse: only the bytes fetched are written.
TEST(FastaTest, FilePositionsAreSixtyFourBit) {
  testutil::TempDir dir;
  const std::string path = dir / "big.fa";
  // 5 GiB, so the far contig's offset does not fit in 32 bits.
  const uint64_t farOffset = 5ull << 30;  // "far" starts past 4 GiB
  // With one base per two-byte line, base wideBeg sits at byte 3 + 2 * 2900000000 = 5800000003,
  // past 4 GiB although the contig starts at byte 3.
  const uint32_t wideLength = 3000000000u;  // "wide": base p at byte 3 + 2p
  const uint32_t wideBeg = 2900000000u;
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out << ">wide\n";
    // Each fetched line is written with the line break before it, which a
    // fetch checks.
    out.seekp(std::streamoff(farOffset - 1));
    out << "\nACGT\nacgt\n";
    out.seekp(std::streamoff(3 + 2 * uint64_t(wideBeg) - 1));
    out << '\n';
    for (uint32_t i = 0; i < 6; ++i) {
      out.seekp(std::streamoff(3 + 2 * uint64_t(wideBeg + i)));
      // Bases T, T, G, C, A, A land at their two-byte line positions, each followed by its line
      // break.
      out << "TTGCAA"[i] << '\n';
    }
    ASSERT_TRUE(out.good());
  }
  // wide: 3000000000 bases from byte 3, one base and two bytes per line; far: 8 bases at
  // farOffset, 4 bases and 5 bytes per line.
  writeText(path + ".fai", "wide\t" + std::to_string(wideLength) + "\t3\t1\t2\nfar\t8\t" + std::to_string(farOffset) +
                               "\t4\t5\n");
  FAHandle fa(path.c_str());
  // The lower-case second line comes back upper-cased.
  EXPECT_EQ(fetch(fa, {"far", 0, 8}), "ACGTACGT");
  // [3, 6) takes the last base of the first line and the first two of the second: "TAC".
  EXPECT_EQ(fetch(fa, {"far", 3, 6}), "TAC");
  EXPECT_EQ(fetch(fa, {"wide", wideBeg, wideBeg + 6}), "TTGCAA");
  // [wideBeg + 2, wideBeg + 4) reads the third and fourth single-base lines, "GC".
  EXPECT_EQ(fetch(fa, {"wide", wideBeg + 2, wideBeg + 4}), "GC");
}
