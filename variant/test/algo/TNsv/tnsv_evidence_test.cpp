// The read-level evidence of a TNsv step on hand-made reads: clips cut from
// CIGARs, pair classes, loci, consensus, screening, line printers and the
// SV type list.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "algo/TNsv/SvEvidence.h"
#include "algo/TNsv/SvTypeList.h"
#include "base/error.h"
#include "pool_testutil.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/read_fixtures.h"
#include "testutil.h"

namespace {

using readfx::OwnedRead;
using readfx::Spec;

// Gives a fixed pseudo-random base string for a seed, so a test can rebuild the same bases when it
// states what it expects. The seed is mixed once, then each base steps a linear congruential
// state.
std::string randomBases(size_t n, uint32_t seed) {
  std::string s(n, 'A');
  // The +1 keeps the state nonzero even for seed 0.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Bits 16 and 17 of the state choose the base, because the lowest bits of this kind of
    // generator repeat with a short period.
    c = "ACGT"[(x >> 16) & 3];
  }
  return s;
}

// Reads of two samples: tumour (sample 0) and normal (sample 1).
struct Reads {
  // Each added read stores the address of one of these members. A Reads object therefore must stay
  // in place while its reads are in use.
  ReadGroupInfo tumour, normal;
  // `owned` keeps the reads alive, and `list` holds raw pointers into them in the order they were
  // added.
  std::vector<std::unique_ptr<OwnedRead>> owned;
  ReadList list;
  Reads() {
    tumour.sampleIndex = 0;
    normal.sampleIndex = 1;
  }
  // Builds the read from the spec and points it at the tumour or the normal group. It appends the
  // read to the list and returns it; the pointer lives as long as this object does.
  Read* add(Spec spec, bool isTumour = true) {
    owned.push_back(readfx::makeRead(spec));
    owned.back()->readGroup = isTumour ? &tumour : &normal;
    list.push_back(owned.back().get());
    return owned.back().get();
  }
};

// Flushes first so that buffered writes reach the file, then rewinds, so the text returned is
// everything written so far. The stream must be open for both reading and writing, as `tmpfile`
// streams are.
std::string readStream(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  // Reads 4096-byte chunks until `fread` returns 0, at end of file or on error.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  return text;
}

TEST(TNsvClips, CutFromCigars) {
  const std::string body = randomBases(100, 1);
  // `s` and `e` bound the step. `clips` is the expected number of clips cut, `side` is 0 for a
  // leading clip and 1 for a trailing one, and `clip`, `anchorLength` and `position` are checked
  // only when a clip is expected.
  struct Case {
    const char* cigar;
    std::string seq;
    uint32_t s, e;
    int32_t clips;
    int32_t side;
    std::string clip;
    uint32_t anchorLength;
    uint32_t position;
  } cases[] = {
      {"30S70M", body, 0, 1000, 1, 0, body.substr(0, 30), 70, 100},
      {"80S20M", body, 0, 1000, 0, 0, "", 0, 0},        // 80 >= 1.5 * 20
      {"20M10S5H", body.substr(0, 30), 0, 1000, 0, 0, "", 0, 0},  // a clip before a hard clip is in the middle
      {"5H10S85M", body.substr(0, 95), 0, 1000, 1, 0, body.substr(0, 10), 85, 100},
      {"5S95M", "ACNGT" + body.substr(5), 0, 1000, 1, 0, "GT", 95, 100},  // bases after the last N
      {"70M30S", body, 0, 1000, 1, 1, body.substr(70), 70, 170},
      {"70M30S", body, 0, 170, 1, 1, body.substr(70), 70, 170},  // read ending at e belongs to this step
      {"70M30S", body, 0, 169, 0, 0, "", 0, 0},
      {"30S70M", body, 101, 1000, 0, 0, "", 0, 0},  // read start before s: the next step's
  };
  // Each case builds a fresh read with only the CIGAR and bases set, so the read starts where the
  // fixture places it: every expected position puts that start at 100, and a trailing clip's
  // position is the start plus the aligned length (100 + 70 = 170).
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cigar) + " s=" + std::to_string(c.s) + " e=" + std::to_string(c.e));
    Spec spec;
    spec.cigar = c.cigar;
    spec.seq = c.seq;
    auto read = readfx::makeRead(spec);
    ClipCut cut = cutSoftClips(*read, c.s, c.e, TNsvParam());
    ASSERT_EQ(int32_t(cut.clips.size()), c.clips);
    // Skips the field checks when no clip is expected, since there is no `clips[0]`.
    if (c.clips == 0) continue;
    const SoftClipStruct& clip = cut.clips[0];
    EXPECT_EQ(clip.side, c.side);
    EXPECT_EQ(std::string(clip.clip, clip.clipLength), c.clip);
    EXPECT_EQ(clip.anchorLength, c.anchorLength);
    EXPECT_EQ(clip.position, c.position);
    // A freshly cut clip counts its own read once, and its `mapqSum` is that read's mapping
    // quality, 60 for these specs.
    EXPECT_EQ(clip.readCount, 1);
    EXPECT_EQ(clip.mapqSum, 60);
  }
}

