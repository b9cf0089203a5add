/*
 * Applies recalibration tables, or restores OQ qualities, to reads as they are filtered, through
 * one process-wide registry. parseOptions turns the filter text into option bits, loads the table
 * and enters it in the registry, recording the slot as `position`. The first init maps each header
 * read group to the one table that covers it and prepares the tables. filter then hands each read
 * to the registry, which ensures the BI/BD/OQ tags the bits ask for and lets the table rewrite the
 * qualities in the BAM record. extraTagBytes reports the room such edits may take.
 */
#include "algo/qcal/QualCalFilter.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/qcal/QualityTags.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/Read.h"

// ------------------------------------------------------------ registry

QualCalRegistry& QualCalRegistry::instance() {
  // A function-local static, so it is built on first use from any filter and its destructor,
  // through reset, deletes the tables it owns.
  static QualCalRegistry registry;
  return registry;
}

QualCalRegistry::~QualCalRegistry() { reset(); }

// Deletes every table, null entries included, and clears initialisation so that the next init maps
// read groups again.
void QualCalRegistry::reset() {
  for (ReadQualCal* t : tables) delete t;
  tables.clear();
  bits.clear();
  entries.clear();
  initialised = false;
  initialisedCount = 0;
}

// The returned index is the filter's `position`; init compares it with initialisedCount to catch
// tables entered too late.
int32_t QualCalRegistry::add(ReadQualCal* table, int32_t b) {
  tables.push_back(table);
  bits.push_back(b);
  return int32_t(tables.size()) - 1;
}

bool QualCalRegistry::init(MergedBamHeader* header, thread_coop* pool) {
  // Only the first call does the mapping; any later call returns true without looking at its
  // header.
  if (initialised) return true;
  initialised = true;
  initialisedCount = tables.size();
  // Entries are indexed by the header's read-group index, one per read group; uncovered groups
  // keep the default entry.
  entries.assign(header ? header->readGroups.size() : 0, QualCalReadGroupEntry{});
  int32_t conflicts = 0, applicable = 0;
  if (header) {
    for (const ReadGroupInfo& g : header->readGroups) {
      QualCalReadGroupEntry& x = entries[size_t(g.index)];
      if (!g.id || !g.platform || tables.empty()) continue;
      for (size_t p = 0; p < tables.size(); ++p) {
        // Passing no platform only asks whether the table knows the ID; every matching table is
        // visited so that a second match is counted as a conflict.
        if (!tables[p] || tables[p]->getReadGroupIndex(g.id, nullptr) < 0) continue;
        if (x.table >= 0) {
          std::fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", g.id);
          ++conflicts;
        }
        x.table = int32_t(p);
      }
      if (x.table < 0) continue;
      // The second lookup includes the platform and yields the row the table counts this group
      // under.
      x.readGroup = tables[size_t(x.table)]->getReadGroupIndex(g.id, g.platform);
      if (x.readGroup < 0) {
        std::fprintf(stderr,
                     "Warning: read group %s has an unknown platform %s, quality correction will not be applied\n",
                     g.id, g.platform);
        // Resetting the entry makes the group uncovered, so apply and extraTagBytes leave its
        // reads alone.
        x = QualCalReadGroupEntry{};
      } else {
        ++applicable;
      }
    }
  }
  // Conflicts stop setup before any table is prepared.
  if (conflicts) {
    std::fprintf(stderr, "%s", ERROR_FORMAT("Conflicting QualCal tables\n"));
    return false;
  }
  int32_t prepared = 0;
  for (ReadQualCal* t : tables) {
    // Null entries come from use_oq filters, which have no table to prepare.
    if (!t) continue;
    t->prepare(pool);
    ++prepared;
  }
  if (prepared && !applicable)
    std::fprintf(stderr, "Warning: none of the QualCal tables is applicable to the input BAM files\n");
  return true;
}


