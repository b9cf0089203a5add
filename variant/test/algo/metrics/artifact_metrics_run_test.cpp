// SequenceArtifactMetricsAlgo run by the program: its five tables against
// picard CollectSequencingArtifactMetrics on every data set at several
// settings, artifacts planted at known rates in simulated reads (and the
// oxoG context picard CollectOxoGMetrics ranks worst), the same bytes at
// any thread count and step size, a reference that cannot be read, reads
// without qualities, and its construction messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/metrics_testutil.h"

namespace {

using metrics::kDriver;
using testutil::fixture::kRef;
using testutil::fixture::kSample1;
using testutil::fixture::kSample2;
using testutil::fixture::kTruth;
using testutil::quote;

const std::string kAlgo = "SequenceArtifactMetricsAlgo";

const std::vector<std::string> kSuffixes = {
    ".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics", ".bait_bias_detail_metrics",
    ".bait_bias_summary_metrics",  ".error_summary_metrics",       ".oxog_metrics",
};

// The tables picard writes too, with the columns that name a row.
struct PicardTable {
  std::string suffix;
  std::vector<std::string> keys;
};
const std::vector<PicardTable> kPicardTables = {
    {".pre_adapter_detail_metrics", {"SAMPLE_ALIAS", "LIBRARY", "REF_BASE", "ALT_BASE", "CONTEXT"}},
    {".pre_adapter_summary_metrics", {"SAMPLE_ALIAS", "LIBRARY", "REF_BASE", "ALT_BASE"}},
    {".bait_bias_detail_metrics", {"SAMPLE_ALIAS", "LIBRARY", "REF_BASE", "ALT_BASE", "CONTEXT"}},
    {".bait_bias_summary_metrics", {"SAMPLE_ALIAS", "LIBRARY", "REF_BASE", "ALT_BASE"}},
    {".error_summary_metrics", {"SUBSTITUTION"}},
};

// Our options and picard's for the same counting.
struct Setting {
  std::vector<std::string> ours;
  std::vector<std::string> picard;
};

const std::map<std::string, Setting> kSettings = {
    {"default", {{}, {}}},
    {"k2", {{"--context_size", "2"}, {"CONTEXT_SIZE=2"}}},
    {"k0+dbsnp", {{"--context_size", "0", "--dbsnp", kTruth}, {"CONTEXT_SIZE=0", "DB_SNP=" + kTruth}}},
    {"k1+dbsnp", {{"--dbsnp", kTruth}, {"DB_SNP=" + kTruth}}},
    {"k2+dbsnp", {{"--context_size", "2", "--dbsnp", kTruth}, {"CONTEXT_SIZE=2", "DB_SNP=" + kTruth}}},
    {"every read",
     {{"--include_unpaired", "true", "--include_duplicates", "true", "--include_non_pf_reads", "true"},
      {"INCLUDE_UNPAIRED=true", "INCLUDE_DUPLICATES=true", "INCLUDE_NON_PF_READS=true"}}},
    {"tandem, loose limits",
     {{"--tandem_reads", "true", "--max_insert_size", "0", "--min_insert_size", "10", "--min_map_qual", "0",
       "--min_base_qual", "30", "--context_size", "2"},
      {"TANDEM_READS=true", "MAXIMUM_INSERT_SIZE=0", "MINIMUM_INSERT_SIZE=10", "MINIMUM_MAPPING_QUALITY=0",
       "MINIMUM_QUALITY_SCORE=30", "CONTEXT_SIZE=2"}}},
};

std::string prefixOf(const std::string& dir, size_t setting) { return dir + "/art" + std::to_string(setting); }

// Every setting as one segment of a single run; outputs under `dir`.
testutil::RunResult runAll(const std::string& ref, const std::vector<std::string>& bams, const std::string& dir,
                           const std::vector<std::string>& settings, const std::vector<std::string>& global = {}) {
  std::vector<std::string> args{kDriver, "-r", ref};
  for (const std::string& b : bams) args.insert(args.end(), {"-i", b});
  args.insert(args.end(), global.begin(), global.end());
  for (size_t s = 0; s < settings.size(); ++s) {
    const Setting& setting = kSettings.at(settings[s]);
    args.insert(args.end(), {"--algo", kAlgo});
    args.insert(args.end(), setting.ours.begin(), setting.ours.end());
    args.push_back(prefixOf(dir, s));
  }
  return testutil::run(args);
}

// The reads as picard is to see them: several BAMs merged into one, and
// without the reads stored without qualities, on which picard fails
// (index out of bounds) where ours counts none of their bases
// (ReadsWithoutQualitiesCountNoBase).
std::string picardInput(const std::vector<std::string>& bams, const std::string& dir) {
  std::string inputs;
  for (const std::string& b : bams) inputs += " " + quote(b);
  const std::string bam = dir + "/picard_input.bam";
  testutil::quietTool("samtools merge -f --no-PG -o - " + inputs +
                      " | samtools view -h --no-PG - | awk '/^@/ || $11 != \"*\"'"
                      " | samtools view -b --no-PG -o " + quote(bam) + " -");
  return bam;
}

// picard at each setting, side by side; each writes under "picard<s>".
void runPicard(const std::string& ref, const std::vector<std::string>& bams, const std::string& dir,
               const std::vector<std::string>& settings) {
  const std::string bam = picardInput(bams, dir);
  testutil::TempDir refDir;
  const std::string picardRef = metrics::picardReference(ref, refDir);
  std::string command;
  for (size_t s = 0; s < settings.size(); ++s) {
    command += metrics::picardProgram() +
               " CollectSequencingArtifactMetrics VERBOSITY=ERROR QUIET=true VALIDATION_STRINGENCY=SILENT R=" +
               quote(picardRef) + " I=" + quote(bam) + " O=" + quote(dir + "/picard" + std::to_string(s));
    for (const std::string& a : kSettings.at(settings[s]).picard) command += " " + quote(a);
    command += " & ";
  }
  testutil::runTool(command + "wait");
}

void expectPicardAgrees(const metrics::DataSet& set, const std::vector<std::string>& settings,
                        const std::string& dir) {
  const testutil::RunResult r = runAll(set.ref, set.bams, dir, settings);
  ASSERT_EQ(r.status, 0) << set.name << "\n" << r.err;
  runPicard(set.ref, set.bams, dir, settings);
  for (size_t s = 0; s < settings.size(); ++s) {
    for (const PicardTable& t : kPicardTables) {
      SCOPED_TRACE(set.name + ", " + settings[s] + ": " + t.suffix);
      std::vector<std::string> options;
      for (const std::string& k : t.keys) options.insert(options.end(), {"--key", k});
      VQ_EXPECT_METRICS_AGREE(prefixOf(dir, s) + t.suffix, dir + "/picard" + std::to_string(s) + t.suffix, options);
    }
  }
}

// The settings each data set runs at: the read selections over the
// metrics fixture, which holds reads of every kind the options select; the
// known sites (on the fixtures' reference) at context sizes 0 to 2 over
// sample1; context size 2 or the defaults short_chr1.
std::vector<std::string> settingsFor(const std::string& set) {
  if (set == "mixed") return {"k1+dbsnp", "every read", "tandem, loose limits"};
  if (set == "sample1") return {"k0+dbsnp", "default", "k2+dbsnp"};
  if (set == "sample2" || set == "freebayes-tiny") return {"k2"};
  return {"default"};
}

TEST(SequenceArtifactRun, AgreesWithPicardOnEveryDataSet) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  testutil::AbsentData absent;
  std::vector<metrics::DataSet> sets = metrics::dataSets(dir, absent);
  // No read at all: every counter scores Q100, the first context the worst.
  const std::string empty = dir / "no_reads.bam";
  testutil::quietTool("samtools view -H -b --no-PG -o " + quote(empty) + " " + quote(kSample1) +
                      " && samtools index " + quote(empty));
  sets.push_back({"no reads", kRef, {empty}});
  // A read group without LB: its reads count under "UnknownLibrary".
  const std::string noLibrary = dir / "no_library.bam";
  testutil::quietTool("samtools view -H --no-PG " + quote(kSample2) + " | sed 's/\\tLB:[^\\t]*//' > " +
                      quote(dir / "no_library.sam") + " && samtools reheader --no-PG " + quote(dir / "no_library.sam") +
                      " " + quote(kSample2) + " > " + quote(noLibrary) + " && samtools index " + quote(noLibrary));
  sets.push_back({"no library", kRef, {noLibrary}});
  for (size_t i = 0; i < sets.size(); ++i) {
    const std::vector<std::string> settings = settingsFor(sets[i].name);
    if (sets[i].name.rfind("stat/", 0) == 0 || settings.empty()) continue;
    const std::string out = dir / ("set" + std::to_string(i));
    std::filesystem::create_directory(out);
    expectPicardAgrees(sets[i], settings, out);
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// samtools' small alignment sets: picard lingers over each, so they wait
// for VQ_METRICS_STAT_TESTS=1.
TEST(SequenceArtifactRun, AgreesWithPicardOnSamtoolsStatSets) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  if (!std::getenv("VQ_METRICS_STAT_TESTS")) GTEST_SKIP() << "set VQ_METRICS_STAT_TESTS=1 to run";
  testutil::TempDir dir;
  testutil::AbsentData absent;
  const std::vector<metrics::DataSet> sets = metrics::dataSets(dir, absent);
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].name.rfind("stat/", 0) != 0 || sets[i].name.ends_with("_large")) continue;
    const std::string out = dir / ("set" + std::to_string(i));
    std::filesystem::create_directory(out);
    expectPicardAgrees(sets[i], {"default", "every read"}, out);
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// The rows of one of our tables, each as column -> value.
std::vector<std::map<std::string, std::string>> tableRows(const std::string& path) {
  std::vector<std::map<std::string, std::string>> out;
  std::vector<std::string> title;
  for (const std::string& line : testutil::lines(testutil::readFile(path))) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = testutil::fields(line);
    if (title.empty()) {
      title = f;
      continue;
    }
    std::map<std::string, std::string>& row = out.emplace_back();
    for (size_t i = 0; i < title.size() && i < f.size(); ++i) row[title[i]] = f[i];
  }
  return out;
}

