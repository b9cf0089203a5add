#!/bin/bash
# Germline callers on the simulated germline set (scripts/make-germline-set:
# 1 Mb, a diploid donor at 30x, 2x150): Genotyper with --var_type snp and
# both, at -t 1 and -t 8, against `bcftools mpileup -f ref.fa | bcftools
# call -mv`.
#   bench/run_germline.sh [build-dir]
# One table: wall seconds, CPU seconds (user + system), CPU seconds per Mb
# and as a share of bcftools' CPU, peak resident MB (for the bcftools pipeline the larger of its two
# programs), and the precision, recall and F1 of SNVs and of indels
# (scripts/score-germline: position and alleles after bcftools norm).
# Times are medians of $VQ_BENCH_REPS runs (default 3) taken in turn, so
# that the load of a shared machine falls on every command alike.  Then the
# goals: CPU per Mb at most bcftools' for both settings, -t 8 at least five
# times faster than -t 1.  The set is kept in $VQ_GERMLINE_CACHE (see
# scripts/make-germline-set).  Run it on an idle machine with at least 8
# cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
germline_bench_setup "${1:-$root/build-bench-germline}"

set_dir=$("$root/scripts/make-germline-set")
ref=$set_dir/ref.fa
bam=$set_dir/donor.bam
describe_set "$set_dir"

out=$(mktemp -d "${TMPDIR:-/tmp}/vq_bench_germline.XXXXXX")
trap 'rm -rf "$out"' EXIT

# The default shard is 1 Mb, the whole set: -t 8 runs one shard at a time
# unless the shards are made smaller.  Ten 100 kb shards keep eight threads
# busy for two rounds, the second with two of them, so that row cannot reach
# five times -t 1; forty 25 kb shards give every thread five.
measure_init snp1 snp8 snp8s snp8f both1 both8 both8s both8f bcf
for _ in $(seq "$reps"); do
  for v in snp both; do
    genotyper=("$driver" -r "$ref" -i "$bam")
    measure "${v}1" "${genotyper[@]}" -t 1 --algo Genotyper --var_type "$v" "$out/${v}1.vcf.gz"
    measure "${v}8" "${genotyper[@]}" -t 8 --algo Genotyper --var_type "$v" "$out/${v}8.vcf.gz"
    measure "${v}8s" "${genotyper[@]}" -t 8 --traverse_param 100000 --algo Genotyper --var_type "$v" \
      "$out/${v}8s.vcf.gz"
    measure "${v}8f" "${genotyper[@]}" -t 8 --traverse_param 25000 --algo Genotyper --var_type "$v" \
      "$out/${v}8f.vcf.gz"
  done
  measure bcf bash -c "bcftools mpileup -f '$ref' '$bam' 2>/dev/null | bcftools call -mv -Oz -o '$out/bcf.vcf.gz' 2>/dev/null"
done

echo
bench_header "1 Mb, median of $reps" bcf
for r in "snp1:Genotyper --var_type snp -t 1" "snp8:Genotyper --var_type snp -t 8" \
  "snp8s:  -t 8, 100 kb shards" "snp8f:  -t 8, 25 kb shards" "both1:Genotyper --var_type both -t 1" \
  "both8:Genotyper --var_type both -t 8" "both8s:  -t 8, 100 kb shards" "both8f:  -t 8, 25 kb shards" \
  "bcf:bcftools mpileup | call -mv"; do
  IFS=: read -r key label <<<"$r"
  { read -r snv; read -r indel; } < <(score_calls "$set_dir" "$out/$key.vcf.gz")
  [[ $key == snp* ]] && indel="- - -"
  bench_row "$label" "$key" bcf "$snv" "$indel"
done

echo
for v in snp both; do
  printf -- '--var_type %-5s CPU / bcftools CPU at -t 1: %.2f (goal <= 1); wall -t 1 / -t 8: %.1fx, with 100 kb shards %.1fx, with 25 kb shards %.1fx (goal >= 5)\n' \
    "$v" "$(echo "$(med "${v}1" CPU) / $(med bcf CPU)" | bc -l)" "$(echo "$(med "${v}1" WALL) / $(med "${v}8" WALL)" | bc -l)" \
    "$(echo "$(med "${v}1" WALL) / $(med "${v}8s" WALL)" | bc -l)" "$(echo "$(med "${v}1" WALL) / $(med "${v}8f" WALL)" | bc -l)"
done
# The part of a run that does not grow with the input (opening the inputs,
# the single-read likelihood table), from a run over the first kb.
timed_run "$out" "$driver" -r "$ref" -i "$bam" -t 1 --interval sim:1-1000 --algo Genotyper --var_type both "$out/kb.vcf.gz"
echo "Genotyper over the first kb alone (start-up): wall $RUN_WALL s, CPU $RUN_CPU s"
# What eight cores of this machine give without any sharing inside one
# process: eight -t 1 runs over an eighth of the set each, started at once
# (median of $reps of the time until the last ends).
length=$(awk 'NR == 1 { print $2 }' "$ref.fai")
contig=$(awk 'NR == 1 { print $1 }' "$ref.fai")
eighths=()
for _ in $(seq "$reps"); do
  t0=$(date +%s.%N)
  for i in $(seq 0 7); do
    "$driver" -r "$ref" -i "$bam" -t 1 --interval "$contig:$((i * length / 8 + 1))-$(((i + 1) * length / 8))" \
      --algo Genotyper --var_type both "$out/eighth$i.vcf.gz" >/dev/null 2>&1 &
  done
  wait
  eighths+=("$(echo "$(date +%s.%N) - $t0" | bc -l)")
done
printf 'eight --var_type both -t 1 processes over an eighth each, at once: wall %.2f s (the bound for -t 8 on this machine)\n' \
  "$(median "${eighths[@]}")"
for v in snp both; do
  for k in 8 8s 8f; do
    label=${k/s/ (100 kb shards)}
    label=${label/f/ (25 kb shards)}
    same_records "$out/${v}1.vcf.gz" "$out/${v}$k.vcf.gz" &&
      echo "--var_type $v: -t 1 and -t $label records identical" || echo "--var_type $v: -t 1 and -t $label records DIFFER"
  done
done
