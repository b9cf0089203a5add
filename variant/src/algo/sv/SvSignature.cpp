/*
 * Derives breakend signatures from read alignments and reads and writes the tab-separated
 * signature and candidate files. extractSegments turns one alignment's CIGAR into reference
 * segments in read order, absorbing indels shorter than minSvSize. collectSignatures then emits,
 * per read, non-split signatures for interior segments and split signatures for junctions between
 * segments and between the read's separate alignments. The orderings here make sorted output
 * independent of input order, and the format and parse helpers share one column layout.
 */
#include "algo/sv/SvSignature.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <tuple>

#include "base/error.h"
#include "base/textutil.h"
#include "readdata/read/Read.h"

// Forward sorts before reverse at one position, so only identical breakends are equivalent.
bool breakendBefore(const SvBreakend& a, const SvBreakend& b) {
  if (a.tid != b.tid) return a.tid < b.tid;
  if (a.pos != b.pos) return a.pos < b.pos;
  return a.forward && !b.forward;
}

bool segmentBefore(const SvAlignSegment& a, const SvAlignSegment& b) {
  return std::tie(a.qStart, a.qEnd, a.tid, a.refStart, a.refEnd) <
         std::tie(b.qStart, b.qEnd, b.tid, b.refStart, b.refEnd);
}

// Puts the earlier breakend first, so an edge on one contig has bnds[0].pos <= bnds[1].pos.
void SvEdge::canonicalise() {
  if (breakendBefore(bnds[1], bnds[0])) std::swap(bnds[0], bnds[1]);
}

bool edgeBefore(const SvEdge& a, const SvEdge& b) {
  if (breakendBefore(a.bnds[0], b.bnds[0])) return true;
  if (breakendBefore(b.bnds[0], a.bnds[0])) return false;
  if (breakendBefore(a.bnds[1], b.bnds[1])) return true;
  if (breakendBefore(b.bnds[1], a.bnds[1])) return false;
  if (a.len != b.len) return a.len < b.len;
  return !a.split && b.split;
}

bool signatureBefore(const SvEdgeSignature& a, const SvEdgeSignature& b) {
  if (edgeBefore(a, b)) return true;
  if (edgeBefore(b, a)) return false;
  return a.readName < b.readName;
}

bool candidateBefore(const SVCandidateWithReads& a, const SVCandidateWithReads& b) {
  if (edgeBefore(a, b)) return true;
  if (edgeBefore(b, a)) return false;
  // Ties fall to support, bounds and finally the read-name sets, giving identical edges a fixed
  // order.
  return std::tie(a.support, a.pos0Min, a.pos0Max, a.pos1Min, a.pos1Max, a.reads) <
         std::tie(b.support, b.pos0Min, b.pos0Max, b.pos1Min, b.pos1Max, b.reads);
}

void SvContigs::markPrimary() {
  primary.assign(list.size(), false);
  bool any = false;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string n = list[i].name ? list[i].name : "";
    // A name is primary when, without a leading "chr", it has one or two characters: "chr1", "X"
    // and "chrMT" qualify, "chr1_random" and a null name do not. With no primary name at all,
    // every contig counts as primary.
    if (n.compare(0, 3, "chr") == 0) n.erase(0, 3);
    primary[i] = !n.empty() && n.size() <= 2;
    any = any || primary[i];
  }
  if (!any) primary.assign(list.size(), true);
}

