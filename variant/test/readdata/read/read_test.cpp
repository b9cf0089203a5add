// The decoded read: fields from a record, extra flag bits, lazily decoded
// bases, BI/BD lookups, serialisation back to records (checked by samtools
// reading the written file) and the read order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/read/Read.h"
#include "readdata/read/read_fixtures.h"

using namespace readfx;

namespace {

// Every case builds a read with the same core fields and its own CIGAR, so only end and the CIGAR
// checks differ between cases.
TEST(Read, InitTakesFieldsAndEnd) {
  struct Case {
    const char* what;
    std::string cigar;
    int32_t pos;
    int32_t wantEnd;
  };
  // Ends traced from pos 100: 5M2D3M4N1M adds 5+2+3+4+1 = 15 for 115, and 3H4S5M6I7M2S adds only
  // 5+7 = 12 for 112.
  const Case cases[] = {
      {"no CIGAR: one base", "", 100, 101},
      {"plain match", "10M", 100, 110},
      {"deletion and skip count", "5M2D3M4N1M", 100, 115},
      {"clips and insertion do not", "3H4S5M6I7M2S", 100, 112},
      {"no reference consumed: end = pos", "10I", 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spec s;
    s.cigar = c.cigar;
    s.pos = c.pos;
    // An empty CIGAR gives no default sequence, so five explicit bases keep len above zero for the
    // quality check below.
    s.seq = c.cigar.empty() ? "ACGTA" : "";
    s.name = "read7";
    s.flag = 0x63;
    s.mtid = 2;
    s.mpos = 300;
    s.isize = -250;
    s.mapq = 37;
    auto r = makeRead(s);
    EXPECT_EQ(c.wantEnd, r->end);
    EXPECT_STREQ("read7", r->name);
    EXPECT_EQ(0x63, r->flag);
    EXPECT_EQ(2, r->mtid);
    EXPECT_EQ(300, r->mpos);
    EXPECT_EQ(-250, r->isize);
    EXPECT_EQ(37, r->mapq);
    EXPECT_EQ(int32_t(parseCigar(c.cigar).size()), r->nCigar);
    EXPECT_EQ(c.cigar, Read::cigarString(*r));
    // init leaves bases null; letters are decoded only when getBases is asked.
    EXPECT_EQ(nullptr, r->bases);
    ASSERT_GT(r->len, 0);
    EXPECT_EQ(30, r->quals[r->len - 1]);
  }
}

TEST(Read, CigarTextOfWords) {
  // The last word clears the low four bits of 4000000000 and puts in code 7, the = of parseCigar's
  // letters, with length 4000000000 >> 4 = 250000000.
  const uint32_t words[] = {10u << 4 | 0, 5u << 4 | 1, 10u << 4 | 0, 4000000000u >> 4 << 4 | 7};
  EXPECT_EQ("10M5I10M", cigarToString(3, words));
  // The count, not the array, bounds the text: zero words give an empty string.
  EXPECT_EQ("", cigarToString(0, words));
  EXPECT_EQ("10M5I10M" + std::to_string(4000000000u >> 4) + "=", cigarToString(4, words));
}

TEST(BAMRead, ExtraFlagsAndMissingReadGroup) {
  Spec s;
  s.cigar = "10M";
  auto rec = makeRecord(s);
  BAMRead r(*rec, nullptr, 0);
  // Without a read group the read is marked, in addition to the record's
  // own bits.
  EXPECT_EQ(BamRecord::extraFlags(rec.get()) | 0x2, r.extraFlags);
  EXPECT_TRUE(r.flagWord() & kFlagMalformedNcigar);
  // With a null read group, both contig names come back null.
  EXPECT_EQ(nullptr, r.contigName());
  EXPECT_EQ(nullptr, r.mateContigName());
  // The 0x2 mark lives only in the read's extraFlags; the record held in r.bam keeps the record's
  // own bits.
  EXPECT_EQ(BamRecord::extraFlags(rec.get()), BamRecord::extraFlags(&r.bam));
}

TEST(BAMRead, AlignmentPastTheContigIsMarked) {
  // Read groups and contigs of a real input: chr1 150000, chr2 100000,
  // chrM 16569 bases.
  std::unique_ptr<BAMHandle> input(openAlignmentFile(VQ_TEST_DATA "/reads/sample1.bam", nullptr, false));
  MergedBamHeader header({input.get()}, nullptr, true);
  ASSERT_EQ(3u, header.contigs.size());
  ReadGroupInfo* rg = &header.readGroups.at(0);
  struct Case {
    const char* what;
    int32_t tid, pos, mtid;
    std::string cigar;
    bool marked;
    const char* contig;
    const char* mateContig;
  };
  // Against chrM's 16569 bases: 16519 + 50 ends exactly at 16569 and is not marked, 16520 + 50
  // runs one past, and 30M40D10M from 16500 reaches 16580 through its deletion.
  const Case cases[] = {
      {"inside chrM", 2, 16000, 0, "50M", false, "chrM", "chr1"},
      {"ends exactly at the chrM end", 2, 16519, 2, "50M", false, "chrM", "chrM"},
      {"runs one base past chrM", 2, 16520, -1, "50M", true, "chrM", nullptr},
      {"a deletion carries it past", 2, 16500, 1, "30M40D10M", true, "chrM", "chr2"},
      {"far inside chr1", 0, 140000, 2, "100M", false, "chr1", "chrM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spec s;
    s.tid = c.tid;
    s.pos = c.pos;
    s.mtid = c.mtid;
    // Only cases with a mate get a mate position and the paired bit 0x1.
    s.mpos = c.mtid < 0 ? -1 : 10;
    s.flag = c.mtid < 0 ? 0 : 0x1;
    s.cigar = c.cigar;
    auto rec = makeRecord(s);
    BAMRead r(*rec, rg, 0);
    EXPECT_EQ(c.marked, bool(r.flagWord() & kFlagMalformedNcigar));
    // Apart from bit 0x2, the read's extra flags must equal the record's own.
    EXPECT_EQ(BamRecord::extraFlags(rec.get()), r.extraFlags & ~0x2);
    EXPECT_STREQ(c.contig, r.contigName());
    if (c.mateContig) EXPECT_STREQ(c.mateContig, r.mateContigName());
    else EXPECT_EQ(nullptr, r.mateContigName());
  }
}

TEST(BAMRead, BasesDecodedIntoTheReservedTail) {
  Spec s;
  s.cigar = "3S4M";
  s.seq = "ACGTNAC";
  auto rec = makeRecord(s);
  // 12 bytes are reserved beyond the record, and the block also gets one byte per base for decoded
  // letters: data_len + 12 + 7 for ACGTNAC.
  BAMRead r(*rec, nullptr, 12);
  EXPECT_EQ(rec->data_len + 12 + 7, r.bam.m_data);
  EXPECT_EQ(nullptr, r.bases);
  const char* b = r.getBases();
  EXPECT_EQ("ACGTNAC", std::string(b, 7));
  // A second call returns the same pointer without decoding again.
  EXPECT_EQ(b, r.getBases());
  // The letters sit in the last len bytes of the block, after the reserved bytes.
  EXPECT_EQ(reinterpret_cast<const char*>(r.bam.data + r.bam.m_data - 7), b);
  // A filter may append tags into the reserved bytes without touching the
  // bases.
  BamRecord::appendAux(&r.bam, "XX", 'A', 1, "Q");
  EXPECT_EQ("ACGTNAC", std::string(r.getBases(), 7));
}

// A read the cache reuses for another record must be the read a fresh
// construction makes of it: nothing of the earlier record, of what filters
// did to it, or of its larger block may show.
TEST(BAMRead, ReuseEqualsAFreshRead) {
  std::unique_ptr<BAMHandle> input(openAlignmentFile(VQ_TEST_DATA "/reads/sample1.bam", nullptr, false));
  MergedBamHeader header({input.get()}, nullptr, true);
  ReadGroupInfo* rg = &header.readGroups.at(0);
  // A BI tag of n letters; 150 matches longRead's query length, 5 + 140 + 5 from 5S140M3D5M, so
  // its lookup does not throw.
  auto bi = [](size_t n) { return "BIZ" + std::string(n, 'I') + std::string(1, '\0'); };
  Spec longRead, shortRead, pastChrM, inChrM;
  longRead.name = "a-rather-long-read-name";
  longRead.cigar = "5S140M3D5M";
  longRead.aux = bi(150);
  longRead.mapq = 0;
  shortRead.name = "s";
  shortRead.cigar = "10M";
  shortRead.flag = 0x10;
  // pastChrM ends at 16580, past chrM's 16569 bases, and inChrM at 120, so reuse must clear the
  // mark.
  pastChrM.tid = 2;
  pastChrM.pos = 16560;
  pastChrM.cigar = "20M";
  inChrM = pastChrM;
  inChrM.pos = 100;
  struct Case {
    const char* what;
    Spec first, second;
    int32_t firstExtra, secondExtra;
    bool meddle;  // decode, look up BI, change fields and grow the first read
  };
  const Case cases[] = {
      {"long then short: the block is kept", longRead, shortRead, 16, 0, false},
      {"short then long: a larger block", shortRead, longRead, 0, 32, false},
      {"after filters changed and grew the first", shortRead, longRead, 0, 8, true},
      {"a long first read changed by filters", longRead, shortRead, 4, 4, true},
      {"past the contig end, then inside it", pastChrM, inChrM, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto firstRec = makeRecord(c.first), secondRec = makeRecord(c.second);
    BAMRead reused(*firstRec, rg, c.firstExtra);
    if (c.meddle) {
      // Decoding and the BI lookup fill lazily held state that assign has to reset for the checks
      // below to pass.
      reused.getBases();
      reused.getInsertionQuals();
      reused.mapq = 7;
      reused.flag |= 0x400;
      reused.extraFlags = 0xFF;
      reused.inputIndex = 3;
      reused.tid = 1;
      // More than the reservation: the record moves to a grown block.
      const std::string big(400, 'x');
      BamRecord::appendAux(&reused.bam, "XZ", 'Z', int32_t(big.size() + 1), big.c_str());
    }
    // assign takes the second record into the same object, with the second case's reservation.
    reused.assign(*secondRec, rg, c.secondExtra);
    BAMRead fresh(*secondRec, rg, c.secondExtra);

    EXPECT_STREQ(fresh.name, reused.name);
    EXPECT_EQ(Read::cigarString(fresh), Read::cigarString(reused));
    EXPECT_EQ(fresh.len, reused.len);
    EXPECT_EQ(std::string(fresh.getBases(), size_t(fresh.len)), std::string(reused.getBases(), size_t(reused.len)));
    EXPECT_EQ(0, std::memcmp(fresh.getQuals(), reused.getQuals(), size_t(fresh.len)));
    // Only whether BI is present is compared here.
    EXPECT_EQ(fresh.getInsertionQuals() == nullptr, reused.getInsertionQuals() == nullptr);
    EXPECT_EQ(fresh.flagWord(), reused.flagWord());
    EXPECT_EQ(fresh.mapq, reused.mapq);
    EXPECT_EQ(fresh.inputIndex, reused.inputIndex);
    EXPECT_EQ(fresh.readGroup, reused.readGroup);
    EXPECT_EQ(std::make_tuple(fresh.tid, fresh.pos, fresh.end, fresh.mtid, fresh.mpos, fresh.isize),
              std::make_tuple(reused.tid, reused.pos, reused.end, reused.mtid, reused.mpos, reused.isize));
    // The same reservation: tags may be appended up to it, and no further.
    EXPECT_EQ(fresh.bam.m_data, reused.bam.m_data);
    EXPECT_EQ(fresh.bam.data_len, reused.bam.data_len);
    EXPECT_EQ(0, std::memcmp(fresh.bam.data, reused.bam.data, size_t(fresh.bam.data_len)));
    // toBam fills zeroed records; the test releases their blocks with std::free.
    BamRecord a{}, b{};
    fresh.toBam(a);
    reused.toBam(b);
    EXPECT_EQ(a.data_len, b.data_len);
    EXPECT_EQ(0, std::memcmp(a.data, b.data, size_t(a.data_len)));
    std::free(a.data);
    std::free(b.data);
  }
}

// A read kept in part holds exactly the fields of a whole read it keeps,
// and refuses what it dropped; a reused read changes parts like a fresh one.
TEST(BAMRead, PartsKeepTheirFieldsAndRefuseTheRest) {
  std::unique_ptr<BAMHandle> input(openAlignmentFile(VQ_TEST_DATA "/reads/sample1.bam", nullptr, false));
  MergedBamHeader header({input.get()}, nullptr, true);
  ReadGroupInfo* rg = &header.readGroups.at(0);
  Spec tagged, odd, bare, pastChrM;
  tagged.name = "a-rather-long-read-name";
  tagged.cigar = "5S40M3D5M2H";
  // Reverse strand and the supplementary bit.
  tagged.flag = 0x10 | 0x800;
  // BI has 50 letters, matching the query length 5 + 40 + 5 of 5S40M3D5M2H; SA is a tag the
  // partial reads must not hold.
  tagged.aux = auxZ("BI", std::string(50, 'I')) + auxZ("SA", "c1,100,+,5M45S,60,0;");
  odd.name = "odd";
  odd.cigar = "3M1I3M";
  odd.seq = "ACGTNAC";
  odd.mapq = 0;
  bare.name = "bare";
  bare.cigar = "";
  bare.seq = "ACG";
  pastChrM.tid = 2;
  pastChrM.pos = 16560;
  pastChrM.cigar = "20M";
  // Each record is read three ways: alignment only, alignment and bases, and whole.
  const ReadParts kParts[] = {ReadParts::kAlignment, ReadParts::kBases, ReadParts::kWhole};
  struct Case {
    const char* what;
    Spec spec;
    Spec before;  // the record the reused read held first, kept whole
  };
  const Case cases[] = {
      {"tags, clips, reverse", tagged, odd},
      {"odd length, mapq 0", odd, tagged},
      {"no CIGAR", bare, tagged},
      {"past the contig end", pastChrM, bare},
  };
  for (const Case& c : cases) {
    auto rec = makeRecord(c.spec), first = makeRecord(c.before);
    BAMRead whole(*rec, rg, 0);
    const std::string bases(whole.getBases(), size_t(whole.len));
    for (ReadParts parts : kParts) {
      SCOPED_TRACE(std::string(c.what) + ", parts " + std::to_string(int(parts)));
      BAMRead fresh(*rec, rg, 0, parts);
      // The same read again, after a whole read and after a lean one.
      BAMRead reused(*first, rg, 8), reusedLean(*first, rg, 0, ReadParts::kAlignment);
      reused.assign(*rec, rg, 0, parts);
      reusedLean.assign(*rec, rg, 0, parts);
      for (BAMRead* r : {&fresh, &reused, &reusedLean}) {
        EXPECT_EQ(parts, r->parts());
        EXPECT_STREQ(whole.name, r->name);
        EXPECT_EQ(Read::cigarString(whole), Read::cigarString(*r));
        EXPECT_EQ(whole.len, r->len);
        EXPECT_EQ(whole.flagWord(), r->flagWord());
        EXPECT_EQ(whole.mapq, r->mapq);
        EXPECT_EQ(whole.readGroup, r->readGroup);
        EXPECT_EQ(std::make_tuple(whole.tid, whole.pos, whole.end, whole.mtid, whole.mpos, whole.isize),
                  std::make_tuple(r->tid, r->pos, r->end, r->mtid, r->mpos, r->isize));
        // The name and the CIGAR words at the front of the record's data: l_qname bytes plus four
        // per operation.
        const int32_t head = rec->l_qname + 4 * rec->n_cigar;
        BamRecord out{};
        switch (parts) {
          case ReadParts::kWhole:
            EXPECT_EQ(bases, std::string(r->getBases(), size_t(r->len)));
            EXPECT_EQ(0, std::memcmp(whole.getQuals(), r->getQuals(), size_t(r->len)));
            EXPECT_EQ(whole.getInsertionQuals() == nullptr, r->getInsertionQuals() == nullptr);
            r->toBam(out);
            // A whole read writes back a record of the original size.
            EXPECT_EQ(rec->data_len, out.data_len);
            std::free(out.data);
            break;
          case ReadParts::kBases:
            // Room for one letter per base after the name and CIGAR, and nothing more.
            EXPECT_EQ(head + r->len, r->bam.m_data);
            EXPECT_EQ(bases, std::string(r->getBases(), size_t(r->len)));
            break;
          case ReadParts::kAlignment:
            // No room past the name and CIGAR, so asking for bases throws.
            EXPECT_EQ(head, r->bam.m_data);
            if (r->len) {
              EXPECT_THROW(r->getBases(), RuntimeError);
            }
            break;
        }
        if (parts != ReadParts::kWhole) {
          // Only the name and CIGAR are stored: no qualities, no tags.
          EXPECT_EQ(head, r->bam.data_len);
          EXPECT_EQ(0, std::memcmp(rec->data, r->bam.data, size_t(head)));
          EXPECT_EQ(nullptr, r->getQuals());
          EXPECT_EQ(nullptr, r->getInsertionQuals());
          EXPECT_EQ(nullptr, BamRecord::findAux(&r->bam, "SA"));
          EXPECT_THROW(r->toBam(out), RuntimeError);
          EXPECT_THROW(r->assign(*rec, rg, 4, parts), RuntimeError);  // no room for tags
        }
      }
    }
  }
}

TEST(BAMRead, BaseAndDeletionQualityTags) {
  struct Case {
    const char* what;
    std::string aux;
    const char* wantBI;  // null: absent
    const char* wantBD;
    bool biThrows;
    bool bdThrows;
  };
  // The read is 5M, so each tag must hold exactly five letters; four or six make its getter throw,
  // and BD is still checked on its own when BI fails.
  const Case cases[] = {
      {"both present", auxZ("BI", "ABCDE") + auxZ("BD", "FGHIJ"), "ABCDE", "FGHIJ", false, false},
      {"absent", "", nullptr, nullptr, false, false},
      {"BI one short", auxZ("BI", "ABCD") + auxZ("BD", "FGHIJ"), nullptr, "FGHIJ", true, false},
      {"BD one long", auxZ("BD", "FGHIJK"), nullptr, nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spec s;
    s.cigar = "5M";
    s.name = "q1";
    s.aux = c.aux;
    auto rec = makeRecord(s);
    BAMRead r(*rec, nullptr, 0);
    if (c.biThrows) {
      try {
        r.getInsertionQuals();
        ADD_FAILURE() << "no exception";
      } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("Read q1 has BI length not consistent with seq length"));
      }
    } else if (c.wantBI) {
      EXPECT_STREQ(c.wantBI, r.getInsertionQuals());
      // Asking twice returns the same text.
      EXPECT_STREQ(c.wantBI, r.getInsertionQuals());
    } else {
      EXPECT_EQ(nullptr, r.getInsertionQuals());
    }
    if (c.bdThrows) {
      EXPECT_THROW(r.getDeletionQuals(), RuntimeError);
    } else if (c.wantBD) {
      EXPECT_STREQ(c.wantBD, r.getDeletionQuals());
    } else {
      EXPECT_EQ(nullptr, r.getDeletionQuals());
    }
  }
  // A missing tag is looked up once: one added afterwards is not seen.
  Spec s;
  s.cigar = "5M";
  auto rec = makeRecord(s);
  // The nine bytes of the BI tag appended below fit in the 16 reserved.
  BAMRead r(*rec, nullptr, 16);
  EXPECT_EQ(nullptr, r.getInsertionQuals());
  // biOffset -1 records the failed lookup, so the next call does not search again.
  EXPECT_EQ(-1, r.biOffset);
  BamRecord::appendAux(&r.bam, "BI", 'Z', 6, "ABCDE");
  EXPECT_EQ(nullptr, r.getInsertionQuals());
}

TEST(Read, CompareOrder) {
  struct Case {
    const char* what;
    Spec a, b;
    int want;  // sign
  };
  auto spec = [](const char* name, uint16_t flag, uint8_t mapq, int32_t mtid, int32_t mpos,
                 int32_t isize) {
    Spec s;
    s.name = name;
    s.flag = flag;
    s.mapq = mapq;
    s.mtid = mtid;
    s.mpos = mpos;
    s.isize = isize;
    return s;
  };
  // The cases fix the order of keys: strand before name (zz forward precedes aa reverse), names by
  // bytes (B is 0x42, a is 0x61), flag before mapq (0x41 wins though its mapq is higher), then
  // mapq with the higher after, mate contig, mate position and insert size; INT32_MIN minus
  // INT32_MAX would overflow a 32-bit difference, yet the result must be -1.
  const Case cases[] = {
      {"forward before reverse whatever the name", spec("zz", 0, 60, 0, 5, 0), spec("aa", 0x10, 60, 0, 5, 0), -1},
      {"name", spec("a1", 0, 60, 0, 5, 0), spec("a2", 0, 60, 0, 5, 0), -1},
      {"name byte-wise", spec("B", 0, 60, 0, 5, 0), spec("a", 0, 60, 0, 5, 0), -1},
      {"flag", spec("a", 0x41, 60, 0, 5, 0), spec("a", 0x81, 0, 0, 5, 0), -1},
      {"mapq", spec("a", 0, 61, 0, 5, 0), spec("a", 0, 60, 0, 5, 0), 1},
      {"mate contig", spec("a", 0, 60, -1, 5, 0), spec("a", 0, 60, 0, 5, 0), -1},
      {"mate position", spec("a", 0, 60, 0, 6, 0), spec("a", 0, 60, 0, 5, 0), 1},
      {"insert size without overflow", spec("a", 0, 60, 0, 5, INT32_MIN), spec("a", 0, 60, 0, 5, INT32_MAX), -1},
      {"equal", spec("a", 0, 60, 0, 5, 7), spec("a", 0, 60, 0, 5, 7), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = makeRead(c.a), b = makeRead(c.b);
    // Both directions are compared to check that swapping the reads flips the sign.
    int ab = Read::compare(*a, *b), ba = Read::compare(*b, *a);
    // (x > 0) - (x < 0) reduces any result to -1, 0 or 1.
    EXPECT_EQ(c.want, (ab > 0) - (ab < 0));
    EXPECT_EQ(-c.want, (ba > 0) - (ba < 0));
  }
}

TEST(Read, FlagString) {
  auto r = makeRead(Spec{});
  r->flag = 0x1 | 0x10 | 0x400;
  // Extra bit 0x2 appears in the expected text as 0x20000 beside the SAM bits.
  r->extraFlags = 0x2;
  char want[24];
  formatReadFlags(0x1 | 0x10 | 0x400 | 0x20000, want);
  EXPECT_EQ(want, r->flagString());
}

// ---- serialisation, checked by samtools reading what we wrote

struct TempBam {
  std::filesystem::path dir;
  TempBam() {
    // mkdtemp replaces XXXXXX in this writable array with a unique suffix and creates the
    // directory.
    char tmpl[] = "/tmp/vq-read-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  // Removes the directory together with the BAM written in it.
  ~TempBam() { std::filesystem::remove_all(dir); }
  std::string path() const { return (dir / "out.bam").string(); }
};

// Writes the records to a BAM with contigs c0 and c1 and returns
// `samtools view` of it.
std::string writeAndView(const std::vector<BamRecord*>& records, const TempBam& tmp) {
  BamHeader hdr{};
  // The header's names, lengths and text live in this function's arrays, so the header is valid
  // only until it returns.
  char n0[] = "c0", n1[] = "c1";
  char* names[] = {n0, n1};
  uint32_t lens[] = {100000, 50000};
  char text[] = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c0\tLN:100000\n@SQ\tSN:c1\tLN:50000\n";
  hdr.n_targets = 2;
  hdr.target_name = names;
  hdr.target_len = lens;
  hdr.l_text = uint32_t(std::strlen(text));
  hdr.text = text;
  {
    // The writer lives only in this block, so it is closed and destroyed before samtools reads the
    // file.
    BAMImpl w(tmp.path().c_str());
    w.open("w");
    w.setHeader(&hdr);
    EXPECT_EQ(0, w.writeHeader());
    for (BamRecord* r : records) EXPECT_GT(w.write(r), 0) << w.errorText();
    EXPECT_EQ(0, w.close());
    // Detaches the stack-built header before the writer is destroyed at the closing brace.
    w.setHeader(nullptr);
  }
  int status = 0;
  // 2>&1 folds samtools' errors into the text, so a failure shows them.
  std::string out = runCommand("samtools view " + tmp.path() + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  return out;
}

TEST(BAMRead, ToBamWritesEditedCoreFieldsAndDropsPG) {
  Spec s;
  s.name = "frag1";
  // 0x1 | 0x20 | 0x40 is 97; with the duplicate bit 0x400 added below, the written flag is 1121.
  s.flag = 0x1 | 0x20 | 0x40;
  s.pos = 999;
  s.cigar = "2S6M1D2M";
  s.seq = "GGACGTACGT";
  s.mtid = 0;
  s.mpos = 1200;
  s.isize = 300;
  // PG has to vanish from the output, while RG, the one-byte NM of type C holding 3, and XA stay;
  // samtools shows NM as NM:i:3.
  s.aux = auxZ("RG", "g1") + auxZ("PG", "bwa") + std::string("NMC\x03", 4) + auxZ("XA", "x");
  auto rec = makeRecord(s);
  BAMRead r(*rec, nullptr, 8);
  r.tid = 1;  // the cache's merged numbering
  r.mtid = 0;
  r.flag |= 0x400;  // a filter marked it
  r.getBases();

  // A destination that held a longer read before: its block and cached end
  // are stale.
  Spec old;
  // A 5000-base alignment with a long name leaves a larger block and a far end that toBam has to
  // replace.
  old.cigar = "5000M";
  old.name = "previous-record-with-a-long-name";
  RecordPtr dst = makeRecord(old);
  // Caches the old record's end so a stale value is there to be overwritten.
  dst->end = BamRecord::computeEnd(dst.get());
  r.toBam(*dst);
  EXPECT_EQ(BamRecord::computeEnd(dst.get()), dst->end);
  EXPECT_EQ(BamRecord::alignmentEnd(dst.get()), BamRecord::cachedEnd(dst.get()));

  TempBam tmp;
  std::string view = writeAndView({dst.get()}, tmp);
  // Positions print one-based: 999 becomes 1000 and mate 1200 becomes 1201; tid 1 and mtid 0 name
  // c1 and c0; the default quality 30 prints as ?.
  EXPECT_EQ(
      "frag1\t1121\tc1\t1000\t60\t2S6M1D2M\tc0\t1201\t300\tGGACGTACGT\t??????????\tRG:Z:g1\tNM:i:3\tXA:Z:x\n",
      view);
}

TEST(Read, BaseToBamWritesCoreNameCigarBasesQuals) {
  struct Case {
    const char* what;
    Spec spec;
    const char* want;
  };
  Spec odd;
  odd.name = "oddlen";
  odd.cigar = "3M1I3M";
  odd.seq = "ACGTACG";
  // Qualities 10 to 16 print as +,-./01, each quality plus 33.
  odd.qual = {10, 11, 12, 13, 14, 15, 16};
  odd.aux = auxZ("RG", "dropped");
  Spec unplaced;
  unplaced.name = "u";
  // Unmapped with no target or position, printed as * and 0.
  unplaced.flag = 0x4;
  unplaced.tid = -1;
  unplaced.pos = -1;
  unplaced.cigar = "";
  unplaced.seq = "NNA";
  const Case cases[] = {
      {"odd length, tags not written", odd, "oddlen\t0\tc0\t101\t60\t3M1I3M\t*\t0\t0\tACGTACG\t+,-./01\n"},
      {"no coordinates", unplaced, "u\t4\t*\t0\t60\t*\t*\t0\t0\tNNA\t???\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = makeRead(c.spec);
    r->bases = nullptr;
    std::string letters = c.spec.seq;
    r->bases = letters.data();  // a subclass keeps letters in `bases`
    RecordPtr dst(BamRecord::create());
    r->toBam(*dst);
    // l_qname counts the name's NUL.
    EXPECT_EQ(int32_t(c.spec.name.size() + 1), dst->l_qname);
    // The spec's RG tag is not written.
    EXPECT_EQ(0, dst->l_aux);
    // For oddlen: 7 name bytes, 12 of CIGAR, 4 packed sequence bytes for 7 bases and 7 qualities,
    // 30 in all.
    EXPECT_EQ(dst->l_qname + 4 * r->nCigar + (r->len + 1) / 2 + r->len, dst->data_len);
    EXPECT_EQ(r->end, dst->end);
    EXPECT_EQ(binOf(r->pos, r->end), dst->bin);
    TempBam tmp;
    EXPECT_EQ(c.want, writeAndView({dst.get()}, tmp));
  }
}

}  // namespace
