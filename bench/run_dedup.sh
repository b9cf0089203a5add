#!/bin/bash
# Duplicate marking on simulated read pairs (10% duplicates, some of them
# optical): both passes of the driver (LocusCollector, then Dedup) at 1 and
# 8 threads beside samtools (collate, fixmate -m, sort, markdup) at 8
# threads, sambamba markdup -t 8 and picard MarkDuplicates.  Wall time, CPU
# time (user + system) and peak memory from /usr/bin/time -v, medians of
# the repetitions; then the ratios to ours at 8 threads.  Two input sizes
# show whether memory stays flat as the input grows.
#   bench/run_dedup.sh [build-dir] [pairs] [reps]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
pairs=${2:-2000000}
reps=${3:-3}
bench_build_driver

work=$(mktemp -d /tmp/vq_dedup_run.XXXXXX)
trap 'rm -rf "$work"' EXIT

# simulate N OUT.bam: N pairs of 2x100 on three 60 Mb contigs, fragments of
# 300 +- 50; one pair in ten copies an earlier molecule (a quarter of the
# copies beside it on the flow cell).
simulate() {
  python3 - "$1" <<'PY' | samtools sort -@8 -m 512M -l 1 -o "$2" - 2>/dev/null
import random, sys
n = int(sys.argv[1]); rng = random.Random(11)
contigs = [("chr1", 60000000), ("chr2", 60000000), ("chr3", 60000000)]
w = sys.stdout.write
w("@HD\tVN:1.6\tSO:unsorted\n")
for c, l in contigs: w("@SQ\tSN:%s\tLN:%d\n" % (c, l))
w("@RG\tID:rg1\tSM:s\tLB:lib1\tPL:ILLUMINA\n")
bases = "".join(rng.choice("ACGT") for _ in range(4096))
quals = "".join(chr(33 + rng.choice((12, 25, 30, 37, 40))) for _ in range(4096))
molecules = []
for i in range(n):
    if molecules and rng.random() < 0.1:
        c, p, ins, rev, tile, x, y = rng.choice(molecules)
        if rng.random() < 0.25: x += rng.randint(-50, 50); y += rng.randint(-50, 50)
        else: tile, x, y = rng.randint(1101, 1116), rng.randint(1000, 30000), rng.randint(1000, 90000)
    else:
        c, l = contigs[rng.randrange(3)]
        p = rng.randint(1000, l - 2000); ins = max(120, int(rng.gauss(300, 50))); rev = rng.random() < 0.5
        tile, x, y = rng.randint(1101, 1116), rng.randint(1000, 30000), rng.randint(1000, 90000)
        if len(molecules) < 200000: molecules.append((c, p, ins, rev, tile, x, y))
        elif rng.random() < 0.05: molecules[rng.randrange(200000)] = (c, p, ins, rev, tile, x, y)
    name = "SIM:1:FC:%d:%d:%d:%d" % (i % 8 + 1, tile, x, y)
    p2 = p + ins - 100
    o = rng.randrange(3000)
    s1, q1 = bases[o:o + 100], quals[o:o + 100]
    o = rng.randrange(3000)
    s2, q2 = bases[o:o + 100], quals[o:o + 100]
    f1, f2 = (83, 163) if rev else (99, 147)
    if rev: f1, f2 = 163, 83
    w("%s\t%d\t%s\t%d\t60\t100M\t=\t%d\t%d\t%s\t%s\tRG:Z:rg1\n" % (name, f1 if not rev else 163, c, p + 1, p2 + 1, ins, s1, q1))
    w("%s\t%d\t%s\t%d\t60\t100M\t=\t%d\t%d\t%s\t%s\tRG:Z:rg1\n" % (name, f2 if not rev else 83, c, p2 + 1, p + 1, -ins, s2, q2))
PY
  samtools index "$2"
}

declare -A WALL CPU MEM
# measure NAME REPS COMMAND...: medians of wall s, CPU s, peak RSS MB.
measure() {
  local name=$1 n=$2; shift 2
  local walls=() cpus=() mems=()
  for _ in $(seq "$n"); do
    rm -rf "$work"/out* "$work"/sc*
    timed_run "$work" "$@"
    walls+=("$RUN_WALL"); cpus+=("$RUN_CPU"); mems+=("$RUN_MEM")
  done
  WALL[$name]=$(median "${walls[@]}"); CPU[$name]=$(median "${cpus[@]}"); MEM[$name]=$(median "${mems[@]}")
  printf '%-40s %8.2f %8.2f %8.0f\n' "$name" "${WALL[$name]}" "${CPU[$name]}" "${MEM[$name]}"
}

# Both passes as one measured command, so wall, CPU and peak memory cover
# the whole job.
ours() {  # threads in.bam
  echo "$driver -t $1 -i $2 --algo LocusCollector --fun score_info $work/sc.gz &&" \
       "$driver -t $1 -i $2 --algo Dedup --score_info $work/sc.gz --metrics $work/out.txt $work/out.bam"
}

for size in $((pairs / 4)) $pairs; do
  in=$work/in_$size.bam
  simulate "$size" "$in"
  echo "input: $size pairs, $(samtools view -c "$in") records, $(stat -c %s "$in") bytes"
  printf '%-40s %8s %8s %8s\n' "medians ($reps runs; picard 1)" "wall s" "CPU s" "peak MB"
  measure "driver both passes -t 1 ($size)" "$reps" bash -c "$(ours 1 "$in")"
  measure "driver both passes -t 8 ($size)" "$reps" bash -c "$(ours 8 "$in")"
  measure "driver LocusCollector -t 8 ($size)" "$reps" "$driver" -t 8 -i "$in" --algo LocusCollector --fun score_info "$work/sc.gz"
  [ $size = $pairs ] || continue
  measure "samtools collate+fixmate+sort+markdup -@8" "$reps" bash -c \
    "samtools collate -@8 -O -u $in $work/out.c | samtools fixmate -@8 -m -u - - | samtools sort -@8 -u -T $work/out.s - | samtools markdup -@8 --write-index - $work/out.bam"
  if command -v sambamba >/dev/null; then
    measure "sambamba markdup -t 8" "$reps" sambamba markdup -t 8 --tmpdir "$work" "$in" "$work/out.bam"
  fi
  measure "picard MarkDuplicates" 1 PicardCommandLine MarkDuplicates I="$in" O="$work/out.bam" M="$work/out.txt" \
    ASSUME_SORT_ORDER=coordinate CREATE_INDEX=true VALIDATION_STRINGENCY=SILENT QUIET=true TMP_DIR="$work"
  ref="driver both passes -t 8 ($size)"
  echo "ratios to ours at 8 threads (wall, CPU, memory):"
  for k in "samtools collate+fixmate+sort+markdup -@8" "sambamba markdup -t 8" "picard MarkDuplicates" \
           "driver both passes -t 1 ($size)"; do
    [ -n "${WALL[$k]:-}" ] || continue
    printf '  %-40s %6.2fx %6.2fx %6.2fx\n' "$k" "$(echo "${WALL[$k]} / ${WALL[$ref]}" | bc -l)" \
      "$(echo "${CPU[$k]} / ${CPU[$ref]}" | bc -l)" "$(echo "${MEM[$k]} / ${MEM[$ref]}" | bc -l)"
  done
done
