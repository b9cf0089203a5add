"""Trains a small bundle with Python lightgbm on model rows (featuredump's
output) and predicts those rows with it, the oracle of our scoring:

    make_bundle.py ROWS OUT.json OUT.pred [CLASSES] [ITERATIONS] [LABEL]

Labels are drawn from a fixed seed, so the trees split on the rows' real
values; with LABEL every row has that label, giving a model that predicts
that class whatever it is shown.  OUT.pred has one line per row: CHROM, POS, model, mirrored, then
the class probabilities in "%.17g".
"""
import json
import random
import sys

import lightgbm as lgb
import numpy as np

rows_path, json_path, pred_path = sys.argv[1:4]
classes = int(sys.argv[4]) if len(sys.argv) > 4 else 4
iterations = int(sys.argv[5]) if len(sys.argv) > 5 else 30
label = int(sys.argv[6]) if len(sys.argv) > 6 else None
rng = random.Random(7)

rows = {"SNP": [], "INDEL": []}
keys = {"SNP": [], "INDEL": []}
for line in open(rows_path):
    chrom, pos, model, mirrored, values = line.rstrip("\n").split("\t")
    rows[model].append([float(v) for v in values.split(",")])
    keys[model].append((chrom, pos, model, mirrored))

models = {}
for model, data in rows.items():
    x = np.array(data, dtype=np.float64)
    # Every class must occur for a multi-class objective.
    if label is not None:
        y = np.full(len(x), label)
    else:
        y = np.array([i % classes if i < classes else rng.randrange(classes) for i in range(len(x))])
    params = {"objective": "multiclass", "num_class": classes, "num_iterations": iterations, "num_leaves": 8,
              "min_data_in_leaf": 2, "min_data_in_bin": 1, "learning_rate": 0.2, "verbose": -1, "seed": 1,
              "deterministic": True, "num_threads": 1}
    models[model] = lgb.train(params, lgb.Dataset(x, y))

bundle = {"model_ID": "", "algo_name": "Germalyx", "algo_param": "", "model_version": 20220301,
          "SNP_model": models["SNP"].model_to_string(), "INDEL_model": models["INDEL"].model_to_string()}
json.dump(bundle, open(json_path, "w"), separators=(",", ":"))

with open(pred_path, "w") as out:
    for model in ("SNP", "INDEL"):
        if not rows[model]:
            continue
        booster = lgb.Booster(model_str=models[model].model_to_string())
        p = booster.predict(np.array(rows[model], dtype=np.float64), num_threads=1)
        for key, probs in zip(keys[model], p):
            out.write("\t".join(key) + "\t" + ",".join("%.17g" % v for v in probs) + "\n")
