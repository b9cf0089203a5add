// The .bai index: indexes we build give samtools' idxstats, and region
// fetches through our index, samtools' and picard's return exactly the
// records `samtools view file REGION` returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/io/BGZFHandle.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::AbsentData;
using testutil::lines;
using testutil::quote;
using testutil::realData;
using testutil::shell;
using testutil::TempDir;

// Sorted BAMs of the shared test data, copied into a temporary folder so
// that indexes can be written beside them; and which of their folders are
// absent.
struct SortedBams {
  // Copies are kept here so that the .st.bai, .ours.bai, .pc.bai and .bai files the tests write
  // land beside them and never beside the shared data.
  TempDir tmp;
  std::vector<std::string> files;
  AbsentData absent;
  // Only roots that are present are walked; every .bam except those named with "badheader" is
  // copied and indexed by samtools, and only the copies samtools could index are kept in files.
  SortedBams() {
    int i = 0;
    for (const auto& root : {realData(""), testutil::htslibTestData(""), testutil::samtoolsTestData("")}) {
      if (!absent.have({root})) continue;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().extension() != ".bam") continue;
        std::string name = e.path().filename().string();
        if (name.find("badheader") != std::string::npos) continue;
        // The running number keeps apart copies of equal file names from different data folders.
        std::string copy = tmp / (std::to_string(i++) + "-" + name);
        // Only the copy's own name is changed, not the temporary folder's path; htslib reads
        // "##idx##" inside a file name as the start of an index name.
        std::replace(copy.begin() + long(tmp.path().size()), copy.end(), '#', '_');
        fs::copy_file(e.path(), copy);
        int st = -1;
        // Status and stderr are taken apart from the output, so a BAM that samtools refuses to
        // index fails quietly here.
        shell("samtools index -o " + quote(copy + ".st.bai") + " " + quote(copy) + " 2>/dev/null", &st);
        if (st == 0) files.push_back(copy);
      }
    }
  }
};

// The static is built on first use, so the copying and samtools indexing happen once per test
// process and every test shares the same files.
SortedBams& sorted() {
  static SortedBams s;
  return s;
}

// Rebuilds `samtools idxstats` output from one of our indexes: mapped and unmapped counts come
// from the begin and end of the metadata bin's second chunk, 0 for a contig without that bin, and
// the last row carries n_no_coor under "*".
std::string idxstatsOf(const BamIndex& idx, const BamHeader* h) {
  std::string out;
  for (int32_t i = 0; i < h->n_targets; ++i) {
    uint64_t mapped = 0, unmapped = 0;
    auto meta = idx.bins[size_t(i)].find(kMetaBin);
    if (meta != idx.bins[size_t(i)].end()) {
      mapped = meta->second[1].begin;
      unmapped = meta->second[1].end;
    }
    out += std::string(h->target_name[i]) + "\t" + std::to_string(h->target_len[i]) + "\t" +
           std::to_string(mapped) + "\t" + std::to_string(unmapped) + "\n";
  }
  out += "*\t0\t0\t" + std::to_string(idx.n_no_coor) + "\n";
  return out;
}

// Name, flag and 1-based start, the same three columns `cut -f1,2,4` takes from samtools view, so
// the two lists compare line for line.
std::string ident(const BamRecord* r) {
  return std::string(r->qname()) + "\t" + std::to_string(r->flag) + "\t" + std::to_string(r->pos + 1);
}

// beg and end are 0-based and half-open; the fetch state is walked with next() until record is
// null.
std::vector<std::string> fetchAll(BAMHandle::FetchState* fs, int32_t tid, int32_t beg, int32_t end,
                                  int32_t minPos) {
  std::vector<std::string> out;
  for (fs->fetch(tid, beg, end, minPos); fs->record; fs->next()) out.push_back(ident(fs->record));
  return out;
}

// stderr is dropped, so a region samtools rejects gives an empty list.
std::vector<std::string> samtoolsView(const std::string& file, const std::string& region) {
  return lines(shell("samtools view " + quote(file) + " " + quote(region) + " 2>/dev/null | cut -f1,2,4"));
}

