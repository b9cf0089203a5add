// Per-record features, category codes and the value vector of the feature
// encoder.  Context features and mirroring live in FeatureContext.cpp.
#include "algo/vmodel/FeatureEncoder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/GermlineAnnotators.h"
#include "base/error.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// The 82 features, in vector order.
const char* const kFeatureNames[DNAModelData::kFeatureCount] = {
    "QUAL", "MQRankSum", "FS", "MQ", "MQ0", "SOR", "DP", "QD", "NBQ", "GQ", "Entropy", "ReadPosEndDist",
    "AC", "DB", "REF", "ALT", "AD_0", "AD_2", "PL_1", "PL_2", "PL_3", "PL_1_r", "PL_5_r", "PLdiffOverDP",
    "DPdiffratio", "AD_1_r", "AD_2_r", "AD_diff_DP", "PL_12_diff_r", "AD_12_diff", "PL_12_diff_DP",
    "MQ_by_NBQ", "MQRS_by_DP", "UDP_r", "GQ_by_DP", "PL_34_diff_r", "PL_35_diff_r", "PL_01_diff",
    "PL_02_diff", "PL_23_diff_DP", "PL_13_diff_DP", "mq_prev_diff_r", "mq_after_diff_r", "pos_dist_mean",
    "mq_diff_mean", "qual_prev_diff_r", "qual_after_diff_r", "UDP_diff", "GC", "NB_20", "NB_100", "NB_200",
    "NB_1000", "NB_QUAL_MEAN_100", "NB_QUAL_MEAN_200", "NB_QUAL_MEAN_1000", "NB_MQ_MEAN_100",
    "NB_MQ_MEAN_200", "NB_MQ_MEAN_1000", "NB_NBQ_MEAN_100", "NB_NBQ_MEAN_200", "NB_NBQ_MEAN_1000",
    "NB_GQ_MEAN_100", "NB_GQ_MEAN_200", "NB_GQ_MEAN_1000", "NB_ReadPosEndDist_MEAN_100",
    "NB_ReadPosEndDist_MEAN_200", "NB_ReadPosEndDist_MEAN_1000", "NB_AD_diff_DP_MEAN_100",
    "NB_AD_diff_DP_MEAN_200", "NB_AD_diff_DP_MEAN_1000", "REF_ALT_inter", "AC_MLEAF_inter", "RU_A_r",
    "RU_C_r", "RU_G_r", "RU_T_r", "RU", "RPA_0", "RPA_1_d", "RPA_2_d", "DB_present"};

// Positions of the features that the defaults leave out: MQ0, GC and the
// last eleven.
bool inDefaultFeatures(int i) { return i != 4 && i != 48 && i < 71; }

// INDEL REF and ALT categories. A value's position is its code, so reordering the list changes
// every model's inputs. finalizeDatum maps texts longer than three characters to "multi" before
// the lookup. A two-allele text such as "A,C" has three characters, so it is looked up as is;
// being unlisted, it codes as the list's size.
const std::vector<std::string> kIndelBases = {
    "A",   "AAC", "AAG", "AAT", "AC",  "ACC", "ACG", "ACT", "AG",  "AGC", "AGG", "AGT", "AT",
    "ATC", "ATG", "ATT", "C",   "CA",  "CAA", "CAG", "CAT", "CCA", "CCG", "CCT", "CG",  "CGA",
    "CGG", "CGT", "CT",  "CTA", "CTG", "CTT", "G",   "GA",  "GAA", "GAC", "GAT", "GC",  "GCA",
    "GCC", "GCT", "GGA", "GGC", "GGT", "GT",  "GTA", "GTC", "GTT", "T",   "TA",  "TAA", "TAC",
    "TAG", "TC",  "TCA", "TCC", "TCG", "TG",  "TGA", "TGC", "TGG", "TTA", "TTC", "TTG", "multi"};

