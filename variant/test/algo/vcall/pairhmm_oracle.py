#!/usr/bin/python3
"""Pair-HMM forward algorithm in log space, the oracle of the engine tests.

Input lines (tab separated): read, haplotype, then four comma-separated
lists of Phred values, one per read base: base, insertion, deletion and gap
continuation qualities.  Output: one log10 likelihood per line.

The model: states match (M), insertion (X, a read base against no haplotype
base) and deletion (D); the alignment starts in D before any haplotype
column with probability 1/H each, and ends after the last read base in M or
X.  Bases compare as bytes; 'N' on either side matches anything.  With
e(q) = 10^(-q/10), read base i (1-based) uses:
  match prior 1 - e(bq), mismatch prior e(bq) / 3,
  M->M: 1 - (e(ins) + e(del)) (0 when that reaches 0; the smaller term is
        dropped when the qualities differ by more than 80),
  gap->M: 1 - e(gcp), M->X: e(ins), X->X: e(gcp), M->D: e(del), D->D: e(gcp).
"""
import math
import sys

import numpy as np

NEG = -np.inf


def err(q):
    return 10.0 ** (-q / 10.0)


def match_to_match(ins, dele):
    lo, hi = min(ins, dele), max(ins, dele)
    if hi - lo > 80:
        u = 10.0 ** (-lo / 10.0)
    else:
        u = 10.0 ** (-lo / 10.0 + math.log10(1.0 + 10.0 ** (-(hi - lo) / 10.0)))
    return 0.0 if u >= 1.0 else 1.0 - u


def ln(x):
    return math.log(x) if x > 0 else NEG


def forward(read, hap, bq, iq, dq, gq):
    R, H = len(read), len(hap)
    hapb = np.frombuffer(hap, dtype=np.uint8)
    # log-space rows over columns 0..H
    M = np.full(H + 1, NEG)
    X = np.full(H + 1, NEG)
    D = np.full(H + 1, -math.log(H))
    for i in range(R):
        b = read[i]
        mp, mmp = ln(1.0 - err(bq[i])), ln(err(bq[i]) / 3.0)
        mm, gm = ln(match_to_match(iq[i], dq[i])), ln(1.0 - err(gq[i]))
        mi, ii = ln(err(iq[i])), ln(err(gq[i]))
        md, dd = ln(err(dq[i])), ln(err(gq[i]))
        match = (hapb == b) | (hapb == ord('N')) | (b == ord('N'))
        prior = np.where(match, mp, mmp)
        newM = np.full(H + 1, NEG)
        newM[1:] = prior + np.logaddexp(mm + M[:-1], gm + np.logaddexp(X[:-1], D[:-1]))
        newX = np.logaddexp(mi + M, ii + X)
        newX[0] = NEG
        newD = np.full(H + 1, NEG)
        for j in range(1, H + 1):
            newD[j] = np.logaddexp(md + newM[j - 1], dd + newD[j - 1])
        M, X, D = newM, newX, newD
    total = np.logaddexp.reduce(np.concatenate([M[1:], X[1:]]))
    return total / math.log(10.0)


def ints(text):
    return [int(v) for v in text.split(",")]


def main():
    for line in sys.stdin.buffer:
        fields = line.rstrip(b"\n").split(b"\t")
        read, hap = fields[0], fields[1]
        bq, iq, dq, gq = (ints(f.decode()) for f in fields[2:6])
        print("%.17g" % forward(read, hap, bq, iq, dq, gq))


if __name__ == "__main__":
    main()
