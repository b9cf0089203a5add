#!/usr/bin/python3
"""Reference, planted variants and donor haplotypes of the simulated germline
set (scripts/make-germline-set makes the reads and the alignments).

  make_germline_set.py --seed N --length BASES --out DIR

writes DIR/ref.fa (one contig "sim"), DIR/features.bed (the repeats pasted
in), DIR/truth.vcf (the donor's phased variants, normalised, INFO/CTX naming
the sequence context) and DIR/hap1.fa, DIR/hap2.fa (the donor's two
haplotypes).  Every random choice comes from one random.Random seeded on the
command line, so the same arguments write the same files.
"""

import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_fixtures import (BASES, Contig, context_of, left_align,  # noqa: E402
                           mutate, random_dna, right_extent, write_fasta)

CONTIG = "sim"
SAMPLE = "donor"
SNV_RATE = 1 / 1000
INDEL_RATE = 1 / 8000
MAX_INDEL = 30
# Indels in real genomes gather in homopolymers and short tandem repeats,
# where they change whole units; this share of them goes there.
REPEAT_INDEL_SHARE = 0.4


def make_reference(rng, length):
    """One contig at ~41% GC with repeats pasted in, scaled to its length."""
    c = Contig(rng, CONTIG, length, gc_range=(0.33, 0.49))
    per_mb = length / 1e6
    # Pairs of copies of a dispersed element two percent apart: reads inside
    # them map with lower mapping quality, and their differences look like
    # variants to a read from the other copy.
    for i in range(round(4 * per_mb)):
        element = random_dna(rng, 1500, gc=0.41)
        c.place(element, "dispersed", "ELEM%d" % i)
        c.place(mutate(rng, element, 0.02), "dispersed", "ELEM%d_diverged" % i)
    for _ in range(round(20 * per_mb)):
        unit = random_dna(rng, rng.randint(15, 60))
        copies = rng.randint(3, 8)
        c.place(unit * copies, "tandem", "%dx%d" % (len(unit), copies))
    for _ in range(round(150 * per_mb)):
        base = rng.choice(BASES)
        n = rng.randint(8, 25)
        c.place(base * n, "homopolymer", "%s%d" % (base, n))
    for _ in range(round(200 * per_mb)):
        unit = random_dna(rng, rng.choice((2, 2, 3, 4)), gc=0.5)
        if len(set(unit)) == 1:
            unit = unit[0] + rng.choice([b for b in BASES if b != unit[0]])
        copies = rng.randint(5, 20)
        c.place(unit * copies, "str", "(%s)%d" % (unit, copies))
    for _ in range(round(4 * per_mb)):
        c.place(random_dna(rng, 400, gc=0.08), "lowcomplexity", "AT-rich")
    c.features.sort()
    return c


def indel_size(rng):
    """Mostly short, a tail up to MAX_INDEL."""
    if rng.random() < 0.15:
        return rng.randint(10, MAX_INDEL)
    return min(1 + int(rng.expovariate(0.4)), MAX_INDEL)


def repeat_indel(rng, ref, feature):
    """A change of whole units of a homopolymer or short tandem repeat."""
    s, e, kind, label = feature
    unit_len = 1 if kind == "homopolymer" else len(label[1:label.index(")")])
    unit = ref[s:s + unit_len]
    units = rng.randint(1, 3)
    if rng.random() < 0.5 and (e - s) > unit_len * (units + 1):
        return s + unit_len, unit * units, ""
    return s + unit_len, "", unit * units


def plain_indel(rng, ref, pos):
    size = indel_size(rng)
    if rng.random() < 0.5:
        return pos, ref[pos:pos + size], ""
    return pos, "", random_dna(rng, size, gc=0.41)


def candidates(rng, c):
    """(0-based position, kind) of the planted events in genome order; kind
    is "snv", "indel" or a repeat feature to change."""
    ref = c.text()
    out = []
    pos = 0
    rate = SNV_RATE + INDEL_RATE
    while True:
        pos += int(rng.expovariate(rate)) + 1
        if pos >= len(ref) - 500:
            break
        if rng.random() < SNV_RATE / rate:
            out.append((pos, "snv"))
        elif rng.random() < REPEAT_INDEL_SHARE:
            repeats = [f for f in c.features if f[2] in ("homopolymer", "str")]
            f = rng.choice(repeats)
            out.append((f[0], f))
        else:
            out.append((pos, "indel"))
    out.sort(key=lambda x: x[0])
    return out


def make_variants(rng, c):
    """Sites (pos1, REF, ALT, ctx, gt) in genome order, each with a single
    normal form: sites keep apart and clear of every indel's shifting range."""
    ref = c.text()
    sites, last_end = [], 0
    for pos, kind in candidates(rng, c):
        if pos < 500:
            continue
        if kind == "snv":
            base = ref[pos]
            start, stop = pos, pos + 1
            site = (pos + 1, base, rng.choice([b for b in BASES if b != base]))
        else:
            if kind == "indel":
                ipos, deleted, inserted = plain_indel(rng, ref, pos)
            else:
                ipos, deleted, inserted = repeat_indel(rng, ref, kind)
            ipos, deleted, inserted = left_align(ref, ipos, deleted, inserted)
            stop = right_extent(ref, ipos, deleted, inserted)
            start = ipos - 1
            site = (start + 1, ref[start:ipos + len(deleted)], ref[start] + inserted)
        if start < last_end + 12:
            continue
        r = rng.random()
        gt = (1, 1) if r < 1 / 3 else (0, 1) if r < 2 / 3 else (1, 0)
        sites.append(site + (context_of(c.features, start, stop), gt))
        last_end = stop
    return sites


def haplotype(ref, sites, hap):
    pieces, cursor = [], 0
    for pos1, refall, alt, _, gt in sites:
        if gt[hap]:
            pieces.append(ref[cursor:pos1 - 1])
            pieces.append(alt)
            cursor = pos1 - 1 + len(refall)
    pieces.append(ref[cursor:])
    return "".join(pieces)


def write_truth(path, ref, sites):
    with open(path, "w") as out:
        out.write("##fileformat=VCFv4.2\n")
        out.write('##FILTER=<ID=PASS,Description="All filters passed">\n')
        out.write('##INFO=<ID=CTX,Number=1,Type=String,Description="Sequence context of the site: '
                  'plain, homopolymer, str, tandem, dispersed or lowcomplexity">\n')
        out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        out.write("##contig=<ID=%s,length=%d>\n" % (CONTIG, len(ref)))
        out.write("##reference=ref.fa\n")
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % SAMPLE)
        for pos1, refall, alt, ctx, gt in sites:
            out.write("%s\t%d\t.\t%s\t%s\t.\tPASS\tCTX=%s\tGT\t%d|%d\n" % (CONTIG, pos1, refall, alt, ctx, *gt))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--length", type=int, required=True)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    rng = random.Random(args.seed)
    c = make_reference(rng, args.length)
    ref = c.text()
    sites = make_variants(rng, c)
    d = args.out
    write_fasta(os.path.join(d, "ref.fa"), [(CONTIG, ref)])
    with open(os.path.join(d, "features.bed"), "w") as out:
        for s, e, kind, label in c.features:
            out.write("%s\t%d\t%d\t%s:%s\n" % (CONTIG, s, e, kind, label))
    write_truth(os.path.join(d, "truth.vcf"), ref, sites)
    for h in range(2):
        write_fasta(os.path.join(d, "hap%d.fa" % (h + 1)), [("hap%d" % (h + 1), haplotype(ref, sites, h))])


if __name__ == "__main__":
    main()
