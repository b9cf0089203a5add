"""Independent recomputation of the read-orientation model.

  orientation_oracle.py betabinom IN   IN holds "alpha beta n k" lines; prints
                                       scipy's betabinom.logpmf of each.
  orientation_oracle.py model IN       IN describes histograms and sites (see
                                       below); prints "post" lines for the
                                       queries under uniform priors, then the
                                       learned "prior" of every context.

Model input lines:
  bins B1 B2 ...                  lower bounds of the depth bins
  ref CONTEXT C1 C2 ...           folded reference-histogram row
  alt KEY C1 C2 ...               folded alternate-histogram row
  site CONTEXT ALT K J N          one alt site (already canonical)
  query CONTEXT ALT K J N EXCL    a posterior under the initial priors
"""
import math
import sys

import numpy as np
from scipy.special import gammaln, logsumexp
from scipy.stats import betabinom

BASES = "ACGT"
COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}
AF = [(1, 9)] * 8 + [(3, 10000), (5, 5), (2, 5), (10000, 3)]
ORI = [(100, 1)] * 4 + [(1, 100)] * 4 + [(10, 10)] * 4


def rc(s):
    return "".join(COMP[c] for c in reversed(s))


def canonical_contexts():
    out = []
    for a in BASES:
        for b in BASES:
            for c in BASES:
                x = a + b + c
                if rc(x) >= x:
                    out.append(x)
    return out


def logbb(a, b, n, k):
    return float(betabinom.logpmf(k, n, a, b))


def posterior(logprior, context, alt, k, j, n, excl):
    score = np.full(12, -1000000.0)
    states = [8, 9, 10, 11]
    if alt != context[1]:
        i = BASES.index(alt)
        states += [i, i + 4]
    for s in states:
        score[s] = logprior[s] + logbb(*AF[s], n, k) + logbb(*ORI[s], k, j)
    if excl:
        score[8] = -np.inf
    return np.exp(score - logsumexp(score))


def initial(context):
    r = BASES.index(context[1])
    p = np.full(12, 0.1)
    p[r] = p[r + 4] = 0.0
    return p


def betabinom_mode(path):
    for line in open(path):
        a, b, n, k = line.split()
        print("%.17g" % logbb(float(a), float(b), int(n), int(k)))


def model_mode(path):
    bins, ref, alt, sites, queries = [], {}, {}, {}, []
    for line in open(path):
        f = line.split()
        if not f:
            continue
        if f[0] == "bins":
            bins = [int(x) for x in f[1:]]
        elif f[0] == "ref":
            ref[f[1]] = [int(x) for x in f[2:]]
        elif f[0] == "alt":
            alt[f[1]] = [int(x) for x in f[2:]]
        elif f[0] == "site":
            sites.setdefault(f[1], []).append((f[2], int(f[3]), int(f[4]), int(f[5])))
        elif f[0] == "query":
            queries.append((f[1], f[2], int(f[3]), int(f[4]), int(f[5]), f[6] == "1"))
    for c, a, k, j, n, e in queries:
        with np.errstate(divide="ignore"):
            lp = np.log(initial(c))
        r = BASES.index(c[1])
        lp[r] = lp[r + 4] = -1000000.0
        p = posterior(lp, c, a, k, j, n, e)
        print("post " + " ".join("%.17g" % v for v in p))
    contexts = canonical_contexts()
    prior = {c: initial(c) for c in contexts}
    logp = {}
    for c in contexts:
        with np.errstate(divide="ignore"):
            logp[c] = np.log(prior[c])
        r = BASES.index(c[1])
        logp[c][r] = logp[c][r + 4] = -1000000.0
    active = list(contexts)
    for _ in range(20):
        if not active:
            break
        sums = {}
        for c in active:
            s = np.zeros(12)
            for b, count in zip(bins, ref.get(c, [])):
                if count:
                    s += count * posterior(logp[c], c, c[1], 0, 0, b, False)
            for base in BASES:
                if base == c[1]:
                    continue
                for ori, j in (("F1R2", 1), ("F2R1", 0)):
                    for b, count in zip(bins, alt.get("%s_%s_%s" % (c, base, ori), [])):
                        if count:
                            s += count * posterior(logp[c], c, base, 1, j, b, False)
            for a, k, j, n in sites.get(c, []):
                s += posterior(logp[c], c, a, k, j, n, False)
            sums[c] = s
        still = []
        for c in active:
            new = sums[c] + initial(c)
            new = new / new.sum()
            change = ((new - prior[c]) ** 2).sum()
            prior[c] = new
            with np.errstate(divide="ignore"):
                logp[c] = np.log(new)
            if math.sqrt(change) > 1e-4:
                still.append(c)
        active = still
    for c in contexts:
        print("prior %s %s" % (c, " ".join("%.17g" % v for v in prior[c])))


if __name__ == "__main__":
    {"betabinom": betabinom_mode, "model": model_mode}[sys.argv[1]](sys.argv[2])
