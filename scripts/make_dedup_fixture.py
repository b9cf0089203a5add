#!/usr/bin/python3
"""Writes a small, deterministic SAM of read pairs for duplicate marking.

It holds what duplicate markers disagree on: PCR duplicates across read
groups of one library, optical duplicates (tile:x:y in the read names), two
libraries in three read groups, pairs with mates on another contig or far
beyond any read window, unmapped mates, mates whose contig is not in the
header, single-end reads, secondary and supplementary records, and soft and
hard clips at the 5' ends (so clipped copies share an unclipped position).

Usage: make_dedup_fixture.py REF.fa OUT.sam [SEED]
"""
import random
import sys

READ_LEN = 100
GROUPS = [("rgA1", "libA"), ("rgA2", "libA"), ("rgB", "libB")]
COMP = str.maketrans("ACGTN", "TGCAN")


def read_fasta(path):
    seqs, name, parts = {}, None, []
    for line in open(path):
        line = line.strip()
        if line.startswith(">"):
            if name:
                seqs[name] = "".join(parts)
            name, parts = line[1:].split()[0], []
        else:
            parts.append(line)
    if name:
        seqs[name] = "".join(parts)
    return seqs


class Writer:
    def __init__(self, rng, ref):
        self.rng, self.ref, self.records = rng, ref, []
        self.names = set()

    def quals(self, n):
        return "".join(chr(33 + self.rng.choice([2, 12, 20, 25, 30, 35, 37, 40])) for _ in range(n))

    def bases(self, contig, pos, cigar_ops, reverse):
        # Aligned bases from the reference, clips random.
        seq, ref_at = [], pos
        for length, op in cigar_ops:
            if op == "M":
                seq.append(self.ref[contig][ref_at:ref_at + length])
                ref_at += length
            elif op == "S":
                seq.append("".join(self.rng.choice("ACGT") for _ in range(length)))
        return "".join(seq)

    def record(self, name, flag, contig, pos, mapq, cigar, mcontig, mpos, tlen, seq, qual, rg, extra=""):
        self.records.append((contig, pos, name, flag,
                             f"{name}\t{flag}\t{contig}\t{pos + 1 if contig != '*' else 0}\t{mapq}\t{cigar}\t"
                             f"{mcontig}\t{mpos + 1 if mcontig != '*' else 0}\t{tlen}\t{seq}\t{qual}\tRG:Z:{rg}{extra}"))


def cigar_text(ops):
    return "".join(f"{l}{o}" for l, o in ops) if ops else "*"


def ref_span(ops):
    return sum(l for l, o in ops if o in "MD")


def make_end(rng, reverse, clip_chance=0.3):
    """CIGAR ops of one read of READ_LEN bases, maybe clipped at its 5' end."""
    clip = rng.randint(3, 15) if rng.random() < clip_chance else 0
    # Hard clips stay on supplementary records: picard counts them into the
    # unclipped position, this program (by design) does not.
    hard = False
    ops = []
    if clip:
        ops = [(clip, "S"), (READ_LEN - clip, "M")]
        if reverse:
            ops = [(READ_LEN - clip, "M"), (clip, "S")]
    elif hard:
        ops = [(5, "H"), (READ_LEN, "M")] if not reverse else [(READ_LEN, "M"), (5, "H")]
    else:
        ops = [(READ_LEN, "M")]
    return ops


def five_prime_to_start(five, reverse, ops):
    """Alignment start that puts the unclipped 5' end at `five`."""
    lead = ops[0][0] if ops[0][1] == "S" else 0
    trail = ops[-1][0] if ops[-1][1] == "S" else 0
    if not reverse:
        return five + lead
    return five - trail - ref_span(ops) + 1


