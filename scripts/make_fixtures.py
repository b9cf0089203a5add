#!/usr/bin/python3
"""Helpers for scripts/make-fixtures: synthetic reference, truth variants,
donor haplotypes, read shuffling and damaged BAM files.

Every random choice comes from a random.Random seeded on the command line, so
re-running with the same arguments writes byte-identical files.
"""

import argparse
import gzip
import random
import struct
import sys
import zlib

LINE_WIDTH = 60
BASES = "ACGT"


# ---------------------------------------------------------------- FASTA I/O

def write_fasta(path, records):
    with open(path, "w") as out:
        for name, seq in records:
            out.write(">%s\n" % name)
            for i in range(0, len(seq), LINE_WIDTH):
                out.write(seq[i:i + LINE_WIDTH] + "\n")


def read_fasta(path):
    records = []
    name, parts = None, []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                if name is not None:
                    records.append((name, "".join(parts)))
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
    if name is not None:
        records.append((name, "".join(parts)))
    return records


# ------------------------------------------------------------ the reference

def random_dna(rng, n, gc=0.41):
    at = (1.0 - gc) / 2.0
    weights = [at, gc / 2.0, gc / 2.0, at]
    return "".join(rng.choices(BASES, weights=weights, k=n))


def mutate(rng, seq, rate):
    out = list(seq)
    for i in range(len(out)):
        if rng.random() < rate:
            out[i] = rng.choice([b for b in BASES if b != out[i]])
    return "".join(out)


def revcomp(seq):
    return seq[::-1].translate(str.maketrans("ACGTN", "TGCAN"))


class Contig:
    """A background sequence with non-overlapping features pasted on top."""

    def __init__(self, rng, name, length, gc_range=(0.35, 0.55)):
        self.rng = rng
        self.name = name
        # Background GC content drifts along the contig, as it does in real
        # genomes, so coverage and error models see more than one composition.
        pieces = []
        while sum(len(p) for p in pieces) < length:
            pieces.append(random_dna(rng, rng.randint(2000, 8000),
                                     gc=rng.uniform(*gc_range)))
        self.seq = list("".join(pieces)[:length])
        self.features = []  # (start, end, kind, label), 0-based half-open

    def free(self, start, end, margin=200):
        if start < 500 or end > len(self.seq) - 500:
            return False
        return all(end + margin <= s or start >= e + margin
                   for s, e, _, _ in self.features)

    def place(self, seq, kind, label, start=None):
        for _ in range(1000):
            pos = start if start is not None else \
                self.rng.randint(0, len(self.seq) - len(seq))
            if self.free(pos, pos + len(seq)):
                self.seq[pos:pos + len(seq)] = list(seq)
                self.features.append((pos, pos + len(seq), kind, label))
                return pos
            if start is not None:
                break
        raise SystemExit("no room for %s on %s" % (label, self.name))

    def text(self):
        return "".join(self.seq)


def make_reference(seed):
    rng = random.Random(seed)
    contigs = [Contig(rng, "chr1", 150000), Contig(rng, "chr2", 100000),
               Contig(rng, "chrM", 16569)]
    chr1, chr2, chrM = contigs

    # A dispersed element: identical copies make reads inside them
    # unplaceable (MAPQ 0); the diverged copy still maps uniquely.
    element = random_dna(rng, 900)
    for c, strand in ((chr1, "+"), (chr1, "-"), (chr1, "+"), (chr2, "-"),
                      (chr2, "+")):
        copy = element if strand == "+" else revcomp(element)
        c.place(copy, "dispersed", "ELEM%s" % strand)
    chr2.place(mutate(rng, element, 0.03), "dispersed", "ELEM_diverged")

    # Runs of N: an assembly gap in chr1, a short one in chr2.
    chr1.place("N" * 300, "gap", "N300")
    chr2.place("N" * 40, "gap", "N40")

    for c, scale in ((chr1, 3), (chr2, 2), (chrM, 1)):
        # Tandem repeats of a longer unit.
        for _ in range(2 * scale):
            unit = random_dna(rng, rng.randint(15, 60))
            copies = rng.randint(4, 12)
            c.place(unit * copies, "tandem", "%dx%d" % (len(unit), copies))
        # Homopolymers.
        for _ in range(8 * scale):
            base = rng.choice(BASES)
            n = rng.randint(8, 25)
            c.place(base * n, "homopolymer", "%s%d" % (base, n))
        # Short tandem repeats (units of 2-4 bases).
        for _ in range(10 * scale):
            unit = random_dna(rng, rng.choice((2, 2, 3, 4)), gc=0.5)
            if len(set(unit)) == 1:
                unit = unit[0] + rng.choice([b for b in BASES if b != unit[0]])
            copies = rng.randint(6, 25)
            c.place(unit * copies, "str", "(%s)%d" % (unit, copies))
        # Low-complexity stretches: AT-rich and purine-rich.
        c.place(random_dna(rng, 400, gc=0.08), "lowcomplexity", "AT-rich")
        if c is not chrM:
            c.place("".join(rng.choices("AG", k=300)), "lowcomplexity",
                    "purine-rich")

    for c in contigs:
        c.features.sort()
    return contigs


