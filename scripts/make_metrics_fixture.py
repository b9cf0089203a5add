#!/usr/bin/python3
"""Writes the reads of the metrics fixture: paired FASTQs, a single-end
FASTQ, and after alignment the flags a sequencer and a duplicate marker
would set.  Bases come from the reference with substitution errors drawn
from the qualities; the qualities are those art_illumina wrote (its HiSeq
2000 profile), taken read by read in order.

The read name says what each read is made to show, "<kind>:<n>":
  fr        ordinary pairs, inward facing; a quarter cut to 50-99 bases
  rf        pairs facing outward
  tandem    both mates on the forward strand
  adapter   fragments of 0-95 bases: the read runs through into the adapter
            (the shortest leave too little genome to align)
  chimera   mates on two contigs
  split     first read joins two contigs (a supplementary record)
  end       fragments ending at the last base of a contig, or starting at
            its first
  dup       exact copies of fr pairs, flagged duplicate after alignment
  qcfail    fr pairs flagged as failing the vendor's quality checks
  single    single-end reads in the same file

Usage:
  make_metrics_fixture.py reads --seed N --ref ref.fa --art art. --out m_
      writes m_1.fq, m_2.fq (pairs) and m_u.fq (single-end reads)
  make_metrics_fixture.py flags < aligned.sam > flagged.sam
      sets 0x400 on "dup:" records and 0x200 on "qcfail:" records
"""
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_fixtures import read_fasta, read_fastq, revcomp  # noqa: E402

READ_LEN = 100
# Adapters picard's alignment summary looks for by default: the paired-end
# read 1 and read 2 adapters.
ADAPTER_1 = "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG"
ADAPTER_2 = "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG"
# Pairs of each kind (duplicates and QC failures are taken from fr).
COUNTS = {"fr": 900, "rf": 120, "tandem": 80, "adapter": 80, "chimera": 40, "split": 30, "end": 24,
          "dup": 60, "qcfail": 50, "single": 120}


class Source:
    def __init__(self, rng, ref, quals1, quals2):
        self.rng = rng
        self.ref = ref
        self.contigs = [name for name, _ in ref]
        self.seq = dict(ref)
        self.quals = list(zip(quals1, quals2))
        self.next_qual = 0

    def qualities(self):
        q1, q2 = self.quals[self.next_qual % len(self.quals)]
        self.next_qual += 1
        return q1, q2

    def errors(self, bases, qual):
        out = list(bases)
        for i, q in enumerate(qual):
            if self.rng.random() < 10 ** (-(ord(q) - 33) / 10.0):
                out[i] = self.rng.choice([b for b in "ACGT" if b != out[i]])
        return "".join(out)

    def place(self, length, contig=None):
        """A stretch of the reference without N: (contig, start)."""
        while True:
            c = contig or self.rng.choice(self.contigs)
            seq = self.seq[c]
            start = self.rng.randrange(0, len(seq) - length)
            if "N" not in seq[start:start + length]:
                return c, start

    def fragment(self, contig=None):
        length = max(2 * READ_LEN, int(self.rng.gauss(300, 30)))
        c, start = self.place(length, contig)
        return self.seq[c][start:start + length]

    def read(self, bases, qual):
        qual = qual[:len(bases)]
        return self.errors(bases, qual), qual


