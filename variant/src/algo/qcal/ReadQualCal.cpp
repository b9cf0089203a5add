/*
 * Reads a recalibration table report back into per-read-group maps of cells, turns them into flat
 * lookup tables, and applies those tables to the qualities of reads. parseTable walks the tables
 * in a fixed order and sends each row to the parser for its table. Once the map of read-group
 * indexes is filled, buildTables (from load, or from prepare when deferred) builds one table per
 * read group and event, then points every quality value at a block of cells in buildRows, and then
 * frees the parsed maps. recalibrate works out cycle slots and low-quality tails, then runs one of
 * sixteen template instances of a single pass. writePlotRows sums the parsed maps, so it has rows
 * to write only while they are still held, as in a raw object.
 */
#include "algo/qcal/ReadQualCal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <utility>

#include "base/coop.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/IOHandle.h"
#include "readdata/read/Read.h"

namespace {

// Size of every line buffer; readTableLine refuses a line that reaches it, so each returned line
// also fits in the row parsers' local copies.
constexpr int32_t kLineBuffer = 4096;

int32_t parseEventType(const std::string& text) {
  if (text == "M") return kEventMismatch;
  if (text == "I") return kEventInsertion;
  if (text == "D") return kEventDeletion;
  std::fprintf(stderr, "Error: invalid operation %s\n", text.c_str());
  return 3;
}

// Whole-field numbers: a table whose counts or qualities do not parse is
// damaged, and reading them as 0 would recalibrate from invented counts.
bool wholeLong(const char* text, long long& out) {
  // The text counts only when all of it is consumed with no range error: "12a" stops at 'a' and ""
  // leaves end at text. errno is cleared first because strtoll sets it only on error.
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == 0 && errno == 0;
}
bool wholeDouble(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  // strtod accepts "inf" and "nan", so a non-finite value is refused here.
  return end != text && *end == 0 && errno == 0 && std::isfinite(out);
}

// Prints only; callers pair it with their failure value through the comma operator.
void badNumber(const char* text, const char* line) {
  std::fprintf(stderr, "Error: invalid number %s in this line: %s\n", text, line);
}

// Fills a cell from reported quality, observations and errors texts.
bool setCell(QCalDataUnit& cell, const char* reported, const char* observations, const char* errors,
             const char* line) {
  // All three texts are checked before the cell is touched, but the caller's map lookup has
  // already created the cell. Fractional error counts are kept as integers in units of
  // 1/kErrorScale, rounded to the nearest.
  double rep, err;
  long long obs;
  if (!wholeDouble(reported, rep)) return badNumber(reported, line), false;
  if (!wholeLong(observations, obs) || obs < 0) return badNumber(observations, line), false;
  if (!wholeDouble(errors, err) || err < 0) return badNumber(errors, line), false;
  cell.reported = rep;
  cell.empirical = -1.0;
  cell.observations = obs;
  cell.errors = uint64_t(std::nearbyint(err * kErrorScale));
  return true;
}

// Splits a copy so that `line` stays whole for the error message. The copy buffer must hold
// kLineBuffer bytes, and the row must have exactly `pieces` tab fields.
bool splitRow(char* line, char* copy, size_t pieces, std::vector<char*>& out) {
  std::strcpy(copy, line);
  out.clear();
  splitInPlace(copy, "\t", out);
  if (out.size() != pieces) {
    std::fprintf(stderr, "Error: there should be %zu tokens in this line: %s\n", pieces, line);
    return false;
  }
  return true;
}

}  // namespace

// Only stores the path; nothing is read until load.
ReadQualCal::ReadQualCal(std::string tablePath, bool raw) : path(std::move(tablePath)), raw(raw) {}

// The levels take effect in buildTables, so this must come before the build: before load when the
// build is not deferred, otherwise before prepare. An empty list only warns, and
// applyStaticQuantization then leaves the map alone.
void ReadQualCal::setQuantizationLevels(const std::vector<int>& l) {
  levels = l;
  staticQuantization = true;
  if (levels.empty()) std::fprintf(stderr, "Warning: the static quantization level is 0!\n");
}

// A raw object stops after parsing. Without defer the tables are built here, with no pool unless
// prepare ran first.
void ReadQualCal::load(bool deferBuild) {
  defer = deferBuild;
  if (!parseTable(path, ":", raw))
    throw InvalidArgument(ERROR_MESSAGE("QualCal failed to load table file %s", path.c_str()));
  if (!raw && !defer) buildTables();
}

// The pool is kept for buildTables. defer is cleared once the build is done, and built_ also stops
// a second build.
void ReadQualCal::prepare(thread_coop* pool) {
  pool_ = pool;
  if (!raw && defer) {
    buildTables();
    defer = false;
  }
}

// With a platform, platforms_ is first widened to one slot per read group, set to -1. An unknown
// id or an unknown platform gives -1 and leaves the slot as it is. recalibrate skips a read group
// whose slot is below 0, so only groups registered here with a known platform are ever
// recalibrated.
int32_t ReadQualCal::getReadGroupIndex(const char* id, const char* platform) {
  if (platform && platforms_.size() < readGroupIndex.size()) platforms_.assign(readGroupIndex.size(), -1);
  auto it = readGroupIndex.find(id);
  if (it == readGroupIndex.end()) return -1;
  if (!platform) return it->second;
  int32_t p = platformIndexOf(platform);
  if (p < 0) return -1;
  platforms_[size_t(it->second)] = p;
  return it->second;
}

