// The vector passes of the pair-HMM engines, written once over a small lane
// type `S` (T, vector V, lane count W, load/store/set1/add/mul, select and
// matchMask).  Included by each instruction set's
// file after defining PHMM_KERNEL as its target attribute; everything here
// lies in an anonymous namespace, so every instantiation is built for that
// instruction set and no other file sees it.
//
// Each cell is formed with the products and sums of the plain passes, in the
// same grouping as the plain passes, except the one recurrence that runs
// along the lanes (deletion along a row, insertion along a column): it is
// solved by a prefix scan, so its sums are grouped differently and agree
// with the plain engines to rounding.  Loads and stores are unaligned:
// groups start wherever the reused prefix or suffix ends.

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
// step vectors, then fin.  scanDown is the mirror image (x_k = a_k x_(k+1)
// + y_k, carry above the top lane).
template <class S>
PHMM_KERNEL inline typename S::V scanUp(typename S::V y, const typename S::T* mult, typename S::V carry) {
  constexpr int W = S::W;
  y = S::add(y, S::mul(S::load(mult), S::template up<1>(y)));
  if constexpr (W > 2) y = S::add(y, S::mul(S::load(mult + W), S::template up<2>(y)));
  if constexpr (W > 4) y = S::add(y, S::mul(S::load(mult + 2 * W), S::template up<4>(y)));
  return S::add(y, S::mul(S::load(mult + kScanSteps<W> * W), carry));
}

template <class S>
PHMM_KERNEL inline typename S::V scanDown(typename S::V y, const typename S::T* mult, typename S::V carry) {
  constexpr int W = S::W;
  y = S::add(y, S::mul(S::load(mult), S::template down<1>(y)));
  if constexpr (W > 2) y = S::add(y, S::mul(S::load(mult + W), S::template down<2>(y)));
  if constexpr (W > 4) y = S::add(y, S::mul(S::load(mult + 2 * W), S::template down<4>(y)));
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
    pairhmm::constantScan(dd, W, mult, true);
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

// Haplotype-major forward: lanes along the rows of one column.
template <class S>
PHMM_KERNEL void forwardColumnMajor(const KArgs<S>& a, int readLen, const uint8_t* read, const uint8_t* hap, int from,
                        int to) {
  using T = typename S::T;
  using V = typename S::V;
  constexpr int W = S::W;
  const auto& tm = a.terms;
  T* xcol = a.colWork;  // X(i, c) of the current column
  for (int c = from; c < to; ++c) {
    const uint8_t hb = hap[c];
    const T* Mc = a.fM + c * a.colStep;
    const T* Dc = a.fD + c * a.colStep;
    T* Mn = a.fM + (c + 1) * a.colStep;
    T* Dn = a.fD + (c + 1) * a.colStep;
    xcol[0] = 0;
    int i = 1;
    V carry = S::set1(T(0));
    for (; i + W - 1 <= readLen; i += W) {
      const int p = i - 1;
      const V mprev = S::load(Mc + i - 1);
      const T* mult = a.scanForward + size_t(p / W) * (kScanSteps<W> + 1) * W;
      const V x = scanUp<S>(S::mul(S::load(tm.matchToInsertion + p), mprev), mult, carry);
      S::store(xcol + i, x);
      carry = S::lastLane(x);
      const V prior =
          S::select(S::matchMask(read + p, hb), S::load(tm.matchPrior + p), S::load(tm.mismatchPrior + p));
      const V sum = S::add(S::mul(S::load(tm.matchToMatch + p), mprev),
                           S::mul(S::load(tm.gapToMatch + p), S::add(S::load(xcol + i - 1), S::load(Dc + i - 1))));
      S::store(Mn + i, S::mul(prior, sum));
      S::store(Dn + i, S::add(S::mul(S::load(tm.matchToDeletion + p), S::load(Mc + i)),
                              S::mul(S::load(tm.deletionToDeletion + p), S::load(Dc + i))));
    }
    T x = xcol[i - 1];
    for (; i <= readLen; ++i) {
      const int p = i - 1;
      const T prior = baseMatches(read[p], hb) ? tm.matchPrior[p] : tm.mismatchPrior[p];
      Mn[i] = prior * (tm.matchToMatch[p] * Mc[i - 1] + tm.gapToMatch[p] * (x + Dc[i - 1]));
      x = tm.matchToInsertion[p] * Mc[i - 1] + tm.insertionToInsertion[p] * x;
      Dn[i] = tm.matchToDeletion[p] * Mc[i] + tm.deletionToDeletion[p] * Dc[i];
    }
    a.forwardInsertion[c] = x;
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
    pairhmm::constantScan(dd, W, mult, true);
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

// Haplotype-major backward: lanes along the rows of one column, groups taken
// from the last row upwards.
template <class S>
PHMM_KERNEL void backwardColumnMajor(const KArgs<S>& a, int readLen, const uint8_t* read, int hapLen, const uint8_t* hap,
                         int from, int to) {
  using T = typename S::T;
  using V = typename S::V;
  constexpr int W = S::W;
  const auto& tm = a.terms;
  T* bxcol = a.colWork;  // B_X(i, t) of the current column
  for (int t = from; t <= to; ++t) {
    const uint8_t hb = hap[hapLen - t];
    const T* Mb = a.bM + (t - 1) * a.colStep;
    const T* Bdp = a.bD + (t - 1) * a.colStep;
    T* Bm = a.bM + t * a.colStep;
    T* Bd = a.bD + t * a.colStep;
    bxcol[readLen] = a.scale;
    int i = readLen - 1;
    V carry = S::set1(a.scale);
    for (; i - W + 1 >= 1; i -= W) {
      const int r0 = i - W + 1;
      const V prior =
          S::select(S::matchMask(read + r0, hb), S::load(tm.matchPrior + r0), S::load(tm.mismatchPrior + r0));
      const V G = S::mul(prior, S::load(Mb + r0 + 1));
      const V gG = S::mul(S::load(tm.gapToMatch + r0), G);
      const T* mult = a.scanBackward + size_t((readLen - 1 - i) / W) * (kScanSteps<W> + 1) * W;
      const V x = scanDown<S>(gG, mult, carry);
      S::store(bxcol + r0, x);
      carry = S::firstLane(x);
      const V bdp = S::load(Bdp + r0);
      S::store(Bm + r0, S::add(S::add(S::mul(S::load(tm.matchToDeletion + r0 - 1), bdp),
                                      S::mul(S::load(tm.matchToInsertion + r0), S::load(bxcol + r0 + 1))),
                               S::mul(S::load(tm.matchToMatch + r0), G)));
      S::store(Bd + r0, S::add(S::mul(S::load(tm.deletionToDeletion + r0 - 1), bdp), gG));
    }
    T bx = bxcol[i + 1];
    for (; i >= 1; --i) {
      const T G = (baseMatches(read[i], hb) ? tm.matchPrior[i] : tm.mismatchPrior[i]) * Mb[i + 1];
      const T bdv = Bdp[i];
      Bm[i] = (tm.matchToDeletion[i - 1] * bdv + tm.matchToInsertion[i] * bx) + tm.matchToMatch[i] * G;
      bx = tm.insertionToInsertion[i] * bx + tm.gapToMatch[i] * G;
      Bd[i] = tm.deletionToDeletion[i - 1] * bdv + tm.gapToMatch[i] * G;
    }
    Bd[0] = tm.gapToMatch[0] * ((baseMatches(read[0], hb) ? tm.matchPrior[0] : tm.mismatchPrior[0]) * Mb[1]);
  }
}

}  // namespace
