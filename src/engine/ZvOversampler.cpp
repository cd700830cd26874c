/*
 * Designs the half-band filter taps for the oversamplers as a windowed sinc. Each of the three tap
 * sets is built on its first request and then kept unchanged, so pointers into it stay valid.
 */
#include "ZvOversampler.h"

#include <cmath>

namespace zv::fx::os
{
namespace
{
// I0(x) as its power series cut after 39 terms.
double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 39; ++k)
    {
        const double f = x / (2.0 * k);
        term *= f * f;
        sum += term;
    }
    return sum;
}
} // namespace

std::vector<double> halfband (int M, double beta)
{
    const int D = (M + 1) / 2;
    std::vector<double> c ((size_t) D);
    const double pi = 3.14159265358979323846;
    double sum = 0.0;
    for (int t = 0; t < D; ++t)
    {
        const int k = 2 * t + 1;
        const double r = (double) k / (M + 1);
        c[(size_t) t] = std::sin (pi * k / 2.0) / (pi * k) * besselI0 (beta * std::sqrt (1.0 - r * r)) / besselI0 (beta);
        sum += c[(size_t) t];
    }
    // Taps are used on both sides of the middle: 2 * 0.25 plus the centre tap of 0.5 gives a gain
    // of 1 for a constant signal.
    for (auto& v : c)
        v *= 0.25 / sum;
    return c;
}

const std::vector<double>& HB()
{
    static const std::vector<double> taps = halfband (71, 10.5);
    return taps;
}
const std::vector<double>& HB2()
{
    static const std::vector<double> taps = halfband (15, 13.0);
    return taps;
}
const std::vector<double>& HB3()
{
    static const std::vector<double> taps = halfband (11, 12.0);
    return taps;
}

} // namespace zv::fx::os