def pairs(src, rng):
    out = []  # (name, (seq1, qual1), (seq2, qual2))

    def add(kind, n, r1, q1, r2, q2):
        out.append(("%s:%d" % (kind, n), src.read(r1, q1), src.read(r2, q2)))

    fr = []
    for n in range(COUNTS["fr"]):
        frag = src.fragment()
        q1, q2 = src.qualities()
        l1 = l2 = READ_LEN
        if rng.random() < 0.25:
            l1, l2 = rng.randint(50, 99), rng.randint(50, 99)
        add("fr", n, frag[:l1], q1, revcomp(frag)[:l2], q2)
        fr.append(out[-1])
    for n in range(COUNTS["rf"]):
        frag, (q1, q2) = src.fragment(), src.qualities()
        add("rf", n, revcomp(frag[:READ_LEN]), q1, frag[-READ_LEN:], q2)
    for n in range(COUNTS["tandem"]):
        frag, (q1, q2) = src.fragment(), src.qualities()
        add("tandem", n, frag[:READ_LEN], q1, frag[-READ_LEN:], q2)
    for n in range(COUNTS["adapter"]):
        # A quarter are adapter dimers: no genome between the adapters.
        length = 0 if n % 4 == 0 else rng.randint(8, 95)
        c, start = src.place(max(length, 1))
        frag = src.seq[c][start:start + length]
        tail = "".join(rng.choice("ACGT") for _ in range(READ_LEN))
        q1, q2 = src.qualities()
        add("adapter", n, (frag + ADAPTER_1 + tail)[:READ_LEN], q1, (revcomp(frag) + ADAPTER_2 + tail)[:READ_LEN], q2)
    for n in range(COUNTS["chimera"]):
        a, b = rng.sample(src.contigs, 2)
        fa, fb = src.fragment(a), src.fragment(b)
        q1, q2 = src.qualities()
        add("chimera", n, fa[:READ_LEN], q1, revcomp(fb)[:READ_LEN], q2)
    for n in range(COUNTS["split"]):
        a, b = rng.sample(src.contigs, 2)
        fa, fb = src.fragment(a), src.fragment(b)
        q1, q2 = src.qualities()
        add("split", n, fa[:60] + fb[:40], q1, revcomp(fa)[:READ_LEN], q2)
    for n in range(COUNTS["end"]):
        contig = src.contigs[n % len(src.contigs)]
        seq = src.seq[contig]
        length = 250 + n
        frag = seq[-length:] if n % 2 == 0 else seq[:length]
        q1, q2 = src.qualities()
        add("end", n, frag[:READ_LEN], q1, revcomp(frag)[:READ_LEN], q2)
    for n, (_, a, b) in enumerate(rng.sample(fr, COUNTS["dup"])):
        out.append(("dup:%d" % n, a, b))
    for n in range(COUNTS["qcfail"]):
        frag, (q1, q2) = src.fragment(), src.qualities()
        add("qcfail", n, frag[:READ_LEN], q1, revcomp(frag)[:READ_LEN], q2)
    rng.shuffle(out)
    return out


def singles(src, rng):
    out = []
    for n in range(COUNTS["single"]):
        length = rng.choice([READ_LEN, rng.randint(50, 99)])
        c, start = src.place(length)
        bases = src.seq[c][start:start + length]
        if rng.random() < 0.5:
            bases = revcomp(bases)
        out.append(("single:%d" % n, src.read(bases, src.qualities()[0])))
    return out


def cmd_reads(args):
    rng = random.Random(args.seed)
    ref = read_fasta(args.ref)
    quals1 = [r[3] for r in read_fastq(args.art + "1.fq")]
    quals2 = [r[3] for r in read_fastq(args.art + "2.fq")]
    src = Source(rng, ref, quals1, quals2)
    with open(args.out + "1.fq", "w") as f1, open(args.out + "2.fq", "w") as f2:
        for name, (s1, q1), (s2, q2) in pairs(src, rng):
            f1.write("@%s\n%s\n+\n%s\n" % (name, s1, q1))
            f2.write("@%s\n%s\n+\n%s\n" % (name, s2, q2))
    with open(args.out + "u.fq", "w") as f:
        for name, (s, q) in singles(src, rng):
            f.write("@%s\n%s\n+\n%s\n" % (name, s, q))


def cmd_flags(_args):
    for line in sys.stdin:
        if not line.startswith("@"):
            fields = line.split("\t")
            if fields[0].startswith("dup:"):
                fields[1] = str(int(fields[1]) | 0x400)
            elif fields[0].startswith("qcfail:"):
                fields[1] = str(int(fields[1]) | 0x200)
            line = "\t".join(fields)
        sys.stdout.write(line)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("reads")
    s.add_argument("--seed", type=int, required=True)
    s.add_argument("--ref", required=True)
    s.add_argument("--art", required=True, help="prefix of art_illumina's FASTQs")
    s.add_argument("--out", required=True)
    sub.add_parser("flags")
    args = p.parse_args()
    {"reads": cmd_reads, "flags": cmd_flags}[args.cmd](args)


if __name__ == "__main__":
    main()
