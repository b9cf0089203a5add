"""Scores a donor's calls two ways for scripts/model-quality: the calls a
model keeps (not MLrejected) against the calls above the QUAL cut that keeps
as many true calls.

  model_quality_score.py SCORED.vcf CALLS.vcf TRUTH.vcf [JUDGED.tsv]

SCORED is CALLS as the model rewrote them, record for record: the same
sites and alleles, with ML_PROB, perhaps MLrejected and perhaps a new GT.
TRUTH is the donor's own truth (every ALT of it one she carries or not, by
its GT).

A call is the alternate alleles its genotype carries (all its ALTs when the
genotype names none), and it is true when the truth at its start carries
every one of them, written with any amount of trailing reference bases.
Zygosity is not judged.  The model's calls are judged by the genotypes it
wrote, the QUAL cut's by the caller's own: a model that rewrites a 1/2 call
to 0/1 calls only the first allele, and must not be judged by the second,
which it dropped (nor be credited with a dropped true one).

The QUAL cut takes the calls from the highest QUAL down, a whole group of
equal QUAL at a time, and stops at the first group that brings its true
calls to at least the model's.  It thus ends at a true call (or a tie
group holding one) and never takes the false calls just below it: it is the
most precise cut of at least the model's recall.  The model must be
strictly more precise.

Prints the call and true-call counts, then one line per method (kept calls,
true calls, recall, precision); exits 1 when the model does not beat the
cut.  JUDGED, when given, gets one line per call: POS, REF, ALTs, QUAL,
kept by the model (0/1), true as the model wrote it, true as called.
"""
import sys

import pysam


def change(ref, alt):
    while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    return ref, alt


def carried_alts(record):
    """The ALTs the record's first genotype carries, or all of them when it names none."""
    held = {a for a in record.samples[0].get("GT") or () if a}
    return [a for i, a in enumerate(record.alts or ()) if i + 1 in held] or list(record.alts or ())


def main(scored_path, calls_path, truth_path, judged_path=None):
    carried = set()
    for r in pysam.VariantFile(truth_path):
        held = {a for a in r.samples[0]["GT"] if a}
        carried |= {(r.chrom, r.pos, change(r.ref, a)) for i, a in enumerate(r.alts) if i + 1 in held}

    def is_true(r):
        return all((r.chrom, r.pos, change(r.ref, a)) in carried for a in carried_alts(r))

    calls = []  # (QUAL, true as the model wrote it, true as called, rejected, record)
    scored_file, calls_file = pysam.VariantFile(scored_path), pysam.VariantFile(calls_path)
    for s, c in zip(scored_file, calls_file, strict=True):
        if (s.chrom, s.pos, s.alleles) != (c.chrom, c.pos, c.alleles):
            sys.exit(f"{scored_path} and {calls_path} differ at {s.chrom}:{s.pos}")
        calls.append((c.qual, is_true(s), is_true(c), "MLrejected" in s.filter.keys(), c))
    all_true = sum(c[2] for c in calls)
    kept = [c for c in calls if not c[3]]
    kept_true = sum(c[1] for c in kept)
    by_qual = sorted(calls, key=lambda c: -c[0])
    cut, cut_true = 0, 0
    while cut < len(by_qual) and cut_true < kept_true:
        q = by_qual[cut][0]
        while cut < len(by_qual) and by_qual[cut][0] == q:
            cut_true += by_qual[cut][2]
            cut += 1
    ml_precision = kept_true / max(len(kept), 1)
    qual_precision = cut_true / max(cut, 1)
    print(f"calls {len(calls)} true {all_true}")
    print(f"model   kept {len(kept)} true {kept_true} recall {kept_true / max(all_true, 1):.4f} "
          f"precision {ml_precision:.4f}")
    print(f"QUAL>={by_qual[cut - 1][0] if cut else 0:.2f} kept {cut} true {cut_true} "
          f"recall {cut_true / max(all_true, 1):.4f} precision {qual_precision:.4f}")
    if judged_path:
        with open(judged_path, "w") as out:
            for qual, model_true, caller_true, rejected, r in calls:
                out.write(f"{r.pos}\t{r.ref}\t{','.join(r.alts)}\t{qual:g}\t{int(not rejected)}\t"
                          f"{int(model_true)}\t{int(caller_true)}\n")
    return 0 if ml_precision > qual_precision else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
