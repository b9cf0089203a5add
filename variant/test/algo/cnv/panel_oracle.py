#!/usr/bin/python3
"""Independent checks of a panel-of-normals file with numpy and h5py.

usage: panel_oracle.py simulate OUT.tsv SEED SAMPLES TARGETS [DUPLICATE [DRIFT [TUMOUR.tsv]]]
       panel_oracle.py check COVERAGE.tsv PON.h5 QC(0/1)
       panel_oracle.py tangent PON.h5 PREFIX [TOLERANCE]

simulate writes a coverage table of Poisson counts (per-target capture
efficiency shared by the samples, a per-sample depth); DUPLICATE=1 repeats
the first sample under another name; DRIFT=1 raises sample n01's counts
over the first quarter of chr1's targets by 150%, which the screening pass
must find.  TUMOUR.tsv receives one more sample, "tumour", of the same
targets with copy number 4 over targets 50-79, 1 over 120-139 and 0 over
160-169 (of at least 200 targets).

check recomputes, from the coverage table, the quality-control stages
(sample totals, target factors, filtering and log normalisation) and
compares them with the file's tables (QC=0: the run had --no_qc); then,
from the datasets read back: singular values and both pseudo-inverses
against numpy, the automatic rank rule, the reduced panel's projector, and
the target variances of the tangent-normalised panel samples.

tangent recomputes a calling run's debug tables from the panel and the
factor-normalised coverage PREFIXfnt.txt: PREFIX.preTangent.txt,
PREFIX.betaHats.txt and PREFIX.tn.tsv, to TOLERANCE relative to
max(1, |value|) (default 1e-5, the six digits of the program's text).
"""
import math
import sys

import h5py
import numpy as np