// RU categories, sorted as strings, which puts "10" before "4". finalizeDatum passes units of up
// to three bases unchanged, lengths 4 to 14 as their decimal text, and longer units as "multi".
// The empty unit of a record without RU has code 0.
const std::vector<std::string> kRepeatUnits = {
    "",    "10",  "11",  "12",  "13",  "14",  "4",   "5",   "6",   "7",   "8",   "9",   "A",   "AAC", "AAG",
    "AAT", "AC",  "ACA", "ACC", "ACG", "ACT", "AG",  "AGA", "AGC", "AGG", "AGT", "AT",  "ATA", "ATC", "ATG",
    "ATT", "C",   "CA",  "CAA", "CAC", "CAG", "CAT", "CCA", "CCG", "CCT", "CG",  "CGA", "CGC", "CGG", "CGT",
    "CT",  "CTA", "CTC", "CTG", "CTT", "G",   "GA",  "GAA", "GAC", "GAG", "GAT", "GC",  "GCA", "GCC", "GCG",
    "GCT", "GGA", "GGC", "GGT", "GT",  "GTA", "GTC", "GTG", "GTT", "T",   "TA",  "TAA", "TAC", "TAG", "TAT",
    "TC",  "TCA", "TCC", "TCG", "TCT", "TG",  "TGA", "TGC", "TGG", "TGT", "TTA", "TTC", "TTG", "multi"};

// The SNP ALT list: each base, then that base with each other base after a
// comma; the REF_ALT list: each REF base with each other base, alone and
// followed by each third base.
std::vector<std::string> snpAltValues() {
  const std::string bases = "ACGT";
  // Built per base: "A", "A,C", "A,G", "A,T", then "C", "C,A" and so on, 16 texts in all. So "A"
  // codes 0, "A,C" codes 1 and "C" codes 4.
  std::vector<std::string> out;
  for (char b : bases) {
    out.emplace_back(1, b);
    for (char c : bases)
      if (c != b) out.push_back(std::string{b, ',', c});
  }
  return out;
}

std::vector<std::string> snpRefAltValues() {
  const std::string bases = "ACGT";
  // Per REF base, each other base gives "r_b" followed by its two "r_b,c" forms, nine texts per
  // REF and 36 in all. For REF A the order is "A_C", "A_C,G", "A_C,T", "A_G", so "A_G" codes 3.
  std::vector<std::string> out;
  for (char r : bases)
    for (char b : bases) {
      if (b == r) continue;
      out.push_back(std::string{r, '_', b});
      for (char c : bases)
        if (c != r && c != b) out.push_back(std::string{r, '_', b, ',', c});
    }
  return out;
}

// Shared by the SNP and INDEL AC encoders; any other AC text, such as "3" or "1,2", codes as 3.
const std::vector<std::string> kAcValues = {"1,1", "1", "2"};

// Values whose text starts with no number are taken as missing: a "." of a
// multi-sample file must not read as 0.
double toDouble(const std::string& text, double missing) {
  // strtod reads the longest leading number and ignores what follows, so "12abc" gives 12 and
  // "1e3" gives 1000; only a text with no leading number gives `missing`.
  const char* s = text.c_str();
  char* end = nullptr;
  double v = std::strtod(s, &end);
  return end == s ? missing : v;
}

int toInt(const std::string& text, int missing) {
  const char* s = text.c_str();
  char* end = nullptr;
  // Base 10 and stops at the first non-digit, so "4.7" reads as 4.
  long v = std::strtol(s, &end, 10);
  return end == s ? missing : int(v);
}

// Returns null for an absent key; valueDouble, valueInt and joinValues all accept that null and
// treat it as missing or empty.
const VCFRecord::ValueList* findValues(const std::map<std::string, VCFRecord::ValueList>& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// `at` is a 0-based index into the value list; an absent list or one too short gives `missing`.
double valueDouble(const VCFRecord::ValueList* values, size_t at, double missing) {
  return values && at < values->size() ? toDouble((*values)[at], missing) : missing;
}

int valueInt(const VCFRecord::ValueList* values, size_t at, int missing) {
  return values && at < values->size() ? toInt((*values)[at], missing) : missing;
}

// Rejoins a key's values with commas; a null list gives the empty string.
std::string joinValues(const VCFRecord::ValueList* values) {
  std::string out;
  if (!values) return out;
  for (size_t i = 0; i < values->size(); ++i) {
    if (i) out += ',';
    out += (*values)[i];
  }
  return out;
}

// Builds the comma-separated ALT text, e.g. "A" then "C" gives "A,C".
void appendAllele(std::string& text, const std::string& allele) {
  if (!text.empty()) text += ',';
  text += allele;
}

}  // namespace

