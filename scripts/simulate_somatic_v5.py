"""Planting for version 5 of the simulated tumour/normal set
(scripts/simulate-somatic); the layout of the files is described there.

Two contigs cut from real sequence: chr20 (1 Mb) and chrX (the next
100 kb; the person is female, so chrX is diploid like chr20).  On both:
population SNV sites with allele frequencies, the person's germline SNVs and
1-20 bp indels (version 4's densities), a second person genotyped at the
population sites, and somatic SNVs and 1-30 bp indels on the person's first
haplotype.  Each somatic site takes one allele fraction from a fixed list;
the tumour is a nest of clones, so the first-haplotype copy read at depth
DEPTH x (f_k - f_k-1) carries every somatic variant of fraction >= f_k, and
a variant of fraction f is on exactly f of the tumour's reads.

Then, for the structural-variant copy of the pair: in the tumour's clones
only, a 5 kb deletion, a 10 kb inversion and a 20 kb stretch of chr20 cut
out and pasted into chrX, each with small somatic variants within 1 kb of
its breakpoints; in both samples, a 3 kb germline deletion on the second
haplotype.

Writes ref.fa, population.vcf, germline.vcf, other.vcf, somatic.vcf,
sv.vcf, somatic_sv.vcf (unsorted within a contig is never written: rows are
sorted) and the sequences art_illumina reads from, with the fold each is
read at in parts.tsv (sample, fasta, fold).
"""
import argparse
import random

parser = argparse.ArgumentParser()
parser.add_argument("--real", required=True, help="FASTA of chr20 then chrX")
parser.add_argument("--seed", type=int, required=True)
parser.add_argument("--out", required=True)
args = parser.parse_args()
rng = random.Random(args.seed)

CONTIGS = []
SEQ = {}
name = None
for line in open(args.real):
    if line.startswith(">"):
        name = line[1:].split()[0]
        CONTIGS.append(name)
        SEQ[name] = []
    else:
        SEQ[name].append(line.strip().upper())
SEQ = {c: "".join(s) for c, s in SEQ.items()}
assert CONTIGS == ["chr20", "chrX"], CONTIGS
LEN = {c: len(SEQ[c]) for c in CONTIGS}
TOTAL = sum(LEN.values())
BASES = "ACGT"
FRACTIONS = [0.05, 0.10, 0.15, 0.20, 0.30, 0.40, 0.50]
TUMOR_DEPTH, NORMAL_DEPTH, OTHER_DEPTH = 80, 40, 4  # other: 5% of the tumour's
SOMATIC_SNVS, SOMATIC_INDELS = 300, 100
CLOSE_PAIRS = 6  # somatic pairs 3-10 bp apart: SNV+SNV, SNV+indel alternately
COMPLEMENT = str.maketrans("ACGT", "TGCA")

taken = {c: set() for c in CONTIGS}


def share(c, total):
    """The part of TOTAL that falls on contig c by its length."""
    if c == CONTIGS[0]:
        return total - sum(share(d, total) for d in CONTIGS[1:])
    return round(total * LEN[c] / TOTAL)


def free(c, pos, span, gap):
    return all(p not in taken[c] for p in range(pos - gap, pos + span + gap))


def take(c, lo, hi):
    taken[c].update(range(lo, hi))


def other_base(b):
    return rng.choice([x for x in BASES if x != b])


# Somatic variants lie at least SPACING bases apart (the close pairs aside):
# drawn freely, 400 variants in 1.1 Mb would put a dozen pairs in one
# assembly region, a mutation density far above a tumour's, and the
# clustered-events filter rejects such pairs by design.
SPACING = 500
somatic_at = {c: [] for c in CONTIGS}


def lonely(c, pos, span):
    return all(q + SPACING <= pos or q >= pos + span + SPACING for q in somatic_at[c])


def pick(c, span=1, gap=40, lo=200, hi=None, somatic=False):
    hi = LEN[c] - 200 if hi is None else hi
    for _ in range(100000):
        p = rng.randint(lo, hi - span - 1)
        if SEQ[c][p] in BASES and free(c, p, span, gap) and (not somatic or lonely(c, p, span)):
            take(c, p, p + span + 1)
            if somatic:
                somatic_at[c].append(p)
            return p
    raise SystemExit("no room for a variant on %s" % c)


