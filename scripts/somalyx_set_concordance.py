"""Scores Somalyx on the simulated pair with planted structural variants
(scripts/simulate-somatic version 5); used by scripts/somalyx-set-concordance.

  somalyx_set_concordance.py SET WORK

WORK holds the runs: pair.vcf.gz and masked.vcf.gz (Somalyx on the pair,
without and with --sv_mask_ext 1000), alone.vcf.gz (the tumour alone with a
panel of the germline sites), zpair.vcf.gz and zalone.vcf.gz (ZOzavorazira
likewise) and delly.vcf.gz (delly's somatic calls).

Small variants are scored as scripts/zozavorazira_concordance.py scores
them (normalised alike, matched on position, REF and ALT).  A planted SV is
a list of junctions, each joining two points of the genome; a call joins
the two ends of a PASS breakend and its mate (or, for delly's symbolic
records, POS and END or CHR2:POS2).  bedtools window -w 100 pairs the
points with the call ends near them; a junction is found when one call has
an end within 100 bases of each of its points, and its distance is the
larger of the two, less any move within the microhomology at the junction
(where every placement joins the same sequence: delly writes the leftmost,
others another).  Exits 1 when a check fails.
"""
import gzip
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict

import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zozavorazira_concordance import Truth, records  # noqa: E402

WINDOW = 100
failed = []


def check(ok, what):
    if not ok:
        failed.append(what)
        print("FAILED: " + what)


def vcf_lines(path):
    """(header lines, record lines split on tabs) of a VCF, compressed or not."""
    opener = gzip.open if path.endswith(".gz") else open
    header, body = [], []
    with opener(path, "rt") as f:
        for line in f:
            line = line.rstrip("\n")
            (header if line.startswith("#") else body).append(line if line.startswith("#") else line.split("\t"))
    return header, body


def info(f):
    return dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in f[7].split(";"))


def is_sv(f):
    return "SVTYPE" in info(f)


def mate_point(f):
    """The other end of an SV record: the bracketed place of a breakend ALT,
    else CHR2 with POS2 or END, else END on the record's contig."""
    m = re.search(r"[\[\]]([^\[\]:]+):(\d+)[\[\]]", f[4])
    if m:
        return m.group(1), int(m.group(2))
    i = info(f)
    if "CHR2" in i:
        return i["CHR2"], int(i.get("POS2", i.get("END")))
    if "END" in i:
        return f[0], int(i["END"])
    return None


def junctions(path, pass_only):
    """(id, (contig, pos), (contig, pos)) per SV record with a second end."""
    out = []
    for f in vcf_lines(path)[1]:
        if not is_sv(f) or (pass_only and f[6] != "PASS"):
            continue
        mate = mate_point(f)
        if mate:
            out.append((f[2], (f[0], int(f[1])), mate))
    return out


def bed(points, path):
    with open(path, "w") as out:
        for name, (contig, pos) in points:
            out.write(f"{contig}\t{pos - 1}\t{pos}\t{name}\n")


def near(truth_points, call_points, tmp):
    """{truth point name: {call point name: call minus truth}} for the pairs that
    bedtools window -w WINDOW finds."""
    bed(truth_points, f"{tmp}/a.bed")
    bed(call_points, f"{tmp}/b.bed")
    text = subprocess.run(["bedtools", "window", "-w", str(WINDOW), "-a", f"{tmp}/a.bed", "-b", f"{tmp}/b.bed"],
                          check=True, capture_output=True, text=True).stdout
    out = defaultdict(dict)
    for line in text.splitlines():
        f = line.split("\t")
        out[f[3]][f[7]] = int(f[6]) - int(f[2])
    return out


COMPLEMENT = str.maketrans("ACGTNacgtn", "TGCANtgcan")