// Each encoder fixes the codes of one categorical SNP feature; the AC_MLEAF texts are acText and
// mleafText joined by "_".
struct DNAModelData::SnpEncoders {
  Encoder<std::string> ac{kAcValues};
  Encoder<bool> db{{false, true}};
  Encoder<std::string> ref{{"A", "C", "G", "T"}};
  Encoder<std::string> alt{snpAltValues()};
  Encoder<std::string> refAlt{snpRefAltValues()};
  Encoder<std::string> acMleaf{{"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"}};
};

// REF and ALT share one category list; RU has its own.
struct DNAModelData::IndelEncoders {
  Encoder<std::string> ac{kAcValues};
  Encoder<bool> db{{false, true}};
  Encoder<std::string> ref{kIndelBases};
  Encoder<std::string> alt{kIndelBases};
  Encoder<std::string> ru{kRepeatUnits};
};

template <typename T>
DNAModelData::Encoder<T>::Encoder(std::vector<T> values) : values_(std::move(values)) {
  // emplace does not overwrite an existing key, so a duplicated value keeps its first position as
  // its code.
  for (size_t i = 0; i < values_.size(); ++i) codes_.emplace(values_[i], int(i));
}

template <typename T>
int DNAModelData::Encoder<T>::code(const T& value) const {
  auto it = codes_.find(value);
  // For example, the SNP REF encoder of {"A","C","G","T"} gives "N" the code 4.
  return it == codes_.end() ? int(values_.size()) : it->second;
}

// The member definitions are in this file, so these two instantiations are the only Encoder types
// other files can link against.
template class DNAModelData::Encoder<std::string>;
template class DNAModelData::Encoder<bool>;

void DNAModelData::Datum::clearTexts() {
  // computeDatum appends to altText rather than assigning it, so a reused Datum would keep the
  // previous record's alleles without this.
  for (std::string* t : {&acText, &mleafText, &refText, &altText, &ruText, &refAltText, &acMleafText}) t->clear();
}

// featureIndex maps each name to its vector position. resolveFeatures keeps pointers to its key
// texts, which stay valid for the encoder's lifetime because map nodes do not move.
DNAModelData::DNAModelData() : snp_(new SnpEncoders), indel_(new IndelEncoders) {
  for (int i = 0; i < kFeatureCount; ++i) {
    featureNames.emplace_back(kFeatureNames[i]);
    featureIndex.emplace(kFeatureNames[i], i);
  }
}

DNAModelData::~DNAModelData() {
  // Copying is deleted, so each encoder owns its two encoder sets alone.
  delete snp_;
  delete indel_;
}

const std::vector<std::string>& DNAModelData::defaultFeatures() {
  // Built once, on first use; with 82 features minus MQ0, GC and the last eleven, it holds 69
  // names.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kFeatureCount; ++i)
      if (inDefaultFeatures(i)) out.emplace_back(kFeatureNames[i]);
    return out;
  }();
  return names;
}

const std::vector<std::string>& DNAModelData::defaultSnpFeatures() {
  static const std::vector<std::string> names = {"REF_ALT_inter", "AC_MLEAF_inter"};
  return names;
}

const std::vector<std::string>& DNAModelData::defaultIndelFeatures() {
  static const std::vector<std::string> names = {"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"};
  return names;
}

const std::set<std::string>& DNAModelData::categoricalFeatures() {
  static const std::set<std::string> names = {"AC", "DB", "REF", "ALT", "REF_ALT_inter",
                                              "AC_MLEAF_inter", "RU", "DB_present"};
  return names;
}

std::vector<std::string> DNAModelData::defaultSnpList() {
  std::vector<std::string> out = defaultFeatures();
  out.insert(out.end(), defaultSnpFeatures().begin(), defaultSnpFeatures().end());
  return out;
}

std::vector<std::string> DNAModelData::defaultIndelList() {
  std::vector<std::string> out = defaultFeatures();
  out.insert(out.end(), defaultIndelFeatures().begin(), defaultIndelFeatures().end());
  return out;
}

void DNAModelData::configure(uint64_t version, const std::map<std::string, std::string>& params,
                             const std::vector<std::string>& snpNames,
                             const std::vector<std::string>& indelNames) {
  modelVersion = version;
  // A "mirror" parameter is read as a base-10 integer, so non-numeric text gives 0; without the
  // parameter, versions below the threshold get 0 and later ones 2.
  auto mirror = params.find("mirror");
  if (mirror != params.end())
    mirrorMode = int(std::strtol(mirror->second.c_str(), nullptr, 10));
  else
    mirrorMode = version < 20220112 ? 0 : 2;
  // The SNP list is assigned before the INDEL names are resolved, so an unknown INDEL name throws
  // after the SNP list has already changed.
  snpFeatureList = resolveFeatures(snpNames);
  indelFeatureList = resolveFeatures(indelNames);
}

