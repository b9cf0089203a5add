"""Copies of true somatic calls with one annotation pushed past a filter's bar.

  tnfilter_planted.py make SET_DIR REF CALLS OUT.vcf
  tnfilter_planted.py score FILTERED

make: takes the calls of CALLS that match the set's planted somatic truth at
a tumour fraction of 10% or more, keeps them, and adds per call one copy per
artifact class below (ID column = the class), each changed only where that
class shows.  score: per class, the share of its copies that fail the
class's filter; then per filter, the share of the kept true calls it fails.
Goals: every class at least 0.9, every filter at most 0.01 of the true calls.
TNfilter must run with --min_alt_reads_per_strand 1 --unique_alt_reads 3
--min_tumor_af 0.05 --max_n_ratio 0.2 so that those filters judge.
"""
import subprocess
import sys

CLASSES = {
    "strand_bias": "strand_bias", "strict_strand": "strict_strand", "weak_evidence": "weak_evidence",
    "panel_of_normals": "panel_of_normals", "normal_artifact": "normal_artifact", "base_qual": "base_qual",
    "map_qual": "map_qual", "position": "position", "fragment": "fragment", "clustered_events": "clustered_events",
    "duplicate": "duplicate", "low_allele_frac": "low_allele_frac", "n_ratio": "n_ratio", "slippage": "slippage",
    "germline": "germline", "multiallelic": "multiallelic", "haplotype": "haplotype",
}


def query(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True, check=True).stdout


def set_info(info, key, value):
    items = [i for i in info.split(";") if i != "." and i.split("=")[0] != key]
    items.append(key if value is None else "%s=%s" % (key, value))
    return ";".join(items)


def get_info(info, key):
    for i in info.split(";"):
        if i.split("=")[0] == key and "=" in i:
            return i.split("=", 1)[1]
    return None


def set_format(fields, sample_col, key, value):
    keys = fields[8].split(":")
    if key not in keys:
        keys.append(key)
        fields[8] = ":".join(keys)
        for c in range(9, len(fields)):
            fields[c] += ":."
    vals = fields[sample_col].split(":")
    vals[keys.index(key)] = value
    fields[sample_col] = ":".join(vals)


def get_format(fields, sample_col, key):
    keys = fields[8].split(":")
    return fields[sample_col].split(":")[keys.index(key)] if key in keys else None


