#!/usr/bin/python3
"""Segmentation statistics recomputed independently (scipy, brute force).

usage: segment_oracle.py boundary NPERM ALPHA ETA
         prints the early-stopping table, one value per line
       segment_oracle.py arcs FILE MIN_TARGETS KMAX
         FILE holds one centred series per line; prints per series the
         maximal statistic over all arcs and the short-arc statistic over
         every circular window
"""
import math
import sys

import numpy as np
from scipy.special import gammaln
from scipy.stats import hypergeom


def lchoose(a, c):
    if c > a or c < 0:
        return -sys.float_info.max
    return gammaln(a + 1) - gammaln(c + 1) - gammaln(a - c + 1)


def block(n, k, rate):
    b = []
    for i in range(k):
        lo, hi = (1 if i == 0 else b[-1] + 1), n
        while hi - lo >= 2:
            mid = (lo + hi) // 2
            h = 0.0 if mid + k - n > i else hypergeom.cdf(i, n, k, mid)
            if rate >= h:
                hi = mid
            else:
                lo = mid
        b.append(hi)
    d = lchoose(n, k)
    x = lambda i: lchoose(n - b[i], k - i) - d
    ln = lambda v: math.log(v) if v > 0 else -math.inf
    p = math.exp(lchoose(n - b[0], k) - d)
    if k >= 2:
        p += math.exp(ln(b[0]) + lchoose(n - b[1], k - 1) - d)
    if k >= 3:
        p += math.exp(ln(b[0]) + ln(b[0] - 1) - math.log(2) + x(2)) + math.exp(ln(b[0]) + ln(b[1] - b[0]) + x(2))
    for i in range(3, k):
        a = b[i - 3]
        p += (math.exp(lchoose(a, i) + x(i)) + math.exp(lchoose(a, i - 1) + ln(b[i - 1] - a) + x(i))
              + math.exp(lchoose(a, i - 2) + ln(b[i - 2] - a) + ln(b[i - 1] - b[i - 2]) + x(i))
              + math.exp(lchoose(a, i - 2) + ln(b[i - 2] - a) + ln(b[i - 2] - a - 1) - math.log(2) + x(i)))
    return b, p


def boundary(nperm, alpha, eta):
    m = math.floor(nperm * alpha) + 1
    table = [nperm - int(nperm * eta)]
    r = eta
    for j in range(2, m + 1):
        hi = 1.1 * r
        b, p_hi = block(nperm, j, hi)
        lo = 0.25 * r
        b, p_lo = block(nperm, j, lo)
        while (hi - lo) / lo > 0.01:
            r = lo + (hi - lo) * (eta - p_lo) / (p_hi - p_lo)
            b, p = block(nperm, j, r)
            if p > eta:
                hi, p_hi = r, p
            else:
                lo, p_lo = r, p
        table += b
    return table


def statistic(b, ss, n, short):
    if short:
        return b / ((ss - b) / (n - 2)) if b + 0.0001 <= ss else (n - 2) * b
    return (n - 2) * b if ss <= b + 0.0001 else b / ((ss - b) / (n - 2))


def arcs(x, al0, kmax):
    n = len(x)
    s = np.cumsum(x)
    ss = float(np.sum(x * x))
    best = 0.0
    if s.max(initial=0) - s.min(initial=0) > 0:
        hi, lo = max(0.0, s.max()), min(0.0, s.min())
        at_hi = int(np.argmax(s)) if s.max() > 0 else n - 1
        at_lo = int(np.argmin(s)) if s.min() < 0 else n - 1
        length = abs(at_hi - at_lo)
        best = n * (hi - lo) ** 2 / (length * (n - length))
        for length in range(al0, n - al0 + 1):
            d = np.abs(s[length:] - s[: n - length])
            if d.size:
                best = max(best, n * float(d.max()) ** 2 / (length * (n - length)))
    short = 0.0
    doubled = np.concatenate([x, x])
    c = np.concatenate([[0.0], np.cumsum(doubled)])
    for length in range(al0, min(kmax, n - 1) + 1):
        d = np.abs(c[length : length + n] - c[:n]).max()
        short = max(short, n * d * d / (length * (n - length)))
    return statistic(best, ss, n, False), statistic(short, ss, n, True)


if sys.argv[1] == "boundary":
    print("\n".join(str(v) for v in boundary(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))))
else:
    for line in open(sys.argv[2]):
        x = np.array([float(v) for v in line.split()])
        print("%.17g %.17g" % arcs(x, int(sys.argv[3]), int(sys.argv[4])))
