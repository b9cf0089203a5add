/*
 * Turns a gVCF reference block into its block record, and carries a block through the "#FGQB" text
 * line in both directions. fromBlock summarizes the per-position depths and the minimum PLs into
 * FORMAT fields. writeGQBlockLine run-length codes the bases, depths and GQs. readGQBlockLine
 * parses them back through ByteReader, a reader over an IOHandle with one byte of look-ahead, and
 * rejects any count that disagrees with the line's length.
 */
#include "readdata/vcf/GQBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/error.h"
#include "readdata/vcf/VCFRecord.h"

// Only a set block with at least one base and one depth makes a record; the check also keeps
// front() and the median index below in range.
VCFRecord VCFRecord::fromBlock(GQBlock& block, const std::string& contigName, const std::string& sample) {
  if (!block.isSet() || block.bases.empty() || block.DPs.empty()) {
    throw RuntimeError(ERROR_MESSAGE("Reference block %s:%u has no positions\n", contigName.c_str(),
                                     unsigned(block.start + 1)));
  }
  VCFRecord r;
  r.contig = contigName;
  r.pos = int32_t(block.start);
  r.end = int32_t(block.end);
  r.ref = Allele(block.bases.data(), 1);
  r.alts.push_back(nonRefAllele);
  r.qual = NAN;
  // END is the exclusive 0-based end, which is also the 1-based number of the last position: a
  // block over 0-based [99, 105) gives END 105.
  r.addInfo("END", "%d", int(block.end));
  // Sorts the block's own depths in place. MIN_DP is the smallest depth and DP the element at
  // size/2, the upper median: depths 9,3,7,5 sort to 3,5,7,9, giving MIN_DP 3 and DP 7.
  std::sort(block.DPs.begin(), block.DPs.end());
  const char* s = sample.c_str();
  r.addFormat(s, "MIN_DP", "%d", block.DPs.front());
  r.addFormat(s, "DP", "%d", block.DPs[block.DPs.size() / 2]);
  for (int32_t pl : block.minPL) r.addFormat(s, "PL", "%d", pl);
  std::string gt;
  // GT has one "0" per PL after the first, joined by '/': three PLs give "0/0", and fewer than two
  // give an empty GT.
  for (size_t i = 1; i < block.minPL.size(); ++i) gt += i == 1 ? "0" : "/0";
  r.sampleData[sample]["GT"].push_back(gt);
  // GQ is the gap between the two smallest minimum PLs, capped at 99: PLs 0,30,450 give 30. With
  // fewer than two PLs it stays 0.
  int gq = 0;
  if (block.minPL.size() >= 2) {
    std::vector<int32_t> sorted = block.minPL;
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end());
    gq = std::min(99, sorted[1] - sorted[0]);
  }
  r.addFormat(s, "GQ", "%d", gq);
  return r;
}

namespace {

// Appends the run-length list of values: "v" or "vxn", joined by '+'.
void appendRuns(std::string& line, const std::vector<int32_t>& values) {
  char buf[32];
  for (size_t i = 0; i < values.size();) {
    // j ends the run of values equal to values[i], so 7,7,7,9 becomes "7x3+9"; an empty list
    // appends nothing.
    size_t j = i + 1;
    while (j < values.size() && values[j] == values[i]) ++j;
    if (i > 0) line += '+';
    if (j - i > 1) std::snprintf(buf, sizeof(buf), "%dx%d", values[i], int(j - i));
    else std::snprintf(buf, sizeof(buf), "%d", values[i]);
    line += buf;
    i = j;
  }
}

// Byte-wise reader with one byte of look-ahead.
struct ByteReader {
  IOHandle* in;
  // -2 means no byte is held, which keeps it apart from -1, the end of input.
  int peeked = -2;
  int get() {
    if (peeked != -2) {
      int c = peeked;
      peeked = -2;
      return c;
    }
    unsigned char c;
    return in->read(&c, 1) == 1 ? c : -1;
  }
  int peek() {
    if (peeked == -2) peeked = get();
    return peeked;
  }
  // An optional sign and decimal digits (none: 0); returns the byte after.
  int number(int64_t& value) {
    int c = get();
    bool negative = false;
    if (c == '+' || c == '-') {
      negative = c == '-';
      c = get();
    }
    value = 0;
    while (c >= '0' && c <= '9') {
      // Digits past 2^40 stop adding, so an over-long number cannot overflow and stays large
      // enough to fail the range checks on length, POS and run counts.
      if (value < (int64_t(1) << 40)) value = value * 10 + (c - '0');
      c = get();
    }
    if (negative) value = -value;
    return c;
  }
};

// Reads a "+"-separated run list of `length` values ended by a tab.
bool readRuns(ByteReader& r, std::vector<int32_t>& out, int64_t length) {
  out.clear();
  int64_t v = 0;
  // A tab right away is an empty list, valid only when no positions are expected.
  if (r.peek() == '\t') {
    r.get();
    return length == 0;
  }
  while (true) {
    int c = r.number(v);
    int64_t count = 1;
    if (c == 'x') c = r.number(count);
    // A count is checked against the remaining length before the insert, so a huge count fails
    // instead of allocating.
    if (count < 0 || int64_t(out.size()) + count > length) return false;
    out.insert(out.end(), size_t(count), int32_t(v));
    if (c == '\t') break;
    if (c != '+') return false;
  }
  return int64_t(out.size()) == length;
}

}  // namespace

