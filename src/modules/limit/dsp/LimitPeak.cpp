#include "LimitPeak.h"

#include "ZvFir.h"

#include <algorithm>
#include <cmath>

namespace limit
{

double Tables::bessel (double x) noexcept
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k)
    {
        const double r = x / (2.0 * k);
        term *= r * r;
        sum += term;
    }
    return sum;
}

void Tables::halfband (int N, double beta, double* taps) noexcept
{
    const int K = (N + 1) / 2;
    const double c = (N - 1) / 2;
    const double norm = bessel (beta);
    double sum = 0.0;
    for (int k = 0; k < K; ++k)
    {
        const double x = 2 * k - c;
        const double r = x / c;
        const double win = bessel (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / norm;
        taps[k] = std::sin (M_PI * x / 2.0) / (M_PI * x) * win;
        sum += taps[k];
    }
    for (int k = 0; k < K; ++k)
        taps[k] /= sum;
}

Tables::Tables()
{
    halfband (255, 6.0, H1);

    // The 15- and 11-tap stages by the same rule (beta 6), stored as constants.
    static constexpr double h2[4] { -0.0013513617448670861, 0.02541250549035178, -0.12535937290765348, 0.6012982291621688 };
    static constexpr double h3[3] { 0.001893802820395391, -0.07194455278421356, 0.5700507499638181 };
    for (int k = 0; k < 4; ++k)
        H2[k] = H2[7 - k] = h2[k];
    for (int k = 0; k < 3; ++k)
        H3[k] = H3[5 - k] = h3[k];

    // Top band: a Kaiser-windowed sinc low-pass with cut-off 0.0421 fs (beta 5.65, window half-width 33),
    // normalised to unit DC gain, then every odd tap negated to move the pass band up to fs / 2.
    const double norm = bessel (5.65);
    double sum = 0.0;
    for (int k = 0; k < 65; ++k)
    {
        const double x = k - 32;
        const double r = x / 33.0;
        const double win = bessel (5.65 * std::sqrt (std::max (0.0, 1.0 - r * r))) / norm;
        TOPH[k] = win * (k == 32 ? 0.0842 : std::sin (0.2645221014322606 * x) / (M_PI * x));
        sum += TOPH[k];
    }
    for (int k = 0; k < 65; ++k)
    {
        TOPH[k] /= sum;
        if ((k & 1) != 0)
            TOPH[k] = -TOPH[k];
    }
}

const Tables& tables()
{
    static const Tables t;
    return t;
}

double Peak::run (double x) noexcept
{
    const Tables& T = tables();

    // 1x -> 2x: the point half way between a[top - 64] and a[top - 63], then a[top - 63] itself.
    a[ai] = x;
    a[ai + 256] = x;
    const int top = ai + 256;
    double E = 0.0;
    for (int k = 0; k < 128; ++k)
        E += T.H1[k] * a[top - k];
    const double h = a[top - 63];
    ai = (ai + 1) & 255;

    double m = 0.0;
    const double twoX[2] { E, h };
    for (double v : twoX)
    {
        // 2x -> 4x: half way between b[bi - 4] and b[bi - 3], then b[bi - 3].
        b[bi & 31] = v;
        double N = 0.0;
        for (int k = 0; k < 8; ++k)
            N += T.H2[k] * b[(bi - k) & 31];
        const double I = b[(bi - 3) & 31];
        bi = (bi + 1) & 0xFFFF;

        const double fourX[2] { N, I };
        for (double u : fourX)
        {
            // 4x -> 8x: half way between c[ci - 3] and c[ci - 2], then c[ci - 2].
            c[ci & 31] = u;
            double M = 0.0;
            for (int k = 0; k < 6; ++k)
                M += T.H3[k] * c[(ci - k) & 31];
            const double D = c[(ci - 2) & 31];
            ci = (ci + 1) & 0xFFFF;

            const double eightX[2] { M, D };
            for (double pt : eightX)
            {
                const double cur = std::abs (pt);
                double cand = pb;
                if (pb >= pa && pb >= cur)
                {
                    // Top of the parabola through (pa, pb, cur) at unit spacing.
                    const double d = pa - 2.0 * pb + cur;
                    if (d < -1e-300)
                        cand = pb + (pa - cur) * (pa - cur) / (-8.0 * d);
                }
                m = std::max (m, cand);
                pa = pb;
                pb = cur;
            }
        }
    }
    return std::max (pb, m);
}

void Peak::block (const double* x, double* out, int n, PeakWork& wk) noexcept
{
    const Tables& T = tables();
    const int np = (n + 7) & ~7;  // padded to whole passes of the FIR helper; the padding is never read back

    // 1x -> 2x: the half-way points, then the input 63 samples back.
    for (int j = 0; j < 127; ++j)
        wk.s[j] = a[ai + 129 + j];
    for (int i = 0; i < np; ++i)
        wk.s[127 + i] = i < n ? x[i] : 0.0;
    zv::fx::firBlock<128> (T.H1, wk.s, wk.e, np);

    // 2x -> 4x over the 2x line (history from ring b).
    for (int r = 0; r < 7; ++r)
        wk.t[r] = b[(bi - 7 + r) & 31];
    for (int i = 0; i < np; ++i)
    {
        wk.t[7 + 2 * i] = wk.e[i];
        wk.t[8 + 2 * i] = wk.s[64 + i];
    }
    zv::fx::firBlock<8> (T.H2, wk.t, wk.n, 2 * np);

    // 4x -> 8x over the 4x line (history from ring c).
    for (int r = 0; r < 5; ++r)
        wk.u[r] = c[(ci - 5 + r) & 31];
    for (int j = 0; j < 2 * np; ++j)
    {
        wk.u[5 + 2 * j] = wk.n[j];
        wk.u[6 + 2 * j] = wk.t[4 + j];
    }
    zv::fx::firBlock<6> (T.H3, wk.u, wk.m, 4 * np);

    // Magnitudes of the 8x line, then the crest at each point (its middle point where there is no crest).
    wk.g[0] = pa;
    wk.g[1] = pb;
    for (int l = 0; l < 4 * np; ++l)
    {
        wk.g[2 + 2 * l] = std::abs (wk.m[l]);
        wk.g[3 + 2 * l] = std::abs (wk.u[3 + l]);
    }
    using zv::fx::D2;
    for (int q = 0; q < 8 * np; q += 2)
    {
        const D2 ga = zv::fx::load2 (wk.g + q), gb = zv::fx::load2 (wk.g + q + 1), gc = zv::fx::load2 (wk.g + q + 2);
        const D2 d = ga - 2.0 * gb + gc;
        const D2 crest = gb + (ga - gc) * (ga - gc) / (-8.0 * d);  // taken only where d < 0
        zv::fx::store2 (wk.c + q, (gb >= ga & gb >= gc & d < -1e-300) ? crest : gb);
    }
    for (int i = 0; i < n; ++i)
    {
        double mx = 0.0;
        for (int q = 8 * i; q < 8 * i + 8; ++q)
            mx = std::max (mx, wk.c[q]);
        out[i] = std::max (wk.g[8 * i + 9], mx);
    }

    // The state one-sample runs would have left.
    for (int i = 0; i < n; ++i)
    {
        a[ai] = a[ai + 256] = wk.s[127 + i];  // x may be out itself
        ai = (ai + 1) & 255;
    }
    for (int j = std::max (0, 2 * n - 32); j < 2 * n; ++j)
        b[(bi + j) & 31] = wk.t[7 + j];
    bi = (bi + 2 * n) & 0xFFFF;
    for (int l = std::max (0, 4 * n - 32); l < 4 * n; ++l)
        c[(ci + l) & 31] = wk.u[5 + l];
    ci = (ci + 4 * n) & 0xFFFF;
    pa = wk.g[8 * n];
    pb = wk.g[8 * n + 1];
}

} // namespace limit