TEST(TNsvClips, ReadThroughPairLeavesAdapterOut) {
  // A forward read of a 60-base fragment: bases past 60 are adapter, so
  // its trailing clip lies outside the fragment and is not evidence.
  Spec spec;
  spec.cigar = "70M30S";
  // The flags mark a paired, properly paired read that is first in its pair and has a
  // reverse-strand mate: a forward read whose fragment, by `isize`, is only 60 bases long.
  spec.flag = 0x1 | 0x2 | 0x20 | 0x40;
  spec.mpos = 100;
  spec.mtid = 0;
  spec.isize = 60;
  auto read = readfx::makeRead(spec);
  EXPECT_TRUE(cutSoftClips(*read, 0, 1000, TNsvParam()).clips.empty());
  // The same read with `isize` 0 keeps its clip, so the clip is dropped because of the fragment
  // length and not because of the CIGAR.
  spec.isize = 0;
  auto plain = readfx::makeRead(spec);
  EXPECT_EQ(cutSoftClips(*plain, 0, 1000, TNsvParam()).clips.size(), 1u);
}

// A reference with a 200-base deletion planted at [400, 600): split reads
// across its junction, as bwa mem writes them (the shorter part a
// supplementary record with the longer part hard-clipped).
struct SplitReadSet {
  testutil::TempDir dir;
  // A fixed 2000-base contig. Reads of the deletion allele join `ref[..400)` directly to
  // `ref[600..)`.
  std::string ref = randomBases(2000, 20);
  std::unique_ptr<FAHandle> fasta;
  SplitReadSet() {
    testutil::writeFile(dir / "ref.fa", ">chr1\n" + ref + "\n");
    // The index is written before the handle opens the file.
    testutil::shell("samtools faidx " + testutil::quote(dir / "ref.fa"));
    fasta = std::make_unique<FAHandle>((dir / "ref.fa").c_str());
  }
  // The read of the deletion allele with `left` bases before the junction.
  std::string deletionRead(int32_t left) const {
    // Always 150 bases. For `left` = 70 it is `ref[330,400)` followed by `ref[600,680)`.
    return ref.substr(size_t(400 - left), size_t(left)) + ref.substr(600, size_t(150 - left));
  }
};

std::string reverseComplementOf(const std::string& s) {
  std::string out(s.rbegin(), s.rend());
  // Maps each base through its index in "ACGT" to "TGCA", so it expects only the four bases.
  for (char& c : out) c = "TGCA"[std::string("ACGT").find(c)];
  return out;
}