def make(set_dir, ref, calls, out):
    truth = set()
    for line in query("bcftools query -f '%%POS\\t%%REF\\t%%ALT\\t%%INFO/FRAC\\n' %s/somatic.vcf.gz" % set_dir).splitlines():
        pos, r, a, frac = line.split("\t")
        if float(frac) >= 0.1:
            truth.add((int(pos), r, a))
    header, rows = [], []
    for line in query("bcftools view %s" % calls).splitlines():
        if line.startswith("#"):
            header.append(line)
            continue
        f = line.split("\t")
        if (int(f[1]), f[3], f[4]) in truth and "," not in f[4]:
            rows.append(f)
    samples = header[-1].split("\t")[9:]
    t, n = 9 + samples.index("tumor"), 9 + samples.index("normal")
    extra = ['##INFO=<ID=PON,Number=0,Type=Flag,Description="Planted panel site">',
             '##INFO=<ID=AS_UNIQ_ALT_READ_COUNT,Number=A,Type=Integer,Description="Unique ALT reads">',
             '##INFO=<ID=NCount,Number=1,Type=Integer,Description="N bases">',
             '##INFO=<ID=RPA,Number=R,Type=Integer,Description="Repeat counts">',
             '##INFO=<ID=RU,Number=1,Type=String,Description="Repeat unit">',
             '##FORMAT=<ID=PGT,Number=1,Type=String,Description="Phased genotype">',
             '##FORMAT=<ID=PID,Number=1,Type=String,Description="Phase set">']
    with open(out, "w") as o:
        o.write("\n".join(header[:-1] + extra + header[-1:]) + "\n")
        for i, f in enumerate(rows):
            o.write("\t".join(f) + "\n")
            ad = [int(x) for x in get_format(f, t, "AD").split(",")]
            depth = sum(ad)
            for cls in CLASSES:
                g = list(f)
                g[2] = cls
                info = g[7]
                if cls in ("strand_bias", "strict_strand"):
                    sb = get_info(info, "AS_SB_TABLE").split("|")
                    alt = sum(int(x) for x in sb[1].split(","))
                    info = set_info(info, "AS_SB_TABLE", "%s|%d,0" % (sb[0], alt))
                elif cls == "weak_evidence":
                    info = set_info(info, "TLOD", "2.50")
                    set_format(g, t, "AD", "%d,2" % (depth - 2))
                elif cls == "panel_of_normals":
                    info = set_info(info, "PON", None)
                elif cls == "normal_artifact":
                    nad = [int(x) for x in get_format(g, n, "AD").split(",")]
                    nd = sum(nad)
                    set_format(g, n, "AD", "%d,%d" % (nd - nd // 4, nd // 4))
                    info = set_info(info, "NALOD", "-5.00")
                elif cls == "base_qual":
                    info = set_info(info, "MBQ", "30,10")
                elif cls == "map_qual":
                    info = set_info(info, "MMQ", "60,15")
                elif cls == "position":
                    info = set_info(info, "MPOS", "0")
                elif cls == "fragment":
                    info = set_info(info, "MFRL", "300,20400")
                elif cls == "clustered_events":
                    info = set_info(info, "ECNT", "6")
                elif cls == "duplicate":
                    info = set_info(info, "AS_UNIQ_ALT_READ_COUNT", "1")
                elif cls == "low_allele_frac":
                    set_format(g, t, "AF", "0.02")
                elif cls == "n_ratio":
                    info = set_info(info, "NCount", str(max(1, ad[1])))
                elif cls == "slippage":
                    info = set_info(set_info(info, "RPA", "12,13"), "RU", "A")
                    set_format(g, t, "AD", "%d,%d" % (depth - depth // 20, depth // 20))
                elif cls == "germline":
                    info = set_info(set_info(info, "POPAF", "0.30"), "NLOD", "0.00")
                    set_format(g, t, "AF", "0.500")
                    set_format(g, t, "AD", "%d,%d" % (depth - depth // 2, depth // 2))
                elif cls == "multiallelic":
                    other = "ACGT".replace(g[3][0], "").replace(g[4][0], "")[0] if len(g[3]) == 1 == len(g[4]) else None
                    if other is None:
                        continue
                    g[4] += "," + other
                    tlod = get_info(info, "TLOD")
                    info = set_info(info, "TLOD", "%s,%s" % (tlod, tlod))
                    for key in ("MBQ", "MMQ", "MFRL"):
                        v = get_info(info, key)
                        if v:
                            info = set_info(info, key, v + "," + v.split(",")[-1])
                    for key in ("MPOS", "NALOD", "NLOD", "POPAF"):
                        v = get_info(info, key)
                        if v:
                            info = set_info(info, key, v + "," + v)
                    sb = get_info(info, "AS_SB_TABLE")
                    info = set_info(info, "AS_SB_TABLE", sb + "|" + sb.split("|")[-1])
                    for col in (t, n):
                        a = get_format(g, col, "AD").split(",")
                        set_format(g, col, "AD", ",".join(a + [a[-1]]))
                        for key in ("AF",):
                            v = get_format(g, col, key)
                            set_format(g, col, key, v + "," + v)
                        for key in ("F1R2", "F2R1"):
                            v = get_format(g, col, key)
                            if v:
                                set_format(g, col, key, v + "," + v.split(",")[-1])
                elif cls == "haplotype":
                    # A failing call (panel site) and this call on one phase set.
                    set_format(g, t, "PGT", "0|1")
                    set_format(g, t, "PID", "hap%d" % i)
                    h = list(g)
                    h[2] = "haplotype_partner"
                    h[7] = set_info(info, "PON", None)
                    o.write("\t".join(h) + "\n")
                g[7] = info
                o.write("\t".join(g) + "\n")


def score(filtered):
    kept, copies = [], {}
    for line in query("bcftools query -f '%%ID\\t%%FILTER\\n' %s" % filtered).splitlines():
        ident, filt = line.split("\t")
        names = filt.split(";")
        if ident in CLASSES:
            copies.setdefault(ident, []).append(names)
        elif ident == ".":
            kept.append(names)
    ok = True
    print("%-18s %8s %8s   %-18s %8s" % ("class", "copies", "failed", "filter", "true fails"))
    for cls, want in CLASSES.items():
        rows = copies.get(cls, [])
        share = sum(want in r for r in rows) / len(rows) if rows else 0.0
        true_share = sum(want in r for r in kept) / len(kept) if kept else 0.0
        good = share >= 0.9 and true_share <= 0.01
        ok = ok and good
        print("%-18s %8d %8.3f   %-18s %8.3f %s" % (cls, len(rows), share, want, true_share, "yes" if good else "NO"))
    print("true calls kept: %d" % len(kept))
    return ok


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(*sys.argv[2:6])
    else:
        sys.exit(0 if score(sys.argv[2]) else 1)
