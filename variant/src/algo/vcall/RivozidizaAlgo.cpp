// Rivozidiza: options, parameters, life cycle and registration.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/hapbam/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/Rivozidiza.h"
#include "base/error.h"
#include "base/textutil.h"
#include "base/math/logspace.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/Contig.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/interval/Region.h"
#include "readdata/read/ReadCache.h"

namespace {

// Parses and checks the command line of the Rivozidiza variant caller, and of its Germalyx
// flavour, then derives the settings the engines need: the ALT allele limit, the base likelihood
// table, the k-mer evidence parameters, the PairHMM model and an optional haplotype BAM writer.
// When the merge option is given, parsing ends in a job that only combines partial output files.
// Otherwise the life cycle runs init, which opens the BAM; then a merge call for each shard's
// Result, which folds in its VCF part, BAM and histograms; then finish, which closes the BAM and
// may print the histograms. A process-wide region selection, read from the environment during
// construction, controls debug tracing.
enum OptionIndex {
  kOptAnnotation,
  kOptDbsnp,
  kOptCallConf,
  kOptEmitConf,
  kOptEmitMode,
  kOptGenotypeModel,
  kOptGiven,
  kOptGqBands,
  kOptIndelHeterozygosity,
  kOptKmerSizes,
  kOptKmerMissingRate,
  kOptMerge,
  kOptMaxAltAlleles,
  kOptMinBaseQual,
  kOptMinMapQual,
  kOptPcrIndelModel,
  kOptPhasing,
  kOptPhmmChunkSize,
  kOptPhmmParam,
  kOptPloidy,
  kOptPruneFactor,
  kOptRefconfMargin,
  kOptSnpHeterozygosity,
  kOptSample,
  kOptTrimSoftClip,
  kOptAssembleMode,
  kOptAssembleQlen,
  kOptResampleDepth,
  kOptResampleReadLen,
  kOptFgMinBaseQual,
  kOptFgMinDepth,
  kOptFgMinIndelSupport,
  kOptFgMinIndelRatio,
  kOptFgMinSnpSupport,
  kOptFgMinSnpRatio,
  kOptFgMinScaffoldSupport,
  kOptFgMaxHaplotype,
  kOptFgExtendSoftclip,
  kOptFgExtendSoftclipThresh,
  kOptBamOutput,
  kOptMaxRegionSize,
  kOptRegionExtension,
  kOptExpectDcovMK,
  kOptOutputAssembleMetric,
  kOptCleanNocallBase,
  kOptReadFlagMask,
  kOptCoalignHap,
};

// The entry order must match OptionIndex, because the parser reports a long option by its position
// in this table. The null-named entry ends the table for the loop that copies it.
const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, nullptr},
    {"assemble_qlen", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"region_extension", 1, 0, nullptr},
    {"expect_dcov_MK", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
// Germalyx indexes continue from here. A new shared option must go before kOptCoalignHap, or these
// two counts drift apart.
constexpr int kSharedOptionCount = kOptCoalignHap + 1;

// Germalyx's options beyond the shared table; their parser indexes follow it.
enum GermalyxOptionIndex {
  // The order must match kGermalyxOptions, which addTable appends after the shared table.
  kOptVarType = kSharedOptionCount,
  kOptFilterChimericReads,
  kOptTrimAdaptor,
  kOptTrimLargeInsert,
  kOptTrimStrErrors,
  kOptApply,
  kOptPruneMinDepth,
  kOptActiveThresh,
  kOptMinBaseQualAsm,
};

// Only the Germalyx flavour adds these, so the plain flavour's parser rejects them as unknown
// options.
const OptionSpec kGermalyxOptions[] = {
    {"var_type", 1, 0, "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    {"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping"},
    {"trim_adaptor", 0, 0, "Trim off adaptor bases"},
    {"trim_large_insert", 1, 0, "Trim off long insertions"},
    {"trim_str_errors", 1, 0, nullptr},
    {"apply", 1, 0, nullptr},
    {"prune_min_depth", 1, 0, nullptr},
    {"active_thresh", 1, 0, nullptr},
    {"min_base_qual_asm", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
// Germalyx phases outside gVCF mode too.
constexpr const char* kGermalyxPhasingHelp = "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)";

// "all", or a comma-separated list of snp, indel and bnd in any case; 0 for
// an unknown item, which `bad` then holds.
int32_t parseVariantTypes(const char* text, std::string& bad) {
  // "all" is matched before splitting, so "ALL" or "All" also selects all three types.
  if (lowerCase(text) == "all")
    return VariantCallAlgo::kVarSnp | VariantCallAlgo::kVarIndel | VariantCallAlgo::kVarBreakend;
  std::vector<std::string> items;
  splitCommas(text, items);
  int32_t mask = 0;
  for (const std::string& item : items) {
    const std::string v = lowerCase(item.c_str());
    if (v == "snp") mask |= VariantCallAlgo::kVarSnp;
    else if (v == "indel") mask |= VariantCallAlgo::kVarIndel;
    else if (v == "bnd") mask |= VariantCallAlgo::kVarBreakend;
    else {
      bad = item;
      return 0;
    }
  }
  // An empty list yields no items and a mask of 0, so the caller reports the whole text as the bad
  // type.
  if (items.empty()) bad = text;
  return mask;
}

// The read length the k-mer evidence is derived for: the smallest k-mer
// size must stay below it, or no read could carry a k-mer of that size.
constexpr double kEvidenceReadLength = 80.0;


// Bytes of physical RAM, used only as an upper bound for the likelihood table size.
uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  // If sysconf cannot tell, the bound is the largest value, so the size check later never refuses
  // a ploidy.
  if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
  return uint64_t(pages) * uint64_t(pageSize);
}

// Fills one row of the base likelihood table: entry j is log10 of the chance
// of a reference-equal base under j non-reference copies out of `ploidy`,
// a reference copy giving it with 10^log10Good and any other copy with
// 10^log10Bad.
void fillRow(double* row, int64_t ploidy, double log10Good, double log10Bad) {
  // With ploidy 1 the loop body never runs, and the row is just {good, bad}.
  row[0] = log10Good;
  row[ploidy] = log10Bad;
  const double log10Ploidy = std::log10(double(ploidy));
  // A middle entry mixes the two probabilities by copy fraction: log10(((P-j)·10^good +
  // j·10^bad)/P). For P=2, j=1 at quality 20 this gives log10((0.99+0.00333)/2), about -0.304.
  for (int64_t j = 1; j < ploidy; ++j)
    row[j] = approxLog10SumLog10(std::log10(double(ploidy - j)) + log10Good, std::log10(double(j)) + log10Bad) -
             log10Ploidy;
}


}  // namespace

// ---------------------------------------------------------------------------
// Derived parameters

BaseLikelihoodTable::BaseLikelihoodTable(int32_t ploidy) : ploidy_(ploidy) {
  // Rows 0-255 are indexed by base quality, row 256 is a fixed-error row and rows 257-512 are
  // diploid rows. The rows_ entries point into storage_, so storage_ must never be resized after
  // this.
  const int64_t p = ploidy;
  const size_t width = size_t(p) + 1;
  // Haploid tables need separate diploid pileup rows; other ploidies share
  // rows 0-255 for them.
  const size_t diploidRows = p == 1 ? 256 : 0;
  // For ploidy 2 this is 257·3 values. A haploid table adds 256 rows of width 3, because its
  // diploid rows cannot reuse its own rows of width 2.
  storage_.assign(257 * width + diploidRows * 3, 0.0);
  rows_.resize(513);
  for (int q = 0; q < 256; ++q) {
    // Phred to error rate, for example q=20 gives e=0.01. A wrong base takes one third of the
    // error, as one of three other bases.
    const double e = std::pow(10.0, -q / 10.0);
    double* row = storage_.data() + size_t(q) * width;
    fillRow(row, p, std::log10(1.0 - e), std::log10(e / 3.0));
    rows_[size_t(q)] = row;
  }
  double* fixed = storage_.data() + 256 * width;
  // This row ignores quality: the error is fixed at 10^-4.5, and its log10 is passed as the bad
  // value directly, without the division by three.
  fillRow(fixed, p, std::log10(1.0 - std::pow(10.0, -4.5)), -4.5);
  rows_[256] = fixed;
  for (int q = 0; q < 256; ++q) {
    // For ploidy 2 and above, each diploid row points at the same storage as the quality row; only
    // haploid tables fill separate ones.
    if (p != 1) {
      rows_[257 + size_t(q)] = rows_[size_t(q)];
      continue;
    }
    const double e = std::pow(10.0, -q / 10.0);
    double* row = storage_.data() + 257 * width + size_t(q) * 3;
    fillRow(row, 2, std::log10(1.0 - e), std::log10(e / 3.0));
    rows_[257 + size_t(q)] = row;
  }
}

// Returns the largest ALT count that keeps the genotype count C(A+P, P) at or below one million.
// For ploidy 2, a=1413 gives 1414·1415/2 = 1,000,405, so the result is 1412. A ploidy above a
// million already exceeds the bound at a=2 and yields 1.
int32_t deriveMaxAltAlleles(int32_t ploidy) {
  // The genotype count C(A + P, P) grows with both: the ALT count stops
  // below the first that would give more than a million genotypes per site.
  for (int64_t a = 2;; ++a) {
    const int64_t lo = std::min<int64_t>(a, ploidy), hi = std::max<int64_t>(a, ploidy);
    // C(hi + k, k) for k = 1..lo, each step an integer; doubles stay exact
    // far past the bound at which the loop stops.
    double count = 1;
    // The inner loop stops as soon as the bound is passed, so huge ploidies cost at most a step or
    // two.
    for (int64_t k = 1; k <= lo && count <= 1e6; ++k) count = count * double(hi + k) / double(k);
    if (count > 1e6) return int32_t(a - 1);
  }
}


// Parses a comma list of integers into sizes. Base 0 in strtol also accepts hex such as 0x10 and
// octal such as 010. On failure, values read before the bad item stay in sizes.
bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes) {
  const char* p = text ? text : "";
  // A leading '+' appends to the current list; without it the list is replaced. A null or empty
  // text fails, because strtol reads no digits.
  if (*p == '+') {
    ++p;
  } else {
    sizes.clear();
  }
  for (;;) {
    char* end = nullptr;
    errno = 0;
    // errno is cleared first, so ERANGE here comes only from this conversion.
    const long v = std::strtol(p, &end, 0);
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    if (*end != ',' && *end != '\0') return false;
    sizes.push_back(int32_t(v));
    if (*end == '\0') return true;
    p = end + 1;
  }
}

// ---------------------------------------------------------------------------
// Histograms and results

void Rivozidiza::Histograms::add(const Histograms& other) {
  // Only the shared prefix is added. Buckets that other has beyond this histogram's size are
  // dropped, and buckets this histogram has beyond other's size stay as they were.
  auto sum = [](std::vector<int64_t>& into, const std::vector<int64_t>& from) {
    const size_t n = std::min(into.size(), from.size());
    for (size_t i = 0; i < n; ++i) into[i] += from[i];
  };
  sum(org_hcnt, other.org_hcnt);
  sum(unmatched_read_ratio, other.unmatched_read_ratio);
  sum(hcnt, other.hcnt);
  sum(poor_read_ratio, other.poor_read_ratio);
}

// Builds the text that finish prints. For hcnt {3,4} it writes "hist_hcnt :
// \n3\t4\t\ntot_cnt=7\n", with a trailing tab after the last count.
std::string formatAssemblyHistograms(const Rivozidiza::Histograms& h) {
  std::string out;
  char buf[64];
  auto one = [&](const char* name, const std::vector<int64_t>& counts) {
    out += name;
    out += " : \n";
    int64_t total = 0;
    for (int64_t c : counts) {
      std::snprintf(buf, sizeof buf, "%" PRId64 "\t", c);
      out += buf;
      total += c;
    }
    // The total is summed in int64_t alongside the printed counts, so it always matches them.
    std::snprintf(buf, sizeof buf, "\ntot_cnt=%" PRId64 "\n", total);
    out += buf;
  };
  one("hist_org_hcnt", h.org_hcnt);
  one("hist_unmatched_read_ratio", h.unmatched_read_ratio);
  one("hist_hcnt", h.hcnt);
  one("hist_poor_read_ratio", h.poor_read_ratio);
  return out;
}

Rivozidiza::Result::~Result() {
  // Normally merge has handed `inner` to the base, which deleted it; a
  // result dropped without a merge (a failed run) still frees it.
  delete inner;
}

// ---------------------------------------------------------------------------
// Construction

Rivozidiza::Rivozidiza(const AlgoContext& ctx, int32_t argc, char** argv)
    : Rivozidiza(ctx, argc, argv, Flavour::kRivozidiza) {}

Rivozidiza::Rivozidiza(const AlgoContext& ctx, int32_t argc, char** argv, Flavour flavour)
    : VariantCallAlgo(ctx, argc, argv) {
  // The somatic flavour keeps only what the base constructor set. Nothing is parsed here, so the
  // caller must do its own setup.
  if (flavour == Flavour::kSomatic) return;
  const bool germalyx = flavour == Flavour::kGermalyx;
  if (germalyx) {
    // Soft clips stay in the clips unless trimmed; the multi-k-mer
    // assembler; a lower base quality for assembly than for genotyping.
    param.clipFlags = 0;
    param.assemble_mode = 8;
    param.assembleMinBaseQual = 6;
  }
  // The haplotype BAM's @PG line records the segment as typed, before any
  // model file adds words to it.
  segmentCommandLine = algoCommandLine(ctx, argc, argv);
  addCommandLine(argc, argv);
  int args = argc;
  char** words = argv;
  loadModelOption(args, words);

  OptionParser parser;
  for (const OptionSpec* o = kOptions; o->name; ++o) {
    OptionSpec spec = *o;
    // The copied spec changes only the help text, so both flavours keep the same index for
    // phasing.
    if (germalyx && o - kOptions == kOptPhasing) spec.help = kGermalyxPhasingHelp;
    parser.add(spec);
  }
  // This must come after all shared options, because Germalyx indexes start at kSharedOptionCount.
  if (germalyx) parser.addTable(kGermalyxOptions);
  // When help was printed, construction stops here, with no options parsed and no outputs set up.
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
    return;

  const char* algo = name.c_str();
  std::vector<std::string> annotations, sampleNames;
  std::string givenFile, lastKmerSizes, pcrIndelModelFile;
  bool mergeMode = false;
  // The -1 default is resolved after parsing, once varTypes is final, so the order of --var_type
  // and this option does not matter.
  int32_t filterChimericReads = -1;  // negative: on unless breakends are called
  // Whole numbers and finite reals only: "abc" or "3x" would otherwise
  // silently become 0.
  auto integer = [this](const char* option, const char* value) { return integerOption(option, value); };
  auto number = [this](const char* option, const char* value) { return numberOption(option, value); };
  auto quality = [&](const char* option, const char* value) {
    const int32_t v = integer(option, value);
    if (v < 0 || v > 255) throw InvalidArgument(ERROR_MESSAGE("%s: invalid %s %s", algo, option, value));
    return v;
  };
  int index = -1;
  // The parser reports a long option as 0 with index set. Since index is reused, the mapping for
  // 'd' below must overwrite it.
  for (int c; (c = parser.getopt(args, words, &index)) != -1;) {
    // The short form -d gives no index, so it is mapped onto the long option's slot.
    if (c == 'd') index = kOptDbsnp;
    else if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", algo));
    const char* value = optarg;
    switch (index) {
      case kOptAnnotation: splitCommas(value, annotations); break;
      case kOptSample: splitCommas(value, sampleNames); break;
      case kOptCallConf: callConf = number("call_conf", value); break;
      case kOptEmitConf: emitConf = number("emit_conf", value); break;
      case kOptSnpHeterozygosity: priors.snpHeterozygosity = number("snp_heterozygosity", value); break;
      case kOptIndelHeterozygosity: priors.indelHeterozygosity = number("indel_heterozygosity", value); break;
      case kOptKmerMissingRate:
        param.kmer_missing_rate = number("kmer_missing_rate", value);
        // The evidence searches need a rate strictly between 0 and 1 to end.
        if (!(param.kmer_missing_rate > 0 && param.kmer_missing_rate < 1))
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid kmer_missing_rate %s", algo, value));
        break;
      case kOptFgMinIndelRatio: param.featureGraph.minIndelRatio = number("fg_min_indel_ratio", value); break;
      case kOptFgMinSnpRatio: param.featureGraph.minSnpRatio = number("fg_min_snp_ratio", value); break;
      case kOptEmitMode: emitModeOption(value, true); break;
      case kOptGenotypeModel: genotypeModelOption(value); break;
      case kOptMinBaseQual:
        param.min_base_qual = quality("min_base_qual", value);
        if (!germalyx) param.assembleMinBaseQual = param.min_base_qual;
        break;
      case kOptMinBaseQualAsm: param.assembleMinBaseQual = quality("min_base_qual_asm", value); break;
      case kOptVarType: {
        std::string bad;
        varTypes = parseVariantTypes(value, bad);
        if (varTypes == 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown variant type %s", algo, bad.c_str()));
        break;
      }
      case kOptFilterChimericReads: filterChimericReads = integer("filter_chimeric_reads", value); break;
      case kOptTrimAdaptor: param.clipFlags |= kClipFragmentEnd; break;
      case kOptTrimLargeInsert: param.trim_large_insert = integer("trim_large_insert", value); break;
      case kOptTrimStrErrors: param.trim_str_errors = integer("trim_str_errors", value); break;
      case kOptApply: applyOutput = value; break;
      case kOptPruneMinDepth: param.prune_min_depth = integer("prune_min_depth", value); break;
      case kOptActiveThresh: param.active_thresh = number("active_thresh", value); break;
      case kOptMinMapQual: param.min_map_qual = quality("min_map_qual", value); break;
      case kOptFgMinBaseQual: param.featureGraph.minBaseQual = quality("fg_min_base_qual", value); break;
      case kOptMaxAltAlleles:
        param.max_alt_alleles = integer("max_alt_alleles", value);
        if (param.max_alt_alleles < 0)
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid max_alt_alleles %s", algo, value));
        break;
      case kOptGiven: givenFile = value; break;
      case kOptGqBands:
        if (!parseGQBands(gqBands, value)) throw InvalidArgument(ERROR_MESSAGE("%s: invalid GQ bands %s", algo, value));
        break;
      case kOptPcrIndelModel: {
        const std::string v = lowerCase(value);
        if (v == "none") param.pcr_indel_model = 0;
        else if (v == "hostile") param.pcr_indel_model = 1;
        else if (v == "aggressive") param.pcr_indel_model = 2;
        else if (v == "conservative") param.pcr_indel_model = 3;
        else if (access(value, R_OK) == 0) pcrIndelModelFile = value;
        else throw InvalidArgument(ERROR_MESSAGE("%s: invalid PCR indel model %s", algo, value));
        // A keyword given after a model file drops the file, so the last pcr_indel_model option
        // wins whichever form it takes.
        if (pcrIndelModelFile != value) pcrIndelModelFile.clear();
        break;
      }
      case kOptPhasing: param.phasing = integer("phasing", value); break;
      case kOptPhmmChunkSize: param.phmm_chunk_size = integer("phmm_chunk_size", value); break;
      case kOptPruneFactor: param.prune_factor = integer("prune_factor", value); break;
      case kOptRefconfMargin: param.refconf_margin = integer("refconf_margin", value); break;
      case kOptAssembleMode: param.assemble_mode = integer("assemble_mode", value); break;
      case kOptAssembleQlen: param.assemble_qlen = integer("assemble_qlen", value); break;
      case kOptResampleDepth: param.resample_depth = integer("resample_depth", value); break;
      case kOptResampleReadLen:
        param.resample_read_len = integer("resample_read_len", value);
        // The width of the engine's depth window: without one no region
        // ever gets a depth.
        if (param.resample_read_len <= 0)
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid resample_read_len %s", algo, value));
        break;
      case kOptMaxRegionSize:
        param.max_region_size = integer("max_region_size", value);
        // Regions are cut into pieces of at most this size: the cutting
        // would never advance.
        if (param.max_region_size <= 0)
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid max_region_size %s", algo, value));
        break;
      case kOptRegionExtension: param.region_extension = integer("region_extension", value); break;
      case kOptExpectDcovMK: param.expect_dcov_MK = integer("expect_dcov_MK", value); break;
      case kOptFgMinDepth: param.featureGraph.minDepth = integer("fg_min_depth", value); break;
      case kOptFgMinIndelSupport: param.featureGraph.minIndelSupport = integer("fg_min_indel_support", value); break;
      case kOptFgMinSnpSupport: param.featureGraph.minSnpSupport = integer("fg_min_snp_support", value); break;
      case kOptFgMinScaffoldSupport:
        param.featureGraph.minScaffoldSupport = integer("fg_min_scaffold_support", value);
        break;
      case kOptFgMaxHaplotype: param.featureGraph.maxHaplotypes = integer("fg_max_haplotype", value); break;
      case kOptFgExtendSoftclip: param.featureGraph.extendSoftclip = integer("fg_extend_softclip", value) == 1; break;
      case kOptFgExtendSoftclipThresh:
        param.featureGraph.extendSoftclipThresh = integer("fg_extend_softclip_thresh", value);
        break;
      case kOptPhmmParam:
        if (!param.phmm_param.empty()) param.phmm_param += ',';
        param.phmm_param += value;
        break;
      case kOptPloidy:
        param.ploidy = integer("ploidy", value);
        if (param.ploidy <= 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid ploidy %s", algo, value));
        break;
      case kOptTrimSoftClip: param.clipFlags |= 1; break;
      case kOptMerge: mergeMode = true; break;
      case kOptKmerSizes: {
        // Only used for the error text; parseKmerSizes itself gets the '+' so that it appends.
        const char* list = value && value[0] == '+' ? value + 1 : value;
        if (!parseKmerSizes(value, param.kmer_sizes))
          throw InvalidArgument(ERROR_MESSAGE("%s: kmer size list %s", algo, list ? list : ""));
        for (int32_t k : param.kmer_sizes)
          if (k <= 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid kmer_sizes %s", algo, value));
        // Keeps the last raw value so the check after the loop can quote it. An empty value here
        // means no kmer_sizes option was given.
        lastKmerSizes = value;
        break;
      }
      case kOptOutputAssembleMetric: param.output_assemble_metric = true; break;
      case kOptCleanNocallBase: param.clean_nocall_base = integer("clean_nocall_base", value) != 0; break;
      case kOptCoalignHap: param.coalign_hap = integer("coalign_hap", value) != 0; break;
      case kOptBamOutput: bamOutput = value; break;
      case kOptReadFlagMask:
        param.read_flag_mask = parseReadFlagMask(param.read_flag_mask, value, param.readFlagFixedMask);
        break;
      case kOptDbsnp: dbsnpFile = value; break;
      default: throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", algo));
    }
  }
  // A '+' list may add to sizes given earlier, so the smallest size is
  // known only now; the k-mer evidence needs it below the read length.
  if (!lastKmerSizes.empty()) {
    const int32_t smallest = *std::min_element(param.kmer_sizes.begin(), param.kmer_sizes.end());
    if (smallest >= int32_t(kEvidenceReadLength))
      throw InvalidArgument(ERROR_MESSAGE("%s: invalid kmer_sizes %s", algo, lastKmerSizes.c_str()));
  }

  if (germalyx) {
    // Resolves the -1 default: chimeric filtering is on unless breakends are among the called
    // types.
    if (filterChimericReads < 0) filterChimericReads = (varTypes & kVarBreakend) ? 0 : 1;
    // This pileup flag is set only while filtering is on; it replaces any earlier value of
    // pileupExcludeFlags.
    param.pileupExcludeFlags = filterChimericReads != 0 ? 0x10000 : 0;
  }

  // optind is left by getopt at the first non-option word; that word is the output file.
  if (optind >= args) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", algo));
  if (optind + 1 < args && !mergeMode) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", algo));
  outputFile = words[optind];
  checkOutputFolder(outputFile);
  // Merge mode needs no reads or reference and skips all the model setup below; run carries out
  // only mergeJob.
  if (mergeMode) {
    if (ctx.reads || ctx.reference)
      throw InvalidArgument(ERROR_MESSAGE("%s: --merge must not have input reference or bam files", algo));
    std::vector<std::string> files(words + optind + 1, words + args);
    if (files.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: no partial files for merge", algo));
    // The file list is copied into the closure, because the words array may not outlive the
    // constructor.
    mergeJob = [this, files] { mergePartialFiles(files); };
    return;
  }
  if (!ctx.reference) {
    if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", algo));
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", algo));
  }
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", algo));

  // A given VCF and gVCF output exclude each other, because gVCF writes every site rather than
  // chosen ones.
  if (!givenFile.empty()) {
    if (emitMode == kEmitGvcf)
      throw InvalidArgument(ERROR_MESSAGE("%s: cannot specify a given vcf in gvcf emit mode", algo));
    openGivenVcf(givenFile);
  }
  selectSamples(sampleNames);

  removeInfoAnnotation("MQ0");
  if (!annotations.empty()) setAnnotations(annotations);

  if (emitMode == kEmitGvcf) {
    // Every site is written with its reference confidence, however weak.
    callConf = 0;
    emitConf = 0;
    for (const char* key : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(key);
  }
  // Phasing stays possible only for gVCF output or for the Germalyx flavour; every other case
  // forces it off.
  if (emitMode == kEmitGvcf || germalyx) {
    if (param.phasing != 0) {
      if (param.ploidy == 2) {
        addFormatAnnotation("PID");
        addFormatAnnotation("PGT");
      } else if (param.phasing > 0) {
        throw InvalidArgument(ERROR_MESSAGE("%s: phasing is only support for diploid samples", algo));
      } else {
        param.phasing = 0;
      }
    }
  } else {
    param.phasing = 0;
  }
  if (param.phasing == 0) {
    removeFormatAnnotation("PID");
    removeFormatAnnotation("PGT");
  }

  // A readable model file, when one was given, wins over the keyword-selected model.
  pairHmm = std::make_unique<PairHMM>(pcrIndelModelFile.empty() ? PairHMM::germline(param.pcr_indel_model)
                                                                 : PairHMM::germlineWithPcrFile(pcrIndelModelFile));
  // Repeated phmm_param options were joined with commas, so they are applied here as one map,
  // after the base model is chosen.
  if (!param.phmm_param.empty()) {
    PairHMM::ParamMap params;
    if (!parsePhmmParamText(param.phmm_param, params))
      throw InvalidArgument(ERROR_MESSAGE("%s: invalid phmm_param format %s", algo, param.phmm_param.c_str()));
    if (!pairHmm->setParams(params))
      throw InvalidArgument(ERROR_MESSAGE("%s: invalid phmm_param settings %s", algo, param.phmm_param.c_str()));
  }
  PairHMM::checkEngineChoice(name);

  // Zero means the limit is derived from ploidy; negative values were already refused during
  // parsing.
  if (param.max_alt_alleles == 0) param.max_alt_alleles = deriveMaxAltAlleles(param.ploidy);

  // The table holds 513 rows of ploidy + 1 values: a ploidy whose table
  // cannot exist is refused here, naming it, instead of failing later
  // without a word about why.
  const uint64_t tableBytes = 8 * (257 * (uint64_t(param.ploidy) + 1) + 3 * 256);
  // The estimate always counts the 3·256 haploid extra values, so it is never smaller than the
  // real storage. For ploidy 2 it is 8·(771+768) = 12,312 bytes.
  if (tableBytes > physicalMemory())
    throw InvalidArgument(ERROR_MESSAGE("%s: ploidy %d is too large: its base likelihood table needs %llu bytes, "
                                        "more than the memory of this machine",
                                        algo, param.ploidy, (unsigned long long)tableBytes));
  try {
    table = std::make_unique<BaseLikelihoodTable>(param.ploidy);
  } catch (const std::bad_alloc&) {
    throw InvalidArgument(ERROR_MESSAGE("%s: ploidy %d is too large: its base likelihood table of %llu bytes "
                                        "cannot be allocated",
                                        algo, param.ploidy, (unsigned long long)tableBytes));
  }

  // Taken after the '+' lists are merged. For diploids the next argument is 0.5/2 = 0.25.
  const int32_t smallestKmer = *std::min_element(param.kmer_sizes.begin(), param.kmer_sizes.end());
  deriveKmerEvidenceParam(smallestKmer, param.prune_factor, param.kmerEvidence, 0.5 / param.ploidy,
                          param.kmer_missing_rate, kEvidenceReadLength);

  if (!bamOutput.empty()) {
    checkOutputFolder(bamOutput);
    BamHeaderBuilder builder(ctx.reads->header);
    // The @PG line gets segmentCommandLine, the words as typed before the model file added any.
    builder.addProgram("varqolin-" + name, segmentCommandLine, "");
    hapBam = std::make_unique<HapBamWriter>(*ctx.reads->header, builder, WriterOptions{});
  }

  // Run on every construction, so an unset dbgloc clears any selection left by an earlier
  // instance.
  rivozidizaDebug().parse(std::getenv("dbgloc"));

  checkSetup();
  checkHeterozygosity();
}

Rivozidiza::~Rivozidiza() = default;

// ---------------------------------------------------------------------------
// Life cycle

void Rivozidiza::init() {
  VariantCallAlgo::init();
  // The base init runs first. The BAM is opened only here, not at construction, so a help or
  // merge-only run creates no file.
  if (hapBam) hapBam->open(bamOutput.c_str());
}

void Rivozidiza::finish() {
  // The base finish runs before the BAM is closed and before the histograms are printed.
  VariantCallAlgo::finish();
  if (hapBam) hapBam->close();
  if (param.output_assemble_metric) {
    const std::string report = formatAssemblyHistograms(histograms);
    // A short write or a failed flush is an error, so a full disk cannot silently truncate the
    // report.
    if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0)
      throw RuntimeError(ERROR_MESSAGE("%s: failed to write the assembly histograms: %s", name.c_str(),
                                       std::strerror(errno)));
  }
}

void Rivozidiza::merge(const Shard& shard, Algo::Result* result) {
  if (!result) return;
  // The unique_ptr takes ownership, so the shard's Result is freed when this call returns, even if
  // the base merge throws.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  VariantCallAlgo::Result* inner = r->inner;
  r->inner = nullptr;  // the base's merge deletes it
  VariantCallAlgo::merge(shard, inner);
  // Shard BAMs are appended in the order merge is called, and a shard without a BAM path adds
  // nothing.
  if (hapBam && !r->bamPath.empty()) hapBam->merge(r->bamPath.c_str());
  if (param.output_assemble_metric) histograms.add(r->histograms);
}

Algo::Engine* Rivozidiza::createEngine(const AlgoContext& walker) { return new Engine(walker, this); }

// ---------------------------------------------------------------------------
// Region tracing

RivozidizaDebug& rivozidizaDebug() {
  static RivozidizaDebug debug;
  return debug;
}

// Returns the trace level for the first selected region that overlaps [start, end), or 0 when none
// does. With a location chr1 100-200, a query on chr1 150-160 matches, while a query starting at
// 200 does not, because the overlap test is strict at both ends.
int32_t RivozidizaDebug::match(const char* contig, uint32_t start, uint32_t end) const {
  for (const Location& l : locations) {
    if (l.contig == "*") return level;
    // A null contig matches only a "*" entry.
    if (contig && l.contig == contig && l.start < end && start < l.end) return level;
  }
  return 0;
}

void RivozidizaDebug::parse(const char* text) {
  // The selection is replaced, not extended: every construction reads the
  // environment again and must not pile up copies of the same regions.
  locations.clear();
  level = 0;
  if (!text) return;
  std::string list = text;
  level = 1;
  // The last '#' separates an optional level, so "chr1:1-500#3" traces that region at level 3.
  // Without a '#' the level is 1.
  const size_t hash = list.rfind('#');
  if (hash != std::string::npos) {
    // A level that atoi cannot read becomes 0, and match then reports 0 even when a region
    // overlaps.
    level = std::atoi(list.c_str() + hash + 1);
    list.resize(hash);
  }
  std::vector<std::string> items;
  splitCommas(list, items);
  for (std::string& item : items) {
    if (item.empty()) continue;
    Region region;
    // Items that Region cannot parse are skipped without an error, so one bad entry leaves the
    // others in place.
    if (!region.parse(item.data())) continue;
    locations.push_back(Location{region.contig, region.start, region.end});
  }
}

// A static object, so its constructor runs once during static initialization, with the name
// "Rivozidiza".
static TemplateAlgoBuilder<Rivozidiza> rivozidizaBuilder("Rivozidiza");
