#include "readdata/interval/IntervalList.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Reads an interval file as chunks of at most 1023 bytes, each ending after a
// '\n' or when the buffer is full, so a long line arrives as several chunks.
// gzip and BGZF input is decompressed; other files are read as they are.
class IntervalList::LineReader {
 public:
  static constexpr int kLineBuffer = 1024;

  LineReader(gzFile file, std::string path) : file_(file), path_(std::move(path)) {}
  ~LineReader() {
    if (file_) gzclose(file_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next chunk into line(): its length, 0 at the end of the file,
  // -1 on a read failure.  The first chunk of a line advances lineNumber.
  int read() {
    int n = 0;
    while (n < kLineBuffer - 1) {
      if (pos_ == filled_ && !fill()) {
        if (failed_) return -1;
        break;
      }
      const char c = block_[pos_++];
      line_[n++] = c;
      if (c == '\n') break;
    }
    line_[n] = '\0';
    if (n > 0) {
      if (lineEnded_) ++lineNumber;
      lineEnded_ = line_[n - 1] == '\n';
    }
    return n;
  }

  // Whether the last chunk ended its line (or the file).
  bool lineEnded() const { return lineEnded_ || (pos_ == filled_ && eof_); }

  // Discards what is left of a line longer than one chunk; false on a read failure.
  bool skipRest() {
    while (!lineEnded()) {
      const int n = read();
      if (n < 0) return false;
      if (n == 0) break;
    }
    return true;
  }

  bool rewind() {
    if (gzrewind(file_) != 0) {
      failed_ = true;
      return false;
    }
    pos_ = filled_ = 0;
    eof_ = failed_ = false;
    lineEnded_ = true;
    lineNumber = 0;
    return true;
  }

  char* line() { return line_; }
  bool failed() const { return failed_; }
  const char* errorText() const { return errorText_.c_str(); }

  int lineNumber = 0;

 private:
  bool fill() {
    if (eof_ || failed_) return false;
    errno = 0;
    const int n = gzread(file_, block_, sizeof(block_));
    if (n < 0) {
      int code = Z_OK;
      const char* text = gzerror(file_, &code);
      setError(code == Z_ERRNO ? std::strerror(errno ? errno : EIO) : text);
      return false;
    }
    if (n == 0) {
      // A truncated compressed stream ends without an error from gzread
      // itself; gzerror still reports it.
      int code = Z_OK;
      const char* text = gzerror(file_, &code);
      if (code != Z_OK && code != Z_STREAM_END) setError(text);
      eof_ = true;
      return false;
    }
    pos_ = 0;
    filled_ = n;
    return true;
  }

  // zlib starts its messages with the path; the callers name the file themselves.
  void setError(const char* text) {
    std::string_view t(text);
    if (t.size() > path_.size() + 2 && t.substr(0, path_.size()) == path_ && t.substr(path_.size(), 2) == ": ")
      t.remove_prefix(path_.size() + 2);
    errorText_ = t;
    failed_ = true;
  }

  gzFile file_;
  std::string path_;
  char line_[kLineBuffer];
  char block_[64 * 1024];
  int pos_ = 0;
  int filled_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  bool lineEnded_ = true;
  std::string errorText_;
};

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool startsWith(const char* text, std::string_view prefix) {
  return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// Removes surrounding white space in place; returns the first kept byte.
char* trim(char* line) {
  while (isBlank(*line)) ++line;
  char* end = line + std::strlen(line);
  while (end > line && isBlank(end[-1])) *--end = '\0';
  return line;
}

// atoi-like reading of a decimal integer column (leading white space and a
// sign allowed, text after the digits ignored, no digits reads as 0), kept
// wide so that values outside 32 bits can be recognised instead of wrapping.
int64_t readInteger(const char* text) {
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE) return v < 0 ? INT64_MIN : INT64_MAX;
  return v;
}

// A BED coordinate: an unsigned number in automatic base ("0x" hexadecimal,
// a leading "0" octal) that fits in 32 bits.
bool readBedCoordinate(const char* text, uint32_t& value) {
  while (isBlank(*text)) ++text;
  if (*text == '-') return false;  // strtoull would negate it into range
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (end == text || errno == ERANGE || v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool byPosition(const IntervalList::Entry& a, const IntervalList::Entry& b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

}  // namespace

size_t splitFields(char* line, std::vector<char*>& fields) {
  fields.clear();
  char* p = trim(line);
  if (!*p) return 0;
  for (;;) {
    fields.push_back(p);
    while (*p && *p != '\t' && *p != ' ') ++p;
    if (!*p) break;
    if (*p == '\t') {
      *p++ = '\0';
      // A tab followed by another separator is an empty field: the fields
      // end there.
      if (*p == '\t' || *p == ' ') break;
    } else {
      while (*p == ' ') *p++ = '\0';
      if (*p == '\t') {
        *p++ = '\0';
        if (*p == '\t' || *p == ' ') break;
      }
    }
    if (!*p) break;
  }
  return fields.size();
}

size_t splitTabs(char* line, std::vector<char*>& fields) {
  fields.clear();
  char* p = trim(line);
  fields.push_back(p);
  for (; *p; ++p) {
    if (*p == '\t') {
      *p = '\0';
      fields.push_back(p + 1);
    }
  }
  return fields.size();
}

int sniffIntervalFormat(IntervalList::LineReader& in) {
  std::vector<char*> fields;
  for (;;) {
    const int n = in.read();
    if (n < 0) {
      std::fprintf(stderr, "Failed to read header at line %d: %s\n", in.lineNumber, in.errorText());
      return -1;
    }
    if (n == 0) return 0;
    char* line = in.line();
    if (line[0] == '@') {
      if (startsWith(line, "@HD\t")) return IntervalList::kPicard;
    } else if (line[0] == '#') {
      if (startsWith(line, "##fileformat=VCF")) return IntervalList::kVcf;
    } else if (startsWith(line, "browser") || startsWith(line, "track")) {
      return IntervalList::kBed;
    } else {
      const size_t count = splitFields(line, fields);
      if (count > 2) return IntervalList::kBed;
      if (count > 0) return IntervalList::kRegionFile;
    }
    if (!in.skipRest()) {
      std::fprintf(stderr, "Failed to read header at line %d: %s\n", in.lineNumber, in.errorText());
      return -1;
    }
  }
}

int32_t IntervalList::addContig(const char* name, uint32_t length) {
  auto [it, added] = contigIndex.emplace(name, static_cast<int32_t>(contigIndex.size()));
  if (added) {
    contigs.push_back(Contig{it->first.c_str(), 0, length});
    intervals.resize(contigs.size());
  } else if (contigs[it->second].length == kUnsetLength) {
    contigs[it->second].length = length;
  }
  return it->second;
}

IntervalList::Entry& IntervalList::addEntry(const char* contig, uint32_t start, uint32_t end,
                                            bool negativeStrand, std::string name) {
  const int32_t index = addContig(contig);
  std::vector<Entry>& entries = intervals[index];
  entries.push_back(Entry{contigs[index].name, start, end, negativeStrand, std::move(name)});
  return entries.back();
}

int64_t IntervalList::entryCount() const {
  int64_t total = 0;
  for (const auto& entries : intervals) total += static_cast<int64_t>(entries.size());
  return total;
}

bool IntervalList::addRegions(const char* text) {
  std::string copy = text ? text : "";
  return parseRegionList(copy.data(), [&](const Region& r) { addEntry(r.contig, r.start, r.end); });
}

void IntervalList::pad(int32_t n) {
  if (n == 0) return;
  for (auto& entries : intervals) {
    for (Entry& e : entries) {
      if (e.end <= e.start) continue;
      if (n > 0) {
        const uint32_t w = static_cast<uint32_t>(n);
        e.start = e.start < w ? 0 : e.start - w;
        // An end that runs to the contig end stays so; any other end stops
        // there instead of wrapping round to a small number.
        if (e.end != Region::kContigEnd)
          e.end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{e.end} + w, Region::kContigEnd));
      } else {
        const uint32_t w = 0u - static_cast<uint32_t>(n);  // also right for INT32_MIN
        e.start = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{e.start} + w, Region::kContigEnd));
        e.end = e.end < w ? 0 : e.end - w;
      }
    }
  }
}

