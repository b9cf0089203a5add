/*
 * Builds, applies, saves and loads the panel of normals used to tangent-normalise copy-number
 * coverage. buildPanel takes a targets x samples matrix of log normals and computes its
 * pseudo-inverse and a low-rank reduction through a thin SVD. It then decomposes the reduction
 * again for its own pseudo-inverse. tangentNormalize turns a sample's coverage into median-centred
 * log2 ratios, projects them onto the reduced panel through that pseudo-inverse and subtracts the
 * fit. save and load keep the panel in HDF5 datasets, with tables transposed to samples x targets,
 * and load checks every shape it reads; the remaining functions write tab-separated text.
 */
#include "algo/cnv/PanelOfNormals.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "algo/cnv/CNV.h"
#include "algo/cnv/Hdf5File.h"
#include "base/error.h"
#include "base/math/lapack.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"

namespace {

// The smallest mean and ratio the log2 step divides by or takes; smaller ratios get the floor
// instead.
constexpr double kEps = 1e-9;
constexpr double kLog2Floor = -29.897352853986263;  // log2(1e-9)
// One unit above kLog2Floor. A floored value minus its column median stays at or below this
// whenever that median is not below -1.
constexpr double kMissing = -28.897352853986263;    // at or below: no coverage

// Thin SVD of the m x n column-major `a` (overwritten): s (k), u (m x k), vt (k x n).
bool thinSvd(int m, int n, double* a, std::vector<double>& s, std::vector<double>& u, std::vector<double>& vt) {
  const int k = std::min(m, n);
  s.assign(size_t(k), 0.0);
  u.assign(size_t(m) * size_t(k), 0.0);
  vt.assign(size_t(k) * size_t(n), 0.0);
  const char job = 'S';
  int info = 0, lwork = -1;
  double query = 0;
  lapackDgesvd(&job, &job, &m, &n, a, &m, s.data(), u.data(), &m, vt.data(), &k, &query, &lwork, &info);
  if (info != 0) return false;
  lwork = int(query);
  // At least one element, so work.data() is valid even for a reported size of 0.
  std::vector<double> work(size_t(std::max(lwork, 1)));
  lapackDgesvd(&job, &job, &m, &n, a, &m, s.data(), u.data(), &m, vt.data(), &k, work.data(), &lwork, &info);
  return info == 0;
}

}  // namespace

// `a` is taken by value because the SVD destroys it. The form !(s[0] > kEps) also rejects a NaN
// largest singular value, and k <= 0 rejects an empty matrix.
PanelDecomposition decompose(DenseMatrix a, int32_t numEigen) {
  const int m = a.rows, n = a.cols, k = std::min(m, n);
  std::vector<double> s, u, vt;
  if (k <= 0 || !thinSvd(m, n, a.data.data(), s, u, vt) || !(std::fabs(s[0]) > kEps))
    throw RuntimeError(ERROR_MESSAGE("CNV: the singular value decomposition of a %d x %d panel failed or its largest "
                                     "singular value is not above %g\n", m, n, kEps));
  PanelDecomposition d;
  // Singular values at numpy's pinv cut-off or below are rank deficiency
  // (a sample given twice), not directions to invert.
  const double cutoff = 1e-15 * s[0];
  d.pinv = DenseMatrix(n, m);
  // The pseudo-inverse V diag(1/s) U^T is built entry by entry into an n x m matrix: pinv(j, i)
  // sums vt(l, j) / s_l * u(i, l) over the singular values above the cut-off.
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double sum = 0;
      for (int l = 0; l < k; ++l)
        if (s[size_t(l)] > cutoff) sum += vt[size_t(l) + size_t(k) * size_t(j)] / s[size_t(l)] * u[size_t(i) + size_t(m) * size_t(l)];
      d.pinv.at(j, i) = sum;
    }
  // A positive numEigen is capped at k. Otherwise the rank counts the leading singular values
  // above 0.7 times their mean; they come in descending order, so counting stops at the first one
  // that fails. Example: s = {10, 4, 1}, mean 5, threshold 3.5, rank 2.
  if (numEigen >= 1) {
    d.rank = std::min(numEigen, k);
  } else {
    double mean = 0;
    for (double x : s) mean += x;
    mean /= k;
    while (d.rank < k && s[size_t(d.rank)] > 0.7 * mean) ++d.rank;
  }
  // The first `rank` left singular vectors, each scaled by its singular value, as an m x rank
  // matrix.
  d.lowRank = DenseMatrix(m, d.rank);
  for (int i = 0; i < d.rank; ++i)
    for (int c = 0; c < m; ++c) d.lowRank.at(c, i) = u[size_t(c) + size_t(m) * size_t(i)] * s[size_t(i)];
  d.singularValues = std::move(s);
  return d;
}

