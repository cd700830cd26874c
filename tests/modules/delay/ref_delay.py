#!/usr/bin/python3
"""Sample-by-sample model of the tape delay loop, written independently of the C++ engine.

usage: ref_delay.py in.txt out.txt fs hasBpm bpm schedule
  in.txt   : two columns (left right), one sample per line
  schedule : 'start:note:feedback:tone,...' settings taking effect at those sample positions
             (positions on 128-sample block boundaries)
Writes two columns: the wet output, rounded to float32 as the engine hands it back.
"""
import math
import sys

import numpy as np

NOTE_BEATS = [2.0, 1.0, 0.5, 0.75, 1.0 / 3.0, 0.25]


def design(freq, fs, high_pass):
    f = min(max(freq, 5.0), 0.45 * fs)
    om = 2 * math.pi * f / fs
    cs, sn = math.cos(om), math.sin(om)
    alpha = sn / (2 * (1 / math.sqrt(2)))
    a0 = 1 + alpha
    if high_pass:
        b = [(1 + cs) / 2, -(1 + cs), (1 + cs) / 2]
    else:
        b = [(1 - cs) / 2, 1 - cs, (1 - cs) / 2]
    return [b[0] / a0, b[1] / a0, b[2] / a0, -2 * cs / a0, (1 - alpha) / a0]


