/*
 * Writes and reads tabix ".tbi" indexes. While records are added, each Tabix::Index gathers its
 * contig's bins and linear windows. It can take in a later partial index of the same contig, drop
 * leading records with rebase, and merge small bins into parents before saving. Tabix::save and
 * Tabix::load write and parse the same layout through one BGZF stream: header, contig names,
 * contig blocks and trailer. With loadOnDemand, load drops each contig's bins after counting, and
 * getContigIndex re-reads them from binsOffset under the mutex. refcnt counts the users until the
 * last releaseContigIndex clears the bins again.
 */
#include "readdata/index/Tabix.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/TempRegistry.h"

namespace {

// The level ranges of the scheme, finest first: {first bin, shift}.
constexpr struct {
  // Bin number of the level's first bin; shift is log2 of the level's bin width in positions.
  uint32_t first;
  int shift;
} kLevels[] = {{4681, 14}, {585, 17}, {73, 20}, {9, 23}, {1, 26}, {0, 29}};

// Appends value's in-memory bytes to out, with no conversion.
template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// True only when exactly sizeof(T) bytes arrive; on a short read value may be partly overwritten.
template <class T>
bool get(IOHandle* in, T& value) {
  return in->read(&value, sizeof(value)) == int64_t(sizeof(value));
}

// Uses the handle's own error text when it reports one; otherwise the failure is taken to be a
// short read.
const char* streamError(IOHandle* h) {
  return h && h->errorCode() ? h->errorText() : "file truncated";
}

}  // namespace

// Tries the levels finest first on the inclusive last position e, and takes the first level whose
// bin holds both ends. Example: [16000, 17000) gives e=16999; at shift 14 the ends are 0 and 1, at
// shift 17 both are 0, so the bin is 585.
uint32_t Tabix::binOf(int64_t start, int64_t end) {
  int64_t e = end - 1;
  for (const auto& level : kLevels) {
    if ((start >> level.shift) == (e >> level.shift)) return level.first + uint32_t(start >> level.shift);
  }
  // Reached only when start and e straddle a multiple of 2^29; add gives such records no bin.
  return 0;
}

// ---------------------------------------------------------------------------
// Tabix::Index

Tabix::Index::~Index() {
  // Destroying a contig index that some getContigIndex caller still holds is reported as a caller
  // error.
  if (refcnt != 0) indexCallerError("refcnt == 0");
}

// Records must come in non-decreasing start order. Each record's bytes run from the previous
// endOffset up to offset.
void Tabix::Index::add(uint32_t start, uint32_t end, int64_t offset) {
  if (start < pos) indexCallerError("s >= pos");
  if (int64_t(end) > kMaxPosition || int64_t(start) >= kMaxPosition) {
    // Keep the record's bytes accounted for, but give it no bin: the file
    // is refused when saved.
    if (beyondLimit < 0) beyondLimit = start;
  } else {
    // Linear window (16384 positions) of the record's last position; a zero-length record uses its
    // start.
    int32_t w = int32_t((end > start ? end - 1 : start) >> 14);
    if (linear.empty()) firstWindow = int32_t(start >> 14);
    // Windows not yet present take endOffset, where this record begins. Example: firstWindow 2,
    // one entry, w 5: linear grows to 4 entries and entries 1 to 3 get this record's start.
    if (w - firstWindow >= int32_t(linear.size())) linear.resize(size_t(w - firstWindow + 1), endOffset);
    uint32_t bin = binOf(start, end > start ? end : start + 1);
    // Consecutive records in the same bin extend one chunk instead of adding chunks.
    if (lastBin == int64_t(bin)) {
      bins[bin].back().end = offset;
    } else {
      bins[bin].push_back({uint64_t(endOffset), uint64_t(offset)});
      lastBin = bin;
    }
  }
  // The next record begins where this one ends.
  endOffset = offset;
  pos = start;
  count += 1;
}

