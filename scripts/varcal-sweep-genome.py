#!/usr/bin/python3
"""Simulated diploid genome for scripts/varcal-sweep, written into the current folder:
ref.fa, hap0.fa, hap1.fa and truth.vcf (not yet normalised).

The reference is meant to give callers the trouble real genomes give, so that
filtering has false calls to remove:
  - background at 41% GC;
  - short tandem repeats about every 600 bases: homopolymers of 8-24 bases
    (mostly A/T), di-, tri- and tetranucleotide repeats;
  - interspersed repeats: copies of a 300-base SINE with a poly-A tail and
    5'-truncated fragments of a 6 kb LINE, 2-20% diverged from their
    consensus, either strand;
  - two segmental duplications per contig, 15-40 kb, 0.5-3% diverged, where
    reads map ambiguously.
Variants at least 15 bases apart: SNVs (Ti/Tv near 2) and indels, 45% of the
indels in tandem repeats as gains or losses of whole units (8% of those with
a different allele on each haplotype), the rest of lengths 1-25 with the
usual falling spectrum, 40% of those insertions duplicating the next bases.
Genotypes 60% heterozygous, 40% homozygous.
"""
import random
import sys

SEED = 20261213
CONTIGS = [("chr1", 8_000_000), ("chr2", 7_000_000), ("chr3", 5_000_000)]
N_SNV, N_INDEL = 20_000, 5_000
STR_INDEL_SHARE = 0.45
SPACING = 15

rng = random.Random(SEED)
COMPLEMENT = bytes.maketrans(b"ACGT", b"TGCA")


def random_bases(n, gc=0.41):
    at = round(128 * (1 - gc))
    gc_ = 128 - at
    table = bytes.maketrans(bytes(range(256)), b"A" * at + b"T" * at + b"C" * gc_ + b"G" * gc_)
    return bytearray(rng.randbytes(n).translate(table))


def diverge(seq, rate):
    """A copy of seq with about rate * len(seq) events, a tenth of them 1-3 base indels."""
    out = bytearray(seq)
    events = sorted(rng.sample(range(len(seq)), int(len(seq) * rate)), reverse=True)
    for p in events:
        if rng.random() < 0.9:
            out[p] = rng.choice([b for b in b"ACGT" if b != out[p]])
        elif rng.random() < 0.5:
            del out[p:p + rng.randint(1, 3)]
        else:
            out[p:p] = random_bases(rng.randint(1, 3))
    return out


def str_unit():
    kind = rng.random()
    if kind < 0.45:
        unit = rng.choice(b"AT" if rng.random() < 0.8 else b"CG")
        return bytes([unit]), rng.randint(8, 24)
    if kind < 0.75:
        return rng.choice([b"AC", b"CA", b"AG", b"GA", b"AT", b"TA", b"TG", b"CT"]), rng.randint(5, 15)
    size = 3 if kind < 0.9 else 4
    while True:
        unit = bytes(random_bases(size))
        if len(set(unit)) > 1:
            return unit, rng.randint(4, 10 if size == 3 else 9)


