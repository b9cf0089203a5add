/*
 * Builds, saves and loads ".idx" indexes in one of two layouts fixed per process. Type 1 keeps,
 * for each fixed-width bin, the file offset where that bin's records begin. Type 2 groups
 * consecutive records into intervals, searched through a running maximum of their ends. Writers
 * call add per record, finish each contig, and splice or rebase contig indexes when data is
 * concatenated or trimmed. save coarsens bins and writes a header, a contig dictionary and the
 * contig bodies; load checks that header against the data file and registers each body.
 */
#include "readdata/index/LinearIndex.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "readdata/io/TempRegistry.h"

namespace {

template <class T>
void put(std::string& out, T value) {
  // Values are written byte for byte in host byte order, and get reads them back the same way.
  out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void putString(std::string& out, const std::string& s) {
  out.append(s);
  out.push_back('\0');
}

template <class T>
bool get(IOHandle* in, T& value) {
  return in->read(&value, sizeof(value)) == int64_t(sizeof(value));
}

// A NUL-terminated string; false at the end of the data before the NUL.
bool getString(IOHandle* in, std::string& s) {
  s.clear();
  char c;
  while (true) {
    if (in->read(&c, 1) != 1) return false;
    if (c == '\0') return true;
    s.push_back(c);
  }
}

const char* streamError(IOHandle* h) {
  return h && h->errorCode() ? h->errorText() : "file truncated";
}

}  // namespace

// ---------------------------------------------------------------------------
// LinearChrIndex

void LinearChrIndex::add(uint32_t start, uint32_t end, int64_t offset) {
  if (start < pos) indexCallerError("s >= pos");
  longestFeature = std::max(longestFeature, int32_t(end - start));
  // Bins are numbered so that firstBin is the bin of the contig's first record. Missing bins up to
  // this record's bin are filled with endOffset, where this record's bytes begin. Example: after
  // setStart(0), width 8000, a record at 100 ending at offset 50 gives [0]; a record at 17000
  // falls in bin 2 and grows blocks to [0, 50, 50].
  uint32_t b = start / uint32_t(binWidth);
  if (blocks.empty()) firstBin = int32_t(b);
  size_t want = size_t(int64_t(b) - firstBin + 1);
  if (blocks.size() < want) blocks.resize(want, endOffset);
  endOffset = offset;
  pos = start;
  count += 1;
}

bool LinearChrIndex::query(uint32_t start, uint32_t, std::vector<IndexChunk>& chunks) const {
  if (blocks.empty()) return false;
  // The search starts longestFeature before start, so a long record that began in an earlier bin
  // is still covered. The range runs from that bin's entry, or the first entry when the bin
  // precedes firstBin, to the last entry.
  uint32_t s = start > uint32_t(longestFeature) ? start - uint32_t(longestFeature) : 0;
  int64_t k = int64_t(s / uint32_t(binWidth)) - firstBin;
  if (k >= int64_t(blocks.size())) return false;
  chunks.push_back({uint64_t(blocks[size_t(std::max<int64_t>(k, 0))]), uint64_t(blocks.back())});
  return true;
}

void LinearChrIndex::add(const ContigIndex& otherBase, const IOHandle::OffsetMap& offsetMap) {
  const auto& other = dynamic_cast<const LinearChrIndex&>(otherBase);
  if (count == 0) {
    binWidth = other.binWidth;
  } else if (binWidth != other.binWidth) {
    indexCallerError("binWidth == ci.binWidth");
  }
  count += other.count;
  longestFeature = std::max(longestFeature, other.longestFeature);
  // With an empty offset map, offsets move by the gap between this file's end and the other's data
  // start. For example, endOffset 5000 and other.startOffset 1000 move 1200 to 5200.
  int64_t shift = endOffset - other.startOffset;
  auto tr = [&](int64_t x) { return GenomeIndex::translate(offsetMap, x, shift); };
  // Bins this index already has are skipped. The other's entries for the later bins, up to but not
  // including its last one, are translated and appended; bins before the other's firstBin take its
  // first entry.
  int64_t m = firstBin + int64_t(blocks.size());
  int64_t n = other.firstBin + int64_t(other.blocks.size()) - 1;
  for (int64_t i = m; i < n; ++i) {
    int64_t j = std::max<int64_t>(i - other.firstBin, 0);
    blocks.push_back(tr(other.blocks[size_t(j)]));
  }
  endOffset = tr(other.endOffset);
}

void LinearChrIndex::rebase(int32_t n, int64_t offset) {
  count -= n;
  for (int64_t& v : blocks) {
    // Leading entries below the new start are raised to it, and the walk ends at the first entry
    // already at or past it.
    if (v >= offset) break;
    v = offset;
  }
  startOffset = offset;
}

void LinearChrIndex::optimize(double density) {
  // Wide bins and lists of fewer than two entries are left alone.
  if (blocks.size() < 2 || binWidth == 128000) return;
  int64_t total = blocks.back() - blocks.front();
  uint64_t largest = 0;
  for (size_t i = 1; i < blocks.size(); ++i) largest = std::max(largest, uint64_t(blocks[i] - blocks[i - 1]));
  int64_t denominator = int64_t(count) * int64_t(largest);
  if (denominator <= 0) return;
  // e is how many bins merge into one. Example: 1,000,000 bytes, density 100, 1000 records and
  // largest gap 50,000 give floor(1e8/5e7) = 2, so the width doubles. A partial index has density
  // 0, so e is 0 and nothing changes.
  int32_t e = int32_t(std::floor(double(total) * density / double(denominator)));
  if (e <= 1) return;
  // New bin j takes the entry of old bin j*e (the first entry for bins before firstBin). The count
  // rounds up so every old bin is covered, and the last old entry is appended as the final one.
  int64_t n = (int64_t(blocks.size()) - 1 + firstBin + e - 1) / e;
  std::vector<int64_t> merged(size_t(n + 1));
  for (int64_t j = 0; j < n; ++j) merged[size_t(j)] = blocks[size_t(std::max<int64_t>(j * e - firstBin, 0))];
  merged[size_t(n)] = blocks.back();
  blocks = std::move(merged);
  binWidth *= e;
  firstBin = 0;
}

void LinearChrIndex::write(std::string& out) const {
  putString(out, name);
  // firstBin is not stored: bins 0 to firstBin-1 are written with the first entry, so read can
  // start at bin 0. n+1 offsets follow; an empty index writes its endOffset, which read takes back
  // as a single entry.
  int32_t n = blocks.empty() ? 0 : firstBin + int32_t(blocks.size()) - 1;
  put(out, binWidth);
  put(out, n);
  put(out, longestFeature);
  put(out, int32_t(0));
  put(out, count);
  if (blocks.empty()) {
    put(out, endOffset);
    return;
  }
  for (int32_t j = 0; j <= n; ++j) put(out, blocks[size_t(std::max(j - firstBin, 0))]);
}

bool LinearChrIndex::read(IOHandle* in) {
  int32_t n, reserved;
  if (!getString(in, name) || !get(in, binWidth) || !get(in, n) || !get(in, longestFeature) ||
      !get(in, reserved) || !get(in, count) || n < 0 || binWidth <= 0) {
    return false;
  }
  // Grown as offsets arrive: a damaged count ends in a short read, not in a
  // huge allocation.
  blocks.clear();
  for (int64_t j = 0; j <= n; ++j) {
    int64_t v;
    if (!get(in, v)) return false;
    blocks.push_back(v);
  }
  // Entries read start at bin 0, and the first and last give the contig's offset span.
  firstBin = 0;
  startOffset = blocks.front();
  endOffset = blocks.back();
  return true;
}

// ---------------------------------------------------------------------------
// IntervalTreeChrIndex

void IntervalTreeChrIndex::insert(const Interval& iv) {
  tree.insert(std::upper_bound(tree.begin(), tree.end(), iv), iv);
}

void IntervalTreeChrIndex::updateMaxEnd() {
  // maxEnd is the largest end up to and including each interval, so it never decreases along the
  // tree. Each insert here is followed by this pass before query relies on it.
  uint32_t m = 0;
  for (Interval& iv : tree) {
    m = std::max(m, iv.end);
    iv.maxEnd = m;
  }
}

void IntervalTreeChrIndex::setStart(int64_t offset) {
  startOffset = endOffset = offset;
  openInterval = OpenInterval{};
  openInterval.startOffset = openInterval.endOffset = offset;
}

void IntervalTreeChrIndex::add(uint32_t start, uint32_t end, int64_t offset) {
  if (start < pos) indexCallerError("s >= pos");
  if (openInterval.records == 0) openInterval.start = start;
  // The group covers the furthest end of its records, so a long record early
  // in a group is still found by a query past the group's last record.
  openInterval.end = openInterval.records == 0 ? end : std::max(openInterval.end, end);
  openInterval.endOffset = offset;
  endOffset = offset;
  pos = start;
  count += 1;
  // Every kGroupSize records close the open group into an interval.
  if (++openInterval.records >= kGroupSize) finish();
}

void IntervalTreeChrIndex::finish() {
  if (openInterval.records > 0) {
    Interval iv;
    iv.start = openInterval.start;
    iv.end = openInterval.end;
    iv.startOffset = openInterval.startOffset;
    iv.endOffset = openInterval.endOffset;
    insert(iv);
    updateMaxEnd();
  }
  // The next group begins where this one's bytes ended, even when this one was empty.
  int64_t next = openInterval.endOffset;
  openInterval = OpenInterval{};
  openInterval.startOffset = openInterval.endOffset = next;
}

bool IntervalTreeChrIndex::query(uint32_t start, uint32_t end, std::vector<IndexChunk>& chunks) const {
  // This finds the first interval whose maxEnd exceeds start, since every earlier interval ends at
  // or before start. The scan stops at the first interval starting at or past end.
  auto first = std::upper_bound(tree.begin(), tree.end(), start,
                                [](uint32_t s, const Interval& iv) { return s < iv.maxEnd; });
  for (auto it = first; it != tree.end() && it->start < end; ++it) {
    if (it->end > start) chunks.push_back({uint64_t(it->startOffset), uint64_t(it->endOffset)});
  }
  if (chunks.empty()) return false;
  GenomeIndex::mergeChunks(chunks, 0);
  return true;
}

void IntervalTreeChrIndex::add(const ContigIndex& otherBase, const IOHandle::OffsetMap& offsetMap) {
  const auto& other = dynamic_cast<const IntervalTreeChrIndex&>(otherBase);
  if (other.count <= 0) return;
  // The open group is closed so that the other's intervals are not joined to it.
  finish();
  count += other.count;
  int64_t shift = endOffset - other.startOffset;
  auto tr = [&](int64_t x) { return GenomeIndex::translate(offsetMap, x, shift); };
  endOffset = tr(other.endOffset);
  for (Interval iv : other.tree) {
    iv.startOffset = tr(iv.startOffset);
    iv.endOffset = tr(iv.endOffset);
    insert(iv);
  }
  updateMaxEnd();
  openInterval = OpenInterval{};
  openInterval.startOffset = openInterval.endOffset = endOffset;
}

void IntervalTreeChrIndex::rebase(int32_t n, int64_t offset) {
  count -= n;
  // Intervals whose bytes end by the new start are dropped, and straddling ones are cut to begin
  // there; the walk ends at the first interval that already begins at or past it.
  for (size_t i = 0; i < tree.size() && tree[i].startOffset < offset;) {
    if (tree[i].endOffset <= offset) {
      tree.erase(tree.begin() + long(i));
    } else {
      tree[i].startOffset = offset;
      ++i;
    }
  }
  updateMaxEnd();
  startOffset = offset;
}

void IntervalTreeChrIndex::write(std::string& out) const {
  putString(out, name);
  put(out, int32_t(tree.size()));
  for (const Interval& iv : tree) {
    // Starts are stored 1-based and read subtracts one; each byte range is stored as its start
    // plus a 32-bit length.
    put(out, int32_t(iv.start + 1));
    put(out, int32_t(iv.end));
    put(out, iv.startOffset);
    put(out, int32_t(iv.endOffset - iv.startOffset));
  }
}

bool IntervalTreeChrIndex::read(IOHandle* in) {
  int32_t n;
  if (!getString(in, name) || !get(in, n) || n < 0) return false;
  tree.clear();
  // The offsets become the smallest start and largest end read; with no intervals they stay
  // INT64_MAX and 0.
  startOffset = INT64_MAX;
  endOffset = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t s, e, size;
    int64_t off;
    if (!get(in, s) || !get(in, e) || !get(in, off) || !get(in, size)) return false;
    Interval iv;
    iv.start = uint32_t(s - 1);
    iv.end = uint32_t(e);
    iv.startOffset = off;
    iv.endOffset = off + size;
    insert(iv);
    startOffset = std::min(startOffset, iv.startOffset);
    endOffset = std::max(endOffset, iv.endOffset);
  }
  updateMaxEnd();
  count = n;
  return true;
}

