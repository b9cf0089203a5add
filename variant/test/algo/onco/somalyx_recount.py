"""Independent figures for the small records of a Somalyx run.

Usage: somalyx_recount.py TUMOR_BAM NORMAL_BAM TABLES SITES
TABLES holds Fisher tables "a b c d" ([[a, b], [c, d]]); for each one prints
"fisher P", the one-sided p-value of novo_stats_oracle.py (scipy).
SITES holds single-base changes "contig pos ref alt" (1-based); for each one
prints "site TUMOR_ALT TUMOR_DEPTH NORMAL_ALT NORMAL_DEPTH": the read pairs
(by name) showing the ALT base, and those showing the REF or the ALT base,
counted by pysam.  Tumour reads count from mapping quality 20, normal reads
at any mapping quality; secondary, duplicate and QC-failed reads never.
"""
import sys

import pysam

from novo_stats_oracle import fisher


def pairs(reads, contig, pos, ref, alt, min_mapq):
    seen = {}
    for column in reads.pileup(contig, pos - 1, pos, truncate=True, min_base_quality=0, stepper="nofilter",
                               ignore_overlaps=False, flag_filter=0xF04):
        for r in column.pileups:
            if r.is_del or r.is_refskip or r.alignment.mapping_quality < min_mapq:
                continue
            seen.setdefault(r.alignment.query_name, set()).add(r.alignment.query_sequence[r.query_position])
    return sum(1 for b in seen.values() if alt in b), sum(1 for b in seen.values() if alt in b or ref in b)


def main():
    tumor_bam, normal_bam, tables, sites = sys.argv[1:5]
    for line in open(tables):
        if line.strip():
            print("fisher", "%.12g" % fisher(2000, *map(int, line.split())))
    with pysam.AlignmentFile(tumor_bam) as tumor, pysam.AlignmentFile(normal_bam) as normal:
        for line in open(sites):
            if not line.strip():
                continue
            contig, pos, ref, alt = line.split()
            t = pairs(tumor, contig, int(pos), ref, alt, 20)
            n = pairs(normal, contig, int(pos), ref, alt, 0)
            print("site", *t, *n)


main()