// ------------------------------------------------------------ reading

char* ReadQualCal::readTableLine(IOHandle* handle, char* buffer) {
  // A read that fills the limit is refused, even when it ends in the newline. The newline is
  // stripped, a last line without one is kept whole, and end of file or a failed read (n <= 0)
  // gives null.
  int64_t n = handle->read_until(buffer, kLineBuffer - 1, '\n');
  if (n <= 0) return nullptr;
  if (n >= kLineBuffer - 1) throw RuntimeError(ERROR_FORMAT("Recal table line is too long\n"));
  if (buffer[n - 1] == '\n') --n;
  buffer[n] = 0;
  return buffer;
}

// The first line's third field, split at `separator`, is the table count; with "a:b:5", five
// tables are read. Each table has a header giving columns (field 2) and rows (field 3), a line
// naming the table (field 2), a line that is read but not examined, its rows, and one closing
// line. The tables must follow the order of kNames, so RecalTable0, which registers read groups,
// comes before the tables that need them.
bool ReadQualCal::parseTable(const std::string& tablePath, const std::string& separator, bool rawMode) {
  std::unique_ptr<IOHandle> handle(IOHandle::open(tablePath.c_str(), "r"));
  if (!handle) {
    std::fprintf(stderr, ERROR_FORMAT("Failed to open file %s: %s\n"), tablePath.c_str(), std::strerror(errno));
    return false;
  }
  char buffer[kLineBuffer];
  auto failedRead = [&]() {
    std::fprintf(stderr, "Error: failed to read table file %s\n", tablePath.c_str());
    return false;
  };
  char* line = readTableLine(handle.get(), buffer);
  if (!line) return failedRead();
  std::vector<std::string> pieces;
  splitAtSeparator(line, separator, pieces);
  if (pieces.size() < 3) {
    std::fprintf(stderr, "Error: wrong format for quality table\n");
    return false;
  }
  // A count that is not a number gives 0, and the file then loads with no tables.
  int tables = std::atoi(pieces[2].c_str());
  static const char* const kNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
  static const int kColumns[5] = {2, 3, 6, 6, 8};
  for (int t = 0; t < tables; ++t) {
    if (!(line = readTableLine(handle.get(), buffer))) return failedRead();
    pieces.clear();
    splitAtSeparator(line, separator, pieces);
    if (pieces.size() < 4) {
      std::fprintf(stderr, "Error: wrong format for quality table\n");
      return false;
    }
    int columns = std::atoi(pieces[2].c_str());
    int rows = std::atoi(pieces[3].c_str());
    // The quantization map is sized from its row count: one row per
    // quality value, so more than 256 rows is a damaged table.
    if (rows < 0 || (t == 1 && rows > 256)) {
      std::fprintf(stderr, "Error: wrong format for quality table\n");
      return false;
    }
    if (!(line = readTableLine(handle.get(), buffer))) return failedRead();
    pieces.clear();
    splitAtSeparator(line, separator, pieces);
    if (pieces.size() < 3) {
      std::fprintf(stderr, "Error: wrong format for quality table\n");
      return false;
    }
    std::string name = pieces[2];
    if (t < 5 && name != kNames[t]) {
      std::fprintf(stderr, "Error: expecting %d-th table %s but got %s\n", t, kNames[t], name.c_str());
      return false;
    }
    // The line after the name line is read but its contents are ignored.
    if (!readTableLine(handle.get(), buffer)) return failedRead();
    // The name was already checked for t < 5, so this is reached only for a sixth or later table.
    if (t >= 5) {
      std::fprintf(stderr, "Error: unsupported table %s\n", name.c_str());
      return false;
    }
    if (columns != kColumns[t]) {
      std::fprintf(stderr, "Error: there should be %d columns but got %d in this table: %s\n", kColumns[t], columns,
                   name.c_str());
      return false;
    }
    if (t == 1) {
      // Quantized rows index the map by quality, so a quality at or above the row count is skipped
      // in parseQuantizedRow.
      quantizationMap.assign(size_t(rows), 0);
      quantizationCounts.assign(size_t(rows), 0);
    }
    for (int r = 0; r < rows; ++r) {
      if (!(line = readTableLine(handle.get(), buffer))) {
        std::fprintf(stderr, "Error: table file terminates prematurely: %s\n", tablePath.c_str());
        return false;
      }
      bool ok = t == 0   ? args.parseArgumentRow(line)
                : t == 1 ? parseQuantizedRow(line)
                : t == 2 ? parseRecalTable0Row(line)
                : t == 3 ? parseRecalTable1Row(line)
                         : parseRecalTable2Row(line);
      if (!ok) return false;
    }
    // The closing line of each table must exist; a file that ends straight after its last row
    // fails.
    if (!readTableLine(handle.get(), buffer)) return failedRead();
  }
  // Indexes follow the iteration order of the unordered readGroupCells, and only groups with a
  // RecalTable0 row get one. A raw object indexes nothing, so getReadGroupIndex finds no group.
  if (!rawMode) {
    int32_t i = 0;
    for (const auto& [name, cells] : readGroupCells) readGroupIndex[name] = i++;
  }
  return true;
}

