#!/usr/bin/python3
"""Hostile assembly windows for scripts/asm-stress: a reference, reads written
straight as SAM (no aligner, so every oddity survives) and a BED of windows.

Window kinds, in turn: long tandem repeats, N runs, lower-case and IUPAC
bases, error-rich reads, soft-clipped reads, chimeric reads, no reads at all,
windows shorter than a k-mer, planted indels, reads with N runs and low
qualities.  Every choice comes from one seeded random.Random.
"""

import argparse
import random

BASES = "ACGT"
IUPAC = "RYSWKMBDHVN"
KINDS = ("repeat", "nrun", "iupac", "errors", "clipped", "chimeric", "none",
         "short", "indels", "lowqual")
READ_LEN = 100
SPACER = 300


def dna(rng, n):
    return "".join(rng.choice(BASES) for _ in range(n))


def window_bases(rng, kind, n):
    if kind == "repeat":
        unit = dna(rng, rng.randint(1, 12))
        seq = (unit * (n // len(unit) + 1))[:n]
        # A repeat with a few breaks, or a perfect one.
        if rng.random() < 0.5:
            seq = list(seq)
            for _ in range(rng.randint(1, 4)):
                seq[rng.randrange(n)] = rng.choice(BASES)
            seq = "".join(seq)
        return seq
    seq = list(dna(rng, n))
    if kind == "nrun":
        for _ in range(rng.randint(1, 3)):
            s = rng.randrange(n)
            for i in range(s, min(n, s + rng.randint(1, 40))):
                seq[i] = "N"
    if kind == "iupac":
        for i in range(n):
            r = rng.random()
            if r < 0.05:
                seq[i] = rng.choice(IUPAC)
            elif r < 0.3:
                seq[i] = seq[i].lower()
    return "".join(seq)


def donor(rng, kind, ref):
    """The sequence the reads come from: the reference with a few edits."""
    seq = list(ref)
    if kind in ("indels", "errors", "clipped", "lowqual", "repeat"):
        for _ in range(rng.randint(0, 4)):
            p = rng.randrange(len(seq))
            r = rng.random()
            if r < 0.4:
                seq[p] = rng.choice(BASES)
            elif r < 0.7:
                del seq[p:p + rng.randint(1, 30)]
            else:
                seq[p:p] = list(dna(rng, rng.randint(1, 30)))
            if not seq:
                seq = list(dna(rng, 10))
    return "".join(seq)


def read_from(rng, kind, source, start):
    """One read of READ_LEN bases from source at start: bases, qualities,
    CIGAR."""
    bases = list(source[start:start + READ_LEN])
    bases += list(dna(rng, READ_LEN - len(bases)))
    quals = [rng.randint(25, 40) for _ in bases]
    cigar = "%dM" % READ_LEN
    if kind == "errors":
        for i in range(READ_LEN):
            if rng.random() < 0.1:
                bases[i] = rng.choice(BASES)
                quals[i] = rng.randint(2, 20)
    elif kind == "clipped":
        left, right = rng.randint(0, 30), rng.randint(0, 30)
        for i in range(left):
            bases[i] = rng.choice(BASES)
        for i in range(READ_LEN - right, READ_LEN):
            bases[i] = rng.choice(BASES)
        cigar = ("%dS" % left if left else "") + "%dM" % (READ_LEN - left - right) + \
            ("%dS" % right if right else "")
    elif kind == "chimeric":
        cut = rng.randint(20, 80)
        bases[cut:] = list(dna(rng, READ_LEN - cut))
    elif kind == "lowqual":
        for _ in range(rng.randint(1, 4)):
            s = rng.randrange(READ_LEN)
            for i in range(s, min(READ_LEN, s + rng.randint(1, 20))):
                if rng.random() < 0.5:
                    bases[i] = "N"
                quals[i] = rng.randint(0, 9)
    elif kind == "iupac":
        for i in range(READ_LEN):
            if rng.random() < 0.03:
                bases[i] = rng.choice(IUPAC)
    seq = "".join(bases).upper()
    return seq, "".join(chr(33 + q) for q in quals), cigar


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--windows", type=int, required=True)
    p.add_argument("--fasta", required=True)
    p.add_argument("--sam", required=True)
    p.add_argument("--bed", required=True)
    args = p.parse_args()
    rng = random.Random(args.seed)

    per_contig = 100
    contigs, windows, reads = [], [], []
    for c in range((args.windows + per_contig - 1) // per_contig):
        name = "stress%d" % c
        pieces, offset = [dna(rng, SPACER)], SPACER
        for i in range(min(per_contig, args.windows - c * per_contig)):
            kind = KINDS[(c * per_contig + i) % len(KINDS)]
            n = rng.randint(5, 20) if kind == "short" else rng.randint(40, 500)
            ref = window_bases(rng, kind, n)
            windows.append((name, offset, offset + n, kind))
            if kind != "none":
                src = donor(rng, kind, pieces[-1][-150:] + ref) + dna(rng, 150)
                depth = rng.choice((5, 20, 60))
                count = max(1, depth * len(src) // READ_LEN)
                for r in range(count):
                    start = rng.randrange(max(1, len(src) - READ_LEN // 2))
                    seq, qual, cigar = read_from(rng, kind, src, start)
                    pos = max(1, offset - 150 + start + 1)
                    flag = 16 if rng.random() < 0.5 else 0
                    reads.append((name, pos, "r%d_%d_%d" % (c, i, r), flag, cigar, seq, qual))
            pieces += [ref, dna(rng, SPACER)]
            offset += n + SPACER
        contigs.append((name, "".join(pieces)))

    with open(args.fasta, "w") as out:
        for name, seq in contigs:
            out.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                out.write(seq[i:i + 60] + "\n")
    with open(args.sam, "w") as out:
        out.write("@HD\tVN:1.6\tSO:unsorted\n")
        for name, seq in contigs:
            out.write("@SQ\tSN:%s\tLN:%d\n" % (name, len(seq)))
        out.write("@RG\tID:stress\tSM:stress\tLB:stress\tPL:ILLUMINA\n")
        for name, pos, qname, flag, cigar, seq, qual in reads:
            out.write("%s\t%d\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:stress\n" % (
                qname, flag, name, pos, cigar, seq, qual))
    with open(args.bed, "w") as out:
        for name, start, end, kind in windows:
            out.write("%s\t%d\t%d\t%s\n" % (name, start, end, kind))


if __name__ == "__main__":
    main()
