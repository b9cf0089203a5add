#!/usr/bin/python3
"""Independent transcriptions of the allelic copy-number pieces for the tests.

usage: tncnv_oracle.py MODE < input    (MODE batch: see main)

  pvalue    lines "x k": 2 * P(K <= k), K binomial over x trials of 1/2
  site      lines "a r bias m": the site log likelihood
  segment   lines "mu var pi m a1 r1 a2 r2 ...": the segment log likelihood
            (bias integrated out) and the starting fraction of those sites
  draws     "seed n": n exponential draws, then n chained slice draws of a
            Beta(2.5, 4) density from one generator, then the KS p-value of
            10,000 further slice draws against scipy's Beta(2.5, 4)
  summary   one line of draws: mode (scipy search of the kernel density),
            shortest 95% window, nine deciles (numpy, weibull positions)
  ks        two lines of values: scipy's ks_2samp statistic
  diffmed   two lines of values: numpy median of all differences a - b
  pileup    "BAM FASTA" then lines "CONTIG POSITION": pysam's count of the
            reference and other A/C/G/T bases there, from reads of mapping
            quality >= 30 without flags 0xF04, bases of quality >= 20
"""
import math
import sys

import numpy as np
from scipy import special

MASK = (1 << 48) - 1


class JavaRandom:
    def __init__(self, seed):
        self.seed = (seed ^ 0x5DEECE66D) & MASK

    def next(self, bits):
        self.seed = (self.seed * 0x5DEECE66D + 0xB) & MASK
        return self.seed >> (48 - bits)

    def uniform(self):
        return ((self.next(26) << 27) + self.next(27)) * 2.0 ** -53

    def bit(self):
        return self.next(1)


def table():
    q, term, total = [], 1.0, 0.0
    for i in range(1, 20):
        term *= 0.6931471805599453 / i
        total += term
        q.append(total)
        if total >= 1:
            break
    return q


Q = table()


def exponential(mean, rng):
    u, a = rng.uniform(), 0.0
    while u < 0.5:
        a += Q[0]
        u += u
    u += u - 1
    if u <= Q[0]:
        return mean * (a + u)
    umin = rng.uniform()
    k = 1
    while True:
        umin = min(umin, rng.uniform())
        if not (u > Q[k]):
            break
        k += 1
    return mean * (a + umin * Q[0])


def slice_sample(rng, f, a, b, x, w):
    lo, hi = a + 1e-10, b - 1e-10
    x0 = min(hi, max(lo, x))
    y = f(x0) - exponential(1.0, rng)
    L = x0 - rng.uniform() * w
    R = L + w
    fL = f(L) if L > a else -math.inf
    fR = f(R) if R < b else -math.inf
    k = 0
    while k < 16 and (fL > y or fR > y):
        width = R - L
        if rng.bit():
            L -= width
            fL = f(L) if L > a else -math.inf
        else:
            R += width
            fR = f(R) if R < b else -math.inf
        k += 1
    x1 = L + rng.uniform() * (R - L)
    for k in range(100):
        fx = f(x1) if a < x1 < b else -math.inf
        if fx > y or k == 99:
            break
        if x1 < x0:
            L = x1
        else:
            R = x1
        x1 = L + rng.uniform() * (R - L)
    return min(hi, max(lo, x1))


def beta_log(x):
    return 1.5 * math.log(x) + 3.0 * math.log(1 - x)


def site(a, r, lam, m):
    n = a + r
    A = a * math.log(m) + r * (math.log(lam) + math.log(1 - m)) - n * math.log((1 - m) * lam + m)
    B = a * math.log(1 - m) + r * (math.log(lam) + math.log(m)) - n * math.log(m * lam + (1 - m))
    return max(A, B) + math.log1p(math.exp(min(A, B) - max(A, B)))


def segment(mu, var, pi, m, counts):
    alpha, beta = mu * mu / var, mu / var
    c = math.log((1 - pi) / 2)
    total = 0.0
    for a, r in counts:
        n = a + r
        l0 = math.log(pi) + special.gammaln(a + 1) + special.gammaln(r + 1) - special.gammaln(n + 2)
        terms = [l0]
        for f in (m, 1 - m):
            g = 1 - f
            p = (a - alpha + 1) * g + beta * f
            lam = (math.sqrt(p * p + 4 * beta * f * g * (alpha + r - 1)) - p) / (2 * beta * g)
            w = g / (f + g * lam)
            rho = (alpha + r - 1) / lam - n * w * w * lam
            kappa = 1 + rho * lam
            terms.append(c + a * math.log(f) + r * math.log(g) + alpha * math.log(beta) - special.gammaln(alpha) +
                         (alpha + r - kappa) * math.log(lam) - n * math.log(f + g * lam) + (rho - beta) * lam +
                         special.gammaln(kappa) - kappa * math.log(rho))
        top = max(terms)
        total += top + math.log(sum(math.exp(t - top) for t in terms))
    return total