// Copies the table into a DenseMatrix and decomposes it. It then decomposes the low-rank part
// again, only for that part's pseudo-inverse; the second call's rank and low-rank result are
// discarded. Only the decomposition, the sizes and the raw targets are set on the new panel.
std::unique_ptr<PanelOfNormals> buildPanel(const TargetWeightMatrix& logNormals, int32_t numEigen) {
  const int32_t m = int32_t(logNormals.nRows()), n = int32_t(logNormals.nCols());
  DenseMatrix a(m, n);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < n; ++j) a.at(i, j) = logNormals.get(size_t(i), size_t(j));
  PanelDecomposition whole = decompose(std::move(a), numEigen);
  PanelDecomposition reduced = decompose(whole.lowRank, numEigen);
  auto panel = std::make_unique<PanelOfNormals>();
  panel->numTargets = m;
  panel->numSamples = n;
  // This is k = min(targets, samples), counting singular values at or below the cut-off too.
  panel->numSingular = int32_t(whole.singularValues.size());
  panel->numEigen = whole.rank;
  panel->logNormalsPinv = std::move(whole.pinv);
  panel->singularValues = std::move(whole.singularValues);
  panel->reducedPon = std::move(whole.lowRank);
  panel->reducedPonPinv = std::move(reduced.pinv);
  panel->rawTargets = logNormals.targets;
  return panel;
}

namespace {

// Plain product x * y; the innermost loop runs down one column of x and of r.
DenseMatrix multiply(const DenseMatrix& x, const DenseMatrix& y) {
  DenseMatrix r(x.rows, y.cols);
  for (int32_t j = 0; j < y.cols; ++j)
    for (int32_t l = 0; l < x.cols; ++l) {
      const double b = y.get(l, j);
      for (int32_t i = 0; i < x.rows; ++i) r.at(i, j) += x.get(i, l) * b;
    }
  return r;
}

}  // namespace

TangentResult tangentNormalize(const TargetWeightMatrix& coverage, const PanelOfNormals& panel) {
  if (coverage.nRows() != size_t(panel.numTargets))
    throw RuntimeError(ERROR_MESSAGE("CNV: %zu targets to normalise against a panel of %d\n", coverage.nRows(),
                                     panel.numTargets));
  // The result's two tables start as copies of the coverage; preTangent is then rewritten in
  // place.
  TangentResult result{{}, {}, coverage, coverage};
  TargetWeightMatrix& pre = result.preTangent;
  const size_t rows = pre.nRows(), cols = pre.nCols();
  // Example for a column {2, 4, 6}: mean 4, ratios 0.5, 1 and 1.5, log2 values -1, 0 and about
  // 0.585. The median is 0, so centring leaves them unchanged and they are projected as they are.
  for (size_t c = 0; c < cols; ++c) {
    double mean = 0;
    for (size_t r = 0; r < rows; ++r) mean += pre.get(r, c);
    mean /= double(rows);
    for (size_t r = 0; r < rows; ++r) {
      // The mean is floored at kEps so an all-zero column does not divide by zero. A ratio below
      // kEps takes the floor instead of log2's minus infinity.
      const double ratio = pre.get(r, c) / (mean > kEps ? mean : kEps);
      pre.set(r, c, ratio < kEps ? kLog2Floor : std::log2(ratio));
    }
  }
  // Medians of the log2 ratios, taken before any centring.
  const std::vector<double> medians = pre.columnMedians();
  DenseMatrix projection{int32_t(rows), int32_t(cols)};
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) {
      pre.set(r, c, pre.get(r, c) - medians[c]);
      // Targets without coverage say nothing about the sample's place in the
      // panel's space.
      projection.at(int32_t(r), int32_t(c)) = pre.get(r, c) <= kMissing ? 0.0 : pre.get(r, c);
    }
  // reducedPonPinv (eigen x targets) times the projection (targets x samples) gives one
  // coefficient per eigen-sample and sample. reducedPon (targets x eigen) maps these back to
  // targets x samples.
  result.betaHats = multiply(panel.reducedPonPinv, projection);
  result.tangentNormalized = multiply(panel.reducedPon, result.betaHats);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) {
      double& v = result.tangentNormalized.at(int32_t(r), int32_t(c));
      // The residual subtracts the fit from the centred values themselves, so uncovered targets
      // keep their low values here even though they were zeroed for the projection.
      v = pre.get(r, c) - v;
    }
  return result;
}

