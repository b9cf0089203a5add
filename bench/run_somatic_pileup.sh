#!/bin/bash
# Somatic pileup calling on the simulated tumour/normal set
# (scripts/simulate-somatic: 1 Mb of real chr20, tumour 60x, normal 30x,
# 2x150): TNsnv at -t 1 and at -t 8 with 100 kb shards beside
# `bcftools mpileup -a AD | bcftools call -mv` and
# `freebayes --pooled-continuous --min-alternate-fraction 0.03` on the pair;
# then the same on a 10 Mb synthetic pair (the set's reads repeated on ten
# copies of its contig) for TNsnv and bcftools; then ContaminationAssessment
# (-t 1) on the contaminated tumour beside `samtools mpileup -B -l sites.bed`
# over the population sites, on the 1 Mb set and on its ten copies.
#   bench/run_somatic_pileup.sh [build-dir]
# VQ_BENCH_PARTS=contamination runs the ContaminationAssessment comparison
# only.  One table: wall seconds, CPU seconds (user + system), CPU seconds
# per Mb and as a share of bcftools', peak resident MB; then the somatic SNV
# recall per fraction and the precision of the three callers on the 1 Mb set
# (scripts/somatic_concordance.py).  Times are medians of $VQ_BENCH_REPS runs
# (default 3) taken in turn; the ContaminationAssessment runs last a few
# tenths of a second, so they are timed to the millisecond and are best
# judged over 11 runs or more.  Goals: CPU per Mb at most bcftools'; -t 8 at
# least five times faster than -t 1; the same peak memory at 1 and 10 Mb
# (within 25%); ContaminationAssessment no slower than mpileup.  Run it on
# an idle machine with at least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
germline_bench_setup "${1:-$root/build-bench-somatic}"

parts=${VQ_BENCH_PARTS:-all}
set_dir=$("$root/scripts/simulate-somatic")
ref=$set_dir/ref.fa
tumor=$set_dir/tumor.bam
normal=$set_dir/normal.bam
mb=1
out=$(mktemp -d "${TMPDIR:-/tmp}/vq_bench_somatic.XXXXXX")
trap 'rm -rf "$out"' EXIT
echo "input: $(samtools idxstats "$tumor" | awk '{ s += $3 } END { print s }') tumour and" \
  "$(samtools idxstats "$normal" | awk '{ s += $3 } END { print s }') normal reads, 1 Mb; $(nproc) cores"

# The 10 Mb copies: ten copies of the contig, each with all of the set's
# reads (and for ContaminationAssessment its population and genotype sites).
big=$out/big
mkdir -p "$big"
for i in $(seq 0 9); do sed "1s/.*/>chr20_$i/" "$ref"; done >"$big/ref.fa"
samtools faidx "$big/ref.fa"
copy_bam() {  # IN OUT: the reads of IN once on each copy
  {
    samtools view -H "$1" | grep -v '^@SQ'
    for i in $(seq 0 9); do printf '@SQ\tSN:chr20_%d\tLN:1000000\n' "$i"; done
    for i in $(seq 0 9); do samtools view "$1" | awk -v c="chr20_$i" -v OFS='\t' '{ $3 = c; if ($7 == "chr20") $7 = c; print }'; done
  } | samtools view --no-PG -b -o "$2" -
  samtools index "$2"
}
copy_vcf() {  # IN OUT: the records of IN once on each copy
  {
    zcat "$1" | grep '^##' | grep -v '^##contig'
    for i in $(seq 0 9); do printf '##contig=<ID=chr20_%d,length=1000000>\n' "$i"; done
    zcat "$1" | grep '^#CHROM'
    for i in $(seq 0 9); do zcat "$1" | awk -v c="chr20_$i" -v OFS='\t' '!/^#/ { $1 = c; print }'; done
  } | bgzip >"$2"
  tabix -p vcf "$2"
}

