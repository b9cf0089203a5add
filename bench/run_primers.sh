#!/bin/bash
# Primer trimming: ReadWriter with TrimPrimerReadTransform (clip=soft) at 1
# and 8 threads against samtools ampliconclip -@8 --both-ends, alone and
# followed by samtools sort -@8 and samtools index (our output is already
# sorted and indexed), and a plain ReadWriter copy at 8 threads.  Wall time,
# CPU time (user + system) and peak memory from /usr/bin/time -v, medians of
# the repetitions, and ratios.  Goals: at 8 threads faster than ampliconclip
# alone; memory flat: trimming holds no more than the copy does.
#
# The input is made once and kept in $VQ_PRIMER_BENCH_CACHE, else
# /tmp/vq-primer-bench-VERSION: 1,000 amplicons (200-400 bp, primers of
# 18-28 bp) on a synthetic 20 Mb reference, 2,000 read pairs (2x100) each,
# written with their true alignments (read 1 from the amplicon's start,
# read 2 to its end, 0.5% substitutions, a tenth of them with the first
# bases of the primer soft-clipped).
#   bench/run_primers.sh [build-dir] [reps]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
reps=${2:-${VQ_BENCH_REPS:-3}}
bench_build_driver

# Change VERSION whenever a change below changes the data set.
VERSION=1
SEED=20261227
AMPLICONS=1000
PAIRS_PER_AMPLICON=2000
cache=${VQ_PRIMER_BENCH_CACHE:-/tmp/vq-primer-bench-$VERSION}

make_set() {
  local tmp=$cache.tmp.$$
  rm -rf "$tmp"
  mkdir -p "$tmp"
  echo "making the benchmark set in $cache (once)" >&2
  python3 - "$tmp" "$SEED" "$AMPLICONS" "$PAIRS_PER_AMPLICON" <<'PY'
import random, sys
out, seed, amplicons, pairs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
contigs = [("c1", 10000000), ("c2", 10000000)]
ref = {}
with open(out + "/ref.fa", "w") as f:
    for name, length in contigs:
        seq = "".join(rng.choices("ACGT", k=length))
        ref[name] = seq
        f.write(">%s\n" % name)
        for i in range(0, length, 60):
            f.write(seq[i:i + 60] + "\n")
panel, primers = open(out + "/panel.bed", "w"), open(out + "/primers.bed", "w")
sam = open(out + "/in.sam", "w")
for name, length in contigs:
    sam.write("@SQ\tSN:%s\tLN:%d\n" % (name, length))
sam.write("@RG\tID:amp\tSM:amp\n")
other = {"A": "CGT", "C": "AGT", "G": "ACT", "T": "ACG"}
qual = "I" * 100
index = 0
per_contig = amplicons // len(contigs)
for name, length in contigs:
    pos = 1000
    seq = ref[name]
    for _ in range(per_contig):
        size = rng.randint(200, 400)
        left, right = rng.randint(18, 28), rng.randint(18, 28)
        start, end = pos, pos + size
        panel.write("%s\t%d\t%d\tamp%d\t0\t+\t%d\t%d\n" % (name, start, end, index, start + left, end - right))
        primers.write("%s\t%d\t%d\tamp%d_LEFT\t%d\t+\n" % (name, start, start + left, index, index % 2 + 1))
        primers.write("%s\t%d\t%d\tamp%d_RIGHT\t%d\t-\n" % (name, end - right, end, index, index % 2 + 1))
        for k in range(pairs):
            r1 = list(seq[start:start + 100])
            r2 = list(seq[end - 100:end])
            for r in (r1, r2):
                for j in range(100):
                    if rng.random() < 0.005:
                        r[j] = rng.choice(other[r[j]])
            c1, p1 = "100M", start
            if k % 10 == 0:
                c1, p1 = "6S94M", start + 6
            tlen = end - p1
            qn = "amp%d-%d" % (index, k)
            sam.write("%s\t99\t%s\t%d\t60\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:amp\n"
                      % (qn, name, p1 + 1, c1, end - 100 + 1, tlen, "".join(r1), qual))
            sam.write("%s\t147\t%s\t%d\t60\t100M\t=\t%d\t%d\t%s\t%s\tRG:Z:amp\n"
                      % (qn, name, end - 100 + 1, p1 + 1, -tlen, "".join(r2), qual))
        index += 1
        pos = end + rng.randint(1000, 15000)
PY
  samtools faidx "$tmp/ref.fa"
  samtools sort -@8 --no-PG -o "$tmp/in.bam" "$tmp/in.sam"
  samtools index "$tmp/in.bam"
  rm "$tmp/in.sam"
  mv "$tmp" "$cache"
}
[ -s "$cache/in.bam.bai" ] || make_set

out=$(mktemp -d /tmp/vq_primer_bench.XXXXXX)
trap 'rm -rf "$out"' EXIT
in=$cache/in.bam
echo "input: $(samtools view -c "$in") reads on $(wc -l <"$cache/panel.bed") amplicons; $(nproc) cores"

runs=(ours1 ours8 copy8 clip clipsort)
measure_init "${runs[@]}"
filter="TrimPrimerReadTransform,amplicon_table=$cache/panel.bed,clip=soft,calc_stat=0"
for _ in $(seq "$reps"); do
  measure ours1 "$driver" -t 1 -r "$cache/ref.fa" -i "$in" --read_filter "$filter" --algo ReadWriter "$out/ours.bam"
  measure ours8 "$driver" -t 8 -r "$cache/ref.fa" -i "$in" --read_filter "$filter" --algo ReadWriter "$out/ours.bam"
  measure copy8 "$driver" -t 8 -r "$cache/ref.fa" -i "$in" --algo ReadWriter "$out/copy.bam"
  measure clip samtools ampliconclip -@8 --both-ends --soft-clip --no-PG -b "$cache/primers.bed" -o "$out/peer.bam" "$in"
  measure clipsort bash -c "samtools ampliconclip -@8 --both-ends --soft-clip --no-PG -b '$cache/primers.bed' '$in' |
    samtools sort -@8 -o '$out/peer.sorted.bam' - && samtools index '$out/peer.sorted.bam'"
done
samtools quickcheck "$out/ours.bam"

printf '%-46s %8s %8s %8s\n' "medians of $reps runs" "wall s" "CPU s" "peak MB"
row() { printf '%-46s %8s %8s %8s\n' "$1" "$(fmt 2 "$(med "$2" WALL)")" "$(fmt 2 "$(med "$2" CPU)")" "$(fmt 0 "$(med "$2" MEM)")"; }
row "ReadWriter + trim, clip=soft, -t 1" ours1
row "ReadWriter + trim, clip=soft, -t 8" ours8
row "ReadWriter copy, -t 8" copy8
row "ampliconclip -@8 --both-ends" clip
row "ampliconclip -@8, sort -@8, index" clipsort
goal "ours -t 8 wall / ampliconclip alone" "$(quot "$(med ours8 WALL)" "$(med clip WALL)")" "<" 1
goal "ours -t 8 wall / ampliconclip + sort + index" "$(quot "$(med ours8 WALL)" "$(med clipsort WALL)")" "<" 1
goal "ours -t 8 peak MB / ReadWriter copy -t 8 (flat)" "$(quot "$(med ours8 MEM)" "$(med copy8 MEM)")" "<" 1.25
