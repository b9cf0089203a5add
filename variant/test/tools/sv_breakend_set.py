#!/usr/bin/python3
"""Single-breakend VCF of planted junctions and decoys, with the expected
mate-notation records, for the breakend solver's checks.

Usage: sv_breakend_set.py REF.fa OUT.vcf EXPECTED.tsv

Each junction joins breakend X (side 1: the reference up to its position,
then the clip; side 0: the clip, then the reference from its position) with
breakend Y.  The junction sequence J is X's anchor read towards the
breakpoint, the inserted bases, then Y's anchor read away from it; every
breakend's record is what a read of J shows it: the anchored bases with
their CIGAR in BNDHAP and the clipped bases in the ALT allele.  With
microhomology m, X's anchor runs m bases on through the shared bases, so X
is placed m bases further and the mates' positions move by m (CIPOS).

EXPECTED.tsv: CHROM, 1-based POS, allele index, expected ALT allele,
expected CIPOS ("." when absent), expected BNDOVL value, for every planted
breakend; the solver must rewrite these and leave every other record as it
is.
"""
import random
import sys

import pysam

ANCHOR, CLIP, CONTEXT = 60, 15, 40
COMP = str.maketrans("ACGTacgtN", "TGCATGCAN")


def rc(s):
    return s.translate(COMP)[::-1].upper()


ref = pysam.FastaFile(sys.argv[1])
out_vcf, out_expected = sys.argv[2], sys.argv[3]


def seq(chrom, start1, end1):
    """1-based inclusive reference bases, upper case."""
    return ref.fetch(chrom, start1 - 1, end1).upper()


records = []   # (chrom, pos1, ref, alt, info, ad)
expected = []  # (chrom, pos1, allele, alt, cipos, bndovl)


def toward(chrom, p, side):
    return seq(chrom, p - ANCHOR - CONTEXT + 1, p) if side == 1 else rc(seq(chrom, p, p + ANCHOR + CONTEXT - 1))


def away(chrom, p, side):
    return seq(chrom, p, p + ANCHOR + CONTEXT - 1) if side == 0 else rc(seq(chrom, p - ANCHOR - CONTEXT + 1, p))


def breakend_record(chrom, p, side, anchor, clip, as_read_forward):
    """anchor and clip in J orientation; as_read_forward: J runs along the
    reference at this breakend."""
    a, c = (anchor, clip) if as_read_forward else (rc(anchor), rc(clip))
    if side == 1:
        assert a == seq(chrom, p - ANCHOR + 1, p), (chrom, p)
        return a[-1], a[-1] + c + ".", "%s|%dM%dS" % (a, ANCHOR, len(c))
    assert a == seq(chrom, p, p + ANCHOR - 1), (chrom, p)
    return a[0], "." + c + a[0], "%s|%dS%dM" % (a, len(c), ANCHOR)


def mate_text(chrom, p, side):
    b = "[" if side == 0 else "]"
    return "%s%s:%d%s" % (b, chrom, p, b)


def junction(cx, px, sx, cy, py, sy, ins="", m=0, clip=CLIP, ad_x=(0, 9), ad_y=(0, 9), planted=True,
             extra_alt=None):
    """Adds the records of X and Y (one record when X is Y)."""
    j = toward(cx, px, sx) + ins + away(cy, py, sy)
    bx, by = len(j) - len(away(cy, py, sy)) - len(ins), len(j) - len(away(cy, py, sy))
    if m:
        assert j[bx:bx + m] == j[by:by + m]
    # X placed after the shared bases: its anchor ends m bases later.
    pxr = px + m if sx == 1 else px - m
    x_view = (bx + m - ANCHOR, bx + m + clip)
    y_view = (by - clip, by + ANCHOR)
    overlap = min(x_view[1], y_view[1]) - max(x_view[0], y_view[0])
    shift_x = -m if sx == 1 else m
    shift_y = -m if sy == 1 else m
    rx, alt_x, hap_x = breakend_record(cx, pxr, sx, j[x_view[0]:bx + m], j[bx + m:x_view[1]], sx == 1)
    self_join = (cx, px, sx) == (cy, py, sy)
    alts_x = [alt_x] + ([extra_alt] if extra_alt else [])
    ad_x = list(ad_x) + ([1] if extra_alt else [])
    records.append((cx, pxr, rx, ",".join(alts_x), "BNDHAP=" + hap_x, ad_x))
    if not self_join:
        ry, alt_y, hap_y = breakend_record(cy, py, sy, j[by:y_view[1]], j[y_view[0]:by], sy == 0)
        records.append((cy, py, ry, alt_y, "BNDHAP=" + hap_y, list(ad_y)))
    if not planted:
        return
    cipos = lambda s: "%d,%d" % (min(0, s), max(0, s)) if m and s else "."
    own_x = rx + ins if sx == 1 else rc(ins) + rx
    mx = mate_text(cy, py + shift_y, sy)
    expected.append((cx, pxr, 0, own_x + mx if sx == 1 else mx + own_x, cipos(shift_x), overlap))
    if not self_join:
        own_y = ry + rc(ins) if sy == 1 else ins + ry
        my = mate_text(cx, pxr + shift_x, sx)
        expected.append((cy, py, 0, own_y + my if sy == 1 else my + own_y, cipos(shift_y), overlap))


