#!/usr/bin/python3
"""Reference, planted variants and donor haplotypes of the germline sets
(scripts/make-germline-set and scripts/make-cohort-set make the reads and
the alignments).

  make_germline_set.py --seed N --length BASES --out DIR
  make_germline_set.py --seed N --real FASTA --out DIR
  make_germline_set.py --seed N --real FASTA --out DIR (--trio | --cohort N)

writes DIR/ref.fa (one contig), DIR/features.bed (the repeats), DIR/truth.vcf
(the donor's phased variants, normalised, INFO/CTX naming the sequence
context) and DIR/hap1.fa, DIR/hap2.fa (the donor's two haplotypes).  With
--length the contig "sim" is random with repeats pasted in; with --real it is
the one sequence of FASTA (its name kept, upper-cased), whose homopolymers and
tandem repeats are found in it, and whose soft-masked (lower-case) stretches
are listed as "masked".  Every random choice comes from one random.Random
seeded on the command line, so the same arguments write the same files.

With --trio or --cohort the sites are planted the same way, but carried by
several donors: truth.vcf has one column per donor and each donor's
haplotypes are DIR/NAME.hap1.fa and DIR/NAME.hap2.fa (NAME.hap1 and
NAME.hap2 inside).  --cohort N draws N unrelated donors s01, s02, ...; one
SNV site in twenty gets a second ALT.  The carrier haplotypes of a site follow a
spread of frequencies (a quarter singletons, some rare, the rest common up
to fixed), so that the donors share some variants and carry others alone.
Half of the deletions of two or more bases get an SNV inside them on
haplotypes without the deletion.
--trio draws the parents "father" and "mother" from such a population of
20 (leaving out the sites neither carries), and the "child" inherits
one haplotype of each parent, switching between the parent's two haplotypes
at one random crossover.
"""

import argparse
import bisect
import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_fixtures import (BASES, Contig, apply_haplotype,  # noqa: E402
                           context_of, draw_cohort, left_align, mutate,
                           random_dna, read_fasta, right_extent, write_fasta)

CONTIG = "sim"
SAMPLE = "donor"
MAX_INDEL = 30
MULTI_ALT_SHARE = 0.05
POPULATION = 20
SPANNED_SHARE = 0.5


class Plan:
    """How densely variants are planted: SNVs and indels per base, and the
    share of indels that change whole units of a repeat of the given kinds
    (indels in real genomes gather in homopolymers and short tandem repeats,
    where they change whole units).  Without kind weights the repeat is drawn
    from all of them alike; with them, its kind is drawn first, so that a
    rare kind still gets its share.  Two SNVs keep 12 bases apart, an indel
    and its neighbours indel_gap bases."""

    def __init__(self, snv_rate, indel_rate, repeat_share, repeat_kinds, kind_weights=None, indel_gap=12):
        self.snv_rate = snv_rate
        self.indel_rate = indel_rate
        self.repeat_share = repeat_share
        self.repeat_kinds = repeat_kinds
        self.kind_weights = kind_weights
        self.indel_gap = indel_gap


SIMULATED = Plan(1 / 1000, 1 / 8000, 0.4, ("homopolymer", "str"))
# The real stretch carries more indels, most of them in its repeats, so that
# indel recall and precision rest on several hundred cases.  Its compound
# repeats let an indel and a neighbour a few dozen bases away combine into a
# haplotype that fewer or other edits also spell (an insertion and a
# deletion in one repeat tract read as a row of SNVs), which no exact match
# could score: its indels keep 100 bases from every other site.
REAL = Plan(1 / 1500, 1 / 2500, 0.6, ("homopolymer", "str", "tandem"), (0.4, 0.4, 0.2), indel_gap=100)


