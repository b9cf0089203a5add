#!/usr/bin/python3
"""Checks the indel records of a pileup caller's "all"-mode VCF against an
independent count of the indels in the reads' CIGARs.

  indel_anchor_oracle.py --vcf OUT.vcf.gz [--min-mapq 17] [--margin 300] BAM...

The BAMs are the caller's inputs, one sample each.  An anchor is the
aligned reference base before an insertion or deletion.  Required: every
anchor where at least 5 reads of mapping quality >= --min-mapq show the
same indel, counting the reads of the samples where they are at least a
quarter of the sample's reads covering the anchor, must have an indel
record (POS = anchor + 1).
The count is strict, so that it never exceeds what a caller may see: a
read's window is its aligned span, cut to the mate's span for inserts of
100 or less (adaptor read-through); an indel at either end of the window,
an insertion right after a deletion, and inserted bases other than A, C,
G, T do not count.  Anchors within --margin of a contig end are left out.
Forbidden: an indel record where fewer than 5 reads of all samples (any
mapping quality, any place in the read) carry an insertion or deletion at
its anchor.
Reads that are unmapped, secondary, QC-failed or duplicates are not read.

Prints "required N" and "records N" (indel records seen), then one line per
fault: "missing CONTIG POS KIND BASES support S coverage C,..." (the
coverage of each sample) or
"unexpected CONTIG POS carriers K".
"""
import argparse
import collections

import pysam

ACGT = set("ACGT")


def read_window(read):
    start, end = read.reference_start, read.reference_end
    if (read.is_paired and not read.mate_is_unmapped and read.template_length != 0
            and abs(read.template_length) <= 100 and read.is_reverse != read.mate_is_reverse):
        if read.is_reverse:
            start = max(start, read.next_reference_start)
        else:
            end = min(end, read.reference_start + abs(read.template_length))
    return start, end


def count(bam, contig, min_mapq):
    """(support, coverage, carriers) of one contig: support[(anchor, kind,
    bases)] and carriers[anchor] are sets of read numbers, coverage a
    difference array."""
    support = collections.defaultdict(set)
    carriers = collections.defaultdict(set)
    length = bam.get_reference_length(contig)
    cover = [0] * (length + 2)
    for n, read in enumerate(bam.fetch(contig)):
        if read.is_unmapped or read.is_secondary or read.is_qcfail or read.is_duplicate:
            continue
        cigar = read.cigartuples or []
        pos, qpos = read.reference_start, 0
        events = []  # (reference start, kind, bases, previous op, next op)
        for i, (op, n_ops) in enumerate(cigar):
            prev_op = cigar[i - 1][0] if i else None
            next_op = cigar[i + 1][0] if i + 1 < len(cigar) else None
            if op in (0, 7, 8):
                pos += n_ops
                qpos += n_ops
            elif op == 2:
                events.append((pos, "D", None, prev_op, next_op, n_ops))
                pos += n_ops
            elif op == 3:
                pos += n_ops
            elif op == 1:
                events.append((pos, "I", read.query_sequence[qpos:qpos + n_ops], prev_op, next_op, n_ops))
                qpos += n_ops
            elif op == 4:
                qpos += n_ops
        for s, *_ in events:
            carriers[s - 1].add(n)
        if read.mapping_quality < min_mapq:
            continue
        ws, we = read_window(read)
        if ws < we:
            cover[ws] += 1
            cover[we] -= 1
        for s, kind, bases, prev_op, next_op, n_ops in events:
            if not ws < s < we:
                continue
            if kind == "I":
                if prev_op == 2 or next_op in (None, 4, 5) or not set(bases) <= ACGT:
                    continue
                support[(s - 1, "I", bases)].add(n)
            else:
                support[(s - 1, "D", n_ops)].add(n)
    coverage = []
    run = 0
    for d in cover:
        run += d
        coverage.append(run)
    return support, coverage, carriers, length


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--vcf", required=True)
    p.add_argument("--min-mapq", type=int, default=17)
    p.add_argument("--margin", type=int, default=300)
    p.add_argument("bams", nargs="+")
    args = p.parse_args()

    records = collections.defaultdict(set)  # contig -> 0-based anchors with an indel record
    n_records = 0
    with pysam.VariantFile(args.vcf) as vcf:
        for rec in vcf:
            alts = rec.alts or ()
            if len(rec.ref) > 1 or any(len(a) != len(rec.ref) for a in alts):
                records[rec.chrom].add(rec.pos - 1)
                n_records += 1

    faults = []
    required = 0
    bams = [pysam.AlignmentFile(b) for b in args.bams]
    for contig in bams[0].references:
        support = collections.Counter()  # (anchor, kind, bases) -> reads of the samples that pass
        carriers = collections.Counter()
        cover_at = collections.defaultdict(list)
        for bam in bams:
            sample_support, coverage, sample_carriers, length = count(bam, contig, args.min_mapq)
            for key, reads in sample_support.items():
                if len(reads) >= 0.25 * coverage[key[0]]:
                    support[key] += len(reads)
                cover_at[key].append(coverage[key[0]])
            for anchor, reads in sample_carriers.items():
                carriers[anchor] += len(reads)
        for (anchor, kind, bases), n in sorted(support.items(), key=lambda kv: (kv[0][0], kv[0][1], str(kv[0][2]))):
            if n < 5 or anchor < args.margin or anchor >= length - args.margin:
                continue
            required += 1
            if anchor not in records[contig]:
                faults.append("missing %s %d %s %s support %d coverage %s" % (
                    contig, anchor + 1, kind, bases, n, ",".join(map(str, cover_at[(anchor, kind, bases)]))))
        for anchor in sorted(records[contig]):
            if carriers[anchor] < 5:
                faults.append("unexpected %s %d carriers %d" % (contig, anchor + 1, carriers[anchor]))
    print("required %d" % required)
    print("records %d" % n_records)
    for f in faults:
        print(f)


if __name__ == "__main__":
    main()