// Oxidation (G>T in one read orientation), deamination (C>T, the same) and
// a reference-strand artifact (C>A on the forward strand in every read),
// each planted in one context of simulated reads with background errors:
// each is the worst context of its summary row, at the rate the planted
// probability gives (within 10%, the sampling noise of the simulation);
// and picard CollectOxoGMetrics ranks the oxidised context worst as ours
// does.
TEST(SequenceArtifactRun, PlantedArtifactsShowAtTheirRates) {
  testutil::TempDir dir;
  const std::string bam = dir / "planted.bam";
  const testutil::ToolRun sim = testutil::runTool(metrics::kPython + " " + quote(metrics::kScripts +
                                                  "/plant_artifacts.py") + " " + quote(kRef) + " chr1 " + quote(bam));
  ASSERT_EQ(sim.status, 0) << sim.err;
  const std::string prefix = dir / "art";
  const testutil::RunResult r = testutil::run({kDriver, "-r", kRef, "-i", bam, "--algo", kAlgo, prefix});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::map<std::string, std::string> names = {
      {"oxidation", "OxoG"}, {"deamination", "Deamination"}, {"reference", "Cref"}};
  std::string oxidised;
  const std::vector<std::string> planted = testutil::lines(sim.out);
  ASSERT_EQ(planted.size(), 3u) << sim.out;
  for (const std::string& line : planted) {
    const std::vector<std::string> f = testutil::fields(line);  // kind, table, ref, alt, context, rate
    SCOPED_TRACE(line);
    if (f[0] == "oxidation") oxidised = f[4];
    bool seen = false;
    for (const auto& row : tableRows(prefix + "." + f[1] + "_summary_metrics")) {
      if (row.at("REF_BASE") != f[2] || row.at("ALT_BASE") != f[3]) continue;
      seen = true;
      EXPECT_EQ(row.at("WORST_CXT"), f[4]);
      EXPECT_EQ(row.at("ARTIFACT_NAME"), names.at(f[0]));
    }
    EXPECT_TRUE(seen);
    seen = false;
    for (const auto& row : tableRows(prefix + "." + f[1] + "_detail_metrics")) {
      if (row.at("REF_BASE") != f[2] || row.at("ALT_BASE") != f[3] || row.at("CONTEXT") != f[4]) continue;
      seen = true;
      EXPECT_NEAR(std::stod(row.at("ERROR_RATE")), std::stod(f[5]), 0.1 * std::stod(f[5]));
    }
    EXPECT_TRUE(seen);
  }

  // The oxoG context is the reverse complement of the G context: C in the
  // middle.
  std::string expected(oxidised.rbegin(), oxidised.rend());
  for (char& c : expected) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
  const auto worstOf = [](const std::vector<std::map<std::string, std::string>>& rows) {
    std::string context;
    double lowest = 1e9;
    for (const auto& row : rows) {
      if (std::stod(row.at("OXIDATION_Q")) < lowest) {
        lowest = std::stod(row.at("OXIDATION_Q"));
        context = row.at("CONTEXT");
      }
    }
    return context;
  };
  EXPECT_EQ(worstOf(tableRows(prefix + ".oxog_metrics")), expected);
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir refDir;
  const std::string theirs = dir / "picard_oxog.txt";
  const testutil::ToolRun p = metrics::picard(
      "CollectOxoGMetrics", {"R=" + metrics::picardReference(kRef, refDir), "I=" + bam, "O=" + theirs});
  ASSERT_EQ(p.status, 0) << p.err;
  std::string text;
  for (const std::string& line : testutil::lines(testutil::readFile(theirs))) {
    if (!line.empty() && line[0] != '#') text += line + "\n";
  }
  testutil::writeFile(dir / "picard_oxog.table", text);
  EXPECT_EQ(worstOf(tableRows(dir / "picard_oxog.table")), expected);
}

