// Per-sample coverage read from ".bpu" files (prefix + "_" + contig +
// ".bpu": one little-endian uint32 count per 1-based position, no header;
// a missing file reads as zero coverage), window means, and the two rules
// that move an assembled junction to a better partner by coverage.
//
//   std::vector<CoverageReader> readers(2);
//   std::vector<float> c = sampleCoverages(readers, prefixes, a, b, "chr1", "=");
//
// A reader caches one open file per contig and is not for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/SvCore.h"

struct CoverageFile {
  uint32_t bound = 0;  // values stored: positions 1 .. bound
  FILE* file = nullptr;
  std::string path;
};

class CoverageReader {
 public:
  CoverageReader() = default;
  CoverageReader(CoverageReader&& other) noexcept : files(std::move(other.files)) { other.files.clear(); }
  CoverageReader(const CoverageReader&) = delete;
  CoverageReader& operator=(const CoverageReader&) = delete;
  ~CoverageReader();
  std::map<std::string, CoverageFile> files;
};

// The contig's file, opened on first use; RuntimeError when it exists but
// cannot be opened or measured.
CoverageFile& openCoverageFile(CoverageReader& reader, const std::string& prefix, const std::string& contig);
// Mean over positions lo .. hi-1 (unstored positions count as 0; the
// divisor is the whole width).  The sum is 64-bit and the values are read
// in bounded blocks, so deep or long windows neither wrap nor need memory
// in proportion to their width.
float meanCoverage(CoverageReader& reader, const std::string& prefix, uint32_t lo, uint32_t hi,
                   const std::string& contig);
// One mean per sample over [min(a,b), max(a,b)); -1 for every sample when
// the window spans two contigs.
std::vector<float> sampleCoverages(std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                                   uint32_t a, uint32_t b, const std::string& contig, const std::string& mateContig);
// Second sample over first with exactly two samples, else -1.
float coverageRatio(const std::vector<float>& coverage);

// Candidate positions per contig, one vector per side.
using CandidatePositions = std::map<std::string, std::array<std::vector<uint32_t>, 2>>;
void placeByNearestPosition(AssembledJunction& junction, const CandidatePositions& table, uint32_t b, int32_t side,
                            std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                            const std::string& contig);

struct CoveragePartner {
  std::vector<float> coverage;
  uint32_t position = 2147483647u;
};
using PartnerCoverage = std::map<std::string, std::array<CoveragePartner, 2>>;
void placeByCoverageRatio(AssembledJunction& junction, const PartnerCoverage& table, float& best,
                          const std::vector<float>& coverage, uint32_t a, int32_t side, const std::string& contig);