def random_indel(c, pos, longest):
    """REF, ALT of a 1-longest bp insertion or deletion anchored at pos."""
    s = SEQ[c]
    n = rng.randint(1, longest)
    if rng.random() < 0.5:
        return s[pos:pos + n + 1], s[pos]
    return s[pos], s[pos] + "".join(rng.choice(BASES) for _ in range(n))


# Structural variants first: their spans are kept free of the small somatic
# variants (which would otherwise vanish or move with them), and the
# germline deletion's span of any germline variant of its haplotype.
events = []  # (contig, start, end, type, fraction, id): 0-based [start, end)
for length, kind, frac, ident in ((5000, "DEL", 0.50, "som_del"), (10000, "INV", 0.40, "som_inv"),
                                  (20000, "MOVE", 0.30, "som_move"), (3000, "GERMLINE_DEL", 0.50, "germ_del")):
    p = pick("chr20", span=length, gap=5000, lo=20000, hi=LEN["chr20"] - 20000)
    events.append(("chr20", p, p + length, kind, frac, ident))
move = next(e for e in events if e[3] == "MOVE")
insert_at = pick("chrX", span=1, gap=5000, lo=20000, hi=LEN["chrX"] - 20000)  # pasted before this base
germline_del = next(e for e in events if e[3] == "GERMLINE_DEL")
for c, lo, hi, kind, frac, ident in events:  # the germline deletion's span, kept free of germline variants
    if kind == "GERMLINE_DEL":
        take(c, lo - 200, hi + 200)

# Population sites, with the person's and the second person's genotypes
# drawn from each site's frequency; the person's private SNVs and indels.
population, germline, other = [], [], []
for c in CONTIGS:
    for _ in range(round(1000 * LEN[c] / 1e6)):
        p = pick(c)
        alt = other_base(SEQ[c][p])
        f = rng.uniform(0.05, 0.95)
        population.append((c, p, SEQ[c][p], alt, f))
        g = (int(rng.random() < f), int(rng.random() < f))
        if sum(g):
            germline.append((c, p, SEQ[c][p], alt, g))
        o = (int(rng.random() < f), int(rng.random() < f))
        other.append((c, p, SEQ[c][p], alt, o))
    for _ in range(round(650 * LEN[c] / 1e6)):
        p = pick(c)
        g = (1, 1) if rng.random() < 0.3 else rng.choice([(0, 1), (1, 0)])
        germline.append((c, p, SEQ[c][p], other_base(SEQ[c][p]), g))
    for _ in range(round(120 * LEN[c] / 1e6)):
        p = pick(c, span=22)
        ref, alt = random_indel(c, p, 20)
        g = (1, 1) if rng.random() < 0.3 else rng.choice([(0, 1), (1, 0)])
        germline.append((c, p, ref, alt, g))

# From here on the structural variants' spans, widened by 1.5 kb, are kept
# free of the set's small somatic variants; the ones planted near their
# breakpoints come last.
zone = {c: set() for c in CONTIGS}  # reserved here, not taken by a variant


def reserve(c, lo, hi):
    zone[c].update(p for p in range(lo, hi) if p not in taken[c])
    take(c, lo, hi)


for c, lo, hi, kind, frac, ident in events:
    reserve(c, lo - 1500, hi + 1500)
reserve("chrX", insert_at - 1500, insert_at + 1500)


def repeats(c):
    """Tandem repeats of the contig: (start, unit, copies) for units of 1
    base repeated at least 8 times and units of 2-6 bases repeated at least
    4 times, leftmost phase, outside the reserved spans."""
    s, found, i = SEQ[c], [], 200
    while i < LEN[c] - 300:
        best = None
        for u in range(1, 7):
            unit = s[i:i + u]
            if "N" in unit or (u > 1 and len(set(unit)) == 1):
                continue
            n = 1
            while s[i + n * u:i + (n + 1) * u] == unit:
                n += 1
            if n >= (8 if u == 1 else 4) and (best is None or n * u > best[2] * len(best[1])):
                best = (i, unit, n)
        if best and s[best[0] - 1:best[0] - 1 + len(best[1])] != best[1]:
            found.append(best)
            i += len(best[1]) * best[2]
        else:
            i += 1
    return found


# Somatic variants, each with its fraction: SNVs and indels cycle through
# the list so that every fraction holds about the same number of each.
somatic = []  # (contig, pos, ref, alt, fraction, kind)
serial = {"snv": 0, "indel": 0}


def fraction(kind):
    f = FRACTIONS[serial[kind] % len(FRACTIONS)]
    serial[kind] += 1
    return f


