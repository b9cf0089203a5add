"""Scores somatic SNV calls of TNsnv and of two peers against the planted
truth of the simulated set (scripts/simulate-somatic); used by
scripts/somatic-concordance.

  somatic_concordance.py SET TNSNV.vcf.gz BCFTOOLS.vcf.gz FREEBAYES.vcf.gz CONTAMINATED.vcf.gz
      [--stats TNSNV_CALL_STATS] [--contaminated_stats CALL_STATS] [--measured VCF.gz FRACTION]

Prints recall per fraction, precision and F1 (fractions of 10% and more)
for each caller, the planted germline sites TNsnv passes, and the share of
the second person's own alleles that pass on the contaminated tumour; exits
1 when a goal is missed.  With --stats, every planted SNV of 10% and more
that TNsnv does not pass is listed with its kind, its failure reasons (or
"no record") and its tumour counts, beside the reads art_illumina drew
from the tumour copy over it (named after their block's tumour slice), so a
shortfall can be traced to a rule or to the sampling.  With
--contaminated_stats (the call statistics of the contaminated run), the
second person's alleles that pass are listed the same way.  With --measured, a TNsnv run of the clean tumour at the
contamination fraction FRACTION gets a row of its own, not scored against
the goals.
"""
import gzip
import re
import sys

import pysam

set_dir, tnsnv, bcf, fb, contaminated = sys.argv[1:6]
extra = sys.argv[6:]
stats_path = extra[extra.index("--stats") + 1] if "--stats" in extra else None
contaminated_stats = (extra[extra.index("--contaminated_stats") + 1]
                      if "--contaminated_stats" in extra else None)
measured = extra[extra.index("--measured") + 1:extra.index("--measured") + 3] if "--measured" in extra else None


samples = {}


def records(path):
    for line in gzip.open(path, "rt"):
        if line.startswith("#CHROM"):
            samples[path] = line.rstrip("\n").split("\t")[9:]
        if line.startswith("#"):
            continue
        yield line.rstrip("\n").split("\t")


def snvs(path):
    """(pos, alt) of every single-base ALT of the records."""
    for f in records(path):
        for alt in f[4].split(","):
            if len(f[3]) == 1 and len(alt) == 1:
                yield f, int(f[1]), alt


def sample_fields(path, f, name):
    """FORMAT values of the sample of that name (peers order columns their own way)."""
    keys = f[8].split(":")
    return dict(zip(keys, f[9 + samples[path].index(name)].split(":")))


truth, kind = {}, {}
for f in records(set_dir + "/somatic.vcf.gz"):
    info = dict(kv.split("=") for kv in f[7].split(";"))
    if len(f[3]) == 1 and len(f[4]) == 1:
        truth[(int(f[1]), f[4])] = float(info["FRAC"])
    kind[(int(f[1]), f[4])] = info["KIND"]
germline = {int(f[1]) for f in records(set_dir + "/germline.vcf.gz")}

calls = {}
calls["TNsnv"] = {(p, a) for f, p, a in snvs(tnsnv) if f[6] == "PASS"}
# bcftools: tumour not reference, normal 0/0 without an alternate read.
called = set()
for f, p, a in snvs(bcf):
    t, n = sample_fields(bcf, f, "tumor"), sample_fields(bcf, f, "normal")
    if t.get("GT") in ("0/0", "./.") or n.get("GT") != "0/0":
        continue
    if any(int(x) > 0 for x in n.get("AD", "0,0").split(",")[1:] if x != "."):
        continue
    called.add((p, a))
calls["bcftools"] = called
# freebayes: no alternate observation in the normal.
called = set()
for f, p, a in snvs(fb):
    n = sample_fields(fb, f, "normal")
    ao = [x for x in n.get("AO", "0").split(",") if x != "."]
    if sum(int(x) for x in ao) > 0:
        continue
    t = sample_fields(fb, f, "tumor")
    if sum(int(x) for x in t.get("AO", "0").split(",") if x != ".") == 0:
        continue
    called.add((p, a))
calls["freebayes"] = called
if measured:
    calls["TNsnv@%s" % measured[1]] = {(p, a) for f, p, a in snvs(measured[0]) if f[6] == "PASS"}

