#!/usr/bin/python3
"""Counts the reads that show an indel site whole, with and without it.

  spanning_reads_oracle.py REF.fa BAM CONTIG POS REF ALT [--flank 10] [--min-mapq 20]

POS is the VCF position (1-based) of the normalised record REF/ALT.  The
reference context is the site with --flank reference bases either side;
the alternative context is the same flanks around ALT.  A read shows the
reference (alternative) when its bases contain that context as a whole,
wherever its aligner put gaps or mismatches; a read holding neither (one
that ends inside a repeat) is not counted.  Reads that are unmapped,
secondary, supplementary, QC-failed or duplicates, or below --min-mapq, are
left out.  Prints "alt N ref M".
"""
import argparse

import pysam


def main():
    p = argparse.ArgumentParser()
    p.add_argument("fasta")
    p.add_argument("bam")
    p.add_argument("contig")
    p.add_argument("pos", type=int)
    p.add_argument("ref")
    p.add_argument("alt")
    p.add_argument("--flank", type=int, default=10)
    p.add_argument("--min-mapq", type=int, default=20)
    a = p.parse_args()
    start = a.pos - 1
    end = start + len(a.ref)
    with pysam.FastaFile(a.fasta) as fa:
        left = fa.fetch(a.contig, start - a.flank, start).upper()
        right = fa.fetch(a.contig, end, end + a.flank).upper()
        site = fa.fetch(a.contig, start, end).upper()
    if site != a.ref.upper():
        raise SystemExit("REF %s does not match the reference %s" % (a.ref, site))
    ref_context = left + site + right
    alt_context = left + a.alt.upper() + right
    alt = ref = 0
    with pysam.AlignmentFile(a.bam) as bam:
        for r in bam.fetch(a.contig, start - a.flank, end + a.flank):
            if (r.is_unmapped or r.is_secondary or r.is_supplementary or r.is_qcfail or r.is_duplicate
                    or r.mapping_quality < a.min_mapq or not r.query_sequence):
                continue
            bases = r.query_sequence.upper()
            if alt_context in bases:
                alt += 1
            elif ref_context in bases:
                ref += 1
    print("alt %d ref %d" % (alt, ref))


if __name__ == "__main__":
    main()
