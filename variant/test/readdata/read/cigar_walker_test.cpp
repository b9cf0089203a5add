// The CIGAR walker, query intervals of reference windows, clip measurements
// and mate pairing: worked cases, then every read of the fixtures and of
// real BAM files against pysam's aligned pairs and soft-clip bounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "readdata/read/CigarWalker.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/read/read_fixtures.h"
#include "testutil.h"

using namespace readfx;
namespace fs = std::filesystem;

namespace {

struct Piece {
  char op;
  int32_t refBegin, refEnd, queryBegin, queryEnd;
  uint32_t prevKind, nextKind;
  bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << p.op << " ref " << p.refBegin << "-" << p.refEnd << " query " << p.queryBegin << "-"
            << p.queryEnd << " prev " << p.prevKind << " next " << p.nextKind;
}

std::vector<Piece> walk(const Read& r, int32_t beg, int32_t end, uint32_t mask) {
  CigarWalker w;
  CigarWalker::init(r, w, beg, end, mask);
  std::vector<Piece> out;
  while (CigarWalker::next(r, w))
    out.push_back({char(w.op), w.refBegin, w.refEnd, w.queryBegin, w.queryEnd, w.prevKind, w.nextKind});
  return out;
}

TEST(CigarWalker, ReportsElementsClippedToTheWindow) {
  constexpr uint32_t M = kCigarKindMatch, I = kCigarKindInsertion, D = kCigarKindDeletion,
                     S = kCigarKindSoftClip, O = kCigarKindOther;
  struct Case {
    const char* what;
    const char* cigar;
    int32_t beg, end;
    uint32_t mask;
    std::vector<Piece> want;
  };
  const Case cases[] = {
      {"insertion at the window start is reported, the match ending there is not", "10M5I10M", 110,
       120, kCigarKindAll, {{'I', 110, 110, 10, 15, M, M}, {'M', 110, 120, 15, 25, I, 0}}},
      {"window cuts the only element on both sides", "10M", 95, 105, kCigarKindAll,
       {{'M', 100, 105, 0, 5, 0, M}}},
      {"insertion at the window end is reported, the walk then ends", "10M5I10M", 100, 110,
       kCigarKindAll, {{'M', 100, 110, 0, 10, 0, I}, {'I', 110, 110, 10, 15, M, M}}},
      {"cut start of a match takes its own kind as previous", "4S6M", 103, 200, kCigarKindAll,
       {{'M', 103, 106, 7, 10, M, 0}}},
      {"soft clips at both read ends", "3S4M2S", 0, 1000, kCigarKindAll,
       {{'S', 100, 100, 0, 3, 0, M}, {'M', 100, 104, 3, 7, S, S}, {'S', 104, 104, 7, 9, M, 0}}},
      {"mask skips kinds but the previous kind is the element read before", "3M2D3M", 0, 1000, M,
       {{'M', 100, 103, 0, 3, 0, D}, {'M', 105, 108, 3, 6, D, 0}}},
      {"deletion cut by the window start", "3M4D3M", 105, 200, kCigarKindAll,
       {{'D', 105, 107, 3, 3, D, M}, {'M', 107, 110, 3, 6, D, 0}}},
      {"hard clip is never reported but counts as other after", "3M2H", 0, 1000, kCigarKindAll,
       {{'M', 100, 103, 0, 3, 0, O}}},
      {"skip is other", "2M3N2M", 0, 1000, O, {{'N', 102, 105, 2, 2, M, M}}},
      {"window starting at the read end only sees the trailing clip", "5M2S", 105, 200,
       kCigarKindAll, {{'S', 105, 105, 5, 7, M, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spec s;
    s.cigar = c.cigar;
    auto r = makeRead(s);
    EXPECT_EQ(c.want, walk(*r, c.beg, c.end, c.mask));
  }
}

TEST(CigarWalker, GetAlignmentQueryIntervals) {
  struct Case {
    const char* cigar;
    int32_t beg, end;
    bool ok;
    int32_t qb, qe;
  };
  const Case cases[] = {
      {"10M5I10M", 100, 110, true, 0, 15},  // the insertion belongs to the left window
      {"10M5I10M", 110, 120, true, 15, 25},
      {"5S10M", 90, 120, true, 5, 15},
      {"10M5S", 90, 120, true, 0, 15},
      {"5M3D5M", 106, 113, true, 5, 10},
      {"5M3D5M", 105, 108, true, 5, 5},   // window wholly inside the deletion
      {"5M3D5M", 103, 106, true, 3, 5},
      {"5M3I2D5M", 100, 105, true, 0, 8},  // insertion before a deletion at the end
      {"10M", 110, 120, false, 0, 0},
      {"10M", 90, 100, false, 0, 0},
      {"3H2S4M1H", 0, 1000, true, 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.beg) + "-" + std::to_string(c.end));
    Spec s;
    s.cigar = c.cigar;
    auto r = makeRead(s);
    int32_t qb = -7, qe = -7;
    ASSERT_EQ(c.ok, getAlignment(*r, c.beg, c.end, &qb, &qe));
    if (c.ok) {
      EXPECT_EQ(c.qb, qb);
      EXPECT_EQ(c.qe, qe);
    }
  }
}

TEST(CigarWalker, CigarLongerThanBasesIsSkippedNotFatal) {
  Spec s;
  s.cigar = "10M";
  s.seq = "ACGTACGTACGTACG";  // 15 bases: a consistent record...
  auto r = makeRead(s);
  r->len = 6;  // ...whose read claims fewer bases than the CIGAR needs
  int32_t qb = 0, qe = 0;
  EXPECT_FALSE(getAlignment(*r, 100, 110, &qb, &qe));
  EXPECT_TRUE(getAlignment(*r, 100, 105, &qb, &qe));
  EXPECT_EQ(5, qe);
}

TEST(CigarWalker, ClipMeasurements) {
  struct Case {
    const char* cigar;
    int32_t pos;
    uint32_t unclippedStart, unclippedEnd;
    int32_t leading, trailing;     // softClipLengths
    int32_t first, last;           // outerSoftClips
    int32_t highLead, highTrail;   // countClippedHighQualBases, minQual 20
  };
  const Case cases[] = {
      {"10S20M", 4, 0, 24, 10, 0, 10, 0, 5, 0},
      {"5H10S20M", 100, 90, 120, 10, 0, 0, 0, 5, 0},
      {"20M3S2H", 100, 100, 123, 0, 3, 0, 0, 0, 2},
      {"4S", 100, 96, 104, 4, 4, 4, 0, 3, 3},  // a lone clip counts on both sides
      {"2S3I5M1S", 50, 48, 56, 2, 1, 2, 1, 1, 1},
      {"", 100, 100, 101, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    Spec s;
    s.cigar = c.cigar;
    s.pos = c.pos;
    if (!*c.cigar) s.seq = "ACGTACGTAC";
    // Qualities alternate 30, 10 from the first base, and the last base is 30.
    auto r = makeRead(s);
    std::vector<uint8_t> q(size_t(r->len));
    for (size_t i = 0; i < q.size(); ++i) q[i] = i % 2 ? 10 : 30;
    q.back() = 30;
    r->quals = q.data();
    EXPECT_EQ(c.unclippedStart, Read::unclippedStart(*r));
    EXPECT_EQ(c.unclippedEnd, Read::unclippedEnd(*r));
    int32_t a = -1, b = -1;
    Read::softClipLengths(*r, &a, &b);
    EXPECT_EQ(c.leading, a);
    EXPECT_EQ(c.trailing, b);
    Read::outerSoftClips(*r, &a, &b);
    EXPECT_EQ(c.first, a);
    EXPECT_EQ(c.last, b);
    Read::countClippedHighQualBases(*r, &a, &b, 20);
    EXPECT_EQ(c.highLead, a);
    EXPECT_EQ(c.highTrail, b);
  }
}

TEST(CigarWalker, MatePairExtraction) {
  struct R {
    const char* name;
    uint16_t flag;
    int32_t pos, mpos;
  };
  struct Case {
    const char* what;
    int kind;  // 0 extractMatePairs, 1 overlapping, 2 masked (0x400)
    std::vector<R> reads;
    std::string wantOut, wantLeft;
  };
  const Case cases[] = {
      {"three of one name: the first two pair, the third stays", 0,
       {{"a", 1, 100, 150}, {"a", 1, 150, 100}, {"a", 1, 160, 100}}, "a0 a1", "a2"},
      {"pairs in the order their second read is met", 0,
       {{"x", 1, 100, 200}, {"y", 1, 110, 120}, {"y", 1, 120, 110}, {"z", 0, 130, -1},
        {"x", 1, 200, 100}},
       "y1 y2 x0 x4", "z3"},
      {"unpaired reads never pair", 0, {{"a", 0, 100, 150}, {"a", 0, 150, 100}}, "", "a0 a1"},
      {"overlapping: only mates starting before the read end", 1,
       {{"p", 1, 100, 105}, {"q", 1, 101, 300}, {"p", 1, 105, 100}, {"q", 1, 300, 101}},
       "p0 p2", "q1 q3"},
      {"masked: a duplicate does not take part", 2,
       {{"d", 1, 100, 120}, {"d", 0x401, 120, 100}, {"d", 1, 130, 100}}, "d0 d2", "d1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<OwnedRead>> owned;
    ReadList list, out;
    std::map<const Read*, std::string> label;
    for (const R& x : c.reads) {
      Spec s;
      s.name = x.name;
      s.flag = x.flag;
      s.pos = x.pos;
      s.mpos = x.mpos;
      s.mtid = x.mpos < 0 ? -1 : 0;
      s.cigar = "10M";
      owned.push_back(makeRead(s));
      label[owned.back().get()] = x.name + std::to_string(owned.size() - 1);
      list.push_back(owned.back().get());
    }
    if (c.kind == 0) extractMatePairs(list, out);
    if (c.kind == 1) extractOverlappingMatePairs(list, out);
    if (c.kind == 2) extractMatePairsMasked(list, out, 0x400);
    auto text = [&](const ReadList& l) {
      std::string s;
      for (const Read* r : l) s += (s.empty() ? "" : " ") + label[r];
      return s;
    };
    EXPECT_EQ(c.wantOut, text(out));
    EXPECT_EQ(c.wantLeft, text(list));
  }
}

// ---- every read of real files against pysam

constexpr const char* kPysamScript = R"(
import sys, pysam
with pysam.AlignmentFile(sys.argv[1], 'rb', check_sq=False) as f:
    for a in f.fetch(until_eof=True):
        pairs = ';'.join('%s,%s' % ('.' if q is None else q, '.' if r is None else r)
                         for q, r in a.get_aligned_pairs())
        print('%s\t%d\t%d\t%s' % (a.query_name, a.query_alignment_start, a.query_alignment_end, pairs))
)";

struct Pair {
  int32_t q, r;  // -1: none
  bool operator==(const Pair&) const = default;
};

std::vector<Pair> parsePairs(const std::string& text) {
  std::vector<Pair> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t semi = text.find(';', at);
    if (semi == std::string::npos) semi = text.size();
    std::string item = text.substr(at, semi - at);
    size_t comma = item.find(',');
    auto num = [](const std::string& s) { return s == "." ? -1 : std::stoi(s); };
    out.push_back({num(item.substr(0, comma)), num(item.substr(comma + 1))});
    at = semi + 1;
  }
  return out;
}

// "" when equal, else where the two pair lists first differ.
std::string firstDifference(const std::vector<Pair>& want, const std::vector<Pair>& got) {
  auto text = [](const std::vector<Pair>& v, size_t i) {
    return i < v.size() ? std::to_string(v[i].q) + "," + std::to_string(v[i].r) : std::string("end");
  };
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i)
    if (i >= want.size() || i >= got.size() || !(want[i] == got[i]))
      return "pair " + std::to_string(i) + ": want " + text(want, i) + " got " + text(got, i);
  return "";
}

// The pairs the walker reports for the window.
std::vector<Pair> walkerPairs(const Read& r, int32_t beg, int32_t end) {
  std::vector<Pair> out;
  for (const Piece& p : walk(r, beg, end, kCigarKindAll)) {
    if (p.op == 'M' || p.op == '=' || p.op == 'X') {
      for (int32_t i = 0; i < p.refEnd - p.refBegin; ++i) out.push_back({p.queryBegin + i, p.refBegin + i});
    } else if (p.op == 'I' || p.op == 'S') {
      for (int32_t i = p.queryBegin; i < p.queryEnd; ++i) out.push_back({i, -1});
    } else if (p.op == 'D' || p.op == 'N') {
      for (int32_t i = p.refBegin; i < p.refEnd; ++i) out.push_back({-1, i});
    }
  }
  return out;
}

std::string clipText(const ReadClip& c) {
  return "[" + std::to_string(c.soff) + "," + std::to_string(c.eoff) + ") " + std::to_string(c.sloc) +
         "-" + std::to_string(c.eloc);
}

// The window clip read off the aligned pairs: a clip starts after a
// deletion that holds the window start and ends before one at its end; an
// insertion at either edge is inside; a window from the read start keeps
// the leading soft clip, one to the read end the trailing clip.  "?" for a
// shape this reading does not decide.
std::string windowClipFromPairs(const Read& r, const std::vector<Pair>& pairs,
                                const std::vector<int32_t>& anchor, int32_t b, int32_t e) {
  const int32_t rb = std::max(b, r.pos), re = std::min(e, r.end);
  if (re <= rb) return "none";
  int32_t sloc = rb, soff = 0;
  size_t k = 0;
  if (r.pos < b) {
    // The first pair at the window start: a reference base there, or an
    // insertion anchored there.
    while (k < pairs.size() && pairs[k].r != rb && !(pairs[k].r < 0 && anchor[k] == rb)) ++k;
    if (k == pairs.size()) return "?";
    if (pairs[k].q < 0) {
      while (k < pairs.size() && pairs[k].q < 0) ++k;
      sloc = pairs[k - 1].r + 1;
      if (re <= sloc) return "none";
    }
    while (k < pairs.size() && pairs[k].q < 0) ++k;
    if (k == pairs.size()) return "?";
    soff = pairs[k].q;
  }
  int32_t eoff = -1;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].q < 0) continue;
    const bool in = pairs[i].r >= 0 ? pairs[i].r < re : anchor[i] <= re;
    if (in) eoff = std::max(eoff, pairs[i].q + 1);
  }
  if (eoff < soff) return "?";
  // The end is pulled back to the start of a deletion holding it or just
  // before it.
  int32_t eloc = re;
  size_t j = 0;
  while (j < pairs.size() && pairs[j].r != re) ++j;
  if (j < pairs.size()) {
    size_t d = pairs[j].q < 0 ? j : (j > 0 && pairs[j - 1].q < 0 ? j - 1 : pairs.size());
    if (d < pairs.size()) {
      while (d > 0 && pairs[d - 1].q < 0) --d;
      eloc = pairs[d].r;
    }
  }
  return "[" + std::to_string(soff) + "," + std::to_string(eoff) + ") " + std::to_string(sloc) + "-" +
         std::to_string(eloc);
}

