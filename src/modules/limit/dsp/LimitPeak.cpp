#include "LimitPeak.h"

#include "ZvFir.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <limits>
#include <memory>
#include <vector>

namespace limit
{
namespace
{
typedef double D4 __attribute__ ((vector_size (32)));  // one AVX register, two SSE2 ones

/** c[q] = the top of the parabola through g[q], g[q + 1], g[q + 2] where g[q + 1] tops its neighbours
    (and the curve bends down), else g[q + 1]; q < n, n a multiple of 4. Lane-wise, so any V gives the
    one-sample formula's results. */
template <typename V>
__attribute__ ((always_inline)) inline void crests (const double* g, double* c, int n) noexcept
{
    for (int q = 0; q < n; q += (int) (sizeof (V) / sizeof (double)))
    {
        V ga, gb, gc;
        std::memcpy (&ga, g + q, sizeof (V));
        std::memcpy (&gb, g + q + 1, sizeof (V));
        std::memcpy (&gc, g + q + 2, sizeof (V));
        const V d = ga - 2.0 * gb + gc;
        const V crest = gb + (ga - gc) * (ga - gc) / (-8.0 * d);  // taken only where d < 0
        const V r = (gb >= ga & gb >= gc & d < -1e-300) ? crest : gb;
        std::memcpy (c + q, &r, sizeof (V));
    }
}

__attribute__ ((target ("avx2"))) void crestsAvx2 (const double* g, double* c, int n) noexcept
{
    crests<D4> (g, c, n);
}

/** The largest |v[k]|, k < n; infinite if any is NaN. */
double maxAbs (const double* v, int n) noexcept
{
    const __m128d sign = _mm_set1_pd (-0.0);
    __m128d most0 = _mm_setzero_pd(), most1 = _mm_setzero_pd(), nan = _mm_setzero_pd();
    int k = 0;
    for (; k + 4 <= n; k += 4)
    {
        const __m128d x0 = _mm_loadu_pd (v + k), x1 = _mm_loadu_pd (v + k + 2);
        most0 = _mm_max_pd (most0, _mm_andnot_pd (sign, x0));
        most1 = _mm_max_pd (most1, _mm_andnot_pd (sign, x1));
        nan = _mm_or_pd (nan, _mm_cmpunord_pd (x0, x1));
    }
    double m[2];
    _mm_storeu_pd (m, _mm_max_pd (most0, most1));
    double r = std::max (m[0], m[1]);
    bool bad = _mm_movemask_pd (nan) != 0;
    for (; k < n; ++k)
    {
        r = std::max (r, std::abs (v[k]));
        bad = bad || v[k] != v[k];
    }
    return bad ? std::numeric_limits<double>::infinity() : r;
}

/** The largest |v[k]|, k < n, in single precision; NaN is lost. */
float maxAbs (const float* v, int n) noexcept
{
    const __m128 sign = _mm_set1_ps (-0.0f);
    __m128 most = _mm_setzero_ps();
    int k = 0;
    for (; k + 4 <= n; k += 4)
        most = _mm_max_ps (most, _mm_andnot_ps (sign, _mm_loadu_ps (v + k)));
    float m[4];
    _mm_storeu_ps (m, most);
    float r = std::max (std::max (m[0], m[1]), std::max (m[2], m[3]));
    for (; k < n; ++k)
        r = std::max (r, std::abs (v[k]));
    return r;
}

/** out[k] = v[k] in single precision, magnitudes under 1e-30 as zero (no subnormal floats). */
void toSingle (const double* v, float* out, int n) noexcept
{
    const __m128d sign = _mm_set1_pd (-0.0), tiny = _mm_set1_pd (1e-30);
    int k = 0;
    for (; k + 4 <= n; k += 4)
    {
        __m128d x0 = _mm_loadu_pd (v + k), x1 = _mm_loadu_pd (v + k + 2);
        x0 = _mm_andnot_pd (_mm_cmplt_pd (_mm_andnot_pd (sign, x0), tiny), x0);
        x1 = _mm_andnot_pd (_mm_cmplt_pd (_mm_andnot_pd (sign, x1), tiny), x1);
        _mm_storeu_ps (out + k, _mm_movelh_ps (_mm_cvtpd_ps (x0), _mm_cvtpd_ps (x1)));
    }
    for (; k < n; ++k)
        out[k] = std::abs (v[k]) < 1e-30 ? 0.0f : (float) v[k];
}
} // namespace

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

