// Rivozidiza set-up without a calling run: every refused option with its
// message and exit status, the help listing, the parameters that the
// options and their derivations give (built in this process over the
// fixture reference and reads), the base likelihood table, the k-mer
// evidence and the genotype-count bound against direct computations, the
// histogram report and the region-trace selection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/hapbam/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/Rivozidiza.h"
#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/ReadCache.h"
#include "testutil.h"

namespace {

using namespace testutil::fixture;
using testutil::RunResult;

// Path of the driver binary built beside the tests. The refused-option and help cases run it as a
// child process so that its exit status and standard error can be checked.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver_test";

// Global options for one sample: the fixture reference and the first sample's reads. They are used
// whenever a case leaves its global list null.
std::vector<std::string> oneSample() { return {"-r", kRef, "-i", kSample1}; }

// The "Error: " line of a refused run, without its prefix.
std::string errorLine(const std::string& err) {
  // Takes the first line that begins with "Error: " and drops those 7 characters. A run with no
  // such line yields the empty string, which no expected message equals, since each starts with
  // "Rivozidiza: ".
  for (const std::string& l : testutil::lines(err))
    if (l.rfind("Error: ", 0) == 0) return l.substr(7);
  return "";
}

// Each refused option stops the run while it is set up, with status 1, the
// message naming the option and its value, and nothing under the output
// folder.
TEST(RivozidizaOptions, RefusedOptions) {
  // One output folder is shared by all cases and must stay empty, so a case that wrote a file
  // would also fail the emptiness check of every later case.
  testutil::TempDir dir;
  const std::vector<std::string> none;
  const std::vector<std::string> refOnly{"-r", kRef};
  const std::vector<std::string> readsOnly{"-i", kSample1};
  // Two samples, needed only by the GVCF single-sample case.
  const std::vector<std::string> both{"-r", kRef, "-i", kSample1, "-i", kSample2};
  const struct {
    std::vector<std::string> options;
    std::string message;
    const std::vector<std::string>* global = nullptr;  // null: one sample with the reference
    bool prefix = false;                                // the message goes on with machine-dependent text
  } cases[] = {
      {{"--emit_mode", "gvcfs"}, "unknown emit mode gvcfs"},
      {{"--genotype_model", "exact"}, "unknown genotype model exact"},
      {{"--min_base_qual", "256"}, "invalid min_base_qual 256"},
      {{"--min_base_qual", "abc"}, "invalid min_base_qual abc"},
      {{"--min_map_qual", "-1"}, "invalid min_map_qual -1"},
      {{"--fg_min_base_qual", "300"}, "invalid fg_min_base_qual 300"},
      {{"--max_alt_alleles", "-1"}, "invalid max_alt_alleles -1"},
      {{"--gq_bands", "60-10"}, "invalid GQ bands 60-10"},
      {{"--pcr_indel_model", "medium"}, "invalid PCR indel model medium"},
      {{"--ploidy", "0"}, "invalid ploidy 0"},
      {{"--ploidy", "2x"}, "invalid ploidy 2x"},
      {{"--ploidy", "2147483647"}, "ploidy 2147483647 is too large: its base likelihood table ", nullptr, true},
      // k-mer sizes: malformed lists, then sizes the assembly cannot use.
      {{"--kmer_sizes", "10,x"}, "kmer size list 10,x"},
      {{"--kmer_sizes", "+25;"}, "kmer size list 25;"},
      {{"--kmer_sizes", "10,,25"}, "kmer size list 10,,25"},
      {{"--kmer_sizes", ""}, "kmer size list "},
      {{"--kmer_sizes", "+"}, "kmer size list "},
      {{"--kmer_sizes", "99999999999"}, "kmer size list 99999999999"},
      {{"--kmer_sizes", "0"}, "invalid kmer_sizes 0"},
      {{"--kmer_sizes", "+-5"}, "invalid kmer_sizes +-5"},
      {{"--kmer_sizes", "80"}, "invalid kmer_sizes 80"},
      {{"--kmer_sizes", "0x50,100"}, "invalid kmer_sizes 0x50,100"},
      {{"--kmer_missing_rate", "0"}, "invalid kmer_missing_rate 0"},
      {{"--kmer_missing_rate", "1"}, "invalid kmer_missing_rate 1"},
      {{"--kmer_missing_rate", "-0.5"}, "invalid kmer_missing_rate -0.5"},
      {{"--kmer_missing_rate", "nan"}, "invalid kmer_missing_rate nan"},
      {{"--max_region_size", "0"}, "invalid max_region_size 0"},
      {{"--max_region_size", "-300"}, "invalid max_region_size -300"},
      {{"--max_region_size", "3x"}, "invalid max_region_size 3x"},
      {{"--resample_read_len", "0"}, "invalid resample_read_len 0"},
      // Numbers that atoi or atof would have read as 0.
      {{"--prune_factor", "abc"}, "invalid prune_factor abc"},
      {{"--phmm_chunk_size", "3x"}, "invalid phmm_chunk_size 3x"},
      {{"--region_extension", ""}, "invalid region_extension "},
      {{"--assemble_mode", "1.5"}, "invalid assemble_mode 1.5"},
      {{"--phasing", "on"}, "invalid phasing on"},
      {{"--fg_extend_softclip", "yes"}, "invalid fg_extend_softclip yes"},
      {{"--call_conf", "abc"}, "invalid call_conf abc"},
      {{"--fg_min_snp_ratio", "0.1x"}, "invalid fg_min_snp_ratio 0.1x"},
      {{"--snp_heterozygosity", "nan"}, "invalid snp_heterozygosity nan"},
      // Heterozygosities the chromosome count cannot carry.
      {{"--snp_heterozygosity", "0.8"}, "Invalid sum of priors"},
      {{"--ploidy", "8", "--indel_heterozygosity", "0.4"}, "Invalid sum of priors"},
      // Pair-HMM settings.
      {{"--phmm_param", "a=1,b"}, "invalid phmm_param format a=1,b"},
      {{"--phmm_param", "a="}, "invalid phmm_param format a="},
      {{"--phmm_param", "log10MismapRate=nan"}, "invalid phmm_param format log10MismapRate=nan"},
      {{"--phmm_param", "insQualCap=40", "--phmm_param", "delQualCap=300"},
       "invalid phmm_param settings insQualCap=40,delQualCap=300"},
      // Modes, samples, annotations and arguments.
      {{"--emit_mode", "gvcf", "--ploidy", "1", "--phasing", "1"}, "phasing is only support for diploid samples"},
      {{"--emit_mode", "GVCF", "--given", "calls.vcf.gz"}, "cannot specify a given vcf in gvcf emit mode"},
      {{"--emit_mode", "gvcf"}, "Only a single sample is allowed in GVCF emit mode", &both},
      {{"--sample", "sample1,sample1"}, "invalid sample list"},
      {{"--sample", "nobody"}, "invalid sample list"},
      {{"--annotation", "NoSuchKey"}, "unknown annotations"},
      {{"--bogus"}, "unknown option"},
      {{"second.vcf"}, "extra argument after output"},
      {{"--merge", "part.vcf.gz"}, "--merge must not have input reference or bam files"},
      {{"--merge"}, "no partial files for merge", &none},
      {{}, "Missing reference and bam input", &none},
      {{}, "Missing bam input", &refOnly},
      {{}, "Missing reference", &readsOnly},
  };
  // Each case starts the driver afresh, so one refusal cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A copy, so the output path can be inserted without touching the case table.
    std::vector<std::string> algo = c.options;
    // The output comes first for the extra-argument and merge cases.
    if (!algo.empty() && (algo.back() == "second.vcf" || algo.back() == "part.vcf.gz"))
      algo.insert(algo.end() - 1, dir / "out.vcf.gz");
    else
      algo.push_back(dir / "out.vcf.gz");
    // The case's own global list is used when given (none, reference only, reads only, two
    // samples), otherwise oneSample().
    RunResult r = testutil::runAlgo(kDriver, c.global ? *c.global : oneSample(), "Rivozidiza", algo);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string want = "Rivozidiza: " + c.message, got = errorLine(r.err);
    // With prefix set, only the first want.size() characters are compared; for the huge ploidy the
    // message goes on with a size that depends on the machine.
    EXPECT_EQ(c.prefix ? got.substr(0, want.size()) : got, want) << r.err;
    // The refusal must come before anything is written under the output folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "left behind in " << dir.path();
  }
}