// Takes every bin, from coarsest to finest level, that overlaps the range. Only chunks ending
// after the linear offset of start's window are kept; the rest lie wholly before any record that
// can overlap start.
bool Tabix::Index::query(uint32_t start, uint32_t end, std::vector<IndexChunk>& chunks) const {
  int64_t minOffset = 0;
  if (!linear.empty()) {
    int64_t k = int64_t(start >> 14) - firstWindow;
    // A start before the first window uses linear[0]; a start past the last window uses the last
    // entry.
    k = std::clamp<int64_t>(k, 0, int64_t(linear.size()) - 1);
    minOffset = linear[size_t(k)];
  }
  // e is the inclusive last position; an empty range counts as one position.
  int64_t s = start, e = int64_t(end > start ? end : start + 1) - 1;
  for (int level = 5; level >= 0; --level) {
    uint32_t first = kLevels[level].first;
    int shift = kLevels[level].shift;
    // On each level, the overlapping bins are the consecutive keys from s's bin to e's bin.
    auto lo = bins.lower_bound(first + uint32_t(s >> shift));
    auto hi = bins.upper_bound(first + uint32_t(e >> shift));
    for (auto it = lo; it != hi; ++it) {
      for (const IndexChunk& c : it->second) {
        if (int64_t(c.end) > minOffset) chunks.push_back(c);
      }
    }
  }
  if (chunks.empty()) return false;
  GenomeIndex::mergeChunks(chunks, 0);
  return true;
}

// Appends an index of the same contig that covers later bytes. Its offsets pass through offsetMap
// and shift, which is the distance from other's startOffset to this endOffset.
void Tabix::Index::add(const ContigIndex& otherBase, const IOHandle::OffsetMap& offsetMap) {
  const auto& other = dynamic_cast<const Tabix::Index&>(otherBase);
  // An empty other changes nothing, not even endOffset.
  if (other.count <= 0) return;
  count += other.count;
  int64_t shift = endOffset - other.startOffset;
  auto tr = [&](int64_t x) { return GenomeIndex::translate(offsetMap, x, shift); };
  if (beyondLimit < 0 && other.beyondLimit >= 0) beyondLimit = other.beyondLimit;
  if (!other.linear.empty()) {
    if (linear.empty()) firstWindow = other.firstWindow;
    // n and m are one past the last window of other and of this index.
    int64_t n = int64_t(other.firstWindow) + int64_t(other.linear.size());
    int64_t m = int64_t(firstWindow) + int64_t(linear.size());
    // Only windows past our own are added. Windows before other's first take its first entry.
    // Example: m 3, other.firstWindow 5, n 7 gives j = 0, 0, 0, 1.
    for (int64_t i = m; i < n; ++i) {
      int64_t j = std::max<int64_t>(i - other.firstWindow, 0);
      linear.push_back(tr(other.linear[size_t(j)]));
    }
  }
  // Other's chunks go after ours in each bin and are not merged here.
  for (const auto& [bin, list] : other.bins) {
    if (list.empty()) continue;
    auto& mine = bins[bin];
    for (const IndexChunk& c : list) mine.push_back({uint64_t(tr(c.begin)), uint64_t(tr(c.end))});
  }
  endOffset = tr(other.endOffset);
  // lastBin becomes the highest bin number present, so a following add extends that bin's last
  // chunk if its record falls there.
  lastBin = bins.empty() ? -1 : int64_t(bins.rbegin()->first);
}

// Forgets the first n records, which end before offset: leading linear entries below offset are
// raised to it, chunks ending at or before it are dropped, and a chunk that straddles it is
// trimmed.
void Tabix::Index::rebase(int32_t n, int64_t offset) {
  count -= n;
  for (int64_t& v : linear) {
    // The loop stops at the first entry that is not below offset.
    if (v >= offset) break;
    v = offset;
  }
  for (auto& [bin, list] : bins) {
    size_t drop = 0;
    while (drop < list.size() && int64_t(list[drop].end) <= offset) ++drop;
    list.erase(list.begin(), list.begin() + long(drop));
    if (!list.empty() && int64_t(list.front().begin) < offset) list.front().begin = uint64_t(offset);
  }
  startOffset = offset;
}

