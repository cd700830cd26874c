#!/usr/bin/python3
"""References for the saturator tests.

  emphasis E0 E1 EA RATE        : gain in dB of (e0 + e1 z^-1) / (1 + ea z^-1) at 0 Hz, 3 kHz and Nyquist
  alias FILE FS F0              : FILE holds one output sample per line of a sine at F0 through the curve;
                                  prints the energy outside the harmonics of F0 relative to the whole, in dB
"""
import sys
import numpy as np
from scipy import signal

cmd = sys.argv[1]
if cmd == "emphasis":
    e0, e1, ea, rate = map(float, sys.argv[2:6])
    _, h = signal.freqz([e0, e1], [1.0, ea], worN=[0.0, 3000.0, rate / 2], fs=rate)
    print(" ".join(f"{20 * np.log10(abs(v)):.6f}" for v in h))
elif cmd == "alias":
    x = np.loadtxt(sys.argv[2])
    fs, f0 = float(sys.argv[3]), float(sys.argv[4])
    n = len(x)
    X = np.abs(np.fft.rfft(x * signal.windows.blackmanharris(n))) ** 2
    freqs = np.fft.rfftfreq(n, 1 / fs)
    harmonic = np.zeros_like(X, dtype=bool)
    for k in range(1, int(fs / 2 / f0) + 1):
        harmonic |= np.abs(freqs - k * f0) < 8 * fs / n
    harmonic |= freqs < 8 * fs / n
    print(f"{10 * np.log10(X[~harmonic].sum() / X.sum()):.3f}")
else:
    sys.exit("unknown command")