def make_reference(rng, length):
    """One contig at ~41% GC with repeats pasted in, scaled to its length."""
    c = Contig(rng, CONTIG, length, gc_range=(0.33, 0.49))
    per_mb = length / 1e6
    # Pairs of copies of a dispersed element two percent apart: reads inside
    # them map with lower mapping quality, and their differences look like
    # variants to a read from the other copy.
    for i in range(round(4 * per_mb)):
        element = random_dna(rng, 1500, gc=0.41)
        c.place(element, "dispersed", "ELEM%d" % i)
        c.place(mutate(rng, element, 0.02), "dispersed", "ELEM%d_diverged" % i)
    for _ in range(round(20 * per_mb)):
        unit = random_dna(rng, rng.randint(15, 60))
        copies = rng.randint(3, 8)
        c.place(unit * copies, "tandem", "%dx%d" % (len(unit), copies))
    for _ in range(round(150 * per_mb)):
        base = rng.choice(BASES)
        n = rng.randint(8, 25)
        c.place(base * n, "homopolymer", "%s%d" % (base, n))
    for _ in range(round(200 * per_mb)):
        unit = random_dna(rng, rng.choice((2, 2, 3, 4)), gc=0.5)
        if len(set(unit)) == 1:
            unit = unit[0] + rng.choice([b for b in BASES if b != unit[0]])
        copies = rng.randint(5, 20)
        c.place(unit * copies, "str", "(%s)%d" % (unit, copies))
    for _ in range(round(4 * per_mb)):
        c.place(random_dna(rng, 400, gc=0.08), "lowcomplexity", "AT-rich")
    c.features.sort()
    return c


def indel_size(rng):
    """Mostly short, a tail up to MAX_INDEL."""
    if rng.random() < 0.15:
        return rng.randint(10, MAX_INDEL)
    return min(1 + int(rng.expovariate(0.4)), MAX_INDEL)


def repeat_indel(rng, ref, feature):
    """A change of whole units of a homopolymer or tandem repeat."""
    s, e, kind, label = feature
    if kind == "tandem":
        # Units of up to MAX_INDEL bases: one unit more or less.
        unit_len = int(label.split("x")[0])
        units = 1
    else:
        unit_len = 1 if kind == "homopolymer" else len(label[1:label.index(")")])
        units = rng.randint(1, 3)
    unit = ref[s:s + unit_len]
    if rng.random() < 0.5 and (e - s) > unit_len * (units + 1):
        return s + unit_len, unit * units, ""
    return s + unit_len, "", unit * units


def plain_indel(rng, ref, pos):
    size = indel_size(rng)
    if rng.random() < 0.5:
        return pos, ref[pos:pos + size], ""
    return pos, "", random_dna(rng, size, gc=0.41)


def candidates(rng, ref, features, plan):
    """(0-based position, kind) of the planted events in genome order; kind
    is "snv", "indel" or a repeat feature to change."""
    repeats = [f for f in features if f[2] in plan.repeat_kinds]
    by_kind = {k: [f for f in repeats if f[2] == k] for k in plan.repeat_kinds}
    out = []
    pos = 0
    rate = plan.snv_rate + plan.indel_rate
    while True:
        pos += int(rng.expovariate(rate)) + 1
        if pos >= len(ref) - 500:
            break
        if rng.random() < plan.snv_rate / rate:
            out.append((pos, "snv"))
        elif rng.random() < plan.repeat_share:
            if plan.kind_weights:
                f = rng.choice(by_kind[rng.choices(plan.repeat_kinds, plan.kind_weights)[0]])
            else:
                f = rng.choice(repeats)
            out.append((f[0], f))
        else:
            out.append((pos, "indel"))
    out.sort(key=lambda x: x[0])
    return out


def make_variants(rng, ref, features, plan):
    """Sites (pos1, REF, ALT, ctx, gt) in genome order, each with a single
    normal form: sites keep apart and clear of every indel's shifting range.
    The context is that of the first feature in the list that the site
    touches."""
    sites, last_end, last_indel = [], 0, False
    for pos, kind in candidates(rng, ref, features, plan):
        if pos < 500:
            continue
        if kind == "snv":
            base = ref[pos]
            start, stop = pos, pos + 1
            site = (pos + 1, base, rng.choice([b for b in BASES if b != base]))
        else:
            if kind == "indel":
                ipos, deleted, inserted = plain_indel(rng, ref, pos)
            else:
                ipos, deleted, inserted = repeat_indel(rng, ref, kind)
            ipos, deleted, inserted = left_align(ref, ipos, deleted, inserted)
            stop = right_extent(ref, ipos, deleted, inserted)
            start = ipos - 1
            site = (start + 1, ref[start:ipos + len(deleted)], ref[start] + inserted)
        indel = kind != "snv"
        if start < last_end + (plan.indel_gap if indel or last_indel else 12):
            continue
        r = rng.random()
        gt = (1, 1) if r < 1 / 3 else (0, 1) if r < 2 / 3 else (1, 0)
        sites.append(site + (context_of(features, start, stop), gt))
        last_end, last_indel = stop, indel
    return sites