// Fields are quality, count and level. The level is truncated to one byte, and a negative quality
// is refused.
bool ReadQualCal::parseQuantizedRow(char* line) {
  std::vector<std::string> p;
  splitAtSeparator(line, "\t", p);
  if (p.size() != 3) {
    std::fprintf(stderr, "Error: there should be 3 tokens in this line: %s\n", line);
    return false;
  }
  long long q, count, level;
  if (!wholeLong(p[0].c_str(), q) || q < 0) return badNumber(p[0].c_str(), line), false;
  if (!wholeLong(p[1].c_str(), count)) return badNumber(p[1].c_str(), line), false;
  if (!wholeLong(p[2].c_str(), level)) return badNumber(p[2].c_str(), line), false;
  // An out-of-range quality prints an error, yet returns true so that loading goes on without that
  // row.
  if (q >= (long long)quantizationMap.size()) {
    std::fprintf(stderr, "Error: the quantization level %lld exceeds the maximum %zu in this line: %s\n", q,
                 quantizationMap.size(), line);
    return true;
  }
  quantizationMap[size_t(q)] = uint8_t(level);
  quantizationCounts[size_t(q)] = count;
  return true;
}

// Fields: read group, event at 1, reported at 3, observations at 4, errors at 5.
bool ReadQualCal::parseRecalTable0Row(char* line) {
  char copy[kLineBuffer];
  std::vector<char*> p;
  if (!splitRow(line, copy, 6, p)) return false;
  int32_t event = parseEventType(p[1]);
  if (event == 3) return false;
  if (!setCell(readGroupCells[p[0]][event], p[3], p[4], p[5], line)) return false;
  // The empty quality range registered here is what readQualityColumn requires before RecalTable1
  // and RecalTable2 rows of this group are accepted.
  if (!qualityRanges.count(p[0])) qualityRanges[p[0]] = {};
  return true;
}

// The quality column shared by the quality and covariate tables: -1 refused
// (message printed), 0 a score above the table's range (skipped with a
// warning), 1 read, with the read group's quality range widened to it.
int32_t ReadQualCal::readQualityColumn(const char* readGroup, char* text, int32_t event, const char* line,
                                       long long& q) {
  // Indel qualities are shifted by kIndelQualityOffset, the same shift buildReadGroupTable adds to
  // indel outputs and writePlotRows removes. The result must fit both maximum_quality and one
  // byte, so a mismatch score of 300 is skipped.
  if (!wholeLong(text, q) || q < 0) return badNumber(text, line), -1;
  if (event != kEventMismatch) q += kIndelQualityOffset;
  if (q > args.maximum_quality || q > 255) {
    std::fprintf(stderr, "Warning: skip this large score %s in this line: %s\n", text, line);
    return 0;
  }
  auto range = qualityRanges.find(readGroup);
  if (range == qualityRanges.end()) {
    std::fprintf(stderr, "Error: read group %s has no RecalTable0 row in this line: %s\n", readGroup, line);
    return -1;
  }
  // Each accepted score widens the group's [lowest, highest] for this event, which later sets how
  // many quality blocks the table holds.
  DimensionIndex& d = range->second[size_t(event)];
  d.highest = std::max<uint8_t>(d.highest, uint8_t(q));
  d.lowest = std::min<uint8_t>(d.lowest, uint8_t(q));
  return 1;
}

// Fields: read group, quality, event at 2, observations at 4, errors at 5. The reported value is
// the quality text itself, before any shift, and column 3 is not read.
bool ReadQualCal::parseRecalTable1Row(char* line) {
  char copy[kLineBuffer];
  std::vector<char*> p;
  if (!splitRow(line, copy, 6, p)) return false;
  int32_t event = parseEventType(p[2]);
  if (event == 3) return false;
  long long q;
  // ok == 0, a skipped large score, keeps loading (true); ok == -1 fails the load.
  if (int32_t ok = readQualityColumn(p[0], p[1], event, line, q); ok <= 0) return ok == 0;
  return setCell(qualityCells[p[0]][event][int32_t(q)], p[1], p[4], p[5], line);
}

