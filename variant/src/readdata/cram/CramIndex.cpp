/*
 * Loads CRAM indexes for region reads and writes them while a CRAM file is produced. A .crai,
 * plain or gzipped, is parsed into entries. Each entry gets its slice ordinal within its
 * container, and the entries are sorted by address. Each entry also gets the next distinct
 * address, so query can turn overlapping slices into merged chunks. loadCramIndex picks the .crai
 * or a .bai by which files exist and an environment switch. On the writing side, CramIndexHelper
 * is fed one entry per slice in file order through add. It builds the .crai text and a .bai
 * together, and finish writes both.
 */
#include "readdata/cram/CramIndex.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <strings.h>

#include "base/error.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"

// Reads the whole file and inflates it only when it starts with the gzip magic bytes; on failure
// it returns false with the reason in why.
bool readMaybeGzipped(const char* path, std::string& out, std::string& why) {
  std::unique_ptr<IOHandle> in(IOHandle::open(path, "r"));
  if (!in) {
    // Falls back to ENOENT when opening failed without setting errno.
    why = std::strerror(errno ? errno : ENOENT);
    return false;
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    int64_t n = in->read(buf, sizeof buf);
    if (n < 0) {
      why = in->errorText();
      return false;
    }
    if (n == 0) break;
    raw.append(buf, size_t(n));
  }
  if (raw.size() < 2 || uint8_t(raw[0]) != 0x1f || uint8_t(raw[1]) != 0x8b) {
    out.swap(raw);
    return true;
  }
  out.clear();
  z_stream z{};
  // A window of 15 plus 32 lets zlib detect either a gzip or a zlib header by itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) {
    why = "cannot inflate";
    return false;
  }
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = uInt(raw.size());
  int r = Z_OK;
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (r == Z_STREAM_END) {
      // Several gzip members may follow one another, as in BGZF, so the stream is reset to decode
      // the next member; if input ends exactly at a member end, r stays Z_STREAM_END.
      if (z.avail_in > 0) inflateReset(&z);
      continue;
    }
    if (r != Z_OK) break;
  }
  inflateEnd(&z);
  // A final member cut short leaves r at Z_OK, which is reported here.
  if (r != Z_STREAM_END) {
    why = "damaged or truncated gzip data";
    return false;
  }
  return true;
}

// Each nonblank line must hold exactly six integers separated by tabs or spaces, for example "0
// 101 50 2048 300 5000". A trailing CR is dropped. Blank lines still count toward the line number
// given in errors.
std::vector<CraiEntry> CramIndex::parse(const std::string& text, const char* name) {
  std::vector<CraiEntry> v;
  size_t p = 0;
  int line = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    std::string l = text.substr(p, e - p);
    p = e + 1;
    ++line;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.empty()) continue;
    int64_t f[6];
    const char* s = l.c_str();
    int got = 0;
    for (; got < 6; ++got) {
      while (*s == '\t' || *s == ' ') ++s;
      char* end = nullptr;
      errno = 0;
      f[got] = std::strtoll(s, &end, 10);
      // The errno check rejects values that strtoll clamped as out of range.
      if (end == s || errno) break;
      s = end;
    }
    while (*s == '\t' || *s == ' ') ++s;
    // A short line would hide its slice from every region read.
    if (got < 6 || *s)
      throw InvalidArgument(ERROR_MESSAGE("Failed to load index file %s: line %d is not six numbers\n", name, line));
    CraiEntry c;
    c.refId = int32_t(f[0]);
    c.start = f[1];
    c.span = f[2];
    c.containerOffset = f[3];
    c.sliceOffset = int32_t(f[4]);
    c.sliceSize = int32_t(f[5]);
    // A refId of -1 marks unplaced slices; span and sliceSize are not checked here.
    if (c.refId < -1 || c.containerOffset < 0 || c.sliceOffset < 0)
      throw InvalidArgument(ERROR_MESSAGE("Failed to load index file %s: line %d has a negative offset or contig\n",
                                          name, line));
    v.push_back(c);
  }
  return v;
}

CramIndex::CramIndex(const char* craiPath) : BamIndexBase(craiPath, 0) {
  std::string text, why;
  if (!readMaybeGzipped(craiPath, text, why))
    throw InvalidArgument(ERROR_MESSAGE("Failed to load index file %s, %s\n", craiPath, why.c_str()));
  entries = parse(text, craiPath);
  file = craiPath;
  number();
}