// Works through levels 0 to 4; bin 0 never moves. A bin's parent is (bin-1)>>3, e.g. 4681 goes to
// 585. Finer levels go first, so a parent that grew by merging is measured on its own level next.
void Tabix::Index::compressBins(int64_t minSpan, bool compressed) {
  if (minSpan == 0 || bins.size() < 2) return;
  bool changed = false;
  for (int level = 0; level < 5; ++level) {
    uint32_t first = kLevels[level].first;
    // Leaves run from 4681 to 4681+32768-1 = 37448.
    uint32_t last = level == 0 ? 37448 : kLevels[level - 1].first - 1;
    auto it = bins.lower_bound(first);
    while (it != bins.end() && it->first <= last) {
      auto& list = it->second;
      if (list.empty()) {
        it = bins.erase(it);
        changed = true;
        continue;
      }
      // With compression, the upper bits of a virtual offset (>>16) give the compressed block
      // offset, so span counts compressed bytes.
      int64_t span = compressed ? (list.back().end >> 16) - (list.front().begin >> 16)
                                : list.back().end - list.front().begin;
      if (span < minSpan) {
        auto& parent = bins[(it->first - 1) >> 3];
        parent.insert(parent.end(), list.begin(), list.end());
        GenomeIndex::mergeChunks(parent, compressed ? 16 : 0);
        it = bins.erase(it);
        changed = true;
        continue;
      }
      ++it;
    }
  }
  if (changed) {
    for (auto& [bin, list] : bins) list.shrink_to_fit();
  }
  // A merge may have moved the last record's chunk, so the next add starts a new chunk.
  lastBin = -1;
}

// Reads nBin bins of nChunk offset pairs, then nIntv linear entries. Across all bins, startOffset
// and endOffset widen by min and max, so the caller sets them first.
bool Tabix::Index::read(IOHandle* in) {
  int32_t nBin;
  if (!get(in, nBin) || nBin < 0) return false;
  // Records the statistics bin counts; without one, the number of chunks
  // stands in (it only has to be non-zero for a contig with records).
  int64_t recorded = -1;
  for (int32_t i = 0; i < nBin; ++i) {
    uint32_t bin;
    int32_t nChunk;
    if (!get(in, bin) || !get(in, nChunk) || nChunk < 0) return false;
    // Counts come from the file: grow as entries arrive, so that a damaged
    // count ends in a short read instead of a huge allocation.
    std::vector<IndexChunk> list;
    for (int32_t k = 0; k < nChunk; ++k) {
      uint64_t b, e;
      if (!get(in, b) || !get(in, e)) return false;
      list.push_back({b, e});
    }
    // The statistics bin (record counts) is not a bin of positions: it is
    // written anew from the counts on save, so the count it holds is kept.
    if (bin > kMaxBin) {
      // The statistics bin has two chunks; the second holds the mapped and unmapped counts, and
      // recorded is their sum.
      if (bin == kMaxBin + 1 && nChunk == 2) recorded = int64_t(list[1].begin + list[1].end);
      continue;
    }
    if (!list.empty()) {
      startOffset = std::min(startOffset, int64_t(list.front().begin));
      endOffset = std::max(endOffset, int64_t(list.back().end));
      count += nChunk;
    }
    bins[bin] = std::move(list);
  }
  // The recorded total replaces the chunk tally only when the contig has chunks, capped at the
  // int32 maximum.
  if (recorded > 0 && count > 0) count = int32_t(std::min<int64_t>(recorded, std::numeric_limits<int32_t>::max()));
  int32_t nIntv;
  if (!get(in, nIntv) || nIntv < 0) return false;
  // The file's linear index begins at window 0, which matches firstWindow 0 from construction or
  // getContigIndex.
  linear.clear();
  for (int32_t k = 0; k < nIntv; ++k) {
    uint64_t x;
    if (!get(in, x)) return false;
    linear.push_back(int64_t(x));
  }
  return true;
}