// Works per row over its columns: the mean, then the sum of squared deviations divided by cols - 1
// (the sample variance), optionally its square root.
std::vector<double> rowSpread(const DenseMatrix& m, bool asStandardDeviation) {
  std::vector<double> out(size_t(m.rows));
  for (int32_t i = 0; i < m.rows; ++i) {
    double mean = 0;
    for (int32_t j = 0; j < m.cols; ++j) mean += m.get(i, j);
    mean /= m.cols;
    double sum = 0;
    for (int32_t j = 0; j < m.cols; ++j) sum += (m.get(i, j) - mean) * (m.get(i, j) - mean);
    const double variance = sum / (m.cols - 1);
    out[size_t(i)] = asStandardDeviation ? std::sqrt(variance) : variance;
  }
  return out;
}

// ---- the HDF5 file ----

namespace {

// A flat table of three strings per target, in this order; the names are kept apart because they
// go to another dataset.
struct TargetColumns {
  std::vector<std::string> table;  // contig, 1-based start, end per target
  std::vector<std::string> names;
};

TargetColumns targetColumns(const std::vector<const IntervalList::Entry*>& targets) {
  TargetColumns out;
  for (const IntervalList::Entry* t : targets) {
    out.table.push_back(t->contig);
    // Starts are 0-based in memory and written 1-based, and ends are written as they are;
    // PanelReader::targets reverses this.
    out.table.push_back(std::to_string(uint64_t(t->start) + 1));
    out.table.push_back(std::to_string(t->end));
    out.names.push_back(t->name);
  }
  return out;
}

// Writes each dataset into its group and creates the group on first use. Empty inputs write
// nothing, and a dataset path already written is skipped, so the first writer of a path wins.
class PanelWriter {
 public:
  explicit PanelWriter(const std::string& path) : file_(Hdf5File::create(path)) {}

  void doubles(const char* group, const char* path, const double* values, uint64_t count) {
    if (!values || count == 0) return;
    if (!prepare(group, path)) return;
    file_.writeDoubles(path, {count}, values);
  }
  void matrix(const char* group, const char* path, uint64_t d0, uint64_t d1, const double* values) {
    if (d0 == 0 || d1 == 0) return;
    if (!prepare(group, path)) return;
    file_.writeDoubles(path, {d0, d1}, values);
  }
  void strings(const char* group, const char* path, const std::vector<std::string>& values) {
    if (values.empty()) return;
    if (!prepare(group, path)) return;
    std::vector<const char*> pointers;
    for (const std::string& s : values) pointers.push_back(s.c_str());
    file_.writeStrings(path, pointers);
  }
  void targetTable(const char* group, const char* path, const std::vector<std::string>& table) {
    if (table.empty()) return;
    // Every target table writes /num_target_cols; only the first call stores the 3, and the later
    // calls find it present.
    const double columns = 3.0;
    doubles("/num_target_cols", "/num_target_cols/values", &columns, 1);
    strings(group, path, table);
  }
  void close() { file_.close(); }

 private:
  // Makes the group; false when the dataset was written by an earlier table.
  bool prepare(const char* group, const char* path) {
    if (!file_.exists(group)) file_.createGroup(group);
    return !file_.exists(path);
  }