CramIndex::CramIndex(const char* path, std::vector<CraiEntry> e) : BamIndexBase(path, 0), entries(std::move(e)) {
  number();
}

// Entries of one multi-contig slice share a landmark and so share an ordinal. For example,
// landmarks 200, 200 and 500 in one container give ordinals 0, 0 and 1.
void CramIndex::number() {
  // Slice ordinals: rank of each distinct landmark inside its container.
  std::map<int64_t, std::set<int32_t>> landmarks;
  for (const auto& e : entries) landmarks[e.containerOffset].insert(e.sliceOffset);
  for (auto& e : entries) {
    const auto& s = landmarks[e.containerOffset];
    e.ordinal = int32_t(std::distance(s.begin(), s.find(e.sliceOffset)));
  }
  // The sort is stable, so entries with equal addresses keep their file order.
  std::stable_sort(entries.begin(), entries.end(), [](const CraiEntry& a, const CraiEntry& b) {
    return a.address() < b.address();
  });
  // Each entry's next address is that of the first later entry with a different address. When
  // there is none, it stays all ones, so the last slice's chunk runs to the end.
  nextAddress_.assign(entries.size(), ~uint64_t(0));
  for (size_t i = entries.size(); i-- > 0;) {
    size_t j = i + 1;
    while (j < entries.size() && entries[j].address() == entries[i].address()) ++j;
    if (j < entries.size()) nextAddress_[i] = entries[j].address();
  }
}

// The chunks vector is appended to, not cleared. The result is 1 when nothing matches and 0
// otherwise.
int32_t CramIndex::query(int32_t tid, int32_t beg, int32_t end, std::vector<IndexChunk>& chunks) {
  if (tid < 0 || end < beg) return 1;
  for (size_t i = 0; i < entries.size(); ++i) {
    const CraiEntry& e = entries[i];
    if (e.refId != tid) continue;
    // The 1-based start becomes a half-open 0-based range. For example, start 101 with span 50
    // gives [100,150), which meets a query with beg 149.
    int64_t s0 = e.start - 1;
    // Slices may start before 1 (reads clipped at the contig start); a
    // span of 0 still holds reads at its start.
    int64_t e0 = s0 + std::max<int64_t>(e.span, 1);
    if (s0 >= end || e0 <= beg) continue;
    chunks.push_back(IndexChunk{e.address(), nextAddress_[i]});
  }
  std::sort(chunks.begin(), chunks.end(),
            [](const IndexChunk& a, const IndexChunk& b) { return a.begin < b.begin; });
  std::vector<IndexChunk> merged;
  for (const auto& c : chunks) {
    // Chunks that touch or overlap are joined. This includes the identical chunks made by entries
    // of one multi-contig slice.
    if (!merged.empty() && c.begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, c.end);
    else
      merged.push_back(c);
  }
  chunks.swap(merged);
  return chunks.empty() ? 1 : 0;
}

// Returns the lowest address among unplaced entries, or -1 when there are none.
int64_t CramIndex::unplacedAddress() const {
  for (const auto& e : entries)
    if (e.refId == -1) return int64_t(e.address());
  return -1;
}

namespace {

// A .bai of a CRAM file.  With cram_bai_query_merge=1 (read at start) a
// region is read on from its first chunk instead of seeking to each one.
class CramBaiIndex : public BamIndex {
 public:
  explicit CramBaiIndex(const char* cramPath) : BamIndex(cramPath, "0") {}
  int32_t query(int32_t tid, int32_t beg, int32_t end, std::vector<IndexChunk>& chunks) override {
    const int32_t r = BamIndex::query(tid, beg, end, chunks);
    // When merging is on, only the first chunk is kept and its end is widened to the whole file.
    if (kMergeQueries && !chunks.empty()) {
      chunks.resize(1);
      chunks.front().end = ~uint64_t(0);
    }
    return r;
  }

 private:
  static const bool kMergeQueries;
};

// The environment is read once, during static initialisation.
const bool CramBaiIndex::kMergeQueries = [] {
  const char* v = std::getenv("cram_bai_query_merge");
  return v && std::strtol(v, nullptr, 10) != 0;
}();

}  // namespace

