"""Writes a tumour/normal pair whose every read at five chr1 sites is
chosen, and the values a somatic caller must report there (expected.tsv):
allele depths, base-quality sums, pair-orientation counts, FOXOG, the
median and MAD of the ALT's offset from the read's left end, the repeat
unit and counts, and the FILTER each site should carry.

  make_zoz_read_fixture.py --ref REF --out DIR

Sites: "plain" (a clean SNV), "strand" (ALT on forward reads only),
"readend" (ALT 2 to 6 bases from the reads' left ends), "normalalt" (two
ALT reads in the normal too), "contraction" (one TC of a (TC)9 repeat
deleted).  Every base has quality 30, an ALT base 35; mates lie 250 bases
away and never reach a site.

With --low-quality-tails the pair holds one SNV instead, "lowtail": 12 ALT
reads as above and 6 whose last 10 bases, the ALT among them, have quality
5.  Its expected.tsv gives the tumour's AD with every read scored whole
inside the window, and with reads trimmed to their bases of quality 10 or
more, which cuts the six before the site.
"""
import argparse
import random
import statistics

parser = argparse.ArgumentParser()
parser.add_argument("--ref", required=True)
parser.add_argument("--out", required=True)
parser.add_argument("--low-quality-tails", action="store_true")
args = parser.parse_args()

seqs, name = {}, None
for line in open(args.ref):
    line = line.strip()
    if line.startswith(">"):
        name = line[1:].split()[0]
        seqs[name] = []
    else:
        seqs[name].append(line)
chr1 = "".join(seqs["chr1"])
rng = random.Random(20261213)
LEN, GAP = 100, 250

# The (TC)9 repeat: the deletion is written left-aligned, anchored on the
# base before the repeat.
repeat = chr1.find("CCTTCTCTCTCTCTCTCTCTC") + 3
assert chr1[repeat:repeat + 18] == "TC" * 9
units = 0
while chr1[repeat + 2 * units:repeat + 2 * units + 2] == "TC":
    units += 1

sites = {
    "plain": 20000,
    "strand": 40000,
    "readend": 60000,
    "normalalt": 85000,
    "contraction": repeat - 1,
}


def alt_base(ref):
    return {"A": "C", "C": "A", "G": "T", "T": "G"}[ref]


reads = {"tumor": [], "normal": []}
expected = []


def add_pair(sample, qname, start, seq, cigar, quals, reverse, first):
    """The read covering a site and its mate GAP bases away on the other strand."""
    mate_start = start + GAP if not reverse else start - GAP
    isize = (mate_start + LEN - start) if not reverse else -(start + LEN - mate_start)
    flag = 0x1 | 0x2 | (0x10 if reverse else 0) | (0x20 if not reverse else 0) | (0x40 if first else 0x80)
    mflag = 0x1 | 0x2 | (0x10 if not reverse else 0) | (0x20 if reverse else 0) | (0x80 if first else 0x40)
    reads[sample].append((qname, flag, start, cigar, mate_start, isize, seq, quals))
    mseq = chr1[mate_start:mate_start + LEN]
    reads[sample].append((qname, mflag, mate_start, f"{LEN}M", start, -isize, mseq, "?" * LEN))


def site_reads(label, sample, n_ref, alt_specs, ref_reverse_share=0.5):
    """n_ref REF reads at spread offsets; alt_specs: (offset, reverse, first) per ALT read.
    Returns the counts the test expects."""
    pos = sites[label]
    counts = {"ref": 0, "alt": 0, "qref": 0, "qalt": 0, "REF_F1R2": 0, "REF_F2R1": 0, "ALT_F1R2": 0, "ALT_F2R1": 0}
    offsets = []
    # REF reads of the repeat span all of it, or they could be either allele.
    last = 60 if label == "contraction" else 85
    specs = [("ref", rng.randint(15, last), rng.random() < ref_reverse_share, rng.random() < 0.5)
             for _ in range(n_ref)]
    specs += [("alt", o, r, f) for o, r, f in alt_specs]
    for i, (allele, offset, reverse, first) in enumerate(specs):
        start = pos - offset
        seq = chr1[start:start + LEN]
        quals = ["?"] * LEN
        cigar = f"{LEN}M"
        if allele == "alt":
            if label == "contraction":
                # The two bases after the anchor are gone; the read runs on.
                seq = chr1[start:pos + 1] + chr1[pos + 3:pos + 3 + LEN - offset - 1]
                cigar = f"{offset + 1}M2D{LEN - offset - 1}M"
            else:
                seq = seq[:offset] + alt_base(chr1[pos]) + seq[offset + 1:]
                quals[offset] = "D"  # 35
        elif label != "contraction":
            quals[offset] = "?"
        add_pair(sample, f"{label}_{sample}_{allele}{i}", start, seq, cigar, "".join(quals), reverse, first)
        f1r2 = reverse != first
        key = ("ALT_" if allele == "alt" else "REF_") + ("F1R2" if f1r2 else "F2R1")
        counts[key] += 1
        counts[allele] += 1
        counts["q" + allele] += 35 if allele == "alt" and label != "contraction" else 30
        if allele == "alt":
            offsets.append(offset)
    return counts, offsets