// Fields: read group, quality, covariate value, covariate name, event at 4, observations at 6,
// errors at 7. A covariate name other than Cycle or Context stays aimed at the cycle map and is
// stored without either check.
bool ReadQualCal::parseRecalTable2Row(char* line) {
  char copy[kLineBuffer];
  std::vector<char*> p;
  if (!splitRow(line, copy, 8, p)) return false;
  int32_t event = parseEventType(p[4]);
  if (event == 3) return false;
  long long q;
  if (int32_t ok = readQualityColumn(p[0], p[1], event, line, q); ok <= 0) return ok == 0;
  CovariateMap* target = &cycleCells[p[0]];
  if (std::strcmp(p[3], "Cycle") == 0) {
    long long v;
    if (!wholeLong(p[2], v)) return badNumber(p[2], line), false;
    // A cycle of too great a magnitude is skipped with a warning but still returns true. The
    // group's cycle map was already created at the line before.
    if (std::llabs(v) > args.maximum_cycle_value) {
      std::fprintf(stderr, "Warning: skip this large cycle %lld in this line: %s\n", v, line);
      return true;
    }
    // The cast is safe from overflow because the bound was checked just above. These bounds are
    // shared by all read groups and set the number of cycle slots.
    minCycle = std::min(minCycle, int32_t(v));
    maxCycle = std::max(maxCycle, int32_t(v));
  } else if (std::strcmp(p[3], "Context") == 0) {
    int32_t k = event == kEventMismatch ? args.mismatches_context_size : args.indels_context_size;
    // The context must be exactly as long as the event's context size.
    bool valid = int32_t(std::strlen(p[2])) == k;
    // A letter other than A, C, G, T has no context slot.
    for (const char* c = p[2]; valid && *c; ++c) valid = kBaseIndex[uint8_t(*c)] < 4;
    if (!valid) {
      std::fprintf(stderr, "Error: length of context %s does not meet the requirement in this line: %s\n", p[2],
                   line);
      return false;
    }
    target = &contextCells[p[0]];
  }
  // Cells are keyed by event, shifted quality and the covariate text as written.
  return setCell((*target)[event][int32_t(q)][p[2]], p[1], p[6], p[7], line);
}

// ------------------------------------------------------------ building

void ReadQualCal::applyStaticQuantization() {
  // Remaps each quantizationMap value through m, a table over qualities 0..253 that starts as the
  // identity. With one level, values of 6 and above become that level and lower values stay.
  std::sort(levels.begin(), levels.end());
  if (levels.empty()) return;
  // A level above the table's maximum would wrap around in a one-byte map.
  const int32_t top = args.maximum_quality;
  if (levels.size() == 1) {
    for (uint8_t& v : quantizationMap)
      if (v >= 6) v = uint8_t(std::min(levels[0], top));
    return;
  }
  // With several levels, rounding down sends [6, levels[0]) to 6 and [levels[i], levels[i+1]) to
  // levels[i]; levels {10,20,30} send 15 to 10, 25 to 20 and 4 to 4.
  std::vector<int32_t> m(254);
  for (int32_t q = 0; q < 254; ++q) m[size_t(q)] = q;
  auto fill = [&](int32_t from, int32_t to, int32_t value) {  // [from, to)
    for (int32_t q = std::max(0, from); q < std::min(to, 254); ++q) m[size_t(q)] = value;
  };
  auto accuracy = [](double q) { return 1.0 - std::pow(10.0, q / -10.0); };
  if (roundingDown) {
    fill(6, levels[0], 6);
    for (size_t i = 0; i + 1 < levels.size(); ++i) fill(levels[i], levels[i + 1], levels[i]);
  } else {
    int32_t prev = 6;
    // Otherwise each quality goes to whichever neighbouring level is nearer in accuracy, 1 -
    // 10^(-q/10). Between 10 and 20, q=12 (0.9369) goes to 10 and q=13 (0.9499) goes to 20. The
    // starting value is the accuracy of 6.
    double aPrev = 1.0 - std::pow(10.0, -0.6);
    for (int level : levels) {
      double aLevel = accuracy(level);
      for (int32_t q = std::max(prev, 0); q < std::min(level, 254); ++q) {
        double a = accuracy(q);
        m[size_t(q)] = (a - aPrev) > (aLevel - a) ? level : prev;
      }
      prev = level;
      aPrev = aLevel;
    }
  }
  // Qualities at or above the highest level take that level.
  if (levels.back() <= 253) fill(levels.back(), 254, levels.back());
  for (uint8_t& v : quantizationMap) v = uint8_t(std::min(m[v], top));
}

// Runs once. A zero quantization_from_table replaces the parsed map with the identity over
// 0..maximum_quality. Tables sit at index*3+event, and each build task writes only its own slots
// of tables_ and ranges_.
void ReadQualCal::buildTables() {
  if (built_) return;
  built_ = true;
  if (args.quantization_from_table == 0) {
    quantizationMap.resize(size_t(args.maximum_quality) + 1);
    for (size_t q = 0; q < quantizationMap.size(); ++q) quantizationMap[q] = uint8_t(q);
    quantizationCounts.assign(quantizationMap.size(), 0);
  }
  if (staticQuantization) applyStaticQuantization();
  if (discreteRows_.empty()) discreteRows_ = buildDiscreteCycleTable(args.maximum_cycle_value, minCycle, maxCycle);
  const size_t groups = readGroupIndex.size();
  tables_.assign(groups * 3, {});
  ranges_.assign(groups, {});
  if (platforms_.size() < groups) platforms_.resize(groups, -1);
  if (!pool_) {
    for (const auto& [name, index] : readGroupIndex) buildReadGroupTable(name, index);
  } else {
    std::vector<std::future<void>> futures;
    for (const auto& [name, index] : readGroupIndex) {
      // Names are taken by pointer, which is stable because std::map nodes do not move and
      // readGroupIndex is not changed during the build.
      const std::string* n = &name;
      int32_t i = index;
      futures.push_back(pool_->submit([this, n, i] { buildReadGroupTable(*n, i); }));
    }
    for (auto& f : futures) {
      pool_->serve(0);
      f.wait();
    }
    // get rethrows any exception a task raised, only after every task has finished.
    for (auto& f : futures) f.get();
  }
  buildRows();
  // The parsed maps are freed, so writePlotRows on a built object writes no rows. qualityRanges
  // and readGroupIndex are kept.
  readGroupCells.clear();
  qualityCells.clear();
  contextCells.clear();
  cycleCells.clear();
}

