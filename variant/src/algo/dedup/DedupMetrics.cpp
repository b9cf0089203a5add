/*
 * Names the per-library duplicate counters, bins values into LocusStat histograms, and writes,
 * prints and merges the counters. The partial form of writeDedupMetrics lists each library as a
 * "#LIBRARY" line, then every nonzero counter as "index name value". mergePartialMetrics reads
 * exactly that form back and adds values by library index. The full form is a tab-separated table
 * with a library-size estimate. The file is listed as temporary while written and kept only once
 * it closes without error.
 */
#include "algo/dedup/DedupMetrics.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "readdata/io/TempRegistry.h"

// Entry k must stay the name of enum value k: the partial form writes counters by these strings,
// and the merge finds a counter's index by searching them.
const char* const kLibraryCounterNames[kLibraryCounterCount] = {
    "chimeric_paired", "duped",   "duped_chimeric_paired",  "duped_paired", "duped_unpaired",
    "isize_errors",    "optical_dup", "paired",            "reads",        "r_errors",
    "secondary_supplementary", "u_errors", "unmapped",     "unpaired",     "qcfail",
};

void LocusStat::add(double v) {
  if (v > peak) peak = v;
  // Values above max count as max, and values at or below min land in bin 0. With the defaults min
  // 1 and binsize 1, the value 3 gives ceil(2) = bin 2, 2.5 also gives bin 2, and 1 gives bin 0.
  // peak keeps the raw value, before capping.
  double b = std::ceil((std::min(v, max) - min) / binsize);
  size_t bin = b < 0 ? 0 : size_t(b);
  if (bins.size() <= bin) bins.resize(bin + 1, 0);
  ++bins[bin];
}

LocusStat& LocusStat::operator+=(const LocusStat& other) {
  if (other.bins.size() > bins.size()) bins.resize(other.bins.size(), 0);
  for (size_t i = 0; i < other.bins.size(); ++i) bins[i] += other.bins[i];
  if (other.peak > peak) peak = other.peak;
  return *this;
}

namespace {

const char* displayName(const std::string& library) { return library.empty() ? "Unknown Library" : library.c_str(); }

}  // namespace

void writeDedupMetrics(const DedupTotals& totals, const std::string& path, bool partial,
                       const std::string& commandLine) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::string err = std::strerror(errno);
    if (err.size() > 255) err.resize(255);
    throw RuntimeError(ERROR_MESSAGE("Failed to open file %s for write, %s\n", path.c_str(), err.c_str()));
  }
  // Until whole: metrics cut short must not be left to pass for complete.
  listTempFile(path);
  std::fprintf(f, "#VarqolinCommandLine: %s\n", commandLine.c_str());
  const size_t n = totals.counters.size();
  // Zero counters are left out; the merge treats a counter it never sees as zero, so nothing is
  // lost.
  if (partial) {
    for (size_t i = 0; i < n; ++i)
      std::fprintf(f, "#LIBRARY %s\n", i < totals.libraries.size() ? totals.libraries[i].c_str() : "");
    for (size_t i = 0; i < n; ++i) {
      for (int k = 0; k < kLibraryCounterCount; ++k) {
        if (totals.counters[i][k] != 0)
          std::fprintf(f, "%zu %s %" PRId64 "\n", i, kLibraryCounterNames[k], totals.counters[i][k]);
      }
    }
  } else {
    int64_t qcfail = 0;
    for (const auto& c : totals.counters) qcfail += c[kQcfail];
    // The QCFAIL_READS column appears only when some library has a nonzero qcfail count; each row
    // below uses the same test, so rows line up with the header.
    std::fprintf(f, "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\t%sSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                    "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
                    "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
                 qcfail ? "QCFAIL_READS\t" : "");
    for (size_t i = 0; i < n; ++i) {
      const LibraryCounters& c = totals.counters[i];
      const int64_t pairs = c[kPaired] / 2;
      // From the reported columns, so that the rate agrees with them (and
      // with picard) when a pair has one read outside the examined range.
      const int64_t examined = c[kUnpaired] + 2 * pairs;
      // kPaired counts reads, and odd duplicate-paired counts round down to whole pairs. For
      // example, 10 unpaired and 40 paired reads give examined = 50; 2 unpaired and 9 paired
      // duplicates give 2 + 2*4 = 10. The column then shows 0.200000, a fraction rather than a
      // percentage.
      const int64_t duplicated = c[kDupedUnpaired] + 2 * (c[kDupedPaired] / 2);
      const double percent = examined ? double(duplicated) / double(examined) : 0.0;
      // The arguments are the read pairs, the pairs not marked duplicate, and the optical
      // duplicates.
      const int64_t estimate = estimateLibrarySize(pairs, pairs - c[kDupedPaired] / 2, c[kOpticalDup]);
      std::string lib = i < totals.libraries.size() ? totals.libraries[i] : std::string();
      std::fprintf(f, "%s\t%" PRId64 "\t%" PRId64 "\t", displayName(lib), c[kUnpaired], pairs);
      if (qcfail) std::fprintf(f, "%" PRId64 "\t", c[kQcfail]);
      std::fprintf(f, "%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%f\t%" PRId64 "\n",
                   c[kSecondarySupplementary], c[kUnmapped], c[kDupedUnpaired], c[kDupedPaired] / 2,
                   c[kOpticalDup], percent, estimate);
      // Written only for a single library with a positive estimate: for x = 1..100, each value is
      // estimate*(1 - exp(-pairs*x/estimate))/unique.
      if (n == 1 && estimate > 0) {
        const double unique = double(pairs - c[kDupedPaired] / 2);
        std::fprintf(f, "\n#HISTOGRAM\nBIN\tVALUE\n");
        for (int x = 1; x <= 100; ++x) {
          double v = double(estimate) * (1.0 - std::exp(-(double(pairs) * x) / double(estimate))) / unique;
          std::fprintf(f, "%.1f\t%f\n", double(x), v);
        }
      }
    }
  }
  // Bitwise | so that fclose runs even when ferror already reports an error; either one failing
  // throws.
  if (std::ferror(f) | std::fclose(f)) {
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to close file %s: %s\n", "Dedup", path.c_str(), std::strerror(errno)));
  }
  // Reached only after a successful close, so a file that failed midway stays on the temporary
  // list.
  keepTempFile(path);
}