def cmd_reference(args):
    contigs = make_reference(args.seed)
    write_fasta(args.fasta, [(c.name, c.text()) for c in contigs])
    with open(args.bed, "w") as out:
        for c in contigs:
            for s, e, kind, label in c.features:
                out.write("%s\t%d\t%d\t%s:%s\n" % (c.name, s, e, kind, label))


# ------------------------------------------------------------ truth variants

def context_of(features, start, end):
    for s, e, kind, _ in features:
        if start < e and end > s:
            return kind
    return "plain"


def read_bed(path):
    features = {}
    with open(path) as f:
        for line in f:
            chrom, s, e, name = line.rstrip("\n").split("\t")
            kind, label = name.split(":", 1)
            features.setdefault(chrom, []).append((int(s), int(e), kind, label))
    return features


def left_align(ref, pos, deleted, inserted):
    """Shift an indel (at 0-based pos, before ref[pos]) as far left as it goes.

    Exactly one of deleted/inserted is non-empty. Returns (pos, deleted,
    inserted) with the leftmost equivalent placement.
    """
    while pos > 1:
        prev = ref[pos - 1]
        if deleted and prev == deleted[-1]:
            deleted = prev + deleted[:-1]
        elif inserted and prev == inserted[-1]:
            inserted = prev + inserted[:-1]
        else:
            break
        pos -= 1
    return pos, deleted, inserted


def right_extent(ref, pos, deleted, inserted):
    """End (exclusive) of the stretch an indel could be shifted through."""
    seq = deleted or inserted
    end = pos + len(deleted)
    i = 0
    while end < len(ref) and ref[end] == seq[i % len(seq)]:
        end += 1
        i += 1
    return end


def random_indel(rng, ref, pos, features):
    """An insertion or deletion near pos; in repeats, a change of whole units."""
    for s, e, kind, label in features:
        if s <= pos < e and kind in ("str", "homopolymer"):
            unit_len = 1 if kind == "homopolymer" else \
                len(label[1:label.index(")")])
            unit = ref[s:s + unit_len]
            units = rng.choice((1, 1, 1, 2))
            if rng.random() < 0.5:
                return s + unit_len, unit * units, ""
            return s + unit_len, "", unit * units
    size = min(1 + int(rng.expovariate(0.35)), 15)
    if rng.random() < 0.5:
        return pos, ref[pos:pos + size], ""
    return pos, "", random_dna(rng, size, gc=0.45)


def draw_gt(rng, n_alt, haploid_like):
    if haploid_like:
        return (1, 1)
    if n_alt == 2:
        return (1, 2)
    r = rng.random()
    if r < 0.3:
        return (1, 1)
    return (0, 1) if r < 0.65 else (1, 0)


def draw_second_sample(rng, gt1, n_alt):
    """A related genotype: often shared, sometimes absent or different."""
    r = rng.random()
    if r < 0.35:
        return gt1
    if r < 0.7:
        return (0, 0)
    alts = [a for a in range(1, n_alt + 1)]
    return (0, rng.choice(alts)) if rng.random() < 0.6 else \
        (rng.choice(alts),) * 2


def variant_sites(rng, ref, features, spacing, multi_alt, window=None):
    """Sites in genome order: (start, end_of_ambiguity, pos1, REF, [ALT], ctx).

    window (0-based, half-open) limits the sites to a stretch of the contig;
    sites keep 200 bases from its ends, as from the contig's ends.
    """
    lo, hi = window or (0, len(ref))
    if window:
        features = [f for f in features if lo <= f[0] and f[1] <= hi]
    candidates = []
    # Every STR and homopolymer gets a chance of a unit change: these are the
    # sites where callers most often misplace indels.
    for s, e, kind, _ in features:
        if kind in ("str", "homopolymer") and rng.random() < 0.5:
            candidates.append((rng.randint(s, e - 1), "indel"))
    pos = lo
    while True:
        pos += int(rng.expovariate(1.0 / spacing)) + 1
        if pos >= hi - 200:
            break
        r = rng.random()
        candidates.append((pos, "snp" if r < 0.78 else
                           "multi" if r < 0.81 else "indel"))
    candidates.sort()

    sites, last_end = [], 0
    for pos, kind in candidates:
        if pos < lo + 200 or pos > hi - 200:
            continue
        if kind in ("snp", "multi"):
            base = ref[pos]
            if base == "N":
                continue
            others = [b for b in BASES if b != base]
            rng.shuffle(others)
            n_alt = 2 if kind == "multi" and multi_alt else 1
            start, stop, anchor = pos, pos + 1, pos
            site = (pos + 1, base, others[:n_alt])
        else:
            ipos, deleted, inserted = random_indel(rng, ref, pos, features)
            ipos, deleted, inserted = left_align(ref, ipos, deleted, inserted)
            stop = right_extent(ref, ipos, deleted, inserted)
            anchor = ipos - 1
            start = anchor
            refall = ref[anchor:ipos + len(deleted)]
            altall = ref[anchor] + inserted
            if "N" in refall or "N" in altall or "N" in ref[start:stop + 1]:
                continue
            site = (anchor + 1, refall, [altall])
        # Keep sites apart, and keep every indel's whole shifting range clear
        # of other sites, so each haplotype has exactly one normal form.
        if start < last_end + 12 or "N" in ref[max(0, start - 5):stop + 5]:
            continue
        ctx = context_of(features, start, stop)
        sites.append((start, stop) + site + (ctx,))
        last_end = stop
    return sites


