# Trains small LightGBM models of each kind scoring must handle on the rows
# featuredump prints, one model text per file: OUT/SNP.plain and
# OUT/INDEL.plain (120 iterations, more than one chunk of those scored at a
# time), OUT/SNP.forest (random forest: averaged trees) and OUT/SNP.linear
# (linear leaves).
#   booster_kinds.py ROWS OUT
import sys

import lightgbm as lgb
import numpy as np

rows_path, out = sys.argv[1:3]
rows = {"SNP": [], "INDEL": []}
for line in open(rows_path):
    _, _, model, _, values = line.rstrip("\n").split("\t")
    rows[model].append([float(v) for v in values.split(",")])

base = {"objective": "multiclass", "num_class": 4, "num_leaves": 8, "min_data_in_leaf": 2, "min_data_in_bin": 1,
        "learning_rate": 0.2, "verbose": -1, "seed": 1, "deterministic": True, "num_threads": 1}
kinds = [("SNP", "plain", 120, {}), ("INDEL", "plain", 120, {}),
         ("SNP", "forest", 20, {"boosting": "rf", "bagging_freq": 1, "bagging_fraction": 0.5}),
         ("SNP", "linear", 20, {"linear_tree": True})]
for model, kind, iterations, extra in kinds:
    x = np.array(rows[model], dtype=np.float64)
    y = np.arange(len(x)) % 4
    booster = lgb.train({**base, **extra, "num_iterations": iterations}, lgb.Dataset(x, y))
    with open("%s/%s.%s" % (out, model, kind), "w") as f:
        f.write(booster.model_to_string())
