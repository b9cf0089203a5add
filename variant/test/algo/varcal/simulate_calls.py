"""Writes a small simulated call set for the recalibration tests.

usage: simulate_calls.py ref.fa outdir seed
outdir gets calls.vcf (true and false SNPs, MNPs and indels with QD, MQ, FS, some
FS absent, a few records without a variant allele), truth.vcf (half of the
true calls), known.vcf (a quarter of all calls), each sorted and unindexed.
"""
import random
import sys

ref_path, out, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(seed)

seqs, name = {}, None
for line in open(ref_path):
    if line.startswith(">"):
        name = line[1:].split()[0]
        seqs[name] = []
    else:
        seqs[name].append(line.strip().upper())
seqs = {k: "".join(v) for k, v in seqs.items()}
contigs = [c for c in seqs if c != "chrM"]

calls, truth, known = [], [], []
for contig in contigs:
    seq = seqs[contig]
    pos = 200
    while pos < len(seq) - 200:
        pos += rng.randint(40, 120)
        ref = seq[pos - 1]
        if ref not in "ACGT":
            continue
        good = rng.random() < 0.7
        kind = rng.random()
        if kind < 0.03:
            # A two-base substitution (MNP).
            r = seq[pos - 1:pos + 1]
            a = "".join(rng.choice([b for b in "ACGT" if b != x]) for x in r)
        elif kind < 0.75:
            alt = rng.choice([b for b in "ACGT" if b != ref]) if not good or rng.random() < 0.33 else \
                {"A": "G", "G": "A", "C": "T", "T": "C"}[ref]
            r, a = ref, alt
        elif kind < 0.88:
            r, a = ref, ref + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))
        else:
            n = rng.randint(1, 4)
            r, a = seq[pos - 1:pos + n], ref
        if good:
            qd, mq, fs = rng.gauss(20, 4), rng.gauss(60, 1.5), rng.expovariate(1 / 2.0)
        else:
            qd, mq, fs = rng.gauss(6, 3), rng.gauss(45, 8), rng.expovariate(1 / 15.0)
        info = "QD=%.2f;MQ=%.2f" % (qd, mq)
        if rng.random() > 0.05:
            info += ";FS=%.3f" % fs
        filt = "LowQual" if rng.random() < 0.02 else "PASS"
        rec = (contig, pos, r, a, filt, info)
        calls.append(rec)
        if good and rng.random() < 0.5:
            truth.append(rec)
        if rng.random() < 0.25:
            known.append(rec)
    # Records without a variant allele: not trained on, written through.
    calls.append((contig, len(seq) - 150, seq[len(seq) - 151], ".", "PASS", "QD=1.00;MQ=30.00;FS=1.000"))
    calls.append((contig, len(seq) - 120, seq[len(seq) - 121], "*", "PASS", "QD=1.00;MQ=30.00;FS=1.000"))
    calls.append((contig, len(seq) - 90, seq[len(seq) - 91], "<DEL>", "PASS", "QD=1.00;MQ=30.00;FS=1.000"))

header = "##fileformat=VCFv4.2\n"
for c in seqs:
    header += "##contig=<ID=%s,length=%d>\n" % (c, len(seqs[c]))
header += '##INFO=<ID=QD,Number=1,Type=Float,Description="Quality by depth">\n'
header += '##INFO=<ID=MQ,Number=1,Type=Float,Description="Mapping quality">\n'
header += '##INFO=<ID=FS,Number=1,Type=Float,Description="Fisher strand">\n'
header += '##FILTER=<ID=LowQual,Description="Low quality">\n'
header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"


def write(path, recs):
    order = {c: i for i, c in enumerate(seqs)}
    with open(path, "w") as f:
        f.write(header)
        for c, p, r, a, filt, info in sorted(recs, key=lambda x: (order[x[0]], x[1])):
            f.write("%s\t%d\t.\t%s\t%s\t50\t%s\t%s\n" % (c, p, r, a, filt, info))


write(out + "/calls.vcf", calls)
write(out + "/truth.vcf", truth)
write(out + "/known.vcf", known)
