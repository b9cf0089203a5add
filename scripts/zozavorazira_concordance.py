"""Scores ZOzavorazira's PASS calls and freebayes' calls against the planted
truth of the simulated tumour/normal set (scripts/simulate-somatic); used
by scripts/zozavorazira-concordance.

  zozavorazira_concordance.py SET REF PAIR.vcf.gz FREEBAYES.vcf.gz [--alone ALONE.vcf.gz]
      [--contaminated PLAIN.vcf.gz THINNED.vcf.gz]

Truth and calls are normalised alike (bcftools norm -f REF -m -both) and
matched exactly on position, REF and ALT.  Prints PASS recall per allele
fraction and kind (planted 15 bp pairs apart, as the clustered-events
filter rejects them by design), PASS precision and the germline variants that PASS;
exits 1 when a goal is missed: SNV recall >= 0.95 and indel recall >= 0.90
over the fractions of 10% and above, precision >= 0.95, no germline PASS;
with --alone (tumour only, a panel of the germline sites) the same recall
and every germline site that is called marked panel_of_normals; with
--contaminated (the tumour with 5% of another person's reads, called
without and with --tumor_contamination_frac 0.05) the contaminant's own
PASS sites cut by at least 90% and SNV recall at 20% and above >= 0.95.
"""
import subprocess
import sys
from collections import defaultdict


def records(path, ref, pass_only):
    """Records of PATH normalised by bcftools norm -f REF -m -both, keyed by
    (CHROM, POS, REF, ALT); SV records (an SVTYPE) are left out."""
    out = subprocess.run(f"bcftools norm -f {ref} -m -both {path} 2>/dev/null | bcftools view -H",
                         shell=True, check=True, capture_output=True, text=True).stdout
    keys = {}
    for line in out.splitlines():
        f = line.split("\t")
        if pass_only and f[6] not in ("PASS", "."):
            continue
        if "SVTYPE=" in f[7]:
            continue
        keys[(f[0], int(f[1]), f[3], f[4])] = f
    return keys


class Truth:
    """The planted somatic variants (FRAC, KIND) and the germline ones;
    SOMATIC is one path or a list of them."""

    def __init__(self, ref, somatic, germline):
        self.truth = {}
        for path in [somatic] if isinstance(somatic, str) else somatic:
            self.truth.update(records(path, ref, False))
        self.germline = records(germline, ref, False)
        info = {k: dict(x.split("=") for x in f[7].split(";")) for k, f in self.truth.items()}
        self.frac = {k: float(v["FRAC"]) for k, v in info.items()}
        self.planted_kind = {k: v["KIND"] for k, v in info.items()}
        # Planted pairs (15 bp apart in the older sets, 3-10 bp in version 5)
        # are the clustered-events filter's designed rejections: tabled on
        # their own, outside the goals, which are also printed over every
        # planted site.
        self.kind = {k: "pair" if v["KIND"] in ("cluster", "close_snv", "close_indel")
                     else ("snv" if len(k[2]) == len(k[3]) == 1 else "indel") for k, v in info.items()}

    def score(self, name, calls):
        """Prints recall by kind and fraction, precision and germline calls;
        returns the recall at 10% and above per kind, the precision and the
        number of germline variants among CALLS."""
        bands = defaultdict(lambda: [0, 0])
        for k in self.truth:
            b = bands[(self.kind[k], self.frac[k])]
            b[0] += 1
            b[1] += k in calls
        print(f"{name}: recall by kind and fraction")
        for (kd, fr), (n, found) in sorted(bands.items()):
            print(f"  {kd:5s} {fr:5.2f} {found:4d}/{n:<4d} {found / n:.3f}")
        high = {}
        for kd in ("snv", "indel"):
            n = sum(v[0] for (k2, fr), v in bands.items() if k2 == kd and fr >= 0.1)
            found = sum(v[1] for (k2, fr), v in bands.items() if k2 == kd and fr >= 0.1)
            high[kd] = found / n if n else 1.0
        every = {}
        for kd, test in (("snv", lambda k: len(k[2]) == len(k[3]) == 1), ("indel", lambda k: len(k[2]) != len(k[3]))):
            sites = [k for k in self.truth if test(k) and self.frac[k] >= 0.1]
            every[kd] = sum(k in calls for k in sites) / len(sites) if sites else 1.0
        repeat = [k for k in self.truth if self.planted_kind[k] == "repeat_indel" and self.frac[k] >= 0.1]
        print(f"  recall at >= 10% over every planted site, pairs too: snv {every['snv']:.3f} indel "
              f"{every['indel']:.3f}" + (f"; indels in repeats {sum(k in calls for k in repeat)}/{len(repeat)}"
                                         if repeat else ""))
        true = sum(1 for k in calls if k in self.truth)
        precision = true / len(calls) if calls else 1.0
        germ = sum(1 for k in calls if k in self.germline)
        print(f"  recall at >= 10%: snv {high['snv']:.3f} indel {high['indel']:.3f}; "
              f"precision {precision:.3f} ({true}/{len(calls)}); germline called {germ}")
        return high, precision, germ


def main(argv):
    set_dir, ref, pair, fb = argv[1:5]
    alone = argv[argv.index("--alone") + 1] if "--alone" in argv else None
    contaminated = argv[argv.index("--contaminated") + 1:][:2] if "--contaminated" in argv else None
    planted = Truth(ref, f"{set_dir}/somatic.vcf.gz", f"{set_dir}/germline.vcf.gz")
    truth, germline, frac, kind, score = planted.truth, planted.germline, planted.frac, planted.kind, planted.score
    failed = []

    high, precision, germ = score("ZOzavorazira PASS", records(pair, ref, True))
    if high["snv"] < 0.95 or high["indel"] < 0.90:
        failed.append("paired recall")
    if precision < 0.95:
        failed.append("paired precision")
    if germ:
        failed.append("germline PASS")
    score("freebayes --pooled-continuous", records(fb, ref, False))
    if alone:
        calls = records(alone, ref, False)
        passing = {k: f for k, f in calls.items() if f[6] == "PASS"}
        a_high, a_precision, a_germ = score("ZOzavorazira tumour only PASS", passing)
        unmarked = sum(1 for k, f in calls.items() if k in germline and "panel_of_normals" not in f[6])
        print(f"  germline calls without panel_of_normals: {unmarked}")
        if a_high["snv"] < 0.95 or a_high["indel"] < 0.90:
            failed.append("tumour-only recall")
        if unmarked or a_precision < 0.95:
            failed.append("tumour-only panel marks or precision")
    if contaminated:
        other = records(f"{set_dir}/other.vcf.gz", ref, False)
        foreign = {k for k, f in other.items() if f[9].split(":")[0] not in ("0/0", "0|0", "./.") and k not in germline}
        high = [k for k in truth if kind[k] == "snv" and frac[k] >= 0.2]
        found = []
        for path in contaminated:
            calls = records(path, ref, True)
            found.append(sum(k in calls for k in foreign))
            print(f"{path}: contaminant PASS sites {found[-1]}, SNV recall at >= 20% "
                  f"{sum(k in calls for k in high) / len(high):.3f}")
            recall = sum(k in calls for k in high) / len(high)
        if found[0] and found[1] > 0.1 * found[0]:
            failed.append("contamination cut")
        if recall < 0.95:
            failed.append("recall with the contamination fraction")
    if failed:
        print("goals missed: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv)
