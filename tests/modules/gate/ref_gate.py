"""Reference for the gate's key filters: fourth-order Butterworth high-pass / low-pass from scipy.

usage: ref_gate.py FS HP_HZ LP_HZ FILE
FILE holds the engine's key-listen response to a unit impulse at its first sample (one number a line);
HP_HZ or LP_HZ of 0 means that filter is off. Prints the largest absolute difference from scipy's response
and the response's peak."""
import sys

import numpy as np
from scipy import signal

fs, hp, lp = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
got = np.loadtxt(sys.argv[4])
x = np.zeros(len(got))
x[0] = 1.0
y = x
if hp > 0:
    y = signal.sosfilt(signal.butter(4, hp, "highpass", fs=fs, output="sos"), y)
if lp > 0:
    y = signal.sosfilt(signal.butter(4, lp, "lowpass", fs=fs, output="sos"), y)
print(float(np.max(np.abs(got - y))), float(np.max(np.abs(y))))
