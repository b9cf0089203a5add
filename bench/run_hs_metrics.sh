#!/bin/bash
# HsMetricAlgo at 8 threads beside picard CollectHsMetrics on the read set of
# bench/run_metrics.sh (2x150 pairs at about 30x over a 20 Mb synthetic
# reference, and about half of them to show whether memory stays flat as
# the input grows), with a capture-like design made from a fixed seed:
# exon-like targets of 80-400 bases 0.5-4 kb apart, baits 50 bases wider on
# each side.  Wall time, CPU time (user + system) and peak memory from
# /usr/bin/time -v, medians of the repetitions, then the ratios and goals.
# The read set is made by bench/run_metrics.sh when it is not there yet.
#   bench/run_hs_metrics.sh [build-dir] [reps]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
reps=${2:-${VQ_BENCH_REPS:-3}}
bench_build_driver

# The reads of bench/run_metrics.sh, made there once and kept.
cache=$(VQ_METRICS_BENCH_SET_ONLY=1 "$root/bench/run_metrics.sh" "$build" | tail -n 1)
ref=$cache/ref.fa

work=$(mktemp -d /tmp/vq_hs_bench.XXXXXX)
out=$work
trap 'rm -rf "$work"' EXIT

# The design: the same intervals for the same reference.
python3 - "$ref.fai" "$work" <<'PY'
import random, sys
fai, work = sys.argv[1], sys.argv[2]
rng = random.Random(20270412)
with open(fai) as f, open(work + "/targets.bed", "w") as t, open(work + "/baits.bed", "w") as b:
    for line in f:
        name, length = line.split("\t")[0], int(line.split("\t")[1])
        pos = rng.randint(500, 4000)
        while True:
            size = rng.randint(80, 400)
            if pos + size + 50 >= length:
                break
            t.write("%s\t%d\t%d\n" % (name, pos, pos + size))
            b.write("%s\t%d\t%d\n" % (name, pos - 50, pos + size + 50))
            pos += size + rng.randint(500, 4000)
PY
for x in targets baits; do
  PicardCommandLine BedToIntervalList I="$work/$x.bed" O="$work/$x.interval_list" SD="$cache/ref.dict" \
    QUIET=true VERBOSITY=ERROR >/dev/null 2>&1
done

ours() {  # threads in.bam
  echo "$driver -r $ref -i $2 -t $1 --algo HsMetricAlgo --targets_list $work/targets.interval_list" \
    "--baits_list $work/baits.interval_list $work/ours.txt"
}
picard() {  # in.bam
  echo "PicardCommandLine CollectHsMetrics I=$1 O=$work/picard.txt R=$ref TI=$work/targets.interval_list" \
    "BI=$work/baits.interval_list QUIET=true VERBOSITY=ERROR VALIDATION_STRINGENCY=SILENT"
}

pairs_in() { samtools view -c -f 0x40 -F 0x900 "$1"; }
echo "input: $(pairs_in "$cache/big.bam") pairs (2x150) and a subset of $(pairs_in "$cache/half.bam");" \
  "$(wc -l <"$work/targets.bed") targets, $(awk '{ s += $3 - $2 } END { print s / 1e6 }' "$work/targets.bed") Mb;" \
  "$(nproc) cores; $reps runs each"

runs=(ours8 ours8_half picard picard_half)
measure_init "${runs[@]}"
for _ in $(seq "$reps"); do
  measure ours8 bash -c "$(ours 8 "$cache/big.bam")"
  measure ours8_half bash -c "$(ours 8 "$cache/half.bam")"
  measure picard bash -c "$(picard "$cache/big.bam")"
  measure picard_half bash -c "$(picard "$cache/half.bam")"
done
# The tables of the last runs, as a check that both measured the same thing.
agreement=$(python3 "$root/scripts/compare-metrics" --kind hs --ignore PCT_EXC_OVERLAP "$work/ours.txt" \
  "$work/picard.txt" | tail -n 1 || true)

printf '%-50s %8s %8s %8s\n' "medians" "wall s" "CPU s" "peak MB"
row() { printf '%-50s %8s %8s %8s\n' "$1" "$(fmt 2 "$(med "$2" WALL)")" "$(fmt 2 "$(med "$2" CPU)")" "$(fmt 0 "$(med "$2" MEM)")"; }
row "driver HsMetricAlgo, -t 8" ours8
row "driver HsMetricAlgo, -t 8, half the pairs" ours8_half
row "picard CollectHsMetrics" picard
row "picard CollectHsMetrics, half the pairs" picard_half
echo "tables of the half set (overlap aside): $agreement"
echo "ratios (wall, CPU, memory) of picard to the driver at 8 threads:"
printf '  %-48s %8s %8s %8s\n' "all pairs" "$(fmt 2 "$(quot "$(med picard WALL)" "$(med ours8 WALL)")")" \
  "$(fmt 2 "$(quot "$(med picard CPU)" "$(med ours8 CPU)")")" "$(fmt 2 "$(quot "$(med picard MEM)" "$(med ours8 MEM)")")"
goal "picard wall / driver wall at 8 threads" "$(quot "$(med picard WALL)" "$(med ours8 WALL)")" ">=" 10
goal "driver peak memory, all pairs / half the pairs" "$(quot "$(med ours8 MEM)" "$(med ours8_half MEM)")" "<=" 1.25
