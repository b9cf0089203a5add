#!/bin/bash
# DNAModelApply on one million records with a 500-iteration bundle, at 1 and
# 8 threads, as one stream and by shard, beside Python lightgbm's predict
# alone on the same number of rows at the same thread counts, and beside a
# `bcftools view -Oz` pass over the input: wall time, CPU time and peak
# memory (medians of the repetitions), then the ratios and the goals
# (scoring with VCF parsing and writing at least as fast as Python's predict
# alone; streaming memory flat in the input size: the stream's peak memory
# on a tenth of the records is printed beside the whole's).
#
# The data set is synthetic and made once from a fixed seed (a few minutes,
# mostly training the bundle with Python lightgbm) into
# $VQ_MODEL_BENCH_CACHE, else /tmp/vq-model-bench-VERSION: a reference of
# four 25 Mb contigs; a single-sample VCF of a million calls (SNPs, indels,
# two-allele calls) with the annotations a germline caller writes; and a
# bundle trained on our own rows of its first 50,000 calls.  Python predicts
# the rows of the first 100,000 calls, repeated to a million rows.
#   bench/run_model_apply.sh [build-dir] [reps]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
reps=${2:-${VQ_BENCH_REPS:-3}}
bench_build_driver
ninja -C "$build" featuredump >/dev/null
python=$(awk -F= '/^VQ_LIGHTGBM_PYTHON:/ { print $2 }' "$build/CMakeCache.txt")

# Change VERSION whenever a change below changes the data set.
VERSION=1
SEED=20261212
RECORDS=1000000
cache=${VQ_MODEL_BENCH_CACHE:-/tmp/vq-model-bench-$VERSION}

make_set() {
  local tmp=$cache.tmp.$$
  rm -rf "$tmp"
  mkdir -p "$tmp"
  echo "making the benchmark set in $cache (once)" >&2
  python3 - "$tmp" "$SEED" "$RECORDS" <<'PY'
import random, sys
out, seed, records = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
contigs = [("chr%d" % i, 25_000_000) for i in range(1, 5)]
table = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
seqs = {}
with open(out + "/ref.fa", "w") as fa:
    for name, length in contigs:
        seq = rng.randbytes(length).translate(table).decode()
        seqs[name] = seq
        fa.write(">%s\n" % name)
        for i in range(0, length, 60):
            fa.write(seq[i:i + 60] + "\n")
head = ["##fileformat=VCFv4.2"] + ["##contig=<ID=%s,length=%d>" % c for c in contigs]
for key, num, typ in [("AC", "A", "Integer"), ("AF", "A", "Float"), ("AN", "1", "Integer"), ("DP", "1", "Integer"),
                      ("FS", "1", "Float"), ("MQ", "1", "Float"), ("MQRankSum", "1", "Float"), ("QD", "1", "Float"),
                      ("ReadPosRankSum", "1", "Float"), ("SOR", "1", "Float"), ("MLEAC", "A", "Integer"),
                      ("MLEAF", "A", "Float")]:
    head.append('##INFO=<ID=%s,Number=%s,Type=%s,Description="%s">' % (key, num, typ, key))
for key, num, typ in [("GT", "1", "String"), ("AD", "R", "Integer"), ("DP", "1", "Integer"), ("GQ", "1", "Integer"),
                      ("PL", "G", "Integer")]:
    head.append('##FORMAT=<ID=%s,Number=%s,Type=%s,Description="%s">' % (key, num, typ, key))
head.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsample")
per = records // len(contigs)
with open(out + "/calls.vcf", "w") as f:
    f.write("\n".join(head) + "\n")
    for name, length in contigs:
        seq = seqs[name]
        spacing = length // per
        for i in range(per):
            pos = i * spacing + rng.randint(1, spacing - 10)
            ref = seq[pos - 1]
            kind = rng.random()
            if kind < 0.80:
                alts = [rng.choice([b for b in "ACGT" if b != ref])]
            elif kind < 0.90:
                alts = [ref + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 6)))]
            elif kind < 0.97:
                ref = seq[pos - 1:pos + rng.randint(1, 6)]
                alts = [ref[0]]
            else:
                alts = rng.sample([b for b in "ACGT" if b != ref], 2)
            gt = "1/2" if len(alts) == 2 else rng.choice(["0/1", "0/1", "1/1"])
            dp = rng.randint(8, 60)
            alt_reads = dp // 2 if gt == "0/1" else dp - rng.randint(0, 2)
            ad = [dp - alt_reads, alt_reads] + ([rng.randint(1, dp)] if len(alts) == 2 else [])
            pl = [rng.randint(30, 900) for _ in range(6 if len(alts) == 2 else 3)]
            pl[{"0/1": 1, "1/1": 2, "1/2": 4}[gt]] = 0
            qual = rng.uniform(20, 1500)
            ac = {"0/1": "1", "1/1": "2", "1/2": "1,1"}[gt]
            info = "AC=%s;AF=%s;AN=2;DP=%d;FS=%.3f;MQ=%.2f;MQRankSum=%.3f;QD=%.2f;ReadPosRankSum=%.3f;SOR=%.3f;MLEAC=%s;MLEAF=%s" % (
                ac, ",".join("%.3f" % (int(a) / 2) for a in ac.split(",")), dp, rng.expovariate(0.3),
                rng.uniform(30, 60), rng.gauss(0, 1), qual / dp, rng.gauss(0, 1), rng.uniform(0, 3), ac,
                ",".join("%.3f" % (int(a) / 2) for a in ac.split(",")))
            f.write("%s\t%d\t.\t%s\t%s\t%.2f\t.\t%s\tGT:AD:DP:GQ:PL\t%s:%s:%d:%d:%s\n" % (
                name, pos, ref, ",".join(alts), qual, info, gt, ",".join(map(str, ad)), dp,
                min(99, sorted(pl)[1]), ",".join(map(str, pl))))