bool extractSegments(const Read& read, int32_t tid, int32_t minSvSize, SvReadAlignment& out) {
  out.segments.clear();
  out.name = read.name ? read.name : "";
  // More than 65535 CIGAR operations is treated as a malformed record and throws.
  if (read.nCigar > 65535)
    throw RuntimeError(ERROR_MESSAGE("%s, at read \"%s\"\n", "SAM parsing error: Too many CIGAR operations",
                                     out.name.c_str()));
  // r follows the reference and q the read including soft- and hard-clipped bases, so query
  // positions are in full-read units.
  int64_t r = read.pos;
  int32_t q = 0;
  for (int32_t i = 0; i < read.nCigar; ++i) {
    const uint32_t w = read.cigarWord(i);
    const uint32_t op = w & 0xf;
    const int32_t n = int32_t(w >> 4);
    switch (op) {
      // Codes are BAM CIGAR op numbers; N (3) and P (6) reach the default case and reject the
      // read.
      case 1: case 4: case 5:  // I, S, H: read bases only
        q += n;
        break;
      case 2:  // D
        r += n;
        break;
      case 0: case 7: case 8: {  // M, =, X
        if (!out.segments.empty()) {
          SvAlignSegment& last = out.segments.back();
          // A match block joins the previous segment when both the reference and query gaps are
          // below minSvSize. Example with minSvSize 50: 30M20D40M gives one segment of 90
          // reference and 70 query bases; 30M60D40M gives two.
          if (last.tid == tid && std::llabs(r - int64_t(last.refEnd)) < minSvSize &&
              std::abs(q - last.qEnd) < minSvSize) {
            last.refEnd = uint32_t(r + n);
            last.qEnd = q + n;
            r += n;
            q += n;
            break;
          }
        }
        out.segments.push_back(SvAlignSegment{tid, uint32_t(r), uint32_t(r + n), q, q + n});
        r += n;
        q += n;
        break;
      }
      default: {
        const char letter = op < 10 ? "MIDNSHP=XB"[op] : '?';
        std::fprintf(stderr, "Read %s Unhandled CIGAR operator %c op %d\n", out.name.c_str(), letter, int(op));
        std::fputs("SAM parsing warning: Unhandled CIGAR operator \n", stderr);
        out.segments.clear();
        return false;
      }
    }
  }
  out.queryLength = q;
  for (SvAlignSegment& s : out.segments) {
    // Reverse reads get query positions mirrored into the read's own orientation; the swap then
    // leaves qStart < qEnd with refStart > refEnd, marking a reverse segment. Example: length 100,
    // q [10,40) at ref [1000,1030) becomes q [60,90) with ref 1030 to 1000.
    if (read.isReverse()) {
      s.qStart = q - s.qStart;
      s.qEnd = q - s.qEnd;
    }
    if (s.qStart > s.qEnd) {
      std::swap(s.qStart, s.qEnd);
      std::swap(s.refStart, s.refEnd);
    }
  }
  // Sorted by query start, so consecutive segments are neighbours along the read.
  if (out.segments.size() > 1) std::sort(out.segments.begin(), out.segments.end(), segmentBefore);
  return !out.segments.empty();
}

namespace {

// The end breakend faces forward on a forward segment, the start breakend on a reverse one.
SvBreakend endOf(const SvAlignSegment& s) { return {s.tid, s.refEnd, s.refStart < s.refEnd}; }
SvBreakend startOf(const SvAlignSegment& s) { return {s.tid, s.refStart, s.refEnd < s.refStart}; }

void pushSignature(const SvBreakend& a, const SvBreakend& b, int32_t len, bool split, const std::string& name,
                   std::deque<SvEdgeSignature>& out) {
  SvEdgeSignature s;
  s.bnds[0] = a;
  s.bnds[1] = b;
  s.len = len;
  s.split = split;
  // Canonicalised here, so every collected signature has its earlier breakend first.
  s.canonicalise();
  s.readName = name;
  out.push_back(std::move(s));
}

// Prints the read name, the record's number within the read and each segment as tid:ref-ref:q-q,
// starred when qStart > qEnd.
void appendAlignLine(const SvReadAlignment& rec, int32_t k, std::string& text) {
  char buf[96];
  text += rec.name;
  std::snprintf(buf, sizeof buf, "\t%d", k);
  text += buf;
  for (const SvAlignSegment& s : rec.segments) {
    std::snprintf(buf, sizeof buf, "\t%d:%d-%d:%d-%d%c", s.tid, int32_t(s.refStart), int32_t(s.refEnd), s.qStart,
                  s.qEnd, s.qStart > s.qEnd ? '*' : ' ');
    text += buf;
  }
  text += '\n';
}

}  // namespace