TEST(TNsvClips, HardClipsRebuiltFromTheOtherPart) {
  SplitReadSet set;
  const std::string readL = set.deletionRead(70);  // 70 bases left of the junction, 80 right
  // An inversion read: 70 bases forward before 400, then 80 bases of the
  // reverse strand ending at 700; its reverse-strand part is the record.
  const std::string inversion = set.ref.substr(330, 70) + reverseComplementOf(set.ref.substr(620, 80));
  // `seq` holds only the record's own bases, and `sa` is the SA tag text with 1-based positions
  // (601 is 0-based 600). `rebuilt` is the whole read the hard clip should turn back into, in the
  // record's orientation, and `rebuiltCigar` is the record's CIGAR with H changed to S.
  struct Case {
    const char* what;
    std::string cigar;
    int32_t pos;
    bool reverse;
    std::string seq;  // the record's bases
    const char* sa;
    std::string rebuilt;  // "" when not rebuilt
    std::string rebuiltCigar;
  } cases[] = {
      {"left part, other part after it", "70M80H", 330, false, readL.substr(0, 70), "chr1,601,+,70S80M,60,0;", readL,
       "70M80S"},
      {"right part, other part before it", "70H80M", 600, false, readL.substr(70), "chr1,331,+,70M80S,60,0;", readL,
       "70S80M"},
      {"parts overlapping on a microhomology", "70M80H", 330, false, readL.substr(0, 70),
       "chr1,599,+,68S82M,60,0;", readL, "70M80S"},
      {"other part on the other strand", "80M70H", 620, true, reverseComplementOf(inversion).substr(0, 80),
       "chr1,331,+,70M80S,60,0;", reverseComplementOf(inversion), "80M70S"},
      {"the other part of a longer read: rest left out", "70M80H", 330, false, readL.substr(0, 70),
       "chr1,601,+,70S60M20S,60,0;", readL.substr(0, 130), "70M60S"},
      {"other part with an edit", "70M80H", 330, false, readL.substr(0, 70), "chr1,601,+,70S80M,60,1;", "", ""},
      {"other part with an indel", "70M80H", 330, false, readL.substr(0, 70), "chr1,601,+,70S40M1D40M,60,0;", "",
       ""},
      {"gap between the parts (inserted bases)", "70M80H", 330, false, readL.substr(0, 70),
       "chr1,604,+,73S77M,60,0;", "", ""},
      {"other read length", "70M80H", 330, false, readL.substr(0, 70), "chr1,601,+,70S81M,60,0;", "", ""},
      {"contig not in the reference", "70M80H", 330, false, readL.substr(0, 70), "chrX,601,+,70S80M,60,0;", "", ""},
      {"no SA tag", "70M80H", 330, false, readL.substr(0, 70), nullptr, "", ""},
      {"own soft clip beside the hard clip", "5H65M10S70H", 330, false, readL.substr(5, 75),
       "chr1,601,+,70S80M,60,0;", "", ""},
  };
  // In the microhomology case the other part starts at 0-based 598 and covers read bases 68
  // onwards. It overlaps the record's 70 aligned bases by two and still rebuilds `readL`. A gap of
  // three inserted bases (604, 73S) is refused here, as are a one-base length mismatch (70+81 =
  // 151 against 150), any edit or indel in the other part, an unknown contig, no SA tag, and a
  // soft clip beside the hard clip.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spec spec;
    // 0x800 marks a supplementary record and 0x10 a reverse-strand one.
    spec.flag = uint16_t(0x800 | (c.reverse ? 0x10 : 0));
    spec.pos = c.pos;
    spec.cigar = c.cigar;
    spec.seq = c.seq;
    auto read = readfx::makeRead(spec);
    RebuiltRead out;
    const bool made = rebuildHardClips(*read, c.sa, *set.fasta, out);
    ASSERT_EQ(made, !c.rebuilt.empty());
    if (!made) continue;
    EXPECT_EQ(std::string(out.read.getBases(), size_t(out.read.getLength())), c.rebuilt);
    EXPECT_EQ(Read::cigarString(out.read), c.rebuiltCigar);
    // Only the clip's bases are added, so the rebuilt read keeps the record's alignment start and
    // end.
    EXPECT_EQ(out.read.pos, read->pos);
    EXPECT_EQ(out.read.end, read->end);
  }
}

// Primary records by (contig, 1-based position): bases as stored, strand.
struct FakePrimaries : PrimaryRecordSource {
  // Keyed by contig and 1-based position, the value holds the bases as stored and whether the
  // record is on the reverse strand.
  std::map<std::pair<std::string, int64_t>, std::pair<std::string, bool>> records;
  // Counts every call, found or not, so a case can check whether the primary record was consulted
  // at all.
  int32_t lookups = 0;
  // Ignores the read and answers from `records` alone.
  bool find(const Read&, const std::string& contig, int64_t pos, std::string& bases, bool& reverse) override {
    ++lookups;
    auto it = records.find({contig, pos});
    if (it == records.end()) return false;
    std::tie(bases, reverse) = it->second;
    return true;
  }
};

