"""Independent figures for the small records of a Somalyx run.

Usage: somalyx_recount.py TUMOR_BAM NORMAL_BAM TABLES SITES
TABLES holds Fisher tables "a b c d" ([[a, b], [c, d]]); for each one prints
"fisher P", the one-sided p-value of novo_stats_oracle.py (scipy).
SITES holds single-base changes "contig pos ref alt" (1-based); for each one
prints "site TUMOR_ALT TUMOR_DEPTH NORMAL_ALT NORMAL_DEPTH": the read pairs
(by name) showing the ALT base, and those showing the REF or the ALT base,
counted by pysam.  Tumour reads count from mapping quality 20, normal reads
at any mapping quality; secondary, duplicate and QC-failed reads never.

Usage: somalyx_recount.py --reads TUMOR_BAM NORMAL_BAM SITES
SITES holds records "contig pos ref alt" (1-based; a deletion anchored on its
first base).  For each one prints "strand FS SOR" from the reads' strands
(scipy's two-sided Fisher test; the symmetric odds ratio), then per sample,
tumour first, "sample BaseQ MQ ReadPos EndDist NBQ ENTROPY": the rank-sum
z-scores of the ALT reads against the REF reads by the normal approximation
with half a rank towards zero (scipy rankdata; "." when a side has no reads
or both have at most nine), the mean distance from the nearer read end, the
mean quality of the ALT bases and their five neighbours each side, and the
entropy of the REF/ALT read split.  Tumour reads of mapping quality 0 or 255
say nothing.
"""
import math
import sys

import pysam
from scipy.stats import fisher_exact, rankdata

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


def allele_reads(bam, contig, pos, ref, alt, tumour):
    """(is_alt, read, offset) of each read showing REF or ALT at the record start."""
    out = []
    for column in bam.pileup(contig, pos - 1, pos, truncate=True, min_base_quality=0, stepper="nofilter",
                             ignore_overlaps=False, flag_filter=0xF04):
        for r in column.pileups:
            a = r.alignment
            if r.is_del or r.is_refskip or (tumour and a.mapping_quality in (0, 255)):
                continue
            base = a.query_sequence[r.query_position]
            if len(ref) > len(alt):
                shows_alt = r.indel == len(alt) - len(ref)
                shows_ref = r.indel == 0 and base == ref[0]
            else:
                shows_alt, shows_ref = base == alt, base == ref
            if shows_alt or shows_ref:
                out.append((shows_alt, a, r.query_position))
    return out


def rank_sum_z(alt, ref):
    m, n = len(alt), len(ref)
    if m == 0 or n == 0 or (m <= 9 and n <= 9):
        return "."
    total = m + n
    ranks = rankdata(alt + ref)
    u = sum(ranks[:m]) - m * (m + 1) / 2
    ties = sum(t ** 3 - t for t in (list(alt + ref).count(v) for v in set(alt + ref)))
    if ties == total ** 3 - total:
        return "%.3f" % 0.0
    z = (2 * u - m * n + 1) / math.sqrt(m * n * (total + 1) * (1 - ties / (total ** 3 - total)) / 3)
    return "%.3f" % z


def odds_ratio(t):
    r1, r2, a1, a2 = (x + 1.0 for x in t)
    symmetric = r1 * a2 / (r2 * a1) + r2 * a1 / (r1 * a2)
    return math.log(symmetric * (min(r1, r2) / max(r1, r2)) / (min(a1, a2) / max(a1, a2)))


def read_figures(tumor_bam, normal_bam, sites):
    with pysam.AlignmentFile(tumor_bam) as tumor, pysam.AlignmentFile(normal_bam) as normal:
        for line in open(sites):
            if not line.strip():
                continue
            contig, pos, ref, alt = line.split()
            rows, fs_table, sor_table = [], [0] * 4, [0] * 4
            for bam, tumour in ((tumor, True), (normal, False)):
                lists = {True: ([], [], []), False: ([], [], [])}  # base quality, mapping quality, position
                strands = [0] * 4  # REF forward, REF reverse, ALT forward, ALT reverse
                ends, nbq = [], []
                for is_alt, a, o in allele_reads(bam, contig, int(pos), ref, alt, tumour):
                    n = a.query_length
                    d = o if o < n // 2 else n - 1 - o
                    q = a.query_qualities
                    for values, value in zip(lists[is_alt], (q[o], a.mapping_quality, d)):
                        values.append(value)
                    ends.append(d)
                    if is_alt:
                        nbq += list(q[max(o - 5, 0):min(o + 5, n - 1) + 1])
                    strands[2 * is_alt + a.is_reverse] += 1
                if sum(strands) >= 3:
                    fs_table = [x + y for x, y in zip(fs_table, strands)]
                sor_table = [x + y for x, y in zip(sor_table, strands)]
                counts = [strands[0] + strands[1], strands[2] + strands[3]]
                entropy = abs(sum(c / sum(counts) * math.log(c / sum(counts)) for c in counts if c)) if sum(counts) else 0.0
                rows.append(["sample"] + [rank_sum_z(lists[True][k], lists[False][k]) for k in range(3)] +
                            ["%.3f" % (sum(ends) / len(ends)) if ends else ".",
                             "%.3f" % (sum(nbq) / len(nbq)) if nbq else ".", "%.3f" % entropy])
            p = fisher_exact([fs_table[:2], fs_table[2:]])[1]
            print("strand", "%.3f" % max(0.0, -10 * math.log10(p)), "%.3f" % odds_ratio(sor_table))
            for row in rows:
                print(*row)


def main():
    if sys.argv[1] == "--reads":
        read_figures(*sys.argv[2:5])
        return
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
