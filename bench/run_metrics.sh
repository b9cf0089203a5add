#!/bin/bash
# The eight read metrics in one driver run (AlignmentStat, InsertSizeMetricAlgo,
# GCBias, MeanQualityByCycle, QualDistribution, BaseDistributionByCycle,
# QualityYield, WgsMetricsAlgo) at 1 and 8 threads beside picard: its
# CollectMultipleMetrics with the seven matching programs, then
# CollectWgsMetrics, in sequence as a pipeline would run them; samtools
# stats -@8 as a reference figure.  Wall time, CPU time (user + system) and
# peak memory from /usr/bin/time -v, medians of the repetitions, then the
# ratios and the goals.  The input is 2x150 read pairs at about 30x over a
# synthetic 20 Mb reference of GC-varied blocks, and a half of it (about
# 1 million pairs) to show whether memory stays flat as the input grows.
# Metrics the driver does not list in "--help algo" are left out of its run
# and their rows say n/a.
#
# The data set is made once (art_illumina and bwa mem from fixed seeds,
# about six minutes on eight cores; 2.06 million pairs) and kept in $VQ_METRICS_BENCH_CACHE,
# else /tmp/vq-metrics-bench-VERSION.
#   bench/run_metrics.sh [build-dir] [reps]
# With VQ_METRICS_BENCH_SET_ONLY=1 it makes the set when missing, prints its
# folder and ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
reps=${2:-${VQ_BENCH_REPS:-3}}
bench_build_driver

# Change VERSION whenever a change below changes the data set.
VERSION=2
SEED=20270301
CONTIGS=4
CONTIG_LENGTH=5000000
FOLD=31
cache=${VQ_METRICS_BENCH_CACHE:-/tmp/vq-metrics-bench-$VERSION}

# make_set: the reference (contigs of blocks of 2-20 kb, each of its own
# GC share between 25% and 70%, a few runs of N), the reads aligned and
# sorted into big.bam, and half.bam, about half the pairs of it.  Made in a
# scratch folder and moved into place whole, so a stopped run leaves no
# partial set behind.
make_set() {
  local tmp=$cache.tmp.$$
  rm -rf "$tmp"
  mkdir -p "$tmp"
  echo "making the benchmark set in $cache (once)" >&2
  python3 - "$tmp/ref.fa" "$SEED" "$CONTIGS" "$CONTIG_LENGTH" <<'PY'
import random, sys
path, seed, contigs, length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
with open(path, "w") as out:
    for c in range(1, contigs + 1):
        parts, n = [], 0
        while n < length:
            size = min(rng.randint(2000, 20000), length - n)
            if rng.random() < 0.01:
                parts.append("N" * min(size, 500))
                n += min(size, 500)
                continue
            gc = rng.uniform(0.25, 0.70)
            parts.append("".join(rng.choices("ACGT", weights=[1 - gc, gc, gc, 1 - gc], k=size)))
            n += size
        seq = "".join(parts)
        out.write(">chr%d\n" % c)
        for i in range(0, len(seq), 60):
            out.write(seq[i:i + 60] + "\n")
PY
  (
    cd "$tmp"
    samtools faidx ref.fa
    bwa index ref.fa 2>/dev/null
    art_illumina -ss HS25 -p -l 150 -m 350 -s 35 -na -q -f $FOLD -rs $SEED -i ref.fa -o art >/dev/null 2>&1
    bwa mem -t 8 -K 100000000 -R '@RG\tID:bench\tSM:bench\tLB:lib\tPL:ILLUMINA' ref.fa art1.fq art2.fq 2>/dev/null |
      samtools sort -@4 -m 1G -T sorttmp -o big.bam -
    samtools index big.bam
    samtools view -@4 -b -s $SEED.5 -o half.bam big.bam
    samtools index half.bam
    samtools dict -o ref.dict ref.fa
    rm -f art1.fq art2.fq ref.fa.{amb,ann,bwt,pac,sa}
  )
  rm -rf "$cache"
  mv "$tmp" "$cache"
}
[ -s "$cache/half.bam.bai" ] || make_set
# Other benchmarks run on this set: VQ_METRICS_BENCH_SET_ONLY=1 makes it,
# prints its folder as the last line and stops.
if [ -n "${VQ_METRICS_BENCH_SET_ONLY:-}" ]; then
  echo "$cache"
  exit 0
fi
ref=$cache/ref.fa

work=$(mktemp -d /tmp/vq_metrics_run.XXXXXX)
out=$work
trap 'rm -rf "$work"' EXIT

