/*
 * Provides the fixed tables of trinucleotide contexts and alt keys, plus helpers that map a
 * context or key to its reverse-strand partner. The tables are built lazily once by a
 * function-local static. DepthBins turns a depth into a bin through a lookup vector.
 * ContextHistogram counts per key and bin, and fold() merges each partner row into its canonical
 * row. ContextSite::canonicalize applies the same strand swap to one site, so readAltSites files
 * every site under a canonical context.
 */
#include "algo/onco/OrientationTables.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/error.h"

namespace orientation {

namespace {

// The index order A, C, G, T fixes the order of allContexts and of the alternate bases within each
// key list.
constexpr char kBases[] = "ACGT";

struct ContextTables {
  std::vector<std::string> all, canonical, allKeys, canonicalKeys;
  std::map<std::string, std::string> canonicalOf;

  // Each context gives six keys: the three bases other than its middle one, each as F1R2 then
  // F2R1. That is 384 keys over 64 contexts and 192 over 32.
  static void addKeys(const std::string& context, std::vector<std::string>& keys) {
    for (int b = 0; b < 4; ++b) {
      if (kBases[b] == context[1]) continue;
      keys.push_back(altKey(context, kBases[b], true));
      keys.push_back(altKey(context, kBases[b], false));
    }
  }

  // A context is canonical when its reverse complement compares not smaller: ACG (reverse
  // complement CGT) is canonical, and CGT maps to ACG. No trinucleotide equals its own reverse
  // complement, since its middle base would have to be its own complement, so exactly 32 qualify.
  ContextTables() {
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b)
        for (int c = 0; c < 4; ++c) all.push_back({kBases[a], kBases[b], kBases[c]});
    for (const std::string& context : all) {
      const std::string rc = reverseComplement(context);
      if (rc >= context) {
        canonical.push_back(context);
        canonicalOf[context] = context;
      } else {
        canonicalOf[context] = rc;
      }
    }
    for (const std::string& context : all) addKeys(context, allKeys);
    for (const std::string& context : canonical) addKeys(context, canonicalKeys);
  }
};

// C++ initialises the function-local static once, even when the first calls come from several
// threads at the same time.
const ContextTables& contextTables() {
  static const ContextTables tables;
  return tables;
}

}  // namespace

// baseCode maps A, C, G, T, N and D (either case) to 0-5 and any other byte to 78. So lowercase
// input comes back uppercase, and an unknown byte gives N.
char complementBase(char base) {
  const uint8_t code = baseCode(base);
  return code <= 5 ? "TGCANN"[code] : 'N';
}

std::string reverseComplement(const std::string& context) {
  std::string rc(context.rbegin(), context.rend());
  for (char& c : rc) c = complementBase(c);
  return rc;
}

const std::vector<std::string>& allContexts() { return contextTables().all; }
const std::vector<std::string>& canonicalContexts() { return contextTables().canonical; }
const std::vector<std::string>& allAltKeys() { return contextTables().allKeys; }
const std::vector<std::string>& canonicalAltKeys() { return contextTables().canonicalKeys; }

// For text outside the 64 contexts, the returned reference is the argument itself, so it stays
// valid only as long as the caller's string.
const std::string& canonicalContextOf(const std::string& context) {
  const auto& map = contextTables().canonicalOf;
  const auto it = map.find(context);
  return it == map.end() ? context : it->second;
}

// The map keys are uppercase, so lowercase text or text containing N is not a context.
bool isContext(const std::string& context) { return contextTables().canonicalOf.count(context) != 0; }

std::string altKey(const std::string& context, char alt, bool f1r2) {
  return context + '_' + alt + (f1r2 ? "_F1R2" : "_F2R1");
}

// Example: ACG_T_F1R2 becomes CGT_A_F2R1, with index 7 holding the orientation digit. Text shorter
// than an alt key comes back unchanged.
std::string partnerAltKey(const std::string& key) {
  if (key.size() < 10) return key;
  return altKey(reverseComplement(key.substr(0, 3)), complementBase(key[4]), key[7] != '1');
}

