#!/bin/bash
# Variant recalibration and evaluation beside their peers, medians of
# $VQ_BENCH_REPS runs (default 3):
#  - one EM iteration of the mixture model on 1,000,000 vectors (D 6, K 8)
#    at -t 1 and -t 8 (varcal_em_bench: a training with no k-means round
#    and one iteration, so one expectation and two maximisation steps)
#    beside scikit-learn's GaussianMixture fit with max_iter=1 on data of
#    the same shape (its initial responsibilities, one E and M step and a
#    last E step); goal: -t 8 faster than scikit-learn;
#  - ApplyVarCal on 1,000,000 records at -t 1 and -t 8 beside a
#    `bcftools view -Oz` pass over the same input; goal: within 2x;
#  - VariantEvaluator on those records against a truth of half of them
#    beside `bcftools stats`; goal: no slower.
# The data set (a 20 Mb reference, a million SNV and indel calls with QD,
# MQ and FS, a truth set, a VarCal recalibration of the calls) is made once
# from fixed seeds into $VQ_VARCAL_BENCH_CACHE (default
# /tmp/vq-varcal-bench-VERSION).
#   bench/run_varcal.sh [build-dir]    (configured with -DVQ_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
reps=${VQ_BENCH_REPS:-3}
[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVQ_BENCH=ON >/dev/null
ninja -C "$build" driver varcal_em_bench >/dev/null
driver=$build/driver

VERSION=1
cache=${VQ_VARCAL_BENCH_CACHE:-/tmp/vq-varcal-bench-$VERSION}
if [ ! -f "$cache/done" ]; then
  echo "making the benchmark set in $cache (once)" >&2
  rm -rf "$cache"
  mkdir -p "$cache"
  python3 - "$cache" <<'PY'
import random, sys
out = sys.argv[1]
rng = random.Random(20261213)
contigs = [("chr%d" % i, 5_000_000) for i in range(1, 5)]
table = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
head = ["##fileformat=VCFv4.2"] + ["##contig=<ID=%s,length=%d>" % c for c in contigs]
for key in ("QD", "MQ", "FS"):
    head.append('##INFO=<ID=%s,Number=1,Type=Float,Description="%s">' % (key, key))
head.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
with open(out + "/ref.fa", "w") as fa, open(out + "/calls.vcf", "w") as calls, open(out + "/truth.vcf", "w") as truth:
    calls.write("\n".join(head) + "\n")
    truth.write("\n".join(head) + "\n")
    for name, length in contigs:
        seq = rng.randbytes(length).translate(table).decode()
        fa.write(">%s\n" % name)
        for i in range(0, length, 60):
            fa.write(seq[i:i + 60] + "\n")
        for pos in range(100, length - 100, 20):
            ref = seq[pos - 1]
            good = rng.random() < 0.7
            if rng.random() < 0.85:
                alt = rng.choice([b for b in "ACGT" if b != ref])
                r, a = ref, alt
            else:
                r, a = ref, ref + rng.choice("ACGT")
            if good:
                info = "QD=%.2f;MQ=%.2f;FS=%.3f" % (rng.gauss(20, 4), rng.gauss(60, 1.5), rng.expovariate(0.5))
            else:
                info = "QD=%.2f;MQ=%.2f;FS=%.3f" % (rng.gauss(6, 3), rng.gauss(45, 8), rng.expovariate(1 / 15))
            line = "%s\t%d\t.\t%s\t%s\t50\tPASS\t%s\n" % (name, pos, r, a, info)
            calls.write(line)
            if good and rng.random() < 0.5:
                truth.write(line)
PY
  samtools faidx "$cache/ref.fa"
  for f in calls truth; do bgzip -f "$cache/$f.vcf" && tabix -p vcf "$cache/$f.vcf.gz"; done
  for type in SNP INDEL; do
    "$driver" -r "$cache/ref.fa" -t 8 --algo VarCal --vcf "$cache/calls.vcf.gz" --var_type $type \
      --resource "$cache/truth.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=15 \
      --annotation QD --annotation MQ --annotation FS --tranches_file "$cache/$type.tranches" \
      "$cache/$type.recal.vcf.gz" 2>"$cache/varcal-$type.log"
  done
  touch "$cache/done"
fi
records=$(zcat "$cache/calls.vcf.gz" | grep -vc '^#')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== one EM iteration, 1,000,000 vectors, D 6, K 8 (median of $reps)"
em1=$("$build/bench/varcal_em_bench" 1000000 6 8 0 "$reps")
em8=$("$build/bench/varcal_em_bench" 1000000 6 8 8 "$reps")
sk=$(/usr/bin/python3 - "$reps" <<'PY'
import sys, time, warnings
import numpy as np
from sklearn.mixture import GaussianMixture
reps = int(sys.argv[1])
warnings.filterwarnings("ignore")  # one iteration never converges, by design
rng = np.random.default_rng(1)
x = rng.standard_normal((1_000_000, 6)) + (np.arange(1_000_000) % 8)[:, None] * 3.0
times = []
for _ in range(reps):
    gm = GaussianMixture(n_components=8, covariance_type="full", max_iter=1, init_params="random_from_data",
                         random_state=0)
    t0 = time.perf_counter()
    gm.fit(x)
    times.append(time.perf_counter() - t0)
times.sort()
print("%.4f" % times[(len(times) - 1) // 2])
PY
)
printf '%-36s %8s s\n' "VarCal mixture -t 1" "$em1" "VarCal mixture -t 8" "$em8" "scikit-learn GaussianMixture" "$sk"
echo "goal: -t 8 faster than scikit-learn: $(echo "$em8 < $sk" | bc -l | sed 's/1/met/;s/0/missed/') ($(echo "scale=2; $sk / $em8" | bc -l)x)"

echo "== ApplyVarCal on $records records (median of $reps)"
models="--vqsr_model var_type=SNP,recal=$cache/SNP.recal.vcf.gz,tranches_file=$cache/SNP.tranches,sensitivity=99"
models="$models --vqsr_model var_type=INDEL,recal=$cache/INDEL.recal.vcf.gz,tranches_file=$cache/INDEL.tranches,sensitivity=99"
apply() { "$driver" -r "$cache/ref.fa" -t "$1" --algo ApplyVarCal --vcf "$cache/calls.vcf.gz" $models "$work/out$1.vcf.gz"; }
a1=$(median_time apply 1)
a8=$(median_time apply 8)
bv=$(median_time bcftools view -Oz -o "$work/view.vcf.gz" "$cache/calls.vcf.gz")
printf '%-36s %8s s\n' "ApplyVarCal -t 1" "$a1" "ApplyVarCal -t 8" "$a8" "bcftools view -Oz" "$bv"
echo "goal: -t 8 within 2x of bcftools view: $(echo "$a8 <= 2 * $bv" | bc -l | sed 's/1/met/;s/0/missed/') ($(echo "scale=2; $a8 / $bv" | bc -l)x; -t 1 $(echo "scale=2; $a1 / $bv" | bc -l)x)"

echo "== VariantEvaluator against a truth of about a third of the calls (median of $reps)"
evaluate() { "$driver" -r "$cache/ref.fa" -t "$1" --algo VariantEvaluator --eval "$cache/calls.vcf.gz" --comp "$cache/truth.vcf.gz" "$work/report$1.txt"; }
e1=$(median_time evaluate 1)
e8=$(median_time evaluate 8)
bs=$(median_time bcftools stats "$cache/calls.vcf.gz")
printf '%-36s %8s s\n' "VariantEvaluator -t 1" "$e1" "VariantEvaluator -t 8" "$e8" "bcftools stats" "$bs"
echo "goal: no slower than bcftools stats: $(echo "$e8 <= $bs" | bc -l | sed 's/1/met/;s/0/missed/') (-t 8 $(echo "scale=2; $e8 / $bs" | bc -l)x, -t 1 $(echo "scale=2; $e1 / $bs" | bc -l)x)"
