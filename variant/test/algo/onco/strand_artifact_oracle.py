"""Independent evaluation of the strand artifact model for the C++ test.

  strand_artifact_oracle.py IN   IN holds "altF altR totalF totalR" lines;
  prints per line, with numpy's Gauss-Legendre rules and scipy's binomial:
  the three posteriors, the two MAP fractions of the 0.001 grid and the ALT
  share, then the three posteriors again from a fine midpoint grid of both
  fractions (no quadrature rule involved).
"""
import sys

import numpy as np
from numpy.polynomial.legendre import leggauss
from scipy.special import gammaln
from scipy.stats import binom

LOG10E = 0.4342944819032518
PRIORS = (0.025, 0.025, 0.95)


def lb(n, k, p):
    with np.errstate(divide="ignore"):
        return binom.logpmf(k, n, p) * LOG10E


def log10_prior(e):
    with np.errstate(divide="ignore"):
        return 5 * np.log10(1 - e) - (gammaln(1) + gammaln(6) - gammaln(7)) * LOG10E


def posteriors(f, wf, e, we, af, ar, tf, tr):
    F, E = np.meshgrid(f, e, indexing="ij")
    W = np.outer(wf, we)
    G = F + (1 - F) * E
    none = np.sum(wf * 10 ** (lb(tf, af, f) + lb(tr, ar, f)))
    fwd = np.sum(W * 10 ** (lb(tf, af, G) + lb(tr, ar, F) + log10_prior(E)))
    rev = np.sum(W * 10 ** (lb(tf, af, F) + lb(tr, ar, G) + log10_prior(E)))
    z = np.array([fwd * PRIORS[0], rev * PRIORS[1], none * PRIORS[2]])
    s = z.sum()
    return z / s if s > 0 else np.full(3, np.nan)


def model(af, ar, tf, tr):
    n = tf + tr
    x, w = leggauss(min(n // 2 + 1, 100))
    y, v = leggauss(min((n + 5) // 2 + 1, 100))
    f, wf = x / 2 + 0.5, w / 2
    e, we = y / 2 + 0.5, v / 2
    post = posteriors(f, wf, e, we, af, ar, tf, tr)
    grid = np.arange(1001) / 1000.0
    Fg, Eg = np.meshgrid(grid, e, indexing="ij")
    Gg = Fg + (1 - Fg) * Eg
    AF = np.sum(we * 10 ** (lb(tf, af, Gg) + lb(tr, ar, Fg) + log10_prior(Eg)), axis=1)
    AR = np.sum(we * 10 ** (lb(tf, af, Fg) + lb(tr, ar, Gg) + log10_prior(Eg)), axis=1)
    share = (af + ar) / n if n else float("nan")
    # Midpoint sums over a fine grid of both fractions.
    m = (np.arange(400) + 0.5) / 400
    fine = posteriors(m, np.full(m.size, 1 / m.size), m, np.full(m.size, 1 / m.size), af, ar, tf, tr)
    return list(post) + [grid[np.argmax(AF)], grid[np.argmax(AR)], share] + list(fine)


for line in open(sys.argv[1]):
    if line.strip():
        print(" ".join("%.17g" % v for v in model(*map(int, line.split()))))
