#!/bin/bash
# BGZF throughput of our block codecs (zlib and libdeflate, one thread)
# beside bgzip on the same uncompressed file.  Prints medians of 5 runs.
#   bench/run_bgzf.sh [build-dir]    (configured with -DVQ_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
reps=5
[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DVQ_BENCH=ON -DVQ_TESTS=OFF >/dev/null
ninja -C "$build" bgzf_bench >/dev/null

work=$(mktemp -d /tmp/vq_bgzf_run.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Input: the uncompressed records of a real BAM file, repeated to 32 MiB.
bam=$root/../shared/realdata/freebayes-tiny/NA12878.chr22.tiny.bam
bgzip -dc "$bam" > "$work/one"
while [ "$(stat -c %s "$work/input" 2>/dev/null || echo 0)" -lt $((32 << 20)) ]; do
  cat "$work/one" >> "$work/input"
done
size=$(stat -c %s "$work/input")

median_rate() {  # command...: median MB/s of the uncompressed size over $reps runs
  local times=()
  for _ in $(seq $reps); do
    local t0 t1
    t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk -v n=$reps -v s="$size" \
    'NR == int((n + 1) / 2) { printf "%8.1f MB/s  (median %.3f s)\n", s / $1 / 1e6, $1 }'
}

echo "input: $size bytes (uncompressed BAM records)"
bgzip -c -@1 "$work/input" > "$work/input.gz"
echo "bgzip compressed size $(stat -c %s "$work/input.gz") bytes"
printf 'bgzip -c  (1 thread, default level)  '; median_rate bgzip -c -@1 "$work/input"
printf 'bgzip -dc (1 thread)                 '; median_rate bgzip -dc -@1 "$work/input.gz"

echo
echo "ours, per thread (medians of $reps repetitions):"
BGZF_BENCH_INPUT="$work/input" "$build/bench/bgzf_bench" \
  --benchmark_repetitions=$reps --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '/_median/ { print }'
