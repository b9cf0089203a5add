// One VCF data line as text.  Callers build it field by field (values are
// formatted with printf formats as they are added) and print it through an
// IOHandle.  The record knows nothing of header declarations.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/io/IOHandle.h"

struct GQBlock;
struct VCFCacheEvent;
class VCFHeader;

// A non-owning view of allele text; the bytes must outlive every record
// holding the allele.  The two symbolic alleles the system produces are held
// as one-byte codes (kDelCode, kNonRefCode); every other text, symbolic ones
// such as "<DEL>" included, is held as it is.
struct Allele {
  static constexpr int kDelCode = 4;       // "<*:DEL>"
  static constexpr int kNonRefCode = 14;  // "<NON_REF>"

  const char* bases = nullptr;
  int32_t length = 0;
  int32_t reserved = 0;

  Allele() = default;
  // length 0: the C string's length.
  Allele(const char* text, int32_t length = 0);

  // True for a one-byte allele holding one of the two codes.
  bool isCoded() const {
    return length == 1 && bases && (bases[0] == kDelCode || bases[0] == kNonRefCode);
  }
};

class VCFRecord {
 public:
  // One value list per INFO or FORMAT key; an empty list is a flag.
  using ValueList = std::vector<std::string>;

  Allele ref;
  std::vector<Allele> alts;
  std::string contig;
  int32_t pos = 0;  // 0-based start
  int32_t end = 0;  // 0-based exclusive end, the span handed to the index
  std::string id;   // empty for "."
  std::set<std::string> filters;
  double qual = NAN;  // NaN: missing
  std::map<std::string, ValueList> info;
  std::map<std::string, std::map<std::string, ValueList>> sampleData;

  // Empties everything but ref, which every builder sets.
  void clear();
  void addInfo(const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void setInfoFlag(const char* key, bool on);
  void addFormat(const char* sample, const char* key, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void addInfoInt(const char* key, int v) { addInfo(key, "%d", v); }
  void addInfoLong(const char* key, long v) { addInfo(key, "%ld", v); }
  void addInfoSize(const char* key, size_t v) { addInfo(key, "%zu", v); }
  void addInfoDouble(const char* key, double v) { addInfo(key, "%.2f", v); }
  void addFormatInt(const char* sample, const char* key, int v) { addFormat(sample, key, "%d", v); }
  void addFormatLong(const char* sample, const char* key, long v) { addFormat(sample, key, "%ld", v); }
  void addFormatSize(const char* sample, const char* key, size_t v) { addFormat(sample, key, "%zu", v); }
  void addFormatDouble(const char* sample, const char* key, double v) { addFormat(sample, key, "%.2f", v); }

  // Writes the record as one line; `sampleList` names the sample columns of
  // the file (none: eight columns).  Failures stay in the handle's error
  // state for the caller to check.
  void print(IOHandle* out, const std::vector<std::string>* sampleList) const;

  // Fills the record from a line parsed by the VCF cache; alleles point into
  // the line's text (VCFCache.cpp).
  VCFRecord& assign(const VCFCacheEvent& event, const VCFHeader& header);
  // The same for the columns CHROM to FILTER alone, leaving INFO and the
  // samples as they are: a reader that refills one record keeps its maps.
  VCFRecord& assignColumns(const VCFCacheEvent& event);
  // The record of a finished reference block for one sample; REF points into
  // block.bases (GQBlock.cpp).
  static VCFRecord fromBlock(GQBlock& block, const std::string& contig, const std::string& sample);

  // The one-byte code whose symbolic text equals text[0, length), or "".
  static const char* symbolicAlleleCode(const char* text, int length);
  // The allele as text: the symbolic text of a coded allele, else its bytes.
  static std::string alleleText(const Allele& allele);
};

extern const Allele nonRefAllele;
extern const Allele spanDelAllele;
extern const Allele emptyAllele;
extern const VCFRecord::ValueList emptyValueList;