  Hdf5File file_;
};

// Lays a targets x samples table out as samples x targets in row-major order, with value (r, c) at
// c * rows + r. Example: with 2 rows, (1, 2) lands at index 5.
std::vector<double> transposed(const TargetWeightMatrix& m) {
  std::vector<double> out(m.values.size());
  for (size_t r = 0; r < m.nRows(); ++r)
    for (size_t c = 0; c < m.nCols(); ++c) out[c * m.nRows() + r] = m.get(r, c);
  return out;
}

// Copies DenseMatrix elements into row-major order, with element (i, j) at i * cols + j.
std::vector<double> rowMajor(const DenseMatrix& m) {
  std::vector<double> out(m.data.size());
  for (int32_t i = 0; i < m.rows; ++i)
    for (int32_t j = 0; j < m.cols; ++j) out[size_t(i) * size_t(m.cols) + size_t(j)] = m.get(i, j);
  return out;
}

}  // namespace

// When stagesOutput says so, writes a staging file and renames it over `path` only once it is
// complete. A failed staged save removes the staging file and leaves `path` untouched.
void PanelOfNormals::save(const std::string& path) const {
  const bool staged = stagesOutput(path);
  const std::string writing = staged ? makeStagingFile(path) : path;
  // An empty name means the staging file could not be made; the message reports errno as it
  // stands.
  if (writing.empty())
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), std::strerror(errno)));
  try {
    const TargetColumns fnt = targetColumns(fntControlMatrix->targets);
    const TargetColumns raw = targetColumns(rawTargets);
    const TargetColumns panel = targetColumns(logNormals->targets);
    // Stored as a double, like every number in the file.
    const double version6 = 6.0;
    PanelWriter w(writing);
    w.doubles("/version", "/version/values", &version6, 1);
    // The three target tables share the /num_target_cols dataset.
    w.targetTable("/targets", "/targets/block0_values", fnt.table);
    w.targetTable("/raw_targets", "/raw_targets/block0_values", raw.table);
    w.targetTable("/log_normals_targets", "/log_normals_targets/block0_values", panel.table);
    w.doubles("/target_factors", "/target_factors/values", targetFactors.data(), targetFactors.size());
    w.doubles("/target_variances", "/target_variances/block0_values", targetVariances.data(), uint64_t(numTargets));
    // Tables are stored samples x targets, so the first dimension is the column count.
    w.matrix("/fnt_control_matrix", "/fnt_control_matrix/block0_values", fntControlMatrix->nCols(),
             fntControlMatrix->nRows(), transposed(*fntControlMatrix).data());
    w.matrix("/log_normals", "/log_normals/block0_values", logNormals->nCols(), logNormals->nRows(),
             transposed(*logNormals).data());
    // The pseudo-inverses are written with their own rows x columns, in row-major order.
    w.matrix("/log_normals_pinv", "/log_normals_pinv/block0_values", uint64_t(logNormalsPinv.rows),
             uint64_t(logNormalsPinv.cols), rowMajor(logNormalsPinv).data());
    // Column-major targets x eigen-samples is row-major eigen-samples x targets.
    w.matrix("/reduced_pon", "/reduced_pon/block0_values", uint64_t(reducedPon.cols), uint64_t(reducedPon.rows),
             reducedPon.data.data());
    w.matrix("/reduced_pon_pinv", "/reduced_pon_pinv/block0_values", uint64_t(reducedPonPinv.rows),
             uint64_t(reducedPonPinv.cols), rowMajor(reducedPonPinv).data());
    // Name datasets go into groups the tables above have already made; prepare only creates a
    // group that is missing.
    w.strings("/target_factors", "/target_factors/index", fnt.names);
    w.strings("/raw_targets", "/raw_targets/index", raw.names);
    w.strings("/reduced_pon", "/reduced_pon/axis1", panel.names);
    w.strings("/fnt_control_matrix", "/fnt_control_matrix/axis0", fntControlMatrix->sampleNames);
    w.strings("/log_normals", "/log_normals/block0_items", logNormals->sampleNames);
    w.doubles("/log_normals_singular_values", "/log_normals_singular_values/block0_values", singularValues.data(),
              singularValues.size());
    // Closed inside the try so an error at the final flush is caught and reported. On a throw, w's
    // destructor closes the file during unwinding, before the handler removes the staging file.
    w.close();
  } catch (const Hdf5Error& e) {
    if (staged) removeTempFile(writing);
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", "CNV", path.c_str(), e.what()));
  }
  if (staged && commitStagingFile(writing, path) != 0) {
    // errno is copied before removeTempFile can change it.
    const int err = errno;
    removeTempFile(writing);
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", "CNV", path.c_str(), std::strerror(err)));
  }
}

