/*
 * Matches a read to an amplicon by comparing its start, end or pair span with the PCR ends from a
 * table, falling back to aligning a soft-clipped end against the primer bases, and trims the
 * primer parts away. A TrimPrimer takes options in parse; init loads the table and reference into
 * a TrimPrimerShared that clone passes to each copy along with the position index. Each copy
 * counts matches alone and adds them to the shared totals under a mutex when destroyed; the last
 * release prints the report. ReadLite adapters give matching one view of a Read or a raw
 * BamRecord.
 */
#include "algo/primer/TrimPrimer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
#include <typeinfo>

#include "base/error.h"
#include "base/textutil.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/Read.h"

namespace {

// Read once: the primer alignments are traced only when asked for at start-up.
const int32_t kDebugSw = [] {
  const char* v = std::getenv("dbg_amplicon_sw");
  return v ? std::atoi(v) : 0;
}();

// Serialises the merging of per-copy counts into the shared totals, so copies destroyed
// concurrently do not race on them.
std::mutex& statsMutex() {
  static std::mutex m;
  return m;
}

// A CIGAR word holds the operation in its low 4 bits and the length above them, e.g. (50 << 4) | 4
// is length 50, operation 4.
uint32_t opOf(uint32_t w) { return w & 0xf; }
uint32_t lenOf(uint32_t w) { return w >> 4; }

// Hard clips are passed over and soft clips summed up to the first other operation from each end,
// so 5H3S10M2S gives 3 and 2.
void leadingTrailingSoftClips(int32_t n, const uint8_t* cigarBytes, int32_t* leading, int32_t* trailing) {
  int32_t lead = 0, trail = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t w = loadU32(cigarBytes + 4 * i);
    if (opOf(w) == kCigarS) lead += int32_t(lenOf(w));
    else if (opOf(w) != kCigarH) break;
  }
  for (int32_t i = n - 1; i >= 0; --i) {
    uint32_t w = loadU32(cigarBytes + 4 * i);
    if (opOf(w) == kCigarS) trail += int32_t(lenOf(w));
    else if (opOf(w) != kCigarH) break;
  }
  *leading = lead;
  *trailing = trail;
}

// A signed option read with base detection; text after the number ignored.
bool longOption(const std::string& name, const std::string& key, const std::string& value, long min, long max,
                int32_t* out) {
  const char* s = value.c_str();
  char* end = nullptr;
  errno = 0;
  // Base 0 takes 0x prefixes as hex and a leading 0 as octal, so align_tol=010 is 8.
  long v = std::strtol(s, &end, 0);
  // With no digits at all, nothing is written to out.
  if (end == s) {
    std::fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), s);
    return false;
  }
  // On overflow or a value out of range, out still receives the nearer bound, e.g. 150 for [0,
  // 100] stores 100, yet false is returned and parse fails.
  if (errno == ERANGE || v < min || v > max) {
    *out = int32_t(errno == ERANGE ? (v < 0 ? min : max) : (v < min ? min : max));
    std::fprintf(stderr, "%s: %s val %s is out of range [%ld, %ld]\n", name.c_str(), key.c_str(), s, min, max);
    return false;
  }
  *out = int32_t(v);
  return true;
}

// Accepts decimal, hex or octal up to UINT32_MAX with trailing text ignored; a leading minus is
// refused because strtoull would wrap -1 to a huge value.
bool unsignedField(const char* text, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (end == text || errno == ERANGE || v > UINT32_MAX || text[0] == '-') return false;
  *out = uint32_t(v);
  return true;
}

// Absolute difference in 64 bits, so neither order of the unsigned arguments wraps.
int64_t distance(uint32_t a, uint32_t b) { return a > b ? int64_t(a) - b : int64_t(b) - a; }

}  // namespace

// The amplicons, their index and the counts merged from every copy: shared
// by a master and its clones, and reported when the last of them goes, so
// the order in which a run deletes its filter copies does not matter.
struct TrimPrimerShared {
  std::vector<Amplicon> amplicons;
  // Owns the contig name texts that the name pointers in contigs refer to.
  std::vector<std::string> contigNames;
  std::vector<Contig> contigs;
  // Scoring used by the primer alignments of every copy.
  SMITHWATERMAN::SWParameters sw{1, -4, -6, -1};
  // Sum of the counts of every copy destroyed so far.
  AmpliconStats total;
  std::string metrics;
  // Set from calc_stat by init; with it false the destructor prints nothing.
  bool report = false;

  ~TrimPrimerShared();
  void print(FILE* out, bool detailed) const;
};

void AmpliconStats::add(const AmpliconStats& o) {
  // Grows this list to the other's length first, so merging a copy sized for more amplicons never
  // indexes past the end.
  if (perAmplicon.size() < o.perAmplicon.size()) perAmplicon.resize(o.perAmplicon.size());
  for (size_t i = 0; i < o.perAmplicon.size(); ++i) {
    perAmplicon[i].total += o.perAmplicon[i].total;
    perAmplicon[i].start += o.perAmplicon[i].start;
    perAmplicon[i].end += o.perAmplicon[i].end;
    perAmplicon[i].both += o.perAmplicon[i].both;
  }
  unmatched += o.unmatched;
  skipped += o.skipped;
  for (const auto& [k, v] : o.crossMatched) crossMatched[k] += v;
}

void TrimPrimerShared::print(FILE* out, bool detailed) const {
  // The summary totals are sums over every amplicon's counts; the detailed form adds one row per
  // amplicon in table order and the cross-match list.
  int64_t total_ = 0, start = 0, end = 0, both = 0, cross = 0;
  for (const auto& c : total.perAmplicon) {
    total_ += c.total;
    start += c.start;
    end += c.end;
    both += c.both;
  }
  for (const auto& [k, v] : total.crossMatched) cross += v;
  std::fprintf(out, "Amplicon stat:\n");
  std::fprintf(out, "%s : %ld\n", "total_matched", long(total_));
  std::fprintf(out, "%s : %ld\n", "match_start", long(start));
  std::fprintf(out, "%s : %ld\n", "match_end", long(end));
  std::fprintf(out, "%s : %ld\n", "match_both_ends", long(both));
  std::fprintf(out, "%s : %ld\n", "unmatched", long(total.unmatched));
  std::fprintf(out, "%s : %ld\n", "skipped", long(total.skipped));
  std::fprintf(out, "%s : %ld\n", "cross_matched", long(cross));
  if (!detailed) return;
  const std::string dashes(67, '-');
  std::fprintf(out, "%s\n", dashes.c_str());
  std::fprintf(out, "id total_matches match_start match_end match_both chr pcr_start pcr_end insert_start insert_end\n");
  for (const Amplicon& a : amplicons) {
    AmpliconStats::Counts c;
    // An amplicon without a counts slot prints zeros.
    if (size_t(a.index) < total.perAmplicon.size()) c = total.perAmplicon[size_t(a.index)];
    // Starts are stored 0-based and printed 1-based while ends print unchanged, so a stored 99 to
    // 250 prints as 100 250.
    std::fprintf(out, "%d %ld %ld %ld %ld %s %u %u %u %u\n", a.index, long(c.total), long(c.start), long(c.end),
                 long(c.both), a.contig.c_str(), a.pcrStart + 1, a.pcrEnd, a.insertStart + 1, a.insertEnd);
  }
  std::fprintf(out, "%s\n", dashes.c_str());
  std::fprintf(out, "cross matched:\n");
  std::fprintf(out, "amp1 amp2 matches\n");
  for (const auto& [k, v] : total.crossMatched) std::fprintf(out, "%d %d %ld\n", k.first, k.second, long(v));
}

