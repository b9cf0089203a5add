// The Smith-Waterman engine classes.  Callers normally take the thread's
// engine from `create`; tests and benchmarks build them by name.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/assembler/SWEngineDetail.h"
#include "algo/assembler/SmithWaterman.h"

namespace SMITHWATERMAN {

// Full score and back-track matrices; its results define every engine's.
class SWEngineOrig : public SWEngine {
 public:
  std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineOrig>(); }
  void align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
             const SWParameters& parameters, int32_t mode) override;
  void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters& parameters,
                    int32_t mode) override;
  void alignToReference(const char* alt, int32_t altLen, SWResult& result, int32_t split) override;
  const char* name() const override { return "orig"; }

 private:
  const char* ref_ = nullptr;
  int32_t refLen_ = 0;
  const SWParameters* parameters_ = nullptr;
  int32_t mode_ = 0;
};

// Profile engines: one score row, a score profile over the inner sequence and
// one traceback byte per cell.
class SWEngineBase : public SWEngine {
 public:
  void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters& parameters,
                    int32_t mode) override;
  void alignToReference(const char* alt, int32_t altLen, SWResult& result, int32_t split) override;

 protected:
  // Vector forms override this; the scalar one is the default.
  virtual void fillRow(const detail::RowArgs& args) { detail::fillRowScalar(args); }
  // A whole plain alignment's fill and end cells; false leaves it to fillRow.
  virtual bool fillMatrix(const detail::MatrixArgs&, detail::EndPicker&) { return false; }

  // The plain alignment in either orientation, on the work buffer.
  void alignProfile(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                    const SWParameters& p, int32_t mode, bool ar);

  const char* ref_ = nullptr;
  int32_t refLen_ = 0;
  const SWParameters* parameters_ = nullptr;
  int32_t mode_ = 0;
  // Work buffers of plain alignments.
  detail::WorkArray<int32_t> workRows_;
  detail::WorkArray<uint8_t> workTraceback_;
  detail::WorkArray<int16_t> workNarrow_;  // 16-bit rows and profile of the vector fill
  detail::WorkArray<int32_t> workBases_;   // block bases of the vector fill
};

// Reference rows, alternate columns.
class SWEngineRA : public SWEngineBase {
 public:
  std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineRA>(); }
  void align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
             const SWParameters& parameters, int32_t mode) override {
    alignProfile(result, ref, refLen, alt, altLen, parameters, mode, false);
  }
  const char* name() const override { return "base-ra"; }
};

