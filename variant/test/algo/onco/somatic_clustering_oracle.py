"""Independent recomputation of the somatic allele-fraction clustering.

  somatic_clustering_oracle.py IN

IN holds "callable C" and then "datum tlod alt depth artifact length
nonsomatic" lines in visiting order.  Prints, from the initial model: per
datum the probability of not being somatic and the mixture log-likelihood,
the weighted allele-fraction grid, the background density on it and its
peaks; then the clusters and priors after one EM iteration with prior
updates, and after a whole learning call on a fresh model.  Numbers use
numpy and scipy's gammaln and psi; nothing is shared with the program.
"""
import math
import sys

import numpy as np
from scipy.special import gammaln, psi

LOG10E = 0.4342944819032518


def log10_sum(values):
    v = np.asarray(values, dtype=float)
    m = v.max()
    if m == -np.inf:
        return m
    return m + math.log10(np.sum(10.0 ** (v - m)))


def normalize_log10(values):
    v = np.asarray(values, dtype=float)
    e = 10.0 ** (v - v.max())
    return e / e.sum()


def ln_choose(n, k):
    return gammaln(n + 1.0) - gammaln(k + 1.0) - gammaln(n - k + 1.0)


def ln_beta_norm(a, b):
    return gammaln(a + b) - gammaln(a) - gammaln(b)


class Cluster:
    def __init__(self, kind, log_weight):
        self.type = kind
        self.log_weight = log_weight
        self.alpha = self.beta = 1.0
        self.mean = 0.0

    def shape(self, a, b):
        self.alpha, self.beta = a, b

    def set_mean(self, f):
        self.mean = f
        total = (1 - f) / (f * 0.01 * 0.01) - 1
        self.alpha = f * total
        self.beta = total - self.alpha


class Model:
    def __init__(self, callable_sites):
        self.callable = callable_sites
        self.log_priors = {l: math.log(1e-6 if l == 0 else 1e-7) for l in range(-10, 11)}
        self.log_real_prior = math.log(0.1)
        background = Cluster(0, math.log(1.01))
        high = Cluster(0, math.log(0.01))
        high.shape(10.0, 1.0)
        self.clusters = [background, high]
        self.artifact_count = 0
        self.data = []

    def responsibilities(self, k, n):
        v = [(c.log_weight + ln_choose(n, k) + gammaln(c.alpha + k) + gammaln(n - k + c.beta)
              - gammaln(c.alpha + n + c.beta) + ln_beta_norm(c.alpha, c.beta)) * LOG10E for c in self.clusters]
        return v

    def log_likelihood(self, k, n):
        return log10_sum(self.responsibilities(k, n)) / LOG10E

    def log_prior(self, length):
        if length not in self.log_priors:
            self.log_priors[length] = min([1.0] + list(self.log_priors.values()))
        v = self.log_priors[length]
        return v - math.log(3.0) if length == 0 else v

    def prob_not_somatic(self, d):
        k, n = d["k"], d["n"]
        values = []
        for c in self.clusters:
            l = (ln_beta_norm(c.alpha, c.beta)
                 - (gammaln(c.alpha + c.beta + n) - gammaln(c.alpha + k) - gammaln(c.beta + n - k))
                 + (gammaln(n + 2.0) - gammaln(k + 1.0) - gammaln(n - k + 1.0)) + d["tlod"])
            values.append((l + c.log_weight) * LOG10E)
        s = log10_sum(values)
        lp = self.log_prior(d["len"])
        w = normalize_log10([(s / LOG10E + lp) * LOG10E, math.log10(1 - math.exp(lp))])
        return w[1]

    def weight(self, d):
        return (1 - self.prob_not_somatic(d)) * (1 - d["ns"]) * (1 - d["art"])

    def quantiles(self):
        pairs = [(d["k"] / d["n"], self.weight(d)) for d in self.data]
        pairs = sorted(pairs, key=lambda p: p[0])  # stable: ties keep visiting order
        step = sum(p[1] for p in pairs) / 50
        nxt, cum, grid = step, 0.0, []
        for f, w in pairs:
            cum += w
            if cum > nxt:
                if not grid or abs(grid[-1] - f) > 1e-10:
                    grid.append(f)
                while nxt < cum and step > 0:
                    nxt += step
        if not grid or abs(grid[-1] - pairs[-1][0]) > 1e-10:
            grid.append(pairs[-1][0])
        if grid[-1] >= 1:
            grid[-1] = 0.9999999999
        return grid

    def density(self, grid, weights):
        dens = np.zeros(len(grid))
        for d, w in zip(self.data, weights):
            k, n = d["k"], d["n"]
            b = w * normalize_log10(self.responsibilities(k, n))[0]
            for j, g in enumerate(grid):
                lp = (ln_choose(n, k) + k * math.log(g) + (n - k) * math.log(1 - g)) * LOG10E
                dens[j] += (n + 1) * 10.0 ** lp * b
        return dens

    def em(self, update_priors):
        totals = [1.0] * len(self.clusters)
        lists = [[] for _ in self.clusters]
        lengths = {l: 0.0 for l in range(-10, 11)}
        artifacts = float(self.artifact_count)
        for d in self.data:
            w = self.weight(d)
            lengths[d["len"]] = lengths.get(d["len"], 0.0) + w
            r = normalize_log10(self.responsibilities(d["k"], d["n"]))
            for p in range(len(self.clusters)):
                totals[p] += r[p] * w
                lists[p].append(r[p] * w)
            artifacts += d["art"]
        total = sum(totals)
        for p, c in enumerate(self.clusters):
            c.log_weight = math.log(totals[p] / total)
            if c.type == 0:
                for _ in range(10):
                    for d, cw in zip(self.data, lists[p]):
                        k, n, a, b = d["k"], d["n"], c.alpha, c.beta
                        u = psi(n + a + b) - psi(a + b)
                        na = a + (psi(k + a) - u - psi(a)) * 0.01 * cw
                        nb = b + (psi(n - k + b) - u - psi(b)) * 0.01 * cw
                        c.alpha, c.beta = max(na, 1.0), max(nb, 0.5)
            else:
                sk = 1e-4 + sum(cw * d["k"] for d, cw in zip(self.data, lists[p]))
                sn = 1e-4 + sum(cw * d["n"] for d, cw in zip(self.data, lists[p]))
                c.set_mean(min(sk / sn, 0.99))
        if not update_priors:
            return
        s = sum(lengths.values())
        self.log_real_prior = math.log((s + 1) / (s + artifacts + 2))
        if self.callable != 0:
            for l in range(-10, 11):
                self.log_priors[l] = math.log(max(1e-8 if l == 0 else 1e-9, lengths[l] / self.callable))

    def find_clusters(self):
        weights = [self.weight(d) for d in self.data]
        total = sum(weights)
        best = -1e10
        for _ in range(5):
            grid = self.quantiles()
            saved = [c.log_weight for c in self.clusters]
            peaks = identify_peaks(grid, self.density(grid, weights))
            if not peaks:
                break
            mass, f = 0.0, 0.0
            for pf, pm in peaks:
                if pm > mass:
                    mass, f = pm, pf
            if grid[min(len(grid) - 1, 5)] > f:
                break
            t = min(mass / sum(p[1] for p in peaks), 0.9)
            c = Cluster(1, math.log(t) + self.clusters[0].log_weight)
            c.set_mean(min(f, 0.99))
            self.clusters.append(c)
            self.clusters[0].log_weight += math.log(1 + t)
            for _ in range(5):
                self.em(False)
            score = sum(w * self.log_likelihood(d["k"], d["n"]) for d, w in zip(self.data, weights))
            score -= len(self.clusters) * math.log(total)
            if best > score:
                self.clusters.pop()
                for c, lw in zip(self.clusters, saved):
                    c.log_weight = lw
                break
            best = score

    def learn(self):
        self.find_clusters()
        for _ in range(5):
            self.em(True)


