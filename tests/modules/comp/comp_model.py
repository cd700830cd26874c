#!/usr/bin/python3
"""Reference model of the compressor: chunking, input cleaning, glides, soft-knee static curve,
automatic make-up, branching attack/release ballistics with coefficient slides, stereo link.

usage: comp_model.py input.txt blocks.txt output.txt [tolerance]
  input.txt   one line per sample: left right (the float32 input)
  blocks.txt  one line per block: n then the 16 parameter values
  output.txt  one line per sample: left right (the engine's float32 output)
Prints the largest per-sample difference; exits 1 when it exceeds the tolerance (default 1e-6)."""

import math
import sys

import numpy as np

FS = 48000.0
DB = 20.0 / math.log(10.0)
THR, RATIO, ATT, REL, KNEE, MAKEUP, RANGE, LOOK, SCF, LINK, MIX, OUT, MODEL, AUTOGAIN, AUTOREL, BYPASS = range(16)


def clean(x):
    if math.isnan(x) or abs(x) < 1e-20:
        return 0.0
    return min(64.0, max(-64.0, x))


def counted(d, k):
    """Soft-knee overshoot: 0 below the knee, d above it, quadratic inside."""
    if 2.0 * d <= -k:
        return 0.0
    if 2.0 * d >= k:
        return d
    return (d + k / 2.0) ** 2 / (2.0 * k)


def wanted(level, thr, ratio, knee, rng):
    return max(-rng, -counted(level - thr, knee) * (1.0 - 1.0 / ratio))


def coef(ms):
    return 1.0 - math.exp(-1.0 / (max(0.001, ms) * 0.001 * FS))


def glide(cur, target, k):
    v = cur + (target - cur) * k
    return target if abs(v - target) < 1e-5 else v


def run(x, blocks):
    out = np.zeros_like(x)
    g = [0.0, 0.0]
    mix = gain = byp = None
    last = None            # (att, rel, autorel) the coefficients were derived from
    lastA = lastR = None   # last coefficients
    pos = 0
    for blk in blocks:
        n_block = int(blk[0])
        p = [float(v) for v in blk[1:]]
        off = 0
        while off < n_block:
            n = min(128, n_block - off)
            thr, ratio, knee, rng = p[THR], p[RATIO], max(0.0, p[KNEE]), p[RANGE]
            link = p[LINK] / 100.0
            m = -0.5 * wanted(0.0, thr, ratio, knee, rng) if p[AUTOGAIN] > 0.5 else 0.0
            mixT = p[MIX] / 100.0
            gainT = 10.0 ** ((p[OUT] + m + p[MAKEUP]) / 20.0)
            bypT = 1.0 if p[BYPASS] > 0.5 else 0.0
            if mix is None:
                mix, gain, byp = mixT, gainT, bypT
            # coefficients, sliding from the previous ones after a change
            aA, aR = coef(max(0.01, p[ATT])), coef(p[REL])
            dA = dR = 0.0
            if (p[ATT], p[REL], p[AUTOREL]) != last:
                if lastA is not None:
                    dA, dR = aA - lastA, aR - lastR
                    aA, aR = lastA, lastR
            lastA, lastR = coef(max(0.01, p[ATT])), coef(p[REL])
            last = (p[ATT], p[REL], p[AUTOREL])
            # glides, once per chunk
            k = 1.0 - math.exp(-n / (0.02 * FS))
            m0, g0, b0 = mix, gain, byp
            mix, gain, byp = glide(m0, mixT, k), glide(g0, gainT, k), glide(b0, bypT, k)
            for i in range(n):
                xs = [clean(x[pos + i, 0]), clean(x[pos + i, 1])]
                t = (i + 1) / n
                mt = m0 + (mix - m0) * t
                bt = b0 + (byp - b0) * t
                gt = g0 + (gain - g0) * t
                wet = mt * (1.0 - bt)
                G = gt + bt * (1.0 - gt)
                for c in range(2):
                    level = 20.0 * math.log10(abs(xs[c]) + 1e-6)
                    target = wanted(level, thr, ratio, knee, rng)
                    a = (aA + dA * t) if target < g[c] else (aR + dR * t)
                    g[c] += a * (target - g[c])
                deep = min(g)
                for c in range(2):
                    applied = g[c] + link * (deep - g[c])
                    y = xs[c] * 10.0 ** (applied / 20.0)
                    out[pos + i, c] = xs[c] + wet * (y * G - xs[c])
            g = [0.0 if (not math.isfinite(v) or abs(v) < 1e-20) else v for v in g]
            pos += n
            off += n
    return out


def main():
    x = np.loadtxt(sys.argv[1], ndmin=2)
    blocks = np.loadtxt(sys.argv[2], ndmin=2)
    got = np.loadtxt(sys.argv[3], ndmin=2)
    tol = float(sys.argv[4]) if len(sys.argv) > 4 else 1e-6
    want = run(x, blocks)
    err = float(np.max(np.abs(want - got)))
    print("samples %d max_abs_diff %.3e" % (len(x), err))
    return 0 if err <= tol else 1


if __name__ == "__main__":
    sys.exit(main())