void IntervalList::sortAndMerge() {
  for (auto& entries : intervals) {
    if (entries.empty()) continue;
    std::sort(entries.begin(), entries.end(), byPosition);
    std::vector<Entry> merged;
    for (Entry& e : entries) {
      if (e.end <= e.start) continue;
      if (!merged.empty() && e.start <= merged.back().end) {
        Entry& kept = merged.back();
        kept.end = std::max(kept.end, e.end);
        if (!e.name.empty()) {
          if (kept.name.empty())
            kept.name = std::move(e.name);
          else
            kept.name += "|" + e.name;
        }
      } else {
        merged.push_back(std::move(e));
      }
    }
    entries = std::move(merged);
  }
}

void IntervalList::splitLong(uint64_t maxLength) {
  if (maxLength == 0) return;
  for (auto& entries : intervals) {
    std::vector<Entry> pieces;
    pieces.reserve(entries.size());
    for (Entry& e : entries) {
      const uint64_t length = e.end > e.start ? uint64_t{e.end} - e.start : 0;
      if (length < 2 * maxLength) {
        pieces.push_back(std::move(e));
        continue;
      }
      // Every piece but the last is `step` long, at least maxLength and less
      // than 1.5 x maxLength; the last takes what is left, below 2 x maxLength.
      const uint64_t step = length / (length / maxLength);
      uint64_t from = e.start;
      for (int i = 0;; ++i) {
        const bool last = e.end - from < 2 * maxLength;
        const uint64_t to = last ? e.end : from + step;
        std::string name = e.name.empty() ? std::string() : e.name + "_" + std::to_string(i);
        pieces.push_back(Entry{e.contig, static_cast<uint32_t>(from), static_cast<uint32_t>(to),
                               e.negativeStrand, std::move(name)});
        if (last) break;
        from = to;
      }
    }
    entries = std::move(pieces);
  }
}

