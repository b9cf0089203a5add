#!/bin/bash
# Joint genotyping with DUDOvover on 10, 50, 100 and 150 gVCFs of 150 kb
# (the 20 donors of scripts/make-cohort-set cohort, called alone by
# Rivozidiza, copied under new sample names with bcftools reheader -s), at
# -t 8 in shard mode and streaming with --io_threads 4, against `bcftools
# merge -g ref.fa | bcftools call -mv` on bcftools' gVCFs (`bcftools
# mpileup -g`) of the same donors, copied alike.
#   bench/run_dudovover.sh [build-dir]
# One table: wall seconds, CPU seconds (user + system), peak resident MB
# (for the bcftools pipeline the larger of its two programs), medians of
# $VQ_BENCH_REPS runs (default 3) taken in turn, so that the load of a
# shared machine falls on every command alike; then both modes on 50 gVCFs
# of the 1 Mb trio (scripts/make-cohort-set trio, copied alike), whole and
# restricted to 150 kb in its middle with --interval.  Then the goals: wall
# below bcftools' at every count, in both modes; memory growing with the
# inputs by a fixed amount per input (peak MB at 150 inputs within 10% of
# the line through 10 and 50 inputs) and not with the stretch (the trio's
# 1 Mb within 10% of its 150 kb); streaming below shard mode in wall time
# at every count, and in peak memory below shard mode with 10 kb shards,
# where every walker holds its own readers of all inputs as it does on a
# genome (the 150 kb set is one default shard, so shard mode alone keeps one
# walker busy there).  The streaming stretch check also counts two costs
# that are bounded but that 150 kb does not reach in full: the records of
# the windows in flight (their span is at most --io_winsize, 1 Mb by
# default) and one output compressor state (about 0.5 MB) per BGZF block in
# flight at once, which the bursts of whole windows raise on 1 Mb.  A run
# that fails shows its last error lines once and its figures as n/a.  The
# sets are kept in $VQ_GERMLINE_CACHE (see scripts/make-cohort-set).  Run
# it on an idle machine with at least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
germline_bench_setup "${1:-$root/build-bench-germline}"

cohort=$("$root/scripts/make-cohort-set" cohort)
trio=$("$root/scripts/make-cohort-set" trio)
ref=$cohort/ref.fa
counts=(10 50 100 150)
out=$(mktemp -d "${TMPDIR:-/tmp}/vq_bench_dudovover.XXXXXX")
trap 'rm -rf "$out"' EXIT
"$root/scripts/cohort-gvcfs" "$driver" "$cohort" "$out/cohort"
"$root/scripts/cohort-gvcfs" "$driver" "$trio" "$out/trio"

# copies SET_DIR FROM SUFFIX TO N: N copies of the donors' gVCFs
# FROM/NAME.SUFFIX, taken in turn, as TO/cI.SUFFIX with the sample cI.
copies() {
  local i=0 s
  mapfile -t s <"$1/samples.txt"
  mkdir -p "$4"
  while ((i < $5)); do
    echo "c$((i + 1))" >"$4/name"
    bcftools reheader -s "$4/name" "$2/${s[i % ${#s[@]}]}.$3" -o "$4/c$((i + 1)).$3"
    tabix -p vcf "$4/c$((i + 1)).$3"
    i=$((i + 1))
  done
}
max=${counts[-1]}
copies "$cohort" "$out/cohort" g.vcf.gz "$out/ours" "$max"
copies "$cohort" "$cohort" bcftools.g.vcf.gz "$out/peer" "$max"
copies "$trio" "$out/trio" g.vcf.gz "$out/long" 50
mb=$(awk '{ s += $2 } END { print s / 1e6 }' "$ref.fai")
echo "inputs: gVCFs of $mb Mb, 30x, $(wc -l <"$cohort/samples.txt") donors copied; $(nproc) cores"