namespace {

class PanelReader {
 public:
  PanelReader(const std::string& path, Hdf5File& file) : path_(path), file_(file) {}

  // Every refusal becomes a RuntimeError naming the panel file and the cause.
  [[noreturn]] void refuse(const std::string& cause) const {
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to load file %s: %s\n", "CNV", path_.c_str(), cause.c_str()));
  }

  // The dataset's dimensions; refuses a missing one with `missing` and one
  // of another rank.
  std::vector<uint64_t> open(const char* dataset, int rank, Hdf5File::Kind& kind, const char* missing) const {
    // The dataset path goes to stderr, while the exception carries the caller's message.
    if (!file_.exists(dataset)) {
      std::fprintf(stderr, "Dataset at %s is not found.\n", dataset);
      refuse(missing);
    }
    std::vector<uint64_t> dims = file_.shape(dataset, kind);
    if (dims.size() != size_t(rank))
      refuse(std::string(dataset) + " has " + std::to_string(dims.size()) + " dimensions, not " + std::to_string(rank));
    return dims;
  }

  std::vector<double> doubles(const char* dataset, const char* missing) const {
    Hdf5File::Kind kind;
    const std::vector<uint64_t> dims = open(dataset, 1, kind, missing);
    if (kind != Hdf5File::Kind::Float) refuse(std::string(dataset) + " does not hold numbers");
    std::vector<double> out(dims[0]);
    // An empty dataset is returned without a read.
    if (!out.empty()) file_.readDoubles(dataset, out.data());
    return out;
  }

  // A d0 x d1 dataset as a row-major array.
  std::vector<double> matrix(const char* dataset, uint64_t& d0, uint64_t& d1, const char* missing) const {
    Hdf5File::Kind kind;
    const std::vector<uint64_t> dims = open(dataset, 2, kind, missing);
    if (kind != Hdf5File::Kind::Float) refuse(std::string(dataset) + " does not hold numbers");
    d0 = dims[0];
    d1 = dims[1];
    // Room for d0 * d1 doubles, filled in the file's row-major order.
    std::vector<double> out(d0 * d1);
    if (!out.empty()) file_.readDoubles(dataset, out.data());
    return out;
  }

  std::vector<std::string> strings(const char* dataset, const char* missing) const {
    Hdf5File::Kind kind;
    open(dataset, 1, kind, missing);
    if (kind != Hdf5File::Kind::String) refuse(std::string(dataset) + " does not hold strings");
    return file_.readStrings(dataset);
  }