void collectSignatures(std::deque<SvReadAlignment>& records, const SvParam& param, std::deque<SvEdgeSignature>& out,
                       std::string* alignText) {
  // Records of one read stand together; among themselves they go by their
  // pieces, so that the spans below and the companion file do not depend on
  // the order in which the shards delivered them.
  std::sort(records.begin(), records.end(), [](const SvReadAlignment& a, const SvReadAlignment& b) {
    if (a.name != b.name) return a.name < b.name;
    return std::lexicographical_compare(a.segments.begin(), a.segments.end(), b.segments.begin(), b.segments.end(),
                                        segmentBefore);
  });
  const int32_t minSize = param.minSvSize;
  std::vector<SvAlignSegment> spans;
  for (size_t first = 0; first < records.size();) {
    // [first, last) spans all records of one read name, adjacent after the sort.
    size_t last = first;
    while (last < records.size() && records[last].name == records[first].name) ++last;
    spans.clear();
    for (size_t k = first; k < last; ++k) {
      SvReadAlignment& rec = records[k];
      const auto& segs = rec.segments;
      const size_t n = segs.size();
      for (size_t j = 0; j < n; ++j) {
        const SvAlignSegment& s = segs[j];
        // A segment at either end of its record needs at least minSize clipped bases beyond it, so
        // a lone segment must be clipped that much on both sides; len is its query length.
        if ((j > 0 || s.qStart >= minSize) && (j + 1 < n || s.qEnd <= rec.queryLength - minSize))
          pushSignature(SvBreakend{s.tid, s.refStart, s.refEnd < s.refStart},
                        SvBreakend{s.tid, s.refEnd, s.refStart < s.refEnd}, s.qEnd - s.qStart, false, rec.name, out);
      }
      // Each junction between consecutive segments is a split signature whose len is the query
      // gap, negative when the segments overlap in the read.
      for (size_t j = 1; j < n; ++j)
        pushSignature(endOf(segs[j - 1]), startOf(segs[j]), segs[j].qStart - segs[j - 1].qEnd, true, rec.name, out);
      // The record's overall span replaces its first segment, which the companion file then
      // prints.
      SvAlignSegment span{segs.front().tid, segs.front().refStart, segs.back().refEnd, segs.front().qStart,
                          segs.back().qEnd};
      if (span.qStart > span.qEnd) {
        std::swap(span.qStart, span.qEnd);
        std::swap(span.refStart, span.refEnd);
      }
      rec.segments.front() = span;
      spans.push_back(span);
    }
    std::sort(spans.begin(), spans.end(), segmentBefore);
    // Each pair of the read's alignments whose query end and start lie within maxBndOffDist gives
    // a split junction from the earlier span's end to the later one's start.
    for (size_t j = 1; j < spans.size(); ++j)
      for (size_t k = 0; k < j; ++k)
        if (std::llabs(int64_t(spans[j].qStart) - spans[k].qEnd) <= param.maxBndOffDist)
          pushSignature(endOf(spans[k]), startOf(spans[j]), spans[j].qStart - spans[k].qEnd, true,
                        records[first].name, out);
    if (alignText)
      for (size_t k = first; k < last; ++k) appendAlignLine(records[k], int32_t(k - first), *alignText);
    first = last;
  }
  records.clear();
}

// ---- text files -------------------------------------------------------------

