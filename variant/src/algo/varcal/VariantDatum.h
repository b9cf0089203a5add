// One training record per usable call of a recalibration run, and the rules
// that turn a VCF record into one: its variant class, its FILTER test and
// its annotation values.
//
//   VariantDatum d;                               // prior 2.0, no values yet
//   int16_t alts = 0;
//   d.variantClass = classifyAlleles(ref, alt, &alts);
//   if (d.variantClass && fillVariantDatum(event, d, &names, contigIndex, &ignored, 0)) keep(d);
//
// Records are held by value in vectors; the training works on vectors of
// pointers into them, which own nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"

class MultivariateGaussian;

struct Datum {
  // Phred-scaled prior while collecting; log10 odds after the shard's
  // hand-over.
  double prior = 2.0;
  double lod = 0.0;  // the VQSLOD once trained
  const MultivariateGaussian* component = nullptr;  // k-means assignment
  int32_t culprit = -1;
  std::vector<double> x;          // one value per annotation, NaN when absent
  std::vector<uint8_t> missing;   // one flag per annotation once training starts

  // x gets n entries (new ones 0.0), missing n flags (new ones set).
  void resize(size_t n) {
    x.resize(n, 0.0);
    missing.resize(n, 1);
  }
  // Whether annotation j is absent: its flag, or NaN while there are no flags.
  bool absent(size_t j) const;
  bool anyMissing() const;
};

struct VariantDatum : Datum {
  bool known = false;
  bool truth = false;
  bool training = false;
  bool bad = false;
  bool ti = false;   // transition; only for a biallelic SNP
  bool snp = false;  // biallelic SNP
  bool outlier = false;
  bool aggre = false;  // from an aggregate VCF: trains, never scored
  int16_t variantClass = 0;
  int16_t altCount = 0;
  uint32_t pos = 0;  // 0-based start
  int32_t refLength = 0;
  int32_t contig = -1;  // index in the reference contigs, -1 when absent
};

// Class bits of an ALT list: 1 SNP, 2 INDEL, 4 MNP, by length against REF.
// Entries that name no sequence change ("." or empty, "*", a symbolic
// "<...>" allele or a breakend) add nothing, so a record without a real
// variant allele has class 0 and is neither trained on nor recalibrated.
// altCount, when given, receives the number of ALT entries.
enum : int { kClassSnp = 1, kClassIndel = 2, kClassMnp = 4 };
int classifyAlleles(const char* ref, const char* alt, int16_t* altCount);

// Whether one FILTER value rejects its record: not empty, ".", "PASS" (any
// case), nor one of the ignored names (exact case).
bool isFailingFilter(const std::set<std::string>& ignored, const std::string& value);

// Fills position, SNP flags and, when `annotations` is given, one value per
// annotation from INFO (NaN when absent or unreadable).  False when a FILTER
// value rejects the record (tested only when `ignored` is given).
bool fillVariantDatum(const VCFCache::Event& record, VariantDatum& datum, const std::vector<std::string>* annotations,
                      const std::map<std::string, int32_t>& contigIndex, const std::set<std::string>* ignored,
                      int32_t debug);
