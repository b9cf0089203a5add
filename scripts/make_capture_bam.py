#!/usr/bin/python3
"""Writes a small simulated capture run over a reference: exon-like targets,
baits around them, and sorted, indexed paired reads enriched on the baits,
with what capture metrics must tell apart:

  on        fragments drawn around a bait (most of the reads)
  off       fragments drawn anywhere on the contigs
  short     fragments shorter than a read: the mates overlap wholly, some
            start at the same base
  dup       copies of pairs, flagged duplicate (a library size to estimate)
  lowmapq   pairs of mapping quality 10
  chimera   mates on two contigs at nearby positions
  indel     reads with an insertion, a deletion or a soft clip
  supp      a supplementary record of a first read
  second    a secondary record
  qcfail    pairs failing the vendor's checks
  halfmap   pairs with one mate unmapped, placed at its mate
  unmapped  pairs with neither mate mapped, at the end of the file

Base qualities are mostly high, with runs of low ones and some below 3.
Read names are "<kind>:<n>".  The same seed gives the same files.

Usage: make_capture_bam.py --ref ref.fa --seed N --out DIR
    writes DIR/targets.bed, DIR/baits.bed (targets +-100, cut to the
    contig) and DIR/capture.bam with its index
"""
import argparse
import os
import random

import pysam

READ_LEN = 100


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                if name:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
            elif line:
                parts.append(line.upper())
    if name:
        seqs[name] = "".join(parts)
    return seqs


def revcomp(s):
    return s[::-1].translate(str.maketrans("ACGTN", "TGCAN"))