void IntervalList::splitOverlapsAtMidpoint() {
  for (auto& entries : intervals) {
    for (size_t i = 1; i < entries.size(); ++i) {
      Entry& first = entries[i - 1];
      Entry& second = entries[i];
      if (first.end > second.start) {
        const auto mid = static_cast<uint32_t>((uint64_t{first.end} + second.start + 1) / 2);
        first.end = mid;
        second.start = mid;
      }
    }
  }
}

namespace {

template <typename List, typename NameOf, typename LengthOf>
int compareContigs(const IntervalList& list, const List& reference, NameOf nameOf, LengthOf lengthOf) {
  std::vector<bool> found(list.contigs.size(), false);
  bool lengthDiffers = false;
  for (const auto& contig : reference) {
    auto it = list.contigIndex.find(nameOf(contig));
    if (it == list.contigIndex.end()) continue;
    found[it->second] = true;
    const uint32_t known = list.contigs[it->second].length;
    const uint64_t length = lengthOf(contig);
    if (known != IntervalList::kUnsetLength && known != length) {
      std::fprintf(stderr, "Contig %s from the interval list has an unexpected size %u != %u\n",
                   it->first.c_str(), known, static_cast<unsigned>(length));
      lengthDiffers = true;
    }
  }
  if (lengthDiffers) return -1;
  return std::all_of(found.begin(), found.end(), [](bool f) { return f; }) ? 1 : 0;
}

}  // namespace

int IntervalList::checkContigs(const std::vector<Contig>& reference) const {
  return compareContigs(
      *this, reference, [](const Contig& c) { return std::string_view(c.name ? c.name : ""); },
      [](const Contig& c) { return uint64_t{c.length}; });
}

int IntervalList::checkContigs(const std::vector<std::pair<std::string, uint64_t>>& reference) const {
  return compareContigs(
      *this, reference, [](const auto& c) { return std::string_view(c.first); },
      [](const auto& c) { return c.second; });
}

bool IntervalList::getTargets(TargetMap& out) const {
  if (!(kinds & (kPicard | kBed))) return false;
  for (size_t i = 0; i < contigs.size(); ++i) {
    if (intervals[i].empty()) continue;
    auto [it, added] = out.emplace(contigs[i].name, intervals[i]);
    std::sort(it->second.begin(), it->second.end(), byPosition);
  }
  return true;
}

