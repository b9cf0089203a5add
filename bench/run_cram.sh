#!/bin/bash
# CRAM beside samtools: a whole CRAM to BAM (driver ReadWriter against
# `samtools view -@N -b`), a BAM to CRAM (driver ReadWriter against
# `samtools view -@N -C -T ref.fa`, its default profile, with file sizes)
# and 1,000 random 10 kb region reads
# through the .crai (`cramtool counts`, one cursor as a walker reads,
# against `samtools view -c` per region), at N = 1 and 8 threads; wall, CPU
# and peak memory as medians of $VQ_BENCH_REPS runs (default 3), with the
# ratios to samtools; every run is pinned with taskset -c $VQ_BENCH_CPUS
# (default 2-7).  Inputs:
#   - a simulated set: a random reference of $VQ_CRAM_BENCH_MB Mb (default
#     40) in four contigs, 2x150 pairs from art_illumina (HiSeq 2500, 350 +-
#     35) at $VQ_CRAM_BENCH_COV x (default 38: about 5 million pairs over
#     40 Mb), aligned with bwa mem, sorted and written as CRAM by samtools
#     (its default profile), indexed; made once and kept in
#     ${XDG_CACHE_HOME:-~/.cache}/driver/cram-bench-MB-COV;
#   - freebayes-tiny's real CRAM (indexed in a scratch folder).  Its runs
#     take a few tens of milliseconds, below the 10 ms steps of
#     /usr/bin/time's wall clock, so its conversions are timed again from
#     the shell's microsecond clock, ours and samtools' in turn,
#     $VQ_CRAM_FINE_REPS times (default 30).  Its 1,000 regions are not
#     compared: on its 12 kb reference they all overlap, samtools -M reads
#     their union once, while the cursor reads each region.
#   $VQ_CRAM_SETS chooses the sets (default "sim tiny").
#   bench/run_cram.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
reps=${VQ_BENCH_REPS:-3}
fine_reps=${VQ_CRAM_FINE_REPS:-30}
sets=${VQ_CRAM_SETS:-sim tiny}
cpus=${VQ_BENCH_CPUS:-2-7}
on=(taskset -c "$cpus")
mb=${VQ_CRAM_BENCH_MB:-40}
cov=${VQ_CRAM_BENCH_COV:-38}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/driver/cram-bench-$mb-$cov
if [ ! -s "$cache/sim.bam.bai" ] && [ -s "$cache/sim.cram.crai" ]; then samtools index "$cache/sim.bam"; fi
if [ ! -s "$cache/sim.cram.crai" ]; then
  mkdir -p "$cache"
  (
    cd "$cache"
    /usr/bin/python3 - "$mb" <<'PY'
import random, sys
random.seed(31)
total = int(float(sys.argv[1]) * 1_000_000)
with open("ref.fa", "w") as f:
    for i in range(4):
        f.write(">sim%d\n" % (i + 1))
        seq = "".join(random.choice("ACGT") for _ in range(total // 4))
        for p in range(0, len(seq), 60):
            f.write(seq[p:p + 60] + "\n")
PY
    samtools faidx ref.fa
    art_illumina -ss HS25 -i ref.fa -p -l 150 -f "$cov" -m 350 -s 35 -rs 31 -na -o sim >/dev/null
    bwa index ref.fa 2>/dev/null
    bwa mem -t "$(nproc)" -R '@RG\tID:sim\tSM:sim' ref.fa sim1.fq sim2.fq 2>/dev/null |
      samtools sort -@4 -o sim.bam -
    samtools view -@4 -C -T ref.fa -o sim.cram sim.bam
    samtools index sim.cram
    samtools index sim.bam
    rm -f sim1.fq sim2.fq ref.fa.bwt ref.fa.sa ref.fa.pac ref.fa.ann ref.fa.amb
  )
fi

[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" driver cramtool >/dev/null
driver=$build/driver
cramtool=$build/cramtool

work=$(mktemp -d /tmp/vq_cram_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
out=$work
ln -s "$root/../shared/realdata/freebayes-tiny/NA12878.chr22.tiny.cram" "$work/tiny.cram"
samtools index "$work/tiny.cram"

row() {  # row LABEL OURS PEER
  printf '%-34s %8s %8s %8s   %8s %8s   %8s %8s   %6s %6s\n' "$1" \
    "$(fmt 2 "$(med "$2" WALL)")" "$(fmt 2 "$(med "$3" WALL)")" "$(fmt 2 "$(quot "$(med "$2" WALL)" "$(med "$3" WALL)")")" \
    "$(fmt 2 "$(med "$2" CPU)")" "$(fmt 2 "$(med "$3" CPU)")" \
    "$(fmt 0 "$(med "$2" MEM)")" "$(fmt 0 "$(med "$3" MEM)")" \
    "$(fmt 2 "$(quot "$(med "$2" CPU)" "$(med "$3" CPU)")")" ""
}

echo "cores: $(nproc); taskset $cpus; repetitions: $reps; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %8s %8s %8s   %8s %8s   %8s %8s   %6s\n' run "wall" "peer" "ratio" "cpu" "peer" "MB" "peer" "cpu/"
ln -s "$root/../shared/realdata/freebayes-tiny/NA12878.chr22.tiny.bam" "$work/tiny.bam"
samtools index "$work/tiny.bam"
# fine_pair LABEL "OURS" "PEER": wall milliseconds from the shell's clock,
# the two commands in turn $fine_reps times; medians and their ratio.  The
# commands are word-split (no quoting inside).
fine_pair() {
  local a=() b=() t0 t1
  for _ in $(seq "$fine_reps"); do
    t0=$EPOCHREALTIME; "${on[@]}" $2 >/dev/null 2>&1; t1=$EPOCHREALTIME
    a+=("$(echo "($t1 - $t0) * 1000" | bc -l)")
    t0=$EPOCHREALTIME; "${on[@]}" $3 >/dev/null 2>&1; t1=$EPOCHREALTIME
    b+=("$(echo "($t1 - $t0) * 1000" | bc -l)")
  done
  local ma mb
  ma=$(median "${a[@]}")
  mb=$(median "${b[@]}")
  printf '%-34s %8.1f %8.1f %8.2f   (ms, medians of %d, in turn)\n' "$1" "$ma" "$mb" "$(quot "$ma" "$mb")" "$fine_reps"
}

for set in $sets; do
  if [ $set = sim ]; then
    cram=$cache/sim.cram; bam=$cache/sim.bam; ref=$cache/ref.fa
  else
    cram=$work/tiny.cram; bam=$work/tiny.bam; ref=$root/../shared/realdata/freebayes-tiny/q.fa
  fi
  echo "$set: $(samtools view -c -T "$ref" "$cram") records, $(stat -L -c %s "$cram") bytes"
  regions "$ref.fai" 1000 > "$work/regions.txt"
  # One samtools process per region would time process starts; samtools
  # reads a region list with -M in one process, as our cursor does.
  awk -F'[:-]' '{ print $1 "\t" $2 - 1 "\t" $3 }' "$work/regions.txt" > "$work/regions.bed"
  for t in 1 8; do
    measure_init ours peer rours rpeer
    # Outputs of the previous round go first: truncating a file of
    # gigabytes would be charged to the run that opens it.
    for _ in $(seq "$reps"); do
      rm -f "$work/ours.bam" "$work/peer.bam"
      measure ours "${on[@]}" "$driver" -t "$t" -r "$ref" -i "$cram" --algo ReadWriter "$work/ours.bam"
      measure peer "${on[@]}" samtools view -@"$t" -b -T "$ref" -o "$work/peer.bam" "$cram"
    done
    row "$set CRAM to BAM, $t threads" ours peer
    measure_init eours epeer
    for _ in $(seq "$reps"); do
      rm -f "$work/ours.cram" "$work/ours.cram.crai" "$work/peer.cram"
      measure eours "${on[@]}" "$driver" -t "$t" -r "$ref" -i "$bam" --algo ReadWriter "$work/ours.cram"
      measure epeer "${on[@]}" samtools view -@"$t" -C -T "$ref" -o "$work/peer.cram" "$bam"
    done
    row "$set BAM to CRAM, $t threads" eours epeer
    echo "  sizes: ours $(stat -c %s "$work/ours.cram"), samtools $(stat -c %s "$work/peer.cram") bytes, ratio $(fmt 3 "$(quot "$(stat -c %s "$work/ours.cram")" "$(stat -c %s "$work/peer.cram")")")"
    if [ $set = tiny ]; then
      fine_pair "$set CRAM to BAM, $t threads" "$driver -t $t -r $ref -i $cram --algo ReadWriter $work/ours.bam" \
        "samtools view -@$t -b -T $ref -o $work/peer.bam $cram"
      fine_pair "$set BAM to CRAM, $t threads" "$driver -t $t -r $ref -i $bam --algo ReadWriter $work/ours.cram" \
        "samtools view -@$t -C -T $ref -o $work/peer.cram $bam"
    fi
    if [ $t = 1 ] && [ $set = sim ]; then
      for _ in $(seq "$reps"); do
        measure rours "${on[@]}" "$cramtool" counts "$ref" "$cram" $(cat "$work/regions.txt")
        measure rpeer "${on[@]}" samtools view -c -M -L "$work/regions.bed" -T "$ref" "$cram"
      done
      row "$set 1000 regions of 10 kb" rours rpeer
    fi
  done
done
echo "goals: decode and encode within 1.2x of samtools' wall at equal threads, files within 5% of samtools' size"
