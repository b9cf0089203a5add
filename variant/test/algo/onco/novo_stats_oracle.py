"""Independent recomputation of the snv/indel detector's locus statistics.

  novo_stats_oracle.py IN    IN holds loci and Fisher tables:
      "locus N TUMOR NORMAL TRIALLELIC" then one "read SAMPLE MAPQ STATUS
      L0 .. L(N-1)" line per read ("nan" for a read not at the locus) and
      "end"; "fisher CAP A B C D".
  Prints, per locus and per mask (0x40, then 0x10): "tn" with besti, bestj,
  informativeReads, the allele fractions, REF and ALT counts and the three
  likelihood vectors, then one "cnt" line of the nine counters per ALT; per
  Fisher table: "fisher P", the one-sided p-value from scipy's hypergeometric
  probabilities.
"""
import math
import sys

import numpy as np

LN10 = math.log(10)
HALF = math.log10(0.5)


def lse(x, y):
    return np.logaddexp(x * LN10, y * LN10) / LN10


def mix(x, y):
    return lse(x + HALF, y + HALF)


def log10f(f):
    return -math.inf if f <= 0 else math.log10(f)


def best_two(row):
    b = s = -1
    for c, v in enumerate(row):
        if b < 0 or v > row[b] + 1e-6:
            s, b = b, c
        elif s < 0 or v > row[s] + 1e-6:
            s = c
    return b, s


def tn_info(L, sample, mapq, status, tumor, mask, tri):
    reads, n = L.shape
    present = ~np.isnan(L[:, 0])
    carry = (status & mask) == mask
    is_t = sample == tumor
    normal_rows = present & carry & ~is_t
    grid = np.zeros((n, n))
    for k in range(n):
        for m in range(k, n):
            grid[k, m] = mix(L[normal_rows, k], L[normal_rows, m]).sum()
    bi = bj = 0
    for k in range(n):
        for m in range(k, n):
            if grid[k, m] > grid[bi, bj]:
                bi, bj = k, m
    base = L[:, 0].copy()
    if (bi, bj) != (0, 0):
        sel = is_t & carry & present
        base[sel] = L[sel, bi] if bi == bj else mix(L[sel, bi], L[sel, bj])
    nalt = n - 1
    ref = np.zeros(nalt, int)
    alt = np.zeros(nalt, int)
    informative = 0
    for j in np.where(is_t & carry & present)[0]:
        if tri:
            b, s = best_two(L[j])
            if L[j, b] - L[j, s] > 0.2:
                informative += 1
                if b > 0 and L[j, b] > base[j]:
                    alt[b - 1] += 1
        else:
            for a in range(nalt):
                if abs(base[j] - L[j, a + 1]) >= 0.1:
                    if base[j] > L[j, a + 1]:
                        ref[a] += 1
                    else:
                        alt[a] += 1
    af = np.zeros(nalt)
    for a in range(nalt):
        if informative > 0:
            af[a] = alt[a] / informative
        elif alt[a] + ref[a] > 0:
            af[a] = alt[a] / (alt[a] + ref[a])
    tgl = np.zeros(n)
    ngl = np.zeros(n)
    nglf = np.zeros(n)
    for j in np.where(carry & present)[0]:
        b = base[j]
        if is_t[j]:
            tgl[0] += b
            for a in range(nalt):
                f = max(af[a], 0.0)
                tgl[a + 1] += lse(log10f(f) + L[j, a + 1], log10f(1 - f) + b)
            continue
        nglf[0] += b
        if mapq[j] > 0:
            ngl[0] += b
        for a in range(nalt):
            f = max(af[a], 0.2)
            nglf[a + 1] += lse(log10f(f) + L[j, a + 1], log10f(1 - f) + b)
            if mapq[j] > 0:
                ngl[a + 1] += lse(L[j, a + 1], b) + HALF
    return [bi, bj, informative, *af, *ref, *alt, *tgl, *ngl, *nglf]


