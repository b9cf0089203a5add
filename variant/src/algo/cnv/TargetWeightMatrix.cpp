/*
 * Implements the target-by-sample count matrix, stored row-major in one vector, together with its
 * order statistics and the coverage-table text form. Row and column edits keep targets,
 * sampleNames and values in step. readCoverageTable builds a matrix whose target records and
 * contig names it owns, and writeCoverageTable writes the layout that readCoverageTable reads.
 */
#include "algo/cnv/TargetWeightMatrix.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/error.h"
#include "readdata/io/Staging.h"

TargetWeightMatrix::TargetWeightMatrix(std::vector<const IntervalList::Entry*> targets,
                                       std::vector<std::string> sampleNames)
    : targets(std::move(targets)), sampleNames(std::move(sampleNames)) {
  values.assign(this->targets.size() * this->sampleNames.size(), 0.0);
}

std::vector<double> TargetWeightMatrix::row(size_t r) const {
  const auto first = values.begin() + ptrdiff_t(r * nCols());
  return std::vector<double>(first, first + ptrdiff_t(nCols()));
}

std::vector<double> TargetWeightMatrix::column(size_t c) const {
  std::vector<double> out(nRows());
  for (size_t r = 0; r < nRows(); ++r) out[r] = get(r, c);
  return out;
}

std::vector<double> TargetWeightMatrix::rowMedians() const {
  std::vector<double> out(nRows());
  for (size_t r = 0; r < nRows(); ++r) out[r] = median(row(r));
  return out;
}

std::vector<double> TargetWeightMatrix::columnMedians() const {
  std::vector<double> out(nCols());
  for (size_t c = 0; c < nCols(); ++c) out[c] = median(column(c));
  return out;
}

// `drop` needs one flag per row. Since kept never exceeds r, each row only moves toward the front,
// onto rows already copied or dropped.
void TargetWeightMatrix::removeRows(const std::vector<bool>& drop) {
  size_t kept = 0;
  for (size_t r = 0; r < nRows(); ++r) {
    if (drop[r]) continue;
    std::copy_n(values.begin() + ptrdiff_t(r * nCols()), nCols(), values.begin() + ptrdiff_t(kept * nCols()));
    targets[kept++] = targets[r];
  }
  targets.resize(kept);
  values.resize(kept * nCols());
}

// sampleNames is replaced only after values are rebuilt, because get() and nCols() take the column
// count from it.
void TargetWeightMatrix::removeColumns(const std::vector<bool>& drop) {
  std::vector<double> kept;
  kept.reserve(values.size());
  for (size_t r = 0; r < nRows(); ++r)
    for (size_t c = 0; c < nCols(); ++c)
      if (!drop[c]) kept.push_back(get(r, c));
  std::vector<std::string> names;
  for (size_t c = 0; c < nCols(); ++c)
    if (!drop[c]) names.push_back(sampleNames[c]);
  sampleNames = std::move(names);
  values = std::move(kept);
}

void TargetWeightMatrix::alignRows(const std::vector<const IntervalList::Entry*>& order) {
  // emplace keeps the first row of a repeated name.
  std::map<std::string, size_t> rowOfName;
  for (size_t r = 0; r < nRows(); ++r) rowOfName.emplace(targets[r]->name, r);
  std::vector<double> aligned(order.size() * nCols(), 0.0);
  for (size_t i = 0; i < order.size(); ++i) {
    auto it = rowOfName.find(order[i]->name);
    if (it == rowOfName.end()) continue;
    std::copy_n(values.begin() + ptrdiff_t(it->second * nCols()), nCols(), aligned.begin() + ptrdiff_t(i * nCols()));
    rowOfName.erase(it);  // a name listed twice takes its row once
  }
  values = std::move(aligned);
  targets = order;
}

