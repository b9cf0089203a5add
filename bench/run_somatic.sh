#!/bin/bash
# ZOzavorazira on the simulated tumour/normal set (scripts/simulate-somatic:
# 1 Mb of real chr20, tumour 60x, normal 30x, 2x150) at -t 1 and -t 8, and
# on its first 250 kb at -t 1, beside ZOzavorazira2 (-t 1) and
# `freebayes --pooled-continuous --min-alternate-fraction 0.03` on the same
# two BAMs; Somalyx (small calls and SVs in one pass) at -t 1 and -t 8, as
# two shards joined by its three merges and its SV solver (the solver run
# alone is the SV stage), beside delly (`delly call` then
# `delly filter -f somatic`).
#   bench/run_somatic.sh [build-dir]
# One table: wall seconds, CPU seconds (user + system), CPU seconds per Mb
# and as a share of freebayes', peak resident MB; a second splits the CPU
# seconds of each caller run into the locus scan, assembly and pair-HMM
# (the driver's closing timer lines, summed over threads; realignment is
# timed within the pair-HMM stage's region step, not on its own).  Times
# are medians of $VQ_BENCH_REPS runs (default 3) taken in turn.
# Goals: CPU per Mb at most freebayes'; -t 8 at least five times faster
# than -t 1; the same peak memory on 250 kb and 1 Mb (within 25%, -t 1).
# Somalyx goals: CPU per Mb at most 1.3x ZOzavorazira's; SV stage CPU at
# most delly's; -t 8 at least five times faster than -t 1.
# Run it on an idle machine with at least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
germline_bench_setup "${1:-$root/build-bench-somatic}"

set_dir=$("$root/scripts/simulate-somatic")
ref=$set_dir/ref.fa
tumor=$set_dir/tumor.bam
normal=$set_dir/normal.bam
out=$(mktemp -d "${TMPDIR:-/tmp}/vq_bench_somatic.XXXXXX")
trap 'rm -rf "$out"' EXIT
echo "input: $(samtools idxstats "$tumor" | awk '{ s += $3 } END { print s }') tumour and" \
  "$(samtools idxstats "$normal" | awk '{ s += $3 } END { print s }') normal reads, 1 Mb; $(nproc) cores"

caller() {  # ALGO THREADS OUT [DRIVER OPTIONS...]
  local algo=$1 th=$2 o=$3
  shift 3
  measure_cmd=("$driver" -r "$ref" -i "$tumor" -i "$normal" -t "$th" "$@" --algo "$algo"
    --tumor_sample tumor --normal_sample normal "$o")
}
staged() {
  measure "$@"
  awk -v run="$1" -F': ' '$1 ~ /^(scan|assembly|pairhmm)$/ {
      split($2, f, " "); printf "%s\t%s\t%.3f\n", run, $1, f[3] + f[5] }' "$out/err.txt" >>"$out/stages.tsv"
}
: >"$out/stages.tsv"
measure_init z1 z8 q1 y1 fb s1 s8 ss sv dl
printf 'tumor\ttumor\nnormal\tcontrol\n' >"$out/delly_samples.tsv"
somalyx_shards() {  # two shards, the three joins, then the SV stage alone (timed as sv)
  local o=$out/sh
  rm -rf "$o" && mkdir -p "$o"
  local contig length
  read -r contig length _ < "$ref.fai"
  for part in "1:$contig:1-$((length / 2))" "2:$contig:$((length / 2 + 1))-$length"; do
    IFS=: read -r n c r <<<"$part"
    "$driver" -r "$ref" -i "$tumor" -i "$normal" -t 8 --shard "$c:$r" --algo Somalyx --tumor_sample tumor \
      --normal_sample normal --sv_data_tmp_output "$o/d$n.vcf.gz" --sv_mate_tmp_output "$o/m$n.vcf.gz" \
      "$o/p$n.vcf.gz" 2>/dev/null
  done
  "$driver" --algo Somalyx --merge "$o/pre.vcf.gz" "$o/p1.vcf.gz" "$o/p2.vcf.gz" 2>/dev/null
  "$driver" --algo Somalyx --merge_sv_data "$o/data.vcf.gz" "$o/d1.vcf.gz" "$o/d2.vcf.gz" 2>/dev/null
  "$driver" --algo Somalyx --merge_sv_mate "$o/mate.vcf.gz" "$o/m1.vcf.gz" "$o/m2.vcf.gz" 2>/dev/null
}
for _ in $(seq "$reps"); do
  caller ZOzavorazira 1 "$out/z1.vcf.gz"
  staged z1 "${measure_cmd[@]}"
  caller ZOzavorazira 8 "$out/z8.vcf.gz" --traverse_param 100000
  staged z8 "${measure_cmd[@]}"
  caller ZOzavorazira 1 "$out/q1.vcf.gz" --interval chr20:1-250000
  staged q1 "${measure_cmd[@]}"
  caller ZOzavorazira2 1 "$out/y1.vcf.gz"
  staged y1 "${measure_cmd[@]}"
  caller Somalyx 1 "$out/s1.vcf.gz"
  measure s1 "${measure_cmd[@]}"
  caller Somalyx 8 "$out/s8.vcf.gz" --traverse_param 100000
  measure s8 "${measure_cmd[@]}"
  measure ss bash -c "$(declare -f somalyx_shards); out='$out' driver='$driver' ref='$ref' tumor='$tumor' normal='$normal' somalyx_shards"
  caller Somalyx 8 "$out/sv.vcf.gz" --sv_solver --pre_output "$out/sh/pre.vcf.gz" \
    --sv_data_tmp_output "$out/sh/data.vcf.gz" --sv_mate_tmp_output "$out/sh/mate.vcf.gz"
  measure sv "${measure_cmd[@]}"
  measure dl bash -c "delly call -g '$ref' -o '$out/dl.bcf' '$tumor' '$normal' >/dev/null 2>&1 &&
    delly filter -f somatic -s '$out/delly_samples.tsv' -o '$out/dlf.bcf' '$out/dl.bcf' >/dev/null 2>&1"
  measure fb bash -c "freebayes --pooled-continuous --min-alternate-fraction 0.03 -f '$ref' '$tumor' '$normal' 2>/dev/null | bgzip > '$out/fb.vcf.gz'"