// The help lists the documented options in table order and hides the rest.
TEST(RivozidizaOptions, HelpListsTheVisibleOptions) {
  // Help is written to standard error, with status 0.
  RunResult r = testutil::run({kDriver, "--help", "algo", "Rivozidiza"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind at position 0 returning 0 is a starts-with test: the usage block must open the output.
  EXPECT_EQ(r.err.rfind("Usage for Rivozidiza:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                        "         --algo Rivozidiza [algo_options] output.vcf[.gz]\n\nOptions for Rivozidiza:\n",
                        0),
            0u)
      << r.err;
  // The expected order of the listed long options; hidden ones such as --kmer_sizes or --merge
  // must not appear.
  const std::vector<std::string> visible{"--annotation", "--dbsnp", "--call_conf", "--emit_conf",
                                         "--emit_mode", "--genotype_model", "--given", "--gq_bands",
                                         "--min_base_qual", "--pcr_indel_model", "--phasing", "--ploidy",
                                         "--prune_factor", "--trim_soft_clip"};
  std::vector<std::string> listed;
  const std::string options = r.err.substr(r.err.find("Options for Rivozidiza:\n"));
  for (const std::string& l : testutil::lines(options)) {
    const size_t dash = l.find("--");
    // Option lines start with two spaces and have "--" within their first 11 characters, e.g. "
    // -d, --dbsnp" has it at 6. Wrapped description lines are indented further or carry no "--",
    // and are skipped.
    if (l.rfind("  ", 0) != 0 || dash == std::string::npos || dash > 10) continue;
    // The name runs from "--" to the next space; when there is no space, substr takes the rest of
    // the line.
    listed.push_back(l.substr(dash, l.find(' ', dash) - dash));
  }
  EXPECT_EQ(listed, visible);
  EXPECT_NE(r.err.find("  -d, --dbsnp"), std::string::npos);
  EXPECT_NE(r.err.find("--emit_mode       Emit mode: variant, confident, all or gvcf\n"
                       "                        (default: variant)\n"),
            std::string::npos)
      << r.err;
}

// ---------------------------------------------------------------------------
// Construction in this process over the fixture reference and one sample.

class Inputs {
 public:
  // Member order matters: fasta is declared before bam, so it exists when openAlignmentFile gets
  // its address. dir comes first, so it is destroyed last.
  Inputs() : fasta(kRef.c_str()), bam(openAlignmentFile(kSample1.c_str(), &fasta, true)) {
    // The cache keeps a raw pointer to the BAM handle; cache is declared after bam and so is
    // destroyed before it.
    cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam.get()});
    ctx.reference = &fasta;
    ctx.reads = cache.get();
    // Fixed text that the segment command line and the haplotype BAM's CL field are expected to
    // begin with.
    ctx.commandLine = "driver -r ref.fa -i sample1.bam";
  }

  // Builds a Rivozidiza from option words as a command line would: the program name first, then
  // the options, then the output path as the only positional argument.
  std::unique_ptr<Rivozidiza> build(std::vector<std::string> words) {
    words.insert(words.begin(), "Rivozidiza");
    words.push_back(dir / "out.vcf.gz");
    std::vector<char*> argv;
    // argv points into the strings of words, which outlive the constructor call below.
    for (std::string& w : words) argv.push_back(w.data());
    // A null entry ends argv as in main; the count passed excludes it.
    argv.push_back(nullptr);
    // getopt keeps its position in the global optind. Resetting it to 1 makes each construction
    // parse from its first option instead of from where the last parse stopped.
    optind = 1;
    return std::make_unique<Rivozidiza>(ctx, int32_t(words.size()), argv.data());
  }

  testutil::TempDir dir;
  FAHandle fasta;
  std::unique_ptr<BAMHandle> bam;
  std::unique_ptr<ReadCache> cache;
  // Refers to fasta and cache through pointers set in the constructor; it is destroyed first.
  AlgoContext ctx;
};