TrimPrimerShared::~TrimPrimerShared() {
  // The summary always goes to stderr; the detailed table goes to a file only when a metrics path
  // was given.
  if (!report) return;
  print(stderr, false);
  if (metrics.empty()) return;
  // Written whole under a staging name and then renamed, so that a failed
  // write never leaves a half table under the requested name.
  const bool staged = stagesOutput(metrics);
  const std::string target = staged ? makeStagingFile(metrics) : metrics;
  FILE* f = target.empty() ? nullptr : openForWriting(target, "w");
  if (!f) {
    const int err = errno;
    if (staged && !target.empty()) removeTempFile(target);
    std::fprintf(stderr, "Failed to open file %s: %s\n", metrics.c_str(), std::strerror(err));
    return;
  }
  print(f, true);
  // The bitwise | makes fclose run even when ferror already reports a write error; the staged file
  // is committed only when both succeeded and removed otherwise.
  if (std::ferror(f) | std::fclose(f) || (staged && commitStagingFile(target, metrics) != 0)) {
    std::fprintf(stderr, "Failed to close file %s: %s\n", metrics.c_str(), std::strerror(errno));
    if (staged) removeTempFile(target);
  }
}

// ------------------------------------------------------------ ReadLite

const char* ReadLiteOnRead::name() { return read_.name; }
const char* ReadLiteOnRead::contigName() { return read_.contigName(); }
const char* ReadLiteOnRead::mateContigName() { return read_.mateContigName(); }
int32_t ReadLiteOnRead::length() { return read_.len; }
uint32_t ReadLiteOnRead::flag() { return read_.flag; }
const char* ReadLiteOnRead::bases() { return read_.getBases(); }
int32_t ReadLiteOnRead::pos() { return read_.pos; }
int32_t ReadLiteOnRead::end() { return read_.end; }
int32_t ReadLiteOnRead::matePos() { return read_.mpos; }
int32_t ReadLiteOnRead::templateLength() { return read_.isize; }
void ReadLiteOnRead::softClips(int32_t* leading, int32_t* trailing) {
  Read::softClipLengths(read_, leading, trailing);
}

ReadLiteOnBam::ReadLiteOnBam(const std::vector<Contig>* contigs, BamRecord* record)
    : contigs_(contigs), record_(record) {
  // The end comes from the record when set, else from its CIGAR, else pos + 1 for a record without
  // CIGAR.
  end_ = record->end ? record->end : (record->n_cigar ? BamRecord::computeEnd(record) : record->pos + 1);
}
const char* ReadLiteOnBam::contigAt(int32_t tid) const {
  // A negative or too large number, such as -1 for no contig, gives nullptr.
  return tid >= 0 && size_t(tid) < contigs_->size() ? (*contigs_)[size_t(tid)].name : nullptr;
}
const char* ReadLiteOnBam::name() { return record_->qname(); }
const char* ReadLiteOnBam::contigName() { return contigAt(record_->tid); }
const char* ReadLiteOnBam::mateContigName() { return contigAt(record_->mtid); }
int32_t ReadLiteOnBam::length() { return record_->l_qseq; }
uint32_t ReadLiteOnBam::flag() { return record_->flag; }
const char* ReadLiteOnBam::bases() {
  // Decoded once on first use and kept NUL terminated; a record with no bases gives nullptr each
  // time.
  if (bases_.empty() && record_->l_qseq > 0) {
    bases_.resize(size_t(record_->l_qseq) + 1);
    decodeSequence(record_->l_qseq, record_->seq(), bases_.data(), false);
    bases_.back() = 0;
  }
  return bases_.empty() ? nullptr : bases_.data();
}
int32_t ReadLiteOnBam::pos() { return record_->pos; }
int32_t ReadLiteOnBam::end() { return end_; }
int32_t ReadLiteOnBam::matePos() { return record_->mpos; }
int32_t ReadLiteOnBam::templateLength() { return record_->isize; }
void ReadLiteOnBam::softClips(int32_t* leading, int32_t* trailing) {
  leadingTrailingSoftClips(record_->n_cigar, record_->cigarBytes(), leading, trailing);
}

// ------------------------------------------------------------ TrimPrimer

TrimPrimer::TrimPrimer(std::string name) : name(std::move(name)) {}

TrimPrimer::~TrimPrimer() {
  // Counts are added before shared_ is released, so the totals are complete when the last copy's
  // release triggers the report.
  if (shared_ && calc_stat) {
    std::lock_guard<std::mutex> lock(statsMutex());
    shared_->total.add(stats_);
  }
  std::free(scratch_.data);
  std::free(built_.data);
}

