// ZOzavorazira2: options, samples, header, life cycle and the ".stats" file.
// The per-site somatic decisions are in ZOzavorazira2Engine.cpp.
#include "algo/onco/ZOzavorazira2.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/hapbam/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/error.h"
#include "base/logging.h"
#include "base/textutil.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/Contig.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/read/ReadCache.h"

namespace {

// Table order is the order of the usage text; options without help are
// accepted but hidden.
const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, nullptr},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph. 0 means adaptive \npruning (default: 0)"},
    {"assemble_mode", 1, 0, nullptr},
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
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"germline_vcf", 1, 0, "Germline VCF file contains allele frequency"},
    {"default_af", 1, 0,
     "Default allele frequency if allele is not found in germline vcf\n(default: 1e-6 for tumor-normal, 5e-8 for "
     "tumor-only)"},
    {"max_germline_af", 1, 0, "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"call_pon_sites", 0, 0, "Call candidates even in the PoN"},
    {"detect_pon", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 2.0)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD to emit (default: 3.0)"},
    {"tumor_contamination_frac", 1, 0, nullptr},
    {"normal_contamination_frac", 1, 0, nullptr},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"min_map_qual", 1, 0, nullptr},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"max_mnp_distance", 1, 0, nullptr},
    {"independent_mates", 1, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"prune_init_err", 1, 0, nullptr},
    {"prune_min_lod", 1, 0, nullptr},
    {"prune_min_seed_lod", 1, 0, nullptr},
    {"prune_max_variants", 1, 0, nullptr},
    {"callable_depth", 1, 0, "Minimum depth to be considered callable for output \nstatistics (default 10)"},
    {"trim_itr_errors", 1, 0, nullptr},
    {"given", 1, 0, "Call the variants given in a vcf file, in addition to others"},
    {"given_include_all", 1, 0, nullptr},
    {"call_germline_sites", 0, 0, "Call candidates even at germline sites"},
    {"min_read_len", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The callable count of a ".stats" file: its one "callable" line.
uint64_t readCallable(const std::string& algo, const std::string& path) {
  // Any failure to open ends the merge with the system's error text, before any part is merged.
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f)
    throw RuntimeError(ERROR_MESSAGE("%s: cannot read the statistics file %s: %s", algo.c_str(), path.c_str(),
                                     std::strerror(errno)));
  char line[256];
  unsigned long long value = 0;
  bool found = false;
  // Lines are read 255 characters at a time, and each one that starts with "callable" overwrites
  // value, so the last one wins. The "statistic\tvalue" heading never matches. For example,
  // "callable\t350" gives 350.
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "callable\t%llu", &value) == 1) found = true;
  std::fclose(f);
  // A file holding only the heading throws here rather than adding 0 to the merged total.
  if (!found)
    throw RuntimeError(ERROR_MESSAGE("%s: no callable line in the statistics file %s", algo.c_str(), path.c_str()));
  return value;
}

}  // namespace