TEST(RivozidizaOptions, DefaultsAndDerivedValues) {
  Inputs in;
  // No options, so every value below is a default or is derived from defaults.
  std::unique_ptr<Rivozidiza> a = in.build({});
  const Rivozidiza::Param& p = a->param;
  EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25}));
  // The largest alternative-allele count A for ploidy 2 whose genotype count C(A + 2, 2) stays
  // within a million; MaxAltAllelesFromTheGenotypeCount traces it.
  EXPECT_EQ(p.max_alt_alleles, 1412);
  EXPECT_EQ(p.phasing, 0);  // variant mode never phases
  // --trim_soft_clip raises this to 3, as OptionsReachTheParameters shows.
  EXPECT_EQ(p.clipFlags, 2);
  EXPECT_EQ(p.min_base_qual, 10);
  EXPECT_EQ(p.assembleMinBaseQual, 10);
  EXPECT_EQ(a->callConf, 30);
  EXPECT_EQ(a->emitConf, 30);
  EXPECT_EQ(a->infoAnnotations.count("MQ0"), 0u);
  EXPECT_EQ(a->infoAnnotations.count("QD"), 1u);
  ASSERT_TRUE(a->pairHmm);
  ASSERT_TRUE(a->table);
  EXPECT_EQ(a->table->ploidy(), 2);
  EXPECT_FALSE(a->hapBam);
  // 0.5 / ploidy: 0.25 for two copies, and 0.5 / 3 for the three copies below.
  EXPECT_DOUBLE_EQ(p.kmerEvidence.alleleFraction, 0.25);
  // The same threshold the k-mer evidence derivation gives for a missing rate of 1e-9.
  EXPECT_NEAR(p.kmerEvidence.zThreshold, 6.0, 1e-9);
  // The context's command line, then "--algo Rivozidiza", then the options (none here) and the
  // output path.
  EXPECT_EQ(a->segmentCommandLine, "driver -r ref.fa -i sample1.bam --algo Rivozidiza " + (in.dir / "out.vcf.gz"));
}

