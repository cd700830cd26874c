#pragma once

#include <juce_core/juce_core.h>
#include <cmath>
#include <functional>
#include <vector>

namespace zv::fx
{

/** Radix-2 decimation-in-time complex FFT with precomputed tables.
    Forward is unscaled; inverse divides by n, so forward then inverse returns the input. */
class Fft
{
public:
    explicit Fft (int size);

    /** Transforms n complex values in place; n must be a power of two. Allocates nothing. */
    void run (double* re, double* im, bool inverse) const noexcept;

    int size() const noexcept { return n; }

    int n = 0;                       // transform size
    std::vector<unsigned> bitrev;    // index with its lowest b bits reversed
    std::vector<double> cosTable;    // cos(2 pi k / n), k < n/2
    std::vector<double> sinTable;    // sin(2 pi k / n), k < n/2
};

/** A filter memory value, or 0 when it is not finite or below 1e-20 in magnitude. */
inline double flushed (double v) noexcept { return (! std::isfinite (v) || std::abs (v) < 1e-20) ? 0.0 : v; }

/** Sets every entry that is not finite, or below 1e-20 in magnitude, to 0. */
template <size_t N>
inline void flush (double (&state)[N]) noexcept
{
    for (auto& v : state)
        v = flushed (v);
}

/** A page value: an array of `count` numbers (floats widened to doubles). */
juce::var asArray (const float* values, int count);

/** A tabulated antiderivative F of a curve f over [lo, hi], read as a cubic Hermite piece per cell
    whose slope at the nodes is f itself; beyond the table f is taken as constant at its end value.
    F(0) = 0 when 0 lies inside the table. Built once, read-only afterwards. */
class Antiderivative
{
public:
    Antiderivative (const std::function<double (double)>& f, double lo, double hi, int cells);

    /** F(x); a non-finite x reads as 0. */
    double operator() (double x) const noexcept { return at (x) - zero; }

    std::vector<double> T;   // antiderivative at lo + i h, T[0] = 0
    std::vector<double> S;   // the curve at lo + i h
    double lo = 0.0, hi = 0.0;
    double h = 0.0;          // cell width
    double zero = 0.0;       // at(0), subtracted from every reading
    int n = 0;               // number of cells

private:
    double at (double x) const noexcept;
};

} // namespace zv::fx
