#!/usr/bin/python3
"""Plants structural variants into a two-contig genome and writes the
haplotypes the reads are simulated from (see scripts/simulate-sv).

Contig A is the real stretch given with --real; contig B is random sequence
making the genome --size bases long.  Events lie at least 10 kb apart:
deletions 50 bp-10 kb, tandem duplications 100 bp-5 kb, inversions
300 bp-10 kb, insertions 50 bp-2 kb (novel, or a copy of a stretch
elsewhere), and reciprocal A-B translocations.  Some junctions carry a few
inserted bases, some a microhomology (the reference is edited so that the
bases after the second breakpoint repeat those after the first), some lie in
soft-masked repeats of contig A.  Germline events (het or hom) are on the
normal's and the tumour's haplotypes alike; somatic ones (het) on the
tumour's first haplotype only, a few of them on half of its reads
(subclone).

Outputs in --out: ref.fa (upper case), hapN1.fa hapN2.fa (normal),
hapT1a.fa hapT1b.fa hapT2.fa (tumour: T1a carries every somatic event, T1b
the clonal ones only), events.tsv and junctions.tsv (the truth: one line per
breakpoint side, 1-based position of the first reference base right of the
breakpoint, the side of the clip a read there shows, and the haplotype's
bases on both sides of the junction).
"""
import argparse
import random


def rc(s):
    return s[::-1].translate(str.maketrans("ACGTN", "TGCAN"))


def read_fasta(path):
    seq = []
    for line in open(path):
        if not line.startswith(">"):
            seq.append(line.strip())
    return "".join(seq)