// Braces let contig names containing ':' parse; the 0-based half-open [beg, end) becomes 1-based
// inclusive, e.g. beg 0, end 100 gives "{chr}:1-100".
std::string regionText(const BamHeader* h, int32_t tid, int32_t beg, int32_t end) {
  return "{" + std::string(h->target_name[tid]) + "}:" + std::to_string(beg + 1) + "-" +
         std::to_string(end);
}

// A handle on `file` with the index at indexPath attached.
std::unique_ptr<BAMImpl> openWithIndex(const std::string& file, const std::string& indexPath) {
  // Mode "0" loads the index found beside the file, so the wanted index is first copied to
  // file.bai, replacing any earlier one.
  std::string want = file + ".bai";
  if (indexPath != want) fs::copy_file(indexPath, want, fs::copy_options::overwrite_existing);
  auto h = std::make_unique<BAMImpl>(file.c_str());
  h->open("r");
  // The index is attached before readHeader, which checks it against the header (see the mismatch
  // case further down).
  h->setIndex(new BamIndex(file.c_str(), "0"));
  // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function returning a
  // value.
  EXPECT_EQ(0, h->readHeader()) << h->errorText();
  return h;
}

TEST(BamIndex, BuiltIndexGivesSamtoolsIdxstats) {
  auto& s = sorted();
  // With no usable BAM at all, the test reports the missing folders as its skip.
  if (s.files.empty()) VQ_SKIP_IF_ABSENT(s.absent);
  // With every data folder present, fewer than 21 sorted BAMs means the discovery went wrong.
  if (!s.absent.any()) {
    ASSERT_GT(s.files.size(), 20u);
  }
  for (const std::string& f : s.files) {
    SCOPED_TRACE(f);
    // samtools' own index must sit at f.bai for idxstats; it is read before the build on the next
    // lines overwrites f.bai.
    fs::copy_file(f + ".st.bai", f + ".bai", fs::copy_options::overwrite_existing);
    std::string want = shell("samtools idxstats " + quote(f) + " 2>/dev/null");
    BamIndex built(f.c_str(), "2");  // builds and saves f.bai
    BAMImpl h(f.c_str());
    h.open("r");
    ASSERT_EQ(0, h.readHeader());
    EXPECT_EQ(want, idxstatsOf(built, h.header));
    // Loading the saved file back must give the same index, so save and load round-trip; compare
    // prints differences to stderr.
    BamIndex loaded(f.c_str(), "0");
    EXPECT_TRUE(loaded.compare(built, stderr));
    // The index's record count, placed and unplaced, equals samtools' count of all records.
    EXPECT_EQ(std::stoll(shell("samtools view -c " + quote(f))), loaded.recordCount());
  }
  // Checks run on whatever exists first; missing folders are reported as a skip at the end.
  VQ_SKIP_IF_ABSENT(s.absent);
}

