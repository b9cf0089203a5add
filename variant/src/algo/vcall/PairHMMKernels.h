// The anti-diagonal passes of the vector pair-HMM engines, written once
// over a small lane type `S` (T, vector V, lane count W, load, store, set1,
// add, mul, select, rotate, blendFirst, sameOrNaN, less).  Included by each
// instruction set's file after defining PHMM_KERNEL as its target attribute
// (PHMM_INLINE the same, always inlined, for lambdas); everything here lies
// in an anonymous namespace, so every instantiation is built for that
// instruction set and no other file sees it.
//
// The lanes hold the cells of one anti-diagonal of a strip of rows: every
// cell of a diagonal depends only on the two diagonals before it, so no
// recurrence runs along the lanes and the lanes move one place per step.
// Each cell is formed with the products and sums of the plain passes,
// grouped as there (the AVX2 kernels fuse products into the sums that
// follow them), so results agree with the plain engines to rounding.

namespace {

// A byte of the read or haplotype as a lane value: 'N' becomes NaN, which
// sameOrNaN takes as equal to anything.
template <typename T>
PHMM_KERNEL inline T baseValue(uint8_t b) {
  return b == 'N' ? std::numeric_limits<T>::quiet_NaN() : T(b);
}

// The G vectors of a strip (lanes q = g * W + k for rows r + q) moved one
// lane up: lane 0 takes *in (the row above the strip; the W - 1 values
// after it are read and ignored), every other lane its lower neighbour.
template <class S, int G>
PHMM_KERNEL inline void shiftStrip(const typename S::V* v, const typename S::T* in, typename S::V* out) {
  typename S::V carry = S::load(in);
  for (int g = 0; g < G; ++g) {
    const typename S::V rotated = S::rotate(v[g]);
    out[g] = S::blendFirst(rotated, carry);
    carry = rotated;
  }
}

template <class S, int G>
PHMM_KERNEL inline void addStrip(const typename S::V* a, const typename S::V* b, typename S::V* out) {
  for (int g = 0; g < G; ++g) out[g] = S::add(a[g], b[g]);
}

// The terms of a strip's rows, lane by lane; lanes past the read hold zeros
// (their cells are never read).
template <typename T, int N>
struct StripTerms {
  alignas(64) T matchPrior[N], mismatchPrior[N], matchToMatch[N], gapToMatch[N];
  alignas(64) T matchToInsertion[N], insertionToInsertion[N], matchToDeletion[N], deletionToDeletion[N];
  alignas(64) T base[N];
};

// The same as vectors, loaded once per strip.
template <class S, int G>
struct LaneTerms {
  using V = typename S::V;
  V matchPrior[G], mismatchPrior[G], matchToMatch[G], gapToMatch[G];
  V matchToInsertion[G], insertionToInsertion[G], matchToDeletion[G], deletionToDeletion[G], base[G];
  template <class Terms>
  PHMM_KERNEL explicit LaneTerms(const Terms& st) {
    for (int g = 0; g < G; ++g) {
      const int k = g * S::W;
      matchPrior[g] = S::load(st.matchPrior + k);
      mismatchPrior[g] = S::load(st.mismatchPrior + k);
      matchToMatch[g] = S::load(st.matchToMatch + k);
      gapToMatch[g] = S::load(st.gapToMatch + k);
      matchToInsertion[g] = S::load(st.matchToInsertion + k);
      insertionToInsertion[g] = S::load(st.insertionToInsertion + k);
      matchToDeletion[g] = S::load(st.matchToDeletion + k);
      deletionToDeletion[g] = S::load(st.deletionToDeletion + k);
      base[g] = S::load(st.base + k);
    }
  }
};

// Forward columns first..last of every row, in strips of N = W * G rows.
// Step s of a strip computes cell (r + q, s - q) in lane q from the step
// before (left: same lane; up: one lane down) and the one before that
// (diagonal), so the state moves up one lane per step and the row above
// the strip enters lane 0 from the strip above, N * N + N - 1 values past
// the current diagonal's place in its own strip.  Lanes still left of `first` take
// their stored cells; lanes past `last` or below the read compute cells
// nobody reads.
template <class S, int G>
PHMM_KERNEL void forwardDiagonal(const pairhmm::DiagonalArgs<typename S::T>& a, int readLen, const uint8_t* read,
                                 int hapLen, int first, int last) {
  using T = typename S::T;
  using V = typename S::V;
  constexpr int W = S::W, N = W * G;
  const auto& tm = a.terms;
  const size_t stripSize = a.stripSize;
  alignas(64) T laneIndex[N];
  for (int q = 0; q < N; ++q) laneIndex[q] = T(q);
  for (int r = 1, strip = 1; r <= readLen; r += N, ++strip) {
    T* const fM = a.fM + size_t(strip) * stripSize;
    T* const fX = pairhmm::insertionStrip(a.fX, stripSize, strip);
    T* const fD = a.fD + size_t(strip) * stripSize;
    // Lane N - 1 of the strip above holds row r - 1.
    const T* const aboveM = fM - stripSize + N * N + N - 1;
    const T* const aboveX = pairhmm::insertionStrip(a.fX, stripSize, strip - 1) + N * N + N - 1;
    const T* const aboveD = fD - stripSize + N * N + N - 1;
    for (int q = 0; q < N; ++q)
      fX[size_t(q + first - 1 + N) * N + q] = r + q <= readLen ? a.keptInsertion[r + q] : T(0);
    StripTerms<T, N> st;
    for (int q = 0; q < N; ++q) {
      const int p = r - 1 + q;
      const bool in = p < readLen;
      st.matchPrior[q] = in ? tm.matchPrior[p] : T(0);
      st.mismatchPrior[q] = in ? tm.mismatchPrior[p] : T(0);
      st.matchToMatch[q] = in ? tm.matchToMatch[p] : T(0);
      st.gapToMatch[q] = in ? tm.gapToMatch[p] : T(0);
      st.matchToInsertion[q] = in ? tm.matchToInsertion[p] : T(0);
      st.insertionToInsertion[q] = in ? tm.insertionToInsertion[p] : T(0);
      st.matchToDeletion[q] = in ? tm.matchToDeletion[p] : T(0);
      st.deletionToDeletion[q] = in ? tm.deletionToDeletion[p] : T(0);
      st.base[q] = in ? baseValue<T>(read[p]) : T(0);
    }
    const LaneTerms<S, G> lt(st);
    // State before step `first`: the stored diagonals through (r, first - 1)
    // and (r, first - 2).
    // The sums X + D of a shifted diagonal are formed after the shift, lane
    // 0 included, which adds the same two values as before it.
    V M[G], D[G], X[G], upM[G], upX[G], upD[G], upXD[G], diagM[G], diagXD[G];
    size_t o = size_t(first - 2 + N) * N;
    for (int g = 0; g < G; ++g) {
      M[g] = S::load(fM + o + g * W);
      X[g] = S::load(fX + o + g * W);
      D[g] = S::load(fD + o + g * W);
    }
    shiftStrip<S, G>(M, aboveM + o, diagM);
    shiftStrip<S, G>(X, aboveX + o, upX);
    shiftStrip<S, G>(D, aboveD + o, upD);
    addStrip<S, G>(upX, upD, diagXD);
    o += N;
    for (int g = 0; g < G; ++g) {
      M[g] = S::load(fM + o + g * W);
      X[g] = S::load(fX + o + g * W);
      D[g] = S::load(fD + o + g * W);
    }
    shiftStrip<S, G>(M, aboveM + o, upM);
    shiftStrip<S, G>(X, aboveX + o, upX);
    shiftStrip<S, G>(D, aboveD + o, upD);
    addStrip<S, G>(upX, upD, upXD);

    // Steps run in two loops, the first N - 1 (lanes still on reused
    // columns keep their stored cells) and the rest, each without a test.
    auto steps = [&](auto fill, int from, int to) PHMM_INLINE {
      for (int s = from; s < to; ++s) {
        o = size_t(s + N) * N;
        const T* hapLanes = a.hapReversed + (hapLen - s);  // lane q: hap[s - 1 - q]
        for (int g = 0; g < G; ++g) {
          const V prior = S::select(S::sameOrNaN(S::load(hapLanes + g * W), lt.base[g]), lt.matchPrior[g],
                                    lt.mismatchPrior[g]);
          V nM = S::mul(prior, S::add(S::mul(lt.matchToMatch[g], diagM[g]), S::mul(lt.gapToMatch[g], diagXD[g])));
          V nX = S::add(S::mul(lt.matchToInsertion[g], upM[g]), S::mul(lt.insertionToInsertion[g], upX[g]));
          V nD = S::add(S::mul(lt.matchToDeletion[g], M[g]), S::mul(lt.deletionToDeletion[g], D[g]));
          if constexpr (decltype(fill)::value) {
            const V keep = S::less(S::set1(T(s - first)), S::load(laneIndex + g * W));
            nM = S::select(keep, S::load(fM + o + g * W), nM);
            nX = S::select(keep, S::load(fX + o + g * W), nX);
            nD = S::select(keep, S::load(fD + o + g * W), nD);
          }
          S::store(fM + o + g * W, nM);
          S::store(fX + o + g * W, nX);
          S::store(fD + o + g * W, nD);
          M[g] = nM;
          X[g] = nX;
          D[g] = nD;
        }
        for (int g = 0; g < G; ++g) diagM[g] = upM[g], diagXD[g] = upXD[g];
        shiftStrip<S, G>(M, aboveM + o, upM);
        shiftStrip<S, G>(X, aboveX + o, upX);
        shiftStrip<S, G>(D, aboveD + o, upD);
        addStrip<S, G>(upX, upD, upXD);
      }
    };
    const int end = last + N, filled = std::min(first + N - 1, end);
    steps(std::true_type(), first, filled);
    steps(std::false_type(), filled, end);
    if (readLen < r + N) {
      const int q = readLen - r;
      for (int j = first; j < last; ++j) a.lastInsertionRow[j] = fX[size_t(q + j + N) * N + q];
    }
  }
  a.lastInsertionRow[first - 1] = a.keptInsertion[readLen];
}

// Backward columns t = first..last, the same way in strips of N rows
// counted from the end of the read: lane q of step s holds backward cell
// (i' = r + q, t = s - q), whose inputs are (i', t - 1) (deletion, left),
// (i' - 1, t) (insertion, up) and (i' - 1, t - 1) (match, diagonal).
template <class S, int G>
PHMM_KERNEL void backwardDiagonal(const pairhmm::DiagonalArgs<typename S::T>& a, int readLen, const uint8_t* read,
                                  int hapLen, int first, int last) {
  using T = typename S::T;
  using V = typename S::V;
  constexpr int W = S::W, N = W * G;
  const auto& tm = a.terms;
  const size_t stripSize = a.stripSize;
  alignas(64) T laneIndex[N];
  for (int q = 0; q < N; ++q) laneIndex[q] = T(q);
  for (int r = 1, strip = 1; r <= readLen; r += N, ++strip) {
    T* const bM = a.bM + size_t(strip) * stripSize;
    T* const bX = pairhmm::insertionStrip(a.bX, stripSize, strip);
    T* const bD = a.bD + size_t(strip) * stripSize;
    // Lanes on kept columns never pass their insertion values to a
    // computed cell, so bX needs nothing from earlier haplotypes.
    const T* const aboveM = bM - stripSize + N * N + N - 1;
    const T* const aboveX = pairhmm::insertionStrip(a.bX, stripSize, strip - 1) + N * N + N - 1;
    StripTerms<T, N> st;
    for (int q = 0; q < N; ++q) {
      const int i = readLen - (r + q);
      const bool in = i >= 0;
      st.matchPrior[q] = in ? tm.matchPrior[i] : T(0);
      st.mismatchPrior[q] = in ? tm.mismatchPrior[i] : T(0);
      st.matchToMatch[q] = in ? tm.matchToMatch[i] : T(0);
      st.gapToMatch[q] = in ? tm.gapToMatch[i] : T(0);
      st.matchToInsertion[q] = in ? tm.matchToInsertion[i] : T(0);
      st.insertionToInsertion[q] = in ? tm.insertionToInsertion[i] : T(0);
      // Row 0 has no deletion-to-deletion term: row 0 of the forward
      // deletion state is the fixed start.
      st.matchToDeletion[q] = i >= 1 ? tm.matchToDeletion[i - 1] : T(0);
      st.deletionToDeletion[q] = i >= 1 ? tm.deletionToDeletion[i - 1] : T(0);
      st.base[q] = in ? baseValue<T>(read[i]) : T(0);
    }
    const LaneTerms<S, G> lt(st);
    V Bm[G], Bx[G], Bd[G], upM[G], upX[G], diagM[G];
    size_t o = size_t(first - 1 + N) * N;
    for (int g = 0; g < G; ++g) {
      Bm[g] = S::load(bM + o + g * W);
      Bx[g] = S::load(bX + o + g * W);
      Bd[g] = S::load(bD + o + g * W);
    }
    shiftStrip<S, G>(Bm, aboveM + o, upM);
    shiftStrip<S, G>(Bx, aboveX + o, upX);
    o -= N;
    V older[G];
    for (int g = 0; g < G; ++g) older[g] = S::load(bM + o + g * W);
    shiftStrip<S, G>(older, aboveM + o, diagM);

    auto steps = [&](auto fill, int from, int to) PHMM_INLINE {
      for (int s = from; s < to; ++s) {
        o = size_t(s + N) * N;
        const T* hapLanes = a.hapForward + (hapLen - s);  // lane q: hap[H - (s - q)]
        for (int g = 0; g < G; ++g) {
          const V prior = S::select(S::sameOrNaN(S::load(hapLanes + g * W), lt.base[g]), lt.matchPrior[g],
                                    lt.mismatchPrior[g]);
          const V Gv = S::mul(prior, diagM[g]);
          const V gG = S::mul(lt.gapToMatch[g], Gv);
          V nM = S::add(S::add(S::mul(lt.matchToDeletion[g], Bd[g]), S::mul(lt.matchToInsertion[g], upX[g])),
                        S::mul(lt.matchToMatch[g], Gv));
          V nX = S::add(S::mul(lt.insertionToInsertion[g], upX[g]), gG);
          V nD = S::add(S::mul(lt.deletionToDeletion[g], Bd[g]), gG);
          if constexpr (decltype(fill)::value) {
            const V keep = S::less(S::set1(T(s - first)), S::load(laneIndex + g * W));
            nM = S::select(keep, S::load(bM + o + g * W), nM);
            nX = S::select(keep, S::load(bX + o + g * W), nX);
            nD = S::select(keep, S::load(bD + o + g * W), nD);
          }
          S::store(bM + o + g * W, nM);
          S::store(bX + o + g * W, nX);
          S::store(bD + o + g * W, nD);
          Bm[g] = nM;
          Bx[g] = nX;
          Bd[g] = nD;
        }
        for (int g = 0; g < G; ++g) diagM[g] = upM[g];
        shiftStrip<S, G>(Bm, aboveM + o, upM);
        shiftStrip<S, G>(Bx, aboveX + o, upX);
      }
    };
    const int end = last + N, filled = std::min(first + N - 1, end);
    steps(std::true_type(), first, filled);
    steps(std::false_type(), filled, end);
  }
}

}  // namespace
