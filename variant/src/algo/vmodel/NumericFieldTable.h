// Chosen numeric INFO and FORMAT fields of VCF records, laid out as one flat
// vector of doubles: a slot per INFO field, then per header sample a slot
// per FORMAT field.  Built once per header; each record then fills a vector
// from its text line or from its parsed form.  Entries no value reaches are
// NaN.
//
//   VcfNumericFields table(header, {"DP", "QD"}, {"GQ"});
//   std::vector<double> v;
//   table.fromRecord(record, v);   // v[0] DP, v[1] QD, v[2 + s] GQ of sample s
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class VCFHeader;
class VCFRecord;

class VcfNumericFields {
 public:
  // Prints each name on a line of standard output; throws RuntimeError at
  // the first name the header does not define as one Integer or Float, or
  // that its list names twice.  The header must outlive the table.
  VcfNumericFields(const VCFHeader& header, const std::vector<std::string>& infoNames,
                   const std::vector<std::string>& formatNames);

  // A tab-separated record line; infoStart, formatStart and sampleStart are
  // the offsets of those columns.  False when the line has more sample
  // columns than the header has samples.
  bool fromLine(const char* line, size_t infoStart, size_t formatStart, size_t sampleStart,
                std::vector<double>& out) const;
  bool fromRecord(const VCFRecord& record, std::vector<double>& out) const;

  // I + S x F: INFO slots, then FORMAT slots per header sample.
  size_t size() const;

 private:
  const VCFHeader& header;
  std::map<std::string, int> infoSlots;
  std::map<std::string, int> formatSlots;
};

// The pieces of text between delimiters, empty ones included; a delimiter
// at the very end adds no empty piece and the empty text gives none.
std::vector<std::string> splitString(const std::string& text, char delimiter);
