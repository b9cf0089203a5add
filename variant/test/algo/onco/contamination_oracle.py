"""Independent recomputation of the contamination estimate's kernels.

  contamination_oracle.py likelihood IN   IN: "f e c m n k" lines; prints the
                                          four genotype likelihoods from
                                          scipy's binomial pmf.
  contamination_oracle.py fit IN          IN: "e" then "f ref alt" records and
                                          "c" lines; prints, per c, the minor
                                          allele fraction maximising the
                                          group's log-likelihood on [0.1, 0.5]
                                          and then the contamination
                                          maximising it at m = 0.5 on [0, 0.5]
                                          (scipy minimize_scalar, bounded).
  contamination_oracle.py segment IN      IN: one "alt depth" line per point,
                                          cases separated by "-" lines;
                                          prints the cost curve, the
                                          candidates and the change points
                                          (numpy transcription, generator
                                          included).
  contamination_oracle.py pileup BAM VCF SAMPLE MINBQ MINMQ
                                          pysam count per site: position,
                                          ref, alt, other, skipped.
"""
import math
import sys

import numpy as np


def likelihoods(f, e, c, m, n, k):
    from scipy.stats import binom  # scipy loads slowly: only where needed
    return [
        (1 - f) ** 2 * binom.pmf(k, n, (e / 3) * (1 - c) + f * c),
        f * (1 - f) * binom.pmf(k, n, (1 - c) * m + f * c),
        f * (1 - f) * binom.pmf(k, n, (1 - c) * (1 - m) + f * c),
        f * f * binom.pmf(k, n, f * c + (1 - c) * (1 - e)),
    ]


def likelihood_mode(path):
    for line in open(path):
        f, e, c, m, n, k = line.split()
        print(" ".join("%.17g" % v for v in likelihoods(float(f), float(e), float(c), float(m), int(n), int(k))))


def fit_mode(path):
    from scipy.optimize import minimize_scalar
    lines = [l.split() for l in open(path) if l.strip()]
    e = float(lines[0][0])
    recs = [(float(a), int(b), int(c)) for a, b, c in (l for l in lines[1:] if len(l) == 3)]
    cs = [float(l[0]) for l in lines[1:] if len(l) == 1]

    def group_ll(c, m):
        return sum(math.log(sum(likelihoods(f, e, c, m, r + a, a))) for f, r, a in recs)

    for c in cs:
        res = minimize_scalar(lambda m: -group_ll(c, m), bounds=(0.1, 0.5), method="bounded",
                              options={"xatol": 1e-8})
        print("%.17g" % res.x)
    res = minimize_scalar(lambda c: -group_ll(c, 0.5), bounds=(0.0, 0.5), method="bounded",
                          options={"xatol": 1e-10})
    print("%.17g" % res.x)


class JavaRandom:
    def __init__(self, seed):
        self.seed = (seed ^ 0x5DEECE66D) & ((1 << 48) - 1)

    def next(self, bits):
        self.seed = (self.seed * 0x5DEECE66D + 0xB) & ((1 << 48) - 1)
        v = self.seed >> (48 - bits)
        return v - (1 << 32) if v >= (1 << 31) else v

    def next_int(self, n):
        if n & -n == n:
            return (n * self.next(31)) >> 31
        while True:
            bits = self.next(31)
            val = bits % n
            if bits - val + (n - 1) < (1 << 31):
                return val


def persistence(values):
    """Global minimum and pairs (min, max, persistence), basins kept in a
    union-find over whole labels."""
    n = len(values)
    order = sorted(range(n), key=lambda i: (values[i], i))
    parent, mins = {}, {}

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    pairs = []
    for i in order:
        l = find(i - 1) if i > 0 and (i - 1) in parent else None
        r = find(i + 1) if i + 1 < n and (i + 1) in parent else None
        if l is None and r is None:
            parent[i] = i
            mins[i] = i
        elif l is None or r is None or l == r:
            parent[i] = r if l is None else l
        else:
            ml, mr = mins[l], mins[r]
            left_dies = values[ml] > values[mr] or (values[ml] == values[mr] and ml > mr)
            dead, alive = (l, r) if left_dies else (r, l)
            young = ml if values[ml] > values[mr] else mr
            lo, hi = young, i
            if values[lo] > values[hi] or (values[lo] == values[hi] and lo > hi):
                lo, hi = hi, lo
            pairs.append((lo, hi, float(np.float32(values[hi] - values[lo]))))
            parent[dead] = alive
            parent[i] = alive
    pairs.sort(key=lambda p: (p[2], p[0]))
    return order[0], pairs


def segment_mode(path):
    """Cases are separated by lines holding "-"; three lines out per case."""
    case = []
    for line in list(open(path)) + ["-"]:
        if line.strip() == "-":
            if case:
                segment_case(case)
            case = []
        elif line.strip():
            case.append(tuple(int(x) for x in line.split()))