TEST(SequenceArtifactRun, SameBytesAtAnyThreadCountAndStep) {
  testutil::TempDir dir;
  const std::vector<std::string> bams = {kSample1, kSample2, metrics::kMixedBam};
  const std::vector<std::string> settings = {"default", "k2+dbsnp"};
  std::vector<std::string> first;
  for (const auto& [name, global] : metrics::kTraversalVariants) {
    const std::string out = dir / name;
    std::filesystem::create_directory(out);
    const testutil::RunResult r = runAll(kRef, bams, out, settings, global);
    ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
    size_t i = 0;
    for (size_t s = 0; s < settings.size(); ++s) {
      for (const std::string& suffix : kSuffixes) {
        const std::string body = metrics::body(prefixOf(out, s) + suffix);
        if (first.size() <= i) first.push_back(body);
        else EXPECT_EQ(body, first[i]) << name << ": " << settings[s] << suffix;
        ++i;
      }
    }
  }
}

// A FASTA cut short after its index was made: the run fails naming the
// reference and the contig instead of leaving steps out of the tables.
TEST(SequenceArtifactRun, UnreadableReferenceFailsNamingIt) {
  testutil::TempDir dir;
  const std::string fasta = dir / "short.fa";
  const std::string text = testutil::readFile(kRef);
  testutil::writeFile(fasta, text.substr(0, text.size() / 2));
  testutil::writeFile(fasta + ".fai", testutil::readFile(kRef + ".fai"));
  const std::string prefix = dir / "art";
  const testutil::RunResult r = testutil::run({kDriver, "-r", fasta, "-i", kSample1, "--algo", kAlgo, prefix});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(fasta), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("chr"), std::string::npos) << r.err;
  EXPECT_EQ(testutil::readFile(prefix + ".pre_adapter_detail_metrics").find("PRO_REF_BASES"), std::string::npos);
}

