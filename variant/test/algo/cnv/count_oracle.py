#!/usr/bin/python3
"""Reads per target and sample, counted independently with pysam.

usage: count_oracle.py TARGETS.bed DROP_MASK BAM...

A read counts once for every target its aligned span [start, end) overlaps,
unless it has no stored bases or a flag of DROP_MASK (SAM bits; malformed
records are not in the inputs).  Samples are the SM values of the read
groups, in byte order.  Prints "contig start end name count..." per target.
"""
import sys

import pysam

bed, mask, bams = sys.argv[1], int(sys.argv[2], 0), sys.argv[3:]
targets = [line.split("\t")[:4] for line in open(bed).read().splitlines() if line]
samples, counts = {}, {}
for path in bams:
    with pysam.AlignmentFile(path) as f:
        groups = {rg["ID"]: rg["SM"] for rg in f.header.to_dict().get("RG", [])}
        for sm in groups.values():
            samples.setdefault(sm, None)
        for contig, start, end, name in targets:
            if contig not in f.references:
                continue
            for r in f.fetch(contig, int(start), int(end)):
                if r.flag & mask or not r.query_sequence or r.reference_end is None:
                    continue
                if r.reference_start < int(end) and r.reference_end > int(start):
                    key = (name, groups[r.get_tag("RG")])
                    counts[key] = counts.get(key, 0) + 1
names = sorted(samples, key=lambda s: s.encode())
for contig, start, end, name in targets:
    print("\t".join([contig, start, end, name] + [str(counts.get((name, s), 0)) for s in names]))
