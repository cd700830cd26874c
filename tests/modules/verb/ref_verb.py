#!/usr/bin/python3
"""Reverberation time (T30) of a stereo impulse response at the octave centres, by Schroeder backward
integration in third-octave bands (sixth-order Butterworth band-passes).

  t30 FILE FS : FILE holds two numbers per line (left, right); prints "fc T30" per band
"""
import sys
import numpy as np
from scipy import signal

ir = np.loadtxt(sys.argv[2])
fs = float(sys.argv[3])
for fc in (125, 250, 500, 1000, 2000, 4000, 8000):
    edge = 2 ** (1 / 6)
    sos = signal.butter(6, [fc / edge, fc * edge], btype="bandpass", fs=fs, output="sos")
    e = sum(signal.sosfilt(sos, ir[:, ch]) ** 2 for ch in range(2))
    edc = np.cumsum(e[::-1])[::-1]
    edc_db = 10 * np.log10(edc / edc[0] + 1e-300)
    i5 = np.argmax(edc_db <= -5)
    i35 = np.argmax(edc_db <= -35)
    t = np.arange(i5, i35) / fs
    slope, _ = np.polyfit(t, edc_db[i5:i35], 1)
    print(f"{fc} {-60 / slope:.4f}")
