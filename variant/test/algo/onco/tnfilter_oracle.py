"""Thresholds recomputed from TNfilter's --debug_prob table with numpy.

  tnfilter_oracle.py DEBUG PASSES BETA MAXFP [THRESHOLD]

DEBUG is the program's standard output: heading lines "Contig,Position,
<filter>...,NonSomatic,Artifact" and one row per ALT allele of every
learning pass.  The rows of the last of PASSES passes give each allele's
error probability 1 - (1 - artifact)(1 - non-somatic)(1 - weak evidence);
prints the F-score (weight BETA) and precision (MAXFP) thresholds.  With
THRESHOLD, then the statistics those rows give at that threshold (the last
pass judges as the output does): the fdr and sensitivity lines and the
per-filter table.
"""
import sys

import numpy as np


def main():
    path, passes, beta, max_fp = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    heading, rows = None, []
    for line in open(path):
        f = line.rstrip("\n").split(",")
        if f[0] == "Contig":
            heading = f
        elif len(f) > 3:
            rows.append(f)
    weak = heading.index("weak_evidence") if "weak_evidence" in heading else None
    rows = rows[len(rows) - len(rows) // passes:]
    p = []
    for r in rows:
        art, nonsom = float(r[-1]), float(r[-2])
        ev = float(r[weak]) if weak is not None else 0.0
        p.append(1 - (1 - art) * (1 - nonsom) * (1 - ev))
    if len(sys.argv) > 5:
        statistics(heading, rows, p, float(sys.argv[5]))
    p = np.sort(np.array(p))
    tp = np.cumsum(1 - p)
    fp = np.cumsum(p)
    fn = tp[-1] - tp
    b2 = beta * beta
    with np.errstate(invalid="ignore", divide="ignore"):
        f = (1 + b2) * tp / ((1 + b2) * tp + b2 * fn + fp)
    best = len(f) - 1 - int(np.nanargmax(f[::-1]))
    fscore = 1.0 if best == len(p) - 1 else p[best]
    means = np.cumsum(p) / np.arange(1, len(p) + 1)
    over = np.nonzero(means > max_fp)[0]
    precision = 1.0 if len(over) == 0 else (0.0 if over[0] == 0 else p[over[0] - 1])
    print("%.3f %.3f" % (fscore, precision), file=sys.stderr if len(sys.argv) > 5 else sys.stdout)


def statistics(heading, rows, p, threshold):
    t = min(max(threshold, 1e-10), 0.9999999999)
    passed = true_pass = false_pass = true_filtered = 0.0
    per = {}
    for r, x in zip(rows, p):
        if x > t:
            true_filtered += 1 - x
        else:
            passed += 1
            false_pass += x
            true_pass += 1 - x
        for name, v in zip(heading[2:-2], r[2:-2]):
            v = float(v)
            if v > 1e-10 and v > t - 1e-10:
                per.setdefault(name, [0.0, 0.0])[1] += 1 - x
            elif x <= t:
                per.setdefault(name, [0.0, 0.0])[0] += v
    called = true_pass + true_filtered
    print("#<METADATA>fdr=%.3f" % (false_pass / passed if passed else 0.0))
    print("#<METADATA>sensitivity=%.3f" % (true_pass / called if called else 0.0))
    print("filter\tFP\tFDR\tFN\tFNR")
    for name in sorted(per):
        fp, fn = per[name]
        if fp + fn < 1e-10:
            continue
        print("%s\t%.2f\t%.2f\t%.2f\t%.2f" % (name, fp, fp / passed if passed else 0.0, fn,
                                             fn / called if called else 0.0))


if __name__ == "__main__":
    main()