// Each quality value of a read group and event gets the block of cells
// (cycle slot by context) its bases read, so that applying costs one load
// a base and no comparison: qualities inside the table's range read their
// own block, qualities below the minimum a block that gives them back
// unchanged, and the rest a block of the table's fallback value.  Blocks of
// one value are shared between read groups and events.
void ReadQualCal::buildRows() {
  // A block holds (4^k + 1) contexts times ny cycle slots; with k=2 and ny=10 that is 17*10 = 170
  // bytes. Constant blocks are cached per value and size, and their data stays put as more entries
  // are added because map nodes do not move.
  const int32_t ny = cycleSlots();
  rows_.assign(tables_.size(), {});
  auto constantBlock = [&](uint8_t value, size_t size) {
    std::vector<uint8_t>& block = constantBlocks_[{value, size}];
    if (block.empty()) block.assign(size, value);
    return block.data();
  };
  for (size_t i = 0; i < tables_.size(); ++i) {
    const std::vector<uint8_t>& table = tables_[i];
    // A read group or event with no table keeps null rows; recalibrate tests the table for
    // emptiness before using them.
    if (table.empty()) continue;
    const int32_t event = int32_t(i % 3);
    const DimensionIndex range = ranges_[i / 3][size_t(event)];
    const int32_t k = event == kEventMismatch ? args.mismatches_context_size : args.indels_context_size;
    const size_t block = size_t((1 << (2 * k)) + 1) * size_t(ny);
    for (int32_t q = 0; q < 256; ++q) {
      const uint8_t*& row = rows_[i][size_t(q)];
      // Below minimum_quality, every event's row is a block that returns its own quality value, so
      // those bases come out unchanged.
      if (q < args.minimum_quality) row = constantBlock(uint8_t(q), block);
      else if (range.lowest <= range.highest && range.lowest <= q && q <= range.highest)
        row = table.data() + 1 + size_t(q - range.lowest) * block;
      else row = constantBlock(table[0], block);
    }
  }
}

// Layout: byte 0 is the fallback, followed by blocks for qualities lo upward, each block laid out
// cycle slot by context. Each layer overwrites the one before: the read-group estimate fills
// everything, then each quality's estimate fills its block, then context cells, then cycle cells.
void ReadQualCal::buildReadGroupTable(const std::string& name, int32_t index) {
  auto rgIt = readGroupCells.find(name);
  if (rgIt == readGroupCells.end() || rgIt->second.empty()) return;
  const int32_t maxQ = args.maximum_quality;
  const int32_t ny = cycleSlots();
  // Tasks of other read groups read the same maps: look up, never insert.
  auto rangeIt = qualityRanges.find(name);
  if (rangeIt == qualityRanges.end()) return;
  const std::array<DimensionIndex, 3>& ranges = rangeIt->second;
  ranges_[size_t(index)] = ranges;
  for (auto& [event, rgCell] : rgIt->second) {
    const int32_t lo = ranges[size_t(event)].lowest, hi = ranges[size_t(event)].highest;
    const int32_t k = event == kEventMismatch ? args.mismatches_context_size : args.indels_context_size;
    const int32_t nc = (1 << (2 * k)) + 1;
    const size_t block = size_t(nc) * size_t(ny);
    const int32_t offset = event == kEventMismatch ? 0 : kIndelQualityOffset;
    std::vector<uint8_t>& table = tables_[size_t(index) * 3 + size_t(event)];
    // A group with no quality rows for this event (hi < lo) gets only the fallback byte.
    table.assign(hi < lo ? 1 : 1 + block * size_t(hi - lo + 2), 0);
    auto out = [&](double x) {
      double r = std::round(x);
      // Rounds, clamps to [1, maxQ], quantizes and adds the event's offset. 27.6 goes through
      // entry 28 of the map, while 0.3 or NaN becomes 1.
      int32_t v = !(r >= 1) ? 1 : r > maxQ ? maxQ : int32_t(r);
      return uint8_t(quantizationMap[size_t(v)] + offset);
    };
    // A positive quality_prior replaces the group's reported quality as the prior for mismatches.
    double reported = event == kEventMismatch && args.quality_prior > 0 ? args.quality_prior : rgCell.reported;
    double e = rgCell.empiricalQuality(maxQ, reported);
    const double base = (e - reported) + reported;
    std::fill(table.begin(), table.end(), out(base));
    if (hi < lo) continue;
    // Cycle before context: neighbouring bases of a read have neighbouring
    // cycles, so a read's lookups stay within a few cache lines.
    auto cellAt = [&](int32_t q, int32_t c, int32_t y) -> uint8_t& {
      return table[1 + size_t(q - lo) * block + size_t(y) * size_t(nc) + size_t(c)];
    };

    std::map<int32_t, QCalDataUnit>* qualities = nullptr;
    if (auto qi = qualityCells.find(name); qi != qualityCells.end()) {
      auto ev = qi->second.find(event);
      if (ev != qi->second.end()) qualities = &ev->second;
    }
    if (qualities) {
      for (auto& [q, cell] : *qualities) {
        double eq = cell.empiricalQuality(maxQ, base);
        std::fill_n(table.begin() + long(1 + size_t(q - lo) * block), block, out((eq - base) + base));
      }
    }
    // The prior for context and cycle deltas is the quality cell's empirical field when the
    // quality has a cell, otherwise the read-group estimate.
    auto priorOf = [&](int32_t q) {
      if (qualities) {
        auto it = qualities->find(q);
        if (it != qualities->end()) return it->second.empirical;
      }
      return base;
    };
    // Context deltas per quality, remembered for the cycle pass.
    std::map<int32_t, std::vector<std::pair<bool, double>>> deltas;
    if (auto ci = contextCells.find(name); ci != contextCells.end()) {
      if (auto ev = ci->second.find(event); ev != ci->second.end()) {
        for (auto& [q, texts] : ev->second) {
          double g = priorOf(q);
          auto& d = deltas[q];
          d.assign(size_t(nc), {false, 0.0});
          for (auto& [text, cell] : texts) {
            int32_t c = 0;
            // The newest base (last letter) in the lowest bits, as the
            // applying pass keys contexts.
            for (size_t i = 0; i < text.size(); ++i) c = (c << 2) | kBaseIndex[uint8_t(text[i])];
            double delta = cell.empiricalQuality(maxQ, g) - g;
            d[size_t(c)] = {true, delta};
            // A context with no cycle row keeps this value in every cycle slot.
            for (int32_t y = 0; y < ny; ++y) cellAt(q, c, y) = out(delta + g);
          }
        }
      }
    }
    if (auto yi = cycleCells.find(name); yi != cycleCells.end()) {
      if (auto ev = yi->second.find(event); ev != yi->second.end()) {
        for (auto& [q, texts] : ev->second) {
          double u = priorOf(q);
          auto d = deltas.find(q);
          for (auto& [text, cell] : texts) {
            int32_t v = std::atoi(text.c_str());
            // Cycle text outside the shared bounds falls into the last slot, the one recalibrate
            // uses for positions outside the range.
            int32_t y = minCycle <= v && v <= maxCycle ? v - minCycle : ny - 1;
            double dy = cell.empiricalQuality(maxQ, u) - u;
            for (int32_t c = 0; c < nc; ++c) {
              bool has = d != deltas.end() && d->second[size_t(c)].first;
              // The cycle pass overwrites every context of its slot, adding the cycle delta to the
              // context delta when that context had a row, or to the prior alone.
              cellAt(q, c, y) = has ? out((d->second[size_t(c)].second + u) + dy) : out(u + dy);
            }
          }
        }
      }
    }
  }
}

