#!/bin/bash
# Variant-calling framework speed: the test-only pileup caller (_PileupCall
# of the test build of the program, default annotations) at -t 1 and at
# -t 8 against `bcftools mpileup -a AD | bcftools call -mv` on the same BAM.
# Prints wall seconds, CPU seconds (user + system) and peak resident memory
# of one run each (the median of $VQ_BENCH_REPS runs for the wall time,
# default 3), and the records each wrote.
#   bench/run_vcall.sh [build-dir]
# The input is made once and kept in $VQ_BENCH_DIR (default
# /tmp/vq_bench_vcall; delete it to make a new one): 2x100 read pairs
# simulated (art_illumina, HS20) at 15x from each of the two haplotypes of
# sample1 of variant/test/data/ref/truth.vcf.gz, so 30x of a donor with
# known variants, aligned with bwa mem to ref.fa.  Run it on an idle machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench-vcall}
work=${VQ_BENCH_DIR:-/tmp/vq_bench_vcall}
reps=${VQ_BENCH_REPS:-3}

[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" driver_test >/dev/null
driver=$build/driver_test

ref=$work/ref.fa
bam=$work/donor.bam
if [ ! -s "$bam.bai" ]; then
  echo "making $bam (once)" >&2
  mkdir -p "$work"
  cp "$root/variant/test/data/ref/ref.fa" "$ref"
  samtools faidx "$ref"
  bwa index "$ref" 2>/dev/null
  for h in 1 2; do
    bcftools consensus -s sample1 -H "$h" -f "$ref" "$root/variant/test/data/ref/truth.vcf.gz" >"$work/hap$h.fa" 2>/dev/null
    art_illumina -ss HS20 -p -l 100 -m 300 -s 30 -na -q -f 15 -rs $((3030 + h)) -i "$work/hap$h.fa" \
      -o "$work/art$h." >/dev/null 2>&1
  done
  cat "$work/art1.1.fq" "$work/art2.1.fq" >"$work/r1.fq"
  cat "$work/art1.2.fq" "$work/art2.2.fq" >"$work/r2.fq"
  bwa mem -t "$(nproc)" -R '@RG\tID:bench\tSM:donor\tLB:lib\tPL:ILLUMINA' "$ref" "$work/r1.fq" "$work/r2.fq" \
    2>/dev/null | samtools sort -@4 -o "$bam" - 2>/dev/null
  samtools index "$bam"
  rm -f "$work"/art*.fq "$work"/r?.fq "$work"/hap?.fa "$ref".{amb,ann,bwt,pac,sa}
fi
n=$(samtools idxstats "$bam" | awk '{ s += $3 + $4 } END { print s }')
echo "input: $n records, $(stat -c %s "$bam") bytes, $(awk '{ s += $2 } END { print s }' "$ref.fai") bases; $(nproc) cores"

out=$work/out
mkdir -p "$out"
printf '%-36s %9s %9s %9s %9s\n' run "wall s" "CPU s" "peak MB" records
row() {  # name output
  local recs
  recs=$(bcftools view -H "$2" | wc -l)
  printf '%-36s %9.2f %9.2f %9.0f %9d\n' "$1" "$wall" "$RUN_CPU" "$RUN_MEM" "$recs"
}
# 20 kb shards: the genome is 267 kb, so the default shards would leave at
# most three walkers with work, unlike a real genome.
for t in 1 8; do
  cmd=("$driver" -r "$ref" -i "$bam" -t "$t" --traverse_param 20000 --algo _PileupCall "$out/pileup$t.vcf.gz")
  timed_run "$out" "${cmd[@]}"
  wall=$(median_time "${cmd[@]}")
  row "_PileupCall -t $t" "$out/pileup$t.vcf.gz"
done
bcf=(bash -c "bcftools mpileup -a AD -f '$ref' '$bam' 2>/dev/null | bcftools call -mv -Oz -o '$out/bcftools.vcf.gz'")
timed_run "$out" "${bcf[@]}"
wall=$(median_time "${bcf[@]}")
row "bcftools mpileup -a AD | call -mv" "$out/bcftools.vcf.gz"
cmp <(bcftools view -H "$out/pileup1.vcf.gz" | grep -v '^##') <(bcftools view -H "$out/pileup8.vcf.gz") >/dev/null &&
  echo "-t 1 and -t 8 records identical"