int32_t QualCalRegistry::applyToRecord(const ReadQualCal* table, const QualCalReadGroupEntry& entry, int32_t b,
                                       BamRecord& record, const Read& read) {
  const int32_t length = record.l_qseq;
  // A null table is the use_oq mode: no tags are added and the record never grows, hence the 0.
  if (!table) {
    if (b & QualCalFilter::kUseOq)
      restoreOriginalQualities(record, b & QualCalFilter::kRemoveOq, b & QualCalFilter::kRemoveBiBd);
    return 0;
  }
  const bool indel = !(b & QualCalFilter::kNoIndel);
  const bool keepOq = b & QualCalFilter::kKeepOq;
  int64_t biAt = -1, bdAt = -1, oqAt = -1;
  // Existing tags are located first; a tag whose text length differs from the read length throws
  // here, before the record is touched.
  qualityTagOffsets(record, indel ? &biAt : nullptr, indel ? &bdAt : nullptr, keepOq ? &oqAt : nullptr);
  int64_t need = length;
  // Each missing Z tag costs length+4 bytes (two tag bytes, the type, the text and its NUL). For
  // 100 bases with BI, BD and OQ all missing, need = 100 + 3*104 = 412.
  if (indel) need += (biAt >= 0 ? 0 : length + 4) + (bdAt >= 0 ? 0 : length + 4);
  if (keepOq && oqAt < 0) need += length + 4;
  // Room is reserved before any append because appendQualityTag writes at the end of the data
  // without growing it; offsets, unlike pointers, stay valid if this moves the buffer.
  const int32_t growth = reserveRecordRoom(record, need);
  // One buffer per thread, reused across reads, so workers do not share it.
  thread_local std::vector<uint8_t> fill;
  if (indel && (biAt < 0 || bdAt < 0)) {
    // New BI/BD tags start as all 'N' text of the read's length, giving recalibrate a field of the
    // right size to write into.
    fill.assign(size_t(length), uint8_t('N'));
    if (biAt < 0) biAt = appendQualityTag(record, "BI", fill.data(), length);
    if (bdAt < 0) bdAt = appendQualityTag(record, "BD", fill.data(), length);
  }
  if (keepOq && oqAt < 0) {
    fill.resize(size_t(length));
    // OQ keeps the current qualities as Phred+33 text, taken before recalibrate changes them.
    for (int32_t i = 0; i < length; ++i) fill[size_t(i)] = uint8_t(record.qual()[i] + 33);
    appendQualityTag(record, "OQ", fill.data(), length);
  }
  // Pointers are taken only after all appends, since each is computed from record.data as it now
  // stands.
  char* bi = indel ? reinterpret_cast<char*>(record.data + biAt) : nullptr;
  char* bd = indel ? reinterpret_cast<char*>(record.data + bdAt) : nullptr;
  // The packed sequence lies before the aux fields, so appending tags left
  // it as it was.
  table->recalibrate(read, record.seq(), record.qual(), bi, bd, entry);
  return growth;
}

Read* QualCalRegistry::apply(const ReadQualCal* table, int32_t b, Read* read) {
  // Reads without a read group, or whose group is outside the header mapping, pass through
  // unchanged.
  if (!read->readGroup) return read;
  if (size_t(read->readGroup->index) >= entries.size()) return read;
  const QualCalReadGroupEntry& x = entries[size_t(read->readGroup->index)];
  // With a table, only reads whose group maps to that very table are edited; a null table (use_oq)
  // applies to every read with a mapped index.
  if (table && (x.table < 0 || tables[size_t(x.table)] != table)) return read;
  if (auto* bamRead = dynamic_cast<BAMRead*>(read)) {
    // A BAM-backed read is edited in place and then told how its record grew.
    refreshEditedRead(bamRead, applyToRecord(table, x, b, bamRead->bam, *read));
    return read;
  }
  // Other reads are converted into a scratch record, edited there, and returned as a new BAMRead;
  // scratch.data is freed on both the normal and the throwing path.
  BamRecord scratch{};
  read->toBam(scratch);
  try {
    applyToRecord(table, x, b, scratch, *read);
  } catch (...) {
    std::free(scratch.data);
    throw;
  }
  auto* copy = new BAMRead(scratch, read->readGroup, 0);
  copy->inputIndex = read->inputIndex;
  std::free(scratch.data);
  return copy;
}

