#!/usr/bin/python3
"""Independent checks for the recalibration tests, written against pysam.

  simulate  reads with known errors and deliberately shifted qualities
  count     eligible mismatch observations per reported quality
  measure   empirical error rate per quality of recalibrated reads
"""

import argparse
import os
import random
import sys

import pysam

BASES = "ACGT"
CODE = {c: i for i, c in enumerate("ACGT")}
CODE.update({c.lower(): i for i, c in enumerate("ACGT")})
CODE["*"] = 0
# True quality of a read's bases -> the quality the read reports.
SHIFT = {14: 22, 17: 25, 20: 28, 23: 31}


def code(c):
    return CODE.get(c, 4)


def simulate(args):
    rng = random.Random(args.seed)
    fa = pysam.FastaFile(args.ref)
    contigs = [(n, fa.get_reference_length(n)) for n in ("chr1", "chr2")]
    seqs = {n: fa.fetch(n).upper() for n, _ in contigs}
    # Homozygous SNPs every read carries; all of them are in the known-sites
    # file, so counting must mask them or take them for errors.
    snps = {}
    for n, length in contigs:
        for _ in range(args.snps):
            p = rng.randrange(200, length - 200)
            if seqs[n][p] in BASES:
                snps[(n, p)] = rng.choice([b for b in BASES if b != seqs[n][p]])
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": n, "LN": l} for n, l in contigs],
              "RG": [{"ID": "sim", "SM": "sim", "LB": "sim", "PL": "ILLUMINA"}]}
    records = []
    length = 100
    while len(records) < args.reads:
        n, clen = rng.choice(contigs)
        pos = rng.randrange(0, clen - length)
        ref = seqs[n][pos:pos + length]
        if "N" in ref:
            continue
        read, quals = [], []
        # One true quality per read: the alignment-quality weighting shares
        # an error among neighbouring bases, which then have the same quality.
        tq = rng.choice(list(SHIFT))
        for i, b in enumerate(ref):
            b = snps.get((n, pos + i), b)
            if rng.random() < 10 ** (-tq / 10):
                b = rng.choice([x for x in BASES if x != b])
            read.append(b)
            quals.append(SHIFT[tq])
        records.append((n, pos, "".join(read), quals, rng.random() < 0.5))
    records.sort(key=lambda r: ([c for c, _ in contigs].index(r[0]), r[1]))
    unsorted = args.out + ".tmp.bam"
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        for i, (n, pos, seq, quals, rev) in enumerate(records):
            a = pysam.AlignedSegment(out.header)
            a.query_name = "sim%d" % i
            a.flag = 16 if rev else 0
            a.reference_name = n
            a.reference_start = pos
            a.mapping_quality = 60
            a.cigarstring = "%dM" % length
            a.query_sequence = seq
            a.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in quals))
            a.set_tag("RG", "sim")
            out.write(a)
    pysam.sort("-o", args.out, unsorted)
    os.remove(unsorted)
    pysam.index(args.out)
    with open(args.vcf, "w") as v:
        v.write("##fileformat=VCFv4.2\n")
        for n, l in contigs:
            v.write("##contig=<ID=%s,length=%d>\n" % (n, l))
        v.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for (n, p), alt in sorted(snps.items(), key=lambda x: ([c for c, _ in contigs].index(x[0][0]), x[0][1])):
            v.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (n, p + 1, seqs[n][p], alt))
    pysam.tabix_index(args.vcf, preset="vcf", force=True)


def known_sites(path):
    sites = {}
    with pysam.VariantFile(path) as v:
        for r in v:
            sites.setdefault(r.chrom, []).append((r.start, r.start + len(r.ref)))
    return sites