def counts(L, sample, status, tumor, normal, mask, k, tri):
    is_t = sample == tumor
    carry = (status & mask) == mask
    present = ~np.isnan(L[:, 0])
    total = used = 0
    for j in np.where(is_t & present)[0]:
        if tri:
            b, s = best_two(L[j])
            if L[j, b] - L[j, s] > 0.2 and b == k:
                total += L[j, b] - L[j, s]
                used += 1
        elif L[j, k] - L[j, 0] >= 0.1:
            total += L[j, k] - L[j, 0]
            used += 1
    thresh = max(0.5 * (total / used if used else 0.0), 0.1)
    c = dict.fromkeys("t_alt t_ref n_alt n_ref nh_alt nh_ref t_depth n_depth nh_depth".split(), 0)
    for j in np.where(is_t & present)[0]:
        if tri:
            b, s = best_two(L[j])
            if L[j, b] - L[j, s] >= thresh:
                c["t_depth"] += 1
                c["t_ref"] += b == 0
                c["t_alt"] += b == k
        elif abs(L[j, k] - L[j, 0]) >= thresh:
            c["t_depth"] += 1
            c["t_alt" if L[j, k] > L[j, 0] else "t_ref"] += 1
    if normal >= 0:
        for j in np.where(~is_t & carry & present)[0]:
            if tri:
                b, s = best_two(L[j])
                d = L[j, b] - L[j, s]
                if d > 0.2:
                    c["n_depth"] += 1
                    c["n_ref"] += b == 0
                    c["n_alt"] += b == k
                if d >= thresh:
                    c["nh_depth"] += 1
                    c["nh_ref"] += b == 0
                    c["nh_alt"] += b == k
                continue
            if abs(L[j, 0] - L[j, k]) >= 0.1:
                c["n_depth"] += 1
                c["n_ref" if L[j, 0] > L[j, k] else "n_alt"] += 1
            if abs(L[j, k] - L[j, 0]) >= thresh:
                c["nh_depth"] += 1
                c["nh_alt" if L[j, k] > L[j, 0] else "nh_ref"] += 1
    return list(c.values())


def fisher(cap, a, b, c, d):
    from scipy.stats import hypergeom  # scipy loads slowly: only where needed

    total = a + b + c + d
    if total > 2 * cap:
        scale = cap / total
        a, b, c, d = (int(x * scale) for x in (a, b, c, d))
    total = a + b + c + d
    # a is drawn from the first column's a + c successes in a + b draws.
    dist = hypergeom(total, a + c, a + b)
    p0 = dist.pmf(a)
    bound = p0 * (1 + 1e-10)
    low = [dist.pmf(a - i) for i in range(1, min(a, d) + 1)]
    high = [dist.pmf(a + i) for i in range(1, min(b, c) + 1)]
    low_sum = sum(p for p in low if p <= bound)
    high_sum = sum(p for p in high if p <= bound)
    use_low = all(p <= bound for p in low) and (any(p > bound for p in high) or low_sum < high_sum)
    return min(1.0, p0 + (low_sum if use_low else high_sum))


def fmt(values):
    return " ".join("%.10g" % v for v in values)


def main():
    lines = open(sys.argv[1]).read().split("\n")
    i = 0
    while i < len(lines):
        w = lines[i].split()
        i += 1
        if not w:
            continue
        if w[0] == "fisher":
            print("fisher", "%.12g" % fisher(*map(int, w[1:])))
            continue
        n, tumor, normal, tri = map(int, w[1:])
        rows = []
        while lines[i] != "end":
            rows.append(lines[i].split()[1:])
            i += 1
        i += 1
        sample = np.array([int(r[0]) for r in rows])
        mapq = np.array([int(r[1]) for r in rows])
        status = np.array([int(r[2]) for r in rows])
        L = np.array([[float(x) for x in r[3:]] for r in rows]).reshape(len(rows), n)
        for mask in (0x40, 0x10):
            print("tn", fmt(tn_info(L, sample, mapq, status, tumor, mask, tri)))
            for k in range(1, n):
                print("cnt", fmt(counts(L, sample, status, tumor, normal, mask, k, tri)))


if __name__ == "__main__":
    main()
