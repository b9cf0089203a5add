// Helpers of the germline callers' concordance tests: scoring calls
// against a truth set with scripts/score-germline, and the NA12878_small
// reads of nucleus as a BAM the driver takes.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace germline {

using testutil::quote;

inline const std::string kScripts = std::string(VQ_TEST_ROOT_DIR) + "/../../scripts";
inline const std::string kPython = "/usr/bin/python3";

// One row of score-germline's table.
struct Score {
  int truth = 0, calls = 0, tp = 0, fp = 0, fn = 0, gtTp = 0;
  double precision = 0, recall = 0, f1 = 0, gtF1 = 0;
  std::string listed;  // the disagreements, for failure messages
};

// Scores calls against a truth VCF: "snv" and "indel" rows.
inline std::map<std::string, Score> score(const std::string& ref, const std::string& truth, const std::string& calls,
                                   const std::string& extra = "") {
  testutil::TempDir dir;
  const std::string prefix = dir / "list";
  const testutil::ToolRun run = testutil::runTool(kPython + " " + quote(kScripts + "/score-germline") + " --ref " +
                                                  quote(ref) + " --truth " + quote(truth) + " --calls " +
                                                  quote(calls) + " --list " + quote(prefix) + " " + extra);
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, Score> rows;
  for (const std::string& line : testutil::lines(run.out)) {
    std::istringstream in(line);
    std::string type;
    in >> type;
    if (type != "snv" && type != "indel") continue;
    Score s;
    in >> s.truth >> s.calls >> s.tp >> s.fp >> s.fn >> s.precision >> s.recall >> s.f1 >> s.gtTp >> s.gtF1;
    for (const char* kind : {"fp", "fn", "gt"}) {
      for (const std::string& l : testutil::lines(testutil::readFile(prefix + "." + type + "." + kind))) {
        s.listed += std::string(kind) + "\t" + l + "\n";
      }
    }
    rows[type] = s;
  }
  return rows;
}

inline std::string summary(const char* who, const Score& s) {
  std::ostringstream out;
  out << who << ": truth " << s.truth << ", calls " << s.calls << ", TP " << s.tp << ", FP " << s.fp << ", FN " << s.fn
      << ", P " << s.precision << ", R " << s.recall << ", F1 " << s.f1 << ", genotype TP " << s.gtTp;
  return out.str();
}

// NA12878_small lacks @HD and lists contigs the reference lacks, both of
// which the driver refuses: `bam` becomes a copy with @HD and chr20 alone
// (one read whose mate is on chrX is left out), indexed.
inline void na12878SmallCopy(const std::string& ref, const std::string& source, const std::string& bam) {
  testutil::quietTool("(printf '@HD\\tVN:1.6\\tSO:coordinate\\n'; grep -P '^chr20\\t' " + quote(ref + ".fai") +
                      " | awk '{ print \"@SQ\\tSN:\" $1 \"\\tLN:\" $2 }'; samtools view --no-PG -H " + quote(source) +
                      " | grep -v '^@SQ'; samtools view " + quote(source) + " | awk '$7 == \"=\" || $7 == \"*\"') | " +
                      "samtools view --no-PG -b -o " + quote(bam) + " - && samtools index " + quote(bam));
}

// picard's ValidateSamFile: the program's name, empty when not installed.
inline std::string picardProgram() {
  return testutil::haveTool("PicardCommandLine") ? "PicardCommandLine"
         : testutil::haveTool("picard-tools")    ? "picard-tools"
                                                 : "";
}

// The error types picard's validation reports for `bam`, with their counts.
inline std::map<std::string, long> picardErrors(const std::string& picard, const std::string& bam,
                                                std::string* report = nullptr) {
  const testutil::ToolRun all = testutil::runTool(picard + " ValidateSamFile I=" + quote(bam) + " MODE=SUMMARY");
  if (report) *report = all.out + all.err;
  std::map<std::string, long> errors;
  for (const std::string& line : testutil::lines(all.out)) {
    if (line.rfind("ERROR:", 0) != 0) continue;
    const auto f = testutil::fields(line);
    errors[f[0].substr(6)] = std::stol(f[1]);
  }
  return errors;
}

// Whether the validation passes with `ignored` error types and warnings left
// out; `report` receives its output.
inline bool picardCleanIgnoring(const std::string& picard, const std::string& bam,
                                const std::vector<std::string>& ignored, std::string& report) {
  std::string command = picard + " ValidateSamFile I=" + quote(bam) + " MODE=SUMMARY IGNORE_WARNINGS=true";
  for (const std::string& type : ignored) command += " IGNORE=" + type;
  const testutil::ToolRun clean = testutil::runTool(command);
  report = clean.out + clean.err;
  return clean.status == 0 && clean.out.find("No errors found") != std::string::npos;
}

// Damaged inputs a caller must fail on, naming the file: a BAM cut short
// (its index intact), a FASTA cut short (its .fai intact) and a FASTA that
// is not there.  The cut copies are written under `dir`.
struct FailingInput {
  std::vector<std::string> global;  // the driver's options before --algo
  std::string named;                // the path the error must name
};

inline std::vector<FailingInput> failingInputs(const testutil::TempDir& dir) {
  using testutil::fixture::kRef, testutil::fixture::kSample1;
  const std::string bam = dir / "cut.bam", fasta = dir / "cut.fa";
  testutil::writeFile(bam, testutil::readFile(kSample1).substr(0, 300000));
  testutil::writeFile(bam + ".bai", testutil::readFile(kSample1 + ".bai"));
  testutil::writeFile(fasta, testutil::readFile(kRef).substr(0, 100000));
  testutil::writeFile(fasta + ".fai", testutil::readFile(kRef + ".fai"));
  return {
      {{"-r", kRef, "-i", bam, "-t", "4"}, bam},
      {{"-r", fasta, "-i", kSample1, "-t", "4"}, fasta},
      {{"-r", dir / "absent.fa", "-i", kSample1}, dir / "absent.fa"},
  };
}

// Checks that the records and blocks of a gVCF cover every base of the BED's
// intervals exactly once, in order.
inline void expectTiling(const std::string& gvcf, const std::string& bed) {
  std::map<std::string, std::vector<std::pair<long, long>>> spans;
  for (const std::string& rec : testutil::vcfRecords(testutil::vcfBody(gvcf))) {
    const auto f = testutil::fields(rec);
    const long pos = std::stol(f[1]);
    long end = pos + long(f[3].size()) - 1;
    const auto endAt = f[7].find("END=");
    if (endAt != std::string::npos) end = std::stol(f[7].substr(endAt + 4));
    spans[f[0]].push_back({pos, end});
  }
  for (const std::string& line : testutil::lines(testutil::readFile(bed))) {
    const auto f = testutil::fields(line);
    if (f.size() < 3) continue;
    const long from = std::stol(f[1]) + 1, to = std::stol(f[2]);
    long next = from;
    for (const auto& [a, b] : spans[f[0]]) {
      if (b < from || a > to) continue;
      EXPECT_EQ(std::max(a, from), next) << gvcf << " " << f[0] << ":" << a << "-" << b;
      next = b + 1;
    }
    EXPECT_EQ(next, to + 1) << gvcf << " " << f[0];
  }
}

}  // namespace germline
