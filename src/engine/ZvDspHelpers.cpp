/*
 * Provides an in-place FFT, a float-to-var array conversion and a tabulated integral of a curve.
 * Both constructors do the costly work up front (sines, cosines and bit reversal for one, curve
 * evaluations for the other), and the later const calls only read those tables. The FFT reorders
 * its input and then merges ever longer blocks; the integral finds the cell holding x and
 * evaluates a cubic there.
 */
#include "ZvDspHelpers.h"

namespace zv::fx
{

Fft::Fft (int size) : n (size)
{
    int b = 0;
    while ((1 << b) < n)
        ++b;
    bitrev.assign ((size_t) std::max (n, 0), 0u);
    for (int j = 0; j < n; ++j)
    {
        // Mirrors the b bits of j: with n = 8, b is 3, so 1 (001) gives 4 (100) and 3 (011) gives
        // 6 (110).
        unsigned r = 0;
        for (int m = 0; m < b; ++m)
            if (j & (1 << m))
                r |= 1u << (b - 1 - m);
        bitrev[(size_t) j] = r;
    }
    if (n >= 2)
    {
        cosTable.resize ((size_t) n / 2);
        sinTable.resize ((size_t) n / 2);
        for (int k = 0; k < n / 2; ++k)
        {
            const double a = k * 6.283185307179586 / n;
            cosTable[(size_t) k] = std::cos (a);
            sinTable[(size_t) k] = std::sin (a);
        }
    }
}

void Fft::run (double* re, double* im, bool inverse) const noexcept
{
    if (n < 1)
        return;
    for (int i = 0; i < n; ++i)
    {
        const int r = (int) bitrev[(size_t) i];
        // Reversal is its own inverse, so a pair comes up twice; swapping only when i < r moves it
        // once.
        if (i < r)
        {
            std::swap (re[i], re[r]);
            std::swap (im[i], im[r]);
        }
    }
    for (int len = 2; len <= n; len <<= 1)
    {
        // With n = 8 and len = 4, stride is 2, so this stage uses table entries 0 and 2.
        const int half = len / 2, stride = n / len;
        for (int s = 0; s < n; s += len)
            for (int j = 0; j < half; ++j)
            {
                const int k = j * stride;
                const double wr = cosTable[(size_t) k];
                const double wi = inverse ? sinTable[(size_t) k] : -sinTable[(size_t) k];
                const int a = s + j, c = a + half;
                const double tr = re[c] * wr - im[c] * wi;
                const double ti = re[c] * wi + im[c] * wr;
                re[c] = re[a] - tr;
                im[c] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
    }
    if (inverse)
        for (int i = 0; i < n; ++i)
        {
            re[i] /= n;
            im[i] /= n;
        }
}

juce::var asArray (const float* values, int count)
{
    juce::Array<juce::var> a;
    a.ensureStorageAllocated (count);
    for (int i = 0; i < count; ++i)
        a.add ((double) values[i]);
    return juce::var (a);
}

Antiderivative::Antiderivative (const std::function<double (double)>& f, double lo_, double hi_, int cells)
    : lo (lo_), hi (hi_), n (std::max (cells, 1))
{
    h = (hi - lo) / n;
    S.resize ((size_t) n + 1);
    T.resize ((size_t) n + 1);
    for (int i = 0; i <= n; ++i)
        S[(size_t) i] = f (lo + i * h);
    T[0] = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double a = lo + i * h;
        // Boole's rule over the cell
        T[(size_t) i + 1] = T[(size_t) i]
                          + h / 90.0
                                * (7.0 * S[(size_t) i] + 32.0 * f (a + h / 4) + 12.0 * f (a + h / 2)
                                   + 32.0 * f (a + 3 * h / 4) + 7.0 * S[(size_t) i + 1]);
    }
    // Has to follow the loop, because at() reads the finished T and S.
    zero = (lo < 0.0 && 0.0 < hi) ? at (0.0) : 0.0;
}

double Antiderivative::at (double x) const noexcept
{
    if (! std::isfinite (x))
        x = (lo < 0.0 && 0.0 < hi) ? 0.0 : lo; // never index with a broken reading
    if (x <= lo)
        return T[0] + S[0] * (x - lo);
    if (x >= hi)
        return T[(size_t) n] + S[(size_t) n] * (x - hi);
    const double u = (x - lo) / h;
    // Just below hi, u can round up to n; the clamp keeps i + 1 inside the tables.
    const int i = std::min (n - 1, (int) u);
    const double t = u - i, t2 = t * t, t3 = t2 * t;
    // S holds slopes per unit of x while t runs from 0 to 1 across a cell, hence the factor h.
    return (2 * t3 - 3 * t2 + 1) * T[(size_t) i] + (t3 - 2 * t2 + t) * h * S[(size_t) i]
         + (-2 * t3 + 3 * t2) * T[(size_t) i + 1] + (t3 - t2) * h * S[(size_t) i + 1];
}

} // namespace zv::fx