  // Target records from a table of three strings per target and its names.
  std::vector<std::unique_ptr<IntervalList::Entry>> targets(const std::vector<std::string>& table,
                                                            const std::vector<std::string>& names,
                                                            std::set<std::string, std::less<>>& contigs,
                                                            const char* what) const {
    // Three strings per target, so a table whose length is not a multiple of three loses its
    // trailing strings. The name count must match the target count.
    const size_t count = table.size() / 3;
    if (names.size() != count)
      refuse(std::string(what) + ": " + std::to_string(names.size()) + " names for " + std::to_string(count) + " targets");
    std::vector<std::unique_ptr<IntervalList::Entry>> out;
    for (size_t i = 0; i < count; ++i) {
      auto e = std::make_unique<IntervalList::Entry>();
      // Contig names are interned in `contigs`, and the entries keep c_str() pointers into its
      // nodes. Those nodes stay put while the set grows, so the set must outlive the entries.
      e->contig = contigs.insert(table[3 * i]).first->c_str();
      char* end = nullptr;
      // The whole string must be decimal: `end` must reach the terminator. Start must be 1 to 2^32
      // - 1 (1-based), and end 0 to 2^32 - 1.
      const unsigned long long start = std::strtoull(table[3 * i + 1].c_str(), &end, 10);
      if (*end || start == 0 || start > 0xFFFFFFFFull) refuse(std::string(what) + ": bad start " + table[3 * i + 1]);
      const unsigned long long stop = std::strtoull(table[3 * i + 2].c_str(), &end, 10);
      if (*end || stop > 0xFFFFFFFFull) refuse(std::string(what) + ": bad end " + table[3 * i + 2]);
      // Back to the 0-based start of the in-memory targets.
      e->start = uint32_t(start - 1);
      e->end = uint32_t(stop);
      e->name = names[i];
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::string path_;
  Hdf5File& file_;
};

// A table of targets x samples from its transposed dataset.
void fillTable(CoverageTable& table, std::vector<std::unique_ptr<IntervalList::Entry>> entries,
               std::vector<std::string> samples, const std::vector<double>& data, uint64_t d0, uint64_t d1,
               const PanelReader& reader, const char* what) {
  // `data` is the stored samples x targets row-major array (d0 samples, d1 targets) and is
  // transposed into the targets x samples table. Example: with 3 targets, sample 1's value for
  // target 2 is data[1 * 3 + 2].
  if (d1 != entries.size() || d0 != samples.size())
    reader.refuse(std::string(what) + ": a " + std::to_string(d0) + " x " + std::to_string(d1) + " matrix for " +
                  std::to_string(samples.size()) + " samples and " + std::to_string(entries.size()) + " targets");
  // The pointers are taken before `entries` moves into the table. Moving the unique_ptrs leaves
  // the entries where they are, so the pointers stay valid.
  std::vector<const IntervalList::Entry*> targets;
  for (const auto& e : entries) targets.push_back(e.get());
  table.matrix = TargetWeightMatrix(targets, std::move(samples));
  for (size_t r = 0; r < d1; ++r)
    for (size_t c = 0; c < d0; ++c) table.matrix.set(r, c, data[c * d1 + r]);
  table.entries = std::move(entries);
}

}  // namespace

std::unique_ptr<PanelOfNormals> PanelOfNormals::load(const std::string& path) {
  // access() comes first, so a missing or unreadable path is reported with the system's reason
  // before HDF5 is involved.
  if (::access(path.c_str(), R_OK) != 0)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), std::strerror(errno)));
  std::unique_ptr<Hdf5File> file;
  std::string cause;
  try {
    // Only Hdf5Error becomes the cause of the open failure; any other exception passes through.
    if (Hdf5File::isHdf5(path))
      file = std::make_unique<Hdf5File>(Hdf5File::openReadOnly(path));
    else
      cause = "not an HDF5 file";
  } catch (const Hdf5Error& e) {
    cause = "a damaged or truncated HDF5 file (" + std::string(e.what()) + ")";
  }
  if (!file)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), cause.c_str()));
  auto panel = std::make_unique<PanelOfNormals>();
  // The panel owns the parsed entries, contig names and tables through `owned`, and its table
  // pointers point into that.
  panel->owned = std::make_unique<Contents>();
  Contents& own = *panel->owned;
  PanelReader in(path, *file);
  try {
    // The version group is optional; without it, or with an empty dataset, panel->version keeps
    // its default.
    if (file->exists("/version")) {
      const std::vector<double> version = in.doubles("/version/values", "no version");
      if (!version.empty()) panel->version = version[0];
    }
    // Every other dataset is required, and a missing one refuses the file with the message passed
    // here.
    const auto factorNames = in.strings("/target_factors/index", "Failed to load target names from Panel of Normals input file.");
    const auto rawNames = in.strings("/raw_targets/index", "Failed to load raw target names from Panel of Normals input file.");
    const auto panelNames = in.strings("/reduced_pon/axis1", "Failed to load panel target names from Panel of Normals input file.");
    const auto fntTable = in.strings("/targets/block0_values", "Failed to load target list from Panel of Normals input file.");
    const auto rawTable = in.strings("/raw_targets/block0_values", "Failed to load raw target list from Panel of Normals input file.");
    const auto panelTable = in.strings("/log_normals_targets/block0_values", "Failed to load panel target list from Panel of Normals input file.");
    auto fntSamples = in.strings("/fnt_control_matrix/axis0", "Failed to load sample names from Panel of Normals input file.");
    auto panelSamples = in.strings("/log_normals/block0_items", "Failed to load panel sample names from Panel of Normals input file.");
    panel->targetFactors = in.doubles("/target_factors/values",
                                      "Failed to load target factors (raw target count medians values) from Panel of Normals input file.");
    panel->targetVariances = in.doubles("/target_variances/block0_values", "Failed to load target variances from Panel of Normals input file.");
    uint64_t d0 = 0, d1 = 0;
    const char* countsMissing = "Failed to load target normalized count from Panel of Normals input file.";
    // d0 and d1 are reused for the second table; fillTable checks each pair against its sample and
    // target counts.
    std::vector<double> data = in.matrix("/fnt_control_matrix/block0_values", d0, d1, countsMissing);
    fillTable(own.fnt, in.targets(fntTable, factorNames, own.contigNames, "/targets"), std::move(fntSamples), data, d0, d1,
              in, "/fnt_control_matrix");
    data = in.matrix("/log_normals/block0_values", d0, d1, countsMissing);
    fillTable(own.logNormals, in.targets(panelTable, panelNames, own.contigNames, "/log_normals_targets"),
              std::move(panelSamples), data, d0, d1, in, "/log_normals");
    own.rawEntries = in.targets(rawTable, rawNames, own.contigNames, "/raw_targets");
    for (const auto& e : own.rawEntries) panel->rawTargets.push_back(e.get());
    panel->fntControlMatrix = &own.fnt.matrix;
    panel->logNormals = &own.logNormals.matrix;
    // There must be one target factor per row of the normalised control table.
    if (panel->targetFactors.size() != own.fnt.matrix.nRows())
      in.refuse(std::to_string(panel->targetFactors.size()) + " target factors for " +
                std::to_string(own.fnt.matrix.nRows()) + " targets");

    uint64_t p0 = 0, p1 = 0, r0 = 0, r1 = 0, q0 = 0, q1 = 0;
    const std::vector<double> pinv = in.matrix("/log_normals_pinv/block0_values", p0, p1,
                                               "Failed to load target count inverse matrix from Panel of Normals input file.");
    const std::vector<double> reduced = in.matrix("/reduced_pon/block0_values", r0, r1,
                                                  "Failed to load reduced target count matrix from Panel of Normals input file.");
    const std::vector<double> reducedPinv = in.matrix(
        "/reduced_pon_pinv/block0_values", q0, q1, "Failed to load inverse of reduced target count matrix from Panel of Normals input file.");
    const uint64_t targets = own.logNormals.matrix.nRows(), samples = own.logNormals.matrix.nCols();
    // The panel's targets and samples are taken from the log-normals table. The expected shapes
    // are: pinv samples x targets, the reduced panel and its pseudo-inverse both eigen x targets,
    // with at least one eigen-sample. Example: 3 samples, 100 targets and 2 eigen-samples give 3 x
    // 100, 2 x 100 and 2 x 100.
    if (p0 != samples || p1 != targets || r1 != targets || q1 != targets || q0 != r0 || r0 == 0 ||
        panel->targetVariances.size() != targets)
      in.refuse("the decomposition's shapes do not fit " + std::to_string(targets) + " targets and " +
                std::to_string(samples) + " samples");
    panel->numTargets = int32_t(targets);
    panel->numSamples = int32_t(samples);
    panel->numEigen = int32_t(r0);
    // The file's row-major data is copied element by element into the DenseMatrix.
    panel->logNormalsPinv = DenseMatrix(int32_t(p0), int32_t(p1));
    for (uint64_t i = 0; i < p0; ++i)
      for (uint64_t j = 0; j < p1; ++j) panel->logNormalsPinv.at(int32_t(i), int32_t(j)) = pinv[i * p1 + j];
    panel->reducedPon = DenseMatrix(int32_t(targets), int32_t(r0));
    // Copied as it stands: the row-major eigen x targets dataset has the same element order as the
    // targets x eigen matrix that save() wrote it from.
    panel->reducedPon.data = reduced;
    panel->reducedPonPinv = DenseMatrix(int32_t(q0), int32_t(q1));
    for (uint64_t i = 0; i < q0; ++i)
      for (uint64_t j = 0; j < q1; ++j) panel->reducedPonPinv.at(int32_t(i), int32_t(j)) = reducedPinv[i * q1 + j];
    // Singular values are optional, and numSingular -1 marks them absent. The empty message is
    // never used, because both paths were just checked.
    if (file->exists("/log_normals_singular_values") && file->exists("/log_normals_singular_values/block0_values")) {
      panel->singularValues = in.doubles("/log_normals_singular_values/block0_values", "");
      panel->numSingular = int32_t(panel->singularValues.size());
    } else {
      panel->numSingular = -1;
    }
    // Closed explicitly so a close failure is caught below; otherwise the unique_ptr closes the
    // file and ignores the status.
    file->close();
  } catch (const Hdf5Error& e) {
    // Library failures while reading become the same RuntimeError naming the file.
    in.refuse(e.what());
  }
  return panel;
}

