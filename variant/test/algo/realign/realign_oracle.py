"""Independent checks of realigned BAMs, with pysam and the planted truth.

placement REF TRUTH REPEATS BAM...: for every planted indel up to 20 bases,
  the reads of a carrying haplotype (names start with h1: or h2:) whose
  aligned part covers it with at least 5 bases on each side, and the
  fraction whose CIGAR holds it at its left-aligned place, per class: "end"
  (within 10 bases of the aligned part's end), "repeat" (in a planted
  repeat), "unique"; "all" over every class, and "absent" for reads of the
  haplotype that lacks it.  An indel in a repeat can be written anywhere
  along the repeat, so "it" is that whole stretch: a read ending inside it
  fits the reference as well as the indel and says nothing about it.  One
  line per BAM: class=held/total ...
records IN OUT: input and output records keyed by name and flag must form
  the same multiset, equal but for the fields realignment may change, and
  those only on realigned reads (OC) and their mates.  Prints "ok" or the
  first fault.
holding VCF BAM: the number of reads whose CIGAR holds one of the VCF's
  indels at its place.
calls TRUTH VCF: exact allele match of a normalised call set against the
  truth: "snv tp fp fn f1 indel tp fp fn f1".
"""
import sys
from collections import Counter, defaultdict

import pysam


def right_end(fasta, contig, at, kind, length, inserted):
    """End of the stretch over which the indel at `at` can slide right."""
    if kind == "D":
        ref = fasta.fetch(contig, at, at + length + 400)
        p = 0
        while p + length < len(ref) and ref[p] == ref[p + length]:
            p += 1
        return at + p + length
    ref = fasta.fetch(contig, at, at + 400)
    s, p = inserted, 0
    while p < len(ref) and s[0] == ref[p]:
        s = s[1:] + ref[p]
        p += 1
    return at + p


def planted(truth_path, max_len=None):
    out = []
    for rec in pysam.VariantFile(truth_path):
        ref, alt = rec.ref, rec.alts[0]
        if len(ref) == len(alt):
            continue
        length = abs(len(ref) - len(alt))
        if max_len and length > max_len:
            continue
        gt = rec.samples[0]["GT"]
        carriers = {"h%d" % (i + 1) for i, g in enumerate(gt) if g == 1}
        kind = "D" if len(ref) > len(alt) else "I"
        # 0-based reference position of the first base after the anchor.
        out.append((rec.contig, rec.pos, kind, length, carriers, alt[1:]))
    return out


def load_repeats(path):
    spans = []
    for line in open(path):
        c, s, e = line.split()[:3]
        spans.append((int(s), int(e)))
    return spans


def holds(read, at, kind, length):
    ref = read.reference_start
    code = {"I": 1, "D": 2}[kind]
    for op, n in read.cigartuples:
        if op == code and ref == at and n == length:
            return True
        if op in (0, 2, 3, 7, 8):
            ref += n
    return False


def cmd_placement(args):
    fasta = pysam.FastaFile(args[0])
    truth, repeats_path, bams = args[1], args[2], args[3:]
    sites = planted(truth, 20)
    repeats = load_repeats(repeats_path)
    for bam_path in bams:
        counts = defaultdict(lambda: [0, 0])
        with pysam.AlignmentFile(bam_path) as bam:
            for contig, at, kind, length, carriers, inserted in sites:
                span_end = right_end(fasta, contig, at, kind, length, inserted)
                in_repeat = any(s - 1 <= at <= e for s, e in repeats)
                for read in bam.fetch(contig, at - 1, span_end + 1):
                    if read.is_unmapped or read.is_secondary or read.is_supplementary:
                        continue
                    if read.reference_start > at - 5 or read.reference_end < span_end + 5:
                        continue
                    hap = read.query_name.split(":")[0]
                    held = holds(read, at, kind, length)
                    if hap not in carriers:
                        counts["absent"][0] += held
                        counts["absent"][1] += 1
                        continue
                    near_end = at - read.reference_start < 10 or read.reference_end - span_end < 10
                    cls = "end" if near_end else ("repeat" if in_repeat else "unique")
                    for c in (cls, "all"):
                        counts[c][0] += held
                        counts[c][1] += 1
        print(" ".join("%s=%d/%d" % (c, counts[c][0], counts[c][1])
                       for c in ("all", "repeat", "end", "unique", "absent")))


MAY_CHANGE_TAGS = {"OC", "OP", "NM", "MD", "MC", "MQ", "PG"}


