#!/bin/bash
# Realigner beside a plain ReadWriter pass over the same BAM (both write a
# sorted BAM with its .bai), at 1 and 8 threads: wall time, CPU time (user +
# system) and peak memory from /usr/bin/time -v, medians of $REPS runs
# (default 3); then Realigner's peak memory as the input doubles, and a
# 5,000x amplicon set around indels.
#   bench/run_realigner.sh [build-dir]
# Reads are simulated into /tmp and removed at the end.  The whole-genome
# set is one simulated megabase (random sequence, an indel planted per kb by
# scripts/fixtures/realign.py, 2x150 at 30x with art_illumina, bwa mem) laid
# twenty times along a 20 Mb contig, the reads shifted with their copy, so
# that aligning once gives a 20 Mb input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
reps=${REPS:-3}
bench_build_driver

work=$(mktemp -d /tmp/vq_realigner_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# ---- one simulated megabase, aligned once
python3 -c '
import random
rng = random.Random(20261226)
s = "".join(rng.choice("ACGT") for _ in range(1000000))
print(">src")
for i in range(0, len(s), 60): print(s[i:i + 60])
' > src.fa
python3 "$root/scripts/fixtures/realign.py" plant --seed 20261227 --source src.fa --contig src --start 0 \
  --length 1000000 --block 1000 --name unit --out unit_
samtools faidx unit_ref.fa
bwa index unit_ref.fa 2>/dev/null
for h in 1 2; do
  art_illumina -ss HS25 -p -l 150 -m 350 -s 30 -na -q -i unit_hap$h.fa -f 15 -rs $(( 700 + h )) -o art.h$h. >/dev/null 2>&1
done
cat art.h1.1.fq art.h2.1.fq > r1.fq
cat art.h1.2.fq art.h2.2.fq > r2.fq
bwa mem -t 8 -R '@RG\tID:bench\tSM:bench\tLB:lib\tPL:ILLUMINA' unit_ref.fa r1.fq r2.fq 2>/dev/null |
  samtools sort -@4 -o unit.bam -
rm -f art.* r1.fq r2.fq

# tile COPIES: ref$COPIES.fa (one contig of COPIES units) and in$COPIES.bam
# (the unit's reads, copy k shifted k units along, names suffixed).
tile() {
  local k=$1
  python3 -c '
import sys
k = int(sys.argv[1])
seq = "".join(l.strip() for l in open("unit_ref.fa") if not l.startswith(">"))
whole = seq * k
print(">big")
for i in range(0, len(whole), 60): print(whole[i:i + 60])
' "$k" > ref$k.fa
  samtools faidx ref$k.fa
  samtools view -h --no-PG unit.bam | python3 -c '
import sys
k = int(sys.argv[1])
unit = None
placed, unplaced = [], []
for line in sys.stdin:
    if line.startswith("@"):
        if line.startswith("@SQ"):
            f = line.rstrip("\n").split("\t")
            unit = int([x for x in f if x.startswith("LN:")][0][3:])
            line = "@SQ\tSN:big\tLN:%d\n" % (unit * k)
        sys.stdout.write(line)
        continue
    f = line.split("\t")
    (unplaced if f[2] == "*" else placed).append(f)
for c in range(k):
    for f in placed:
        g = list(f)
        g[0] += "_%d" % c
        g[2] = "big"
        if int(g[3]) > 0: g[3] = str(int(g[3]) + c * unit)
        if g[6] not in ("=", "*"): g[6] = "big"
        if int(g[7]) > 0 and g[6] != "*": g[7] = str(int(g[7]) + c * unit)
        sys.stdout.write("\t".join(g))
for c in range(k):
    for f in unplaced:
        sys.stdout.write("\t".join([f[0] + "_%d" % c] + f[1:]))
' "$k" | samtools sort -@4 -o in$k.bam - 2>/dev/null
  samtools index in$k.bam
}
tile 10
tile 20
echo "input: $(samtools view -c in20.bam) reads over $(awk '{print $2 / 1e6}' ref20.fa.fai) Mb," \
  "$(( 20 * $(bcftools view -H unit_truth.vcf 2>/dev/null | wc -l) )) planted variants; $(nproc) cores"

out=$work
measure_init rw1 ra1 ra1half rw8 ra8 rw8half ra8half amp1 amp8
for _ in $(seq "$reps"); do
  measure rw1 "$driver" -t 1 -r ref20.fa -i in20.bam --algo ReadWriter out.bam
  measure ra1 "$driver" -t 1 -r ref20.fa -i in20.bam --algo Realigner out.bam
  measure rw8 "$driver" -t 8 -r ref20.fa -i in20.bam --algo ReadWriter out.bam
  measure ra8 "$driver" -t 8 -r ref20.fa -i in20.bam --algo Realigner out.bam
  measure ra1half "$driver" -t 1 -r ref10.fa -i in10.bam --algo Realigner out.bam
  measure rw8half "$driver" -t 8 -r ref10.fa -i in10.bam --algo ReadWriter out.bam
  measure ra8half "$driver" -t 8 -r ref10.fa -i in10.bam --algo Realigner out.bam
done
"$driver" -t 8 -r ref20.fa -i in20.bam --algo Realigner out.bam >/dev/null 2>&1
echo "realigned reads: $(samtools view out.bam | grep -c 'OC:Z:')"

# ---- 5,000x amplicons: 300-base windows around 20 planted indels
python3 -c '
import sys
seq = {}
for name in ("unit_ref.fa", "unit_hap1.fa", "unit_hap2.fa"):
    seq[name] = "".join(l.strip() for l in open(name) if not l.startswith(">"))
sites = [int(l.split("\t")[1]) for l in open("unit_truth.vcf") if not l.startswith("#")][:40:2]
# Each amplicon is cut from the haplotypes at the same reference window;
# haplotype offsets drift by the planted indels before it, found by search.
for h in (1, 2):
    hap = seq["unit_hap%d.fa" % h]
    with open("amp_h%d.fa" % h, "w") as out:
        for i, p in enumerate(sites):
            anchor = seq["unit_ref.fa"][p - 200:p - 150]
            at = hap.find(anchor, max(0, p - 2000))
            out.write(">amp%d\n%s\n" % (i, hap[at:at + 300]))
'
for h in 1 2; do
  art_illumina -ss HS25 -p -l 150 -m 250 -s 10 -na -q -i amp_h$h.fa -f 2500 -rs $(( 800 + h )) -o amp.h$h. >/dev/null 2>&1
done
cat amp.h1.1.fq amp.h2.1.fq > a1.fq
cat amp.h1.2.fq amp.h2.2.fq > a2.fq
bwa mem -t 8 -R '@RG\tID:amp\tSM:amp\tLB:lib\tPL:ILLUMINA' unit_ref.fa a1.fq a2.fq 2>/dev/null |
  samtools sort -@4 -o amp.bam -
samtools index amp.bam
echo "amplicons: $(samtools view -c amp.bam) reads in 20 windows of 300 bases"
for _ in $(seq "$reps"); do
  measure amp1 "$driver" -t 1 -r unit_ref.fa -i amp.bam --algo Realigner out.bam
  measure amp8 "$driver" -t 8 -r unit_ref.fa -i amp.bam --algo Realigner out.bam
done

printf '\n%-34s %8s %8s %8s\n' "run (medians of $reps)" "wall s" "CPU s" "peak MB"
for r in rw1 ra1 ra1half rw8 ra8 rw8half ra8half amp1 amp8; do
  case $r in
    rw1) label="ReadWriter -t 1, 20 Mb" ;; ra1) label="Realigner -t 1, 20 Mb" ;;
    rw8) label="ReadWriter -t 8, 20 Mb" ;; ra8) label="Realigner -t 8, 20 Mb" ;;
    ra8half) label="Realigner -t 8, 10 Mb" ;; ra1half) label="Realigner -t 1, 10 Mb" ;;
    rw8half) label="ReadWriter -t 8, 10 Mb" ;; amp1) label="Realigner -t 1, amplicons 5000x" ;;
    amp8) label="Realigner -t 8, amplicons 5000x" ;;
  esac
  printf '%-34s %8s %8s %8s\n' "$label" "$(fmt 2 "$(med $r WALL)")" "$(fmt 2 "$(med $r CPU)")" "$(fmt 0 "$(med $r MEM)")"