std::vector<DNAModelData::FeatureColumn> DNAModelData::resolveFeatures(const std::vector<std::string>& names) const {
  std::vector<FeatureColumn> out;
  // Names keep their given order and duplicates give duplicate columns; `categorical` is 1 or 0
  // from the set count.
  for (const std::string& name : names) {
    auto it = featureIndex.find(name);
    if (it == featureIndex.end())
      throw InvalidArgument(ERROR_MESSAGE(
          "DNAModel: model file does not match the software version. You may want to use a newer software version."));
    out.push_back({it->first.c_str(), it->second, int(categoricalFeatures().count(name))});
  }
  return out;
}

void DNAModelData::setHasDb(std::vector<Datum>& data, int flag) {
  // The flag becomes DB_present, the last value of every datum's vector.
  for (Datum& d : data) d.hasDb = flag;
}

void DNAModelData::computeDatum(const VCFRecord& record, const VCFHeader& header, Datum& d) const {
  static const std::map<std::string, VCFRecord::ValueList> noValues;
  const std::vector<std::string>& samples = header.getSamples();
  // With no sample, or no data for the first sample, every FORMAT lookup below reads this empty
  // map and gives its missing value.
  const std::map<std::string, VCFRecord::ValueList>* format = &noValues;
  if (!samples.empty()) {
    auto it = record.sampleData.find(samples[0]);
    if (it != record.sampleData.end()) format = &it->second;
  }
  const auto& info = record.info;

  d.refText = VCFRecord::alleleText(record.ref);
  const int n = int(record.alts.size());
  std::vector<std::string> alts;
  for (const Allele& a : record.alts) alts.push_back(VCFRecord::alleleText(a));
  // Starts from the REF length alone; the ALT loop below can still turn a SNP into an INDEL.
  d.type = d.refText.size() == 1 ? kSnp : kIndel;

  // Allele counts of the GT; an allele number outside 0..n counts as a
  // missing entry, like ".".
  std::vector<int> count(size_t(n) + 1, 0);
  const std::string gt = joinValues(findValues(*format, "GT"));
  d.gtAlleles = 0;
  // One-character separators are assumed. For "0/1": count[0] and count[1] each rise by one and
  // gtAlleles becomes 2. For "./.", each '.' skips two characters, so gtAlleles is 2 with no
  // counts.
  for (size_t at = 0; at < gt.size();) {
    ++d.gtAlleles;
    if (gt[at] == '.') {
      at += 2;
      continue;
    }
    const char* start = gt.c_str() + at;
    char* end = nullptr;
    long a = std::strtol(start, &end, 10);
    if (end != start && a >= 0 && a <= n) ++count[size_t(a)];
    at += size_t(end - start) + 1;
  }

  d.altCount = 0;
  // A last ALT of "<NON_REF>" marks a gVCF record; that allele is never taken as a call allele.
  d.hasNonRef = n > 0 && alts.back() == "<NON_REF>";
  const int realAlts = n - (d.hasNonRef ? 1 : 0);
  // Not scored: a record with no real ALT, or a gVCF record whose GT is all REF, such as "0/0".
  if (realAlts == 0 || (d.hasNonRef && count[0] == d.gtAlleles)) {
    d.type = kNoDatum;
    return;
  }

  // An untaken slot is the ALT count + 1, so lookups in lists of one entry per allele fall past
  // the end and give their defaults.
  d.alt1 = d.alt2 = n + 1;
  // At most two ALTs are taken, in allele order; any taken ALT longer than one base makes the call
  // an INDEL, e.g. REF "A" with ALT "AT".
  for (int i = 1; i <= realAlts; ++i) {
    // A gVCF record offers every allele it saw; only those of its GT are the call's.
    if (d.hasNonRef && count[size_t(i)] == 0) continue;
    if (d.altCount == 2) break;
    (d.altCount == 0 ? d.alt1 : d.alt2) = i;
    ++d.altCount;
    if (alts[size_t(i) - 1].size() != 1) d.type = kIndel;
    appendAllele(d.altText, alts[size_t(i) - 1]);
  }

  // A plain VCF copies INFO AC. A gVCF derives it from GT: one ALT with a REF allele gives "1",
  // one ALT without gives "2", and two ALTs give "1,1".
  if (!d.hasNonRef)
    d.acText = joinValues(findValues(info, "AC"));
  else if (d.altCount == 1)
    d.acText = count[0] > 0 ? "1" : "2";
  else if (d.altCount == 2)
    d.acText = "1,1";

  d.pos = record.pos;
  d.qual = record.qual;
  // The first value of an INFO key, or kMissing (-999) when it is absent or not numeric.
  auto infoDouble = [&](const char* key) { return valueDouble(findValues(info, key), 0, kMissing); };
  auto infoInt = [&](const char* key) { return valueInt(findValues(info, key), 0, int(kMissing)); };
  d.mqRankSum = infoDouble("MQRankSum");
  d.fs = infoDouble("FS");
  d.mq = infoDouble("MQ");
  d.sor = infoDouble("SOR");
  d.qd = infoDouble("QD");
  d.nbq = infoDouble("NBQ");
  d.gc = infoDouble("GC");
  d.readPosEndDist = infoDouble("ReadPosEndDist");
  d.entropy = infoDouble("Entropy");
  d.mq0 = infoInt("MQ0");
  d.dp = infoInt("DP");
  d.udp = infoInt("UDP");
  d.gq = valueInt(findValues(*format, "GQ"), 0, int(kMissing));
  d.formatDp = valueInt(findValues(*format, "DP"), 0, int(kMissing));
  // DB is a flag: only the key's presence counts.
  d.db = info.count("DB") > 0;

  // gVCF values are filled in only where absent (negative). For example, RAW_MQ 36000 with DP 10
  // gives MQ sqrt(3600) = 60, and QD is QUAL over FORMAT DP.
  if (d.hasNonRef) {
    if (d.mq < 0 && d.dp > 0) {
      double raw = infoDouble("RAW_MQ");
      if (raw >= 0) d.mq = std::sqrt(raw / d.dp);
    }
    if (d.qd < 0 && d.formatDp > 0) d.qd = d.qual / d.formatDp;
    if (d.fs < 0 && d.sor < 0) {
      const VCFRecord::ValueList* sbValues = findValues(*format, "SB");
      int sb[4];
      int have = 0;
      while (have < 4 && (sb[have] = valueInt(sbValues, size_t(have), int(kMissing))) >= 0) ++have;
      if (have == 4) {
        // Each count gets +1. SB 9,9,9,9 makes all four 10, so SOR = log(1 * (1 + 1) / 1) ≈ 0.693.
        // FS is computed only above two reads, is clamped at 0, and NaN becomes 0.
        double a = sb[0] + 1, b = sb[1] + 1, c = sb[2] + 1, e = sb[3] + 1;
        d.sor = std::log((std::min(a, b) / std::max(a, b)) * ((b * c) / (a * e) + (a * e) / (b * c)) /
                         (std::min(c, e) / std::max(c, e)));
        if (sb[0] + sb[1] + sb[2] + sb[3] > 2) {
          double fs = std::max(0.0, -10 * std::log10(fisherExactPValue(200, sb)));
          d.fs = std::isnan(fs) ? 0 : fs;
        }
      }
    }
  }

  const VCFRecord::ValueList* mleaf = findValues(info, "MLEAF");
  // MLEAF has one entry per ALT, hence alt - 1; an untaken alt2 reads 0. One ALT at 0.5 gives diff
  // 0.5 and "[0.5]"; two at 0.5 give 0 and "[0.5, 0.5]"; any other difference gives "[1.0]".
  double diff = valueDouble(mleaf, size_t(d.alt1) - 1, 0) - valueDouble(mleaf, size_t(d.alt2) - 1, 0);
  d.mleafText = diff == 0 ? "[0.5, 0.5]" : diff == 0.5 ? "[0.5]" : "[1.0]";
  d.ruText = joinValues(findValues(info, "RU"));

  const VCFRecord::ValueList* rpa = findValues(info, "RPA");
  // RPA and AD start with the REF entry, so the 1-based allele numbers index them directly; absent
  // entries read 0.
  d.rpa0 = valueInt(rpa, 0, 0);
  d.rpaAlt1 = valueInt(rpa, size_t(d.alt1), 0);
  d.rpaAlt2 = valueInt(rpa, size_t(d.alt2), 0);
  d.rpa1Diff = d.rpaAlt1 - d.rpa0;
  d.rpa2Diff = d.rpaAlt2 - d.rpa0;

  const VCFRecord::ValueList* ad = findValues(*format, "AD");
  d.ad0 = valueInt(ad, 0, 0);
  d.adAlt1 = valueInt(ad, size_t(d.alt1), 0);
  d.adAlt2 = valueInt(ad, size_t(d.alt2), 0);

  // Genotype j/k (j <= k) sits at k(k+1)/2 + j.
  const VCFRecord::ValueList* pl = findValues(*format, "PL");
  // With alt1 = 1 and alt2 = 2: t1 = 1 and t2 = 3, so pl1..pl5 are PL[1] (0/1), PL[2] (1/1), PL[3]
  // (0/2), PL[4] (1/2) and PL[5] (2/2).
  const size_t t1 = size_t(d.alt1) * size_t(d.alt1 + 1) / 2, t2 = size_t(d.alt2) * size_t(d.alt2 + 1) / 2;
  const int missing = int(kMissing);
  d.pl0 = valueInt(pl, 0, missing);
  d.pl1 = valueInt(pl, t1, missing);
  d.pl2 = valueInt(pl, t1 + size_t(d.alt1), missing);
  d.pl3 = valueInt(pl, t2, missing);
  d.pl4 = valueInt(pl, t2 + size_t(d.alt1), missing);
  d.pl5 = valueInt(pl, t2 + size_t(d.alt2), missing);
  d.pl1Ratio = double(d.pl1) / d.pl0;
  d.pl2Ratio = double(d.pl2) / d.pl0;
  d.pl3Ratio = double(d.pl3) / d.pl0;
  d.pl4Ratio = double(d.pl4) / d.pl0;
  d.pl5Ratio = double(d.pl5) / d.pl0;
  // The percentage of INFO DP not in FORMAT DP, with +1 in the denominator; DP 50 and FORMAT DP 40
  // give 1000 / 51 ≈ 19.6.
  d.dpDiffRatio = double((d.dp - d.formatDp) * 100) / (d.dp + 1);
  d.ad1Ratio = double(d.adAlt1 + 1) / (d.ad0 + 1);
  d.ad2Ratio = double(d.adAlt2 + 1) / (d.ad0 + 1);
  d.adDiffDp = double(std::max(d.adAlt1, d.adAlt2) - d.ad0) / d.dp;
  d.mqByNbq = (d.mq + 1) / (d.nbq + 1);
  d.mqRankSumByDp = (d.mqRankSum + 1) / (d.dp + 1);
  d.udpRatio = double(d.dp) / d.udp;
  d.gqByDp = double(d.gq + 1) / (d.dp + 1);
  d.udpDiff = d.udp - d.dp;
  // Done last, and separately, because mirrorRecord reruns it after exchanging the two ALTs.
  updateAlleleDerived(d);
}

