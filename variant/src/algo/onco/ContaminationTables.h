// The tables of the contamination estimate: per-sample pileups at population
// sites, the contamination table and the tumour's minor-allele-fraction
// segments, with the readers the somatic call filter uses.
//
//   writeStagedTable(path, name, [&](FILE* f) { writeContaminationTable(f, "T", c, error); });
//   std::map<std::string, double> c = readContaminationTable("cont.tsv");
//   std::vector<TumorSegment> segments = readSegmentTable("seg.tsv", "T");
//
// Positions are 0-based in memory and 1-based in every table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace contamination {

// The counts of one sample at one population site.
struct PileupRecord {
  const char* contig = nullptr;  // owned by the run's contig list
  uint32_t position = 0;
  double allele_frequency = 0;
  int32_t ref_count = 0, alt_count = 0, other_alt_count = 0;
  int32_t depth = 0;  // set by the depth filter
  // Reads over the site not counted as a base: low mapping quality or a
  // deletion there.
  int32_t skipped_count = 0;
};

// One row of the segment table: [start, end) 0-based.
struct TumorSegment {
  std::string contig;
  int32_t start = 0;
  int32_t end = 0;
  double minorAlleleFraction = 0.5;
};

// Sites without any read over them are left out.
void writePileupTable(FILE* out, const std::string& sample, const std::vector<PileupRecord>& records);
void writeContaminationTable(FILE* out, const std::string& sample, double contamination, double error);
// One line per group: the contig and 1-based positions of its first and last
// records and its fraction.
void writeSegmentTable(FILE* out, const std::string& sample, const std::vector<std::vector<PileupRecord>>& groups,
                       const std::vector<double>& minorAlleleFractions);

// Sample -> contamination; the first line of a sample wins.
std::map<std::string, double> readContaminationTable(const std::string& path);
// The rows in file order; the table's sample line must name `tumorSample`.
std::vector<TumorSegment> readSegmentTable(const std::string& path, const std::string& tumorSample);

}  // namespace contamination
