#!/usr/bin/python3
"""Adds sequencing errors to aligned reads, for checks that need a caller to
make false calls: a flat substitution rate, and a higher rate at the base
that follows GG in the read's sequencing direction (the motif where
Illumina reads go wrong on one strand).  Qualities are left alone, so the
errors look as trustworthy as the bases around them.  Each read's errors
follow from its name and mate, so the output does not depend on order.

Usage: noisy_reads.py IN.bam OUT.bam SEED FLAT_RATE MOTIF_RATE
"""
import random
import sys
import zlib

import pysam

COMPLEMENT = str.maketrans("ACGTN", "TGCAN")


def noisy(seq, rng, flat_rate, motif_rate):
    bases = list(seq)
    for i, base in enumerate(bases):
        if base == "N":
            continue
        rate = motif_rate if i >= 2 and seq[i - 2:i] == "GG" else flat_rate
        if rng.random() < rate:
            bases[i] = rng.choice([b for b in "ACGT" if b != base])
    return "".join(bases)


def main():
    src, dst, seed, flat_rate, motif_rate = sys.argv[1:6]
    seed, flat_rate, motif_rate = int(seed), float(flat_rate), float(motif_rate)
    with pysam.AlignmentFile(src) as bam_in, pysam.AlignmentFile(dst, "wb", template=bam_in) as bam_out:
        for read in bam_in:
            if read.is_secondary or read.is_supplementary or read.query_sequence is None:
                bam_out.write(read)
                continue
            key = f"{seed}:{read.query_name}:{read.is_read1}".encode()
            rng = random.Random(zlib.crc32(key))
            quals = read.query_qualities
            # Errors are made in the order the sequencer read the bases.
            seq = read.query_sequence
            if read.is_reverse:
                seq = noisy(seq[::-1].translate(COMPLEMENT), rng, flat_rate, motif_rate)[::-1].translate(COMPLEMENT)
            else:
                seq = noisy(seq, rng, flat_rate, motif_rate)
            read.query_sequence = seq
            read.query_qualities = quals
            # The old edit distances no longer hold.
            for tag in ("NM", "MD"):
                if read.has_tag(tag):
                    read.set_tag(tag, None)
            bam_out.write(read)


if __name__ == "__main__":
    main()
