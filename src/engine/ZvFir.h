#pragma once

namespace zv::fx
{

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
    for (int i = 0; i < n; i += FIR_LANES)
    {
        double acc[FIR_LANES] {};
        const double* x = s + i + K - 1;
        for (int k = 0; k < K; ++k)
        {
            const double c = h[k];
            for (int j = 0; j < FIR_LANES; ++j)
                acc[j] += c * x[j - k];
        }
        for (int j = 0; j < FIR_LANES; ++j)
            out[i + j] = acc[j];
    }
}

/** acc[j] += sum over t = 0..M-1, in that order, of h[t] * (a[j - t] + b[j + t]), for j < FIR_LANES:
    FIR_LANES outputs of a filter whose taps pair up around its middle. */
template <int M>
inline void firPairs (const double* h, const double* a, const double* b, double* acc) noexcept
{
    for (int t = 0; t < M; ++t)
    {
        const double c = h[t];
        for (int j = 0; j < FIR_LANES; ++j)
            acc[j] += c * (a[j - t] + b[j + t]);
    }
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