// Reads the options, checks the inputs and the samples, opens the VCF resources and builds the
// filters, pair-HMM, table, annotations and assembly flavour. Every one of these must exist before
// init runs the engines. Merge mode returns early with only mergeJob set.
ZOzavorazira2::ZOzavorazira2(const AlgoContext& ctx, int32_t argc, char** argv)
    : Rivozidiza(ctx, argc, argv, Flavour::kSomatic) {
  OptionParser parser;
  parser.addTable(kOptions);
  // In help mode the constructor stops after the usage text. init returns at once for kModeHelp,
  // so the members left unset are never used.
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
    return;
  // Kept for the program line of the haplotype BAM header built below.
  segmentCommandLine = algoCommandLine(ctx, argc, argv);
  addCommandLine(argc, argv);

  const char* algo = name.c_str();
  // Every value is kept by name and applied in byte order of the names, so
  // that the first refusal does not depend on the order they were typed in.
  // Panels are the exception: every --pon file is used.
  std::map<std::string, std::optional<std::string>> given;
  int index = -1;
  // A non-zero return means getopt found no entry in kOptions, so index cannot name one.
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option ", algo));
    const char* key = kOptions[index].name;
    // Each --pon is recorded as it comes, because the map below keeps only one value per key.
    if (std::strcmp(key, "pon") == 0) pon.emplace_back(optarg);
    // A repeated option keeps its last value. An option without an argument maps to nullopt, which
    // reads as an empty string when applied.
    given[key] = optarg ? std::optional<std::string>(optarg) : std::nullopt;
  }

  // Defaults for the shared Param, set before the stored options are applied so that options can
  // override them. Ploidy 2 also sizes the likelihood table built below.
  param.prune_factor = 0;
  param.min_read_len = 30;
  param.resample_depth = 100000;
  param.phasing = 1;
  param.ploidy = 2;
  param.max_alt_alleles = deriveMaxAltAlleles(2);
  SomaticParam& s = somaticParam;
  std::string givenFile;
  bool mergeMode = false;
  auto integer = [this](const std::string& k, const std::string& v) { return integerOption(k.c_str(), v.c_str()); };
  auto number = [this](const std::string& k, const std::string& v) { return numberOption(k.c_str(), v.c_str()); };
  // The map is walked in byte order, for example "default_af" before "min_base_qual" before
  // "pcr_indel_model". Engine options are tried first, and a key reaches the chain below only when
  // applyEngineOption returns false.
  for (const auto& [key, text] : given) {
    const std::string v = text.value_or("");
    if (applyEngineOption(key, v)) continue;
    if (key == "normal_sample") {
      normal_sample = v;
    } else if (key == "tumor_sample") {
      tumor_sample = v;
    } else if (key == "germline_vcf") {
      germline_vcf = v;
    } else if (key == "pon") {
      // kept in `pon` while parsing
    } else if (key == "given") {
      givenFile = v;
    } else if (key == "independent_mates") {
      s.independent_mates = integer(key, v) != 0;
    } else if (key == "given_include_all") {
      param.givenIncludeAll = integer(key, v) != 0;
    } else if (key == "merge") {
      mergeMode = true;
    } else if (key == "default_af") {
      // One value sets both defaults, so --default_af replaces the tumour-normal 1e-6 and the
      // tumour-only 5e-8 alike.
      s.tumorNormalDefaultAf = s.tumorOnlyDefaultAf = number(key, v);
    } else if (key == "max_germline_af") {
      s.max_germline_af = number(key, v);
    } else if (key == "call_pon_sites") {
      s.call_pon_sites = true;
    } else if (key == "detect_pon") {
      s.detect_pon = true;
    } else if (key == "call_germline_sites") {
      s.call_germline_sites = true;
    } else if (key == "min_init_tumor_lod") {
      s.min_init_tumor_lod = float(number(key, v));
    } else if (key == "min_normal_lod") {
      s.min_normal_lod = float(number(key, v));
    } else if (key == "min_tumor_lod") {
      s.min_tumor_lod = number(key, v);
    } else if (key == "tumor_contamination_frac") {
      s.tumor_contamination_frac = number(key, v);
    } else if (key == "normal_contamination_frac") {
      s.normal_contamination_frac = number(key, v);
    } else if (key == "callable_depth") {
      s.callable_depth = integer(key, v);
    } else if (key == "min_read_len") {
      param.min_read_len = integer(key, v);
    } else if (key == "trim_itr_errors") {
      s.trim_itr_errors = integer(key, v);
    } else if (key == "contamination_downsample_mode") {
      s.contamination_downsample_mode = integer(key, v);
    } else if (key == "max_mnp_distance") {
      // Negative distances are clamped, so -3 becomes 0.
      s.max_mnp_distance = std::max(0, integer(key, v));
    } else if (key == "max_error_per_read") {
      s.max_error_per_read = number(key, v);
    } else if (key == "prune_init_err") {
      param.prune_init_err = number(key, v);
    } else if (key == "prune_min_lod") {
      param.prune_min_lod = number(key, v);
    } else if (key == "prune_min_seed_lod") {
      param.prune_min_seed_lod = number(key, v);
    } else if (key == "prune_max_variants") {
      param.prune_max_variants = integer(key, v);
    } else {
      // Reached by any key that neither applyEngineOption nor this chain handles.
      std::fprintf(stderr, "%s: %s\n", key.c_str(), std::strerror(errno));
      throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", algo));
    }
  }

  // optind is the first argument getopt left unparsed. Without --merge exactly one must remain.
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", algo));
  if (optind + 1 < argc && !mergeMode) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", algo));
  outputFile = argv[optind];
  checkOutputFolder(outputFile);
  if (mergeMode) {
    if (ctx.reads || ctx.reference)
      throw InvalidArgument(ERROR_MESSAGE("%s: --merge must not have input reference or bam files", algo));
    // With --merge, "out.vcf p1.vcf p2.vcf" gives outputFile out.vcf and partialFiles {p1.vcf,
    // p2.vcf}.
    partialFiles.assign(argv + optind + 1, argv + argc);
    if (partialFiles.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: no partial files for merge", algo));
    // Runs later from init in non-traversal mode. The total is stored only after mergePartialFiles
    // returns, and finish writes it beside outputFile: parts with 100 and 250 callable loci give
    // 350.
    mergeJob = [this] {
      // The callable counts of the parts, read before anything is written,
      // so that a missing one leaves no output behind.
      uint64_t total = 0;
      for (const std::string& f : partialFiles) total += readCallable(name, f + ".stats");
      mergePartialFiles(partialFiles);
      callableTotal = total;
    };
    // A merge needs no reads, reference, samples or engine set-up, so none is built.
    return;
  }
  // The message names every input that is missing, so both absent gives one combined error.
  if (!ctx.reference) {
    if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", algo));
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", algo));
  }
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", algo));
  // The resources are opened now, so that a missing or foreign file ends
  // the run before any output exists.
  if (!germline_vcf.empty()) {
    germline = std::make_unique<VCFCache>(germline_vcf.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> contigIndex;
    // The reference's contigs are the yardstick for the germline VCF's contigs.
    ctx.reference->getContigs(contigs, contigIndex);
    if (!germline->checkContigs(contigs, contigIndex, false))
      throw InvalidArgument(ERROR_MESSAGE("%s: Contigs in vcf %s are not compatible with reference", algo,
                                          germline_vcf.c_str()));
  }
  // Every panel file is opened here, in the order given on the command line.
  for (const std::string& p : pon) panels.push_back(std::make_unique<VCFCache>(p.c_str()));
  // Given alleles are called beside the assembled ones, not instead.
  param.givenOnly = false;
  if (!givenFile.empty()) openGivenVcf(givenFile);

  // Every read group's sample must be the tumour or the normal.
  bool unused = false;
  // Example: rg1 SM=T, rg2 SM=T and rg3 SM=N with --tumor_sample T --normal_sample N. rg1 sets
  // tumorSampleIndex, rg2 is skipped because its index is already placed, and rg3 sets
  // normalSampleIndex.
  for (const ReadGroupInfo& rg : ctx.reads->header->readGroups) {
    const int32_t sample = rg.sampleIndex;
    if (sample >= 0 && (sample == tumorSampleIndex || sample == normalSampleIndex)) continue;
    const std::string sm = rg.sample ? rg.sample : "";
    // With detect_pon the first unplaced sample becomes the tumour whatever its name. A second,
    // different sample throws.
    if (s.detect_pon) {
      if (tumorSampleIndex >= 0) throw InvalidArgument(ERROR_MESSAGE("%s: multiple tumor sample id", algo));
      tumorSampleIndex = sample;
      tumor_sample = sm;
    } else if (sm == tumor_sample) {
      tumorSampleIndex = sample;
    } else if (!normal_sample.empty() && sm == normal_sample) {
      normalSampleIndex = sample;
    } else {
      unused = true;
    }
  }
  // The tumour is checked first, then the normal, then leftover samples, so only the first refusal
  // is reported.
  if (tumorSampleIndex < 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: tumor sample SM tag \"%s\" is not present in the bam file", algo,
                                        tumor_sample.c_str()));
  if (!normal_sample.empty() && normalSampleIndex < 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: normal sample SM tag \"%s\" is not present in the bam file", algo,
                                        normal_sample.c_str()));
  if (unused) throw InvalidArgument(ERROR_MESSAGE("%s: the input bam file has SM tags that are not being used", algo));
  // Needs both sample indices final, which is why it comes after the checks above.
  placeSamples();

  // The caller's own annotators serve these keys; the germline callers'
  // site and genotype annotations mean nothing for a tumour.
  infoAnnotations.clear();
  formatAnnotations.clear();
  for (const char* key : {"DP", "AS_SB_TABLE", "MBQ", "MFRL", "MMQ", "MPOS", "RPA", "RU", "STR"})
    addInfoAnnotation(key);
  for (const char* key : {"AD", "DP", "F1R2", "F2R1", "SB"}) addFormatAnnotation(key);
  // The phasing keys are added only when phasing is on, and it is on unless --phasing 0 was given.
  if (param.phasing)
    for (const char* key : {"PID", "PGT", "PS"}) addFormatAnnotation(key);

  // Must follow option parsing, because the filters take min_map_qual, min_read_len,
  // trim_itr_errors and read_flag_mask from the settled values.
  buildReadFilters();
  // Built from the PCR indel model as parsed, so --pcr_indel_model has effect only because it is
  // applied before this line.
  pairHmm = std::make_unique<PairHMM>(PairHMM::germline(param.pcr_indel_model));
  pairHmm->setParams(PairHMM::ParamMap{{"useSymmetricalCap", 1.0}});
  PairHMM::checkEngineChoice(name);
  table = std::make_unique<BaseLikelihoodTable>(param.ploidy);
  // The haplotype BAM reuses the input header and adds a program line carrying this command line.
  if (!bamOutput.empty()) {
    checkOutputFolder(bamOutput);
    BamHeaderBuilder builder(ctx.reads->header);
    builder.addProgram("varqolin-" + name, segmentCommandLine, "");
    hapBam = std::make_unique<HapBamWriter>(*ctx.reads->header, builder, WriterOptions{});
  }
  emitMode = kEmitVariant;
  // Prune factor 0 (the default) prunes the read-threading graph
  // adaptively, by the log odds of its chains' ends, with the prune_*
  // settings; the assembler then keeps the factor 0 for its dangling-branch
  // recovery.  A non-zero factor prunes chains by weight instead.  The
  // multi-k-mer assembler of assemble_mode bit 8 prunes only by weight, and
  // a factor of 0 would leave its graphs unpruned, so it takes 2 there.
  param.lodPruningAtFactorZero = true;
  // Example: assemble_mode 9 with the default factor 0 gets factor 2, while an explicit factor 5
  // stays 5.
  if ((param.assemble_mode & 8) && param.prune_factor == 0) param.prune_factor = 2;
  // The activity scan shares the germline model: a subclonal allele at a
  // tenth of the reads is far below a germline call, so any evidence of one
  // has to make its locus active.
  callConf = emitConf = 0;
  // The debug settings come from the dbgloc environment variable, read once here.
  rivozidizaDebug().parse(std::getenv("dbgloc"));
  // Static, so the pointer stored in the assembly flavour stays valid after the constructor
  // returns. All instances share it.
  static const Logger log("ZOzavorazira2");
  assemblyFlavour = std::make_unique<AssemblyFlavour>();
  assemblyFlavour->log = &log;
  assemblyFlavour->assemblerName = "hc";
  // Copied by value so that the splice callback does not depend on this object's lifetime.
  const int32_t mnpDistance = somaticParam.max_mnp_distance;
  assemblyFlavour->spliceGiven = [mnpDistance](const GivenMap& given, AssemblyResultSet& result) {
    spliceGivenAlleles(given, mnpDistance, result);
  };
  // Captures this and reads normalSampleIndex at call time, so the reads dump marks whichever
  // sample is the normal then.
  assemblyFlavour->dumpReads = [this](FILE* f, const ReadList& reads) {
    std::fputs(readListDump(reads, normalSampleIndex).c_str(), f);
  };
  assemblyFlavour->bareTrimmedLine = true;
  assemblyFlavour->trimTraceBits = 0x20;
  // Tumour-normal trimming: each indel padded by its own repeat content,
  // narrower around indels than the germline caller's but reaching further
  // past the active region; given alleles are spliced into the haplotypes
  // already, so they do not widen the trim on their own.
  TrimParam& trim = assemblyFlavour->tumorNormalTrim.emplace();
  trim.indelPadding = 75;
  trim.snpPadding = 20;
  trim.repeatPadding = 75;
  trim.maxExtension = 100;
  // Indels are masked in the trim only with assemble_mode bit 8, the same bit that switches the
  // pruning default above.
  trim.maskIndels = (param.assemble_mode & 8) != 0;
  param.clipTrace = [this](const TaskRegion& trimmedActive, const std::vector<Haplotype*>& haplotypes,
                           const RegionScores& scores) {
    const std::string out = scoredClipsTrace(trimmedActive, haplotypes, scores, normalSampleIndex);
    // Engines may trace at the same time; the shared lock keeps each region's trace in one piece
    // on stderr.
    std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
    std::fputs(out.c_str(), stderr);
  };
}

