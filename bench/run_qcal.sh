#!/bin/bash
# Recalibration speed: QualCal reads/s at -t 1 and at the machine's core
# count on about a million read pairs, and the cost of -q (QualCalFilter)
# on a ReadWriter copy against a plain copy.  Prints the median wall time of
# $VQ_BENCH_REPS runs (default 3), reads/s, the speed-up over -t 1 and its
# share of linear, and the -q overhead.
#   bench/run_qcal.sh [build-dir]
# The input (simulated 2x100 reads at ~800x over variant/test/data/ref/ref.fa,
# aligned with bwa mem, about 2.1 million records) is made once and kept in
# $VQ_BENCH_DIR (default /tmp/vq_bench_qcal); delete it to make a new one.
# Other work on the machine distorts the scaling figure: run it idle.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench-qcal}
work=${VQ_BENCH_DIR:-/tmp/vq_bench_qcal}
reps=${VQ_BENCH_REPS:-3}
cores=$(nproc)

bench_build_driver
sites=$root/variant/test/data/ref/truth.vcf.gz

simulate_aligned_bam "$work" 800 4343 "$cores"
ref=$work/ref.fa
bam=$work/big.bam
n=$(samtools idxstats "$bam" | awk '{ s += $3 + $4 } END { print s }')
echo "input: $n records ($((n / 2)) pairs), $(stat -c %s "$bam") bytes; $cores cores"

row() {  # name threads seconds
  awk -v name="$1" -v t="$2" -v s="$3" -v n="$n" \
    'BEGIN { printf "%-40s %3d %9.3f %12.0f %12.0f\n", name, t, s, n / s, n / s / t }'
}

table=$work/recal.table
printf '%-40s %3s %9s %12s %12s\n' run t "wall s" "reads/s" "reads/s/t"
# 20 kb shards: the genome is 267 kb, so the default shards would leave at
# most three walkers with work, unlike a real genome.
q1=$(median_time "$driver" -r "$ref" -i "$bam" -t 1 --traverse_param 20000 --algo QualCal -k "$sites" "$table")
row "QualCal" 1 "$q1"
qn=$(median_time "$driver" -r "$ref" -i "$bam" -t "$cores" --traverse_param 20000 --algo QualCal -k "$sites" "$table")
row "QualCal" "$cores" "$qn"
awk -v a="$q1" -v b="$qn" -v t="$cores" \
  'BEGIN { printf "QualCal speed-up at -t %d: %.2fx, %.0f%% of linear\n", t, a / b, 100 * a / b / t }'

# The filter runs where reads load, in the walkers: with this genome's three
# contigs only three walkers load reads, so the copy at the core count is
# bounded by them; the -t 1 rows give the filter's own cost.  Plain and -q
# copies run in turn, so that drifting load on the machine falls on both.
copy=$work/copy.bam
overhead() {  # label threads [driver options]
  local label=$1 t=$2
  shift 2
  # Parallel copies take a second or two, where the machine's noise weighs
  # most: run them three times as often.
  local reps=$reps
  [ "$t" -gt 1 ] && reps=$((reps * 3))
  median_time_pair "$driver -r $ref -i $bam -t $t $* --algo ReadWriter $copy" \
    "$driver -r $ref -i $bam -t $t $* -q $table --algo ReadWriter $copy"
  row "ReadWriter copy$label" "$t" "$PAIR_A"
  row "ReadWriter copy with -q$label" "$t" "$PAIR_B"
  awk -v a="$PAIR_A" -v b="$PAIR_B" -v ac="$PAIR_A_CPU" -v bc="$PAIR_B_CPU" -v t="$t" -v l="$label" \
    'BEGIN { printf "-q overhead on a copy at -t %d%s: wall %+.1f%%, CPU %+.1f%% (%.2f s to %.2f s)\n",
             t, l, 100 * (b / a - 1), 100 * (bc / ac - 1), ac, bc }'
}
overhead "" 1
overhead "" "$cores"
# With 20 kb shards every thread loads reads, as on a real genome.
overhead ", 20 kb shards" "$cores" --traverse_param 20000
samtools quickcheck "$copy" && echo "copy passes samtools quickcheck"
