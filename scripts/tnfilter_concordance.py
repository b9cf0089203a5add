"""Scores TNfilter's output against the simulated set's planted somatic truth.

  tnfilter_concordance.py SET_DIR REF FILTERED_PAIRED [FILTERED_ALONE]
      [--artifacts ART_DIR DAMAGED_FILTERED CONTAMINATED_FILTERED]

Calls and truth are normalised with bcftools norm and matched by position
and alleles.  Prints, for the tumour/normal run (and the tumour alone when
given): the unfiltered and PASS counts, precision, and recall of the truth
at a tumour fraction of 10% or more; then a row per filter: the share of the
false calls it fails and of the true calls at 10% or more it fails.  Goals
(tumour/normal): PASS precision at least 0.95, and PASS recall at 10% or
more at most 0.03 below the unfiltered recall.  With --artifacts, the calls
of the artifact set's damaged tumour (all false: no somatic variant there)
and of its tumour with 5% of another person's reads (calls at the other
person's alleles the patient lacks) give the share the orientation and the
contamination filter fail, each to reach 0.9.  Exits 1 when a goal is missed.
"""
import subprocess
import sys


def records(path, ref, last="%FILTER"):
    out = subprocess.run(
        "bcftools norm -m -any -f %s %s 2>/dev/null | bcftools query -f '%%POS\\t%%REF\\t%%ALT\\t%s\\n'"
        % (ref, path, last), shell=True, capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        pos, r, a, value = line.split("\t")
        rows.append(((int(pos), r, a), value))
    return rows


def score(label, truth, calls):
    strong = {k for k, f in truth.items() if f >= 0.1}
    passed = [c for c in calls if c[1] == "PASS"]
    def stats(rows):
        keys = {r[0] for r in rows}
        tp = len(keys & set(truth))
        prec = tp / len(keys) if keys else 0.0
        rec = len(keys & strong) / len(strong) if strong else 0.0
        return len(keys), prec, rec
    n_all, p_all, r_all = stats(calls)
    n_pass, p_pass, r_pass = stats(passed)
    print("%-14s unfiltered %5d calls precision %.3f recall(>=10%%) %.3f | PASS %5d precision %.3f recall %.3f"
          % (label, n_all, p_all, r_all, n_pass, p_pass, r_pass))
    names = sorted({f for c in calls for f in c[1].split(";") if f not in ("PASS", ".")})
    false = [c for c in calls if c[0] not in truth]
    true = [c for c in calls if c[0] in strong]
    print("  %-20s %14s %16s" % ("filter", "fails false", "fails true>=10%"))
    for n in names:
        ff = sum(n in c[1].split(";") for c in false)
        ft = sum(n in c[1].split(";") for c in true)
        print("  %-20s %8d %5.3f %10d %5.3f" % (n, ff, ff / len(false) if false else 0, ft,
                                             ft / len(true) if true else 0))
    return p_pass, r_all - r_pass


def alleles(path):
    out = subprocess.run("bcftools query -f '%%POS\\t%%REF\\t%%ALT\\n' %s" % path, shell=True,
                         capture_output=True, text=True, check=True).stdout
    return {(int(p), r, a) for p, r, a in (l.split("\t") for l in out.splitlines())}


def artifact_share(label, calls, name, keep=None):
    rows = [c for c in calls if keep is None or c[0] in keep]
    failed = sum(name in c[1].split(";") for c in rows)
    share = failed / len(rows) if rows else 0.0
    print("goal %-52s %5d / %5d = %.3f %s" % ("%s calls failed by %s >= 0.9:" % (label, name), failed, len(rows),
                                             share, "yes" if share >= 0.9 else "NO"))
    return share >= 0.9


def main():
    artifacts = None
    if "--artifacts" in sys.argv:
        at = sys.argv.index("--artifacts")
        artifacts = sys.argv[at + 1:at + 4]
        del sys.argv[at:at + 4]
    set_dir, ref = sys.argv[1], sys.argv[2]
    truth = {k: float(frac) for k, frac in records(set_dir + "/somatic.vcf.gz", ref, "%INFO/FRAC")}
    p, loss = score("tumour-normal", truth, records(sys.argv[3], ref))
    if len(sys.argv) > 4:
        score("tumour alone", truth, records(sys.argv[4], ref))
    ok = p >= 0.95 and loss <= 0.03
    print("goal PASS precision >= 0.95: %.3f %s" % (p, "yes" if p >= 0.95 else "NO"))
    print("goal recall loss (>=10%%) <= 0.03: %.3f %s" % (loss, "yes" if loss <= 0.03 else "NO"))
    if artifacts:
        art_dir, damaged, contaminated = artifacts
        ok = artifact_share("damaged tumour", records(damaged, ref), "orientation") and ok
        foreign = alleles(art_dir + "/other.vcf.gz") - alleles(art_dir + "/germline.vcf.gz")
        ok = artifact_share("contaminated tumour", records(contaminated, ref), "contamination", foreign) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
