#!/bin/bash
# Somatic haplotype calling on the simulated tumour/normal set
# (scripts/simulate-somatic: 1 Mb of real chr20, tumour 60x, normal 30x,
# 2x150): ZOzavorazira2 at -t 1 and at -t 8 with 100 kb shards, beside the
# germline haplotype caller Rivozidiza on the same two BAMs (-t 1) and
# `freebayes --pooled-continuous --min-alternate-fraction 0.03`; then
# ZOzavorazira2 on a 10 Mb synthetic pair (the set's reads repeated on ten
# copies of its contig) at -t 1 and -t 8.
#   bench/run_somatic_haplotype.sh [build-dir]
# One table: wall seconds, CPU seconds (user + system), CPU seconds per Mb
# and as a share of Rivozidiza's, peak resident MB; then the recall per
# fraction of the 1 Mb calls (scripts/somatic_haplotype_concordance.py).
# Times are medians of $VQ_BENCH_REPS runs (default 3) taken in turn.  A
# second table splits the CPU seconds of each caller run into its stages:
# the per-locus scan, assembly, pair-HMM and the strand artifact model (the
# driver's closing timer lines; summed over threads).
# Goals: CPU per Mb at most 1.5 times Rivozidiza's; -t 8 at least five times
# faster than -t 1 (10 Mb); the same peak memory at 1 and 10 Mb (within
# 25%, -t 1).  Run it on an idle machine with at least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
germline_bench_setup "${1:-$root/build-bench-somatic}"

set_dir=$("$root/scripts/simulate-somatic")
ref=$set_dir/ref.fa
tumor=$set_dir/tumor.bam
normal=$set_dir/normal.bam
out=$(mktemp -d "${TMPDIR:-/tmp}/vq_bench_somatic_haplotype.XXXXXX")
trap 'rm -rf "$out"' EXIT
echo "input: $(samtools idxstats "$tumor" | awk '{ s += $3 } END { print s }') tumour and" \
  "$(samtools idxstats "$normal" | awk '{ s += $3 } END { print s }') normal reads, 1 Mb; $(nproc) cores"

# The 10 Mb pair: ten copies of the contig, each with all of the set's reads.
big=$out/big
mkdir -p "$big"
for i in $(seq 0 9); do sed "1s/.*/>chr20_$i/" "$ref"; done >"$big/ref.fa"
samtools faidx "$big/ref.fa"
for sample in tumor normal; do
  {
    samtools view -H "$set_dir/$sample.bam" | grep -v '^@SQ'
    for i in $(seq 0 9); do printf '@SQ\tSN:chr20_%d\tLN:1000000\n' "$i"; done
    for i in $(seq 0 9); do
      samtools view "$set_dir/$sample.bam" | awk -v c="chr20_$i" -v OFS='\t' '{ $3 = c; if ($7 == "chr20") $7 = c; print }'
    done
  } | samtools view --no-PG -b -o "$big/$sample.bam" -
  samtools index "$big/$sample.bam"
done

somatic() {  # REF DIR THREADS OUT [DRIVER OPTIONS...]
  local r=$1 d=$2 th=$3 o=$4
  shift 4
  measure_cmd=("$driver" -r "$r" -i "$d/tumor.bam" -i "$d/normal.bam" -t "$th" "$@" --algo ZOzavorazira2
    --tumor_sample tumor --normal_sample normal "$o")
}
# staged NAME COMMAND...: measure, then keep the run's stage timer lines
# ("name: N calls U user S sys R real") as "NAME stage cpu" rows.
staged() {
  measure "$@"
  awk -v run="$1" -F': ' '$1 ~ /^(scan|assembly|pairhmm|strand model)$/ {
      split($2, f, " "); printf "%s\t%s\t%.3f\n", run, $1, f[3] + f[5] }' "$out/err.txt" >>"$out/stages.tsv"
}
: >"$out/stages.tsv"
measure_init z1 z8 riv fb bz1 bz8
for _ in $(seq "$reps"); do
  somatic "$ref" "$set_dir" 1 "$out/z1.vcf.gz"
  staged z1 "${measure_cmd[@]}"
  somatic "$ref" "$set_dir" 8 "$out/z8.vcf.gz" --traverse_param 100000
  staged z8 "${measure_cmd[@]}"
  staged riv "$driver" -r "$ref" -i "$tumor" -i "$normal" -t 1 --algo Rivozidiza "$out/riv.vcf.gz"
  measure fb bash -c "freebayes --pooled-continuous --min-alternate-fraction 0.03 -f '$ref' '$tumor' '$normal' 2>/dev/null | bgzip > '$out/fb.vcf.gz'"
  somatic "$big/ref.fa" "$big" 1 "$out/bz1.vcf.gz"
  staged bz1 "${measure_cmd[@]}"
  somatic "$big/ref.fa" "$big" 8 "$out/bz8.vcf.gz" --traverse_param 100000
  staged bz8 "${measure_cmd[@]}"