fractions = sorted(set(truth.values()))
ok = True
print("caller\t" + "\t".join("recall@%g" % x for x in fractions) + "\tprecision\tF1(>=10%)")
f1s = {}
for name, c in calls.items():
    row = []
    for x in fractions:
        sites = [k for k, v in truth.items() if v == x]
        row.append(sum(k in c for k in sites) / len(sites))
    tp = sum(k in truth for k in c)
    precision = tp / len(c) if c else 0.0
    high = [k for k, v in truth.items() if v >= 0.1]
    recall_high = sum(k in c for k in high) / len(high)
    # Precision among calls outside the 5% block's truth: a call there is
    # right or wrong the same way, so the whole set is used.
    f1 = 2 * precision * recall_high / (precision + recall_high) if precision + recall_high else 0.0
    f1s[name] = (recall_high, precision, f1)
    print("%s\t%s\t%.3f\t%.3f" % (name, "\t".join("%.3f" % r for r in row), precision, f1))

recall_high, precision, f1 = f1s["TNsnv"]
germline_pass = sum(p in germline for p, a in calls["TNsnv"])
print("TNsnv: recall at >=10%% %.3f, precision %.3f, F1 %.3f; germline sites passed %d" %
      (recall_high, precision, f1, germline_pass))
if recall_high < 0.95 or precision < 0.95:
    print("GOAL MISSED: recall and precision at 10% and above must reach 0.95")
    ok = False
for peer in ("bcftools", "freebayes"):
    if f1 < f1s[peer][2]:
        print("GOAL MISSED: F1 below %s's" % peer)
        ok = False
if germline_pass:
    print("GOAL MISSED: planted germline variants pass")
    ok = False



def call_stats(path):
    out, header = {}, None
    for line in open(path):
        if line.startswith("##"):
            continue
        f = line.rstrip("\n").split("\t")
        if header is None:
            header = f
            continue
        out[(int(f[1]), f[4])] = dict(zip(header, f))
    return out


def planted_reads(pos):
    """(reads drawn from a tumour slice, all reads) over the 1-based pos of the clean tumour."""
    with pysam.AlignmentFile(set_dir + "/tumor.bam") as bam:
        names = [r.query_name for r in bam.fetch(CONTIG, pos - 1, pos) if not r.flag & 0x904]
    return sum(re.match(r"b\d+t-", n) is not None for n in names), len(names)


CONTIG = next(records(set_dir + "/somatic.vcf.gz"))[0]
if stats_path:
    stats = call_stats(stats_path)
    print("TNsnv misses at >=10% (fraction, position, kind: failure reasons; tumour alt/ref reads; "
          "reads from the tumour copy of all reads):")
    for k in sorted(truth, key=lambda k: (truth[k], k)):
        if truth[k] < 0.1 or k in calls["TNsnv"]:
            continue
        s = stats.get(k)
        why = "no record" if s is None else "%s; %s/%s" % (s["failure_reasons"], s["t_alt_count"], s["t_ref_count"])
        print("  %g\t%d\t%s: %s; %d of %d" % ((truth[k], k[0], kind[k], why) + planted_reads(k[0])))

# The second person's own alleles: ALT alleles the person does not carry.
person = {}
for f in records(set_dir + "/germline.vcf.gz"):
    person[int(f[1])] = f[4]
own = {(int(f[1]), f[4]) for f in records(set_dir + "/other.vcf.gz") if person.get(int(f[1])) != f[4]}
passed = {(p, a) for f, p, a in snvs(contaminated) if f[6] == "PASS"}
share = sum(k in passed for k in own) / len(own)
print("contaminated tumour: %d of the second person's %d own alleles pass (%.2f%%)" %
      (sum(k in passed for k in own), len(own), 100 * share))
if contaminated_stats:
    stats = call_stats(contaminated_stats)
    genotype = {int(f[1]): f[9] for f in records(set_dir + "/other.vcf.gz")}
    for k in sorted(own & passed):
        s = stats[k]
        print("  %d %s (second person %s): tumour alt/ref %s/%s, t_lod_fstar %s, contaminant_lod %s" %
              (k[0], k[1], genotype[k[0]], s["t_alt_count"], s["t_ref_count"], s["t_lod_fstar"],
               s["contaminant_lod"]))
if share > 0.02:
    print("GOAL MISSED: more than 2% of the contaminating alleles pass")
    ok = False
sys.exit(0 if ok else 1)
