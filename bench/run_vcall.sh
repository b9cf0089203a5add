#!/bin/bash
# Variant-calling framework speed: the test-only pileup caller (_PileupCall
# of the test build of the program, default annotations) at -t 1 and at
# -t 8 against `bcftools mpileup -a AD | bcftools call -mv` on a 30x donor
# of a 5 Mb genome.
#   bench/run_vcall.sh [build-dir]
# Four tables:
#  1. wall seconds, CPU seconds (user + system) and peak resident MB of the
#     whole genome: medians of $VQ_BENCH_REPS runs (default 3) taken in
#     turn, so the load of a shared machine falls on every command alike;
#  2. peak memory over the first 1, 2.5 and 5 Mb at a fixed number of
#     shards in flight (100 kb shards): it should not grow with the region,
#     as reads are held per shard and records streamed;
#  3. records per second with default annotations: --emit_mode all at the
#     sites of a VCF that lists every position of the first 1 Mb, beside
#     `bcftools call -m` (a record at every position) over the same 1 Mb;
#  4. computeQual sites per second at 1, 100 and 1,000 samples
#     (bench/compute_qual_bench.cpp).
# The input is made once and kept in $VQ_BENCH_DIR (default
# /tmp/vq_bench_vcall5m; delete it to make a new one): a random 5 Mb contig
# with planted SNVs and 1-10 bp indels about every kb (a third of them
# homozygous), 2x100 read pairs simulated (art_illumina, HS20) at 15x from
# each haplotype, aligned with bwa mem.  Run it on an idle machine with at
# least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench-vcall}
work=${VQ_BENCH_DIR:-/tmp/vq_bench_vcall5m}
reps=${VQ_BENCH_REPS:-3}

