// Smith-Waterman alignment of an alternate sequence against a reference.
//
// The reference runs down the rows of the dynamic-programming matrix, the
// alternate along its columns.  Every engine computes the same CIGAR, offset,
// score and end cell as the reference engine `SWEngineOrig`; they differ only
// in how they fill the matrix.  Each thread owns one engine (`create`), which
// the small front objects `SWPairwiseAlignment` and `SWMultipleAlignment` use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "algo/assembler/Cigar.h"

namespace SMITHWATERMAN {

// Integer scoring.  Gap scores are negative and added: a gap of length k
// scores gapOpen + (k - 1) x gapExtend.  Never copied: engines keep a pointer
// to it between setReference and the following alignments.
struct SWParameters {
  int32_t match = 0;
  int32_t mismatch = 0;
  int32_t gapOpen = 0;
  int32_t gapExtend = 0;
  // alphabetSize x alphabetSize scores, row = reference symbol, column =
  // alternate symbol; replaces match/mismatch when set.  Not owned.
  const int32_t* w_matrix = nullptr;
  // Symbols of the matrix rows; null means "ACGTN".  Not owned.
  const char* alphabet = nullptr;
  // Symbol index of every byte value (256 entries); null means the built-in
  // table (ACGT in either case to 0-3, everything else 4).  Owned (new[]).
  uint8_t* baseIndex = nullptr;
  int32_t alphabetSize = 0;

  SWParameters() = default;
  SWParameters(int32_t match, int32_t mismatch, int32_t gapOpen, int32_t gapExtend)
      : match(match), mismatch(mismatch), gapOpen(gapOpen), gapExtend(gapExtend) {}
  SWParameters(const SWParameters&) = delete;
  SWParameters& operator=(const SWParameters&) = delete;
  ~SWParameters() { delete[] baseIndex; }
};

// End handling.
enum SWOverhang : int32_t {
  SW_CLIP_ENDS = 0,   // free ends, unaligned alternate ends soft-clipped
  SW_GLOBAL = 1,      // end to end
  SW_GLOBAL_ALT = 2,  // whole alternate, ends at the best cell of the last column
  SW_COUNT_ENDS = 3,  // as SW_CLIP_ENDS, overhangs counted into the neighbouring operator
  SW_LOCAL = 4,       // local alignment, scores cut at zero
};

// Filled by every engine.  Callers pass an empty CIGAR and the values below.
struct SWResult {
  Cigar* cigar = nullptr;
  int32_t score = 0;
  int32_t offset = -1;  // start of the alignment on the reference
  int32_t refEnd = -1;  // reference bases up to the end of the alignment
  int32_t altEnd = -1;  // alternate bases up to the end of the alignment
  uint8_t reservedFlag = 0;
  uint8_t secondMarkFlag = 0;  // never raised: marks are kept apart from gap lengths
  uint8_t tieFlag = 0;         // the marked aligner's traceback passed a tie
  uint8_t junctionFlag = 0;    // an indel next to a stitched exact part could move into it

  SWResult() = default;
  explicit SWResult(Cigar* c) : cigar(c) {}
};

// The built-in symbol index: 'A'/'a' 0, 'C'/'c' 1, 'G'/'g' 2, 'T'/'t' 3, else 4.
const uint8_t* builtinBaseIndex();

class SWEngine {
 public:
  virtual ~SWEngine() = default;
  virtual std::unique_ptr<SWEngine> clone() const = 0;
  virtual void align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                     const SWParameters& parameters, int32_t mode) = 0;
  // Keeps the reference and parameters (pointers: the caller keeps them
  // alive) for the following alignToReference calls.
  virtual void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters& parameters,
                            int32_t mode) = 0;
  // split: the row after which the next alternate is expected to share this
  // one's suffix, or -1; only a hint.
  virtual void alignToReference(const char* alt, int32_t altLen, SWResult& result, int32_t split) = 0;
  // The `swimpl` name of the engine.
  virtual const char* name() const = 0;
};

// Engine names accepted by `swimpl`, and whether this processor runs them.
bool isEngineName(const std::string& name);
bool engineSupported(const std::string& name);
// The engine the processor supports best: "sse4-ar" with SSE4.1, "sse2-ar"
// with SSSE3, else the scalar "base-ar".
const char* defaultEngineName();
// A new engine by name; InvalidArgument for an unknown name or one this
// processor cannot run.
std::unique_ptr<SWEngine> makeEngine(const std::string& name);

// The calling thread's engine, made on the first call from `swimpl` (or the
// processor's best when unset) and deleted when the thread ends.
SWEngine* create();

class SWPairwiseAlignment {
 public:
  explicit SWPairwiseAlignment(int32_t mode) : mode_(mode), engine_(create()) {}
  void align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
             const SWParameters& parameters) {
    engine_->align(result, ref, refLen, alt, altLen, parameters, mode_);
  }

 private:
  int32_t mode_;
  SWEngine* engine_;
};

// One kept reference, many alternates.  The thread's engine is shared by all
// front objects of the thread: call setReference again before switching.
class SWMultipleAlignment {
 public:
  explicit SWMultipleAlignment(int32_t mode) : mode_(mode), engine_(create()) {}
  void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters& parameters) {
    engine_->setReference(ref, refLen, maxAltLen, parameters, mode_);
  }
  void alignToReference(const char* alt, int32_t altLen, SWResult& result, int32_t split) {
    engine_->alignToReference(alt, altLen, result, split);
  }

 private:
  int32_t mode_;
  SWEngine* engine_;
};

// Options of the anchored entry.
struct SWAlignOptions {
  int32_t mode = SW_CLIP_ENDS;
  // Any non-zero: the middles are aligned with the marked aligner.
  uint8_t markedSelector[3] = {0, 0, 0};
  // Non-zero: a raised tie or junction flag redoes the whole pair with the
  // thread's engine.
  uint8_t fallback = 0;
  // Non-zero: the exact prefix is shortened by the difference of the lengths.
  uint8_t trimPrefix = 0;
};

// Aligns sequences anchored at both ends (end-to-end modes, or padded with
// ten N) by exact prefix and suffix matching around a matrix over the middle.
// The scoring must have no substitution matrix.
void align(const SWAlignOptions& options, SWResult& result, const char* ref, int32_t refLen, const char* alt,
           int32_t altLen, const SWParameters& parameters);
void alignAnchored(const SWAlignOptions& options, SWResult& result, const char* ref, int32_t refLen,
                   const char* alt, int32_t altLen, const SWParameters& parameters);
// Puts M(P) in front of the CIGAR; true when its first element is an indel
// that could move one base left into that exact prefix.
bool prependExactMatch(Cigar& cigar, int32_t P, const char* ref, const char* alt);
// The reference engine's alignment, raising tieFlag when its traceback passes
// a cell where the diagonal tied with a gap or a horizontal gap was chosen.
void align(int32_t mode, SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
           const SWParameters& parameters);

}  // namespace SMITHWATERMAN
