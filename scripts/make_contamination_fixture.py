"""Reads at population SNV sites for the contamination estimate, written
straight from the reference (no aligner), so every base is known.

A donor is sequenced in two read groups: `clean` holds only the donor's
reads, `mixed` has 5% of its reads from a second person; that person is
also sequenced on its own (read group `otherRG`, sample `other`).  Genotypes
are drawn from each site's population frequency, except that the donor is
homozygous for the minor allele at most sites.  The genotype VCF lists
`other` before `donor`, so a category judged by the first column would be
judged by the wrong person.

Writes reads.sam (single-end 50 bp reads, unsorted), population.vcf
(INFO POP={REF=f,ALT=g}), genotypes.vcf and sites.bed.
"""
import argparse
import random

READ = 50

parser = argparse.ArgumentParser()
parser.add_argument("--ref", required=True)
parser.add_argument("--seed", type=int, required=True)
parser.add_argument("--out", required=True)
parser.add_argument("--sites", type=int, default=200)
parser.add_argument("--depth", type=int, default=25)
args = parser.parse_args()
rng = random.Random(args.seed)

ref, name = {}, None
for line in open(args.ref):
    line = line.strip()
    if line.startswith(">"):
        name = line[1:].split()[0]
        ref[name] = []
    else:
        ref[name].append(line)
ref = {k: "".join(v).upper() for k, v in ref.items()}
contig = "chr1"
seq = ref[contig]

positions = []
pos = 1000
while len(positions) < args.sites:
    pos += rng.randint(300, 700)
    if seq[pos - READ:pos + READ].count("N") == 0:
        positions.append(pos)

def other_base(b):
    return rng.choice([x for x in "ACGT" if x != b])

def genotype(maf):
    return sum(rng.random() < maf for _ in range(2))

sites = []
for p in positions:
    maf = rng.uniform(0.05, 0.5)
    alt = other_base(seq[p])
    roll = rng.random()
    donor = 2 if roll < 0.7 else (1 if roll < 0.85 else 0)
    sites.append((p, alt, maf, donor, genotype(maf)))

def allele(site, gt):
    """One allele of a person with `gt` ALT copies."""
    p, alt, _, _, _ = site
    return alt if rng.random() < gt / 2 else seq[p]

reads = []
def sample_reads(rg, person, contamination):
    for site in sites:
        p = site[0]
        for k in range(args.depth):
            start = rng.randint(p - READ + 1, p)
            from_other = rng.random() < contamination
            gt = site[4] if person == "other" or from_other else site[3]
            bases, quals = [], []
            for x in range(start, start + READ):
                b = allele(site, gt) if x == p else seq[x]
                q = rng.choices([10, 30, 37], [0.05, 0.45, 0.5])[0]
                if rng.random() < 10 ** (-q / 10):
                    b = other_base(b)
                bases.append(b)
                quals.append(chr(q + 33))
            mapq = 10 if rng.random() < 0.05 else 60
            flag = 16 if rng.random() < 0.5 else 0
            reads.append("\t".join(map(str, ["%s:%d:%d" % (rg, p, k), flag, contig, start + 1, mapq, "%dM" % READ,
                                             "*", 0, 0, "".join(bases), "".join(quals), "RG:Z:" + rg])))

sample_reads("clean", "donor", 0.0)
sample_reads("mixed", "donor", 0.05)
sample_reads("otherRG", "other", 0.0)

with open("%s/reads.sam" % args.out, "w") as f:
    f.write("@HD\tVN:1.6\tSO:unsorted\n")
    for k, v in ref.items():
        f.write("@SQ\tSN:%s\tLN:%d\n" % (k, len(v)))
    f.write("@RG\tID:clean\tSM:donor\n@RG\tID:mixed\tSM:donor\n@RG\tID:otherRG\tSM:other\n")
    f.write("\n".join(reads) + "\n")

def header(f, samples):
    f.write("##fileformat=VCFv4.2\n")
    for k, v in ref.items():
        f.write("##contig=<ID=%s,length=%d>\n" % (k, len(v)))
    f.write("##INFO=<ID=POP,Number=1,Type=String,Description=\"Population allele frequencies\">\n")
    f.write("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n")
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + ("\tFORMAT\t" + "\t".join(samples) if samples else "") + "\n")

GT = ["0/0", "0/1", "1/1"]
with open("%s/population.vcf" % args.out, "w") as f:
    header(f, [])
    for p, alt, maf, _, _ in sites:
        f.write("%s\t%d\t.\t%s\t%s\t.\t.\tPOP={%s=%.4f,%s=%.4f}\n" % (contig, p + 1, seq[p], alt, seq[p], 1 - maf, alt, maf))
with open("%s/genotypes.vcf" % args.out, "w") as f:
    header(f, ["other", "donor"])
    for p, alt, maf, donor, oth in sites:
        f.write("%s\t%d\t.\t%s\t%s\t50\tPASS\t.\tGT\t%s\t%s\n" % (contig, p + 1, seq[p], alt, GT[oth], GT[donor]))
with open("%s/sites.bed" % args.out, "w") as f:
    for p, *_ in sites:
        f.write("%s\t%d\t%d\n" % (contig, p, p + 1))