// Random regions, contig starts and ends and empty regions, one fetch state
// reused throughout (also going backwards), for indexes from three builders.
TEST(BamIndex, RegionFetchesMatchSamtoolsView) {
  auto& s = sorted();
  // A fixed seed, so failing regions repeat from run to run.
  std::mt19937 rng(12345);
  std::vector<std::string> picardFiles;
  for (const std::string& f : s.files) {
    SCOPED_TRACE(f);
    std::vector<std::string> sources = {"ours", "samtools"};
    // picard indexes only two of the files; if it fails or is absent, that source is simply left
    // out.
    if (f.find("chr22.tiny") != std::string::npos ||
        f.find("fetch-pairs") != std::string::npos) {
      int st = -1;
      shell("PicardCommandLine BuildBamIndex -I " + quote(f) + " -O " + quote(f + ".pc.bai") +
              " -VALIDATION_STRINGENCY SILENT >/dev/null 2>&1",
          &st);
      if (st == 0) sources.push_back("picard");
    }
    for (const std::string& src : sources) {
      SCOPED_TRACE(src);
      std::string indexPath = src == "ours" ? f + ".ours.bai" : src == "samtools" ? f + ".st.bai" : f + ".pc.bai";
      // Building with "2" writes f.bai, which is renamed so that openWithIndex copies it back as
      // the "ours" index.
      if (src == "ours") {
        BamIndex built(f.c_str(), "2");
        fs::rename(f + ".bai", indexPath);
      }
      auto h = openWithIndex(f, indexPath);
      const BamHeader* hdr = h->header;
      std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
      int regions = 0;
      // Each contig adds six regions, so the check `regions < 12` stops after at most two contigs.
      for (int32_t tid = 0; tid < hdr->n_targets && regions < 12; ++tid) {
        int32_t len = int32_t(hdr->target_len[tid]);
        // The first 100 bases, the last 100, an empty region at the middle and the whole contig.
        std::vector<std::pair<int32_t, int32_t>> want = {
            {0, std::min(len, 100)}, {std::max(0, len - 100), len}, {len / 2, len / 2}, {0, len}};
        for (int k = 0; k < 2; ++k) {
          // Two random starts with spans of 1, 50, 1000 or 30000 bases, clipped at the contig end.
          int32_t b = int32_t(rng() % uint32_t(len));
          int32_t spans[] = {1, 50, 1000, 30000};
          want.push_back({b, std::min(len, b + spans[rng() % 4])});
        }
        for (auto [b, e] : want) {
          ++regions;
          auto got = fetchAll(fs.get(), tid, b, e, -1);
          // An empty region must give no records; samtools is not asked about it.
          if (b == e) {
            EXPECT_TRUE(got.empty()) << "empty region " << b;
            continue;
          }
          EXPECT_EQ(samtoolsView(f, regionText(hdr, tid, b, e)), got) << regionText(hdr, tid, b, e);
        }
      }
      // Reads without coordinates, in two batches.
      auto want = samtoolsView(f, "*");
      std::vector<std::string> got;
      // Three unplaced records are taken, then fetch(-1) is called again; since want holds each
      // unplaced record once, the second fetch must go on after those three rather than start
      // over.
      fs->fetch(-1, 0, 0, 0);
      for (int k = 0; fs->record && k < 3; ++k, fs->next()) got.push_back(ident(fs->record));
      for (fs->fetch(-1, 0, 0, 0); fs->record; fs->next()) got.push_back(ident(fs->record));
      EXPECT_EQ(want, got) << "unplaced";
      // A contig the file does not have holds nothing.
      EXPECT_TRUE(fetchAll(fs.get(), hdr->n_targets, 0, 1000, -1).empty());
    }
  }
  VQ_SKIP_IF_ABSENT(s.absent);
}

