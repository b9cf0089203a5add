"""A two-sample comparison VCF for DNAModelTrain from `bcftools isec` of a
call set against the truth, and the rows a training run must write.

  truth_compare.py CALLS.vcf.gz ISEC_DIR OUT.vcf HOLDOUT

ISEC_DIR is `bcftools isec -p` of the calls (first) and the truth (second):
0000.vcf calls only, 0001.vcf truth only, 0003.vcf truth records of calls
also in the truth.
OUT.vcf gets per site the truth genotype (sample TRUTH, ./. for a false
call) and the decision (FORMAT BD of sample QUERY): TP, FP or FN.

Prints the expected rows: "TYPE.SET N" lines, then "label L N" lines.  A
true call is labelled with its own ALT copies (3 for 1/2, and a second row
with the ALTs exchanged for a two-ALT call), a false call 0.
"""
import collections
import sys

import pysam

calls_path, isec, out_path, holdout = sys.argv[1:5]
calls = pysam.VariantFile(calls_path)
sites = []  # (contig, pos, ref, alts, truth GT, decision) written to OUT
for name, decision in (("0000", "FP"), ("0001", "FN"), ("0003", "TP")):
    for r in pysam.VariantFile(f"{isec}/{name}.vcf"):
        gt = r.samples[0]["GT"] if decision != "FP" else (None, None)
        sites.append((r.chrom, r.pos, r.ref, r.alts, gt, decision))
# Calls by their own alleles (the truth may list shared ALTs in another order).
decided = {}
for name, decision in (("0000", "FP"), ("0002", "TP")):
    for r in pysam.VariantFile(f"{isec}/{name}.vcf"):
        decided[(r.chrom, r.pos, r.ref, r.alts)] = decision
order = {c: i for i, c in enumerate(calls.header.contigs)}
sites.sort(key=lambda s: (order[s[0]], s[1], len(s[2])))

header = pysam.VariantHeader()
for c in calls.header.contigs.values():
    header.contigs.add(c.name, length=c.length)
header.add_line('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">')
header.add_line('##FORMAT=<ID=BD,Number=1,Type=String,Description="Decision">')
header.add_sample("TRUTH")
header.add_sample("QUERY")
with pysam.VariantFile(out_path, "w", header=header) as out:
    for contig, pos, ref, alts, gt, decision in sites:
        r = out.new_record(contig=contig, start=pos - 1, stop=pos - 1 + len(ref), alleles=(ref,) + tuple(alts))
        r.samples["TRUTH"]["GT"] = gt
        r.samples["QUERY"]["BD"] = decision
        out.write(r)

rows = collections.Counter()
labels = collections.Counter()
for r in calls:
    decision = decided.get((r.chrom, r.pos, r.ref, r.alts))
    alts = [a for a in r.alts or () if a != "<NON_REF>"]
    if decision is None or not alts or len(alts) > 2:
        continue
    kind = "SNP" if len(r.ref) == 1 and all(len(a) == 1 for a in alts) else "INDEL"
    where = "test" if r.chrom == holdout else ("valid" if (r.pos - 1) % 100 >= 80 else "train")
    gt = [a for a in r.samples[0]["GT"] if a is not None]
    if decision == "FP":
        # A second row only for a two-ALT diploid call, which mirrors.
        made = [0, 0] if len(alts) == 2 and len(r.samples[0]["GT"]) == 2 else [0]
    elif len(alts) == 1:
        made = [gt.count(1)]
    else:
        c1, c2 = gt.count(1), gt.count(2)
        made = [3, 3] if (c1, c2) == (1, 1) else [c1, c2]
    for label in made:
        rows[f"{kind}.{where}"] += 1
        labels[label] += 1
for kind in ("SNP", "INDEL"):
    for where in ("train", "valid", "test"):
        print(f"{kind}.{where}", rows[f"{kind}.{where}"])
for label in sorted(labels):
    print("label", label, labels[label])
