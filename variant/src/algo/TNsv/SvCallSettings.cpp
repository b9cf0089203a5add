/*
 * Turns the SV call's parameter block into the values its stages use: the kinds to detect, the
 * largest size, the loader's mapq threshold, the read-support floors and the junction k-mer
 * length. It also writes the VCF header. The functions share no state. writeSvHeader also sets the
 * single-sample switch from whether a normal name is given.
 */
#include "algo/TNsv/SvCallSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/TNsv/SvCore.h"
#include "algo/TNsv/SvTypeList.h"
#include "base/error.h"

SvCallSettings resolveSvCallSettings(const TNsvParam& param) {
  const bool synthetic = param.syn_mode != 0;
  SvCallSettings s;
  // An explicit MaxSVSize wins. Otherwise synthetic mode caps sizes at 1,000,000, and the somatic
  // mode uses 2147483647, the largest int32_t.
  s.maxSvSize = param.MaxSVSize_set ? int64_t(param.MaxSVSize) : synthetic ? 1000000 : 2147483647;
  s.mapqThreshold = loaderMapqThreshold(param);
  // A non-empty sv_type list overrides both mode defaults. Without a list, syn_mode 1 selects
  // DEL|INV|DUP and syn_mode 0 selects FUS alone.
  s.types = !param.sv_type.empty() ? parseSvTypeList(param.sv_type.c_str())
            : synthetic            ? uint32_t(kSvDel | kSvInv | kSvDup)
                                   : uint32_t(kSvFus);
  return s;
}

std::string svDetectionLine(uint32_t types) {
  // Names are appended in the fixed order DEL, INV, DUP, FUS, each followed by a space, so the
  // line keeps a trailing space. Types 0 yields the prefix alone.
  std::string line = "SV detections with ";
  const std::pair<uint32_t, const char*> names[] = {{kSvDel, "DEL"}, {kSvInv, "INV"}, {kSvDup, "DUP"}, {kSvFus, "FUS"}};
  for (const auto& [bit, name] : names)
    if (types & bit) line += std::string(name) + " ";
  return line;
}

int32_t automaticReadSupport(int64_t itemCount, int64_t wellSupported) {
  // The bounds are inclusive. For example, 1,000,000 well-supported breakpoints gives 5 and
  // 1,000,001 gives 7. No items at all gives 3, whatever wellSupported says.
  if (itemCount == 0 || wellSupported <= 100000) return 3;
  if (wellSupported <= 1000000) return 5;
  if (wellSupported <= 1500000) return 7;
  if (wellSupported <= 1800000) return 10;
  return 12;
}

int32_t minReadSupportInForce(const TNsvParam& param, int32_t automatic) {
  // Values of -1000 and below mean no override, so any value from -999 upward, including 0 or a
  // negative, replaces the automatic one.
  return param.read_support_override > -1000 ? param.read_support_override : automatic;
}

// The test is strictly above: exactly 1,000,000 still gives 2.
int32_t pairStageItemFloor(int64_t wellSupported) { return wellSupported > 1000000 ? 5 : 2; }

int32_t junctionKmerSize(int32_t minMatchedLen) {
  // The length is clamped to [0, 20] and then rounded up to a multiple of 4. For example,
  // MinSVMatchedLen 13 gives 16, 25 gives 20, and a negative value gives 0.
  const int32_t k = std::min(20, std::max(0, minMatchedLen));
  return std::min(32, (k + 3) / 4 * 4);
}

void writeSvHeader(FILE* out, const std::string& path, bool synthetic, const std::string& tumour,
                   const std::string& normal, const std::vector<Contig>& contigs, double passThreshold) {
  std::string h =
      "##fileformat=VCFv4.1\n"
      "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
      "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
      "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
      "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
      "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
      "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
      "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
      "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
      "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Reads supporting the reference and the variant\">\n";
  // Records below the PASS score carry "q" and the rounded threshold.
  const int32_t q = int32_t(passThreshold + 0.5);
  // The FILTER ID is "q" plus the threshold rounded half up: 30.0 gives q30, and so does 29.5.
  h += "##FILTER=<ID=q" + std::to_string(q) + ",Description=\"Score below " + std::to_string(q) + "\">\n";
  // Synthetic output declares the INV, DUP, DEL and INS alleles; the other mode declares only BND
  // and INS.
  h += synthetic ? "##ALT=<ID=INV,Description=\"Inversion\">\n"
                   "##ALT=<ID=DUP,Description=\"Duplication\">\n"
                   "##ALT=<ID=DEL,Description=\"Deletion\">\n"
                   "##ALT=<ID=INS,Description=\"Insertion\">\n"
                 : "##ALT=<ID=BND,Description=\"Breakend\">\n"
                   "##ALT=<ID=INS,Description=\"Insertion\">\n";
  // Contig lines keep the order of `contigs`.
  for (const Contig& c : contigs)
    h += std::string("##contig=<ID=") + c.name + ",length=" + std::to_string(c.length) + ">\n";
  // The tumour column always comes first; the normal column follows only when a name is given.
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + tumour;
  if (!normal.empty()) h += "\t" + normal;
  h += "\n";
  // This runs before the write, so the switch is set even when the write below throws.
  setSvSingleSample(normal.empty());
  // The whole header is built in memory, so one fwrite covers it. A short write throws with
  // errno's text.
  if (std::fwrite(h.data(), 1, h.size(), out) != h.size())
    throw RuntimeError(ERROR_MESSAGE("Failed to write file %s: %s", path.c_str(), std::strerror(errno)));
}