// Consecutive windows of each contig deliver every record once, in file
// order, reading straight on without index queries or seeks.
TEST(BamIndex, ConsecutiveWindowsContinueWithoutSeeking) {
  auto& s = sorted();
  for (const std::string& f : s.files) {
    SCOPED_TRACE(f);
    auto h = openWithIndex(f, f + ".st.bai");
    const BamHeader* hdr = h->header;
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    for (int32_t tid = 0; tid < hdr->n_targets; ++tid) {
      auto want = samtoolsView(f, std::string("{") + hdr->target_name[tid] + "}");
      if (want.empty()) continue;
      int32_t len = int32_t(hdr->target_len[tid]);
      // Windows are 1% of the contig but at least 1000 bases: a 5000-base contig gives [0,1000) …
      // [4000,5000).
      int32_t w = std::max(1000, len / 100);
      std::vector<std::string> got;
      for (int32_t b = 0; b < len; b += w) {
        // Each window passes its own start as minPos; since got must equal want exactly, a record
        // reported by an earlier window is not reported again.
        auto part = fetchAll(fs.get(), tid, b, std::min(len, b + w), b);
        got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(want, got) << hdr->target_name[tid];
    }
  }
  // On a contig covered with reads, only the first window seeks.
  std::string f = realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  VQ_SKIP_WITHOUT(f);
  BAMImpl h(f.c_str());
  h.open("r");
  h.setIndex(new BamIndex(f.c_str(), "0"));
  ASSERT_EQ(0, h.readHeader());
  std::unique_ptr<BAMHandle::FetchState> fs(h.newFetchState());
  // The first window may seek; the seek count is sampled only after it.
  size_t n = fetchAll(fs.get(), 0, 0, 1000, 0).size();
  int64_t seeks = h.stats.seeks;
  // Every later 1000-base window must read on from where the last one stopped, leaving the seek
  // count unchanged.
  for (int32_t b = 1000; b < int32_t(h.header->target_len[0]); b += 1000)
    n += fetchAll(fs.get(), 0, b, b + 1000, b).size();
  EXPECT_EQ(seeks, h.stats.seeks);
  // The windows together deliver every record of the file once.
  EXPECT_EQ(std::stoul(shell("samtools view -c " + quote(f))), n);
  VQ_SKIP_IF_ABSENT(s.absent);
}

// Without the per-contig metadata bin the index only knows where the last
// placed chunk ends; the reader scans on from there to the unplaced reads.
TEST(BamIndex, UnplacedReadsWithoutMetadataBin) {
  auto& s = sorted();
  int checked = 0;
  for (const std::string& f : s.files) {
    // samtools needs an index at f.bai to serve the "*" region.
    fs::copy_file(f + ".st.bai", f + ".bai", fs::copy_options::overwrite_existing);
    auto want = samtoolsView(f, "*");
    if (want.empty()) continue;
    SCOPED_TRACE(f);
    ++checked;
    for (bool stripMeta : {false, true}) {
      auto h = openWithIndex(f, f + ".st.bai");
      auto* idx = static_cast<BamIndex*>(h->index);
      // Removing the metadata bin from every contig leaves the reader to find the unplaced reads
      // by scanning on.
      if (stripMeta)
        for (auto& m : idx->bins) m.erase(kMetaBin);
      // With metadata bins the end of the placed data is reported exact; stripped, exact is
      // reported only when the offset comes back as all ones.
      EXPECT_EQ(!stripMeta || idx->lastOffset(false).first == ~uint64_t(0), idx->lastOffset(false).second);
      std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
      // Both ways must yield the same unplaced records in samtools' order.
      EXPECT_EQ(want, fetchAll(fs.get(), -1, 0, 0, 0)) << (stripMeta ? "scanned" : "exact");
    }
  }
  VQ_SKIP_IF_ABSENT(s.absent);
  EXPECT_GT(checked, 3);
}

// ---------------------------------------------------------------- builder

TEST(BamIndex, BuilderBinsChunksAndOrder) {
  // An empty index for two contigs; nothing is read from the named file.
  BamIndex idx("unused.bai", 2);
  // 100 is the virtual offset where records begin, as the writer test below passes w.tell() after
  // the header.
  BamIndexHelper b(&idx, 100);
  const char* name = "r";
  testing::internal::CaptureStderr();
  // 536887296 is 2^29 + 16384, past the 2^29 reach of the bin scheme; the message shows the start
  // 1-based.
  EXPECT_EQ(-2, b.add(0, 536887296, 536887297, 0, 100, name));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Read r with refID 0 alignments (536887297, 536887297) are out of range"));
  // Contig 0: bin 585 gets two chunks in different BGZF blocks (kept
  // apart); contig 1: bin 585 gets two chunks inside one block (joined).
  EXPECT_EQ(0, b.add(0, 100, 200, 0, 100, name));                     // 4681
  // A placed but unmapped record: its chunk {200,300} joins {100,200} into {100,300}, and it
  // counts as unmapped in the metadata bin.
  EXPECT_EQ(0, b.add(0, 150, 250, 0x4, 200, name));                   // 4681
  EXPECT_EQ(0, b.add(0, 16383, 16385, 0, 300, name));                 // 585
  EXPECT_EQ(0, b.add(0, 20000, 20100, 0, 400, name));                 // 4682
  EXPECT_EQ(0, b.add(0, 20050, 20150, 0, (5ull << 16) | 10, name));   // 4682
  EXPECT_EQ(0, b.add(0, 32767, 32769, 0, (5ull << 16) | 20, name));   // 585
  // The rejected record leaves no trace: bin 585's chunk ends at the next accepted offset,
  // (5<<16)|30, not at |25.
  EXPECT_THROW(b.add(0, 100, 200, 0, (5ull << 16) | 25, name), RuntimeError);  // unsorted
  EXPECT_EQ(0, b.add(1, 10, 20, 0, (5ull << 16) | 30, name));         // 4681
  EXPECT_EQ(0, b.add(1, 16383, 16385, 0, (5ull << 16) | 40, name));   // 585
  EXPECT_EQ(0, b.add(1, 20000, 20100, 0, (5ull << 16) | 50, name));   // 4682
  EXPECT_EQ(0, b.add(1, 32767, 32769, 0, (5ull << 16) | 60, name));   // 585
  EXPECT_THROW(b.add(0, 10, 20, 0, (5ull << 16) | 70, name), RuntimeError);
  EXPECT_THROW(b.add(7, 10, 20, 0, (5ull << 16) | 70, name), RuntimeError);  // no such contig
  // The first unplaced record returns -1 and the second 0; both count toward nNoCoor, which is 2
  // below.
  EXPECT_EQ(-1, b.add(-1, -1, 0, 0x4, (6ull << 16), name));
  EXPECT_EQ(0, b.add(-1, -1, 0, 0x4, (6ull << 16) | 50, name));
  // Once unplaced records have begun, no placed record may follow.
  EXPECT_THROW(b.add(1, 40000, 40010, 0, (6ull << 16) | 60, name), RuntimeError);  // placed after unplaced
  // 7<<16 is the end offset of the data; false is the final, not partial, form.
  b.finish(7ull << 16, false);
  // The unplaced count is held by the helper and has to be copied into the index, as every caller
  // here does.
  idx.n_no_coor = b.nNoCoor;
  using Chunks = std::vector<IndexChunk>;
  const auto& c0 = idx.bins[0];
  const auto& c1 = idx.bins[1];
  EXPECT_EQ((Chunks{{100, 300}}), c0.at(4681));
  EXPECT_EQ((Chunks{{300, 400}, {(5ull << 16) | 20, (5ull << 16) | 30}}), c0.at(585));
  // {400,|10} and {|10,|20} touch end to begin, so they join although they lie in different
  // blocks.
  EXPECT_EQ((Chunks{{400, (5ull << 16) | 20}}), c0.at(4682));
  // First chunk: first record offset to end of the contig's last record; second chunk: 5 mapped
  // and 1 unmapped, the record at 150 being the unmapped one.
  EXPECT_EQ((Chunks{{100, (5ull << 16) | 30}, {5, 1}}), c0.at(kMetaBin));
  // {|40,|50} and {|60,6<<16} do not touch but share block 5, so they are joined.
  EXPECT_EQ((Chunks{{(5ull << 16) | 40, 6ull << 16}}), c1.at(585));
  // Contig 1 holds four mapped records and none unmapped.
  EXPECT_EQ((Chunks{{(5ull << 16) | 30, 6ull << 16}, {4, 0}}), c1.at(kMetaBin));
  EXPECT_EQ(2u, idx.n_no_coor);
  // 12 = 6 records on contig 0 + 4 on contig 1 + 2 unplaced.
  EXPECT_EQ(12, idx.recordCount());
  auto [off, exact] = idx.lastOffset(false);
  // The placed data ends where contig 1's last chunk ends, at 6<<16.
  EXPECT_EQ(6ull << 16, off);
  EXPECT_TRUE(exact);
  // Linear index: window 0 from the first record, window 1 from the bin-585
  // record, gap-free.
  ASSERT_GE(idx.linear[0].size(), 2u);
  // Linear windows are 16384 bases: window 0 starts at the first record's offset 100, and window 1
  // at 300, the record at 16383 that reaches into it.
  EXPECT_EQ(100u, idx.linear[0][0]);
  EXPECT_EQ(300u, idx.linear[0][1]);
}

TEST(BamIndex, QueryMergesChunks) {
  BamIndex idx("unused.bai", 1);
  // Bins 4681 and 0 both cover [0,100); their overlapping chunks merge into {100,300} and
  // {500,600}, and the metadata bin is never returned.
  idx.bins[0][4681] = {{100, 200}, {500, 600}};
  idx.bins[0][0] = {{150, 300}, {520, 580}};
  idx.bins[0][kMetaBin] = {{0, 1}, {5, 5}};
  std::vector<IndexChunk> chunks;
  EXPECT_EQ(0, idx.query(0, 0, 100, chunks));
  EXPECT_EQ((std::vector<IndexChunk>{{100, 300}, {500, 600}}), chunks);
  chunks.clear();
  EXPECT_EQ(0, idx.query(0, 50, 50, chunks));
  EXPECT_TRUE(chunks.empty());
  // Return 1 for an unplaced tid, a tid past the index's contigs, and beg after end.
  EXPECT_EQ(1, idx.query(-1, 0, 100, chunks));
  EXPECT_EQ(1, idx.query(1, 0, 100, chunks));  // beyond the index's contigs
  EXPECT_EQ(1, idx.query(0, 100, 50, chunks));
  EXPECT_TRUE(chunks.empty());
  // The linear index lifts the minimum offset: no record before it reaches
  // the region, so chunks ending at or before it go and a chunk across it
  // starts there (a bin of a coarse level spans much of the file before).
  idx.linear[0] = {0, 550};
  // Query [16384,16400) uses bins 0 and 4682, giving {150,300}, {520,580}, {400,550} and
  // {560,600}; with window 1 at 550, the first and third end at or before it and go, {520,580}
  // becomes {550,580}, and that merges with {560,600} into {550,600}.
  idx.bins[0][4682] = {{400, 550}, {560, 600}};
  EXPECT_EQ(0, idx.query(0, 16384, 16400, chunks));
  EXPECT_EQ((std::vector<IndexChunk>{{550, 600}}), chunks);
}

// The index a writer builds record by record equals the one a scan builds,
// even when the records carry a stale cached end.
TEST(BamIndex, WriterIndexIgnoresStaleEnds) {
  std::string f = realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  VQ_SKIP_WITHOUT(f);
  TempDir tmp;
  std::string out = tmp / "w.bam";
  BAMImpl in(f.c_str());
  in.open("r");
  ASSERT_EQ(0, in.readHeader());
  // An index for the header's contigs, filled by the helper as records are written.
  BamIndex written((out + ".bai").c_str(), in.header->n_targets);
  {
    BAMImpl w(out.c_str());
    w.open("w");
    w.setHeader(in.header);
    ASSERT_EQ(0, w.writeHeader());
    BamIndexHelper helper(&written, uint64_t(w.tell()));
    BamRecord* r = nullptr;
    while (in.read1(&r) > 0) {
      // Room for the whole record is made before tell(), so the offset handed to the helper is
      // where its bytes go; 36 covers the BAM length word and fixed fields.
      w.ensureRoom(size_t(r->data_len) + 36);
      uint64_t at = uint64_t(w.tell());
      // The cached end now claims a single base; since the index still equals a scan's, addRecord
      // does not go by this field.
      r->end = r->pos + 1;  // stale
      ASSERT_GE(helper.addRecord(r, at), 0);
      ASSERT_GT(w.write(r), 0);
    }
    // read1 leaves its last record allocated at end of file.
    BamRecord::destroy(r);
    // Flushing first makes tell() give the end of all written data for finish.
    ASSERT_EQ(0, w.flush());
    helper.finish(uint64_t(w.tell()), false);
    written.n_no_coor = helper.nNoCoor;
    ASSERT_EQ(0, w.close());
  }
  // The writer's out.bai is moved aside before the scan builds and saves its own out.bai.
  written.finish();
  fs::rename(out + ".bai", out + ".written.bai");
  BamIndex scanned(out.c_str(), "2");
  EXPECT_TRUE(scanned.compare(written, stderr));
  // samtools rebuilds out.bai and must report the same counts as the writer's index.
  shell("samtools index " + quote(out));
  EXPECT_EQ(shell("samtools idxstats " + quote(out)), idxstatsOf(written, in.header));
}

// Shard files indexed on their own, joined block for block after a header,
// and their partial indexes merged with the shard's file offset: the result
// serves samtools' idxstats and region queries like a scan of the joined
// file does.
TEST(BamIndex, MergedShardIndexesServeTheJoinedFile) {
  std::string src = realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  VQ_SKIP_WITHOUT(src);
  TempDir tmp;
  BAMImpl in(src.c_str());
  in.open("r");
  ASSERT_EQ(0, in.readHeader());
  std::vector<BamRecord*> records;
  BamRecord* next = nullptr;
  // Passing a null record makes read1 allocate a fresh one, so each collected record is its own.
  for (; in.read1(&next) > 0; next = nullptr) records.push_back(next);
  BamRecord::destroy(next);
  auto fileBytes = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    // The 28-byte end-of-file block is cut so the parts can be joined into one stream.
    return s.substr(0, s.size() - 28);  // without the end-of-file block
  };
  // Header part.
  std::string headerPath = tmp / "h.bam";
  {
    BAMImpl w(headerPath.c_str());
    w.open("w");
    w.setHeader(in.header);
    ASSERT_EQ(0, w.writeHeader());
    ASSERT_EQ(0, w.close());
  }
  std::string joined = fileBytes(headerPath);
  BamIndex merged((tmp / "j.bam.merged.bai").c_str(), 1);
  // Records of the joined file begin at the header's byte length, shifted into the compressed half
  // of a virtual offset.
  BamIndexHelper target(&merged, uint64_t(joined.size()) << 16);
  size_t cut = records.size() / 2;
  for (int part = 0; part < 2; ++part) {
    std::string path = tmp / ("s" + std::to_string(part) + ".bam");
    // A standalone helper for one contig whose offsets start at 0, as each shard file is written
    // without a header.
    BamIndexHelper shard(1, 0);
    {
      BAMImpl w(path.c_str());
      w.open("w");
      for (size_t i = part ? cut : 0; i < (part ? records.size() : cut); ++i) {
        w.ensureRoom(size_t(records[i]->data_len) + 36);
        ASSERT_GE(shard.addRecord(records[i], uint64_t(w.tell())), 0);
        ASSERT_GT(w.write(records[i]), 0);
      }
      ASSERT_EQ(0, w.flush());
      // true gives the partial form that merge takes.
      shard.finish(uint64_t(w.tell()), true);
      ASSERT_EQ(0, w.close());
    }
    // A shard's blocks start at byte 0 of its own file, so every virtual offset moves by the bytes
    // already joined, e.g. 300 bytes gives 300 << 16 = 19660800.
    int64_t shift = int64_t(joined.size()) << 16;
    joined += fileBytes(path);
    target.merge(&shard, 0, shift, true);
  }
  target.finish(~uint64_t(0), false);
  merged.n_no_coor = target.nNoCoor;
  // One end-of-file block closes the joined file after the cut-off ones.
  joined += std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0\x03\0\0\0\0\0\0\0\0\0", 28);
  std::string out = tmp / "j.bam";
  std::ofstream(out, std::ios::binary) << joined;
  for (BamRecord* r : records) BamRecord::destroy(r);
  // samtools reads this saved index for idxstats, and openWithIndex for the region fetches.
  merged.save((out + ".bai").c_str());
  EXPECT_EQ(shell("samtools idxstats " + quote(out)), idxstatsOf(merged, in.header));
  auto h = openWithIndex(out, out + ".bai");
  std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
  int32_t len = int32_t(in.header->target_len[0]);
  // Windows of 1500 bases every 997 overlap by 503, so records on window edges are fetched twice.
  for (int32_t b = 0; b < len; b += 997) {
    int32_t e = std::min(len, b + 1500);
    EXPECT_EQ(samtoolsView(out, regionText(in.header, 0, b, e)), fetchAll(fs.get(), 0, b, e, -1))
        << regionText(in.header, 0, b, e);
  }
}