done
bcftools mpileup --no-version -a AD -f "$ref" "$tumor" "$normal" 2>/dev/null |
  bcftools call --no-version -mv -Oz -o "$out/bcf.vcf.gz" 2>/dev/null

echo
bench_header "median of $reps" riv
mb=1
for r in "z1:ZOzavorazira2 1 Mb -t 1" "z8:ZOzavorazira2 1 Mb -t 8, 100 kb" "riv:Rivozidiza 1 Mb pair -t 1" \
  "fb:freebayes --pooled-continuous 1 Mb"; do
  IFS=: read -r key label <<<"$r"
  bench_row "$label" "$key" riv "" ""
done
mb=10
for r in "bz1:ZOzavorazira2 10 Mb -t 1" "bz8:ZOzavorazira2 10 Mb -t 8, 100 kb"; do
  IFS=: read -r key label <<<"$r"
  bench_row "$label" "$key" riv "" ""
done

echo
# Median CPU seconds per stage; "-" where the stage never ran (the strand
# artifact model runs only where SA_POST_PROB is among the FORMAT keys).
printf '%-34s %9s %9s %9s %13s\n' "stage CPU s, median of $reps" scan assembly pair-HMM "strand model"
for r in "z1:ZOzavorazira2 1 Mb -t 1" "z8:ZOzavorazira2 1 Mb -t 8, 100 kb" "riv:Rivozidiza 1 Mb pair -t 1" \
  "bz1:ZOzavorazira2 10 Mb -t 1" "bz8:ZOzavorazira2 10 Mb -t 8, 100 kb"; do
  IFS=: read -r key label <<<"$r"
  row=()
  for stage in scan assembly pairhmm "strand model"; do
    values=$(awk -F'\t' -v run="$key" -v stage="$stage" '$1 == run && $2 == stage { print $3 }' "$out/stages.tsv")
    if [ -z "$values" ]; then row+=(-); else row+=("$(fmt 2 "$(median $values)")"); fi
  done
  printf '%-34s %9s %9s %9s %13s\n' "$label" "${row[@]}"
done

echo
/usr/bin/python3 "$root/scripts/somatic_haplotype_concordance.py" "$set_dir" "$ref" "$out/z8.vcf.gz" \
  "$out/bcf.vcf.gz" "$out/fb.vcf.gz" >"$out/scores.txt" || true
head -n 7 "$out/scores.txt"

echo
goal "ZOzavorazira2 CPU per Mb / Rivozidiza's (1 Mb, -t 1)" "$(quot "$(med z1 CPU)" "$(med riv CPU)")" "<=" 1.5
goal "ZOzavorazira2 CPU per Mb / Rivozidiza's (10 Mb, -t 1)" \
  "$(quot "$(quot "$(med bz1 CPU)" 10)" "$(med riv CPU)")" "<=" 1.5
goal "ZOzavorazira2 -t 1 wall / -t 8 wall (10 Mb)" "$(quot "$(med bz1 WALL)" "$(med bz8 WALL)")" ">=" 5
goal "ZOzavorazira2 peak memory 10 Mb / 1 Mb (-t 1)" "$(quot "$(med bz1 MEM)" "$(med z1 MEM)")" "<=" 1.25
