#!/usr/bin/python3
"""Counts, with pysam, the aligned bases HsMetricAlgo leaves out because the
read's mate covers them, by the rule it states: only reads that pass the
filters before the overlap test (primary or supplementary, mapped, passing
QC, no duplicate, mapping quality at least MIN_MAPQ), paired with the mate
mapped on the same contig at or after the read's start (at the same start
the first read keeps its bases); of the elements that end at or after the
mate's start, the match bases from the mate's start on and every deleted
base.  Insertions and soft clips add nothing: they cover no reference
position.

It also counts, for the same reads, picard's rule (match bases from the
mate's start, and insertions and soft clips after it, with the mate on any
contig), so that a test can show what the two rules part on.

Usage: hs_overlap_oracle.py BAM MIN_MAPQ
Prints: ours picard
"""
import sys

import pysam

MATCH = (0, 7, 8)
REF = (0, 2, 3, 7, 8)


def main():
    path, min_mapq = sys.argv[1], int(sys.argv[2])
    ours = picard = 0
    for r in pysam.AlignmentFile(path):
        if r.is_secondary or r.is_unmapped or r.is_qcfail or r.is_duplicate or r.mapping_quality < min_mapq:
            continue
        if not r.is_paired or r.mate_is_unmapped:
            continue
        mate = r.next_reference_start
        if mate < r.reference_start or (mate == r.reference_start and r.is_read1):
            continue
        same_contig = r.next_reference_id == r.reference_id
        pos = r.reference_start
        for op, length in r.cigartuples:
            ref_len = length if op in REF else 0
            end = pos + ref_len
            if same_contig and end >= mate:
                if op in MATCH:
                    ours += end - max(pos, mate)
                elif op == 2:
                    ours += length
            if mate <= end - 1:
                if op in MATCH:
                    picard += length if mate < pos else end - mate
                elif op in (1, 4):
                    picard += length
            pos = end
    print(ours, picard)


if __name__ == "__main__":
    main()
