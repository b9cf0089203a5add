/*
 * Loads score records from the score file into one sorted table of mate information and looks
 * reads up in it. loadEvents splits each source's events into jobs of 20000 and parses them on the
 * pool when there is more than one job. It then concatenates the results, stable-sorts them by
 * position, key and name, and drops equal entries. Names are copied into 1 MiB blocks that the
 * table keeps, so entries can point into them. ScoreFileReader wraps a VCFCache and refills its
 * event list for each range.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include "algo/dedup/ScoreInfo.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/vcf/VCFCache.h"

// ---- reading back

namespace {

constexpr size_t kNameBlock = 1 << 20;

// An optional '-' and 1 to 10 digits within int32, ended by ';'.
bool parseNumber(const char*& p, int32_t& out) {
  // More than ten digits fails before value can overflow int64. The range check then rejects
  // "2147483648;" while "-2147483648;" passes. On failure, p is left mid-field.
  bool negative = *p == '-';
  if (negative) ++p;
  int64_t value = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (++digits > 10) return false;
  }
  if (digits == 0 || *p != ';') return false;
  ++p;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = int32_t(value);
  return true;
}

bool entryLess(const MateInfoByVcf::Entry& a, const MateInfoByVcf::Entry& b) {
  if (a.position != b.position) return a.position < b.position;
  if (a.key != b.key) return a.key < b.key;
  return std::strcmp(a.name, b.name) < 0;
}

struct ChunkData {
  std::vector<MateInfoByVcf::Entry> entries;
  std::vector<std::unique_ptr<char[]>> blocks;
  // Starting full makes the first name allocate the first block.
  size_t used = kNameBlock;
  const VCFCacheEvent* bad = nullptr;
  const std::string* badPath = nullptr;
};

void parseChunk(ChunkData& data, const MateInfoByVcf::Source& source, size_t begin, size_t end) {
  const auto& events = *source.events;
  for (size_t i = begin; i < end; ++i) {
    const VCFCacheEvent* ev = events[i];
    MateInfo info;
    const char* name = nullptr;
    if (!ev->hasColumn(7) || !MateInfoByVcf::parseInfo(ev->column(7), info, &name)) {
      data.bad = ev;
      data.badPath = source.path;
      return;
    }
    size_t len = std::strlen(name) + 1;
    // A name longer than a whole block could never fit, so it marks the record malformed.
    if (len > kNameBlock) {
      data.bad = ev;
      data.badPath = source.path;
      return;
    }
    if (data.used + len > kNameBlock) {
      data.blocks.emplace_back(new char[kNameBlock]);
      data.used = 0;
    }
    char* copy = data.blocks.back().get() + data.used;
    std::memcpy(copy, name, len);
    data.used += len;
    // The low key bit is 1 when the record's flags lack 0x40, while load sets it when the read has
    // 0x40. So a read finds the record, at its own position and name, whose 0x40 bit differs from
    // the read's.
    int32_t key = int32_t((scoreNameHash(name) << 1) | ((info.flags & 0x40) ? 0u : 1u));
    data.entries.push_back({ev->pos, key, copy, info});
  }
}

}  // namespace

bool MateInfoByVcf::parseInfo(const char* text, MateInfo& info, const char** name) {
  const char* p = text;
  int32_t* fields[5] = {&info.unclippedPos, &info.end, &info.score, &info.flags, &info.ordinal};
  for (int32_t* f : fields) {
    if (!parseNumber(p, *f)) return false;
  }
  *name = p;
  return true;
}

void MateInfoByVcf::clear() {
  entries_.clear();
  blocks_.clear();
}

void MateInfoByVcf::loadEvents(const std::vector<Source>& sources, thread_coop* pool) {
  clear();
  constexpr size_t kChunk = 20000;
  struct Job {
    const Source* source;
    size_t begin, end;
  };
  std::vector<Job> jobs;
  for (const Source& s : sources) {
    size_t n = s.events->size();
    for (size_t b = 0; b < n; b += kChunk) jobs.push_back({&s, b, std::min(n, b + kChunk)});
  }
  std::vector<ChunkData> chunks(jobs.size());
  if (pool && jobs.size() > 1) {
    std::vector<std::future<void>> futures;
    futures.reserve(jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j)
      futures.push_back(pool->submit([&, j] { parseChunk(chunks[j], *jobs[j].source, jobs[j].begin, jobs[j].end); }));
    // Waiting on every future before any get keeps chunks and jobs alive until all tasks finish;
    // get then rethrows a task's exception.
    for (auto& f : futures) pool->wait(f);
    for (auto& f : futures) f.get();
  } else {
    for (size_t j = 0; j < jobs.size(); ++j) parseChunk(chunks[j], *jobs[j].source, jobs[j].begin, jobs[j].end);
  }
  size_t total = 0;
  for (ChunkData& c : chunks) {
    // Chunks are checked in job order, so the first malformed record of the earliest failing job
    // is reported; pos + 1 gives a one-based position.
    if (c.bad) {
      std::string where = c.badPath ? *c.badPath : std::string("score file");
      throw RuntimeError(ERROR_MESSAGE("Dedup: malformed score info record in %s at %s:%u: %s", where.c_str(),
                                       c.bad->line, c.bad->pos + 1, c.bad->hasColumn(7) ? c.bad->column(7) : ""));
    }
    total += c.entries.size();
  }
  entries_.reserve(total);
  for (ChunkData& c : chunks) {
    entries_.insert(entries_.end(), c.entries.begin(), c.entries.end());
    // Moving the block pointers leaves the name arrays in place, so entry names stay valid.
    for (auto& b : c.blocks) blocks_.push_back(std::move(b));
  }
  // Stable, so that of two equal records the first one read stays.
  std::stable_sort(entries_.begin(), entries_.end(), entryLess);
  auto last = std::unique(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return !entryLess(a, b) && !entryLess(b, a);
  });
  entries_.erase(last, entries_.end());
}

// The probe uses the read's own name; the result is nullptr unless an entry equals the probe in
// position, key and name.
const MateInfo* MateInfoByVcf::load(const Read& read) const {
  Entry probe{uint32_t(read.pos), int32_t((scoreNameHash(read.name) << 1) | ((read.flag & 0x40) ? 1u : 0u)),
              read.name, {}};
  auto it = std::lower_bound(entries_.begin(), entries_.end(), probe, entryLess);
  if (it == entries_.end() || entryLess(probe, *it)) return nullptr;
  return &it->info;
}

ScoreFileReader::ScoreFileReader(const std::string& path) : path_(path), cache_(new VCFCache(path.c_str())) {}
// Each copy gets a VCFCache of its own, copy-constructed from the other's.
ScoreFileReader::ScoreFileReader(const ScoreFileReader& other)
    : path_(other.path_), cache_(new VCFCache(*other.cache_)) {}
ScoreFileReader::~ScoreFileReader() = default;
void ScoreFileReader::setContig(const char* name) { cache_->setContig(name); }
void ScoreFileReader::load(uint32_t start, uint32_t end) {
  events_.clear();
  cache_->load(start, end);
  cache_->get(start, end, events_);
}