void Tabix::Index::write(std::string& out) const {
  // After the bins of positions, the statistics bin that readers such as
  // `bcftools index -n` take the record count from: the contig's data
  // range, then its mapped and unmapped record counts.
  const bool statistics = count > 0;
  // The bin count includes the statistics bin when one is written.
  put(out, int32_t(bins.size() + (statistics ? 1 : 0)));
  for (const auto& [bin, list] : bins) {
    put(out, bin);
    put(out, int32_t(list.size()));
    for (const IndexChunk& c : list) {
      put(out, uint64_t(c.begin));
      put(out, uint64_t(c.end));
    }
  }
  if (statistics) {
    put(out, uint32_t(kMaxBin + 1));
    put(out, int32_t(2));
    put(out, uint64_t(startOffset));
    put(out, uint64_t(endOffset));
    // All records count as mapped; the unmapped count is 0.
    put(out, uint64_t(count));
    put(out, uint64_t(0));
  }
  // The file's linear index starts at window 0, so windows before firstWindow repeat linear[0].
  // Example: firstWindow 3 with 2 entries writes 5 values: four copies of linear[0], then
  // linear[1].
  int32_t nIntv = linear.empty() ? 0 : firstWindow + int32_t(linear.size());
  put(out, nIntv);
  for (int32_t i = 0; i < nIntv; ++i) put(out, uint64_t(linear[size_t(std::max(i - firstWindow, 0))]));
}

// ---------------------------------------------------------------------------
// Tabix

Tabix::Tabix(const Param& param) : GenomeIndex(param), minBinSpan(param.partial ? 0 : 65536) {}

Tabix::~Tabix() {
  if (indexHandle) indexHandle->close();
}

// Copies the header fields, contigs and minBinSpan under a default Param; the contig indices,
// noCoorCount and the on-demand handle are not copied.
GenomeIndex* Tabix::clone() const {
  auto* t = new Tabix(Param());
  t->setContigs(contigs);
  t->magic = magic;
  t->nRef = nRef;
  t->format = format;
  t->colSeq = colSeq;
  t->colBeg = colBeg;
  t->colEnd = colEnd;
  t->meta = meta;
  t->skip = skip;
  t->namesLength = namesLength;
  t->minBinSpan = minBinSpan;
  return t;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* name) { return new Index(name); }

void Tabix::setPreset(const std::string& name) {
  struct Preset {
    const char* name;
    int32_t format, colSeq, colBeg, colEnd, meta;
  };
  static constexpr Preset kPresets[] = {{"sam", 1, 3, 4, 4, '@'},
                                        {"vcf", 2, 1, 2, 2, '#'},
                                        {"bed", 0x10000, 1, 2, 3, '#'},
                                        {"gff", 0, 1, 4, 5, '#'}};
  // An unknown name leaves all five fields zero.
  format = colSeq = colBeg = colEnd = meta = 0;
  for (const Preset& p : kPresets) {
    if (strcasecmp(p.name, name.c_str()) == 0) {
      format = p.format;
      colSeq = p.colSeq;
      colBeg = p.colBeg;
      colEnd = p.colEnd;
      meta = p.meta;
    }
  }
}

