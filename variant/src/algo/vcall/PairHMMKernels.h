// The vector passes of the pair-HMM engines, written once over a small lane
// type `S` (T, vector V, lane count W, load/store/set1/add/mul, select,
// matchMask, and for the anti-diagonal kernels rotate, blendFirst,
// sameOrNaN and less).  Included by each instruction set's file after
// defining PHMM_KERNEL as its target attribute (PHMM_INLINE the same, always
// inlined, for lambdas); everything here lies in an
// anonymous namespace, so every instantiation is built for that instruction
// set and no other file sees it.
//
// Read-major kernels put the columns of one row in the lanes; the deletion
// recurrence, which runs along the row, is solved by a prefix scan.  The
// anti-diagonal kernels put the cells of one anti-diagonal of a strip of
// rows in the lanes: every cell of a diagonal depends only on the two
// diagonals before it, so no recurrence runs along the lanes and the lanes
// move one place per step.  Both form each cell with the products and sums
// of the plain passes, grouped as there, except the scanned recurrence.
// Loads and stores are unaligned: work starts wherever the reused prefix or
// suffix ends.

namespace {

template <class S>
using KArgs = pairhmm::KernelArgs<typename S::T>;

PHMM_KERNEL inline bool baseMatches(uint8_t a, uint8_t b) { return a == b || a == 'N' || b == 'N'; }

// The recurrence that runs along the lanes, x_k = a_k x_(k-1) + y_k with
// x_(-1) = carry, solved in log2(W) steps instead of W dependent ones: step
// j adds P_j[k] * (partial sum 2^j lanes down), P_j[k] the product of the
// 2^j coefficients ending at lane k (0 where that reaches below lane 0); the
// carry (in every lane) enters through fin[k], the product of a_0..a_k;
// groups pass it on in a register, never through memory.  `mult` holds the
// step vectors, then fin.
template <class S>
PHMM_KERNEL inline typename S::V scanUp(typename S::V y, const typename S::T* mult, typename S::V carry) {
  constexpr int W = S::W;
  y = S::add(y, S::mul(S::load(mult), S::template up<1>(y)));
  if constexpr (W > 2) y = S::add(y, S::mul(S::load(mult + W), S::template up<2>(y)));
  if constexpr (W > 4) y = S::add(y, S::mul(S::load(mult + 2 * W), S::template up<4>(y)));
  return S::add(y, S::mul(S::load(mult + kScanSteps<W> * W), carry));
}

// Read-major forward: lanes along the columns of one row.
template <class S>
PHMM_KERNEL void forwardRowMajor(const KArgs<S>& a, int readLen, const uint8_t* read, const uint8_t* hap, int from, int to) {
  using T = typename S::T;
  using V = typename S::V;
  constexpr int W = S::W;
  const auto& tm = a.terms;
  T* xr = a.forwardInsertion;
  for (int c = from; c < to; ++c) xr[c] = 0;
  for (int i = 1; i <= readLen; ++i) {
    const int p = i - 1;
    const T mp = tm.matchPrior[p], mmp = tm.mismatchPrior[p], mm = tm.matchToMatch[p], gm = tm.gapToMatch[p];
    const T mi = tm.matchToInsertion[p], ii = tm.insertionToInsertion[p];
    const T md = tm.matchToDeletion[p], dd = tm.deletionToDeletion[p];
    const V vmp = S::set1(mp), vmmp = S::set1(mmp), vmm = S::set1(mm), vgm = S::set1(gm);
    const V vmi = S::set1(mi), vii = S::set1(ii), vmd = S::set1(md);
    alignas(64) T mult[(kScanSteps<W> + 1) * W];
    pairhmm::constantScan(dd, W, mult);
    const uint8_t base = read[p];
    const T* Mp = a.fM + (i - 1) * a.rowStep;
    const T* Dp = a.fD + (i - 1) * a.rowStep;
    T* M = a.fM + i * a.rowStep;
    T* D = a.fD + i * a.rowStep;
    int c = from;
    V carry = S::set1(D[c]);
    for (; c + W <= to; c += W) {
      const V prior = S::select(S::matchMask(hap + c, base), vmp, vmmp);
      const V mprev = S::load(Mp + c);
      const V xo = S::load(xr + c);
      S::store(M + c + 1, S::mul(prior, S::add(S::mul(vmm, mprev), S::mul(vgm, S::add(xo, S::load(Dp + c))))));
      S::store(xr + c, S::add(S::mul(vmi, mprev), S::mul(vii, xo)));
      const V d = scanUp<S>(S::mul(vmd, S::load(M + c)), mult, carry);
      S::store(D + c + 1, d);
      carry = S::lastLane(d);
    }
    for (; c < to; ++c) {
      const T xo = xr[c];
      const T prior = baseMatches(base, hap[c]) ? mp : mmp;
      M[c + 1] = prior * (mm * Mp[c] + gm * (xo + Dp[c]));
      xr[c] = mi * Mp[c] + ii * xo;
      D[c + 1] = md * M[c] + dd * D[c];
    }
  }
}

// Read-major backward: lanes along t of one row; the haplotype is read
// through its reversed copy so that t ascending walks bytes ascending.
template <class S>
PHMM_KERNEL void backwardRowMajor(const KArgs<S>& a, int readLen, const uint8_t* read, int from, int to) {
  using T = typename S::T;
  using V = typename S::V;
  constexpr int W = S::W;
  const auto& tm = a.terms;
  const uint8_t* rev = a.reversedHap;  // hap[H - t] = rev[t - 1]
  T* bx = a.rowWork;
  for (int t = from; t <= to; ++t) bx[t] = a.scale;
  for (int i = readLen - 1; i >= 0; --i) {
    const T mp = tm.matchPrior[i], mmp = tm.mismatchPrior[i], mm = tm.matchToMatch[i], gm = tm.gapToMatch[i];
    const T mi = tm.matchToInsertion[i], ii = tm.insertionToInsertion[i];
    const V vmp = S::set1(mp), vmmp = S::set1(mmp), vmm = S::set1(mm), vgm = S::set1(gm);
    const V vmi = S::set1(mi), vii = S::set1(ii);
    const uint8_t base = read[i];
    const T* Mb = a.bM + (i + 1) * a.rowStep;
    T* Bm = a.bM + i * a.rowStep;
    T* Bd = a.bD + i * a.rowStep;
    if (i == 0) {
      int t = from;
      for (; t + W - 1 <= to; t += W)
        S::store(Bd + t, S::mul(vgm, S::mul(S::select(S::matchMask(rev + t - 1, base), vmp, vmmp),
                                            S::load(Mb + t - 1))));
      for (; t <= to; ++t) Bd[t] = gm * ((baseMatches(base, rev[t - 1]) ? mp : mmp) * Mb[t - 1]);
      break;
    }
    const T md = tm.matchToDeletion[i - 1], dd = tm.deletionToDeletion[i - 1];
    const V vmd = S::set1(md);
    alignas(64) T mult[(kScanSteps<W> + 1) * W];
    pairhmm::constantScan(dd, W, mult);
    int t = from;
    V carry = S::set1(Bd[t - 1]);
    for (; t + W - 1 <= to; t += W) {
      const V G = S::mul(S::select(S::matchMask(rev + t - 1, base), vmp, vmmp), S::load(Mb + t - 1));
      const V gG = S::mul(vgm, G);
      const V d = scanUp<S>(gG, mult, carry);
      S::store(Bd + t, d);
      carry = S::lastLane(d);
      const V bdp = S::load(Bd + t - 1);
      const V bxv = S::load(bx + t);
      S::store(Bm + t, S::add(S::add(S::mul(vmd, bdp), S::mul(vmi, bxv)), S::mul(vmm, G)));
      S::store(bx + t, S::add(S::mul(vii, bxv), gG));
    }
    for (; t <= to; ++t) {
      const T G = (baseMatches(base, rev[t - 1]) ? mp : mmp) * Mb[t - 1];
      const T bdv = Bd[t - 1];
      Bm[t] = (md * bdv + mi * bx[t]) + mm * G;
      bx[t] = ii * bx[t] + gm * G;
      Bd[t] = dd * bdv + gm * G;
    }
  }
}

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
    T* const fX = a.fX + size_t(strip) * stripSize;
    T* const fD = a.fD + size_t(strip) * stripSize;
    // Lane N - 1 of the strip above holds row r - 1.
    const T* const aboveM = fM - stripSize + N * N + N - 1;
    const T* const aboveX = fX - stripSize + N * N + N - 1;
    const T* const aboveD = fD - stripSize + N * N + N - 1;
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
  }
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
    T* const bX = a.bX + size_t(strip) * stripSize;
    T* const bD = a.bD + size_t(strip) * stripSize;
    const T* const aboveM = bM - stripSize + N * N + N - 1;
    const T* const aboveX = bX - stripSize + N * N + N - 1;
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
