#!/bin/bash
# ReadWriter beside samtools: copying one sorted BAM (samtools view -b) and
# merging two (samtools merge), each writing a .bai, at the same compression
# level, with 1 and 8 threads.  Wall time, CPU time (user + system) and peak
# memory from /usr/bin/time -v, medians of 5 runs.
#   bench/run_readwriter.sh [build-dir]
# The inputs (about 1M and 0.9M reads) are made in /tmp and removed at the end:
# the test fixtures' reads copied 150 times along contigs 150 times longer,
# so they keep the fixtures' real-looking names, tags and qualities.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
reps=${REPS:-5}
level=6
[ -x "$build/driver" ] || { cmake -S "$root" -B "$build" -G Ninja >/dev/null && ninja -C "$build" driver >/dev/null; }
driver=$build/driver

work=$(mktemp -d /tmp/vq_readwriter_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Copy k of every record sits k contig lengths further on; mates move with
# their own contig.  Records without coordinates follow at the end.
scale() {  # scale IN.bam COPIES OUT.bam
  local in=$1 copies=$2 out=$3
  samtools view -h --no-PG "$in" | python3 -c '
import sys
k = int(sys.argv[1])
length, placed, unplaced, contig = {}, [], [], None
def flush():
    for c in range(k):
        for f in placed:
            g = list(f)
            g[0] += "_%d" % c
            if int(g[3]) > 0: g[3] = str(int(g[3]) + c * length[g[2]])
            mate = g[2] if g[6] == "=" else g[6]
            if int(g[7]) > 0 and mate != "*": g[7] = str(int(g[7]) + c * length[mate])
            sys.stdout.write("\t".join(g))
    placed.clear()
for line in sys.stdin:
    if line.startswith("@"):
        if line.startswith("@SQ"):
            f = line.rstrip("\n").split("\t")
            sn = [x[3:] for x in f if x.startswith("SN:")][0]
            ln = [i for i, x in enumerate(f) if x.startswith("LN:")][0]
            length[sn] = int(f[ln][3:])
            f[ln] = "LN:%d" % (length[sn] * k)
            line = "\t".join(f) + "\n"
        sys.stdout.write(line)
        continue
    f = line.split("\t")
    if f[2] == "*":
        unplaced.append(f)
        continue
    if f[2] != contig:
        flush()
        contig = f[2]
    placed.append(f)
flush()
for c in range(k):
    for f in unplaced:
        sys.stdout.write("\t".join([f[0] + "_%d" % c] + f[1:]))
' "$copies" | samtools view -O bam,level=$level -o "$out" -
  samtools index "$out"
}

data=$root/variant/test/data/reads
scale "$data/sample1.bam" 150 "$work/in1.bam"
scale "$data/sample2.bam" 150 "$work/in2.bam"
n1=$(samtools view -c "$work/in1.bam"); n2=$(samtools view -c "$work/in2.bam")
samtools quickcheck "$work/in1.bam" "$work/in2.bam"
echo "inputs: in1 $n1 reads ($(stat -c %s "$work/in1.bam") bytes), in2 $n2 reads ($(stat -c %s "$work/in2.bam") bytes)"

# measure NAME COMMAND...: medians of wall s, CPU s, peak RSS MB.
measure() {
  local name=$1; shift
  local walls=() cpus=() mems=()
  for _ in $(seq $reps); do
    rm -f "$work"/out.bam "$work"/out.bam.bai
    timed_run "$work" "$@"
    walls+=("$RUN_WALL"); cpus+=("$RUN_CPU"); mems+=("$RUN_MEM")
  done
  samtools quickcheck "$work/out.bam"
  [ -s "$work/out.bam.bai" ] || [ -s "$work/out.bam.csi" ] || { echo "$name wrote no index"; exit 1; }
  printf '%-34s %8.2f %8.2f %8.0f\n' "$name" "$(median "${walls[@]}")" "$(median "${cpus[@]}")" "$(median "${mems[@]}")"
}

printf '%-34s %8s %8s %8s\n' "medians of $reps runs" "wall s" "CPU s" "peak MB"
for t in 1 8; do
  s=$([ $t = 1 ] && echo 0 || echo $t)
  measure "copy:  ReadWriter -t $t" "$driver" -t $t -i "$work/in1.bam" --algo ReadWriter --bam_compression $level "$work/out.bam"
  measure "copy:  samtools view -b -@$s" samtools view -O bam,level=$level -@ $s --write-index -o "$work/out.bam##idx##$work/out.bam.bai" "$work/in1.bam"
  measure "merge: ReadWriter -t $t" "$driver" -t $t -i "$work/in1.bam" -i "$work/in2.bam" --algo ReadWriter --bam_compression $level "$work/out.bam"
  measure "merge: samtools merge -@$s" samtools merge -f -l $level -@ $s --write-index -o "$work/out.bam##idx##$work/out.bam.bai" "$work/in1.bam" "$work/in2.bam"
done
