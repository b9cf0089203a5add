#!/bin/bash
# The somatic callers on the simulated tumour/normal set version 5
# (scripts/simulate-somatic: "chr20" of 1 Mb and "chrX" of 100 kb of real
# sequence, tumour 80x, normal 40x, 2x150; $VQ_SOMATIC_VERSION picks another
# version).  On its pair without structural variants (tumor.bam,
# normal.bam): ZOzavorazira at -t 1 and -t 8 on the whole 1.1 Mb and at
# -t 1 on chr20's first 250 kb, ZOzavorazira2 at -t 1, and
# `freebayes --pooled-continuous --min-alternate-fraction 0.03`.  On its
# pair with structural variants (tumor_sv.bam, normal_sv.bam: a 5 kb
# deletion, a 10 kb inversion and a 20 kb chr20 stretch moved into chrX in
# the tumour, a 3 kb germline deletion in both): Somalyx (small calls and
# SVs in one pass) at -t 1 and -t 8, as two shards joined by its three
# merges, and its SV solver alone on those joins (the SV stage), beside
# ZOzavorazira at -t 1 and delly (`delly call -g` then
# `delly filter -f somatic`) on the same pair.
#   bench/run_somatic.sh [build-dir]
# One table: wall seconds, CPU seconds (user + system), CPU seconds per Mb
# and as a share of freebayes', peak resident MB; a second splits the CPU
# seconds of each caller run into the locus scan, assembly and pair-HMM
# (the driver's closing timer lines, summed over threads; realignment is
# timed within the pair-HMM stage's region step, not on its own).  Times
# are medians of $VQ_BENCH_REPS runs (default 3) taken in turn; the load
# and the cores the machine gives (free_cores) are printed before and after.
# Goals: CPU per Mb at most freebayes'; -t 8 at least five times faster
# than -t 1; the same peak memory on 250 kb and 1.1 Mb (within 25%, -t 1).
# Somalyx goals: CPU per Mb at most 1.3x ZOzavorazira's on the same pair;
# SV stage CPU at most delly's; -t 8 at least five times faster than -t 1.
# Run it on an idle machine with at least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
germline_bench_setup "${1:-$root/build-bench-somatic}"

set_dir=$(VQ_SOMATIC_VERSION=${VQ_SOMATIC_VERSION:-5} "$root/scripts/simulate-somatic")
ref=$set_dir/ref.fa
tumor=$set_dir/tumor.bam
normal=$set_dir/normal.bam
tumor_sv=$set_dir/tumor_sv.bam
normal_sv=$set_dir/normal_sv.bam
[ -s "$tumor_sv" ] || { tumor_sv=$tumor; normal_sv=$normal; }  # versions before 5 have no SV pair
out=$(mktemp -d "${TMPDIR:-/tmp}/vq_bench_somatic.XXXXXX")
trap 'rm -rf "$out"' EXIT
genome_mb=$(awk '{ s += $2 } END { print s / 1e6 }' "$ref.fai")
reads() { samtools idxstats "$1" | awk '{ s += $3 } END { print s }'; }
echo "input: $set_dir, $genome_mb Mb; $(reads "$tumor") tumour and $(reads "$normal") normal reads;" \
  "SV pair $(reads "$tumor_sv") and $(reads "$normal_sv"); $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
free_cores

