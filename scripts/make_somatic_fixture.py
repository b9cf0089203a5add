"""A small tumour/normal pair written straight from the reference: read
pairs placed at their true positions (no aligner), so every base and every
count is known.

The stretch chr2:60001-66000 carries germline heterozygous SNVs in both
samples, somatic SNVs in the tumour only at 5-50%, one somatic site whose
alternate base also shows in the normal, one whose alternate base shows on
forward reads only, and one whose reads have mapping quality 0.  Tumour about 60x,
normal about 30x, 2x100 pairs from 150-400 bp fragments (the shortest
overlap), base qualities 12-37 with errors drawn at their rates.

Writes tumor.sam, normal.sam (unsorted), truth.tsv and the annotation VCFs
dbsnp.vcf, cosmic.vcf and pon.vcf (plain, to be compressed and indexed).
"""
import argparse
import random

CONTIG, START, END = "chr2", 60000, 66000
READ = 100

parser = argparse.ArgumentParser()
parser.add_argument("--ref", required=True)
parser.add_argument("--seed", type=int, required=True)
parser.add_argument("--out", required=True)
args = parser.parse_args()
rng = random.Random(args.seed)

ref, name, lengths = {}, None, {}
for line in open(args.ref):
    line = line.strip()
    if line.startswith(">"):
        name = line[1:].split()[0]
        ref[name] = []
    else:
        ref[name].append(line)
ref = {k: "".join(v).upper() for k, v in ref.items()}
seq = ref[CONTIG]

def other(base):
    return rng.choice([b for b in "ACGT" if b != base])

# Sites: (0-based position, alt, tumour fraction, normal fraction, kind).
positions = sorted(rng.sample(range(START + 400, END - 400, 7), 26))
sites = []
kinds = (["germline"] * 6 + ["somatic"] * 14 + ["normal_alt", "one_strand", "mapq0"] + ["somatic"] * 3)
fractions = [0.5, 0.5, 0.3, 0.3, 0.2, 0.2, 0.15, 0.15, 0.1, 0.1, 0.1, 0.05, 0.05, 0.05, 0.3, 0.4, 0.4]
somatic_i = 0
for pos, kind in zip(positions, kinds):
    alt = other(seq[pos])
    if kind == "germline":
        sites.append((pos, alt, 0.5, 0.5, kind))
    elif kind == "somatic":
        sites.append((pos, alt, fractions[somatic_i], 0.0, kind))
        somatic_i += 1
    elif kind == "normal_alt":
        sites.append((pos, alt, 0.3, 0.15, kind))
    else:
        sites.append((pos, alt, 0.4, 0.0, kind))
site_at = {s[0]: s for s in sites}
mapq0_site = next(s for s in sites if s[4] == "mapq0")[0]
strand_site = next(s for s in sites if s[4] == "one_strand")[0]

QUALS = [12, 20, 30, 37]
QUAL_WEIGHTS = [0.05, 0.15, 0.3, 0.5]

def read_bases(start, carries):
    bases, quals = [], []
    for p in range(start, start + READ):
        b = seq[p]
        s = site_at.get(p)
        if s and carries[p]:
            b = s[1]
        q = rng.choices(QUALS, QUAL_WEIGHTS)[0]
        if rng.random() < 10 ** (-q / 10):
            b = other(b)
        bases.append(b)
        quals.append(chr(q + 33))
    return "".join(bases), "".join(quals)

def sample(label, rg, depth, tumour):
    lines = []
    pairs = depth * (END - START) // (2 * READ)
    for n in range(pairs):
        frag = rng.randint(150, 400)
        left = rng.randint(START, END - frag)
        right = left + frag - READ
        carries = {}
        for s in sites:
            if left <= s[0] < left + frag:
                f = s[2] if tumour else s[3]
                carries[s[0]] = rng.random() < f
        # The one-strand site's alternate base shows only on forward reads:
        # only fragments whose forward (left) read alone covers it carry it.
        if strand_site in carries:
            alone = left <= strand_site < left + READ and not right <= strand_site
            carries[strand_site] = tumour and alone and rng.random() < 0.8
        # Which mate comes first is random; the left read is the forward one.
        flip = rng.random() < 0.5
        mapq = 0 if left - 150 < mapq0_site < right + READ + 150 else 60
        r1, q1 = read_bases(left, carries)
        r2, q2 = read_bases(right, carries)
        qname = "%s%d" % (label, n)
        fwd_flag, rev_flag = (99, 147) if not flip else (163, 83)
        lines.append("\t".join(map(str, [qname, fwd_flag, CONTIG, left + 1, mapq, "100M", "=", right + 1, frag, r1, q1, "RG:Z:" + rg])))
        lines.append("\t".join(map(str, [qname, rev_flag, CONTIG, right + 1, mapq, "100M", "=", left + 1, -frag, r2, q2, "RG:Z:" + rg])))
    return lines

header = ["@HD\tVN:1.6\tSO:unsorted"] + ["@SQ\tSN:%s\tLN:%d" % (k, len(v)) for k, v in ref.items()]
for label, rg, sm, depth, tumour in (("t", "tumorRG", "tumor", 60, True), ("n", "normalRG", "normal", 30, False)):
    with open("%s/%s.sam" % (args.out, sm), "w") as f:
        f.write("\n".join(header + ["@RG\tID:%s\tSM:%s\tPL:ILLUMINA" % (rg, sm)]) + "\n")
        f.write("\n".join(sample(label, rg, depth, tumour)) + "\n")

with open("%s/truth.tsv" % args.out, "w") as f:
    f.write("#contig\tposition\tref\talt\ttumor_fraction\tnormal_fraction\tkind\n")
    for pos, alt, tf, nf, kind in sites:
        f.write("%s\t%d\t%s\t%s\t%g\t%g\t%s\n" % (CONTIG, pos + 1, seq[pos], alt, tf, nf, kind))

def vcf(path, records):
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for k, v in ref.items():
            f.write("##contig=<ID=%s,length=%d>\n" % (k, len(v)))
        f.write("##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n")
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for pos, rid, alt, info in records:
            f.write("%s\t%d\t%s\t%s\t%s\t.\t.\t%s\n" % (CONTIG, pos + 1, rid, seq[pos], alt, info))

germ = [s for s in sites if s[4] == "germline"]
som = [s for s in sites if s[4] == "somatic"]
# dbSNP: two germline sites and the first somatic site (also in COSMIC, so
# it needs only the ordinary normal depth); the panel of normals holds the
# second somatic site.
vcf("%s/dbsnp.vcf" % args.out, sorted([(germ[0][0], "rs101", germ[0][1], "."), (germ[1][0], "rs102", germ[1][1], "."),
                                       (som[0][0], "rs103", som[0][1], ".")]))
vcf("%s/cosmic.vcf" % args.out, [(som[0][0], "COSM1", som[0][1], ".")])
vcf("%s/pon.vcf" % args.out, [(som[1][0], ".", som[1][1], "AF=0.1;AC=2,3")])
