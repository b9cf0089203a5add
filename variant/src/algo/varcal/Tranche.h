// Truth-sensitivity tranches: the VQSLOD cut at which a stated share of the
// truth sites is still called, with the counts and Ti/Tv of the calls that
// pass it; written by VarCal to the tranches file, read back by ApplyVarCal.
//
//   auto tranches = computeTranches(scored, {90, 99, 99.9, 100}, kClassSnp);
//   writeTranchesFile(tranches, "snp.tranches", "VarCal");
//   auto back = readTranchesFile("snp.tranches");   // descending target
#pragma once

#include <string>
#include <vector>

#include "algo/varcal/VariantDatum.h"

struct Tranche {
  std::string filterName = "anonymous";
  double targetTruthSensitivity = 0;  // percent
  double minVQSLod = 0;
  double knownTiTv = 0, novelTiTv = 0;
  int32_t numKnown = 0, numNovel = 0;
  int32_t model = 0;  // 1 SNP, 2 INDEL, 3 BOTH
  int32_t accessibleTruthSites = 0, callsAtTruthSites = 0;
};

// "NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP" for 0..4, else "".
const char* variantTypeName(int32_t code);

// One tranche per reachable target, in ascending target order.  Known calls
// count in the known Ti/Tv when they are biallelic SNPs, and so do novel
// calls in the novel Ti/Tv: an indel is neither a transition nor a
// transversion.
std::vector<Tranche> computeTranches(const std::vector<const VariantDatum*>& scored, std::vector<double> targets,
                                     int32_t model);
// Throws InvalidArgument when the file cannot be made, RuntimeError (naming
// `name`) when it cannot be closed.
void writeTranchesFile(const std::vector<Tranche>& tranches, const std::string& path, const char* name);
// In descending target order; InvalidArgument naming the file for a line it
// cannot read, a model other than SNP, INDEL or BOTH, or a target outside
// [0, 100].
std::vector<Tranche> readTranchesFile(const std::string& path);
