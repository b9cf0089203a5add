#!/bin/bash
# Copy-number calling end to end against cnvkit on a simulated capture panel
# (scripts/simulate-cnv): a panel of normals from 40 normal BAMs over 20,000
# targets, then the calls of one tumour, by
#   driver -t 8 ... --algo CNV --target targets.bed --create_pon pon.h5
#   driver -t 8 -i tumour_p100.bam --algo CNV --pon pon.h5 out.seg
# and by
#   cnvkit batch tumour_p100.bam --normal normal_*.bam --targets targets.bed
#     --fasta ref.fa --method amplicon --segment-method hmm -p 8
# each run $VQ_BENCH_REPS times (default 3) in turn: wall, CPU (user +
# system) and peak resident MB, medians and ratios.  Apart, the calling run
# from the tumour's coverage table (no reads: the segmentation of one
# 20,000-target sample and its normalisation).
#   bench/run_cnv.sh [build-dir]
# Goals: end to end (panel + tumour) at least 5x faster than cnvkit with
# less peak memory; one sample's calling from its table under 10 s.
# The set is made once into $VQ_BENCH_DIR (default /tmp/vq_bench_cnv);
# VQ_CNV_BENCH_TARGETS, VQ_CNV_BENCH_NORMALS and VQ_CNV_BENCH_DEPTH (20000,
# 40, 30) change it.  Run it on an idle machine with 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench-cnv}
germline_bench_setup "$build"
targets=${VQ_CNV_BENCH_TARGETS:-20000}
normals=${VQ_CNV_BENCH_NORMALS:-40}
depth=${VQ_CNV_BENCH_DEPTH:-30}
set_dir=${VQ_BENCH_DIR:-/tmp/vq_bench_cnv}/t${targets}_n${normals}_d${depth}
command -v cnvkit >/dev/null || { echo "run_cnv: cnvkit not installed (scripts/setup)" >&2; exit 1; }

if [ ! -s "$set_dir/tumour_p100.bam.bai" ]; then
  echo "making $set_dir (once)" >&2
  "$root/scripts/simulate-cnv" "$set_dir" --targets "$targets" --normals "$normals" --depth "$depth" >&2
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
inputs=$(for b in "$set_dir"/normal_*.bam; do printf ' -i %s' "$b"; done)

echo "input: $targets targets, $normals normals at depth $depth, $(nproc) cores, $reps runs each"
measure_init pon call table cnvkit
for ((rep = 0; rep < reps; ++rep)); do
  rm -f "$out"/pon.h5* "$out"/out.seg*
  # shellcheck disable=SC2086
  measure pon "$driver" -t 8 -r "$set_dir/ref.fa" $inputs --algo CNV --target "$set_dir/targets.bed" \
    --create_pon "$out/pon.h5"
  measure call "$driver" -t 8 -r "$set_dir/ref.fa" -i "$set_dir/tumour_p100.bam" --algo CNV --pon "$out/pon.h5" \
    "$out/out.seg"
  measure table "$driver" -r "$set_dir/ref.fa" --algo CNV --coverage "$out/out.seg.targetWeights" \
    --pon "$out/pon.h5" "$out/table.seg"
  rm -rf "$out/cnvkit"
  measure cnvkit cnvkit batch "$set_dir/tumour_p100.bam" --normal "$set_dir"/normal_*.bam \
    --targets "$set_dir/targets.bed" --fasta "$set_dir/ref.fa" --method amplicon --segment-method hmm -p 8 \
    --output-dir "$out/cnvkit"
done

sum() { if [[ $1 == n/a || $2 == n/a ]]; then echo n/a; else echo "$1 + $2" | bc -l; fi; }
printf '%-34s %10s %10s %10s\n' run "wall s" "CPU s" "peak MB"
for r in pon call table cnvkit; do
  printf '%-34s %10s %10s %10s\n' "$r" "$(fmt 2 "$(med $r WALL)")" "$(fmt 2 "$(med $r CPU)")" "$(fmt 0 "$(med $r MEM)")"
done
ours_wall=$(sum "$(med pon WALL)" "$(med call WALL)")
ours_cpu=$(sum "$(med pon CPU)" "$(med call CPU)")
ours_mem=$(med pon MEM)
[[ $(med call MEM) != n/a && $ours_mem != n/a && $(echo "$(med call MEM) > $ours_mem" | bc -l) == 1 ]] && ours_mem=$(med call MEM)
printf '%-34s %10s %10s %10s\n' "CNV end to end (panel + tumour)" "$(fmt 2 "$ours_wall")" "$(fmt 2 "$ours_cpu")" \
  "$(fmt 0 "$ours_mem")"
goal "cnvkit wall / CNV wall, end to end" "$(quot "$(med cnvkit WALL)" "$ours_wall")" ">=" 5
goal "cnvkit CPU / CNV CPU, end to end" "$(quot "$(med cnvkit CPU)" "$ours_cpu")" ">=" 1
goal "cnvkit peak MB / CNV peak MB" "$(quot "$(med cnvkit MEM)" "$ours_mem")" ">" 1
goal "one sample's calling from its coverage table, wall s" "$(med table WALL)" "<" 10
