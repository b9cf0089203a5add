"""Spliced RNA reads with their true alignments, for the read-splitting tests.

Ten genes of 3-6 exons with GT-AG introns of 80-5,000 bp are laid on the
fixture reference.  Read pairs (2x100) are cut from the spliced transcripts
and written with their true alignments, every junction an N operator.  Some
read ends that reach 1-12 bases into the next exon are planted as
overhangs instead: those bases are aligned on into the intron, given the
intron's reference bases with 0-3 of them changed.

Read names are GENE:FRAGMENT:END1:END2, where an END is "-" or a planted
overhang SIDE+LENGTH.MISMATCHES (SIDE L or R: the read's start or end), so
tests derive what must happen to each read from its name alone.
"""
import argparse
import random


def read_fasta(path):
    seqs, name, parts = {}, None, []
    for line in open(path):
        if line.startswith(">"):
            if name:
                seqs[name] = "".join(parts).upper()
            name, parts = line[1:].split()[0], []
        else:
            parts.append(line.strip())
    if name:
        seqs[name] = "".join(parts).upper()
    return seqs


COMP = str.maketrans("ACGTN", "TGCAN")


def revcomp(s):
    return s.translate(COMP)[::-1]


def find_from(seq, motif, start, stop):
    for p in range(start, stop):
        if seq[p:p + 2] == motif:
            return p
    return None


def make_gene(rng, seq, start, limit):
    """Exons as [start, end) on the contig, or None when they do not fit."""
    exons, pos = [], start
    for i in range(rng.randint(3, 6)):
        length = rng.randint(120, 300)
        if i > 0:
            want = int(round(10 ** rng.uniform(1.95, 3.65)))  # 90 .. 4,500
            donor = find_from(seq, "GT", pos, pos + 50)
            if donor is None:
                return None
            acceptor = find_from(seq, "AG", donor + want, donor + want + 400)
            if acceptor is None or not 80 <= acceptor + 2 - donor <= 5000:
                return None
            exons[-1] = (exons[-1][0], donor)
            pos = acceptor + 2
        exons.append((pos, pos + length))
        pos += length
    return exons if pos < limit else None


def cigar_text(ops):
    merged = []
    for n, op in ops:
        if n <= 0:
            continue
        if merged and merged[-1][1] == op:
            merged[-1] = (merged[-1][0] + n, op)
        else:
            merged.append((n, op))
    return "".join("%d%s" % (n, op) for n, op in merged)


def align(exons, t0, t1):
    """Genome start and (length, op) list of transcript bases [t0, t1)."""
    ops, start, offset = [], None, 0
    prev_end = None
    for s, e in exons:
        length = e - s
        a, b = max(t0, offset), min(t1, offset + length)
        if a < b:
            g = s + a - offset
            if start is None:
                start = g
            elif prev_end is not None:
                ops.append((g - prev_end, "N"))
            ops.append((b - a, "M"))
            prev_end = s + b - offset
        offset += length
    return start, ops