tnsnv() {  # REF TUMOUR NORMAL THREADS OUT [DRIVER OPTIONS...]
  local r=$1 t=$2 n=$3 th=$4 o=$5
  shift 5
  measure_cmd=("$driver" -r "$r" -i "$t" -i "$n" -t "$th" "$@" --algo TNsnv --tumor_sample tumor --normal_sample normal "$o")
}

# ContaminationAssessment at -t 1 beside samtools mpileup over the same
# sites, on the 1 Mb set and on its ten copies; the four runs in turn,
# $reps times.  The two estimates on the copies must be equal to the 1 Mb
# one (the same reads ten times over), which the table also shows.
contamination_bench() {
  local t=$set_dir/tumor_contaminated.bam
  copy_bam "$t" "$big/tumor_contaminated.bam"
  copy_vcf "$set_dir/population.vcf.gz" "$big/population.vcf.gz"
  copy_vcf "$set_dir/normal.genotypes.vcf.gz" "$big/normal.genotypes.vcf.gz"
  for d in "$set_dir" "$big"; do
    local o=$out/$([[ $d == "$big" ]] && echo big || echo small)
    mkdir -p "$o"
    zcat "$d/population.vcf.gz" | awk -v OFS='\t' '!/^#/ { print $1, $2 - 1, $2 }' >"$o/sites.bed"
    local r=$d/ref.fa
    [[ $d == "$big" ]] && r=$big/ref.fa
    echo "$driver -r $r -i $d/tumor_contaminated.bam -t 1 --algo ContaminationAssessment --pop_vcf $d/population.vcf.gz --genotype_vcf $d/normal.genotypes.vcf.gz --population POP --type SAMPLE $o/ca.txt" >"$o/ca.cmd"
    echo "samtools mpileup -B -l $o/sites.bed -f $r $d/tumor_contaminated.bam -o $o/mp.txt" >"$o/mp.cmd"
  done
  echo "ContaminationAssessment beside samtools mpileup -B -l sites.bed, medians of $reps runs in turn:"
  /usr/bin/python3 - "$reps" "$out/small" "$out/big" <<'PY'
import resource, statistics, subprocess, sys, time
reps, dirs = int(sys.argv[1]), sys.argv[2:]
runs = [(d, k) for d in dirs for k in ("ca", "mp")]
wall = {r: [] for r in runs}
cpu = {r: [] for r in runs}
for _ in range(reps):
    for d, k in runs:
        cmd = open("%s/%s.cmd" % (d, k)).read().split()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        wall[(d, k)].append(time.perf_counter() - t0)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu[(d, k)].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
print("%-28s %8s %8s %8s %8s %12s" % ("", "wall s", "CPU s", "mp wall", "mp CPU", "wall / mp"))
for d in dirs:
    label = "1 Mb" if d.endswith("small") else "10 Mb (ten copies)"
    w, c = statistics.median(wall[(d, "ca")]), statistics.median(cpu[(d, "ca")])
    mw, mc = statistics.median(wall[(d, "mp")]), statistics.median(cpu[(d, "mp")])
    est = [l.split("\t") for l in open(d + "/ca.txt")][1]
    print("%-28s %8.3f %8.3f %8.3f %8.3f %12.3f   estimate %s%% [%s, %s] from %s sites" %
          (label, w, c, mw, mc, w / mw, est[3], est[5], est[6], est[7].strip()))
    print("goal: ContaminationAssessment wall / mpileup wall, %s %.2f (goal <= 1) %s" %
          (label, w / mw, "yes" if w <= mw else "NO"))
PY
}

if [[ $parts == contamination ]]; then
  contamination_bench
  exit 0
fi

copy_bam "$tumor" "$big/tumor.bam"
copy_bam "$normal" "$big/normal.bam"