// ------------------------------------------------------------ applying

namespace {

// Base codes (kBaseIndex) of the 4-bit codes of a packed sequence, as read
// and as their complement, so that contexts need no decoded bases.
struct PackedBaseIndex {
  // Indexed by the 4-bit BAM code: forward gives the letter's base index, and reverse gives the
  // index of its complement.
  int8_t forward[16];
  int8_t reverse[16];
  PackedBaseIndex() {
    for (int c = 0; c < 16; ++c) {
      const auto letter = static_cast<uint8_t>(kBaseLetters[c]);
      forward[c] = kBaseIndex[letter];
      reverse[c] = kBaseIndex[kComplementBase[letter]];
    }
  }
};
const PackedBaseIndex kPackedBaseIndex;

// Even positions are the high nibble and odd ones the low nibble: i=0 shifts by 4 in byte 0, and
// i=3 shifts by 0 in byte 1.
inline int32_t packedCode(const uint8_t* packed, int32_t i) { return (packed[i >> 1] >> ((~i & 1) << 2)) & 0xF; }

// What one read's pass needs.  A base's cell in the block of its quality
// is its cycle slot times the number of contexts plus its context.
struct ReadPass {
  const uint8_t* packed;
  int32_t length, first, last;  // bases first..last lie between the low-quality tails
  // km and ki are the context lengths for mismatches and indels.
  int32_t km, ki;                // context lengths
  const int32_t* cycles;         // mismatch cycle slots
  const int32_t* indelCells;     // indel cycle slots times the contexts
  const uint8_t* const* rows[3];  // per event: a quality's block
  uint8_t* quals;
  char* bi;
  char* bd;
};

// One pass in the direction of sequencing.  The context key holds the last
// bases read, the newest in the lowest bits, so that a context of k bases
// is the key's low 2k bits; a base other than ACGT starts the count again,
// and a base with fewer than k counted bases behind it has no context (the
// last cell of its slot).  The low-quality tails have no context at all and
// start no count: they lie before the first base counted and after the last.
template <bool Reverse, bool Mismatch, bool Insertion, bool Deletion>
void recalibratePass(const ReadPass& p) {
  constexpr bool Indel = Insertion || Deletion;
  const uint8_t* const packed = p.packed;
  const int32_t km = p.km, ki = p.ki;
  const int8_t* const letter = Reverse ? kPackedBaseIndex.reverse : kPackedBaseIndex.forward;
  const uint32_t noneM = 1u << (2 * km), noneI = 1u << (2 * ki);
  const uint32_t maskM = noneM - 1, maskI = noneI - 1;
  const int32_t ncM = int32_t(noneM) + 1;
  const int32_t* const cycles = p.cycles;
  const int32_t* const indelCells = p.indelCells;
  const uint8_t* const* const rowsM = p.rows[0];
  const uint8_t* const* const rowsI = p.rows[1];
  const uint8_t* const* const rowsD = p.rows[2];
  uint8_t* const quals = p.quals;
  char* const bi = p.bi;
  char* const bd = p.bd;
  auto base = [&](int32_t x, uint32_t contextM, uint32_t contextI) {
    if (Mismatch) quals[x] = rowsM[quals[x]][contextM + uint32_t(cycles[x] * ncM)];
    if (Indel) {
      const uint32_t cell = contextI + uint32_t(indelCells[x]);
      if (Insertion) bi[x] = char(rowsI[uint8_t(bi[x])][cell]);
      if (Deletion) bd[x] = char(rowsD[uint8_t(bd[x])][cell]);
    }
  };
  // first may equal length when every base lies in a tail, which is why x is also checked against
  // length.
  for (int32_t x = 0; x < p.first && x < p.length; ++x) base(x, noneM, noneI);
  // max(..., 0) covers last == -1.
  for (int32_t x = std::max(p.last + 1, 0); x < p.length; ++x) base(x, noneM, noneI);
  if (p.first > p.last) return;
  uint32_t key = 0;
  int32_t run = 0;
  const int32_t from = Reverse ? p.last : p.first, to = Reverse ? p.first - 1 : p.last + 1;
  // A reverse read is walked from its last base down using complement codes, so contexts follow
  // the direction of sequencing.
  for (int32_t x = from; x != to; x += Reverse ? -1 : 1) {
    const int32_t b = letter[packedCode(packed, x)];
    key = (key << 2) | uint32_t(b & 3);
    // A code above 3 leaves stray bits in the key, but resetting run keeps them unused until k
    // valid bases follow. With km=2, the bases A C N G T give runs 1,2,0,1,2, so only C and T get
    // a context.
    run = b <= 3 ? run + 1 : 0;
    base(x, run >= km ? key & maskM : noneM, run >= ki ? key & maskI : noneI);
  }
}

// One instance of the pass for each strand and set of events, chosen by
// the bits reverse 8, mismatch 4, insertion 2, deletion 1.
template <size_t Bits>
void passFor(const ReadPass& p) {
  recalibratePass<(Bits & 8) != 0, (Bits & 4) != 0, (Bits & 2) != 0, (Bits & 1) != 0>(p);
}
// Builds the sixteen function pointers in Bits order, so an index made of those bits picks its
// instance.
template <size_t... Bits>
constexpr std::array<void (*)(const ReadPass&), sizeof...(Bits)> passTable(std::index_sequence<Bits...>) {
  return {&passFor<Bits>...};
}
constexpr auto kPasses = passTable(std::make_index_sequence<16>{});

}  // namespace