def plant(rng, seq, contig_seq, start, ops, side, max_len=12):
    """Turns a short outer section into an overhang into its intron."""
    if len(ops) < 3:
        return None
    if side == "R":
        k, op = ops[-1]
        if op != "M" or k > max_len or ops[-2][1] != "N":
            return None
        intron_start = start + sum(n for n, o in ops[:-2])
        ref = contig_seq[intron_start:intron_start + k]
    else:
        k, op = ops[0]
        if op != "M" or k > max_len or ops[1][1] != "N":
            return None
        intron_end = start + k + ops[1][0]
        ref = contig_seq[intron_end - k:intron_end]
    m = rng.randint(0, min(3, k))
    bases = list(ref)
    for i in rng.sample(range(k), m):
        bases[i] = rng.choice([c for c in "ACGT" if c != bases[i]])
    planted = "".join(bases)
    if side == "R":
        return start, ops[:-3] + [(ops[-3][0] + k, "M")], seq[:-k] + planted, "R%d.%d" % (k, m)
    return start + k + ops[1][0] - k, [(k + ops[2][0], "M")] + ops[3:], planted + seq[k:], "L%d.%d" % (k, m)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ref", required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--pairs", type=int, default=2000)
    ap.add_argument("--sam", required=True)
    ap.add_argument("--fq1", required=True)
    ap.add_argument("--fq2", required=True)
    ap.add_argument("--bed", required=True)
    ap.add_argument("--genes", type=int, default=10)
    ap.add_argument("--contigs", default="chr1,chr2", help="contigs the genes are spread over, in turn")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    ref = read_fasta(args.ref)
    contigs = args.contigs.split(",")
    per_contig = (args.genes + len(contigs) - 1) // len(contigs)
    genes = []
    for gi in range(args.genes):
        contig = contigs[gi % len(contigs)]
        slot = gi // len(contigs)
        width = len(ref[contig]) // per_contig
        while True:
            g = make_gene(rng, ref[contig], slot * width + rng.randint(500, 3000), (slot + 1) * width - 500)
            if g:
                break
        genes.append((contig, g))

    records, fq1, fq2 = [], [], []
    for f in range(args.pairs):
        gi = rng.randrange(len(genes))
        contig, exons = genes[gi]
        tx = "".join(ref[contig][s:e] for s, e in exons)
        frag = min(len(tx), rng.randint(220, 320))
        t0 = rng.randint(0, len(tx) - frag)
        t1 = t0 + frag
        mapq = 255 if f % 7 == 0 else 60
        reverse_first = rng.random() < 0.5
        mates = []
        for end, (a, b) in enumerate(((t0, t0 + 100), (t1 - 100, t1))):
            start, ops = align(exons, a, b)
            seq = tx[a:b]
            tag = "-"
            if rng.random() < 0.6:
                for side in rng.sample("LR", 2):
                    p = plant(rng, seq, ref[contig], start, ops, side)
                    if p:
                        start, ops, seq, tag = p
                        break
            mates.append([start, ops, seq, tag])
        name = "g%d:%d:%s:%s" % (gi, f, mates[0][3], mates[1][3])
        # Read 1 is the left mate unless the fragment came from the other strand.
        order = (1, 0) if reverse_first else (0, 1)
        quals = []
        for i in range(2):
            quals.append("".join(chr(33 + rng.choice((12, 25, 32, 37, 37, 37, 40))) for _ in range(100)))
        spans = [(m[0], m[0] + sum(n for n, o in m[1] if o in "MDN")) for m in mates]
        tlen = spans[1][1] - spans[0][0]
        for idx in range(2):
            start, ops, seq, _ = mates[idx]
            first = order[0] == idx
            flag = 1 | 2 | (64 if first else 128) | (16 if idx == 1 else 32)
            other = mates[1 - idx]
            records.append((contig, start, "%s\t%d\t%s\t%d\t%d\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:splice" % (
                name, flag, contig, start + 1, mapq, cigar_text(ops), other[0] + 1,
                tlen if idx == 0 else -tlen, seq, quals[idx])))
            read_seq, read_qual = (revcomp(seq), quals[idx][::-1]) if idx == 1 else (seq, quals[idx])
            (fq1 if first else fq2).append("@%s\n%s\n+\n%s\n" % (name, read_seq, read_qual))

    with open(args.sam, "w") as out:
        out.write("@HD\tVN:1.6\tSO:unsorted\n")
        for name, s in ref.items():
            out.write("@SQ\tSN:%s\tLN:%d\n" % (name, len(s)))
        out.write("@RG\tID:splice\tSM:splice\tPL:ILLUMINA\n")
        for _, _, line in records:
            out.write(line + "\n")
    with open(args.fq1, "w") as out:
        out.writelines(fq1)
    with open(args.fq2, "w") as out:
        out.writelines(fq2)
    with open(args.bed, "w") as out:
        for gi, (contig, exons) in enumerate(genes):
            for i, (s, e) in enumerate(exons):
                out.write("%s\t%d\t%d\tg%d.exon%d\n" % (contig, s, e, gi, i + 1))


if __name__ == "__main__":
    main()
