#!/bin/bash
# The haplotype-assembly germline caller Rivozidiza on the real-sequence
# germline set (scripts/make-germline-set --chr20: 1 Mb of hg19's chr20, a
# diploid donor at 30x, 2x150), at -t 1 and -t 8 (and -t 8 with 100 kb and
# 25 kb shards), against `freebayes -f ref.fa` and `bcftools mpileup -f
# ref.fa | bcftools call -mv` on the same BAM.
#   bench/run_rivozidiza.sh [build-dir]
# VQ_BENCH_CALLER names another caller of the same options to measure in its
# place (bench/run_germalyx.sh runs Germalyx so).
# One table: wall seconds, CPU seconds (user + system), CPU seconds per Mb and
# as a share of freebayes' CPU, peak resident MB (for the bcftools pipeline
# the larger of its two programs), and the precision, recall and F1 of SNVs
# and of indels (scripts/score-germline: position and alleles after bcftools
# norm); then the peak memory of Rivozidiza over a 250 kb interval in the
# middle of the set, at -t 1 and -t 8.  Times are medians of $VQ_BENCH_REPS
# runs (default 3) taken in turn, so that the load of a shared machine falls
# on every command alike.  Then the goals: CPU per Mb at most freebayes';
# -t 8 at least five times faster than -t 1; the same peak memory (within
# 10%) on 250 kb as on the whole 1 Mb.  A Rivozidiza run that fails shows its
# last error lines once and its figures as n/a; the peers are measured all
# the same.  The set is kept in $VQ_GERMLINE_CACHE (see
# scripts/make-germline-set).  Run it on an idle machine with at least 8
# cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
germline_bench_setup "${1:-$root/build-bench-germline}"

set_dir=$("$root/scripts/make-germline-set" --chr20)
ref=$set_dir/ref.fa
bam=$set_dir/donor.bam
describe_set "$set_dir"
contig=$(awk 'NR == 1 { print $1 }' "$ref.fai")
length=$(awk 'NR == 1 { print $2 }' "$ref.fai")
quarter="$contig:$((length * 3 / 8 + 1))-$((length * 5 / 8))"

algo=${VQ_BENCH_CALLER:-Rivozidiza}
out=$(mktemp -d "${TMPDIR:-/tmp}/vq_bench_rivozidiza.XXXXXX")
trap 'rm -rf "$out"' EXIT

# The default shard is 1 Mb, the whole set: -t 8 runs one shard at a time
# unless the shards are made smaller (see bench/run_germline.sh).
measure_init r1 r8 r8s r8f q1 q8 fb bcf
caller=("$driver" -r "$ref" -i "$bam")
for _ in $(seq "$reps"); do
  measure r1 "${caller[@]}" -t 1 --algo "$algo" "$out/r1.vcf.gz"
  measure r8 "${caller[@]}" -t 8 --algo "$algo" "$out/r8.vcf.gz"
  measure r8s "${caller[@]}" -t 8 --traverse_param 100000 --algo "$algo" "$out/r8s.vcf.gz"
  measure r8f "${caller[@]}" -t 8 --traverse_param 25000 --algo "$algo" "$out/r8f.vcf.gz"
  measure q1 "${caller[@]}" -t 1 --interval "$quarter" --algo "$algo" "$out/q1.vcf.gz"
  measure q8 "${caller[@]}" -t 8 --interval "$quarter" --algo "$algo" "$out/q8.vcf.gz"
  measure fb bash -c "freebayes -f '$ref' '$bam' >'$out/fb.vcf' 2>/dev/null"
  measure bcf bash -c "bcftools mpileup -f '$ref' '$bam' 2>/dev/null | bcftools call -mv -Oz -o '$out/bcf.vcf.gz' 2>/dev/null"
done
# A failed run leaves no output, or one of an earlier round: score none.
for r in r1 r8 r8s r8f; do
  if failed "$r"; then rm -f "$out/$r.vcf.gz"; fi
done

echo
bench_header "1 Mb, median of $reps" fb
for r in "r1:r1.vcf.gz:$algo -t 1" "r8:r8.vcf.gz:$algo -t 8" "r8s:r8s.vcf.gz:  -t 8, 100 kb shards" \
  "r8f:r8f.vcf.gz:  -t 8, 25 kb shards" "fb:fb.vcf:freebayes" "bcf:bcf.vcf.gz:bcftools mpileup | call -mv"; do
  IFS=: read -r key file label <<<"$r"
  { read -r snv; read -r indel; } < <(score_calls "$set_dir" "$out/$file")
  bench_row "$label" "$key" fb "$snv" "$indel"
done
bench_row "$algo -t 1, 250 kb" q1 fb - -
bench_row "$algo -t 8, 250 kb" q8 fb - -
echo "(250 kb: --interval $quarter)"

echo
for r in r1:1 r8:8 r8s:"8, 100 kb shards" r8f:"8, 25 kb shards"; do
  goal "CPU per Mb / freebayes' at -t ${r#*:}" "$(quot "$(med "${r%%:*}" CPU)" "$(med fb CPU)")" "<=" 1
done
for r in r8:8 r8s:"8, 100 kb shards" r8f:"8, 25 kb shards"; do
  goal "wall -t 1 / -t ${r#*:}" "$(quot "$(med r1 WALL)" "$(med "${r%%:*}" WALL)")" ">=" 5
done
goal "peak MB 1 Mb / 250 kb at -t 1" "$(quot "$(med r1 MEM)" "$(med q1 MEM)")" "<=" 1.1
goal "peak MB 1 Mb / 250 kb at -t 8" "$(quot "$(med r8 MEM)" "$(med q8 MEM)")" "<=" 1.1
for k in 8 8s 8f; do
  label=${k/s/ (100 kb shards)}
  label=${label/f/ (25 kb shards)}
  if failed r1 || failed "r$k"; then
    echo "-t 1 and -t $label records: n/a"
  elif same_records "$out/r1.vcf.gz" "$out/r$k.vcf.gz"; then
    echo "-t 1 and -t $label records identical"
  else
    echo "-t 1 and -t $label records DIFFER"
  fi
done
