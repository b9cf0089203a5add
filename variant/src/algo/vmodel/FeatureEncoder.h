// The feature encoder of the variant models: one call of a single-sample VCF
// (plain or gVCF) becomes 82 numbers, of which each model takes the columns
// its feature list names.  Model application and model training share it, so
// the names, their order, the formulas and the category lists below are a
// file format: every model bundle depends on them.
//
//   DNAModelData enc;                       // once per model
//   enc.configure(version, params, snpNames, indelNames);
//   DNAModelData::Datum d;                  // per record
//   enc.computeDatum(record, header, d);    // d.type == -1: not scored
//   ... per contig, in position order: setHasDb(list, flag); addContextFeatures(list);
//   enc.finalizeDatum(d);                   // just before each row
//   enc.modelRow(d, row);
//
// After configure the encoder is only read; threads share one encoder and
// each works on datums of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class VCFRecord;
class VCFHeader;

class DNAModelData {
 public:
  static constexpr int kFeatureCount = 82;
  static constexpr double kMissing = -999;

  enum VariantType { kNoDatum = -1, kSnp = 0, kIndel = 1 };

  struct FeatureColumn {
    const char* name;  // the key text held by featureIndex
    int index;         // position in the 82-value vector
    int categorical;   // 1 for a name of categoricalFeatures
  };

  // Category values to integer codes: a value's position in the list, the
  // first occurrence winning; every value not listed gets the list's size.
  template <typename T>
  class Encoder {
   public:
    explicit Encoder(std::vector<T> values);
    virtual ~Encoder() = default;
    int code(const T& value) const;
    const std::vector<T>& values() const { return values_; }

   private:
    std::vector<T> values_;
    std::map<T, int> codes_;
  };

  // One call.  Integer fields hold -999 when the record lacks the value.
  struct Datum {
    int hasDb = 0;
    int label = 0;
    int type = kNoDatum;
    int gtAlleles = 0;
    int pos = 0;
    int altCount = 0;
    int alt1 = 0, alt2 = 0;  // 1-based allele numbers; ALT count + 1 when not taken
    double qual = 0, mqRankSum = 0, fs = 0, mq = 0, sor = 0;
    int dp = 0, mq0 = 0;
    double qd = 0, nbq = 0;
    int gq = 0, formatDp = 0, udp = 0;
    bool db = false;
    bool hasNonRef = false;
    double readPosEndDist = 0, entropy = 0;
    std::string acText, mleafText, refText, altText, ruText, refAltText, acMleafText;
    int ad0 = 0, adAlt1 = 0, adAlt2 = 0;
    int pl0 = 0, pl1 = 0, pl2 = 0, pl3 = 0, pl4 = 0, pl5 = 0;
    double pl1Ratio = 0, pl2Ratio = 0, pl3Ratio = 0, pl4Ratio = 0, pl5Ratio = 0;
    double plMedian = 0;
    double plDiffOverDp = 0, dpDiffRatio = 0, ad1Ratio = 0, ad2Ratio = 0, adDiffDp = 0;
    double pl12DiffRatio = 0, pl12DiffDp = 0, pl23DiffDp = 0, pl13DiffDp = 0;
    int ad12Diff = 0;
    double mqByNbq = 0, mqRankSumByDp = 0, udpRatio = 0, gqByDp = 0, pl34DiffRatio = 0, pl35DiffRatio = 0;
    int pl01Diff = 0, pl02Diff = 0, udpDiff = 0;
    double mqPrevDiffRatio = 0, mqAfterDiffRatio = 0, posDistMean = 0, mqDiffMean = 0;
    double qualPrevDiffRatio = 0, qualAfterDiffRatio = 0;
    int nb20 = 0, nb100 = 0, nb200 = 0, nb1000 = 0;
    // Window means, [field][window]: fields QUAL, MQ, NBQ, GQ, ReadPosEndDist,
    // AD_diff_DP; windows 100, 200, 1000.
    double nbMean[6][3] = {};
    int ruLength = 0;
    double ruARatio = 0, ruCRatio = 0, ruGRatio = 0, ruTRatio = 0;
    int rpa0 = 0, rpaAlt1 = 0, rpaAlt2 = 0, rpa1Diff = 0, rpa2Diff = 0;
    int acCode = 0, dbCode = 0, refCode = 0, altCode = 0, acMleafCode = 0, refAltCode = 0, ruCode = 0;
    double gc = 0;

    // Empties the seven texts, as every record needs before computeDatum.
    void clearTexts();
  };

  uint64_t modelVersion = 0;
  int mirrorMode = 0;  // 0 never, 1 INDELs with a repeat unit, 2 every two-ALT call
  std::vector<std::string> featureNames;
  std::map<std::string, int> featureIndex;
  std::vector<FeatureColumn> snpFeatureList;
  std::vector<FeatureColumn> indelFeatureList;

  DNAModelData();
  DNAModelData(const DNAModelData&) = delete;
  DNAModelData& operator=(const DNAModelData&) = delete;
  ~DNAModelData();

  // Version, parameters ("mirror") and the two models' feature names.  An
  // unknown name throws InvalidArgument and leaves that list as it was.
  void configure(uint64_t version, const std::map<std::string, std::string>& params,
                 const std::vector<std::string>& snpNames, const std::vector<std::string>& indelNames);
  std::vector<FeatureColumn> resolveFeatures(const std::vector<std::string>& names) const;

  // Per-record features of the first sample's call.  The texts of `d` must
  // be empty.  Reads no state of the encoder.
  void computeDatum(const VCFRecord& record, const VCFHeader& header, Datum& d) const;
  static void setHasDb(std::vector<Datum>& data, int flag);
  // Neighbour and window features; `data` are the datums of one contig in
  // position order.
  void addContextFeatures(std::vector<Datum>& data) const;
  // Category texts and codes; gives the same result when called again.
  void finalizeDatum(Datum& d) const;
  // The call with its two ALT alleles exchanged, in place; false (and `d`
  // unchanged) when the mirror mode does not apply to it.
  bool mirrorRecord(Datum& d) const;

  std::array<double, kFeatureCount> featureValues(const Datum& d) const;
  // The feature columns of the datum's model: SNP for type 0, INDEL otherwise.
  const std::vector<FeatureColumn>& featureList(const Datum& d) const {
    return d.type == kSnp ? snpFeatureList : indelFeatureList;
  }
  // The model row of a finalised datum: its values at the columns of its
  // model's feature list, in list order.
  void modelRow(const Datum& d, std::vector<double>& row) const;

  static const std::vector<std::string>& defaultFeatures();
  static const std::vector<std::string>& defaultSnpFeatures();
  static const std::vector<std::string>& defaultIndelFeatures();
  static const std::set<std::string>& categoricalFeatures();
  // defaultFeatures followed by the type's own defaults.
  static std::vector<std::string> defaultSnpList();
  static std::vector<std::string> defaultIndelList();

 private:
  // The features that depend on which ALT allele is first.
  static void updateAlleleDerived(Datum& d);

  struct SnpEncoders;
  struct IndelEncoders;
  SnpEncoders* snp_;
  IndelEncoders* indel_;
};
