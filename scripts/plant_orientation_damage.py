#!/usr/bin/python3
"""Plants read-orientation damage into a copy of a BAM file.

Usage: plant_orientation_damage.py IN.bam REF.fa OUT.bam SEED HEAVY_CONTEXT

A share of the reference's G and C positions is damaged: r = 0.01 of every
three-base context with a G or C in the middle, r = 0.04 for HEAVY_CONTEXT
and its reverse complement (the two strands of one canonical context).  At
a damaged G, 20% of the F1R2 reads over it read T; at a damaged C, 20% of
the F2R1 reads read A.  F1R2: the first read of the pair on the forward
strand, or the second on the reverse.  Prints "context rate" per canonical
context (the context whose middle base is C; G>T in F1R2 reads at its
reverse complement is the same damage seen from the other strand) so the
learned F2R1 C>A prior of each can be compared with its rate, and the
share of the context's positions (both strands) actually damaged.
"""
import sys

import numpy as np
import pysam

src, ref_path, out_path, seed, heavy = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
COMP = str.maketrans("ACGT", "TGCA")


def rc(s):
    return s.translate(COMP)[::-1]


def rate_of(context):
    canonical = context if context[1] == "C" else rc(context)
    return canonical, 0.04 if heavy in (context, rc(context)) else 0.01


fasta = pysam.FastaFile(ref_path)
rng = np.random.default_rng(seed)
damaged = {}  # contig -> {position: 'G' or 'C'}
rates, positions, hits = {}, {}, {}
for contig in fasta.references:
    seq = fasta.fetch(contig).upper()
    draws = rng.random(len(seq))
    sites = {}
    for p in range(1, len(seq) - 1):
        b = seq[p]
        if b not in "GC":
            continue
        ctx = seq[p - 1:p + 2]
        if any(c not in "ACGT" for c in ctx):
            continue
        canonical, r = rate_of(ctx)
        rates[canonical] = r
        positions[canonical] = positions.get(canonical, 0) + 1
        if draws[p] < r:
            sites[p] = b
            hits[canonical] = hits.get(canonical, 0) + 1
    damaged[contig] = sites

read_rng = np.random.default_rng(seed + 1)
bam = pysam.AlignmentFile(src)
out = pysam.AlignmentFile(out_path, "wb", template=bam)
for read in bam.fetch(until_eof=True):
    if read.is_unmapped or read.is_secondary or read.query_sequence is None:
        out.write(read)
        continue
    sites = damaged.get(read.reference_name, {})
    f1r2 = bool(read.flag & 0x1 and read.flag & 0x40) != bool(read.flag & 0x10)
    want = "G" if f1r2 else "C"
    seq = None
    for q, p in read.get_aligned_pairs(matches_only=True):
        if sites.get(p) != want:
            continue
        if seq is None:
            seq = list(read.query_sequence)
        if seq[q] == want and read_rng.random() < 0.2:
            seq[q] = "T" if want == "G" else "A"
    if seq is not None:
        quals = read.query_qualities
        read.query_sequence = "".join(seq)
        read.query_qualities = quals
    out.write(read)
out.close()
pysam.index(out_path)
for canonical in sorted(rates):
    print("%s\t%g\t%.6f" % (canonical, rates[canonical], hits.get(canonical, 0) / positions[canonical]))
