#!/usr/bin/python3
"""Scores structural-variant calls against the junction truth of the
simulated set (scripts/simulate-sv: junctions.tsv), junction end by
junction end.

Usage: sv-score.py SET_DIR CALLS.vcf[.gz] [--all] [--somatic | --germline] [--kinds K,K] [--junctions]
                   [--homology] [--bins]

Every call is reduced to the breakpoints it names: a BND record to its own
position (its mate is a record of its own), an INS record to its position,
a DEL, DUP or INV record to POS and END, a BND record holding its mate in
INFO CHR2/POS2 to both.  A truth end is found when a call
breakpoint lies on its contig within 50 bases, or within CIPOS/CIEND of an
imprecise record; a call is true when one of its breakpoints finds a truth
end.  Only PASS records count unless --all.  Truth: deletions, duplications,
inversions and translocations (events of at least 100 bases), novel
insertions of at least 500 bases and copied insertions; a call at a smaller
event is set aside, neither true nor false; --somatic keeps somatic events only (germline ends then
count neither way for precision); --germline keeps germline events only,
for a call on the normal sample alone; --kinds scores the named event kinds
(del, dup, inv, tra, ins_novel, ins_copy) only, truth and calls alike;
--junctions scores a BND record and its MATEID mate as one call holding
both breakpoints, as a one-record translocation with CHR2/POS2 is.
--homology also counts the precise ends (BND records without IMPRECISE)
that lie on a truth end of their side at a position giving the same
junction sequence: the planted microhomology, and any chance one.  A
breakend's position is the first reference base right of its breakpoint:
POS + 1 for t[p[ and t]p] (the joined piece follows POS), POS for ]p]t and
[p[t, as the truth writes it.
--bins also prints the recall of every truth end of the class, whatever its
size, by kind and event size (translocations by the kind alone) and by the
fraction of reads carrying the event (0.25: subclonal).

Prints per event kind the ends found of all, then recall, precision and F1.
"""
import collections
import gzip
import sys

SLACK = 50
MIN_SIZE = {"del": 100, "dup": 100, "inv": 100, "ins_novel": 500}


def opener(path):
    return gzip.open(path, "rt") if path.endswith((".gz", ".bgz")) else open(path)


