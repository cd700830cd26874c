# Display band table of a window set, worked out independently with numpy:
# prints, per band, the low bin, the high bin (-1 off, -2 interpolated) and the fraction.
import sys
import numpy as np

fs = float(sys.argv[1]); n = int(sys.argv[2])
half = n // 2
bin_hz = fs / n
b = np.arange(96)
f = 20.0 * 1000.0 ** (b / 95.0)
r = 1000.0 ** (0.5 / 95.0)
xc, x0, x1 = f / bin_hz, f / r / bin_hz, f * r / bin_hz
out = []
for i in range(96):
    if xc[i] >= half:
        out += [-1, -1, 0.0]
    elif x1[i] - x0[i] < 1.5:
        out += [int(np.floor(xc[i])), -2, xc[i] - np.floor(xc[i])]
    else:
        out += [int(np.ceil(x0[i])), min(half, int(np.floor(x1[i]))), 0.0]
print(" ".join(repr(float(v)) for v in out))
