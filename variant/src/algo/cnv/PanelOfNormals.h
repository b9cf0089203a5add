// The panel of normals: the decomposition of the normal samples'
// log-normalised coverage, and its HDF5 file.
//
//   PanelOfNormals panel = buildPanel(logNormals, -1);   // automatic rank
//   panel.targetVariances = ...; panel.targetFactors = ...;
//   panel.fntControlMatrix = &counts; panel.logNormals = &logNormals;
//   panel.rawTargets = targets;
//   panel.save("pon.h5");                                 // staged, renamed when whole
//   std::unique_ptr<PanelOfNormals> loaded = PanelOfNormals::load("pon.h5");
//   TangentResult t = tangentNormalize(coverage, *loaded);
//
// A built panel borrows its two coverage tables and target records from its
// builder; a loaded panel owns them (`owned`).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/cnv/TargetWeightMatrix.h"

// A dense matrix of doubles, column-major (LAPACK's layout).
class DenseMatrix {
 public:
  DenseMatrix() = default;
  DenseMatrix(int32_t rows, int32_t cols) : rows(rows), cols(cols), data(size_t(rows) * size_t(cols), 0.0) {}
  double get(int32_t i, int32_t j) const { return data[size_t(i) + size_t(j) * size_t(rows)]; }
  double& at(int32_t i, int32_t j) { return data[size_t(i) + size_t(j) * size_t(rows)]; }

  int32_t rows = 0;
  int32_t cols = 0;
  std::vector<double> data;
};

// The panel's pieces of one decomposition A = U diag(s) V^T.
struct PanelDecomposition {
  std::vector<double> singularValues;  // non-increasing
  DenseMatrix pinv;                    // n x m, singular values at or below numpy's cut-off taken as 0
  DenseMatrix lowRank;                 // m x rank: the first rank columns of U diag(s)
  int32_t rank = 0;
};

// Decomposes a column-major m x n matrix; numEigen below 1 keeps the
// leading singular values above 0.7 times their mean.  RuntimeError when
// LAPACK fails or the largest singular value is not above 1e-9.
PanelDecomposition decompose(DenseMatrix a, int32_t numEigen);

class PanelOfNormals {
 public:
  int32_t numTargets = 0;
  int32_t numSamples = 0;
  int32_t numSingular = 0;  // -1 for a loaded file without singular values
  int32_t numEigen = 0;
  DenseMatrix logNormalsPinv;  // samples x targets
  std::vector<double> singularValues;
  DenseMatrix reducedPon;      // targets x numEigen
  DenseMatrix reducedPonPinv;  // numEigen x targets
  std::vector<double> targetVariances;
  std::vector<const IntervalList::Entry*> rawTargets;
  std::vector<double> targetFactors;  // one per row of fntControlMatrix
  const TargetWeightMatrix* fntControlMatrix = nullptr;
  const TargetWeightMatrix* logNormals = nullptr;
  double version = 6.0;

  // What a loaded panel owns.
  struct Contents {
    CoverageTable fnt, logNormals;
    std::vector<std::unique_ptr<IntervalList::Entry>> rawEntries;
    std::set<std::string, std::less<>> contigNames;
  };
  std::unique_ptr<Contents> owned;

  // Writes the 18 datasets under a staging name, renamed to `path` once
  // closed.  RuntimeError naming the file on failure.
  void save(const std::string& path) const;
  // RuntimeError naming the file for one that cannot be opened or is not
  // HDF5, lacks a dataset, or whose datasets' shapes disagree.
  static std::unique_ptr<PanelOfNormals> load(const std::string& path);
  // Text dumps for inspection: PREFIX_inverse.txt, _reduced_counts.txt,
  // _reduced_counts_inverse.txt, _singular.txt, _targetVar.txt,
  // _targetFactor.txt, _logNormTargetList.txt, _rawTargetList.txt and
  // _targetList.txt.
  void dump(const std::string& prefix) const;
};

// A matrix as text: the header line when not empty, then per row its label
// and a tab when labels are given, and the values ("%g") tab-separated.
void writeMatrixText(const std::string& path, const std::string& header, const std::vector<std::string>& rowLabels,
                     const DenseMatrix& m);

// The decomposition of the quality-controlled log-normalised table
// (targets x samples): panel pseudo-inverse, reduced panel and its
// pseudo-inverse; rawTargets are the table's targets.
std::unique_ptr<PanelOfNormals> buildPanel(const TargetWeightMatrix& logNormals, int32_t numEigen);

struct TangentResult {
  DenseMatrix tangentNormalized;  // targets x samples
  DenseMatrix betaHats;           // numEigen x samples
  TargetWeightMatrix input;
  TargetWeightMatrix preTangent;
};

// tangent-normalised values to PREFIX.tn.tsv; with a non-zero debug level
// also the beta hats (PREFIX.betaHats.txt) and the pre-tangent values
// (PREFIX.preTangent.txt).
void writeTangentResult(const TangentResult& result, const std::string& prefix);

// Coverage (rows in the panel's target order) to centred log2 ratios, minus
// the panel's reconstruction of them.
TangentResult tangentNormalize(const TargetWeightMatrix& coverage, const PanelOfNormals& panel);

// Per-row spread of a matrix over its columns: the sample standard
// deviation, or its square with asStandardDeviation false.
std::vector<double> rowSpread(const DenseMatrix& m, bool asStandardDeviation);
