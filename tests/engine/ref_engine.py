#!/usr/bin/python3
"""Independent references for the engine library's tests (numpy / scipy).

  halfband TAPS RATE PASS STOP : full half-band filter from its odd taps, run at RATE Hz;
                                  prints the stop-band attenuation (dB, from STOP Hz up to RATE/2)
                                  and the largest pass-band deviation (dB, 0..PASS Hz)
  fft INPUT                     : INPUT holds 2n numbers (re then im); prints the forward transform
"""
import sys
import numpy as np
from scipy import signal


def full_filter(odd):
    m = 2 * len(odd) - 1           # highest odd offset
    h = np.zeros(2 * m + 1)
    h[m] = 0.5
    for t, v in enumerate(odd):
        k = 2 * t + 1
        h[m - k] = h[m + k] = v
    return h


def halfband(path, rate, pas, stop):
    h = full_filter(np.loadtxt(path))
    w, resp = signal.freqz(h, worN=1 << 18, fs=rate)
    mag = 20 * np.log10(np.maximum(np.abs(resp), 1e-300))
    stop_att = -mag[w >= stop].max()
    pass_dev = np.abs(mag[w <= pas]).max()
    print(f"{stop_att:.6f} {pass_dev:.9f}")


def fft(path):
    v = np.loadtxt(path)
    n = len(v) // 2
    X = np.fft.fft(v[:n] + 1j * v[n:])
    for z in X:
        print(f"{z.real:.17g} {z.imag:.17g}")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "halfband":
        halfband(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
    elif cmd == "fft":
        fft(sys.argv[2])
    else:
        sys.exit("unknown command " + cmd)
