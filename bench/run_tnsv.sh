#!/bin/bash
# TNsv, the structural-variant evidence collector, on the simulated
# tumour/normal sets of scripts/simulate-sv (30x per sample, 2x150): the
# 2 Mb set (real chr20 stretch and random sequence) and a 20 Mb one made the
# same way.  Beside it, on the same BAMs: `delly call` (Debian; the peer
# that reads the same evidence, discordant pairs and split reads) and the
# program's own traversal floor `_CountReads` (test build).  Prints the
# medians of $VQ_BENCH_REPS runs (default 3): wall s, CPU s and peak
# resident MB, then the goals: TNsv at -t 8 within 1.5x _CountReads' wall
# and a quarter of delly's, and the same peak memory on both sets.
#   bench/run_tnsv.sh [build-dir]
# The sets are made once and kept (scripts/simulate-sv, in $VQ_SV_CACHE).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench-tnsv}
reps=${VQ_BENCH_REPS:-3}
command -v delly >/dev/null || { echo "delly not found (scripts/setup installs it)" >&2; exit 1; }

[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" driver driver_test >/dev/null
driver=$build/driver
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

printf '%-30s %8s %8s %8s\n' "run" "wall s" "CPU s" "peak MB"
row() { printf '%-30s %8s %8s %8s\n' "$1" "$(fmt 2 "$(med "$2" WALL)")" "$(fmt 2 "$(med "$2" CPU)")" \
  "$(fmt 0 "$(med "$2" MEM)")"; }

declare -A mem8 base8
for size in 2000000 20000000; do
  set_dir=$("$root/scripts/simulate-sv" "$size")
  mb=$((size / 1000000))
  ref=$set_dir/ref.fa
  t=$set_dir/tumor.bam
  n=$set_dir/normal.bam
  echo "== ${mb} Mb: $(samtools idxstats "$t" | awk '{ s += $3 } END { print s }') tumour and" \
    "$(samtools idxstats "$n" | awk '{ s += $3 } END { print s }') normal reads; $(nproc) cores"
  tnsv=(--algo TNsv --tumor_sample T --normal_sample N --data_tmp_output "$out/ev.data.vcf.gz"
    --mate_tmp_output "$out/ev.mat.vcf.gz" "$out/ev")
  samples=$out/samples.tsv
  printf 'T\ttumor\nN\tcontrol\n' >"$samples"
  measure_init tnsv1 tnsv8 count8 delly
  for _ in $(seq "$reps"); do
    measure tnsv1 "$driver" -r "$ref" -i "$t" -i "$n" -t 1 "${tnsv[@]}"
    measure tnsv8 "$driver" -r "$ref" -i "$t" -i "$n" -t 8 "${tnsv[@]}"
    measure count8 "$build/driver_test" -r "$ref" -i "$t" -i "$n" -t 8 --algo _CountReads "$out/counts.txt"
    # delly's own parallelism is per sample (OpenMP); it gets the same 8.
    measure delly env OMP_NUM_THREADS=8 delly call -g "$ref" -o "$out/delly.bcf" "$t" "$n"
  done
  row "TNsv -t 1" tnsv1
  row "TNsv -t 8" tnsv8
  row "_CountReads -t 8" count8
  row "delly call" delly
  echo "TNsv data lines: $(gzip -dc "$out/ev.data.vcf.gz" | grep -vc '^#'), mate lines:" \
    "$(gzip -dc "$out/ev.mat.vcf.gz" | grep -vc '^#')"
  goal "${mb} Mb: TNsv -t 8 wall / _CountReads -t 8 wall" "$(quot "$(med tnsv8 WALL)" "$(med count8 WALL)")" "<=" 1.5
  goal "${mb} Mb: TNsv -t 8 wall / delly wall" "$(quot "$(med tnsv8 WALL)" "$(med delly WALL)")" "<=" 0.25
  mem8[$mb]=$(med tnsv8 MEM)
  base8[$mb]=$(med count8 MEM)
done
goal "peak MB at -t 8, 20 Mb / 2 Mb" "$(quot "${mem8[20]}" "${mem8[2]}")" "<=" 1.2
# More walkers have work at once on the larger genome (the small one is
# three shards); what TNsv holds beyond the traversal itself must not grow.
if [[ ${mem8[20]} != n/a && ${base8[20]} != n/a && ${mem8[2]} != n/a && ${base8[2]} != n/a ]]; then
  growth=$(echo "(${mem8[20]} - ${base8[20]}) - (${mem8[2]} - ${base8[2]})" | bc -l)
else
  growth=n/a
fi
goal "TNsv's MB beyond _CountReads', 20 Mb minus 2 Mb" "$growth" "<=" 4