def count(args):
    """Mismatch-section observations per quality, and the read-group cell."""
    fa = pysam.FastaFile(args.ref)
    sites = known_sites(args.vcf) if args.vcf else {}
    per_q = {}
    total = 0
    with pysam.AlignmentFile(args.bam) as bam:
        for r in bam.fetch(until_eof=False):
            if r.flag & 0x704 or r.mapping_quality in (0, 255):
                continue
            ops = [op for op, _ in r.cigartuples]
            if 3 in ops:
                continue
            clen = fa.get_reference_length(r.reference_name)
            if r.reference_end > clen:
                continue
            start, end = r.reference_start, r.reference_end
            f = r.flag
            if r.template_length != 0 and (f & 0xd) == 1 and bool(f & 0x10) != bool(f & 0x20):
                if not f & 0x10:
                    if start <= r.next_reference_start + r.template_length:
                        end = min(end, start + abs(r.template_length))
                else:
                    if end > r.next_reference_start + 1:
                        start = max(start, r.next_reference_start)
            if start >= end:
                continue
            ref = fa.fetch(r.reference_name, 0, min(clen, end + 20))
            seq, quals = r.query_sequence, r.query_qualities
            # Query bases kept: aligned inside the window, and inserted ones
            # whose insertion point lies in (start, end].
            kept = []  # (query index, ref pos or None)
            q, p = 0, r.reference_start
            for op, n in r.cigartuples:
                if op in (0, 7, 8):
                    kept.extend((q + i, p + i) for i in range(n) if start <= p + i < end)
                    q, p = q + n, p + n
                elif op == 1:
                    if start < p <= end and kept:
                        kept.extend((q + i, None) for i in range(n))
                    q += n
                elif op == 4:
                    q += n
                elif op in (2, 3):
                    p += n
            if not kept:
                continue
            aligned = [p for _, p in kept if p is not None]
            a_start, a_end = aligned[0], aligned[-1] + 1
            # Events decide whether the read passes the alignment-quality step.
            event = any(p is not None and code(seq[q]) != code(ref[p]) for q, p in kept)
            qs = [q for q, _ in kept]
            inner = [q for q, p in kept if p is None]
            if any(qs[0] < q for q in inner):
                event = True
            dels = [p for p in range(a_start, a_end) if p not in set(aligned)]
            if dels:
                event = True
            trail_ins = 0
            k = len(kept) - 1
            while k >= 0 and kept[k][1] is None:
                trail_ins += 1
                k -= 1
            if event and (a_end + 3 + trail_ins > clen or len(kept) == 1):
                continue
            by_ref = {p: q for q, p in kept if p is not None}
            masked = set()
            for b, e in sites.get(r.reference_name, []):
                if b >= r.reference_end or e <= r.reference_start or b >= a_end or e <= a_start:
                    continue
                def off(x):
                    while x not in by_ref and x > a_start:
                        x -= 1
                    return by_ref.get(x, qs[0])
                lo = -1 if b < a_start else off(b)
                hi = 1 << 30 if e > a_end else off(e - 1)
                masked.update(q for q in qs if lo <= q <= hi)
            for q in qs:
                if q in masked or quals[q] < 6 or code(seq[q]) > 3:
                    continue
                total += 1
                if quals[q] <= 93:
                    per_q[quals[q]] = per_q.get(quals[q], 0) + 1
    print("total\t%d" % total)
    for q in sorted(per_q):
        print("%d\t%d" % (q, per_q[q]))


def measure(args):
    """Errors per reported quality against the reference, known sites skipped."""
    fa = pysam.FastaFile(args.ref)
    sites = known_sites(args.vcf)
    skip = {(c, p) for c, l in sites.items() for b, e in l for p in range(b, e)}
    seqs = {}
    stats = {}
    with pysam.AlignmentFile(args.bam) as bam:
        for r in bam:
            if r.is_unmapped:
                continue
            s = seqs.setdefault(r.reference_name, fa.fetch(r.reference_name).upper())
            seq, quals = r.query_sequence, r.query_qualities
            for q, p in r.get_aligned_pairs(matches_only=True):
                if (r.reference_name, p) in skip:
                    continue
                n, e = stats.get(quals[q], (0, 0))
                stats[quals[q]] = (n + 1, e + (seq[q] != s[p]))
    for q in sorted(stats):
        print("%d\t%d\t%d" % (q, stats[q][0], stats[q][1]))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("simulate")
    s.add_argument("--ref", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--vcf", required=True)
    s.add_argument("--seed", type=int, default=20261212)
    s.add_argument("--reads", type=int, default=4000)
    s.add_argument("--snps", type=int, default=100)
    c = sub.add_parser("count")
    c.add_argument("--ref", required=True)
    c.add_argument("--bam", required=True)
    c.add_argument("--vcf")
    m = sub.add_parser("measure")
    m.add_argument("--ref", required=True)
    m.add_argument("--bam", required=True)
    m.add_argument("--vcf", required=True)
    args = p.parse_args()
    {"simulate": simulate, "count": count, "measure": measure}[args.cmd](args)


if __name__ == "__main__":
    main()
