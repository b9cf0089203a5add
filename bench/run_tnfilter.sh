#!/bin/bash
# Somatic call filtering at scale: TNfilter on one million candidate records
# over a 100 Mb synthetic reference (ten contigs of 10 Mb, seeded bases),
# each record's INFO and FORMAT taken in turn from the ZOzavorazira2 calls of
# the fixture's simulated tumour/normal pair (variant/test/data/somatic),
# with read counts and TLOD varied per record; at -t 1 and -t 8, beside
# one `bcftools view -Oz` pass and a six-term `bcftools filter -s -Oz`.
#   bench/run_tnfilter.sh [build-dir]
# One table: wall seconds, CPU seconds, peak resident MB and MB per million
# records.  VQ_TNFILTER_RECORDS sets another record count; VQ_BENCH_KEEP
# keeps the work folder.  Times are medians of $VQ_BENCH_REPS runs (default 3) taken in
# turn.  Goals: -t 8 within 2x of the bcftools view pass; -t 8 at least four
# times faster than -t 1.  Run it on an idle machine with at least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
germline_bench_setup "${1:-$root/build-bench-tnfilter}"

data=$root/variant/test/data
out=$(mktemp -d "${TMPDIR:-/tmp}/vq_bench_tnfilter.XXXXXX")
[ -n "${VQ_BENCH_KEEP:-}" ] || trap 'rm -rf "$out"' EXIT
records_wanted=${VQ_TNFILTER_RECORDS:-1000000}

# Templates: the pair's calls.
"$driver" -r "$data/ref/ref.fa" -i "$data/somatic/tumor.bam" -i "$data/somatic/normal.bam" --algo ZOzavorazira2 \
  --tumor_sample tumor --normal_sample normal --pon "$data/somatic/pon.vcf.gz" --call_pon_sites \
  "$out/templates.vcf.gz" >/dev/null 2>&1

/usr/bin/python3 - "$out" "$records_wanted" <<'EOF'
import gzip
import sys

import numpy as np

out, wanted = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(2026)
contigs, length, spacing = 10, 10_000_000, 100
bases = np.frombuffer(b"ACGT", dtype=np.uint8)
with open(out + "/ref.fa", "wb") as fa:
    for c in range(contigs):
        seq = bases[rng.integers(0, 4, length)]
        fa.write(b">chr%d\n" % (c + 1))
        for i in range(0, length, 60):
            fa.write(seq[i:i + 60].tobytes() + b"\n")
header, templates = [], []
for line in gzip.open(out + "/templates.vcf.gz", "rt"):
    if line.startswith("##contig"):
        continue
    if line.startswith("#CHROM"):
        header.extend("##contig=<ID=chr%d,length=%d>\n" % (c + 1, length) for c in range(contigs))
        header.append(line)
    elif line.startswith("#"):
        header.append(line)
    else:
        templates.append(line.rstrip("\n").split("\t"))
seqs = {}
name = None
for line in open(out + "/ref.fa"):
    if line.startswith(">"):
        name = line[1:].strip()
        seqs[name] = []
    else:
        seqs[name].append(line.strip())
seqs = {k: "".join(v) for k, v in seqs.items()}
with open(out + "/calls.vcf", "w") as vcf:
    vcf.writelines(header)
    n = 0
    for c in range(contigs):
        s = seqs["chr%d" % (c + 1)]
        for pos in range(spacing, length - spacing, spacing):
            t = templates[n % len(templates)]
            ref = s[pos - 1]
            alt = "ACGT"[("ACGT".index(ref) + 1 + n % 3) % 4]
            info = t[7].split(";")
            scale = 0.5 + (n * 7919 % 1000) / 1000.0
            for i, item in enumerate(info):
                if item.startswith("TLOD="):
                    info[i] = "TLOD=%.2f" % (float(item[5:]) * scale)
            fmt = t[8].split(":")
            samples = []
            for sample in t[9:]:
                values = sample.split(":")
                ad = [int(x) for x in values[fmt.index("AD")].split(",")]
                ad[1] = max(0, int(ad[1] * scale))
                values[fmt.index("AD")] = ",".join(map(str, ad))
                samples.append(":".join(values))
            vcf.write("\t".join(["chr%d" % (c + 1), str(pos), ".", ref, alt] + t[5:7] + [";".join(info), t[8]]
                                + samples) + "\n")
            n += 1
            if n == wanted:
                break
        if n == wanted:
            break
EOF
samtools faidx "$out/ref.fa"
bgzip -@ 8 -f "$out/calls.vcf"
tabix -p vcf "$out/calls.vcf.gz"
printf 'statistic\tvalue\ncallable\t100000000\n' >"$out/calls.vcf.gz.stats"
records=$(bcftools index -n "$out/calls.vcf.gz")
echo "input: $records records over 100 Mb; $(nproc) cores"

tn() {  # THREADS
  measure_cmd=("$driver" -r "$out/ref.fa" -t "$1" --algo TNfilter -v "$out/calls.vcf.gz" --tumor_sample tumor
    --normal_sample normal "$out/tn$1.vcf.gz")
}
expr='INFO/TLOD<6 || INFO/ECNT>2 || INFO/MPOS<5 || FMT/AF[1:0]<0.05 || INFO/MMQ[1]<30 || INFO/MBQ[1]<20'
measure_init t1 t8 view filter
for _ in $(seq "$reps"); do
  tn 1
  measure t1 "${measure_cmd[@]}"
  tn 8
  measure t8 "${measure_cmd[@]}"
  measure view bcftools view -Oz -o "$out/view.vcf.gz" "$out/calls.vcf.gz"
  measure filter bcftools filter -s LowQual -e "$expr" -Oz -o "$out/filter.vcf.gz" "$out/calls.vcf.gz"
done
[ "$(bcftools view -H "$out/tn1.vcf.gz" | wc -l)" = "$records" ] || echo "TNfilter -t 1 lost records" >&2
cmp -s <(bcftools view -H "$out/tn1.vcf.gz") <(bcftools view -H "$out/tn8.vcf.gz") ||
  echo "TNfilter -t 1 and -t 8 differ" >&2

per_million() { fmt 0 "$(quot "$1" "$(echo "$records / 1000000" | bc -l)")"; }
printf '%-34s %7s %7s %8s %10s\n' run "wall s" "CPU s" "peak MB" "MB / 1M"
for r in t1 t8 view filter; do
  label=$r
  case $r in
    t1) label="TNfilter -t 1" ;; t8) label="TNfilter -t 8" ;;
    view) label="bcftools view -Oz" ;; filter) label="bcftools filter -s (6 terms) -Oz" ;;
  esac
  printf '%-34s %7s %7s %8s %10s\n' "$label" "$(fmt 2 "$(med "$r" WALL)")" "$(fmt 2 "$(med "$r" CPU)")" \
    "$(fmt 0 "$(med "$r" MEM)")" "$(per_million "$(med "$r" MEM)")"
done
goal "TNfilter -t 8 wall / bcftools view -Oz wall" "$(quot "$(med t8 WALL)" "$(med view WALL)")" '<=' 2
goal "TNfilter -t 1 wall / -t 8 wall" "$(quot "$(med t1 WALL)" "$(med t8 WALL)")" '>=' 4
