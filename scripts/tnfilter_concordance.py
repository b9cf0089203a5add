"""Scores TNfilter's output against the simulated set's planted somatic truth.

  tnfilter_concordance.py SET_DIR REF FILTERED_PAIRED [FILTERED_ALONE]

Calls and truth are normalised with bcftools norm and matched by position
and alleles.  Prints, for the tumour/normal run (and the tumour alone when
given): the unfiltered and PASS counts, precision, and recall of the truth
at a tumour fraction of 10% or more; then a row per filter: the share of the
false calls it fails and of the true calls at 10% or more it fails.  Goals
(tumour/normal): PASS precision at least 0.95, and PASS recall at 10% or
more at most 0.03 below the unfiltered recall.  Exits 1 when one is missed.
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


def main():
    set_dir, ref = sys.argv[1], sys.argv[2]
    truth = {k: float(frac) for k, frac in records(set_dir + "/somatic.vcf.gz", ref, "%INFO/FRAC")}
    p, loss = score("tumour-normal", truth, records(sys.argv[3], ref))
    if len(sys.argv) > 4:
        score("tumour alone", truth, records(sys.argv[4], ref))
    ok = p >= 0.95 and loss <= 0.03
    print("goal PASS precision >= 0.95: %.3f %s" % (p, "yes" if p >= 0.95 else "NO"))
    print("goal recall loss (>=10%%) <= 0.03: %.3f %s" % (loss, "yes" if loss <= 0.03 else "NO"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
