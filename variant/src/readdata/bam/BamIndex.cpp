/*
 * Loads, builds, queries, saves and compares a BAI-format index of a coordinate-sorted BAM file.
 * BamIndex holds, for each contig, a map from bin number to chunks of virtual file offsets, plus a
 * linear array giving a starting offset for each 16 kb window. load parses an index file through
 * IndexReader. buildFromFile walks the BAM and feeds each record, with its offset, to
 * BamIndexHelper. The helper accumulates chunks while records arrive in sorted order. finish
 * closes the open chunk, joins chunks that share a compressed block and fills linear gaps. Helpers
 * built for separate pieces of a file can be combined with merge and mergeAll, which add a shift
 * to every offset.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/error.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/io/BGZFHandle.h"

namespace {

// Marks a linear window or offset that nothing has filled yet. It is all bits set, so it stays
// distinct from offset 0, which the linear arrays use as an empty window after filling.
constexpr uint64_t kUnset = ~uint64_t(0);
// Positions at or past 2^29 fall outside the BAI binning. checkContigLengths rejects contigs this
// long, and query clips its end here.
constexpr int32_t kMaxContigLength = 1 << 29;

// Read once at program start.
const bool kDisableMaxBin = std::getenv("disable_bam_max_bin") != nullptr;

bool envSet(const char* name) { return std::getenv(name) != nullptr; }

// Bounded little-endian reader over an index file held in memory.
struct IndexReader {
  // The whole index file. The reader only borrows it, so the vector must outlive the reader.
  const std::vector<uint8_t>& bytes;
  // Read cursor. truncated() reports it as the failing offset, and every read checks left() before
  // advancing it.
  size_t at = 0;
  // Used only in the error text.
  const std::string& name;

  [[noreturn]] void truncated() const {
    throw RuntimeError(ERROR_MESSAGE(
        "Failed to read index file %s, corrupted/truncated file at offset %ld\n", name.c_str(),
        long(at)));
  }
  // Cannot wrap while at stays at or below bytes.size(), which every reader method keeps.
  size_t left() const { return bytes.size() - at; }
  uint32_t u32() {
    if (left() < 4) truncated();
    uint32_t v = loadU32(bytes.data() + at);
    at += 4;
    return v;
  }
  uint64_t u64() {
    if (left() < 8) truncated();
    uint64_t v = loadU64(bytes.data() + at);
    at += 8;
    return v;
  }
  // A count of items of at least `itemBytes` each, checked against what is
  // left of the file before anything is allocated for it.
  int32_t count(size_t itemBytes) {
    // The word is read as signed, so a value with the top bit set is rejected like any count too
    // large for the bytes left. Example: 1000 contigs at 8 bytes each need 8000 bytes remaining,
    // so the caller may allocate n entries before reading them.
    int32_t n = int32_t(u32());
    if (n < 0 || uint64_t(n) * itemBytes > left()) truncated();
    return n;
  }
};

// Gives each window no read started in the offset of the window before it; leading unset windows
// get 0. Example: {kUnset, 5, kUnset} becomes {0, 5, 5}.
void fillLinearGaps(std::vector<uint64_t>& lin) {
  for (size_t i = 0; i < lin.size(); ++i)
    if (lin[i] == kUnset) lin[i] = i ? lin[i - 1] : 0;
}

}  // namespace

// ---------------------------------------------------------------- index

BamIndex::BamIndex(const char* path, const char* buildModeText)
    : BamIndexBase(path, buildModeText ? int32_t(std::strtol(buildModeText, nullptr, 10)) : 0) {
  // load may throw. print writes only when the bam_index_print environment variable is set.
  load(path);
  print(stderr);
}

// Builds an empty index with count contig slots, for BamIndexHelper to fill. Setting modified lets
// finish save it.
BamIndex::BamIndex(const char* path, int32_t count) : BamIndexBase(path, 0) {
  modified = 1;
  n_ref = count;
  bins.resize(size_t(std::max(count, 0)));
  linear.resize(size_t(std::max(count, 0)));
}

// Status -2 only prints a notice. The file at path is written only when the index was modified and
// status is 0.
void BamIndex::finish() {
  if (status == -2)
    std::fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n",
                 path.c_str());
  if (modified && status == 0) save(path.c_str());
}

// Reports every contig that is too long, not just the first. A null header passes.
bool BamIndex::checkContigLengths(const BamHeader* h) {
  if (!h) return true;
  bool ok = true;
  for (int32_t i = 0; i < h->n_targets; ++i)
    if (h->target_len[i] >= uint32_t(kMaxContigLength)) {
      std::fprintf(stderr, "Contig %s length %u is out of range for bam index\n",
                   h->target_name[i], h->target_len[i]);
      ok = false;
    }
  return ok;
}

// Collects the chunks of every bin that can overlap [beg, end) on contig tid. It sorts them
// together with anything already in chunks, then rewrites chunks as disjoint ranges. Returns 1,
// leaving chunks untouched, for an unknown contig or an end below beg; otherwise returns 0.
int32_t BamIndex::query(int32_t tid, int32_t beg, int32_t end, std::vector<IndexChunk>& chunks) {
  // Contigs the index does not describe hold nothing it could point at.
  if (tid < 0 || tid >= n_ref || uint32_t(end) < uint32_t(beg)) return 1;
  const BinMap& contigBins = bins[size_t(tid)];
  const std::vector<uint64_t>& lin = linear[size_t(tid)];
  // The linear entry for beg's 16 kb window bounds where overlapping reads can start. Example: beg
  // 40000 reads window 2; a zero there means no read, so the loop steps back to earlier windows
  // until it finds a non-zero entry. A beg past the last window uses the last window.
  uint64_t minOff = 0;
  if (!lin.empty()) {
    size_t w = std::min(size_t(uint32_t(beg) >> 14), lin.size() - 1);
    minOff = lin[w];
    while (minOff == 0 && w > 0) minOff = lin[--w];
  }
  // An empty range (beg == end) adds no bins but still goes through the sort and merge.
  if (beg < end && !contigBins.empty()) {
    // e is the last base, inclusive, clipped to kMaxContigLength - 1.
    uint32_t b = uint32_t(beg), e = uint32_t(std::min(end, kMaxContigLength)) - 1;
    auto addBin = [&](int32_t bin) {
      auto it = contigBins.find(bin);
      if (it == contigBins.end()) return;
      for (const IndexChunk& c : it->second)
        if (c.end > minOff) chunks.push_back({std::max(c.begin, minOff), c.end});
    };
    // Bin 0 spans the whole contig, so it always overlaps.
    addBin(0);
    // Level l bins cover 2^kShift bases and are numbered from kBase, the same offsets binOf adds.
    // Example: beg 0, end 100000 at level 4 visits bins 4681 to 4687, since 99999 >> 14 is 6.
    static const int kShift[5] = {26, 23, 20, 17, 14};
    static const int kBase[5] = {1, 9, 73, 585, 4681};
    for (int level = 0; level < 5; ++level) {
      // Happens when beg is at or past kMaxContigLength, because e was clipped below it.
      if (b > e) break;
      for (uint32_t k = (b >> kShift[level]); k <= (e >> kShift[level]); ++k)
        addBin(int32_t(k) + kBase[level]);
    }
  }
  // In sorted order, a chunk is kept only if it ends past the last kept chunk. This drops chunks
  // that repeat the same span through several bins.
  std::sort(chunks.begin(), chunks.end());
  std::vector<IndexChunk> kept;
  kept.reserve(chunks.size());
  for (const IndexChunk& c : chunks)
    if (kept.empty() || c.end > kept.back().end) kept.push_back(c);
  chunks.clear();
  // Chunks that overlap or touch the previous one extend it. Example: {10,20}, {15,30}, {40,50}
  // becomes {10,30}, {40,50}.
  for (const IndexChunk& c : kept) {
    if (!chunks.empty() && c.begin <= chunks.back().end)
      chunks.back().end = std::max(chunks.back().end, c.end);
    else
      chunks.push_back(c);
  }
  return 0;
}

// Looks at the last contig that has any bins. Outside cram mode it returns the end of the meta
// bin's first chunk paired with true; with no meta chunk it returns the largest chunk end across
// all bins, paired with false. In cram mode it returns the largest chunk begin outside the meta
// bin, and skips a contig that has only a meta bin. With no bins at all it returns kUnset, true.
std::pair<uint64_t, bool> BamIndex::lastOffset(bool cramMode) const {
  for (int32_t i = n_ref - 1; i >= 0; --i) {
    const BinMap& m = bins[size_t(i)];
    if (m.empty()) continue;
    if (!cramMode) {
      auto meta = m.find(kMetaBin);
      if (meta != m.end() && !meta->second.empty()) return {meta->second[0].end, true};
      uint64_t best = 0;
      for (const auto& [bin, chunks] : m)
        if (!chunks.empty()) best = std::max(best, chunks.back().end);
      return {best, false};
    }
    uint64_t best = 0;
    bool any = false;
    for (const auto& [bin, chunks] : m)
      if (bin != kMetaBin && !chunks.empty()) {
        best = std::max(best, chunks.back().begin);
        any = true;
      }
    if (any) return {best, false};
  }
  return {kUnset, true};
}

// Adds the mapped and unmapped counts kept in the second chunk of each contig's meta bin, plus the
// reads that have no coordinate.
int64_t BamIndex::recordCount() const {
  // Unsigned: counts of a damaged file may be anything.
  uint64_t n = n_no_coor;
  for (const BinMap& m : bins) {
    auto meta = m.find(kMetaBin);
    if (meta != m.end() && meta->second.size() >= 2)
      n += meta->second[1].begin + meta->second[1].end;
  }
  return int64_t(n);
}

void BamIndex::clear() {
  bins.clear();
  linear.clear();
  n_ref = 0;
  n_no_coor = 0;
}

// A buildMode of 2 or more always rebuilds from the BAM and writes path.bai. Otherwise it tries
// path.bai, then the path with a final .bam (any case) replaced by .bai. buildMode 1 builds the
// index when neither file opens; any other mode throws with errno's text.
void BamIndex::load(const char* bamPath) {
  std::string name = std::string(bamPath) + ".bai";
  if (buildMode >= 2) {
    buildFromFile(bamPath);
    save(name.c_str());
    return;
  }
  IOHandle* s = IOHandle::open(name.c_str(), "r");
  size_t len = std::strlen(bamPath);
  if (!s && len > 4 && strcasecmp(bamPath + len - 4, ".bam") == 0) {
    name = std::string(bamPath, len - 4) + ".bai";
    s = IOHandle::open(name.c_str(), "r");
  }
  if (!s) {
    if (buildMode == 1) {
      std::fprintf(stderr, "Fail to load index file %s. Build the index file automatically\n",
                   name.c_str());
      buildFromFile(bamPath);
      save(name.c_str());
      return;
    }
    throw InvalidArgument(
        ERROR_MESSAGE("Failed to load index file %s, %s", name.c_str(), std::strerror(errno)));
  }
  file = name;
  // Index files are small next to their BAM; read the whole file, growing
  // only as data arrive, then parse with every count checked against it.
  std::vector<uint8_t> bytes;
  bool readFailed = false;
  // Grows by 64 KiB per read and trims to what arrived. A zero return ends the file; a negative
  // one is remembered and reported after the magic check.
  for (;;) {
    size_t at = bytes.size();
    bytes.resize(at + (1 << 16));
    int64_t n = s->read(bytes.data() + at, 1 << 16);
    if (n <= 0) {
      bytes.resize(at);
      readFailed = n < 0;
      break;
    }
    bytes.resize(at + size_t(n));
  }
  s->close();
  delete s;
  IndexReader in{bytes, 0, name};
  // Fewer than 4 bytes is reported as truncation, not as a wrong format.
  if (bytes.size() < 4) in.truncated();
  if (std::memcmp(bytes.data(), "BAI\1", 4) != 0)
    throw InvalidArgument(ERROR_MESSAGE("Incorrect bam index file format for file %s\n", name.c_str()));
  in.at = 4;
  // A read error is reported as truncation at the end of what was read.
  if (readFailed) {
    in.at = bytes.size();
    in.truncated();
  }
  int32_t nRef = in.count(8);  // n_bin and n_intv at least
  // Replaces any earlier contents rather than merging with them.
  bins.assign(size_t(nRef), {});
  linear.assign(size_t(nRef), {});
  for (int32_t i = 0; i < nRef; ++i) {
    int32_t nBin = in.count(8);
    for (int32_t j = 0; j < nBin; ++j) {
      int32_t bin = int32_t(in.u32());
      // 16 bytes per chunk: two 64-bit offsets.
      int32_t nChunk = in.count(16);
      std::vector<IndexChunk> chunks(static_cast<size_t>(nChunk));
      for (IndexChunk& c : chunks) {
        c.begin = in.u64();
        c.end = in.u64();
      }
      // A bin listed twice keeps only its last chunk list.
      bins[size_t(i)][bin] = std::move(chunks);
    }
    int32_t nIntv = in.count(8);
    std::vector<uint64_t>& lin = linear[size_t(i)];
    lin.resize(size_t(nIntv));
    for (uint64_t& v : lin) v = in.u64();
  }
  n_ref = nRef;
  // The trailing count of reads without coordinates is optional; a file without it gives 0.
  n_no_coor = in.left() >= 8 ? in.u64() : 0;
}

// Writes the layout that load reads. Individual fwrite results are not checked; ferror is tested
// once per contig and once at the end. fail keeps errno from before fclose, closes the file, then
// throws.
void BamIndex::save(const char* file) {
  FILE* f = std::fopen(file, "wb");
  if (!f)
    throw InvalidArgument(ERROR_MESSAGE("Failed to create index file %s, %s", file, std::strerror(errno)));
  auto fail = [&]() {
    int e = errno;
    std::fclose(f);
    throw RuntimeError(ERROR_MESSAGE("Failed to write to index file %s, %s", file, std::strerror(e)));
  };
  auto put32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto put64 = [f](uint64_t v) { std::fwrite(&v, 8, 1, f); };
  std::fwrite("BAI\1", 4, 1, f);
  put32(uint32_t(n_ref));
  for (int32_t i = 0; i < n_ref; ++i) {
    const BinMap& m = bins[size_t(i)];
    put32(uint32_t(m.size()));
    // Bins are written in the map's key order.
    for (const auto& [bin, chunks] : m) {
      put32(uint32_t(bin));
      put32(uint32_t(chunks.size()));
      for (const IndexChunk& c : chunks) {
        put64(c.begin);
        put64(c.end);
      }
    }
    const std::vector<uint64_t>& lin = linear[size_t(i)];
    put32(uint32_t(lin.size()));
    for (uint64_t v : lin) put64(v);
    if (std::ferror(f)) fail();
  }
  put64(n_no_coor);
  if (std::ferror(f)) fail();
  if (std::fclose(f) != 0)
    throw RuntimeError(ERROR_MESSAGE("Failed to write to index file %s, %s", file, std::strerror(errno)));
}

// Reads the BAM in order and takes the file position before each record, so the helper can attach
// that offset. The first unplaced record (tid < 0) ends the first loop. All later records must
// also be unplaced, and they are only counted.
void BamIndex::buildFromFile(const char* bamPath) {
  BAMImpl h(bamPath);
  h.open("r");
  if (h.readHeader() < 0)
    throw RuntimeError(ERROR_MESSAGE("Failed to read %s: %s\n", bamPath, h.errorText()));
  if (!checkContigLengths(h.header))
    throw RuntimeError(ERROR_MESSAGE("Failed to create bam index, contig length out of range\n"));
  n_ref = h.header->n_targets;
  bins.assign(size_t(n_ref), {});
  linear.assign(size_t(n_ref), {});
  n_no_coor = 0;
  // Chunks start at the position right after the header.
  BamIndexHelper helper(this, uint64_t(h.tell()));
  BamRecord* r = nullptr;
  uint64_t offset;
  auto readFailed = [&]() {
    BamRecord::destroy(r);
    throw RuntimeError(ERROR_MESSAGE("Failed to read %s: %s\n", bamPath, h.errorText()));
  };
  for (;;) {
    offset = uint64_t(h.tell());
    int32_t n = h.read1(&r);
    if (n < 0) readFailed();
    if (n == 0) break;
    // -2 means the read lies outside the binning range; -1 means the read opened the unplaced
    // section.
    int32_t res = helper.addRecord(r, offset);
    if (res == -2) {
      BamRecord::destroy(r);
      throw RuntimeError(ERROR_MESSAGE("Failed to add read to bam index\n"));
    }
    if (res == -1) {
      n_no_coor++;
      break;
    }
  }
  // Without unplaced reads, `offset` is the tell taken before the read that
  // met the end: the end of the last record, before any end-of-file block.
  helper.finish(offset, false);
  // Records after finish are not indexed. A placed one here means the file is not sorted.
  for (;;) {
    int32_t n = h.read1(&r);
    if (n < 0) readFailed();
    if (n == 0) break;
    if (r->tid >= 0) {
      BamRecord::destroy(r);
      throw RuntimeError(ERROR_MESSAGE("Corrupted bam file %s\n", bamPath));
    }
    n_no_coor++;
  }
  BamRecord::destroy(r);
  h.close();
}

// The static holds the first check, and the variable is tested again on each call, so one set
// later is still noticed. cram_index_print prints offsets as block/within-block; for example,
// 65541 prints as 1/5.
void BamIndex::print(FILE* out) const {
  static const bool enabled = envSet("bam_index_print");
  if (!enabled && !envSet("bam_index_print")) return;
  static const bool blockForm = envSet("cram_index_print");
  std::fprintf(out, "n = %d\n", n_ref);
  for (int32_t i = 0; i < n_ref; ++i) {
    std::fprintf(out, "i = %d\n", i);
    const BinMap& m = bins[size_t(i)];
    std::fprintf(out, "%simap[%d].size = %d\n", "    ", i, int(m.size()));
    for (const auto& [bin, chunks] : m) {
      std::fprintf(out, "%skey = %d value = \n", "        ", bin);
      for (const IndexChunk& c : chunks) {
        if (blockForm)
          std::fprintf(out, "%s%lld/%d %lld/%d\n", "        ", (long long)(c.begin >> 16),
                       int(c.begin & 0xFFFF), (long long)(c.end >> 16), int(c.end & 0xFFFF));
        else
          std::fprintf(out, "%s%lld %lld\n", "        ", (long long)c.begin, (long long)c.end);
      }
    }
    const std::vector<uint64_t>& lin = linear[size_t(i)];
    std::fprintf(out, "%slmap[%d].size() = %d\n", "    ", i, int(lin.size()));
    for (uint64_t v : lin) {
      if (blockForm)
        std::fprintf(out, "%s%lld/%d\n", "        ", (long long)(v >> 16), int(v & 0xFFFF));
      else
        std::fprintf(out, "%s%lld\n", "        ", (long long)v);
    }
  }
}

// Compares contig by contig and allows one constant shift between the two files' offsets. The
// difference at the first compared chunk sets the shift. Every later chunk begin and end, and
// every non-zero linear entry, must differ by the same amount. Meta bins are skipped. Each
// difference writes < and > lines to out. Unless bam_index_cmp_print_all is set, the first
// difference returns false. A mismatch in contig count or in the unplaced count always returns at
// once.
bool BamIndex::compare(const BamIndex& o, FILE* out) const {
  static const bool all = envSet("bam_index_cmp_print_all");
  bool same = true;
  auto differ = [&]() {
    same = false;
    return !all;  // true: stop now
  };
  if (n_ref != o.n_ref) {
    std::fprintf(out, "< contigs size %d\n", n_ref);
    std::fprintf(out, "> contigs size %d\n", o.n_ref);
    return false;
  }
  bool shiftSet = false;
  int64_t shift = 0;
  for (int32_t i = 0; i < n_ref; ++i) {
    const BinMap& a = bins[size_t(i)];
    const BinMap& b = o.bins[size_t(i)];
    if (a.size() != b.size()) {
      std::fprintf(out, "< imap[%d] size %lu\n", i, (unsigned long)a.size());
      std::fprintf(out, "> imap[%d] size %lu\n", i, (unsigned long)b.size());
      if (differ()) return false;
    }
    // Bins are paired in key order, and the shorter map bounds the walk. After one key mismatch,
    // the later pairs usually mismatch too.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end(); ++ia, ++ib) {
      if (ia->first != ib->first) {
        std::fprintf(out, "< imap[%d] key %d\n", i, ia->first);
        std::fprintf(out, "> imap[%d] key %d\n", i, ib->first);
        if (differ()) return false;
        continue;
      }
      if (ia->first == kMetaBin) continue;
      const auto& ca = ia->second;
      const auto& cb = ib->second;
      if (ca.size() != cb.size()) {
        std::fprintf(out, "< imap[%d][%d] size %lu\n", i, ia->first, (unsigned long)ca.size());
        std::fprintf(out, "> imap[%d][%d] size %lu\n", i, ia->first, (unsigned long)cb.size());
        if (differ()) return false;
      }
      for (size_t k = 0; k < std::min(ca.size(), cb.size()); ++k) {
        // The unsigned difference is cast to signed, so smaller offsets in o give a negative
        // shift.
        int64_t db = int64_t(cb[k].begin - ca[k].begin), de = int64_t(cb[k].end - ca[k].end);
        if (!shiftSet) {
          shift = db;
          shiftSet = true;
        }
        if (db != shift || de != shift) {
          std::fprintf(out, "< imap[%d][%d][%zu] %lu %lu\n", i, ia->first, k,
                       (unsigned long)ca[k].begin, (unsigned long)ca[k].end);
          std::fprintf(out, "> imap[%d][%d][%zu] %lu %lu\n", i, ia->first, k,
                       (unsigned long)cb[k].begin, (unsigned long)cb[k].end);
          if (differ()) return false;
        }
      }
    }
    const auto& la = linear[size_t(i)];
    const auto& lb = o.linear[size_t(i)];
    if (la.size() != lb.size()) {
      std::fprintf(out, "< lmap[%d] size %lu\n", i, (unsigned long)la.size());
      std::fprintf(out, "> lmap[%d] size %lu\n", i, (unsigned long)lb.size());
      if (differ()) return false;
    }
    for (size_t k = 0; k < std::min(la.size(), lb.size()); ++k) {
      // Two zero entries match whatever the shift.
      if ((la[k] || lb[k]) && int64_t(lb[k] - la[k]) != shift) {
        std::fprintf(out, "< lmap[%d][%zu] %lu\n", i, k, (unsigned long)la[k]);
        std::fprintf(out, "> lmap[%d][%zu] %lu\n", i, k, (unsigned long)lb[k]);
        if (differ()) return false;
      }
    }
  }
  if (n_no_coor != o.n_no_coor) {
    std::fprintf(out, "< no_coor %lu\n", (unsigned long)n_no_coor);
    std::fprintf(out, "> no_coor %lu\n", (unsigned long)o.n_no_coor);
    return false;
  }
  return same;
}

// ---------------------------------------------------------------- builder

BamIndexHelper::BamIndexHelper(BamIndex* index, uint64_t startOffset)
    : baseTid(0),
      contigCount(index->n_ref),
      saveOff(startOffset),
      lastOff(startOffset),
      offBeg(startOffset),
      offEnd(startOffset),
      bins(index->bins.data()),
      linear(index->linear.data()),
      ownsArrays(0) {}

// A standalone helper for count contigs starting at contig id base, which owns its arrays. Each
// array has at least one slot, so bins[0] and linear[0] exist even when count is 0.
BamIndexHelper::BamIndexHelper(int32_t count, uint64_t startOffset, int32_t base)
    : baseTid(base),
      contigCount(count),
      saveOff(startOffset),
      lastOff(startOffset),
      offBeg(startOffset),
      offEnd(startOffset),
      bins(new BamIndex::BinMap[size_t(std::max(count, 1))]),
      linear(new std::vector<uint64_t>[size_t(std::max(count, 1))]),
      ownsArrays(1) {}

// Frees the arrays only when it owns them. When noCoorOut is set, it receives the unplaced count
// at destruction.
BamIndexHelper::~BamIndexHelper() {
  if (ownsArrays) {
    delete[] bins;
    delete[] linear;
  }
  if (noCoorOut) *noCoorOut = nNoCoor;
}

// Maps a global contig id to this helper's slot and throws for ids outside its range. Every bin
// write goes through here.
BamIndex::BinMap& BamIndexHelper::binsOf(int32_t tid) {
  int32_t i = tid - baseTid;
  if (i < 0 || i >= contigCount)
    throw RuntimeError(ERROR_MESSAGE("Read refID %d is beyond the %d contigs of the bam index\n",
                                     tid, contigCount));
  return bins[i];
}

// The alignment end is computed only for placed reads with a non-negative position; the others get
// end 0.
int32_t BamIndexHelper::addRecord(const BamRecord* r, uint64_t offset) {
  int32_t end = r->tid < 0 || r->pos < 0 ? 0 : BamRecord::alignmentEnd(r);
  return add(r->tid, r->pos, end, r->flag, offset, r->qname());
}

// Records one read at offset, in file order. A change of bin closes the pending chunk [saveOff,
// offset). A change of contig also closes the previous contig's meta bin with its offset span and
// its mapped and unmapped counts. Linear windows the read covers take this offset if they are
// still unset. Returns -2 for a read outside the binning and -1 when an unplaced read opens a new
// section; otherwise returns 0. Throws on unsorted input.
int32_t BamIndexHelper::add(int32_t tid, int32_t beg, int32_t end, uint32_t flag, uint64_t offset,
                            const char* name) {
  static const bool dump = envSet("bam_index_dump");
  if (dump)
    std::fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, beg, end, int(flag), (long long)offset);
  if (!name) name = "";
  if (tid < 0) {
    nNoCoor++;
    if (firstUnplacedOff == kUnset) firstUnplacedOff = offset;
  } else if (tid - baseTid < 0 || tid - baseTid >= contigCount) {
    binsOf(tid);  // throws: a contig the index has no room for
  }
  int32_t bin = tid < 0 ? kUnplacedBin : binOf(beg, end);
  // A bin number at or past kMetaBin would collide with the meta bin, so the read is refused.
  if (bin >= kMetaBin) {
    std::fprintf(stderr, "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n",
                 name, tid, uint32_t(beg + 1), uint32_t(end));
    return -2;
  }
  // A placed record after the reads without coordinates would be lost from
  // the index, whose unplaced section must come last.
  if (tid >= 0 && firstUnplacedOff != kUnset)
    throw RuntimeError(
        ERROR_MESSAGE("Read %s is not sorted: refID %d > refID %d\n", name, lastTid, tid));
  // Entering a later contig, or the unplaced section, resets the per-contig bin state. The
  // unsigned comparison below sorts -1 after every contig, so a lower contig id, or a lower start
  // on the same contig, throws.
  if (lastTid < tid || (tid < 0 && lastTid >= 0)) {
    lastTid = tid;
    lastBin = -1;
    firstBin = -1;
  } else {
    if (uint32_t(lastTid) > uint32_t(tid))
      throw RuntimeError(
          ERROR_MESSAGE("Read %s is not sorted: refID %d > refID %d\n", name, lastTid, tid));
    if (tid >= 0 && lastCoor > beg)
      throw RuntimeError(ERROR_MESSAGE("Read %s is not sorted: %u > %u on refID %d\n", name,
                                       uint32_t(lastCoor), uint32_t(beg), tid));
  }
  if (firstBin == -1) firstBin = bin;
  if (tid >= 0) {
    std::vector<uint64_t>& lin = linear[tid - baseTid];
    // Example: a read from 20000 to 40000 covers windows 1 and 2 (39999 >> 14 is 2), and each
    // window keeps the offset of the first read to reach it. linearBase shifts positions for
    // helpers whose coordinates start partway into a contig. End 0 gives a negative w1, so no
    // window is touched.
    int32_t w0 = std::max(0, (beg - linearBase) >> 14);
    int32_t w1 = (end - 1 - linearBase) >> 14;
    if (w1 >= 0 && size_t(w1) + 1 > lin.size()) lin.resize(size_t(w1) + 1, kUnset);
    for (int32_t w = w0; w <= w1; ++w)
      if (lin[size_t(w)] == kUnset) lin[size_t(w)] = offset;
  }
  // The pending chunk ends at this record. An end equal to lastOff is bumped by one so the chunk
  // is never empty.
  if (bin != lastBin) {
    if (saveBin != -1 && saveTid >= 0)
      binsOf(saveTid)[saveBin].push_back({saveOff, offset == lastOff ? offset + 1 : offset});
    // lastBin is -1 only right after a contig change, so this closes the previous contig's meta
    // bin. That step is skipped when the disable_bam_max_bin variable is set.
    if (lastBin == -1 && saveTid != -1) {
      offEnd = offset;
      if (!kDisableMaxBin && saveTid >= 0) {
        auto& meta = binsOf(saveTid)[kMetaBin];
        meta.push_back({offBeg, offset == lastOff ? offset + 1 : offset});
        meta.push_back({nMapped, nUnmapped});
      }
      nMapped = nUnmapped = 0;
      offBeg = offEnd;
    }
    saveOff = lastOff = offset;
    lastBin = saveBin = bin;
    saveTid = tid;
    // Unplaced reads return before being counted as mapped or unmapped.
    if (tid < 0) return -1;
  }
  if (flag & 0x4)
    nUnmapped++;
  else
    nMapped++;
  lastCoor = beg;
  lastOff = offset;
  return 0;
}

// Closes the open chunk and the meta entries at endOffset, or at the first unplaced read's offset
// when there is one. With partial set, it stops there. Otherwise it also joins chunks within each
// bin and fills the linear gaps. kUnset with partial false skips the closing step and only
// compacts.
void BamIndexHelper::finish(uint64_t endOffset, bool partial) {
  if (!(endOffset == kUnset && !partial)) {
    if (firstUnplacedOff != kUnset) endOffset = firstUnplacedOff;
    if (saveTid >= 0) {
      binsOf(saveTid)[saveBin].push_back({saveOff, endOffset});
      if (!kDisableMaxBin) {
        auto& meta = binsOf(saveTid)[kMetaBin];
        meta.push_back({offBeg, endOffset});
        meta.push_back({nMapped, nUnmapped});
      }
    } else if (lastTid >= 0 && !kDisableMaxBin) {
      BamIndex::BinMap& m = binsOf(lastTid);
      auto meta = m.find(kMetaBin);
      if (meta != m.end() && !meta->second.empty()) meta->second[0].end = endOffset;
      auto lb = m.find(lastBin);
      if (lb != m.end() && !lb->second.empty()) lb->second.back().end = endOffset;
    }
    // Closed: a second finish must not append the chunks again.
    saveTid = -1;
    saveBin = -1;
    if (partial) return;
  }
  for (int32_t i = 0; i < contigCount; ++i) {
    for (auto& [bin, chunks] : bins[i]) {
      if (bin == kMetaBin || chunks.empty()) continue;
      size_t cur = 0;
      for (size_t k = 1; k < chunks.size(); ++k) {
        // An XOR below 0x10000 means the previous end and the next begin lie in the same
        // compressed block. Example: end 0x30005 and begin 0x30100 give 0x105, so the chunks join.
        if ((chunks[k].begin ^ chunks[cur].end) < 0x10000)
          chunks[cur].end = chunks[k].end;
        else
          chunks[++cur] = chunks[k];
      }
      chunks.resize(cur + 1);
    }
    fillLinearGaps(linear[i]);
  }
}

// Adds one contig's bins and linear windows from other, held in its slot 0, into contig tid. Shift
// is added to every chunk offset, and in a meta bin only to the first (span) entry. other's chunks
// are shifted in place. An existing meta bin takes the new span end and adds the counts. tid < 0
// only adds the unplaced count and the first unplaced offset. Returns the new last coordinate.
int32_t BamIndexHelper::merge(BamIndexBaseHelper* otherBase, int32_t tid, int64_t shift,
                              bool unsetIsAllOnes) {
  auto* other = static_cast<BamIndexHelper*>(otherBase);
  nNoCoor += other->nNoCoor;
  if (tid < 0) {
    if (firstUnplacedOff == kUnset && other->firstUnplacedOff != kUnset)
      firstUnplacedOff = other->firstUnplacedOff + uint64_t(shift);
    return 0;
  }
  if (lastTid < tid) {
    lastTid = tid;
    lastBin = -1;
  } else {
    if (uint32_t(lastTid) > uint32_t(tid))
      throw RuntimeError(ERROR_MESSAGE("Reads are not sorted: refID %d > refID %d\n", lastTid, tid));
    if (lastCoor > other->lastCoor)
      throw RuntimeError(ERROR_MESSAGE("Reads are not sorted: %u > %u on refID %d\n",
                                       uint32_t(lastCoor), uint32_t(other->lastCoor), tid));
  }
  std::vector<uint64_t>& target = linear[tid - baseTid];
  const std::vector<uint64_t>& source = other->linear[0];
  // other's window 0 lines up with target window linearBase >> 14.
  size_t k = size_t(uint32_t(other->linearBase) >> 14);
  if (target.size() < source.size() + k) target.resize(source.size() + k, kUnset);
  for (size_t j = 0; j < source.size(); ++j) {
    // unsetIsAllOnes selects the empty marker used in the source: kUnset or 0. Windows already set
    // in the target are kept.
    bool unset = unsetIsAllOnes ? source[j] == kUnset : source[j] == 0;
    if (target[k + j] == kUnset && !unset) target[k + j] = source[j] + uint64_t(shift);
  }
  BamIndex::BinMap& targetBins = binsOf(tid);
  for (auto& [bin, src] : other->bins[0]) {
    if (src.empty()) continue;
    if (bin == kMetaBin) {
      src[0].begin += uint64_t(shift);
      src[0].end += uint64_t(shift);
    } else {
      for (IndexChunk& c : src) {
        c.begin += uint64_t(shift);
        c.end += uint64_t(shift);
      }
    }
    std::vector<IndexChunk>& dst = targetBins[bin];
    if (bin == kMetaBin && !dst.empty()) {
      dst[0].end = src[0].end;
      if (dst.size() >= 2 && src.size() >= 2) {
        dst[1].begin += src[1].begin;
        dst[1].end += src[1].end;
      }
      continue;
    }
    size_t from = 0;
    // If this contig's last bin is other's first bin, other's first chunk continues the cut one.
    // Example: a dst chunk ending at 500 and a src chunk from 500 to 900 become one chunk ending
    // at 900.
    if (bin == lastBin && bin == other->firstBin && !dst.empty()) {
      dst.back().end = src[0].end;  // the chunk cut at the shard boundary continues
      from = 1;
    }
    dst.insert(dst.end(), src.begin() + long(from), src.end());
  }
  lastBin = other->lastBin;
  lastCoor = other->lastCoor;
  return lastCoor;
}

// Each non-empty contig is copied into a one-slot helper, so merge's slot-0 view applies and other
// is left unshifted. The unplaced count goes last, through tid -1.
void BamIndexHelper::mergeAll(BamIndexBaseHelper* otherBase, int64_t shift) {
  auto* other = static_cast<BamIndexHelper*>(otherBase);
  for (int32_t i = 0; i < other->contigCount; ++i) {
    if (other->bins[i].empty()) continue;
    BamIndexHelper one(1, 0);
    one.bins[0] = other->bins[i];
    one.linear[0] = other->linear[i];
    one.lastCoor = other->lastCoor;
    merge(&one, i + other->baseTid, shift, false);
  }
  if (other->nNoCoor) merge(other, -1, shift, false);
}
