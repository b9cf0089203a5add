"""Recounts, from the reads, what TNsnv's call statistics say of each record
of the simulated set (scripts/somatic-concordance), so that a shortfall in
recall can be laid at a rule's door rather than at a miscount:

  somatic_recount.py REF.fa TUMOUR.bam CALL_STATS [CONTAMINATION_FRAC]

For every call-statistics line: the strict tumour view's alternate and
reference counts, t_lod_fstar, and contaminant_lod, recomputed with pysam
from the definitions (mates covering the locus once, a disagreeing pair
dropped; bases of quality >= 5 from reads of mapping quality > 0; reads
whose mismatching bases sum to more than 100 in quality, or a third or more
soft-clipped, left out of the strict view; the contamination model keeping
the best int(fraction x final depth) alternate bases).  Default options
but for the contamination fraction (0.02 unless given).  Prints the records
that differ and exits 1 when any does.
"""
import math
import struct
import sys

import pysam

ref_path, bam_path, stats_path = sys.argv[1:4]
# The contamination fraction as TNsnv holds it, in single precision
# (0.02 -> 0.019999999552965164).
CAP = struct.unpack("f", struct.pack("f", float(sys.argv[4]) if len(sys.argv) > 4 else 0.02))[0]
DELETION = "-"

fasta = pysam.FastaFile(ref_path)
bam = pysam.AlignmentFile(bam_path)
contigs = {}


def reference(contig):
    if contig not in contigs:
        contigs[contig] = fasta.fetch(contig).upper()
    return contigs[contig]


noisy_cache = {}


def noisy(read, ref):
    key = (read.query_name, read.flag, read.reference_start)
    if key not in noisy_cache:
        cigar = read.cigartuples
        total = sum(n for _, n in cigar)
        clipped = sum(n for op, n in cigar if op == 4)
        seq, qual = read.query_sequence, read.query_qualities
        mismatch = sum(qual[q] for q, r in read.get_aligned_pairs(matches_only=True) if seq[q] != ref[r])
        noisy_cache[key] = (total and clipped / total >= 0.3) or mismatch > 100
    return noisy_cache[key]


def element(read, pos):
    """(value, quality) of the read at pos: a base, DELETION, or None."""
    ref_pos, query = read.reference_start, 0
    for op, n in read.cigartuples:
        if op in (0, 7, 8):
            if ref_pos <= pos < ref_pos + n:
                return read.query_sequence[query + pos - ref_pos], read.query_qualities[query + pos - ref_pos]
            ref_pos += n
            query += n
        elif op in (1, 4):
            query += n
        elif op == 2:
            if ref_pos <= pos < ref_pos + n:
                return DELETION, 60
            ref_pos += n
        elif op == 3:
            ref_pos += n
    return None


def tumour_pileup(contig, pos, ref):
    """The kept elements (base, quality, mapq, clean) at pos, one per fragment."""
    held, order = {}, []
    for read in bam.fetch(contig, pos, pos + 1):
        if read.flag & 0x704:
            continue
        e = element(read, pos)
        if e is None or (e[0] != DELETION and e[0] not in "ACGT"):
            continue
        el = [e[0], e[1], read.mapping_quality, not noisy(read, ref), True]
        order.append(el)
        other = held.get(read.query_name)
        if other is None:
            held[read.query_name] = el
        elif other[0] == el[0]:
            loser = el if el[1] <= other[1] else other
            loser[4] = False
            held[read.query_name] = other if loser is el else el
        else:
            el[4] = other[4] = False
            del held[read.query_name]
    return [e for e in order if e[4] and e[0] != DELETION]


def lod(elements, r, k, f):
    total = 0.0
    for b, q in elements:
        e = 10 ** (-q / 10)
        if b == r:
            total += math.log10((1 - e) * (1 - f) + f * e / 3) - math.log10(1 - e)
        elif b == k:
            total += math.log10((1 - f) * e / 3 + (1 - e) * f) - math.log10(e / 3)
    return total


def het_vs_ref(elements, r, k, f):
    total = 0.0
    for b, q in elements:
        e = 10 ** (-q / 10)
        p_ref = math.log10(1 - e) if b == r else math.log10(e / 3)
        p_alt = math.log10(1 - e) if b == k else math.log10(e / 3)
        total += math.log10((1 - f) * 10 ** p_ref + f * 10 ** p_alt) - p_ref
    return total


header, differing, records = None, 0, 0
for line in open(stats_path):
    if line.startswith("##"):
        continue
    f = line.rstrip("\n").split("\t")
    if header is None:
        header = f
        continue
    s = dict(zip(header, f))
    contig, pos, r, k = s["contig"], int(s["position"]) - 1, s["ref_allele"], s["alt_allele"]
    ref = reference(contig)
    final = [e for e in tumour_pileup(contig, pos, ref) if e[1] >= 5 and e[2] > 0]
    strict = [(e[0], e[1]) for e in final if e[3]]
    alt, ref_count = sum(b == k for b, _ in strict), sum(b == r for b, _ in strict)
    t_lod = lod(strict, r, k, alt / (alt + ref_count) if alt else 0.0)
    final_alt, final_ref = sum(e[0] == k for e in final), sum(e[0] == r for e in final)
    final_f = final_alt / (final_alt + final_ref) if final_alt + final_ref else 0.0
    keep, kept, seen = int(CAP * len(final)), [], 0
    for b, q, _, _, _ in sorted(final, key=lambda e: (-e[1], "ACGT".index(e[0]), -e[2])):
        if b == k:
            b = k if seen < keep else r
            seen += 1
        kept.append((b, q))
    cont_lod = het_vs_ref(kept, r, k, final_f if CAP > final_f else CAP)
    records += 1
    mine = (alt, ref_count, t_lod, cont_lod)
    theirs = (int(s["t_alt_count"]), int(s["t_ref_count"]), float(s["t_lod_fstar"]), float(s["contaminant_lod"]))
    if mine[:2] != theirs[:2] or any(abs(a - b) > 1e-5 for a, b in zip(mine[2:], theirs[2:])):
        differing += 1
        print("  %s:%d %s>%s recount alt/ref %d/%d t_lod_fstar %.6f contaminant_lod %.6f; "
              "call statistics %d/%d %.6f %.6f" % ((contig, pos + 1, r, k) + mine + theirs))
print("call statistics recounted from the reads: %d of %d records differ" % (differing, records))
sys.exit(1 if differing else 0)