void ReadQualCal::recalibrate(const Read& read, const uint8_t* packed, uint8_t* quals, char* bi, char* bd,
                              const QualCalReadGroupEntry& entry) const {
  // Reads with no read group, an entry index out of range, an unknown platform or no bases are
  // left untouched.
  if (!read.readGroup || entry.readGroup < 0 || size_t(entry.readGroup) >= platforms_.size()) return;
  const int32_t r = entry.readGroup;
  const int32_t platform = platforms_[size_t(r)];
  if (platform < 0) return;
  const int32_t length = read.len;
  if (length <= 0) return;
  const bool reverse = read.flag & 0x10;
  // Second in a pair means flags 0x1 and 0x80 are both set.
  const bool pairedSecond = (read.flag & 0x81) == 0x81;
  const int32_t ny = cycleSlots();
  const int32_t maximumCycle = args.maximum_cycle_value;
  // Per-thread buffers only grow, so concurrent calls never share scratch space.
  thread_local std::vector<int32_t> work, indel;
  thread_local std::vector<char> bases;
  if (work.size() < size_t(length)) {
    work.resize(size_t(length));
    indel.resize(size_t(length));
  }
  // Cycle slots.  Discrete platforms read them from the precomputed row of
  // the read's orientation, the indel slots being the same but for the four
  // bases at either end; other platforms (and every error) go through
  // computeCycleKeys.
  const int32_t* cycles = nullptr;
  const int32_t* indelCycles = indel.data();
  int32_t indelEdge = 0;
  // discreteRows_ holds four rows of maximumCycle slots, numbered reverse + 2*second. A reverse
  // read uses the row's last `length` slots: with maximumCycle 500 and length 150 it starts at
  // 350.
  if (platform >= 0 && platform <= 3 && length <= maximumCycle) {
    const int32_t row = (reverse ? 1 : 0) + (pairedSecond ? 2 : 0);
    cycles = discreteRows_.data() + size_t(row) * size_t(maximumCycle) + (reverse ? maximumCycle - length : 0);
    indelCycles = cycles;
    indelEdge = 4;
  } else {
    // Other platforms get the bases decoded to letters for computeCycleKeys.
    if (bases.size() < size_t(length)) bases.resize(size_t(length));
    for (int32_t i = 0; i < length; ++i) bases[size_t(i)] = kBaseLetters[packedCode(packed, i)];
    computeCycleKeys(bases.data(), length, platform, pairedSecond, reverse, minCycle, maxCycle, ny - 1,
                     maximumCycle, discreteRows_.data(), &cycles, work.data(), indel.data());
  }
  // Tails run while qualities stay at or below tail_threshold. A read with no base above it ends
  // with first = length and last = -1, so every base is treated as tail.
  int32_t first = 0, last = length - 1;
  while (first < length && quals[first] <= args.tail_threshold) ++first;
  while (last >= 0 && quals[last] <= args.tail_threshold) --last;

  const std::vector<uint8_t>* tables = &tables_[size_t(r) * 3];
  const bool mismatch = !tables[0].empty();
  // BI and BD are rewritten only when their text is given and their table exists.
  const bool insertion = bi && !tables[1].empty(), deletion = bd && !tables[2].empty();
  if (!mismatch && !insertion && !deletion) return;
  // The indel slots, scaled to cells; the bases at either end may take the
  // slot outside the cycle range.
  thread_local std::vector<int32_t> indelCellBuffer;
  int32_t* indelCells = nullptr;
  if (insertion || deletion) {
    if (indelCellBuffer.size() < size_t(length)) indelCellBuffer.resize(size_t(length));
    indelCells = indelCellBuffer.data();
    const int32_t nc = (1 << (2 * args.indels_context_size)) + 1, outside = (ny - 1) * nc;
    for (int32_t x = 0; x < length; ++x) indelCells[x] = indelCycles[x] * nc;
    // The four bases at each end take the outside slot. With length 6, x = 0..3 sets positions 0-3
    // and 5-2, so all six are outside.
    for (int32_t x = 0; x < indelEdge && x < length; ++x) indelCells[x] = indelCells[length - 1 - x] = outside;
  }
  const std::array<const uint8_t*, 256>* rows = &rows_[size_t(r) * 3];
  const ReadPass pass{packed,
                      length,
                      first,
                      last,
                      args.mismatches_context_size,
                      args.indels_context_size,
                      cycles,
                      indelCells,
                      {rows[0].data(), rows[1].data(), rows[2].data()},
                      quals,
                      bi,
                      bd};
  kPasses[(reverse ? 8 : 0) | (mismatch ? 4 : 0) | (insertion ? 2 : 0) | (deletion ? 1 : 0)](pass);
}