def simulate(path, seed, samples, targets, duplicate, drift, tumour=None):
    rng = np.random.default_rng(seed)
    efficiency = rng.gamma(8.0, 1 / 8.0, targets)
    depth = rng.uniform(100, 300, samples)
    mean = np.outer(efficiency, depth)
    if drift:
        mean[: targets // 8, 1] *= 2.5
    counts = rng.poisson(mean)
    names = ["n%02d" % i for i in range(samples)]
    if duplicate:
        counts = np.column_stack([counts, counts[:, 0]])
        names.append("copy_of_n00")
    write_table(path, names, counts, targets)
    if tumour:
        cn = np.full(targets, 2.0)
        cn[50:80], cn[120:140], cn[160:170] = 4, 1, 0
        write_table(tumour, ["tumour"], rng.poisson(efficiency * 250 * cn / 2)[:, None], targets)


def write_table(path, names, counts, targets):
    with open(path, "w") as f:
        f.write("contig\tstart\tstop\tname\t" + "\t".join(names) + "\n")
        for t in range(targets):
            contig = "chr1" if t < targets // 2 else "chr2"
            start = 1000 + 1000 * (t % (targets // 2 + 1))
            f.write("%s\t%d\t%d\tt%03d\t%s\n" % (contig, start, start + 200, t, "\t".join(str(int(c)) for c in counts[t])))


def percentile(values, p):
    v = np.sort(np.asarray(values, dtype=float))
    n = len(v)
    pos = 0 if p <= 0 else n if p >= 100 else (n + 1) * p / 100
    i = math.floor(pos)
    if i < 1:
        return v[0]
    if i >= n:
        return v[-1]
    return v[i - 1] + (pos - i) * (v[i] - v[i - 1])


def round_coverage(x):
    k = 0
    while 1e-10 < x < 1:
        x *= 10
        k += 1
    n = math.floor(abs(x * 1000) + 0.5) * (1 if x >= 0 else -1)
    return n / 1000 / 10**k


def read_table(path):
    lines = [l.rstrip("\n").split("\t") for l in open(path) if not l.startswith("#")]
    samples = lines[0][4:]
    names = [l[3] for l in lines[1:]]
    values = np.array([[float(x) for x in l[4:]] for l in lines[1:]])
    return samples, names, values


def target_factors(counts, names):
    totals = counts.sum(axis=0)
    m = counts / totals.astype(np.float32).astype(float)
    m = np.vectorize(round_coverage)(m)
    medians = np.median(m, axis=1)
    t = percentile(medians, 25)
    with np.errstate(divide="ignore", invalid="ignore"):
        keep = ~((medians - t) / t < -1e-5)
    m, names, factors = m[keep], [n for n, k in zip(names, keep) if k], medians[keep]
    with np.errstate(divide="ignore", invalid="ignore"):
        m = np.where(factors[:, None] == 0, 0.0, m / factors[:, None])
    return m, names, factors


def filter_and_normalize(m, names, samples):
    m = m.copy()
    zero = np.abs(m) < 1e-10
    keep = zero.sum(axis=0) <= int(math.ceil(2 * m.shape[0] / 100))
    m, samples, zero = m[:, keep], [s for s, k in zip(samples, keep) if k], zero[:, keep]
    keep = (zero.sum(axis=1) <= int(math.ceil(m.shape[1] * 5 / 100))) & (zero.sum(axis=1) < m.shape[1])
    m, names = m[keep], [n for n, k in zip(names, keep) if k]
    med = np.median(m, axis=0)
    lo, hi = percentile(med, 2.5), percentile(med, 97.5)
    keep = ~((med < lo) | (med > hi))
    m, samples = m[:, keep], [s for s, k in zip(samples, keep) if k]
    for r in range(m.shape[0]):
        z = np.abs(m[r]) < 1e-10
        if z.any():
            m[r, z] = np.median(m[r, ~z])
    lo, hi = percentile(m.ravel(), 0.1), percentile(m.ravel(), 99.9)
    m = np.where(m > hi, hi, np.where(m < lo, lo, m))
    m = np.log2(m / np.median(m, axis=0))
    m -= np.median(np.median(m, axis=0))
    return m, names, samples


def tangent(x, reduced, reduced_pinv):
    mean = x.mean(axis=0)
    ratio = x / np.where(mean > 1e-9, mean, 1e-9)
    with np.errstate(divide="ignore"):
        pre = np.where(ratio < 1e-9, math.log2(1e-9), np.log2(np.maximum(ratio, 1e-300)))
    pre -= np.median(pre, axis=0)
    proj = np.where(pre <= math.log2(1e-9) + 1, 0.0, pre)
    return pre - reduced @ (reduced_pinv @ proj)


def suspicious(tn, contigs, samples):
    out, candidates = [], list(range(len(samples)))
    current, s = "", 0

    def test(s, e):
        w = 2.0 ** tn[s:e]
        overall = np.median(w)
        n = e - s
        q = n // 4
        for c in list(candidates):
            for start in (0, q, n // 2, 3 * n // 4):
                if abs(np.median(w[start : start + q, c]) - overall) >= 0.12:
                    out.append(samples[c])
                    candidates.remove(c)
                    break

    for j, contig in enumerate(contigs):
        last = j == len(contigs) - 1
        if current == "":
            current, s = contig, j
            if not last:
                continue
        elif not last and contig == current:
            continue
        e = j + 1 if last else j
        if e - s < 4:
            continue
        test(s, e)
        current, s = contig, j
    return out


def screen(fnt, fnt_names, samples, contig_of):
    """The screening pass: the suspicious samples' names."""
    ln, ln_names, _ = filter_and_normalize(fnt, fnt_names, samples)
    q = min(20, fnt.shape[0], fnt.shape[1])
    u, s, _ = np.linalg.svd(ln, full_matrices=False)
    reduced = u[:, :q] * s[:q]
    x = np.array([fnt[fnt_names.index(n)] for n in ln_names])
    return suspicious(tangent(x, reduced, np.linalg.pinv(reduced)), [contig_of[n] for n in ln_names], samples)


def close(name, ours, expected, tol):
    ours, expected = np.asarray(ours, dtype=float), np.asarray(expected, dtype=float)
    assert ours.shape == expected.shape, "%s: shape %s, expected %s" % (name, ours.shape, expected.shape)
    scale = max(1.0, float(np.max(np.abs(expected))) if expected.size else 1.0)
    err = float(np.max(np.abs(ours - expected))) / scale if ours.size else 0.0
    assert np.all(np.isfinite(ours)), "%s: not finite" % name
    assert err <= tol, "%s: error %g above %g" % (name, err, tol)


def layout(f):
    """The 18 datasets with their element kinds and consistent shapes."""
    R, S = f["/fnt_control_matrix/block0_values"].shape[1], f["/fnt_control_matrix/block0_values"].shape[0]
    S2, T = f["/log_normals/block0_values"].shape
    E = f["/reduced_pon/block0_values"].shape[0]
    raw = len(f["/raw_targets/index"])
    expected = {
        "/version/values": ("f", (1,)), "/num_target_cols/values": ("f", (1,)),
        "/targets/block0_values": ("s", (3 * R,)), "/raw_targets/block0_values": ("s", (3 * raw,)),
        "/log_normals_targets/block0_values": ("s", (3 * T,)), "/target_factors/values": ("f", (R,)),
        "/target_variances/block0_values": ("f", (T,)), "/fnt_control_matrix/block0_values": ("f", (S, R)),
        "/log_normals/block0_values": ("f", (S2, T)), "/log_normals_pinv/block0_values": ("f", (S2, T)),
        "/reduced_pon/block0_values": ("f", (E, T)), "/reduced_pon_pinv/block0_values": ("f", (E, T)),
        "/target_factors/index": ("s", (R,)), "/raw_targets/index": ("s", (raw,)), "/reduced_pon/axis1": ("s", (T,)),
        "/fnt_control_matrix/axis0": ("s", (S,)), "/log_normals/block0_items": ("s", (S2,)),
        "/log_normals_singular_values/block0_values": ("f", (min(S2, T),)),
    }
    found = {}
    f.visititems(lambda name, obj: found.__setitem__("/" + name, obj) if isinstance(obj, h5py.Dataset) else None)
    assert sorted(found) == sorted(expected), "datasets %s" % sorted(found)
    for path, (kind, shape) in expected.items():
        d = found[path]
        assert d.shape == shape, "%s: shape %s, expected %s" % (path, d.shape, shape)
        if kind == "f":
            assert d.dtype == np.float64, "%s: %s" % (path, d.dtype)
        else:
            assert h5py.check_string_dtype(d.dtype) is not None and h5py.check_string_dtype(d.dtype).length is None, path
    assert f["/version/values"][0] == 6.0 and f["/num_target_cols/values"][0] == 3.0


def check(coverage, pon, qc):
    f = h5py.File(pon, "r")
    layout(f)
    text = lambda d: [x.decode() if isinstance(x, bytes) else x for x in f[d][()]]
    samples, names, counts = read_table(coverage)
    contig_of = {l.split("\t")[3]: l.split("\t")[0] for l in open(coverage).read().splitlines()[1:]}
    fnt, fnt_names, factors = target_factors(counts, names)
    if qc:
        bad = screen(fnt, fnt_names, samples, contig_of)
        print("suspicious: " + ",".join(bad))
        keep = [i for i, name in enumerate(samples) if name not in bad]
        fnt, samples = fnt[:, keep], [samples[i] for i in keep]
    log_normals, ln_names, ln_samples = filter_and_normalize(fnt, fnt_names, samples)
    close("target factors", f["/target_factors/values"][()], factors, 1e-12)
    assert text("/target_factors/index") == fnt_names
    close("fnt control matrix", f["/fnt_control_matrix/block0_values"][()].T, fnt, 1e-12)
    assert text("/fnt_control_matrix/axis0") == samples, "control samples"
    assert text("/reduced_pon/axis1") == ln_names, "panel targets"
    assert text("/log_normals/block0_items") == ln_samples, "panel samples"
    close("log normals", f["/log_normals/block0_values"][()].T, log_normals, 1e-9)

    a = f["/log_normals/block0_values"][()].T  # targets x samples
    s = np.linalg.svd(a, compute_uv=False)
    ours_s = f["/log_normals_singular_values/block0_values"][()]
    assert len(ours_s) == len(s)
    assert np.max(np.abs(ours_s - s) / s[0]) <= 1e-10, "singular values"
    close("panel pseudo-inverse", f["/log_normals_pinv/block0_values"][()], np.linalg.pinv(a), 1e-8)
    reduced = f["/reduced_pon/block0_values"][()].T  # targets x eigen-samples
    rank = 0
    while rank < len(s) and s[rank] > 0.7 * s.mean():
        rank += 1
    assert reduced.shape[1] == rank, "rank %d, expected %d" % (reduced.shape[1], rank)
    u = np.linalg.svd(a, full_matrices=False)[0][:, :rank]
    close("reduced panel projector", reduced @ np.linalg.pinv(reduced), u @ u.T, 1e-8)
    close("reduced panel column norms", np.linalg.norm(reduced, axis=0), s[:rank], 1e-10)
    reduced_pinv = f["/reduced_pon_pinv/block0_values"][()]
    close("reduced pseudo-inverse", reduced_pinv, np.linalg.pinv(reduced), 1e-8)

    # Tangent normalisation of the panel's own samples, from the file alone.
    fnt_file = f["/fnt_control_matrix/block0_values"][()].T
    row = {n: i for i, n in reversed(list(enumerate(text("/target_factors/index"))))}
    x = np.array([fnt_file[row[n]] for n in text("/reduced_pon/axis1")])
    tn = tangent(x, reduced, reduced_pinv)
    close("target variances", f["/target_variances/block0_values"][()], tn.var(axis=1, ddof=1), 1e-9)
    print("ok")


def text_matrix(path, labelled):
    rows = [l.rstrip("\n").split("\t") for l in open(path)]
    if labelled:
        rows = rows[1:]
        return [r[3] for r in rows], np.array([[float(v) for v in r[4:]] for r in rows])
    return None, np.array([[float(v) for v in r] for r in rows])


def tangent_tables(pon, prefix, tolerance):
    f = h5py.File(pon, "r")
    text = lambda d: [x.decode() if isinstance(x, bytes) else x for x in f[d][()]]
    _, names, x = read_table(prefix + "fnt.txt")
    panel_targets = text("/reduced_pon/axis1")
    assert names == panel_targets, "fnt rows are the panel's targets"
    reduced = f["/reduced_pon/block0_values"][()].T
    reduced_pinv = f["/reduced_pon_pinv/block0_values"][()]
    mean = x.mean(axis=0)
    ratio = x / np.where(mean > 1e-9, mean, 1e-9)
    with np.errstate(divide="ignore"):
        pre = np.where(ratio < 1e-9, math.log2(1e-9), np.log2(np.maximum(ratio, 1e-300)))
    pre -= np.median(pre, axis=0)
    proj = np.where(pre <= math.log2(1e-9) + 1, 0.0, pre)
    beta = reduced_pinv @ proj
    tn = pre - reduced @ beta
    for name, expected, labelled in (("preTangent.txt", pre, True), ("betaHats.txt", beta, False), ("tn.tsv", tn, True)):
        labels, ours = text_matrix(prefix + "." + name, labelled)
        if labelled:
            assert labels == panel_targets, name + " rows"
        assert ours.shape == expected.shape, "%s: shape %s, expected %s" % (name, ours.shape, expected.shape)
        err = np.abs(ours - expected) / np.maximum(np.abs(expected), 1.0)
        assert err.max() <= tolerance, "%s: error %g" % (name, err.max())
    print("ok")


if sys.argv[1] == "tangent":
    tangent_tables(sys.argv[2], sys.argv[3], float(sys.argv[4]) if len(sys.argv) > 4 else 1e-5)
elif sys.argv[1] == "simulate":
    flags = sys.argv[6:9]
    flags += ["0", "0", ""][len(flags):]  # pad only what is missing, so a tumour name is never a stray flag
    simulate(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), flags[0] == "1", flags[1] == "1", flags[2])
else:
    check(sys.argv[2], sys.argv[3], sys.argv[4] == "1")
