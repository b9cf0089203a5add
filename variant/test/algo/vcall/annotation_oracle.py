#!/usr/bin/python3
"""Recomputes the annotations of a pileup caller's VCF from the reads and the
reference, independently of the program, and compares them with the printed
values.

  annotation_oracle.py --ref REF --vcf OUT.vcf.gz --evidence pileup|clips|both
                       [--step N] [--no-mpileup] BAM...
  annotation_oracle.py --derive-short-fragments IN.bam OUT.bam

The BAMs are the caller's inputs in their order; --step is the length of the
reference window the caller annotates against (the driver's step size).

Sources of truth:
  DP, UDP, MQ, MQ0       pysam reads, with the trimmed-window rule
  AD (pileup evidence)   bcftools mpileup -B -Q 0 -q 0 -x -A -d 1000000 -a AD
  FS, SOR (pileup path)  bcftools mpileup -a ADF,ADR at -Q 6 -q 1 and -Q 17 -q 17,
                         tables scaled to 200 above 400 reads, scipy fisher_exact
  rank sums              pysam REF/ALT lists; scipy rankdata and tiecorrect,
                         +0.5 continuity; up to 9 against 9 by exact enumeration
                         of the rank arrangements and norm.ppf of the mid-p tail
  ReadPosEndDist, NBQ    pysam
  GC, RU/RPA/STR         a scan of the reference

Prints "sites N", "trimmed N" (sites where the trimmed window of some read
covering the site leaves it out), then per key "compared KEY N absent M" (values compared,
and sites where both sides agree the key is absent), then one line
"mismatch ..." per disagreement.
"""
import argparse
import gzip
import itertools
import math
import os
import subprocess
import sys
import tempfile
import zlib

import numpy as np
import pysam
from scipy.stats import fisher_exact, norm, rankdata, tiecorrect

FILTERED = 0x4 | 0x100 | 0x200 | 0x400 | 0x800  # reads the caller never sees
MPILEUP = ["-B", "-x", "-A", "-d", "1000000"]

# The test caller's read x allele likelihoods: a base matching the allele
# has log10(1 - e), any other log10(e / 3), e = min(0.75, 10^(-q/10)).  A read
# is informative for the allele it shows when that beats the rest by > 0.2.


def informative_quality(q):
    e = min(0.75, 10 ** (-q / 10))
    return math.log10(1 - e) - math.log10(e / 3) > 0.2


def trimmed_window(r):
    start, end = r.reference_start, r.reference_end
    isize = r.template_length
    if isize == 0 or isize > 100:
        return start, end
    if (r.flag & (0x1 | 0x4 | 0x8)) != 0x1:
        return start, end
    if r.is_reverse == r.mate_is_reverse:
        return start, end
    if not r.is_reverse:
        if r.next_reference_start + isize >= r.reference_start:
            end = min(end, r.reference_start + abs(isize))
    elif r.reference_end > r.next_reference_start + 1:
        start = max(start, r.next_reference_start)
    return start, end


def offset_at(r, pos, lo, hi, deletions=False):
    """Read offset of pos in a match element (or the first offset of a
    deletion covering it) inside [lo, hi); None otherwise."""
    if not (lo <= pos < hi):
        return None
    ref, query = r.reference_start, 0
    for op, length in r.cigartuples:
        consumes_ref = op in (0, 2, 3, 7, 8)
        if consumes_ref and ref <= pos < ref + length:
            if op in (0, 7, 8):
                return query + pos - ref
            if op == 2 and deletions:
                return query
            return None
        if consumes_ref:
            ref += length
        if op in (0, 1, 4, 7, 8):
            query += length
        if ref > pos:
            break
    return None


def read_position(o, length):
    return o if o < length // 2 else length - o - 1


def exact_z(a, b):
    m, n = len(a), len(b)
    ranks = rankdata(a + b)
    observed = ranks[:m].sum()
    sums = ranks[np.array(list(itertools.combinations(range(m + n), m)))].sum(axis=1)
    # Ranks are halves, so their sums compare exactly.
    below = np.count_nonzero(sums < observed)
    equal = np.count_nonzero(sums == observed)
    return norm.ppf((below + 0.5 * equal) / len(sums))


def rank_sum(a, b):
    """z of list a (ALT) against list b (REF); None when either is empty."""
    if not a or not b:
        return None
    m, n = len(a), len(b)
    if m <= 9 and n <= 9:
        return exact_z(a, b)
    ranks = rankdata(a + b)
    t = tiecorrect(ranks)
    if t == 0:
        return 0.0
    u = ranks[:m].sum() - m * (m + 1) / 2
    return (u - m * n / 2 + 0.5) / math.sqrt(m * n * (m + n + 1) / 12 * t)