def make_variants(rng, name, ref, features):
    """Sites of the two donors: (pos1, REF, [ALT], ctx, (gt1, gt2))."""
    chrM_like = name == "chrM"
    spacing = 2500 if chrM_like else 700
    sites = variant_sites(rng, ref, features, spacing, not chrM_like)
    out = []
    for start, stop, pos1, refall, alts, ctx in sites:
        gt1 = draw_gt(rng, len(alts), chrM_like)
        if chrM_like:
            gt2 = gt1 if rng.random() < 0.5 else (0, 0)
        else:
            gt2 = draw_second_sample(rng, gt1, len(alts))
        out.append((pos1, refall, alts, ctx, (gt1, gt2)))
    return out


def apply_haplotype(ref, variants, sample, hap):
    pieces, cursor = [], 0
    for pos1, refall, alts, _, gts in variants:
        allele = gts[sample][hap]
        if allele == 0:
            continue
        start = pos1 - 1
        pieces.append(ref[cursor:start])
        pieces.append(alts[allele - 1])
        cursor = start + len(refall)
    pieces.append(ref[cursor:])
    return "".join(pieces)


def hap_coordinate(variants, sample, hap, ref_pos):
    """Where 0-based ref_pos (not inside a variant) lands on a haplotype."""
    shift = 0
    for pos1, refall, alts, _, gts in variants:
        if pos1 - 1 + len(refall) > ref_pos:
            break
        allele = gts[sample][hap]
        if allele:
            shift += len(alts[allele - 1]) - len(refall)
    return ref_pos + shift


def parse_region(text):
    chrom, span = text.rsplit(":", 1)
    start, end = span.replace(",", "").split("-")
    return chrom, int(start) - 1, int(end)


def write_truth(path, ref, all_sites, samples):
    with open(path, "w") as out:
        out.write("##fileformat=VCFv4.2\n")
        out.write('##FILTER=<ID=PASS,Description="All filters passed">\n')
        out.write('##INFO=<ID=CTX,Number=1,Type=String,Description='
                  '"Sequence context of the site: plain, homopolymer, str, '
                  'tandem, dispersed or lowcomplexity">\n')
        out.write('##FORMAT=<ID=GT,Number=1,Type=String,'
                  'Description="Genotype">\n')
        for name, seq in ref:
            out.write("##contig=<ID=%s,length=%d>\n" % (name, len(seq)))
        out.write("##reference=ref.fa\n")
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t"
                  + "\t".join(samples) + "\n")
        for name, sites in all_sites:
            for pos1, refall, alts, ctx, gts in sites:
                out.write("%s\t%d\t.\t%s\t%s\t.\tPASS\tCTX=%s\tGT\t%s\n" % (
                    name, pos1, refall, ",".join(alts), ctx,
                    "\t".join("%d|%d" % gt for gt in gts)))


def read_truth(path):
    """Sites of a truth VCF written by write_truth, by contig."""
    by_contig = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            col = line.rstrip("\n").split("\t")
            gts = tuple(tuple(int(a) for a in g.split("|")) for g in col[9:])
            by_contig.setdefault(col[0], []).append(
                (int(col[1]), col[3], col[4].split(","),
                 col[7][len("CTX="):], gts))
    return by_contig


def write_haplotypes(ref, all_sites, sample, path_of, regions):
    """Both haplotypes of one donor as whole genomes, and cut to regions.

    path_of(hap) names the whole-genome FASTA of haplotype hap (0 or 1); the
    regions (chr:start-end), when given, are cut from the haplotype at the
    places matching the reference coordinates and written beside it as
    <name>.targets.fa.
    """
    for hap in (0, 1):
        path = path_of(hap)
        haps = [(name, apply_haplotype(seq, sites, sample, hap))
                for (name, seq), (_, sites) in zip(ref, all_sites)]
        write_fasta(path, haps)
        if not regions:
            continue
        sites_of, hap_of = dict(all_sites), dict(haps)
        records = []
        for region in regions.split(","):
            chrom, start, end = parse_region(region)
            hs = hap_coordinate(sites_of[chrom], sample, hap, start)
            he = hap_coordinate(sites_of[chrom], sample, hap, end)
            records.append((chrom, hap_of[chrom][hs:he]))
        write_fasta(path[:-3] + ".targets.fa", records)


