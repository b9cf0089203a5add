// The anti-diagonal passes of the vector pair-HMM engines, written once
// over a small lane type `S` (T, vector V, lane count W, load, loadFirst,
// store, storeFirst, set1, add, mul, select, rotate, blendFirst or shiftUp,
// sameOrNaN, less).  Included by each instruction set's file after
// defining PHMM_KERNEL as its target attribute (PHMM_INLINE the same,
// always inlined, for lambdas); everything here lies in an anonymous
// namespace, so every instantiation is built for that instruction set and
// no other file sees it.
//
// The lanes hold the cells of one anti-diagonal of a strip of rows: every
// cell of a diagonal depends only on the two diagonals before it, so no
// recurrence runs along the lanes and the lanes move one place per step.
// Each cell is formed with the products and sums of the plain passes,
// grouped as there (the AVX2 kernels fuse products into the sums that
// follow them), so results agree with the plain engines to rounding.
//
// A step waits for the one before it through a rotation, a blend and a
// multiply-add, several times the cycles its instructions need, so the
// kernels may run two strips at once: the second a few steps behind the
// first, whose bottom row it reads, each step of both in one loop turn, and
// the processor overlaps the two independent chains.

namespace {

// The G vectors of a strip (lanes q = g * W + k for rows r + q) moved one
// lane up: lane 0 takes *in (the row above the strip), every other lane its
// lower neighbour.  *in is read alone: the strip above may have stored it
// a few steps before, and a load within one store is served from the store
// queue.  Lane types with a two-source permute (shiftUp: lane 0 from the
// top lane of `below`, lane k from lane k - 1 of `v`) do each vector in one
// instruction.
template <class S, int G>
PHMM_KERNEL inline void shiftStrip(const typename S::V* v, const typename S::T* in, typename S::V* out) {
  if constexpr (requires(typename S::V x) { S::shiftUp(x, x); }) {
    out[0] = S::shiftUp(v[0], S::set1(*in));
    for (int g = 1; g < G; ++g) out[g] = S::shiftUp(v[g], v[g - 1]);
  } else {
    typename S::V carry = S::loadFirst(in);
    for (int g = 0; g < G; ++g) {
      const typename S::V rotated = S::rotate(v[g]);
      out[g] = S::blendFirst(rotated, carry);
      carry = rotated;
    }
  }
}

// shiftStrip, also storing the strip's top lane (lane W - 1 of v[G - 1],
// the lane that leaves the strip) at *top for the strip below.
template <class S, int G>
PHMM_KERNEL inline void shiftStripTop(const typename S::V* v, const typename S::T* in, typename S::V* out,
                                      typename S::T* top) {
  if constexpr (requires(typename S::V x) { S::shiftUp(x, x); }) {
    shiftStrip<S, G>(v, in, out);
    S::storeFirst(top, S::shiftUp(v[G - 1], v[G - 1]));
  } else {
    typename S::V carry = S::loadFirst(in);
    for (int g = 0; g < G; ++g) {
      const typename S::V rotated = S::rotate(v[g]);
      out[g] = S::blendFirst(rotated, carry);
      carry = rotated;
    }
    S::storeFirst(top, carry);
  }
}

// a * b + c * d; where the lane type has fmadd, the second product is
// fused into the sum, as the compiler fused it when it contracted the plain
// expression (so the values kept their bits).
template <class S>
PHMM_INLINE inline typename S::V sumOfProducts(typename S::V a, typename S::V b, typename S::V c, typename S::V d) {
  if constexpr (requires(typename S::V x) { S::fmadd(x, x, x); })
    return S::fmadd(c, d, S::mul(a, b));
  else
    return S::add(S::mul(a, b), S::mul(c, d));
}

// The terms of a strip's rows as vectors, loaded once per strip (lanes
// past the read hold zeros; their cells are never read).
template <class S, int G>
struct LaneTerms {
  using V = typename S::V;
  V matchPrior[G], mismatchPrior[G], matchToMatch[G], gapToMatch[G];
  V matchToInsertion[G], insertionToInsertion[G], matchToDeletion[G], deletionToDeletion[G], base[G];
  // The transition terms of position 0 in every lane (the priors and bases
  // stay per strip).
  template <class Terms>
  PHMM_INLINE void broadcast(const Terms& tm) {
    for (int g = 0; g < G; ++g) {
      matchToMatch[g] = S::set1(tm.matchToMatch[0]);
      gapToMatch[g] = S::set1(tm.gapToMatch[0]);
      matchToInsertion[g] = S::set1(tm.matchToInsertion[0]);
      insertionToInsertion[g] = S::set1(tm.insertionToInsertion[0]);
      matchToDeletion[g] = S::set1(tm.matchToDeletion[0]);
      deletionToDeletion[g] = S::set1(tm.deletionToDeletion[0]);
    }
  }
  template <class Terms>
  PHMM_INLINE void load(const Terms& st) {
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

// One forward strip of N = W * G rows over columns first..last.  Step s
// computes cell (r + q, s - q) in lane q from the step before (left: same
// lane; up: one lane down) and the one before that (diagonal), so the
// state moves up one lane per step.  What a cell gives the row below (the
// insertion cell W and the match inflow Z of DiagonalArgs) is formed in its
// own lane, with the terms of the row below, and only those two vectors
// move up a lane, not the three cells: the same products and sums of the
// same values, so every value keeps its bits.  Lane 0 takes them from lane
// N - 1 of the strip above, which formed them in its step s + N, so step s
// needs the strip above through its step s + N.  Insertion cells are
// stored only by the strip holding the read's last row (the kept column's
// come from keptInsertion).  Lanes still left of `first` take their stored
// cells; lanes past `last` or below the read compute cells nobody reads.
template <class S, int G>
struct ForwardStrip {
  using T = typename S::T;
  using V = typename S::V;
  using Lanes = S;
  static constexpr int W = S::W, N = W * G, kVectors = G;
  static constexpr bool kLastStripOwnTerms = false;

  const pairhmm::DiagonalArgs<T>* a;
  const uint8_t* read;
  int readLen, hapLen, first, strip;
  T* fM;
  T* fX;
  T* fD;
  T* top;          // this strip's lane N - 1 of Z and W, two values a step
  const T* above;  // the strip above's, N steps on
  bool keepX;      // the strip holds the read's last row
  const T* hapBytes;
  // The priors, bases and deletion terms of the strip's own rows; the
  // match, gap and insertion terms of the row below each lane.
  LaneTerms<S, G> lt;
  // The left cells M and D, the next step's insertion cells, and the match
  // inflow of this step and of the next.
  V M[G], D[G], nextX[G], sumNow[G], sumNext[G];

  // Names the strip; touches no cells.
  PHMM_INLINE void prepare(const pairhmm::DiagonalArgs<T>& args, int R, const uint8_t* bases, int H, int from,
                           int k) {
    a = &args, read = bases, readLen = R, hapLen = H, first = from, strip = k;
    hapBytes = args.hapReversed;
    fM = args.fM + size_t(k) * args.stripSize;
    fX = pairhmm::insertionStrip(args.fX, args.stripSize, k);
    fD = args.fD + size_t(k) * args.stripSize;
    const size_t values = 2 * (args.stripSize / N);
    top = pairhmm::insertionStrip(args.fZW, values, k) + 2 * N;
    above = pairhmm::insertionStrip(args.fZW, values, k - 1) + 4 * N;
    keepX = k == (R + N - 1) / N;
  }

  // Z and W of step s's cells, moved up a lane (lane 0 from the strip
  // above); with kStore the top lane is also kept for the strip below.
  template <bool kStore>
  PHMM_INLINE void passUp(const V* m, const V* x, const V* d, int s, const LaneTerms<S, G>& tt, V* sum, V* ins) {
    V z[G], w[G];
    for (int g = 0; g < G; ++g) {
      z[g] = sumOfProducts<S>(tt.matchToMatch[g], m[g], tt.gapToMatch[g], S::add(x[g], d[g]));
      w[g] = S::add(S::mul(tt.matchToInsertion[g], m[g]), S::mul(tt.insertionToInsertion[g], x[g]));
    }
    if constexpr (kStore) {
      shiftStripTop<S, G>(z, above + 2 * s, sum, top + 2 * s);
      shiftStripTop<S, G>(w, above + 2 * s + 1, ins, top + 2 * s + 1);
    } else {
      shiftStrip<S, G>(z, above + 2 * s, sum);
      if (ins) shiftStrip<S, G>(w, above + 2 * s + 1, ins);
    }
  }

  // The strip's terms, the kept column's insertion values and the state
  // before step `first`: the stored diagonals through (r, first - 1) and
  // (r, first - 2).  Needs the strip above through step first + N - 1.
  PHMM_INLINE void start(const LaneTerms<S, G>& tt) {
    const int r = (strip - 1) * N + 1;
    for (int q = 0; q < N; ++q)
      fX[size_t(q + first - 1 + N) * N + q] = r + q <= readLen ? a->keptInsertion[r + q] : T(0);
    lt.load(a->forwardRows.from(r - 1));
    size_t o = size_t(first - 2 + N) * N;
    V x[G];
    for (int g = 0; g < G; ++g) {
      M[g] = S::load(fM + o + g * W);
      x[g] = S::load(fX + o + g * W);
      D[g] = S::load(fD + o + g * W);
    }
    passUp<false>(M, x, D, first - 2, tt, sumNow, nullptr);
    o += N;
    for (int g = 0; g < G; ++g) {
      M[g] = S::load(fM + o + g * W);
      x[g] = S::load(fX + o + g * W);
      D[g] = S::load(fD + o + g * W);
    }
    passUp<false>(M, x, D, first - 1, tt, sumNext, nextX);
  }

  // Step s; kKeep for the first N - 1 steps, where lanes still on kept
  // columns keep their stored cells.  tt holds the transition terms: the
  // strip's own lt, or the read's when they are the same at every row.
  template <bool kKeep>
  PHMM_INLINE void step(int s, const T* laneIndex, const LaneTerms<S, G>& tt) {
    const size_t o = size_t(s + N) * N;
    const T* hapLanes = hapBytes + (hapLen - s);  // lane q: hap[s - 1 - q]
    V X[G];
    for (int g = 0; g < G; ++g) {
      const V prior = S::select(S::sameOrNaN(S::load(hapLanes + g * W), lt.base[g]), lt.matchPrior[g],
                                lt.mismatchPrior[g]);
      V nM = S::mul(prior, sumNow[g]);
      V nX = nextX[g];
      V nD = S::add(S::mul(tt.matchToDeletion[g], M[g]), S::mul(tt.deletionToDeletion[g], D[g]));
      if constexpr (kKeep) {
        const auto keep = S::less(S::set1(T(s - first)), S::load(laneIndex + g * W));
        nM = S::select(keep, S::load(fM + o + g * W), nM);
        nX = S::select(keep, S::load(fX + o + g * W), nX);
        nD = S::select(keep, S::load(fD + o + g * W), nD);
      }
      S::store(fM + o + g * W, nM);
      if (keepX) S::store(fX + o + g * W, nX);
      S::store(fD + o + g * W, nD);
      M[g] = nM;
      X[g] = nX;
      D[g] = nD;
    }
    for (int g = 0; g < G; ++g) sumNow[g] = sumNext[g];
    passUp<true>(M, X, D, s, tt, sumNext, nextX);
  }
};

// Row 0's Z in block 0 of fZW for every diagonal, from the cells of row 0
// (lane N - 1 of strip 0) and the terms of row 1, the read's first
// position: the strip holding row 1 takes it as it takes any strip's.
template <class S, int N>
PHMM_KERNEL inline void writeRowZeroInflow(const pairhmm::DiagonalArgs<typename S::T>& a) {
  const typename S::V mm = S::set1(a.terms.matchToMatch[0]), gm = S::set1(a.terms.gapToMatch[0]);
  const typename S::T* x = pairhmm::insertionStrip(a.fX, a.stripSize, 0);
  const size_t diagonals = a.stripSize / N;
  for (size_t d = 0; d < diagonals; ++d) {
    const size_t c = d * N + N - 1;
    const typename S::V xd = S::add(S::loadFirst(x + c), S::loadFirst(a.fD + c));
    S::storeFirst(a.fZW + 2 * d, sumOfProducts<S>(mm, S::loadFirst(a.fM + c), gm, xd));
  }
}

// One backward strip, the same way with rows counted from the end of the
// read: lane q of step s holds backward cell (i' = r + q, t = s - q), whose
// inputs are (i', t - 1) (deletion, left), (i' - 1, t) (insertion, up) and
// (i' - 1, t - 1) (match, diagonal).
template <class S, int G>
struct BackwardStrip {
  using T = typename S::T;
  using V = typename S::V;
  using Lanes = S;
  static constexpr int W = S::W, N = W * G, kVectors = G;
  static constexpr bool kLastStripOwnTerms = true;

  const pairhmm::DiagonalArgs<T>* a;
  const uint8_t* read;
  int readLen, hapLen, first, strip;
  T* bM;
  T* bD;
  T* topX;          // this strip's lane N - 1 of insertion values, by step
  const T* aboveM;
  const T* aboveX;  // the strip above's, N steps on
  const T* hapBytes;
  LaneTerms<S, G> lt;
  V Bm[G], Bx[G], Bd[G], upM[G], upX[G], diagM[G];

  PHMM_INLINE void prepare(const pairhmm::DiagonalArgs<T>& args, int R, const uint8_t* bases, int H, int from,
                           int k) {
    a = &args, read = bases, readLen = R, hapLen = H, first = from, strip = k;
    hapBytes = args.hapForward;
    bM = args.bM + size_t(k) * args.stripSize;
    bD = args.bD + size_t(k) * args.stripSize;
    // Lanes on kept columns never pass their insertion values to a
    // computed cell: they start from zeros, and only the last lane of each
    // step is kept, for the strip below.
    const size_t diagonals = args.stripSize / N;
    topX = pairhmm::insertionStrip(args.bX, diagonals, k) + N;
    aboveM = bM - args.stripSize + N * N + N - 1;
    aboveX = pairhmm::insertionStrip(args.bX, diagonals, k - 1) + 2 * N;
  }

  PHMM_INLINE void start(const LaneTerms<S, G>&) {
    const int r = (strip - 1) * N + 1;
    lt.load(a->backwardRows.from(r - 1));
    size_t o = size_t(first - 1 + N) * N;
    for (int g = 0; g < G; ++g) {
      Bm[g] = S::load(bM + o + g * W);
      Bx[g] = S::set1(T(0));
      Bd[g] = S::load(bD + o + g * W);
    }
    shiftStrip<S, G>(Bm, aboveM + o, upM);
    shiftStrip<S, G>(Bx, aboveX + (first - 1), upX);
    o -= N;
    V older[G];
    for (int g = 0; g < G; ++g) older[g] = S::load(bM + o + g * W);
    shiftStrip<S, G>(older, aboveM + o, diagM);
  }

  template <bool kKeep>
  PHMM_INLINE void step(int s, const T* laneIndex, const LaneTerms<S, G>& tt) {
    const size_t o = size_t(s + N) * N;
    const T* hapLanes = hapBytes + (hapLen - s);  // lane q: hap[H - (s - q)]
    for (int g = 0; g < G; ++g) {
      const V prior = S::select(S::sameOrNaN(S::load(hapLanes + g * W), lt.base[g]), lt.matchPrior[g],
                                lt.mismatchPrior[g]);
      const V Gv = S::mul(prior, diagM[g]);
      const V gG = S::mul(tt.gapToMatch[g], Gv);
      V nM = S::add(S::add(S::mul(tt.matchToDeletion[g], Bd[g]), S::mul(tt.matchToInsertion[g], upX[g])),
                    S::mul(tt.matchToMatch[g], Gv));
      V nX = S::add(S::mul(tt.insertionToInsertion[g], upX[g]), gG);
      V nD = S::add(S::mul(tt.deletionToDeletion[g], Bd[g]), gG);
      if constexpr (kKeep) {
        const auto keep = S::less(S::set1(T(s - first)), S::load(laneIndex + g * W));
        nM = S::select(keep, S::load(bM + o + g * W), nM);
        nD = S::select(keep, S::load(bD + o + g * W), nD);
      }
      S::store(bM + o + g * W, nM);
      S::store(bD + o + g * W, nD);
      Bm[g] = nM;
      Bx[g] = nX;
      Bd[g] = nD;
    }
    for (int g = 0; g < G; ++g) diagM[g] = upM[g];
    shiftStrip<S, G>(Bm, aboveM + o, upM);
    shiftStripTop<S, G>(Bx, aboveX + s, upX, topX + s);
  }
};

// Steps from..to-1 of strip x and, kLag behind, of strip y; each runs kept
// (1), plain (2) or not at all (0).
template <int kX, int kY, class Strip, class TT>
PHMM_INLINE inline void runSteps(Strip& x, Strip& y, int from, int to, int lag, const typename Strip::T* laneIndex,
                                 const TT& tx, const TT& ty) {
  for (int t = from; t < to; ++t) {
    if constexpr (kX != 0) x.template step<kX == 1>(t, laneIndex, tx);
    if constexpr (kY != 0) y.template step<kY == 1>(t - lag, laneIndex, ty);
  }
}

// Steps first..end-1 of strip x alone, or of strips x and y (the strip
// below x) together, y kLag steps behind: y's step s reads x's step s + N,
// and the two steps of slack let x's stores settle before y reads them.
// Each strip's first N - 1 steps keep the lanes still on kept columns; y
// starts once x has passed step first + N - 1.
template <bool kPair, class Strip, class TT>
PHMM_INLINE inline void runStrips(Strip& x, Strip& y, int first, int end, const typename Strip::T* laneIndex,
                                  const TT& tx, const TT& ty) {
  constexpr int kLag = Strip::N + 2;
  const int filled = std::min(first + Strip::N - 1, end);
  x.start(tx);
  if constexpr (!kPair) {
    runSteps<1, 0>(x, y, first, filled, 0, laneIndex, tx, ty);
    runSteps<2, 0>(x, y, filled, end, 0, laneIndex, tx, ty);
  } else {
    int cuts[6] = {first, filled, end, first + kLag, filled + kLag, end + kLag};
    std::sort(cuts, cuts + 6);
    auto mode = [&](int s) { return s < first ? 0 : s < filled ? 1 : s < end ? 2 : 0; };
    bool yStarted = false;
    for (int i = 0; i + 1 < 6; ++i) {
      const int from = cuts[i], to = cuts[i + 1];
      if (from >= to) continue;
      const int mx = mode(from), my = mode(from - kLag);
      if (my != 0 && !yStarted) y.start(ty), yStarted = true;
      switch (mx * 3 + my) {
        case 1: runSteps<0, 1>(x, y, from, to, kLag, laneIndex, tx, ty); break;
        case 2: runSteps<0, 2>(x, y, from, to, kLag, laneIndex, tx, ty); break;
        case 3: runSteps<1, 0>(x, y, from, to, kLag, laneIndex, tx, ty); break;
        case 4: runSteps<1, 1>(x, y, from, to, kLag, laneIndex, tx, ty); break;
        case 5: runSteps<1, 2>(x, y, from, to, kLag, laneIndex, tx, ty); break;
        case 6: runSteps<2, 0>(x, y, from, to, kLag, laneIndex, tx, ty); break;
        case 7: runSteps<2, 1>(x, y, from, to, kLag, laneIndex, tx, ty); break;
        case 8: runSteps<2, 2>(x, y, from, to, kLag, laneIndex, tx, ty); break;
        default: break;
      }
    }
  }
}

// Strips kFrom..kTo of a pass over columns first..last, P (1 or 2) at a
// time.  Insertion values live in two strip blocks taken in turn, so a
// pair's lower strip writes the block its upper strip reads from; it writes
// there only diagonals the upper strip has passed.  With kShared every
// strip takes the transition terms of `shared` instead of its own.
template <class Strip, int P, bool kShared, class TT>
PHMM_INLINE inline void runStripRange(const pairhmm::DiagonalArgs<typename Strip::T>& a, int readLen,
                                      const uint8_t* read, int hapLen, int first, int last, int kFrom, int kTo,
                                      const TT& shared) {
  using T = typename Strip::T;
  constexpr int N = Strip::N;
  alignas(64) T laneIndex[N];
  for (int q = 0; q < N; ++q) laneIndex[q] = T(q);
  const int end = last + N;
  Strip x{}, y{};  // zeroed: the compiler cannot see that y starts before its first step
  int k = kFrom;
  if constexpr (P == 2) {
    for (; k + 1 <= kTo; k += 2) {
      x.prepare(a, readLen, read, hapLen, first, k);
      y.prepare(a, readLen, read, hapLen, first, k + 1);
      if constexpr (kShared)
        runStrips<true>(x, y, first, end, laneIndex, shared, shared);
      else
        runStrips<true>(x, y, first, end, laneIndex, x.lt, y.lt);
    }
  }
  for (; k <= kTo; ++k) {
    x.prepare(a, readLen, read, hapLen, first, k);
    if constexpr (kShared)
      runStrips<false>(x, x, first, end, laneIndex, shared, shared);
    else
      runStrips<false>(x, x, first, end, laneIndex, x.lt, x.lt);
  }
}

// Every strip of a pass.  A read whose gap terms are the same at every
// position (the usual case: fixed insertion, deletion and gap-continuation
// qualities) gives all strips one set of transition terms, which the
// kernels keep once for both strips in flight instead of once per strip:
// fewer vectors to keep or reload in every step.  Lanes past the read then
// compute with those terms instead of zeros, in cells nobody reads.  The
// backward strip holding the read's first base (no deletion terms there)
// always takes its own.
template <class Strip, int P>
PHMM_INLINE inline void runPass(const pairhmm::DiagonalArgs<typename Strip::T>& a, int readLen, const uint8_t* read,
                                int hapLen, int first, int last) {
  constexpr int N = Strip::N;
  const int strips = (readLen + N - 1) / N;
  LaneTerms<typename Strip::Lanes, Strip::kVectors> shared;
  if (!a.uniformGaps) {
    runStripRange<Strip, P, false>(a, readLen, read, hapLen, first, last, 1, strips, shared);
    return;
  }
  shared.broadcast(a.terms);
  int sharedTo = Strip::kLastStripOwnTerms ? strips - 1 : strips;
  if (P == 2 && sharedTo < strips && sharedTo % 2 == 1) --sharedTo;  // the rest as a pair
  runStripRange<Strip, P, true>(a, readLen, read, hapLen, first, last, 1, sharedTo, shared);
  runStripRange<Strip, P, false>(a, readLen, read, hapLen, first, last, sharedTo + 1, strips, shared);
}

// Forward columns first..last of every row, P strips at a time.
template <class S, int G, int P>
PHMM_KERNEL void forwardDiagonal(const pairhmm::DiagonalArgs<typename S::T>& a, int readLen, const uint8_t* read,
                                 int hapLen, int first, int last) {
  using T = typename S::T;
  constexpr int N = S::W * G;
  if (a.newRead) writeRowZeroInflow<S, N>(a);
  runPass<ForwardStrip<S, G>, P>(a, readLen, read, hapLen, first, last);
  if (readLen > 0) {
    // F_X(R, j) from the strip holding the last row.
    const int strip = (readLen + N - 1) / N, q = readLen - ((strip - 1) * N + 1);
    const T* fX = pairhmm::insertionStrip(a.fX, a.stripSize, strip);
    for (int j = first; j < last; ++j) a.lastInsertionRow[j] = fX[size_t(q + j + N) * N + q];
  }
  a.lastInsertionRow[first - 1] = a.keptInsertion[readLen];
}

// Backward columns t = first..last, the same way in strips of N rows
// counted from the end of the read.
template <class S, int G, int P>
PHMM_KERNEL void backwardDiagonal(const pairhmm::DiagonalArgs<typename S::T>& a, int readLen, const uint8_t* read,
                                  int hapLen, int first, int last) {
  runPass<BackwardStrip<S, G>, P>(a, readLen, read, hapLen, first, last);
}

// The kernels DiagonalEngine runs: strips of G vectors of lane type S, P
// strips in flight (each instruction set's file chooses G and P for its
// registers and latencies).
template <class S, int G, int P>
struct DiagonalKernels {
  using T = typename S::T;
  static constexpr int kStripRows = S::W * G;
  PHMM_KERNEL static void forwardDiagonal(const pairhmm::DiagonalArgs<T>& a, int readLen, const uint8_t* read,
                                          int hapLen, int first, int last) {
    ::forwardDiagonal<S, G, P>(a, readLen, read, hapLen, first, last);
  }
  PHMM_KERNEL static void backwardDiagonal(const pairhmm::DiagonalArgs<T>& a, int readLen, const uint8_t* read,
                                           int hapLen, int first, int last) {
    ::backwardDiagonal<S, G, P>(a, readLen, read, hapLen, first, last);
  }
};

}  // namespace
