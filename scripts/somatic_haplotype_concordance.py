"""Scores ZOzavorazira2's somatic calls and two peers' against the planted
truth of the simulated set (scripts/simulate-somatic); used by
scripts/somatic-haplotype-concordance.

  somatic_haplotype_concordance.py SET REF CALLS.vcf.gz BCFTOOLS.vcf.gz FREEBAYES.vcf.gz [--alone ALONE.vcf.gz]

Truth and calls are normalised alike (bcftools norm -f REF -m -both) and
matched exactly on position, REF and ALT.  Prints recall per allele
fraction and kind (SNV, indel) for the three callers, raw precision per
TLOD band beside the peers' overall precision, the planted germline
variants emitted, and the median tumour AF per fraction; exits 1 when a
goal is missed:
  - over the fractions of 10% and above: SNV recall at least 0.95, indel
    recall at least 0.90; per fraction and kind at least both peers';
  - no planted germline variant emitted;
  - the median AF of the found sites of each fraction within 0.05 of it;
  - with --alone (the tumour alone, the germline variants given as a
    population resource): at most 2% of the germline variants 500 bases or
    more from a somatic one emitted, and somatic recall at 10% and above
    within 0.02 of the paired run's.
"""
import statistics
import subprocess
import sys

set_dir, ref, ours, bcf, fb = sys.argv[1:6]
alone = sys.argv[sys.argv.index("--alone") + 1] if "--alone" in sys.argv else None


def normalised(path):
    """Records split to one ALT each, left-aligned; with the sample names."""
    text = subprocess.run(["bcftools", "norm", "-f", ref, "-m", "-both", path], check=True,
                          capture_output=True, text=True).stdout
    samples, out = [], []
    for line in text.splitlines():
        if line.startswith("#CHROM"):
            samples = line.split("\t")[9:]
        if line.startswith("#"):
            continue
        out.append(line.split("\t"))
    return samples, out


def sample(samples, f, name):
    return dict(zip(f[8].split(":"), f[9 + samples.index(name)].split(":")))


def key(f):
    return (f[0], int(f[1]), f[3], f[4])


def kind(k):
    return "snv" if len(k[2]) == 1 and len(k[3]) == 1 else "indel"


def ints(text):
    return [int(x) for x in text.split(",") if x not in (".", "")]


truth = {}
for f in normalised(set_dir + "/somatic.vcf.gz")[1]:
    info = dict(kv.split("=", 1) for kv in f[7].split(";") if "=" in kv)
    truth[key(f)] = float(info["FRAC"])
germline = {key(f) for f in normalised(set_dir + "/germline.vcf.gz")[1]}

calls, tlod, af = {}, {}, {}
names, records = normalised(ours)
calls["ZOzavorazira2"] = set()
for f in records:
    if f[6] not in ("PASS", "."):
        continue
    k = key(f)
    calls["ZOzavorazira2"].add(k)
    info = dict(kv.split("=", 1) for kv in f[7].split(";") if "=" in kv)
    tlod[k] = float(info["TLOD"].split(",")[0])
    af[k] = float(sample(names, f, "tumor").get("AF", "nan").split(",")[0])
# bcftools: tumour not reference, normal 0/0 without an alternate read.
names, records = normalised(bcf)
calls["bcftools"] = set()
for f in records:
    t, n = sample(names, f, "tumor"), sample(names, f, "normal")
    if t.get("GT") in ("0/0", "./.") or n.get("GT") != "0/0" or sum(ints(n.get("AD", "0"))[1:]) > 0:
        continue
    calls["bcftools"].add(key(f))
# freebayes: alternate reads in the tumour, none in the normal.
names, records = normalised(fb)
calls["freebayes"] = set()
for f in records:
    t, n = sample(names, f, "tumor"), sample(names, f, "normal")
    if sum(ints(n.get("AO", "0"))) > 0 or sum(ints(t.get("AO", "0"))) == 0:
        continue
    calls["freebayes"].add(key(f))

fractions = sorted(set(truth.values()))
ok = True
recall = {}
print("caller\tkind\t" + "\t".join("%g" % x for x in fractions))
for name, c in calls.items():
    for k_ in ("snv", "indel"):
        row = []
        for x in fractions:
            sites = [k for k, v in truth.items() if v == x and kind(k) == k_]
            r = sum(k in c for k in sites) / len(sites) if sites else float("nan")
            recall[(name, k_, x)] = r
            row.append("%.3f" % r)
        print("%s\t%s\t%s" % (name, k_, "\t".join(row)))
for name, c in calls.items():
    tp = sum(k in truth for k in c)
    print("%s: %d calls, precision %.3f" % (name, len(c), tp / len(c) if c else 0.0))
ours_calls = calls["ZOzavorazira2"]
for lo, hi in ((0, 6), (6, 10), (10, 20), (20, 1e9)):
    band = [k for k in ours_calls if lo <= tlod[k] < hi]
    if band:
        print("ZOzavorazira2 TLOD [%g, %g): %d calls, precision %.3f" %
              (lo, hi, len(band), sum(k in truth for k in band) / len(band)))

for k_, goal in (("snv", 0.95), ("indel", 0.90)):
    sites = [k for k, v in truth.items() if v >= 0.1 and kind(k) == k_]
    r = sum(k in ours_calls for k in sites) / len(sites)
    print("ZOzavorazira2 %s recall at 10%% and above: %.3f (%d sites)" % (k_, r, len(sites)))
    if r < goal:
        print("GOAL MISSED: %s recall below %.2f" % (k_, goal))
        ok = False
for x in fractions:
    if x < 0.1:
        continue
    for k_ in ("snv", "indel"):
        r = recall[("ZOzavorazira2", k_, x)]
        for peer in ("bcftools", "freebayes"):
            if r < recall[(peer, k_, x)]:
                print("GOAL MISSED: %s recall at %g below %s's" % (k_, x, peer))
                ok = False
emitted = sorted(k for k in ours_calls if k in germline)
print("planted germline variants emitted: %d" % len(emitted))
if emitted:
    ok = False
    print("GOAL MISSED: germline variants emitted: %s" % emitted[:10])
for x in fractions:
    found = [af[k] for k, v in truth.items() if v == x and k in ours_calls]
    if found:
        m = statistics.median(found)
        print("median AF at %g: %.3f (%d sites)" % (x, m, len(found)))
        if abs(m - x) > 0.05:
            print("GOAL MISSED: median AF at %g is %.3f" % (x, m))
            ok = False
if alone:
    alone_calls = {key(f) for f in normalised(alone)[1] if f[6] in ("PASS", ".")}
    somatic_pos = sorted(k[1] for k in truth)
    far = [k for k in germline if min(abs(k[1] - p) for p in somatic_pos) >= 500]
    share = sum(k in alone_calls for k in far) / len(far)
    print("tumour alone: germline variants far from somatic ones emitted %.4f (%d of %d)" %
          (share, sum(k in alone_calls for k in far), len(far)))
    if share > 0.02:
        print("GOAL MISSED: more than 2% of the far germline variants emitted")
        ok = False
    high = [k for k, v in truth.items() if v >= 0.1]
    paired = sum(k in ours_calls for k in high) / len(high)
    single = sum(k in alone_calls for k in high) / len(high)
    print("somatic recall at 10%% and above: paired %.3f, tumour alone %.3f" % (paired, single))
    if abs(paired - single) > 0.02:
        print("GOAL MISSED: tumour-alone recall more than 0.02 from the paired run's")
        ok = False
sys.exit(0 if ok else 1)
