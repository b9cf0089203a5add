#!/bin/bash
# VariantPhaser beside whatshap on a 20 Mb simulated genome with about
# 20,000 heterozygous SNVs (scripts/simulate-long-reads --synthetic):
# HiFi-like reads at 30x and 2x150 short reads at 30x (scripts/phasing-sets),
# the truth's SNVs and small indels with phase removed as input.  Ours at 1
# and 8 threads, `whatshap phase --only-snvs` (it has one thread): wall time,
# CPU time (user + system) and peak memory, medians of the repetitions; the
# switch error rate (`whatshap compare` against the phased truth) and block
# N50 (`whatshap stats`) of both.  Goal: at 8 threads at least 4x faster
# than whatshap with no more peak memory.
#   bench/run_phaser.sh [build-dir] [reps]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
reps=${2:-${VQ_BENCH_REPS:-1}}
bench_build_driver

set_dir=$("$root/scripts/simulate-long-reads" --synthetic 20000000 70 | tail -1)
data=$("$root/scripts/phasing-sets" "$set_dir")
ws=$("$root/scripts/setup-whatshap")/whatshap
out=$(mktemp -d /tmp/vq_phaser_run.XXXXXX)
trap 'rm -rf "$out"' EXIT
vcf=$data/truth_unphased.vcf.gz

# score VCF: "switch_rate n50" against the phased truth.
score() {
  "$ws" compare --names truth,x --tsv-pairwise "$out/cmp.tsv" "$data/truth_snv.vcf.gz" "$1" >/dev/null 2>&1
  "$ws" stats --tsv "$out/stats.tsv" "$1" >/dev/null 2>&1
  /usr/bin/python3 - "$out/cmp.tsv" "$out/stats.tsv" <<'PY'
import csv, sys
cmp = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
stats = [r for r in csv.DictReader(open(sys.argv[2]), delimiter="\t") if r["chromosome"] == "ALL"]
pairs = sum(int(r["all_assessed_pairs"]) for r in cmp)
switches = sum(int(r["all_switches"]) for r in cmp)
n50 = stats[-1]["block_n50"] if stats and stats[-1]["block_n50"] not in ("", "nan") else "0"
print("%.5f %d" % (switches / pairs if pairs else 0.0, int(float(n50))))
PY
}

echo "VariantPhaser beside whatshap $("$ws" --version), $(grep -c . "$set_dir/ref.fa.fai") contigs," \
  "$(bcftools view -H -g het -v snps "$vcf" | wc -l) het SNVs, $reps repetition(s)"
printf "%-8s %-10s %9s %9s %9s %10s %10s\n" reads run wall_s cpu_s mem_mb ser n50
for reads in hifi30 short30; do
  bam=$data/$reads.bam
  [ -f "$bam" ] || bam=$set_dir/$reads.bam
  measure_init t1 t8 ws
  for _ in $(seq "$reps"); do
    measure t1 "$driver" -r "$data/ref.fa" -i "$bam" -t 1 --algo VariantPhaser -v "$vcf" "$out/$reads.t1.vcf.gz"
    measure t8 "$driver" -r "$data/ref.fa" -i "$bam" -t 8 --algo VariantPhaser -v "$vcf" "$out/$reads.t8.vcf.gz"
    measure ws "$ws" phase --only-snvs --reference "$data/ref.fa" -o "$out/$reads.ws.vcf" "$vcf" "$bam"
  done
  for run in t1 t8 ws; do
    f=$out/$reads.$run.vcf.gz
    [ "$run" = ws ] && f=$out/$reads.ws.vcf
    read -r ser n50 <<<"$(score "$f")"
    printf "%-8s %-10s %9s %9s %9s %10s %10s\n" "$reads" "$run" "$(fmt 1 "$(med $run WALL)")" \
      "$(fmt 1 "$(med $run CPU)")" "$(fmt 0 "$(med $run MEM)")" "$ser" "$n50"
  done
  echo "$reads: whatshap wall / ours at 8 threads = $(fmt 2 "$(quot "$(med ws WALL)" "$(med t8 WALL)")")," \
    "our peak memory / whatshap's = $(fmt 2 "$(quot "$(med t8 MEM)" "$(med ws MEM)")")"
done