def write_fasta(path, contigs):
    with open(path, "w") as f:
        for name, seq in contigs:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--real", required=True)
    ap.add_argument("--size", type=int, default=2000000)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--events-per-mb", type=float, default=40.0)
    ap.add_argument("--out", default=".")
    a = ap.parse_args()
    rng = random.Random(a.seed)

    real = read_fasta(a.real)
    masked = [c.islower() for c in real]
    A = list(real.upper())
    B = list("".join(rng.choice("ACGT") for _ in range(a.size - len(A))))
    ref = {"A": A, "B": B}
    mask = {"A": masked, "B": [False] * len(B)}

    # Event slots: windows of 25 kb, one event each, 10 kb from the next.
    count = int(a.events_per_mb * a.size / 1e6)
    slots = []
    for contig in ("A", "B"):
        for start in range(15000, len(ref[contig]) - 25000, 25000):
            slots.append((contig, start))
    rng.shuffle(slots)
    kinds = ["del"] * 26 + ["dup"] * 18 + ["inv"] * 18 + ["ins_novel"] * 8 + ["ins_copy"] * 6 + ["tra"] * 4
    rng.shuffle(kinds)
    events = []
    tra_b = [s for s in slots if s[0] == "B"]
    used = set()
    for n in range(min(count, len(slots))):
        kind = kinds[n % len(kinds)]
        contig, start = slots[n]
        if (contig, start) in used:
            continue
        if kind == "tra":
            # A breakpoint on A, its partner on B.
            if contig != "A":
                free = [s for s in slots if s[0] == "A" and s not in used]
                if not free:
                    continue
                contig, start = free[0]
            partner = next((s for s in tra_b if s not in used), None)
            if partner is None:
                continue
            used.add(partner)
        used.add((contig, start))
        # Some breakpoints in repeats: move into a soft-masked stretch nearby.
        if contig == "A" and rng.random() < 0.3:
            for p in range(start, start + 8000):
                if mask["A"][p]:
                    start = p
                    break
        length = {"del": rng.choice([rng.randint(50, 300), rng.randint(300, 10000)]),
                  "dup": rng.randint(100, 5000), "inv": rng.randint(300, 10000),
                  "ins_novel": rng.randint(50, 2000), "ins_copy": rng.randint(50, 2000), "tra": 0}[kind]
        r = rng.random()
        cls, gt, frac = ("germline", "hom", 1.0) if r < 0.1 else ("germline", "het", 0.5) if r < 0.3 else \
            ("somatic", "het", 0.25) if r < 0.4 else ("somatic", "het", 0.5)
        extra = rng.random()
        homology = rng.randint(1, 6) if extra < 0.2 and kind in ("del", "dup", "inv") else 0
        inserted = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 5))) if 0.2 <= extra < 0.35 else ""
        ev = dict(id=len(events), kind=kind, contig=contig, start=start, length=length, cls=cls, gt=gt, frac=frac,
                  homology=homology, inserted=inserted)
        if kind == "tra":
            ev["pcontig"], ev["pstart"] = partner
        if kind == "ins_copy":
            # A copy of a stretch on the other contig, away from any slot edge.
            other = "B" if contig == "A" else "A"
            src = rng.randint(20000, len(ref[other]) - 20000)
            ev["src"] = (other, src)
            ev["novel"] = None
        if kind == "ins_novel":
            ev["novel"] = "".join(rng.choice("ACGT") for _ in range(length))
        events.append(ev)

    # Translocations are applied right to left on A; pairing A and B
    # breakpoints in the same order keeps every earlier swap's junctions.
    tra = [e for e in events if e["kind"] == "tra"]
    for e, (pc, ps) in zip(sorted(tra, key=lambda e: e["start"]), sorted((e["pcontig"], e["pstart"]) for e in tra)):
        e["pcontig"], e["pstart"] = pc, ps

    # Microhomology: the h bases after the event's far end repeat the h
    # bases after its start, so the breakpoint may sit anywhere within h.
    for ev in events:
        h = ev["homology"]
        if not h:
            continue
        s, e, c = ev["start"], ev["start"] + ev["length"], ref[ev["contig"]]
        if ev["kind"] == "del":
            c[e:e + h] = c[s:s + h]
        elif ev["kind"] == "dup":
            c[s:s + h] = c[e:e + h]
        elif ev["kind"] == "inv":
            # The inverted stretch's first bases complement those before it.
            c[e - h:e] = list(rc("".join(c[s - h:s])))
    seq = {k: "".join(v) for k, v in ref.items()}
    write_fasta(a.out + "/ref.fa", [("A", seq["A"]), ("B", seq["B"])])

    # Haplotypes as lists of pieces per contig, local events first.
    def build(carried):
        out = {}
        for contig in ("A", "B"):
            s = seq[contig]
            parts, pos, marks = [], 0, []
            for ev in sorted((e for e in carried if e["contig"] == contig and e["kind"] != "tra"),
                             key=lambda e: e["start"]):
                st, ln = ev["start"], ev["length"]
                parts.append(s[pos:st])
                here = sum(len(p) for p in parts)
                if ev["kind"] == "del":
                    parts.append(ev["inserted"])
                    pos = st + ln
                elif ev["kind"] == "dup":
                    parts.append(s[st:st + ln] + ev["inserted"] + s[st:st + ln])
                    pos = st + ln
                elif ev["kind"] == "inv":
                    parts.append(ev["inserted"] + rc(s[st:st + ln]) + ev["inserted"])
                    pos = st + ln
                elif ev["kind"] == "ins_novel":
                    parts.append(ev["inserted"] + ev["novel"] + ev["inserted"])
                    pos = st
                elif ev["kind"] == "ins_copy":
                    oc, os_ = ev["src"]
                    parts.append(ev["inserted"] + seq[oc][os_:os_ + ln] + ev["inserted"])
                    pos = st
                marks.append((ev["id"], here))
            parts.append(s[pos:])
            out[contig] = ["".join(parts), marks]
        # Reciprocal translocations: swap the arms after each pair of
        # breakpoints (slots keep them clear of the local events).
        for ev in sorted((e for e in carried if e["kind"] == "tra"), key=lambda e: -e["start"]):
            a_seq, b_seq = out["A"][0], out["B"][0]
            shift_a = sum(len_change(e) for e in carried if e["contig"] == "A" and e["kind"] != "tra"
                          and e["start"] < ev["start"])
            shift_b = sum(len_change(e) for e in carried if e["contig"] == "B" and e["kind"] != "tra"
                          and e["start"] < ev["pstart"])
            x, y = ev["start"] + shift_a, ev["pstart"] + shift_b
            out["A"][0] = a_seq[:x] + ev["inserted"] + b_seq[y:]
            out["B"][0] = b_seq[:y] + a_seq[x:]
        return out

    def len_change(e):
        k = e["kind"]
        if k == "del":
            return len(e["inserted"]) - e["length"]
        if k == "dup":
            return e["length"] + len(e["inserted"])
        if k == "inv":
            return 2 * len(e["inserted"])
        if k in ("ins_novel", "ins_copy"):
            return e["length"] + 2 * len(e["inserted"])
        return 0

    germ_hom = [e for e in events if e["cls"] == "germline" and e["gt"] == "hom"]
    germ_het = [e for e in events if e["cls"] == "germline" and e["gt"] == "het"]
    somatic = [e for e in events if e["cls"] == "somatic"]
    clonal = [e for e in somatic if e["frac"] == 0.5]
    haps = {
        "hapN1": germ_hom + germ_het,
        "hapN2": germ_hom,
        "hapT1a": germ_hom + germ_het + somatic,
        "hapT1b": germ_hom + germ_het + clonal,
        "hapT2": germ_hom,
    }
    for name, carried in haps.items():
        h = build(carried)
        write_fasta("%s/%s.fa" % (a.out, name), [("A", h["A"][0]), ("B", h["B"][0])])

    with open(a.out + "/events.tsv", "w") as f:
        f.write("#id\tkind\tcontig\tstart\tlength\tclass\tgenotype\tfraction\thomology\tinserted\tpartner\n")
        for e in events:
            partner = "%s:%d" % (e["pcontig"], e["pstart"] + 1) if e["kind"] == "tra" else \
                "%s:%d" % (e["src"][0], e["src"][1] + 1) if e["kind"] == "ins_copy" else "."
            f.write("%d\t%s\t%s\t%d\t%d\t%s\t%s\t%.2f\t%d\t%s\t%s\n" % (
                e["id"], e["kind"], e["contig"], e["start"] + 1, e["length"], e["cls"], e["gt"], e["frac"],
                e["homology"], e["inserted"] or ".", partner))

    # Junction sides: position (1-based, first base right of the
    # breakpoint), the clip side a read anchored there shows, and the
    # planted bases: anchor (reference orientation, next to the breakpoint)
    # and the clip a read shows (from the haplotype).
    rows = []

    def side(e, contig, pos0, clip_side, clip):
        s = seq[contig]
        anchor = s[max(0, pos0 - 60):pos0] if clip_side == "R" else s[pos0:pos0 + 60]
        rows.append((e["id"], e["kind"], e["cls"], e["frac"], contig, pos0 + 1, clip_side, e["homology"],
                     e["inserted"] or ".", anchor, clip))

    for e in events:
        c, st, ln, ins, s = e["contig"], e["start"], e["length"], e["inserted"], seq[e["contig"]]
        if e["kind"] == "del":
            side(e, c, st, "R", ins + s[st + ln:st + ln + 60])
            side(e, c, st + ln, "L", s[st - 60:st] + ins)
        elif e["kind"] == "dup":
            side(e, c, st + ln, "R", ins + s[st:st + 60])
            side(e, c, st, "L", s[st + ln - 60:st + ln] + ins)
        elif e["kind"] == "inv":
            side(e, c, st, "R", ins + rc(s[st + ln - 60:st + ln]))
            # Reads anchored inside the inverted stretch see the inserted
            # bases from the other strand.
            side(e, c, st + ln, "R", rc(ins) + rc(s[st - 60:st]))
            side(e, c, st, "L", rc(s[st + ln:st + ln + 60]) + rc(ins))
            side(e, c, st + ln, "L", rc(s[st:st + 60]) + ins)
        elif e["kind"] in ("ins_novel", "ins_copy"):
            body = e["novel"] if e["kind"] == "ins_novel" else seq[e["src"][0]][e["src"][1]:e["src"][1] + ln]
            side(e, c, st, "R", ins + body[:60])
            side(e, c, st, "L", body[-60:] + ins)
        elif e["kind"] == "tra":
            pc, ps = e["pcontig"], e["pstart"]
            side(e, c, st, "R", ins + seq[pc][ps:ps + 60])
            side(e, pc, ps, "L", s[st - 60:st] + ins)
            side(e, pc, ps, "R", s[st:st + 60])
            side(e, c, st, "L", seq[pc][ps - 60:ps])
    with open(a.out + "/junctions.tsv", "w") as f:
        f.write("#event\tkind\tclass\tfraction\tcontig\tpos\tside\thomology\tinserted\tanchor\tclip\n")
        for r in sorted(rows, key=lambda r: (r[4], r[5], r[6])):
            f.write("%d\t%s\t%s\t%.2f\t%s\t%d\t%s\t%d\t%s\t%s\t%s\n" % r)


if __name__ == "__main__":
    main()
