#!/usr/bin/python3
"""Single-breakend VCF of the junction ends of the simulated structural-
variant set (scripts/simulate-sv: junctions.tsv), as a breakend caller
reports them: per end one record at its last anchored base (clip on the
right) or first anchored base (clip on the left), the clipped bases in the
ALT allele, the anchored bases with their CIGAR in BNDHAP, support in AD.

Usage: sv_junction_breakends.py SET_DIR OUT.vcf

The ID of each record is "e<event>_<kind>_<n>", so a check can tell which
event an end belongs to.
"""
import sys

import pysam

set_dir, out = sys.argv[1], sys.argv[2]
ref = pysam.FastaFile(set_dir + "/ref.fa")
records = []
n = 0
for line in open(set_dir + "/junctions.tsv"):
    if line.startswith("#"):
        continue
    event, kind, _cls, _fraction, contig, pos, side, _hom, _ins, anchor, clip = line.rstrip("\n").split("\t")
    anchor, clip, pos = anchor.upper(), clip.upper(), int(pos)
    if side == "R":
        # pos is the first base after the breakpoint; the anchor ends before it.
        p = pos - 1
        assert ref.fetch(contig, p - len(anchor), p).upper() == anchor, line
        alt, hap = anchor[-1] + clip + ".", "%s|%dM%dS" % (anchor, len(anchor), len(clip))
        base = anchor[-1]
    else:
        p = pos
        assert ref.fetch(contig, p - 1, p - 1 + len(anchor)).upper() == anchor, line
        alt, hap = "." + clip + anchor[0], "%s|%dS%dM" % (anchor, len(clip), len(anchor))
        base = anchor[0]
    records.append((contig, p, "e%s_%s_%d" % (event, kind, n), base, alt, hap))
    n += 1
order = {c: i for i, c in enumerate(ref.references)}
records.sort(key=lambda r: (order[r[0]], r[1]))
with open(out, "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for c in ref.references:
        f.write("##contig=<ID=%s,length=%d>\n" % (c, ref.get_reference_length(c)))
    f.write('##INFO=<ID=BNDHAP,Number=A,Type=String,Description="Breakend haplotype">\n')
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
    for c, p, i, b, a, h in records:
        f.write("%s\t%d\t%s\t%s\t%s\t50\tPASS\tBNDHAP=%s\tGT:AD\t0/1:10,8\n" % (c, p, i, b, a, h))
