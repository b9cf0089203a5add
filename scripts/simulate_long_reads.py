#!/usr/bin/env python3
"""Plants structural and small variants in two haplotypes of a reference.

Used by scripts/simulate-long-reads, which documents the outputs.  The
reference is either a real stretch (--real FASTA, one record, cut in two
contigs) or a random genome (--synthetic LENGTH).  All draws come from one
seeded generator, so the same arguments give the same files.

Every planted variant is written as a normalised, sequence-resolved VCF
record; the translocation, which a VCF of the reference contigs cannot
replay, is kept apart in the breakend files.  `check` replays the truth VCF
on the reference (plus the translocation) and must give back the haplotype
FASTAs the reads come from.
"""

import argparse
import math
import random
import sys

COMP = str.maketrans("ACGTN", "TGCAN")


def revcomp(s):
    return s.translate(COMP)[::-1]


def read_fasta(path):
    recs, name, parts = [], None, []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                if name is not None:
                    recs.append((name, "".join(parts)))
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line)
    if name is not None:
        recs.append((name, "".join(parts)))
    return recs


def write_fasta(path, recs):
    with open(path, "w") as f:
        for name, seq in recs:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")


def random_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def log_uniform(rng, lo, hi):
    return int(round(math.exp(rng.uniform(math.log(lo), math.log(hi)))))


class Variant:
    """One record: 0-based anchor `pos`, REF and ALT, phased genotype."""

    def __init__(self, chrom, pos, ref, alt, gt, kind, svtype=None):
        self.chrom, self.pos, self.ref, self.alt = chrom, pos, ref, alt
        self.gt, self.kind, self.svtype = gt, kind, svtype

    def end(self):
        return self.pos + len(self.ref)


def draw_gt(rng, hom_share):
    if rng.random() < hom_share:
        return (1, 1)
    return (1, 0) if rng.random() < 0.5 else (0, 1)