def homology_pair(chrom, near_x, py, m):
    """A side-1 position near near_x whose next m bases equal those at py."""
    target = seq(chrom, py, py + m - 1)
    for px in range(near_x, near_x + 5000):
        if seq(chrom, px + 1, px + m) == target and seq(chrom, px + m + 1, px + m + 1) != seq(chrom, py + m, py + m):
            return px
    raise SystemExit("no microhomology site")


# Planted: deletion, inversion (two side-1 ends), translocation (two side-0
# ends), deletion with inserted bases, deletion with microhomology, a
# fold-back whose breakend pairs with itself, a record with a solved and a
# plain allele.
junction("chr1", 20000, 1, "chr1", 20500, 0)
junction("chr1", 40000, 1, "chr1", 41000, 1)
junction("chr1", 60000, 0, "chr2", 30000, 0)
junction("chr2", 50000, 1, "chr2", 51000, 0, ins="ACGTTGCA")
junction("chr2", homology_pair("chr2", 70000, 71000, 4), 1, "chr2", 71000, 0, m=4)
junction("chr2", 80000, 1, "chr2", 80000, 1)
junction("chr2", 85000, 1, "chr2", 86000, 0, extra_alt="N")
# Enough further deletions that the search runs in several pool tasks.
for i in range(60):
    junction("chr1", 70000 + 1200 * i, 1, "chr1", 70000 + 1200 * i + 500, 0)

# Decoys, left as they are: a clip that begins with a long repeat on both
# sides, a junction one of whose ends lacks support, a clip that only
# continues the reference (neighbouring positions), a second record at a
# solved breakend's site (what splitting a multi-allelic site gives), a plain
# SNV and a record without ALT.
junction("chr2", 10000, 1, "chr2", 10600, 0, ins="A" * 25, clip=25, planted=False)
junction("chr2", 15000, 1, "chr2", 16000, 0, ad_x=(3, 1, ), planted=False)
junction("chr2", 20000, 1, "chr2", 20001, 0, planted=False)
rnd = random.Random(7)
r20000 = seq("chr1", 20000, 20000)
decoy_anchor = "".join(rnd.choice("ACGT") for _ in range(ANCHOR - 1)) + r20000
records.append(("chr1", 20000, r20000, r20000 + "".join(rnd.choice("ACGT") for _ in range(CLIP)) + ".",
                "BNDHAP=%s|%dM%dS" % (decoy_anchor, ANCHOR, CLIP), [0, 9]))
r25000 = seq("chr1", 25000, 25000)
records.append(("chr1", 25000, r25000, "T" if r25000 != "T" else "G", ".", [5, 5]))
records.append(("chr1", 26000, seq("chr1", 26000, 26000), ".", ".", [9]))

order = {c: i for i, c in enumerate(ref.references)}
records.sort(key=lambda r: (order[r[0]], r[1]))  # stable: a split site keeps its order
with open(out_vcf, "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for c in ref.references:
        f.write("##contig=<ID=%s,length=%d>\n" % (c, ref.get_reference_length(c)))
    f.write('##INFO=<ID=BNDHAP,Number=A,Type=String,Description="Breakend haplotype">\n')
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
    for i, (c, p, r, a, info, ad) in enumerate(records):
        f.write("%s\t%d\tb%d\t%s\t%s\t50\tPASS\t%s\tGT:AD\t0/1:%s\n" % (c, p, i, r, a, info, ",".join(map(str, ad))))
with open(out_expected, "w") as f:
    for e in sorted(expected, key=lambda e: (order[e[0]], e[1])):
        f.write("%s\t%d\t%d\t%s\t%s\t%d\n" % e)
