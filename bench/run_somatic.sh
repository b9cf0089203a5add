#!/bin/bash
# ZOzavorazira on the simulated tumour/normal set (scripts/simulate-somatic:
# 1 Mb of real chr20, tumour 60x, normal 30x, 2x150) at -t 1 and -t 8, and
# on its first 250 kb at -t 1, beside ZOzavorazira2 (-t 1) and
# `freebayes --pooled-continuous --min-alternate-fraction 0.03` on the same
# two BAMs.
#   bench/run_somatic.sh [build-dir]
# One table: wall seconds, CPU seconds (user + system), CPU seconds per Mb
# and as a share of freebayes', peak resident MB; a second splits the CPU
# seconds of each caller run into the locus scan, assembly and pair-HMM
# (the driver's closing timer lines, summed over threads; realignment is
# timed within the pair-HMM stage's region step, not on its own).  Times
# are medians of $VQ_BENCH_REPS runs (default 3) taken in turn.
# Goals: CPU per Mb at most freebayes'; -t 8 at least five times faster
# than -t 1; the same peak memory on 250 kb and 1 Mb (within 25%, -t 1).
# Run it on an idle machine with at least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
germline_bench_setup "${1:-$root/build-bench-somatic}"

set_dir=$("$root/scripts/simulate-somatic")
ref=$set_dir/ref.fa
tumor=$set_dir/tumor.bam
normal=$set_dir/normal.bam
out=$(mktemp -d "${TMPDIR:-/tmp}/vq_bench_somatic.XXXXXX")
trap 'rm -rf "$out"' EXIT
echo "input: $(samtools idxstats "$tumor" | awk '{ s += $3 } END { print s }') tumour and" \
  "$(samtools idxstats "$normal" | awk '{ s += $3 } END { print s }') normal reads, 1 Mb; $(nproc) cores"

caller() {  # ALGO THREADS OUT [DRIVER OPTIONS...]
  local algo=$1 th=$2 o=$3
  shift 3
  measure_cmd=("$driver" -r "$ref" -i "$tumor" -i "$normal" -t "$th" "$@" --algo "$algo"
    --tumor_sample tumor --normal_sample normal "$o")
}
staged() {
  measure "$@"
  awk -v run="$1" -F': ' '$1 ~ /^(scan|assembly|pairhmm)$/ {
      split($2, f, " "); printf "%s\t%s\t%.3f\n", run, $1, f[3] + f[5] }' "$out/err.txt" >>"$out/stages.tsv"
}
: >"$out/stages.tsv"
measure_init z1 z8 q1 y1 fb
for _ in $(seq "$reps"); do
  caller ZOzavorazira 1 "$out/z1.vcf.gz"
  staged z1 "${measure_cmd[@]}"
  caller ZOzavorazira 8 "$out/z8.vcf.gz" --traverse_param 100000
  staged z8 "${measure_cmd[@]}"
  caller ZOzavorazira 1 "$out/q1.vcf.gz" --interval chr20:1-250000
  staged q1 "${measure_cmd[@]}"
  caller ZOzavorazira2 1 "$out/y1.vcf.gz"
  staged y1 "${measure_cmd[@]}"
  measure fb bash -c "freebayes --pooled-continuous --min-alternate-fraction 0.03 -f '$ref' '$tumor' '$normal' 2>/dev/null | bgzip > '$out/fb.vcf.gz'"
done

echo
bench_header "median of $reps" freebayes
rows=("z1:ZOzavorazira 1 Mb -t 1:1" "z8:ZOzavorazira 1 Mb -t 8, 100 kb:1" "q1:ZOzavorazira 250 kb -t 1:0.25"
  "y1:ZOzavorazira2 1 Mb -t 1:1" "fb:freebayes --pooled-continuous 1 Mb:1")
for r in "${rows[@]}"; do
  IFS=: read -r key label mb <<<"$r"
  bench_row "$label" "$key" fb "" ""
done

echo
printf '%-34s %9s %9s %9s\n' "stage CPU s, median of $reps" scan assembly pair-HMM
for r in "${rows[@]:0:4}"; do
  IFS=: read -r key label mb <<<"$r"
  row=()
  for stage in scan assembly pairhmm; do
    values=$(awk -F'\t' -v run="$key" -v stage="$stage" '$1 == run && $2 == stage { print $3 }' "$out/stages.tsv")
    if [ -z "$values" ]; then row+=(-); else row+=("$(fmt 2 "$(median $values)")"); fi
  done
  printf '%-34s %9s %9s %9s\n' "$label" "${row[@]}"
done

echo
goal "ZOzavorazira CPU per Mb / freebayes' (1 Mb, -t 1)" "$(quot "$(med z1 CPU)" "$(med fb CPU)")" "<=" 1
goal "ZOzavorazira -t 1 wall / -t 8 wall (1 Mb)" "$(quot "$(med z1 WALL)" "$(med z8 WALL)")" ">=" 5
goal "ZOzavorazira peak memory 1 Mb / 250 kb (-t 1)" "$(quot "$(med z1 MEM)" "$(med q1 MEM)")" "<=" 1.25