// Writes a staged, tab-separated table of %g values with an optional header line. A row gets its
// label and a tab only when rowLabels has a non-empty entry for it, so an empty label list writes
// bare numbers.
void writeMatrixText(const std::string& path, const std::string& header, const std::vector<std::string>& rowLabels,
                     const DenseMatrix& m) {
  writeStagedTable(path, "CNV", [&](FILE* f) {
    if (!header.empty()) std::fprintf(f, "%s\n", header.c_str());
    for (int32_t i = 0; i < m.rows; ++i) {
      if (size_t(i) < rowLabels.size() && !rowLabels[size_t(i)].empty()) std::fprintf(f, "%s\t", rowLabels[size_t(i)].c_str());
      for (int32_t j = 0; j < m.cols; ++j) std::fprintf(f, j + 1 < m.cols ? "%g\t" : "%g", m.get(i, j));
      std::fputc('\n', f);
    }
  });
}

namespace {

void writeValues(const std::string& path, const std::vector<double>& values) {
  writeStagedTable(path, "CNV", [&](FILE* f) {
    for (double v : values) std::fprintf(f, "%g\n", v);
  });
}

void writeTargets(const std::string& path, const std::vector<const IntervalList::Entry*>& targets) {
  writeStagedTable(path, "CNV", [&](FILE* f) {
    // Four columns: contig, 1-based start, end as stored, and name.
    for (const IntervalList::Entry* t : targets) std::fprintf(f, "%s\t%u\t%u\t%s\n", t->contig, t->start + 1, t->end, t->name.c_str());
  });
}

// Copies a table into a DenseMatrix so writeMatrixText can print it.
DenseMatrix dense(const TargetWeightMatrix& m) {
  DenseMatrix out(int32_t(m.nRows()), int32_t(m.nCols()));
  for (size_t r = 0; r < m.nRows(); ++r)
    for (size_t c = 0; c < m.nCols(); ++c) out.at(int32_t(r), int32_t(c)) = m.get(r, c);
  return out;
}

}  // namespace

