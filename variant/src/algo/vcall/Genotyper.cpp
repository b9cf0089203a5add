// Genotyper set-up: the option table, the checks of every option, the
// sample selection, the pair-HMM of the indel model and the SNP table.
#include "algo/vcall/Genotyper.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/Contig.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/read/ReadCache.h"

namespace {

// Each enumerator is the row number of its option in kOptions, so both lists must keep the same
// order. A long option comes back from getopt as 0 with its row in `index`, and the switch below
// dispatches on that row.
enum OptionIndex {
  kOptAnnotation,
  kOptDbsnp,
  kOptVarType,
  kOptCallConf,
  kOptEmitConf,
  kOptEmitMode,
  kOptGenotypeModel,
  kOptMinBaseQual,
  kOptCapBaseQual,
  kOptPhmmParam,
  kOptPloidy,
  kOptGiven,
  kOptMerge,
  kOptReadFlagMask,
  kOptSample,
};

// Each row holds the long name, 1 when the option takes a value (0 for the bare flag --merge), a
// short letter or 0, and the help text. The all-null row ends the table.
const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"cap_base_qual", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};



// The machine's memory is pages times page size. When sysconf reports nothing usable, UINT64_MAX
// is returned, so the memory check below never refuses and only the allocation itself can fail.
uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
  return uint64_t(pages) * uint64_t(pageSize);
}

}  // namespace

