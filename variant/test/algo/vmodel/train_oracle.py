"""Independent checks of DNAModelTrain's outputs.

  train_oracle.py count CALLS.vcf.gz HOLDOUT
      rows expected per file, counted with pysam from the call set's INFO
      LABEL: one line "SNP.train N" ... per type and set.  A record gives a
      row when LABEL >= 0 and it has an ALT allele other than <NON_REF>; it
      is an INDEL when REF or one of its first two ALTs is not one base; its
      set is test on the holdout contig, else validation when (POS-1) % 100
      is 80 or more, else training.
  train_oracle.py models BUNDLE.json ROWBASE
      loads both model texts in lightgbm, checks 4 classes, trains
      lightgbm.train on the same row files with the parameters recorded in
      our model text, and prints per type: our validation multi_logloss, the
      Python one at its best iteration, and our row predictions of the test
      (or validation) rows at full precision into ROWBASE.TYPE.pred.
"""
import json
import re
import sys


def count(vcf, holdout):
    import pysam
    n = {f"{t}.{s}": 0 for t in ("SNP", "INDEL") for s in ("train", "valid", "test")}
    for r in pysam.VariantFile(vcf):
        label = r.info.get("LABEL")
        alts = [a for a in (r.alts or ()) if a != "<NON_REF>"]
        if label is None or label < 0 or not alts:
            continue
        t = "SNP" if len(r.ref) == 1 and all(len(a) == 1 for a in alts[:2]) else "INDEL"
        s = "test" if r.chrom == holdout else ("valid" if (r.pos - 1) % 100 >= 80 else "train")
        n[f"{t}.{s}"] += 1
    for k, v in n.items():
        print(k, v)


def rows(path):
    import numpy as np
    a = np.loadtxt(path, delimiter=",", ndmin=2)
    w = np.loadtxt(path + ".weight", ndmin=1)
    return a[:, 1:], a[:, 0].astype(int), w


def logloss(p, y, w):
    import numpy as np
    p = np.clip(p[np.arange(len(y)), y], 1e-15, 1)
    return float(-(w * np.log(p)).sum() / w.sum())


def models(bundle_path, base):
    import lightgbm as lgb
    import numpy as np
    bundle = json.load(open(bundle_path))
    for t in ("SNP", "INDEL"):
        ours = lgb.Booster(model_str=bundle[f"{t}_model"])
        assert ours.num_model_per_iteration() == 4, ours.num_model_per_iteration()
        params = dict(ours.params)
        # Load-time keys of ours that lightgbm.train takes from its own arguments.
        for k in ("num_iterations", "num_trees", "early_stopping_round", "metric", "verbosity"):
            params.pop(k, None)
        params.update(verbosity=-1, metric=["multi_logloss", "multi_error"])
        total = int(ours.params.get("num_iterations", 0))
        patience = int(ours.params.get("early_stopping_round", 0))
        xt, yt, wt = rows(f"{base}.{t}.train")
        xv, yv, wv = rows(f"{base}.{t}.valid")
        cats = [int(c) for c in re.findall(r"\d+", str(params.pop("categorical_feature", "")))]
        dtrain = lgb.Dataset(xt, yt, weight=wt, categorical_feature=cats or "auto", free_raw_data=False)
        dvalid = lgb.Dataset(xv, yv, weight=wv, reference=dtrain)
        py = lgb.train(params, dtrain, num_boost_round=total, valid_sets=[dvalid],
                       callbacks=[lgb.early_stopping(patience, verbose=False)] if patience > 0 else [])
        ours_loss = logloss(ours.predict(xv), yv, wv)
        py_loss = logloss(py.predict(xv, num_iteration=py.best_iteration or None), yv, wv)
        print(t, ours.current_iteration(), f"{ours_loss:.6f}", py.best_iteration, f"{py_loss:.6f}")
        test = f"{base}.{t}.test"
        x = rows(test)[0] if open(test).read() else xv
        np.savetxt(f"{base}.{t}.pred", ours.predict(x), fmt="%.17g", delimiter=",")


if __name__ == "__main__":
    if sys.argv[1] == "count":
        count(sys.argv[2], sys.argv[3])
    else:
        models(sys.argv[2], sys.argv[3])