// Where the other part cannot give the clipped bases (two bases inserted at
// the junction belong to neither part; an edit), the primary record's own
// bases do; it is asked only then, and only for a supplementary record.
TEST(TNsvClips, HardClipsFromThePrimaryRecord) {
  SplitReadSet set;
  // 70 bases before the junction, 2 inserted, 78 after it.
  const std::string read = set.ref.substr(330, 70) + "GT" + set.ref.substr(600, 78);
  std::string edited = read;
  // Index 100 lies in the primary part (read bases 72 to 149), so only the primary record's stored
  // bases carry the changed base.
  edited[100] = edited[100] == 'A' ? 'C' : 'A';  // a sequencing error in the primary part
  struct Case {
    const char* what;
    std::string cigar;
    // `lookups` is how many times the fake must be asked, and `rebuilt` empty means no rebuild.
    int32_t pos;
    uint16_t flag;
    std::string seq;
    const char* sa;
    std::string primary;  // at chr1:601, forward strand unless reversed
    bool primaryReverse;
    std::string rebuilt;  // "" when not rebuilt
    std::string rebuiltCigar;
    int32_t lookups;
  } cases[] = {
      {"inserted bases between the parts", "70M80H", 330, 0x800, read.substr(0, 70), "chr1,601,+,72S78M,60,0;", read,
       false, read, "70M80S", 1},
      {"the other part with an edit", "70M80H", 330, 0x800, edited.substr(0, 70), "chr1,601,+,72S78M,60,1;", edited,
       false, edited, "70M80S", 1},
      {"primary on the other strand", "70M80H", 330, 0x800, read.substr(0, 70), "chr1,601,-,78M72S,60,0;",
       reverseComplementOf(read), true, read, "70M80S", 1},
      {"the reference gives them: not asked", "70M80H", 330, 0x800, set.deletionRead(70).substr(0, 70),
       "chr1,601,+,70S80M,60,0;", set.deletionRead(70), false, set.deletionRead(70), "70M80S", 0},
      {"primary of another length", "70M80H", 330, 0x800, read.substr(0, 70), "chr1,601,+,72S78M,60,0;",
       read.substr(0, 149), false, "", "", 1},
      {"primary of another read", "70M80H", 330, 0x800, read.substr(0, 70), "chr1,601,+,72S78M,60,0;",
       "A" + read.substr(1), false, "", "", 1},
      {"no primary there", "70M80H", 330, 0x800, read.substr(0, 70), "chr1,602,+,72S78M,60,0;", read, false, "", "",
       1},
      {"not a supplementary record", "70M80H", 330, 0, read.substr(0, 70), "chr1,601,+,72S78M,60,0;", read, false,
       "", "", 0},
      {"a clip the cut refuses whatever its bases: not asked", "60M90H", 330, 0x800, read.substr(0, 60),
       "chr1,601,+,72S78M,60,0;", read, false, read.substr(0, 60) + std::string(90, 'N'), "60M90S", 0},
  };
  // Case 60M90H: 90 >= 1.5 * 60, the bound the 80S20M case of CutFromCigars shows. The clip is
  // refused whatever its bases, so no lookup is made and the read is rebuilt with 90 N bases. In
  // "no primary there" the SA tag points at 602 while the fake only holds 601, so the single
  // lookup fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spec spec;
    spec.flag = c.flag;
    spec.pos = c.pos;
    spec.cigar = c.cigar;
    spec.seq = c.seq;
    auto record = readfx::makeRead(spec);
    FakePrimaries primaries;
    // Every case stores its primary at chr1:601, the SA target in all but one case.
    primaries.records[{"chr1", 601}] = {c.primary, c.primaryReverse};
    RebuiltRead out;
    const bool made = rebuildHardClips(*record, c.sa, *set.fasta, out, &primaries);
    EXPECT_EQ(primaries.lookups, c.lookups);
    ASSERT_EQ(made, !c.rebuilt.empty());
    if (!made) continue;
    EXPECT_EQ(std::string(out.read.getBases(), size_t(out.read.getLength())), c.rebuilt);
    EXPECT_EQ(Read::cigarString(out.read), c.rebuiltCigar);
    // An N-filled rebuild gives no clips, yet `clipCounter` still counts the read as clipped.
    if (c.rebuilt.find('N') != std::string::npos) {  // refused, yet a clipped read
      const ClipCut cut = cutSoftClips(out.read, 0, 2000, TNsvParam());
      EXPECT_TRUE(cut.clips.empty());
      EXPECT_EQ(cut.clipCounter, 1);
    }
  }
}

