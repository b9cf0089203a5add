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
build=${1:-$root/build-bench-traversal}
work=${VQ_BENCH_DIR:-/tmp/vq_bench_traversal}
reps=5
threads=(1 4 8)

[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" driver_test >/dev/null
driver=$build/driver_test

mkdir -p "$work"
ref=$work/ref.fa
bam=$work/big.bam
if [ ! -s "$bam.bai" ]; then
  echo "making $bam (once)" >&2
  cp "$root/variant/test/data/ref/ref.fa" "$ref"
  samtools faidx "$ref"
  bwa index "$ref" 2>/dev/null
  art_illumina -ss HS20 -p -l 100 -m 300 -s 30 -na -q -f 400 -rs 4242 -i "$ref" -o "$work/art" >/dev/null 2>&1
  bwa mem -t 8 -R '@RG\tID:bench\tSM:bench\tLB:lib\tPL:ILLUMINA' "$ref" "$work/art1.fq" "$work/art2.fq" \
    2>/dev/null | samtools sort -@4 -o "$bam" -
  samtools index "$bam"
  rm -f "$work"/art*.fq "$ref".{amb,ann,bwt,pac,sa}
fi
n=$(samtools idxstats "$bam" | awk '{ s += $3 + $4 } END { print s }')
echo "input: $n records, $(stat -c %s "$bam") bytes"

# median_time command...: median wall seconds of $reps runs.
median_time() {
  local times=() t0 t1
  for _ in $(seq $reps); do
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk -v k=$reps 'NR == int((k + 1) / 2) { print $1 }'
}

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
