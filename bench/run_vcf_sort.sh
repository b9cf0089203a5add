#!/bin/bash
# External sort of shuffled VCF lines beside `bcftools sort -m 2G` (wall
# time, peak memory, peak temporary bytes; medians of REPS runs), and
# VCFCache window walks over a 1-million-record file beside one
# `bcftools view -H -r` call per window.
#   bench/run_vcf_sort.sh [build-dir] [lines]   (default 10000000 lines)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
lines=${2:-10000000}
reps=${REPS:-3}
[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DVQ_BENCH=ON -DVQ_TESTS=OFF >/dev/null
ninja -C "$build" vcf_sort_bench >/dev/null
bench=$build/bench/vcf_sort_bench

work=$(mktemp -d /tmp/vq_sort_run.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Input: shuffled records over 24 contigs of 50 Mb.
{
  echo '##fileformat=VCFv4.2'
  echo '##FILTER=<ID=PASS,Description="All filters passed">'
  echo '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">'
  echo '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'
  echo '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">'
  for c in $(seq 1 24); do echo "##contig=<ID=chr$c,length=50000000>"; done
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n'
  awk -v n="$lines" 'BEGIN { srand(7); split("A C G T", b, " ");
    for (i = 0; i < n; ++i)
      printf "chr%d\t%d\t.\t%s\t%s\t%d\tPASS\tDP=%d\tGT:DP\t0/1:%d\n", 1 + int(rand() * 24),
        1 + int(rand() * 50000000), b[1 + int(rand() * 4)], b[1 + int(rand() * 4)], int(rand() * 99),
        int(rand() * 99), int(rand() * 60) }'
} > "$work/in.vcf"
echo "input: $lines lines, $(stat -c %s "$work/in.vcf") bytes"

# Runs a command while sampling the size of a directory; prints
# "seconds peak_rss_kb peak_dir_bytes".
measure() {
  local dir=$1; shift
  local peak=0 size
  ( while :; do du -sb "$dir" 2>/dev/null | cut -f1; sleep 0.2; done ) > "$work/du.log" &
  local sampler=$!
  /usr/bin/time -f '%e %M' -o "$work/time.log" "$@" >/dev/null 2>"$work/err.log"
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
  peak=$(sort -n "$work/du.log" | tail -1)
  echo "$(cat "$work/time.log") ${peak:-0}"
}
median() { sort -g | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }

run_bcftools() { rm -rf "$work/bt"; mkdir -p "$work/bt"; measure "$work/bt" bcftools sort -m 2G -T "$work/bt/x" -o "$work/bt.vcf" "$work/in.vcf"; }
run_ours() {
  rm -rf "$work/ours"; mkdir -p "$work/ours"
  measure "$work/ours" env VQ_SORT_INPUT="$work/in.vcf" VQ_SORT_OUTPUT="$work/ours.vcf" VQ_SORT_TMP="$work/ours" \
    VQ_SORT_THREADS="${THREADS:-4}" "$bench" --benchmark_filter=BM_SortVcf
}
: > "$work/bt.res"; : > "$work/ours.res"
for _ in $(seq $reps); do run_bcftools >> "$work/bt.res"; run_ours >> "$work/ours.res"; done
for who in bt ours; do
  t=$(cut -d' ' -f1 "$work/$who.res" | median); m=$(cut -d' ' -f2 "$work/$who.res" | median)
  d=$(cut -d' ' -f3 "$work/$who.res" | median)
  printf '%-28s wall %7.2f s  peak RSS %6d MB  peak temp %7d MB\n' \
    "$([ $who = bt ] && echo 'bcftools sort -m 2G' || echo "ours (${THREADS:-4} pool workers)")" "$t" $((m / 1024)) $((d / 1048576))
done
# Same records in the same order (ties by whole line in a C-locale sort).
a=$(grep -v '^#' "$work/ours.vcf" | md5sum)
b=$(grep -v '^#' "$work/bt.vcf" | LC_ALL=C sort -t "$(printf '\t')" -k1,1V -k2,2n | md5sum)
[ "$a" = "$b" ] && echo "outputs: same records in the same order" || echo "outputs: DIFFER"

# Cache walk: the first million sorted records, 2000 sorted random windows.
# (awk stops reading by itself: a `head` would end the pipeline with SIGPIPE.)
awk '/^#/ { print; next } ++n > 1000000 { exit } { print }' "$work/bt.vcf" | bgzip -c > "$work/m.vcf.gz"
tabix -p vcf "$work/m.vcf.gz"
awk '/^#/ { next } ++n > 1000000 { exit } { last[$1] = $2 } END { for (c in last) print c, last[c] }' \
  "$work/bt.vcf" > "$work/extent"
awk 'BEGIN { srand(3) } { c[NR] = $1; e[NR] = $2 } END {
  for (i = 0; i < 2000; ++i) { k = 1 + int(rand() * NR); s = int(rand() * e[k]); print c[k], s, s + 1 + int(rand() * 20000) } }' \
  "$work/extent" | sort -k1,1V -k2,2n > "$work/windows"
nwin=$(wc -l < "$work/windows")
t0=$(date +%s.%N)
head -200 "$work/windows" | while read -r c s e; do bcftools view -H -r "$c:$((s + 1))-$e" "$work/m.vcf.gz" >/dev/null; done
t1=$(date +%s.%N)
per=$(echo "($t1 - $t0) / 200" | bc -l)
printf 'bcftools view -H -r, one call per window: %.2f ms per window, %.0f ms for %d windows\n' \
  "$(echo "$per * 1000" | bc -l)" "$(echo "$per * 1000 * $nwin" | bc -l)" "$nwin"
VQ_CACHE_INPUT="$work/m.vcf.gz" VQ_CACHE_WINDOWS="$work/windows" "$bench" --benchmark_filter=BM_CacheWalk \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null | awk '/_median/ { print "ours: " $0 }'
