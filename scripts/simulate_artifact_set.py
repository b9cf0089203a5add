#!/usr/bin/python3
"""Population, people and haplotypes of the artifact-model set.

Usage: simulate_artifact_set.py --real REAL.fa --seed SEED --out DIR

From one real contig (chr20) writes into DIR:
  ref.fa          the contig, upper case;
  pop.vcf         common SNVs, one about every 80 bases, INFO AF: 70% of
                  them with AF in [0.01, 0.2), the rest in [0.2, 0.9);
  pop_pop.vcf     the same sites with INFO POP={R=1-f,A=f} (the form the
                  contamination assessment of the somatic caller reads);
  germline.vcf    the patient (sample person): both haplotypes drawn from
                  the frequencies, phased, sites carrying an ALT only;
  other.vcf       the second person (sample other), drawn the same way;
  hap1.fa, hap2.fa, other1.fa, other2.fa   their haplotypes.
"""
import argparse
import random

ap = argparse.ArgumentParser()
ap.add_argument("--real", required=True)
ap.add_argument("--seed", type=int, required=True)
ap.add_argument("--out", required=True)
args = ap.parse_args()
rng = random.Random(args.seed)

lines = [l.strip() for l in open(args.real) if not l.startswith(">")]
ref = "".join(lines).upper()
n = len(ref)


def fasta(path, name, seq):
    with open(path, "w") as f:
        f.write(">%s\n" % name)
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")


fasta(args.out + "/ref.fa", "chr20", ref)
header = "##fileformat=VCFv4.2\n##contig=<ID=chr20,length=%d>\n" % n
sites = []
for p in range(1000, n - 1000):
    if ref[p] in "ACGT" and rng.random() < 1 / 80:
        alt = rng.choice([b for b in "ACGT" if b != ref[p]])
        af = rng.uniform(0.01, 0.2) if rng.random() < 0.7 else rng.uniform(0.2, 0.9)
        sites.append((p, ref[p], alt, round(af, 4)))

with open(args.out + "/pop.vcf", "w") as f, open(args.out + "/pop_pop.vcf", "w") as g:
    f.write(header + '##INFO=<ID=AF,Number=A,Type=Float,Description="Population allele frequency">\n')
    g.write(header + '##INFO=<ID=POP,Number=1,Type=String,Description="Population allele frequencies">\n')
    for out in (f, g):
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for p, r, a, af in sites:
        f.write("chr20\t%d\t.\t%s\t%s\t.\t.\tAF=%g\n" % (p + 1, r, a, af))
        g.write("chr20\t%d\t.\t%s\t%s\t.\t.\tPOP={%s=%.4f,%s=%.4f}\n" % (p + 1, r, a, r, 1 - af, a, af))

for person, vcf, names in (("person", "germline.vcf", ("hap1.fa", "hap2.fa")),
                           ("other", "other.vcf", ("other1.fa", "other2.fa"))):
    haps = [list(ref), list(ref)]
    with open(args.out + "/" + vcf, "w") as f:
        f.write(header + '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % person)
        for p, r, a, af in sites:
            gt = [int(rng.random() < af), int(rng.random() < af)]
            if sum(gt):
                f.write("chr20\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%d|%d\n" % (p + 1, r, a, gt[0], gt[1]))
            for h in range(2):
                if gt[h]:
                    haps[h][p] = a
    for h in range(2):
        fasta(args.out + "/" + names[h], "chr20", "".join(haps[h]))
