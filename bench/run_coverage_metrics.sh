#!/bin/bash
# CoverageMetrics beside mosdepth and samtools depth, at 1 and 8 threads, on
# the reads of bench/run_metrics.sh (2x150 pairs at about 30x over a 20 Mb
# synthetic reference; its half-size subset shows whether memory stays flat
# as the input grows).
#
# Two modes, each tool doing the same counting (mate overlaps once, as
# mosdepth does: --count_type 1):
# - summaries only: CoverageMetrics --omit_base_output over a capture-like
#   BED (about 10,000 targets of 100-300 bases, drawn from a fixed seed),
#   thresholds 1, 10 and 20, against mosdepth -n --by BED --thresholds;
# - per-locus rows over the whole genome: CoverageMetrics writing its
#   per-locus table against mosdepth's per-base output and samtools depth -a.
# Wall time, CPU time (user + system) and peak memory from /usr/bin/time -v,
# medians of the repetitions, then the ratios and the goals.
#   bench/run_coverage_metrics.sh [build-dir] [reps]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
reps=${2:-${VQ_BENCH_REPS:-3}}
bench_build_driver
mosdepth=$root/scripts/mosdepth

# The set is made once by bench/run_metrics.sh and kept where it keeps it.
set_dir=$(VQ_METRICS_BENCH_SET_ONLY=1 "$root/bench/run_metrics.sh" "$build" | tail -n 1)
[ -s "$set_dir/half.bam.bai" ] || { echo "no benchmark set in $set_dir" >&2; exit 1; }
ref=$set_dir/ref.fa

work=$(mktemp -d /tmp/vq_coverage_bench.XXXXXX)
out=$work
trap 'rm -rf "$work"' EXIT

# The capture-like targets: per contig, from a fixed seed, targets of
# 100-300 bases with gaps of 500-3000 between them.
bed=$work/capture.bed
python3 - "$ref.fai" "$bed" <<'PY'
import random, sys
rng = random.Random(20270402)
with open(sys.argv[2], "w") as out:
    for line in open(sys.argv[1]):
        contig, length = line.split()[0], int(line.split()[1])
        p = rng.randint(1000, 5000)
        while p < length - 1000:
            w = rng.randint(100, 300)
            out.write("%s\t%d\t%d\n" % (contig, p, p + w))
            p += w + rng.randint(500, 3000)
PY

summaries() {  # threads bam
  echo "$driver -r $ref -i $2 -t $1 --interval $bed --algo CoverageMetrics --omit_base_output --count_type 1" \
    "--cov_thresh 1 --cov_thresh 10 --cov_thresh 20 $work/cov"
}
rows() {  # threads bam
  echo "$driver -r $ref -i $2 -t $1 --algo CoverageMetrics --count_type 1 $work/rows"
}
mosdepth_by() { echo "$mosdepth -n -t $1 --by $bed --thresholds 1,10,20 $work/mosdepth_by $2"; }
mosdepth_base() { echo "$mosdepth -t $1 $work/mosdepth_base $2"; }
samtools_depth() { echo "samtools depth -a -@ $(($1 - 1)) -o $work/samtools_depth.txt $2"; }

big=$set_dir/big.bam
half=$set_dir/half.bam
echo "input: $(samtools view -c -f 0x40 -F 0x900 "$big") pairs (2x150), $(awk '{ s += $2 } END { print s / 1e6 }' \
  "$ref.fai") Mb reference, $(wc -l <"$bed") targets of $(awk '{ s += $3 - $2 } END { print s / 1e6 }' "$bed") Mb;" \
  "$(nproc) cores; $reps runs"

runs=(sum1 sum8 sum8_half mby1 mby8 row1 row8 row8_half mbase1 mbase8 sd1 sd8)
measure_init "${runs[@]}"
for _ in $(seq "$reps"); do
  for t in 1 8; do
    measure sum$t $(summaries $t "$big")
    measure mby$t $(mosdepth_by $t "$big")
    measure row$t $(rows $t "$big")
    rm -f "$work"/rows*
    measure mbase$t $(mosdepth_base $t "$big")
    rm -f "$work"/mosdepth_base*
    measure sd$t $(samtools_depth $t "$big")
    rm -f "$work"/samtools_depth.txt
  done
  measure sum8_half $(summaries 8 "$half")
  measure row8_half $(rows 8 "$half")
  rm -f "$work"/rows*
done

printf '%-58s %8s %8s %8s\n' "medians" "wall s" "CPU s" "peak MB"
row() { printf '%-58s %8s %8s %8s\n' "$1" "$(fmt 2 "$(med "$2" WALL)")" "$(fmt 2 "$(med "$2" CPU)")" "$(fmt 0 "$(med "$2" MEM)")"; }
for t in 1 8; do
  row "CoverageMetrics --omit_base_output, targets, -t $t" sum$t
  row "mosdepth -n --by --thresholds, -t $t" mby$t
done
row "CoverageMetrics --omit_base_output, half the pairs, -t 8" sum8_half
for t in 1 8; do
  row "CoverageMetrics per-locus rows, whole genome, -t $t" row$t
  row "mosdepth per-base, -t $t" mbase$t
  row "samtools depth -a, $t thread(s)" sd$t
done
row "CoverageMetrics per-locus rows, half the pairs, -t 8" row8_half

echo "ratios (wall, CPU, memory) of CoverageMetrics to the peer at the same threads:"
ratio() {
  printf '  %-56s %8s %8s %8s\n' "$1" "$(fmt 2 "$(quot "$(med "$2" WALL)" "$(med "$3" WALL)")")" \
    "$(fmt 2 "$(quot "$(med "$2" CPU)" "$(med "$3" CPU)")")" "$(fmt 2 "$(quot "$(med "$2" MEM)" "$(med "$3" MEM)")")"
}
for t in 1 8; do
  ratio "summaries / mosdepth --by, -t $t" sum$t mby$t
  ratio "per-locus rows / mosdepth per-base, -t $t" row$t mbase$t
  ratio "per-locus rows / samtools depth -a, -t $t" row$t sd$t
done
for t in 1 8; do
  goal "summaries wall / mosdepth --by wall, -t $t" "$(quot "$(med sum$t WALL)" "$(med mby$t WALL)")" "<=" 1.5
  goal "per-locus wall / mosdepth per-base wall, -t $t" "$(quot "$(med row$t WALL)" "$(med mbase$t WALL)")" "<=" 1.5
done
goal "summaries peak memory, all pairs / half the pairs" "$(quot "$(med sum8 MEM)" "$(med sum8_half MEM)")" "<=" 1.25
goal "per-locus peak memory, all pairs / half the pairs" "$(quot "$(med row8 MEM)" "$(med row8_half MEM)")" "<=" 1.25