std::vector<std::string> fileList(const fs::path& tmp, testutil::AbsentData& absent) {
  std::vector<std::string> files;
  for (const std::string& dir : {std::string(VQ_TEST_DATA "/reads"), testutil::realData("hts-specs/bam/passed"),
                                 testutil::realData("freebayes-tiny"), testutil::realData("nucleus")}) {
    if (!absent.have({dir})) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".bam") files.push_back(e.path().string());
  }
  // SAM files made to cover corners of the format, as BAM.
  const std::string samDir = testutil::realData("hts-specs/sam/passed");
  if (absent.have({samDir})) {
    for (const auto& e : fs::directory_iterator(samDir)) {
      if (e.path().extension() != ".sam") continue;
      std::string out = (tmp / (e.path().stem().string() + ".bam")).string();
      int status = 0;
      runCommand("samtools view -b -o " + out + " " + e.path().string() + " 2>/dev/null", &status);
      if (status == 0) files.push_back(out);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(CigarWalker, AgreesWithPysamOnEveryReadOfRealFiles) {
  testutil::TempDir dir;
  const fs::path tmp = dir.path();
  std::string script = (tmp / "pairs.py").string();
  std::ofstream(script) << kPysamScript;
  size_t files = 0, reads = 0, windows = 0, withIndels = 0, clipsChecked = 0;
  testutil::AbsentData absent;
  for (const std::string& path : fileList(tmp, absent)) {
    SCOPED_TRACE(path);
    int status = 0;
    auto want = splitLines(runCommand("/usr/bin/python3 " + script + " " + path + " 2>/dev/null", &status));
    if (status != 0) continue;  // a corner pysam cannot read
    BAMImpl h(path.c_str());
    h.open("r");
    if (h.readHeader() != 0) continue;
    ++files;
    BamRecord* rec = nullptr;
    size_t k = 0;
    while (h.read1(&rec) > 0) {
      ASSERT_LT(k, want.size());
      std::vector<std::string> f;
      size_t at = 0;
      for (int i = 0; i < 3; ++i) {
        size_t tab = want[k].find('\t', at);
        f.push_back(want[k].substr(at, tab - at));
        at = tab + 1;
      }
      const std::vector<Pair> pairs = parsePairs(want[k].substr(at));
      ++k;
      Read r;
      r.init(*rec);
      ASSERT_EQ(f[0], r.name);
      SCOPED_TRACE(std::string(r.name) + " " + Read::cigarString(r) + " at " + std::to_string(r.pos));
      int32_t lead, trail;
      Read::softClipLengths(r, &lead, &trail);
      EXPECT_EQ(std::stoi(f[1]), lead);
      if (r.len) {
        EXPECT_EQ(std::stoi(f[2]), r.len - trail);
      }
      bool hasPad = false, hasIndel = false, hasSkip = false;
      int32_t qlen = 0;
      for (int32_t i = 0; i < r.nCigar; ++i) {
        uint32_t op = r.cigarWord(i) & 0xF;
        hasPad |= op == kCigarP || op == kCigarB;
        hasSkip |= op == kCigarN;  // its pairs look like a deletion's
        if (op == kCigarD && i + 1 < r.nCigar && (r.cigarWord(i + 1) & 0xF) == kCigarD) hasSkip = true;
        hasIndel |= op == kCigarI || op == kCigarD || op == kCigarN || op == kCigarS;
        if (cigarConsumesQuery(op)) qlen += int32_t(r.cigarWord(i) >> 4);
      }
      // pysam counts padding as query bases; reads without coordinates
      // have nothing to walk.
      // Reads spanning more than a few kb (long skips) are left to the
      // worked cases to keep the pair lists small.
      // Reads at the very end of the coordinate range are left out too: the
      // windows around them would not fit in 32 bits.
      if (hasPad || !r.nCigar || r.pos < 0 || pairs.size() > 5000 || r.end > INT32_MAX - 100000)
        continue;
      ++reads;
      withIndels += hasIndel;

      // Reference anchor of each query-only base: the next reference base.
      std::vector<int32_t> anchor(pairs.size());
      int32_t cursor = r.pos;
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].r >= 0) cursor = pairs[i].r + 1;
        anchor[i] = pairs[i].r >= 0 ? pairs[i].r : cursor;
      }
      std::vector<std::pair<int32_t, int32_t>> wins = {
          {r.pos, r.end}, {r.pos - 5, r.pos + 3}, {r.pos + 1, r.pos + 10},
          {(r.pos + r.end) / 2, (r.pos + r.end) / 2 + 1}, {r.pos + (r.end - r.pos) / 3, r.end - 2},
          {r.end - 3, r.end + 20}};
      if (hasIndel) {
        // Windows that start and end on every element boundary.
        int32_t ref = r.pos;
        for (int32_t i = 0; i < r.nCigar; ++i) {
          wins.push_back({ref, ref + 4});
          wins.push_back({ref - 4, ref});
          wins.push_back({ref - 1, ref + 1});
          if (cigarConsumesReference(r.cigarWord(i) & 0xF)) ref += int32_t(r.cigarWord(i) >> 4);
        }
      }
      for (auto [b, e] : wins) {
        b = std::max(b, 0);  // positions are unsigned: no window starts before 0
        if (e <= b) continue;
        ++windows;
        SCOPED_TRACE("window " + std::to_string(b) + "-" + std::to_string(e));
        // Walker: reference bases in the clipped window, query-only bases
        // anchored inside it or on either edge.
        const int32_t wb = std::max(b, r.pos), we = std::min(e, r.end);
        std::vector<Pair> expectWalk;
        int32_t qb = INT32_MAX, qe = -1;
        for (size_t i = 0; i < pairs.size(); ++i) {
          const bool onRef = pairs[i].r >= 0;
          const bool inWalk = onRef ? anchor[i] >= wb && anchor[i] < we : anchor[i] >= wb && anchor[i] <= we;
          if (inWalk) expectWalk.push_back(pairs[i]);
          // Query interval: a query-only base at the window start belongs
          // to the window on the left.
          const bool inQuery = pairs[i].q >= 0 && (onRef ? anchor[i] >= wb && anchor[i] < we
                                                         : anchor[i] > wb && anchor[i] <= we);
          if (inQuery) qb = std::min(qb, pairs[i].q), qe = std::max(qe, pairs[i].q + 1);
        }
        EXPECT_EQ("", firstDifference(expectWalk, walkerPairs(r, b, e)));
        int32_t gb = -1, ge = -1;
        const bool hit = e > r.pos && b < r.end;
        if (qlen != r.len) continue;
        if (!hasSkip) {
          const std::string want = windowClipFromPairs(r, pairs, anchor, b, e);
          ReadClip clip;
          const std::string got =
              ReadClip::initWindow(&r, uint32_t(b), uint32_t(e), clip) ? clipText(clip) : "none";
          if (want != "?") {
            EXPECT_EQ(want, got) << "initWindow";
          }
          clipsChecked += want != "?";
        }
        ASSERT_EQ(hit, getAlignment(r, b, e, &gb, &ge));
        if (!hit) continue;
        if (qe < 0) {
          EXPECT_EQ(gb, ge);  // nothing of the query aligns in the window
        } else {
          EXPECT_EQ(qb, gb);
          EXPECT_EQ(qe, ge);
        }
      }
    }
    EXPECT_EQ(want.size(), k);
    BamRecord::destroy(rec);
  }
  VQ_SKIP_IF_ABSENT(absent);  // the counts below are those of the whole corpus
  EXPECT_GE(files, 7u);
  EXPECT_GT(reads, 50000u);
  EXPECT_GT(withIndels, 1000u);
  EXPECT_GT(clipsChecked, 300000u);
  std::printf("checked %zu reads (%zu with clips or indels) in %zu files, %zu windows\n", reads,
              withIndels, files, windows);
}

}  // namespace