// Returns true when the key belongs to the shared assembly engine and has been applied. The
// constructor relies on false to fall through to its own keys.
bool ZOzavorazira2::applyEngineOption(const std::string& key, const std::string& v) {
  const char* algo = name.c_str();
  auto integer = [this](const std::string& k, const std::string& text) { return integerOption(k.c_str(), text.c_str()); };
  auto number = [this](const std::string& k, const std::string& text) { return numberOption(k.c_str(), text.c_str()); };
  // Qualities must fit 0 to 255, so "-1" or "300" is refused naming the option and the value.
  auto quality = [&](const std::string& k, const std::string& text) {
    const int32_t q = integer(k, text);
    if (q < 0 || q > 255) throw InvalidArgument(ERROR_MESSAGE("%s: invalid %s %s", algo, k.c_str(), text.c_str()));
    return q;
  };
  if (key == "min_base_qual") {
    param.min_base_qual = quality(key, v);
    // The assembler's base-quality floor follows the same option, so the two always agree after
    // --min_base_qual.
    param.assembleMinBaseQual = param.min_base_qual;
  } else if (key == "fg_min_base_qual") {
    param.featureGraph.minBaseQual = quality(key, v);
  } else if (key == "pcr_indel_model") {
    // Matched without case, so "Hostile" gives 1.
    const std::string m = lowerCase(v.c_str());
    if (m == "none") param.pcr_indel_model = 0;
    else if (m == "hostile") param.pcr_indel_model = 1;
    else if (m == "aggressive") param.pcr_indel_model = 2;
    else if (m == "conservative") param.pcr_indel_model = 3;
    else throw InvalidArgument(ERROR_MESSAGE("%s: invalid PCR indel model %s", algo, v.c_str()));
  } else if (key == "kmer_sizes") {
    // An empty list or a size below 1 would leave the assembler without
    // a usable k-mer.
    if (!parseKmerSizes(v.c_str(), param.kmer_sizes))
      throw InvalidArgument(ERROR_MESSAGE("%s: kmer size list %s", algo, v.c_str()));
    // Example: "10,25" passes, while "10,0" is refused because of the 0.
    bool usable = !param.kmer_sizes.empty();
    for (int32_t k : param.kmer_sizes) usable = usable && k >= 1;
    if (!usable) throw InvalidArgument(ERROR_MESSAGE("%s: invalid kmer_sizes %s", algo, v.c_str()));
  } else if (key == "resample_read_len") {
    // The width of the depth window: without one no region gets a depth.
    param.resample_read_len = integer(key, v);
    if (param.resample_read_len <= 0)
      throw InvalidArgument(ERROR_MESSAGE("%s: invalid resample_read_len %s", algo, v.c_str()));
  } else if (key == "prune_factor") {
    param.prune_factor = integer(key, v);
  } else if (key == "assemble_mode") {
    param.assemble_mode = integer(key, v);
  } else if (key == "resample_depth") {
    param.resample_depth = integer(key, v);
  } else if (key == "phmm_chunk_size") {
    param.phmm_chunk_size = integer(key, v);
  } else if (key == "phasing") {
    param.phasing = integer(key, v) != 0;
  } else if (key == "fg_min_depth") {
    param.featureGraph.minDepth = integer(key, v);
  } else if (key == "fg_min_indel_support") {
    param.featureGraph.minIndelSupport = integer(key, v);
  } else if (key == "fg_min_indel_ratio") {
    param.featureGraph.minIndelRatio = number(key, v);
  } else if (key == "fg_min_snp_support") {
    param.featureGraph.minSnpSupport = integer(key, v);
  } else if (key == "fg_min_snp_ratio") {
    param.featureGraph.minSnpRatio = number(key, v);
  } else if (key == "fg_min_scaffold_support") {
    param.featureGraph.minScaffoldSupport = integer(key, v);
  } else if (key == "fg_max_haplotype") {
    param.featureGraph.maxHaplotypes = integer(key, v);
  } else if (key == "fg_extend_softclip") {
    // Only exactly 1 turns it on, so a value of 2 leaves soft-clip extension off.
    param.featureGraph.extendSoftclip = integer(key, v) == 1;
  } else if (key == "fg_extend_softclip_thresh") {
    param.featureGraph.extendSoftclipThresh = integer(key, v);
  } else if (key == "min_map_qual") {
    param.min_map_qual = quality(key, v);
  } else if (key == "read_flag_mask") {
    // The current mask and the fixed mask are passed in, so the option is read against the
    // defaults already in Param.
    param.read_flag_mask = parseReadFlagMask(param.read_flag_mask, v.c_str(), param.readFlagFixedMask);
  } else if (key == "trim_soft_clip") {
    // Sets bit 0 of the clip flags and leaves any other bits as they are.
    param.clipFlags |= 1;
  } else if (key == "bam_output") {
    bamOutput = v;
  } else {
    return false;
  }
  return true;
}

