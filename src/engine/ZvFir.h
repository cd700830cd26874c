#pragma once

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif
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

/** One step of a transposed direct form II biquad on both lanes: c holds b0 b1 b2 a1 a2, z0 and z1 the
    memories. y = b0 x + z0; z0 = b1 x - a1 y + z1; z1 = b2 x - a2 y. */
__attribute__ ((always_inline)) inline D2 biquad2 (const double* c, D2& z0, D2& z1, D2 x) noexcept
{
    const D2 y = c[0] * x + z0;
    z0 = c[1] * x - c[3] * y + z1;
    z1 = c[2] * x - c[4] * y;
    return y;
}

/** Lane masks (all bits set where true) and bit patterns of D2 values. */
typedef long long L2 __attribute__ ((vector_size (16)));

/** m ? a : b, lane by lane. */
inline D2 pick (L2 m, D2 a, D2 b) noexcept
{
    return m ? a : b;
}

/** The larger of a and b lane by lane; b where a is NaN. */
inline D2 greater (D2 a, D2 b) noexcept
{
#if defined(__SSE2__)
    return _mm_max_pd (a, b);
#else
    return pick (a > b, a, b);
#endif
}

/** The smaller of a and b lane by lane; b where a is NaN. */
inline D2 lesser (D2 a, D2 b) noexcept
{
#if defined(__SSE2__)
    return _mm_min_pd (a, b);
#else
    return pick (a < b, a, b);
#endif
}

/** Outputs the block FIRs below compute per pass, side by side in vector registers; n is always a
    multiple of it. */
constexpr int FIR_LANES = 8;

// The block FIRs sum each output in the same order as the one-sample loop they replace, so every output
// is bit-identical to it; the speed comes from running FIR_LANES outputs at once instead of one long
// chain of additions. Each runs on AVX2 where the CPU has it (a runtime check), on SSE2 otherwise, with
// the same results.

/** out[i] = sum over k = 0..K-1, in that order, of h[k] * s[i + K - 1 - k], for i < n: a direct-form
    FIR over a line s whose first K - 1 values are history. */
void firBlock (const double* h, int K, const double* s, double* out, int n) noexcept;

/** out[i] = c0 * e[i] (0 when e is null), then plus h[t] * (a[i - t] + b[i + t]) for t = 0..M-1 in that
    order, for i < n: a filter whose taps pair up around its middle. */
void firPairs (const double* h, int M, const double* a, const double* b, double c0, const double* e, double* out,
               int n) noexcept;

/** firBlock and firPairs in single precision: for first passes whose rounding error the caller bounds,
    never for output. */
void firBlock (const float* h, int K, const float* s, float* out, int n) noexcept;
void firPairs (const float* h, int M, const float* a, const float* b, float c0, const float* e, float* out,
               int n) noexcept;

/** Chooses the AVX2 forms (if the CPU has AVX2) or the SSE2 ones, as at start-up; returns whether AVX2
    is in use. For tests that check both give the same; not to be called while audio runs. */
bool firAvx2 (bool wanted) noexcept;

/** Whether the AVX2 forms are in use: other vector code with an AVX2 form follows the same choice. */
bool avx2InUse() noexcept;

} // namespace zv::fx