void IntervalList::toRegionMap(RegionMap& out) const {
  for (size_t i = 0; i < contigs.size(); ++i) {
    if (intervals[i].empty()) continue;
    std::vector<Region>& regions = out[contigs[i].name];
    for (const Entry& e : intervals[i]) regions.push_back(Region{e.contig, e.start, e.end});
  }
}

RegionMap IntervalList::toRegionMap() const {
  RegionMap out;
  toRegionMap(out);
  return out;
}

bool IntervalList::load(const std::string& path) {
  errno = 0;
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) {
    std::fprintf(stderr, "Failed to open file %s: %s\n", path.c_str(),
                 std::strerror(errno ? errno : ENOMEM));
    return false;
  }
  LineReader in(file, path);  // closes the file on every path
  const int format = sniffIntervalFormat(in);
  if (format < 0) return false;
  if (!in.rewind()) {
    std::fprintf(stderr, "Failed to open file %s: %s\n", path.c_str(), std::strerror(errno ? errno : EIO));
    return false;
  }
  bool ok = true;
  switch (format) {
    case 0:
      break;
    case kPicard:
      ok = loadPicard(in);
      if (!ok) std::fprintf(stderr, "Failed to load Picard style interval list %s\n", path.c_str());
      break;
    case kBed:
      ok = loadBed(in);
      if (!ok) std::fprintf(stderr, "Failed to load BED file %s\n", path.c_str());
      break;
    case kVcf:
      ok = loadVcf(in);
      if (!ok) std::fprintf(stderr, "Failed to load VCF file %s as interval list\n", path.c_str());
      break;
    default:
      ok = loadRegionFile(in);
      if (!ok) std::fprintf(stderr, "Failed to load intervals from file %s\n", path.c_str());
      break;
  }
  if (!ok) return false;
  kinds |= format;
  count = entryCount();
  return true;
}

namespace {

bool reportReadFailure(IntervalList::LineReader& in);

}  // namespace

bool IntervalList::loadPicard(LineReader& in) {
  std::vector<char*> fields;
  int errors = 0;
  int n = 0;
  // Header: '@' records up to the first line that is neither a record nor a
  // comment; that line is the first interval line.
  for (;;) {
    n = in.read();
    if (n <= 0) break;
    char* line = in.line();
    if (line[0] != '#' && line[0] != '@') break;
    if (line[0] == '@' && splitTabs(line, fields) > 1 && std::strcmp(fields[0], "@SQ") == 0) {
      const char* sn = nullptr;
      const char* ln = nullptr;
      for (size_t i = 1; i < fields.size(); ++i) {
        char* colon = std::strchr(fields[i], ':');
        const char* value = "";
        if (colon) {
          *colon = '\0';
          value = colon + 1;
        }
        if (std::strcmp(fields[i], "SN") == 0) sn = value;
        if (std::strcmp(fields[i], "LN") == 0) ln = value;
      }
      if (!sn) {
        std::fprintf(stderr, "Missing SN in @SQ header at line %d\n", in.lineNumber);
        ++errors;
      } else if (!ln) {
        std::fprintf(stderr, "Missing LN in @SQ header at line %d\n", in.lineNumber);
        ++errors;
      } else {
        const auto length = static_cast<uint32_t>(readInteger(ln));
        auto it = contigIndex.find(sn);
        if (it == contigIndex.end() || contigs[it->second].length == kUnsetLength) {
          addContig(sn, length);
        } else if (contigs[it->second].length != length) {
          std::fprintf(stderr, "Inconsistent LN in @SQ header at line %d\n", in.lineNumber);
          ++errors;
        }
      }
    }
    if (!in.skipRest()) {
      n = -1;
      break;
    }
  }
  if (n < 0) {
    std::fprintf(stderr, "Failed to read header at line %d: %s\n", in.lineNumber, in.errorText());
    return false;
  }
  if (errors) return false;
  sizeIntervals();

  // Body: contig, 1-based start, 1-based inclusive end, strand, name.
  for (; n > 0; n = in.read()) {
    char* line = in.line();
    if (line[0] != '#') {
      const size_t columns = splitTabs(line, fields);
      if (columns != 5) {
        std::fprintf(stderr, "5 tab separated columns expected, got %zu at line %d\n", columns,
                     in.lineNumber);
        return false;
      }
      auto it = contigIndex.find(fields[0]);
      if (it == contigIndex.end()) {
        std::fprintf(stderr, "Cannot find contig %s at line %d\n", fields[0], in.lineNumber);
        return false;
      }
      const int64_t first = readInteger(fields[1]);
      const int64_t last = readInteger(fields[2]);
      // Positions are 1-based: a start of 0, an end before the start or a
      // value beyond 32 bits is no interval.
      if (first < 1 || last < first || last > int64_t{Region::kContigEnd}) {
        std::fprintf(stderr, "Invalid interval [%s,%s] at line %d\n", fields[1], fields[2], in.lineNumber);
        return false;
      }
      const bool minus = std::strcmp(fields[3], "-") == 0;
      if (!minus && std::strcmp(fields[3], "+") != 0) {
        std::fprintf(stderr, "Invalid strand flag %s at line %d\n", fields[3], in.lineNumber);
        return false;
      }
      const uint32_t length = contigs[it->second].length;
      if (length != kUnsetLength && static_cast<uint64_t>(last) > length)
        std::fprintf(stderr, "Warning: target out of bound at line %d\n", in.lineNumber);
      addEntry(it->first.c_str(), static_cast<uint32_t>(first - 1), static_cast<uint32_t>(last), minus,
               fields[4]);
    }
    if (!in.skipRest()) break;
  }
  return reportReadFailure(in);
}