// ------------------------------------------------------------ plot rows

void ReadQualCal::writePlotRows(std::ostream& out, const std::string& label) {
  static const char* const kCovariateNames[5] = {"Invalid", "Invalid", "Context", "Cycle", "QualityScore"};
  static const char* const kEventNames[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};
  using Aggregates = std::map<std::string, std::map<int32_t, std::map<std::string, std::map<int32_t, QCalDataUnit>>>>;
  // Totals are kept per read group, covariate kind (2 context, 3 cycle, 4 quality), value text and
  // event, summing context and cycle cells over all qualities.
  Aggregates agg;
  // The merged reported value is the observation-weighted error probability: Q20 over 100
  // observations and Q30 over 1000 each expect one error, and 2/1100 gives about Q27.4.
  auto add = [](QCalDataUnit& a, const QCalDataUnit& c) {
    if (a.observations) {
      double ea = std::pow(10.0, a.reported / -10.0) * double(a.observations);
      double ec = std::pow(10.0, c.reported / -10.0) * double(c.observations);
      a.observations += c.observations;
      a.errors += c.errors;
      a.reported = std::log10((ec + ea) / double(a.observations)) * -10.0;
    } else {
      a.observations = c.observations;
      a.errors = c.errors;
      a.reported = c.reported;
    }
  };
  for (auto& [rg, events] : qualityCells)
    for (auto& [event, qualities] : events)
      for (auto& [q, cell] : qualities)
        add(agg[rg][4][std::to_string(q - (event == kEventMismatch ? 0 : kIndelQualityOffset))][event], cell);
  for (int32_t kind : {2, 3}) {
    auto& source = kind == 2 ? contextCells : cycleCells;
    for (auto& [rg, events] : source)
      for (auto& [event, qualities] : events)
        for (auto& [q, texts] : qualities)
          for (auto& [text, cell] : texts) add(agg[rg][kind][text][event], cell);
  }
  char text[1024];
  // Values are ordered as text, so "10" comes before "9". Each line holds read group, value,
  // covariate, event, observations, errors, empirical, reported, their difference and the label.
  for (auto& [rg, kinds] : agg)
    for (auto& [kind, values] : kinds)
      for (auto& [value, events] : values)
        for (auto& [event, a] : events) {
          double e = a.empiricalQuality(args.maximum_quality, a.reported);
          std::snprintf(text, sizeof text, "%ld,%.2f,%.2f,%.2f,%.2f,", long(a.observations), a.errorCount(), e,
                        a.reported, e - a.reported);
          out << rg << ',' << value << ',' << kCovariateNames[kind] << ',' << kEventNames[event] << ',' << text
              << label << '\n';
        }
  out.flush();
}
