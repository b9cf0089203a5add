/*
 * Drives a tumor/normal somatic variant caller. It parses options, matches BAM read groups to
 * tumor and normal samples, builds quality lookup tables and power models, then opens the VCF and
 * any call-statistics, coverage, power and depth outputs and writes their headers. In a traversal
 * run the constructor checks inputs and builds tables, init opens outputs and writes headers, and
 * createEngine builds an Engine bound to this object. After that, merge appends each shard's
 * temporary files and finish closes everything. With --merge the constructor instead joins
 * finished partial files itself, after checking they follow in genomic order, and init then does
 * nothing.
 */
#include "algo/onco/TNsnv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "algo/OptionParser.h"
#include "algo/onco/TextOutput.h"
#include "algo/onco/TNsnvEngine.h"
#include "base/error.h"
#include "base/textutil.h"
#include "base/version.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/ReadCache.h"

namespace {

// Builder object keyed by the string "TNsnv", constructed during static initialization of this
// file.
TemplateAlgoBuilder<TNsnv> tnsnvBuilder("TNsnv");

// Option table shared by help output and parsing. Each entry holds the long name, whether it takes
// a value (1) or is a flag (0), a short-option character (0 for none) and help text. parseOptions
// maps getopt's long index straight back into this array and then matches by name, so the null
// terminator must stay last.
const OptionSpec kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"call_stats_out", 1, 0, "Call stats output file"},
    {"stdcov_out", 1, 0, "Standard coverage output file"},
    {"q20cov_out", 1, 0, "Q20 coverage output file"},
    {"power_out", 1, 0, "Power output file"},
    {"tumor_depth_out", 1, 0, "Tumor read depth output file"},
    {"normal_depth_out", 1, 0, "Normal read depth output file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"pon_sample", 1, 0, nullptr},
    {"out_only_pass", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumor LOD for candidate selection (default: 4.0)"},
    {"min_tumor_lod", 1, 0, "Minimum tumor LOD (default: 6.3)"},
    {"contamination_frac", 1, 0, "Estimated contamination fraction (default: 0.02)"},
    {"min_cell_mutation_frac", 1, 0, "Minimum fraction of mutated cells (default: 0)"},
    {"min_normal_lod", 1, 0, "Minimum normal LOD (default: 2.2)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normal LOD at dbSNP locus (default: 5.5)"},
    {"min_normal_allele_frac", 1, 0, "Minimum normal allele fraction (default: 0)"},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumor allele frac (default: 0.005)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 5)"},
    {"max_indel", 1, 0, "Maximum number of reads with nearby indel (default: 3)"},
    {"max_read_clip_frac", 1, 0, "Maximum ratio of softclip reads (default: 0.3)"},
    {"max_mapq0_frac", 1, 0, "Maximum ratio of mapqual 0 reads (default: 0.5)"},
    {"min_pir_median", 1, 0, "Minimum median of in-read-offset (default: 10.)"},
    {"min_pir_mad", 1, 0, "Minimum MAD of in-read-offset (default: 3.)"},
    {"max_alt_mapq", 1, 0, "Minimum tumor max mapqual of alt allele reads\n(default: 20)"},
    {"max_normal_alt_cnt", 1, 0, "Maximum number of normal alt allele reads (default: 2)"},
    {"max_normal_alt_qsum", 1, 0, "Maximum normal alt allele qual score sum (default: 20)"},
    {"max_normal_alt_frac", 1, 0, "Maximum normal alt allele fraction (default: 0.03)"},
    {"power_allele_frac", 1, 0, "Allele frac used in power calc (default: 0.3)"},
    {"out_all_locus", 0, 0, nullptr},
    {"out_all_allele", 0, 0, nullptr},
    {"verbose_wiggle_file", 0, 0, nullptr},
    {"more_info_in_vcf", 0, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"merge_vcf", 0, 0, nullptr},
    {"merge_txt", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Reads a text file line by line through the project's streams (plain or
// BGZF); the line excludes its newline.
class LineReader {
 public:
  explicit LineReader(IOHandle* in) : in_(in) {}
  // Appends chunks until one ends in a newline, so a line longer than the 4096-byte buffer is
  // built from several reads. A last line lacking a newline is still returned, and false comes
  // only when the input ends with nothing collected. A negative read count throws, which
  // recordSpan rewraps with the file name.
  bool next(std::string& line) {
    line.clear();
    char buf[4096];
    for (;;) {
      const int64_t n = in_->read_until(buf, sizeof buf, '\n');
      if (n < 0) throw RuntimeError("read failure");
      if (n == 0) return !line.empty();
      line.append(buf, size_t(n));
      if (line.back() == '\n') {
        line.pop_back();
        return true;
      }
    }
  }

 private:
  // Borrowed stream: the caller keeps ownership and must keep it open while reading.
  IOHandle* in_;
};

// Partial outputs of sharded runs must follow one another: each contig once,
// positions ascending within it.
class JoinOrder {
 public:
  // Checks the first and records the last (contig, 1-based position) of a
  // file; false when the file would come out of order.
  bool accept(const std::string& firstContig, int64_t firstPos, const std::string& lastContig, int64_t lastPos) {
    // Example: a file spanning chr1:100 to chr2:500 leaves contig_ at chr2 and pos_ at 500. A next
    // file starting at chr2:500 or later passes and one starting at chr2:400 fails. One starting
    // at chr1:50 also fails, because chr1 is in seen_ and is not the current contig.
    if (firstContig.empty()) return true;  // no records
    if (!contig_.empty()) {
      if (firstContig == contig_) {
        // Equal positions are accepted, so a file may begin at the position where the previous one
        // ended.
        if (firstPos < pos_) return false;
      } else if (seen_.count(firstContig)) {
        return false;
      }
    }
    // Only the first and last contig of each file are recorded; contigs lying wholly inside a file
    // are not added to seen_.
    seen_.insert(firstContig);
    seen_.insert(lastContig);
    contig_ = lastContig;
    pos_ = lastPos;
    return true;
  }

 private:
  // Contigs named as the first or last of any accepted file.
  std::set<std::string> seen_;
  // Contig of the last record of the most recently accepted file; empty until a file with records
  // is accepted.
  std::string contig_;
  // 1-based position of that last record.
  int64_t pos_ = 0;
};

// First and last record of a VCF or call-statistics file (lines starting
// with '#' or with "contig\t" are header lines).
void recordSpan(const std::string& name, const char* path, std::string& firstContig, int64_t& firstPos,
                std::string& lastContig, int64_t& lastPos) {
  // An open failure is reported with the errno text. It happens before the try block, so it is not
  // rewrapped as a read failure.
  std::unique_ptr<IOHandle> in(IOHandle::openCompressed(path, "r"));
  if (!in)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s, %s", name.c_str(), path, std::strerror(errno)));
  LineReader reader(in.get());
  std::string line;
  // firstContig doubles as the "nothing seen yet" marker. If no record exists, lastContig and
  // lastPos keep their old values, and the empty firstContig makes JoinOrder skip the file.
  firstContig.clear();
  try {
    while (reader.next(line)) {
      // rfind with start 0 is a prefix test, so this skips the call-stats column header line that
      // begins with contig and a tab.
      if (line.empty() || line[0] == '#' || line.rfind("contig\t", 0) == 0) continue;
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      lastContig = line.substr(0, tab);
      // The second column is read as the position; atoll stops at the next tab, and a non-numeric
      // field gives 0.
      lastPos = std::atoll(line.c_str() + tab + 1);
      if (firstContig.empty()) {
        firstContig = lastContig;
        firstPos = lastPos;
      }
    }
  } catch (const RuntimeError&) {
    // Read failures are rethrown with the algorithm name and path, so the message points at the
    // bad partial file.
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to read file %s", name.c_str(), path));
  }
}

}  // namespace

// Failure filter names. Their order matches the descriptions added to the VCF header in init, so
// index i names and describes the same filter.
const char* const TNsnv::kFailureNames[12] = {
    "fstar_tumor_lod",           "nearby_gap_events",
    "possible_contamination",    "germline_risk",
    "normal_lod",                "alt_allele_in_normal",
    "clustered_read_position",   "strand_artifact",
    "poor_mapping_region_mapq0", "poor_mapping_region_alternate_allele_mapq",
    "seen_in_panel_of_normals",  "triallelic_site",
};

// Order matters here. The command line goes into the VCF header before parsing, and help exits
// early. Options are parsed before fillTables because qualPass depends on min_base_qual.
// chooseSamples runs last because it reads the BAM header that the checks below guarantee.
TNsnv::TNsnv(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  addCommandLineHeader(argc, argv);
  OptionParser parser;
  parser.addTable(kOptions);
  if (printAlgoHelp(*this, parser,
                 "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                 "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
    return;
  parseOptions(argc, argv);
  // The first positional argument is always the output; in merge mode the rest are partial files.
  if (optind >= argc) throw InvalidArgument(name + ": missing output file");
  outputPaths[kVcf] = argv[optind];
  // Merge mode does all its work here and returns, so none of the table or sample setup below
  // happens. It requires a context without reference or reads and at least one partial file.
  if (mergeMode_) {
    if (ctx.mode != kModeNonTraversal)
      throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    if (optind + 1 >= argc) throw InvalidArgument(name + ": no partial files for merge");
    modeMask |= 1u << kModeNonTraversal;
    checkOutputFolder(outputPaths[kVcf]);
    mergePartialOutputs(argc - optind - 1, argv + optind + 1);
    return;
  }
  // Outside merge mode exactly one positional argument is allowed.
  if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  if (!ctx.reference && !ctx.reads)
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
  // When the context runs in sharded mode, init opens the VCF genome index as partial.
  modeMask |= 1u << kModeSharded;
  for (const std::string& p : outputPaths)
    if (!p.empty()) checkOutputFolder(p);
  // The contamination cap is the larger of the two fractions. With defaults 0 and 0.02 it is 0.02,
  // and setting min_cell_mutation_frac to 0.1 raises it to 0.1. The same cap feeds the tumor power
  // table and the contamination model.
  tumorContaminationCap = double(std::max(min_cell_mutation_frac, contamination_frac));
  fillTables();
  tumorPowerTable.init(powerTableSize, errorRate, tumorContaminationCap, double(min_tumor_lod), power_allele_frac, 1.0);
  strandPowerTable.init(powerTableSize, errorRate, 0, double(min_strand_bias_lod), 1.0);
  normalPowerTable.init(powerTableSize, errorRate, min_normal_lod);
  dbsnpNormalPowerTable.init(powerTableSize, errorRate, double(min_dbsnp_normal_lod));
  diploidModel.init(0.5, 0);
  contaminationModel.init(tumorContaminationCap, 0);
  // Setting the dbgloc environment variable turns on debug regions and a debug level.
  if (const char* text = std::getenv("dbgloc")) parseDebugRegions(text);
  chooseSamples();
}

TNsnv::~TNsnv() {
  for (FILE*& f : outputHandles)
    if (f) std::fclose(f);
}

void TNsnv::parseOptions(int32_t argc, char** argv) {
  OptionParser parser;
  parser.addTable(kOptions);
  const char* flagMaskText = nullptr;
  int longIndex = 0;
  // Only 'd' has a short form. Every long option arrives as code 0 with longIndex pointing into
  // kOptions, so any other code means an unrecognized option.
  for (int32_t c; (c = parser.getopt(argc, argv, &longIndex)) != -1;) {
    if (c == 'd') {
      dbsnp = optarg;
      continue;
    }
    if (c != 0) throw InvalidArgument(name + ": unknown option ");
    const std::string opt = kOptions[longIndex].name;
    const char* v = optarg;
    const char* o = opt.c_str();
    // cosmic and pon may repeat and accumulate, pon_sample is an alias that sets tumor_sample, and
    // merge_vcf and merge_txt choose mergeKind 0 or 1. Numbers go through realOptionValue or
    // intOptionValue with the given ranges. The 0..256 range of min_base_qual matches the quality
    // range used by fillTables.
    if (opt == "normal_sample") normal_sample = v;
    else if (opt == "tumor_sample" || opt == "pon_sample") tumor_sample = v;
    else if (opt == "cosmic") cosmic.emplace_back(v);
    else if (opt == "pon") pon.emplace_back(v);
    else if (opt == "call_stats_out") outputPaths[kCallStats] = v;
    else if (opt == "stdcov_out") outputPaths[kStdCov] = v;
    else if (opt == "q20cov_out") outputPaths[kQ20Cov] = v;
    else if (opt == "power_out") outputPaths[kPower] = v;
    else if (opt == "tumor_depth_out") outputPaths[kTumorDepth] = v;
    else if (opt == "normal_depth_out") outputPaths[kNormalDepth] = v;
    else if (opt == "detect_pon") detect_pon = true;
    else if (opt == "out_only_pass") out_only_pass = true;
    else if (opt == "out_all_locus") out_all_locus = true;
    else if (opt == "out_all_allele") out_all_allele = true;
    else if (opt == "verbose_wiggle_file") verbose_wiggle_file = true;
    else if (opt == "more_info_in_vcf") more_info_in_vcf = true;
    else if (opt == "merge") mergeMode_ = true;
    else if (opt == "merge_vcf") mergeKind = 0;
    else if (opt == "merge_txt") mergeKind = 1;
    else if (opt == "read_flag_mask") flagMaskText = v;
    else if (opt == "min_init_tumor_lod") min_init_tumor_lod = float(realOptionValue(name, o, v));
    else if (opt == "min_tumor_lod") min_tumor_lod = float(realOptionValue(name, o, v));
    else if (opt == "contamination_frac") contamination_frac = float(realOptionValue(name, o, v));
    else if (opt == "min_cell_mutation_frac") min_cell_mutation_frac = float(realOptionValue(name, o, v));
    else if (opt == "min_normal_lod") min_normal_lod = double(float(realOptionValue(name, o, v)));
    else if (opt == "min_strand_bias_lod") min_strand_bias_lod = float(realOptionValue(name, o, v));
    else if (opt == "min_strand_bias_power") min_strand_bias_power = float(realOptionValue(name, o, v));
    else if (opt == "min_dbsnp_normal_lod") min_dbsnp_normal_lod = float(realOptionValue(name, o, v));
    else if (opt == "min_normal_allele_frac") min_normal_allele_frac = float(realOptionValue(name, o, v));
    else if (opt == "min_tumor_allele_frac") min_tumor_allele_frac = float(realOptionValue(name, o, v));
    else if (opt == "min_base_qual") min_base_qual = intOptionValue(name, o, v, 0, 256);
    else if (opt == "max_indel") max_indel = intOptionValue(name, o, v, 0, INT32_MAX);
    else if (opt == "max_read_clip_frac") max_read_clip_frac = float(realOptionValue(name, o, v));
    else if (opt == "max_mapq0_frac") max_mapq0_frac = float(realOptionValue(name, o, v));
    else if (opt == "min_pir_median") min_pir_median = realOptionValue(name, o, v);
    else if (opt == "min_pir_mad") min_pir_mad = realOptionValue(name, o, v);
    else if (opt == "max_alt_mapq") max_alt_mapq = uint8_t(intOptionValue(name, o, v, 0, 255));
    else if (opt == "max_normal_alt_cnt") max_normal_alt_cnt = intOptionValue(name, o, v, 0, INT32_MAX);
    else if (opt == "max_normal_alt_qsum") max_normal_alt_qsum = intOptionValue(name, o, v, 0, INT32_MAX);
    else if (opt == "max_normal_alt_frac") max_normal_alt_frac = realOptionValue(name, o, v);
    else if (opt == "power_allele_frac") power_allele_frac = double(float(realOptionValue(name, o, v)));
  }
  // Applied once after the loop, so only the last --read_flag_mask text counts. It starts from the
  // current read_flag_mask, with kFixedReadFlagMask passed along.
  if (flagMaskText) read_flag_mask = parseReadFlagMask(read_flag_mask, flagMaskText, kFixedReadFlagMask);
}

void TNsnv::parseDebugRegions(const char* text) {
  // The format is a comma-separated region list with an optional #level suffix.
  // "chr1:100-200,chr2#3" gives level 3 and whatever regions Region::parse accepts. Without '#'
  // the level stays 1, and pieces that fail to parse are dropped silently.
  debugLevel = 1;
  debugRegions.clear();
  debugText = text;
  const size_t hash = debugText.find('#');
  if (hash != std::string::npos) {
    debugLevel = std::atoi(debugText.c_str() + hash + 1);
    debugText.resize(hash);
  }
  // Regions point into debugText, which lives as long as the algorithm.
  std::vector<char*> pieces;
  splitInPlace(debugText.data(), ",", pieces);
  for (char* piece : pieces) {
    Region r;
    if (r.parse(piece)) debugRegions.push_back(r);
  }
}

void TNsnv::addCommandLineHeader(int32_t argc, char** argv) {
  vcfHeader.addCommandLine(name, "\"" + algoCommandLine(*ctx, argc, argv) + "\"");
}

void TNsnv::fillTables() {
  // Bases other than uppercase A, C, G and T, including lowercase letters and N, map to 4.
  for (int i = 0; i < 256; ++i) baseIndex[i] = 4;
  baseIndex[uint8_t('A')] = 0;
  baseIndex[uint8_t('C')] = 1;
  baseIndex[uint8_t('G')] = 2;
  baseIndex[uint8_t('T')] = 3;
  // Phred conversion for every quality 0..256: q=20 gives errorProb 0.01 and log10TwoThirdsError
  // log10(0.00667), about -2.18. qualPass reflects min_base_qual, so this must run after option
  // parsing.
  for (int q = 0; q <= 256; ++q) {
    errorProb[q] = std::pow(10.0, -q / 10.0);
    log10TwoThirdsError[q] = std::log10(2 * errorProb[q] / 3);
    qualPass[q] = q >= min_base_qual;
    isQ20[q] = q >= 20;
  }
  // Flat table of 4*4*4*257 log10 likelihoods indexed ((a*4+b)*4+c)*257+q. If c equals a the value
  // is log10(1-e), if c equals b it is log10(e/3), and otherwise log10(2e/3). At q=30 (e=0.001)
  // these are -0.00043, -3.48 and -3.18. When a equals b the first case wins.
  baseLikelihoodF0.assign(size_t(4) * 4 * 4 * 257, 0.0);
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c)
        for (int q = 0; q <= 256; ++q) {
          const double e = errorProb[q % 256];
          baseLikelihoodF0[((size_t(a) * 4 + b) * 4 + c) * 257 + q] =
              c == a ? std::log10(1 - e) : c == b ? std::log10(e / 3) : std::log10(2 * e / 3);
        }
}

void TNsnv::chooseSamples() {
  // Read groups whose index is already the tumor or normal one are skipped, so several read groups
  // of one sample are fine. A second distinct index for the same role throws.
  bool unused = false;
  const MergedBamHeader* header = ctx->reads->header;
  for (const ReadGroupInfo& rg : header->readGroups) {
    const int32_t s = rg.sampleIndex;
    if (s >= 0 && (s == tumorSampleIndex || s == normalSampleIndex)) continue;
    // A read group without an SM tag is treated as an empty name, which can match an empty
    // tumor_sample or normal_sample.
    const std::string sm = rg.sample ? rg.sample : "";
    // In detect_pon mode every read group is taken as tumor, so the BAM must hold a single sample
    // index. The tumor name defaults to that group's SM tag.
    if (detect_pon) {
      if (tumorSampleIndex >= 0) throw InvalidArgument(name + ": multiple tumor sample id");
      tumorSampleIndex = s;
      if (tumor_sample.empty()) tumor_sample = sm;
    } else if (sm == tumor_sample) {
      if (tumorSampleIndex >= 0) throw InvalidArgument(name + ": multiple tumor sample id");
      tumorSampleIndex = s;
    } else if (sm == normal_sample) {
      if (normalSampleIndex >= 0) throw InvalidArgument(name + ": multiple normal sample id");
      normalSampleIndex = s;
    } else {
      unused = true;
    }
  }
  if (tumorSampleIndex < 0)
    throw InvalidArgument(name + ": tumor sample SM tag \"" + tumor_sample + "\" is not present in the bam file");
  // The normal is optional. With an empty normal_sample its presence is not checked, and init
  // writes only the tumor sample column.
  if (!normal_sample.empty() && normalSampleIndex < 0)
    throw InvalidArgument(name + ": normal sample SM tag \"" + normal_sample + "\" is not present in the bam file");
  // Every sample in the BAM must be claimed as tumor or normal; any leftover sample stops the run.
  if (unused) throw InvalidArgument(name + ": the input bam file has SM tags that are not being used");
}

void TNsnv::init() {
  // Merge mode already finished in the constructor and help mode needs nothing, so neither opens
  // caches or outputs.
  if (ctx->mode == kModeNonTraversal || ctx->mode == kModeHelp) return;
  Algo::init();
  if (!dbsnp.empty()) dbsnpCache = std::make_unique<VCFCache>(dbsnp.c_str());
  for (const std::string& p : cosmic) cosmicCaches.push_back(std::make_unique<VCFCache>(p.c_str()));
  for (const std::string& p : pon) ponCaches.push_back(std::make_unique<VCFCache>(p.c_str()));
  // The VCF goes through VCFWriter with a genome index whose partial flag is set in sharded runs.
  // Every other non-empty path is opened as a text output.
  for (int i = 0; i < kOutputCount; ++i) {
    const std::string& path = outputPaths[i];
    if (path.empty()) continue;
    if (i == kVcf) {
      GenomeIndex::Param param;
      param.format = "vcf";
      param.partial = ctx->mode == kModeSharded;
      vcfWriter = std::make_unique<VCFWriter>(name.c_str(), param);
      vcfWriter->open(path.c_str());
      continue;
    }
    outputHandles[i] = openTextOutput(name, path);
  }
  // The call-stats file gets a marker line and a tab-separated column header. The text merge drops
  // these two lines from every partial after the first.
  if (FILE* f = outputHandles[kCallStats]) {
    std::fprintf(f, "##varqoln %s\n", name.c_str());
    std::fprintf(f,
                 "contig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\tdbsnp_site\t"
                 "covered\tpower\ttumor_power\tnormal_power\tnormal_power_nsp\tnormal_power_wsp\ttotal_reads\t"
                 "map_Q0_reads\tinit_t_lod\tt_lod_fstar\tt_lod_fstar_forward\tt_lod_fstar_reverse\ttumor_f\t"
                 "contaminant_fraction\tcontaminant_lod\tt_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\t"
                 "t_alt_sum\tt_ref_max_mapq\tt_alt_max_mapq\tt_ins_count\tt_del_count\tnormal_best_gt\t"
                 "init_n_lod\tnormal_f\tn_q20_count\tn_ref_count\tn_alt_count\tn_ref_sum\tn_alt_sum\t"
                 "power_to_detect_positive_strand_artifact\tpower_to_detect_negative_strand_artifact\t"
                 "strand_bias_counts\ttumor_alt_fpir_median\ttumor_alt_fpir_mad\ttumor_alt_rpir_median\t"
                 "tumor_alt_rpir_mad\tobserved_in_normals_count\tfailure_reasons\tjudgement\n");
  }
  if (vcfWriter) {
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> index;
    ctx->reference->getContigs(contigs, index);
    // Contigs come from the reference, and a build of "unknown" is written as empty.
    vcfHeader.setContigs(contigs, ctx->reference->build == "unknown" ? "" : ctx->reference->build.c_str());
    vcfWriter->index->setContigs(contigs);
    const std::string ref = "file://" + ctx->reference->path;
    vcfHeader.addMeta("reference", ref.c_str());
    vcfHeader.addLine("FILTER", "PASS", "Description", "\"Accept as a confident somatic mutation\"", nullptr);
    vcfHeader.addLine("FILTER", "REJECT", "Description", "\"Rejected as a confident somatic mutation\"", nullptr);
    if (more_info_in_vcf) {
      // These descriptions must stay index-aligned with kFailureNames, which supplies the FILTER
      // ids.
      static const char* const kDescriptions[12] = {
          "\"Rejected due to low fstar tumor lod\"",
          "\"Rejected due to nearby indels\"",
          "\"Rejected due to possible contamination\"",
          "\"Rejected due to germline risk\"",
          "\"Rejected due to low normal lod\"",
          "\"Rejected due to alt allele in normal\"",
          "\"Rejected due to clustered read position\"",
          "\"Rejected due to strand artifact\"",
          "\"Rejected due to too many mapq0 reads in poor_mapping_region\"",
          "\"Rejected due to low alternate_allele_mapq in poor_mapping_region\"",
          "\"Rejected due to panel_of_normals has the same variant\"",
          "\"Rejected due to triallelic site\"",
      };
      for (int i = 0; i < 12; ++i) vcfHeader.addLine("FILTER", kFailureNames[i], "Description", kDescriptions[i], nullptr);
      vcfHeader.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
      vcfHeader.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
      vcfHeader.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
      vcfHeader.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
      vcfHeader.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    }
    for (const char* id : {"AD", "GQ", "GT", "PL"}) vcfHeader.addStandardFormat(id);
    vcfHeader.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
    vcfHeader.addFormat("DP", "1", "Integer",
                        "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    vcfHeader.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
    vcfHeader.addFormat("SS", "1", "Integer",
                        "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,"
                        "4=post-transcriptional modification,5=unknown\"");
    vcfHeader.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    vcfHeader.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
    vcfHeader.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
    vcfHeader.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
    // Sample columns come in this order: tumor first, then the normal when one was named.
    vcfHeader.addSample(tumor_sample.c_str());
    if (!normal_sample.empty()) vcfHeader.addSample(normal_sample.c_str());
    vcfWriter->writeHeader(vcfHeader);
  }
  // Outputs from kStdCov on are wiggle tracks and get a track header. merge uses the same index
  // boundary to treat them as tracks, so they must stay last in the output enumeration.
  for (int i = kStdCov; i < kOutputCount; ++i)
    if (outputHandles[i]) std::fprintf(outputHandles[i], "track type=wiggle_0 name=SomaticCoverage\n");
}

// Returns a new Engine built from the walker context and a pointer back to this algorithm.
Algo::Engine* TNsnv::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

// A null result is ignored; otherwise the result is taken over and deleted on return. A fixedStep
// header is written for the first non-empty track, when a track does not resume where the previous
// one stopped, or always with verbose_wiggle_file. Example: the previous shard ended on chr1 with
// next position 1000. A shard starting at chr1:1000 continues the block, while one starting at
// 1200 gets start=1201 because the header is 1-based.
void TNsnv::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  bool trackHeader = false;
  if (!r->trackEmpty) {
    trackHeader = mergeFirst || r->trackStartContig != mergeTrackContig || r->trackStartPos != mergeTrackNextPos ||
                  verbose_wiggle_file;
    mergeFirst = false;
    mergeTrackContig = r->trackContig;
    mergeTrackNextPos = r->trackNextPos;
  }
  for (int i = 0; i < kOutputCount; ++i) {
    const std::string& temp = r->tempPaths[i];
    if (temp.empty()) continue;
    if (i == kVcf) {
      vcfWriter->mergeTempFile(r.get(), temp.c_str());
      removeTempFile(temp);
      continue;
    }
    FILE* out = outputHandles[i];
    const bool track = i >= kStdCov;
    // A shard with no track data discards its track temp files and leaves mergeFirst and the
    // resume point unchanged.
    if (track && r->trackEmpty) {
      removeTempFile(temp);
      continue;
    }
    if (track && trackHeader)
      std::fprintf(out, "fixedStep chrom=%s start=%d step=1\n", r->trackStartContig.c_str(), r->trackStartPos + 1);
    // Other text outputs, such as call stats, are copied byte for byte. On a write failure the
    // input is closed and the temp file is left in place.
    FILE* in = std::fopen(temp.c_str(), "r");
    if (!in)
      throw RuntimeError(ERROR_MESSAGE("%s: failed to open temp file %s: %s", name.c_str(), temp.c_str(),
                                       std::strerror(errno)));
    char buf[16384];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) {
      if (std::fwrite(buf, 1, n, out) != n) {
        std::fclose(in);
        throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", name.c_str(),
                                         outputPaths[i].c_str(), std::strerror(errno)));
      }
    }
    std::fclose(in);
    removeTempFile(temp);
  }
}