def cmd_variants(args):
    rng = random.Random(args.seed)
    ref = read_fasta(args.fasta)
    features = read_bed(args.bed)
    all_sites = [(name, make_variants(rng, name, seq, features.get(name, [])))
                 for name, seq in ref]
    write_truth(args.vcf, ref, all_sites, ["sample1", "sample2"])
    for sample in (0, 1):
        write_haplotypes(ref, all_sites, sample,
                         lambda hap: "%s.s%d.h%d.fa" % (args.hap_prefix,
                                                        sample + 1, hap + 1),
                         args.targets)


def cmd_third_sample(args):
    """A third donor at the sites of the first two, related like the second:
    often sharing the first donor's genotype, often carrying nothing."""
    rng = random.Random(args.seed)
    ref = read_fasta(args.fasta)
    truth = read_truth(args.truth)
    all_sites = []
    for name, _ in ref:
        sites = []
        for pos1, refall, alts, ctx, gts in truth.get(name, []):
            gt1 = gts[0]
            if name == "chrM":
                gt3 = gt1 if rng.random() < 0.5 else (0, 0)
            else:
                gt3 = draw_second_sample(rng, gt1, len(alts))
            sites.append((pos1, refall, alts, ctx, gts + (gt3,)))
        all_sites.append((name, sites))
    write_truth(args.vcf, ref, all_sites, ["sample1", "sample2", "sample3"])
    write_haplotypes(ref, all_sites, 2,
                     lambda hap: "%s.s3.h%d.fa" % (args.hap_prefix, hap + 1),
                     args.targets)


def draw_cohort(rng, n_alt, n_samples):
    """Phased genotypes of a cohort at one site.

    Carrier counts spread over the frequency range: a quarter of the sites
    are singletons, some are rare (2-3 carrier haplotypes), the rest common
    up to fixed. At a two-ALT site both ALTs are carried.
    """
    n_haps = 2 * n_samples
    r = rng.random()
    if r < 0.25:
        k = 1
    elif r < 0.4:
        k = rng.randint(2, 3)
    else:
        k = rng.randint(4, n_haps)
    if n_alt == 2:
        k = max(k, 2)
    carriers = rng.sample(range(n_haps), k)
    alleles = [0] * n_haps
    for i, h in enumerate(carriers):
        alleles[h] = 1 if n_alt == 1 or i == 0 else \
            2 if i == 1 else rng.choice((1, 2))
    return tuple((alleles[2 * s], alleles[2 * s + 1])
                 for s in range(n_samples))


def cmd_cohort(args):
    """Planted variants of a cohort on one stretch of a contig, its truth
    VCF, and each donor's haplotypes, whole and cut to the stretch."""
    rng = random.Random(args.seed)
    ref = read_fasta(args.fasta)
    features = read_bed(args.bed)
    chrom, start, end = parse_region(args.region)
    samples = ["%s%02d" % (args.sample_prefix, i + 1)
               for i in range(args.samples)]
    all_sites = []
    for name, seq in ref:
        sites = []
        if name == chrom:
            for _, _, pos1, refall, alts, ctx in variant_sites(
                    rng, seq, features.get(name, []), args.spacing, True,
                    (start, end)):
                sites.append((pos1, refall, alts, ctx,
                              draw_cohort(rng, len(alts), args.samples)))
        all_sites.append((name, sites))
    write_truth(args.vcf, ref, all_sites, samples)
    for i, sample in enumerate(samples):
        write_haplotypes(ref, all_sites, i,
                         lambda hap: "%s.%s.h%d.fa" % (args.hap_prefix,
                                                       sample, hap + 1),
                         args.region)


def cmd_same_fasta(args):
    a = read_fasta(args.a)
    b = read_fasta(args.b)
    if a != b:
        sys.exit("sequences differ: %s %s" % (args.a, args.b))


# --------------------------------------------------------------------- reads