// The features that depend on which ALT allele is first: recomputed after a
// mirror exchanges the two.
void DNAModelData::updateAlleleDerived(Datum& d) {
  // The sum minus the largest and the smallest is the middle value: 0, 30 and 200 give 30.
  d.plMedian = d.pl0 + d.pl1 + d.pl2 - std::max({d.pl0, d.pl1, d.pl2}) - std::min({d.pl0, d.pl1, d.pl2});
  d.plDiffOverDp = d.plMedian / (d.dp + 1);
  d.pl12DiffRatio = d.pl1Ratio - d.pl2Ratio;
  d.pl34DiffRatio = d.pl3Ratio - d.pl4Ratio;
  d.pl35DiffRatio = d.pl3Ratio - d.pl5Ratio;
  d.ad12Diff = d.adAlt1 - d.adAlt2;
  d.pl12DiffDp = double(d.pl1 - d.pl2) / d.dp;
  d.pl23DiffDp = double(d.pl2 - d.pl3) / d.dp;
  d.pl13DiffDp = double(d.pl1 - d.pl3) / d.dp;
  d.pl01Diff = d.pl1 - d.pl0;
  d.pl02Diff = d.pl2 - d.pl0;
}

void DNAModelData::finalizeDatum(Datum& d) const {
  // Reads only the datum's own texts and writes only its derived fields, which is why a second
  // call gives the same result.
  if (d.type != kSnp) {
    d.ruLength = int(d.ruText.size());
    const double denominator = d.ruLength + 1;
    // A 0.25 pseudocount over length + 1: RU "AT" gives A (1 + 0.25) / 3 ≈ 0.417 and C 0.25 / 3 ≈
    // 0.083.
    auto ratio = [&](char base) { return (double(std::count(d.ruText.begin(), d.ruText.end(), base)) + 0.25) / denominator; };
    d.ruARatio = ratio('A');
    d.ruCRatio = ratio('C');
    d.ruGRatio = ratio('G');
    d.ruTRatio = ratio('T');
    // "AT" stays as is, a five-base unit becomes "5", and a 20-base unit becomes "multi".
    const std::string ru = d.ruLength <= 3 ? d.ruText : d.ruLength <= 14 ? std::to_string(d.ruLength) : "multi";
    d.acCode = indel_->ac.code(d.acText);
    d.dbCode = indel_->db.code(d.db);
    d.refCode = indel_->ref.code(d.refText.size() <= 3 ? d.refText : "multi");
    d.altCode = indel_->alt.code(d.altText.size() <= 3 ? d.altText : "multi");
    d.ruCode = indel_->ru.code(ru);
  } else {
    // For example, "A_C" and "1_[0.5]", looked up in the SNP interaction lists.
    d.refAltText = d.refText + "_" + d.altText;
    d.acMleafText = d.acText + "_" + d.mleafText;
    d.acCode = snp_->ac.code(d.acText);
    d.dbCode = snp_->db.code(d.db);
    d.refCode = snp_->ref.code(d.refText);
    d.altCode = snp_->alt.code(d.altText);
    d.refAltCode = snp_->refAlt.code(d.refAltText);
    d.acMleafCode = snp_->acMleaf.code(d.acMleafText);
  }
}

