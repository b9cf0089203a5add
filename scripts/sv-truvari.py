#!/usr/bin/python3
"""Cross-checks structural-variant calls on one contig against the truth of
the simulated set (scripts/simulate-sv: events.tsv) with truvari bench.

Usage: sv-truvari.py SET_DIR CALLS.vcf[.gz] OUT_DIR [--somatic | --germline] [--truvari PATH]

The truth: deletions, duplications and inversions of at least 100 bases,
novel insertions of at least 500 bases (symbolic records with SVLEN and
END); --somatic or --germline keeps that class only.  The calls: PASS
records; a BND mate pair on one contig becomes the event its brackets name
(t[p[ below its mate a deletion, ]p]t below its mate a duplication, t]p]
and [p[t an inversion: the two junctions of one inversion, ends within 50
bases, become one record), an INS record stays, and so does a symbolic
DEL, DUP or INV record with END (a peer's; an inversion's two such records
become one); pairs across contigs are left out.  Both files are written to OUT_DIR.

Two truvari bench runs (--pctseq 0, --passonly): deletions, duplications
and inversions with truvari's defaults; insertions with --pctsize 0
--sizefilt 0, since an INS call carries no length.  Prints each run's
counts, then the joint "recall R precision P f1 F".  PATH is truvari
(default: the one scripts/setup-truvari installs).
"""
import gzip
import json
import os
import re
import shutil
import subprocess
import sys

import pysam

MIN_SIZE = {"DEL": 100, "DUP": 100, "INV": 100, "INS": 500}
KINDS = {"del": "DEL", "dup": "DUP", "inv": "INV", "ins_novel": "INS"}
SAME_INVERSION = 50


def opener(path):
    return gzip.open(path, "rt") if path.endswith((".gz", ".bgz")) else open(path)


