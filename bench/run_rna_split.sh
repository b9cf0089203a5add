#!/bin/bash
# RNASplitReadsAtJunction beside a ReadWriter copy of the same spliced BAM,
# at 1 and 8 threads: wall time, CPU time (user + system) and peak memory
# from /usr/bin/time -v, medians of the repetitions, and the ratio of the
# two.  Goal: splitting at most 1.5 times the copy's wall time.
#
# The input is made once and kept in $VQ_RNA_SPLIT_BENCH_CACHE, else
# /tmp/vq-rna-split-bench-VERSION: 1,000 genes on a synthetic 40 Mb
# reference and 1 million read pairs (2x100) cut from their transcripts
# with their true alignments (scripts/make_splice_fixture.py, the
# generator of the test fixture), about a third of the reads spliced.
#   bench/run_rna_split.sh [build-dir] [reps]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
reps=${2:-${VQ_BENCH_REPS:-3}}
bench_build_driver

# Change VERSION whenever a change below changes the data set.
VERSION=1
SEED=20270327
PAIRS=1000000
GENES=1000
cache=${VQ_RNA_SPLIT_BENCH_CACHE:-/tmp/vq-rna-split-bench-$VERSION}

make_set() {
  local tmp=$cache.tmp.$$
  rm -rf "$tmp"
  mkdir -p "$tmp"
  echo "making the benchmark set in $cache (once)" >&2
  python3 - "$tmp/ref.fa" "$SEED" <<'PY'
import random, sys
rng = random.Random(int(sys.argv[2]))
with open(sys.argv[1], "w") as out:
    for c in range(1, 5):
        seq = "".join(rng.choices("ACGT", k=10000000))
        out.write(">c%d\n" % c)
        for i in range(0, len(seq), 60):
            out.write(seq[i:i + 60] + "\n")
PY
  samtools faidx "$tmp/ref.fa"
  python3 "$root/scripts/make_splice_fixture.py" --ref "$tmp/ref.fa" --seed "$SEED" --pairs "$PAIRS" \
    --genes "$GENES" --contigs c1,c2,c3,c4 --sam "$tmp/truth.sam" --fq1 /dev/null --fq2 /dev/null \
    --bed "$tmp/exons.bed"
  samtools sort -@8 --no-PG -o "$tmp/in.bam" "$tmp/truth.sam"
  samtools index "$tmp/in.bam"
  rm "$tmp/truth.sam"
  mv "$tmp" "$cache"
}
[ -s "$cache/in.bam.bai" ] || make_set

work=$(mktemp -d /tmp/vq_rna_split_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
in=$cache/in.bam
echo "input: $(samtools view -c "$in") reads, $(samtools view -c -e 'cigar =~ "N"' "$in") of them spliced"

# measure NAME COMMAND...: medians of wall s, CPU s and peak MB into
# M_WALL, M_CPU and M_MEM, and one line of them.
measure() {
  local name=$1; shift
  local walls=() cpus=() mems=()
  for _ in $(seq "$reps"); do
    rm -f "$work"/out.bam "$work"/out.bam.bai
    timed_run "$work" "$@"
    walls+=("$RUN_WALL"); cpus+=("$RUN_CPU"); mems+=("$RUN_MEM")
  done
  samtools quickcheck "$work/out.bam"
  M_WALL=$(median "${walls[@]}"); M_CPU=$(median "${cpus[@]}"); M_MEM=$(median "${mems[@]}")
  printf '%-34s %8.2f %8.2f %8.0f\n' "$name" "$M_WALL" "$M_CPU" "$M_MEM"
}

printf '%-34s %8s %8s %8s\n' "medians of $reps runs" "wall s" "CPU s" "peak MB"
for t in 1 8; do
  measure "ReadWriter copy -t $t" "$driver" -t "$t" -r "$cache/ref.fa" -i "$in" --algo ReadWriter "$work/out.bam"
  copy=$M_WALL
  measure "RNASplitReadsAtJunction -t $t" "$driver" -t "$t" -r "$cache/ref.fa" -i "$in" \
    --algo RNASplitReadsAtJunction "$work/out.bam"
  ratio=$(echo "$M_WALL / $copy" | bc -l)
  printf '%-34s %8.2f   (goal <= 1.5: %s)\n' "split / copy wall, -t $t" "$ratio" \
    "$(echo "$ratio <= 1.5" | bc -l | sed 's/1/met/;s/0/not met/')"
done
