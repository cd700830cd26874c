#pragma once

#include "ZvFir.h"

#include <cstring>
#include <vector>

namespace zv::fx
{
namespace os
{
/** Odd-offset taps (k = 1, 3, ..., M) of a (2M + 1)-tap Kaiser half-band low-pass, summing to 0.25. */
std::vector<double> halfband (int M, double beta);
const std::vector<double>& HB();   // halfband(71, 10.5): base rate <-> 2x, 36 values
const std::vector<double>& HB2();  // halfband(15, 13): 2x <-> 4x, 8 values
const std::vector<double>& HB3();  // halfband(11, 12): one more doubling, 6 values
} // namespace os

constexpr int OS_LATENCY = 80;      // base-rate delay of Oversampler (71 + 1 + 8)
constexpr int OS_MORE_LATENCY = 3;  // base-rate delay added by one OversamplerMore inside it

/** Runs a per-sample function at four times the rate: two polyphase half-band stages up, two down.
    step() calls fn(value, phase) for phases 0..3 in time order and returns one sample, 80 samples late. */
struct Oversampler
{
    const double* hb = os::HB().data();   // 36 taps, base <-> 2x
    const double* hb2 = os::HB2().data(); // 8 taps, 2x <-> 4x
    double x[128] {};  // input ring, base rate
    double w[256] {};  // output ring of the second stage, 2x
    double bx[64] {};  // input ring of the second stage, 2x
    double bw[128] {}; // results of fn, 4x
    int i = 0;         // base-rate counter, below 65536
    int j = 0;         // 2x counter, below 65536

    /** Back to the constructed state (taps kept). */
    void clear() noexcept { *this = Oversampler(); }

    template <typename F>
    double step (double v, F&& fn) noexcept
    {
        x[i & 127] = v;
        double o = 0.0;
        for (int t = 0; t < 36; ++t)
            o += hb[t] * (x[(i - 36 - t) & 127] + x[(i - 35 + t) & 127]);
        const double p[2] = { x[(i - 36) & 127], 2.0 * o };

        for (int h = 0; h < 2; ++h)
        {
            bx[j & 63] = p[h];
            double o2 = 0.0;
            for (int t = 0; t < 8; ++t)
                o2 += hb2[t] * (bx[(j - 8 - t) & 63] + bx[(j - 7 + t) & 63]);
            bw[(2 * j) & 127] = fn (bx[(j - 8) & 63], 2 * h);
            bw[(2 * j + 1) & 127] = fn (2.0 * o2, 2 * h + 1);
            const int c2 = 2 * (j - 8);
            double y2 = 0.5 * bw[c2 & 127];
            for (int t = 0; t < 8; ++t)
                y2 += hb2[t] * (bw[(c2 - 2 * t - 1) & 127] + bw[(c2 + 2 * t + 1) & 127]);
            w[(2 * i + h) & 255] = y2;
            ++j;
        }

        const int c = 2 * (i - 36);
        double y = 0.5 * w[c & 255];
        for (int t = 0; t < 36; ++t)
            y += hb[t] * (w[(c - 2 * t - 1) & 255] + w[(c + 2 * t + 1) & 255]);
        i = (i + 1) % 65536;
        j = j % 65536;
        return y;
    }
};

/** One more doubling, run inside another stage's function: fn runs twice per call, phases 0 and 1;
    the result is 12 samples of the feeding rate late. */
struct OversamplerMore
{
    const double* hb3 = os::HB3().data(); // 6 taps
    double x[32] {};  // input ring
    double w[64] {};  // results of fn
    int i = 0;        // counter, below 65536

    void clear() noexcept { *this = OversamplerMore(); }

    template <typename F>
    double step (double v, F&& fn) noexcept
    {
        x[i & 31] = v;
        double o = 0.0;
        for (int t = 0; t < 6; ++t)
            o += hb3[t] * (x[(i - 6 - t) & 31] + x[(i - 5 + t) & 31]);
        w[(2 * i) & 63] = fn (x[(i - 6) & 31], 0);
        w[(2 * i + 1) & 63] = fn (2.0 * o, 1);
        const int c = 2 * (i - 6);
        double y = 0.5 * w[c & 63];
        for (int t = 0; t < 6; ++t)
            y += hb3[t] * (w[(c - 2 * t - 1) & 63] + w[(c + 2 * t + 1) & 63]);
        i = (i + 1) % 65536;
        return y;
    }
};

/** The block form of one half-band doubling with M odd-offset taps h: up() turns n samples into 2n (each
    input M samples late, then the half-way point after it), down() turns 2n back into n. The same sums in
    the same order as the rings of Oversampler (M = 36, then 8) and OversamplerMore (M = 6), so a chain of
    these gives their results bit for bit; they just run FIR_LANES outputs at a time.
    NMAX (a multiple of FIR_LANES) is the most samples one call gives (up) or takes (down) at the low rate. */
template <int M, int NMAX>
struct HalfbandBlock
{
    static_assert (NMAX % FIR_LANES == 0, "whole passes of the FIR helper");

    const double* h = nullptr;       // M odd-offset taps, set by the owner
    double ul[2 * M - 1 + NMAX] {};  // up(): input line, its 2M - 1 newest samples first
    double de[M + NMAX] {};          // down(): even inputs, M of history first
    double dodd[2 * M + NMAX] {};    // down(): odd inputs, 2M of history first
    double tmp[NMAX] {};             // results of the block's FIR

    /** Back to silence (taps kept). */
    void clear() noexcept
    {
        std::memset (ul, 0, sizeof (ul));
        std::memset (de, 0, sizeof (de));
        std::memset (dodd, 0, sizeof (dodd));
    }

    /** out[2i] = in[i - M], out[2i + 1] = 2 sum_t h[t] (in[i - M - t] + in[i - M + 1 + t]); n <= NMAX. */
    void up (const double* in, double* out, int n) noexcept
    {
        const int np = (n + FIR_LANES - 1) / FIR_LANES * FIR_LANES;
        double* L = ul + 2 * M - 1;
        for (int i = 0; i < np; ++i)
            L[i] = i < n ? in[i] : 0.0;
        firPairs (h, M, ul + M - 1, ul + M, 0.0, nullptr, tmp, np);
        for (int i = 0; i < n; ++i)
        {
            out[2 * i] = ul[i + M - 1];
            out[2 * i + 1] = 2.0 * tmp[i];
        }
        std::memmove (ul, ul + n, sizeof (double) * (2 * M - 1));
    }

    /** out[i] = in[c] / 2 + sum_t h[t] (in[c - 2t - 1] + in[c + 2t + 1]) with c = 2 (i - M), in holding 2n
        samples; n <= NMAX. */
    void down (const double* in, double* out, int n) noexcept
    {
        const int np = (n + FIR_LANES - 1) / FIR_LANES * FIR_LANES;
        for (int i = 0; i < np; ++i)
        {
            de[M + i] = i < n ? in[2 * i] : 0.0;
            dodd[2 * M + i] = i < n ? in[2 * i + 1] : 0.0;
        }
        firPairs (h, M, dodd + M - 1, dodd + M, 0.5, de, tmp, np);
        std::memcpy (out, tmp, sizeof (double) * (size_t) n);
        std::memmove (de, de + n, sizeof (double) * M);
        std::memmove (dodd, dodd + n, sizeof (double) * (2 * M));
    }
};

} // namespace zv::fx
