#!/usr/bin/python3
"""Smoothed activity by numpy convolution, for activity_profile_test.

Input (argv[1]): first line "halfWidth sigma n", then one "position value"
line per raw value, positions in [0, n).  Output: the n smoothed values, one
per line, from np.convolve of the raw values with the normalised Gaussian
kernel over -halfWidth..halfWidth; mass that falls outside [0, n) is dropped.
"""
import sys

import numpy as np


def main():
    with open(sys.argv[1]) as f:
        half, sigma, n = f.readline().split()
        half, sigma, n = int(half), float(sigma), int(n)
        x = np.zeros(n)
        for line in f:
            pos, value = line.split()
            x[int(pos)] += float(value)
    d = np.arange(-half, half + 1, dtype=float)
    kernel = np.exp(-d * d / (2 * sigma * sigma)) / (np.sqrt(2 * np.pi) * sigma)
    kernel /= kernel.sum()
    smoothed = np.convolve(x, kernel)[half:half + n]
    sys.stdout.write("".join("%.17g\n" % v for v in smoothed))


if __name__ == "__main__":
    main()