def key_fields(read):
    tags = sorted((t, str(v)) for t, v in read.get_tags() if t not in MAY_CHANGE_TAGS)
    return (read.query_name, read.flag, read.reference_name, read.next_reference_name,
            read.query_sequence, tuple(read.query_qualities or ()), tuple(tags))


def changed(a, b):
    return (a.reference_start, a.cigarstring, a.mapping_quality, a.next_reference_start, a.template_length,
            sorted((t, str(v)) for t, v in a.get_tags() if t in MAY_CHANGE_TAGS)) != \
        (b.reference_start, b.cigarstring, b.mapping_quality, b.next_reference_start, b.template_length,
         sorted((t, str(v)) for t, v in b.get_tags() if t in MAY_CHANGE_TAGS))


def cmd_records(args):
    ins = defaultdict(list)
    with pysam.AlignmentFile(args[0]) as bam:
        for r in bam.fetch(until_eof=True):
            ins[(r.query_name, r.flag)].append(r)
    outs = defaultdict(list)
    realigned_names = set()
    with pysam.AlignmentFile(args[1]) as bam:
        for r in bam.fetch(until_eof=True):
            outs[(r.query_name, r.flag)].append(r)
            if r.has_tag("OC"):
                realigned_names.add(r.query_name)
    if Counter({k: len(v) for k, v in ins.items()}) != Counter({k: len(v) for k, v in outs.items()}):
        print("multisets differ: %d in, %d out keys" % (len(ins), len(outs)))
        return
    for k, group in ins.items():
        other = outs[k]
        if sorted(map(key_fields, group)) != sorted(map(key_fields, other)):
            print("fields differ: %s %d" % k)
            return
        if len(group) != 1:
            continue
        a, b = group[0], other[0]
        if b.has_tag("OC"):
            if b.has_tag("MD"):
                print("MD kept on realigned %s" % k[0])
                return
            if b.has_tag("OP") != (a.reference_start != b.reference_start):
                print("OP does not match the move of %s" % k[0])
                return
            want = 255 if a.mapping_quality == 255 else min(a.mapping_quality + 10, 254)
            if b.mapping_quality != want:
                print("MAPQ of %s is %d, not %d" % (k[0], b.mapping_quality, want))
                return
            if b.get_tag("OC") != a.cigarstring:
                print("OC of %s is not the input CIGAR" % k[0])
                return
        elif changed(a, b) and k[0] not in realigned_names:
            print("changed without realignment: %s %d" % k)
            return
        if a.is_unmapped and b.is_unmapped and a.mate_is_unmapped and (a.reference_start, a.next_reference_start) != (b.reference_start, b.next_reference_start):
            print("unmapped pair moved: %s" % k[0])
            return
    print("ok")


def cmd_holding(args):
    sites = []
    for rec in pysam.VariantFile(args[0]):
        for alt in rec.alts or ():
            if len(rec.ref) != len(alt) and not alt.startswith("<"):
                kind = "D" if len(rec.ref) > len(alt) else "I"
                sites.append((rec.contig, rec.pos, kind, abs(len(rec.ref) - len(alt))))
    n = 0
    with pysam.AlignmentFile(args[1]) as bam:
        for contig, at, kind, length in sites:
            for read in bam.fetch(contig, at - 1, at + length + 1):
                n += holds(read, at, kind, length) if read.cigartuples else 0
    print(n)


def variants(path):
    snv, indel = set(), set()
    for rec in pysam.VariantFile(path):
        for alt in rec.alts or ():
            if alt.startswith("<") or alt == "*":
                continue
            gt = None
            if rec.samples:
                gt = rec.samples[0].get("GT")
            if gt is not None and all(g in (0, None) for g in gt):
                continue
            item = (rec.contig, rec.pos, rec.ref, alt)
            (snv if len(rec.ref) == len(alt) == 1 else indel).add(item)
    return snv, indel


def f1(truth, calls):
    tp = len(truth & calls)
    fp = len(calls - truth)
    fn = len(truth - calls)
    return tp, fp, fn, (2.0 * tp / (2 * tp + fp + fn) if tp else 0.0)


def cmd_calls(args):
    t_snv, t_indel = variants(args[0])
    c_snv, c_indel = variants(args[1])
    print("snv %d %d %d %.4f indel %d %d %d %.4f" % (f1(t_snv, c_snv) + f1(t_indel, c_indel)))


if __name__ == "__main__":
    {"placement": cmd_placement, "records": cmd_records, "holding": cmd_holding, "calls": cmd_calls}[sys.argv[1]](sys.argv[2:])