bool IntervalList::loadBed(LineReader& in) {
  constexpr int kMaxErrors = 10;
  std::vector<char*> fields;
  int errors = 0;
  int n = 0;
  while (errors < kMaxErrors && (n = in.read()) > 0) {
    char* line = in.line();
    if (line[0] == '#' || startsWith(line, "browser") || startsWith(line, "track")) {
      if (!in.skipRest()) break;
      continue;
    }
    const size_t count = splitFields(line, fields);
    if (count == 1 || count == 2) {
      std::fprintf(stderr, "Failed to parse line %d\n", in.lineNumber);
      ++errors;
    } else if (count >= 3) {
      const int32_t index = addContig(fields[0]);
      uint32_t begin = 0;
      uint32_t end = 0;
      bool valid = true;
      if (!readBedCoordinate(fields[1], begin)) {
        std::fprintf(stderr, "Invalid chromStart value %s at line %d\n", fields[1], in.lineNumber);
        valid = false;
      }
      if (!readBedCoordinate(fields[2], end)) {
        std::fprintf(stderr, "Invalid chromEnd value %s at line %d\n", fields[2], in.lineNumber);
        valid = false;
      }
      if (valid && end < begin) {
        std::fprintf(stderr, "chromStart > chromEnd at line %d\n", in.lineNumber);
        valid = false;
      }
      if (!valid) {
        ++errors;
      } else if (errors == 0) {
        Entry& entry = addEntry(contigs[index].name, begin, end, false, count >= 4 ? fields[3] : "");
        // A name cut by the chunk size goes on in the following chunks, as
        // long as each of them holds a single field and does not end the line.
        if (count == 4) {
          bool more = !in.lineEnded();
          while (more) {
            const int m = in.read();
            if (m <= 0) break;
            const size_t parts = splitFields(in.line(), fields);
            if (parts > 0) entry.name += fields[0];
            more = parts == 1 && !in.lineEnded();
          }
        }
      }
    }
    if (!in.skipRest()) break;
  }
  if (!reportReadFailure(in)) return false;
  return errors == 0;
}

namespace {

// Splits "key=value,key=value" into pairs; the first value of a key counts.
std::map<std::string, std::string> contigAttributes(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(pos, comma - pos);
    const size_t eq = item.find('=');
    std::string key(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
    if (!key.empty()) out.emplace(std::move(key), std::move(value));
    pos = comma + 1;
  }
  return out;
}

// Position of the value of an INFO key END (at the start of the column or
// right after a ';'), or null.
const char* findInfoEnd(const char* info) {
  for (const char* p = std::strstr(info, "END="); p; p = std::strstr(p + 4, "END="))
    if (p == info || p[-1] == ';') return p + 4;
  return nullptr;
}

}  // namespace