bool Tabix::save(const char* dataPath) {
  std::string path = std::string(dataPath) + ".tbi";

  // Refuse positions the scheme cannot hold before creating anything.
  for (const Contig& c : contigs) {
    auto* ci = static_cast<Index*>(indices[c.name]);
    // Checked over all contigs before the file is created, so a refused save leaves no partial
    // .tbi.
    if (ci && ci->beyondLimit >= 0) {
      std::fprintf(stderr,
                   ERROR_FORMAT("Position %lld of contig %s is beyond the %lld positions a tabix "
                                "index can hold; index file %s not written\n"),
                   (long long)ci->beyondLimit + 1, c.name, (long long)kMaxPosition, path.c_str());
      return false;
    }
  }

  InPlaceOutput written(path);
  IOHandle* file = IOHandle::open(path.c_str(), "w");
  if (!file) {
    std::fprintf(stderr, "Failed to create tabix file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  BGZFHandle out(file, -1);

  const char* base = std::strrchr(dataPath, '/');
  std::string name = base ? base + 1 : dataPath;
  // A ".gz" suffix is stripped so that "x.vcf.gz" yields "vcf"; compressed also makes compressBins
  // measure spans in compressed bytes.
  bool compressed = GenomeIndex::hasGzExtension(name.c_str());
  if (compressed) name.resize(name.size() - 3);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  // An explicit Param format wins, then the file's extension, then "vcf".
  setPreset(!param.format.empty() ? param.format : !ext.empty() ? ext : "vcf");
  magic = int32_t(kMagic);
  skip = 0;
  nRef = 0;
  namesLength = 0;
  std::string names;
  for (const Contig& c : contigs) {
    // Contigs with no index are left out of the names and the body, and the remaining ones keep
    // the contigs order.
    if (!indices[c.name]) continue;
    ++nRef;
    names.append(c.name);
    names.push_back('\0');
  }
  namesLength = int32_t(names.size());
  for (auto& [n, ci] : indices) {
    if (ci) static_cast<Index*>(ci)->compressBins(minBinSpan, compressed);
  }

  std::string header;
  // Nine int32 values, in the order load reads them back.
  for (int32_t v : {magic, nRef, format, colSeq, colBeg, colEnd, meta, skip, namesLength}) put(header, v);
  if (out.write(header.data(), header.size()) != int64_t(header.size())) {
    std::fprintf(stderr, "Failed to save header to tabix file %s: %s\n", path.c_str(), streamError(&out));
    out.close();
    return false;
  }
  std::string body = names;
  for (const Contig& c : contigs) {
    if (auto* ci = static_cast<Index*>(indices[c.name])) ci->write(body);
  }
  if (out.write(body.data(), body.size()) != int64_t(body.size())) {
    std::fprintf(stderr, "Failed to save indices to tabix file %s: %s\n", path.c_str(), streamError(&out));
    out.close();
    return false;
  }
  std::string trailer;
  put(trailer, noCoorCount);
  if (out.write(trailer.data(), trailer.size()) != int64_t(trailer.size())) {
    std::fprintf(stderr, "Failed to save trailer to tabix file %s: %s\n", path.c_str(), streamError(&out));
    out.close();
    return false;
  }
  // Closing flushes the last block, so a failure here also fails the save.
  if (out.close() < 0) {
    std::fprintf(stderr, "Failed to write to file %s: %s\n", path.c_str(), streamError(&out));
    return false;
  }
  // Called only after every write and the close succeed.
  written.done();
  return true;
}

bool Tabix::load(const char* dataPath) {
  std::string path = std::string(dataPath) + ".tbi";
  IOHandle* file = IOHandle::open(path.c_str(), "r");
  if (!file) {
    std::fprintf(stderr, "Failed to open tabix file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  BGZFHandle in(file, -1);
  uint32_t m = 0;
  // A short read or a wrong magic number both count as not a tabix file.
  if (!get(&in, m) || m != kMagic) {
    std::fprintf(stderr, "File %s is not a tabix file\n", path.c_str());
    return false;
  }
  magic = int32_t(m);
  for (int32_t* v : {&nRef, &format, &colSeq, &colBeg, &colEnd, &meta, &skip, &namesLength}) {
    if (!get(&in, *v)) {
      std::fprintf(stderr, "Failed to load header from tabix file %s: %s\n", path.c_str(), streamError(&in));
      return false;
    }
  }
  if (param.loadOnDemand) {
    int64_t size = in.size();
    // Whole loading is used when the handle gives no size or a size of at most 16384.
    if (size < 0 || size <= 16384) param.loadOnDemand = false;
  }
  auto failIndices = [&](const char* why = nullptr) {
    std::fprintf(stderr, "Failed to load indices from tabix file %s: %s\n", path.c_str(),
                 why ? why : streamError(&in));
    return false;
  };
  if (namesLength < 0 || nRef < 0) return failIndices();
  std::string names(static_cast<size_t>(namesLength), '\0');
  if (in.read(names.data(), names.size()) != int64_t(names.size())) return failIndices();
  std::vector<Index*> order;
  size_t p = 0;
  while (p < names.size()) {
    size_t nul = names.find('\0', p);
    // Every name must end with a NUL inside the names block.
    if (nul == std::string::npos) return failIndices();
    auto known = indices.find(names.c_str() + p);
    if (known != indices.end() && known->second) return failIndices("contig listed twice");
    auto* ci = new Index(names.c_str() + p);
    // Extreme starting values let read narrow them with min and max.
    ci->startOffset = std::numeric_limits<int64_t>::max();
    ci->endOffset = 0;
    registerContig(ci->name, ci);
    order.push_back(ci);
    p = nul + 1;
  }
  if (int32_t(order.size()) != nRef) return failIndices();
  for (Index* ci : order) {
    // Current position of this contig's block, so getContigIndex can seek back to it.
    ci->binsOffset = in.seek(0, 1);
    if (!ci->read(&in)) return failIndices();
  }
  recordCount = 0;
  for (Index* ci : order) {
    recordCount += ci->count;
    if (param.loadOnDemand) {
      ci->bins.clear();
      ci->linear.clear();
      // firstWindow -1 marks the bins as not loaded; count stays for recordCount.
      ci->firstWindow = -1;
    }
  }
  uint64_t trailer;
  int64_t got = in.read(&trailer, sizeof(trailer));
  // The trailer is optional: a short read without an error keeps noCoorCount as it was.
  if (got == int64_t(sizeof(trailer))) {
    noCoorCount = trailer;
  } else if (in.errorCode()) {
    std::fprintf(stderr, "Failed to load trailer from tabix file %s: %s\n", path.c_str(), streamError(&in));
    return false;
  }
  if (param.loadOnDemand) {
    // A second handle stays open for later reloads, while in is closed.
    indexHandle.reset(in.openSibling(path.c_str(), "r"));
    indexPath = path;
  }
  in.close();
  return true;
}

GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* name) {
  auto it = indices.find(name);
  if (it == indices.end() || !it->second) return nullptr;
  auto* ci = static_cast<Index*>(it->second);
  if (!param.loadOnDemand) return ci;
  std::lock_guard<std::mutex> lock(mutex);
  // Only the first user reloads, and only while the bins are marked unloaded. count is reset
  // because read adds each bin's chunk count to it.
  if (ci->refcnt++ <= 0 && ci->firstWindow == -1) {
    bool ok = indexHandle && indexHandle->seek(ci->binsOffset, 0) >= 0;
    if (ok) {
      ci->count = 0;
      ci->firstWindow = 0;
      ok = ci->read(indexHandle.get());
    }
    if (!ok) {
      const char* why = !indexHandle ? std::strerror(EBADF) : streamError(indexHandle.get());
      throw RuntimeError(ERROR_MESSAGE("Failed to reload index for %s from file %s, %s\n", ci->name.c_str(),
                                       indexPath.c_str(), why));
    }
    // With wideBins, reloaded bins are coarsened to a minimum span of 0x40000 compressed bytes.
    if (param.wideBins) ci->compressBins(0x40000, true);
  }
  return ci;
}

void Tabix::releaseContigIndex(ContigIndex* base) {
  if (!param.loadOnDemand || !base) return;
  auto* ci = static_cast<Index*>(base);
  std::lock_guard<std::mutex> lock(mutex);
  // The last user frees the bins and marks them unloaded; without loadOnDemand the bins stay in
  // place.
  if (--ci->refcnt == 0) {
    ci->bins.clear();
    ci->linear.clear();
    ci->firstWindow = -1;
  }
}