// ---------------------------------------------------------------------------
// LinearIndex

int32_t LinearIndex::processType() {
  // Read once per process from VCF_INDEX_TYPE: 2 selects interval trees, and any other value or
  // none selects bins.
  static const int32_t type = [] {
    const char* v = std::getenv("VCF_INDEX_TYPE");
    int t = v ? std::atoi(v) : 1;
    return t == 2 ? 2 : 1;
  }();
  return type;
}

// With wideBins the width is 128000, which optimize leaves alone; a partial index gets density 0,
// which keeps optimize from coarsening.
LinearIndex::LinearIndex(const Param& param)
    : GenomeIndex(param),
      type(processType()),
      binWidth(param.wideBins ? 128000 : 8000),
      density(param.partial ? 0.0 : 100.0) {}

GenomeIndex* LinearIndex::clone() const {
  auto* x = new LinearIndex(Param());
  x->setContigs(contigs);
  x->magic = magic;
  x->type = type;
  x->version = version;
  x->indexedFile = indexedFile;
  x->fileSize = fileSize;
  x->timestamp = timestamp;
  x->md5 = md5;
  x->flags = flags;
  x->properties = properties;
  x->binWidth = binWidth;
  x->density = density;
  // optimize may have widened a contig's bins, so the clone takes the width of the first binned
  // contig in name order.
  if (type == 1) {
    for (const auto& [name, ci] : indices) {
      if (auto* l = dynamic_cast<const LinearChrIndex*>(ci)) {
        x->binWidth = l->binWidth;
        break;
      }
    }
  }
  return x;
}

GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* name) {
  if (type == 1) return new LinearChrIndex(name, binWidth);
  return new IntervalTreeChrIndex(name);
}

bool LinearIndex::save(const char* dataPath) {
  int64_t size = -1, mtime = -1;
  // Mode "q" only probes the data file; when it cannot be opened, size and time are stored as
  // kUnknown, which load skips when checking.
  if (std::unique_ptr<IOHandle> probe{IOHandle::open(dataPath, "q")}) {
    size = probe->size();
    mtime = probe->mtime();
    probe->close();
  }
  indexedFile = dataPath;
  fileSize = size < 0 ? kUnknown : size;
  timestamp = mtime < 0 ? kUnknown : mtime * 1000;
  flags = 0;
  // Old DICT: entries are replaced by the current contig list and lengths.
  std::erase_if(properties, [](const auto& p) { return p.first.rfind("DICT:", 0) == 0; });
  for (const Contig& c : contigs) {
    properties.emplace_back(std::string("DICT:") + c.name, std::to_string(int32_t(c.length)));
  }
  for (auto& [name, ci] : indices) {
    if (ci) static_cast<ChrIndex*>(ci)->optimize(density);
  }

  std::string path = std::string(dataPath) + ".idx";
  InPlaceOutput written(path);
  std::unique_ptr<IOHandle> out{IOHandle::open(path.c_str(), "w")};
  if (!out) {
    std::fprintf(stderr, "Failed to create index file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::string header;
  put(header, magic);
  put(header, type);
  put(header, version);
  putString(header, indexedFile);
  put(header, fileSize);
  put(header, timestamp);
  putString(header, md5);
  put(header, flags);
  put(header, int32_t(properties.size()));
  for (const auto& [k, v] : properties) {
    putString(header, k);
    putString(header, v);
  }
  if (out->write(header.data(), header.size()) != int64_t(header.size())) {
    std::fprintf(stderr, "Failed to save header to index file %s: %s\n", path.c_str(), streamError(out.get()));
    out->close();
    return false;
  }
  std::string body;
  int32_t n = 0;
  // Only contigs that hold an index are counted and written, in contig-list order; operator[]
  // enters a null for a listed name that is absent from the map.
  for (const Contig& c : contigs) n += indices[c.name] ? 1 : 0;
  put(body, n);
  for (const Contig& c : contigs) {
    if (auto* ci = static_cast<ChrIndex*>(indices[c.name])) ci->write(body);
  }
  if (out->write(body.data(), body.size()) != int64_t(body.size())) {
    std::fprintf(stderr, "Failed to save indices to index file %s: %s\n", path.c_str(), streamError(out.get()));
    out->close();
    return false;
  }
  if (out->close() < 0) {
    std::fprintf(stderr, ERROR_FORMAT("Failed to close file %s: %s\n"), path.c_str(), streamError(out.get()));
    return false;
  }
  written.done();
  return true;
}

bool LinearIndex::load(const char* dataPath) {
  std::string path = std::string(dataPath) + ".idx";
  std::unique_ptr<IOHandle> in{IOHandle::open(path.c_str(), "r")};
  if (!in) {
    std::fprintf(stderr, "Failed to open index file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  IOHandle* h = in.get();
  // Any type other than 1 or 2 is rejected before the rest of the header is read.
  if (!get(h, magic) || magic != kMagic || !get(h, type) || (type != 1 && type != 2) || !get(h, version)) {
    std::fprintf(stderr, "File %s is not an index file\n", path.c_str());
    return false;
  }
  auto failHeader = [&]() {
    std::fprintf(stderr, "Failed to load header from index file %s: %s\n", path.c_str(), streamError(h));
    return false;
  };
  if (!getString(h, indexedFile) || !get(h, fileSize) || !get(h, timestamp) || !getString(h, md5) ||
      !get(h, flags)) {
    return failHeader();
  }
  properties.clear();
  if (version >= 3) {
    int32_t n;
    if (!get(h, n) || n < 0) return failHeader();
    for (int32_t i = 0; i < n; ++i) {
      std::string k, v;
      if (!getString(h, k) || !getString(h, v)) return failHeader();
      properties.emplace_back(std::move(k), std::move(v));
    }
  } else if (flags & 0x8000) {
    int32_t n;
    if (!get(h, n) || n < 0) return failHeader();
    for (int32_t i = 0; i < n; ++i) {
      std::string k;
      int32_t length;
      if (!getString(h, k) || !get(h, length)) return failHeader();
      properties.emplace_back("DICT:" + k, std::to_string(length));
    }
    version = 3;
    flags &= ~0x8000;
  }

  if (std::unique_ptr<IOHandle> probe{IOHandle::open(dataPath, "q")}) {
    int64_t size = probe->size();
    int64_t mtime = probe->mtime();
    probe->close();
    // A size differing from the recorded one fails the load; a recorded time later than the data
    // file's current time only gives a warning.
    if (size >= 0 && fileSize != kUnknown && size != fileSize) {
      std::fprintf(stderr, "File size mismatch in index header %s\n", path.c_str());
      return false;
    }
    if (mtime >= 0 && timestamp != kUnknown && timestamp > mtime * 1000) {
      std::fprintf(stderr, "Warning: outdated index file %s\n", path.c_str());
    }
  }

  for (const auto& [k, v] : properties) {
    if (k.rfind("DICT:", 0) != 0) continue;
    // Dictionary contigs not already known are listed in dictionary order without an index;
    // std::atoi gives 0 for a length that is not numeric.
    auto [it, inserted] = indices.try_emplace(k.substr(5), nullptr);
    if (inserted) {
      Contig c;
      c.name = it->first.c_str();
      c.length = uint32_t(std::atoi(v.c_str()));
      contigs.push_back(c);
    }
  }

  int32_t n;
  if (!get(h, n) || n < 0) {
    std::fprintf(stderr, "Failed to load indices from index file %s: %s\n", path.c_str(), streamError(h));
    return false;
  }
  recordCount = 0;
  for (int32_t i = 0; i < n; ++i) {
    std::unique_ptr<ChrIndex> ci;
    if (type == 1) ci = std::make_unique<LinearChrIndex>(nullptr, 0);
    else ci = std::make_unique<IntervalTreeChrIndex>(nullptr);
    if (!ci->read(h)) {
      std::fprintf(stderr, "Failed to load indices from index file %s: %s\n", path.c_str(), streamError(h));
      return false;
    }
    auto known = indices.find(ci->name);
    // A name that already holds an index is rejected here because registerContig would stop the
    // program; a dictionary-only entry is filled in.
    if (known != indices.end() && known->second) {
      std::fprintf(stderr, "Failed to load indices from index file %s: %s\n", path.c_str(),
                   "contig listed twice");
      return false;
    }
    recordCount += ci->count;
    std::string name = ci->name;
    registerContig(name, ci.release());
  }
  in->close();
  return true;
}