ZOzavorazira2::~ZOzavorazira2() = default;

// The chain starts from read_flag_mask. Each filter is configured with an "option=value" text,
// such as "min_map_qual=20", which fits the 64-byte buffer for these names and any int.
void ZOzavorazira2::buildReadFilters() {
  readFilters = std::make_unique<ReadFilterChain>(name.c_str(), ctx, int32_t(param.read_flag_mask));
  auto add = [this](const char* filter, const char* option, int32_t value) {
    char text[64];
    std::snprintf(text, sizeof text, "%s=%d", option, value);
    // A filter that cannot be made ends the run naming it, rather than running with fewer filters.
    if (!readFilters->add(filter, text))
      throw RuntimeError(name + ": failed to instantiate the \"" + filter + "\" read filter\n");
  };
  add("MapQualFilter", "min_map_qual", param.min_map_qual);
  add("ReadLengthFilter", "min_read_len", param.min_read_len);
  // Adapter read through on short fragments shows as a soft clip that reads
  // back the reference just inside the fragment's end; left in, its bases
  // look like a nearby indel or cluster of substitutions.
  if (somaticParam.trim_itr_errors != 0) add("ClipPalindromeReadTransform", "min_palindrome_size", 5);
}

// Example: tumour "T" and normal "N" sort as N then T. That gives N column 0 and T column 1, with
// sampleIndexById set to 0 and 1 at their input indices and -1 for every other input sample.
void ZOzavorazira2::placeSamples() {
  const size_t inputs = ctx->reads->header->samples.size();
  samples.clear();
  sampleIds.clear();
  sampleIndexById.assign(inputs, -1);
  std::vector<std::pair<std::string, int32_t>> columns{{tumor_sample, tumorSampleIndex}};
  if (normalSampleIndex >= 0) columns.emplace_back(normal_sample, normalSampleIndex);
  // Pairs sort by name first, so the input index decides only between equal names.
  std::sort(columns.begin(), columns.end());
  for (const auto& [sampleName, input] : columns) {
    sampleIndexById[size_t(input)] = int(samples.size());
    samples.push_back(sampleName);
    sampleIds.push_back(input);
  }
}

