#!/usr/bin/python3
"""Counts, with pysam, the tumour and normal read pairs that support each
breakend candidate of the somatic SV call, for comparison with the totals
the call prints under its debug flag ("pair support" lines).

Usage: sv-pair-count.py MATE.vcf.gz TUMOUR.bam NORMAL.bam < support-lines

Each input line: "pair support", contig A, point A, side A, contig B,
point B, side B (the caller's totals follow and are passed through).  A
left-clip end searches [p - 21, p + 499) (from 0), a right-clip end
[p - 600, p + 20).  A read counts when it is a mapped, paired, primary
read with a mapped mate, of mapping quality 6 to 254, not a duplicate nor
QC-failed, lying in end A's window on A's contig with its mate on B's
contig in end B's window, on the strand end A's side and pair class want,
and when the mate file holds exactly one record for it at its own position
whose class, sample and mate position agree; each pair counts once, from
its read on the contig sorting first (or, on one contig, the leftmost).

Insertion candidates ("insertion support", contig, position): reads whose
mate is unmapped, forward ones in the right-clip window of the position,
reverse ones in its left-clip window; printed as tumour forward, tumour
reverse, normal forward, normal reverse.

Prints per candidate: the input line, then the tumour and normal counts.
"""
import collections
import sys

import pysam


def window(side, p):
    if side == "L":
        return max(p - 21, 0) if p > 20 else 0, p + 499
    return (p - 600 if p >= 600 else 0), p + 20


def mate_records(path):
    records = collections.defaultdict(list)
    with pysam.TabixFile(path) as f:
        for contig in f.contigs:
            for line in f.fetch(contig):
                c = line.split("\t")
                info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
                records[c[2]].append((c[0], int(c[1]) - 1, int(c[5]), info))
    return records


def usable(read):
    if read.is_secondary or read.is_supplementary or read.is_unmapped or not read.is_paired:
        return False
    if read.is_duplicate or read.is_qcfail:
        return False
    return 6 <= read.mapping_quality < 255


def supports(read, bam, contig, mates, tumour):
    if not usable(read) or read.mate_is_unmapped:
        return None
    found = [r for r in mates.get(read.query_name, []) if r[0] == contig and r[1] == read.reference_start]
    if len(found) != 1:
        return None
    _, _, flag, info = found[0]
    same_strand = bool(flag & 16) == read.is_reverse
    category = 1 if same_strand else 0
    if int(info.get("AR", 4)) != category or int(info.get("TN", -1)) != (1 if tumour else 0):
        return None
    if int(info.get("aprpos", -1)) != read.next_reference_start:
        return None
    mate_contig = info.get("aprrname", "")
    if mate_contig < contig or (mate_contig == contig and read.reference_start >= read.next_reference_start):
        return None
    return category, mate_contig


def main():
    mates = mate_records(sys.argv[1])
    bams = [(pysam.AlignmentFile(sys.argv[2]), True), (pysam.AlignmentFile(sys.argv[3]), False)]
    for line in sys.stdin:
        f = line.rstrip("\n").split("\t")
        if len(f) >= 3 and f[0] == "insertion support":
            contig, p = f[1], int(f[2])
            counts = [0, 0, 0, 0]
            for bam, tumour in bams:
                for reverse, (lo, hi) in ((False, window("R", p)), (True, window("L", p))):
                    for read in bam.fetch(contig, max(lo - 1000, 0), hi):
                        if lo <= read.reference_start < hi and read.is_reverse == reverse and usable(read) \
                                and read.mate_is_unmapped:
                            counts[(0 if tumour else 2) + (1 if reverse else 0)] += 1
            print("\t".join(f[:3] + [str(c) for c in counts]))
            continue
        if len(f) < 7 or f[0] != "pair support":
            continue
        ca, pa, sa, cb, pb, sb = f[1], int(f[2]), f[3], f[4], int(f[5]), f[6]
        want_category = 1 if sa == sb else 0
        lo, hi = window(sa, pa)
        mlo, mhi = window(sb, pb)
        counts = [0, 0]
        for bam, tumour in bams:
            for read in bam.fetch(ca, max(lo - 1000, 0), hi):
                if not lo <= read.reference_start < hi:
                    continue
                # The side of A's window takes forward reads for a right
                # clip, reverse reads for a left clip.
                if read.is_reverse != (sa == "L"):
                    continue
                got = supports(read, bam, ca, mates, tumour)
                if not got or got[0] != want_category or got[1] != cb:
                    continue
                if mlo <= read.next_reference_start < mhi:
                    counts[0 if tumour else 1] += 1
        print("\t".join(f[:7] + [str(counts[0]), str(counts[1])]))


if __name__ == "__main__":
    main()