bool writeGQBlockLine(const GQBlock& b, IOHandle* out, const char* contig) {
  char head[64];
  std::string line = "#FGQB\t";
  // An unset block (the state after a record) has a negative length.
  std::snprintf(head, sizeof(head), "%lld\t%d\t%d\t", static_cast<long long>(int64_t(b.end) - int64_t(b.start)),
                b.minGQ, b.maxGQ);
  line += head;
  line += contig;
  // POS is start + 1 in unsigned arithmetic, so an empty block at kUnsetStart writes POS 0.
  std::snprintf(head, sizeof(head), "\t%u\t", unsigned(b.start + 1));
  line += head;
  // Each base is followed by its extra repeats: AAAC is "A2C", and a single base has no digits.
  for (size_t i = 0; i < b.bases.size();) {
    size_t j = i + 1;
    while (j < b.bases.size() && b.bases[j] == b.bases[i]) ++j;
    line += b.bases[i];
    if (j - i > 1) line += std::to_string(j - i - 1);
    i = j;
  }
  line += '\t';
  appendRuns(line, b.DPs);
  line += '\t';
  appendRuns(line, b.GQs);
  line += '\t';
  for (size_t i = 0; i < b.minPL.size(); ++i) {
    if (i) line += ',';
    line += std::to_string(b.minPL[i]);
  }
  line += '\n';
  out->write(line.data(), line.size());
  return out->errorCode() == 0;
}

bool readGQBlockLine(GQBlock& b, IOHandle* in, char* contig, int size) {
  // The offset is kept so that a line which is not a block line can be left for the next reader.
  int64_t at = in->seek(0, 1);
  char tag[6];
  int64_t n = in->read_until(tag, 6, '\t');
  if (n != 6 || std::memcmp(tag, "#FGQB\t", 6) != 0) {
    in->seek(at, 0);
    // The block is emptied at its current end, keeping its position.
    b.clear(b.end);
    if (size > 0) contig[0] = '\0';
    return true;
  }
  ByteReader r{in};
  int64_t length, minGQ, maxGQ, pos;
  if (r.number(length) != '\t' || r.number(minGQ) != '\t' || r.number(maxGQ) != '\t') return false;
  if (length < -0xFFFFFFFFLL || length > 0xFFFFFFFFLL) return false;
  // An unset block covers no position and carries at most the base after
  // the record it follows.
  const int64_t positions = length < 0 ? 0 : length;
  const int64_t maxBases = length < 0 ? 1 : length;
  int used = 0;
  while (true) {
    // The contig and its tab must fit in size - 1 bytes; the tab's byte then takes the terminating
    // NUL.
    if (used >= size - 1) return false;
    int c = r.get();
    if (c < 0) return false;
    ++used;
    if (c == '\t') break;
    contig[used - 1] = char(c);
  }
  contig[used - 1] = '\0';
  // POS 0 is the line of an empty block at the unset position.
  if (r.number(pos) != '\t' || pos < 0 || pos > 0xFFFFFFFFLL) return false;
  // The record an unset block follows lies on the contig: [start + length, start).
  if (length < 0 && pos - 1 + length < 0) return false;
  b.minGQ = int32_t(minGQ);
  b.maxGQ = int32_t(maxGQ);
  // POS 0 wraps start to kUnsetStart; the check above already requires a non-negative length then.
  b.start = uint32_t(pos - 1);
  b.end = uint32_t(int64_t(b.start) + length);
  b.bases.clear();
  while (true) {
    int c = r.get();
    if (c < 0) return false;
    if (c == '\t') break;
    int64_t repeat = 0;
    // The repeat is checked against maxBases digit by digit, so a long digit run cannot overflow.
    while (r.peek() >= '0' && r.peek() <= '9') {
      repeat = repeat * 10 + (r.get() - '0');
      if (repeat > maxBases) return false;
    }
    if (int64_t(b.bases.size()) + repeat + 1 > maxBases) return false;
    b.bases.insert(b.bases.end(), size_t(repeat + 1), char(c));
  }
  // A set or empty block needs exactly one base per position; an unset one may have none or one.
  if (length >= 0 && int64_t(b.bases.size()) != length) return false;
  if (!readRuns(r, b.DPs, positions) || !readRuns(r, b.GQs, positions)) return false;
  // A block without PLs reads back without PLs.
  b.minPL.clear();
  if (r.peek() == '\n') {
    r.get();
    return true;
  }
  // PLs run to the end of the line, and an empty field between commas reads as 0.
  while (true) {
    int64_t v;
    int c = r.number(v);
    b.minPL.push_back(int32_t(v));
    if (c == '\n') return true;
    if (c != ',') return false;
  }
}
