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

[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" driver >/dev/null
driver=$build/driver
sites=$root/variant/test/data/ref/truth.vcf.gz

simulate_aligned_bam "$work" 800 4343 "$cores"
ref=$work/ref.fa
bam=$work/big.bam
n=$(samtools idxstats "$bam" | awk '{ s += $3 + $4 } END { print s }')
echo "input: $n records ($((n / 2)) pairs), $(stat -c %s "$bam") bytes; $cores cores"

row() {  # name threads seconds
  awk -v name="$1" -v t="$2" -v s="$3" -v n="$n" \
    'BEGIN { printf "%-34s %3d %9.3f %12.0f %12.0f\n", name, t, s, n / s, n / s / t }'
}

table=$work/recal.table
printf '%-34s %3s %9s %12s %12s\n' run t "wall s" "reads/s" "reads/s/t"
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
# bounded by them; the -t 1 rows give the filter's own cost.
copy=$work/copy.bam
for t in 1 "$cores"; do
  plain=$(median_time "$driver" -r "$ref" -i "$bam" -t "$t" --algo ReadWriter "$copy")
  row "ReadWriter copy" "$t" "$plain"
  withq=$(median_time "$driver" -r "$ref" -i "$bam" -t "$t" -q "$table" --algo ReadWriter "$copy")
  row "ReadWriter copy with -q" "$t" "$withq"
  awk -v a="$plain" -v b="$withq" -v t="$t" 'BEGIN { printf "-q overhead on a copy at -t %d: %+.1f%%\n", t, 100 * (b / a - 1) }'
done
# With 20 kb shards every thread loads reads, as on a real genome.
plain=$(median_time "$driver" -r "$ref" -i "$bam" -t "$cores" --traverse_param 20000 --algo ReadWriter "$copy")
row "ReadWriter copy, 20 kb shards" "$cores" "$plain"
withq=$(median_time "$driver" -r "$ref" -i "$bam" -t "$cores" --traverse_param 20000 -q "$table" --algo ReadWriter "$copy")
row "ReadWriter copy with -q, 20 kb" "$cores" "$withq"
awk -v a="$plain" -v b="$withq" -v t="$cores" \
  'BEGIN { printf "-q overhead on a copy at -t %d, 20 kb shards: %+.1f%%\n", t, 100 * (b / a - 1) }'
samtools quickcheck "$copy" && echo "copy passes samtools quickcheck"