// The deletion's left end shows one soft-clipped read; the other split
// reads there are supplementary records.  Their rebuilt clips join it into
// the end's data line.
TEST(TNsvStep, HardClippedSplitReadsGiveTheirEnd) {
  SplitReadSet set;
  ReadGroupInfo tumour;
  tumour.sampleIndex = 0;
  std::vector<readfx::RecordPtr> records;
  std::vector<std::unique_ptr<Read>> owned;
  ReadList list;
  // `bam` = true wraps a BAM record so that the SA aux field can be read. The primary is built as
  // a plain read.
  auto add = [&](Spec spec, bool bam) {
    spec.name = "s" + std::to_string(owned.size());
    records.push_back(readfx::makeRecord(spec));
    if (bam) {
      owned.push_back(std::make_unique<BAMRead>(*records.back(), &tumour, 0));
    } else {
      owned.push_back(readfx::makeRead(spec));
    }
    owned.back()->readGroup = &tumour;
    list.push_back(owned.back().get());
  };
  Spec primary;
  // The primary has 101 bases before the junction, `ref[299,400)`, and a 49-base clip.
  primary.pos = 299;
  primary.cigar = "101M49S";
  primary.seq = set.deletionRead(101);
  add(primary, false);
  // Supplementary parts with 62, 66 and 70 bases before the junction. Each has `150 - left` bases
  // hard-clipped, and its SA tag points at the other part at 601.
  for (int32_t left : {62, 66, 70}) {
    Spec supplementary;
    supplementary.flag = 0x800;
    supplementary.pos = 400 - left;
    supplementary.cigar = std::to_string(left) + "M" + std::to_string(150 - left) + "H";
    supplementary.seq = set.deletionRead(left).substr(0, size_t(left));
    supplementary.aux = readfx::auxZ("SA", "chr1,601,+," + std::to_string(left) + "S" + std::to_string(150 - left) +
                                               "M,60,0;");
    add(supplementary, true);
  }
  // Orders the reads by start before the step reads them.
  list.sort([](const Read* a, const Read* b) { return a->pos < b->pos; });
  TNsvParam param;
  SvStepInput in;
  in.contig = "chr1";
  in.stepEnd = 2000;
  in.queryEnd = 2000;
  in.param = &param;
  in.tumourSampleId = 0;
  in.reference = set.fasta.get();
  // Each output stream is paired with a name; FailedWriteNamesTheFile shows that such a name
  // appears in write errors.
  SvStepOutput out{std::tmpfile(), "data", std::tmpfile(), "mate"};
  collectSvEvidence(in, list, out);
  const std::vector<std::string> got = testutil::lines(readStream(out.data));
  std::fclose(out.data);
  std::fclose(out.mate);
  ASSERT_EQ(got.size(), 1u);
  // The longest clip (88 bases, of the 62-base part) with the longest anchor.
  EXPECT_EQ(got[0], "chr1\t401\t*\t*\t*\t*\t*\tend=402;rct=4;type=R;ref=" + set.ref.substr(299, 101) +
                        ";alt=" + set.ref.substr(600, 88) + ";tmapq=240;rd=0");
}

TEST(TNsvPairs, Classes) {
  // `expected` is -1 where the read gives no pair evidence, otherwise the class: 2 for an unmapped
  // mate, 1 for the same strand, and 0 for a distant or other-contig mate. These are the `k`
  // values of the pysam script in tnsv_run_test.cpp.
  struct Case {
    const char* what;
    uint16_t flag;
    int32_t mtid;
    int32_t mpos;
    uint8_t mapq;
    int32_t pos;
    int32_t expected;
  } cases[] = {
      {"proper pair, insert 400", 0x1 | 0x20, 0, 500, 60, 100, -1},
      {"same strand", 0x1, 0, 500, 60, 100, 1},
      {"mate unmapped", 0x1 | 0x8, 0, 100, 60, 100, 2},
      {"mate 2000 on", 0x1 | 0x20, 0, 2100, 60, 100, 0},
      {"reverse read, mate 600 after it", 0x1 | 0x10, 0, 700, 60, 100, 0},
      {"reverse read, mate 300 after it", 0x1 | 0x10, 0, 400, 60, 100, -1},
      {"mate on another contig, close start", 0x1 | 0x20, 1, 400, 60, 100, 0},
      {"low mapping quality", 0x1 | 0x20, 0, 2100, 5, 100, -1},
      {"unknown mapping quality", 0x1 | 0x20, 0, 2100, 255, 100, -1},
      {"unpaired", 0x20, 0, 2100, 60, 100, -1},
      {"start outside the step", 0x1 | 0x20, 0, 2100, 60, 1000, -1},
  };
  // Every read starts at 100 in a step [0, 1000). A forward read measures mate start minus its own
  // (500 - 100 = 400, kept out). A reverse read measures its own start minus the mate's (100 - 700
  // = -600, a class-0 pair; 100 - 400 = -300, not). Mapping qualities 5 and 255 are both left out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spec spec;
    spec.flag = c.flag;
    spec.mtid = c.mtid;
    spec.mpos = c.mpos;
    spec.mapq = c.mapq;
    spec.pos = c.pos;
    auto read = readfx::makeRead(spec);
    EXPECT_EQ(classifyPair(*read, 0, 1000, TNsvParam()), c.expected);
  }
}

// With a window of 5, 103 joins the locus at 100. 106 is 6 from the key 100 though only 3 from
// 103, so it opens its own locus: the key stays at the first clip's position.
TEST(TNsvLoci, KeysNeverMove) {
  SvLoci loci;
  for (uint32_t p : {100u, 103u, 106u, 3u}) {
    SoftClipStruct clip;
    clip.position = p;
    addToLocus(loci, clip, 5);
  }
  std::vector<std::pair<uint32_t, size_t>> got;
  // `sides[0]` holds the leading-side clips of each locus.
  for (const auto& [key, sides] : loci) got.emplace_back(key, sides[0].size());
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, size_t>>{{3, 1}, {100, 2}, {106, 1}}));
}