def fisher_p(table):
    total = sum(table)
    if total > 400:
        table = [int(c * 200 / total) for c in table]
    return fisher_exact([[table[0], table[1]], [table[2], table[3]]])[1]


def sor(t):
    r1, r2, a1, a2 = (c + 1 for c in t)
    ratio = r1 * a2 / (r2 * a1) + r2 * a1 / (r1 * a2)
    return math.log(min(r1, r2) / max(r1, r2) * ratio / (min(a1, a2) / max(a1, a2)))


class Checker:
    def __init__(self):
        self.compared = {}
        self.mismatches = []

    def note(self, site, key, ours, expected):
        self.mismatches.append("mismatch %s:%d %s ours=%s oracle=%s" % (site + (key, ours, expected)))

    def count(self, key, expected):
        """Per key: [values compared, absences agreed on]."""
        c = self.compared.setdefault(key, [0, 0])
        c[0 if expected is not None else 1] += 1

    def integer(self, site, key, ours, expected):
        """ours: printed text or None; expected: int or None (absent)."""
        self.count(key, expected)
        if (ours is None) != (expected is None) or (ours is not None and ours != str(expected)):
            self.note(site, key, ours, expected)

    def decimal(self, site, key, ours, expected, places):
        """Equal to the printed decimals: the exact value rounded to `places`
        (a value on a rounding edge may go either way); zero has no sign."""
        if isinstance(expected, float) and math.isnan(expected):
            expected = None
        self.count(key, expected)
        if expected is None:
            if ours is not None:
                self.note(site, key, ours, None)
            return
        text = "%.*f" % (places, expected)
        if float(text) == 0:
            text = text.lstrip("-")
        if ours == text:
            return
        ok = ours is not None and not (ours.startswith("-") and float(ours) == 0)
        ok = ok and abs(float(ours) - expected) <= 0.5 * 10 ** -places + 1e-9
        if not ok:
            self.note(site, key, ours, "%.*f" % (places + 3, expected))


def parse_vcf(path):
    samples, records = [], []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("##"):
                continue
            fields = line.rstrip("\n").split("\t")
            if line.startswith("#"):
                samples = fields[9:]
                continue
            info = {}
            for item in fields[7].split(";"):
                key, _, value = item.partition("=")
                info[key] = value
            keys = fields[8].split(":")
            fmt = [dict(zip(keys, s.split(":"))) for s in fields[9:]]
            records.append((fields[0], int(fields[1]), fields[3], fields[4].split(","), info, fmt))
    return samples, records


def mpileup(ref, bams, sites, tags, quality_args, samples):
    """Per (contig, POS): (alleles, {tag: value lists in the order of
    `samples`}); a site bcftools leaves out has no reads."""
    with tempfile.TemporaryDirectory() as tmp:
        targets = os.path.join(tmp, "targets.tsv")
        with open(targets, "w") as f:
            for contig, pos in sites:
                f.write("%s\t%d\n" % (contig, pos))
        cmd = ["bcftools", "mpileup"] + MPILEUP + quality_args + ["-a", ",".join(tags), "-f", ref, "-T", targets,
                                                                  "-Ov"] + bams
        text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    out = {}
    columns = []
    for line in text.splitlines():
        if line.startswith("#CHROM"):
            columns = line.split("\t")[9:]
        if line.startswith("#"):
            continue
        f = line.split("\t")
        keys = f[8].split(":")
        by_sample = {}
        for name, s in zip(columns, f[9:]):
            d = dict(zip(keys, s.split(":")))
            by_sample[name] = {t: [int(x) for x in d[t].split(",")] for t in tags}
        values = {t: [by_sample[name][t] for name in samples] for t in tags}
        out[(f[0], int(f[1]))] = ([f[3]] + f[4].split(","), values)
    return out


def mpileup_at(table, site, samples, tags):
    return table.get(site, ([], {t: [[] for _ in samples] for t in tags}))


