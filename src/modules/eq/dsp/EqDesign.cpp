/*
 * Turns frequency, gain and Q into biquad coefficients: each design limits the frequency, takes
 * cos w and alpha from it, and normalises by a0. Nothing is kept between calls, so the caller
 * decides when to redesign.
 */
#include "EqDesign.h"

#include <algorithm>
#include <cmath>

namespace varnel
{

namespace
{
constexpr double twoPi = 6.283185307179586;

/** w = 2 pi f / fs with f limited to 1 Hz .. 0.495 fs. */
double omega (double f, double sampleRate) noexcept
{
    // Staying below half the rate keeps sin w, and so alpha, above zero; at 32 kHz a shelf set to
    // 18000 Hz is designed at 15840.
    return twoPi * std::clamp (f, 1.0, 0.495 * sampleRate) / sampleRate;
}

Coeffs divided (double b0, double b1, double b2, double a0, double a1, double a2) noexcept
{
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
}
} // namespace

Coeffs highPass (double f, double sampleRate, double den) noexcept
{
    const double w = omega (f, sampleRate);
    const double cw = std::cos (w), alpha = std::sin (w) / den;
    // The numerator sums to zero, so a constant input is blocked entirely.
    return divided ((1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

Coeffs lowPass (double f, double sampleRate, double den) noexcept
{
    const double w = omega (f, sampleRate);
    const double cw = std::cos (w), alpha = std::sin (w) / den;
    return divided ((1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

Coeffs lowShelf (double f, double sampleRate, double gainDb) noexcept
{
    const double w = omega (f, sampleRate);
    // Dividing by 40 makes A the square root of the linear gain, as the shelf reaches A squared at
    // 0 Hz: +12 dB gives A = 1.995 and a gain of 3.98. At 0 dB both polynomials match and the
    // input passes unchanged.
    const double A = std::pow (10.0, gainDb / 40.0);
    const double cw = std::cos (w), alpha = std::sin (w) / 2.0 * 1.4142135623730951;
    const double s = 2.0 * std::sqrt (A) * alpha;
    return divided (A * ((A + 1.0) - (A - 1.0) * cw + s),
                    2.0 * A * ((A - 1.0) - (A + 1.0) * cw),
                    A * ((A + 1.0) - (A - 1.0) * cw - s),
                    (A + 1.0) + (A - 1.0) * cw + s,
                    -2.0 * ((A - 1.0) + (A + 1.0) * cw),
                    (A + 1.0) + (A - 1.0) * cw - s);
}

Coeffs highShelf (double f, double sampleRate, double gainDb) noexcept
{
    const double w = omega (f, sampleRate);
    const double A = std::pow (10.0, gainDb / 40.0);
    const double cw = std::cos (w), alpha = std::sin (w) / 2.0 * 1.4142135623730951;
    const double s = 2.0 * std::sqrt (A) * alpha;
    return divided (A * ((A + 1.0) + (A - 1.0) * cw + s),
                    -2.0 * A * ((A - 1.0) + (A + 1.0) * cw),
                    A * ((A + 1.0) + (A - 1.0) * cw - s),
                    (A + 1.0) - (A - 1.0) * cw + s,
                    2.0 * ((A - 1.0) - (A + 1.0) * cw),
                    (A + 1.0) - (A - 1.0) * cw - s);
}

Coeffs peak (double f, double sampleRate, double gainDb, double q) noexcept
{
    const double w = omega (f, sampleRate);
    const double A = std::pow (10.0, gainDb / 40.0);
    // The floor on q prevents division by zero. Gain at f is A squared, and negating gainDb swaps
    // numerator and denominator, so a cut exactly undoes the equal boost.
    const double cw = std::cos (w), alpha = std::sin (w) / (2.0 * std::max (q, 0.0001));
    return divided (1.0 + alpha * A, -2.0 * cw, 1.0 - alpha * A, 1.0 + alpha / A, -2.0 * cw, 1.0 - alpha / A);
}

} // namespace varnel