// Order statistics by selection: the tables hold up to millions of values
// and only one or two ranks are needed.
double median(std::vector<double> values) {
  // For an even count, nth_element leaves the upper middle at n/2 with every smaller-ranked value
  // before it, so the lower middle is their maximum: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
  const size_t n = values.size();
  const auto middle = values.begin() + ptrdiff_t(n / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (n % 2) return *middle;
  return (*std::max_element(values.begin(), middle) + *middle) / 2;
}

double percentile(std::vector<double> values, double p) {
  const double n = double(values.size());
  const double pos = p <= 0 ? 0 : p >= 100 ? n : (n + 1) * p / 100;
  const double i = std::floor(pos);
  if (i < 1) return *std::min_element(values.begin(), values.end());
  if (i >= n) return *std::max_element(values.begin(), values.end());
  const auto below = values.begin() + ptrdiff_t(i) - 1;
  std::nth_element(values.begin(), below, values.end());
  const double above = *std::min_element(below + 1, values.end());
  return *below + (pos - i) * (above - *below);
}

void writeCoverageTable(const TargetWeightMatrix& matrix, const std::string& path) {
  writeStagedTable(path, "CNV", [&](FILE* f) {
    std::fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", f);
    for (const std::string& s : matrix.sampleNames) std::fprintf(f, "\t%s", s.c_str());
    std::fputc('\n', f);
    for (size_t r = 0; r < matrix.nRows(); ++r) {
      const IntervalList::Entry& t = *matrix.targets[r];
      // The tab after the name precedes the first value, which is why that value prints without
      // one; %g keeps six significant digits, so 1234567 is written as 1.23457e+06.
      std::fprintf(f, "%s\t%u\t%u\t%s\t", t.contig, t.start, t.end, t.name.c_str());
      for (size_t c = 0; c < matrix.nCols(); ++c) std::fprintf(f, c ? "\t%g" : "%g", matrix.get(r, c));
      std::fputc('\n', f);
    }
  });
}

namespace {

[[noreturn]] void refuseLine(const std::string& path, size_t line, const char* cause) {
  throw RuntimeError(ERROR_MESSAGE("CNV: coverage table %s line %zu: %s\n", path.c_str(), line, cause));
}

// A whole decimal coordinate of 32 bits; leading zeros are decimal, never octal.
bool parseCoordinate(const char* text, uint32_t& out) {
  // Requiring a leading digit refuses the sign and whitespace that strtoull would accept.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = uint32_t(v);
  return true;
}

// Accepts any form strtod takes, such as "1e3", "inf" or "nan", provided it fills the whole field.
bool parseValue(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

// The cast to unsigned char keeps isspace defined for bytes above 127.
void trim(std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  s = s.substr(b, e - b);
}

// Empty fields are kept: n tabs give n + 1 fields.
std::vector<std::string> splitAtTabs(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t tab; (tab = s.find('\t', from)) != std::string::npos; from = tab + 1) out.push_back(s.substr(from, tab - from));
  out.push_back(s.substr(from));
  return out;
}

}  // namespace

CoverageTable readCoverageTable(const std::string& path, bool startIsOneBased) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s: %s\n", "CNV", path.c_str(),
                                     std::strerror(errno ? errno : EIO)));
  CoverageTable table;
  TargetWeightMatrix& m = table.matrix;
  bool haveHeader = false;
  size_t lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    // '#' is tested before trimming, so it marks a comment only in the first column.
    if (!line.empty() && line[0] == '#') continue;
    // Trimming drops the CR of CRLF lines but also trailing tabs, so a row whose last values are
    // empty counts as short.
    trim(line);
    const std::vector<std::string> f = splitAtTabs(line);
    if (!haveHeader) {
      // Before the header, every line, blank ones included, must be the header.
      if (f[0] != "contig") refuseLine(path, lineNumber, "a target line before the header");
      if (f.size() < 5) refuseLine(path, lineNumber, "the header names no sample column");
      m.sampleNames.assign(f.begin() + 4, f.end());
      haveHeader = true;
      continue;
    }
    if (line.empty()) continue;  // blank lines between targets carry nothing
    if (f[0] == "contig") refuseLine(path, lineNumber, "a second header");
    if (f.size() < 4 + m.nCols()) refuseLine(path, lineNumber, "fewer values than samples");
    auto entry = std::make_unique<IntervalList::Entry>();
    // Contig names are interned in the set and entries are held by unique_ptr, so the pointers
    // kept in the matrix stay valid as more lines are read.
    entry->contig = table.contigNames.insert(f[0]).first->c_str();
    if (!parseCoordinate(f[1].c_str(), entry->start) || !parseCoordinate(f[2].c_str(), entry->end))
      refuseLine(path, lineNumber, "start or stop is not a whole decimal number");
    // Only starts shift; ends are kept as read.
    if (startIsOneBased) {
      if (entry->start == 0) refuseLine(path, lineNumber, "a 1-based start of 0");
      --entry->start;
    }
    entry->name = f[3];
    for (size_t c = 0; c < m.nCols(); ++c) {
      double v = 0;
      if (!parseValue(f[4 + c].c_str(), v)) refuseLine(path, lineNumber, "a value is not a number");
      // Values are appended in row order, which keeps `values` row-major and in line with targets.
      m.values.push_back(v);
    }
    m.targets.push_back(entry.get());
    table.entries.push_back(std::move(entry));
  }
  if (in.bad())
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to load file %s: %s\n", "CNV", path.c_str(),
                                     std::strerror(errno ? errno : EIO)));
  if (m.nRows() == 0)
    throw RuntimeError(ERROR_MESSAGE("CNV: coverage table %s holds no target row\n", path.c_str()));
  return table;
}