// ---- DepthBins -----------------------------------------------------------

DepthBins::DepthBins(int32_t lowestDepth, int32_t limitDepth, int32_t binCount)
    : lowest(lowestDepth), limit(limitDepth), count(binCount) {
  build();
}

// Example: lowest 1, limit 101 and count 20 give a step of 5 and bounds 1, 6, ..., 96. The int64_t
// difference keeps limit - lowest from overflowing.
void DepthBins::build() {
  double step = double(int64_t(limit) - lowest) / count;
  // When there are fewer depths than bins, each depth gets one bin instead, so the bounds stay
  // distinct.
  if (step < 1) {
    count = limit - lowest;
    step = 1;
  }
  bounds.assign(size_t(count), 0);
  // nearbyint rounds half to even in the default mode, so a step of 2.5 from 1 gives bounds 1, 4,
  // 6, 8.
  for (int32_t i = 0; i < count; ++i) bounds[size_t(i)] = int32_t(std::nearbyint(lowest + i * step));
  // For bounds 1, 6, ..., 96, index covers depths 0-96: depth 0 holds -1, depths 1-5 hold bin 0,
  // depths 91-95 hold bin 18, and depth 96 holds bin 19.
  index.assign(size_t(bounds.back()) + 1, -1);
  for (int32_t i = 1; i < count; ++i)
    for (int32_t d = bounds[size_t(i - 1)]; d < bounds[size_t(i)]; ++d) index[size_t(d)] = i - 1;
  index[size_t(bounds.back())] = count - 1;
}

// Depths below lowest go to bin 0, so the -1 entries of index are never returned. Depths at or
// past limit, or past the last bound, go to the last bin.
int32_t DepthBins::binOf(int32_t depth) const {
  if (depth < lowest) return 0;
  if (depth < limit && size_t(depth) < index.size()) return index[size_t(depth)];
  return count - 1;
}

// ---- ContextHistogram ----------------------------------------------------

void ContextHistogram::init(const std::vector<std::string>& keyList, const DepthBins& depthBins) {
  keys = keyList;
  bins = &depthBins;
  rows.clear();
  for (const std::string& key : keys) rows[key].counts.assign(size_t(bins->count), 0);
}

// A key that init() did not list is dropped rather than given a new row, so the set of columns
// never grows.
void ContextHistogram::add(const std::string& key, int32_t depth, int32_t count) {
  const auto it = rows.find(key);
  if (it == rows.end()) return;
  it->second.counts[size_t(bins->binOf(depth))] += count;
  it->second.total += count;
}

void ContextHistogram::fold(const std::vector<std::string>& canonicalKeys) {
  // Keys of length 3 mark a context histogram, whose partners come from the reverse complement.
  // Other keys are alt keys, whose partners come from partnerAltKey.
  const bool contextKeys = !canonicalKeys.empty() && canonicalKeys.front().size() == 3;
  for (const std::string& key : canonicalKeys) {
    const std::string partner = contextKeys ? reverseComplement(key) : partnerAltKey(key);
    const auto from = rows.find(partner);
    // A partner row that is already erased is skipped, so folding a second time adds nothing.
    if (from == rows.end() || partner == key) continue;
    HistogramRow& into = rows[key];
    // A canonical key without a row of its own takes a copy of its partner's counts.
    if (into.counts.empty()) {
      into.counts = from->second.counts;
    } else {
      for (size_t i = 0; i < into.counts.size() && i < from->second.counts.size(); ++i)
        into.counts[i] += from->second.counts[i];
    }
    into.total += from->second.total;
    rows.erase(from);
  }
  keys = canonicalKeys;
}