def truth_junctions(f, fasta):
    """The junctions of one planted SV record, each (x, y, shifts): x and y
    the two joined points and shifts = (sign, left, right), the moves of the
    junction that leave the joined sequence as it is (x + k with y + sign k
    for k from -left to right: the microhomology at the junction)."""
    i = info(f)
    pos = int(f[1])
    if i.get("SVTYPE") == "DEL":
        kinds = [("t[p[", (f[0], pos), (f[0], int(i["END"]) + 1))]
    elif i.get("SVTYPE") == "INV":
        end = int(i["END"])
        kinds = [("t]p]", (f[0], pos), (f[0], end)), ("[p[t", (f[0], pos + 1), (f[0], end + 1))]
    else:
        mate = mate_point(f)
        alt = f[4]
        if alt.endswith("["):
            kinds = [("t[p[", (f[0], pos), mate)]
        elif alt.startswith("]"):
            kinds = [("t[p[", mate, (f[0], pos))]
        elif alt.endswith("]"):
            kinds = [("t]p]", (f[0], pos), mate)]
        else:
            kinds = [("[p[t", (f[0], pos), mate)]
    out = []
    for kind, x, y in kinds:
        def base(point, offset):
            p = point[1] + offset
            return fasta.fetch(point[0], p - 1, p).upper() if p >= 1 else "N"

        def comp(b):
            return b.translate(COMPLEMENT)

        def run(same):
            k = 0
            while k < 100 and same(k + 1) and base(x, 0) != "N":
                k += 1
            return k

        if kind == "t[p[":  # x, then y onwards
            right = run(lambda i: base(x, i) == base(y, i - 1))
            left = run(lambda i: base(x, 1 - i) == base(y, -i))
            out.append((x, y, (1, left, right)))
        elif kind == "t]p]":  # x, then y backwards, complemented
            right = run(lambda i: base(x, i) == comp(base(y, 1 - i)))
            left = run(lambda i: base(x, 1 - i) == comp(base(y, i)))
            out.append((x, y, (-1, left, right)))
        else:  # y onwards, complemented and backwards, then x
            right = run(lambda i: base(x, i - 1) == comp(base(y, -i)))
            left = run(lambda i: base(x, -i) == comp(base(y, i - 1)))
            out.append((x, y, (-1, left, right)))
    return out


def match(events, calls, tmp):
    """{(event, junction index): (distance, raw distance) or None}: the
    closest call joining both points of each junction within WINDOW; the
    distance allows the junction's microhomology (a call anywhere in it is
    exact), the raw one does not."""
    tpoints = [(f"{e}|{j}|{s}", pt) for e, js in events.items() for j, jn in enumerate(js)
               for s, pt in enumerate(jn[:2])]
    cpoints = [(f"{c}|{s}", pt) for c, (cid, a, b) in enumerate(calls) for s, pt in enumerate((a, b))]
    hits = near(tpoints, cpoints, tmp)
    out = {}
    for e, js in events.items():
        for j, (x, y, (sign, left, right)) in enumerate(js):
            best = None
            h0, h1 = hits.get(f"{e}|{j}|0", {}), hits.get(f"{e}|{j}|1", {})
            for c in range(len(calls)):
                for s in (0, 1):
                    if f"{c}|{s}" in h0 and f"{c}|{1 - s}" in h1:
                        dx, dy = h0[f"{c}|{s}"], h1[f"{c}|{1 - s}"]
                        raw = max(abs(dx), abs(dy))
                        d = min(max(abs(dx - k), abs(dy - sign * k)) for k in range(-left, right + 1))
                        best = (d, raw) if best is None else min(best, (d, raw))
            out[(e, j)] = best
    return out


def pass_ends_near(points, calls, tmp):
    """The truth points with any PASS call end within WINDOW."""
    cpoints = [(f"{c}|{s}", pt) for c, (cid, a, b) in enumerate(calls) for s, pt in enumerate((a, b))]
    return set(near(points, cpoints, tmp))


def mate_asymmetric(path):
    ids = {}
    for f in vcf_lines(path)[1]:
        if "MATEID" in info(f):
            ids[f[2]] = info(f)["MATEID"]
    return [k for k, v in ids.items() if ids.get(v) != k]


def run(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True)


