"""Independent recomputation of the somatic model and the power tables.

  onco_oracle.py model IN   IN holds matrices as written by the model test;
                            prints, per matrix, the posterior pseudo-counts,
                            log10 evidence and per-allele log10 odds.
  onco_oracle.py power IN   IN holds "table depth value" lines of our tables;
                            prints "table maxAbsDiff" per table, the powers
                            summed from scipy's binomial pmf.
"""
import math
import sys

import numpy as np
from scipy.special import gammaln, psi
from scipy.stats import binom

LOG10E = 0.4342944819032518


def usable(L):
    """Rows divided by their largest value; rows without a positive finite
    largest value (or with a non-finite value) are dropped."""
    if L.size == 0:
        return L, np.zeros(len(L), dtype=bool)
    top = L.max(axis=1)
    use = np.isfinite(L).all(axis=1) & (top > 0)
    return L[use] / top[use, None], use


def posterior(L, prior):
    L, _ = usable(L)
    alpha = np.ones(len(prior))
    for _ in range(10000):
        w = np.exp(psi(alpha) - psi(alpha.sum()))
        z = w * L
        z = z / z.sum(axis=1, keepdims=True) if len(L) else z
        new = z.sum(axis=0) + prior
        change = np.abs(new - alpha).sum()
        alpha = new
        if change < 0.001 * alpha.sum():
            break
    return alpha


def evidence(logL, L, prior):
    alpha = posterior(L, prior)
    L, use = usable(L)
    logL = logL[use]
    b0 = (gammaln(prior.sum()) - gammaln(prior).sum()) * LOG10E
    b1 = (gammaln(alpha.sum()) - gammaln(alpha).sum()) * LOG10E
    w = np.exp(psi(alpha) - psi(alpha.sum()))
    total = 0.0
    if len(L):
        z = w * L
        z = z / z.sum(axis=1, keepdims=True)
        with np.errstate(invalid="ignore", divide="ignore"):
            e = np.where(z > 0, z * logL, 0.0).sum()
            h = np.where(z >= 1e-8, z * np.log10(np.where(z > 0, z, 1)), 0.0).sum()
        total = e - h
    return b0 - b1 + total


def scaled(logL):
    top = logL.max(axis=1, keepdims=True) if logL.size else logL
    return 10.0 ** (logL - top)


def model(path):
    tokens = open(path).read().split()
    pos = 0
    count = int(tokens[pos]); pos += 1
    for _ in range(count):
        n, k = int(tokens[pos]), int(tokens[pos + 1]); pos += 2
        prior = np.array([float(t) for t in tokens[pos:pos + k]]); pos += k
        logL = np.array([float(t) for t in tokens[pos:pos + n * k]]).reshape(n, k); pos += n * k
        L = 10.0 ** logL
        alpha = posterior(L, prior)
        ev = evidence(logL, L, prior)
        full = evidence(logL, scaled(logL), np.ones(k))
        odds = []
        for i in range(1, k):
            r = np.delete(logL, i, axis=1)
            odds.append(full - evidence(r, scaled(r), np.ones(k - 1)))
        print(" ".join("%.17g" % v for v in list(alpha) + [ev] + odds))


def crossing(n, t, lod):
    prev = 0.0
    for k in range(n + 1):
        v = lod(k)
        if v >= t:
            return k, 1 - (t - prev) / (v - prev)
        prev = v
    return -1, 0.0


def capped(n, e, cap):
    def lod(k):
        f = k / n
        g = min(cap, f)
        ll = lambda x: k * math.log10((1 - x) * e + x * (1 - e)) + (n - k) * math.log10((1 - e) * (1 - x) + e * x)
        return ll(f) - ll(g)
    return lod


def capped_power(n, e, cap, t, p):
    if n == 0:
        return 0.0
    m, w = crossing(n, t, capped(n, e, cap))
    if m < 0:
        return 0.0
    s = binom.sf(m - 1, n, p)
    return s + (w * binom.pmf(m - 1, n, p) if m > 0 else 0.0)


def normal_power(n, e, t):
    m, w = crossing(n, t, lambda i: (n - i) * math.log10(e) + i * math.log10(1 - e) - n * math.log10(0.5))
    if m < 0:
        return 0.0
    s = binom.cdf(n - m, n, e)
    return s + (w * binom.pmf(n - m + 1, n, e) if m > 0 else 0.0)


def f32(x):
    return float(np.float32(x))


def power(path):
    e = f32(0.001)
    tables = {
        "normal22": lambda n: normal_power(n, e, f32(2.2)),
        "normal55": lambda n: normal_power(n, e, f32(5.5)),
        "tumor": lambda n: capped_power(n, e, f32(0.02), f32(6.3), f32(0.3) * (1 - e) + (1 - f32(0.3)) * e),
        "strand03": lambda n: capped_power(n, e, 0.0, 2.0, 0.3 * (1 - e) + 0.7 * e),
    }
    worst = {}
    for line in open(path):
        name, depth, value = line.split()
        diff = abs(tables[name](int(depth)) - float(value))
        worst[name] = max(worst.get(name, 0.0), diff)
    for name, diff in sorted(worst.items()):
        print("%s %.3g" % (name, diff))


if __name__ == "__main__":
    {"model": model, "power": power}[sys.argv[1]](sys.argv[2])