// Base observations in a run's bait-bias detail table at context size 0:
// each reference-matching base is counted for its three alternatives, each
// other base once, on the forward strand.
int64_t observations(const std::string& prefix) {
  int64_t matching = 0, other = 0;
  for (const auto& row : tableRows(prefix + ".bait_bias_detail_metrics")) {
    matching += std::stoll(row.at("FWD_CXT_REF_BASES"));
    other += std::stoll(row.at("FWD_CXT_ALT_BASES"));
  }
  return matching / 3 + other;
}

// A read stored without qualities counts no base, whatever the minimum
// base quality: the tables are those of the reads without it, where picard
// fails on such a read.  Given qualities, the same read adds the bases
// pysam finds aligned to A, C, G or T with A, C, G or T.
TEST(SequenceArtifactRun, ReadsWithoutQualitiesCountNoBase) {
  testutil::TempDir dir;
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:150000\n@RG\tID:g\tSM:s\tLB:l\n";
  const std::string mate = "a\t147\tchr1\t1101\t60\t10M\t=\t1001\t-110\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n";
  const auto withRead = [&](const std::string& name, const std::string& quals) {
    const std::string sam = dir / (name + ".sam"), bam = dir / (name + ".bam");
    std::string reads = quals.empty() ? "" : "a\t99\tchr1\t1001\t60\t4M2N6M\t=\t1101\t110\tACGTNCGTAC\t" + quals +
                                                 "\tRG:Z:g\n";
    testutil::writeFile(sam, header + reads + mate);
    testutil::quietTool("samtools view -b --no-PG -o " + quote(bam) + " " + quote(sam) + " && samtools index " +
                        quote(bam));
    const std::string prefix = dir / name;
    const testutil::RunResult r = testutil::run({kDriver, "-r", kRef, "-i", bam, "--algo", kAlgo,
                                                 "--min_base_qual", "0", "--context_size", "0", prefix});
    EXPECT_EQ(r.status, 0) << r.err;
    return prefix;
  };
  const auto tables = [](const std::string& prefix) {
    std::string all;
    for (const std::string& suffix : kSuffixes) all += metrics::body(prefix + suffix);
    return all;
  };
  const std::string without = withRead("without", ""), noQualities = withRead("noquals", "*");
  EXPECT_EQ(tables(noQualities), tables(without));

  const std::string withQualities = withRead("quals", "IIIIIIIIII");
  const testutil::ToolRun count = testutil::runTool(
      metrics::kPython + " -c " +
      quote("import pysam, sys\n"
            "ref = pysam.FastaFile(sys.argv[1]).fetch('chr1').upper()\n"
            "n = 0\n"
            "for r in pysam.AlignmentFile(sys.argv[2]):\n"
            "    if r.is_read1:\n"
            "        for q, p in r.get_aligned_pairs(matches_only=True):\n"
            "            n += ref[p] in 'ACGT' and r.query_sequence[q] in 'ACGT'\n"
            "print(n)\n") +
      " " + quote(kRef) + " " + quote(dir / "quals.bam"));
  ASSERT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(observations(withQualities) - observations(without), std::stoll(count.out));
  EXPECT_GT(std::stoll(count.out), 0);
}