// Clips of `count` reads 20S60M at 200 with the same clip, and one more
// read's clip of `extraClip` bases.
std::vector<SoftClipStruct> clipsAt200(Reads& reads, int32_t count, const std::string& clip,
                                       const std::string& ref) {
  // Each read is `clip` followed by 60 reference bases from 200, cut over step [0, 1000). Every
  // clip it yields is collected, so the result holds one clip per read.
  std::vector<SoftClipStruct> clips;
  for (int32_t i = 0; i < count; ++i) {
    Spec spec;
    spec.name = "c" + std::to_string(i);
    spec.pos = 200;
    spec.cigar = std::to_string(clip.size()) + "S60M";
    spec.seq = clip + ref.substr(200, 60);
    Read* read = reads.add(spec);
    for (const SoftClipStruct& c : cutSoftClips(*read, 0, 1000, TNsvParam()).clips) clips.push_back(c);
  }
  return clips;
}

// Two reads with a 20-base clip give a consensus. One read, or three reads with a 9-base clip,
// give none.
TEST(TNsvConsensus, SupportAndLength) {
  const std::string ref = randomBases(600, 2);
  struct Case {
    int32_t reads;
    size_t clipLength;
    bool made;
  } cases[] = {{2, 20, true}, {1, 20, false}, {3, 9, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.reads) + " reads, clip " + std::to_string(c.clipLength));
    Reads reads;
    std::vector<SoftClipStruct> clips = clipsAt200(reads, c.reads, randomBases(c.clipLength, 3), ref);
    // The clips are aligned on side 0 before the consensus is built from them.
    alignSide(clips, 0);
    SoftClipStruct best;
    ASSERT_EQ(buildConsensus(clips, TNsvParam(), 25, best), c.made);
    if (!c.made) continue;
    // The consensus sums over its reads: `mapqSum` is 60 per read, and `supportLength` is the full
    // clip length.
    EXPECT_EQ(best.readCount, c.reads);
    EXPECT_EQ(best.mapqSum, 60 * c.reads);
    EXPECT_EQ(best.supportLength, int32_t(c.clipLength));
  }
}