// The VCF reading here needs only CHROM, POS, the REF length, INFO END and the
// contig header lines, so it works on the text lines directly.
bool IntervalList::loadVcf(LineReader& in) {
  std::vector<char*> fields;
  int errors = 0;
  int n = 0;
  for (;;) {
    n = in.read();
    if (n <= 0) break;
    char* line = in.line();
    if (line[0] != '#') break;
    if (startsWith(line, "##contig=<")) {
      const char* open = line + 9;
      const char* close = std::strrchr(line, '>');
      if (close && close > open) {
        auto attributes = contigAttributes(std::string_view(open + 1, close - open - 1));
        auto id = attributes.find("ID");
        if (id == attributes.end()) {
          std::fprintf(stderr, "Missing ID in contig header at line %d\n", in.lineNumber);
          ++errors;
          break;
        }
        auto len = attributes.find("length");
        const uint32_t length =
            len == attributes.end() ? kUnsetLength : static_cast<uint32_t>(readInteger(len->second.c_str()));
        auto it = contigIndex.find(id->second);
        if (it == contigIndex.end() || contigs[it->second].length == kUnsetLength) {
          addContig(id->second.c_str(), length);
        } else if (length != kUnsetLength && contigs[it->second].length != length) {
          std::fprintf(stderr, "Inconsistent length in contig header at line %d\n", in.lineNumber);
          ++errors;
        }
      }
    }
    if (!in.skipRest()) {
      n = -1;
      break;
    }
  }
  if (n < 0) {
    std::fprintf(stderr, "Failed to read header at line %d: %s\n", in.lineNumber, in.errorText());
    return false;
  }
  if (errors) return false;
  sizeIntervals();

  for (; n > 0; n = in.read()) {
    char* line = in.line();
    if (line[0] != '#') {
      const size_t columns = splitTabs(line, fields);
      if (columns < 4) {
        std::fprintf(stderr, "Too few columns at line %d\n", in.lineNumber);
        return false;
      }
      const int32_t index = addContig(fields[0]);
      const int64_t pos = readInteger(fields[1]);
      // POS is 1-based.  A POS of 0 marks a telomere before the first base:
      // its record covers no base and becomes an empty entry at 0 rather than
      // wrapping round to a start at the top of the coordinates.  Negative and
      // 32-bit-overflowing positions are no positions.
      const int64_t end = pos - 1 + static_cast<int64_t>(std::strlen(fields[3]));
      if (pos < 0 || end > int64_t{Region::kContigEnd}) {
        std::fprintf(stderr, "Invalid POS %s at line %d\n", fields[1], in.lineNumber);
        return false;
      }
      const auto start = static_cast<uint32_t>(std::max<int64_t>(pos - 1, 0));
      auto stop = static_cast<uint32_t>(std::max<int64_t>(end, start));
      if (columns >= 8) {
        if (const char* value = findInfoEnd(fields[7])) {
          const int64_t infoEnd = readInteger(value);
          if (infoEnd <= int64_t{start} || infoEnd > int64_t{Region::kContigEnd}) {
            std::fprintf(stderr, "Invalid END value %u < %u at line %d\n", static_cast<unsigned>(infoEnd),
                         static_cast<unsigned>(pos), in.lineNumber);
            return false;
          }
          stop = static_cast<uint32_t>(infoEnd);
        }
      }
      addEntry(contigs[index].name, start, stop);
    }
    if (!in.skipRest()) break;
  }
  return reportReadFailure(in);
}

bool IntervalList::loadRegionFile(LineReader& in) {
  std::vector<char*> fields;
  int n = 0;
  while ((n = in.read()) > 0) {
    char* line = in.line();
    if (line[0] != '#' && splitFields(line, fields) > 0) {
      Region region;
      if (!region.parse(fields[0])) {
        std::fprintf(stderr, "Failed to parse interval string %s at line %d\n", fields[0], in.lineNumber);
        return false;
      }
      if (*region.contig) addEntry(region.contig, region.start, region.end);
    }
    if (!in.skipRest()) break;
  }
  return reportReadFailure(in);
}

namespace {

// After the last line: true unless the reading stopped on a failure.
bool reportReadFailure(IntervalList::LineReader& in) {
  if (!in.failed()) return true;
  std::fprintf(stderr, "Failed to read file at line %d: %s\n", in.lineNumber, in.errorText());
  return false;
}

}  // namespace
