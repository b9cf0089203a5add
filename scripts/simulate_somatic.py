"""Planting for the simulated tumour/normal set (scripts/simulate-somatic).

From a real 1 Mb stretch: population SNV sites with allele frequencies, a
person's germline SNVs and indels (population genotypes drawn from the
frequencies, private ones added), a second person genotyped at the same
population sites, and somatic SNVs and 1-20 bp indels in six blocks of the
stretch, one allele fraction per block (5, 10, 15, 20, 30, 50%), some beside
a germline indel and some in pairs 15 bp apart.

Writes ref.fa; population.vcf (INFO POP={R=f,A=g}); germline.vcf (the
person, phased); other.vcf (the second person's alleles at the population
sites, phased); somatic.vcf (INFO FRAC, BLOCK); blocks.tsv (block, start,
end, fraction); and the sequences art_illumina reads from: hap1.fa and
hap2.fa (the person), other1.fa and other2.fa, and per block b the slices
block<b>.hap1.fa, block<b>.hap2.fa and block<b>.tumor.fa (hap1 with the
block's somatic variants), each running one fragment length past the block.
"""
import argparse
import random

parser = argparse.ArgumentParser()
parser.add_argument("--real", required=True)
parser.add_argument("--seed", type=int, required=True)
parser.add_argument("--out", required=True)
parser.add_argument("--snvs_per_block", type=int, default=30,
                    help="somatic SNVs per block, four beside germline indels and two in a cluster among them")
args = parser.parse_args()
rng = random.Random(args.seed)

seq = "".join(l.strip() for l in open(args.real) if not l.startswith(">")).upper()
N = len(seq)
CONTIG = "chr20"
FRACTIONS = [0.05, 0.10, 0.15, 0.20, 0.30, 0.50]
BASES = "ACGT"
FRAGMENT = 350  # art_illumina's mean fragment length (scripts/simulate-somatic)

taken = set()


def free(pos, span, gap):
    return all(p not in taken for p in range(pos - gap, pos + span + gap))


def take(pos, span):
    for p in range(pos, pos + span + 1):
        taken.add(p)


def other_base(b):
    return rng.choice([x for x in BASES if x != b])


def pick(lo, hi, span=1, gap=40):
    for _ in range(10000):
        p = rng.randint(lo, hi - span - 1)
        if seq[p] in BASES and free(p, span, gap):
            take(p, span)
            return p
    raise SystemExit("no room for a variant")


def indel(pos):
    """REF, ALT of a 1-20 bp insertion or deletion anchored at pos."""
    n = rng.randint(1, 20)
    if rng.random() < 0.5:
        return seq[pos:pos + n + 1], seq[pos]
    return seq[pos], seq[pos] + "".join(rng.choice(BASES) for _ in range(n))


# Population sites: the person's and the second person's genotypes drawn
# from each site's frequency.
population, germline, other = [], [], []
for _ in range(1000):
    p = pick(200, N - 200)
    alt = other_base(seq[p])
    f = rng.uniform(0.05, 0.95)  # ALT frequency
    population.append((p, seq[p], alt, f))
    g = (int(rng.random() < f), int(rng.random() < f))
    if sum(g):
        germline.append((p, seq[p], alt, g))
    o = (int(rng.random() < f), int(rng.random() < f))
    other.append((p, seq[p], alt, o))
# Private germline SNVs and indels of the person.
for _ in range(650):
    p = pick(200, N - 200)
    g = (1, 1) if rng.random() < 0.3 else rng.choice([(0, 1), (1, 0)])
    germline.append((p, seq[p], other_base(seq[p]), g))
germline_indels = []
for _ in range(120):
    p = pick(200, N - 240, span=22)
    ref, alt = indel(p)
    g = (1, 1) if rng.random() < 0.3 else rng.choice([(0, 1), (1, 0)])
    germline.append((p, ref, alt, g))
    germline_indels.append(p)

# Somatic variants: six blocks, one fraction each; on hap1 (the tumour copy).
blocks = []
somatic = []
size = N // 6
for b, frac in enumerate(FRACTIONS):
    lo, hi = b * size + 500, (b + 1) * size - 500
    blocks.append((b, b * size, (b + 1) * size, frac))
    for k in range(args.snvs_per_block):
        if k < 4:  # beside a germline indel of the block, when it has one
            near = [q for q in germline_indels if lo < q < hi]
            if near:
                # Inside the indel's reserved margin, which no other
                # variant uses.
                q = near[k % len(near)] + [-12, -8, 30, 34][k]
                if seq[q] in BASES:
                    somatic.append((q, seq[q], other_base(seq[q]), frac, b, "beside_indel"))
                    continue
        # A cluster is a pair of SNVs 15 bp apart, called in one region.  Three
        # or more events in one region are what the clustered-events filter
        # exists to reject; tumours outside rare hypermutated stretches seldom
        # carry them, so a set planting 9% of its variants that way would score
        # a filter doing its job as lost recall.
        if k in (10, 11):
            if k == 10:
                c = pick(lo, hi, span=40, gap=40)
            q = c + (k - 10) * 15 + 3
            somatic.append((q, seq[q], other_base(seq[q]), frac, b, "cluster"))
            continue
        p = pick(lo, hi)
        somatic.append((p, seq[p], other_base(seq[p]), frac, b, "snv"))
    for _ in range(5):
        p = pick(lo, hi, span=22)
        ref, alt = indel(p)
        somatic.append((p, ref, alt, frac, b, "indel"))