done

echo
bench_header "median of $reps" freebayes
rows=("z1:ZOzavorazira 1 Mb -t 1:1" "z8:ZOzavorazira 1 Mb -t 8, 100 kb:1" "q1:ZOzavorazira 250 kb -t 1:0.25"
  "y1:ZOzavorazira2 1 Mb -t 1:1" "s1:Somalyx 1 Mb -t 1:1" "s8:Somalyx 1 Mb -t 8, 100 kb:1"
  "ss:Somalyx 2 shards + 3 merges -t 8:1" "sv:Somalyx SV stage (solver) -t 8:1" "dl:delly call + filter:1"
  "fb:freebayes --pooled-continuous 1 Mb:1")
for r in "${rows[@]}"; do
  IFS=: read -r key label mb <<<"$r"
  bench_row "$label" "$key" fb "" ""
done

echo
printf '%-34s %9s %9s %9s\n' "stage CPU s, median of $reps" scan assembly pair-HMM
for r in "${rows[@]:0:4}"; do
  IFS=: read -r key label mb <<<"$r"
  row=()
  for stage in scan assembly pairhmm; do
    values=$(awk -F'\t' -v run="$key" -v stage="$stage" '$1 == run && $2 == stage { print $3 }' "$out/stages.tsv")
    if [ -z "$values" ]; then row+=(-); else row+=("$(fmt 2 "$(median $values)")"); fi
  done
  printf '%-34s %9s %9s %9s\n' "$label" "${row[@]}"
done

echo
goal "ZOzavorazira CPU per Mb / freebayes' (1 Mb, -t 1)" "$(quot "$(med z1 CPU)" "$(med fb CPU)")" "<=" 1
goal "ZOzavorazira -t 1 wall / -t 8 wall (1 Mb)" "$(quot "$(med z1 WALL)" "$(med z8 WALL)")" ">=" 5
goal "Somalyx CPU per Mb / ZOzavorazira's (1 Mb, -t 1)" "$(quot "$(med s1 CPU)" "$(med z1 CPU)")" "<=" 1.3
goal "Somalyx SV stage CPU / delly's" "$(quot "$(med sv CPU)" "$(med dl CPU)")" "<=" 1
goal "Somalyx -t 1 wall / -t 8 wall (1 Mb)" "$(quot "$(med s1 WALL)" "$(med s8 WALL)")" ">=" 5
if same_records "$out/s8.vcf.gz" "$out/sv.vcf.gz"; then echo "Somalyx shards + merges + solver: the records of one run"; else
  echo "Somalyx shards + merges + solver: records differ from one run"; fi
goal "ZOzavorazira peak memory 1 Mb / 250 kb (-t 1)" "$(quot "$(med z1 MEM)" "$(med q1 MEM)")" "<=" 1.25

# PASS small records against the planted somatic variants, both sides
# left-aligned and trimmed by bcftools norm (the truth is not normalised).
echo
bcftools norm -f "$ref" -Oz -o "$out/truth.vcf.gz" "$set_dir/somatic.vcf.gz" 2>/dev/null
for key in z1 s1; do
  bcftools view -f PASS -e 'INFO/SVTYPE!=""' "$out/$key.vcf.gz" 2>/dev/null | bcftools norm -f "$ref" -Oz \
    -o "$out/$key.norm.vcf.gz" 2>/dev/null || bcftools view -f PASS "$out/$key.vcf.gz" |
    bcftools norm -f "$ref" -Oz -o "$out/$key.norm.vcf.gz" 2>/dev/null
done
/usr/bin/python3 - "$out/truth.vcf.gz" "ZOzavorazira:$out/z1.norm.vcf.gz" "Somalyx:$out/s1.norm.vcf.gz" <<'PY'
import sys
import pysam
pysam.set_verbosity(0)  # the normalised files have no index
truth = {}
for r in pysam.VariantFile(sys.argv[1]):
    truth[(r.chrom, r.pos, r.ref, r.alts[0])] = (r.info["FRAC"], len(r.ref) == 1 and len(r.alts[0]) == 1)
print("%-14s %6s %9s %22s %22s" % ("PASS, -t 1", "calls", "precision", "SNV recall (>= 10%)", "indel recall (>= 10%)"))
for arg in sys.argv[2:]:
    name, path = arg.split(":", 1)
    calls = {(r.chrom, r.pos, r.ref, r.alts[0]) for r in pysam.VariantFile(path)}
    row = ["%-14s %6d %9.3f" % (name, len(calls), len(calls & truth.keys()) / max(1, len(calls)))]
    for snv in (True, False):
        sites = [k for k, (frac, s) in truth.items() if s == snv and frac >= 0.1]
        found = sum(k in calls for k in sites)
        row.append("%14d/%d %5.3f" % (found, len(sites), found / len(sites)))
    print(" ".join(row))
PY