namespace {

void appendBreakend(const SvBreakend& b, const SvContigs& contigs, std::string& out) {
  char buf[48];
  out += contigs.name(b.tid);
  std::snprintf(buf, sizeof buf, "\t%d\t%c", int32_t(b.pos), b.forward ? '+' : '-');
  out += buf;
}

// Positions are written as int32 and read back the same way, so their bits survive the round trip.
bool parseUnsigned(const char* text, uint32_t& out) {
  int32_t v;
  if (!parseInt32(text, v)) return false;
  out = uint32_t(v);
  return true;
}

// Ends the line, splits it; false (reported) when it has no newline.
bool prepareLine(std::string& line, int32_t lineNumber, std::vector<char*>& cols) {
  // A last line without a newline is reported and skipped rather than parsed.
  if (line.empty() || line.back() != '\n') {
    std::fprintf(stderr, "Incomplete line (without EOL) for line %d %s\n", lineNumber, line.c_str());
    return false;
  }
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // cols point into line, which splitTabs edits in place; the parsers take the line by value so
  // those pointers stay valid.
  cols = splitTabs(line.data());
  return true;
}

bool parseBreakendColumns(const SvContigs& contigs, const std::vector<char*>& cols, SvEdge& out,
                          int32_t lineNumber) {
  // Columns 0-2 and 3-5 are the two breakends (contig name, position, + or -), 6 the length and 7
  // S for split or R otherwise.
  if (cols.size() < 8) {
    std::fprintf(stderr, "parse candidate %d failed due to columen size %d\n", lineNumber, int32_t(cols.size()));
    return false;
  }
  for (int side = 0; side < 2; ++side) {
    auto it = contigs.index.find(cols[size_t(side * 3)]);
    if (it == contigs.index.end()) {
      std::fprintf(stderr, "Failed to parse tid%d for candidate %d\n", side, lineNumber);
      return false;
    }
    SvBreakend& b = out.bnds[side];
    b.tid = it->second;
    if (!parseUnsigned(cols[size_t(side * 3 + 1)], b.pos)) {
      std::fprintf(stderr, "Line %d: bad position \"%s\", skipped\n", lineNumber, cols[size_t(side * 3 + 1)]);
      return false;
    }
    const std::string o = cols[size_t(side * 3 + 2)];
    if (o != "+" && o != "-") {
      std::fprintf(stderr, "Line %d: bad orientation \"%s\", skipped\n", lineNumber, o.c_str());
      return false;
    }
    b.forward = o == "+";
  }
  if (!parseInt32(cols[6], out.len)) {
    std::fprintf(stderr, "Line %d: bad length \"%s\", skipped\n", lineNumber, cols[6]);
    return false;
  }
  const std::string kind = cols[7];
  if (kind != "S" && kind != "R") {
    std::fprintf(stderr, "Line %d: bad kind \"%s\", skipped\n", lineNumber, kind.c_str());
    return false;
  }
  out.split = kind == "S";
  return true;
}

FILE* openOrThrow(const std::string& algo, const std::string& path, const char* mode, const char* what) {
  FILE* f = std::fopen(path.c_str(), mode);
  if (!f)
    throw InvalidArgument(ERROR_MESSAGE("%s: can't open %s %s: %s", algo.c_str(), what, path.c_str(),
                                        std::strerror(errno)));
  return f;
}

// Writes `text` to `path` whole, or removes what was written and throws.
void writeWhole(const std::string& algo, const std::string& path, const std::string& text, const char* what) {
  FILE* f = openOrThrow(algo, path, "wb", what);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Both the write and the close are checked, and a failed file is removed so no truncated one
  // remains; errno is saved first since remove may overwrite it.
  if (std::fclose(f) != 0 || !ok) {
    const int e = errno;
    std::remove(path.c_str());
    throw RuntimeError(ERROR_MESSAGE("%s: failed to write %s %s: %s", algo.c_str(), what, path.c_str(),
                                     std::strerror(e)));
  }
}

// Every line of the file with its newline (the last one without, when the
// file does not end in one).
template <class F>
void forEachLine(const std::string& algo, const std::string& path, const char* what, F&& f) {
  FILE* in = openOrThrow(algo, path, "rb", what);
  std::string line;
  int32_t number = 0;
  // Lines are numbered from 0 and passed with their newline.
  for (int c; (c = std::fgetc(in)) != EOF;) {
    line += char(c);
    if (c == '\n') {
      f(line, number++);
      line.clear();
    }
  }
  // A read error throws before the unterminated tail is passed on.
  const bool failed = std::ferror(in);
  std::fclose(in);
  if (failed) throw RuntimeError(ERROR_MESSAGE("%s: failed to read %s %s", algo.c_str(), what, path.c_str()));
  if (!line.empty()) f(line, number);
}

}  // namespace

std::string formatEdge(const SvEdge& e, const SvContigs& contigs) {
  std::string out;
  appendBreakend(e.bnds[0], contigs, out);
  out += '\t';
  appendBreakend(e.bnds[1], contigs, out);
  char buf[32];
  std::snprintf(buf, sizeof buf, "\t%d\t%c", e.len, e.split ? 'S' : 'R');
  return out + buf;
}

std::string formatSignature(const SvEdgeSignature& s, const SvContigs& contigs) {
  return formatEdge(s, contigs) + "\t" + s.readName;
}