def plant(args):
    rng = random.Random(args.seed)
    if args.real:
        (_, seq), = read_fasta(args.real)
        seq = seq.upper()
    else:
        seq = random_seq(rng, args.synthetic)
    if "N" in seq:
        sys.exit("simulate_long_reads: the reference stretch holds N")
    cut = len(seq) * 6 // 11
    contigs = [(args.names[0], seq[:cut]), (args.names[1], seq[cut:])]
    ref = dict(contigs)

    # The translocation joins the middle of the first contig to the middle
    # of the second on one haplotype; 5 kb around each junction stay clear.
    tra_hap = rng.randrange(2)
    tra = [(contigs[0][0], len(contigs[0][1]) // 2 + rng.randrange(-1000, 1000)),
           (contigs[1][0], len(contigs[1][1]) // 2 + rng.randrange(-1000, 1000))]
    reserved = {c: [(x - 5000, x + 5000)] for c, x in tra}

    # One slot per structural variant, each holding it well inside.
    kinds = (["DEL"] * args.dels + ["INS_NOVEL"] * (args.ins // 2) + ["INS_COPY"] * (args.ins - args.ins // 2)
             + ["DUP"] * args.dups + ["INV"] * args.invs)
    rng.shuffle(kinds)
    usable = sum(len(s) - 20000 for _, s in contigs)
    slot = usable // (len(kinds) + 8)
    slots = []
    for c, s in contigs:
        start = 10000
        while start + slot <= len(s) - 10000:
            if not any(lo < start + slot and start < hi for lo, hi in reserved[c]):
                slots.append((c, start))
            start += slot
    if len(slots) < len(kinds):
        sys.exit("simulate_long_reads: %d slots for %d variants" % (len(slots), len(kinds)))
    slots = sorted(rng.sample(slots, len(kinds)))
    max_len = min(10000, slot - 3000)

    svs, spans = [], {c: list(reserved[c]) for c, _ in contigs}
    for (c, start), kind in zip(slots, kinds):
        s = ref[c]
        gt = draw_gt(rng, args.hom_share)
        if kind == "DEL":
            n = log_uniform(rng, 50, max_len)
            a = start + 1000 + rng.randrange(slot - 2000 - n)
            v = Variant(c, a, s[a:a + n + 1], s[a], gt, "DEL", "DEL")
            span = (a, a + n + 1)
        elif kind.startswith("INS"):
            n = log_uniform(rng, 50, max_len)
            a = start + 1000 + rng.randrange(slot - 2000)
            if kind == "INS_NOVEL":
                ins = random_seq(rng, n)
            else:
                # A copy of reference sequence at least 50 kb away, outside
                # every planted span, so that the aligner places it there.
                while True:
                    sc, ss = contigs[rng.randrange(2)]
                    b = rng.randrange(len(ss) - n)
                    far = sc != c or abs(b - a) > 50000
                    if far and not any(lo < b + n and b < hi for lo, hi in spans[sc]):
                        break
                ins = ss[b:b + n]
            v = Variant(c, a, s[a], s[a] + ins, gt, kind, "INS")
            span = (a, a + 1)
        elif kind == "DUP":
            n = log_uniform(rng, 100, min(5000, max_len))
            lo = start + 1000 + rng.randrange(slot - 2000 - n)
            e = lo + n
            v = Variant(c, e - 1, s[e - 1], s[e - 1] + s[lo:e], gt, "DUP", "INS")
            span = (lo, e)
        else:
            n = log_uniform(rng, 1000, min(5000, max_len))
            a = start + 1000 + rng.randrange(slot - 2000 - n)
            v = Variant(c, a, s[a:a + n + 1], s[a] + revcomp(s[a + 1:a + n + 1]), gt, "INV", "INV")
            span = (a, a + n + 1)
        svs.append(v)
        spans[c].append(span)

    # Small variants: phased het SNVs about one per kb, hom SNVs and 1-20 bp
    # indels, each 200 bp clear of structural variants and 30 bp of each
    # other, so that no two records share a base.
    small = []
    for c, s in contigs:
        blocked = sorted((lo - 200, hi + 200) for lo, hi in spans[c])
        taken = []

        def free(a, b):
            return (not any(lo < b and a < hi for lo, hi in blocked)
                    and not any(lo - 30 < b and a < hi + 30 for lo, hi in taken))

        for kind, mean in (("SNV_HET", args.snv_het_gap), ("SNV_HOM", args.snv_hom_gap), ("INDEL", args.indel_gap)):
            p = 1000
            while True:
                p += 30 + int(rng.expovariate(1.0 / mean))
                if p >= len(s) - 1000:
                    break
                if kind == "INDEL":
                    n = rng.randint(1, 20)
                    gt = draw_gt(rng, 0.3)
                    if rng.random() < 0.5:
                        if not free(p, p + n + 1):
                            continue
                        v = Variant(c, p, s[p:p + n + 1], s[p], gt, "INDEL")
                    else:
                        if not free(p, p + 1):
                            continue
                        v = Variant(c, p, s[p], s[p] + random_seq(rng, n), gt, "INDEL")
                else:
                    if not free(p, p + 1):
                        continue
                    alt = rng.choice([b for b in "ACGT" if b != s[p]])
                    gt = (1, 1) if kind == "SNV_HOM" else ((1, 0) if rng.random() < 0.5 else (0, 1))
                    v = Variant(c, p, s[p], alt, gt, kind)
                taken.append((v.pos, v.end()))
                small.append(v)

    variants = sorted(svs + small, key=lambda v: (args.names.index(v.chrom), v.pos))
    write_fasta(args.out + "/ref.fa", contigs)
    write_vcf(args.out + "/truth.raw.vcf", contigs, variants, args.sample)
    with open(args.out + "/translocation.tsv", "w") as f:
        f.write("#hap\tchrom1\tpos1\tchrom2\tpos2\n")
        f.write("%d\t%s\t%d\t%s\t%d\n" % (tra_hap + 1, tra[0][0], tra[0][1], tra[1][0], tra[1][1]))
    haps = build_haplotypes(contigs, variants, tra_hap, tra)
    for h in range(2):
        write_fasta("%s/hap%d.fa" % (args.out, h + 1), haps[h])
    write_breakends(args.out + "/truth.bnd.vcf", contigs, svs, tra_hap, tra, args.sample)


def write_vcf(path, contigs, variants, sample):
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c, s in contigs:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, len(s)))
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Structural variant type">\n')
        f.write('##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="ALT length minus REF length">\n')
        f.write('##INFO=<ID=KIND,Number=1,Type=String,Description="What was planted: SNV_HET, SNV_HOM, INDEL, '
                'DEL, INS_NOVEL, INS_COPY (a copy of sequence elsewhere), DUP (a tandem copy), INV">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % sample)
        for v in variants:
            info = "KIND=" + v.kind
            if v.svtype:
                info = "SVTYPE=%s;SVLEN=%d;%s" % (v.svtype, len(v.alt) - len(v.ref), info)
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t%s\tGT\t%d|%d\n" % (
                v.chrom, v.pos + 1, v.ref, v.alt, info, v.gt[0], v.gt[1]))


def read_vcf(path):
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            t = line.rstrip("\n").split("\t")
            gt = tuple(int(x) for x in t[9].split("|"))
            out.append(Variant(t[0], int(t[1]) - 1, t[3], t[4], gt, None))
    return out


def build_haplotypes(contigs, variants, tra_hap, tra):
    """Applies the records to each haplotype, then the translocation."""
    haps = []
    for h in range(2):
        seqs, junction = {}, {}
        for c, s in contigs:
            parts, at, shift = [], 0, 0
            jx = dict(tra).get(c)
            for v in variants:
                if v.chrom != c or not v.gt[h]:
                    continue
                assert v.pos >= at and s[v.pos:v.end()] == v.ref, (c, v.pos)
                if jx is not None and at <= jx < v.pos:
                    junction[c] = jx + shift
                parts.append(s[at:v.pos])
                parts.append(v.alt)
                at = v.end()
                shift += len(v.alt) - len(v.ref)
            if jx is not None and c not in junction:
                junction[c] = jx + shift
            parts.append(s[at:])
            seqs[c] = "".join(parts)
        (c1, _), (c2, _) = tra
        if h == tra_hap:
            a, b = seqs[c1], seqs[c2]
            x, y = junction[c1], junction[c2]
            haps.append([("der" + c1, a[:x] + b[y:]), ("der" + c2, b[:y] + a[x:])])
        else:
            haps.append([(c, seqs[c]) for c, _ in contigs])
    return haps


def write_breakends(path, contigs, svs, tra_hap, tra, sample):
    """The novel adjacencies of the inversions and the translocation as
    breakend records (1-based POS, the mate 1-based inside the brackets)."""
    recs = []
    ref = dict(contigs)
    for v in svs:
        if v.kind != "INV":
            continue
        c, a, e = v.chrom, v.pos + 1, v.end()  # a: base before, e: last inverted base (1-based)
        gt = "%d|%d" % v.gt
        recs.append((c, a, ref[c][a - 1], "%s]%s:%d]" % (ref[c][a - 1], c, e), gt, "INV"))
        recs.append((c, a + 1, ref[c][a], "[%s:%d[%s" % (c, e + 1, ref[c][a]), gt, "INV"))
        recs.append((c, e, ref[c][e - 1], "%s]%s:%d]" % (ref[c][e - 1], c, a), gt, "INV"))
        recs.append((c, e + 1, ref[c][e], "[%s:%d[%s" % (c, a + 1, ref[c][e]), gt, "INV"))
    (c1, x), (c2, y) = tra
    gt = "1|0" if tra_hap == 0 else "0|1"
    # x, y: 0-based first base of each tail, so x is the 1-based last base kept.
    recs.append((c1, x, ref[c1][x - 1], "%s[%s:%d[" % (ref[c1][x - 1], c2, y + 1), gt, "TRA"))
    recs.append((c2, y + 1, ref[c2][y], "]%s:%d]%s" % (c1, x, ref[c2][y]), gt, "TRA"))
    recs.append((c2, y, ref[c2][y - 1], "%s[%s:%d[" % (ref[c2][y - 1], c1, x + 1), gt, "TRA"))
    recs.append((c1, x + 1, ref[c1][x], "]%s:%d]%s" % (c2, y, ref[c1][x]), gt, "TRA"))
    order = [c for c, _ in contigs]
    recs.sort(key=lambda r: (order.index(r[0]), r[1], r[3]))
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c, s in contigs:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, len(s)))
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Structural variant type">\n')
        f.write('##INFO=<ID=KIND,Number=1,Type=String,Description="INV or TRA: the event the junction belongs to">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % sample)
        for c, p, r, alt, gt, kind in recs:
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\tSVTYPE=BND;KIND=%s\tGT\t%s\n" % (c, p, r, alt, kind, gt))


def check(args):
    contigs = read_fasta(args.out + "/ref.fa")
    variants = read_vcf(args.vcf)
    with open(args.out + "/translocation.tsv") as f:
        f.readline()
        t = f.readline().split()
    tra_hap, tra = int(t[0]) - 1, [(t[1], int(t[2])), (t[3], int(t[4]))]
    haps = build_haplotypes(contigs, variants, tra_hap, tra)
    for h in range(2):
        if read_fasta("%s/hap%d.fa" % (args.out, h + 1)) != haps[h]:
            sys.exit("simulate_long_reads: %s does not replay haplotype %d" % (args.vcf, h + 1))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(required=True)
    s = sub.add_parser("plant")
    s.add_argument("--real")
    s.add_argument("--synthetic", type=int)
    s.add_argument("--names", nargs=2, default=["chr20", "chr21"])
    s.add_argument("--seed", type=int, required=True)
    s.add_argument("--dels", type=int, default=30)
    s.add_argument("--ins", type=int, default=30)
    s.add_argument("--dups", type=int, default=6)
    s.add_argument("--invs", type=int, default=4)
    s.add_argument("--hom-share", type=float, default=1.0 / 3)
    s.add_argument("--snv-het-gap", type=int, default=1000)
    s.add_argument("--snv-hom-gap", type=int, default=5000)
    s.add_argument("--indel-gap", type=int, default=5000)
    s.add_argument("--sample", default="sim")
    s.add_argument("--out", required=True)
    s.set_defaults(func=plant)
    s = sub.add_parser("check")
    s.add_argument("--out", required=True)
    s.add_argument("--vcf", required=True)
    s.set_defaults(func=check)
    a = p.parse_args()
    a.func(a)


if __name__ == "__main__":
    main()