TEST(RivozidizaOptions, OptionsReachTheParameters) {
  Inputs in;
  const struct {
    std::vector<std::string> options;
    std::vector<int32_t> kmers;
  } kmerCases[] = {
      {{"--kmer_sizes", "+31"}, {10, 25, 31}},
      {{"--kmer_sizes", "31"}, {31}},
      {{"--kmer_sizes", "0x10"}, {16}},
      {{"--kmer_sizes", "010,+0x20"}, {8, 32}},
      {{"--kmer_sizes", "90", "--kmer_sizes", "+79"}, {90, 79}},
  };
  // "+31" appends to the default {10, 25} and a plain list replaces it. Numbers are read in C base
  // notation (0x10 is 16, 010 is 8, 0x20 is 32). A second --kmer_sizes works on the list the first
  // one left.
  for (const auto& c : kmerCases) {
    SCOPED_TRACE(c.options.back());
    // A fresh object per case, so each list starts from the defaults.
    EXPECT_EQ(in.build(c.options)->param.kmer_sizes, c.kmers);
  }

  // A negative region extension and the Hostile PCR model are both accepted; all options are
  // checked in one construction.
  std::unique_ptr<Rivozidiza> a =
      in.build({"--min_base_qual", "20", "--trim_soft_clip", "--ploidy", "3", "--max_alt_alleles", "6",
                "--region_extension", "-50", "--fg_extend_softclip", "1", "--clean_nocall_base", "7",
                "--fg_min_snp_ratio", "0.05", "--pcr_indel_model", "Hostile", "--annotation", "MQ0"});
  const Rivozidiza::Param& p = a->param;
  EXPECT_EQ(p.min_base_qual, 20);
  EXPECT_EQ(p.assembleMinBaseQual, 20);
  EXPECT_EQ(p.clipFlags, 3);
  EXPECT_EQ(p.ploidy, 3);
  EXPECT_EQ(p.max_alt_alleles, 6);
  EXPECT_EQ(p.region_extension, -50);  // a narrower read window is legal
  EXPECT_TRUE(p.featureGraph.extendSoftclip);
  EXPECT_TRUE(p.clean_nocall_base);
  EXPECT_DOUBLE_EQ(p.featureGraph.minSnpRatio, 0.05);
  // The Hostile model is stored as 1.
  EXPECT_EQ(p.pcr_indel_model, 1);
  EXPECT_EQ(a->infoAnnotations.count("MQ0"), 1u);
  EXPECT_EQ(a->table->ploidy(), 3);
  // 0.5 / 3, about 0.1667, following the ploidy of 3.
  EXPECT_DOUBLE_EQ(p.kmerEvidence.alleleFraction, 0.5 / 3);
}

TEST(RivozidizaOptions, GvcfModeAndPhasing) {
  Inputs in;
  const struct {
    std::vector<std::string> options;
    int32_t phasing;
    bool phaseKeys;
  } cases[] = {
      {{"--emit_mode", "GVCF", "--call_conf", "50", "--emit_conf", "10"}, -1, true},
      {{"--emit_mode", "gvcf", "--phasing", "1"}, 1, true},
      {{"--emit_mode", "gvcf", "--phasing", "0"}, 0, false},
      {{"--emit_mode", "gvcf", "--ploidy", "1"}, 0, false},
      {{"--emit_mode", "gvcf", "--ploidy", "3", "--phasing", "-1"}, 0, false},
      {{"--emit_mode", "gvcf", "--ploidy", "4", "--annotation", "PID"}, 0, false},
  };
  // In GVCF mode the test expects phasing -1 for two copies by default. Any other ploidy, or
  // phasing 0, gives 0 and drops PID and PGT, even when PID is asked for.
  for (const auto& c : cases) {
    // The options joined with a space after each, for the failure trace.
    std::string label;
    for (const std::string& o : c.options) label += o + " ";
    SCOPED_TRACE(label);
    std::unique_ptr<Rivozidiza> a = in.build(c.options);
    EXPECT_EQ(a->emitMode, VariantCallAlgo::kEmitGvcf);
    EXPECT_EQ(a->param.phasing, c.phasing);
    // GVCF mode sets both confidences to 0 whatever was asked, as the first case's 50 and 10 show.
    EXPECT_EQ(a->callConf, 0);
    EXPECT_EQ(a->emitConf, 0);
    // The site-level INFO keys are dropped in GVCF mode.
    for (const char* key : {"AC", "AF", "AN", "QD"}) EXPECT_EQ(a->infoAnnotations.count(key), 0u) << key;
    for (const char* key : {"PID", "PGT"}) EXPECT_EQ(a->formatAnnotations.count(key), c.phaseKeys ? 1u : 0u) << key;
  }
  // Outside gvcf mode phasing is off whatever was asked.
  std::unique_ptr<Rivozidiza> a = in.build({"--phasing", "1", "--annotation", "PID"});
  // Phasing stays 0, and the PID key that was asked for is dropped.
  EXPECT_EQ(a->param.phasing, 0);
  EXPECT_EQ(a->formatAnnotations.count("PID"), 0u);
}