TEST(BamIndex, ContigsBeyondTheBinSchemeAreRefused) {
  BamHeader h{};
  char a[] = "small", b[] = "huge";
  char* names[] = {a, b};
  // 1 << 29 is 536870912, one past the largest length the bin scheme allows.
  uint32_t lens[] = {1000, 1u << 29};
  h.n_targets = 2;
  h.target_name = names;
  h.target_len = lens;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(BamIndex::checkContigLengths(&h));
  EXPECT_EQ("Contig huge length 536870912 is out of range for bam index\n",
            testing::internal::GetCapturedStderr());
  // 2^29 - 1 is accepted, and so is a null header.
  lens[1] = (1u << 29) - 1;
  EXPECT_TRUE(BamIndex::checkContigLengths(&h));
  EXPECT_TRUE(BamIndex::checkContigLengths(nullptr));
  lens[1] = 1u << 29;
  BAMImpl handle("unused.bam");
  // Attaching an index with a too-long contig in the header throws.
  handle.setHeader(&h);
  testing::internal::CaptureStderr();
  EXPECT_THROW(handle.setIndex(new BamIndex("unused.bai", 2)), RuntimeError);
  testing::internal::GetCapturedStderr();
  // The handle is pointed away from the stack-built header before it is destroyed.
  handle.setHeader(nullptr);
}