def start(counts):
    e = n = 0.0
    for a, r in counts:
        below = special.betainc(a + 1, r + 1, 0.5)
        e += r * (1 - below) + a * below
        n += a + r
    return (e + 1) / (n + 2)


def summary(draws):
    from scipy import optimize
    s = np.array(draws)
    n = len(s)
    sd = np.std(s, ddof=1)
    h = sd * 1.06 * n ** -0.2
    kde = lambda x: np.mean(np.exp(-0.5 * ((x - s) / h) ** 2) / (h * math.sqrt(2 * math.pi)))
    res = optimize.minimize_scalar(lambda x: -kde(x), bounds=(s.min(), s.max()), method="bounded",
                                   options={"xatol": 1e-9})
    t = np.sort(s)
    k = int(math.floor(n * 0.95))
    widths = t[k:] - t[: n - k]
    i = int(np.argmin(widths))
    lo, hi = (t[i], t[i + k]) if widths[i] < t[-1] - t[0] else (t[0], t[-1])
    dec = np.percentile(s, np.arange(10, 100, 10), method="weibull")
    return [res.x, lo, hi] + list(dec)


def pileup(bam_path, fasta_path, sites):
    import pysam

    bam, fasta, out = pysam.AlignmentFile(bam_path), pysam.FastaFile(fasta_path), []
    for contig, position in sites:
        at = int(position) - 1
        ref_base = fasta.fetch(contig, at, at + 1).upper()
        ref = alt = 0
        for read in bam.fetch(contig, at, at + 1):
            if read.flag & 0xF04 or read.mapping_quality < 30:
                continue
            for q, r in read.get_aligned_pairs(matches_only=True):
                if r == at:
                    if read.query_qualities[q] >= 20:
                        base = read.query_sequence[q].upper()
                        ref += base == ref_base
                        alt += base != ref_base and base in "ACGT"
                    break
        out.append("%s %s %d %d" % (contig, position, ref, alt))
    return out


def run(mode, lines):
    out = []
    if mode == "pileup":
        out = pileup(lines[0][0], lines[0][1], lines[1:])
    elif mode == "pvalue":
        # scipy's binomial distribution function (what binom.cdf evaluates)
        out = [repr(2 * special.bdtr(int(k), int(x), 0.5)) for x, k in lines]
    elif mode == "site":
        out = [repr(site(int(a), int(r), float(l), float(m))) for a, r, l, m in lines]
    elif mode == "segment":
        for l in lines:
            mu, var, pi, m = map(float, l[:4])
            c = [(int(l[i]), int(l[i + 1])) for i in range(4, len(l), 2)]
            out.append("%r %r" % (segment(mu, var, pi, m, c), start(c)))
    elif mode == "draws":
        seed, n = int(lines[0][0]), int(lines[0][1])
        rng = JavaRandom(seed)
        out = [repr(exponential(1.0, rng)) for _ in range(n)]
        x = 0.5
        for _ in range(n):
            x = slice_sample(rng, beta_log, 0.0, 1.0, x, 0.1)
            out.append(repr(x))
        more = []
        for _ in range(10000):
            x = slice_sample(rng, beta_log, 0.0, 1.0, x, 0.1)
            more.append(x)
        from scipy import stats
        out.append(repr(stats.kstest(more, stats.beta(2.5, 4).cdf).pvalue))
    elif mode == "summary":
        for l in lines:
            out += [repr(float(v)) for v in summary([float(v) for v in l])]
    elif mode == "ks":
        from scipy import stats
        for a, b in zip(lines[::2], lines[1::2]):
            out.append(repr(stats.ks_2samp([float(v) for v in a], [float(v) for v in b]).statistic))
    elif mode == "diffmed":
        for a, b in zip(lines[::2], lines[1::2]):
            out.append(repr(float(np.median(np.subtract.outer(np.array(a, float), np.array(b, float))))))
    return out


def main():
    """batch: sections "== MODE" followed by that mode's input lines; the
    answer repeats each heading with the mode's output lines."""
    mode = sys.argv[1]
    text = sys.stdin.read().splitlines()
    if mode != "batch":
        print("\n".join(run(mode, [l.split() for l in text if l.strip()])))
        return
    sections, current = [], None
    for l in text:
        if l.startswith("== "):
            current = (l[3:].strip(), [])
            sections.append(current)
        elif l.strip() and current:
            current[1].append(l.split())
    for name, lines in sections:
        print("== " + name)
        for o in run(name, lines):
            print(o)


if __name__ == "__main__":
    main()
