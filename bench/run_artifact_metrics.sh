#!/bin/bash
# SequenceArtifactMetricsAlgo at 8 threads beside picard
# CollectSequencingArtifactMetrics, at context sizes 1 and 5, on the reads
# of bench/run_metrics.sh (2x150 pairs at about 30x over a synthetic 20 Mb
# reference; made once by that script and shared with it), and on the half
# subset at context size 5 to show whether memory stays flat as the input
# grows.  Wall time, CPU time (user + system) and peak memory from
# /usr/bin/time -v, medians of the repetitions (picard once: it takes
# minutes), then the ratios and the goals.  At context size 5 each detail
# table has 12.6 million rows, for which picard needs a heap far above its
# default (it runs out of it even on the test fixtures): picard gets
# VQ_BENCH_PICARD_HEAP (default 16g) and VQ_BENCH_PICARD_TIMEOUT seconds
# (default 3600); a failed or timed-out run shows n/a.
#   bench/run_artifact_metrics.sh [build-dir] [reps]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
reps=${2:-${VQ_BENCH_REPS:-3}}
timeout=${VQ_BENCH_PICARD_TIMEOUT:-3600}
heap=${VQ_BENCH_PICARD_HEAP:-16g}
# The reads of bench/run_metrics.sh, made there once and kept.
cache=$(VQ_METRICS_BENCH_SET_ONLY=1 "$root/bench/run_metrics.sh" "$build" | tail -n 1)
bench_build_driver
ref=$cache/ref.fa

work=$(mktemp -d /tmp/vq_artifact_bench.XXXXXX)
out=$work
trap 'rm -rf "$work"' EXIT

ours() {  # context-size in.bam
  echo "$driver -r $ref -i $2 -t 8 --algo SequenceArtifactMetricsAlgo --context_size $1 $work/ours_k$1"
}
picard() {  # context-size in.bam
  echo "timeout $timeout PicardCommandLine -Xmx$heap CollectSequencingArtifactMetrics I=$2 O=$work/picard_k$1 R=$ref" \
    "CONTEXT_SIZE=$1 QUIET=true VERBOSITY=ERROR VALIDATION_STRINGENCY=SILENT"
}

pairs_in() { samtools view -c -f 0x40 -F 0x900 "$1"; }
echo "input: $(pairs_in "$cache/big.bam") pairs (2x150) and a subset of $(pairs_in "$cache/half.bam")," \
  "$(awk '{ s += $2 } END { print s / 1e6 }' "$ref.fai") Mb reference; $(nproc) cores; $reps runs (picard 1)"

runs=(ours1 ours5 ours5_half picard1 picard5)
measure_init "${runs[@]}"
for _ in $(seq "$reps"); do
  measure ours1 bash -c "$(ours 1 "$cache/big.bam")"
  measure ours5 bash -c "$(ours 5 "$cache/big.bam")"
  measure ours5_half bash -c "$(ours 5 "$cache/half.bam")"
  rm -f "$work"/ours_k*
done
measure picard1 bash -c "$(picard 1 "$cache/big.bam")"
measure picard5 bash -c "$(picard 5 "$cache/big.bam")"

printf '%-50s %8s %8s %8s\n' "medians" "wall s" "CPU s" "peak MB"
row() { printf '%-50s %8s %8s %8s\n' "$1" "$(fmt 2 "$(med "$2" WALL)")" "$(fmt 2 "$(med "$2" CPU)")" "$(fmt 0 "$(med "$2" MEM)")"; }
row "driver -t 8, context size 1" ours1
row "driver -t 8, context size 5" ours5
row "driver -t 8, context size 5, half the pairs" ours5_half
row "picard, context size 1" picard1
row "picard, context size 5" picard5

echo "ratios (wall, CPU, memory) of picard to the driver at 8 threads:"
for k in 1 5; do
  printf '  %-48s %8s %8s %8s\n' "context size $k" "$(fmt 2 "$(quot "$(med picard$k WALL)" "$(med ours$k WALL)")")" \
    "$(fmt 2 "$(quot "$(med picard$k CPU)" "$(med ours$k CPU)")")" \
    "$(fmt 2 "$(quot "$(med picard$k MEM)" "$(med ours$k MEM)")")"
done
goal "picard wall / driver wall, context size 1" "$(quot "$(med picard1 WALL)" "$(med ours1 WALL)")" ">=" 10
goal "picard wall / driver wall, context size 5" "$(quot "$(med picard5 WALL)" "$(med ours5 WALL)")" ">=" 10
goal "driver peak memory at context size 5, all pairs / half" "$(quot "$(med ours5 MEM)" "$(med ours5_half MEM)")" "<=" 1.25