PY
  samtools faidx "$tmp/ref.fa"
  bgzip -@4 -c "$tmp/calls.vcf" >"$tmp/calls.vcf.gz"
  tabix -p vcf "$tmp/calls.vcf.gz"
  head -n 50030 "$tmp/calls.vcf" >"$tmp/train.vcf"
  "$build/featuredump" "$tmp/train.vcf" >"$tmp/train.rows"
  "$python" "$root/variant/test/algo/vmodel/make_bundle.py" "$tmp/train.rows" "$tmp/bundle.json" /dev/null 4 500
  "$root/scripts/seal-model" "$tmp/bundle.json" "$tmp/bundle.model"
  head -n 100030 "$tmp/calls.vcf" >"$tmp/head.vcf"
  "$build/featuredump" "$tmp/head.vcf" >"$tmp/head.rows"
  rm -f "$tmp/train.vcf" "$tmp/train.rows" "$tmp/head.vcf"
  head -n $((RECORDS / 10 + 30)) "$tmp/calls.vcf" >"$tmp/tenth.vcf"
  rm -rf "$cache"
  mv "$tmp" "$cache"
}
[ -f "$cache/bundle.model" ] || make_set

# Python's predict alone: rows loaded first, then only predict is timed.
python_predict() {
  "$python" - "$cache/head.rows" "$cache/bundle.json" "$1" "$RECORDS" <<'PY'
import json, sys, time
import lightgbm as lgb
import numpy as np
rows_path, bundle_path, threads, total = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
bundle = json.load(open(bundle_path))
rows = {"SNP": [], "INDEL": []}
for line in open(rows_path):
    f = line.rstrip("\n").split("\t")
    rows[f[2]].append(np.array(f[4].split(","), dtype=np.float64))
count = sum(len(v) for v in rows.values())
elapsed = 0.0
for model, data in rows.items():
    x = np.array(data)
    x = np.tile(x, (int(np.ceil(total / count)), 1))[: round(total * len(data) / count)]
    booster = lgb.Booster(model_str=bundle[model + "_model"])
    t0 = time.perf_counter()
    booster.predict(x, num_threads=threads)
    elapsed += time.perf_counter() - t0
print("%.3f" % elapsed)
PY
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A wall cpu mem
record() {  # record NAME COMMAND...: medians of $reps timed runs
  local name=$1; shift
  local w=() c=() m=()
  for _ in $(seq "$reps"); do
    timed_run "$work" "$@"
    w+=("$RUN_WALL"); c+=("$RUN_CPU"); m+=("$RUN_MEM")
  done
  wall[$name]=$(median "${w[@]}"); cpu[$name]=$(median "${c[@]}"); mem[$name]=$(median "${m[@]}")
}
for t in 1 8; do
  record "stream -t $t" "$driver" -t "$t" --algo DNAModelApply -m "$cache/bundle.model" -v "$cache/calls.vcf.gz" "$work/s.vcf.gz"
  record "shards -t $t" "$driver" -r "$cache/ref.fa" -t "$t" --algo DNAModelApply -m "$cache/bundle.model" -v "$cache/calls.vcf.gz" "$work/r.vcf.gz"
  p=()
  for _ in $(seq "$reps"); do p+=("$(python_predict "$t")"); done
  wall["python predict -t $t"]=$(median "${p[@]}"); cpu["python predict -t $t"]=-; mem["python predict -t $t"]=-
done
record "stream, a tenth of the records -t 8" "$driver" -t 8 --algo DNAModelApply -m "$cache/bundle.model" -v "$cache/tenth.vcf" "$work/t.vcf.gz"
record "bcftools view -Oz" bcftools view -Oz -o "$work/b.vcf.gz" "$cache/calls.vcf.gz"

printf '%-40s %8s %8s %8s\n' "medians ($reps runs, $RECORDS records)" "wall s" "CPU s" "peak MB"
for name in "stream -t 1" "shards -t 1" "python predict -t 1" "stream -t 8" "shards -t 8" "python predict -t 8" \
            "stream, a tenth of the records -t 8" "bcftools view -Oz"; do
  printf '%-40s %8s %8s %8s\n' "$name" "${wall[$name]}" "${cpu[$name]}" "${mem[$name]}"
done
echo "goal: stream and shards at most as slow as Python's predict alone at the same threads (ratio <= 1):"
for t in 1 8; do
  printf '  -t %s: stream %.2f, shards %.2f\n' "$t" \
    "$(echo "${wall["stream -t $t"]} / ${wall["python predict -t $t"]}" | bc -l)" \
    "$(echo "${wall["shards -t $t"]} / ${wall["python predict -t $t"]}" | bc -l)"
done
printf 'streaming memory, all records / a tenth: %.2f (flat: near 1)\n' \
  "$(echo "${mem["stream -t 8"]} / ${mem["stream, a tenth of the records -t 8"]}" | bc -l)"