    // The single-precision stages and their error bound.
    double S1 = 0.0, S2 = 0.0, S3 = 0.0;
    for (int k = 0; k < 128; ++k)
        S1 += std::abs (H1[k]);
    for (int t = 0; t < 64; ++t)
        H1p[t] = (float) H1[63 - t];
    for (int k = 0; k < 8; ++k)
    {
        H2f[k] = (float) H2[k];
        S2 += std::abs (H2[k]);
    }
    for (int k = 0; k < 6; ++k)
    {
        H3f[k] = (float) H3[k];
        S3 += std::abs (H3[k]);
    }
    gain = S1 * S2 * S3 * (1.0 + 1e-12);
    const double u = std::ldexp (1.0, -24);
    const auto g = [u] (int k) { return k * u / (1.0 - k * u); };
    const double e1 = (g (128) + 3.0 * u) * S1;
    const double e2 = S2 * (e1 + (g (8) + 2.0 * u) * S1);
    const double e3 = S3 * (e2 + (g (6) + 2.0 * u) * S1 * S2);
    ferr = 2.0 * (e3 + 1e-12 * gain);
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

void Peak::level (PeakWork& wk) noexcept
{
    lag = false;
    double again[8], out[8];
    ai = (ai - 8) & 255;
    for (int k = 0; k < 8; ++k)
        again[k] = a[ai + k];
    block (again, out, 8, wk);
}

void Peak::skip (const double* x, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        a[ai] = a[ai + 256] = x[i];
        ai = (ai + 1) & 255;
    }
    lag = lag || n > 0;
}

