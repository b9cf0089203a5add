#!/bin/bash
# Whole-run traversal speed: the test build of the driver walks a BAM of about
# a million reads through the counting algorithm _CountReads at 1, 4 and 8
# threads, beside `samtools view -c -@N` and `samtools flagstat -@N` on the
# same file.  Prints the median wall time of 5 runs, reads/s and reads/s per
# thread, our time over samtools view's, and our peak resident memory.
#   bench/run_traversal.sh [build-dir]
# The input (simulated 2x100 reads at ~400x over variant/test/data/ref/ref.fa,
# aligned with bwa mem) is made once and kept in $VQ_BENCH_DIR
# (default /tmp/vq_bench_traversal); delete it to make a new one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench-traversal}
work=${VQ_BENCH_DIR:-/tmp/vq_bench_traversal}
reps=5
threads=(1 4 8)

[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" driver_test >/dev/null
driver=$build/driver_test

simulate_aligned_bam "$work" 400 4242 8
ref=$work/ref.fa
bam=$work/big.bam
n=$(samtools idxstats "$bam" | awk '{ s += $3 + $4 } END { print s }')
echo "input: $n records, $(stat -c %s "$bam") bytes"

row() {  # name threads seconds
  awk -v name="$1" -v t="$2" -v s="$3" -v n="$n" \
    'BEGIN { printf "%-26s %3d %9.3f %12.0f %12.0f\n", name, t, s, n / s, n / s / t }'
}

# The genome is only 267 kb: with the default shard size each contig is one
# shard, so at most three walkers have work.  The second driver row cuts
# 20 kb shards (14 of them), as a real genome's default shards would be many.
out=$work/counts.txt
printf '%-26s %3s %9s %12s %12s\n' tool t "wall s" "reads/s" "reads/s/t"
declare -A ours small view
for t in "${threads[@]}"; do
  ours[$t]=$(median_time "$driver" -r "$ref" -i "$bam" -t "$t" --algo _CountReads "$out")
  small[$t]=$(median_time "$driver" -r "$ref" -i "$bam" -t "$t" --traverse_param 20000 --algo _CountReads "$out")
  view[$t]=$(median_time samtools view -c -@"$t" "$bam")
  flag=$(median_time samtools flagstat -@"$t" "$bam")
  row "driver _CountReads" "$t" "${ours[$t]}"
  row "driver, 20 kb shards" "$t" "${small[$t]}"
  row "samtools view -c" "$t" "${view[$t]}"
  row "samtools flagstat" "$t" "$flag"
done
for t in "${threads[@]}"; do
  awk -v t="$t" -v a="${ours[$t]}" -v s="${small[$t]}" -v b="${view[$t]}" \
    'BEGIN { printf "driver / samtools view -c at -t %d: %.2fx (20 kb shards %.2fx)\n", t, a / b, s / b }'
done

# The counts are those of samtools idxstats, and memory stays bounded.
expected=$(samtools idxstats "$bam" | awk '$1 == "*" { u += $4; next } $3 + $4 { print $1, $3 + $4 } END { if (u) print "NO_COOR", u }' | sort)
got=$(awk '$2 != 0 { print $1, $2 }' "$out" | sort)
[ "$expected" = "$got" ] && echo "counts match samtools idxstats" || { echo "COUNTS DIFFER"; exit 1; }
/usr/bin/time -f %M -o "$work/rss.txt" "$driver" -r "$ref" -i "$bam" -t 8 --algo _CountReads "$out" >/dev/null 2>&1
echo "peak RSS at -t 8: $(tail -1 "$work/rss.txt") KB"