// The haplotype BAM gets one program line for this segment, chained to the
// input's last program (bwa, the only one of the fixture).
TEST(RivozidizaOptions, HaplotypeBamProgramLine) {
  Inputs in;
  const std::string bam = in.dir / "haps.bam";
  std::unique_ptr<Rivozidiza> a = in.build({"--bam_output", bam});
  ASSERT_TRUE(a->hapBam);
  EXPECT_EQ(a->bamOutput, bam);
  // The header text is built from its stored length rather than read up to a terminator.
  const std::string text(a->hapBam->header->text, a->hapBam->header->l_text);
  std::vector<std::string> ours;
  // Only this segment's program line carries the searched ID prefix; the input's own @PG lines are
  // left out.
  for (const std::string& l : testutil::lines(text))
    if (l.find("\tID:varqolin-Rivozidiza") != std::string::npos) ours.push_back(l);
  ASSERT_EQ(ours.size(), 1u) << text;
  EXPECT_EQ(ours[0].rfind("@PG\t", 0), 0u);
  // CL holds the context's command line, then the algorithm, its options in order and the output
  // path.
  EXPECT_NE(ours[0].find("\tCL:driver -r ref.fa -i sample1.bam --algo Rivozidiza --bam_output " + bam + " " +
                         (in.dir / "out.vcf.gz")),
            std::string::npos)
      << ours[0];
  // PP names the previous program, the fixture's bwa.
  EXPECT_NE(ours[0].find("\tPP:bwa"), std::string::npos) << ours[0];
}

// dbgloc is read by every construction and replaces the selection.
TEST(RivozidizaOptions, DbglocIsReadAtConstruction) {
  Inputs in;
  // Two locations, the second a whole contig, with trace level 6 after the #.
  ASSERT_EQ(setenv("dbgloc", "chr1:1001-2000,chr2#6", 1), 0);
  in.build({});
  // Two constructions still give two locations: reading the variable replaces the selection
  // instead of adding to it.
  in.build({});
  EXPECT_EQ(rivozidizaDebug().locations.size(), 2u);
  EXPECT_EQ(rivozidizaDebug().level, 6);
  // chr1:1001-2000 is the 0-based window [1000, 2000), which holds 1500-1600, so match returns
  // level 6.
  EXPECT_EQ(rivozidizaDebug().match("chr1", 1500, 1600), 6);
  // The selection is process-wide, so the variable is removed and one more construction clears the
  // selection.
  ASSERT_EQ(unsetenv("dbgloc"), 0);
  in.build({});
  EXPECT_TRUE(rivozidizaDebug().locations.empty());
  EXPECT_EQ(rivozidizaDebug().match("chr1", 1500, 1600), 0);
}

// ---------------------------------------------------------------------------
// Merge mode: no inputs, the merge job bound, nothing else built.

std::unique_ptr<Rivozidiza> mergeOnly(const AlgoContext& ctx, const testutil::TempDir& dir,
                                      std::vector<std::string> extra) {
  // Like Inputs::build but without reference or reads: the extra options, then the output, then
  // one partial file as a second positional argument.
  std::vector<std::string> words{"Rivozidiza"};
  words.insert(words.end(), extra.begin(), extra.end());
  words.push_back(dir / "out.vcf.gz");
  words.push_back(dir / "part.vcf.gz");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Resets getopt for the same reason as Inputs::build.
  optind = 1;
  return std::make_unique<Rivozidiza>(ctx, int32_t(words.size()), argv.data());
}

TEST(RivozidizaOptions, MergeModeBuildsNoPairHmm) {
  testutil::TempDir dir;
  AlgoContext ctx;
  // Merge runs without traversal, and the context has no reference or reads.
  ctx.mode = kModeNonTraversal;
  std::unique_ptr<Rivozidiza> a = mergeOnly(ctx, dir, {"--merge", "--kmer_sizes", "+31"});
  EXPECT_TRUE(a->mergeJob);
  EXPECT_FALSE(a->pairHmm);
  EXPECT_FALSE(a->table);
  EXPECT_FALSE(a->hapBam);
  // k-mer sizes are still parsed in merge mode, with "+31" appended to the defaults.
  EXPECT_EQ(a->param.kmer_sizes, (std::vector<int32_t>{10, 25, 31}));
}

