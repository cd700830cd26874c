/*
 * Computes FIR outputs side by side in vector registers, in double and single precision, for plain
 * filters and for filters with paired taps. A public call reads the shared avx2 flag and enters
 * either an AVX2 wrapper or the body with 16-byte vectors; both use the same templates and differ
 * only in the vector type. The body steps through the block and hands each group of outputs to a
 * pass, which walks the taps in order and writes the group at its end. The flag is set at static
 * initialisation and changes only through firAvx2().
 */
#include "ZvFir.h"

namespace zv::fx
{
namespace
{
typedef double D4 __attribute__ ((vector_size (32)));  // four doubles: one AVX register, two SSE2 ones
typedef float F4 __attribute__ ((vector_size (16)));   // four floats: one SSE2 register
typedef float F8 __attribute__ ((vector_size (32)));   // eight floats: one AVX register, two SSE2 ones

bool cpuHasAvx2()
{
    // This runs during static initialisation, through the avx2 flag below, so the CPU data is set
    // up explicitly before it is queried.
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") != 0;
}

bool avx2 = cpuHasAvx2();  // the AVX2 forms are in use

// One pass computes NA vectors of outputs, W = sizeof (V) / sizeof (T) outputs each, in NA independent chains of
// additions (few chains leave the adder waiting on its own latency). Always inlined, so it takes the
// instruction set of the function it runs in.
template <typename T, typename V, int NA>
__attribute__ ((always_inline)) inline void blockPass (const T* h, int K, const T* s, T* out, int i) noexcept
{
    constexpr int W = (int) (sizeof (V) / sizeof (T));
    V acc[NA] {};
    // Newest input of output i; tap k looks k samples back. With K = 3 and i = 0 the sum is h[0] *
    // s[2] + h[1] * s[1] + h[2] * s[0].
    const T* x = s + i + K - 1;
    for (int k = 0; k < K; ++k)
    {
        const T c = h[k];
        for (int v = 0; v < NA; ++v)
        {
            V xv;
            // The address moves by one element per tap, so loads fall on unaligned addresses;
            // memcpy allows that, a plain vector dereference would not.
            std::memcpy (&xv, x + v * W - k, sizeof (V));
            acc[v] += c * xv;
        }
    }
    std::memcpy (out + i, acc, sizeof (acc));
}

template <typename T, typename V, int NA>
__attribute__ ((always_inline)) inline void pairsPass (const T* h, int M, const T* a, const T* b, T c0, const T* e, T* out,
                                                       int i) noexcept
{
    constexpr int W = (int) (sizeof (V) / sizeof (T));
    V acc[NA] {};
    // Without e the sums start at zero and c0 is not used.
    if (e != nullptr)
        for (int v = 0; v < NA; ++v)
        {
            V ev;
            std::memcpy (&ev, e + i + v * W, sizeof (V));
            acc[v] = c0 * ev;
        }
    for (int t = 0; t < M; ++t)
    {
        const T c = h[t];
        for (int v = 0; v < NA; ++v)
        {
            V av, bv;
            // Tap t steps a back and b forward: output 4 with M = 2 is h[0] * (a[4] + b[4]) + h[1]
            // * (a[3] + b[5]). So M - 1 values must be readable before a[0] and after b[n - 1].
            std::memcpy (&av, a + i + v * W - t, sizeof (V));
            std::memcpy (&bv, b + i + v * W + t, sizeof (V));
            acc[v] += c * (av + bv);
        }
    }
    std::memcpy (out + i, acc, sizeof (acc));
}

// Eight chains at a time while the block lasts, then FIR_LANES outputs at a time.
template <typename T, typename V>
__attribute__ ((always_inline)) inline void blockBody (const T* h, int K, const T* s, T* out, int n) noexcept
{
    constexpr int W = (int) (sizeof (V) / sizeof (T));
    int i = 0;
    for (; i + 8 * W <= n; i += 8 * W)
        blockPass<T, V, 8> (h, K, s, out, i);
    // The rest goes in whole groups of 8: n = 40 with D4 is one pass of 32 and one of 8. An n of
    // 12 would write out[0..15], past the block.
    for (; i < n; i += FIR_LANES)
        blockPass<T, V, FIR_LANES / W> (h, K, s, out, i);
}

template <typename T, typename V>
__attribute__ ((always_inline)) inline void pairsBody (const T* h, int M, const T* a, const T* b, T c0, const T* e, T* out,
                                                       int n) noexcept
{
    constexpr int W = (int) (sizeof (V) / sizeof (T));
    int i = 0;
    for (; i + 8 * W <= n; i += 8 * W)
        pairsPass<T, V, 8> (h, M, a, b, c0, e, out, i);
    for (; i < n; i += FIR_LANES)
        pairsPass<T, V, FIR_LANES / W> (h, M, a, b, c0, e, out, i);
}

// The target names avx2 and not fma: a fused multiply-add rounds once instead of twice, so its
// sums could differ from the SSE2 form in the last bits.
__attribute__ ((target ("avx2"))) void blockAvx2 (const double* h, int K, const double* s, double* out, int n) noexcept
{
    blockBody<double, D4> (h, K, s, out, n);
}

__attribute__ ((target ("avx2"))) void blockFloatAvx2 (const float* h, int K, const float* s, float* out, int n) noexcept
{
    blockBody<float, F8> (h, K, s, out, n);
}

__attribute__ ((target ("avx2"))) void pairsAvx2 (const double* h, int M, const double* a, const double* b, double c0,
                                                  const double* e, double* out, int n) noexcept
{
    pairsBody<double, D4> (h, M, a, b, c0, e, out, n);
}

__attribute__ ((target ("avx2"))) void pairsFloatAvx2 (const float* h, int M, const float* a, const float* b, float c0,
                                                       const float* e, float* out, int n) noexcept
{
    pairsBody<float, F8> (h, M, a, b, c0, e, out, n);
}
} // namespace

bool firAvx2 (bool wanted) noexcept
{
    // Asking for AVX2 on a CPU without it leaves the flag false, so the AVX2 wrappers are not
    // entered there.
    avx2 = wanted && cpuHasAvx2();
    return avx2;
}

bool avx2InUse() noexcept { return avx2; }

void firBlock (const double* h, int K, const double* s, double* out, int n) noexcept
{
    if (avx2)
        blockAvx2 (h, K, s, out, n);
    else
        blockBody<double, D2> (h, K, s, out, n);
}

void firBlock (const float* h, int K, const float* s, float* out, int n) noexcept
{
    if (avx2)
        blockFloatAvx2 (h, K, s, out, n);
    else
        blockBody<float, F4> (h, K, s, out, n);
}

void firPairs (const double* h, int M, const double* a, const double* b, double c0, const double* e, double* out,
               int n) noexcept
{
    if (avx2)
        pairsAvx2 (h, M, a, b, c0, e, out, n);
    else
        pairsBody<double, D2> (h, M, a, b, c0, e, out, n);
}

void firPairs (const float* h, int M, const float* a, const float* b, float c0, const float* e, float* out,
               int n) noexcept
{
    if (avx2)
        pairsFloatAvx2 (h, M, a, b, c0, e, out, n);
    else
        pairsBody<float, F4> (h, M, a, b, c0, e, out, n);
}

} // namespace zv::fx
