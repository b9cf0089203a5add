/*
 * Reads per-sample coverage from per-contig binary files of four bytes per position, caching each
 * contig's entry in the reader, including the empty entry of a missing file. meanCoverage serves
 * sampleCoverages. Those per-sample means and their second-over-first ratio drive the two
 * placement rules for an assembled junction: the nearest candidate that coverage does not refuse,
 * or the smallest sum of ratios.
 */
#include "algo/TNsv/SvCoverage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace {

// Values read per call: a long window is summed block by block.
constexpr uint32_t kCoverageBlock = 65536;

[[noreturn]] void failCoverage(const std::string& path, int error) {
  throw RuntimeError(ERROR_MESSAGE("Failed to process coverage file %s: %s\n", path.c_str(), std::strerror(error)));
}

}  // namespace

CoverageReader::~CoverageReader() {
  for (auto& [contig, file] : files)
    if (file.file) std::fclose(file.file);
}

// Failures throw before the entry is stored, so only opened or missing files are cached; a file
// stat cannot see stays with no handle and bound 0. The bound counts whole four-byte values: a
// 10-byte file gives 2.
CoverageFile& openCoverageFile(CoverageReader& reader, const std::string& prefix, const std::string& contig) {
  auto found = reader.files.find(contig);
  if (found != reader.files.end()) return found->second;
  CoverageFile entry;
  entry.path = prefix + "_" + contig + ".bpu";
  struct stat st;
  if (::stat(entry.path.c_str(), &st) == 0) {
    entry.file = std::fopen(entry.path.c_str(), "rb");
    if (!entry.file) failCoverage(entry.path, errno);
    if (std::fseek(entry.file, 0, SEEK_END) != 0) {
      int error = errno;
      std::fclose(entry.file);
      failCoverage(entry.path, error);
    }
    long size = std::ftell(entry.file);
    entry.bound = uint32_t(std::min<long>(size / 4, 0xffffffffL));
  }
  return reader.files.emplace(contig, entry).first->second;
}

float meanCoverage(CoverageReader& reader, const std::string& prefix, uint32_t lo, uint32_t hi,
                   const std::string& contig) {
  if (lo >= hi) return 0.0f;
  CoverageFile& file = openCoverageFile(reader, prefix, contig);
  // Position p sits at byte (p-1)*4, so position 0 is never read, yet the divisor hi - lo still
  // counts it and every position past bound. Example: lo 0, hi 10, bound 5 sums positions 1 to 5
  // and divides by 10.
  const uint32_t first = std::max(lo, 1u);
  const uint32_t last = std::min(hi - 1, file.bound);  // inclusive
  if (!file.file || first > last) return 0.0f;
  if (std::fseek(file.file, long(first - 1) * 4, SEEK_SET) != 0) failCoverage(file.path, errno);
  std::vector<uint32_t> block(std::min<uint32_t>(kCoverageBlock, last - first + 1));
  uint64_t sum = 0;
  for (uint32_t p = first; p <= last;) {
    const uint32_t n = std::min<uint32_t>(uint32_t(block.size()), last - p + 1);
    if (std::fread(block.data(), 4, n, file.file) != n)
      throw RuntimeError(ERROR_MESSAGE("Failed to read coverage file %s, corrupted/truncated file at offset %ld\n",
                                       file.path.c_str(), std::ftell(file.file)));
    for (uint32_t i = 0; i < n; ++i) sum += block[i];
    p += n;
    if (p == 0) break;  // wrapped past the last 32-bit position
  }
  return float(double(sum) / double(hi - lo));
}

std::vector<float> sampleCoverages(std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                                   uint32_t a, uint32_t b, const std::string& contig, const std::string& mateContig) {
  std::vector<float> coverage(prefixes.size(), -1.0f);
  // "=" names the same contig as the window's start.
  if (mateContig != "=" && mateContig != contig) return coverage;
  for (size_t i = 0; i < prefixes.size(); ++i)
    coverage[i] = meanCoverage(readers[i], prefixes[i], std::min(a, b), std::max(a, b), contig);
  return coverage;
}

float coverageRatio(const std::vector<float>& coverage) {
  return coverage.size() == 2 ? coverage[1] / coverage[0] : -1.0f;
}

void placeByNearestPosition(AssembledJunction& junction, const CandidatePositions& table, uint32_t b, int32_t side,
                            std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                            const std::string& contig) {
  auto found = table.find(contig);
  if (found == table.end()) return;
  // Only candidates strictly nearer to b than the current span replace it, and each accepted one
  // tightens the bound; ties keep the earlier candidate.
  int64_t best = std::abs(int64_t(junction.pos2) - int64_t(junction.pos1));
  for (uint32_t d : found->second[size_t(side)]) {
    std::vector<float> coverage = sampleCoverages(readers, prefixes, std::min(d, b), std::max(d, b), contig, "=");
    bool refused = false;
    // With two samples, a side-1 candidate left of b is refused when the second sample's mean
    // exceeds the first's, and one right of b when it falls below; side 0 is the reverse, and a
    // ratio of exactly 1 is never refused. Example: pos1 100, pos2 400, b 400, side 1: d 250 with
    // ratio 0.8 lies 150 away, under 300, and becomes pos1.
    if (coverage.size() == 2) {
      const float r = coverage[1] / coverage[0];
      refused = (side == 1 && d < b && r > 1) || (side == 1 && d > b && r < 1) || (side == 0 && d > b && r > 1) ||
                (side == 0 && d < b && r < 1);
    }
    const int64_t distance = std::abs(int64_t(d) - int64_t(b));
    if (refused || distance >= best) continue;
    junction.pos1 = side == 1 ? d : b;
    junction.pos2 = side == 1 ? b : d;
    junction.contig = contig;
    best = distance;
  }
}

void placeByCoverageRatio(AssembledJunction& junction, const PartnerCoverage& table, float& best,
                          const std::vector<float>& coverage, uint32_t a, int32_t side, const std::string& contig) {
  const float x = coverageRatio(coverage);
  // Without exactly two samples x is -1, which passes only when ratio2 is above -1; a NaN ratio
  // never passes.
  if (!(x < junction.ratio2)) return;
  auto found = table.find(contig);
  if (found == table.end()) return;
  const CoveragePartner& partner = found->second[size_t(side)];
  const uint32_t c = partner.position;
  if (c == 2147483647u) return;
  // Side 1 needs the partner left of a, side 0 right of it.
  if (side == 1 ? !(c < a) : !(c > a)) return;
  const float y = x + coverageRatio(partner.coverage);
  // best belongs to the caller, so a later call through the same variable must beat every sum
  // already accepted.
  if (y >= best) return;
  best = y;
  junction.pos1 = c;
  junction.pos2 = a;
  junction.orientation = side;
  junction.contig = contig;
  junction.coverage1 = partner.coverage;
  junction.coverage2 = coverage;
}