void Peak::block (const double* x, double* out, int n, PeakWork& wk) noexcept
{
    const Tables& T = tables();
    if (lag)
        level (wk);
    const int np = (n + 7) & ~7;  // padded to whole passes of the FIR helper; the padding is never read back

    // 1x -> 2x: the half-way points, then the input 63 samples back.
    for (int j = 0; j < 127; ++j)
        wk.s[j] = a[ai + 129 + j];
    std::memcpy (wk.s + 127, x, sizeof (double) * (size_t) n);
    for (int i = n; i < np; ++i)
        wk.s[127 + i] = 0.0;
    zv::fx::firBlock (T.H1, 128, wk.s, wk.e, np);

    // 2x -> 4x over the 2x line (history from ring b).
    for (int r = 0; r < 7; ++r)
        wk.t[r] = b[(bi - 7 + r) & 31];
    for (int i = 0; i < np; ++i)
    {
        wk.t[7 + 2 * i] = wk.e[i];
        wk.t[8 + 2 * i] = wk.s[64 + i];
    }
    zv::fx::firBlock (T.H2, 8, wk.t, wk.n, 2 * np);

    // 4x -> 8x over the 4x line (history from ring c).
    for (int r = 0; r < 5; ++r)
        wk.u[r] = c[(ci - 5 + r) & 31];
    for (int j = 0; j < 2 * np; ++j)
    {
        wk.u[5 + 2 * j] = wk.n[j];
        wk.u[6 + 2 * j] = wk.t[4 + j];
    }
    zv::fx::firBlock (T.H3, 6, wk.u, wk.m, 4 * np);

    // Magnitudes of the 8x line, then the crest at each point (its middle point where there is no crest).
    wk.g[0] = pa;
    wk.g[1] = pb;
    for (int l = 0; l < 4 * np; ++l)
    {
        wk.g[2 + 2 * l] = std::abs (wk.m[l]);
        wk.g[3 + 2 * l] = std::abs (wk.u[3 + l]);
    }
    if (zv::fx::avx2InUse())
        crestsAvx2 (wk.g, wk.c, 8 * np);
    else
        crests<zv::fx::D2> (wk.g, wk.c, 8 * np);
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

double Peak::blockMax (const double* x, int n, double held, PeakWork& wk) noexcept
{
    // A stretch whose bound, rounded to single precision, stays at or below held cannot raise it.
    bounds (x, wk.r, n, held * (1.0 - 1e-6), wk);
    double out[8], top = 0.0;
    for (int i0 = 0; i0 < n; i0 += 8)
    {
        const int m = std::min (8, n - i0);
        if ((double) (float) wk.r[i0 / 8] <= held)
        {
            skip (x + i0, m);
            continue;
        }
        block (x + i0, out, m, wk);
        for (int i = 0; i < m; ++i)
            top = std::max (top, out[i]);
        held = std::max (held, top);
    }
    return top;
}

void Peak::bounds (const double* x, double* ub, int n, double cap, PeakWork& wk) const noexcept
{
    const Tables& T = tables();
    const int stretches = (n + 7) / 8;

    // The largest input magnitude the readings of the block can see (NaN as infinite).
    const double* hist = a + ai + 256 - FHIST;
    const double most = std::max (maxAbs (hist, FHIST), maxAbs (x, n));
    const double crude = most == 0.0 ? 0.0 : 1.125 * (T.gain * most * (1.0 + 1e-9) + 1e-300);  // silence reads 0
    if (crude <= cap)
    {
        for (int s = 0; s < stretches; ++s)
            ub[s] = crude;
        return;
    }

    // The three stages in single precision from FPRE samples before the block, as in block() but
    // with no 2x and 4x history: the first points of each line only feed the next stage's history.
    const int np = (n + FPRE + 2 + 7) & ~7;
    toSingle (hist, wk.fs, FHIST);
    toSingle (x, wk.fs + FHIST, n);
    for (int j = FHIST + n; j < 127 + np; ++j)
        wk.fs[j] = 0.0f;
    zv::fx::firPairs (T.H1p, 64, wk.fs + 63, wk.fs + 64, 0.0f, nullptr, wk.fe, np);
    for (int i = 0; i < np; ++i)
    {
        wk.ft[2 * i] = wk.fe[i];
        wk.ft[2 * i + 1] = wk.fs[64 + i];
    }
    zv::fx::firBlock (T.H2f, 8, wk.ft, wk.fn, 2 * np - 8);
    for (int j = 0; j < 2 * np - 8; ++j)
    {
        wk.fu[2 * j] = wk.fn[j];
        wk.fu[2 * j + 1] = wk.ft[j + 4];
    }
    zv::fx::firBlock (T.H3f, 6, wk.fu, wk.fm, 4 * np - 24);

    // The 8x line is |fm[l]|, |fu[l + 3]| for l = 0, 1, ...; its points 8 i + 9 .. 8 i + 17 are those
    // of block()'s g[8 i + 1 .. 8 i + 9], of which sample i's reading is at most 9/8 of the largest
    // (a crest tops only a point at or above both neighbours). For the samples i0 .. i1 of a
    // stretch: fm[4 i0 + 5 .. 4 i1 + 8] and fu[4 i0 + 7 .. 4 i1 + 11]. A NaN here is lost, but only
    // comes of input so large (or non-finite) that err alone is over any level that matters.
    const double err = T.ferr * most + FABS;
    for (int s = 0; s < stretches; ++s)
    {
        const int i0 = 8 * s, i1 = std::min (n, i0 + 8) - 1;
        const float mx = std::max (maxAbs (wk.fm + 4 * i0 + 5, 4 * (i1 - i0) + 4), maxAbs (wk.fu + 4 * i0 + 7, 4 * (i1 - i0) + 5));
        ub[s] = 1.125 * ((double) mx + err) * (1.0 + 1e-9);
    }
}

} // namespace limit
