#!/bin/bash
# Local assembly speed: the test-only asmregion program (read-threading
# assembler, k-mer sizes 10,25, prune factor 2, dangling-branch recovery, 128
# paths) over 1,000 windows of a simulated diploid genome at 30x and 100x,
# with velvet (velveth + velvetg, k 31) on each window's reads as an external
# timing.
#   bench/run_assembly.sh [build-dir]
# Per depth:
#  1. per-window assembly time at -t 1 (median, p99, maximum, in ms; the
#     time inside the program, reads already in memory);
#  2. wall seconds of the whole run at -t 1 and -t 8 (medians of
#     $VQ_BENCH_REPS runs taken in turn, default 5) and their ratio;
#  3. peak resident MB of the -t 1 run above the idle program (an empty BED);
#  4. velvet per window (median, p99 ms, process start-up included) and the
#     share of windows assembled at least 5x faster than velvet;
#  5. the five slowest windows with their labels.
# Goals: median <= 2 ms at 30x and <= 5 ms at 100x, p99 <= 25 ms, -t 8 >= 6x
# -t 1, peak RSS <= 64 MB above idle, every window >= 5x faster than velvet.
# Each depth's figures end with the cores the machine gave at that moment
# (free_cores): on a shared host eight copies of a plain loop may get fewer
# than eight cores' worth, and the -t 8 ratio is read against that.
# The input is made once and kept in $VQ_BENCH_DIR (default
# /tmp/vq_bench_assembly): 1,000 windows of 600 bases with one to four planted
# events (SNVs, 1-30 base indels, repeat unit and homopolymer changes) between
# 400-base spacers (scripts/make_fixtures.py assembly-windows --random), 2x150
# read pairs (art_illumina, HS25) from both haplotypes, aligned with bwa mem.
# The benchmark regions are the middle 300 bases of each window, assembled
# with a 100-base extension.  Run it on an idle machine with 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench-assembly}
work=${VQ_BENCH_DIR:-/tmp/vq_bench_assembly}
reps=${VQ_BENCH_REPS:-5}

[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" asmregion >/dev/null
asmregion=$build/variant/test/algo/assembler/asmregion

if [ ! -s "$work/reads100.bam.bai" ]; then
  echo "making $work (once)" >&2
  mkdir -p "$work"
  (
    cd "$work"
    /usr/bin/python3 "$root/scripts/make_fixtures.py" assembly-windows --seed 7007 --random 1000 --contig bench \
      --fasta ref.fa --vcf truth.vcf --bed windows.bed --hap-prefix hap
    samtools faidx ref.fa
    bwa index ref.fa 2>/dev/null
    awk 'BEGIN { OFS = "\t" } { print $1, $2 + 150, $3 - 150, $4 }' windows.bed > regions.bed
    for depth in 30 100; do
      for h in 1 2; do
        art_illumina -ss HS25 -p -l 150 -m 350 -s 30 -na -q -i hap$h.fa -f $((depth / 2)) \
          -rs $((depth + h)) -o art.d$depth.h$h. >/dev/null 2>&1
      done
      cat art.d$depth.h1.1.fq art.d$depth.h2.1.fq > r1.fq
      cat art.d$depth.h1.2.fq art.d$depth.h2.2.fq > r2.fq
      bwa mem -t 8 -R '@RG\tID:bench\tSM:bench' ref.fa r1.fq r2.fq 2>/dev/null |
        samtools sort --no-PG -@ 4 -o reads$depth.bam -
      samtools index reads$depth.bam
      rm -f r1.fq r2.fq art.d$depth.*
    done
  )
fi

: > "$work/empty.bed"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
timed_run "$tmp" "$asmregion" "$work/reads30.bam" "$work/ref.fa" "$work/empty.bed"
idle=$RUN_MEM

# stats FILE: median, p99 and maximum of the numbers in FILE (microseconds),
# printed in ms on one line (ended, so that read succeeds under set -e).
stats() {
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    p = int(NR * 0.99 + 0.999); if (p < 1) p = 1; if (p > NR) p = NR
    printf "%.3f %.3f %.3f\n", v[int((NR + 1) / 2)] / 1000, v[p] / 1000, v[NR] / 1000 }'
}

for depth in 30 100; do
  bam=$work/reads$depth.bam
  args=(-e 100 "$bam" "$work/ref.fa" "$work/regions.bed")
  "$asmregion" --times "$tmp/t1.txt" "${args[@]}" >/dev/null
  timed_run "$tmp" "$asmregion" "${args[@]}"
  mem1=$RUN_MEM
  # A whole run takes 0.3-3 s: walls from the shell's nanosecond clock (the
  # time program's 10 ms steps move a 0.3 s run by 3%), -t 1 and -t 8 in
  # turn, medians of $reps.
  w1=() w8=()
  for _ in $(seq "$reps"); do
    t0=$(date +%s%N); "$asmregion" "${args[@]}" >/dev/null; t1=$(date +%s%N)
    "$asmregion" -t 8 "${args[@]}" >/dev/null; t2=$(date +%s%N)
    w1+=("$(echo "($t1 - $t0) / 10^9" | bc -l)") w8+=("$(echo "($t2 - $t1) / 10^9" | bc -l)")
  done
  wall1=$(printf '%.3f' "$(median "${w1[@]}")") wall8=$(printf '%.3f' "$(median "${w8[@]}")")
  read -r med p99 max < <(stats "$tmp/t1.txt")

  # velvet on the same reads, cut to each assembled window by samtools.
  : > "$tmp/velvet.txt"
  while read -r contig start end _; do
    region="$contig:$((start - 100 + 1))-$((end + 100))"
    samtools view -b -o "$tmp/w.bam" "$bam" "$region"
    samtools fasta "$tmp/w.bam" > "$tmp/w.fa" 2>/dev/null
    t0=$(date +%s%N)
    velveth "$tmp/vel" 31 -short -fasta "$tmp/w.fa" >/dev/null 2>&1
    velvetg "$tmp/vel" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000)) >> "$tmp/velvet.txt"
  done < "$work/regions.bed"
  read -r vmed vp99 vmax < <(stats "$tmp/velvet.txt")
  faster=$(paste "$tmp/t1.txt" "$tmp/velvet.txt" | awk '$1 * 5 <= $2 { n++ } END { printf "%.1f", 100 * n / NR }')

  echo "== ${depth}x, $(wc -l < "$work/regions.bed") windows"
  free_cores
  printf 'per window at -t 1 (ms):   median %s  p99 %s  max %s\n' "$med" "$p99" "$max"
  printf 'whole run (s):             -t 1 %s  -t 8 %s  ratio %.2f\n' "$wall1" "$wall8" \
    "$(echo "$wall1 / $wall8" | bc -l)"
  printf 'peak RSS (MB):             %.1f, idle %.1f, above idle %.1f\n' "$mem1" "$idle" \
    "$(echo "$mem1 - $idle" | bc -l)"
  printf 'velvet per window (ms):    median %s  p99 %s  max %s\n' "$vmed" "$vp99" "$vmax"
  printf 'windows >= 5x faster than velvet: %s%%\n' "$faster"
  echo "slowest windows (ms, region, label):"
  # awk stops printing rather than head closing the pipe: sort would die of
  # SIGPIPE and end the script under pipefail.
  paste "$tmp/t1.txt" "$work/regions.bed" | sort -k1,1gr |
    awk 'NR <= 5 { printf "  %.3f  %s:%d-%d  %s\n", $1 / 1000, $2, $3 + 1, $4, $5 }'
done
