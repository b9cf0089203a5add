"""Oracle of the mixture-model tests: scores exported components with scipy
and fits scikit-learn's GaussianMixture to the same points.

usage: gmm_oracle.py points.txt model.txt K out.txt [points model K out ...]
points.txt: one point per line; model.txt: per component a line
"w mu_1..mu_D sigma_11..sigma_DD" (log10 weight, row-major covariance).
out.txt gets the scipy log10 density of every point, then a line
"SKLEARN mean_loglik", then per component "w mu_1..mu_D".
"""
import sys

import numpy as np
from scipy.special import logsumexp
from scipy.stats import multivariate_normal
from sklearn.mixture import GaussianMixture

for case in range(1, len(sys.argv), 4):
    args = sys.argv[case:case + 4]
    points = np.loadtxt(args[0], ndmin=2)
    model = np.loadtxt(args[1], ndmin=2)
    K = int(args[2])
    D = points.shape[1]

    logs = []
    for row in model:
        w, mu, sigma = row[0], row[1:1 + D], row[1 + D:].reshape(D, D)
        logs.append(w * np.log(10) + multivariate_normal(mean=mu, cov=sigma).logpdf(points))
    log10_density = logsumexp(np.vstack(logs), axis=0) / np.log(10)

    gm = GaussianMixture(n_components=K, covariance_type="full", n_init=2, random_state=7, max_iter=300, tol=1e-5)
    gm.fit(points)
    with open(args[3], "w") as out:
        for v in np.atleast_1d(log10_density):
            out.write("%.17g\n" % v)
        out.write("SKLEARN %.17g\n" % gm.score(points))
        for k in range(K):
            out.write(" ".join("%.17g" % v for v in [gm.weights_[k], *gm.means_[k]]) + "\n")
