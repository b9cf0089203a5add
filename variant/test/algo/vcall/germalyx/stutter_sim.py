"""Reads at tandem repeats with stutter of whole units, the oracle of the
repeat-length tests:

    stutter_sim.py OUT_DIR MODE SEED READS_PER_SITE

MODE "model": every site homozygous for the reference, and the stutter of
each site given to an exact share of its reads; MODE "call": sites with
planted length changes of 1-3 units, het and hom, and stutter drawn at the
same rates.  Writes OUT_DIR/ref.fa (+ .fai), OUT_DIR/reads.bam (+ .bai),
OUT_DIR/truth.tsv (contig, 1-based anchor position, unit, reference count,
the two true counts) and, in model mode, OUT_DIR/injected.tsv (unit,
reference count, then "count:reads" of every count injected, pooled over the
sites of that unit and count).
"""
import os
import random
import sys

import pysam

out, mode, seed, depth = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
READ_LEN = 100
FLANK = 150
# Stutter rates per shift in units, by unit length.
RATES = {1: {-2: 0.02, -1: 0.10, 1: 0.05}, 2: {-1: 0.05, 1: 0.03}}
# Called sites; the model covers every count that a planted change of up to
# three units reaches, so that no allele falls back to the Poisson model.
CALLED = [("A", 10), ("A", 12), ("C", 14), ("AC", 8), ("AG", 6), ("AT", 9)]
if mode == "model":
    GROUPS = sorted({(u, c + d) for u, c in CALLED for d in range(-3, 4) if c + d >= 4})
else:
    GROUPS = CALLED
SITES_PER_GROUP = 4 if mode == "model" else 12


def flank(n):
    # Random bases without runs of 3 or two-base repeats of 2 copies, so no
    # repeat but the planted one is found.
    s = []
    while len(s) < n:
        b = rng.choice("ACGT")
        if len(s) >= 2 and s[-1] == b and s[-2] == b:
            continue
        if len(s) >= 3 and s[-1] == s[-3] and b == s[-2]:
            continue
        s.append(b)
    return "".join(s)


sites = []
ref = flank(FLANK)
for unit, count in GROUPS:
    for _ in range(SITES_PER_GROUP):
        left = ref
        # The anchor must differ from the unit's last base, the base after
        # the repeat from its first, or the repeat would be longer.
        while True:
            right = flank(FLANK)
            if left[-1] != unit[-1] and right[0] != unit[0] and right[: len(unit)] != unit:
                break
            ref = left = left[:-1] + rng.choice([b for b in "ACGT" if b != unit[-1]])
        start = len(ref)
        ref += unit * count + right
        if mode == "model":
            truth = (count, count)
        else:
            kind = rng.choice(["ref", "het", "hom", "het", "hom"])
            d = rng.choice([-3, -2, -1, 1, 2, 3])
            truth = {"ref": (count, count), "het": (count, count + d), "hom": (count + d, count + d)}[kind]
        sites.append((unit, count, start, truth))

os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "ref.fa"), "w") as f:
    f.write(">chr1\n")
    for i in range(0, len(ref), 60):
        f.write(ref[i : i + 60] + "\n")
pysam.faidx(os.path.join(out, "ref.fa"))

header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "chr1", "LN": len(ref)}],
          "RG": [{"ID": "rg1", "SM": "sim"}]}
records = []
injected = {}
n_read = 0
for unit, count, start, truth in sites:
    k = len(unit)
    rates = RATES[k]
    shifts = []
    if mode == "model":
        for s, r in sorted(rates.items()):
            shifts += [s] * int(round(r * depth))
        shifts += [0] * (depth - len(shifts))
    else:
        for _ in range(depth):
            x, s = rng.random(), 0
            for shift, r in sorted(rates.items()):
                if x < r:
                    s = shift
                    break
                x -= r
            shifts.append(s)
    rng.shuffle(shifts)
    for i, s in enumerate(shifts):
        copies = truth[i % 2] + s
        hist = injected.setdefault((unit, count), {})
        hist[copies] = hist.get(copies, 0) + 1
        seq_hap = ref[:start] + unit * copies + ref[start + count * k :]
        span = copies * k
        # Reads cover the anchor and the base after the repeat.
        lo = max(0, start + span + 1 - READ_LEN + 1)
        hi = start - 1
        pos = rng.randint(lo, hi)
        seq = seq_hap[pos : pos + READ_LEN]
        delta = (copies - count) * k
        before = start - pos
        after = READ_LEN - before - max(span, 0) if delta < 0 else READ_LEN - before - span
        cigar = [(0, before)]
        if delta > 0:
            cigar += [(1, delta), (0, READ_LEN - before - delta)]
        elif delta < 0:
            cigar += [(2, -delta), (0, READ_LEN - before)]
        else:
            cigar = [(0, READ_LEN)]
        a = pysam.AlignedSegment()
        a.query_name = "r%d" % n_read
        n_read += 1
        a.query_sequence = seq
        a.flag = 16 if rng.random() < 0.5 else 0
        a.reference_id = 0
        a.reference_start = pos
        a.mapping_quality = 60
        a.cigartuples = cigar
        a.query_qualities = pysam.qualitystring_to_array("5" * READ_LEN)
        a.set_tag("RG", "rg1")
        records.append(a)

records.sort(key=lambda a: (a.reference_start, a.query_name))
bam = os.path.join(out, "reads.bam")
with pysam.AlignmentFile(bam, "wb", header=header) as f:
    for a in records:
        f.write(a)
pysam.index(bam)

with open(os.path.join(out, "truth.tsv"), "w") as f:
    for unit, count, start, truth in sites:
        f.write("chr1\t%d\t%s\t%d\t%d\t%d\n" % (start, unit, count, truth[0], truth[1]))
if mode == "model":
    with open(os.path.join(out, "injected.tsv"), "w") as f:
        for (unit, count), hist in sorted(injected.items()):
            f.write("%s\t%d\t%s\n" % (unit, count, ",".join("%d:%d" % kv for kv in sorted(hist.items()))))