void TNsnv::finish() {
  // The VCF writer is closed and released first, then every opened text output is closed through
  // closeTextOutput.
  if (vcfWriter) {
    vcfWriter->close();
    vcfWriter.reset();
  }
  for (int i = 0; i < kOutputCount; ++i)
    if (outputHandles[i]) closeTextOutput(outputHandles[i], name, outputPaths[i]);
}

void TNsnv::report(RunSummary& summary) {
  // Reports only the size of the main VCF output, not of the side files.
  summary["output file size"].push_back(std::to_string(IOHandle::fileSize(outputPaths[kVcf].c_str())));
}

// Example of a refusal: parts covering chr2 and then chr1 fail on the second file. A part with no
// records passes the order check but is still copied.
void TNsnv::mergePartialOutputs(int32_t count, char** paths) {
  JoinOrder order;
  std::string firstContig, lastContig;
  int64_t firstPos = 0, lastPos = 0;
  // Every part is checked before anything is written, so a refused join
  // leaves no output behind.
  for (int32_t i = 0; i < count; ++i) {
    recordSpan(name, paths[i], firstContig, firstPos, lastContig, lastPos);
    if (!order.accept(firstContig, firstPos, lastContig, lastPos))
      throw RuntimeError(ERROR_MESSAGE("%s: partial file %s comes out of order (its first record %s:%lld lies "
                                       "before what the files ahead of it hold)",
                                       name.c_str(), paths[i], firstContig.c_str(), (long long)firstPos));
  }
  const std::string& output = outputPaths[kVcf];
  // Kind 0 appends each partial through VCFWriter; any other kind is joined as plain text.
  if (mergeKind == 0) {
    VCFWriter writer(name.c_str());
    writer.open(output.c_str());
    for (int32_t i = 0; i < count; ++i) writer.appendFile(paths[i]);
    writer.close();
    return;
  }
  FILE* out = openTextOutput(name, output);
  for (int32_t i = 0; i < count; ++i) {
    FILE* in = std::fopen(paths[i], "r");
    if (!in) {
      const int err = errno;
      std::fclose(out);
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s, %s", name.c_str(), paths[i], std::strerror(err)));
    }
    char* line = nullptr;
    size_t cap = 0;
    int64_t lineNo = 0;
    for (ssize_t n; (n = getline(&line, &cap, in)) > 0; ++lineNo)
      if (i == 0 || lineNo >= 2) std::fwrite(line, 1, size_t(n), out);
    std::free(line);
    std::fclose(in);
  }
  closeTextOutput(out, name, output);
}