void ContextHistogram::write(FILE* out) const {
  std::fputs("depth", out);
  for (const std::string& key : keys) std::fprintf(out, "\t%s", key.c_str());
  std::fputc('\n', out);
  std::vector<const HistogramRow*> columns;
  for (const std::string& key : keys) {
    const auto it = rows.find(key);
    columns.push_back(it == rows.end() ? nullptr : &it->second);
  }
  for (int32_t bin = 0; bin < bins->count; ++bin) {
    std::fprintf(out, "%d", bins->bounds[size_t(bin)]);
    for (const HistogramRow* row : columns) {
      const long long n = row && size_t(bin) < row->counts.size() ? row->counts[size_t(bin)] : 0;
      std::fprintf(out, "\t%lld", n);
    }
    std::fputc('\n', out);
  }
}

// ---- Sites ---------------------------------------------------------------

void ContextSite::canonicalize() {
  // For text outside the 64 contexts, canonicalContextOf returns the same text, so the site is
  // left unchanged.
  const std::string& canonical = canonicalContextOf(context);
  if (canonical == context) return;
  context = canonical;
  alt = complementBase(alt);
  // The twin's F1R2 alternate reads are this site's F2R1 ones. Example: CGT alt A with 10
  // alternate reads, 7 of them F1R2, becomes ACG alt T with 3.
  altF1R2 = altCount - altF1R2;
  refF1R2 = refCount - refF1R2;
}

void writeAltSiteHeader(FILE* out, const std::string& sample) {
  std::fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str());
  std::fputs("context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n", out);
}

// The depth column is written as refCount + altCount, and readAltSites reads that column back into
// depth.
void writeAltSiteLine(FILE* out, const ContextSite& site) {
  std::fprintf(out, "%s\t%d\t%d\t%d\t%d\t%d\t%c\n", site.context.c_str(), site.refCount, site.altCount, site.refF1R2,
               site.altF1R2, site.refCount + site.altCount, site.alt);
}

AltSiteMap readAltSites(const std::string& path, const std::string& name) {
  AltSiteMap sites;
  // operator[] seeds an empty list for each canonical context, so all 32 are present even without
  // sites.
  for (const std::string& context : canonicalContexts()) sites[context];
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in)
    throw InvalidArgument(
        ERROR_MESSAGE("%s: cannot open file %s, %s", name.c_str(), path.c_str(), std::strerror(errno)));
  char buffer[1024];
  bool headerSeen = false;
  bool continuation = false;  // the rest of a line longer than the buffer
  // A line longer than the buffer arrives in pieces. Its first piece is parsed as a line, and
  // continuation skips the later pieces up to the one holding the newline.
  while (std::fgets(buffer, sizeof buffer, in)) {
    const size_t length = std::strlen(buffer);
    const bool whole = length > 0 && buffer[length - 1] == '\n';
    const bool skip = continuation;
    continuation = !whole;
    if (skip || buffer[0] == '#') continue;
    // The first line not starting with # is taken as the column header and skipped without
    // checking.
    if (!headerSeen) {
      headerSeen = true;
      continue;
    }
    std::vector<const char*> fields;
    // Any run of whitespace separates fields, so no field is empty.
    for (char* token = std::strtok(buffer, " \t\r\n\v\f"); token; token = std::strtok(nullptr, " \t\r\n\v\f"))
      fields.push_back(token);
    // Lines with fewer than seven fields are dropped and fields past the seventh are ignored. atoi
    // gives 0 for a count that is not numeric.
    if (fields.size() < 7) continue;
    ContextSite site;
    // Only the first three characters name the context, and only the first character of the
    // seventh field is taken as the alternate base.
    site.context.assign(fields[0], std::min<size_t>(3, std::strlen(fields[0])));
    site.refCount = std::atoi(fields[1]);
    site.altCount = std::atoi(fields[2]);
    site.refF1R2 = std::atoi(fields[3]);
    site.altF1R2 = std::atoi(fields[4]);
    site.depth = std::atoi(fields[5]);
    site.alt = fields[6][0];
    if (!isContext(site.context)) continue;
    // Canonicalizing before filing puts the site under one of the keys seeded above.
    site.canonicalize();
    sites[site.context].push_back(std::move(site));
  }
  std::fclose(in);
  return sites;
}

}  // namespace orientation