for c in CONTIGS:
    n_snv, n_indel = share(c, SOMATIC_SNVS), share(c, SOMATIC_INDELS)
    n_pairs = share(c, CLOSE_PAIRS)
    n_repeat = round(n_indel / 3)
    # Close pairs: a SNV and, 3-10 bp to its right, a SNV or an indel of
    # 1-10 bp, at one fraction (one clone).
    for k in range(n_pairs):
        p = pick(c, span=24, somatic=True)
        f = fraction("snv")
        somatic.append((c, p, SEQ[c][p], other_base(SEQ[c][p]), f, "close_snv"))
        q = p + rng.randint(3, 10)
        if k % 2 == 0:
            somatic.append((c, q, SEQ[c][q], other_base(SEQ[c][q]), f, "close_snv"))
            n_snv -= 2
        else:
            ref, alt = random_indel(c, q, 10)
            somatic.append((c, q, ref, alt, f, "close_indel"))
            n_snv -= 1
            n_indel -= 1
    for _ in range(n_snv):
        p = pick(c, somatic=True)
        somatic.append((c, p, SEQ[c][p], other_base(SEQ[c][p]), fraction("snv"), "snv"))
    # Indels in tandem repeats: whole units added or removed at the repeat's
    # left end (homopolymers one base or a few; STRs one unit or more).
    tracts = repeats(c)
    rng.shuffle(tracts)
    for start, unit, copies in tracts:
        if n_repeat == 0:
            break
        if not free(c, start - 1, len(unit) * copies + 1, 40) or not lonely(c, start - 1, len(unit) * copies + 1):
            continue
        somatic_at[c].append(start - 1)
        u = len(unit)
        deletion = rng.random() < 0.5
        most = min(30 // u, 3 if u == 1 else 4, copies - 1 if deletion else 30)
        k = rng.randint(1, most)
        anchor = start - 1
        if deletion:
            ref, alt = SEQ[c][anchor:start + k * u], SEQ[c][anchor]
        else:
            ref, alt = SEQ[c][anchor], SEQ[c][anchor] + unit * k
        take(c, anchor, start + u * copies + 1)
        somatic.append((c, anchor, ref, alt, fraction("indel"), "repeat_indel"))
        n_indel -= 1
        n_repeat -= 1
    for _ in range(n_indel):
        p = pick(c, span=32, somatic=True)
        ref, alt = random_indel(c, p, 30)
        somatic.append((c, p, ref, alt, fraction("indel"), "indel"))

# Near-breakpoint somatic variants of the structural-variant copy: at each
# breakpoint a SNV 100-300 bp and a 1-10 bp indel 812-1000 bp outside the
# event (so 500 bp apart), on the event's clone (its fraction).
breakpoints = []
for c, lo, hi, kind, frac, ident in events:
    if kind != "GERMLINE_DEL":
        breakpoints += [(c, lo, -1, frac, ident), (c, hi, +1, frac, ident)]
breakpoints.append(("chrX", insert_at, -1, move[4], move[5]))
breakpoints.append(("chrX", insert_at, +1, move[4], move[5]))
near_sv = []
for c, at, side, frac, ident in breakpoints:
    for is_indel in (False, True):
        for _ in range(1000):
            d = rng.randint(812, 1000) if is_indel else rng.randint(100, 300)
            p = at - d if side < 0 else at + d
            if (SEQ[c][p] in BASES and all(q not in taken[c] or q in zone[c] for q in range(p - 20, p + 32)) and
                    lonely(c, p, 12)):
                take(c, p, p + 12)
                somatic_at[c].append(p)
                zone[c].difference_update(range(p, p + 12))
                break
        else:
            raise SystemExit("no room near a breakpoint")
        ref, alt = random_indel(c, p, 10) if is_indel else (SEQ[c][p], other_base(SEQ[c][p]))
        near_sv.append((c, p, ref, alt, frac, ident))


def apply(c, variants, lo, hi):
    """The sequence of contig c's [lo, hi) with the variants (contig, pos,
    ref, alt) that lie wholly inside it."""
    out, cur = [], lo
    for vc, p, ref, alt in sorted(variants):
        if vc != c or p < lo or p + len(ref) > hi:
            continue
        out.append(SEQ[c][cur:p])
        out.append(alt)
        cur = p + len(ref)
    out.append(SEQ[c][cur:hi])
    return "".join(out)


def haplotype(variants, active):
    """{contig: sequence} of a haplotype with the small variants and the
    structural events of the list active applied."""
    chr20, cur = [], 0
    for c, lo, hi, kind, frac, ident in sorted(active):
        chr20.append(apply("chr20", variants, cur, lo))
        if kind == "INV":
            chr20.append(apply("chr20", variants, lo, hi)[::-1].translate(COMPLEMENT))
        cur = hi  # DEL, GERMLINE_DEL and MOVE leave the stretch out
    chr20.append(apply("chr20", variants, cur, LEN["chr20"]))
    chrx = apply("chrX", variants, 0, LEN["chrX"])
    if move in active:
        chrx = (apply("chrX", variants, 0, insert_at) + apply("chr20", variants, move[1], move[2]) +
                apply("chrX", variants, insert_at, LEN["chrX"]))
    return {"chr20": "".join(chr20), "chrX": chrx}


def fasta(path, prefix, seqs):
    """One record per contig, named PREFIX_CONTIG (read names follow them),
    or CONTIG without a prefix."""
    with open("%s/%s" % (args.out, path), "w") as f:
        for c in CONTIGS:
            f.write(">%s\n" % ("%s_%s" % (prefix, c) if prefix else c))
            s = seqs[c]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


hap = [[(c, p, r, a) for c, p, r, a, g in germline if g[h]] for h in (0, 1)]
oth = [[(c, p, r, a) for c, p, r, a, g in other if g[h]] for h in (0, 1)]
parts = []


def part(sample, prefix, seqs, fold):
    if fold > 0:
        fasta(prefix + ".fa", prefix, seqs)
        parts.append((sample, prefix + ".fa", fold))


fasta("ref.fa", None, SEQ)
part("normal", "n1", haplotype(hap[0], []), NORMAL_DEPTH / 2)
part("normal", "n2", haplotype(hap[1], []), NORMAL_DEPTH / 2)
part("tumor", "t2", haplotype(hap[1], []), TUMOR_DEPTH / 2)
part("other", "o1", haplotype(oth[0], []), OTHER_DEPTH / 2)
part("other", "o2", haplotype(oth[1], []), OTHER_DEPTH / 2)
part("normal_sv", "m2", haplotype(hap[1], [germline_del]), NORMAL_DEPTH / 2)
part("tumor_sv", "s2", haplotype(hap[1], [germline_del]), TUMOR_DEPTH / 2)
previous = 0.0
for k, f in enumerate(FRACTIONS):
    fold = TUMOR_DEPTH * (f - previous)
    previous = f
    som = [(c, p, r, a) for c, p, r, a, ff, _ in somatic if ff >= f]
    part("tumor", "t1c%d" % k, haplotype(hap[0] + som, []), fold)
    near = [(c, p, r, a) for c, p, r, a, ff, _ in near_sv if ff >= f]
    active = [e for e in events if e[3] != "GERMLINE_DEL" and e[4] >= f]
    part("tumor_sv", "s1c%d" % k, haplotype(hap[0] + som + near, active), fold)
with open("%s/parts.tsv" % args.out, "w") as f:
    for sample, path, fold in parts:
        f.write("%s\t%s\t%g\n" % (sample, path, fold))
# The normal of the structural-variant copy reads the first haplotype from
# the same n1.fa: listed apart so that it is simulated with its own seed.
with open("%s/parts.tsv" % args.out, "a") as f:
    f.write("normal_sv\tn1.fa\t%g\n" % (NORMAL_DEPTH / 2))


def vcf(path, infos, formats, samples, rows, extra=()):
    order = {c: i for i, c in enumerate(CONTIGS)}
    with open("%s/%s" % (args.out, path), "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in CONTIGS:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, LEN[c]))
        for line in extra:
            f.write(line + "\n")
        for i in infos:
            f.write("##INFO=<%s>\n" % i)
        for i in formats:
            f.write("##FORMAT=<%s>\n" % i)
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" +
                ("\tFORMAT\t" + "\t".join(samples) if samples else "") + "\n")
        for c, p, line in sorted(rows, key=lambda r: (order[r[0]], r[1], r[2])):
            f.write(line + "\n")


GT = ["ID=GT,Number=1,Type=String,Description=\"Genotype\""]
FRAC = "ID=FRAC,Number=1,Type=Float,Description=\"Fraction of the tumour's reads carrying the allele\""
vcf("population.vcf", ["ID=POP,Number=1,Type=String,Description=\"Allele frequencies\""], [], [],
    [(c, p, "%s\t%d\t.\t%s\t%s\t.\t.\tPOP={%s=%.4f,%s=%.4f}" % (c, p + 1, r, a, r, 1 - f, a, f))
     for c, p, r, a, f in population])
vcf("germline.vcf", [], GT, ["person"],
    [(c, p, "%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%d|%d" % (c, p + 1, r, a, g[0], g[1])) for c, p, r, a, g in germline])
vcf("other.vcf", [], GT, ["other"],
    [(c, p, "%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%d|%d" % (c, p + 1, r, a, g[0], g[1]))
     for c, p, r, a, g in other if sum(g)])
vcf("somatic.vcf",
    [FRAC, "ID=KIND,Number=1,Type=String,Description=\"snv, indel, repeat_indel (whole units of a tandem repeat), "
     "close_snv or close_indel (a pair 3-10 bp apart)\""], [], [],
    [(c, p, "%s\t%d\t.\t%s\t%s\t.\t.\tFRAC=%g;KIND=%s" % (c, p + 1, r, a, f, kind))
     for c, p, r, a, f, kind in somatic])
vcf("somatic_sv.vcf",
    [FRAC, "ID=KIND,Number=1,Type=String,Description=\"near_sv: within 1 kb of a breakpoint of the event SV\"",
     "ID=SV,Number=1,Type=String,Description=\"ID of the structural variant in sv.vcf\""], [], [],
    [(c, p, "%s\t%d\t.\t%s\t%s\t.\t.\tFRAC=%g;KIND=near_sv;SV=%s" % (c, p + 1, r, a, f, ident))
     for c, p, r, a, f, ident in near_sv])


def base(c, pos1):
    return SEQ[c][pos1 - 1]


rows = []
for c, lo, hi, kind, frac, ident in events:
    if kind in ("DEL", "GERMLINE_DEL", "INV"):
        t = "INV" if kind == "INV" else "DEL"
        svlen = hi - lo if t == "INV" else lo - hi
        who = "germline" if kind == "GERMLINE_DEL" else "somatic"
        rows.append((c, lo, "%s\t%d\t%s\t%s\t<%s>\t.\tPASS\tSVTYPE=%s;END=%d;SVLEN=%d;KIND=%s;FRAC=%g"
                     % (c, lo, ident, base(c, lo), t, t, hi, svlen, who, frac)))
# The cut-and-paste as three junctions, each a pair of breakend records:
# chrX:X (the base before the paste) then chr20:C..D, then chrX:X+1; and on
# chr20, C-1 joined to D+1.
C, D, X = move[1] + 1, move[2], insert_at
bnd = [("chrX", X, "a1", "a2", "%s[chr20:%d[" % (base("chrX", X), C)),
       ("chr20", C, "a2", "a1", "]chrX:%d]%s" % (X, base("chr20", C))),
       ("chr20", D, "b1", "b2", "%s[chrX:%d[" % (base("chr20", D), X + 1)),
       ("chrX", X + 1, "b2", "b1", "]chr20:%d]%s" % (D, base("chrX", X + 1))),
       ("chr20", C - 1, "c1", "c2", "%s[chr20:%d[" % (base("chr20", C - 1), D + 1)),
       ("chr20", D + 1, "c2", "c1", "]chr20:%d]%s" % (C - 1, base("chr20", D + 1)))]
for c, p, me, mate, alt in bnd:
    rows.append((c, p, "%s\t%d\tsom_move_%s\t%s\t%s\t.\tPASS\tSVTYPE=BND;MATEID=som_move_%s;EVENT=som_move;"
                 "KIND=somatic;FRAC=%g" % (c, p, me, base(c, p), alt, mate, move[4])))
vcf("sv.vcf",
    ["ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\"",
     "ID=END,Number=1,Type=Integer,Description=\"Last base of the variant\"",
     "ID=SVLEN,Number=1,Type=Integer,Description=\"Length: negative for deletions\"",
     "ID=MATEID,Number=1,Type=String,Description=\"ID of the mate breakend\"",
     "ID=EVENT,Number=1,Type=String,Description=\"Event the breakend belongs to\"",
     "ID=KIND,Number=1,Type=String,Description=\"somatic (tumour only) or germline (both samples)\"",
     "ID=FRAC,Number=1,Type=Float,Description=\"Fraction of the sample's reads carrying the variant\""], [], [],
    rows, extra=["##ALT=<ID=DEL,Description=\"Deletion\">", "##ALT=<ID=INV,Description=\"Inversion\">"])
