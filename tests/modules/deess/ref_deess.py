#!/usr/bin/python3
"""Reference figures for the de-esser tests, from scipy's Butterworth designs.

ref_deess.py FILE runs the commands in FILE, one a line, and prints one line per command:
  allpass FS F IN OUT      crossover low + high halves (LR4 at F * 2^-0.6) of the numbers in IN
  steady FS F FP RED       steady gain of a sine at FP with the high half turned down RED dB
  detect FS F A FP N FROM  largest relative detector reading (dB) of samples FROM .. N-1
                           for a sine of amplitude A at FP Hz
"""
import sys

import numpy as np
from scipy import signal


def edges(f):
    return f * 2.0 ** -0.6, min(f * 2.0 ** 0.6, 20000.0)


def crossover(fs, f):
    fl, _ = edges(f)
    lo = signal.butter(2, fl, "lowpass", fs=fs, output="sos")
    hi = signal.butter(2, fl, "highpass", fs=fs, output="sos")
    return np.vstack([lo, lo]), np.vstack([hi, hi])


def band(fs, f):
    fl, fh = edges(f)
    return np.vstack([signal.butter(4, fl, "highpass", fs=fs, output="sos"),
                      signal.butter(2, fh, "lowpass", fs=fs, output="sos")])


def response(sos, fp, fs):
    return signal.sosfreqz(sos, worN=[fp], fs=fs)[1][0]


def command(argv):
    mode = argv[0]
    fs, f = float(argv[1]), float(argv[2])
    if mode == "allpass":
        x = np.loadtxt(argv[3])
        lo, hi = crossover(fs, f)
        y = signal.sosfilt(lo, x) + signal.sosfilt(hi, x)
        np.savetxt(argv[4], y, fmt="%.17g")
        print("done")
    elif mode == "steady":
        fp, red = float(argv[3]), float(argv[4])
        lo, hi = crossover(fs, f)
        g = 10.0 ** (-red / 20.0)
        print("%.12g" % abs(response(lo, fp, fs) + g * response(hi, fp, fs)))
    elif mode == "detect":
        a, fp, n, start = float(argv[3]), float(argv[4]), int(argv[5]), int(argv[6])
        x = a * np.sin(2 * np.pi * fp / fs * np.arange(n))
        sos = band(fs, f)
        norm = 1.0 / abs(response(sos, min(f, 0.45 * fs), fs))
        s = signal.sosfilt(sos, x) * norm
        k = 1.0 - np.exp(-1.0 / (0.001 * fs))
        kf = 1.0 - np.exp(-1.0 / (0.05 * fs))
        b = signal.lfilter([k], [1.0, -(1.0 - k)], s * s)
        fsm = signal.lfilter([k], [1.0, -(1.0 - k)], x * x)
        full = np.empty(n)
        cur = 0.0
        for i in range(n):
            cur = fsm[i] if fsm[i] > cur else cur + kf * (fsm[i] - cur)
            full[i] = cur
        lev = 10 * np.log10(2 * b + 1e-12)
        r = np.minimum(0.0, lev - 10 * np.log10(2 * full + 1e-12))
        r = np.where(lev < -70, r + lev + 70, r)
        print("%.12g" % r[start:].max())
    else:
        sys.exit("unknown mode " + mode)


def main():
    with open(sys.argv[1]) as f:
        for line in f:
            if line.strip():
                command(line.split())


if __name__ == "__main__":
    main()