bool TrimPrimer::parse(const char* text) {
  // Null options accept the defaults at once.
  if (!text) return true;
  std::map<std::string, std::string> options;
  // Options come as key=value pairs separated by commas, e.g.
  // amplicon_table=panel.bed,align_tol=5.
  parseKeyValueMap(text, ",", "=", options);
  bool ok = true;
  // Each bad option is reported and parsing goes on, so one run lists every error.
  for (const auto& [key, value] : options) {
    if (key == "amplicon_table") {
      amplicon_table = value;
    } else if (key == "amplicon_tag") {
      amplicon_tag = value;
      if (value.size() != 2) {
        std::fprintf(stderr, "Invalid amplicon_tag '%s': 2 bytes exact\n", value.c_str());
        ok = false;
      }
    } else if (key == "metrics") {
      metrics = value;
      // Probe that the table can be written now rather than after the run.
      FILE* f = std::fopen(value.c_str(), "w");
      if (!f) {
        std::fprintf(stderr, "Failed to open file %s: %s\n", value.c_str(), std::strerror(errno));
        ok = false;
      } else {
        std::fclose(f);
        // The probe file is removed again so that nothing is left behind before the run.
        std::remove(value.c_str());
      }
    } else if (key == "trim_base_qual") {
      int32_t rc = parseUnsignedInRange(value.c_str(), 0, 255, &trim_base_qual);
      // parseUnsignedInRange signals a malformed number with EINVAL and an out-of-range one with
      // another nonzero code.
      if (rc == EINVAL) {
        std::fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
        ok = false;
      } else if (rc != 0) {
        std::fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(),
                     formatRangeText(0, 255).c_str());
        ok = false;
      }
    } else if (key == "align_tol") {
      // longOption is evaluated before && ok so its message is printed even after an earlier
      // failure.
      ok = longOption(name, key, value, 0, 100, &align_tol) && ok;
    } else if (key == "match_mode") {
      ok = longOption(name, key, value, 0, 1, &match_mode) && ok;
    } else if (key == "trim_mode") {
      ok = longOption(name, key, value, 0, 1, &trim_mode) && ok;
    } else if (key == "discard_unmatched") {
      ok = longOption(name, key, value, 0, 1, &discard_unmatched) && ok;
    } else if (key == "advanced_match") {
      ok = longOption(name, key, value, 0, 9, &advanced_match) && ok;
    } else if (key == "calc_stat") {
      ok = longOption(name, key, value, 0, 1, &calc_stat) && ok;
    } else if (key == "clip") {
      if (value == "low_bq") clip = kClipLowBq;
      else if (value == "soft") clip = kClipSoft;
      else if (value == "hard") clip = kClipHard;
      else {
        std::fprintf(stderr, "%s: Unknown clip value %s\n", name.c_str(), value.c_str());
        ok = false;
      }
    } else {
      std::fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
      ok = false;
    }
  }
  // Asking for a metrics table turns on counting.
  if (!metrics.empty()) calc_stat = 1;
  // Checked after the loop, so the table may appear anywhere among the options.
  if (amplicon_table.empty()) {
    std::fprintf(stderr, "%s: requires amplicon_table\n", name.c_str());
    ok = false;
  }
  return ok;
}