def header(fasta):
    lines = ["##fileformat=VCFv4.2"]
    lines += ["##contig=<ID=%s,length=%d>" % (n, fasta.get_reference_length(n)) for n in fasta.references]
    lines += ['##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">',
              '##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length">',
              '##INFO=<ID=END,Number=1,Type=Integer,Description="End">',
              '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS"]
    return lines


def write_vcf(path, fasta, records, genotype):
    """records: (contig, pos, id, type, end, length or None); writes a
    sorted, indexed VCF."""
    order = {n: i for i, n in enumerate(fasta.references)}
    lines = header(fasta)
    for contig, pos, ident, kind, end, length in sorted(records, key=lambda r: (order[r[0]], r[1], r[2])):
        base = fasta.fetch(contig, pos - 1, pos).upper()
        info = "SVTYPE=%s;END=%d" % (kind, end)
        if length is not None:
            info += ";SVLEN=%d" % (-length if kind == "DEL" else length)
        lines.append("%s\t%d\t%s\t%s\t<%s>\t.\tPASS\t%s\tGT\t%s" % (contig, pos, ident, base, kind, info, genotype))
    text = path[:-3]
    with open(text, "w") as f:
        f.write("\n".join(lines) + "\n")
    pysam.tabix_compress(text, path, force=True)
    os.remove(text)
    pysam.tabix_index(path, preset="vcf", force=True)


def truth_records(set_dir, wanted):
    records = []
    for line in open(set_dir + "/events.tsv"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        kind, contig, start, length, cls = KINDS.get(f[1]), f[2], int(f[3]), int(f[4]), f[5]
        if not kind or length < MIN_SIZE[kind] or (wanted and cls != wanted):
            continue
        pos = start - 1  # the base before the event
        records.append((contig, pos, "ev" + f[0], kind, pos if kind == "INS" else pos + length, length))
    return records


def call_records(calls_path):
    passing, order = {}, []
    for line in opener(calls_path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        if f[6] == "PASS":
            passing[f[2]] = f
            order.append(f[2])
    records, inversions = [], []
    for ident in order:
        f = passing[ident]
        info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in f[7].split(";"))
        pos = int(f[1])
        if info.get("SVTYPE") == "INS":
            records.append((f[0], pos, ident, "INS", pos, None))
            continue
        if info.get("SVTYPE") in ("DEL", "DUP", "INV") and f[4].startswith("<") and "END" in info:
            # A symbolic record (a peer's): its two junctions in one line.
            kind, end = info["SVTYPE"], int(info["END"])
            if kind != "INV" or not any(c == f[0] and abs(s - pos) <= SAME_INVERSION and abs(e - end) <= SAME_INVERSION
                                        for c, s, e in inversions):
                if kind == "INV":
                    inversions.append((f[0], pos, end))
                records.append((f[0], pos, ident, kind, end, end - pos))
            continue
        mate = re.search(r"[\[\]]([^\[\]:]+):(\d+)[\[\]]", f[4])
        if info.get("SVTYPE") != "BND" or not mate or info.get("MATEID") not in passing:
            continue
        other = int(mate.group(2))
        if mate.group(1) != f[0] or other <= pos:
            continue  # across contigs, or the pair's upper record
        alt = f[4]
        if alt.endswith("["):  # t[p[: the stretch between is gone
            records.append((f[0], pos, ident, "DEL", other - 1, other - 1 - pos))
        elif alt.startswith("]"):  # ]p]t: the stretch up to p comes again
            records.append((f[0], pos - 1, ident, "DUP", other, other - pos + 1))
        else:  # t]p] joins the left flank, [p[t the right one, to the reversed stretch
            span = (pos, other) if alt.endswith("]") else (pos - 1, other - 1)
            if not any(c == f[0] and abs(s - span[0]) <= SAME_INVERSION and abs(e - span[1]) <= SAME_INVERSION
                       for c, s, e in inversions):
                inversions.append((f[0],) + span)
                records.append((f[0], span[0], ident, "INV", span[1], span[1] - span[0]))
    return records


def bench(truvari, base, comp, fasta_path, out, extra):
    shutil.rmtree(out, ignore_errors=True)  # truvari refuses an existing folder
    run = subprocess.run([truvari, "bench", "-b", base, "-c", comp, "-f", fasta_path, "-o", out, "--pctseq", "0",
                          "--passonly"] + extra, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("truvari bench failed (status %d): %s" % (run.returncode, run.stderr[-2000:]))
    with open(out + "/summary.json") as f:
        return json.load(f)


def main():
    argv = sys.argv[1:]
    truvari = None
    if "--truvari" in argv:
        at = argv.index("--truvari")
        truvari = argv[at + 1]
        del argv[at:at + 2]
    wanted = "somatic" if "--somatic" in argv else "germline" if "--germline" in argv else None
    set_dir, calls_path, out = [a for a in argv if not a.startswith("--")]
    if truvari is None:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        python = subprocess.run([root + "/scripts/setup-truvari"], check=True, capture_output=True,
                                text=True).stdout.strip()
        truvari = os.path.join(os.path.dirname(python), "truvari")
    os.makedirs(out, exist_ok=True)
    fasta_path = set_dir + "/ref.fa"
    fasta = pysam.FastaFile(fasta_path)
    truth, calls = truth_records(set_dir, wanted), call_records(calls_path)
    tp_base = tp_comp = base_count = comp_count = 0
    for name, kinds, extra in (("del,dup,inv", ("DEL", "DUP", "INV"), []),
                               ("ins", ("INS",), ["--pctsize", "0", "--sizefilt", "0"])):
        base, comp = "%s/truth.%s.vcf.gz" % (out, kinds[0]), "%s/calls.%s.vcf.gz" % (out, kinds[0])
        write_vcf(base, fasta, [r for r in truth if r[3] in kinds], "0/1")
        write_vcf(comp, fasta, [r for r in calls if r[3] in kinds], "./.")
        s = bench(truvari, base, comp, fasta_path, "%s/bench.%s" % (out, kinds[0]), extra)
        print("%-12s base %d / %d  calls %d / %d" % (name, s["TP-base"], s["base cnt"], s["TP-comp"],
                                                      s["comp cnt"]))
        tp_base, tp_comp = tp_base + s["TP-base"], tp_comp + s["TP-comp"]
        base_count, comp_count = base_count + s["base cnt"], comp_count + s["comp cnt"]
    recall = tp_base / max(1, base_count)
    precision = tp_comp / max(1, comp_count)
    f1 = 2 * recall * precision / (recall + precision) if recall + precision else 0.0
    print("recall %.3f precision %.3f f1 %.3f" % (recall, precision, f1))


if __name__ == "__main__":
    main()