// ------------------------------------------------------------ filter

void QualCalFilter::printHelp(const char* name) {
  std::fprintf(stderr, "%s option:\n", name);
  std::fprintf(stderr,
               "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
               "rounding_down=true/false,keep_oq=true/false\n",
               name);
  std::fprintf(stderr, "\n  --read_filter %s,use_oq=true", name);
  std::fprintf(stderr, "\n");
}

bool QualCalFilter::parseOptions(const char* text) {
  // Null text is accepted without registering anything, leaving position at -1 and making filter a
  // no-op.
  if (!text) return true;
  std::map<std::string, std::string> options;
  parseKeyValueMap(text, ",", "=", options);
  const char* n = name.c_str();
  bool error = false;
  std::string tablePath;
  bool haveTable = false;
  auto boolean = [&](const std::string& key, const std::string& value, bool& out) {
    if (parseBool(value.c_str(), out) != 0) {
      std::fprintf(stderr, "%s: Unknown %s val %s\n", n, key.c_str(), value.c_str());
      error = true;
      return false;
    }
    return true;
  };
  // The map iterates keys in sorted order, so keys whose meaning depends on others (prior,
  // min_qual, levels, rounding_down, remove_*) are skipped here and handled after every key has
  // been seen.
  for (const auto& [key, value] : options) {
    bool v;
    if (key == "table") tablePath = value, haveTable = true;
    else if (key == "prior" || key == "min_qual" || key == "levels" || key == "rounding_down" ||
             key == "remove_bi_bd" || key == "remove_oq")
      continue;
    else if (key == "indel") {
      if (boolean(key, value, v)) bits = v ? bits & ~kNoIndel : bits | kNoIndel;
    } else if (key == "keep_oq") {
      if (boolean(key, value, v)) bits = v ? bits | kKeepOq : bits & ~kKeepOq;
    } else if (key == "use_oq") {
      // use_oq=true turns on removal of both BI/BD and OQ by default; explicit remove_* keys below
      // can then clear either.
      if (boolean(key, value, v)) bits = v ? bits | (kUseOq | kRemoveBiBd | kRemoveOq) : bits & ~(kUseOq | kRemoveBiBd | kRemoveOq);
    } else {
      std::fprintf(stderr, "%s: Unknown param %s\n", n, key.c_str());
      error = true;
    }
  }
  // Checked after the loop because "remove_oq" sorts before "use_oq", so inside the loop kUseOq
  // would not yet be set. Example: "use_oq=true,remove_oq=false" leaves kUseOq|kRemoveBiBd.
  for (const char* key : {"remove_bi_bd", "remove_oq"}) {
    auto it = options.find(key);
    if (it == options.end()) continue;
    if (!(bits & kUseOq)) {
      std::fprintf(stderr, "%s: %s should be used with use_oq=true\n", n, key);
      error = true;
    }
    bool v;
    int32_t bit = std::strcmp(key, "remove_oq") == 0 ? kRemoveOq : kRemoveBiBd;
    if (boolean(key, it->second, v)) bits = v ? bits | bit : bits & ~bit;
  }
  QualCalRegistry& registry = QualCalRegistry::instance();
  // Without a table the filter can only restore OQ, so use_oq is required, and a null table is
  // registered for it.
  if (!haveTable) {
    if (!(bits & kUseOq)) {
      std::fprintf(stderr, "%s: missing param table\n", n);
      return false;
    }
    if (error) return false;
    position = registry.add(nullptr, bits);
    return true;
  }
  // A table filter and a use_oq filter are exclusive within one instance.
  if (bits & kUseOq) {
    std::fprintf(stderr, "%s: table and use_oq cannot be used together\n", n);
    return false;
  }
  if (error) return false;
  auto* t = new ReadQualCal(tablePath, false);
  // Numbers must be whole numbers: "prior=3O" must not pass for 3.
  if (auto it = options.find("prior"); it != options.end()) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(it->second.c_str(), &end);
    if (it->second.empty() || *end || errno || !std::isfinite(v)) {
      std::fprintf(stderr, "%s: Invalid prior val %s\n", n, it->second.c_str());
      error = true;
    } else {
      t->args.quality_prior = float(v);
    }
  }
  // min_qual is checked only if prior parsed, and must be an integer from 0 to 255.
  if (auto it = options.find("min_qual"); !error && it != options.end()) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end || errno || v < 0 || v > 255) {
      std::fprintf(stderr, "%s: Invalid min_qual val %s\n", n, it->second.c_str());
      error = true;
    } else {
      t->args.minimum_quality = int32_t(v);
    }
  }
  if (auto it = options.find("levels"); it != options.end()) {
    std::vector<std::string> pieces;
    splitAtSeparator(it->second, "/", pieces);
    std::vector<int> kept;
    for (const std::string& p : pieces) {
      int v = std::atoi(p.c_str());
      if (v < 0) {
        std::fprintf(stderr, "%s: Negative level %s\n", n, p.c_str());
        error = true;
      } else {
        kept.push_back(v);
      }
    }
    // Levels are applied only when no earlier option failed.
    if (!error) t->setQuantizationLevels(kept);
  }
  if (auto it = options.find("rounding_down"); it != options.end()) {
    bool v;
    if (boolean("rounding_down", it->second, v) && !error) t->roundingDown = v;
  }
  // Any option error discards the table before it is loaded or registered.
  if (error) {
    delete t;
    return false;
  }
  // A table that cannot be loaded refuses the filter, so that the caller
  // reports it like any other refused option and the run ends cleanly.
  try {
    t->load(true);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    delete t;
    return false;
  }
  // Only a loaded table is stored and registered; the registry deletes it from then on.
  table = t;
  position = registry.add(t, bits);
  return true;
}

