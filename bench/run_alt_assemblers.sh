#!/bin/bash
# The three local assemblers side by side on the assembly fixture windows
# (variant/test/data/assembly: 12 windows of 600 bases with planted SNVs,
# indels, repeat and homopolymer changes) at 30x, 100x, 1000x and 10000x,
# through the test-only asmregion program:
#   read-threading (k 10,25, the germline settings), multi-k-mer (germline
#   settings, when asmregion offers it) and feature-graph (fg_ defaults).
#   bench/run_alt_assemblers.sh [build-dir]
# Per depth and assembler:
#  1. per-window assembly time at -t 1 (median and p99 in ms over the windows
#     of $VQ_BENCH_REPS runs, default 3; the time inside the program, reads
#     already in memory);
#  2. peak resident MB of a whole run at -t 8;
#  3. for the feature-graph assembler, read bases assembled per second per
#     thread (the bases of the reads overlapping each window over the summed
#     window times), and the ratio of its summed time to the 1000x one.
# Goals: multi-k-mer per-window median within 2x read-threading at 30x and
# 100x, and at 10000x within 1.5x of its 1000x time; feature-graph >= 20
# million read bases per second per thread, its time linear in depth
# (10000x about 10x the 1000x time); peak RSS <= 256 MB at -t 8 and 10000x.
# The 30x and 100x reads are the committed fixtures; 1000x and 10000x are
# made once by scripts/make-deep-assembly and kept in $VQ_BENCH_DIR (default
# /tmp/vq_bench_alt_assemblers).  Run it on an idle machine with 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench-assembly}
work=${VQ_BENCH_DIR:-/tmp/vq_bench_alt_assemblers}
data=$root/variant/test/data/assembly

[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" asmregion >/dev/null
asmregion=$build/variant/test/algo/assembler/asmregion
reps=${VQ_BENCH_REPS:-3}

if [ ! -s "$work/reads10000.bam.bai" ]; then
  echo "making $work (once)" >&2
  THREADS=8 "$root/scripts/make-deep-assembly" "$work" 1000 10000
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# stats FILE: median and p99 of the numbers in FILE (microseconds) in ms.
stats() {
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    p = int(NR * 0.99 + 0.999); if (p < 1) p = 1; if (p > NR) p = NR
    printf "%.3f %.3f\n", v[int((NR + 1) / 2)] / 1000, v[p] / 1000 }'
}

# The assemblers: name and asmregion options.
names=(threading multikmer feature)
declare -A opts=([threading]="" [multikmer]="--assembler multikmer" [feature]="--assembler feature")
: > "$tmp/empty.bed"
# shellcheck disable=SC2086
"$asmregion" ${opts[multikmer]} "$data/reads30.bam" "$data/asm.fa" "$tmp/empty.bed" >/dev/null 2>&1 ||
  opts[multikmer]=unavailable

feature1000=
printf '%-7s %-10s %12s %12s %14s\n' depth assembler "median ms" "p99 ms" "RSS MB -t 8"
for depth in 30 100 1000 10000; do
  if [ "$depth" -le 100 ]; then bam=$data/reads$depth.bam; else bam=$work/reads$depth.bam; fi
  args=("$bam" "$data/asm.fa" "$data/windows.bed")
  for name in "${names[@]}"; do
    if [ "${opts[$name]}" = unavailable ]; then
      printf '%-7s %-10s %12s %12s %14s\n' "${depth}x" "$name" n/a n/a n/a
      continue
    fi
    # Several runs: one run's windows share its minute of the machine's load.
    : > "$tmp/t.$name.txt"
    : > "$tmp/sums.$name.txt"
    for _ in $(seq "$reps"); do
      # shellcheck disable=SC2086
      "$asmregion" ${opts[$name]} --times "$tmp/t1.txt" "${args[@]}" >/dev/null 2>&1
      cat "$tmp/t1.txt" >> "$tmp/t.$name.txt"
      awk '{ s += $1 } END { print s }' "$tmp/t1.txt" >> "$tmp/sums.$name.txt"
    done
    read -r med p99 < <(stats "$tmp/t.$name.txt")
    # shellcheck disable=SC2086
    if try_timed_run "$tmp" "$asmregion" ${opts[$name]} -t 8 "${args[@]}"; then rss=$(printf '%.1f' "$RUN_MEM");
    else rss=failed; fi
    printf '%-7s %-10s %12s %12s %14s\n' "${depth}x" "$name" "$med" "$p99" "$rss"
  done
  # Read bases over the windows, per window as asmregion cuts them.
  bases=0
  while read -r contig start end _; do
    n=$(samtools view -F 0xF04 "$bam" "$contig:$((start + 1))-$end" | awk '{ n += length($10) } END { print n + 0 }')
    bases=$((bases + n))
  done < "$data/windows.bed"
  # The feature-graph's summed window time: the median of the runs' sums.
  total=$(median $(cat "$tmp/sums.feature.txt"))
  [ "$depth" = 1000 ] && feature1000=$total
  printf '  feature-graph: %.1f million read bases per second per thread' "$(echo "$bases / $total" | bc -l)"
  if [ -n "$feature1000" ] && [ "$depth" = 10000 ]; then
    printf ', time %.2fx the 1000x time' "$(echo "$total / $feature1000" | bc -l)"
  fi
  printf '\n'
done