// Results' histograms are summed bucket by bucket only with the metric
// option, and finish prints them; a result whose inner part was never
// merged still frees it.
TEST(RivozidizaOptions, ResultsAndHistogramReport) {
  testutil::TempDir dir;
  AlgoContext ctx;
  ctx.mode = kModeNonTraversal;
  const Shard shard{};
  // Each result fills a few buckets of each histogram, times its scale. Scales 1 and 10 sum to 33
  // and 22 in org_hcnt, and to 11, 55 and 44 in the other three.
  auto result = [](int64_t scale) {
    auto* r = new Rivozidiza::Result;
    r->histograms.org_hcnt[0] = 3 * scale;
    r->histograms.org_hcnt[128] = 2 * scale;
    r->histograms.unmatched_read_ratio[100] = scale;
    r->histograms.hcnt[7] = 5 * scale;
    r->histograms.poor_read_ratio[50] = 4 * scale;
    return r;
  };

  // Without --output_assemble_metric, merge adds no histograms and finish prints nothing.
  std::unique_ptr<Rivozidiza> quiet = mergeOnly(ctx, dir, {"--merge"});
  quiet->merge(shard, result(1));
  // merge accepts a null result.
  quiet->merge(shard, nullptr);
  testing::internal::CaptureStdout();
  quiet->finish();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Bucket 0 stays 0 although the merged result had 3 there.
  EXPECT_EQ(quiet->histograms.org_hcnt[0], 0);

  std::unique_ptr<Rivozidiza> a = mergeOnly(ctx, dir, {"--merge", "--output_assemble_metric"});
  a->merge(shard, result(1));
  a->merge(shard, result(10));
  a->merge(shard, nullptr);
  testing::internal::CaptureStdout();
  a->finish();
  const std::string printed = testing::internal::GetCapturedStdout();

  // The expected report, one bucket list at a time.
  auto block = [](const std::string& name, size_t buckets, const std::map<size_t, long>& counts) {
    std::string s = name + " : \n";
    long total = 0;
    for (size_t i = 0; i < buckets; ++i) {
      const long v = counts.count(i) ? counts.at(i) : 0;
      s += std::to_string(v) + "\t";
      total += v;
    }
    return s + "\ntot_cnt=" + std::to_string(total) + "\n";
  };
  // org_hcnt and hcnt have 129 buckets (0 to 128) and the two ratio histograms have 101 (0 to
  // 100). For example, hist_org_hcnt totals 33 + 22 = 55.
  const std::string expected = block("hist_org_hcnt", 129, {{0, 33}, {128, 22}}) +
                               block("hist_unmatched_read_ratio", 101, {{100, 11}}) +
                               block("hist_hcnt", 129, {{7, 55}}) + block("hist_poor_read_ratio", 101, {{50, 44}});
  EXPECT_EQ(printed, expected);
  // Empty histograms print each bucket as 0, with tot_cnt=0.
  EXPECT_EQ(formatAssemblyHistograms(Rivozidiza::Histograms{}),
            block("hist_org_hcnt", 129, {}) + block("hist_unmatched_read_ratio", 101, {}) +
                block("hist_hcnt", 129, {}) + block("hist_poor_read_ratio", 101, {}));

  // Destroyed with its inner result unmerged: freed, not leaked (checked by
  // the sanitizer builds).
  auto* orphan = new Rivozidiza::Result;
  // The outer result owns its inner one, so deleting orphan must free it as well.
  orphan->inner = new VariantCallAlgo::Result;
  delete orphan;
}

// ---------------------------------------------------------------------------
// Derivations against direct computations.

TEST(RivozidizaOptions, MaxAltAllelesFromTheGenotypeCount) {
  // C(A + P, P) in exact integers: the last A with at most a million.
  auto oracle = [](int64_t ploidy) {
    // Counts C(a + P, P) for a = 2, 3, ... After step k, c is C(a + k, k), so c * (a + k) divides
    // by k exactly.
    for (int64_t a = 2;; ++a) {
      unsigned __int128 c = 1;
      // Multiplying stops once past a million, which keeps the 128-bit product small.
      for (int64_t k = 1; k <= ploidy && c <= 1000000; ++k) c = c * (unsigned __int128)(a + k) / k;
      // The first a whose count passes a million makes a - 1 the answer. For ploidy 2, C(1414, 2)
      // = 998991 fits and C(1415, 2) = 1000405 does not, giving 1412.
      if (c > 1000000) return a - 1;
    }
  };
  EXPECT_EQ(deriveMaxAltAlleles(2), 1412);
  for (int32_t ploidy : {1, 2, 3, 4, 6, 10, 100, 2000}) {
    SCOPED_TRACE(ploidy);
    EXPECT_EQ(deriveMaxAltAlleles(ploidy), oracle(ploidy));
  }
}