def write_truth(path, contig, ref, sites, contexts, samples):
    """sites: (pos1, REF, [ALT], ctx, (gt of each sample))."""
    with open(path, "w") as out:
        out.write("##fileformat=VCFv4.2\n")
        out.write('##FILTER=<ID=PASS,Description="All filters passed">\n')
        out.write('##INFO=<ID=CTX,Number=1,Type=String,Description="Sequence context of the site: '
                  '%s">\n' % contexts)
        out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        out.write("##contig=<ID=%s,length=%d>\n" % (contig, len(ref)))
        out.write("##reference=ref.fa\n")
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % "\t".join(samples))
        for pos1, refall, alts, ctx, gts in sites:
            out.write("%s\t%d\t.\t%s\t%s\t.\tPASS\tCTX=%s\tGT\t%s\n"
                      % (contig, pos1, refall, ",".join(alts), ctx, "\t".join("%d|%d" % gt for gt in gts)))


def second_alt(rng, sites, share):
    """A second ALT base at a share of the SNV sites."""
    out = []
    for pos1, refall, alt, ctx, gt in sites:
        alts = [alt]
        if len(refall) == 1 and len(alt) == 1 and rng.random() < share:
            alts.append(rng.choice([b for b in BASES if b not in (refall, alt)]))
        out.append((pos1, refall, alts, ctx, gt))
    return out


def inherited(rng, parent_gts, length):
    """The alleles one parent hands on at each site: haplotype h up to a
    crossover, the other one after it."""
    h, crossover = rng.randrange(2), rng.randrange(length)
    return [gt[h if pos1 <= crossover else 1 - h] for pos1, gt in parent_gts]


def spanned_snvs(rng, sites, share):
    """An SNV inside a share of the deletions of two or more bases, on
    founder haplotypes that do not carry the deletion (each with chance 0.3,
    at least one): another donor's deletion then spans it.  Each haplotype
    still carries one of the two alone, so its normal form stays single."""
    out = []
    for site in sites:
        out.append(site)
        pos1, refall, alts, ctx, gts = site
        if len(alts) != 1 or len(alts[0]) != 1 or len(refall) < 3 or rng.random() >= share:
            continue
        free = [(d, h) for d, gt in enumerate(gts) for h in (0, 1) if gt[h] == 0]
        if not free:
            continue
        carriers = {x for x in free if rng.random() < 0.3} or {rng.choice(free)}
        # 0-based, the deleted bases are pos1 .. pos1 + len(refall) - 2.
        at = rng.randrange(pos1, pos1 + len(refall) - 1)
        base = refall[at - pos1 + 1]
        alt = rng.choice([b for b in BASES if b != base])
        out.append((at + 1, base, [alt], ctx,
                    tuple(tuple(int((d, h) in carriers) for h in (0, 1)) for d in range(len(gts)))))
    return out


def cohort_genotypes(rng, sites, n_founders, trio, length):
    """(pos1, REF, [ALT], ctx, gts) with one phased gt per donor.  The
    founders are the first of a population of POPULATION donors drawn by
    make_fixtures.draw_cohort, so that a trio's parents, too, carry common
    and rare variants; sites and ALTs no founder carries are left out.  A
    trio's child inherits from its parents."""
    drawn = []
    for pos1, refall, alts, ctx, _ in sites:
        gts = draw_cohort(rng, len(alts), max(n_founders, POPULATION))[:n_founders]
        used = sorted({a for gt in gts for a in gt if a})
        if used:
            index = {a: i + 1 for i, a in enumerate(used)}
            index[0] = 0
            drawn.append((pos1, refall, [alts[a - 1] for a in used], ctx,
                          tuple((index[a], index[b]) for a, b in gts)))
    drawn = spanned_snvs(rng, drawn, SPANNED_SHARE)
    if trio:
        from_father = inherited(rng, [(site[0], site[4][0]) for site in drawn], length)
        from_mother = inherited(rng, [(site[0], site[4][1]) for site in drawn], length)
        drawn = [site[:4] + (site[4] + ((f, m),),) for site, f, m in zip(drawn, from_father, from_mother)]
    return drawn


def primitive(unit):
    """Whether unit is no repetition of a shorter string."""
    return (unit + unit).find(unit, 1) == len(unit)


