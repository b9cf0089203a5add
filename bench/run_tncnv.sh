#!/bin/bash
# Allelic copy number of a tumour-normal pair (TNcnv) on a simulated capture
# panel (scripts/simulate-tncnv: one het SNP per target on average, normal
# 60x, tumour 100x at purity 0.8) of 20,000 targets:
#   driver -t 1|8 -i normal.bam -i tumour.bam --interval targets.bed
#     --algo TNcnv ... out            (counting at every target base + finish)
#   samtools mpileup -B -x -d 0 -q 30 -Q 20 --ff 0xF04 -l targets.bed -f ref.fa
#     normal.bam tumour.bam          (the same counting, one thread)
#   driver --algo TNcnv --tumor_het out_tumor.het ... fin   (finish alone)
# each run $VQ_BENCH_REPS times (default 3) in turn: wall, CPU (user +
# system) and peak resident MB, medians and ratios.  The copy-ratio inputs
# are CNV's tables drawn from the truth (--synthetic-cnv): CNV itself is
# measured by bench/run_cnv.sh.
#   bench/run_tncnv.sh [build-dir]
# Goals: counting at -t 8 at least 4x faster than mpileup (wall); finish alone under
# 60 s and 1 GB.  The set is made once into $VQ_BENCH_DIR (default
# /tmp/vq_bench_tncnv); VQ_TNCNV_BENCH_TARGETS (20000) changes it.  Run it
# on an idle machine with 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench-tncnv}
germline_bench_setup "$build"
targets=${VQ_TNCNV_BENCH_TARGETS:-20000}
set_dir=${VQ_BENCH_DIR:-/tmp/vq_bench_tncnv}/t${targets}
command -v samtools >/dev/null || { echo "run_tncnv: samtools not installed (scripts/setup)" >&2; exit 1; }

if [ ! -s "$set_dir/tumour.bam.bai" ]; then
  echo "making $set_dir (once; some minutes)" >&2
  /usr/bin/python3 "$root/scripts/simulate-tncnv" "$set_dir" --targets "$targets" --normals 0 \
    --events $((targets / 125)) --synthetic-cnv >&2
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
common=(-r "$set_dir/ref.fa" --interval "$set_dir/targets.bed")
algo=(--algo TNcnv --tumor_sample tumour --normal_sample normal --tan_normal "$set_dir/cnv.seg.tn.tsv"
      --cnv "$set_dir/cnv.seg")
reads=(-i "$set_dir/normal.bam" -i "$set_dir/tumour.bam")

echo "input: $targets targets, $(wc -l <"$set_dir/snps.tsv") het SNPs, $(nproc) cores, $reps runs each"
measure_init t1 t8 mpileup finish
for ((rep = 0; rep < reps; ++rep)); do
  measure t1 "$driver" -t 1 "${common[@]}" "${reads[@]}" "${algo[@]}" "$out/t1"
  measure t8 "$driver" -t 8 "${common[@]}" "${reads[@]}" "${algo[@]}" "$out/t8"
  measure mpileup sh -c "samtools mpileup -B -x -d 0 -q 30 -Q 20 --ff 0xF04 -l '$set_dir/targets.bed' \
    -f '$set_dir/ref.fa' '$set_dir/normal.bam' '$set_dir/tumour.bam' >/dev/null"
  measure finish "$driver" -t 8 "${common[@]}" "${algo[@]}" --tumor_het "$out/t8_tumor.het" "$out/fin"
done
cmp -s "$out/t1.seg" "$out/t8.seg" || echo "NOTE: -t 1 and -t 8 segment tables differ" >&2
"$root/scripts/score-tncnv" "$set_dir" "$out/t8.seg" | tail -n 3 || true

printf '%-34s %10s %10s %10s\n' run "wall s" "CPU s" "peak MB"
for r in t1 t8 mpileup finish; do
  printf '%-34s %10s %10s %10s\n' "$r" "$(fmt 2 "$(med $r WALL)")" "$(fmt 2 "$(med $r CPU)")" "$(fmt 0 "$(med $r MEM)")"
done
# Counting alone: a whole run less its finish (the same finish runs on the
# sites that the run collected).
minus() { if [[ $1 == n/a || $2 == n/a ]]; then echo n/a; else echo "$1 - $2" | bc -l; fi; }
count8=$(minus "$(med t8 WALL)" "$(med finish WALL)")
count1=$(minus "$(med t1 WALL)" "$(med finish WALL)")
printf '%-34s %10s\n' "counting -t 1 (run - finish)" "$(fmt 2 "$count1")" "counting -t 8 (run - finish)" "$(fmt 2 "$count8")"
goal "mpileup wall / TNcnv -t 8 counting wall" "$(quot "$(med mpileup WALL)" "$count8")" ">=" 4
goal "mpileup wall / TNcnv -t 8 whole run wall" "$(quot "$(med mpileup WALL)" "$(med t8 WALL)")" ">=" 1
goal "finish alone, wall s" "$(med finish WALL)" "<" 60
goal "finish alone, peak MB" "$(med finish MEM)" "<" 1024