def read_fastq(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return [lines[i:i + 4] for i in range(0, len(lines), 4)]


def illumina_bin(q):
    """Eight-level quality binning as written by recent Illumina instruments."""
    for upper, value in ((1, q), (9, 6), (19, 15), (24, 22), (29, 27),
                         (34, 33), (39, 37)):
        if q <= upper:
            return value
    return 40


BINNED_TABLE = {33 + q: 33 + illumina_bin(q) for q in range(94)}


def oddities(rng, pairs, n):
    """Pairs real libraries always contain and simulators never write.

    n pairs of each kind: both mates foreign sequence (unmapped pair), one
    mate foreign (mapped read with unmapped mate), and chimeric first reads
    joining two contigs (split alignments with a supplementary record).
    """
    out = []
    donors = rng.sample(pairs, 3 * n)
    for i in range(n):
        _, _, _, a, b = donors[i]
        out.append(("junk", "none", str(i),
                    [a[0], random_dna(rng, len(a[1]), 0.5), "+", a[3]],
                    [b[0], random_dna(rng, len(b[1]), 0.5), "+", b[3]]))
        _, contig, number, a, b = donors[n + i]
        out.append(("halfjunk", contig, number, a,
                    [b[0], random_dna(rng, len(b[1]), 0.5), "+", b[3]]))
        _, contig, number, a, b = donors[2 * n + i]
        other = next(p for p in rng.sample(pairs, len(pairs)) if p[1] != contig)
        cut = rng.randint(35, 65)
        a = [a[0], a[1][:cut] + other[3][1][cut:], "+", a[3]]
        out.append(("chimera", contig, number, a, b))
    return out


def cmd_pairs(args):
    """Merge ART pairs from several haplotypes, rename, shuffle.

    Names become <tag><n>:<contig>:<art number> so a read's origin stays
    visible; pairs are shuffled so the aligner sees haplotypes interleaved.
    """
    rng = random.Random(args.seed)
    pairs = []
    for tag, prefix in zip(args.tags, args.inputs):
        r1 = read_fastq(prefix + "1.fq")
        r2 = read_fastq(prefix + "2.fq")
        assert len(r1) == len(r2)
        for a, b in zip(r1, r2):
            art_name = a[0][1:].split("/")[0]
            assert art_name == b[0][1:].split("/")[0]
            contig, number = art_name.rsplit("-", 1)
            if args.bin_quals:
                a[3] = a[3].translate(BINNED_TABLE)
                b[3] = b[3].translate(BINNED_TABLE)
            pairs.append((tag, contig, number, a, b))
    if args.contigs:
        keep = set(args.contigs.split(","))
        pairs = [p for p in pairs if p[1] in keep]
    rng.shuffle(pairs)
    dups = []
    if args.dup_fraction:
        # Exact copies of a few pairs with lowered qualities, so the original
        # is always the one a duplicate marker keeps.
        for p in rng.sample(pairs, int(len(pairs) * args.dup_fraction)):
            tag, contig, number, a, b = p
            lowered = []
            for rec in (a, b):
                q = list(rec[3])
                for i in rng.sample(range(len(q)), 10):
                    q[i] = chr(max(35, ord(q[i]) - 10))
                q = "".join(q)
                if args.bin_quals:
                    q = q.translate(BINNED_TABLE)
                lowered.append([rec[0], rec[1], "+", q])
            dups.append(("dup" + tag, contig, number, lowered[0], lowered[1]))
        pairs.extend(dups)
        rng.shuffle(pairs)
    if args.oddities:
        pairs.extend(oddities(rng, pairs, args.oddities))
        rng.shuffle(pairs)
    with open(args.out + "1.fq", "w") as o1, open(args.out + "2.fq", "w") as o2:
        for tag, contig, number, a, b in pairs:
            name = "%s:%s:%s" % (tag, contig, number)
            o1.write("@%s/1\n%s\n+\n%s\n" % (name, a[1], a[3]))
            o2.write("@%s/2\n%s\n+\n%s\n" % (name, b[1], b[3]))
    if args.dup_names:
        with open(args.dup_names, "w") as out:
            for tag, contig, number, _, _ in sorted(dups,
                                                   key=lambda d: (d[1], int(d[2]))):
                out.write("%s:%s:%s\t%s:%s:%s\n" % (
                    tag, contig, number, tag[3:], contig, number))


# ------------------------------------------------------- assembly windows

ASM_WINDOW = 600
ASM_SPACER = 400
ASM_MIN_K = 10


def has_repeat(seq, k):
    seen = set()
    for i in range(len(seq) - k + 1):
        if seq[i:i + k] in seen:
            return True
        seen.add(seq[i:i + k])
    return False


def plain_window(rng, n):
    """Random bases with no repeated 25-mer, so that only planted repeats
    make the assembler retry."""
    while True:
        seq = random_dna(rng, n, gc=0.45)
        if not has_repeat(seq, 25):
            return seq


def point_mutation(rng, base):
    return rng.choice([b for b in BASES if b != base])


class WindowPlan:
    """One window: its bases and planted events, each an anchored VCF-style
    (0-based position in the window, REF, ALT, genotype) kept normalised."""

    def __init__(self, label, bases):
        self.label, self.bases, self.events = label, list(bases), []

    def seq(self):
        return "".join(self.bases)

    def put(self, pos, text):
        self.bases[pos:pos + len(text)] = list(text)

    def free(self, start, end, gap=3):
        return all(end + gap <= p or p + len(r) + gap <= start
                   for p, r, _, _ in self.events)

    def snv(self, rng, pos, gt):
        ref = self.bases[pos]
        self.events.append((pos, ref, point_mutation(rng, ref), gt))

    def indel(self, pos, deleted, inserted, gt, keep_place=False):
        """Deletes `deleted` at pos or inserts `inserted` before pos; the
        event is moved to its leftmost equivalent place."""
        seq = self.seq()
        assert not deleted or seq[pos:pos + len(deleted)] == deleted
        lpos, d, i = left_align(seq, pos, deleted, inserted)
        if keep_place and lpos != pos:
            return False
        anchor = seq[lpos - 1]
        self.events.append((lpos - 1, anchor + d, anchor + i, gt))
        return True


def separate_bubbles(events):
    """Heterozygous events more than the smallest k-mer apart count apart."""
    het = sorted((p, p + len(r)) for p, r, _, gt in events if gt[0] != gt[1])
    count, last_end = 0, None
    for start, end in het:
        if last_end is None or start - last_end > ASM_MIN_K:
            count += 1
        last_end = end if last_end is None else max(last_end, end)
    return count


def planted_windows(rng):
    """The fixed windows, one theme each."""
    n = ASM_WINDOW
    out = []

    w = WindowPlan("snv", plain_window(rng, n))
    w.snv(rng, 150, (1, 0)); w.snv(rng, 300, (0, 1)); w.snv(rng, 450, (1, 1))
    out.append(w)

    w = WindowPlan("snv_cluster", plain_window(rng, n))
    for pos, gt in ((200, (1, 0)), (204, (1, 0)), (206, (0, 1)),
                    (209, (1, 0)), (420, (0, 1))):
        w.snv(rng, pos, gt)
    out.append(w)

    w = WindowPlan("small_indels", plain_window(rng, n))
    w.indel(180, "", random_dna(rng, 3, 0.5), (1, 0))
    w.indel(260, w.seq()[260:262], "", (0, 1))
    w.indel(400, w.seq()[400:401], "", (1, 1))
    w.indel(480, "", random_dna(rng, 1, 0.5), (0, 1))
    out.append(w)

    w = WindowPlan("long_indels", plain_window(rng, n))
    w.indel(120, w.seq()[120:132], "", (0, 1))
    w.indel(250, w.seq()[250:275], "", (1, 0))
    w.indel(380, "", random_dna(rng, 18, 0.5), (0, 1))
    w.indel(480, "", random_dna(rng, 30, 0.5), (1, 0))
    out.append(w)

    # A unit more of a dinucleotide repeat, a unit less of a trinucleotide.
    w = WindowPlan("str", plain_window(rng, n))
    w.put(149, "G" + "CA" * 8 + "T")
    w.put(379, "T" + "CAG" * 6 + "T")
    w.indel(150, "", "CA", (1, 0))
    w.indel(380, "CAG", "", (1, 1))
    out.append(w)

    w = WindowPlan("homopolymer", plain_window(rng, n))
    w.put(149, "C" + "A" * 10 + "G")
    w.put(349, "C" + "T" * 8 + "G")
    w.put(479, "A" + "G" * 7 + "T")
    w.indel(150, "", "A", (1, 0))
    w.indel(350, "TT", "", (0, 1))
    w.indel(480, "", "G", (1, 1))
    out.append(w)

    # Events a few bases from the window's ends, where every read clip ends.
    # The SNV lies one k-mer (25) from the start: closer, its k-mers at k 25
    # all begin at the reference source, where no dangling head can be
    # joined, and k 10, which would take it as a bubble, is lost whenever one
    # erroneous read closes a cycle of 10-mers.
    w = WindowPlan("window_ends", plain_window(rng, n))
    w.snv(rng, 26, (1, 0))
    w.indel(30, w.seq()[30:32], "", (0, 1))
    w.indel(572, "", random_dna(rng, 1, 0.5), (1, 0))
    w.snv(rng, 584, (0, 1))
    out.append(w)

    # A 32-base segment twice: no graph below k 35.
    w = WindowPlan("long_repeat", plain_window(rng, n))
    w.put(330, w.seq()[100:132])
    w.snv(rng, 220, (1, 0))
    w.indel(460, w.seq()[460:461], "", (0, 1))
    out.append(w)

    # A 12-base segment twice: no graph at k 10, one at k 25.
    w = WindowPlan("kmer10_repeat", plain_window(rng, n))
    w.put(300, w.seq()[80:92])
    w.snv(rng, 200, (0, 1))
    w.indel(450, "", random_dna(rng, 2, 0.5), (1, 0))
    out.append(w)

    # A 45-base deletion whose far side keeps 20 bases (less than k 25) to
    # the window's end: reads cut at the end leave a dangling tail that only
    # the tail merge rejoins; the repeated 12-mer rules out k 10.  The reads
    # are aligned end to end (make-fixtures), since a far side kept in soft
    # clips would run past the window's end, where the merge cannot follow.
    while True:
        w = WindowPlan("edge_deletion", plain_window(rng, n))
        w.put(200, w.seq()[60:72])
        if w.indel(535, w.seq()[535:580], "", (0, 1), keep_place=True):
            break
    out.append(w)

    out.append(WindowPlan("reference", plain_window(rng, n)))

    w = WindowPlan("mixed", plain_window(rng, n))
    w.snv(rng, 100, (1, 0))
    w.indel(200, "", random_dna(rng, 4, 0.5), (1, 1))
    w.indel(300, w.seq()[300:308], "", (0, 1))
    w.snv(rng, 420, (0, 1))
    w.indel(500, "", random_dna(rng, 12, 0.5), (1, 0))
    out.append(w)
    return out


def random_window(rng, index):
    """A window of one to four events drawn from the planted kinds."""
    w = WindowPlan("random%d" % index, plain_window(rng, ASM_WINDOW))
    wanted = rng.randint(1, 4)
    tries = 0
    while len(w.events) < wanted and tries < 100:
        tries += 1
        kind = rng.choice(("snv", "snv", "del", "ins", "str", "homopolymer"))
        pos = rng.randint(40, ASM_WINDOW - 80)
        gt = rng.choice(((1, 0), (0, 1), (1, 1), (1, 0), (0, 1)))
        if kind == "snv":
            if w.free(pos, pos + 1):
                w.snv(rng, pos, gt)
        elif kind == "del":
            size = rng.randint(1, 30)
            if w.free(pos - 1, pos + size):
                w.indel(pos, w.seq()[pos:pos + size], "", gt)
        elif kind == "ins":
            if w.free(pos - 1, pos + 1):
                w.indel(pos, "", random_dna(rng, rng.randint(1, 30), 0.5), gt)
        else:
            unit = "ACGT"[rng.randrange(4)] if kind == "homopolymer" else \
                random_dna(rng, rng.randint(2, 4), 0.5)
            copies = rng.randint(5, 8) if kind == "homopolymer" else \
                rng.randint(4, 6)
            tract = unit * copies
            if unit[0] == unit[-1] and kind != "homopolymer":
                continue
            if not w.free(pos - 2, pos + len(tract) + 1, gap=10):
                continue
            seq = w.seq()
            if seq[pos - 1] == unit[-1] or seq[pos + len(tract)] == unit[0]:
                continue
            w.put(pos, tract)
            if rng.random() < 0.5:
                w.indel(pos, "", unit, gt)
            else:
                w.indel(pos, unit, "", gt)
    return w


def cmd_assembly_windows(args):
    """Windows of planted events on one contig with spacers between them, the
    phased truth VCF, both haplotypes and a BED of windows (name, separate
    heterozygous bubbles)."""
    rng = random.Random(args.seed)
    plans = planted_windows(rng) if args.random == 0 else \
        [random_window(rng, i) for i in range(args.random)]
    pieces, sites, bed = [plain_window(rng, ASM_SPACER)], [], []
    offset = ASM_SPACER
    for w in plans:
        for pos, r, a, gt in sorted(w.events):
            sites.append((offset + pos + 1, r, [a], w.label, (gt,)))
        bed.append((offset, offset + ASM_WINDOW, w.label,
                    separate_bubbles(w.events)))
        pieces += [w.seq(), plain_window(rng, ASM_SPACER)]
        offset += ASM_WINDOW + ASM_SPACER
    seq = "".join(pieces)
    for pos1, r, _, _, _ in sites:
        assert seq[pos1 - 1:pos1 - 1 + len(r)] == r
    ref = [(args.contig, seq)]
    write_fasta(args.fasta, ref)
    write_truth(args.vcf, ref, [(args.contig, sites)], ["sample"])
    for hap in (0, 1):
        write_fasta("%s%d.fa" % (args.hap_prefix, hap + 1),
                    [(args.contig, apply_haplotype(seq, sites, 0, hap))])
    with open(args.bed, "w") as out:
        for start, end, label, bubbles in bed:
            out.write("%s\t%d\t%d\t%s\t%d\n" % (args.contig, start, end, label,
                                                bubbles))


# ------------------------------------------------------------ damaged files

BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def bgzf_blocks(data):
    """Offsets and sizes of the BGZF blocks of a whole file."""
    blocks, off = [], 0
    while off < len(data):
        if data[off:off + 4] != b"\x1f\x8b\x08\x04":
            raise SystemExit("not BGZF at offset %d" % off)
        xlen = struct.unpack_from("<H", data, off + 10)[0]
        extra, bsize = data[off + 12:off + 12 + xlen], None
        i = 0
        while i < len(extra):
            si, slen = extra[i:i + 2], struct.unpack_from("<H", extra, i + 2)[0]
            if si == b"BC":
                bsize = struct.unpack_from("<H", extra, i + 4)[0] + 1
            i += 4 + slen
        blocks.append((off, bsize))
        off += bsize
    return blocks


def bgzf_compress(raw):
    out = bytearray()
    for i in range(0, len(raw), 0xff00):
        chunk = raw[i:i + 0xff00]
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        cdata = c.compress(chunk) + c.flush()
        bsize = 18 + len(cdata) + 8
        out += b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00BC\x02\x00"
        out += struct.pack("<H", bsize - 1) + cdata
        out += struct.pack("<II", zlib.crc32(chunk) & 0xffffffff, len(chunk))
    return bytes(out + BGZF_EOF)


def cmd_damage(args):
    with open(args.input, "rb") as f:
        data = f.read()
    blocks = bgzf_blocks(data)
    if args.kind == "truncate":
        # Cut in the middle of the compressed data of a block past the header.
        off, size = blocks[min(len(blocks) - 2, 3)]
        out = data[:off + size // 2]
    elif args.kind == "noeof":
        if data[-28:] != BGZF_EOF:
            raise SystemExit("input has no EOF block")
        out = data[:-28]
    elif args.kind == "badmagic":
        raw = bytearray(gzip.decompress(data))
        assert raw[:4] == b"BAM\x01"
        raw[:4] = b"BAM\x02"
        out = bgzf_compress(bytes(raw))
    else:
        raise SystemExit("unknown damage " + args.kind)
    with open(args.output, "wb") as f:
        f.write(out)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    sub = p.add_subparsers(dest="cmd", required=True)

    s = sub.add_parser("reference")
    s.add_argument("--seed", type=int, required=True)
    s.add_argument("--fasta", required=True)
    s.add_argument("--bed", required=True)
    s.set_defaults(func=cmd_reference)

    s = sub.add_parser("variants")
    s.add_argument("--seed", type=int, required=True)
    s.add_argument("--fasta", required=True)
    s.add_argument("--bed", required=True)
    s.add_argument("--vcf", required=True)
    s.add_argument("--hap-prefix", required=True)
    s.add_argument("--targets", help="regions chr:start-end, comma-separated")
    s.set_defaults(func=cmd_variants)

    s = sub.add_parser("third-sample")
    s.add_argument("--seed", type=int, required=True)
    s.add_argument("--fasta", required=True)
    s.add_argument("--truth", required=True, help="two-donor truth VCF")
    s.add_argument("--vcf", required=True)
    s.add_argument("--hap-prefix", required=True)
    s.add_argument("--targets", help="regions chr:start-end, comma-separated")
    s.set_defaults(func=cmd_third_sample)

    s = sub.add_parser("cohort")
    s.add_argument("--seed", type=int, required=True)
    s.add_argument("--fasta", required=True)
    s.add_argument("--bed", required=True)
    s.add_argument("--region", required=True, help="chr:start-end")
    s.add_argument("--samples", type=int, required=True)
    s.add_argument("--sample-prefix", required=True)
    s.add_argument("--spacing", type=int, required=True,
                   help="mean distance between candidate sites")
    s.add_argument("--vcf", required=True)
    s.add_argument("--hap-prefix", required=True)
    s.set_defaults(func=cmd_cohort)

    s = sub.add_parser("same-fasta")
    s.add_argument("a")
    s.add_argument("b")
    s.set_defaults(func=cmd_same_fasta)

    s = sub.add_parser("pairs")
    s.add_argument("--seed", type=int, required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--tags", nargs="+", required=True)
    s.add_argument("--inputs", nargs="+", required=True)
    s.add_argument("--contigs")
    s.add_argument("--dup-fraction", type=float, default=0.0)
    s.add_argument("--dup-names")
    s.add_argument("--bin-quals", action="store_true")
    s.add_argument("--oddities", type=int, default=0)
    s.set_defaults(func=cmd_pairs)

    s = sub.add_parser("assembly-windows")
    s.add_argument("--seed", type=int, required=True)
    s.add_argument("--contig", required=True)
    s.add_argument("--fasta", required=True)
    s.add_argument("--vcf", required=True)
    s.add_argument("--bed", required=True)
    s.add_argument("--hap-prefix", required=True)
    s.add_argument("--random", type=int, default=0,
                   help="that many random windows instead of the planted set")
    s.set_defaults(func=cmd_assembly_windows)

    s = sub.add_parser("damage")
    s.add_argument("kind", choices=("truncate", "noeof", "badmagic"))
    s.add_argument("input")
    s.add_argument("output")
    s.set_defaults(func=cmd_damage)

    args = p.parse_args()
    args.func(args)


if __name__ == "__main__":
    main()
