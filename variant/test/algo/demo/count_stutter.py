"""RepeatStat's counters at the planted repeats of a stutter simulation,
counted with pysam (the oracle of its statistics file):

    count_stutter.py READS.bam TRUTH.tsv MAX_ALLELE_FRAC

Per site: the reads that span the repeat with a base on each side and no
indel (exact), and those with an indel of whole units at its first base;
sites that do not look homozygous for the reference are left out, as
RepeatStat does.  Prints the statistics lines of the sites' units and
counts, pooled per unit and count, sorted like the file.
"""
import sys

import pysam

bam = pysam.AlignmentFile(sys.argv[1])
frac = float(sys.argv[3])
records = {}
for line in open(sys.argv[2]):
    contig, start, unit, count, _, _ = line.split()
    start, count, k = int(start), int(count), len(unit)
    end = start + count * k
    c = [0] * 16
    for a in bam.fetch(contig, start - 1, end + 1):
        if a.reference_start > start - 1:
            continue
        indels = [(op, n) for op, n in a.cigartuples if op in (1, 2)]
        if not indels:
            if a.reference_end > end:
                c[1] += 1
            continue
        op, n = indels[0]
        # The indel sits at the repeat's first base: the M before it ends there.
        if a.cigartuples[0][0] != 0 or a.reference_start + a.cigartuples[0][1] != start or n % k:
            continue
        v = n // k
        if op == 1:
            c[1 + v if v <= 6 else 8] += 1
            c[0] += v
        else:
            c[8 + v if v <= 6 else 15] += 1
            c[0] -= v
    total = sum(c[1:])
    if not (total < (1 + frac) * c[1] and total >= 1):
        continue
    r = records.setdefault((unit, count), [0] * 16)
    for i in range(16):
        r[i] += c[i]
order = [15, 14, 13, 12, 11, 10, 9, 1, 2, 3, 4, 5, 6, 7, 8]
for (unit, count), c in sorted(records.items()):
    print("%s\t%d\t%d\t%s" % (unit, count, c[0], "\t".join(str(c[i]) for i in order)))