def identify_peaks(grid, dens):
    peaks, mass, m, a = [], 0.0, 0.0, 0.0
    n = len(grid)
    for i in range(n):
        left = dens[i - 1] if i > 0 else 0.0
        right = dens[i + 1] if i + 1 < n else 0.0
        x_prev = grid[i - 1] if i > 0 else 0.0
        mass += (left + dens[i]) * (grid[i] - x_prev) * 0.5
        cand = grid[i] if dens[i] > m else a
        valley = (left >= dens[i] and right > dens[i]) or (left > dens[i] and right >= dens[i])
        if i > 0 and (i == n - 1 or valley):
            peaks.append((cand, mass))
            mass, m, a = 0.0, dens[i], grid[i]
        else:
            m, a = max(m, dens[i]), cand
    return peaks


def describe(tag, model, out):
    for p, c in enumerate(model.clusters):
        out.append("%s cluster %d %d %r %r %r %r" % (tag, p, c.type, c.alpha, c.beta, c.log_weight, c.mean))
    out.append("%s real_prior %r" % (tag, model.log_real_prior))
    for l in range(-10, 11):
        out.append("%s prior %d %r" % (tag, l, model.log_priors[l]))


def main():
    model = None
    data = []
    for line in open(sys.argv[1]):
        f = line.split()
        if f[0] == "callable":
            model = Model(float(f[1]))
        elif f[0] == "datum":
            data.append({"tlod": float(f[1]), "k": int(f[2]), "n": int(f[3]), "art": float(f[4]),
                         "len": int(f[5]), "ns": float(f[6])})
    model.data = data
    out = []
    for i, d in enumerate(data):
        out.append("pns %d %r" % (i, model.prob_not_somatic(d)))
        out.append("ll %d %r" % (i, model.log_likelihood(d["k"], d["n"])))
    grid = model.quantiles()
    out.append("grid " + " ".join(repr(g) for g in grid))
    dens = model.density(grid, [model.weight(d) for d in data])
    out.append("density " + " ".join(repr(x) for x in dens))
    out.append("peaks " + " ".join("%r %r" % p for p in identify_peaks(grid, dens)))
    em = Model(model.callable)
    em.data = data
    em.em(True)
    describe("em", em, out)
    learned = Model(model.callable)
    learned.data = data
    learned.learn()
    describe("learn", learned, out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