done
echo
goal "Realigner / ReadWriter wall, -t 8" "$(quot "$(med ra8 WALL)" "$(med rw8 WALL)")" "<=" 2
printf '%-62s %8s\n' "Realigner / ReadWriter wall, -t 1" "$(fmt 2 "$(quot "$(med ra1 WALL)" "$(med rw1 WALL)")")"
printf '%-62s %8s\n' "Realigner / ReadWriter CPU, -t 8" "$(fmt 2 "$(quot "$(med ra8 CPU)" "$(med rw8 CPU)")")"
goal "Realigner peak memory, 20 Mb / 10 Mb, -t 1" "$(quot "$(med ra1 MEM)" "$(med ra1half MEM)")" "<=" 1.2
# At 8 threads the output thread's queue of finished pieces grows with the
# input for ReadWriter as well; the second line sets Realigner beside it.
printf '%-62s %8s\n' "Realigner peak memory, 20 Mb / 10 Mb, -t 8" "$(fmt 2 "$(quot "$(med ra8 MEM)" "$(med ra8half MEM)")")"
printf '%-62s %8s\n' "ReadWriter peak memory, 20 Mb / 10 Mb, -t 8" "$(fmt 2 "$(quot "$(med rw8 MEM)" "$(med rw8half MEM)")")"