std::array<double, DNAModelData::kFeatureCount> DNAModelData::featureValues(const Datum& d) const {
  // Positions 0 to 52, in kFeatureNames order; the remaining 29 slots are zero until filled below.
  std::array<double, kFeatureCount> v = {
      d.qual, d.mqRankSum, d.fs, d.mq, double(d.mq0), d.sor, double(d.dp), d.qd, d.nbq, double(d.gq),
      d.entropy, d.readPosEndDist, double(d.acCode), double(d.dbCode), double(d.refCode), double(d.altCode),
      double(d.ad0), double(d.adAlt2), double(d.pl1), double(d.pl2), double(d.pl3), d.pl1Ratio, d.pl5Ratio,
      d.plDiffOverDp, d.dpDiffRatio, d.ad1Ratio, d.ad2Ratio, d.adDiffDp, d.pl12DiffRatio, double(d.ad12Diff),
      d.pl12DiffDp, d.mqByNbq, d.mqRankSumByDp, d.udpRatio, d.gqByDp, d.pl34DiffRatio, d.pl35DiffRatio,
      double(d.pl01Diff), double(d.pl02Diff), d.pl23DiffDp, d.pl13DiffDp, d.mqPrevDiffRatio,
      d.mqAfterDiffRatio, d.posDistMean, d.mqDiffMean, d.qualPrevDiffRatio, d.qualAfterDiffRatio,
      double(d.udpDiff), d.gc, double(d.nb20), double(d.nb100), double(d.nb200), double(d.nb1000)};
  // Window means, 53 to 70: per field, the three windows.
  int at = 53;
  // Field-major, then window: QUAL's 100, 200 and 1000 windows fill 53 to 55, matching the
  // NB_*_MEAN name order.
  for (const auto& field : d.nbMean)
    for (double mean : field) v[size_t(at++)] = mean;
  // The eleven values at 71 to 81, ending at DB_present; the SNP-only or INDEL-only ones keep
  // their zero defaults on the other type.
  const double tail[] = {double(d.refAltCode), double(d.acMleafCode), d.ruARatio, d.ruCRatio, d.ruGRatio,
                         d.ruTRatio, double(d.ruCode), double(d.rpa0), double(d.rpa1Diff), double(d.rpa2Diff),
                         double(d.hasDb)};
  for (double x : tail) v[size_t(at++)] = x;
  return v;
}

void DNAModelData::modelRow(const Datum& d, std::vector<double>& row) const {
  // All 82 values are computed, then picked by column; the datum must already be finalised, or its
  // category codes are still the defaults.
  const std::array<double, kFeatureCount> values = featureValues(d);
  const std::vector<FeatureColumn>& columns = featureList(d);
  row.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) row[i] = values[size_t(columns[i].index)];
}
