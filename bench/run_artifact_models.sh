#!/bin/bash
# OrientationBias and ContaminationModel on the simulated 60x tumour
# (scripts/make-artifact-set: 1 Mb of real chr20, 2x150) at -t 1 and at -t 8
# with 50 kb shards (the 1 Mb contig is one shard by default),
# beside one `samtools mpileup -B` pass over the tumour (the pileup
# OrientationBias walks) and `bcftools mpileup -T pop.vcf.gz -a AD` (the
# population-site counts ContaminationModel makes; the population VCF of
# scripts/make-artifact-set).  Peak memory of OrientationBias at -t 1 on the
# first 250 kb and on the whole 1 Mb.
#   bench/run_artifact_models.sh [build-dir]
# One table: median wall and CPU seconds and peak resident MB of
# $VQ_BENCH_REPS runs (default 3) taken in turn.
# Goals: OrientationBias at -t 1 within 1.5 times samtools' wall time and at
# -t 8 four times faster than samtools; ContaminationModel at -t 1 faster
# than bcftools; peak memory flat from 250 kb to 1 Mb (within 25%).
# Run it on an idle machine with at least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
germline_bench_setup "${1:-$root/build-bench-artifact}"

set_dir=$("$root/scripts/make-artifact-set")
ref=$set_dir/ref.fa
tumor=$set_dir/tumor.bam
pop=$set_dir/pop.vcf.gz
out=$(mktemp -d "${TMPDIR:-/tmp}/vq_bench_artifact.XXXXXX")
trap 'rm -rf "$out"' EXIT
echo "input: $(samtools idxstats "$tumor" | awk '{ s += $3 } END { print s }') tumour reads, 1 Mb; $(nproc) cores"
printf 'chr20\t0\t250000\n' >"$out/quarter.bed"

runs=(ob1 ob8 samtools cm1 cm8 bcftools obq)
measure_init "${runs[@]}"
for _ in $(seq "$reps"); do
  measure ob1 "$driver" -r "$ref" -i "$tumor" -t 1 --algo OrientationBias --tumor_sample tumor "$out/pri.tsv"
  measure ob8 "$driver" -r "$ref" -i "$tumor" -t 8 --traverse_param 50000/1000 --algo OrientationBias \
    --tumor_sample tumor "$out/pri.tsv"
  measure samtools sh -c "samtools mpileup -B -f '$ref' '$tumor' >/dev/null"
  measure cm1 "$driver" -r "$ref" -i "$tumor" -t 1 --algo ContaminationModel -v "$pop" --tumor_sample tumor \
    "$out/cont.tsv"
  measure cm8 "$driver" -r "$ref" -i "$tumor" -t 8 --traverse_param 50000/1000 --algo ContaminationModel \
    -v "$pop" --tumor_sample tumor "$out/cont.tsv"
  measure bcftools sh -c "bcftools mpileup -T '$pop' -a AD -f '$ref' '$tumor' >/dev/null"
  measure obq "$driver" -r "$ref" -i "$tumor" -t 1 --interval "$out/quarter.bed" --algo OrientationBias \
    --tumor_sample tumor "$out/pri.tsv"
done

printf '%-34s %9s %9s %9s\n' run wall_s cpu_s peak_MB
for r in "${runs[@]}"; do
  case $r in
    ob1) name="OrientationBias -t 1" ;; ob8) name="OrientationBias -t 8" ;;
    samtools) name="samtools mpileup -B" ;; cm1) name="ContaminationModel -t 1" ;;
    cm8) name="ContaminationModel -t 8" ;; bcftools) name="bcftools mpileup -T -a AD" ;;
    obq) name="OrientationBias -t 1, 250 kb" ;;
  esac
  printf '%-34s %9s %9s %9s\n' "$name" "$(fmt 2 "$(med "$r" WALL)")" "$(fmt 2 "$(med "$r" CPU)")" \
    "$(fmt 1 "$(med "$r" MEM)")"
done
goal "OrientationBias -t 1 wall / samtools" "$(quot "$(med ob1 WALL)" "$(med samtools WALL)")" "<=" 1.5
goal "samtools wall / OrientationBias -t 8" "$(quot "$(med samtools WALL)" "$(med ob8 WALL)")" ">=" 4
goal "ContaminationModel -t 1 wall / bcftools" "$(quot "$(med cm1 WALL)" "$(med bcftools WALL)")" "<" 1
goal "OrientationBias peak memory 1 Mb / 250 kb" "$(quot "$(med ob1 MEM)" "$(med obq MEM)")" "<=" 1.25