// ---------------------------------------------------------------- damage

TEST(BamIndex, DamagedIndexFilesAreRefused) {
  std::string src = realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  VQ_SKIP_WITHOUT(src);
  TempDir tmp;
  std::string bam = tmp / "x.bam";
  fs::copy_file(src, bam);
  std::string good = shell("cat " + quote(src + ".bai"));
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const std::string pad(16, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    bool invalidArgument;  // else RuntimeError
    const char* text;
  } cases[] = {
      {"empty", "", false, "corrupted/truncated"},
      {"bad magic", "BAI\2" + good.substr(4), true, "Incorrect bam index file format"},
      {"cut short", good.substr(0, good.size() / 2), false, "corrupted/truncated"},
      {"huge contig count", "BAI\1" + u32(0x7fffffff), false, "corrupted/truncated"},
      {"negative contig count", "BAI\1" + u32(0xffffffff), false, "corrupted/truncated"},
      {"huge bin count", "BAI\1" + u32(1) + u32(0x10000000) + pad, false, "corrupted/truncated"},
      {"huge chunk count", "BAI\1" + u32(1) + u32(1) + u32(4681) + u32(0x7ffffff0) + pad, false,
       "corrupted/truncated"},
      {"huge linear count", "BAI\1" + u32(1) + u32(0) + u32(0x20000000) + pad, false,
       "corrupted/truncated"},
  };
  for (const Case& c : cases) {
    // Each case replaces x.bam.bai; only bad magic is an InvalidArgument, all others a
    // RuntimeError with "corrupted/truncated".
    std::ofstream(bam + ".bai", std::ios::binary) << c.bytes;
    try {
      BamIndex idx(bam.c_str(), "0");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_TRUE(c.invalidArgument) << c.what;
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << c.what << ": " << e.what();
    } catch (const RuntimeError& e) {
      EXPECT_FALSE(c.invalidArgument) << c.what;
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << c.what << ": " << e.what();
    }
  }
  // The index of another file, with more contigs than this one's header.
  {
    std::ofstream o(bam + ".bai", std::ios::binary);
    // Three contigs, each with zero bins and zero linear entries, against a header with one
    // contig.
    o << "BAI\1" << u32(3);
    for (int i = 0; i < 3; ++i) o << u32(0) << u32(0);
  }
  BAMImpl h(bam.c_str());
  h.open("r");
  h.setIndex(new BamIndex(bam.c_str(), "0"));
  // readHeader fails with kIndexMismatch, and attaching after the header is known throws.
  EXPECT_EQ(-1, h.readHeader());
  EXPECT_EQ(BAMImpl::kIndexMismatch, h.errorCode());
  EXPECT_THROW(h.setIndex(new BamIndex(bam.c_str(), "0")), RuntimeError);
  // An index that ends before n_no_coor loads with 0 there.
  std::ofstream(bam + ".bai", std::ios::binary) << good.substr(0, good.size() - 8);
  BamIndex cut(bam.c_str(), "0");
  EXPECT_EQ(0u, cut.n_no_coor);
  EXPECT_EQ(1, cut.n_ref);
  // x.bam.bai missing: x.bai is used; both missing: the error names x.bai.
  fs::remove(bam + ".bai");
  try {
    BamIndex none(bam.c_str(), "0");
    ADD_FAILURE() << "missing index accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find(tmp / "x.bai")) << e.what();
  }
  // With only x.bai present, it is found and loaded.
  std::ofstream(tmp / "x.bai", std::ios::binary) << good;
  BamIndex second(bam.c_str(), "0");
  EXPECT_EQ(1, second.n_ref);
  // Fetching without an index is an error, not an empty region.
  BAMImpl noIndex(bam.c_str());
  noIndex.open("r");
  std::unique_ptr<BAMHandle::FetchState> fs(noIndex.newFetchState());
  // Fetching from a handle without an index throws instead of returning an empty region.
  EXPECT_THROW(fs->fetch(0, 0, 100, 0), RuntimeError);
}

}  // namespace