bool TrimPrimer::loadAmpliconTable(const std::string& path) {
  IOHandle* in = IOHandle::openCompressed(path.c_str(), "r");
  if (!in) {
    std::fprintf(stderr, "Failed to open file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<Amplicon> loaded;
  std::set<std::tuple<std::string, uint32_t, uint32_t>> seen;
  int32_t errors = 0, line = 0;
  char buffer[1024];
  for (;;) {
    // At most 1023 bytes are read, so the terminator always fits at buffer[n].
    int64_t n = in->read_until(buffer, 1023, '\n');
    if (n <= 0) break;
    buffer[n] = 0;
    ++line;
    // Comment, browser and track lines still advance the line number used in messages.
    if (buffer[0] == '#' || std::strncmp(buffer, "browser", 7) == 0 || std::strncmp(buffer, "track", 5) == 0)
      continue;
    char* s = buffer;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') ++s;
    char* e = s + std::strlen(s);
    while (e > s && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n' || e[-1] == '\r')) --e;
    *e = 0;
    std::vector<std::string> fields;
    // A space separator swallows the spaces after it; two tabs in a row end
    // the line (an empty field).
    for (char* p = s; *p;) {
      char* q = p;
      while (*q && *q != ' ' && *q != '\t') ++q;
      if (q == p) break;
      fields.emplace_back(p, q);
      if (!*q) break;
      const char sep = *q++;
      if (sep == ' ')
        while (*q == ' ') ++q;
      p = q;
    }
    if (fields.empty()) continue;
    // Exactly 8 fields: the contig, PCR start and end in columns 1 and 2, insert start and end in
    // columns 6 and 7; the columns between are not read.
    if (fields.size() != 8) {
      std::fprintf(stderr, "Failed to parse line %d\n", line);
      ++errors;
    } else {
      Amplicon a;
      a.contig = fields[0];
      bool good = true;
      // e.g. chr1 100 300 a b c 120 280 gives PCR 100 to 300 and insert 120 to 280.
      const std::pair<int, uint32_t*> columns[] = {{1, &a.pcrStart}, {2, &a.pcrEnd}, {6, &a.insertStart}, {7, &a.insertEnd}};
      const char* what[] = {"PCR start", "PCR end", "insert start", "insert end"};
      for (int i = 0; i < 4; ++i) {
        if (!unsignedField(fields[size_t(columns[i].first)].c_str(), columns[i].second)) {
          std::fprintf(stderr, "Invalid %s value %s at line %d\n", what[i], fields[size_t(columns[i].first)].c_str(), line);
          ++errors;
          good = false;
        }
      }
      // The nesting must hold: PCR start <= insert start <= insert end <= PCR end.
      if (good) {
        if (a.pcrEnd < a.pcrStart) {
          std::fprintf(stderr, "PCR start > PCR end at line %d\n", line);
          ++errors;
        }
        if (a.insertEnd < a.insertStart) {
          std::fprintf(stderr, "insert end < insert start at line %d\n", line);
          ++errors;
        }
        if (a.insertStart < a.pcrStart) {
          std::fprintf(stderr, "insert start < PCR start at line %d\n", line);
          ++errors;
        }
        if (a.pcrEnd < a.insertEnd) {
          std::fprintf(stderr, "PCR end < insert end at line %d\n", line);
          ++errors;
        }
      }
      // errors counts over the whole file, so after the first error no amplicon is kept and later
      // lines are only checked for more messages.
      if (errors == 0) {
        // Two rows with the same contig, PCR start and PCR end are duplicates; the error fails the
        // load.
        if (!seen.emplace(a.contig, a.pcrStart, a.pcrEnd).second) {
          std::fprintf(stderr, "Duplictated amplicon at line %d\n", line);
          errors = 1;
        }
        // index is the row's place among kept amplicons, and indexText its decimal form is what
        // the amplicon tag is given.
        a.index = int32_t(loaded.size());
        a.indexText = std::to_string(a.index);
        loaded.push_back(std::move(a));
      }
    }
    // Ten errors end the scan early.
    if (errors >= 10) break;
  }
  // A read error fails the load even if every parsed line was good.
  if (in->errorCode()) {
    std::fprintf(stderr, "Failed to read file at line %d: %s\n", line, in->errorText());
    ++errors;
  }
  delete in;
  if (errors) return false;
  // The index holds pointers into shared_->amplicons, so that vector must not be resized after
  // this.
  shared_->amplicons = std::move(loaded);
  contigIndex_.clear();
  for (const Amplicon& a : shared_->amplicons) {
    // Each amplicon is entered under both its PCR start and its PCR end, so a position near either
    // end reaches it.
    PositionIndex& positions = contigIndex_[a.contig];
    positions.emplace(int32_t(a.pcrStart), &a);
    positions.emplace(int32_t(a.pcrEnd), &a);
  }
  return true;
}

bool TrimPrimer::init(FAHandle* reference) {
  if (!reference) {
    std::fprintf(stderr, "%s: requires reference\n", name.c_str());
    return false;
  }
  // Each call makes a new shared object, so copies cloned earlier keep the old one.
  shared_ = std::make_shared<TrimPrimerShared>();
  if (!loadAmpliconTable(amplicon_table)) {
    std::fprintf(stderr, "%s: failed to load amplicon_table %s\n", name.c_str(), amplicon_table.c_str());
    shared_.reset();
    return false;
  }
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> byName;
  // Contig numbers in raw records index the list taken from the reference here.
  reference->getContigs(contigs, byName);
  // The reference's name texts live in its index; keep copies so that the
  // list stays valid however long the copies of this filter live.
  shared_->contigNames.reserve(contigs.size());
  for (const Contig& c : contigs) shared_->contigNames.emplace_back(c.name);
  for (size_t i = 0; i < contigs.size(); ++i) {
    Contig c = contigs[i];
    c.name = shared_->contigNames[i].c_str();
    shared_->contigs.push_back(c);
  }
  for (const Amplicon& a : shared_->amplicons) {
    // An amplicon on a contig the reference lacks fails the whole init and leaves this copy
    // without shared state.
    if (!byName.count(a.contig)) {
      std::fprintf(stderr, "%s: contig %s in the amplicon table don't match the reference\n", name.c_str(),
                   a.contig.c_str());
      shared_.reset();
      contigIndex_.clear();
      return false;
    }
  }
  // One zeroed counts slot per amplicon, indexed by Amplicon::index.
  if (calc_stat) stats_.perAmplicon.assign(shared_->amplicons.size(), {});
  for (Amplicon& a : shared_->amplicons) {
    // The bases cover the whole PCR range starting at pcrStart, so primer offsets are taken from
    // pcrStart; an empty range fetches nothing.
    a.bases.assign(a.pcrEnd - a.pcrStart, 0);
    try {
      if (!a.bases.empty()) (void)reference->getSequence(a.contig.c_str(), a.pcrStart, a.pcrEnd, a.bases.data());
    } catch (const std::exception&) {
      // Position matching does not need the bases; primer alignment against
      // zero bytes simply finds nothing.
      std::fprintf(stderr, "%s: failed to fetch reference %s:%u-%u\n", name.c_str(), a.contig.c_str(),
                   a.pcrStart + 1, a.pcrEnd);
    }
  }
  shared_->metrics = metrics;
  shared_->report = calc_stat != 0;
  return true;
}

// Copies the options and shares amplicons, contigs and totals; the copied index stays valid
// because it points into the shared list, and counts start at zero.
TrimPrimer* TrimPrimer::clone() {
  auto* c = new TrimPrimer(name);
  c->amplicon_table = amplicon_table;
  c->amplicon_tag = amplicon_tag;
  c->trim_base_qual = trim_base_qual;
  c->align_tol = align_tol;
  c->match_mode = match_mode;
  c->trim_mode = trim_mode;
  c->discard_unmatched = discard_unmatched;
  c->advanced_match = advanced_match;
  c->clip = clip;
  c->calc_stat = calc_stat;
  c->metrics = metrics;
  c->shared_ = shared_;
  c->contigIndex_ = contigIndex_;
  if (calc_stat) c->stats_.perAmplicon.assign(stats_.perAmplicon.size(), {});
  return c;
}

const std::vector<Amplicon>& TrimPrimer::amplicons() const {
  static const std::vector<Amplicon> none;
  // Before a successful init this is an empty list rather than a dangling reference.
  return shared_ ? shared_->amplicons : none;
}

const std::vector<Contig>& TrimPrimer::referenceContigs() const {
  static const std::vector<Contig> none;
  return shared_ ? shared_->contigs : none;
}

// ------------------------------------------------------------ matching

const Amplicon* TrimPrimer::findAmplicon(ReadLite& read, uint32_t start, uint32_t end, int32_t endsMode,
                                         int32_t advanced) {
  // The lookup below uses currentContig_, set by matchAmplicon; the read's own name is only
  // checked for null.
  if (!read.contigName()) return nullptr;
  // The contig's positions are looked up once and reused while consecutive reads stay on the same
  // contig.
  if (!cachedContig_ || *cachedContig_ != currentContig_) {
    auto it = contigIndex_.find(currentContig_);
    if (it == contigIndex_.end()) {
      cachedContig_ = nullptr;
      cachedPositions_ = nullptr;
      return nullptr;
    }
    cachedContig_ = &it->first;
    cachedPositions_ = &it->second;
  }
  // endsMode bit 1 requires start within align_tol of the PCR start, bit 2 requires end within
  // align_tol of the PCR end; the lowest sum of required distances wins, the first in position
  // order on ties, and mode 0 takes the first overlapping amplicon.
  const uint32_t tol = uint32_t(align_tol);
  // The window is start - tol to end + tol with the lower bound held at 0, e.g. tol 5, start 100,
  // end 300 gives 95 to 305.
  const uint32_t lo = start > tol ? start - tol : 0;
  const uint32_t hi = end + tol;
  auto first = cachedPositions_->lower_bound(int32_t(lo));
  auto last = cachedPositions_->upper_bound(int32_t(hi));
  const Amplicon* best = nullptr;
  int64_t bestScore = INT64_MAX;
  bool any = false;
  for (auto it = first; it != last; ++it) {
    const Amplicon* a = it->second;
    // Keys are in position order, and an amplicon starting at or after hi or ending at or before
    // lo does not overlap the window.
    if (a->pcrStart >= hi) break;
    if (a->pcrEnd <= lo) continue;
    any = true;
    // e.g. PCR 98 to 303 against 100 to 300 gives ds 2 and de 3, which mode 3 accepts with score 5
    // when tol is 5.
    const int64_t ds = distance(a->pcrStart, start), de = distance(a->pcrEnd, end);
    int64_t score;
    if (endsMode & 1) {
      if (ds > align_tol || ((endsMode & 2) && de > align_tol)) continue;
      score = ds + ((endsMode & 2) ? de : 0);
    } else {
      if ((endsMode & 2) && de > align_tol) continue;
      score = (endsMode & 2) ? de : 0;
    }
    if (score < bestScore) {
      bestScore = score;
      best = a;
    }
  }
  // With no amplicon overlapping the window, no primer alignment is tried either.
  if (!any) return nullptr;
  if (best || endsMode != 3 || !advanced) return best;

  // Primer alignment: one end is within tolerance and the other carries a
  // soft clip that may be a primer read with errors.
  const Amplicon* found = nullptr;
  for (auto it = first; it != last; ++it) {
    const Amplicon* a = it->second;
    if (a->pcrStart >= hi) break;
    if (a->pcrEnd <= lo) continue;
    const int64_t ds = distance(a->pcrStart, start), de = distance(a->pcrEnd, end);
    // Only amplicons with exactly one end within tolerance are aligned; alignPrimer returns true
    // only when it improves bestSw_, so the last true result is the best candidate.
    if ((ds <= align_tol) == (de <= align_tol)) continue;
    if (alignPrimer(read, a, int32_t(std::min<int64_t>(ds, INT32_MAX)), int32_t(std::min<int64_t>(de, INT32_MAX))))
      found = a;
  }
  return found;
}

bool TrimPrimer::alignPrimer(ReadLite& read, const Amplicon* a, int32_t ds, int32_t de) {
  int32_t lead = 0, trail = 0;
  read.softClips(&lead, &trail);
  const bool startSide = ds > align_tol && lead > 0;
  const bool endSide = de > align_tol && trail > 0;
  // The out-of-tolerance end must carry a soft clip and the other side must not qualify; with both
  // or neither, nothing is aligned.
  if (startSide == endSide) return false;
  const char* bases = read.bases();
  if (!bases) return false;
  const char* clipBases;
  int32_t clipLength;
  const char* primer;
  int32_t primerLength;
  // Start side pairs the leading clip with the bases from PCR start to insert start; end side
  // pairs the trailing clip with those from insert end to PCR end.
  if (startSide) {
    clipBases = bases;
    clipLength = lead;
    primer = a->bases.data();
    primerLength = int32_t(a->insertStart - a->pcrStart);
  } else {
    clipLength = trail;
    clipBases = bases + read.length() - trail;
    primer = a->bases.data() + (a->insertEnd - a->pcrStart);
    primerLength = int32_t(a->pcrEnd - a->insertEnd);
  }
  // Clip and primer need 4 bases each, and a clip longer than the read is refused.
  if (clipLength < 4 || primerLength < 4 || clipLength > read.length()) return false;

  Cigar cigar;
  SMITHWATERMAN::SWResult result(&cigar);
  SMITHWATERMAN::SWPairwiseAlignment(SMITHWATERMAN::SW_CLIP_ENDS)
      .align(result, clipBases, clipLength, primer, primerLength, shared_->sw);
  const int32_t w = result.offset;
  int32_t m = 0;
  // m sums the lengths of the alignment's M, D, N, = and X operations and must reach 4.
  for (uint32_t e : cigar) {
    const uint32_t op = Cigar::getOp(e);
    if (op == kCigarM || op == kCigarD || op == kCigarN || op == kCigarEq || op == kCigarX)
      m += int32_t(Cigar::getLength(e));
  }
  if (m < 4 || w < 0) return false;
  // When dbg_amplicon_sw is set, the alignment is traced with clip and primer printed one above
  // the other.
  if (kDebugSw) {
    std::fprintf(stderr, "%c %d\t%s new cigar %s wr1 %d match len %d\n", startSide ? 'L' : 'R', startSide ? ds : de,
                 read.name(), cigarToString(int32_t(cigar.size()), cigar.data()).c_str(), w, m);
    int32_t pad = !cigar.empty() && Cigar::getOp(cigar[0]) == kCigarS && w == 0 ? int32_t(Cigar::getLength(cigar[0])) : 0;
    std::fprintf(stderr, "%*s%.*s\n", pad, "", clipLength, clipBases);
    int32_t ins = !cigar.empty() && Cigar::getOp(cigar[0]) == kCigarI ? int32_t(Cigar::getLength(cigar[0])) : 0;
    std::fprintf(stderr, "%*s%.*s\n", w > ins ? w - ins : 0, "", primerLength, primer);
  }
  SwTrim candidate;
  candidate.amplicon = a;
  if (startSide) {
    // pos - lead is where the clip starts, plus offset and aligned length, e.g. pos 1000, lead 20,
    // offset 0, m 18 gives an insert start of 998, held at 0 or more.
    int64_t s = int64_t(read.pos()) - lead + w + m;
    if (s < 0) s = 0;
    candidate.insertStart = uint32_t(s);
    // The insert end never falls below the new start.
    candidate.insertEnd = std::max(uint32_t(s), a->insertEnd);
    candidate.endDistance = de;
  } else {
    // End side: the read end moved by the offset becomes the insert end, while the insert start
    // stays the amplicon's.
    int64_t e = int64_t(read.end()) + w;
    if (e < 0) e = 0;
    candidate.insertStart = a->insertStart;
    candidate.insertEnd = std::max(a->insertStart, uint32_t(e));
    candidate.startDistance = ds;
  }
  // Candidates compete by the sum of their two distance fields, only the position-matched end's
  // being set here; a tie keeps the earlier candidate.
  const int64_t score = int64_t(candidate.startDistance) + candidate.endDistance;
  const int64_t best = bestSw_.amplicon ? int64_t(bestSw_.startDistance) + bestSw_.endDistance : INT64_MAX;
  if (score >= best) return false;
  bestSw_ = candidate;
  return true;
}

void TrimPrimer::countMatch(const Amplicon* first, const Amplicon* second, int32_t ends) {
  // Counts go to first, or to second when first is missing; with only second, ends 1 counts as an
  // end match and any other value as a start match.
  const Amplicon* a = first ? first : second;
  if (a && size_t(a->index) < stats_.perAmplicon.size()) {
    AmpliconStats::Counts& c = stats_.perAmplicon[size_t(a->index)];
    ++c.total;
    const int32_t counter = first ? ends : (ends == 1 ? 2 : 1);
    if (counter == 1) ++c.start;
    else if (counter == 2) ++c.end;
    else if (counter == 3) ++c.both;
  }
  // A cross match is recorded only with the lower index first; the same amplicon at both ends
  // records none.
  if (first && second && first->index < second->index) ++stats_.crossMatched[{first->index, second->index}];
}

void TrimPrimer::matchEnds(ReadLite& read, bool pairMatched, uint32_t start, uint32_t end, int32_t* ends,
                           const Amplicon** first, const Amplicon** second) {
  const uint32_t flag = read.flag();
  *second = nullptr;
  // A paired read tests its leading end, its start or its end when reversed (0x10), as ends 1 or
  // 2; a candidate pair also tests the opposite end with the other bit.
  if (flag & 0x1) {
    const bool reverse = flag & 0x10;
    *ends = reverse ? 2 : 1;
    const uint32_t p = reverse ? end : start;
    *first = findAmplicon(read, p, p, *ends, 0);
    if (pairMatched) {
      const uint32_t q = reverse ? start : end;
      *second = findAmplicon(read, q, q, 3 - *ends, 0);
    }
    return;
  }
  *ends = 0;
  // Unpaired: ends gets 1 for a start match and 2 more for an end match unless it is a different
  // amplicon, e.g. A at both ends gives 3, A and B give 1.
  const uint32_t pos = uint32_t(read.pos()), e = uint32_t(read.end());
  *first = findAmplicon(read, pos, pos, 1, 0);
  if (*first) *ends = 1;
  *second = findAmplicon(read, e, e, 2, 0);
  if (*second && (!*first || *first == *second)) *ends += 2;
}

const Amplicon* TrimPrimer::matchAmplicon(ReadLite& read, int32_t* ends) {
  const uint32_t flag = read.flag();
  // A record stored without bases has length 0.
  if ((flag & 0x904) || read.length() <= 0) {
    if (calc_stat) ++stats_.skipped;
    return nullptr;
  }
  // The primer candidate of a previous read must not carry over into this one.
  bestSw_ = SwTrim();
  const char* contig = read.contigName();
  currentContig_ = contig ? contig : "";
  *ends = 3;
  const bool paired = flag & 0x1;
  const char* mateContig = read.mateContigName();
  // A pair is matched as a whole only when the mate is mapped and the two lie on opposite strands
  // of the same contig.
  const bool candidatePair = paired && !(flag & 0x8) && bool(flag & 0x10) != bool(flag & 0x20) && contig &&
                             mateContig && std::strcmp(contig, mateContig) == 0;
  // For a pair the span covers both reads: a reverse read starts at its mate, a forward one ends
  // at pos + template length, e.g. 1000 with 250 ends at 1250.
  uint32_t start = uint32_t(read.pos()), end = uint32_t(read.end());
  if (paired) {
    if (flag & 0x10) start = uint32_t(read.matePos());
    else end = uint32_t(int64_t(start) + read.templateLength());
  }
  const Amplicon* result = nullptr;
  // A span that is empty or reversed, as from a template length of 0 or less, rules out a
  // whole-pair match.
  const bool pairMatched = candidatePair && start < end;
  // A paired read that is not a candidate pair skips the both-ends search and goes to the
  // single-end matching below.
  if (pairMatched || !paired) result = findAmplicon(read, start, end, 3, advanced_match);
  if (result) {
    if (calc_stat) countMatch(result, result, *ends);
    return result;
  }
  // match_mode 1 accepts only a both-ends match; single-end results are only counted.
  if (match_mode >= 1) {
    if (calc_stat) {
      int32_t oneEnd = 0;
      const Amplicon *first = nullptr, *second = nullptr;
      matchEnds(read, pairMatched, start, end, &oneEnd, &first, &second);
      countMatch(first, second, oneEnd);
    }
    return nullptr;
  }
  const Amplicon *first = nullptr, *second = nullptr;
  matchEnds(read, pairMatched, start, end, ends, &first, &second);
  if (calc_stat) countMatch(first, second, *ends);
  // trim_mode 1 trims both ends even after a match at one end.
  if (trim_mode == 1) *ends = 3;
  // The amplicon found at the read's leading end is preferred over the other end's.
  return first ? first : second;
}

// ------------------------------------------------------------ trimming

void TrimPrimer::makeUnmapped(BamRecord* r) {
  // The record keeps its position, so it sorts where it was, but its span becomes one base.
  r->end = r->pos + 1;
  r->bin = uint16_t(binOf(r->pos, r->pos + 1));
  r->mapq = 0;
  r->flag = uint16_t((r->flag & ~0x2u) | 0x4u);
  if (r->n_cigar) {
    // Removing the CIGAR moves everything after it down by 4 bytes per operation.
    uint8_t* from = r->cigarBytes() + 4 * r->n_cigar;
    std::memmove(r->cigarBytes(), from, size_t(r->dataEnd() - from));
    r->data_len -= 4 * r->n_cigar;
    r->n_cigar = 0;
  }
  // Without an alignment, its edit distance and mismatch string mean nothing.
  for (const char* tag : {"NM", "MD"})
    if (uint8_t* t = BamRecord::findAux(r, tag)) BamRecord::removeAux(r, t);
}

void TrimPrimer::trimRecord(const Amplicon* a, ReadLite& read, BamRecord* r, int32_t ends, int32_t clipMode) {
  // A second run over trimmed reads must not give them two amplicon fields.
  BamRecord::updateAux(r, amplicon_tag.c_str(), 'Z', int32_t(a->indexText.size()) + 1, a->indexText.c_str());

  // A primer alignment found by matchAmplicon for this read overrides the table's insert bounds.
  const int64_t S = bestSw_.amplicon ? bestSw_.insertStart : a->insertStart;
  const int64_t E = bestSw_.amplicon ? bestSw_.insertEnd : a->insertEnd;

  // Query bases outside [S, E): soft-clipped bases occupy reference
  // coordinates here, as if they were aligned.
  int32_t lead = 0, trail = 0;
  read.softClips(&lead, &trail);
  // g follows the reference position of each operation, starting at pos - lead so the leading clip
  // gets positions too.
  int64_t g = int64_t(r->pos) - lead;
  int32_t qs = 0, qt = 0;
  // qs counts query bases before S and qt those at or after E; e.g. pos 100, 50M, S 110, E 140
  // gives 10 and 10, keeping query 10 to 40.
  for (int32_t i = 0; i < r->n_cigar; ++i) {
    const uint32_t w = r->cigarWord(i), op = opOf(w);
    const int64_t len = lenOf(w);
    if (op == kCigarI) {
      // An insertion before S is trimmed with the start, one at or after E with the end.
      if ((ends & 1) && g < S) qs += int32_t(len);
      else if ((ends & 2) && g >= E && g >= S) qt += int32_t(len);
    } else if (op == kCigarM || op == kCigarEq || op == kCigarX || op == kCigarS) {
      if (ends & 1) qs += int32_t(std::max<int64_t>(0, std::min(len, S - g)));
      if (ends & 2) qt += int32_t(std::max<int64_t>(0, g + len - std::max(g, E)));
    }
    if (op == kCigarM || op == kCigarD || op == kCigarN || op == kCigarEq || op == kCigarX || op == kCigarS) g += len;
  }
  const int32_t l = r->l_qseq;
  // The two never overlap nor exceed the read, e.g. length 30 with qs 20 and qt 15 leaves qt 10.
  qs = std::min(qs, l);
  qt = std::min(qt, l - qs);

  // low_bq only lowers the trimmed bases' qualities to trim_base_qual; CIGAR and position stay,
  // even when every base is trimmed.
  if (clipMode == kClipLowBq) {
    uint8_t* q = r->qual();
    if (l > 0 && q[0] == 0xff) return;  // no qualities to mask
    for (int32_t i = 0; i < qs; ++i) q[i] = uint8_t(trim_base_qual);
    for (int32_t i = l - qt; i < l; ++i) q[i] = uint8_t(trim_base_qual);
    return;
  }
  if (qs == 0 && qt == 0) return;
  const int32_t qe = l - qt;
  // With no query left, the record becomes unmapped instead of getting an empty alignment.
  if (qe <= qs) {
    makeUnmapped(r);
    return;
  }

  // The new CIGAR.  Outer hard clips stay: the bases they stand for were
  // never in the record.  Deletions and skips left at either end of the
  // aligned part would start or end the alignment on no base, so they go
  // and the start moves past them.
  std::vector<uint32_t>& body = bodyScratch_;
  body.clear();
  int32_t leadH = 0, trailH = 0;
  int64_t shift = 0;
  int32_t q = 0;
  bool keptQuery = false;
  // q is the query offset and shift sums reference bases covered by the trimmed start; e.g. 5S45M
  // at 100 with S 110 gives qs 15, body 35M, shift 10, and 15S35M at 110.
  for (int32_t i = 0; i < r->n_cigar; ++i) {
    const uint32_t w = r->cigarWord(i), op = opOf(w);
    const int32_t len = int32_t(lenOf(w));
    if (op == kCigarH) {
      if (q == 0 && body.empty()) leadH += len;
      else trailH += len;
      continue;
    }
    if (cigarConsumesQuery(op)) {
      const int32_t from = std::max(q, qs), to = std::min(q + len, qe);
      if (cigarConsumesReference(op)) shift += std::clamp(qs - q, 0, len);
      if (to > from) {
        body.push_back(uint32_t(to - from) << 4 | op);
        if (op != kCigarS) keptQuery = true;
      }
      q += len;
    } else if (op == kCigarD || op == kCigarN || op == kCigarP) {
      // A deletion or skip before the kept query, or at its start before any kept base, moves the
      // start instead of staying.
      const bool before = q < qs || (q == qs && !keptQuery);
      if (before) {
        if (op != kCigarP) shift += len;
      } else if (q < qe) {
        body.push_back(w);
      }
    }
  }
  while (!body.empty() && (opOf(body.back()) == kCigarD || opOf(body.back()) == kCigarN || opOf(body.back()) == kCigarP))
    body.pop_back();

  // A body of soft clips alone has no alignment, so the record becomes unmapped.
  bool aligned = false;
  for (uint32_t w : body) {
    const uint32_t op = opOf(w);
    if (op == kCigarM || op == kCigarI || op == kCigarD || op == kCigarN || op == kCigarEq || op == kCigarX) aligned = true;
  }
  if (!aligned) {
    makeUnmapped(r);
    return;
  }
  const bool hard = clipMode == kClipHard;
  std::vector<uint32_t>& cigar = cigarScratch_;
  cigar.clear();
  // Hard clipping merges the trimmed bases into the outer hard clips; soft clipping merges them
  // into a neighbouring soft clip or adds one, inside any outer hard clip.
  if (hard) {
    if (leadH + qs > 0) cigar.push_back(uint32_t(leadH + qs) << 4 | kCigarH);
    cigar.insert(cigar.end(), body.begin(), body.end());
    if (trailH + qt > 0) cigar.push_back(uint32_t(trailH + qt) << 4 | kCigarH);
  } else {
    if (leadH) cigar.push_back(uint32_t(leadH) << 4 | kCigarH);
    size_t first = cigar.size();
    cigar.insert(cigar.end(), body.begin(), body.end());
    if (qs > 0) {
      if (opOf(cigar[first]) == kCigarS) cigar[first] += uint32_t(qs) << 4;
      else cigar.insert(cigar.begin() + long(first), uint32_t(qs) << 4 | kCigarS);
    }
    if (qt > 0) {
      if (opOf(cigar.back()) == kCigarS) cigar.back() += uint32_t(qt) << 4;
      else cigar.push_back(uint32_t(qt) << 4 | kCigarS);
    }
    if (trailH) cigar.push_back(uint32_t(trailH) << 4 | kCigarH);
  }
  int64_t refLength = 0;
  for (uint32_t w : cigar)
    if (cigarConsumesReference(opOf(w))) refLength += lenOf(w);
  // The new end follows from the reference length of the new CIGAR.
  const int32_t pos = int32_t(r->pos + shift);
  const int32_t end = int32_t(pos + refLength);

  // The new record straight from the old one's parts: the packed bases
  // need no decoding, only a shift by one nibble when a hard clip of odd
  // length starts them.
  const int32_t from = hard ? qs : 0;
  const int32_t count = hard ? qe - qs : l;
  const int64_t seqBytes = (int64_t(count) + 1) / 2;
  // Size of the rebuilt data: name, CIGAR, bases packed two per byte, qualities and tags.
  const int64_t needed = int64_t(r->l_qname) + 4 * int64_t(cigar.size()) + seqBytes + count + r->l_aux;
  if (!BamRecord::reserve(&built_, needed))
    throw RuntimeError(ERROR_MESSAGE("%s: Out of memory trimming read %s\n", name.c_str(), r->qname()));
  built_.tid = r->tid;
  built_.pos = pos;
  built_.bin = uint16_t(binOf(pos, end));
  built_.mapq = r->mapq;
  built_.l_qname = r->l_qname;
  built_.flag = r->flag;
  built_.n_cigar = uint16_t(cigar.size());
  built_.l_qseq = count;
  built_.mtid = r->mtid;
  built_.mpos = r->mpos;
  built_.isize = r->isize;
  built_.l_aux = r->l_aux;
  built_.data_len = int32_t(needed);
  built_.end = end;
  std::memcpy(built_.data, r->data, r->l_qname);
  for (size_t i = 0; i < cigar.size(); ++i) storeU32(built_.cigarBytes() + 4 * i, cigar[i]);
  uint8_t* seq = built_.seq();
  // Bases pack two per byte, the first in the high nibble; an even start copies whole bytes and
  // clears the spare low nibble of an odd count.
  if (from % 2 == 0) {
    std::memcpy(seq, r->seq() + from / 2, size_t(seqBytes));
    if (count % 2) seq[seqBytes - 1] &= 0xF0;
  } else {
    std::memset(seq, 0, size_t(seqBytes));
    // An odd start repacks each base: even i goes to the high nibble (shift 4), odd i to the low
    // one.
    for (int32_t i = 0; i < count; ++i) seq[i / 2] |= uint8_t(r->baseCode(from + i) << ((~i & 1) << 2));
  }
  std::memcpy(built_.qual(), r->qual() + from, size_t(count));
  std::memcpy(built_.aux(), r->aux(), size_t(r->l_aux));
  // Both describe the old alignment; recomputing NM would need the reference.
  for (const char* tag : {"NM", "MD"})
    if (uint8_t* t = BamRecord::findAux(&built_, tag)) BamRecord::removeAux(&built_, t);
  if (hard) {
    // These tags hold one character per base, so under hard clipping they are cut to query qs to
    // qe like the bases; a shorter text is cut as far as it reaches.
    for (const char* tag : {"BI", "BD", "OQ"}) {
      uint8_t* t = BamRecord::findAux(&built_, tag);
      if (!t || *t != 'Z') continue;
      const char* text = reinterpret_cast<const char*>(t + 1);
      const int32_t size = int32_t(strnlen(text, size_t(built_.dataEnd() - (t + 1))));
      if (size == 0) continue;
      const int32_t a0 = std::min(qs, size), a1 = std::min(qe, size);
      std::string cut(text + a0, text + a1);
      BamRecord::updateAux(&built_, tag, 'Z', int32_t(cut.size()) + 1, cut.c_str());
    }
  }
  // The record keeps its own buffer and capacity; only the fields and data bytes of built_ are
  // copied in.
  if (!BamRecord::reserve(r, built_.data_len))
    throw RuntimeError(ERROR_MESSAGE("%s: Out of memory trimming read %s\n", name.c_str(), built_.qname()));
  uint8_t* data = r->data;
  const int32_t capacity = r->m_data;
  *r = built_;
  r->data = data;
  r->m_data = capacity;
  std::memcpy(r->data, built_.data, size_t(built_.data_len));
}

Read* TrimPrimer::trimRead(Read* read) {
  ReadLiteOnRead lite(*read);
  int32_t ends = 3;
  const Amplicon* a = matchAmplicon(lite, &ends);
  if (!a) {
    if (calc_stat) ++stats_.unmatched;
    // Nonzero discard_unmatched drops the read (nullptr); otherwise it passes unchanged.
    return discard_unmatched != 0 ? nullptr : read;
  }
  if (auto* in = dynamic_cast<BAMRead*>(read)) {
    // The read's own record with its merged contig numbers and flag, in a
    // buffer kept with room for the tag to come (toBam sizes it exactly).
    if (!BamRecord::reserve(&scratch_, int64_t(in->bam.data_len) + 16))
      throw RuntimeError(ERROR_MESSAGE("%s: Out of memory trimming read %s\n", name.c_str(), read->name));
    uint8_t* data = scratch_.data;
    const int32_t capacity = scratch_.m_data;
    // The struct is copied but keeps scratch_'s own buffer, and the read's merged tid, mtid and
    // flag replace the record's own.
    scratch_ = in->bam;
    scratch_.data = data;
    scratch_.m_data = capacity;
    scratch_.tid = in->tid;
    scratch_.mtid = in->mtid;
    scratch_.flag = in->flag;
    scratch_.end = 0;
    std::memcpy(scratch_.data, in->bam.data, size_t(in->bam.data_len));
  } else {
    read->toBam(scratch_);
  }
  // Reads default to masking qualities unless clip was set.
  trimRecord(a, lite, &scratch_, ends, clip == kClipUnset ? kClipLowBq : clip);
  int32_t spare = 0;
  if (auto* in = dynamic_cast<BAMRead*>(read)) {
    // Later filters append tags into the room the input reserved for them.
    const int64_t room = int64_t(in->bam.m_data) - in->bam.data_len - in->len;
    spare = room > 0 ? int32_t(room) : 0;
    // Only a plain BAMRead is rewritten in place; any subclass gets a new BAMRead carrying its
    // input index and extra flags.
    if (typeid(*in) == typeid(BAMRead)) {
      // Rewritten in place: a new read per trimmed read would leave the
      // read cache one more read to keep for reuse each time.
      const int32_t inputIndex = in->inputIndex;
      const uint8_t extraFlags = in->extraFlags;
      in->assign(scratch_, in->readGroup, spare);
      in->inputIndex = inputIndex;
      in->extraFlags = extraFlags;
      return in;
    }
  }
  auto* out = new BAMRead(scratch_, read->readGroup, spare);
  out->inputIndex = read->inputIndex;
  out->extraFlags = read->extraFlags;
  return out;
}

BamRecord* TrimPrimer::trimRawRecord(BamRecord* record) {
  ReadLiteOnBam lite(&referenceContigs(), record);
  int32_t ends = 3;
  const Amplicon* a = matchAmplicon(lite, &ends);
  if (a) {
    // Raw records default to soft clipping unless clip was set.
    trimRecord(a, lite, record, ends, clip == kClipUnset ? kClipSoft : clip);
    return record;
  }
  // A record skipped by matchAmplicon is counted here as unmatched as well.
  if (calc_stat) ++stats_.unmatched;
  // discard_unmatched above 0 drops the record; a negative value drops it only under hard
  // clipping.
  if (discard_unmatched > 0 || (discard_unmatched < 0 && clip == kClipHard)) return nullptr;
  // Secondary, supplementary and unmapped records pass unchanged; any other unmatched record
  // becomes unmapped.
  if (record->flag & 0x904) return record;
  makeUnmapped(record);
  return record;
}

// ------------------------------------------------------------ filters

TrimPrimerReadTransform::TrimPrimerReadTransform(std::string name)
    : ReadFilter(name), trimmer(std::make_unique<TrimPrimer>(name)) {}

Read* TrimPrimerReadTransform::filter(Read* read) { return trimmer->trimRead(read); }
bool TrimPrimerReadTransform::parseOptions(const char* text) { return trimmer->parse(text); }
// The header and thread coordination are not used.
bool TrimPrimerReadTransform::init(MergedBamHeader*, FAHandle* reference, thread_coop*) {
  return trimmer->init(reference);
}
// The copy shares the master's amplicons and totals through its trimmer's clone.
ReadFilter* TrimPrimerReadTransform::clone(FAHandle*) {
  auto* c = new TrimPrimerReadTransform(name);
  c->trimmer.reset(trimmer->clone());
  return c;
}
void TrimPrimerReadTransform::printHelp(const char* name) {
  std::fprintf(stderr, "%s option:\n", name);
  std::fprintf(stderr, "\n  --read_filter %s,amplicon_table=STRING,trim_base_qual=INT,align_tol=INT\n", name);
  std::fprintf(stderr, "\n");
}

TrimPrimerRawReadTransform::TrimPrimerRawReadTransform(std::string name)
    : RawReadFilter(name), trimmer(std::make_unique<TrimPrimer>(name)) {}
BamRecord* TrimPrimerRawReadTransform::transform(BamRecord* record, int32_t) {
  return trimmer->trimRawRecord(record);
}
bool TrimPrimerRawReadTransform::parseOptions(const char* text) { return trimmer->parse(text); }
bool TrimPrimerRawReadTransform::init(MergedBamHeader*, FAHandle* reference, thread_coop*) {
  return trimmer->init(reference);
}
RawReadFilter* TrimPrimerRawReadTransform::clone(FAHandle*) {
  auto* c = new TrimPrimerRawReadTransform(name);
  c->trimmer.reset(trimmer->clone());
  return c;
}

namespace {
// Built at static initialisation under the name TrimPrimerReadTransform with kHiddenReadFilterTag.
const TemplateReadFilterBuilder<TrimPrimerReadTransform> trimPrimerBuilder("TrimPrimerReadTransform",
                                                                          kHiddenReadFilterTag);
}  // namespace
