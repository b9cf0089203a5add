#!/bin/bash
# BAM decoding rate (records/s, one thread) of our reader beside
# `samtools view -c` on the same file.  Prints medians of 5 runs.
#   bench/run_bam.sh [build-dir]    (configured with -DVQ_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
reps=5
[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DVQ_BENCH=ON -DVQ_TESTS=OFF >/dev/null
ninja -C "$build" bam_decode_bench >/dev/null

work=$(mktemp -d /tmp/vq_bam_run.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Decoding input: the reads of a real BAM, the whole file 60 times over
# (compresses like real data).  Fetch input: each read 60 times in a row,
# which stays sorted and can be indexed.
src=$root/../shared/realdata/freebayes-tiny/NA12878.chr22.tiny.bam
samtools view -H "$src" > "$work/in.sam"
cp "$work/in.sam" "$work/sorted.sam"
for _ in $(seq 60); do samtools view "$src"; done >> "$work/in.sam"
samtools view "$src" | awk '{ for (k = 0; k < 60; ++k) print }' >> "$work/sorted.sam"
samtools view -b -o "$work/in.bam" "$work/in.sam"
samtools view -b -o "$work/sorted.bam" "$work/sorted.sam"
samtools index "$work/sorted.bam"
n=$(samtools view -c "$work/in.bam")
echo "input: $n records, $(stat -c %s "$work/in.bam") bytes"

times=()
for _ in $(seq $reps); do
  t0=$(date +%s.%N); samtools view -c -@0 "$work/in.bam" >/dev/null; t1=$(date +%s.%N)
  times+=("$(echo "$t1 - $t0" | bc -l)")
done
printf '%s\n' "${times[@]}" | sort -g | awk -v k=$reps -v n="$n" \
  'NR == int((k + 1) / 2) { printf "samtools view -c (1 thread)   %10.0f records/s  (median %.3f s)\n", n / $1, $1 }'

echo "ours (medians of $reps repetitions):"
BAM_BENCH_INPUT="$work/in.bam" BAM_BENCH_SORTED="$work/sorted.bam" "$build/bench/bam_decode_bench" \
  --benchmark_repetitions=$reps --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '/_median/ { print }'