def output_checks(name, path, ref, tmp):
    """bcftools reads it without a word, sort keeps it, the index counts
    every record, the small records match the reference, an SV comes before
    small records at its position."""
    header, body = vcf_lines(path)
    r = run(f"bcftools view {path} >/dev/null")
    check(r.returncode == 0 and not r.stderr.strip(), f"{name}: bcftools view speaks: {r.stderr.strip()[:300]}")
    # Both sides pass through bcftools, which writes numbers its own way.
    r = run(f"bcftools sort -T {tmp}/sort {path} 2>/dev/null | bcftools view -H")
    check(r.stdout == run(f"bcftools view -H {path}").stdout, f"{name}: bcftools sort changes the order")
    r = run(f"bcftools index -n {path}")
    check(r.stdout.strip() == str(len(body)), f"{name}: bcftools index -n {r.stdout.strip()}, records {len(body)}")
    small = f"{tmp}/{name}.small.vcf"
    with open(small, "w") as out:
        out.write("\n".join(header) + "\n")
        for f in body:
            if not is_sv(f):
                out.write("\t".join(f) + "\n")
    r = run(f"bcftools norm -c e -f {ref} {small} -Ou -o /dev/null")
    check(r.returncode == 0, f"{name}: bcftools norm -c e: {r.stderr.strip()[:300]}")
    late = [f"{f[0]}:{f[1]}" for a, f in zip(body, body[1:]) if a[:2] == f[:2] and is_sv(f) and not is_sv(a)]
    check(not late, f"{name}: an SV after a small record at {', '.join(late[:5])}")
    check(not mate_asymmetric(path), f"{name}: MATEID not symmetric for {', '.join(mate_asymmetric(path)[:5])}")
    return header, body


def mask_interval(f, ext):
    """The masking interval of an SV record, 0-based, end excluded: POS to
    END (else over REF), an IMPRECISE record widened by the first value of
    CIPOS and the second of CIEND, then EXT bases either side, not below 0."""
    i = info(f)
    start = int(f[1]) - 1
    stop = int(i["END"]) if "END" in i else start + len(f[3])
    if "IMPRECISE" in f[7]:
        if "CIPOS" in i:
            start = max(0, start + int(i["CIPOS"].split(",")[0]))
        if "CIEND" in i:
            stop = max(0, stop + int(i["CIEND"].split(",")[1]))
    return f[0], max(0, start - ext), stop + ext


def mask_check(pair_body, masked_body, ext):
    """The masking run keeps every SV record and exactly the small records
    whose span [POS, POS + REF length) stays clear of the masking intervals
    of the SV written just before them and of the next one (past the last
    SV, the last two)."""
    sv = [f for f in pair_body if is_sv(f)]
    check(sv == [f for f in masked_body if is_sv(f)], "mask: the SV records differ")
    spans = [mask_interval(f, ext) for f in sv]
    want, small, seen = [], 0, 0
    for f in pair_body:
        if is_sv(f):
            seen += 1
            continue
        small += 1
        nxt = min(seen, len(spans) - 1)
        start, end = int(f[1]) - 1, int(f[1]) - 1 + len(f[3])
        if not any(c == f[0] and start < b and a < end for c, a, b in spans[max(0, nxt - 1):nxt + 1]):
            want.append(f)
    got = [f for f in masked_body if not is_sv(f)]
    print(f"mask: {len(spans)} passing SV records; small records {small}, masked {small - len(want)}, "
          f"kept {len(got)}")
    check(got == want, f"mask: kept {len(got)} small records, expected {len(want)}")