TEST(SequenceArtifactRun, ConstructionMessages) {
  testutil::TempDir dir;
  const std::string out = dir / "art";
  const std::vector<std::string> both = {"-r", kRef, "-i", kSample1};
  // Known sites on a contig whose length is not the reference's.
  const std::string vcf = dir / "short_chr1.vcf.gz";
  testutil::writeFile(dir / "short_chr1.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                             "chr1\t10\t.\tA\tC\t.\t.\t.\n");
  testutil::quietTool("bcftools view --no-version -Oz -o " + quote(vcf) + " " + quote(dir / "short_chr1.vcf") +
                      " && bcftools index -t " + quote(vcf));
  const std::string name = kAlgo;
  struct Case {
    std::vector<std::string> global;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {both, {"--bogus", "1", out}, name + ": invalid option ?"},
      {both, {"--context_size"}, name + ": invalid option ?"},
      {both, {"--include_unpaired", "TRUE", out}, name + ": set true or false for argument include_unpaired"},
      {both, {"--include_duplicates", "yes", out}, name + ": set true or false for argument include_duplicates"},
      {both, {"--include_non_pf_reads", "", out}, name + ": set true or false for argument include_non_pf_reads"},
      {both, {"--tandem_reads", "1", out}, name + ": set true or false for argument tandem_reads"},
      {both, {"--context_size", "-1", out}, name + ": context_size should be a positive number"},
      {both, {"--context_size", "6", out}, name + ": context_size above 5 is not supported"},
      {both, {"--dbsnp", vcf, out}, name + ": Contigs in vcf " + vcf + " are not compatible with reference"},
      {both, {}, name + ": missing output file"},
      {both, {out, out}, name + ": extra argument after output"},
      {{"-i", kSample1}, {out}, "Error: " + name + ": Missing reference"},
      {{"-r", kRef}, {out}, "Error: " + name + ": Missing bam input"},
      {both, {dir / "missing/art"}, "cannot open file " + (dir / "missing/art") + ", No such file or directory"},
      {{"-r", kRef, "-i", kSample1, "--shard", "chr1:1-1000"}, {out},
       "Algo " + name + " does not support sharded traversal mode"},
  };
  for (const Case& c : cases) {
    const testutil::RunResult r = testutil::runAlgo(kDriver, c.global, kAlgo, c.options);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
  }
}

TEST(SequenceArtifactRun, HelpListsUsageAndOptions) {
  const testutil::RunResult r = testutil::run({kDriver, "--help", "algo", kAlgo});
  const std::string all = r.out + r.err;
  for (const char* text :
       {"Usage for SequenceArtifactMetricsAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
        "         --algo SequenceArtifactMetricsAlgo  artifact_metrics\n\n"
        "Options for SequenceArtifactMetricsAlgo:\n",
        "      --dbsnp           Exclude regions around known polymorphisms\n",
        "      --context_size    Number of context bases to include on each side\n"
        "                        (default: 1)\n"}) {
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
  }
}

}  // namespace