// Alternate rows, reference columns; aligns a series of alternates to a kept
// reference incrementally: rows of the prefix an alternate shares with the
// previous one are kept from the top, rows of the shared suffix from the
// bottom (best scores to the end, on the reversed problem), and the two
// halves meet at a junction row.
class SWEngineAR : public SWEngineBase {
 public:
  // stitch: 0 plain alignments, 1 reuse rows, other values recompute every
  // row on the incremental path; default from the `stitch` environment.
  SWEngineAR();
  explicit SWEngineAR(int32_t stitch) : stitch_(stitch) {}
  std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineAR>(stitch_); }
  void align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
             const SWParameters& parameters, int32_t mode) override {
    alignProfile(result, ref, refLen, alt, altLen, parameters, mode, true);
  }
  void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters& parameters,
                    int32_t mode) override;
  void alignToReference(const char* alt, int32_t altLen, SWResult& result, int32_t split) override;
  const char* name() const override { return "base-ar"; }

  // Rows computed by the last incremental alignToReference.
  int32_t rowsComputed() const { return rowsComputed_; }

 protected:
  int32_t stitch_;

 private:
  bool incremental() const { return stitch_ != 0 && mode_ != SW_LOCAL; }

  // Incremental state, apart from the plain alignments' work buffer so that
  // an align between setReference and alignToReference leaves it intact.
  int32_t maxAltLen_ = 0;
  int32_t stride_ = 0;
  int32_t keptRows_ = 0;
  int32_t rowsComputed_ = 0;
  std::vector<int32_t> profile_;  // symbols x stride
  int32_t* H_ = nullptr;          // (maxAltLen + 1) x stride, row 0 the border
  int32_t* V_ = nullptr;
  uint8_t* tb_ = nullptr;         // maxAltLen x stride
  std::vector<char> keptPrefix_;  // alternate bases of the kept rows

  // Backward half: for every node of a row after the junction, the best
  // score from it to an end of the alignment.  Row r stands for alternate
  // position altLen - 1 - r, so it depends only on the last r bases and
  // stays valid for an alternate with the same suffix.  Entries per row:
  // reference positions -1 (the border) to refLen - 1.
  void computeBackwardRow(const char* alt, int32_t altLen, int32_t r);
  // False when the halves disagree (never expected): the caller aligns plainly.
  bool alignTwoSided(const char* alt, int32_t altLen, int32_t forwardRows, SWResult& result);
  int32_t keptBackRows_ = 0;
  int32_t* BH_ = nullptr;  // cell value, maxAltLen x (refLen + 1)
  int32_t* BV_ = nullptr;  // insertion gap
  int32_t* BE_ = nullptr;  // deletion gap
  uint8_t* marks_ = nullptr;  // nodes on a best path: bit 0 H, 1 V, 2 E
  // The arrays behind the matrices above, kept between references.
  detail::WorkArray<int32_t> workH_, workV_, workBH_, workBV_, workBE_;
  detail::WorkArray<uint8_t> workTb_, workMarks_;
  std::vector<char> keptSuffix_;       // alternate bases of the kept backward rows, from the end
  std::vector<int64_t> pending_;       // nodes still to explore
  std::vector<int32_t> backX_;         // one backward row's moves other than deletions
};

// Vector forms.  Plain alignments fill eight 16-bit lanes per 128-bit
// register, as differences from a 32-bit base per block of eight positions;
// scoring sets whose cell differences could leave 16 bits fill four 32-bit
// lanes instead (also the row form of the incremental path).  Both are exact
// when gapOpen <= gapExtend; other scoring sets take the scalar fill.
class SWEngineRASSE2 : public SWEngineRA {
 public:
  std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineRASSE2>(); }
  const char* name() const override { return "sse2-ra"; }

 protected:
  void fillRow(const detail::RowArgs& args) override;
  bool fillMatrix(const detail::MatrixArgs& args, detail::EndPicker& picker) override;
};
class SWEngineRASSE4 : public SWEngineRA {
 public:
  std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineRASSE4>(); }
  const char* name() const override { return "sse4-ra"; }

 protected:
  void fillRow(const detail::RowArgs& args) override;
  bool fillMatrix(const detail::MatrixArgs& args, detail::EndPicker& picker) override;
};
class SWEngineARSSE2 : public SWEngineAR {
 public:
  SWEngineARSSE2() = default;
  explicit SWEngineARSSE2(int32_t stitch) : SWEngineAR(stitch) {}
  std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineARSSE2>(stitch_); }
  const char* name() const override { return "sse2-ar"; }

 protected:
  void fillRow(const detail::RowArgs& args) override;
  bool fillMatrix(const detail::MatrixArgs& args, detail::EndPicker& picker) override;
};
class SWEngineARSSE4 : public SWEngineAR {
 public:
  SWEngineARSSE4() = default;
  explicit SWEngineARSSE4(int32_t stitch) : SWEngineAR(stitch) {}
  std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineARSSE4>(stitch_); }
  const char* name() const override { return "sse4-ar"; }

 protected:
  void fillRow(const detail::RowArgs& args) override;
  bool fillMatrix(const detail::MatrixArgs& args, detail::EndPicker& picker) override;
};

// Processor features the vector forms need.
bool cpuHasSSSE3();
bool cpuHasSSE41();

}  // namespace SMITHWATERMAN
