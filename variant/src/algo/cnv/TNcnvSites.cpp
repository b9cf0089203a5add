/*
 * Turns per-position base counts into heterozygous-site allele counts, and moves such sites to and
 * from a four-column tab-separated table. testHetSite reads the five counters laid out by
 * baseCounterIndex and, when asked, keeps a site only if it passes a binomial balance test.
 * writeHetPileupFile stores HetSite's 0-based positions as 1-based, and readHetPileupFile turns
 * them back into 0-based positions, with an error naming the file and line for a bad contig,
 * position or count.
 */
#include <boost/math/distributions/binomial.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "algo/cnv/HetSite.h"
#include "base/error.h"
#include "readdata/io/Staging.h"

// Counter slots shared with testHetSite: A, C, G and T, then N at 4, and -1 for any other
// character.
int32_t baseCounterIndex(char base) {
  switch (base) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    case 'N': case 'n': return 4;
    default: return -1;
  }
}

// Returns the untouched HetCounts when the depth, N included, is under minReads or the test fails;
// otherwise ref is the reference base's counter and alt is every other A/C/G/T read.
HetCounts testHetSite(const int32_t counts[5], char referenceBase, bool binomial, int32_t minReads, double pThresh) {
  HetCounts out;
  const int64_t x = int64_t(counts[0]) + counts[1] + counts[2] + counts[3];
  if (x + counts[4] < minReads) return out;
  const int32_t refIndex = baseCounterIndex(referenceBase);
  const int64_t r = refIndex >= 0 ? counts[refIndex] : 0;
  if (binomial) {
    int64_t m = 0;
    for (int i = 0; i < 5; ++i) m = std::max<int64_t>(m, counts[i]);
    // N may outnumber every base so that x - m < 0: no tail, no site.
    if (m == 0 || x - m <= 0) return out;
    // Two-sided tail of Binomial(x, 0.5) at the minority total x - m. With A=10 and C=8, x=18,
    // m=10 and p = 2 P(X<=8) ≈ 0.81, so the site is kept; with A=15 and C=3, p = 2 P(X<=3) ≈
    // 0.0075, so it is dropped at 0.05.
    const boost::math::binomial_distribution<double> dist(double(x), 0.5);
    out.pValue = 2 * boost::math::cdf(dist, double(x - m));
    // Written as a negation so that a NaN p-value is rejected too.
    if (!(out.pValue > pThresh)) return out;
  }
  out.refCount = int32_t(r);
  out.altCount = int32_t(x - r);
  return out;
}

void writeHetPileupFile(const std::string& path, const std::vector<HetSite>& sites, bool withHeader) {
  writeStagedTable(path, "TNcnv", [&](FILE* f) {
    if (withHeader) std::fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", f);
    for (const HetSite& s : sites)
      std::fprintf(f, "%s\t%u\t%d\t%d\n", s.contig.c_str(), s.position + 1, s.refCount, s.altCount);
  });
}

namespace {

bool strictDecimal(const std::string& text, uint64_t limit, uint64_t& out) {
  // Digits only, so signs, spaces and empty text fail; 19 digits cannot overflow 64 bits before
  // the limit check.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > limit) return false;
  out = v;
  return true;
}

}  // namespace

std::vector<HetSite> readHetPileupFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path);
  if (!in)
    throw InvalidArgument(ERROR_MESSAGE("Failed to open tumor pileup file %s: %s\n", path.c_str(),
                                        std::strerror(errno ? errno : ENOENT)));
  std::vector<HetSite> sites;
  size_t lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // CR is dropped first so CRLF files parse; a line starting with CONTIG is the header that
    // writeHetPileupFile may emit.
    if (line.empty() || line[0] == '#' || line.rfind("CONTIG", 0) == 0) continue;
    std::vector<std::string> f;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      f.push_back(line.substr(from, tab - from));
    f.push_back(line.substr(from));
    if (f.size() < 4)
      throw RuntimeError(ERROR_MESSAGE("Ill-formed tumor pileup file %s line %zu: fewer than four fields\n",
                                       path.c_str(), lineNumber));
    uint64_t position = 0, ref = 0, alt = 0;
    // POSITION is 1-based in the file and is stored 0-based below, so 0 is refused; fields past
    // the fourth are ignored.
    if (f[0].empty() || !strictDecimal(f[1], UINT32_MAX, position) || position == 0)
      throw RuntimeError(ERROR_MESSAGE("Ill-formed tumor pileup file %s line %zu: POSITION %s is not a decimal in "
                                       "1..4294967295\n", path.c_str(), lineNumber, f[1].c_str()));
    if (!strictDecimal(f[2], INT32_MAX, ref) || !strictDecimal(f[3], INT32_MAX, alt))
      throw RuntimeError(ERROR_MESSAGE("Ill-formed tumor pileup file %s line %zu: counts %s, %s are not decimal "
                                       "counts\n", path.c_str(), lineNumber, f[2].c_str(), f[3].c_str()));
    sites.push_back({f[0], uint32_t(position - 1), int32_t(ref), int32_t(alt)});
  }
  if (in.bad())
    throw RuntimeError(ERROR_MESSAGE("Failed to read %s: %s\n", path.c_str(), std::strerror(errno ? errno : EIO)));
  return sites;
}
