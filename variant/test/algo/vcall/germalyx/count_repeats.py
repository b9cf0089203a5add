"""The repeat-length histogram of every site of stutter_sim.py's truth, as
GermalyxHP's --repeat_stat writes it, counted with pysam from the reads'
CIGARs (the oracle of those lines):

    count_repeats.py READS.bam TRUTH.tsv
"""
import sys

import pysam

bam = pysam.AlignmentFile(sys.argv[1])
for line in open(sys.argv[2]):
    contig, start, unit, count, _, _ = line.split()
    start, count = int(start), int(count)
    end = start + count * len(unit)
    hist = {}
    for a in bam.fetch(contig, start - 1, end + 1):
        if a.reference_start > start - 1 or a.reference_end < end + 1:
            continue
        delta = sum(n for op, n in a.cigartuples if op == 1) - sum(n for op, n in a.cigartuples if op == 2)
        hist[count * len(unit) + delta] = hist.get(count * len(unit) + delta, 0) + 1
    print("%s\t%d\t%s\t%d%s" % (contig, start, unit, count * len(unit),
                                "".join(" %d:%d" % kv for kv in sorted(hist.items()))))
