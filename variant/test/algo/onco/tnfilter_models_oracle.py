"""Independent values of TNfilter's model filters with an unlearned clustering.

  tnfilter_models_oracle.py IN

Each line of IN is one case; prints one value per case:
  slip CALLABLE RATE LENDIFF AD...        slippage posterior (scipy betainc)
  normal PVALUE NALOD MBQ TREF TALT NREF NALT
                                          normal-artifact value (scipy binom.sf)
  strand F R f r CHANGE                   forward + reverse strand-artifact
                                          probability before learning (scipy betabinom)
  contam C POPAF REF ALT LENDIFF          contamination posterior
  germ POPAF NLOD REF ALT TAF MAF LENDIFF germline probability, closed form
  strandfit F R f r ; F R f r ; ... probe F R f r
                                          the strand-artifact probability of the probe
                                          after one fit to the SNV records before it
                                          (scipy minimize_scalar for the artifact shape)
"""
import math
import os
import sys

import numpy as np
from scipy import special, stats

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from somatic_clustering_oracle import LOG10E, Model  # noqa: E402


def posterior_not_somatic(log_lr, log_prior):
    somatic = math.exp(log_lr + log_prior)
    other = 1 - math.exp(log_prior)
    return other / (somatic + other)


def log10_choose(n, k):
    return (special.gammaln(n + 1) - special.gammaln(k + 1) - special.gammaln(n - k + 1)) * LOG10E


def slippage(f):
    model = Model(float(f[0]))
    rate, length, ad = float(f[1]), int(f[2]), [int(x) for x in f[3:]]
    depth = sum(ad)
    alt = depth - ad[0]
    p_slip = special.betainc(ad[1] + 1, ad[0] + 1, rate)
    return posterior_not_somatic(model.log_likelihood(alt, depth) - math.log(p_slip), model.log_prior(length))


def normal(f):
    p_value_bar, nalod, mbq = float(f[0]), float(f[1]), int(f[2])
    tref, talt, nref, nalt = (int(x) for x in f[3:7])
    if talt / (tref + talt) * 0.1 > nalt / (nref + nalt):
        return 0.0
    post = posterior_not_somatic(nalod * math.log(10), math.log(0.1))
    p = 1.0 if nalt == 0 else stats.binom.sf(nalt - 1, nref + nalt, 10 ** (-mbq / 10))
    return 1.0 if p < p_value_bar else post


def strand(f):
    F, R, fa, ra, change = (int(x) for x in f)
    w = strand_states(F, R, fa, ra, change, 0.001, (1, 20))
    return w[0] + w[1]


def strand_states(F, R, fa, ra, change, prior, art):
    background = (1, 1000) if change == 0 else (1, 5000) if change < 3 else (1, 50000)
    fwd = math.log10(prior / 2) + LOG10E * (stats.betabinom.logpmf(fa, F, *art) +
                                           stats.betabinom.logpmf(ra, R, *background))
    rev = math.log10(prior / 2) + LOG10E * (stats.betabinom.logpmf(ra, R, *art) +
                                           stats.betabinom.logpmf(fa, F, *background))
    none = (math.log10(1 - prior) + LOG10E * stats.betabinom.logpmf(fa + ra, F + R, 1, 1) + log10_choose(F, fa)
            + log10_choose(R, ra) - log10_choose(F + R, fa + ra))
    w = np.array([fwd, rev, none])
    w = 10 ** (w - w.max())
    w /= w.sum()
    return w


def strand_fit(f):
    text = " ".join(f)
    body, probe = text.split("probe")
    rows = [[int(x) for x in r.split()] for r in body.split(";") if r.strip()]
    states = [strand_states(F, R, a, b, 0, 0.001, (1, 20)) if a + b > 0 else np.zeros(3) for F, R, a, b in rows]
    non_artifact = s1 = sa = sd = 0.0
    selected = []
    for (F, R, a, b), w in zip(rows, states):
        c = w[0] + w[1]
        non_artifact += 1 - c
        if c > 0.1:
            selected.append((F, R, a, b, w))
            s1 += c
            sa += a * w[0] + b * w[1]
            sd += F * w[0] + R * w[1]
    prior = (s1 + 1) / (non_artifact + s1 + 1 + 1000)
    mean = (sa + 1) / (sd + 1 + 20)

    def objective(alpha):
        beta = alpha * (1 / mean - 1)
        return -sum(w[0] * stats.betabinom.logpmf(a, F, alpha, beta) + w[1] * stats.betabinom.logpmf(b, R, alpha, beta)
                    for F, R, a, b, w in selected)

    from scipy.optimize import minimize_scalar
    alpha = minimize_scalar(objective, bounds=(0.01, 100), method="bounded", options={"xatol": 1e-9}).x
    F, R, a, b = (int(x) for x in probe.split())
    w = strand_states(F, R, a, b, 0, prior, (alpha, alpha * (1 / mean - 1)))
    return w[0] + w[1]


def contamination(f):
    model = Model(1000)
    c, popaf = float(f[0]), float(f[1])
    ref, alt, length = int(f[2]), int(f[3]), int(f[4])
    depth = ref + alt
    a = 10 ** -popaf
    full = stats.binom.pmf(alt, depth, c)
    half = stats.binom.pmf(alt, depth, c / 2)
    pop = stats.binom.logpmf(alt, depth, c * a)
    g = math.log(full * a * a + half * 2 * a * (1 - a))
    u = model.log_likelihood(alt, depth) - max(g, pop)
    return posterior_not_somatic(u, model.log_prior(length))


def germline(f):
    model = Model(1000)
    popaf, nlod = float(f[0]), float(f[1])
    ref, alt = int(f[2]), int(f[3])
    taf, maf, length = float(f[4]), float(f[5]), int(f[6])
    depth = ref + alt
    af = 10 ** -popaf
    pi = math.exp(model.log_prior(length))
    b = (stats.binom.pmf(alt, depth, maf) + stats.binom.pmf(alt, depth, 1 - maf)) / 2
    h = 1.0 if taf >= 0.9 else 0.0
    g = (1 - pi) * 10 ** -nlod * (b / math.exp(model.log_likelihood(alt, depth)) * 2 * af * (1 - af) + h * af * af)
    return g / (g + pi * (1 - af) ** 2)


def main():
    kinds = {"slip": slippage, "normal": normal, "strand": strand, "contam": contamination, "germ": germline,
             "strandfit": strand_fit}
    for line in open(sys.argv[1]):
        f = line.split()
        if f:
            print(repr(float(kinds[f[0]](f[1:]))))


if __name__ == "__main__":
    main()