Genotyper::Genotyper(const AlgoContext& ctx, int32_t argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
  addCommandLine(argc, argv);
  OptionParser parser;
  parser.addTable(kOptions);
  // When help is printed, construction ends here with nothing set up.
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
    return;

  std::vector<std::string> annotations, sampleNames;
  std::string givenFile;
  bool mergeMode = false;
  int index = -1;
  // The only short option, -d, comes back as 'd' rather than 0, so its row is set by hand. Any
  // other nonzero return is an unknown option.
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c == 'd') index = kOptDbsnp;
    else if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", name.c_str()));
    const char* value = optarg;
    switch (index) {
      case kOptAnnotation: splitCommas(value, annotations); break;
      case kOptSample: splitCommas(value, sampleNames); break;
      case kOptCallConf: callConf = numberOption("call_conf", value); break;
      case kOptEmitConf: emitConf = numberOption("emit_conf", value); break;
      case kOptEmitMode: emitModeOption(value, false); break;
      case kOptGenotypeModel: genotypeModelOption(value); break;
      // The value is matched case-insensitively, and "all" is a synonym of "both". The variant
      // types are bits, so both sets kVarSnp | kVarIndel.
      case kOptVarType: {
        const std::string v = lowerCase(value);
        if (v == "snp") settings.var_type = kVarSnp;
        else if (v == "indel") settings.var_type = kVarIndel;
        else if (v == "both" || v == "all") settings.var_type = kVarSnp | kVarIndel;
        else throw InvalidArgument(ERROR_MESSAGE("%s: unknown variant type %s", name.c_str(), value));
        break;
      }
      // The range 0 to 255 matches the 256 qualities the SNP table is built for.
      case kOptMinBaseQual:
        settings.min_base_qual = integerOption("min_base_qual", value);
        if (settings.min_base_qual < 0 || settings.min_base_qual > 255)
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid min_base_qual %s", name.c_str(), value));
        break;
      case kOptCapBaseQual:
        settings.cap_base_qual = integerOption("cap_base_qual", value);
        if (settings.cap_base_qual != 0 && settings.cap_base_qual != 1)
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid cap_base_qual %s", name.c_str(), value));
        break;
      // Repeated --phmm_param values are joined with commas into one text, which is parsed after
      // the loop.
      case kOptPhmmParam:
        if (!settings.phmm_param.empty()) settings.phmm_param += ',';
        settings.phmm_param += value;
        break;
      // Only a lower bound is checked here. Too large a ploidy is refused once its table size is
      // known.
      case kOptPloidy:
        settings.ploidy = integerOption("ploidy", value);
        if (settings.ploidy <= 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid ploidy %s", name.c_str(), value));
        break;
      case kOptGiven: givenFile = value; break;
      case kOptMerge: mergeMode = true; break;
      case kOptReadFlagMask:
        settings.read_flag_mask = parseReadFlagMask(settings.read_flag_mask, value, settings.readFlagFixedMask);
        break;
      case kOptDbsnp: dbsnpFile = value; break;
      default: throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", name.c_str()));
    }
  }

  // The first argument left after the options is the output. Further arguments are allowed only in
  // merge mode, where they are the partial files.
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  if (optind + 1 < argc && !mergeMode)
    throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
  outputFile = argv[optind];
  checkOutputFolder(outputFile);
  // Merge mode only stores the merge as mergeJob and returns, so the pair-HMM and SNP table are
  // never built for it.
  if (mergeMode) {
    if (ctx.reads || ctx.reference)
      throw InvalidArgument(ERROR_MESSAGE("%s: --merge must not have input reference or bam files", name.c_str()));
    std::vector<std::string> files(argv + optind + 1, argv + argc);
    if (files.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: no partial files for merge", name.c_str()));
    mergeJob = [this, files] { mergePartialFiles(files); };
    return;
  }
  // Missing both inputs gets its own message, so the missing reference is reported before the
  // missing reads.
  if (!ctx.reference) {
    if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", name.c_str()));
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  }
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
  varTypes = settings.var_type;

  if (!givenFile.empty()) openGivenVcf(givenFile);
  selectSamples(sampleNames);

  if (!annotations.empty()) setAnnotations(annotations);

  // The pileup indel model is built first, and any --phmm_param values then override its
  // parameters. Malformed text and settings the model rejects fail with different messages.
  pairHmm = std::make_unique<PairHMM>(PairHMM::pileupIndel(45, 10));
  if (!settings.phmm_param.empty()) {
    PairHMM::ParamMap params;
    if (!parsePhmmParamText(settings.phmm_param, params))
      throw InvalidArgument(
          ERROR_MESSAGE("%s: invalid phmm_param format %s", name.c_str(), settings.phmm_param.c_str()));
    if (!pairHmm->setParams(params))
      throw InvalidArgument(
          ERROR_MESSAGE("%s: invalid phmm_param settings %s", name.c_str(), settings.phmm_param.c_str()));
  }
  // The engine choice is checked only when indels are called, because only the indel model uses
  // the pair-HMM.
  if (settings.var_type & kVarIndel) PairHMM::checkEngineChoice(name);

  // The single table grows with C(ploidy + 3, 3): a ploidy whose table
  // cannot exist is refused here, naming it, rather than failing later
  // without a word about why.
  const uint64_t genotypes = SnpLikelihoodTable::genotypeCount(uint64_t(settings.ploidy));
  // The table keeps its genotype count in an int, so the count must fit in 32 bits. For example,
  // ploidy 2 gives C(5, 3) = 10 genotypes.
  if (genotypes > uint64_t(INT32_MAX))
    throw InvalidArgument(ERROR_MESSAGE("%s: ploidy %d is too large: %llu genotypes per site cannot be tabulated",
                                        name.c_str(), settings.ploidy, (unsigned long long)genotypes));
  // tableBytes gives UINT64_MAX on overflow, which exceeds any real memory size. A size that slips
  // past this check is still caught by the bad_alloc handler below.
  const uint64_t bytes = SnpLikelihoodTable::tableBytes(uint64_t(settings.ploidy));
  if (bytes > physicalMemory())
    throw InvalidArgument(ERROR_MESSAGE("%s: ploidy %d is too large: its genotype tables need %llu bytes, more than "
                                        "the memory of this machine",
                                        name.c_str(), settings.ploidy, (unsigned long long)bytes));
  // A failed allocation is turned into an argument error that names the ploidy and the byte count.
  try {
    table = std::make_unique<SnpLikelihoodTable>(settings.ploidy, settings.min_base_qual, settings.cap_base_qual);
  } catch (const std::bad_alloc&) {
    throw InvalidArgument(ERROR_MESSAGE("%s: ploidy %d is too large: its genotype tables of %llu bytes cannot be "
                                        "allocated",
                                        name.c_str(), settings.ploidy, (unsigned long long)bytes));
  }
  checkSetup();
  checkHeterozygosity();
}

Genotyper::~Genotyper() = default;

namespace {
// This namespace-scope object is constructed during static initialization, before main runs, from
// the builder template for Genotyper and the name "Genotyper".
TemplateAlgoBuilder<Genotyper> genotyperBuilder("Genotyper");
}  // namespace