TEST(RivozidizaOptions, BaseLikelihoodTable) {
  // log10 of ((P - j)(1 - e) + j e') / P summed exactly in linear space.
  auto entry = [](int ploidy, int j, double e, double wrongShare) {
    // Quality q gives error e = 10^(-q/10). A wrong base takes wrongShare of e: a third for
    // quality rows, all of it for row 256.
    const double good = 1 - e, bad = e * wrongShare;
    // For q 0, e is 1 and good is 0, so entry j = 0 is log10(0), negative infinity, which is
    // compared exactly below.
    return std::log10(((ploidy - j) * good + j * bad) / ploidy);
  };
  for (int ploidy : {1, 2, 3}) {
    SCOPED_TRACE(ploidy);
    const BaseLikelihoodTable table(ploidy);
    EXPECT_EQ(table.ploidy(), ploidy);
    auto check = [&](const double* row, int p, double e, double share) {
      for (int j = 0; j <= p; ++j) {
        const double want = entry(p, j, e, share);
        if (std::isinf(want)) {
          EXPECT_EQ(row[j], want) << j;
          continue;
        }
        // Both ends are exact; inner entries come from the approximate
        // log-sum, within 1e-4.
        EXPECT_NEAR(row[j], want, j == 0 || j == p ? 1e-12 : 1.01e-4) << "entry " << j << " e " << e;
      }
    };
    // Rows 0 to 255 are indexed by Phred quality.
    for (int q = 0; q < 256; ++q) {
      const double e = std::pow(10.0, -q / 10.0);
      check(table.row(q), ploidy, e, 1.0 / 3);
      // Pileup rows: the same rows for two or more copies, diploid rows
      // for a haploid table.
      if (ploidy >= 2) EXPECT_EQ(table.row(257 + q), table.row(q));
      else check(table.row(257 + q), 2, e, 1.0 / 3);
    }
    // Row 256 uses e = 10^-4.5 with the whole error as the wrong share, so its last entry is
    // exactly log10(e) = -4.5.
    check(table.row(256), ploidy, std::pow(10.0, -4.5), 1.0);
    EXPECT_EQ(table.row(256)[ploidy], -4.5);
  }
}

// P(X < f) for X ~ Binomial(d, p), in long double by the recurrence of the
// probability mass.
long double binomialBelow(int d, int f, long double p) {
  // term starts at P(X = 0) = (1 - p)^d, and each step turns P(X = k) into P(X = k + 1).
  long double term = std::pow(1.0L - p, d), sum = 0;
  // At least one term is summed, so a bound of 0 gives the same P(X = 0) as a bound of 1.
  for (int k = 0; k < std::max(f, 1) && k <= d; ++k) {
    sum += term;
    term = term * (d - k) / (k + 1) * p / (1.0L - p);
  }
  return sum;
}

TEST(RivozidizaOptions, KmerEvidence) {
  const struct {
    int32_t kmer;
    int32_t prune;
    double fraction;
    double rate;
    double z;  // the first of 3.0, 3.2, ... past the standard normal quantile of 1 - rate
  } cases[] = {
      {10, 2, 0.25, 1e-9, 6.0},  // quantile 5.998
      {25, 2, 0.5, 1e-9, 6.0},
      {10, 1, 0.25, 1e-9, 6.0},
      {10, 0, 0.25, 1e-9, 6.0},
      {31, 4, 0.5 / 3, 1e-6, 4.8},  // quantile 4.753
      {40, 3, 0.5, 1e-4, 3.8},      // quantile 3.719
      {10, 2, 0.25, 0.01, 3.0},     // quantile 2.326
      {15, 5, 0.125, 1e-12, 7.2},   // quantile 7.034
      {10, 2, 0.25, 1e-20, 9.4},    // quantile 9.262, beyond where Phi rounds to 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kmer) + " " + std::to_string(c.prune) + " " + std::to_string(c.rate));
    KmerEvidenceParam param;
    // The last argument is 80; with a k-mer of 80 the call throws below.
    deriveKmerEvidenceParam(c.kmer, c.prune, param, c.fraction, c.rate, 80.0);
    EXPECT_DOUBLE_EQ(param.alleleFraction, c.fraction);
    EXPECT_DOUBLE_EQ(param.kmerMissingRate, c.rate);
    EXPECT_DOUBLE_EQ(param.log10KmerMissingRate, std::log10(c.rate));
    EXPECT_NEAR(param.zThreshold, c.z, 1e-9);
    // The success chance the test assumes per read: the allele fraction times (80 - k) / 80. For k
    // 10 and fraction 0.25 this is 0.25 × 70 / 80 = 0.21875.
    const long double p = (long double)c.fraction * (80 - c.kmer) / 80;
    int depth = 10;
    while (!(binomialBelow(depth, c.prune, p) < c.rate)) depth += 5;
    // The cases keep the oracle's tail clear of the rate at the answer and
    // one step before, so that the log-sum table's rounding cannot decide.
    const double log10Rate = std::log10(c.rate);
    EXPECT_LT(std::log10((double)binomialBelow(depth, c.prune, p)), log10Rate - 1e-3);
    if (depth > 10) {
      EXPECT_GT(std::log10((double)binomialBelow(depth - 5, c.prune, p)), log10Rate + 1e-3);
    }
    EXPECT_EQ(param.minDepth, depth);
  }
  KmerEvidenceParam param;
  // A k-mer size of 80 and a missing rate of 1 are both refused with InvalidArgument.
  EXPECT_THROW(deriveKmerEvidenceParam(80, 2, param, 0.25, 1e-9, 80.0), InvalidArgument);
  EXPECT_THROW(deriveKmerEvidenceParam(10, 2, param, 0.25, 1.0, 80.0), InvalidArgument);
}