def main():
    argv = sys.argv[1:]
    kinds = None
    if "--kinds" in argv:
        at = argv.index("--kinds")
        kinds = set(argv[at + 1].split(","))
        del argv[at:at + 2]
    args = [a for a in argv if not a.startswith("--")]
    keep_all, somatic_only = "--all" in sys.argv, "--somatic" in sys.argv
    germline_only = "--germline" in sys.argv
    wanted = "somatic" if somatic_only else "germline" if germline_only else None
    set_dir, calls_path = args
    sizes = {}
    for line in open(set_dir + "/events.tsv"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        sizes[f[0]] = int(f[4])
    truth = []  # (kind, class, contig, pos)
    small = []
    rows = []  # every junction side, for --homology
    for line in open(set_dir + "/junctions.tsv"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        event, kind, cls, contig, pos = f[0], f[1], f[2], f[4], int(f[5])
        rows.append(dict(event=event, kind=kind, cls=cls, fraction=f[3], size=sizes.get(event, 0), contig=contig,
                         pos=pos, side=f[6], clip=f[10]))
        (small if sizes.get(event, 0) < MIN_SIZE.get(kind, 0) else truth).append((kind, cls, contig, pos))
    # Calls of the other kinds and of smaller events are set aside by the
    # truth ends they find.
    other = small + [t for t in truth if kinds is not None and t[0] not in kinds]
    if kinds is not None:
        truth = [t for t in truth if t[0] in kinds]
    junctions = "--junctions" in sys.argv
    precise = []  # (contig, first base right of the breakpoint, side) of precise breakends
    mates = {}  # record ID -> index of its call, for --junctions
    calls = []  # list of breakpoint lists (contig, pos, slack)
    for line in opener(calls_path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        if not keep_all and f[6] not in ("PASS", "."):
            continue
        info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in f[7].split(";"))
        pos = int(f[1])
        ci = info.get("CIPOS", "0,0").split(",")
        ce = info.get("CIEND", "0,0").split(",")
        slack_pos = max(SLACK, abs(int(ci[0])), abs(int(ci[-1])))
        slack_end = max(SLACK, abs(int(ce[0])), abs(int(ce[-1])))
        points = [(f[0], pos, slack_pos)]
        svtype = info.get("SVTYPE", "")
        if svtype == "BND" and "IMPRECISE" not in info:
            joined_after = f[4].endswith(("[", "]"))
            precise.append((f[0], pos + 1 if joined_after else pos, "R" if joined_after else "L"))
        if svtype in ("DEL", "DUP", "INV") and "END" in info:
            points.append((f[0], int(info["END"]), slack_end))
        if svtype == "BND" and "CHR2" in info and "POS2" in info:  # a translocation in one record
            points.append((info["CHR2"], int(info["POS2"]), slack_end))
        if junctions and svtype == "BND" and "MATEID" in info and info["MATEID"] in mates:
            calls[mates[info["MATEID"]]].extend(points)
            continue
        mates[f[2]] = len(calls)
        calls.append(points)

    def hit(points, contig, pos):
        return any(c == contig and abs(p - pos) <= s for c, p, s in points)

    found, total = collections.Counter(), collections.Counter()
    for kind, cls, contig, pos in truth:
        if wanted and cls != wanted:
            continue
        total[kind] += 1
        found[kind] += any(hit(points, contig, pos) for points in calls)
    true_calls = 0
    counted_calls = 0
    for points in calls:
        matches = [(k, cls) for k, cls, contig, pos in truth if hit(points, contig, pos)]
        if wanted and matches and all(cls != wanted for _, cls in matches):
            continue  # a call of the other class is neither true nor false here
        if not matches and any(c == contig and abs(p - pos) <= s for k, cls, contig, pos in other for c, p, s in points):
            continue  # a call of another kind
        counted_calls += 1
        true_calls += bool(matches)
    for kind in sorted(total):
        print("%-10s %4d / %4d" % (kind, found[kind], total[kind]))
    recall = sum(found.values()) / max(1, sum(total.values()))
    precision = true_calls / max(1, counted_calls)
    f1 = 2 * recall * precision / (recall + precision) if recall + precision else 0.0
    if "--bins" in sys.argv:
        edges = (0, 100, 500, 1000, 5000)
        tally = collections.defaultdict(lambda: [0, 0])  # (kind, order, label) -> [found, total]
        for r in rows:
            if wanted and r["cls"] != wanted:
                continue
            found_it = any(hit(points, r["contig"], r["pos"]) for points in calls)
            low = max(e for e in edges if e <= r["size"])
            high = min((e for e in edges if e > r["size"]), default=None)
            size = (low, "%d-%s" % (low, high - 1 if high else "")) if r["kind"] != "tra" else (0, "any size")
            for key in ((r["kind"],) + size, (r["kind"], 1e9, "fraction " + r["fraction"])):
                tally[key][0] += found_it
                tally[key][1] += 1
        for kind, _, label in sorted(tally):
            print("bin %-10s %-14s %4d / %4d" % ((kind, label) + tuple(tally[kind, _, label])))
    if "--homology" in sys.argv:
        within, matched = homology(set_dir, rows, precise)
        print("homology %d / %d precise ends within" % (within, matched))
    print("recall %.3f precision %.3f f1 %.3f" % (recall, precision, f1))


def read_fasta(path):
    seqs, name = {}, None
    for line in open(path):
        if line.startswith(">"):
            name = line[1:].split()[0]
            seqs[name] = []
        else:
            seqs[name].append(line.strip().upper())
    return {k: "".join(v) for k, v in seqs.items()}


def homology(set_dir, rows, precise):
    """Counts the precise ends that find a truth end of their side within
    SLACK, and of them those at a position equivalent to the truth's: the
    junction reads the same when the breakpoint moves there.

    A side's anchor can grow over as many bases as its clip repeats the
    reference beyond the anchor; it shrinks by as many as its partner's
    anchor (the other side of the same junction) can grow.  The partner:
    for an inversion the other end's same side (the inverted stretch meets
    each flank), for a translocation the other side on the other contig,
    otherwise the event's other side."""
    ref = read_fasta(set_dir + "/ref.fa")

    def growth(r):
        seq, p0, clip = ref[r["contig"]], r["pos"] - 1, r["clip"]
        n = 0
        if r["side"] == "R":
            while n < len(clip) and p0 + n < len(seq) and seq[p0 + n] == clip[n]:
                n += 1
        else:
            while n < len(clip) and p0 - n - 1 >= 0 and seq[p0 - n - 1] == clip[-n - 1]:
                n += 1
        return n

    def partner(r):
        for o in rows:
            if o is r or o["event"] != r["event"]:
                continue
            if r["kind"] == "inv":
                if o["side"] == r["side"]:
                    return o
            elif r["kind"] == "tra":
                if o["side"] != r["side"] and o["contig"] != r["contig"]:
                    return o
            elif o["side"] != r["side"]:
                return o
        return None

    within = matched = 0
    for contig, b, side in precise:
        near = [r for r in rows if r["contig"] == contig and r["side"] == side and abs(r["pos"] - b) <= SLACK]
        if not near:
            continue
        r = min(near, key=lambda r: abs(r["pos"] - b))
        mate = partner(r)
        own, other = growth(r), growth(mate) if mate else 0
        low, high = (r["pos"] - other, r["pos"] + own) if side == "R" else (r["pos"] - own, r["pos"] + other)
        matched += 1
        within += low <= b <= high
    return within, matched


if __name__ == "__main__":
    main()