// The .crai is preferred unless cram_index_crai_first is exactly "0". Either kind falls back to
// the other when only one exists. The caller owns the returned index.
BamIndexBase* loadCramIndex(const char* cramPath) {
  const char* env = std::getenv("cram_index_crai_first");
  bool craiFirst = !env || std::strcmp(env, "0") != 0;
  std::string crai = std::string(cramPath) + ".crai";
  std::string bai = std::string(cramPath) + ".bai";
  auto exists = [](const std::string& p) { return IOHandle::fileSize(p.c_str()) >= 0; };
  const bool haveCrai = exists(crai), haveBai = exists(bai);
  if (!haveCrai && !haveBai)
    throw InvalidArgument(
        ERROR_MESSAGE("Failed to find index file for %s, either .crai or .bai\n", cramPath));
  if (haveCrai && (craiFirst || !haveBai)) return new CramIndex(crai.c_str());
  return new CramBaiIndex(cramPath);
}

// ---------------------------------------------------------------- writing

namespace {

// Writes .crai text gzip-compressed to path (staged); throws RuntimeError
// naming the file.
void writeCraiFile(const std::string& path, const std::string& text) {
  // An empty text still produces a valid empty gzip file.
  const bool staged = stagesOutput(path);
  std::string target = staged ? makeStagingFile(path) : path;
  if (target.empty())
    throw RuntimeError(ERROR_MESSAGE("Failed to open file %s, %s\n", path.c_str(), std::strerror(errno)));
  gzFile f = gzopen(target.c_str(), "wb");
  bool ok = f && (text.empty() || gzwrite(f, text.data(), unsigned(text.size())) == int(text.size()));
  if (f && gzclose(f) != Z_OK) ok = false;
  if (!ok || (staged && commitStagingFile(target, path) != 0)) {
    // errno is saved before removeTempFile can change it, and EIO stands in when it is zero.
    int err = errno;
    if (staged) removeTempFile(target);
    throw RuntimeError(ERROR_MESSAGE("Failed to write to file %s, %s\n", path.c_str(), std::strerror(err ? err : EIO)));
  }
}

}  // namespace

// A null format means BOTH, and matching ignores case; NONE leaves both names empty. A non-null
// override replaces the choice entirely: a ".bai" or ".crai" suffix selects that single file, and
// an empty override selects none.
CramIndexOutputs chooseCramIndexOutputs(const std::string& path, const char* format, const std::string* override) {
  CramIndexOutputs o;
  const std::string value = format ? format : "BOTH";
  if (strcasecmp(value.c_str(), "BOTH") == 0) {
    o = {path + ".crai", path + ".bai"};
  } else if (strcasecmp(value.c_str(), "CRAI") == 0) {
    o.crai = path + ".crai";
  } else if (strcasecmp(value.c_str(), "BAI") == 0) {
    o.bai = path + ".bai";
  } else if (strcasecmp(value.c_str(), "NONE") != 0) {
    throw InvalidArgument(ERROR_MESSAGE("Unknown env %s val %s\n", "CRAM_INDEX_OUTPUT_FORMAT", value.c_str()));
  }
  if (!override) return o;
  auto endsWith = [override](const char* tail) {
    const size_t n = std::strlen(tail);
    return override->size() >= n && override->compare(override->size() - n, n, tail) == 0;
  };
  o = {};
  if (endsWith(".bai")) o.bai = *override;
  else if (endsWith(".crai")) o.crai = *override;
  else if (!override->empty())
    throw InvalidArgument(ERROR_MESSAGE("Invalid cram index file name %s\n", override->c_str()));
  return o;
}

namespace {

// The process's CRAM_INDEX_OUTPUT_FORMAT, read at the first CRAM output.
const char* indexOutputFormat() {
  // The unique_ptr keeps an unset variable apart from an empty one; later changes to the
  // environment are not seen.
  static const std::unique_ptr<std::string> value = [] {
    const char* v = std::getenv("CRAM_INDEX_OUTPUT_FORMAT");
    return v ? std::make_unique<std::string>(v) : nullptr;
  }();
  return value ? value->c_str() : nullptr;
}

}  // namespace