def find_repeats(ref):
    """The homopolymers (8 bases or more), short tandem repeats (units of 2-6
    bases, 3 copies or more, 12 bases or more) and tandem repeats (units of
    7-30 bases, 2 copies or more, 20 bases or more) of a sequence, as
    features (start, end, kind, label) in genome order; where two overlap,
    the longer stays.  Units longer than MAX_INDEL are left out: an indel of
    whole units could not be planted in them."""
    found = []
    for u in range(1, MAX_INDEL + 1):
        kind = "homopolymer" if u == 1 else "str" if u <= 6 else "tandem"
        min_len = 8 if u == 1 else 12 if u <= 6 else 20
        for m in re.finditer(r"([ACGT]{%d})\1+" % u, ref):
            s, e = m.span()
            unit = m.group(1)
            copies = (e - s) // u
            if e - s < min_len or (kind == "str" and copies < 3) or not primitive(unit):
                continue
            label = unit[0] + str(e - s) if u == 1 else "(%s)%d" % (unit, copies) if u <= 6 else "%dx%d" % (u, copies)
            found.append((s, e, kind, label))
    found.sort(key=lambda f: (f[0] - f[1], f[0]))
    starts, kept = [], []
    for f in found:
        i = bisect.bisect_left(starts, f[0])
        if (i < len(kept) and kept[i][0] < f[1]) or (i > 0 and kept[i - 1][1] > f[0]):
            continue
        starts.insert(i, f[0])
        kept.insert(i, f)
    return kept


def masked_stretches(text, min_len=100):
    """Soft-masked (lower-case) stretches of at least min_len bases: the
    interspersed repeats and low-complexity sequence of a masked assembly."""
    return [(m.start(), m.end(), "masked", "lowercase")
            for m in re.finditer(r"[acgtn]{%d,}" % min_len, text)]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seed", type=int, required=True)
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("--length", type=int, help="a random contig of this length")
    source.add_argument("--real", help="a FASTA file holding the one real sequence to plant variants in")
    p.add_argument("--out", required=True)
    donors = p.add_mutually_exclusive_group()
    donors.add_argument("--trio", action="store_true", help="father, mother and child (needs --real)")
    donors.add_argument("--cohort", type=int, help="this many unrelated donors (needs --real)")
    args = p.parse_args()
    rng = random.Random(args.seed)
    if (args.trio or args.cohort) and not args.real:
        sys.exit("make_germline_set.py: --trio and --cohort need --real")
    if args.real:
        records = read_fasta(args.real)
        if len(records) != 1:
            sys.exit("make_germline_set.py: %s holds %d sequences, not one" % (args.real, len(records)))
        contig, text = records[0]
        ref = text.upper()
        if set(ref) - set(BASES):
            sys.exit("make_germline_set.py: %s holds bases other than ACGT" % args.real)
        repeats = find_repeats(ref)
        masked = masked_stretches(text)
        # A site in a repeat that lies in a masked element is named after
        # the repeat.
        sites = make_variants(rng, ref, repeats + masked, REAL)
        features = sorted(repeats + masked)
        contexts = "plain, homopolymer, str, tandem or masked"
    else:
        c = make_reference(rng, args.length)
        contig, ref, features = CONTIG, c.text(), c.features
        sites = make_variants(rng, ref, features, SIMULATED)
        contexts = "plain, homopolymer, str, tandem, dispersed or lowcomplexity"
    if args.trio:
        samples = ["father", "mother", "child"]
        sites = cohort_genotypes(rng, second_alt(rng, sites, MULTI_ALT_SHARE), 2, True, len(ref))
    elif args.cohort:
        samples = ["s%02d" % (i + 1) for i in range(args.cohort)]
        sites = cohort_genotypes(rng, second_alt(rng, sites, MULTI_ALT_SHARE), args.cohort, False, len(ref))
    else:
        samples = [SAMPLE]
        sites = [(pos1, refall, [alt], ctx, (gt,)) for pos1, refall, alt, ctx, gt in sites]
    d = args.out
    write_fasta(os.path.join(d, "ref.fa"), [(contig, ref)])
    with open(os.path.join(d, "features.bed"), "w") as out:
        for s, e, kind, label in features:
            out.write("%s\t%d\t%d\t%s:%s\n" % (contig, s, e, kind, label))
    write_truth(os.path.join(d, "truth.vcf"), contig, ref, sites, contexts, samples)
    for i, sample in enumerate(samples):
        for h in range(2):
            name = "hap%d" % (h + 1) if sample == SAMPLE else "%s.hap%d" % (sample, h + 1)
            write_fasta(os.path.join(d, name + ".fa"), [(name, apply_haplotype(ref, sites, i, h))])


if __name__ == "__main__":
    main()