def apply(variants, lo=0, hi=N):
    """The sequence of [lo, hi) with the variants (pos, ref, alt) inside it."""
    out, cur = [], lo
    for p, ref, alt in sorted(variants):
        if p < lo or p + len(ref) > hi:
            continue
        out.append(seq[cur:p])
        out.append(alt)
        cur = p + len(ref)
    out.append(seq[cur:hi])
    return "".join(out)


def fasta(path, name, s):
    with open(path, "w") as f:
        f.write(">%s\n" % name)
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")


hap = [[(p, r, a) for p, r, a, g in germline if g[h]] for h in (0, 1)]
oth = [[(p, r, a) for p, r, a, g in other if g[h]] for h in (0, 1)]
fasta("%s/ref.fa" % args.out, CONTIG, seq)
for h in (0, 1):
    fasta("%s/hap%d.fa" % (args.out, h + 1), "hap%d" % (h + 1), apply(hap[h]))
    fasta("%s/other%d.fa" % (args.out, h + 1), "other%d" % (h + 1), apply(oth[h]))
# art_illumina starts fragments only where a whole one fits, so a slice
# ending at its block's end would leave the tumour's coverage falling to
# nothing over the last fragment length of every block (the normal, read
# from whole haplotypes, has no such dip).  Each slice runs one mean
# fragment past its block: fragment starts then tile the stretch block after
# block.  No somatic variant lies within 500 bp of a block's border, so the
# tail needs none of the next block's.
for b, lo, hi, frac in blocks:
    som = [(p, r, a) for p, r, a, f, bb, _ in somatic if bb == b]
    end = min(N, hi + FRAGMENT)
    fasta("%s/block%d.hap1.fa" % (args.out, b), "b%dh1" % b, apply(hap[0], lo, end))
    fasta("%s/block%d.hap2.fa" % (args.out, b), "b%dh2" % b, apply(hap[1], lo, end))
    fasta("%s/block%d.tumor.fa" % (args.out, b), "b%dt" % b, apply(hap[0] + som, lo, end))


def vcf(path, infos, formats, samples, rows):
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=%s,length=%d>\n" % (CONTIG, N))
        for i in infos:
            f.write("##INFO=<%s>\n" % i)
        for i in formats:
            f.write("##FORMAT=<%s>\n" % i)
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + ("\tFORMAT\t" + "\t".join(samples) if samples else "") + "\n")
        for p, line in sorted(rows):
            f.write(line + "\n")


GT = ["ID=GT,Number=1,Type=String,Description=\"Genotype\""]
vcf("%s/population.vcf" % args.out, ["ID=POP,Number=1,Type=String,Description=\"Allele frequencies\""], [], [],
    [(p, "%s\t%d\t.\t%s\t%s\t.\t.\tPOP={%s=%.4f,%s=%.4f}" % (CONTIG, p + 1, r, a, r, 1 - f, a, f))
     for p, r, a, f in population])
vcf("%s/germline.vcf" % args.out, [], GT, ["person"],
    [(p, "%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%d|%d" % (CONTIG, p + 1, r, a, g[0], g[1])) for p, r, a, g in germline])
vcf("%s/other.vcf" % args.out, [], GT, ["other"],
    [(p, "%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%d|%d" % (CONTIG, p + 1, r, a, g[0], g[1])) for p, r, a, g in other if sum(g)])
vcf("%s/somatic.vcf" % args.out,
    ["ID=FRAC,Number=1,Type=Float,Description=\"Fraction of tumour reads\"",
     "ID=KIND,Number=1,Type=String,Description=\"snv, beside_indel, cluster or indel\""], [], [],
    [(p, "%s\t%d\t.\t%s\t%s\t.\t.\tFRAC=%g;KIND=%s" % (CONTIG, p + 1, r, a, f, kind)) for p, r, a, f, b, kind in somatic])
with open("%s/blocks.tsv" % args.out, "w") as f:
    for b, lo, hi, frac in blocks:
        f.write("%d\t%d\t%d\t%g\n" % (b, lo, hi, frac))
