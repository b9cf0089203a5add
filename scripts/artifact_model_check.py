#!/usr/bin/python3
"""Scores the artifact-model tables of the simulated set against what was
planted (scripts/make-artifact-set).

  artifact_model_check.py orientation UNDAMAGED.tsv DAMAGED.tsv RATES.tsv
      Undamaged: no artifact prior above 0.01.  Damaged: at every context
      with middle C, its F2R1 C>A prior less the undamaged run's within 20%
      of the planted rate, as is the mirrored F1R2 G>T column of its
      reverse complement's row (the rate realised: the share of the
      context's positions the planter drew; with a few thousand positions a
      context's draw strays from its nominal rate, shown beside); every
      other artifact prior within 0.002 of the undamaged run's.
  artifact_model_check.py contamination PLANTED PILEUP GERMLINE OTHER TABLE...
      Each table's contamination within 0.01 of PLANTED (a fraction).  Shown
      beside: what an exact count at the sites gives, PLANTED times the
      second person's realised ALT dosage over the population frequency at
      the sites where the patient is homozygous reference (PILEUP: the
      tumour's pileup table; GERMLINE, OTHER: the two people's genotypes).
  artifact_model_check.py segments SEG.tsv GERMLINE.vcf.gz POP.vcf.gz LO HI
      A segment boundary within 5 heterozygous population sites of each
      edge of the imbalanced stretch (0-based LO, exclusive HI); fractions
      of segments inside it within 0.03 of 1/3, outside within 0.03 of 1/2.
Prints a table and exits 1 when a goal is missed.
"""
import gzip
import sys

COMP = str.maketrans("ACGT", "TGCA")
STATES = ["f1r2_a", "f1r2_c", "f1r2_g", "f1r2_t", "f2r1_a", "f2r1_c", "f2r1_g", "f2r1_t"]


def rc(s):
    return s.translate(COMP)[::-1]


def priors(path):
    rows = {}
    for line in open(path):
        if line.startswith("#") or line.startswith("context"):
            continue
        f = line.rstrip("\n").split("\t")
        rows[f[0]] = [float(x) for x in f[2:14]]
    return rows


def orientation(undamaged, damaged, rates_path):
    u, d = priors(undamaged), priors(damaged)
    ok = True
    worst = max(max(v[:8]) for v in u.values())
    print("undamaged: largest artifact prior %.6f (goal <= 0.01)" % worst)
    ok &= worst <= 0.01
    planted = set()
    print("context  rate    realised  f2r1_a gain  mirrored f1r2_t gain  off by")
    for line in open(rates_path):
        x, r, share = line.split()
        r, share = float(r), float(share)
        a = d[x][4] - u[x][4]
        b = d[rc(x)][3] - u[rc(x)][3]
        off = max(abs(a - share), abs(b - share)) / share
        print("%s      %.3f   %.5f   %.5f      %.5f               %.1f%% (of the nominal rate: %.1f%%)"
              % (x, r, share, a, b, 100 * off, 100 * max(abs(a - r), abs(b - r)) / r))
        ok &= off <= 0.2
        planted.add((x, 4))
        planted.add((rc(x), 3))
    other = max(abs(d[x][s] - u[x][s]) for x in d for s in range(8) if (x, s) not in planted)
    print("largest change of any other artifact prior: %.6f (goal <= 0.002)" % other)
    ok &= other <= 0.002
    return ok


def dosages(path):
    out = {}
    for line in gzip.open(path, "rt"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        out[int(f[1])] = sum(int(x) for x in f[9].replace("|", "/").split("/") if x in "01")
    return out


def contamination(planted, pileup, germline, other, tables):
    patient, second = dosages(germline), dosages(other)
    num = den = 0.0
    for line in open(pileup):
        if line.startswith("#") or line.startswith("contig"):
            continue
        f = line.split("\t")
        pos, depth, af = int(f[1]), int(f[2]) + int(f[3]) + int(f[4]), float(f[5])
        if patient.get(pos, 0) == 0 and depth > 0:
            num += second.get(pos, 0) / 2 * depth
            den += af * depth
    if den > 0:
        print("  exact count at these sites would give %.4f (the second person carries %.2f times the ALT alleles"
              " its frequencies expect there)" % (planted * num / den, num / den))
    ok = True
    for t in tables:
        rows = [l.rstrip("\n").split("\t") for l in open(t)]
        c, e = float(rows[1][1]), float(rows[1][2])
        good = abs(c - planted) <= 0.01
        print("%-40s planted %.3f  estimate %.4f  error %.4f  %s" % (t, planted, c, e, "ok" if good else "MISSED"))
        ok &= good
    return ok


def segments(seg_path, germline, pop, lo, hi):
    lo, hi = int(lo), int(hi)
    sites = set()
    for line in gzip.open(pop, "rt"):
        if not line.startswith("#"):
            f = line.split("\t")
            sites.add(int(f[1]) - 1)
    het = []
    for line in gzip.open(germline, "rt"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        gt = f[9].replace("|", "/")
        if int(f[1]) - 1 in sites and gt in ("0/1", "1/0"):
            het.append(int(f[1]) - 1)
    het.sort()
    segs = []
    for line in open(seg_path):
        if line.startswith("#") or line.startswith("contig"):
            continue
        f = line.split("\t")
        segs.append((int(f[1]) - 1, int(f[2]), float(f[3])))
    ok = True
    for s in segs:
        inside = s[0] >= lo - 5000 and s[1] <= hi + 5000
        target = 1 / 3 if inside else 0.5
        good = abs(s[2] - target) <= 0.03
        print("segment %d-%d fraction %.4f (goal %.3f +- 0.03) %s" % (s[0] + 1, s[1], s[2], target,
                                                                  "ok" if good else "MISSED"))
        ok &= good
    bounds = [s[0] for s in segs] + [s[1] for s in segs]
    for edge in (lo, hi):
        # Heterozygous sites between the edge and the nearest boundary.
        best = min(sum(1 for h in het if min(b, edge) <= h < max(b, edge)) for b in bounds) if bounds else 10 ** 9
        good = best <= 5
        print("edge %d: nearest boundary %d heterozygous sites away (goal <= 5) %s" % (edge, best,
                                                                                       "ok" if good else "MISSED"))
        ok &= good
    return ok


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "orientation":
        ok = orientation(*sys.argv[2:5])
    elif mode == "contamination":
        ok = contamination(float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:])
    else:
        ok = segments(*sys.argv[2:7])
    sys.exit(0 if ok else 1)
