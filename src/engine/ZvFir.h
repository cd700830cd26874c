#pragma once

#include <cstring>

namespace zv::fx
{

/** Two doubles in one SSE2 register (GCC/Clang vector extension): lane-wise IEEE arithmetic, so each
    lane gives exactly what the scalar expression gives. */
typedef double D2 __attribute__ ((vector_size (16)));

inline D2 load2 (const double* p) noexcept
{
    D2 v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

inline void store2 (double* p, D2 v) noexcept { std::memcpy (p, &v, sizeof (v)); }

/** Outputs a block FIR computes per pass: they share every coefficient load, and the compiler runs them
    side by side in vector registers. */
constexpr int FIR_LANES = 8;

/** out[i] = sum over k = 0..K-1, in that order, of h[k] * s[i + K - 1 - k], for i < n (n a multiple of
    FIR_LANES): a direct-form FIR over a line s whose first K - 1 values are history.
    Each output is summed in the same order as the one-sample loop, so it is bit-identical to it; the
    speed comes from running FIR_LANES outputs at once instead of one long chain of additions. */
template <int K>
inline void firBlock (const double* h, const double* s, double* out, int n) noexcept
{
    static_assert (FIR_LANES == 8, "four two-lane accumulators");
    for (int i = 0; i < n; i += FIR_LANES)
    {
        D2 a0 {}, a1 {}, a2 {}, a3 {};
        const double* x = s + i + K - 1;
        for (int k = 0; k < K; ++k)
        {
            const D2 c { h[k], h[k] };
            a0 += c * load2 (x - k);
            a1 += c * load2 (x + 2 - k);
            a2 += c * load2 (x + 4 - k);
            a3 += c * load2 (x + 6 - k);
        }
        store2 (out + i, a0);
        store2 (out + i + 2, a1);
        store2 (out + i + 4, a2);
        store2 (out + i + 6, a3);
    }
}

/** acc[j] += sum over t = 0..M-1, in that order, of h[t] * (a[j - t] + b[j + t]), for j < FIR_LANES:
    FIR_LANES outputs of a filter whose taps pair up around its middle. */
template <int M>
inline void firPairs (const double* h, const double* a, const double* b, double* acc) noexcept
{
    D2 a0 = load2 (acc), a1 = load2 (acc + 2), a2 = load2 (acc + 4), a3 = load2 (acc + 6);
    for (int t = 0; t < M; ++t)
    {
        const D2 c { h[t], h[t] };
        a0 += c * (load2 (a - t) + load2 (b + t));
        a1 += c * (load2 (a + 2 - t) + load2 (b + 2 + t));
        a2 += c * (load2 (a + 4 - t) + load2 (b + 4 + t));
        a3 += c * (load2 (a + 6 - t) + load2 (b + 6 + t));
    }
    store2 (acc, a0);
    store2 (acc + 2, a1);
    store2 (acc + 4, a2);
    store2 (acc + 6, a3);
}

/** The symmetric form: out[i] = h[K] * s[i + K] + sum over k = 0..K-1, in that order, of
    h[k] * (s[i + 2K - k] + s[i + k]), for i < n (n a multiple of FIR_LANES), with h holding the first
    K + 1 of the 2K + 1 taps. Bit-identical to the one-sample loop that sums the same way. */
template <int K>
inline void firBlockSymmetric (const double* h, const double* s, double* out, int n) noexcept
{
    for (int i = 0; i < n; i += FIR_LANES)
    {
        double acc[FIR_LANES];
        const double* x = s + i;
        for (int j = 0; j < FIR_LANES; ++j)
            acc[j] = h[K] * x[j + K];
        firPairs<K> (h, x + 2 * K, x, acc);
        for (int j = 0; j < FIR_LANES; ++j)
            out[i + j] = acc[j];
    }
}

} // namespace zv::fx
