"""Reference band levels of the EQ's spectrum display, computed with numpy.

Reads samples (one per line) and a sample rate; analyses the latest 8192 samples with a periodic Hann
window scaled so that a full-scale sine reads 1, and prints the 60 sixth-octave band levels in dB."""
import sys

import numpy as np

samples = np.loadtxt(sys.argv[1], dtype=np.float64)
fs = float(sys.argv[2])
n = 8192
frame = samples[-n:]
w = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)
gain = 2.0 / w.sum()
power = (gain * np.abs(np.fft.rfft(frame * w))) ** 2
width = fs / n

levels = []
centre = 20.0
while centre <= 20002.0:
    lo = max(1, int(np.ceil(centre / 2 ** (1 / 12) / width)))
    hi = max(1, int(np.floor(centre * 2 ** (1 / 12) / width)))
    if hi < lo:
        p = power[min(int(centre / width), 4095)]
    elif lo > 4095:
        p = 0.0
    elif hi - lo >= 2:
        p = power[lo:min(hi, 4095) + 1].sum() / 1.5
    else:
        p = power[lo:min(hi, 4095) + 1].max()
    levels.append(10.0 * np.log10(max(p, 1e-14)))
    centre *= 2 ** (1 / 6)

print(" ".join("%.6f" % v for v in levels))