void printDedupSummary(const DedupTotals& totals, const std::vector<LocusStat>* histograms, bool printHistogram) {
  for (size_t i = 0; i < totals.counters.size(); ++i) {
    std::fprintf(stderr, "library %s:\n", i < totals.libraries.size() ? totals.libraries[i].c_str() : "");
    const LibraryCounters& c = totals.counters[i];
    for (int k = 0; k < kLibraryCounterCount; ++k) {
      if (c[k] != 0) std::fprintf(stderr, "%s %" PRId64 "\n", kLibraryCounterNames[k], c[k]);
    }
    if (histograms && i < histograms->size()) {
      const LocusStat& h = (*histograms)[i];
      long long clusters = 0;
      for (int32_t b : h.bins) clusters += b;
      std::fprintf(stderr, "optical dup clusters %lld, maxdup %zu, total optical dup pairs %" PRId64 "\n", clusters,
                   h.bins.size(), c[kOpticalDup]);
      if (printHistogram) {
        std::fprintf(stderr, "optical duplicates histogram:\n");
        // Each bin is labelled with its upper edge, min + k*binsize.
        for (size_t k = 0; k < h.bins.size(); ++k) std::fprintf(stderr, "%f %d\n", double(k) * h.binsize + h.min, h.bins[k]);
      }
    }
  }
}

// Lines starting with "#LIBRARY" collect names in file order, and other '#' lines and blank lines
// are skipped. Every other line must be exactly "index counter value", with an index below the
// number of names read so far.
void mergePartialMetrics(DedupTotals& totals, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw InvalidArgument(ERROR_MESSAGE("Dedup: cannot open file %s, %s", path.c_str(), std::strerror(errno)));
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 8, "#LIBRARY") == 0) {
      std::istringstream words(line.substr(8));
      std::string lib;
      // Only the first word after the tag is kept. A tag with no name pushes an empty name, which
      // keeps indices aligned with a writer that printed "" for an unnamed library.
      words >> lib;
      if (lib.size() > 4095) throw InvalidArgument(ERROR_MESSAGE("Dedup: cannot read file %s", path.c_str()));
      names.push_back(lib);
      continue;
    }
    if (!line.empty() && line[0] == '#') continue;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream words(line);
    int64_t index = -1;
    std::string counter;
    int64_t value = 0;
    std::string rest;
    if (!(words >> index >> counter >> value) || (words >> rest)) {
      throw InvalidArgument(ERROR_MESSAGE("Dedup: cannot read file %s", path.c_str()));
    }
    // A counter of a library the file never names belongs nowhere.
    if (index < 0 || index >= int64_t(names.size()) || counter.size() > 255)
      throw InvalidArgument(ERROR_MESSAGE("Dedup: cannot read file %s", path.c_str()));
    int k = 0;
    while (k < kLibraryCounterCount && counter != kLibraryCounterNames[k]) ++k;
    if (k == kLibraryCounterCount) throw InvalidArgument(ERROR_MESSAGE("Dedup: cannot merge file %s", path.c_str()));
    if (size_t(index) >= totals.counters.size()) totals.counters.resize(size_t(index) + 1, LibraryCounters{});
    totals.counters[size_t(index)][k] += value;
  }
  // Names come from the first file merged into empty totals. Names in later files are not
  // compared; their counters are simply added by index.
  if (totals.libraries.empty()) totals.libraries = names;
  if (totals.counters.size() < totals.libraries.size()) totals.counters.resize(totals.libraries.size(), LibraryCounters{});
}