measure_init t1 t8 bcf fb bt1 bt8 bbcf
for _ in $(seq "$reps"); do
  tnsnv "$ref" "$tumor" "$normal" 1 "$out/t1.vcf.gz"
  measure t1 "${measure_cmd[@]}"
  tnsnv "$ref" "$tumor" "$normal" 8 "$out/t8.vcf.gz" --traverse_param 100000
  measure t8 "${measure_cmd[@]}"
  measure bcf bash -c "bcftools mpileup -a AD -f '$ref' '$tumor' '$normal' 2>/dev/null | bcftools call -mv -Oz -o '$out/bcf.vcf.gz' 2>/dev/null"
  measure fb bash -c "freebayes --pooled-continuous --min-alternate-fraction 0.03 -f '$ref' '$tumor' '$normal' 2>/dev/null | bgzip > '$out/fb.vcf.gz'"
  tnsnv "$big/ref.fa" "$big/tumor.bam" "$big/normal.bam" 1 "$out/bt1.vcf.gz"
  measure bt1 "${measure_cmd[@]}"
  tnsnv "$big/ref.fa" "$big/tumor.bam" "$big/normal.bam" 8 "$out/bt8.vcf.gz" --traverse_param 100000
  measure bt8 "${measure_cmd[@]}"
  measure bbcf bash -c "bcftools mpileup -a AD -f '$big/ref.fa' '$big/tumor.bam' '$big/normal.bam' 2>/dev/null | bcftools call -mv -Oz -o '$out/bbcf.vcf.gz' 2>/dev/null"
done

echo
bench_header "median of $reps" bcf
mb=1
for r in "t1:TNsnv 1 Mb -t 1" "t8:TNsnv 1 Mb -t 8, 100 kb shards" "bcf:bcftools mpileup | call 1 Mb" \
  "fb:freebayes 1 Mb"; do
  IFS=: read -r key label <<<"$r"
  bench_row "$label" "$key" bcf "" ""
done
mb=10
for r in "bt1:TNsnv 10 Mb -t 1" "bt8:TNsnv 10 Mb -t 8, 100 kb shards" "bbcf:bcftools mpileup | call 10 Mb"; do
  IFS=: read -r key label <<<"$r"
  bench_row "$label" "$key" bbcf "" ""
done

# On a shared machine the -t 8 wall says more about the other jobs than
# about TNsnv: one more 10 Mb -t 8 run, with the time its threads spent
# runnable but waiting for a core (/proc schedstat, sampled until they end)
# beside their time on a core.
tnsnv "$big/ref.fa" "$big/tumor.bam" "$big/normal.bam" 8 "$out/bt8.vcf.gz" --traverse_param 100000
/usr/bin/python3 - "${measure_cmd[@]}" <<'PY'
import os, subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
last = {}
while p.poll() is None:
    try:
        for tid in os.listdir("/proc/%d/task" % p.pid):
            try:
                last[tid] = [int(x) for x in open("/proc/%d/task/%s/schedstat" % (p.pid, tid)).read().split()[:2]]
            except (OSError, ValueError):
                pass
    except OSError:
        pass
    time.sleep(0.01)
print("TNsnv 10 Mb -t 8: threads on a core %.1f s, runnable and waiting for one %.1f s" %
      (sum(r for r, _ in last.values()) / 1e9, sum(w for _, w in last.values()) / 1e9))
PY

echo
/usr/bin/python3 "$root/scripts/somatic_concordance.py" "$set_dir" "$out/t8.vcf.gz" "$out/bcf.vcf.gz" "$out/fb.vcf.gz" \
  "$out/t8.vcf.gz" >"$out/scores.txt" || true
head -n 5 "$out/scores.txt"

echo
goal "TNsnv CPU per Mb / bcftools' (1 Mb, -t 1)" "$(quot "$(med t1 CPU)" "$(med bcf CPU)")" "<=" 1
goal "TNsnv CPU per Mb / bcftools' (10 Mb, -t 1)" "$(quot "$(med bt1 CPU)" "$(med bbcf CPU)")" "<=" 1
goal "TNsnv -t 1 wall / -t 8 wall (10 Mb)" "$(quot "$(med bt1 WALL)" "$(med bt8 WALL)")" ">=" 5
goal "TNsnv peak memory 10 Mb / 1 Mb (-t 1)" "$(quot "$(med bt1 MEM)" "$(med t1 MEM)")" "<=" 1.25

echo
contamination_bench
