#pragma once

// Biquad coefficient designs of the EQ (audio-EQ-cookbook forms), kept apart from any filter state.

namespace varnel
{

/** One biquad section's coefficients, already divided by a0. The identity passes its input. */
struct Coeffs
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0;  // feed-forward
    double a1 = 0.0, a2 = 0.0;            // feedback (sign as in y = b0 x + ... - a1 y1 - a2 y2)
};

// Each design takes f in Hz and the sample rate; f is limited to 1 Hz .. 0.495 x sample rate and
// w = 2 pi f / sample rate. `den` is the divisor of sin w giving alpha (= 2 Q).

/** High-pass: b0 = b2 = (1 + cos w) / 2, b1 = -(1 + cos w), a0 = 1 + alpha, a1 = -2 cos w, a2 = 1 - alpha,
    alpha = sin w / den. */
Coeffs highPass (double f, double sampleRate, double den) noexcept;

/** Low-pass: b0 = b2 = (1 - cos w) / 2, b1 = 1 - cos w, a0 = 1 + alpha, a1 = -2 cos w, a2 = 1 - alpha,
    alpha = sin w / den. */
Coeffs lowPass (double f, double sampleRate, double den) noexcept;

/** Low shelf of slope 1, gain in dB: A = 10^(gain / 40), alpha = sin w / 2 x sqrt 2,
    b0 = A((A+1) - (A-1) cos w + 2 sqrt(A) alpha), b1 = 2A((A-1) - (A+1) cos w),
    b2 = A((A+1) - (A-1) cos w - 2 sqrt(A) alpha), a0 = (A+1) + (A-1) cos w + 2 sqrt(A) alpha,
    a1 = -2((A-1) + (A+1) cos w), a2 = (A+1) + (A-1) cos w - 2 sqrt(A) alpha. */
Coeffs lowShelf (double f, double sampleRate, double gainDb) noexcept;

/** High shelf of slope 1: as the low shelf with cos w's signs turned:
    b0 = A((A+1) + (A-1) cos w + 2 sqrt(A) alpha), b1 = -2A((A-1) + (A+1) cos w),
    b2 = A((A+1) + (A-1) cos w - 2 sqrt(A) alpha), a0 = (A+1) - (A-1) cos w + 2 sqrt(A) alpha,
    a1 = 2((A-1) - (A+1) cos w), a2 = (A+1) - (A-1) cos w - 2 sqrt(A) alpha. */
Coeffs highShelf (double f, double sampleRate, double gainDb) noexcept;

/** Peaking band: alpha = sin w / (2 max(Q, 0.0001)), b0 = 1 + alpha A, b1 = -2 cos w, b2 = 1 - alpha A,
    a0 = 1 + alpha / A, a1 = -2 cos w, a2 = 1 - alpha / A. */
Coeffs peak (double f, double sampleRate, double gainDb, double q) noexcept;

} // namespace varnel