class Writer:
    def __init__(self, rng, names, seqs):
        self.rng, self.names, self.seqs, self.records, self.n = rng, names, seqs, [], 0

    def quals(self, n):
        q = [self.rng.choice((30, 32, 35, 37, 40)) for _ in range(n)]
        if self.rng.random() < 0.3:  # a run of low qualities
            s = self.rng.randrange(n)
            for i in range(s, min(n, s + self.rng.randint(5, 30))):
                q[i] = self.rng.choice((2, 5, 10, 15, 19, 20, 25))
        return q

    def record(self, name, flag, contig, pos, cigar, mate_contig, mate_pos, tlen, mapq=60):
        seq_len = sum(l for op, l in cigar if op in (0, 1, 4)) if cigar else READ_LEN
        a = pysam.AlignedSegment()
        a.query_name = name
        a.flag = flag
        a.reference_id = self.names.index(contig) if contig else -1
        a.reference_start = pos if contig else -1
        a.mapping_quality = mapq if not flag & 0x4 else 0
        if cigar and not flag & 0x4:
            a.cigartuples = cigar
        a.next_reference_id = self.names.index(mate_contig) if mate_contig else -1
        a.next_reference_start = mate_pos if mate_contig else -1
        a.template_length = tlen
        base = self.seqs[contig][pos:pos + seq_len] if contig else ""
        base = (base + "A" * seq_len)[:seq_len]
        a.query_sequence = base
        a.query_qualities = self.quals(seq_len)
        a.set_tag("RG", "cap")
        self.records.append(a)
        return a

    def pair(self, kind, contig, start, length, flags=0, mapq=60, cigars=None, mate_contig=None, mate_start=None):
        """A pair of a fragment [start, start + length): the first read forward."""
        self.n += 1
        name = "%s:%d" % (kind, self.n)
        c1, c2 = cigars or ([(0, READ_LEN)], [(0, READ_LEN)])
        ref_len2 = sum(l for op, l in c2 if op in (0, 2))
        p1 = start
        mc = mate_contig or contig
        p2 = mate_start if mate_start is not None else max(start, start + length - ref_len2)
        tlen = (p2 + ref_len2 - p1) if mc == contig else 0
        self.record(name, 0x63 | flags, contig, p1, c1, mc, p2, tlen, mapq)
        self.record(name, 0x93 | flags, mc, p2, c2, contig, p1, -tlen, mapq)
        return name


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ref", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    rng = random.Random(args.seed)
    seqs = read_fasta(args.ref)
    names = list(seqs)
    lengths = {n: len(s) for n, s in seqs.items()}
    contigs = [n for n in names if lengths[n] > 20000]

    # Exon-like targets: 100-300 bases, 1-4 kb apart, on the long contigs.
    targets = []
    for c in contigs:
        pos = rng.randint(500, 2000)
        while len([t for t in targets if t[0] == c]) < 25:
            size = rng.randint(100, 300)
            if pos + size + 1000 > lengths[c]:
                break
            targets.append((c, pos, pos + size))
            pos += size + rng.randint(1000, 4000)
    baits = [(c, max(0, s - 100), min(lengths[c], e + 100)) for c, s, e in targets]
    with open(os.path.join(args.out, "targets.bed"), "w") as f:
        for t in targets:
            f.write("%s\t%d\t%d\n" % t)
    with open(os.path.join(args.out, "baits.bed"), "w") as f:
        for b in baits:
            f.write("%s\t%d\t%d\n" % b)

    w = Writer(rng, names, seqs)
    # Some targets are left without reads: zero-coverage targets.
    reached = [b for i, b in enumerate(baits) if i % 7 != 3]

    def around_bait():
        c, s, e = rng.choice(reached)
        length = rng.randint(180, 400)
        start = rng.randint(max(0, s - length + 50), max(0, e - 50))
        return c, min(start, lengths[c] - length - 1), length

    def anywhere():
        c = rng.choice(contigs)
        length = rng.randint(180, 400)
        return c, rng.randint(0, lengths[c] - length - 1), length

    plain = []
    for _ in range(1500):
        c, s, l = around_bait()
        plain.append(w.pair("on", c, s, l))
    for _ in range(300):
        c, s, l = anywhere()
        w.pair("off", c, s, l)
    for i in range(120):
        c, s, l = around_bait()
        if i % 3 == 0:
            w.pair("short", c, s, READ_LEN, mate_start=s)  # both mates at one start
        else:
            w.pair("short", c, s, rng.randint(60, 99))
    for _ in range(150):
        c, s, l = around_bait()
        w.pair("lowmapq", c, s, l, mapq=10)
    for _ in range(60):  # mates on two contigs, a few bases apart
        c, s, l = around_bait()
        other = rng.choice([x for x in contigs if x != c])
        delta = rng.randint(-30, 60)
        start2 = min(max(0, s + delta), lengths[other] - READ_LEN - 1)
        w.pair("chimera", c, s, l, flags=0, mate_contig=other, mate_start=start2)
    for i in range(150):
        c, s, l = around_bait()
        kind = i % 3
        if kind == 0:
            cig = [(0, 40), (1, 3), (0, READ_LEN - 43)]
        elif kind == 1:
            cig = [(0, 50), (2, 4), (0, READ_LEN - 50)]
        else:
            cig = [(4, 7), (0, READ_LEN - 7)]
        # Short fragments too, so that indels fall in the mates' overlap.
        w.pair("indel", c, s, rng.choice((l, rng.randint(110, 160))), cigars=(cig, [(0, READ_LEN)]))
    for _ in range(40):
        c, s, l = around_bait()
        w.pair("qcfail", c, s, l, flags=0x200)
    for _ in range(40):  # one mate unmapped, placed at its mate
        c, s, l = around_bait()
        w.n += 1
        name = "halfmap:%d" % w.n
        w.record(name, 0x49, c, s, [(0, READ_LEN)], c, s, 0)
        w.record(name, 0x85, c, s, [(0, READ_LEN)], c, s, 0)
    for _ in range(30):  # a supplementary and a secondary record beside primary pairs
        c, s, l = around_bait()
        name = w.pair("supp", c, s, l)
        c2, s2, _ = around_bait()
        w.record(name, 0x841, c2, s2, [(4, 40), (0, 60)], c, s, 0)
        w.record(name, 0x141, c2, s2 + 5, [(0, READ_LEN)], c, s, 0)
    # Duplicates: copies of earlier plain pairs.
    by_name = {}
    for r in w.records:
        by_name.setdefault(r.query_name, []).append(r)
    for name in rng.sample(plain, 250):
        for r in by_name[name]:
            d = pysam.AlignedSegment()
            d.query_name = "dup:" + name
            d.flag = r.flag | 0x400
            d.reference_id, d.reference_start = r.reference_id, r.reference_start
            d.mapping_quality, d.cigartuples = r.mapping_quality, r.cigartuples
            d.next_reference_id, d.next_reference_start = r.next_reference_id, r.next_reference_start
            d.template_length = r.template_length
            d.query_sequence, d.query_qualities = r.query_sequence, r.query_qualities
            d.set_tag("RG", "cap")
            w.records.append(d)
    for _ in range(20):
        w.n += 1
        name = "unmapped:%d" % w.n
        w.record(name, 0x4D, None, 0, None, None, 0, 0)
        w.record(name, 0x8D, None, 0, None, None, 0, 0)

    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": n, "LN": lengths[n]} for n in names],
              "RG": [{"ID": "cap", "SM": "capture", "LB": "lib", "PL": "ILLUMINA"}]}
    unsorted = os.path.join(args.out, "capture.unsorted.bam")
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        for r in w.records:
            out.write(r)
    bam = os.path.join(args.out, "capture.bam")
    pysam.sort("--no-PG", "-o", bam, unsorted)
    pysam.index(bam)
    os.remove(unsorted)


if __name__ == "__main__":
    main()
