#!/usr/bin/python3
"""Scores a TNsv data file against the truth of scripts/simulate-sv.

Usage: check_sv_evidence.py SET_DIR DATA.vcf.gz [TUMOUR_ONLY_DATA.vcf.gz]

A planted junction side "has split reads" when the tumour BAM holds at least
three reads (the support a line must show) soft-clipped by 10 or more bases
on that side within microhomology + 2 of the position.  It is found when the data file has a
line of its side within microhomology + 2 with rct >= 3 whose ref and alt
equal the planted bases (over their common length, at the line's own
position) but for at most 2 bases each.  Prints key=value lines:
somatic_with_split, somatic_found, germline_lines (with the normal given),
germline_tumour_only_found (in the tumour-only file), germline_with_split.
"""
import sys

import pysam


def mismatches(a, b):
    n = min(len(a), len(b))
    return sum(1 for i in range(n) if a[i] != b[i])


def lines(path):
    pysam.set_verbosity(0)  # the files leave their INFO keys undeclared
    out = {}
    for rec in pysam.VariantFile(path):
        info = dict(item.split("=", 1) for item in str(rec).rstrip("\n").split("\t")[7].split(";"))
        out.setdefault((rec.chrom, info["type"]), []).append((rec.pos, info))
    return out


def split_reads(bam, contig, pos, side, slack):
    n = 0
    for r in bam.fetch(contig, max(0, pos - 1 - slack - 1), pos - 1 + slack + 1):
        if r.is_unmapped or r.is_secondary or r.is_duplicate or not r.cigartuples:
            continue
        if side == "L" and r.cigartuples[0][0] == 4 and r.cigartuples[0][1] >= 10 and \
                abs(r.reference_start + 1 - pos) <= slack:
            n += 1
        if side == "R" and r.cigartuples[-1][0] == 4 and r.cigartuples[-1][1] >= 10 and \
                abs(r.reference_end + 1 - pos) <= slack:
            n += 1
    return n


def matches(truth, found, ref):
    contig, pos, side, h, anchor, clip = truth
    for q, info in found.get((contig, side), []):
        d = q - pos
        if abs(d) > h + 2 or int(info["rct"]) < 3:
            continue
        r, x = info["ref"], info["alt"]
        if side == "R":
            # Reference up to the line's breakpoint, haplotype after it.
            exp_ref = ref.fetch(contig, max(0, q - 1 - len(r)), q - 1)
            hap = anchor + clip
            exp_alt = hap[len(anchor) + d:]
            ok = mismatches(r[-len(exp_ref):], exp_ref) <= 2 and mismatches(x, exp_alt) <= 2
        else:
            exp_ref = ref.fetch(contig, q - 1, q - 1 + len(r))
            hap = clip + anchor
            cut = len(clip) + d
            exp_alt = hap[:cut][-len(x):] if cut > 0 else ""
            ok = mismatches(r, exp_ref) <= 2 and mismatches(x[-len(exp_alt):], exp_alt) <= 2
        if ok:
            return True
    return False


def main():
    set_dir, data = sys.argv[1], sys.argv[2]
    tumour_only = lines(sys.argv[3]) if len(sys.argv) > 3 else None
    found = lines(data)
    ref = pysam.FastaFile(set_dir + "/ref.fa")
    bam = pysam.AlignmentFile(set_dir + "/tumor.bam")
    counts = dict(somatic_with_split=0, somatic_found=0, germline_with_split=0, germline_lines=0,
                  germline_tumour_only_found=0)
    missed = []
    for line in open(set_dir + "/junctions.tsv"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        cls, contig, pos, side, h = f[2], f[4], int(f[5]), f[6], int(f[7])
        truth = (contig, pos, side, h, f[9], f[10])
        if split_reads(bam, contig, pos, side, h + 2) < 3:
            continue
        if cls == "somatic":
            counts["somatic_with_split"] += 1
            if matches(truth, found, ref):
                counts["somatic_found"] += 1
            else:
                missed.append("%s:%d %s %s" % (contig, pos, side, f[1]))
        else:
            counts["germline_with_split"] += 1
            near = [q for q, _ in found.get((contig, side), []) if abs(q - pos) <= h + 2]
            counts["germline_lines"] += len(near)
            if tumour_only is not None and matches(truth, tumour_only, ref):
                counts["germline_tumour_only_found"] += 1
    for k, v in counts.items():
        print("%s=%d" % (k, v))
    for m in missed:
        print("missed=%s" % m)


if __name__ == "__main__":
    main()
