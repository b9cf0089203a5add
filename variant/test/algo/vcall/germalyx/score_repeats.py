"""Scores repeat-length calls against stutter_sim.py's truth:

    score_repeats.py REF TRUTH.tsv CALLS.vcf[.gz]

Calls are split and left-aligned with bcftools norm first, so that a length
change of any caller sits at the base before the repeat.  Prints
"concordance F1 precision": the share of sites whose two repeat counts are called
(no call: the reference count twice), and the F1 of the non-reference
counts, (site, count) pairs, and their precision.
"""
import subprocess
import sys

ref, truth_path, calls_path = sys.argv[1:4]
truth = {}
for line in open(truth_path):
    _, pos, unit, count, a, b = line.split()
    truth[int(pos)] = (unit, int(count), sorted([int(a), int(b)]))

text = subprocess.run("bcftools norm -m-any -f %s %s 2>/dev/null | bcftools view -H" % (ref, calls_path),
                      shell=True, capture_output=True, text=True, check=True).stdout
called = {}
for line in text.splitlines():
    f = line.split("\t")
    pos = int(f[1])
    if pos not in truth:
        continue
    unit, count, _ = truth[pos]
    alt = f[4]
    delta = len(alt) - len(f[3])
    if delta % len(unit) != 0 or alt.startswith("<"):
        continue
    gt = f[9].split(":")[0].replace("|", "/").split("/")
    copies = count + delta // len(unit)
    for g in gt:
        if g == "1":
            called.setdefault(pos, []).append(copies)

same = 0
tp = fp = fn = 0
for pos, (unit, count, want) in truth.items():
    alts = called.get(pos, [])
    got = sorted((alts + [count, count])[:2]) if len(alts) < 2 else sorted(alts[:2])
    same += got == want
    want_alts = {c for c in want if c != count}
    got_alts = {c for c in got if c != count}
    tp += len(want_alts & got_alts)
    fp += len(got_alts - want_alts)
    fn += len(want_alts - got_alts)
f1 = 2.0 * tp / (2 * tp + fp + fn) if tp + fp + fn else 1.0
precision = float(tp) / (tp + fp) if tp + fp else 1.0
print("%.4f %.4f %.4f" % (same / len(truth), f1, precision))