TEST(TNsvScreening, SupportAndIntrusion) {
  const std::string ref = randomBases(600, 4);
  // The clip's last four bases are the reference's before the breakpoint,
  // the fifth from the end is not: a reference-like read agrees with four.
  std::string clip = randomBases(16, 5) + ref.substr(196, 4);
  // Forces the clip's fifth base from the end to differ from `ref[195]`, so a reference read
  // agrees with exactly the last four clip bases.
  if (clip[15] == ref[195]) clip[15] = clip[15] == 'A' ? 'C' : 'A';
  Reads reads;
  std::vector<SoftClipStruct> clips = clipsAt200(reads, 2, clip, ref);
  alignSide(clips, 0);
  SoftClipStruct consensus;
  ASSERT_TRUE(buildConsensus(clips, TNsvParam(), 25, consensus));
  // Only side 0 holds clips, and the extents are taken from these sides.
  std::array<std::vector<SoftClipStruct>, 2> sides{clips, {}};
  LocusExtents extents = locusExtents(sides);
  struct Case {
    const char* what;
    std::string seq;
    bool tumour;
    int32_t count;
    std::map<uint32_t, int32_t> intrusion;
  } cases[] = {
      {"tumour read carrying the clip", randomBases(30, 6) + clip + ref.substr(200, 50), true, 3, {}},
      {"reference-like tumour read", ref.substr(150, 100), true, 2, {{4, 1}}},
      {"normal read carrying the junction", randomBases(30, 6) + clip + ref.substr(200, 50), false, 2, {{10, 1}}},
      {"reference-like normal read", ref.substr(150, 100), false, 2, {{4, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spec spec;
    spec.pos = 150;
    spec.cigar = "100M";
    spec.seq = c.seq;
    Reads screened;
    // Each case screens one read against a fresh copy of the consensus, so counts do not carry
    // over between cases.
    std::vector<Read*> list{screened.add(spec, c.tumour)};
    SoftClipStruct copy = consensus;
    // A tumour read carrying the clip raises `readCount` from 2 to 3. A reference-like read of
    // either sample records an intrusion of 4 (the agreeing bases). A normal read with the
    // junction adds no count and is recorded under 10, the value passed here. The status stays
    // `kClipAbsorbed` in every case.
    screenSoftClip(list, copy, extents.reach.data(), 10, 0, 0);
    EXPECT_EQ(copy.readCount, c.count);
    EXPECT_EQ(copy.intrusionCounts, c.intrusion);
    EXPECT_EQ(copy.status, kClipAbsorbed);
  }
  // In synthetic mode a normal read with the junction vetoes the consensus.
  Spec spec;
  spec.pos = 150;
  spec.cigar = "100M";
  spec.seq = randomBases(30, 6) + clip + ref.substr(200, 50);
  Reads screened;
  std::vector<Read*> list{screened.add(spec, false)};
  SoftClipStruct copy = consensus;
  // The last argument, 1, turns on synthetic mode.
  screenSoftClip(list, copy, extents.reach.data(), 10, 0, 1);
  EXPECT_EQ(copy.status, kClipExcluded);
  EXPECT_EQ(copy.readCount, 0);
}

TEST(TNsvRecords, IntrusionLimits) {
  const std::string bases = randomBases(100, 7);
  struct Case {
    std::map<uint32_t, int32_t> intrusion;
    int32_t z;
    bool written;
  } cases[] = {
      {{}, 1, true},
      {{{12, 1}}, 1, false},         // 12 >= min_mut_len
      {{{5, 1}}, 1, true},           // 5 + 10 <= 20
      {{{12, 1}, {3, 1}}, 2, true},  // the sum reaches Z only at 3
      {{{11, 1}}, 2, true},          // one read of five reaches neither
      {{{11, 4}}, 10, false},        // four of five reads intrude by 11
  };
  for (const Case& c : cases) {
    // Built by hand: a 20-base clip and a 60-base anchor, both pointing into `bases`, for five
    // reads. No reference is given, so the breakpoint cannot be moved.
    SoftClipStruct consensus;
    consensus.position = 500;
    consensus.clip = bases.data();
    consensus.clipLength = 20;
    consensus.anchor = bases.data() + 20;
    consensus.anchorLength = 60;
    consensus.readBases = bases.data();
    consensus.readLength = 100;
    consensus.readCount = 5;
    consensus.status = kClipAbsorbed;
    consensus.intrusionCounts = c.intrusion;
    ClipEvidenceRecord record;
    EXPECT_EQ(makeClipRecord(consensus, TNsvParam(), c.z, "chr1", nullptr, record), c.written);
  }
}

TEST(TNsvRecords, BreakpointMovesOverReferenceN) {
  testutil::TempDir dir;
  const std::string fasta = dir / "n.fa";
  // Bases 100 to 102 of the contig are N.
  std::string contig = randomBases(100, 8) + "NNN" + randomBases(100, 9);
  testutil::writeFile(fasta, ">chrN\n" + contig + "\n");
  testutil::shell("samtools faidx " + testutil::quote(fasta));
  FAHandle reference(fasta.c_str());
  // 80 bases: a 20-base clip, then a 60-base anchor whose first three bases lie over the N run and
  // whose other 57 match the contig from 103.
  const std::string read = randomBases(20, 10) + "ACG" + contig.substr(103, 57);
  // An 80-base read whose trailing anchor ends in TTG over the N run, followed by a 20-base clip.
  const std::string tail = randomBases(57, 11) + "TTG" + randomBases(20, 12);
  struct Case {
    int32_t side;
    uint32_t position;
    const std::string* bases;
    uint32_t expectedPosition;
    std::string ref;
    std::string alt;
  } cases[] = {
      {0, 100, &read, 103, read.substr(23), read.substr(0, 23)},
      {1, 103, &tail, 100, tail.substr(0, 57), tail.substr(57)},
  };
  // Side 0 moves the breakpoint from 100 to 103, past the N run, and the three anchor bases there
  // join the alt: `alt` = `read[0,23)`, `ref` = the remaining 57. Side 1 moves it from 103 to 100,
  // so `ref` is the first 57 bases and `alt` is TTG plus the clip.
  for (const Case& c : cases) {
    SoftClipStruct consensus;
    consensus.side = c.side;
    consensus.position = c.position;
    consensus.readBases = c.bases->data();
    consensus.readLength = 80;
    if (c.side == 0) {
      consensus.clip = c.bases->data();
      consensus.clipLength = 20;
      consensus.anchor = c.bases->data() + 20;
      consensus.anchorLength = 60;
    } else {
      consensus.anchor = c.bases->data();
      consensus.anchorLength = 60;
      consensus.clip = c.bases->data() + 60;
      consensus.clipLength = 20;
    }
    consensus.readCount = 2;
    consensus.status = kClipAbsorbed;
    ClipEvidenceRecord record;
    ASSERT_TRUE(makeClipRecord(consensus, TNsvParam(), 1, "chrN", &reference, record));
    EXPECT_EQ(record.position, c.expectedPosition);
    EXPECT_EQ(record.ref, c.ref);
    EXPECT_EQ(record.alt, c.alt);
  }
}

TEST(TNsvLines, Printers) {
  ClipEvidenceRecord record;
  record.position = 999;
  record.end = 1000;
  record.type = 'L';
  record.ref = "ACGT";
  record.alt = "TTTT";
  record.rct = 3;
  record.tmapq = 180;
  record.rd = 12;
  FILE* f = std::tmpfile();
  writeDataLine(record, "chr1", f, "data");
  // 0-based 999 and end 1000 are printed as 1000 and 1001. Columns three to seven are '*', and
  // INFO is in the order end, rct, type, ref, alt, tmapq, rd.
  EXPECT_EQ(readStream(f), "chr1\t1000\t*\t*\t*\t*\t*\tend=1001;rct=3;type=L;ref=ACGT;alt=TTTT;tmapq=180;rd=12\n");
  std::fclose(f);
}

TEST(TNsvLines, FailedWriteNamesTheFile) {
  // Every write to /dev/full fails.
  FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  // Unbuffered, so the failure comes back from the write inside `writeDataLine` rather than at
  // `fclose`.
  std::setvbuf(full, nullptr, _IONBF, 0);
  ClipEvidenceRecord record;
  try {
    writeDataLine(record, "chr1", full, "shard_3.data");
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("shard_3.data"), std::string::npos) << e.what();
  }
  std::fclose(full);
}

// Screening in pool tasks (more than 100 consensus clips in the step) and
// on the step's own thread write the same lines.
TEST(TNsvStep, PoolScreeningMatchesInline) {
  const std::string ref = randomBases(20000, 13);
  Reads reads;
  // 120 loci, 150 bases apart from 500. Each has three reads with a 25-base clip of its own, plus
  // one unclipped read from 40 bases before; these alternate between tumour and normal.
  for (int32_t locus = 0; locus < 120; ++locus) {
    const int32_t pos = 500 + locus * 150;
    const std::string clip = randomBases(25, 100 + uint32_t(locus));
    for (int32_t i = 0; i < 3; ++i) {
      Spec spec;
      spec.name = "l" + std::to_string(locus) + "_" + std::to_string(i);
      spec.pos = pos;
      spec.cigar = "25S75M";
      spec.seq = clip + ref.substr(size_t(pos), 75);
      reads.add(spec);
    }
    Spec plain;
    plain.name = "p" + std::to_string(locus);
    plain.pos = pos - 40;
    plain.cigar = "100M";
    plain.seq = ref.substr(size_t(pos - 40), 100);
    reads.add(plain, locus % 2 == 0);
  }
  // Sorted by start as in the other step test; `reads.list` is shared by both runs.
  reads.list.sort([](const Read* a, const Read* b) { return a->pos < b->pos; });
  TNsvParam param;
  auto step = [&](thread_coop* pool) {
    SvStepInput in;
    in.contig = "chr1";
    in.stepStart = 0;
    in.stepEnd = 20000;
    in.queryStart = 0;
    in.queryEnd = 20000;
    in.param = &param;
    in.tumourSampleId = 0;
    in.pool = pool;
    SvStepOutput out{std::tmpfile(), "data", std::tmpfile(), "mate"};
    collectSvEvidence(in, reads.list, out);
    std::string text = readStream(out.data);
    std::fclose(out.data);
    std::fclose(out.mate);
    return text;
  };
  testutil::TestPool pool(3);
  // The inline run must write one line per locus. The three-thread pool run must then write the
  // same text, byte for byte.
  const std::string inline_ = step(nullptr);
  EXPECT_EQ(testutil::lines(inline_).size(), 120u);
  EXPECT_EQ(step(&pool.pool), inline_);
}

TEST(TNsvTypes, Lists) {
  struct Case {
    const char* text;
    uint32_t mask;
    bool message;
  } cases[] = {
      {"all", 0xffffffffu, false},
      {"DEL,DUP", 5, false},
      {"dup,inv", 6, false},
      {"ALL,-INV,-FUS", ~10u, false},
      {"-INV,ALL,-FUS", ~10u, false},
      {"DEL,-DEL", 1, false},
      {"DEL,XYZ", 1, true},
      {"", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseSvTypeList(c.text), c.mask);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Error: unrecognized SV Type: ") != std::string::npos, c.message) << err;
  }
}

}  // namespace