# The metrics and their outputs, in the order of the driver's command line;
# only those the driver lists run.
listed=$("$driver" --help algo 2>&1 | awk '/^  [A-Za-z]/ { print $1 }')
metrics=()
missing=()
for m in "AlignmentStat aln.txt" "InsertSizeMetricAlgo is.txt" "GCBias --summary gcs.txt gc.txt" \
         "MeanQualityByCycle mq.txt" "QualDistribution qd.txt" "BaseDistributionByCycle bd.txt" \
         "QualityYield qy.txt" "WgsMetricsAlgo wgs.txt"; do
  name=${m%% *}
  if grep -qx "$name" <<<"$listed"; then metrics+=("$m"); else missing+=("$name"); fi
done
ours() {  # threads in.bam: the driver's command line
  local cmd="$driver -r $ref -i $2 -t $1" m w
  for m in "${metrics[@]}"; do
    cmd+=" --algo"
    for w in $m; do
      case $w in *.txt) cmd+=" $work/ours_$w" ;; *) cmd+=" $w" ;; esac
    done
  done
  echo "$cmd"
}
picard_all() {  # in.bam: CollectMultipleMetrics's seven matching programs, then CollectWgsMetrics
  echo "PicardCommandLine CollectMultipleMetrics I=$1 O=$work/picard R=$ref QUIET=true VERBOSITY=ERROR" \
    "VALIDATION_STRINGENCY=SILENT PROGRAM=null PROGRAM=CollectAlignmentSummaryMetrics" \
    "PROGRAM=CollectInsertSizeMetrics PROGRAM=CollectGcBiasMetrics PROGRAM=MeanQualityByCycle" \
    "PROGRAM=QualityScoreDistribution PROGRAM=CollectBaseDistributionByCycle PROGRAM=CollectQualityYieldMetrics &&" \
    "PicardCommandLine CollectWgsMetrics I=$1 O=$work/picard.wgs R=$ref QUIET=true VERBOSITY=ERROR" \
    "VALIDATION_STRINGENCY=SILENT INCLUDE_BQ_HISTOGRAM=true"
}

pairs_in() { samtools view -c -f 0x40 -F 0x900 "$1"; }
echo "input: $(pairs_in "$cache/big.bam") pairs (2x150) and a subset of $(pairs_in "$cache/half.bam")," \
  "$(awk '{ s += $2 } END { print s / 1e6 }' "$ref.fai") Mb reference; $(nproc) cores; $reps runs (picard 1)"
if ((${#missing[@]})); then echo "not yet in the driver (n/a): ${missing[*]}"; fi
if ((${#metrics[@]} == 0)); then
  echo "the driver lists none of the metrics: nothing of ours to measure"
fi

runs=(ours1 ours8 ours8_half picard picard_half samtools)
measure_init "${runs[@]}"
for _ in $(seq "$reps"); do
  if ((${#metrics[@]})); then
    measure ours1 bash -c "$(ours 1 "$cache/big.bam")"
    measure ours8 bash -c "$(ours 8 "$cache/big.bam")"
    measure ours8_half bash -c "$(ours 8 "$cache/half.bam")"
  else
    FAIL_ours1=1 FAIL_ours8=1 FAIL_ours8_half=1
  fi
  measure samtools samtools stats -@8 -r "$ref" "$cache/big.bam"
done
measure picard bash -c "$(picard_all "$cache/big.bam")"
measure picard_half bash -c "$(picard_all "$cache/half.bam")"

printf '%-50s %8s %8s %8s\n' "medians" "wall s" "CPU s" "peak MB"
row() { printf '%-50s %8s %8s %8s\n' "$1" "$(fmt 2 "$(med "$2" WALL)")" "$(fmt 2 "$(med "$2" CPU)")" "$(fmt 0 "$(med "$2" MEM)")"; }
row "driver, ${#metrics[@]} metrics, -t 1" ours1
row "driver, ${#metrics[@]} metrics, -t 8" ours8
row "driver, ${#metrics[@]} metrics, -t 8, half the pairs" ours8_half
row "picard CollectMultipleMetrics + CollectWgsMetrics" picard
row "picard, half the pairs" picard_half
row "samtools stats -@8 (reference figure)" samtools

echo "ratios (wall, CPU, memory) to the driver at 8 threads:"
for r in picard samtools ours1; do
  printf '  %-48s %8s %8s %8s\n' "$r" "$(fmt 2 "$(quot "$(med $r WALL)" "$(med ours8 WALL)")")" \
    "$(fmt 2 "$(quot "$(med $r CPU)" "$(med ours8 CPU)")")" "$(fmt 2 "$(quot "$(med $r MEM)" "$(med ours8 MEM)")")"
done
goal "picard wall / driver wall at 8 threads" "$(quot "$(med picard WALL)" "$(med ours8 WALL)")" ">=" 10
goal "driver peak memory, all pairs / half the pairs" "$(quot "$(med ours8 MEM)" "$(med ours8_half MEM)")" "<=" 1.25