sine = random_bases(300, 0.5)
line = random_bases(6000, 0.42)
seqs, tracts = {}, {}
for name, length in CONTIGS:
    s = random_bases(length)
    found = []
    pos = 500
    while True:
        pos += int(rng.expovariate(1 / 420)) + 20
        kind = rng.random()
        if kind < 0.80:
            unit, copies = str_unit()
            piece = unit * copies
        elif kind < 0.95:
            piece = diverge(sine, rng.uniform(0.02, 0.18)) + b"A" * rng.randint(10, 30)
        else:
            piece = diverge(line[-rng.randint(300, 1500):], rng.uniform(0.03, 0.20))
        if kind >= 0.80 and rng.random() < 0.5:
            piece = bytes(piece).translate(COMPLEMENT)[::-1]
        if pos + len(piece) > length - 500:
            break
        s[pos:pos + len(piece)] = piece
        if kind < 0.80:
            found.append((pos, unit, copies))
        pos += len(piece)
    # Segmental duplications: a source in the first half copied into the second.
    dups = []
    for i in range(2):
        size = rng.randint(15_000, 40_000)
        src = rng.randint(1000 + i * length // 4, (i + 1) * length // 4 - size)
        dst = rng.randint(length // 2 + i * length // 4, (i + 1) * length // 4 + length // 2 - size - 1000)
        copy = diverge(s[src:src + size], rng.uniform(0.005, 0.03))[:size]
        s[dst:dst + len(copy)] = copy
        dups.append((dst, dst + size))
    tracts[name] = [t for t in found if not any(a <= t[0] + len(t[1]) * t[2] and t[0] <= b for a, b in dups)]
    seqs[name] = s

# Variant sites: taken keeps SPACING bases between sites, in_tract keeps the
# SNVs and other indels out of the tandem repeats planted as such.
taken = {n: bytearray(l) for n, l in CONTIGS}
in_tract = {n: bytearray(l) for n, l in CONTIGS}
for n, _ in CONTIGS:
    for p, unit, copies in tracts[n]:
        in_tract[n][p - 1:p + len(unit) * copies + 1] = b"\x01" * (len(unit) * copies + 2)


def claim(n, a, b, outside_tracts):
    """Claims bases [a, b) of contig n for one site if nothing is too near."""
    if a < 300 or b > len(seqs[n]) - 300:
        return False
    if taken[n].find(1, a - SPACING, b + SPACING) >= 0:
        return False
    if outside_tracts and in_tract[n].find(1, a, b) >= 0:
        return False
    taken[n][a:b] = b"\x01" * (b - a)
    return True


def genotype(alts):
    if alts == 2:
        return (1, 2) if rng.random() < 0.5 else (2, 1)
    r = rng.random()
    return (0, 1) if r < 0.3 else (1, 0) if r < 0.6 else (1, 1)


sites = []  # (contig, 0-based start, [(ref, alt), ...], genotype)
weights = [l for _, l in CONTIGS]
names = [n for n, _ in CONTIGS]

n_str = int(N_INDEL * STR_INDEL_SHARE)
pool = [(n, t) for n in names for t in tracts[n]]
for n, (p, unit, copies) in rng.sample(pool, len(pool)):
    if n_str == 0:
        break
    u = len(unit)
    if not claim(n, p - 1, p + u * copies, False):
        continue
    s = seqs[n]
    changes = []
    while len(changes) < (2 if rng.random() < 0.08 else 1):
        k = rng.choices([1, 2, 3], [0.7, 0.2, 0.1])[0]
        change = k if rng.random() < 0.5 or copies - k < 2 else -k
        if change not in changes:
            changes.append(change)
    alleles = []
    for change in changes:
        anchor = s[p - 1:p]
        if change > 0:
            alleles.append((anchor, anchor + unit * change))
        else:
            alleles.append((s[p - 1:p + u * -change], anchor))
    sites.append((n, p - 1, alleles, genotype(len(alleles))))
    n_str -= 1

SPECTRUM = [(1, 0.45), (2, 0.17), (3, 0.09), (4, 0.09), (5, 0.028), (6, 0.028), (7, 0.028),
            (8, 0.028), (10, 0.028)] + [(k, 0.06 / 15) for k in range(11, 26)]
lengths, probs = zip(*SPECTRUM)
planted = 0
while planted < N_INDEL - int(N_INDEL * STR_INDEL_SHARE):
    n = rng.choices(names, weights)[0]
    p = rng.randrange(len(seqs[n]))
    size = rng.choices(lengths, probs)[0]
    if not claim(n, p, p + size + 1, True):
        continue
    s = seqs[n]
    if rng.random() < 0.5:
        alleles = [(s[p:p + size + 1], s[p:p + 1])]
    else:
        inserted = s[p + 1:p + 1 + size] if rng.random() < 0.4 else random_bases(size)
        alleles = [(s[p:p + 1], s[p:p + 1] + inserted)]
    sites.append((n, p, alleles, genotype(1)))
    planted += 1

TRANSITION = {ord("A"): b"G", ord("G"): b"A", ord("C"): b"T", ord("T"): b"C"}
planted = 0
while planted < N_SNV:
    n = rng.choices(names, weights)[0]
    p = rng.randrange(len(seqs[n]))
    if not claim(n, p, p + 1, True):
        continue
    ref = seqs[n][p:p + 1]
    ti = TRANSITION[ref[0]]
    alt = ti if rng.random() < 2 / 3 else bytes([rng.choice([b for b in b"ACGT" if bytes([b]) not in (ref, ti)])])
    sites.append((n, p, [(ref, alt)], genotype(1)))
    planted += 1

order = {n: i for i, n in enumerate(names)}
sites.sort(key=lambda x: (order[x[0]], x[1]))


def write_fasta(path, named):
    with open(path, "w") as fa:
        for n, s in named:
            fa.write(">%s\n" % n)
            text = s.decode()
            for i in range(0, len(text), 60):
                fa.write(text[i:i + 60] + "\n")


write_fasta("ref.fa", [(n, seqs[n]) for n in names])
records = []
edits = {(n, h): [] for n in names for h in (0, 1)}
for n, p, alleles, gt in sites:
    ref = max((r for r, _ in alleles), key=len)
    alts = [a + ref[len(r):] for r, a in alleles]
    records.append((n, p + 1, ref.decode(), ",".join(a.decode() for a in alts), gt))
    for h in (0, 1):
        if gt[h]:
            edits[n, h].append((p, len(ref), alts[gt[h] - 1]))
for h in (0, 1):
    named = []
    for n in names:
        s, out, last = seqs[n], [], 0
        for p, length, alt in edits[n, h]:
            out += [s[last:p], alt]
            last = p + length
        out.append(s[last:])
        named.append((n, bytes().join(out)))
    write_fasta("hap%d.fa" % h, named)
with open("truth.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for n, l in CONTIGS:
        f.write("##contig=<ID=%s,length=%d>\n" % (n, len(seqs[n])))
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ttruth\n")
    for n, pos, ref, alt, gt in records:
        f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%d|%d\n" % (n, pos, ref, alt, gt[0], gt[1]))
snvs = sum(len(a[0][0]) == len(a[0][1]) for _, _, a, _ in sites)
print("varcal-sweep genome: %d bases, %d SNV sites, %d indel sites" %
      (sum(len(s) for s in seqs.values()), snvs, len(sites) - snvs), file=sys.stderr)