CramIndexHelper::CramIndexHelper(const std::string& path, int32_t contigCount, const std::string* override)
    : names_(chooseCramIndexOutputs(path, indexOutputFormat(), override)) {
  // The .bai builder exists only when a .bai name was chosen.
  if (names_.bai.empty()) return;
  bai_ = std::make_unique<BamIndex>(names_.bai.c_str(), contigCount);
  baiBuilder_ = std::make_unique<BamIndexHelper>(bai_.get(), 0);
  baiBuilder_->noCoorOut = &bai_->n_no_coor;
}

CramIndexHelper::~CramIndexHelper() = default;

void CramIndexHelper::giveUpBai(const char* why) {
  std::fprintf(stderr, "%s Skip generating %s\n", why, names_.bai.c_str());
  baiBuilder_.reset();
  bai_.reset();
}

// Entries must arrive in file order, because the ordinal is counted from the previous entry. The
// .crai line stores a 1-based start.
void CramIndexHelper::add(const CramIndexEntry& e) {
  if (!names_.crai.empty())
    craiText_ += std::to_string(e.refId) + "\t" + std::to_string(e.start + 1) + "\t" + std::to_string(e.span) + "\t" +
                 std::to_string(e.containerOffset) + "\t" + std::to_string(e.sliceOffset) + "\t" +
                 std::to_string(e.sliceSize) + "\n";
  if (!baiBuilder_) return;
  // A .bai addresses a slice by its container and its ordinal there; the
  // contig runs of one multi-contig slice share the slice's address.
  if (e.containerOffset != lastContainer_) ordinal_ = 0;
  else if (e.sliceOffset != lastSliceOffset_) ++ordinal_;
  lastContainer_ = e.containerOffset;
  lastSliceOffset_ = e.sliceOffset;
  // For example, container 5000 with slices at landmarks 0, 0 and 800 gives addresses 5000*65536,
  // 5000*65536 and 5000*65536+1.
  lastAddress_ = e.containerOffset * 65536 + ordinal_;
  // The range is clamped to at least one base, at most INT32_MAX, and no lower than 0. For
  // example, start -3 with span 10 gives [0,7), and span 0 at start 40 gives [40,41).
  const int32_t beg = int32_t(std::max<int64_t>(e.start, 0));
  const int32_t end = int32_t(std::min<int64_t>(std::max<int64_t>(e.start + e.span, beg + 1), INT32_MAX));
  try {
    // A result of -2 ends .bai building for the rest of the file.
    if (baiBuilder_->add(e.refId, beg, end, 0, uint64_t(lastAddress_), nullptr) == -2) {
      bai_->status = -2;
      baiBuilder_.reset();
      bai_->finish();  // says why no .bai is written
      bai_.reset();
    }
  } catch (const RuntimeError&) {
    // Slices out of contig order cannot be described by a .bai; the output
    // itself and its .crai are still sound.
    giveUpBai("CRAM slices are not sorted for bam index.");
  }
}

// The .crai is written first. If the .bai then fails, its staging file and the .crai are removed
// before rethrowing.
void CramIndexHelper::finish() {
  if (!names_.crai.empty()) writeCraiFile(names_.crai, craiText_);
  if (!baiBuilder_) return;
  // The end address is one past the last slice's address, so the last chunk covers that slice.
  baiBuilder_->finish(uint64_t(lastAddress_ + 1), false);
  baiBuilder_.reset();
  const bool staged = stagesOutput(names_.bai);
  const std::string target = staged ? makeStagingFile(names_.bai) : names_.bai;
  try {
    if (target.empty())
      throw RuntimeError(ERROR_MESSAGE("Failed to open file %s, %s\n", names_.bai.c_str(), std::strerror(errno)));
    bai_->save(target.c_str());
    if (staged && commitStagingFile(target, names_.bai) != 0)
      throw RuntimeError(
          ERROR_MESSAGE("Failed to write to file %s, %s\n", names_.bai.c_str(), std::strerror(errno)));
  } catch (...) {
    // Half a pair of indexes is not left behind either.
    if (staged && !target.empty()) removeTempFile(target);
    if (!names_.crai.empty()) std::remove(names_.crai.c_str());
    throw;
  }
  bai_.reset();
}

void CramIndexHelper::removeFiles() const {
  for (const std::string* name : {&names_.crai, &names_.bai})
    if (!name->empty()) std::remove(name->c_str());
}