def derive_short_fragments(source, target):
    """Copies a BAM, giving every other forward-reverse pair an insert size
    of 60, so that the forward read's last bases count as adaptor."""
    with pysam.AlignmentFile(source) as inp, pysam.AlignmentFile(target, "wb", template=inp) as out:
        for r in inp:
            pair = (r.flag & (0x1 | 0x4 | 0x8)) == 0x1 and r.is_reverse != r.mate_is_reverse
            if pair and r.template_length != 0 and zlib.crc32(r.query_name.encode()) % 2 == 0:
                r.template_length = 60 if r.template_length > 0 else -60
            out.write(r)
    pysam.index(target)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--derive-short-fragments":
        derive_short_fragments(sys.argv[2], sys.argv[3])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--ref", required=True)
    ap.add_argument("--vcf", required=True)
    ap.add_argument("--evidence", choices=["pileup", "clips", "both"], required=True)
    ap.add_argument("--step", type=int, default=1000)
    ap.add_argument("--no-mpileup", action="store_true",
                    help="leave out AD, FS and SOR (bcftools counts bases past a fragment's end)")
    ap.add_argument("bams", nargs="+")
    args = ap.parse_args()

    samples, records = parse_vcf(args.vcf)
    fasta = pysam.FastaFile(args.ref)
    bams = [pysam.AlignmentFile(b) for b in args.bams]
    pileup = args.evidence in ("pileup", "both")
    clips = args.evidence in ("clips", "both")
    use_mpileup = pileup and not args.no_mpileup
    sites = [(r[0], r[1]) for r in records]
    ad = mpileup(args.ref, args.bams, sites, ["AD"], ["-Q", "0", "-q", "0"], samples) if use_mpileup else {}
    strand = [mpileup(args.ref, args.bams, sites, ["ADF", "ADR"], q, samples)
              for q in (["-Q", "6", "-q", "1"], ["-Q", "17", "-q", "17"])] if use_mpileup else []

    check = Checker()
    trimmed = 0  # sites where a read's fragment ends before the site
    for contig, pos1, ref, alts, info, fmt in records:
        site = (contig, pos1)
        p = pos1 - 1
        reads = []
        for bam in bams:
            for r in bam.fetch(contig, p, p + 1):
                if r.flag & FILTERED or r.reference_end is None:
                    continue
                if r.reference_start <= p < r.reference_end:
                    reads.append(r)
        one_base_alts = [a for a in alts if len(a) == 1]

        # Depth and mapping quality.
        if pileup:
            covered = [r for r in reads if trimmed_window(r)[0] <= p < trimmed_window(r)[1]]
            dp = len(covered)
            trimmed += dp < len(reads)
            mqs = [r.mapping_quality for r in covered if r.mapping_quality != 255]
            check.integer(site, "UDP", info.get("UDP"), len(reads) if dp else None)
            check.integer(site, "DP", info.get("DP"), dp if dp else None)
            mq = math.sqrt(sum(q * q for q in mqs) / len(mqs)) if mqs else 0.0
            check.decimal(site, "MQ", info.get("MQ"), mq if dp else None, 2)
            check.integer(site, "MQ0", info.get("MQ0"),
                          sum(r.mapping_quality == 0 for r in covered) if covered else None)
        # The test caller's clips: the reads with an aligned base at the site
        # (a deletion there makes no clip), with the allele they are
        # informative for; an N is scored for no allele but still counts.
        rows = []
        for r in reads:
            o = offset_at(r, p, r.reference_start, r.reference_end)
            if o is None:
                continue
            base, q = r.query_sequence[o], r.query_qualities[o]
            allele = ([ref] + alts).index(base) if base in [ref] + alts else None
            rows.append((r, base in "ACGT", allele if allele is not None and informative_quality(q) else None))
        if clips and not pileup:
            mqs = [r.mapping_quality for r, _, _ in rows if r.mapping_quality != 255]
            check.integer(site, "UDP", info.get("UDP"), len(rows))
            check.integer(site, "DP", info.get("DP"), len(rows))
            check.decimal(site, "MQ", info.get("MQ"),
                          math.sqrt(sum(q * q for q in mqs) / len(mqs)) if mqs else 0.0, 2)
            check.integer(site, "MQ0", info.get("MQ0"),
                          sum(r.mapping_quality == 0 for r, _, _ in rows) if rows else None)

        # Allele depths of the pileup against bcftools.
        if use_mpileup and not clips:
            theirs, values = mpileup_at(ad, site, samples, ["AD"])
            for s, name in enumerate(samples):
                if fmt[s].get("GT", ".").replace("/", "").replace(".", "") == "":
                    # A sample without a call has no allele depths.
                    ours = fmt[s].get("AD", ".")
                    check.integer(site, "AD", None if ours == "." else ours, None)
                    continue
                counts = values["AD"][s]
                expected = [counts[theirs.index(a)] if a in theirs else 0 for a in [ref] + alts]
                check.integer(site, "AD", fmt[s]["AD"], ",".join(map(str, expected)))

        # Strand bias on the pileup path, per sample tables from bcftools.
        if use_mpileup:
            sor_table, fs_tables = [0, 0, 0, 0], [[0, 0, 0, 0], [0, 0, 0, 0]]
            for which, table_set in enumerate(strand):
                theirs, values = mpileup_at(table_set, site, samples, ["ADF", "ADR"])
                for s in range(len(samples)):
                    t = [0, 0, 0, 0]
                    # REF's first base, then the first base of each ALT.
                    for a, allele in enumerate([ref[0]] + [x[0] for x in alts if x]):
                        if allele not in theirs:
                            continue
                        i = theirs.index(allele)
                        cell = 0 if a == 0 else 2
                        t[cell] += values["ADF"][s][i]
                        t[cell + 1] += values["ADR"][s][i]
                    if which == 0 and sum(t) > 0:
                        sor_table = [x + y for x, y in zip(sor_table, t)]
                    if sum(t) >= 3:
                        fs_tables[which] = [x + y for x, y in zip(fs_tables[which], t)]
            fs = max(0.0, -10 * math.log10(max(fisher_p(fs_tables[0]), fisher_p(fs_tables[1]))))
            check.decimal(site, "FS", info.get("FS"), fs, 3)
            check.decimal(site, "SOR", info.get("SOR"), sor(sor_table), 3)

        # Rank sums: REF and ALT lists of base quality, mapping quality, read
        # position (and clipped length from clips alone).
        lists = {c: {"bq": [], "mq": [], "rp": [], "clip": []} for c in ("ref", "alt")}
        rp_values, nbq = [], []
        if clips:
            for r, called, allele in rows:
                if r.mapping_quality in (0, 255) or not called or allele is None:
                    continue
                c = lists["ref" if allele == 0 else "alt"]
                lo, hi = trimmed_window(r)
                at = offset_at(r, p, lo, hi, deletions=True)
                length = r.query_length
                if at is not None:
                    quals = r.query_qualities
                    c["bq"].append(quals[at])
                    c["rp"].append(read_position(at, length))
                    rp_values.append(read_position(at, length))
                    if allele != 0:
                        nbq += list(quals[max(0, at - 5):min(length - 1, at + 5) + 1])
                if not pileup:
                    # One base clipped out of the read at the site.
                    c["clip"].append(length - 1)
                c["mq"].append(r.mapping_quality)
        else:
            for r in reads:
                if r.mapping_quality in (0, 255):
                    continue
                lo, hi = trimmed_window(r)
                o = offset_at(r, p, lo, hi)
                if o is None or r.query_qualities[o] < 6:
                    continue
                base = r.query_sequence[o]
                if base == ref[0]:
                    c, alt = lists["ref"], False
                elif base in one_base_alts:
                    c, alt = lists["alt"], True
                else:
                    continue
                quals, length = r.query_qualities, r.query_length
                c["bq"].append(quals[o])
                c["mq"].append(r.mapping_quality)
                c["rp"].append(read_position(o, length))
                rp_values.append(read_position(o, length))
                if alt:
                    nbq += list(quals[max(0, o - 5):min(length - 1, o + 5) + 1])
        for key, name in (("BaseQRankSum", "bq"), ("MQRankSum", "mq"), ("ReadPosRankSum", "rp"),
                          ("ClippingRankSum", "clip")):
            check.decimal(site, key, info.get(key), rank_sum(lists["alt"][name], lists["ref"][name]), 3)
        check.decimal(site, "ReadPosEndDist", info.get("ReadPosEndDist"),
                      sum(rp_values) / len(rp_values) if rp_values else None, 3)
        check.decimal(site, "NBQ", info.get("NBQ"), sum(nbq) / len(nbq) if nbq else None, 3)

        # GC of the caller's window; no repeat keys at a site whose ALTs
        # have REF's length.
        start = p // args.step * args.step
        window = fasta.fetch(contig, start, min(start + args.step, fasta.get_reference_length(contig)))
        strong = sum(window.count(b) for b in "CG")
        weak = sum(window.count(b) for b in "AT")
        check.decimal(site, "GC", info.get("GC"), 100 * strong / (strong + weak) if strong else 0.0, 2)
        for key in ("RU", "RPA", "STR"):
            check.integer(site, key, info.get(key), None)

    print("sites %d" % len(records))
    print("trimmed %d" % trimmed)
    for key in sorted(check.compared):
        print("compared %s %d absent %d" % (key, check.compared[key][0], check.compared[key][1]))
    for m in check.mismatches:
        print(m)
    return 0


if __name__ == "__main__":
    sys.exit(main())
