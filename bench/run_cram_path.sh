#!/bin/bash
# Where the time of a single-thread BAM to CRAM run goes, beside samtools, on
# the simulated set of bench/run_cram.sh (made there and cached; run it
# once first).  Every command runs $VQ_BENCH_REPS times (default 3) in turn
# with the others, under taskset -c $VQ_BENCH_CPUS (default 2-7), and the
# rows give medians of wall, CPU and peak memory:
#   samtools BAM decode      samtools view -c in.bam (inflate and parse only)
#   samtools BAM to CRAM     samtools view -@1 -C -T ref.fa
#   ours BAM to BAM, level 0 driver ReadWriter: BAM decode, read cache,
#                            traversal and handoff, with stored BGZF blocks
#   ours encoder alone       cramtool cram: BAM records straight into the
#                            CRAM writer, no read cache nor shards
#   ours BAM to CRAM         driver -t 1 ReadWriter out.cram
#   regions, ours / samtools 1,000 random 10 kb regions through the .crai
#                            (cramtool counts against samtools view -c -M -L)
# The driver's path into the writer costs "BAM to CRAM" minus "encoder
# alone".  With a second build directory the driver and cramtool of that
# build are measured too (rows marked "base"), e.g. a checkout before a
# change.
#   bench/run_cram_path.sh [build-dir [base-build-dir]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
base=${2:-}
reps=${VQ_BENCH_REPS:-3}
cpus=${VQ_BENCH_CPUS:-2-7}
mb=${VQ_CRAM_BENCH_MB:-40}
cov=${VQ_CRAM_BENCH_COV:-38}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/driver/cram-bench-$mb-$cov
if [ ! -s "$cache/sim.cram.crai" ] || [ ! -s "$cache/sim.bam.bai" ]; then
  echo "no simulated set in $cache: run bench/run_cram.sh first" >&2
  exit 1
fi
[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" driver cramtool >/dev/null
bam=$cache/sim.bam
cram=$cache/sim.cram
ref=$cache/ref.fa

work=$(mktemp -d /tmp/vq_cram_path.XXXXXX)
trap 'rm -rf "$work"' EXIT
out=$work
# The programs run from one path each, so that the outputs of two builds
# differ in nothing but what the builds write (the @PG line names it).
mkdir -p "$work/new" "$work/base"
cp "$build/driver" "$build/cramtool" "$work/new/"
[ -z "$base" ] || cp "$base/driver" "$base/cramtool" "$work/base/"

regions "$ref.fai" 1000 >"$work/regions.txt"
awk -F'[:-]' '{ print $1 "\t" $2 - 1 "\t" $3 }' "$work/regions.txt" >"$work/regions.bed"

# Every run is pinned; a build's programs run in their own folder.
on=(taskset -c "$cpus")
builds=(new)
[ -z "$base" ] || builds+=(base)
names=(sdec scram rpeer)
for b in "${builds[@]}"; do names+=("bam_$b" "enc_$b" "cram_$b" "reg_$b"); done
measure_init "${names[@]}"
# Outputs of the previous round are removed before each run: truncating a
# file of gigabytes would be charged to the run that opens it.
for _ in $(seq "$reps"); do
  rm -f "$work/peer.cram" "$work"/*/out.* "$work"/*/enc.*
  measure sdec "${on[@]}" samtools view -c "$bam"
  measure scram "${on[@]}" samtools view -@1 -C -T "$ref" -o "$work/peer.cram" "$bam"
  measure rpeer "${on[@]}" samtools view -c -M -L "$work/regions.bed" -T "$ref" "$cram"
  for b in "${builds[@]}"; do
    measure "bam_$b" "${on[@]}" env -C "$work/$b" ./driver -t 1 -i "$bam" --algo ReadWriter --bam_compression 0 out.bam
    measure "enc_$b" "${on[@]}" env -C "$work/$b" ./cramtool cram "$ref" "$bam" enc.cram
    measure "cram_$b" "${on[@]}" env -C "$work/$b" ./driver -t 1 -r "$ref" -i "$bam" --algo ReadWriter out.cram
    measure "reg_$b" "${on[@]}" env -C "$work/$b" ./cramtool counts "$ref" "$cram" $(cat "$work/regions.txt")
  done
done

echo "$(samtools idxstats "$bam" | awk '{ s += $3 + $4 } END { print s }') records; cores: $(nproc)," \
  "taskset $cpus, repetitions: $reps, load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-30s %8s %8s %8s   %10s %10s\n' run "wall s" "CPU s" "peak MB" "wall/peer" "CPU/peer"
row() {  # row LABEL NAME PEER
  printf '%-30s %8s %8s %8s   %10s %10s\n' "$1" "$(fmt 2 "$(med "$2" WALL)")" "$(fmt 2 "$(med "$2" CPU)")" \
    "$(fmt 0 "$(med "$2" MEM)")" "$(fmt 2 "$(quot "$(med "$2" WALL)" "$(med "$3" WALL)")")" \
    "$(fmt 2 "$(quot "$(med "$2" CPU)" "$(med "$3" CPU)")")"
}
row "samtools BAM decode" sdec sdec
row "samtools BAM to CRAM" scram scram
for b in "${builds[@]}"; do
  row "ours ($b) BAM to BAM, level 0" "bam_$b" sdec
  row "ours ($b) encoder alone" "enc_$b" scram
  row "ours ($b) BAM to CRAM" "cram_$b" scram
done
row "samtools 1000 regions" rpeer rpeer
for b in "${builds[@]}"; do row "ours ($b) 1000 regions" "reg_$b" rpeer; done
for b in "${builds[@]}"; do
  echo "ours ($b): driver path into the writer, CPU s: $(fmt 2 "$(echo "$(med "cram_$b" CPU) - $(med "enc_$b" CPU)" | bc -l)")"
done
if [ -n "$base" ]; then
  for f in out.cram out.cram.crai enc.cram; do
    if cmp -s "$work/new/$f" "$work/base/$f"; then echo "$f: the same bytes from both builds"; else echo "$f: DIFFERS between the builds"; fi
  done
fi