# inputs DIR SUFFIX N: the first N copies.
inputs() { local i; for ((i = 1; i <= $3; ++i)); do printf '%s ' "$1/c$i.$2"; done; }
names=()
for n in "${counts[@]}"; do names+=(s$n w$n i$n b$n); done
measure_init "${names[@]}" ls50 li50 lsq50 liq50
middle=chr20:425001-575000
joint=("$driver" -r "$ref" -t 8 --algo DUDOvover)
for _ in $(seq "$reps"); do
  for n in "${counts[@]}"; do
    measure "s$n" "${joint[@]}" "$out/s.vcf.gz" $(inputs "$out/ours" g.vcf.gz "$n")
    measure "w$n" "$driver" -r "$ref" -t 8 --traverse_param 10000 --algo DUDOvover "$out/w.vcf.gz" \
      $(inputs "$out/ours" g.vcf.gz "$n")
    measure "i$n" "${joint[@]}" --io_threads 4 "$out/i.vcf.gz" $(inputs "$out/ours" g.vcf.gz "$n")
    measure "b$n" bash -c "bcftools merge -g '$ref' $(inputs "$out/peer" bcftools.g.vcf.gz "$n") 2>/dev/null |
      bcftools call -mv -Oz -o '$out/b.vcf.gz' 2>/dev/null"
  done
  for m in s i; do
    io=()
    [[ $m == i ]] && io=(--io_threads 4)
    measure "l${m}50" "$driver" -r "$trio/ref.fa" -t 8 --algo DUDOvover "${io[@]}" "$out/l.vcf.gz" \
      $(inputs "$out/long" g.vcf.gz 50)
    measure "l${m}q50" "$driver" -r "$trio/ref.fa" -t 8 --interval $middle --algo DUDOvover "${io[@]}" \
      "$out/l.vcf.gz" $(inputs "$out/long" g.vcf.gz 50)
  done
done

row() {
  printf '%-40s %8s %8s %8s\n' "$1" "$(fmt 2 "$(med "$2" WALL)")" "$(fmt 2 "$(med "$2" CPU)")" \
    "$(fmt 0 "$(med "$2" MEM)")"
}
echo
printf '%-40s %8s %8s %8s\n' "median of $reps, -t 8" "wall s" "CPU s" "peak MB"
for n in "${counts[@]}"; do
  row "$n gVCFs, DUDOvover shard mode" "s$n"
  row "  shard mode, 10 kb shards" "w$n"
  row "$n gVCFs, DUDOvover --io_threads 4" "i$n"
  row "$n gVCFs, bcftools merge -g | call -mv" "b$n"
done
row "50 trio gVCFs, 1 Mb, shard mode" ls50
row "50 trio gVCFs, 1 Mb, --io_threads 4" li50
row "50 trio gVCFs, 150 kb, shard mode" lsq50
row "50 trio gVCFs, 150 kb, --io_threads 4" liq50
echo "(150 kb: --interval $middle)"

# per_input MODE A B: the peak MB added per input from A to B inputs.
per_input() {
  local a b
  a=$(med "$1$2" MEM) b=$(med "$1$3" MEM)
  if [[ $a == n/a || $b == n/a ]]; then echo n/a; else echo "($b - $a) / ($3 - $2)" | bc -l; fi
}
echo
for mode in s:"shard mode" i:"--io_threads 4"; do
  m=${mode%%:*} label=${mode#*:}
  for n in "${counts[@]}"; do
    goal "wall / bcftools' at $n gVCFs, $label" "$(quot "$(med "$m$n" WALL)" "$(med "b$n" WALL)")" "<" 1
  done
  echo "state MB per input, $label: $(fmt 3 "$(per_input "$m" 10 50)") (10 to 50)," \
    "$(fmt 3 "$(per_input "$m" 50 100)") (50 to 100), $(fmt 3 "$(per_input "$m" 100 150)") (100 to 150)"
  line=n/a
  [[ $(per_input "$m" 10 50) != n/a ]] && line=$(echo "$(med "${m}10" MEM) + 140 * $(per_input "$m" 10 50)" | bc -l)
  goal "peak MB at 150 gVCFs / line through 10 and 50, $label" "$(quot "$(med "${m}150" MEM)" "$line")" "<=" 1.1
  goal "peak MB 1 Mb / 150 kb, 50 trio gVCFs, $label" "$(quot "$(med "l${m}50" MEM)" "$(med "l${m}q50" MEM)")" "<=" 1.1
done
for n in "${counts[@]}"; do
  goal "wall streaming / shard mode at $n gVCFs" "$(quot "$(med "i$n" WALL)" "$(med "s$n" WALL)")" "<" 1
  echo "  peak MB streaming / shard mode: $(fmt 2 "$(quot "$(med "i$n" MEM)" "$(med "s$n" MEM)")")"
  goal "peak MB streaming / shard mode with 10 kb shards at $n gVCFs" \
    "$(quot "$(med "i$n" MEM)" "$(med "w$n" MEM)")" "<" 1
done
echo "MB per input and walker: $(fmt 3 "$(quot "$(per_input w 10 150)" 8)" ) (shard mode, 10 kb shards, 10 to 150 inputs, 8 walkers)"