def main(argv):
    set_dir, work = argv[1:3]
    ref = f"{set_dir}/ref.fa"
    tmp = tempfile.mkdtemp(dir=work)

    print("== output")
    pair_header, pair_body = output_checks("pair", f"{work}/pair.vcf.gz", ref, tmp)
    masked_header, masked_body = output_checks("masked", f"{work}/masked.vcf.gz", ref, tmp)
    alone_header, alone_body = output_checks("alone", f"{work}/alone.vcf.gz", ref, tmp)
    check(all(f[6] == "PASS" or f[6] == "." for f in pair_body if is_sv(f)), "pair: only passing SV records")
    mask_check(pair_body, masked_body, 1000)
    columns = len(alone_header[-1].split("\t")) - 9
    sv_alone = sum(is_sv(f) for f in alone_body)
    print(f"tumour only: {columns} sample column(s), {sv_alone} SV records")
    check(columns == 1 and sv_alone > 0, "tumour only: one sample column with SV records")

    print("== small variants")
    planted = Truth(ref, [f"{set_dir}/somatic.vcf.gz", f"{set_dir}/somatic_sv.vcf.gz"], f"{set_dir}/germline.vcf.gz")
    rows = {}
    for name, path in (("Somalyx pair", "pair"), ("ZOzavorazira pair", "zpair"),
                       ("Somalyx tumour only", "alone"), ("ZOzavorazira tumour only", "zalone")):
        rows[name] = planted.score(name + " PASS", records(f"{work}/{path}.vcf.gz", ref, True))
    # Tumour only, the panel marks every germline site that is called.
    calls = records(f"{work}/alone.vcf.gz", ref, False)
    unmarked = [k for k, f in calls.items() if k in planted.germline and "panel_of_normals" not in f[6]]
    print(f"tumour only: germline sites called {sum(k in calls for k in planted.germline)}/{len(planted.germline)}, "
          f"without panel_of_normals {len(unmarked)}")
    check(not unmarked, "tumour only: every germline site called is marked panel_of_normals")
    for mode in ("pair", "tumour only"):
        high, precision, germ = rows["Somalyx " + mode]
        peer = rows["ZOzavorazira " + mode][0]
        check(high["snv"] >= 0.95 and high["indel"] >= 0.90, f"{mode}: SNV recall >= 0.95, indel recall >= 0.90")
        check(precision >= 0.95, f"{mode}: precision >= 0.95")
        check(not germ, f"{mode}: no germline site PASS")
        check(high["snv"] >= peer["snv"] and high["indel"] >= peer["indel"], f"{mode}: recall at least ZOzavorazira's")

    # The small variants planted 100-1,000 bases outside the breakpoints are
    # called beside the SVs, and masking removes them with the rest.
    near_sv = records(f"{set_dir}/somatic_sv.vcf.gz", ref, False)
    for name in ("pair", "masked", "alone"):
        calls = records(f"{work}/{name}.vcf.gz", ref, True)
        print(f"near-SV small variants PASS in {name}: {sum(k in calls for k in near_sv)}/{len(near_sv)}")
        if name != "masked":
            check(all(k in calls for k in near_sv), f"{name}: every near-SV small variant PASS")

    print("== structural variants")
    # Planted SVs by EVENT (else ID), each a list of distinct junctions: a
    # breakend and its mate state one junction twice.
    events, germline = defaultdict(list), defaultdict(list)
    fasta = pysam.FastaFile(ref)
    for f in vcf_lines(f"{set_dir}/sv.vcf.gz")[1]:
        i = info(f)
        group = germline if i.get("KIND") == "germline" else events
        for junction in truth_junctions(f, fasta):
            same = [j for j in group[i.get("EVENT", f[2])] if {j[0], j[1]} == {junction[0], junction[1]}]
            if not same:
                group[i.get("EVENT", f[2])].append(junction)
    tools = {"Somalyx": "pair", "delly": "delly", "Somalyx tumour only": "alone"}
    found = {t: match(events, junctions(f"{work}/{p}.vcf.gz", True), tmp) for t, p in tools.items()}
    print("distance of the closest PASS call joining both points (raw distance, ignoring microhomology):")
    print(f"{'event':9s} {'junction':29s} {'homology':>8s} " + " ".join(f"{t:>19s}" for t in tools))
    for (e, j) in found["Somalyx"]:
        x, y, (sign, left, right) = events[e][j]
        cells = ["%d (%d)" % found[t][(e, j)] if found[t][(e, j)] else "-" for t in tools]
        print(f"{e:9s} {'%s:%d-%s:%d' % (x + y):29s} {'-%d,+%d' % (left, right):>8s} "
              + " ".join(f"{c:>19s}" for c in cells))
    for e in events:
        ours = [found["Somalyx"][(e, j)] for j in range(len(events[e]))]
        check(all(d is not None for d in ours), f"SV {e}: every junction joined by a PASS call within {WINDOW}")
        theirs = [found["delly"][(e, j)] for j in range(len(events[e]))]
        close = all(o is None or t is None or o[0] <= t[0] for o, t in zip(ours, theirs))
        check(close, f"SV {e}: breakpoints at least as close as delly's")
    for t, p in tools.items():
        calls = junctions(f"{work}/{p}.vcf.gz", True)
        points = [(f"{e}|{j}|{s}", pt) for e, js in germline.items() for j, jn in enumerate(js)
                  for s, pt in enumerate(jn[:2])]
        hit = pass_ends_near(points, calls, tmp)
        print(f"{t}: germline SV points with a PASS call end within {WINDOW}: {len(hit)} of {len(points)}")
        if t == "Somalyx":
            check(not hit, "the germline deletion does not pass")

    if failed:
        print("checks failed: " + "; ".join(failed))
        sys.exit(1)
    print("all checks hold")


if __name__ == "__main__":
    main(sys.argv)