// Writes the somatic FORMAT and INFO lines, the sample names as meta lines and the sample columns
// in placeSamples' order, so placeSamples must have run first.
void ZOzavorazira2::addHeaderLines() {
  header.addFormat("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
  header.addFormat("GT", "1", "String", "\"Genotype\"");
  header.addFormat("PS", "1", "Integer", "\"Phasing set (typically the position of the first variant in the set)\"");
  header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
  header.addInfo("NALOD", "A", "Float",
                 "\"Negative log 10 odds of artifact in normal with same allele fraction as tumor\"");
  header.addInfo("NLOD", "A", "Float", "\"Normal log 10 likelihood ratio of diploid het or hom alt genotypes\"");
  header.addInfo("PON", "0", "Flag", "\"site found in panel of normals\"");
  header.addInfo("POPAF", "A", "Float", "\"negative log 10 population allele frequencies of alt alleles\"");
  header.addInfo("TLOD", "A", "Float", "\"Log 10 likelihood ratio score of variant existing versus not existing\"");
  header.addMeta("tumor_sample", tumor_sample.c_str());
  // The normal_sample meta line appears only when a normal was found in the reads.
  if (normalSampleIndex >= 0) header.addMeta("normal_sample", normal_sample.c_str());
  for (const std::string& s : samples) header.addSample(s.c_str());
}

// Runs after the constructor. A merge stops after its job, and a calling run builds the
// annotators, header and writer, then writes the header before any engine emits records.
void ZOzavorazira2::init() {
  if (ctx->mode == kModeHelp) return;
  // Allows sharded and non-traversal runs in addition to the modes the base already permits.
  modeMask |= (1u << kModeSharded) | (1u << kModeNonTraversal);
  Algo::init();
  if (ctx->mode == kModeNonTraversal) {
    mergeJob();
    return;
  }
  initAnnotators();
  addHeaderLines();
  GenomeIndex::Param index;
  index.format = "vcf";
  // A sharded run writes a partial index, to be joined with the other shards' indexes.
  index.partial = ctx->mode == kModeSharded;
  writer = createWriter(name, outputFile, splitGroups, header, index);
  auto contigs = header.getContigs();
  // The index takes its contigs from the first entry of the header's contig map, and only when
  // there is one.
  if (!contigs.empty() && writer->index) writer->index->setContigs(contigs.begin()->second);
  if (ctx->pool) writer->setAsync(ctx->pool);
  writer->writeHeader(header);
  if (hapBam) hapBam->open(bamOutput.c_str());
}

void ZOzavorazira2::finish() {
  Rivozidiza::finish();
  // Output to standard output ("-") gets no statistics file.
  if (outputFile == "-") return;
  const std::string path = outputFile + ".stats";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f)
    throw RuntimeError(ERROR_MESSAGE("%s: cannot create the statistics file %s: %s", name.c_str(), path.c_str(),
                                     std::strerror(errno)));
  // The layout is exactly what readCallable parses: a heading line, then "callable\t350" for a
  // total of 350.
  const int written = std::fprintf(f, "statistic\tvalue\ncallable\t%llu\n", (unsigned long long)callableTotal.load());
  // Both a failed write and a failed close are treated as one error, since buffered text may first
  // fail at close.
  if (std::fclose(f) != 0 || written < 0)
    throw RuntimeError(ERROR_MESSAGE("%s: failed to write the statistics file %s", name.c_str(), path.c_str()));
}

// Each walker context gets its own engine, holding a pointer back to this algorithm for the shared
// settings and resources.
Algo::Engine* ZOzavorazira2::createEngine(const AlgoContext& walker) { return new Engine(walker, this); }

// A static object that ties the name "ZOzavorazira2" to this class; it is constructed before main
// runs.
static TemplateAlgoBuilder<ZOzavorazira2> zozavorazira2Builder("ZOzavorazira2");