def main():
    x = np.loadtxt(sys.argv[1], ndmin=2)
    fs = float(sys.argv[3])
    has_bpm = sys.argv[4] == '1'
    host_bpm = float(sys.argv[5])
    sched = []
    for item in sys.argv[6].split(','):
        s, note, fbk, tone = item.split(':')
        sched.append((int(s), int(note), float(fbk), float(tone)))

    size = 4096
    while size < fs * 6.0 + 8192:
        size *= 2
    mask, hi = size - 1, size - 8
    ring = [np.zeros(size, dtype=np.float32), np.zeros(size, dtype=np.float32)]
    w = 0
    gk = 1 - math.exp(-1 / (0.12 * fs))
    dcA = 1 - math.exp(-2 * math.pi * 5 / fs)
    tA = 1 - math.exp(-2 * math.pi * 6500 / fs)
    tB = 1 - math.exp(-2 * math.pi * 40 / fs)
    dA = [0.0, 0.0]
    off = [0.0, 0.0]
    t1 = [0.0, 0.0]
    t2 = [0.0, 0.0]
    dc = [0.0, 0.0]
    hz = [[0.0, 0.0], [0.0, 0.0]]
    lz = [[0.0, 0.0], [0.0, 0.0]]
    fb = 0.0
    wowPh = flPh = drift = drift0 = 0.0
    seed = 22222
    primed = False
    fLow, fHigh = 20.0, 20000.0
    lowcut = 120.0
    out = np.zeros_like(x)

    n_total = x.shape[0]
    pos = 0
    cur = sched[0]
    while pos < n_total:
        for s in sched:
            if s[0] <= pos:
                cur = s
        m = min(64, n_total - pos)
        _, note, fbk, tone = cur
        k20 = 1 - math.exp(-m / (0.02 * fs))
        bpm = host_bpm if has_bpm else 120.0
        ms = 60000.0 / bpm * NOTE_BEATS[note]
        d = ms * fs * 0.001
        d = 2.0 if d < 2 else min(d, hi - 0.012 * fs)
        if not primed:
            dA = [d, d]
            fb = fbk / 100
            fLow, fHigh = lowcut, tone
            hpC = design(fLow, fs, True)
            lpC = design(fHigh, fs, False)
            primed = True
        fb1 = fb + k20 * (fbk / 100 - fb)
        if abs(fb1 - fbk / 100) < 1e-5:
            fb1 = fbk / 100
        f = fLow + k20 * (lowcut - fLow)
        if abs(f - lowcut) < 0.01:
            f = lowcut
        if f != fLow:
            fLow = f
            hpC = design(fLow, fs, True)
        f = fHigh + k20 * (tone - fHigh)
        if abs(f - tone) < 0.5:
            f = tone
        if f != fHigh:
            fHigh = f
            lpC = design(fHigh, fs, False)
        lpOn = fHigh < 19900
        wowPh += 2 * math.pi * 0.55 * m / fs
        if wowPh > 2 * math.pi:
            wowPh -= 2 * math.pi
        flPh += 2 * math.pi * 6.3 * m / fs
        if flPh > 2 * math.pi:
            flPh -= 2 * math.pi
        seed = (seed * 1664525 + 1013904223) % (1 << 32)
        u = seed / 2.0 ** 31 - 1
        kd = m / (0.7 * fs)
        drift0 = drift0 * (1 - kd) + u * math.sqrt(kd) * 1.2
        drift += m / (0.15 * fs) * (drift0 - drift)
        sc = ms / 200 if ms < 200 else 1.0
        wow = sc * fs * (0.00072 * (math.sin(wowPh) + 0.5 * drift) + 0.00002 * math.sin(flPh))
        new_off = max(-0.45 * d, min(0.45 * d, wow))
        dfb = (fb1 - fb) / m
        fbNow = fb
        o = list(off)
        doff = [(new_off - off[c]) / m for c in range(2)]
        for i in range(m):
            xs = x[pos + i]
            fbNow += dfb
            ys = [0.0, 0.0]
            us = [0.0, 0.0]
            for c in range(2):
                o[c] += doff[c]
                step = max(-1.0, min(0.75, (d - dA[c]) * gk))
                dA[c] += step
                r = max(2.0, min(float(hi), dA[c] + o[c]))
                i0 = int(math.floor(r))
                fr = r - i0
                rg = ring[c]
                y0 = float(rg[(w - i0) & mask])
                if fr == 0:
                    rd = y0
                else:
                    ym = float(rg[(w - i0 + 1) & mask])
                    y1 = float(rg[(w - i0 - 1) & mask])
                    y2 = float(rg[(w - i0 - 2) & mask])
                    # Hermite through (-1, ym), (0, y0), (1, y1), (2, y2)
                    c1 = 0.5 * (y1 - ym)
                    c2 = ym - 2.5 * y0 + 2 * y1 - 0.5 * y2
                    c3 = 0.5 * (y2 - ym) + 1.5 * (y0 - y1)
                    rd = ((c3 * fr + c2) * fr + c1) * fr + y0
                sat = math.tanh(1.2 * rd) / 1.2
                t1[c] += tA * (sat - t1[c])
                t2[c] += tB * (t1[c] - t2[c])
                v = t1[c] - t2[c]
                z = hz[c]
                lo = hpC[0] * v + z[0]
                z[0] = hpC[1] * v - hpC[3] * lo + z[1]
                z[1] = hpC[2] * v - hpC[4] * lo
                z = lz[c]
                hc = lpC[0] * lo + z[0]
                z[0] = lpC[1] * lo - lpC[3] * hc + z[1]
                z[1] = lpC[2] * lo - lpC[4] * hc
                ys[c] = hc if lpOn else lo
                dc[c] += dcA * (ys[c] - dc[c])
                us[c] = ys[c] - dc[c]
            for c in range(2):
                q = xs[c] + fbNow * us[c]
                if abs(q) > 1:
                    t = 1 + 0.5 * math.tanh(2 * (abs(q) - 1))
                    q = math.copysign(t, q)
                ring[c][w] = np.float32(q)
                out[pos + i, c] = ys[c]
            w = (w + 1) & mask
        fb = fb1
        off = [new_off, new_off]
        pos += m
        if pos % 128 == 0 or pos == n_total:
            for c in range(2):
                for z in (hz[c], lz[c]):
                    for j in range(2):
                        if not math.isfinite(z[j]) or abs(z[j]) < 1e-20:
                            z[j] = 0.0
                for arr in (t1, t2, dc):
                    if abs(arr[c]) < 1e-20:
                        arr[c] = 0.0

    np.savetxt(sys.argv[2], out.astype(np.float32).astype(np.float64), fmt='%.9g')


if __name__ == '__main__':
    main()
