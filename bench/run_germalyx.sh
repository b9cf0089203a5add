#!/bin/bash
# The machine-learning germline caller Germalyx beside freebayes and
# `bcftools mpileup | bcftools call -mv`, at -t 1 and -t 8:
#   bench/run_germalyx.sh [build-dir]
# First the table and goals of bench/run_rivozidiza.sh with Germalyx in
# Rivozidiza's place: the 1 Mb chr20 set at 30x (scripts/make-germline-set
# --chr20), wall, CPU and peak memory, SNV and indel precision / recall /
# F1, -t 8 at least five times faster than -t 1, the same peak memory on
# 250 kb as on 1 Mb.  Then a 10 Mb stretch: the set laid ten times along
# one contig, its reads shifted with their copy, called by Germalyx at -t 1
# and -t 8 and by both peers; goals: at -t 8 faster than both peers, five
# times faster than at -t 1, and Germalyx's peak memory on 10 Mb within 10%
# of that on 1 Mb at -t 1 (at -t 8 the 1 Mb set is one shard, the 10 Mb
# stretch eight at a time).  Medians of $VQ_BENCH_REPS runs (default 3), taken in
# turn.  Run it on an idle machine with at least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench-germline}
VQ_BENCH_CALLER=Germalyx bash "$root/bench/run_rivozidiza.sh" "$build"

germline_bench_setup "$build"
set_dir=$("$root/scripts/make-germline-set" --chr20)
out=$(mktemp -d "${TMPDIR:-/tmp}/vq_bench_germalyx.XXXXXX")
trap 'rm -rf "$out"' EXIT
copies=10
unit=$(awk 'NR == 1 { print $2 }' "$set_dir/ref.fa.fai")
# The reference laid $copies times, and the reads of copy k moved k units on
# (names suffixed so that mates stay apart from other copies' reads).
awk -v n="$copies" 'NR > 1 { s = s $0 } END { for (k = 0; k < n; ++k) t = t s; print ">big"; for (i = 1; i <= length(t); i += 60) print substr(t, i, 60) }' \
  "$set_dir/ref.fa" >"$out/big.fa"
samtools faidx "$out/big.fa"
{
  samtools view -H --no-PG "$set_dir/donor.bam" | awk -v len=$((unit * copies)) \
    'BEGIN { OFS = "\t" } /^@SQ/ { print "@SQ", "SN:big", "LN:" len; next } { print }'
  for k in $(seq 0 $((copies - 1))); do
    samtools view "$set_dir/donor.bam" | awk -v k="$k" -v u="$unit" 'BEGIN { OFS = "\t" }
      { $1 = $1 "_" k; if ($3 != "*") { $3 = "big"; $4 += k * u } if ($7 != "=" && $7 != "*") $7 = "big";
        if ($8 > 0 && $7 != "*") $8 += k * u; print }'
  done
} | samtools sort -@4 -o "$out/big.bam" - && samtools index "$out/big.bam"

mb=$((unit * copies / 1000000))
measure_init g1 g8 one1 fb bcf
for _ in $(seq "$reps"); do
  measure g1 "$driver" -r "$out/big.fa" -i "$out/big.bam" -t 1 --algo Germalyx "$out/g1.vcf.gz"
  measure g8 "$driver" -r "$out/big.fa" -i "$out/big.bam" -t 8 --algo Germalyx "$out/g8.vcf.gz"
  measure one1 "$driver" -r "$set_dir/ref.fa" -i "$set_dir/donor.bam" -t 1 --algo Germalyx "$out/one1.vcf.gz"
  measure fb bash -c "freebayes -f '$out/big.fa' '$out/big.bam' >'$out/fb.vcf' 2>/dev/null"
  measure bcf bash -c "bcftools mpileup -f '$out/big.fa' '$out/big.bam' 2>/dev/null | bcftools call -mv -Oz -o '$out/bcf.vcf.gz' 2>/dev/null"
done
echo
bench_header "$mb Mb, median of $reps" fb
bench_row "Germalyx -t 1" g1 fb - -
bench_row "Germalyx -t 8" g8 fb - -
bench_row "freebayes" fb fb - -
bench_row "bcftools mpileup | call -mv" bcf fb - -
echo
goal "wall freebayes / Germalyx -t 8 ($mb Mb)" "$(quot "$(med fb WALL)" "$(med g8 WALL)")" ">" 1
goal "wall bcftools / Germalyx -t 8 ($mb Mb)" "$(quot "$(med bcf WALL)" "$(med g8 WALL)")" ">" 1
goal "wall -t 1 / -t 8 ($mb Mb)" "$(quot "$(med g1 WALL)" "$(med g8 WALL)")" ">=" 5
goal "peak MB $mb Mb / 1 Mb at -t 1" "$(quot "$(med g1 MEM)" "$(med one1 MEM)")" "<=" 1.1
if same_records "$out/g1.vcf.gz" "$out/g8.vcf.gz"; then echo "-t 1 and -t 8 records identical ($mb Mb)"; else
  echo "-t 1 and -t 8 records DIFFER ($mb Mb)"; fi