caller() {  # ALGO THREADS OUT [DRIVER OPTIONS...] [-- ALGO OPTIONS...] (on $tumor and $normal)
  local algo=$1 th=$2 o=$3 pre=()
  shift 3
  while (($#)) && [[ $1 != -- ]]; do pre+=("$1"); shift; done
  (($#)) && shift
  measure_cmd=("$driver" -r "$ref" -i "$tumor" -i "$normal" -t "$th" "${pre[@]}" --algo "$algo"
    --tumor_sample tumor --normal_sample normal "$@" "$o")
}
staged() {
  measure "$@"
  awk -v run="$1" -F': ' '$1 ~ /^(scan|assembly|pairhmm)$/ {
      split($2, f, " "); printf "%s\t%s\t%.3f\n", run, $1, f[3] + f[5] }' "$out/err.txt" >>"$out/stages.tsv"
}
: >"$out/stages.tsv"
measure_init z1 z8 q1 y1 zs s1 s8 ss sv dl fb
printf 'tumor\ttumor\nnormal\tcontrol\n' >"$out/delly_samples.tsv"
somalyx_shards() {  # two shards (the first contig's halves, the rest in the second), the three joins
  local o=$out/sh
  rm -rf "$o" && mkdir -p "$o"
  local contig length rest
  read -r contig length _ < "$ref.fai"
  rest=$(awk 'NR > 1 { printf ",%s:1-%d", $1, $2 }' "$ref.fai")
  for part in "1;$contig:1-$((length / 2))" "2;$contig:$((length / 2 + 1))-$length$rest"; do
    IFS=';' read -r n r <<<"$part"
    "$driver" -r "$ref" -i "$tumor" -i "$normal" -t 8 --shard "$r" --algo Somalyx --tumor_sample tumor \
      --normal_sample normal --sv_data_tmp_output "$o/d$n.vcf.gz" --sv_mate_tmp_output "$o/m$n.vcf.gz" \
      "$o/p$n.vcf.gz" 2>/dev/null
  done
  "$driver" --algo Somalyx --merge "$o/pre.vcf.gz" "$o/p1.vcf.gz" "$o/p2.vcf.gz" 2>/dev/null
  "$driver" --algo Somalyx --merge_sv_data "$o/data.vcf.gz" "$o/d1.vcf.gz" "$o/d2.vcf.gz" 2>/dev/null
  "$driver" --algo Somalyx --merge_sv_mate "$o/mate.vcf.gz" "$o/m1.vcf.gz" "$o/m2.vcf.gz" 2>/dev/null
}
for _ in $(seq "$reps"); do
  caller ZOzavorazira 1 "$out/z1.vcf.gz"
  staged z1 "${measure_cmd[@]}"
  caller ZOzavorazira 8 "$out/z8.vcf.gz" --traverse_param 100000
  staged z8 "${measure_cmd[@]}"
  caller ZOzavorazira 1 "$out/q1.vcf.gz" --interval chr20:1-250000
  staged q1 "${measure_cmd[@]}"
  caller ZOzavorazira2 1 "$out/y1.vcf.gz"
  staged y1 "${measure_cmd[@]}"
  # The pair with structural variants from here on.
  tumor=$tumor_sv normal=$normal_sv
  caller ZOzavorazira 1 "$out/zs.vcf.gz"
  staged zs "${measure_cmd[@]}"
  caller Somalyx 1 "$out/s1.vcf.gz"
  staged s1 "${measure_cmd[@]}"
  caller Somalyx 8 "$out/s8.vcf.gz" --traverse_param 100000
  staged s8 "${measure_cmd[@]}"
  measure ss bash -c "$(declare -f somalyx_shards); out='$out' driver='$driver' ref='$ref' tumor='$tumor' normal='$normal' somalyx_shards"
  caller Somalyx 8 "$out/sv.vcf.gz" -- --sv_solver --pre_output "$out/sh/pre.vcf.gz" \
    --sv_data_tmp_output "$out/sh/data.vcf.gz" --sv_mate_tmp_output "$out/sh/mate.vcf.gz"
  measure sv "${measure_cmd[@]}"
  measure dl bash -c "delly call -g '$ref' -o '$out/dl.bcf' '$tumor' '$normal' >/dev/null 2>&1 &&
    delly filter -f somatic -s '$out/delly_samples.tsv' -o '$out/dlf.bcf' '$out/dl.bcf' >/dev/null 2>&1"
  tumor=$set_dir/tumor.bam normal=$set_dir/normal.bam
  measure fb bash -c "freebayes --pooled-continuous --min-alternate-fraction 0.03 -f '$ref' '$tumor' '$normal' 2>/dev/null | bgzip > '$out/fb.vcf.gz'"
done

echo "after the runs: load $(cut -d' ' -f1-3 /proc/loadavg); $(free_cores)"
echo
bench_header "median of $reps" freebayes
g=$genome_mb
rows=("z1|ZOzavorazira -t 1|$g" "z8|ZOzavorazira -t 8, 100 kb|$g" "q1|ZOzavorazira 250 kb -t 1|0.25"
  "y1|ZOzavorazira2 -t 1|$g" "fb|freebayes --pooled-continuous|$g" "zs|SV pair: ZOzavorazira -t 1|$g"
  "s1|SV pair: Somalyx -t 1|$g" "s8|SV pair: Somalyx -t 8, 100 kb|$g" "ss|SV pair: 2 shards + 3 merges -t 8|$g"
  "sv|SV pair: SV stage (solver) -t 8|$g" "dl|SV pair: delly call + filter|$g")
for r in "${rows[@]}"; do
  IFS="|" read -r key label mb <<<"$r"
  bench_row "$label" "$key" fb "" ""
done

echo
printf '%-34s %9s %9s %9s\n' "stage CPU s, median of $reps" scan assembly pair-HMM
for r in "${rows[@]:0:4}" "${rows[@]:5:3}"; do
  IFS="|" read -r key label mb <<<"$r"
  row=()
  for stage in scan assembly pairhmm; do
    values=$(awk -F'\t' -v run="$key" -v stage="$stage" '$1 == run && $2 == stage { print $3 }' "$out/stages.tsv")
    if [ -z "$values" ]; then row+=(-); else row+=("$(fmt 2 "$(median $values)")"); fi
  done
  printf '%-34s %9s %9s %9s\n' "$label" "${row[@]}"
done

echo
goal "ZOzavorazira CPU per Mb / freebayes' (-t 1)" "$(quot "$(med z1 CPU)" "$(med fb CPU)")" "<=" 1
goal "ZOzavorazira -t 1 wall / -t 8 wall" "$(quot "$(med z1 WALL)" "$(med z8 WALL)")" ">=" 5
goal "Somalyx CPU per Mb / ZOzavorazira's (SV pair, -t 1)" "$(quot "$(med s1 CPU)" "$(med zs CPU)")" "<=" 1.3
goal "Somalyx SV stage CPU / delly's (SV pair)" "$(quot "$(med sv CPU)" "$(med dl CPU)")" "<=" 1
goal "Somalyx -t 1 wall / -t 8 wall (SV pair)" "$(quot "$(med s1 WALL)" "$(med s8 WALL)")" ">=" 5
if same_records "$out/s8.vcf.gz" "$out/sv.vcf.gz"; then echo "Somalyx shards + merges + solver: the records of one run"; else
  echo "Somalyx shards + merges + solver: records differ from one run"; fi
goal "ZOzavorazira peak memory whole set / 250 kb (-t 1)" "$(quot "$(med z1 MEM)" "$(med q1 MEM)")" "<=" 1.25

# PASS small records against the planted somatic variants (on the SV pair
# also those near its breakpoints), both sides left-aligned and trimmed by
# bcftools norm.
echo
bcftools norm -f "$ref" -Oz -o "$out/truth.vcf.gz" "$set_dir/somatic.vcf.gz" 2>/dev/null
truth_sv=$out/truth.vcf.gz
if [ -s "$set_dir/somatic_sv.vcf.gz" ]; then
  truth_sv=$out/truth_sv.vcf.gz
  bcftools concat -a "$set_dir/somatic.vcf.gz" "$set_dir/somatic_sv.vcf.gz" 2>/dev/null | bcftools sort 2>/dev/null |
    bcftools norm -f "$ref" -Oz -o "$truth_sv" 2>/dev/null
fi
for key in z1 zs s1; do
  bcftools view -f PASS -e 'INFO/SVTYPE!=""' "$out/$key.vcf.gz" 2>/dev/null | bcftools norm -f "$ref" -Oz \
    -o "$out/$key.norm.vcf.gz" 2>/dev/null || bcftools view -f PASS "$out/$key.vcf.gz" |
    bcftools norm -f "$ref" -Oz -o "$out/$key.norm.vcf.gz" 2>/dev/null
done
/usr/bin/python3 - "ZOzavorazira|$out/truth.vcf.gz|$out/z1.norm.vcf.gz" \
  "SV pair: ZOzavorazira|$truth_sv|$out/zs.norm.vcf.gz" "SV pair: Somalyx|$truth_sv|$out/s1.norm.vcf.gz" <<'PY'
import sys
import pysam
pysam.set_verbosity(0)  # the normalised files have no index
print("%-22s %6s %9s %22s %22s" % ("PASS, -t 1", "calls", "precision", "SNV recall (>= 10%)", "indel recall (>= 10%)"))
for arg in sys.argv[1:]:
    name, truth_path, path = arg.split("|")
    truth = {}
    for r in pysam.VariantFile(truth_path):
        truth[(r.chrom, r.pos, r.ref, r.alts[0])] = (r.info["FRAC"], len(r.ref) == 1 and len(r.alts[0]) == 1)
    calls = {(r.chrom, r.pos, r.ref, r.alts[0]) for r in pysam.VariantFile(path)}
    row = ["%-22s %6d %9.3f" % (name, len(calls), len(calls & truth.keys()) / max(1, len(calls)))]
    for snv in (True, False):
        sites = [k for k, (frac, s) in truth.items() if s == snv and frac >= 0.1]
        found = sum(k in calls for k in sites)
        row.append("%14d/%d %5.3f" % (found, len(sites), found / len(sites)))
    print(" ".join(row))
PY
