#!/usr/bin/python3
"""True peak of stereo float32 files: each file is interleaved L/R; prints one line per file:
name peak_dB. Sixteen-times oversampling by scipy's resample_poly with a long Kaiser-windowed low-pass,
the tallest point refined by the parabola through it and its two neighbours."""
import sys
import numpy as np
from scipy.signal import resample_poly, firwin

UP = 16
taps = firwin(UP * 96 + 1, 1.0 / UP, window=("kaiser", 9.0))  # resample_poly applies the gain UP itself


def peak_of(x):
    y = np.abs(resample_poly(x, UP, 1, window=taps))
    k = int(np.argmax(y))
    top = float(y[k])
    if 0 < k < len(y) - 1:
        a, b, c = float(y[k - 1]), top, float(y[k + 1])
        d = a - 2.0 * b + c
        if d < 0.0:
            top = b - (a - c) ** 2 / (8.0 * d)
    return max(top, float(np.max(np.abs(x))))


for path in sys.argv[1:]:
    x = np.fromfile(path, dtype=np.float32).astype(np.float64).reshape(-1, 2)
    peak = max(peak_of(x[:, 0]), peak_of(x[:, 1]))
    print(path.rsplit("/", 1)[-1], 20.0 * np.log10(max(peak, 1e-30)))