std::string formatCandidate(const SVCandidateWithReads& c, const SvContigs& contigs) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "\t%d\t%d\t%d\t%d\t%d", c.support, int32_t(c.pos0Min), int32_t(c.pos0Max),
                int32_t(c.pos1Min), int32_t(c.pos1Max));
  return formatEdge(c, contigs) + buf;
}

// Replaces each tab with NUL and returns each column's start; empty text yields one empty column,
// adjacent tabs yield empty columns.
std::vector<char*> splitTabs(char* text) {
  std::vector<char*> cols{text};
  for (char* p = text; *p; ++p)
    if (*p == '\t') {
      *p = '\0';
      cols.push_back(p + 1);
    }
  return cols;
}

bool parseSignatureLine(const SvContigs& contigs, std::string line, SvEdgeSignature& out, int32_t lineNumber) {
  std::vector<char*> cols;
  if (!prepareLine(line, lineNumber, cols)) return false;
  if (cols.size() < 9) {
    std::fprintf(stderr, "parse candidate %d failed due to columen size %d\n", lineNumber, int32_t(cols.size()));
    return false;
  }
  if (!parseBreakendColumns(contigs, cols, out, lineNumber)) return false;
  out.readName = cols[8];
  return true;
}

bool parseCandidateLine(const SvContigs& contigs, std::string line, SVCandidateWithReads& out, int32_t lineNumber) {
  std::vector<char*> cols;
  if (!prepareLine(line, lineNumber, cols)) return false;
  if (cols.size() < 13) {
    std::fprintf(stderr, "parse candidate %d failed due to columen size %d\n", lineNumber, int32_t(cols.size()));
    return false;
  }
  if (!parseBreakendColumns(contigs, cols, out, lineNumber)) return false;
  // Columns 8-12 are support and the four bounds; the read names after them are not loaded, so
  // reads stays empty while support keeps the file's value.
  uint32_t* bounds[] = {&out.pos0Min, &out.pos0Max, &out.pos1Min, &out.pos1Max};
  bool ok = parseInt32(cols[8], out.support);
  for (int i = 0; i < 4 && ok; ++i) ok = parseUnsigned(cols[size_t(9 + i)], *bounds[i]);
  if (!ok) {
    std::fprintf(stderr, "Line %d: bad support or position bound, skipped\n", lineNumber);
    return false;
  }
  out.reads.clear();
  return true;
}

void writeSignatureFile(const std::string& algo, const std::string& path, const std::deque<SvEdgeSignature>& sigs,
                        const SvContigs& contigs, const std::string& alignText) {
  std::string text;
  for (const SvEdgeSignature& s : sigs) text += formatSignature(s, contigs) + "\n";
  writeWhole(algo, path, text, "signature file");
  // The alignText goes to a companion file at path + ".align".
  writeWhole(algo, path + ".align", alignText, "signature align file");
}

void readSignatureFile(const std::string& algo, const std::string& path, const SvContigs& contigs,
                       std::deque<SvEdgeSignature>& out) {
  // Replaces out, while readCandidateFile appends to it; lines that fail to parse are reported and
  // left out.
  out.clear();
  std::fputs("Loaded signatures ...\n", stderr);
  forEachLine(algo, path, "signature file", [&](const std::string& line, int32_t number) {
    SvEdgeSignature s;
    if (parseSignatureLine(contigs, line, s, number)) out.push_back(std::move(s));
  });
}

void writeCandidateFile(const std::string& algo, const std::string& path,
                        const std::deque<SVCandidateWithReads>& cands, const SvContigs& contigs) {
  std::fputs("Save candidates ...\n", stderr);
  std::string text;
  for (const SVCandidateWithReads& c : cands) {
    text += formatCandidate(c, contigs);
    text += '\t';
    bool first = true;
    for (const std::string& r : c.reads) {
      if (!first) text += ',';
      text += r;
      first = false;
    }
    text += '\n';
  }
  writeWhole(algo, path, text, "candidate file");
}

void readCandidateFile(const std::string& algo, const std::string& path, const SvContigs& contigs,
                       std::deque<SVCandidateWithReads>& out) {
  forEachLine(algo, path, "candidate file", [&](const std::string& line, int32_t number) {
    SVCandidateWithReads c;
    if (parseCandidateLine(contigs, line, c, number)) out.push_back(std::move(c));
  });
}
