"""Training inputs for DNAModelTrain tests, made from a fixed seed.

    train_inputs.py OUTDIR [RECORDS [SCALE]]

Writes OUTDIR/ref.fa (contigs chrA, chrB of 60 and 12 kb, times SCALE),
OUTDIR/calls.vcf: a diploid call
set whose INFO LABEL (0 false, 1 het, 2 hom) is what its features hint at
(so a model can learn it), with a few records that must give no row (a
NON_REF-only ALT, no LABEL, LABEL -1), OUTDIR/stencil.json (a parameter file
for packaging the stencil) and OUTDIR/hyper.json.
"""
import json
import random
import sys

out = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
scale = int(sys.argv[3]) if len(sys.argv) > 3 else 1
rng = random.Random(20260301)
contigs = {"chrA": 60000 * scale, "chrB": 12000 * scale}
seqs = {c: "".join(rng.choice("ACGT") for _ in range(L)) for c, L in contigs.items()}
with open(f"{out}/ref.fa", "w") as f:
    for c, s in seqs.items():
        f.write(f">{c}\n")
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")

header = """##fileformat=VCFv4.2
##VarqolinModelID=stencil-1
##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">
##INFO=<ID=MQ,Number=1,Type=Float,Description="Mapping quality">
##INFO=<ID=QD,Number=1,Type=Float,Description="Quality by depth">
##INFO=<ID=FS,Number=1,Type=Float,Description="Fisher strand">
##INFO=<ID=AC,Number=A,Type=Integer,Description="Allele count">
##INFO=<ID=RU,Number=1,Type=String,Description="Repeat unit">
##INFO=<ID=RPA,Number=.,Type=Integer,Description="Repeats per allele">
##INFO=<ID=LABEL,Number=1,Type=Integer,Description="Truth label">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">
##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">
##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Likelihoods">
"""
lines = []
for c, L in contigs.items():
    count = n * L // sum(contigs.values())
    positions = sorted(rng.sample(range(10, L - 20), count))
    for p in positions:
        ref = seqs[c][p]
        label = rng.choice([0, 0, 1, 1, 2])
        indel = rng.random() < 0.3
        if indel:
            if rng.random() < 0.5:
                ref, alt, info_ru = seqs[c][p:p + 3], seqs[c][p], f";RU={seqs[c][p + 1:p + 3]};RPA=3,2"
            else:
                ref, alt, info_ru = ref, ref + "T", ";RU=T;RPA=2,3"
        else:
            alt = rng.choice([b for b in "ACGT" if b != ref])
            info_ru = ""
        dp = rng.randint(10, 60)
        frac = {0: rng.uniform(0.02, 0.25), 1: rng.uniform(0.3, 0.7), 2: rng.uniform(0.85, 1.0)}[label]
        alt_ad = int(dp * frac)
        mq = {0: rng.uniform(20, 60), 1: rng.uniform(50, 60), 2: rng.uniform(50, 60)}[label]
        qual = alt_ad * rng.uniform(20, 35)
        gt = "1/1" if frac > 0.8 else "0/1"
        pl = f"{int(qual)},0,{int((dp - alt_ad) * 25)}" if gt == "0/1" else f"{int(qual)},{int(qual / 3)},0"
        ac = 2 if gt == "1/1" else 1
        lines.append(f"{c}\t{p + 1}\t.\t{ref}\t{alt}\t{qual:.2f}\t.\t"
                     f"DP={dp};MQ={mq:.2f};QD={qual / dp:.3f};FS={rng.uniform(0, 10):.3f};AC={ac}{info_ru};LABEL={label}\t"
                     f"GT:AD:DP:GQ:PL\t{gt}:{dp - alt_ad},{alt_ad}:{dp}:{rng.randint(10, 99)}:{pl}")
    # Records that give no row: no real ALT, no LABEL, a negative LABEL.
    lines.append(f"{c}\t{L - 9}\t.\tA\t<NON_REF>\t10\t.\tDP=5;LABEL=1\tGT\t0/1")
    lines.append(f"{c}\t{L - 7}\t.\tA\tG\t10\t.\tDP=5\tGT\t0/1")
    lines.append(f"{c}\t{L - 5}\t.\tA\tG\t10\t.\tDP=5;LABEL=-1\tGT\t0/1")
with open(f"{out}/calls.vcf", "w") as f:
    f.write(header)
    for c, L in contigs.items():
        f.write(f"##contig=<ID={c},length={L}>\n")
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
    for l in lines:
        f.write(l + "\n")
with open(f"{out}/stencil.json", "w") as f:
    json.dump({"model_ID": "stencil-1", "algo_name": "Germalyx", "algo_param": "--pcr_indel_model none",
               "model_version": 20220301}, f)
with open(f"{out}/hyper.json", "w") as f:
    json.dump({"num_trees": 60, "early_stopping_round": 10, "learning_rate": 0.1, "num_leaves": 15,
               "INDEL": {"num_leaves": 7}}, f)