// Writes nine text files named from the prefix; both table pointers are dereferenced, so they must
// be set.
void PanelOfNormals::dump(const std::string& prefix) const {
  writeMatrixText(prefix + "_inverse.txt", "", {}, logNormalsPinv);
  writeMatrixText(prefix + "_reduced_counts.txt", "", {}, reducedPon);
  writeMatrixText(prefix + "_reduced_counts_inverse.txt", "", {}, reducedPonPinv);
  writeValues(prefix + "_singular.txt", singularValues);
  writeValues(prefix + "_targetVar.txt", targetVariances);
  writeValues(prefix + "_targetFactor.txt", targetFactors);
  writeTargets(prefix + "_logNormTargetList.txt", logNormals->targets);
  writeTargets(prefix + "_rawTargetList.txt", rawTargets);
  writeTargets(prefix + "_targetList.txt", fntControlMatrix->targets);
}

// The .tn.tsv file is always written; betaHats and the pre-tangent values are added only when
// cnvDebugLevel is not 0. Each row label holds the target's contig, 1-based start, end and name.
void writeTangentResult(const TangentResult& result, const std::string& prefix) {
  std::vector<std::string> labels;
  for (const IntervalList::Entry* t : result.input.targets)
    labels.push_back(std::string(t->contig) + "\t" + std::to_string(uint64_t(t->start) + 1) + "\t" + std::to_string(t->end) +
                     "\t" + t->name);
  std::string header = "contig\tstart\tstop\tname\t";
  // The tab after `name` separates it from the first sample, so the header has one column per
  // sample after the four target columns.
  for (size_t c = 0; c < result.input.nCols(); ++c) header += (c ? "\t" : "") + result.input.sampleNames[c];
  writeMatrixText(prefix + ".tn.tsv", header, labels, result.tangentNormalized);
  if (cnvDebugLevel == 0) return;
  writeMatrixText(prefix + ".betaHats.txt", "", {}, result.betaHats);
  writeMatrixText(prefix + ".preTangent.txt", header, labels, dense(result.preTangent));
}
