#!/usr/bin/env python3
"""Scores long-read structural-variant calls of one set against its truth.

  longsv_concordance.py ins TP_BASE TP_COMP       identity of matched insertions
  longsv_concordance.py bnd TRUTH_BND CALLS        breakend junctions found

`ins` reads truvari's tp-base.vcf.gz and tp-comp.vcf.gz of one bench run,
pairs records by INFO/MatchId and prints, for the insertions whose call
carries its bases, "n median frac99": the count, the median identity of the
inserted bases with the planted ones (1 - edit distance / planted length,
edlib) and the share of pairs at 0.99 or more.

`bnd` counts the novel adjacencies of truth.bnd.vcf.gz (each junction is two
records, one per side) that a call reaches within 100 bp at both sides with
the same orientations; a BND call may show either side, an <INV> call
stands for both junctions of an inversion.  Prints "found total".
"""

import statistics
import sys

import edlib
import pysam

WINDOW = 100


def identity_of_insertions(base_path, comp_path):
    comp = {}
    for r in pysam.VariantFile(comp_path):
        mid = r.info.get("MatchId")
        if mid is not None:
            comp[str(mid)] = r
    ids = []
    for b in pysam.VariantFile(base_path):
        mid = b.info.get("MatchId")
        if mid is None or str(mid) not in comp:
            continue
        c = comp[str(mid)]
        planted = b.alts[0][len(b.ref):] if len(b.alts[0]) > len(b.ref) else ""
        called = c.alts[0][len(c.ref):] if c.alts and len(c.alts[0]) > len(c.ref) else ""
        if len(planted) < 50 or not called or any(ch not in "ACGTNacgtn" for ch in called):
            continue
        d = edlib.align(called.upper(), planted.upper())["editDistance"]
        ids.append(max(0.0, 1 - d / len(planted)))
    if not ids:
        return "0 nan nan"
    return "%d %.4f %.3f" % (len(ids), statistics.median(ids), sum(i >= 0.99 for i in ids) / len(ids))


def parse_bnd(rec):
    """(chrom, pos, forward, mate chrom, mate pos, mate forward) of a breakend
    record, forward meaning the piece lies before the position."""
    alt = rec.alts[0]
    for bracket in "[]":
        if bracket in alt:
            first = alt.index(bracket)
            last = alt.index(bracket, first + 1)
            mate = alt[first + 1:last]
            chrom, pos = mate.rsplit(":", 1)
            forward = first > 0  # t[p[ or t]p]: the sequence before the junction is this side's
            mate_forward = bracket == "]"
            return (rec.chrom, rec.pos, forward, chrom, int(pos), mate_forward)
    return None


def junctions(path):
    out = []
    for r in pysam.VariantFile(path):
        if r.info.get("SVTYPE") == "INV" and r.alts and r.alts[0] == "<INV>":
            end = r.stop
            out.append((r.chrom, r.pos, True, r.chrom, end, True))
            out.append((r.chrom, r.pos + 1, False, r.chrom, end + 1, False))
            continue
        j = parse_bnd(r)
        if j:
            out.append(j)
    return out


def near(a, b):
    return a[0] == b[0] and abs(a[1] - b[1]) <= WINDOW and a[2] == b[2] and \
        a[3] == b[3] and abs(a[4] - b[4]) <= WINDOW and a[5] == b[5]


def found_junctions(truth_path, calls_path):
    truth = junctions(truth_path)
    calls = junctions(calls_path)
    # One junction per truth pair: keep the record whose side comes first.
    seen = set()
    found = total = 0
    for t in truth:
        key = tuple(sorted([(t[0], t[1], t[2]), (t[3], t[4], t[5])]))
        if key in seen:
            continue
        seen.add(key)
        total += 1
        mirrored = (t[3], t[4], t[5], t[0], t[1], t[2])
        if any(near(c, t) or near(c, mirrored) for c in calls):
            found += 1
    return "%d %d" % (found, total)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("ins", "bnd"):
        sys.exit(__doc__)
    if sys.argv[1] == "ins":
        print(identity_of_insertions(sys.argv[2], sys.argv[3]))
    else:
        print(found_junctions(sys.argv[2], sys.argv[3]))


if __name__ == "__main__":
    main()
