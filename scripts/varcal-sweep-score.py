#!/usr/bin/python3
"""Scores one caller's filtered calls for scripts/varcal-sweep and checks them.
usage: varcal-sweep-score.py CALLER TITV_ALL TITV_PASS
Reads, in the current folder: truth.norm.vcf.gz and CALLER.filtered.norm.vcf.gz
(both left-aligned, split and atomised by bcftools norm -a -m -both),
resource1.vcf.gz, CALLER.filtered.vcf.gz (as VarCal and ApplyVarCal saw it)
and the CALLER.TYPE.tranches files.

A call is an allele the sample's genotype carries: callers such as freebayes
also write records for alleles they weighed and genotyped 0/0, and for a
multi-allelic record the allele left out of the genotype is no call of it.
"""
import gzip
import re
import sys

caller, titv_all, titv_pass = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])


def records(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if line[0] != "#":
                yield line.rstrip("\n").split("\t")


def key(r):
    return (r[0], int(r[1]), r[3], r[4])


def carried(r):
    gt = r[9].split(":")[0]
    return any(a not in ("0", ".") for a in re.split("[/|]", gt))


def kind(k):
    return "SNP" if len(k[2]) == len(k[3]) else "INDEL"


truth = {key(r) for r in records("truth.norm.vcf.gz") if r[4] != "*"}
calls = {}
for r in records(caller + ".filtered.norm.vcf.gz"):
    if r[4] != "*" and carried(r):
        # An allele written twice (an atomised MNP beside an SNV) passes if either passes.
        k = key(r)
        calls[k] = "PASS" if calls.get(k) == "PASS" else r[6]
# The tranche file counts the records VarCal matched to the resource, with
# whatever genotype: so does the passing share it is compared with.
resource = {key(r) for r in records("resource1.vcf.gz")}
seen = {key(r): r[6] for r in records(caller + ".filtered.vcf.gz")}
lods = {}
for r in records(caller + ".filtered.norm.vcf.gz"):
    lod = re.search(r"(?:^|;)VQSLOD=([^;]+)", r[7])
    if lod and r[4] != "*" and carried(r):
        lods[key(r)] = max(float(lod.group(1)), lods.get(key(r), float("-inf")))

ok = True
print("%s: %d called alleles, %d PASS; Ti/Tv all %.4f, PASS %.4f"
      % (caller, len(calls), sum(v == "PASS" for v in calls.values()), titv_all, titv_pass))
for t in ("SNP", "INDEL"):
    allc = [k for k in calls if kind(k) == t]
    passc = [k for k in allc if calls[k] == "PASS"]
    tr = [k for k in truth if kind(k) == t]
    false_all = sum(k not in truth for k in allc)
    false_pass = sum(k not in truth for k in passc)
    prec_all = 1 - false_all / max(1, len(allc))
    prec_pass = 1 - false_pass / max(1, len(passc))
    rec_all = sum(k in calls for k in tr) / max(1, len(tr))
    rec_pass = sum(calls.get(k) == "PASS" for k in tr) / max(1, len(tr))
    res = [k for k in resource if kind(k) == t and k in seen]
    share = sum(seen[k] == "PASS" for k in res) / max(1, len(res))
    tranche = cut90 = None
    for line in open("%s.%s.tranches" % (caller, t)):
        f = line.strip().split(",")
        if f[0] == "99.00":
            tranche = float(f[10])
        elif f[0] == "90.00":
            cut90 = float(f[5])
    print("  %-5s precision %.4f -> %.4f (false %d of %d -> %d of %d), recall %.4f -> %.4f "
          "(truth %d), resource truth passing %.4f, tranche %.4f"
          % (t, prec_all, prec_pass, false_all, len(allc), false_pass, len(passc), rec_all, rec_pass,
             len(tr), share, tranche if tranche is not None else float("nan")))
    # Not a check: how the ranking fares where the cut is stricter.
    if cut90 is not None:
        kept = [k for k in allc if lods.get(k, float("-inf")) >= cut90]
        print("        at the 90%% tranche (VQSLOD >= %.4f): false %d of %d"
              % (cut90, sum(k not in truth for k in kept), len(kept)))
    # Without a false call there is nothing to remove: the PASS set then only has to stay exact.
    if prec_pass < prec_all or (false_all > 0 and not prec_pass > prec_all):
        print("  FAIL: PASS calls not more precise"); ok = False
    if rec_all - rec_pass > 0.015:
        print("  FAIL: recall falls by more than 1.5 points"); ok = False
    # The file counts calls matched to the resource, this check resource records.
    if tranche is None or abs(share - tranche) > 0.005:
        print("  FAIL: passing share differs from the tranche file"); ok = False
if titv_pass < titv_all:
    print("  FAIL: PASS Ti/Tv below the unfiltered"); ok = False
sys.exit(0 if ok else 1)