[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" driver_test >/dev/null
driver=$build/driver_test

# make_donor WORK: WORK/ref.fa (one 5 Mb contig "bench", with .fai),
# WORK/truth.vcf.gz (the planted variants, phased) and WORK/donor.bam (30x,
# indexed), unless the BAM index is already there.
make_donor() {
  local work=$1
  [ -s "$work/donor.bam.bai" ] && return
  echo "making $work/donor.bam (once)" >&2
  mkdir -p "$work"
  python3 - "$work" <<'EOF'
import random, sys
work = sys.argv[1]
rng = random.Random(5005)
n = 5_000_000
ref = rng.choices("ACGT", weights=[0.3, 0.2, 0.2, 0.3], k=n)
haps = [[], []]
vcf = ["##fileformat=VCFv4.2", "##contig=<ID=bench,length=%d>" % n,
       '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tdonor"]
pos = 0  # next reference base not yet copied to the haplotypes
site = 500
while site < n - 500:
    kind = rng.random()
    if kind < 0.8:
        r = ref[site]
        a = rng.choice([b for b in "ACGT" if b != r])
        end = site + 1
    elif kind < 0.9:  # insertion after ref[site]
        r = ref[site]
        a = r + "".join(rng.choices("ACGT", k=rng.randint(1, 10)))
        end = site + 1
    else:  # deletion of the bases after ref[site]
        end = site + 1 + rng.randint(1, 10)
        r = "".join(ref[site:end])
        a = r[0]
    u = rng.random()
    gt = (1, 1) if u < 1 / 3 else (0, 1) if u < 2 / 3 else (1, 0)
    for h in range(2):
        haps[h].extend(ref[pos:site])
        haps[h].extend(a if gt[h] else r)
    pos = end
    vcf.append("bench\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%d|%d" % (site + 1, r, a, gt[0], gt[1]))
    site = end + rng.randint(200, 1800)
for h in range(2):
    haps[h].extend(ref[pos:])

def fasta(path, name, seq):
    with open(path, "w") as f:
        f.write(">%s\n" % name)
        s = "".join(seq)
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")

fasta(work + "/ref.fa", "bench", ref)
for h in range(2):
    fasta("%s/hap%d.fa" % (work, h + 1), "hap%d" % (h + 1), haps[h])
with open(work + "/truth.vcf", "w") as f:
    f.write("\n".join(vcf) + "\n")
EOF
  bgzip -f "$work/truth.vcf" && tabix -f -p vcf "$work/truth.vcf.gz"
  samtools faidx "$work/ref.fa"
  bwa index "$work/ref.fa" 2>/dev/null
  for h in 1 2; do
    art_illumina -ss HS20 -p -l 100 -m 300 -s 30 -na -q -f 15 -rs $((3030 + h)) -i "$work/hap$h.fa" \
      -o "$work/art$h." >/dev/null 2>&1
  done
  cat "$work/art1.1.fq" "$work/art2.1.fq" >"$work/r1.fq"
  cat "$work/art1.2.fq" "$work/art2.2.fq" >"$work/r2.fq"
  bwa mem -t "$(nproc)" -R '@RG\tID:bench\tSM:donor\tLB:lib\tPL:ILLUMINA' "$work/ref.fa" "$work/r1.fq" "$work/r2.fq" \
    2>/dev/null | samtools sort -@4 -o "$work/donor.bam" - 2>/dev/null
  samtools index "$work/donor.bam"
  rm -f "$work"/art*.fq "$work"/r?.fq "$work"/hap?.fa "$work"/ref.fa.{amb,ann,bwt,pac,sa}
}

# make_every WORK: WORK/every.vcf.gz, every position of the first 1 Mb as
# a SNP site, for the records/s table.
make_every() {
  local work=$1
  [ -s "$work/every.vcf.gz.tbi" ] && return
  awk 'NR > 1 { printf "%s", $0 } END { print "" }' "$work/ref.fa" | cut -c1-1000000 |
    awk 'BEGIN { n["A"] = "C"; n["C"] = "G"; n["G"] = "T"; n["T"] = "A"
                 print "##fileformat=VCFv4.2\n##contig=<ID=bench,length=5000000>"
                 print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" }
         { for (i = 1; i <= length($0); ++i) { b = substr($0, i, 1); print "bench\t" i "\t.\t" b "\t" n[b] "\t.\t.\t." } }' |
    bgzip >"$work/every.vcf.gz"
  tabix -f -p vcf "$work/every.vcf.gz"
}

make_donor "$work"
make_every "$work"
ref=$work/ref.fa
bam=$work/donor.bam
n=$(samtools idxstats "$bam" | awk '{ s += $3 + $4 } END { print s }')
echo "input: $n records, $(stat -c %s "$bam") bytes, $(awk '{ s += $2 } END { print s }' "$ref.fai") bases," \
  "$(bcftools view -H "$work/truth.vcf.gz" | wc -l) planted variants; $(nproc) cores"

out=$work/out
mkdir -p "$out"

# measure NAME COMMAND...: one run (timed_run of lib.sh); appends its wall,
# CPU (user + system) and peak resident MB to the arrays WALL_NAME, CPU_NAME
# and MEM_NAME.
measure() {
  local name=$1; shift
  timed_run "$out" "$@"
  eval "WALL_$name+=($RUN_WALL); CPU_$name+=($RUN_CPU); MEM_$name+=($RUN_MEM)"
}
# med NAME KIND: the median of KIND (WALL, CPU or MEM) over the runs of NAME.
med() { eval "median \"\${$2_$1[@]}\""; }

contig=bench
# The commands run under /usr/bin/time, so they are programs, not functions.
pileup=("$driver" -r "$ref" -i "$bam")

# 1. Whole genome, the three commands in turn.
WALL_p1=() CPU_p1=() MEM_p1=() WALL_p8=() CPU_p8=() MEM_p8=() WALL_p8s=() CPU_p8s=() MEM_p8s=() WALL_bcf=() CPU_bcf=() MEM_bcf=()
for _ in $(seq "$reps"); do
  measure p1 "${pileup[@]}" -t 1 --algo _PileupCall "$out/pileup1.vcf.gz"
  measure p8 "${pileup[@]}" -t 8 --algo _PileupCall "$out/pileup8.vcf.gz"
  measure p8s "${pileup[@]}" -t 8 --traverse_param 100000 --algo _PileupCall "$out/pileup8s.vcf.gz"
  measure bcf bash -c "bcftools mpileup -a AD -f '$ref' '$bam' 2>/dev/null | bcftools call -mv -Oz -o '$out/bcftools.vcf.gz'"
done
records() { bcftools view -H "$1" | wc -l; }
echo
printf '%-36s %9s %9s %9s %9s\n' "whole genome (median of $reps)" "wall s" "CPU s" "peak MB" records
for r in "p1:_PileupCall -t 1:pileup1" "p8:_PileupCall -t 8:pileup8" "p8s:_PileupCall -t 8, 100 kb shards:pileup8s" "bcf:bcftools mpileup -a AD | call -mv:bcftools"; do
  IFS=: read -r key label file <<<"$r"
  printf '%-36s %9.2f %9.2f %9.0f %9d\n' "$label" "$(med "$key" WALL)" "$(med "$key" CPU)" "$(med "$key" MEM)" \
    "$(records "$out/$file.vcf.gz")"
done
printf 'bcftools wall / _PileupCall -t 8 wall: %.1fx; bcftools wall / -t 1 wall: %.1fx; CPU bcftools / -t 1: %.1fx\n' \
  "$(echo "$(med bcf WALL) / $(med p8 WALL)" | bc -l)" "$(echo "$(med bcf WALL) / $(med p1 WALL)" | bc -l)" \
  "$(echo "$(med bcf CPU) / $(med p1 CPU)" | bc -l)"
cmp <(bcftools view -H "$out/pileup1.vcf.gz") <(bcftools view -H "$out/pileup8.vcf.gz") >/dev/null &&
  echo "-t 1 and -t 8 records identical"
# How many planted variants each found (same position, REF and ALT).
found() { bcftools isec -n=2 -w1 -c none "$work/truth.vcf.gz" "$1" 2>/dev/null | grep -vc '^#' || true; }
for f in pileup8 bcftools; do
  [ -s "$out/$f.vcf.gz.tbi" ] || tabix -f -p vcf "$out/$f.vcf.gz"
done
echo "planted variants found: _PileupCall $(found "$out/pileup8.vcf.gz"), bcftools $(found "$out/bcftools.vcf.gz")" \
  "(the test caller calls SNVs only)"

# 2. Memory as the region grows, at a fixed number of shards in flight.
echo
printf '%-36s %9s %9s %9s %9s\n' "region, 100 kb shards (median of $reps)" "-t 1 s" "-t 1 MB" "-t 8 s" "-t 8 MB"
for mb in 1 2.5 5; do
  end=$(echo "$mb * 1000000 / 1" | bc)
  key=${mb/./_}
  eval "WALL_a$key=() CPU_a$key=() MEM_a$key=() WALL_b$key=() CPU_b$key=() MEM_b$key=()"
  for _ in $(seq "$reps"); do
    for t in 1 8; do
      k=a$key
      [ "$t" = 8 ] && k=b$key
      measure "$k" "${pileup[@]}" -t "$t" --traverse_param 100000 --interval "$contig:1-$end" --algo _PileupCall \
        "$out/region.vcf.gz"
    done
  done
  printf '%-36s %9.2f %9.0f %9.2f %9.0f\n' "$contig:1-$end" "$(med "a$key" WALL)" "$(med "a$key" MEM)" \
    "$(med "b$key" WALL)" "$(med "b$key" MEM)"
done

# 3. Records per second with default annotations, a record at every
# position of the first 1 Mb.
echo
region=$contig:1-1000000
printf '%-48s %9s %9s %12s\n' "every position of $region (median of $reps)" "wall s" records "records/s"
WALL_all1=() CPU_all1=() MEM_all1=() WALL_all8=() CPU_all8=() MEM_all8=() WALL_bcfall=() CPU_bcfall=() MEM_bcfall=()
every=(--algo _PileupCall --emit_mode all --given "$work/every.vcf.gz")
for _ in $(seq "$reps"); do
  measure all1 "${pileup[@]}" -t 1 --interval "$region" "${every[@]}" "$out/all1.vcf.gz"
  measure all8 "${pileup[@]}" -t 8 --traverse_param 100000 --interval "$region" "${every[@]}" "$out/all8.vcf.gz"
  measure bcfall bash -c "bcftools mpileup -a AD -r '$region' -f '$ref' '$bam' 2>/dev/null | bcftools call -m -Oz -o '$out/bcfall.vcf.gz'"
done
for r in "all1:_PileupCall -t 1 --emit_mode all --given:all1" \
  "all8:_PileupCall -t 8 (100 kb shards), same:all8" "bcfall:bcftools mpileup -a AD | call -m:bcfall"; do
  IFS=: read -r key label file <<<"$r"
  recs=$(records "$out/$file.vcf.gz")
  w=$(med "$key" WALL)
  printf '%-48s %9.2f %9d %12.0f\n' "$label" "$w" "$recs" "$(echo "$recs / $w" | bc -l)"
done

# 4. The site-quality step alone.
echo
cmake -S "$root" -B "$build" -DVQ_BENCH=ON >/dev/null
ninja -C "$build" compute_qual_bench >/dev/null
"$build/bench/compute_qual_bench" 2>/dev/null