def segment_case(pts):
    n, w, var = len(pts), 50, 0.025
    f = np.array([a / d for a, d in pts])
    x = np.where(f > 0.5, 1 - f, f)
    if n < 2 * w:
        print("curve")
        print("candidates")
        print("changepoints")
        return
    m = min(n, 100)
    rng = JavaRandom(1216)
    sub = [rng.next_int(n) for _ in range(m)] if m < n else list(range(n))
    xs = x[sub]
    kmm = np.exp(-(xs[:, None] - xs[None, :]) ** 2 / (2 * var))
    knm = np.exp(-(x[:, None] - xs[None, :]) ** 2 / (2 * var))
    u, s, _ = np.linalg.svd(kmm)
    feat = knm @ (u / np.sqrt(s + 1e-10))
    norms = (feat ** 2).sum(axis=1)

    def cost(idx, size):
        part = feat[idx]
        return norms[idx].sum() - (part.sum(axis=0) ** 2).sum() / size

    wrapped_f = np.vstack([feat, feat, feat])
    wrapped_n = np.concatenate([norms, norms, norms])
    csum_f = np.vstack([np.zeros((1, feat.shape[1])), np.cumsum(wrapped_f, axis=0)])
    csum_n = np.concatenate([[0.0], np.cumsum(wrapped_n)])

    def window_costs(size):
        i = np.arange(n)
        s = csum_f[i + size] - csum_f[i]
        return csum_n[i + size] - csum_n[i] - (s ** 2).sum(axis=1) / size

    cw, c2 = window_costs(w), window_costs(2 * w)
    curve = []
    for k in range(n):
        j = k + 1
        curve.append(np.float32(np.float32(cw[j % n]) + np.float32(cw[(j - w) % n])) - np.float32(c2[(j - w) % n]))
    g, pairs = persistence([float(v) for v in curve])
    cps = []
    if g not in (0, n - 1):
        cps.append(g)
    for p in reversed(pairs):
        if len(cps) >= 10:
            break
        if p[0] in (0, n - 1, g):
            continue
        cps.append(p[0])
    cps.sort()
    candidates = list(cps)

    def seg_cost(a, b):
        return cost(list(range(a, b)), b - a)

    bounds = [0] + [c + 1 for c in cps] + [n]
    segs = [[bounds[i], bounds[i + 1], seg_cost(bounds[i], bounds[i + 1])] for i in range(len(bounds) - 1)]
    K = len(cps)
    total = [0.0] * (K + 1)
    removed = [0] * K
    for r in range(K - 1, -1, -1):
        best, bj = 1e10, 0
        for j in range(r + 1):
            inc = seg_cost(segs[j][0], segs[j + 1][1]) - segs[j][2] - segs[j + 1][2]
            if inc < best:
                best, bj = inc, j
        removed[r] = segs[bj][1] - 1
        total[r] = total[r + 1] + best
        segs[bj] = [segs[bj][0], segs[bj + 1][1], segs[bj][2] + segs[bj + 1][2] + best]
        del segs[bj + 1]
    for r in range(K + 1):
        total[r] += r + r * math.log(n / (r + 1e-10))
    chosen = min(range(K + 1), key=lambda r: (total[r], r))
    print("curve " + " ".join("%.9g" % v for v in curve))
    print("candidates " + " ".join(str(c) for c in candidates))
    print("changepoints " + " ".join(str(c) for c in sorted(removed[:chosen])))


def pileup_mode(bam_path, vcf_path, sample, min_bq, min_mq):
    import pysam
    min_bq, min_mq = int(min_bq), int(min_mq)
    bam = pysam.AlignmentFile(bam_path)
    groups = {rg["ID"] for rg in bam.header.to_dict().get("RG", []) if rg.get("SM") == sample}
    for rec in pysam.VariantFile(vcf_path):
        counts = [0, 0, 0, 0]
        for r in bam.fetch(rec.contig, rec.pos - 1, rec.pos):
            if r.flag & 0xF04 or r.get_tag("RG") not in groups:
                continue
            # The read layer's own drop flags: mapping quality 0 or 255, a
            # mate on another contig.
            if r.mapping_quality in (0, 255):
                continue
            if r.flag & 0x1 and not r.flag & 0x8 and r.reference_id != r.next_reference_id:
                continue
            pos, end = r.reference_start, r.reference_end
            ws, we = pos, end
            tlen = r.template_length
            if (tlen != 0 and tlen <= 100 and r.flag & 0xD == 1
                    and bool(r.flag & 0x10) != bool(r.flag & 0x20)):
                if r.is_reverse:
                    if r.next_reference_start + 1 < end:
                        ws = max(ws, r.next_reference_start)
                elif r.next_reference_start + tlen >= pos:
                    we = min(we, pos + abs(tlen))
            site = rec.pos - 1
            if not (ws <= site < we):
                continue
            rp, qp, state = pos, 0, None
            for op, n in r.cigartuples:
                if op in (0, 7, 8, 2, 3) and rp <= site < rp + n:
                    state = ("base", qp + site - rp) if op in (0, 7, 8) else ("del", None) if op == 2 else None
                    break
                if op in (0, 7, 8, 2, 3):
                    rp += n
                if op in (0, 7, 8, 1, 4):
                    qp += n
            if state is None:
                continue
            if r.mapping_quality < min_mq or state[0] == "del":
                counts[3] += 1
                continue
            if r.query_qualities[state[1]] < min_bq:
                continue
            b = r.query_sequence[state[1]]
            if b == rec.ref:
                counts[0] += 1
            elif b == rec.alts[0]:
                counts[1] += 1
            elif b != "N":
                counts[2] += 1
        print("%s\t%d\t%d\t%d\t%d\t%d" % (rec.contig, rec.pos, *counts))


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "pileup":
        pileup_mode(*sys.argv[2:7])
    else:
        {"likelihood": likelihood_mode, "fit": fit_mode, "segment": segment_mode}[mode](sys.argv[2])
