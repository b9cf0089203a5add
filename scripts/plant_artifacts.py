#!/usr/bin/python3
"""Simulates read pairs over one contig of a reference with substitution
artifacts planted at known rates, and prints the rate each artifact must
show in the artifact metrics.

Usage: plant_artifacts.py REF.fa CONTIG OUT.bam

Pairs are FR, 2 x 100 bases, insert 300, mapping quality 60, base quality
30, in one read group; every base carries background errors at 0.2% per
alternative in both orientations.  Planted on top, each in one
three-base reference context:
  oxidation    G>T at AGG, only in fragments whose first read is forward
               (the orientation pre-adapter damage shows in)
  deamination  C>T at TCA, the same fragments
  reference    C>A at GCT on the reference's forward strand, in every read
The expected rates follow from the planted probability and the bases each
context received (counted here while the reads are made):
  pre-adapter  p * F bases at the context / (bases at the context + bases at
               its reverse complement)
  bait bias    p
Prints one line per artifact: kind, reference base, alternative, context,
expected rate.
"""
import sys

import numpy as np
import pysam

READ_LEN, INSERT, DEPTH, SEED = 100, 300, 24, 20240607
BACKGROUND = 0.002
PLANTS = [  # name, table, ref, alt, context, rate, orientation-only
    ("oxidation", "pre_adapter", "G", "T", "AGG", 0.05, True),
    ("deamination", "pre_adapter", "C", "T", "TCA", 0.05, True),
    ("reference", "bait_bias", "C", "A", "GCT", 0.04, False),
]
SEQ_LETTERS = np.frombuffer(b"ACGTN", dtype=np.uint8)
COMPLEMENT = str.maketrans("ACGT", "TGCA")


def revcomp(s):
    return s.translate(COMPLEMENT)[::-1]


def main():
    ref_path, contig, out = sys.argv[1:4]
    fasta = pysam.FastaFile(ref_path)
    seq = fasta.fetch(contig).upper()
    tid = fasta.references.index(contig)
    n = len(seq)
    rng = np.random.default_rng(SEED)
    letters = np.frombuffer(b"ACGT", dtype=np.uint8)
    code = np.full(256, 4, dtype=np.int64)
    code[letters] = np.arange(4)
    ref = code[np.frombuffer(seq.encode(), dtype=np.uint8)]
    # per position: the plant on it (-1 none), and bases observed by orientation
    plant_at = np.full(n, -1)
    for i, (_, _, _, _, c, _, _) in enumerate(PLANTS):
        for m in range(1, n - 1):
            if seq[m - 1:m + 2] == c:
                plant_at[m] = i
    rates = np.array([p[5] for p in PLANTS] + [0.0])
    oriented = np.array([p[6] for p in PLANTS] + [False])
    alts = np.array([code[ord(p[3])] for p in PLANTS] + [0])
    observed = {True: np.zeros(n, dtype=np.int64), False: np.zeros(n, dtype=np.int64)}

    header = {"HD": {"VN": "1.6", "SO": "unsorted"}, "SQ": [{"SN": c, "LN": l} for c, l in zip(fasta.references, fasta.lengths)],
              "RG": [{"ID": "sim", "SM": "simulated", "LB": "simlib"}]}
    unsorted = out + ".unsorted.bam"
    pairs = n * DEPTH // (2 * READ_LEN)
    quals = pysam.qualitystring_to_array("?" * READ_LEN)
    with pysam.AlignmentFile(unsorted, "wb", header=header) as bam:
        for i in range(pairs):
            start = int(rng.integers(1, n - INSERT - 1))
            first_forward = bool(rng.integers(0, 2))
            for second in (False, True):
                pos = start if second != first_forward else start + INSERT - READ_LEN
                reverse = second == first_forward
                window = slice(pos, pos + READ_LEN)
                observed[first_forward][window] += 1
                bases = ref[window].copy()
                which = plant_at[window]
                rate = np.where(oriented[which] & (not first_forward), 0.0, rates[which])
                planted = rng.random(READ_LEN) < rate
                bases[planted] = alts[which][planted]
                noisy = ~planted & (rng.random(READ_LEN) < 3 * BACKGROUND) & (bases < 4)
                bases[noisy] = (bases[noisy] + rng.integers(1, 4, size=int(noisy.sum()))) % 4
                rec = pysam.AlignedSegment(bam.header)
                rec.query_name = "p%d" % i
                rec.flag = 1 | 2 | (0x80 if second else 0x40) | (0x10 if reverse else 0x20)
                rec.reference_id = tid
                rec.reference_start = pos
                rec.mapping_quality = 60
                rec.cigarstring = "%dM" % READ_LEN
                rec.next_reference_id = tid
                rec.next_reference_start = start + INSERT - READ_LEN if pos == start else start
                rec.template_length = INSERT if pos == start else -INSERT
                rec.query_sequence = SEQ_LETTERS[bases].tobytes().decode()
                rec.query_qualities = quals
                rec.set_tag("RG", "sim")
                bam.write(rec)
    pysam.sort("-o", out, unsorted)
    pysam.index(out)

    def bases_at(c, forward=None):
        total = 0
        for m in range(1, n - 1):
            if seq[m - 1:m + 2] == c:
                total += sum(int(observed[f][m]) for f in (True, False) if forward is None or f == forward)
        return total

    for name, table, r, a, c, rate, only_f in PLANTS:
        expected = rate * bases_at(c, True) / (bases_at(c) + bases_at(revcomp(c))) if only_f else rate
        print("%s\t%s\t%s\t%s\t%s\t%.6f" % (name, table, r, a, c, expected))


if __name__ == "__main__":
    main()
