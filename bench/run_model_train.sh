#!/bin/bash
# DNAModelTrain against Python lightgbm.train on the same rows: the driver's
# whole run (rows of 50,000 labelled calls written, then the SNP and the
# INDEL model trained, 100 iterations each (a patience beyond them), and the
# bundle written) beside Python loading the same row files, with the same
# parameters (read back from our bundle's model texts), and training the two
# models the same number of iterations, at 1 and 8 threads.  Wall time, CPU
# time (user + system) and peak memory from /usr/bin/time -v, medians of
# the repetitions, then the ratio and the goal (training within 10% of
# Python's).  The library's OpenMP threads spin while they wait: on a
# machine whose cores are busy with other work, runs at 8 threads of both
# sides vary many-fold from one repetition to the next.
#
# The inputs are made once (variant/test/algo/vmodel/train_inputs.py, a
# fixed seed) in $VQ_MODEL_TRAIN_BENCH_CACHE, else
# /tmp/vq-model-train-bench-VERSION.
#   bench/run_model_train.sh [build-dir] [reps]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
reps=${2:-${VQ_BENCH_REPS:-3}}
bench_build_driver
python=$(awk -F= '/^VQ_LIGHTGBM_PYTHON:/ { print $2 }' "$build/CMakeCache.txt")

# Change VERSION whenever a change below changes the inputs.
VERSION=3
RECORDS=50000
SCALE=10
ITERATIONS=100
cache=${VQ_MODEL_TRAIN_BENCH_CACHE:-/tmp/vq-model-train-bench-$VERSION}

if [ ! -f "$cache/done" ]; then
  tmp=$cache.tmp.$$
  rm -rf "$tmp" && mkdir -p "$tmp"
  echo "making the benchmark inputs in $cache (once)" >&2
  /usr/bin/python3 "$root/variant/test/algo/vmodel/train_inputs.py" "$tmp" "$RECORDS" "$SCALE"
  samtools faidx "$tmp/ref.fa"
  bgzip "$tmp/calls.vcf" && tabix -p vcf "$tmp/calls.vcf.gz"
  echo "{\"num_trees\": $ITERATIONS, \"early_stopping_round\": 1000000}" >"$tmp/hyper.json"
  "$driver" --algo DNAModelTrain -p "$tmp/stencil.json" "$tmp/stencil.model" >/dev/null 2>&1
  touch "$tmp/done"
  rm -rf "$cache" && mv "$tmp" "$cache"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/model-train-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Python's side: the same row files (LightGBM reads each file's ".weight"
# twin itself) and the parameters our run gave the library, as recorded in
# our model texts, minus those lightgbm.train takes as arguments.
cat >"$work/train.py" <<'PY'
import json, re, sys
import lightgbm as lgb
bundle_json, base, threads, iterations = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
bundle = json.load(open(bundle_json))
for t in ("SNP", "INDEL"):
    params = dict(lgb.Booster(model_str=bundle[f"{t}_model"]).params)
    for k in ("num_iterations", "early_stopping_round"):
        params.pop(k, None)
    # The Dataset takes the categorical columns as an argument of its own.
    cats = [int(c) for c in re.findall(r"\d+", str(params.pop("categorical_feature", "")))]
    params.update(num_threads=threads, verbosity=-1, header=False, label_column=0)
    train = lgb.Dataset(f"{base}.{t}.train", params=params, categorical_feature=cats or "auto")
    valid = lgb.Dataset(f"{base}.{t}.valid", params=params, reference=train)
    lgb.train(params, train, num_boost_round=iterations, valid_sets=[valid]).model_to_string()
PY

# Rows and one bundle for Python's parameters, kept.
"$driver" -r "$cache/ref.fa" -t 8 --algo DNAModelTrain -v "$cache/calls.vcf.gz" -m "$cache/stencil.model" \
  -h "$cache/hyper.json" --out_mat 2 "$work/rows.model" >/dev/null 2>&1
/usr/bin/python3 "$root/variant/test/algo/vmodel/model_envelope.py" open "$work/rows.model" \
  "$root/variant/src/algo/vmodel/keys/model-key.der" >"$work/bundle.json"
echo "rows: $(cat "$work"/rows.model.SNP.train "$work"/rows.model.SNP.valid | wc -l) SNP," \
  "$(cat "$work"/rows.model.INDEL.train "$work"/rows.model.INDEL.valid | wc -l) INDEL; $ITERATIONS iterations each"

printf '%-8s %-28s %9s %9s %9s\n' threads run wall_s cpu_s mem_MB
for t in 1 8; do
  walls=() cpus=() mems=() pw=() pc=() pm=() rw=()
  for _ in $(seq "$reps"); do
    timed_run "$work" "$driver" -r "$cache/ref.fa" -t "$t" --algo DNAModelTrain -v "$cache/calls.vcf.gz" \
      -m "$cache/stencil.model" -h "$cache/hyper.json" "$work/out.model"
    walls+=("$RUN_WALL") cpus+=("$RUN_CPU") mems+=("$RUN_MEM")
    # The rows alone (--out_mat 1): the whole run less this is the training.
    timed_run "$work" "$driver" -r "$cache/ref.fa" -t "$t" --algo DNAModelTrain -v "$cache/calls.vcf.gz" \
      -m "$cache/stencil.model" -h "$cache/hyper.json" --out_mat 1 "$work/only.model"
    rw+=("$RUN_WALL")
    timed_run "$work" "$python" "$work/train.py" "$work/bundle.json" "$work/rows.model" "$t" "$ITERATIONS"
    pw+=("$RUN_WALL") pc+=("$RUN_CPU") pm+=("$RUN_MEM")
  done
  ours=$(median "${walls[@]}") py=$(median "${pw[@]}")
  printf '%-8s %-28s %9s %9s %9s\n' "$t" "driver DNAModelTrain" "$ours" "$(median "${cpus[@]}")" "$(median "${mems[@]}")"
  printf '%-8s %-28s %9s %9s %9s\n' "$t" "python lightgbm.train" "$py" "$(median "${pc[@]}")" "$(median "${pm[@]}")"
  rows=$(median "${rw[@]}")
  printf '%-8s %-28s %9s\n' "$t" "driver rows only" "$rows"
  printf '%-8s ratio driver/python %.3f, training alone (whole - rows) %.3f (goal <= 1.10)\n' "$t" \
    "$(echo "$ours / $py" | bc -l)" "$(echo "($ours - $rows) / $py" | bc -l)"
done
