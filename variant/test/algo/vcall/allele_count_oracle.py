#!/usr/bin/python3
"""Brute-force oracle of the exact allele-count models.

Reads cases written by allele_count_test.cpp and, for each, enumerates every
configuration of ALT copies over the samples (numpy broadcasting over one
axis per sample), so that the likelihood of a total of k ALT copies is

    L(k) = sum over configurations with k copies of prod_j C(n_j, m_j) g_j[m_j]
           / C(N, k)

(k copies placed uniformly on the N chromosomes).  No recurrence is used.

Input, one block per case:
    case <id> <diploid|omniploid> <nAlts>
    priors <log10 prior of 0..N copies>
    sample <ploidy> [<log10 likelihood> ...]     (no values: no data)
    end

Output, one line per case:
    <id> <fragile> <log10 P(no ALT) likelihood> <log10 P(no ALT) posterior>
         <mle of ALT 1..A> <margin of ALT 1..A>
fragile is 1 when a collapsed likelihood lies so near a PL rounding boundary
that the model's sums could round it the other way; margin is the
log10 gap between the best and the second-best total count.
"""
import math
import sys

import numpy as np

LN10 = math.log(10.0)


def log10sum(values):
    values = np.asarray(values, dtype=float)
    if values.size == 0:
        return -np.inf
    m = values.max()
    if m == -np.inf:
        return -np.inf
    return m + math.log10(np.sum(10.0 ** (values - m)))


def genotypes(ploidy, n_alleles):
    """Sorted allele tuples in VCF order: the nested loops of the VCF text
    (for a_P in 0..N-1, for a_{P-1} in 0..a_P, ..., for a_1 in 0..a_2)."""
    out = []

    def rec(prefix_high_first, remaining, bound):
        if remaining == 0:
            out.append(tuple(reversed(prefix_high_first)))
            return
        for a in range(bound + 1):
            rec(prefix_high_first + [a], remaining - 1, a)

    for top in range(n_alleles):
        if ploidy == 0:
            return [()]
        rec([top], ploidy - 1, top)
    return out


def quantize(values, window):
    """PL-style: round(-10 (v - max)) * -0.1, halves away from zero; also
    whether any value sits within `window` (in units of 0.1) of a rounding
    boundary."""
    values = np.asarray(values, dtype=float)
    best = values.max()
    scaled = -10.0 * (values - best)
    rounded = np.sign(scaled) * np.floor(np.abs(scaled) + 0.5)
    finite = np.isfinite(scaled)
    frac = np.abs(scaled[finite]) - np.floor(np.abs(scaled[finite]))
    fragile = bool(np.any(np.abs(frac - 0.5) < window))
    return rounded * -0.1, fragile


def informative(values):
    return len(values) > 0 and float(np.sum(values)) < -0.1


def total_count_likelihoods(taking):
    """taking: list of (ploidy, log10 likelihoods of 0..ploidy ALT copies).
    Returns log10 L(k) for k = 0..N by full enumeration."""
    if not taking:
        return np.array([0.0])
    weights = np.zeros(())
    copies = np.zeros((), dtype=int)
    for axis, (ploidy, g) in enumerate(taking):
        m = np.arange(ploidy + 1)
        w = np.array([math.log10(math.comb(ploidy, int(i))) for i in m]) + np.asarray(g, dtype=float)
        shape = [1] * len(taking)
        shape[axis] = ploidy + 1
        weights = weights + w.reshape(shape)
        copies = copies + m.reshape(shape)
    total = sum(p for p, _ in taking)
    copies = np.broadcast_to(copies, weights.shape).ravel()
    weights = weights.ravel()
    out = np.full(total + 1, -np.inf)
    for k in range(total + 1):
        sel = weights[copies == k]
        if sel.size:
            out[k] = log10sum(sel) - math.log10(math.comb(total, k))
    return out


def run_biallelic(taking, priors):
    L = total_count_likelihoods(taking)
    l0 = L[0] - log10sum(L)
    gt0 = log10sum(L[1:]) if len(L) > 1 else -1e6
    pair = np.array([priors[0] + L[0], log10sum(priors[1:]) + gt0])
    p0 = pair[0] - log10sum(pair)
    order = np.argsort(-L, kind="stable")
    mle = int(order[0])
    margin = float(L[order[0]] - L[order[1]]) if len(L) > 1 else math.inf
    return l0, p0, mle, margin


def solve(form, n_alts, priors, samples):
    fragile = False
    if n_alts == 1:
        taking = [(p, g) for p, g in samples if informative(g)]
        l0, p0, mle, margin = run_biallelic(taking, priors)
        return fragile, l0, p0, [mle], [margin]

    def collapsed(p, g, bin_of):
        nonlocal fragile
        gts = genotypes(p, n_alts + 1)
        assert len(gts) == len(g)
        bins = [[] for _ in range(p + 1)]
        for gt, v in zip(gts, g):
            bins[bin_of(gt)].append(v)
        w = [log10sum(b) if b else -np.inf for b in bins]
        # The diploid form sums exactly; the any-ploidy form with a table
        # whose error stays within 1e-4 per sum.
        q, near = quantize(w, 1e-6 if form == "diploid" else 5e-3)
        fragile = fragile or near
        return list(q)

    mles, margins = [], []
    for a in range(1, n_alts + 1):
        work = [(p, collapsed(p, g, lambda gt: gt.count(a))) for p, g in samples if informative(g)]
        # The diploid form keeps every collapsed vector, the any-ploidy form
        # only those still informative.
        if form == "omniploid":
            work = [(p, w) for p, w in work if informative(w)]
        _, _, mle, margin = run_biallelic(work, priors)
        mles.append(mle)
        margins.append(margin)

    site = []
    for p, g in samples:
        if len(g) == 0:
            continue
        if informative(g):
            site.append((p, collapsed(p, g, lambda gt: sum(1 for x in gt if x != 0))))
        elif form == "diploid":
            site.append((p, [0.0] * (p + 1)))
    if form == "omniploid":
        site = [(p, w) for p, w in site if informative(w)]
    l0, p0, _, _ = run_biallelic(site, priors)
    return fragile, l0, p0, mles, margins


def main(path):
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    i = 0
    while i < len(lines):
        _, case_id, form, n_alts = lines[i]
        n_alts = int(n_alts)
        priors = np.array([float(x) for x in lines[i + 1][1:]])
        samples = []
        i += 2
        while lines[i][0] == "sample":
            samples.append((int(lines[i][1]), [float(x) for x in lines[i][2:]]))
            i += 1
        i += 1  # end
        fragile, l0, p0, mles, margins = solve(form, n_alts, priors, samples)
        fields = [case_id, str(int(fragile)), repr(float(l0)), repr(float(p0))]
        fields += [str(m) for m in mles] + [repr(m) for m in margins]
        print(" ".join(fields))


if __name__ == "__main__":
    main(sys.argv[1])