// ---------------------------------------------------------------------------
// Option texts and trace selection.

TEST(RivozidizaOptions, PhmmParamAndKmerSizeTexts) {
  const struct {
    const char* text;
    bool ok;
    std::map<std::string, double> params;
  } phmm[] = {
      {"a=1,b=2", true, {{"a", 1}, {"b", 2}}},
      {"a=1,a=-3.5e2", true, {{"a", -350}}},
      {"a=1,b", false, {}},
      {"a=", false, {}},
      {"=1", true, {{"", 1}}},
      {"a=1x", false, {}},
      {"a=1,", false, {}},
      {"a=inf", false, {}},
      {"a=nan", false, {}},
  };
  // "=1" is accepted with an empty key, and a repeated key keeps its last value (-3.5e2 is -350).
  // A trailing comma, trailing text, inf or nan rejects the whole text.
  for (const auto& c : phmm) {
    SCOPED_TRACE(c.text);
    std::map<std::string, double> params;
    // The map is compared only when parsing succeeds; after a failure its content is not checked.
    EXPECT_EQ(parsePhmmParamText(c.text, params), c.ok);
    if (c.ok) {
      EXPECT_EQ(params, c.params);
    }
  }
  const struct {
    const char* text;
    bool ok;
    std::vector<int32_t> sizes;  // from {10, 25}
  } kmers[] = {
      {"+31", true, {10, 25, 31}}, {"31", true, {31}},         {"0x10", true, {16}},   {"017,9", true, {15, 9}},
      {"+", false, {}},            {"", false, {}},            {"31,", false, {}},     {"31 ", false, {}},
      {"3a", false, {}},           {"-4", true, {-4}},
  };
  // Each case starts from {10, 25}, so "+" lists append. 017 is octal 15, and "-4" passes the
  // parser although the option itself refuses such sizes.
  for (const auto& c : kmers) {
    SCOPED_TRACE(c.text);
    std::vector<int32_t> sizes{10, 25};
    EXPECT_EQ(parseKmerSizes(c.text, sizes), c.ok);
    if (c.ok) {
      EXPECT_EQ(sizes, c.sizes);
    }
  }
}

TEST(RivozidizaOptions, TraceSelection) {
  const struct {
    const char* text;
    size_t locations;
    int32_t level;
    std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> windows;  // contig, start, end
    std::vector<int32_t> matches;
  } cases[] = {
      // 1-based text, 0-based half-open windows: chr1:101-200 is [100, 200).
      {"chr1:101-200,chr2#4",
       2,
       4,
       {{"chr1", {150, 160}}, {"chr1", {200, 300}}, {"chr1", {0, 101}}, {"chr1", {0, 100}}, {"chr2", {5, 6}},
        {"chr3", {0, 1000}}},
       {4, 0, 4, 0, 4, 0}},
      {"*", 1, 1, {{"chr7", {0, 1}}, {"chrM", {10, 20}}}, {1, 1}},
      {"chr1:abc,chr1:0-5,chr2:11-20", 1, 1, {{"chr1", {0, 5}}, {"chr2", {10, 11}}}, {0, 1}},
      {"chr1#0", 1, 0, {{"chr1", {0, 5}}}, {0}},
      {"", 0, 1, {{"chr1", {0, 5}}}, {0}},
  };
  // One object serves all cases, so each parse must replace what the previous case left.
  RivozidizaDebug debug;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsing twice replaces: the selection is never doubled.
    debug.parse(c.text);
    debug.parse(c.text);
    // chr1:101-200 matches windows overlapping [100, 200): [0, 101) does, while [0, 100) and [200,
    // 300) do not. A bare contig matches all of it and "*" matches any contig. Malformed entries
    // and a start of 0 are dropped. "#0" makes even a match return 0, and an empty text keeps
    // level 1 with no locations.
    EXPECT_EQ(debug.locations.size(), c.locations);
    EXPECT_EQ(debug.level, c.level);
    for (size_t i = 0; i < c.windows.size(); ++i) {
      const auto& [contig, range] = c.windows[i];
      // match returns the level for a selected window and 0 for any other.
      EXPECT_EQ(debug.match(contig.c_str(), range.first, range.second), c.matches[i])
          << contig << ":" << range.first << "-" << range.second;
    }
  }
  // A null text clears the selection, as an unset dbgloc does.
  debug.parse(nullptr);
  EXPECT_TRUE(debug.locations.empty());
  EXPECT_EQ(debug.match("chr1", 0, 1), 0);
}

}  // namespace