bool QualCalFilter::init(MergedBamHeader* header, FAHandle*, thread_coop* pool) {
  QualCalRegistry& registry = QualCalRegistry::instance();
  // The registry maps read groups to tables once; a table entered after
  // that would silently leave every read unchanged.
  if (registry.initialised && position >= int32_t(registry.initialisedCount)) {
    std::fprintf(stderr, "%s: QualCal table added after the QualCal tables were set up\n", name.c_str());
    return false;
  }
  return registry.init(header, pool);
}

int32_t QualCalFilter::extraTagBytes(const ReadGroupInfo* readGroup, const BamRecord* record) {
  // Returns how many bytes the record will need for the tags its read group's table will add, 0
  // when nothing will be added.
  if (!readGroup || !record) return 0;
  QualCalRegistry& registry = QualCalRegistry::instance();
  if (size_t(readGroup->index) >= registry.entries.size()) return 0;
  const QualCalReadGroupEntry& x = registry.entries[size_t(readGroup->index)];
  if (x.table < 0) return 0;
  // The bits come from the registry entry of the mapped table, not from this instance, because any
  // instance may be asked about any read group.
  int32_t b = registry.bits[size_t(x.table)];
  return missingQualityTagBytes(*record, !(b & kNoIndel), b & kKeepOq);
}

ReadFilter* QualCalFilter::clone(FAHandle*) {
  auto* c = new QualCalFilter(name);
  // Clones share the registry-owned table and keep the original's position instead of registering
  // again.
  c->table = table;
  c->bits = bits;
  c->position = position;
  return c;
}

Read* QualCalFilter::filter(Read* read) {
  // An instance with neither a table nor use_oq, as after null option text, leaves reads
  // unchanged.
  if (!table && !(bits & kUseOq)) return read;
  return QualCalRegistry::instance().apply(table, bits, read);
}

void registerQualCalFilter() {
  // The static local is built once, so repeated calls do not enter the builder twice.
  static const TemplateReadFilterBuilder<QualCalFilter> builder("QualCalFilter", "");
  (void)builder;
}

namespace {
// Entered during static initialisation of the program that links this
// library whole; the read-filter registry builds its map on first use, so
// the order of static initialisers does not matter.
const bool kQualCalFilterRegistered = (registerQualCalFilter(), true);
}  // namespace
