#!/usr/bin/python3
"""Independent checks for the recalibration tests, written against pysam.

  simulate  reads with known errors and deliberately shifted qualities
  count     eligible mismatch observations per reported quality
  measure   empirical error rate per quality of recalibrated reads
  errors    mismatch error sums weighted by base alignment quality
"""

import argparse
import math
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


# Base alignment quality: a banded glocal pair HMM (match, insertion and
# deletion states) of the query against its reference window, written from
# the published model.  Gap open 1e-4, gap extension 0.1, band 7.
GAP_OPEN = 1e-4
GAP_EXT = 0.1
BAND = 7
FIX = 1 << 24


def emission_table():
    table = []
    for q in range(94):
        eps = 10 ** (-max(q, 4) / 10)
        table.append((eps / 3, 1 - eps))
    return table


EMIT = emission_table()


def baq(ref, query, quals):
    """Per query base: (MAP state as ref offset * 4 + state, quality)."""
    L, l = len(ref), len(query)
    bw = min(BAND, max(L, l))
    bw = max(bw, abs(L - l))
    d, e = GAP_OPEN, GAP_EXT
    end_p = 1.0 / (2 * l + 2)
    mm, mi, md = (1 - 2 * d) * (1 - end_p), d * (1 - end_p), d * (1 - end_p)
    im, ii = (1 - e) * (1 - end_p), e * (1 - end_p)
    dm, dd = 1 - e, e
    begin_m, begin_i = (1 - d) / L, d / L
    ins_emit = 0.25
    ref = ref.lower()
    query = query.lower()

    def emit(i, k):  # query index i, ref index k, both 0-based
        a, b = ref[k], query[i]
        if a not in "acgt" or b not in "acgt":
            return 1.0
        miss, hit = EMIT[quals[i]]
        return hit if a == b else miss

    def band(i):  # ref columns (0-based) of query row i
        return max(0, i - bw), min(L - 1, i + bw)

    # Forward.  Rows are rescaled to sum 1; posteriors within a row do not
    # depend on the scale.
    F = []
    for i in range(l):
        lo, hi = band(i)
        M, I, D = {}, {}, {}
        if i == 0:
            for k in range(lo, hi + 1):
                M[k] = emit(0, k) * begin_m
                I[k] = ins_emit * begin_i
                D[k] = 0.0
        else:
            pM, pI, pD = F[i - 1]
            for k in range(lo, hi + 1):
                M[k] = emit(i, k) * (mm * pM.get(k - 1, 0.0) + im * pI.get(k - 1, 0.0) + dm * pD.get(k - 1, 0.0))
                I[k] = ins_emit * (mi * pM.get(k, 0.0) + ii * pI.get(k, 0.0))
                D[k] = md * M.get(k - 1, 0.0) + dd * D.get(k - 1, 0.0)
        s = sum(M.values()) + sum(I.values()) + sum(D.values())
        for x in (M, I, D):
            for k in x:
                x[k] /= s
        F.append((M, I, D))
    # Backward.
    B = [None] * l
    for i in range(l - 1, -1, -1):
        lo, hi = band(i)
        M, I, D = {}, {}, {}
        if i == l - 1:
            for k in range(lo, hi + 1):
                M[k], I[k], D[k] = end_p, end_p, 0.0
        else:
            nM, nI, _ = B[i + 1]
            for k in range(hi, lo - 1, -1):
                nextm = emit(i + 1, k + 1) * nM[k + 1] if k + 1 in nM else 0.0
                nexti = ins_emit * nI.get(k, 0.0)
                D[k] = dm * nextm + dd * D.get(k + 1, 0.0)
                M[k] = mm * nextm + mi * nexti + md * D.get(k + 1, 0.0)
                I[k] = im * nextm + ii * nexti
        s = sum(M.values()) + sum(I.values()) + sum(D.values())
        for x in (M, I, D):
            for k in x:
                x[k] /= s
        B[i] = (M, I, D)
    out = []
    for i in range(l):
        lo, hi = band(i)
        fM, fI, _ = F[i]
        bM, bI, _ = B[i]
        best, state, total = 0.0, -1, 0.0
        for k in range(lo, hi + 1):
            for s, p in ((0, fM[k] * bM[k]), (1, fI[k] * bI[k])):
                if p > best:
                    best, state = p, k * 4 + s
                total += p
        q = int(-4.343 * math.log(1 - best / total) + 0.499) if best < total else 101
        q = 99 if q > 100 else max(q, 4)
        out.append((state, q))
    return out