def spread(n, reverse_every=2):
    return [(rng.randint(20, 80), i % reverse_every == 1, i % 3 != 0) for i in range(n)]


plan = {
    "plain": (spread(12), 0, "PASS"),
    "strand": ([(rng.randint(20, 80), False, i % 2 == 0) for i in range(12)], 0, "strand_artifact"),
    "readend": ([(2 + i % 5, i % 2 == 1, i % 3 != 0) for i in range(11)], 0, "clustered_read_position"),
    "normalalt": (spread(12), 2, "alt_allele_in_normal"),
    "contraction": ([(rng.randint(25, 60), i % 2 == 1, i % 3 != 0) for i in range(12)], 0, "str_contraction"),
}
for label, (alt_specs, normal_alts, filt) in plan.items():
    pos = sites[label]
    t, offsets = site_reads(label, "tumor", 30, alt_specs, 0.66 if label == "strand" else 0.5)
    n, _ = site_reads(label, "normal", 38 if normal_alts else 30, spread(normal_alts))
    ref = chr1[pos:pos + 3] if label == "contraction" else chr1[pos]
    alt = chr1[pos] if label == "contraction" else alt_base(chr1[pos])
    if label == "contraction":
        foxog = "."
    else:
        foxog = "%.3f" % ((t["ALT_F2R1"] if ref in "AC" else t["ALT_F1R2"]) / t["alt"])
    med = statistics.median(offsets)
    mad = statistics.median(abs(o - med) for o in offsets)
    ru, rpa = ("TC", f"{units},{units - 1}") if label == "contraction" else (".", ".")
    expected.append([label, "chr1", str(pos + 1), ref, alt, filt,
                     f"{t['ref']},{t['alt']}", f"{n['ref']},{n['alt']}",
                     f"{t['qref']},{t['qalt']}", f"{n['qref']},{n['qalt']}",
                     *(str(t[k]) for k in ("ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1")), foxog,
                     "%g" % med, "%g" % mad, ru, rpa])

if args.low_quality_tails:
    reads = {"tumor": [], "normal": []}
    label, pos, TAIL = "lowtail", sites["plain"], 10
    sites[label] = pos
    tails = [(LEN - 5, i % 2 == 1, i % 3 != 0) for i in range(6)]
    t, _ = site_reads(label, "tumor", 30, spread(12) + tails)
    n, _ = site_reads(label, "normal", 30, [])
    tail_starts = {pos - offset for offset, _, _ in tails}
    for k, r in enumerate(reads["tumor"]):
        if r[0].startswith(label + "_tumor_alt") and r[2] in tail_starts:
            reads["tumor"][k] = r[:7] + (r[7][:LEN - TAIL] + "&" * TAIL,)
    trimmed_alt = t["alt"] - len(tails)

header = ("@HD\tVN:1.6\tSO:unsorted\n" +
          "".join(f"@SQ\tSN:{c}\tLN:{len(''.join(s))}\n" for c, s in seqs.items()))
for sample in ("tumor", "normal"):
    with open(f"{args.out}/{sample}.sam", "w") as f:
        f.write(header + f"@RG\tID:{sample}\tSM:{sample}\n")
        for qname, flag, start, cigar, mstart, isize, seq, quals in reads[sample]:
            f.write(f"{qname}\t{flag}\tchr1\t{start + 1}\t60\t{cigar}\t=\t{mstart + 1}\t{isize}\t{seq}\t{quals}"
                    f"\tRG:Z:{sample}\n")
if args.low_quality_tails:
    with open(f"{args.out}/expected.tsv", "w") as f:
        f.write("#site\tchrom\tpos\tref\talt\tAD_T\tAD_T_trimmed\tAD_N\n")
        f.write(f"{label}\tchr1\t{pos + 1}\t{chr1[pos]}\t{alt_base(chr1[pos])}\t{t['ref']},{t['alt']}"
                f"\t{t['ref']},{trimmed_alt}\t{n['ref']},{n['alt']}\n")
    raise SystemExit(0)
with open(f"{args.out}/expected.tsv", "w") as f:
    f.write("#site\tchrom\tpos\tref\talt\tfilter\tAD_T\tAD_N\tQSS_T\tQSS_N\tALT_F1R2\tALT_F2R1\tREF_F1R2\tREF_F2R1"
            "\tFOXOG\tmedian_left\tmad_left\tRU\tRPA\n")
    for row in expected:
        f.write("\t".join(row) + "\n")
