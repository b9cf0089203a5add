/*
 * Tests the per-contig genome indexes used for VCF-like files: GenomeIndex helpers, the linear and
 * interval-tree indexes of LinearIndex, and Tabix binning. Each index is built in one order:
 * setStart with the first byte offset, add with begin, end and the record's end offset in sorted
 * order, finish, then addContigIndex. Tests check query chunks, save and load round trips, rebase
 * and merge. Loading errors go to stderr, which tests capture and match.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/index/GenomeIndex.h"
#include "readdata/index/LinearIndex.h"
#include "readdata/index/Tabix.h"
#include "readdata/vcf/vcf_testutil.h"

namespace {

using Chunks = std::vector<IndexChunk>;

// Chunks are sorted by start, and overlapping or touching ones are joined: {10,20},{0,15} gives
// {0,20}, while {0,10},{11,20} keep a gap. With shift 16, chunks are also joined when the end of
// one and the start of the next fall in the same 64 KiB block. Here 3B+256 and 3B+512 are both in
// block 3 and join; 3B+256 and 5B are in blocks 3 and 5 and stay apart.
TEST(GenomeIndex, MergeChunks) {
  const int64_t B = 1 << 16;
  struct Case {
    Chunks in;
    int shift;
    Chunks out;
  };
  const Case cases[] = {
      {{{10, 20}, {0, 15}}, 0, {{0, 20}}},
      {{{0, 10}, {10, 20}}, 0, {{0, 20}}},
      {{{0, 10}, {11, 20}}, 0, {{0, 10}, {11, 20}}},
      {{{0, 100}, {10, 50}}, 0, {{0, 100}}},
      {{}, 0, {}},
      {{{5, 6}}, 0, {{5, 6}}},
      {{{3 * B + 5, 3 * B + 256}, {3 * B + 512, 5 * B + 16}}, 16, {{3 * B + 5, 5 * B + 16}}},
      {{{3 * B + 5, 3 * B + 256}, {5 * B, 5 * B + 16}}, 16, {{3 * B + 5, 3 * B + 256}, {5 * B, 5 * B + 16}}},
  };
  for (const Case& c : cases) {
    Chunks v = c.in;
    GenomeIndex::mergeChunks(v, c.shift);
    EXPECT_EQ(v, c.out);
  }
}

// An offset is moved by the last map entry at or below it: 900 uses {700,9000}, giving 9000+200.
// With an empty map the third argument is added: 900+11=911.
TEST(GenomeIndex, TranslateThroughOffsetMap) {
  IOHandle::OffsetMap map{{0, 5000}, {700, 9000}};
  EXPECT_EQ(GenomeIndex::translate(map, 100, 0), 5100);
  EXPECT_EQ(GenomeIndex::translate(map, 700, 0), 9000);
  EXPECT_EQ(GenomeIndex::translate(map, 900, 0), 9200);
  EXPECT_EQ(GenomeIndex::translate({}, 900, 11), 911);
}

// chr3 was not passed to setContigs, so it is appended after the listed contigs, while chr1 keeps
// its listed place. recordCount is two adds times two contigs. chr2 was listed but never given an
// index, so its lookup is null.
TEST(GenomeIndex, ContigRegistration) {
  LinearIndex idx{GenomeIndex::Param()};
  std::string a = "chr1", b = "chr2";
  std::vector<Contig> list(2);
  list[0].name = a.c_str();
  list[1].name = b.c_str();
  idx.setContigs(list);
  a = "gone";  // the index keeps its own names
  for (const char* n : {"chr3", "chr1"}) {
    auto* ci = idx.newContigIndex(n);
    ci->setStart(0);
    ci->add(0, 1, 10);
    ci->add(5, 6, 20);
    ci->finish();
    idx.addContigIndex(ci);
  }
  ASSERT_EQ(idx.contigs.size(), 3u);
  EXPECT_STREQ(idx.contigs[0].name, "chr1");
  EXPECT_STREQ(idx.contigs[2].name, "chr3");
  EXPECT_EQ(idx.getContigIndex("chr2"), nullptr);
  EXPECT_EQ(idx.recordCount, 4);
  auto* again = idx.newContigIndex("chr1");
  // A second index for chr1 trips an assertion on the map insert. The death happens in a child
  // process, so this process still owns again and deletes it.
  EXPECT_DEATH(idx.addContigIndex(again), "!pib.first->second");
  delete again;
}

// For reading, an existing .idx wins over .tbi, a .tbi alone is used, and a .gz path with neither
// falls back to tabix. For writing, only a path ending in lowercase ".gz" gets .tbi. The check is
// case-sensitive, as x.GZ shows, and applies to the file's own name, as dir.gz/x shows.
TEST(GenomeIndex, KindByFileName) {
  testutil::TempDir dir;
  auto touch = [&](const std::string& n) { vcftest::writeFile(dir / n, ""); };
  touch("both.vcf.gz.idx");
  touch("both.vcf.gz.tbi");
  touch("t.vcf.tbi");
  ::mkdir((dir / "dir.gz").c_str(), 0755);
  struct Case {
    std::string path;
    const char* reading;  // createFor
    const char* writing;  // createForOutput
  };
  const Case cases[] = {
      {dir / "both.vcf.gz", ".idx", ".tbi"}, {dir / "none.vcf.gz", ".tbi", ".tbi"},
      {dir / "x.vcf", ".idx", ".idx"},       {dir / "x.GZ", ".idx", ".idx"},
      {dir / "dir.gz/x", ".idx", ".idx"},    {dir / "t.vcf", ".tbi", ".idx"},
  };
  GenomeIndex::Param p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<GenomeIndex> r{GenomeIndex::createFor(c.path.c_str(), p)};
    std::unique_ptr<GenomeIndex> w{GenomeIndex::createForOutput(c.path.c_str(), p)};
    EXPECT_STREQ(r->suffix(), c.reading);
    EXPECT_STREQ(w->suffix(), c.writing);
  }
}

TEST(LinearIndex, BinsQueriesAndOptimize) {
  // The bin width is 8000, and add takes the record's end offset. So bin 1 starts at 200, where
  // its first record begins, and the last entry 260 is the end of the data. longestFeature is
  // 20-5.
  LinearChrIndex ci("c", 8000);
  ci.setStart(100);
  ci.add(0, 10, 150);
  ci.add(5, 20, 200);
  ci.add(9000, 9010, 260);
  ci.finish();
  EXPECT_EQ(ci.blocks, (std::vector<int64_t>{100, 200, 260}));
  EXPECT_EQ(ci.longestFeature, 15);
  struct Q {
    uint32_t at;
    bool found;
    IndexChunk chunk;
  };
  // 8500 lies in bin 1 and 7999 in bin 0; each chunk runs to the end offset. 20000 falls in bin 2,
  // one past the last, and still answers with the empty chunk {260,260}. 30000, in bin 3, is
  // refused.
  for (const Q& q : {Q{8500, true, {200, 260}}, Q{7999, true, {100, 260}}, Q{20000, true, {260, 260}},
                     Q{30000, false, {}}}) {
    Chunks c;
    EXPECT_EQ(ci.query(q.at, q.at + 1, c), q.found) << q.at;
    if (q.found) {
      EXPECT_EQ(c, Chunks{q.chunk}) << q.at;
    }
  }
  // Records must arrive sorted by start; 8999 comes after 9000.
  EXPECT_DEATH(ci.add(8999, 9000, 300), "s >= pos");

  LinearChrIndex late("c", 8000);
  late.setStart(0);
  late.add(20000, 20001, 50);
  late.finish();
  // Its only record lies in bin 20000/8000=2.
  EXPECT_EQ(late.firstBin, 2);
  std::string block;
  late.write(block);
  // name, width, bin count, longest, reserved, count, then bin count + 1
  // offsets with bins 0 and 1 repeating the first.
  ASSERT_EQ(block.size(), 2 + 5 * 4 + 4 * 8u);
  int32_t n;
  // The bin count sits after the 2-byte name "c" and the width field.
  std::memcpy(&n, block.data() + 2 + 4, 4);
  EXPECT_EQ(n, 3);
  int64_t offs[4];
  std::memcpy(offs, block.data() + 22, 32);
  EXPECT_EQ(std::vector<int64_t>(offs, offs + 4), (std::vector<int64_t>{0, 0, 0, 50}));

  LinearChrIndex sparse("c", 8000);
  sparse.blocks = {0, 1000, 1100, 5000};
  sparse.count = 30;
  // A threshold of 100 widens the bins to 32000, which folds the three bins into one and keeps
  // only the first and end offsets. A threshold of 0 leaves the bins as they are.
  sparse.optimize(100.0);
  EXPECT_EQ(sparse.blocks, (std::vector<int64_t>{0, 5000}));
  EXPECT_EQ(sparse.binWidth, 32000);
  LinearChrIndex same("c", 8000);
  same.blocks = {0, 1000, 1100, 5000};
  same.count = 30;
  same.optimize(0.0);
  EXPECT_EQ(same.blocks.size(), 4u);
}

TEST(LinearIndex, IntervalGroups) {
  struct Case {
    int records;
    size_t intervals;
  };
  // 1200 records give 2 groups and 1201 give 3, so groups hold 600 records. With no records there
  // is no group, and a query fails.
  for (const Case& c : {Case{0, 0}, Case{1200, 2}, Case{1201, 3}}) {
    IntervalTreeChrIndex ci("c");
    ci.setStart(0);
    for (int i = 0; i < c.records; ++i) ci.add(uint32_t(i * 10), uint32_t(i * 10 + 5), (i + 1) * 100);
    ci.finish();
    EXPECT_EQ(ci.tree.size(), c.intervals);
    Chunks chunks;
    EXPECT_EQ(ci.query(0, 100000, chunks), c.records > 0);
  }
  // A long record early in a group is found past the group's last record.
  IntervalTreeChrIndex ci("c");
  ci.setStart(0);
  ci.add(10, 50000, 100);
  ci.add(20, 21, 200);
  ci.finish();
  Chunks chunks;
  EXPECT_TRUE(ci.query(40000, 40001, chunks));
  EXPECT_EQ(chunks, (Chunks{{0, 200}}));
}

TEST(Tabix, BinsAndLinearIndex) {
  struct Bin {
    int64_t s, e;
    uint32_t bin;
  };
  // These are the standard BAI/tabix bins with 16 KiB leaves starting at 4681. 16000-17000 crosses
  // 16384, so it climbs to bin 585. The full 2^29 range is bin 0. A leaf at 2^26 is 4681 plus
  // 2^26>>14.
  for (const Bin& b : {Bin{100, 200, 4681}, Bin{16000, 17000, 585}, Bin{0, 1 << 29, 0},
                       Bin{(1 << 26) + 1, (1 << 26) + 2, 4681 + ((1 << 26) >> 14)}}) {
    EXPECT_EQ(Tabix::binOf(b.s, b.e), b.bin) << b.s;
  }
  Tabix::Index ci("c");
  ci.setStart(0);
  ci.add(100, 200, 10);
  ci.add(300, 400, 20);
  ci.add(16000, 17000, 30);
  ci.add(16100, 16200, 40);
  // Records 1, 2 and 4 share leaf 4681; 1 and 2 are contiguous and join into {0,20}. Record 3
  // alone goes to 585, taking the bytes between 20 and 30. A query at 16050 gathers every
  // overlapping bin and joins the chunks into {0,40}.
  EXPECT_EQ(ci.bins[4681], (Chunks{{0, 20}, {30, 40}}));
  EXPECT_EQ(ci.bins[585], (Chunks{{20, 30}}));
  Chunks c;
  EXPECT_TRUE(ci.query(16050, 16060, c));
  EXPECT_EQ(c, (Chunks{{0, 40}}));

  Tabix::Index far("c");
  far.setStart(7);
  far.add(40000, 40001, 9);
  // 40000>>14 is window 2, and only windows from the first used one are stored. A query wholly
  // before it yields nothing.
  EXPECT_EQ(far.firstWindow, 2);
  EXPECT_EQ(far.linear.size(), 1u);
  c.clear();
  EXPECT_FALSE(far.query(0, 100, c));
  EXPECT_TRUE(c.empty());
}

TEST(Tabix, CompressBinsAndRebase) {
  const int64_t B = 1 << 16;
  Tabix::Index ci("c");
  ci.bins[4681] = {{3 * B, 3 * B + 100}};
  ci.bins[4700] = {{10 * B, 90000 * B}};
  ci.bins[4701] = {};
  ci.compressBins(65536, true);
  // The small bin climbs level by level up to bin 0; the wide one stays and
  // the empty one goes.
  ASSERT_EQ(ci.bins.size(), 2u);
  EXPECT_EQ(ci.bins[0], (Chunks{{3 * B, 3 * B + 100}}));
  EXPECT_EQ(ci.bins.count(4700), 1u);
  Tabix::Index fixed("c");
  fixed.bins = {{4681, {{0, 10}}}, {4682, {{20, 30}}}};
  // A threshold of 0 moves neither leaf.
  fixed.compressBins(0, true);
  EXPECT_EQ(fixed.bins.size(), 2u);

  Tabix::Index r("c");
  r.bins[4681] = {{0, 10}, {20, 30}};
  r.bins[4682] = {{5, 8}};
  r.linear = {0, 5, 40};
  r.count = 3;
  // The first argument counts dropped leading records, as LinearIndex counts show. Chunks ending
  // at or before 25 go, {20,30} is clipped to {25,30}, and linear entries below 25 are raised to
  // 25.
  r.rebase(1, 25);
  EXPECT_EQ(r.bins[4681], (Chunks{{25, 30}}));
  EXPECT_TRUE(r.bins[4682].empty());
  EXPECT_EQ(r.linear, (std::vector<int64_t>{25, 25, 40}));
  EXPECT_EQ(r.startOffset, 25);
}

// A .tbi written for a built index: presets by name, and a load that gives
// the same answers.
TEST(Tabix, SaveLoadPresets) {
  testutil::TempDir dir;
  struct Case {
    std::string file, format;
    int32_t preset, colSeq, colBeg, colEnd, meta;
  };
  // A format of "" takes the preset from the file name: .vcf.gz and plain .gz give the VCF preset
  // 2, and .bed.gz gives 0x10000, tabix's zero-based flag, with an end column. An explicit "VCF"
  // overrides the name, and "txt" gives all zeros.
  const Case cases[] = {
      {"x.vcf.gz", "", 2, 1, 2, 2, '#'}, {"x.gz", "", 2, 1, 2, 2, '#'},    {"x.bed.gz", "", 0x10000, 1, 2, 3, '#'},
      {"y.vcf.gz", "VCF", 2, 1, 2, 2, '#'}, {"z.vcf.gz", "txt", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    GenomeIndex::Param p;
    p.format = c.format;
    Tabix t(p);
    auto* ci = t.newContigIndex("c1");
    ci->setStart(0);
    for (uint32_t i = 0; i < 50; ++i) ci->add(i * 1000, i * 1000 + 10, (int64_t(i) + 1) << 16);
    ci->finish();
    t.addContigIndex(ci);
    std::string path = dir / c.file;
    vcftest::writeFile(path, "");
    ASSERT_TRUE(t.save(path.c_str()));
    Tabix back{GenomeIndex::Param()};
    ASSERT_TRUE(back.load(path.c_str()));
    EXPECT_EQ(back.format, c.preset);
    EXPECT_EQ(back.colSeq, c.colSeq);
    EXPECT_EQ(back.colBeg, c.colBeg);
    EXPECT_EQ(back.colEnd, c.colEnd);
    EXPECT_EQ(back.meta, c.meta);
    Chunks a, b;
    ci->query(20000, 30000, a);
    back.getContigIndex("c1")->query(20000, 30000, b);
    EXPECT_EQ(a, b);
  }
}

TEST(Tabix, LoadFailuresAndOnDemand) {
  testutil::TempDir dir;
  std::string data = dir / "d.vcf.gz";
  vcftest::writeFile(data, "");
  Tabix t{GenomeIndex::Param()};
  for (const char* name : {"a", "bb"}) {
    auto* ci = t.newContigIndex(name);
    ci->setStart(0);
    ci->add(5, 10, 1 << 16);
    t.addContigIndex(ci);
  }
  ASSERT_TRUE(t.save(data.c_str()));
  // bytes is the decompressed .tbi. Its header is nine int32s (magic, n_ref, format, five columns,
  // l_nm at 32), followed by the names from offset 36.
  std::string bytes = vcftest::shell("gzip -dc " + data + ".tbi");

  auto loadBytes = [&](const std::string& raw, const GenomeIndex::Param& p, std::string* err) {
    vcftest::writeFile(dir / "raw", raw);
    vcftest::shell("bgzip -c " + (dir / "raw") + " > " + data + ".tbi");
    Tabix back(p);
    testing::internal::CaptureStderr();
    bool ok = back.load(data.c_str());
    *err = testing::internal::GetCapturedStderr();
    return ok;
  };
  std::string err;
  // Without the trailer the file still loads.
  EXPECT_TRUE(loadBytes(bytes.substr(0, bytes.size() - 8), GenomeIndex::Param(), &err));
  std::string shortNames = bytes;
  int32_t l;
  std::memcpy(&l, shortNames.data() + 32, 4);
  // A name length one byte too long shifts every later field, and the load fails.
  l += 1;
  std::memcpy(shortNames.data() + 32, &l, 4);
  EXPECT_FALSE(loadBytes(shortNames, GenomeIndex::Param(), &err));
  EXPECT_NE(err.find("Failed to load indices from tabix file"), std::string::npos) << err;
  // Damaged counts and names fail cleanly: a huge chunk count, a contig
  // named twice.
  std::string hugeCount = bytes;
  // First contig's n_bin and first bin number come before that bin's chunk count, which this sets.
  size_t firstBin = 36 + 5;  // header, names "a\0bb\0"
  int32_t hugeValue = 0x7FFFFFF0;
  std::memcpy(hugeCount.data() + firstBin + 4 + 4, &hugeValue, 4);
  EXPECT_FALSE(loadBytes(hugeCount, GenomeIndex::Param(), &err));
  EXPECT_NE(err.find("Failed to load indices from tabix file"), std::string::npos) << err;
  std::string twice = bytes;
  // Swapping the name order still loads. The second replacement repeats bb inside the same five
  // bytes, and loading fails.
  twice.replace(36, 5, std::string("bb\0a\0", 5));
  EXPECT_TRUE(loadBytes(twice, GenomeIndex::Param(), &err)) << err;
  twice.replace(36, 5, std::string("bb\0bb", 5));
  EXPECT_FALSE(loadBytes(twice, GenomeIndex::Param(), &err));
  std::string badMagic = bytes;
  badMagic[0] = 'X';
  EXPECT_FALSE(loadBytes(badMagic, GenomeIndex::Param(), &err));
  EXPECT_NE(err.find("is not a tabix file"), std::string::npos);

  // On demand: a large index file keeps bins only while held.
  Tabix big{GenomeIndex::Param()};
  auto* ci = big.newContigIndex("a");
  ci->setStart(0);
  // 20000 records 20000 bases apart each sit in their own leaf. With partial set and minBinSpan 0
  // the leaves are not folded, so the file is large.
  for (uint32_t i = 0; i < 20000; ++i) ci->add(i * 20000, i * 20000 + 1, (int64_t(i) + 1) << 16);
  big.addContigIndex(ci);
  GenomeIndex::Param partial;
  partial.partial = true;  // keep the bins fine so the file is large
  big.param = partial;
  big.minBinSpan = 0;
  ASSERT_TRUE(big.save(data.c_str()));
  GenomeIndex::Param lazy;
  lazy.loadOnDemand = true;
  Tabix back(lazy);
  ASSERT_TRUE(back.load(data.c_str()));
  ASSERT_TRUE(back.param.loadOnDemand);
  auto* held = static_cast<Tabix::Index*>(back.getContigIndex("a"));
  auto* again = static_cast<Tabix::Index*>(back.getContigIndex("a"));
  EXPECT_EQ(held, again);
  EXPECT_FALSE(held->bins.empty());
  Chunks c;
  EXPECT_TRUE(held->query(20000 * 100, 20000 * 100 + 1, c));
  // Bins are kept while any holder remains: releasing one of two gets leaves the bins. Releasing
  // the second clears them and resets firstWindow to -1. A later get reloads them and answers the
  // same.
  back.releaseContigIndex(held);
  EXPECT_FALSE(again->bins.empty());
  back.releaseContigIndex(again);
  EXPECT_TRUE(held->bins.empty());
  EXPECT_EQ(held->firstWindow, -1);
  held = static_cast<Tabix::Index*>(back.getContigIndex("a"));
  Chunks d;
  EXPECT_TRUE(held->query(20000 * 100, 20000 * 100 + 1, d));
  EXPECT_EQ(c, d);
  back.releaseContigIndex(held);
}

// Positions the binning scheme cannot hold are refused instead of written.
TEST(Tabix, RefusesPositionsBeyondTheScheme) {
  testutil::TempDir dir;
  std::string data = dir / "big.vcf.gz";
  Tabix t{GenomeIndex::Param()};
  auto* ci = t.newContigIndex("huge");
  ci->setStart(0);
  ci->add(100, 101, 10);
  // The record ends at 536870918, which the error names. save fails before a .tbi is left on disk.
  ci->add((1u << 29) + 5, (1u << 29) + 6, 20);
  t.addContigIndex(ci);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(t.save(data.c_str()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("536870918 of contig huge"), std::string::npos) << err;
  struct stat st;
  EXPECT_NE(::stat((data + ".tbi").c_str(), &st), 0);
}

TEST(LinearIndex, SaveLoadAndHeaderChecks) {
  testutil::TempDir dir;
  std::string data = dir / "d.vcf";
  vcftest::writeFile(data, std::string(5000, 'x'));
  LinearIndex idx{GenomeIndex::Param()};
  idx.properties = {{"keep", "1"}, {"DICT:old", "3"}};
  std::vector<Contig> list(2);
  list[0].name = "c1";
  list[0].length = 1000;
  list[1].name = "c2";
  list[1].length = 2000;
  idx.setContigs(list);
  auto* ci = idx.newContigIndex("c1");
  ci->setStart(0);
  for (uint32_t i = 0; i < 100; ++i) ci->add(i * 500, i * 500 + 3, (int64_t(i) + 1) * 50);
  ci->finish();
  idx.addContigIndex(ci);
  ASSERT_TRUE(idx.save(data.c_str()));
  // Saving replaces every DICT property, including DICT:old, with one per contig. A second save
  // therefore adds no duplicates.
  ASSERT_TRUE(idx.save(data.c_str()));  // twice: one DICT property per contig
  EXPECT_EQ(idx.properties, (std::vector<std::pair<std::string, std::string>>{
                                {"keep", "1"}, {"DICT:c1", "1000"}, {"DICT:c2", "2000"}}));
  LinearIndex back{GenomeIndex::Param()};
  ASSERT_TRUE(back.load(data.c_str()));
  // The data file's size is recorded at save. Rewriting it to 4000 bytes makes the next load fail
  // on the mismatch.
  EXPECT_EQ(back.fileSize, 5000);
  EXPECT_EQ(back.recordCount, 100);
  ASSERT_EQ(back.contigs.size(), 2u);
  // 60000 lies past the last record, at 49500, so the index with no matching records must agree
  // there too.
  for (uint32_t q : {0u, 7000u, 33333u, 49500u, 60000u}) {
    Chunks a, b;
    EXPECT_EQ(idx.getContigIndex("c1")->query(q, q + 1, a), back.getContigIndex("c1")->query(q, q + 1, b));
    EXPECT_EQ(a, b) << q;
  }
  vcftest::writeFile(data, std::string(4000, 'x'));
  LinearIndex stale{GenomeIndex::Param()};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(stale.load(data.c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("File size mismatch in index header"), std::string::npos);

  // Without a data file the header records unknown size and time.
  std::string gone = dir / "gone.vcf";
  LinearIndex none{GenomeIndex::Param()};
  ASSERT_TRUE(none.save(gone.c_str()));
  EXPECT_EQ(none.fileSize, LinearIndex::kUnknown);
  EXPECT_EQ(none.timestamp, LinearIndex::kUnknown);
  LinearIndex noneBack{GenomeIndex::Param()};
  EXPECT_TRUE(noneBack.load(gone.c_str()));
}

TEST(LinearIndex, MergeShiftsParts) {
  // Two parts built over separate files, appended to a plain output: the
  // merged index answers like one built over the whole.
  LinearChrIndex whole("c", 8000), merged("c", 8000);
  LinearChrIndex p1("c", 8000), p2("c", 8000);
  whole.setStart(100);
  p1.setStart(0);
  p2.setStart(0);
  int64_t off = 100, o1 = 0, o2 = 0;
  for (uint32_t i = 0; i < 40; ++i) {
    off += 37;
    whole.add(i * 1000, i * 1000 + 2, off);
    if (i < 20) p1.add(i * 1000, i * 1000 + 2, o1 += 37);
    else p2.add(i * 1000, i * 1000 + 2, o2 += 37);
  }
  whole.finish();
  p1.finish();
  p2.finish();
  merged.setStart(100);
  // With an empty offset map, each part is placed after what merged already holds, starting at
  // 100. The 37-byte records then land at the same offsets as in whole.
  merged.add(p1, {});
  merged.add(p2, {});
  merged.finish();
  EXPECT_EQ(merged.blocks, whole.blocks);
  EXPECT_EQ(merged.count, 40);
}

// Dropping leading records: offsets below the new start are raised, and
// interval groups wholly before it go.
TEST(LinearIndex, Rebase) {
  LinearChrIndex lin("c", 8000);
  lin.setStart(0);
  for (uint32_t i = 0; i < 6; ++i) lin.add(i * 8000, i * 8000 + 1, (int64_t(i) + 1) * 100);
  lin.finish();
  // Each record has its own bin, so the blocks are {0,100,...,500,600} before. Dropping 2 records
  // lifts entries below 250 to 250 and leaves 4 counted.
  lin.rebase(2, 250);
  EXPECT_EQ(lin.blocks, (std::vector<int64_t>{250, 250, 250, 300, 400, 500, 600}));
  EXPECT_EQ(lin.count, 4);
  EXPECT_EQ(lin.startOffset, 250);

  IntervalTreeChrIndex tree("c");
  tree.setStart(0);
  for (uint32_t i = 0; i < 1500; ++i) tree.add(i, i + 1, (int64_t(i) + 1) * 10);
  tree.finish();
  ASSERT_EQ(tree.tree.size(), 3u);  // bytes [0, 6000), [6000, 12000), [12000, 15000)
  // Record 700 begins at byte 7000. The group [0,6000) lies wholly before it and goes, and the
  // next group starts at 7000. A position from the dropped records that falls in a kept group,
  // such as 650, still returns that group's clipped chunk, but 0-500 finds nothing.
  tree.rebase(700, 7000);
  ASSERT_EQ(tree.tree.size(), 2u);
  EXPECT_EQ(tree.tree[0].startOffset, 7000);
  EXPECT_EQ(tree.tree[0].endOffset, 12000);
  EXPECT_EQ(tree.count, 800);
  Chunks c;
  EXPECT_FALSE(tree.query(0, 500, c));
  EXPECT_TRUE(tree.query(650, 651, c));
  EXPECT_EQ(c, (Chunks{{7000, 12000}}));
}

}  // namespace
