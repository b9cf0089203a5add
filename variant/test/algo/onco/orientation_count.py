"""Independent count of read-orientation sites with pysam.

  orientation_count.py BAM REF SAMPLE MIN_BASE_QUAL MIN_MAP_QUAL MIN_MEDIAN_MAPQ MAX_DEPTH OUT_PREFIX

Writes OUT_PREFIX.ref_histogram, .alt_histogram and .alt_table as the counting
rules say: reads of SAMPLE passing the flag mask (no unmapped, secondary,
QC-failed or duplicate reads), mapping quality and length bars, cut to the
part a short overlapping mate does not also cover; bases above the quality
bar; indel events at aligned blocks beside insertions and deletions;
positions whose indel events exceed one per hundred reads, or whose median
mapping quality is below its bar, are not used.  No palindrome clipping:
compare with runs that turn it off.
"""
import sys

import numpy as np
import pysam

bam_path, ref_path, sample = sys.argv[1:4]
min_bq, min_mq, min_median, max_depth = (int(x) for x in sys.argv[4:8])
prefix = sys.argv[8]
BASES = "ACGT"
MATCH, INS, DEL, CLIP, OTHER = 1, 2, 4, 16, 0x80000000
KIND = {0: MATCH, 7: MATCH, 8: MATCH, 1: INS, 2: DEL, 4: CLIP, 5: OTHER, 3: OTHER, 6: OTHER}
ratio = np.float32(0.01)

bam = pysam.AlignmentFile(bam_path)
fasta = pysam.FastaFile(ref_path)
groups = {rg["ID"] for rg in bam.header.to_dict().get("RG", []) if rg.get("SM") == sample}

contexts = [a + b + c for a in BASES for b in BASES for c in BASES]
alt_keys = []
for x in contexts:
    for b in BASES:
        if b != x[1]:
            alt_keys += ["%s_%s_F1R2" % (x, b), "%s_%s_F2R1" % (x, b)]
ref_hist = {k: [0] * max_depth for k in contexts}
alt_hist = {k: [0] * max_depth for k in alt_keys}
alt_lines = []

for contig in bam.references:
    length = bam.get_reference_length(contig)
    seq = fasta.fetch(contig).upper()
    counts = {}  # position -> [base counts, f1r2 counts, indel events, mapqs]

    def site(p):
        if p < 1 or p >= length - 1:
            return None
        if p not in counts:
            counts[p] = [[0] * 4, [0] * 4, 0, []]
        return counts[p]

    for r in bam.fetch(contig):
        if r.flag & 0x704 or r.get_tag("RG") not in groups:
            continue
        if r.mapping_quality < min_mq or r.query_length < 30:
            continue
        pos, end = r.reference_start, r.reference_end
        if end == pos:
            continue
        ws, we = pos, end
        tlen = r.template_length
        if (tlen != 0 and tlen <= 100 and r.flag & 0xD == 1
                and bool(r.flag & 0x10) != bool(r.flag & 0x20)):
            if r.is_reverse:
                if r.next_reference_start + 1 < end:
                    ws = max(ws, r.next_reference_start)
            elif r.next_reference_start + tlen >= pos:
                we = min(we, pos + abs(tlen))
        if ws >= we:
            continue
        f1r2 = bool(r.flag & 0x1 and r.flag & 0x40) != bool(r.flag & 0x10)
        q = r.mapping_quality
        bases, quals = r.query_sequence, r.query_qualities
        ops = r.cigartuples
        rp, qp = pos, 0
        for i, (op, n) in enumerate(ops):
            kind = KIND.get(op, OTHER)
            if kind in (MATCH, DEL):
                lo, hi = max(rp, ws), min(rp + n, we)
                if lo < hi:
                    prev = (KIND.get(ops[i - 1][0], OTHER) if i > 0 else 0) if rp >= ws else kind
                    nxt = (KIND.get(ops[i + 1][0], OTHER) if i + 1 < len(ops) else 0) if rp + n <= we else kind
                    qlo = qp + (lo - rp) if kind == MATCH else qp
                    if kind == DEL:
                        if min_bq <= 15:
                            for p in range(lo, hi):
                                s = site(p)
                                if s:
                                    s[2] += 1
                                    s[3].append(q)
                    else:
                        qhi = qlo + (hi - lo)
                        end_event = False
                        if nxt == DEL and quals[qhi - 1] > min_bq:
                            s = site(hi - 1)
                            if s:
                                s[2] += 1
                                end_event = True
                        if not (end_event and hi - lo == 1) and prev == INS and quals[qlo] > min_bq:
                            s = site(lo)
                            if s:
                                s[2] += 1
                        for k, p in enumerate(range(lo, hi)):
                            b = bases[qlo + k]
                            if quals[qlo + k] <= min_bq or b not in BASES:
                                continue
                            s = site(p)
                            if s:
                                s[0][BASES.index(b)] += 1
                                s[3].append(q)
                                if f1r2:
                                    s[1][BASES.index(b)] += 1
            if op in (0, 7, 8, 2, 3):
                rp += n
            if op in (0, 7, 8, 1, 4):
                qp += n

    for p in sorted(counts):
        ctx = seq[p - 1:p + 2]
        if any(c not in BASES for c in ctx):
            continue
        bc, fc, indels, mqs = counts[p]
        depth = sum(bc)
        if depth < 1:
            continue
        r = BASES.index(ctx[1])
        alt = -1
        for b in range(4):
            if b != r and bc[b] > 0 and (alt < 0 or bc[b] > bc[alt]):
                alt = b
        mqs = sorted(mqs)
        if not mqs:
            median = 0
        elif len(mqs) % 2:
            median = mqs[len(mqs) // 2]
        else:
            median = (mqs[len(mqs) // 2 - 1] + mqs[len(mqs) // 2]) // 2
        if np.float32(depth) * ratio < indels or median < min_median:
            continue
        bin_ = min(depth, max_depth) - 1
        ac = bc[alt] if alt >= 0 else 0
        if ac == 0:
            ref_hist[ctx][bin_] += 1
        elif ac == 1:
            alt_hist["%s_%s_%s" % (ctx, BASES[alt], "F1R2" if fc[alt] > 0 else "F2R1")][bin_] += 1
        else:
            alt_lines.append("%s\t%d\t%d\t%d\t%d\t%d\t%s" % (ctx, bc[r], ac, fc[r], fc[alt], bc[r] + ac, BASES[alt]))


def write(path, keys, hist):
    with open(path, "w") as f:
        f.write("## htsjdk.samtools.metrics.StringHeader\n# %s\n\n## HISTOGRAM    java.lang.Integer\n" % sample)
        f.write("depth\t" + "\t".join(keys) + "\n")
        for b in range(max_depth):
            f.write("%d\t%s\n" % (b + 1, "\t".join(str(hist[k][b]) for k in keys)))


write(prefix + ".ref_histogram", contexts, ref_hist)
write(prefix + ".alt_histogram", alt_keys, alt_hist)
with open(prefix + ".alt_table", "w") as f:
    f.write("#<METADATA>SAMPLE=%s\ncontext\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n" % sample)
    for line in alt_lines:
        f.write(line + "\n")