def fractional_errors(ref_window, offset, seq, quals, flags):
    """Error share per base of an all-match read whose first base lies at
    ref_window[offset]: bases the HMM places where the alignment does are
    certain when their alignment quality reaches their base quality; each run
    of uncertain bases and the certain bases on both sides share the mean of
    their event flags."""
    states = baq(ref_window, seq, quals)
    unc = []
    for i, (state, q) in enumerate(states):
        if state == (offset + i) * 4:
            unc.append(quals[i] - min(quals[i], q))
        else:
            unc.append((quals[i] - 4) & 0xff)
    n = len(seq)
    err = [0.0] * n
    start = None
    for i in range(n):
        if unc[i]:
            if start is None:
                start = i
            continue
        if start is None:
            err[i] = float(flags[i])
            continue
        lo = max(start - 1, 0)
        mean = sum(flags[lo:i + 1]) / (i + 1 - lo)
        for j in range(lo, i + 1):
            err[j] = mean
        start = None
    if start is not None:
        lo = max(start - 1, 0)
        mean = sum(flags[lo:]) / (n - lo)
        for j in range(lo, n):
            err[j] = mean
    return err


COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}


def errors(args):
    """Mismatch observations and fixed-point errors (x 2^24) per read group,
    per quality, per (quality, context) and per (quality, cycle), for reads
    aligned without clips or indels, unpaired, with qualities of at least 6
    (every read of the simulation)."""
    fa = pysam.FastaFile(args.ref)
    sites = known_sites(args.vcf)
    skip = {(c, p) for c, l in sites.items() for b, e in l for p in range(b, e)}
    cells = {}

    def add(key, err):
        n, e = cells.get(key, (0, 0))
        cells[key] = (n + 1, e + err)

    rg_fixed, rg_obs = 0, 0
    with pysam.AlignmentFile(args.bam) as bam:
        for r in bam:
            if r.flag & 0x704 or r.mapping_quality in (0, 255):
                continue
            if r.cigartuples != [(0, r.query_length)] or r.flag & 1:
                sys.exit("errors: read %s is not an unpaired all-match read" % r.query_name)
            seq, quals = r.query_sequence.upper(), list(r.query_qualities)
            if min(quals) < 6:
                sys.exit("errors: read %s has a quality below 6" % r.query_name)
            n, start = len(seq), r.reference_start
            clen = fa.get_reference_length(r.reference_name)
            ref = fa.fetch(r.reference_name, 0, clen).upper()
            flags = [int(code(seq[i]) != code(ref[start + i])) for i in range(n)]
            if any(flags):
                if start + n + 3 > clen:
                    continue
                w0 = max(start - 3, 0)
                err = fractional_errors(ref[w0:start + n + 3], start - w0, seq, quals, flags)
            else:
                err = [0.0] * n
            rev = r.is_reverse
            # The read-group cell takes one rounding per read, of the sum of
            # its bases' shares.
            read_sum = 0.0
            for i in range(n):
                if (r.reference_name, start + i) in skip or code(seq[i]) > 3:
                    continue
                q, fixed = quals[i], round(err[i] * FIX)
                rg_obs += 1
                read_sum += err[i]
                add((q, "", ""), fixed)
                cycle = n - i if rev else i + 1
                add((q, str(cycle), "Cycle"), fixed)
                if rev:
                    ctx = COMP[seq[i + 1]] + COMP[seq[i]] if i + 1 < n else None
                else:
                    ctx = seq[i - 1] + seq[i] if i >= 1 else None
                if ctx is not None and all(c in COMP for c in ctx):
                    add((q, ctx, "Context"), fixed)
            rg_fixed += round(read_sum * FIX)
    print("total\t%d\t%d" % (rg_obs, rg_fixed))
    for (q, value, name), (n, e) in sorted(cells.items()):
        print("%d\t%s\t%s\t%d\t%d" % (q, value, name, n, e))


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
    e = sub.add_parser("errors")
    e.add_argument("--ref", required=True)
    e.add_argument("--bam", required=True)
    e.add_argument("--vcf", required=True)
    args = p.parse_args()
    {"simulate": simulate, "count": count, "measure": measure, "errors": errors}[args.cmd](args)


if __name__ == "__main__":
    main()