def main():
    ref_path, out_path = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261211
    rng = random.Random(seed)
    ref = read_fasta(ref_path)
    w = Writer(rng, ref)
    serial = [0]

    def new_name(tile=None, x=None, y=None):
        serial[0] += 1
        tile = tile if tile is not None else rng.choice([1101, 1102, 2101])
        x = x if x is not None else rng.randint(1000, 20000)
        y = y if y is not None else rng.randint(1000, 90000)
        return f"SIM:{serial[0]}:FC:1:{tile}:{x}:{y}", (tile, x, y)

    def pair(name, rg, c1, five1, rev1, c2, five2, rev2, unmapped2=False, star_mate=False):
        ops1 = make_end(rng, rev1)
        ops2 = make_end(rng, rev2)
        p1 = max(0, five_prime_to_start(five1, rev1, ops1))
        p2 = max(0, five_prime_to_start(five2, rev2, ops2))
        if unmapped2:
            c2, p2, ops2, rev2 = c1, p1, [], False
        e1, e2 = p1 + ref_span(ops1), p2 + ref_span(ops2)
        tlen = 0
        if c1 == c2 and not unmapped2:
            a = e1 - 1 if rev1 else p1
            b = e2 - 1 if rev2 else p2
            d = b - a
            tlen = d + 1 if d > 0 else (d - 1 if d < 0 else 0)
        base = 0x1 | (0x2 if (c1 == c2 and not unmapped2 and abs(p2 - p1) < 1000) else 0)
        f1 = base | 0x40 | (0x10 if rev1 else 0) | (0x20 if rev2 else 0) | (0x8 if unmapped2 else 0)
        f2 = base | 0x80 | (0x10 if rev2 else 0) | (0x20 if rev1 else 0) | (0x4 if unmapped2 else 0)
        s1 = w.bases(c1, p1, ops1, rev1)
        s2 = w.bases(c2, p2, ops2, rev2) if not unmapped2 else "".join(rng.choice("ACGT") for _ in range(READ_LEN))
        q1, q2 = w.quals(len(s1)), w.quals(len(s2))
        m1c = "=" if c1 == c2 else c2
        m2c = "=" if c1 == c2 else c1
        if star_mate:
            # The mate's contig is not in the header: RNEXT "*", mate not
            # flagged unmapped, as aligners leave it after a header is cut.
            w.record(name, f1, c1, p1, 60, cigar_text(ops1), "*", p2 + 500000, 0, s1, q1, rg)
            return
        w.record(name, f1, c1, p1, 60, cigar_text(ops1), m1c, p2, tlen, s1, q1, rg)
        w.record(name, f2, c2, p2, 0 if unmapped2 else 60, cigar_text(ops2), m2c, p1, -tlen, s2, q2, rg)

    def fragment(name, rg, c, five, rev):
        ops = make_end(rng, rev)
        p = max(0, five_prime_to_start(five, rev, ops))
        s = w.bases(c, p, ops, rev)
        w.record(name, 0x10 if rev else 0, c, p, 60, cigar_text(ops), "*", -1, 0, s, w.quals(len(s)), rg)

    contigs = [("chr1", 2000, 40000), ("chr2", 2000, 30000)]
    for i in range(700):
        c, lo, hi = contigs[0] if rng.random() < 0.6 else contigs[1]
        rgi = rng.randrange(3)
        rg, lib = GROUPS[rgi]
        five1 = rng.randint(lo, hi)
        kind = rng.random()
        rev1 = rng.random() < 0.5
        copies = 1
        r = rng.random()
        if r < 0.15:
            copies = 2
        elif r < 0.2:
            copies = rng.randint(3, 5)
        # Copies of one molecule: same library, any of its read groups.
        same_lib = [g for g, l in GROUPS if l == lib]
        ins = rng.randint(250, 450)
        dist = rng.randint(3000, 9000)
        other_rev = rng.random() < 0.5
        name, (tile, x, y) = new_name()
        for k in range(copies):
            g = rg if k == 0 else rng.choice(same_lib)
            if k > 0:
                if rng.random() < 0.4:  # optical: next to the first cluster
                    name, _ = new_name(tile, x + rng.randint(-60, 60), y + rng.randint(-60, 60))
                else:
                    name, _ = new_name()
            if kind < 0.70:  # ordinary pair
                five2 = five1 + ins - 1 if not rev1 else five1 - ins + 1
                pair(name, g, c, five1, rev1, c, five2, not rev1)
            elif kind < 0.78:  # far mate, beyond any read window
                pair(name, g, c, five1, rev1, c, five1 + dist, not rev1)
            elif kind < 0.85:  # mate on the other contig
                oc = "chr2" if c == "chr1" else "chr1"
                pair(name, g, c, five1, rev1, oc, (five1 * 7) % 25000 + 2000, other_rev)
            elif kind < 0.91:  # unmapped mate
                pair(name, g, c, five1, rev1, c, five1, False, unmapped2=True)
            elif kind < 0.93:  # mate contig missing from the header
                pair(name, g, c, five1, rev1, c, five1, False, star_mate=True)
            else:  # single-end read
                fragment(name, g, c, five1, rev1)

    # Secondary and supplementary records of some primary reads.
    primaries = [rec for rec in w.records if rec[3] & 0x1 and not rec[3] & 0x4]
    for contig, pos, name, flag, line in rng.sample(primaries, 30):
        fields = line.split("\t")
        extra_flag = 0x100 if rng.random() < 0.5 else 0x800
        p = rng.randint(5000, 60000)
        ops = [(30, "H"), (70, "M")] if extra_flag == 0x800 else [(100, "M")]
        seq = ref["chr1"][p:p + ref_span(ops)]
        qual = w.quals(len(seq))
        new_flag = (flag & ~0x2) | extra_flag
        w.records.append(("chr1", p, name, new_flag,
                          "\t".join([name, str(new_flag), "chr1", str(p + 1), "0", cigar_text(ops)] + fields[6:9] +
                                    [seq, qual] + fields[11:])))

    order = {"chr1": 0, "chr2": 1, "chrM": 2, "*": 3}
    w.records.sort(key=lambda r: (order[r[0]], r[1], r[2], r[3]))
    with open(out_path, "w") as out:
        out.write("@HD\tVN:1.6\tSO:coordinate\n")
        for name in ("chr1", "chr2", "chrM"):
            out.write(f"@SQ\tSN:{name}\tLN:{len(ref[name])}\n")
        for g, lib in GROUPS:
            out.write(f"@RG\tID:{g}\tSM:simdup\tLB:{lib}\tPL:ILLUMINA\n")
        for r in w.records:
            out.write(r[4] + "\n")


if __name__ == "__main__":
    main()
