"""Scores a donor's calls two ways for scripts/model-quality: the calls a
model keeps (not MLrejected) against the calls above the QUAL cut that keeps
as many true alleles.

  model_quality_score.py SCORED.vcf CALLS.vcf TRUTH.vcf [JUDGED.tsv]

SCORED is CALLS as the model rewrote them, record for record: the same
sites and alleles, with ML_PROB, perhaps MLrejected and perhaps a new GT.
TRUTH is the donor's own truth (every ALT of it one she carries or not, by
its GT).

The unit is the allele: each alternate allele a call's genotype carries
(all its ALTs when the genotype names none) is one called allele, true when
the truth at its start carries it, written with any amount of trailing
reference bases.  Zygosity is not judged.  Each method is judged by its own
output: the model's calls by the genotypes it wrote, the QUAL cut's by the
caller's own.  A model that rewrites a 1/2 call to 0/1 has called one
allele, not two; dropping a true allele costs it recall, dropping a noise
allele gains it precision, as the caller's call at the same site loses or
gains nothing.  Recall is over the alleles the donor's truth carries, the
same for both.

The QUAL cut takes the calls from the highest QUAL down, a whole group of
equal QUAL at a time, and stops at the first group that brings its true
alleles to at least the model's.  It thus ends at a true allele (or a tie
group holding one) and never takes the false calls just below it: it is the
most precise cut of at least the model's recall.  The model must be
strictly more precise.  A cut that cannot reach the model's recall is
reported and fails the comparison.

Prints the truth's allele count, then one line per method (called alleles,
true alleles, recall, precision); exits 1 when the model does not beat the
cut.  JUDGED, when given, gets one line per call: POS, REF, ALTs, QUAL,
kept by the model (0/1), true/called alleles as the model wrote it, and as
called.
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

    def judge(r):
        """(true alleles, called alleles) of the record's genotype."""
        alts = carried_alts(r)
        return sum((r.chrom, r.pos, change(r.ref, a)) in carried for a in alts), len(alts)

    calls = []  # (QUAL, (true, called) as the model wrote it, (true, called) as called, rejected, record)
    scored_file, calls_file = pysam.VariantFile(scored_path), pysam.VariantFile(calls_path)
    for s, c in zip(scored_file, calls_file, strict=True):
        if (s.chrom, s.pos, s.alleles) != (c.chrom, c.pos, c.alleles):
            sys.exit(f"{scored_path} and {calls_path} differ at {s.chrom}:{s.pos}")
        calls.append((c.qual, judge(s), judge(c), "MLrejected" in s.filter.keys(), c))
    kept = [c for c in calls if not c[3]]
    model_true = sum(c[1][0] for c in kept)
    model_called = sum(c[1][1] for c in kept)
    by_qual = sorted(calls, key=lambda c: -c[0])
    cut, cut_true, cut_called = 0, 0, 0
    while cut < len(by_qual) and cut_true < model_true:
        q = by_qual[cut][0]
        while cut < len(by_qual) and by_qual[cut][0] == q:
            cut_true += by_qual[cut][2][0]
            cut_called += by_qual[cut][2][1]
            cut += 1
    truth = max(len(carried), 1)
    ml_precision = model_true / max(model_called, 1)
    qual_precision = cut_true / max(cut_called, 1)
    print(f"truth alleles {len(carried)}")
    print(f"model   calls {len(kept)} alleles {model_called} true {model_true} recall {model_true / truth:.4f} "
          f"precision {ml_precision:.4f}")
    print(f"QUAL>={by_qual[cut - 1][0] if cut else 0:.2f} calls {cut} alleles {cut_called} true {cut_true} "
          f"recall {cut_true / truth:.4f} precision {qual_precision:.4f}")
    if judged_path:
        with open(judged_path, "w") as out:
            for qual, model, caller, rejected, r in calls:
                out.write(f"{r.pos}\t{r.ref}\t{','.join(r.alts)}\t{qual:g}\t{int(not rejected)}\t"
                          f"{model[0]}/{model[1]}\t{caller[0]}/{caller[1]}\n")
    if cut_true < model_true:
        print(f"no QUAL cut reaches the model's {model_true} true alleles (all calls: {cut_true})")
        return 1
    return 0 if ml_precision > qual_precision else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
