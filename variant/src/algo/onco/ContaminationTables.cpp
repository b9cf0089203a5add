/*
 * Writes the pileup, contamination and segment tables as tab-separated text to a FILE the caller
 * opens, and reads the contamination and segment tables back. Each reader opens its file and
 * passes every line through readLines, which closes the file on success and when the line callback
 * throws. Positions go out 1-based, and readSegmentTable turns them back into 0-based half-open
 * segments.
 */
#include "algo/onco/ContaminationTables.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/http/HTTPClient.h"

namespace contamination {

namespace {

// Reads the file through `line` and closes it; a close failure is reported.
template <typename LineFn>
void readLines(FILE* in, const std::string& path, size_t bufferSize, LineFn line) {
  // fgets stores at most bufferSize - 1 characters per call, so a longer line reaches `line` over
  // more than one call.
  std::vector<char> buffer(bufferSize);
  try {
    while (std::fgets(buffer.data(), int(bufferSize), in)) line(buffer.data());
  } catch (...) {
    // The file is closed before the exception is rethrown, so the FILE is not left open. The close
    // result is ignored here because the original exception is what propagates.
    std::fclose(in);
    throw;
  }
  // A failing fclose can report a write or read error that was deferred, so the path goes into the
  // message.
  if (std::fclose(in) != 0)
    throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s\n", path.c_str(), std::strerror(errno)));
}

}  // namespace

void writePileupTable(FILE* out, const std::string& sample, const std::vector<PileupRecord>& records) {
  // readSegmentTable checks this SAMPLE= line against the tumour sample name.
  std::fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str());
  std::fputs("contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n", out);
  for (const PileupRecord& r : records) {
    // The test includes skipped_count. A site whose only reads were skipped is therefore still
    // written, with three zero counts.
    if (r.ref_count + r.alt_count + r.other_alt_count + r.skipped_count == 0) continue;
    // position + 1 gives the 1-based position. %.3g prints the frequency to three significant
    // digits, for example 0.012345 becomes 0.0123.
    std::fprintf(out, "%s\t%u\t%d\t%d\t%d\t%.3g\n", r.contig, r.position + 1, r.ref_count, r.alt_count,
                 r.other_alt_count, r.allele_frequency);
  }
}

void writeContaminationTable(FILE* out, const std::string& sample, double contamination, double error) {
  std::fputs("sample\tcontamination\terror\n", out);
  std::fprintf(out, "%s\t%.10g\t%.10g\n", sample.c_str(), contamination, error);
}

void writeSegmentTable(FILE* out, const std::string& sample, const std::vector<std::vector<PileupRecord>>& groups,
                       const std::vector<double>& minorAlleleFractions) {
  std::fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str());
  std::fputs("contig\tstart\tend\tminor_allele_fraction\n", out);
  // Writing stops at the shorter of the two vectors, so a group without a fraction is not written.
  // The end column is the last record's 1-based position, and readSegmentTable reads it back as an
  // exclusive 0-based end. For example, records at 0-based 99 and 499 are written as 100..500 and
  // read back as [99, 500).
  for (size_t i = 0; i < groups.size() && i < minorAlleleFractions.size(); ++i) {
    if (groups[i].empty()) continue;
    std::fprintf(out, "%s\t%u\t%u\t%.10g\n", groups[i].front().contig, groups[i].front().position + 1,
                 groups[i].back().position + 1, minorAlleleFractions[i]);
  }
}

std::map<std::string, double> readContaminationTable(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in)
    throw InvalidArgument(ERROR_MESSAGE("ContaminationTNFilter: cannot open contamination file %s, %s",
                                        path.c_str(), std::strerror(errno)));
  std::map<std::string, double> table;
  // Only the first line is dropped, as the column header. A file with no lines at all throws at
  // the check below, while a file holding only the header gives an empty map.
  bool first = true;
  readLines(in, path, 300, [&](char* line) {
    if (first) {
      first = false;
      return;
    }
    char* tab = std::strchr(line, '\t');
    if (!tab) return;
    // A line needs at least two tabs to count. The name is the text before the first tab and the
    // value is the second column. strtod turns a non-number into 0.
    char* second = std::strchr(tab + 1, '\t');
    if (!second) return;
    *second = '\0';
    // emplace leaves an existing key alone, so a later line for the same sample is ignored.
    table.emplace(std::string(line, tab), std::strtod(tab + 1, nullptr));
  });
  if (first)
    throw RuntimeError(ERROR_MESSAGE("ContaminationTNFilter: Empty input contamination file %s", path.c_str()));
  return table;
}

std::vector<TumorSegment> readSegmentTable(const std::string& path, const std::string& tumorSample) {
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in)
    throw InvalidArgument(ERROR_MESSAGE("GermlineTNFilter: cannot open segmentation table file %s, %s",
                                        path.c_str(), std::strerror(errno)));
  std::vector<TumorSegment> segments;
  // At least one '#' line is required. A file with data rows but no '#' line still throws at the
  // end.
  bool marked = false;
  bool headerSeen = false;
  readLines(in, path, 1024, [&](char* line) {
    if (line[0] == '#') {
      marked = true;
      // The name runs from after SAMPLE= to the end of the line, with its newline removed. A '#'
      // line without SAMPLE= is accepted unchecked.
      if (const char* sample = std::strstr(line, "SAMPLE=")) {
        std::string name(sample + 7);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name != tumorSample)
          throw InvalidArgument(ERROR_MESSAGE(
              "GermlineTNFilter: sample name in segmentation table file %s does not match tumor sample name. %s",
              path.c_str(), std::strerror(errno)));
      }
      return;
    }
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Only the column header is skipped: a contig may well be named
    // "contig..." and its segments must not vanish.
    if (!headerSeen && text == "contig\tstart\tend\tminor_allele_fraction") {
      headerSeen = true;
      return;
    }
    const std::vector<std::string> fields = splitAtChar(text, '\t');
    // A start, end or fraction that is no number would place a segment at
    // 0 or give it a fraction of 0: refused like a short line.
    auto number = [](const std::string& field, double& value) {
      char* end = nullptr;
      value = std::strtod(field.c_str(), &end);
      return end != field.c_str();
    };
    double start = 0, end = 0, fraction = 0;
    if (fields.size() < 4 || !number(fields[1], start) || !number(fields[2], end) || !number(fields[3], fraction))
      throw InvalidArgument(ERROR_MESSAGE("GermlineTNFilter: Incomplete line in segmentation table file %s: %s",
                                          path.c_str(), std::strerror(errno)));
    // The start loses 1 to become 0-based, while the 1-based inclusive end already equals the
    // 0-based exclusive end. The doubles are truncated, so "100.7" gives 100.
    segments.push_back({fields[0], int32_t(start) - 1, int32_t(end), fraction});
  });
  if (!marked)
    throw RuntimeError(ERROR_MESSAGE("GermlineTNFilter: Empty segmentation table file %s", path.c_str()));
  return segments;
}

}  // namespace contamination
