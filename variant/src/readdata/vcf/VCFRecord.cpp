/*
 * Builds one VCF data line from text fields and prints it. Values are formatted with printf
 * formats when added and kept in ordered maps, and print assembles them into one string. The two
 * symbolic alleles are stored as one-byte codes pointing into a static table, so they need no
 * owned text.
 */
#include "readdata/vcf/VCFRecord.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// One static byte per code, so that a coded allele can point at its code.
constexpr char kCodes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
constexpr char kDelText[] = "<*:DEL>";
constexpr char kNonRefText[] = "<NON_REF>";

std::string vformat(const char* format, va_list args) {
  char small[64];
  va_list copy;
  va_copy(copy, args);
  // vsnprintf consumes a va_list, so the first pass uses a copy. For n = 100 the second pass
  // allocates 101 bytes for the NUL, then trims to 100.
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (size_t(n) < sizeof(small)) return std::string(small, size_t(n));
  std::string big(size_t(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  big.resize(size_t(n));
  return big;
}

void writeAllele(std::string& line, const Allele& a) {
  // An allele with null bases prints nothing.
  if (a.isCoded()) line += a.bases[0] == Allele::kDelCode ? kDelText : kNonRefText;
  else if (a.bases) line.append(a.bases, size_t(a.length));
}

}  // namespace

const Allele nonRefAllele(&kCodes[Allele::kNonRefCode], 1);
const Allele spanDelAllele("*", 1);
const Allele emptyAllele("", 0);
const VCFRecord::ValueList emptyValueList;

Allele::Allele(const char* text, int32_t n) : bases(text), length(n) {
  // Length 0 takes the C string length. Exactly "<*:DEL>" or "<NON_REF>" is then replaced by its
  // code; other bracketed text is kept.
  if (length == 0 && text) length = int32_t(std::strlen(text));
  if (length >= 3 && text[0] == '<' && text[length - 1] == '>') {
    const char* code = VCFRecord::symbolicAlleleCode(text, length);
    if (*code) {
      bases = code;
      length = 1;
    }
  }
}

const char* VCFRecord::symbolicAlleleCode(const char* text, int length) {
  // Only a whole-text match counts, so "<DEL>" returns "", whose first byte is NUL.
  auto is = [&](const char* s) { return size_t(length) == std::strlen(s) && std::memcmp(text, s, size_t(length)) == 0; };
  if (is(kDelText)) return &kCodes[Allele::kDelCode];
  if (is(kNonRefText)) return &kCodes[Allele::kNonRefCode];
  return "";
}

std::string VCFRecord::alleleText(const Allele& allele) {
  std::string s;
  writeAllele(s, allele);
  return s;
}

void VCFRecord::clear() {
  alts.clear();
  contig.clear();
  id.clear();
  filters.clear();
  info.clear();
  sampleData.clear();
  pos = end = 0;
  qual = NAN;
}

void VCFRecord::addInfo(const char* key, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Each call appends one value, so repeated calls build a comma-separated list.
  info[key].push_back(vformat(format, args));
  va_end(args);
}

void VCFRecord::setInfoFlag(const char* key, bool on) {
  // On keeps the key with no values, which print writes as the bare key.
  if (on) info[key].clear();
  else info.erase(key);
}

void VCFRecord::addFormat(const char* sample, const char* key, const char* format, ...) {
  va_list args;
  va_start(args, format);
  sampleData[sample][key].push_back(vformat(format, args));
  va_end(args);
}

void VCFRecord::print(IOHandle* out, const std::vector<std::string>* sampleList) const {
  // The line is assembled whole and written once, so that a record never
  // straddles a failed write halfway.
  std::string line;
  char number[64];
  line += contig.empty() ? "." : contig;
  // pos is 0-based and the column is 1-based: pos 99 prints 100.
  std::snprintf(number, sizeof(number), "\t%d\t", pos + 1);
  line += number;
  line += id.empty() ? "." : id;
  line += '\t';
  for (int32_t i = 0; i < ref.length && ref.bases; ++i) {
    // Bases are upper-cased, and anything other than A, C, G or T prints as N.
    char c = char(std::toupper(static_cast<unsigned char>(ref.bases[i])));
    line += (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
  }
  line += '\t';
  if (alts.empty()) line += '.';
  for (size_t i = 0; i < alts.size(); ++i) {
    if (i) line += ',';
    writeAllele(line, alts[i]);
  }
  line += '\t';
  if (std::isnan(qual)) {
    line += '.';
  } else {
    std::snprintf(number, sizeof(number), "%4.2f", qual);
    line += number;
  }
  line += '\t';
  if (filters.empty()) line += '.';
  bool first = true;
  for (const std::string& f : filters) {
    if (!first) line += ';';
    line += f;
    first = false;
  }
  line += '\t';
  if (info.empty()) line += '.';
  first = true;
  for (const auto& [key, values] : info) {
    if (!first) line += ';';
    first = false;
    line += key;
    for (size_t i = 0; i < values.size(); ++i) {
      line += i ? ',' : '=';
      line += values[i];
    }
  }
  if (sampleList && !sampleList->empty()) {
    // GT first, every other key in byte order.
    std::set<std::string> keys;
    for (const auto& [sample, fields] : sampleData) {
      for (const auto& [key, values] : fields) keys.insert(key);
    }
    std::vector<std::string> order;
    // GT leads when any sample has it, or when no sample has any key, so the FORMAT column is
    // never empty.
    if (keys.empty() || keys.count("GT")) order.push_back("GT");
    for (const std::string& k : keys) {
      if (k != "GT") order.push_back(k);
    }
    line += '\t';
    for (size_t i = 0; i < order.size(); ++i) {
      if (i) line += ':';
      line += order[i];
    }
    for (const std::string& name : *sampleList) {
      line += '\t';
      auto it = sampleData.find(name);
      if (it == sampleData.end() || it->second.empty()) {
        line += "./.";
        continue;
      }
      for (size_t i = 0; i < order.size(); ++i) {
        if (i) line += ':';
        auto v = it->second.find(order[i]);
        if (v == it->second.end() || v->second.empty()) {
          // A missing value prints ".", except in the first position, which gets "./.".
          line += i == 0 ? "./." : ".";
          continue;
        }
        for (size_t j = 0; j < v->second.size(); ++j) {
          if (j) line += ',';
          line += v->second[j];
        }
      }
    }
  }
  line += '\n';
  // The write's failure is left in the handle's error state.
  out->write(line.data(), line.size());
}
