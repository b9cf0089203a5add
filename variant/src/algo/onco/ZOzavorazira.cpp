// ZOzavorazira: options, samples, resources, header and life cycle.  The
// locus calls and FILTER rules are in ZOzavoraziraEngine.cpp, the
// annotators in ZOzavoraziraAnnotators.cpp.
#include "algo/onco/ZOzavorazira.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/hapbam/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/ReadCache.h"

namespace {

// Table order is the order of the usage text; options without help are
// accepted but hidden.
const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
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
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
    {"max_normal_alt_cnt", 1, 0, nullptr},
    {"max_normal_alt_qsum", 1, 0, nullptr},
    {"max_normal_alt_frac", 1, 0, nullptr},
    {"min_tumor_allele_frac", 1, 0, nullptr},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"min_map_qual", 1, 0, nullptr},
    {"no_mapq_cap", 1, 0, nullptr},
    {"ignore_normal_lod_loc", 1, 0, nullptr},
    {"filter_str_contraction", 1, 0, nullptr},
    {"filter_clustered_read_position", 1, 0, "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)"},
    {"min_pir_median", 1, 0, "Threshold of median read position for clustered \nread position filter (default: 10.)"},
    {"min_pir_mad", 1, 0, "Threshold of MAD read position for clustered read \nposition filter (default: 3.)"},
    {"filter_strand_bias", 1, 0, "Disable/enable strand bias filter: 0 or 1 (default: 0)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"clip_by_minbq", 1, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"min_normalLOD_active", 1, 0, nullptr},
    {"max_normalAlt_active", 1, 0, nullptr},
    {"area_info", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// Parsing, applying and checking run in that order. A help request returns before any of them, and
// merge mode returns before the sample checks because it reads no input.
ZOzavorazira::ZOzavorazira(const AlgoContext& ctx, int32_t argc, char** argv)
    : ZOzavorazira2(ctx, argc, argv, OwnSetUp{}) {
  OptionParser parser;
  parser.addTable(kOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
    return;
  // The recorded command line becomes the program line in the haplotype BAM header.
  segmentCommandLine = algoCommandLine(ctx, argc, argv);
  addCommandLine(argc, argv);

  const char* algo = name.c_str();
  // Values are applied in byte order of the option names, so that the
  // first refusal does not depend on the order they were typed in.  Every
  // --cosmic and --pon file is kept: the engines consult each of them.
  std::map<std::string, std::string> given;
  int index = -1;
  // -d is the short form of --dbsnp and is turned into that table index; any other nonzero return
  // is an unknown option. Each --cosmic and --pon value is appended, while the map keeps only the
  // last value of every other option. A switch with no argument stores an empty string.
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c == 'd') index = int(std::find_if(std::begin(kOptions), std::end(kOptions),
                                           [](const OptionSpec& o) { return o.name && !std::strcmp(o.name, "dbsnp"); }) -
                              std::begin(kOptions));
    else if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option ", algo));
    const char* key = kOptions[index].name;
    if (!std::strcmp(key, "cosmic")) cosmicPaths.emplace_back(optarg);
    if (!std::strcmp(key, "pon")) ponPaths.emplace_back(optarg);
    given[key] = optarg ? optarg : "";
  }
  bool mergeMode = false;
  applyOptions(given, mergeMode);
  // The region step scores each read whole inside the region's window or,
  // with clip_by_minbq, trimmed to its bases of quality at least
  // min_base_qual with soft clips kept up to a known fragment end, whatever
  // trim_soft_clip says.  The bases two overlapping mates share keep their
  // qualities: at each locus the pair speaks once (resolveOverlappingMates).
  param.mateCapAgree = param.mateCapDisagree = param.mateCapIndel = 255;
  // The closure captures the switch and the quality by value, so it does not refer back to this
  // object. Only the low byte of min_base_qual is used.
  const bool trimmed = tn.clip_by_minbq;
  const int32_t minQual = param.min_base_qual & 0xFF;
  param.collectRegionClips = [trimmed, minQual](uint32_t start, uint32_t end, const ReadList& reads,
                                                std::vector<ReadClip>& clips) {
    if (trimmed) collectTrimmedReadClips(start, end, minQual, reads, clips, kClipFragmentEnd);
    else collectReadClips(start, end, reads, clips);
  };

  // The first remaining argument is the output. Further arguments are allowed only in merge mode,
  // where they are the partial files.
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", algo));
  if (optind + 1 < argc && !mergeMode) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", algo));
  outputFile = argv[optind];
  checkOutputFolder(outputFile);
  if (mergeMode) {
    // A merge reads only the partial files, so reads or a reference are refused, as is an empty
    // list.
    if (ctx.reads || ctx.reference)
      throw InvalidArgument(ERROR_MESSAGE("%s: --merge must not have input reference or bam files", algo));
    partialFiles.assign(argv + optind + 1, argv + argc);
    if (partialFiles.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: no partial files for merge", algo));
    // The parts are joined in the order given; one that starts before the
    // end of the one before is refused by the writer, which removes what it
    // wrote, so that no unsorted, wrongly indexed output stays behind.
    mergeJob = [this] { mergePartialFiles(partialFiles); };
    return;
  }
  checkSamples();
}

ZOzavorazira::~ZOzavorazira() {
  // Only a failed run gets here with the file open.
  if (areaInfoOut) std::fclose(areaInfoOut);
}

// merge detaches inner before handing it on, so inner is deleted here only for a result that was
// never merged.
ZOzavorazira::Result::~Result() { delete inner; }

void ZOzavorazira::applyOptions(const std::map<std::string, std::string>& given, bool& mergeMode) {
  const char* algo = name.c_str();
  // Values are read through integerOption and numberOption. bit keeps only the lowest bit, so "2"
  // is off and "3" is on.
  auto integer = [this](const std::string& k, const std::string& v) { return integerOption(k.c_str(), v.c_str()); };
  auto number = [this](const std::string& k, const std::string& v) { return numberOption(k.c_str(), v.c_str()); };
  // Switches keep the lowest bit of their number.
  auto bit = [&](const std::string& k, const std::string& v) { return (integer(k, v) & 1) != 0; };

  // Settings of the shared engine that differ from ZOzavorazira2's.
  param.prune_factor = 2;
  // These defaults are set before the loop, so any given option overrides them.
  param.pcr_indel_model = 1;
  param.min_read_len = 30;
  param.phasing = 1;
  param.ploidy = 2;
  param.max_alt_alleles = deriveMaxAltAlleles(2);
  param.clipFlags = 2;
  Param& t = tn;
  // Keys arrive from the map in byte order. applyEngineOption takes the names the shared engine
  // knows first, and a name that reaches no branch throws.
  for (const auto& [key, v] : given) {
    if (applyEngineOption(key, v)) continue;
    if (key == "normal_sample") {
      normal_sample = v;
    } else if (key == "tumor_sample") {
      tumor_sample = v;
    } else if (key == "dbsnp") {
      dbsnpPath = v;
    } else if (key == "cosmic" || key == "pon") {
      // kept in cosmicPaths and ponPaths while parsing
    } else if (key == "area_info") {
      areaInfoFile = v;
    } else if (key == "merge") {
      mergeMode = true;
    } else if (key == "detect_pon") {
      t.detect_pon = true;
    } else if (key == "output_original_names") {
      // accepted for compatibility; names are always the originals
    } else if (key == "min_tumor_allele_frac") {
      t.min_tumor_allele_frac = float(number(key, v));
    } else if (key == "min_init_tumor_lod") {
      t.min_init_tumor_lod = float(number(key, v));
    } else if (key == "min_tumor_lod") {
      t.min_tumor_lod = float(number(key, v));
    } else if (key == "min_dbsnp_normal_lod") {
      t.min_dbsnp_normal_lod = float(number(key, v));
    } else if (key == "min_normal_lod") {
      t.min_normal_lod = number(key, v);
    } else if (key == "min_pir_median") {
      t.min_pir_median = number(key, v);
    } else if (key == "min_pir_mad") {
      t.min_pir_mad = number(key, v);
    } else if (key == "min_strand_bias_lod") {
      t.min_strand_bias_lod = float(number(key, v));
    } else if (key == "min_strand_bias_power") {
      t.min_strand_bias_power = float(number(key, v));
    } else if (key == "max_normal_alt_cnt") {
      t.max_normal_alt_cnt = integer(key, v);
    } else if (key == "max_normal_alt_frac") {
      t.max_normal_alt_frac = number(key, v);
    } else if (key == "max_normal_alt_qsum") {
      t.max_normal_alt_qsum = integer(key, v);
    } else if (key == "min_init_normal_lod") {
      t.min_init_normal_lod = number(key, v);
    } else if (key == "tumor_contamination_frac") {
      t.tumor_contamination_frac = number(key, v);
    } else if (key == "normal_contamination_frac") {
      t.normal_contamination_frac = number(key, v);
    } else if (key == "contamination_downsample_mode") {
      t.contamination_downsample_mode = integer(key, v);
    } else if (key == "min_normalLOD_active") {
      t.min_normalLOD_active = number(key, v);
    } else if (key == "max_normalAlt_active") {
      t.max_normalAlt_active = integer(key, v);
    } else if (key == "no_mapq_cap") {
      t.no_mapq_cap = bit(key, v);
    } else if (key == "ignore_normal_lod_loc") {
      t.ignore_normal_lod_loc = bit(key, v);
    } else if (key == "filter_str_contraction") {
      t.filter_str_contraction = bit(key, v);
    } else if (key == "filter_clustered_read_position") {
      t.filter_clustered_read_position = bit(key, v);
    } else if (key == "filter_strand_bias") {
      t.filter_strand_bias = bit(key, v);
    } else if (key == "filter_t_alt_frac") {
      t.filter_t_alt_frac = number(key, v);
    } else if (key == "clip_by_minbq") {
      // clip_by_minbq is on for any nonzero number, unlike the switches read through bit.
      t.clip_by_minbq = integer(key, v) != 0;
    } else if (key == "max_error_per_read") {
      t.max_error_per_read = number(key, v);
    } else {
      throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", algo));
    }
  }
  // The shared engine's scan and contamination thinning read these.
  SomaticParam& s = somaticParam;
  // These are copied after the loop, so the shared engine sees the final values.
  s.tumor_contamination_frac = t.tumor_contamination_frac;
  s.normal_contamination_frac = t.normal_contamination_frac;
  s.contamination_downsample_mode = t.contamination_downsample_mode;
  s.detect_pon = t.detect_pon;
  // Panel sites are called and marked, not kept inactive.
  s.call_pon_sites = true;
  s.min_normal_lod = float(t.min_normal_lod);
}

// Checks inputs and samples, opens resources, fixes the output columns and annotations and builds
// the likelihood engines. Nothing is written before this except the area-info header.
void ZOzavorazira::checkSamples() {
  const char* algo = name.c_str();
  // When both inputs are missing, one message names both; otherwise the reference is checked
  // before the reads.
  if (!ctx->reference) {
    if (!ctx->reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", algo));
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", algo));
  }
  if (!ctx->reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", algo));
  // The resources are opened now, so that a missing or foreign file ends
  // the run before any output exists.
  if (!dbsnpPath.empty()) {
    // Only dbSNP is checked against the reference contigs; COSMIC and panel files are opened as
    // given.
    if (!checkVcfAgainstReference(ctx->reference, dbsnpPath.c_str(), 1))
      throw InvalidArgument(
          ERROR_MESSAGE("%s: Contigs in vcf %s are not compatible with reference", algo, dbsnpPath.c_str()));
    dbsnpCache = std::make_unique<VCFCache>(dbsnpPath.c_str());
  }
  for (const std::string& p : cosmicPaths) cosmicCaches.push_back(std::make_unique<VCFCache>(p.c_str()));
  for (const std::string& p : ponPaths) ponCaches.push_back(std::make_unique<VCFCache>(p.c_str()));

  // The strand power table takes min_strand_bias_lod, so options must already be applied at this
  // point.
  strandPowerTable.init(tn.strandPowerMaxDepth, tn.strandPowerErrorRate, 0, double(tn.min_strand_bias_lod), 0);
  rivozidizaDebug().parse(std::getenv("dbgloc"));

  bool unusedSample = false;
  // Several read groups may share a sample, so a group whose index is already tumor or normal is
  // skipped. Without detect_pon, a sample matching neither name is remembered and refused only
  // after the missing-sample checks. A second index under the normal name throws.
  for (const ReadGroupInfo& rg : ctx->reads->header->readGroups) {
    const int32_t sample = rg.sampleIndex;
    if (sample >= 0 && (sample == tumorSampleIndex || sample == normalSampleIndex)) continue;
    const std::string sm = rg.sample ? rg.sample : "";
    // With detect_pon every sample is taken for the tumour.
    if (!tn.detect_pon && sm != tumor_sample) {
      if (sm != normal_sample) {
        unusedSample = true;
        continue;
      }
      if (normalSampleIndex >= 0) throw InvalidArgument(ERROR_MESSAGE("%s: multiple normal sample id", algo));
      normalSampleIndex = sample;
      continue;
    }
    // With detect_pon every read group lands here, so a file with two samples fails as multiple
    // tumor samples. The tumor name is then taken from the SM tag.
    if (tumorSampleIndex >= 0) throw InvalidArgument(ERROR_MESSAGE("%s: multiple tumor sample id", algo));
    tumorSampleIndex = sample;
    if (tn.detect_pon) tumor_sample = sm;
  }
  if (tumorSampleIndex < 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: tumor sample SM tag \"%s\" is not present in the bam file", algo,
                                        tumor_sample.c_str()));
  if (!normal_sample.empty() && normalSampleIndex < 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: normal sample SM tag \"%s\" is not present in the bam file", algo,
                                        normal_sample.c_str()));
  if (unusedSample)
    throw InvalidArgument(ERROR_MESSAGE("%s: the input bam file has SM tags that are not being used", algo));
  // Tumour column first, then the normal.
  const size_t inputs = ctx->reads->header->samples.size();
  samples.assign(1, tumor_sample);
  sampleIds.assign(1, tumorSampleIndex);
  sampleIndexById.assign(inputs, -1);
  sampleIndexById[size_t(tumorSampleIndex)] = 0;
  if (normalSampleIndex >= 0) {
    samples.push_back(normal_sample);
    sampleIds.push_back(normalSampleIndex);
    sampleIndexById[size_t(normalSampleIndex)] = 1;
  }

  // The caller's own annotators serve these keys; the germline callers'
  // site annotations mean nothing for a tumour.
  infoAnnotations.clear();
  formatAnnotations.clear();
  for (const char* key : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"})
    addFormatAnnotation(key);
  for (const char* key : {"RPA", "RU", "STR"}) addInfoAnnotation(key);
  if (param.phasing)
    for (const char* key : {"PID", "PGT"}) addFormatAnnotation(key);
  if (tn.filter_clustered_read_position)
    for (const char* key : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
      addInfoAnnotation(key);

  pairHmm = std::make_unique<PairHMM>(PairHMM::germline(param.pcr_indel_model));
  // Symmetrical capping is always on; no_mapq_cap adds a tumor mapping-quality cap of 60.
  PairHMM::ParamMap hmmParams{{"useSymmetricalCap", 1.0}};
  if (tn.no_mapq_cap) hmmParams["tumor:mapQualCap"] = 60;
  pairHmm->setParams(hmmParams);
  PairHMM::checkEngineChoice(name);
  table = std::make_unique<BaseLikelihoodTable>(param.ploidy);
  // The haplotype BAM is created only when a path was given. Its folder is checked first, and the
  // header gets a program line naming this algorithm.
  if (!bamOutput.empty()) {
    checkOutputFolder(bamOutput);
    BamHeaderBuilder builder(ctx->reads->header);
    builder.addProgram("varqolin-" + name, segmentCommandLine, "");
    hapBam = std::make_unique<HapBamWriter>(*ctx->reads->header, builder, WriterOptions{});
  }
  if (!areaInfoFile.empty()) {
    // Listed until finish, so that a run that fails leaves no part of it.
    areaInfoOut = openForWriting(areaInfoFile, "w", true);
    if (!areaInfoOut) throw RuntimeError(ERROR_MESSAGE("%s: failed to create area info file.", algo));
    // The header is written at once, so a file that cannot take it fails the run here.
    if (std::fputs(kAreaInfoHeader, areaInfoOut) < 0)
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s", algo, areaInfoFile.c_str(),
                                       std::strerror(errno)));
  }
  emitMode = kEmitVariant;
  // The activity scan shares the germline model: a subclonal allele at a
  // tenth of the reads is far below a germline call, so any evidence of one
  // has to make its locus active.
  callConf = emitConf = 0;
}

// Filters and INFO keys for the clustered-position and strand filters appear only when those
// filters are on. Sample columns follow samples, tumor first.
void ZOzavorazira::addHeaderLines() {
  const char* filters[][2] = {
      {"PASS", "Accept as a confident somatic mutation"},
      {"alt_allele_in_normal", "Evidence seen in the normal sample"},
      {"clustered_events", "Clustered events observed in the tumor"},
      {"germline_risk", "Evidence indicates this site is germline, not somatic"},
      {"homologous_mapping_event", "More than three events were observed in the tumor"},
      {"multi_event_alt_allele_in_normal", "Multiple events observed in tumor and normal"},
      {"panel_of_normals", "Seen in at least 2 samples in the panel of normals"},
      {"str_contraction", "Site filtered due to contraction of short tandem repeat region"},
      {"t_lod_fstar", "Tumor does not meet likelihood threshold"},
      {"triallelic_site", "Site filtered because more than two alt alleles pass tumor LOD"},
      {"low_t_alt_frac", "Site filtered due to low alt allele fraction"},
  };
  auto addFilter = [this](const char* id, const char* description) {
    // Descriptions are passed already quoted.
    const std::string quoted = std::string("\"") + description + "\"";
    header.addLine("FILTER", id, "Description", quoted.c_str(), nullptr);
  };
  for (const auto& f : filters) addFilter(f[0], f[1]);
  header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
  header.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
  for (const char* id : {"GQ", "GT", "PL"}) header.addStandardFormat(id);
  header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
  header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
  header.addInfo("HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\"");
  header.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
  header.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
  header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
  header.addInfo("PON", "1", "Integer", "\"Count from Panel of Normals\"");
  header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
  if (tn.filter_clustered_read_position)
    addFilter("clustered_read_position", "Evidence for somatic variant clusters near the ends of reads");
  if (tn.filter_strand_bias) {
    addFilter("strand_artifact", "Evidence for alt allele comes from one read direction only");
    header.addInfo("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
    header.addInfo("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
    header.addInfo("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
    header.addInfo("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
  }
  for (const std::string& s : samples) header.addSample(s.c_str());
}

// A null result is ignored. The wrapper is owned here and freed on return; its inner result is
// detached first and passed to the shared merge.
void ZOzavorazira::merge(const Shard& shard, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  Algo::Result* inner = r->inner;
  r->inner = nullptr;
  // The next shard's regions start at or after this shard's end, and their
  // records up to the read-window widening before that.
  if (hapBam) hapBam->holdFrom = int32_t(shard.end) - std::max(param.region_extension, 0);
  Rivozidiza::merge(shard, inner);
  if (r->areaInfoPath.empty()) return;
  const char* algo = name.c_str();
  FILE* in = std::fopen(r->areaInfoPath.c_str(), "r");
  if (!in) {
    std::perror(r->areaInfoPath.c_str());
    throw RuntimeError(ERROR_MESSAGE("%s: failed to open temp file", algo));
  }
  char chunk[16384];
  bool failed = false;
  // The shard's area-info temp file is appended in 16 KiB chunks; a missing output file counts as
  // a failed write.
  for (size_t n; !failed && (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
    failed = !areaInfoOut || std::fwrite(chunk, 1, n, areaInfoOut) != n;
  // errno is saved before fclose and the temp removal can change it. The temp file is removed
  // before any throw, so none is left behind.
  const int error = errno;
  std::fclose(in);
  removeTempFile(r->areaInfoPath);
  if (failed)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s", algo, areaInfoFile.c_str(),
                                     std::strerror(error)));
}

// The shared finish runs first. The area-info file is then closed with any write error reported,
// and kept as an output.
void ZOzavorazira::finish() {
  // No ".stats" file: that is ZOzavorazira2's.
  Rivozidiza::finish();
  if (!areaInfoOut) return;
  // Closed here, not at exit, so that a full disk is reported by name.
  closeWrittenFile(areaInfoOut, name, areaInfoFile);
  keepTempFile(areaInfoFile);
}

// Creates one engine per walker; the caller owns it.
Algo::Engine* ZOzavorazira::createEngine(const AlgoContext& walker) { return new Engine(walker, this); }

static TemplateAlgoBuilder<ZOzavorazira> zozavoraziraBuilder("ZOzavorazira");
