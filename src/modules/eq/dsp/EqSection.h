#pragma once

#include "EqDesign.h"

#include <cmath>

namespace varnel
{

/** A running Direct Form I biquad for up to two channels whose coefficients move linearly from `from`
    to `to` across a sub-block. */
struct Section
{
    Coeffs from, to;                    // coefficients at the start and at the end of the sub-block
    double x1[2] {}, x2[2] {};          // last two inputs, per channel
    double y1[2] {}, y2[2] {};          // last two outputs, per channel

    /** The coefficients at the fraction t (0..1) of the way from `from` to `to`. */
    Coeffs at (double t) const noexcept
    {
        return { from.b0 + (to.b0 - from.b0) * t, from.b1 + (to.b1 - from.b1) * t,
                 from.b2 + (to.b2 - from.b2) * t, from.a1 + (to.a1 - from.a1) * t,
                 from.a2 + (to.a2 - from.a2) * t };
    }

    /** One sample of channel ch: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, summed so that a section whose
        numerator equals its denominator passes x unchanged to the last bit. */
    double run (const Coeffs& c, int ch, double x) noexcept
    {
        const double y = c.b0 * x + ((c.b1 * x1[ch] - c.a1 * y1[ch]) + (c.b2 * x2[ch] - c.a2 * y2[ch]));
        x2[ch] = x1[ch];
        x1[ch] = x;
        y2[ch] = y1[ch];
        y1[ch] = y;
        return y;
    }

    /** The coefficients stay put across the sub-block. */
    bool still() const noexcept
    {
        return from.b0 == to.b0 && from.b1 == to.b1 && from.b2 == to.b2 && from.a1 == to.a1 && from.a2 == to.a2;
    }

    /** The numerator equals the denominator (a 0 dB shelf or peak): a settled channel passes x unchanged. */
    bool passes() const noexcept { return to.b0 == 1.0 && to.b1 == to.a1 && to.b2 == to.a2; }

    /** Channel ch's outputs equal its inputs, so a section that passes keeps them equal sample by sample. */
    bool settled (int ch) const noexcept { return x1[ch] == y1[ch] && x2[ch] == y2[ch]; }

    /** n samples of channel ch in place; the coefficients ramp from `from` to `to` unless they stay put.
        Each sample is computed exactly as run (at ((i + 1) / n), ch, x) would. */
    void process (int ch, double* x, int n) noexcept
    {
        if (still())
        {
            const Coeffs c = to;
            for (int i = 0; i < n; ++i)
                x[i] = run (c, ch, x[i]);
        }
        else
            for (int i = 0; i < n; ++i)
                x[i] = run (at ((double) (i + 1) / n), ch, x[i]);
    }

    /** Channel ch of a still, passing, settled section over n samples x: the output is x itself, so only
        the memories move on (to the last two inputs, which are also the last two outputs). */
    void follow (int ch, const double* x, int n) noexcept
    {
        if (n <= 0)
            return;
        x2[ch] = y2[ch] = n >= 2 ? x[n - 2] : x1[ch];
        x1[ch] = y1[ch] = x[n - 1];
    }

    /** Sets channel ch's memories to v (0 clears them; a steady value settles the filter on it). */
    void fill (int ch, double v) noexcept { x1[ch] = x2[ch] = y1[ch] = y2[ch] = v; }

    void clear() noexcept { fill (0, 0.0); fill (1, 0.0); }

    /** Clears a channel whose output memories are no longer finite. */
    void heal() noexcept
    {
        for (int ch = 0; ch < 2; ++ch)
            if (! std::isfinite (y1[ch]) || ! std::isfinite (y2[ch]))
                fill (ch, 0.0);
    }
};

} // namespace varnel
