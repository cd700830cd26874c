#pragma once

// The magnetic tape (hysteresis along the field with a bias cycle per sample), the machine
// configuration and the playback head as filters.

#include "ZvFir.h"

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif
#include <cmath>
#include <cstdint>

namespace tape
{

constexpr int CURVE_POINTS = 4098;   // curve samples at x = i / 256
// Machine and speed tables: Only the row this system selects is kept: what the other choices would select is not part of
// this system, and a choice beyond the kept row reads it.
constexpr int NUM_MACHINES = 1;      // machine rows kept: "Studio" (Machine choice 0)
constexpr int NUM_SPEEDS = 1;        // speed rows kept: 15 ips (Speed choice 1)
constexpr int FIRST_SPEED = 1;       // the Speed choice of the first kept row

/** One machine row: name and material / head constants. */
struct Machine
{
    const char* name;
    double div, q, k, c, al, acal, href, ev, fb15, bump, hp, hpMax, gap, space, thick, hiss, wow, flut;
};

extern const Machine MACHINES[NUM_MACHINES];
extern const double SPEED_IPS[NUM_SPEEDS];      // tape speed shown, ips
extern const double HISS_BY_SPEED[NUM_SPEEDS];  // hiss offset, dB
extern const double DEPTH_MUL[NUM_SPEEDS];      // wow and flutter depth factor
extern const double WOW_HZ[NUM_SPEEDS];         // wow rate, Hz
extern const double FLUT_HZ[NUM_SPEEDS];        // main flutter rate, Hz
extern const double SCRAPE_HZ[NUM_SPEEDS];      // scrape flutter centre, Hz
extern const double PRINT_S[NUM_SPEEDS];        // one reel turn, s

/** Curves of every machine, then their small-signal gains. */
struct Tables
{
    double curve[NUM_MACHINES][CURVE_POINTS];
    double gain[NUM_MACHINES];
    // Each curve as pairs (T[k], T[k + 1] - T[k]) at 4096 + k and (-T[k], T[k + 1] - T[k]) at 4096 - k, k <= 4096:
    // the curve on both sides of 0 for the point truncated towards 0.
    alignas (16) double pairs[NUM_MACHINES][2 * CURVE_POINTS - 3][2];
};

/** The curve and gain tables, built once on first use. */
const Tables& tables();

/** The pairs of a curve T of tables(), at k = 0. */
const double* curvePairs (const double* T) noexcept;

/** Reads the curve T at field h (linear between points, closed-form tail beyond 15.99). */
inline double curveAt (const double* T, double tail, double h) noexcept
{
    const double v = std::abs (h);
    double g;
    if (v >= 15.99)
        g = 1.0 - tail / v;
    else
    {
        const double t = 256.0 * v;
        const int i = (int) t;
        g = T[i] + (T[i + 1] - T[i]) * (t - i);
    }
    return std::copysign (g, h);
}

/** Sets a tape state's material constants (entries 3, 8, 9, 10, 11) from a machine row. */
void setMaterial (double* s, const Machine& m) noexcept;

using zv::fx::L2;
using zv::fx::pick;
using zv::fx::greater;
using zv::fx::lesser;

/** Bit patterns of D2 values, unsigned. */
typedef unsigned long long U2 __attribute__ ((vector_size (16)));

/** Adding this to a double of magnitude below 2^51 rounds it to an integer, which then sits in the low
    bits of the sum's pattern (the pattern less ROUND_BITS). */
constexpr double ROUND = 0x1.8p52;
constexpr unsigned long long ROUND_BITS = 0x4338000000000000ull;


/** Whether every lane of m is set. */
inline bool all (L2 m) noexcept
{
#if defined(__SSE2__)
    return _mm_movemask_pd ((__m128d) m) == 3;
#else
    return (m[0] & m[1]) != 0;
#endif
}

/** curveAt on two lanes at once, for the field times 256 less one half (sm = 256 h - 1/2), from the curve's
    pairs P: each lane gives what curveAt gives for h (to the last place). Taking half a step off the field
    makes rounding to the nearest integer give the point below it. */
inline zv::fx::D2 curveAt2 (const double* P, zv::fx::D2 tail256, zv::fx::D2 sm) noexcept
{
    using zv::fx::D2;
    const L2 sign = { INT64_MIN, INT64_MIN };
    const D2 s = sm + 0.5;
    const D2 t = (D2) ((L2) s & ~sign);
    const L2 near = t < 256 * 15.99; // false also for NaN
    D2 q = sm;
    if (__builtin_expect (! all (near), 0))
        q = pick (near, sm, D2 { -0.5, -0.5 }); // lanes in the tail read a point in range, then are replaced
    // the point j below the field, its pair at P + 2 j, found from the rounded sum's pattern: the
    // pattern is ROUND_BITS + j, so the base is moved back by ROUND_BITS pairs (in unsigned arithmetic)
    const D2 big = q + ROUND;
    const D2 f = (q + 0.5) - (big - ROUND);
    const U2 j = (U2) big;
    const std::uintptr_t base = (std::uintptr_t) P - ROUND_BITS * 16;
    const D2 p0 = zv::fx::load2 ((const double*) (base + j[0] * 16));
    const D2 p1 = zv::fx::load2 ((const double*) (base + j[1] * 16));
    const D2 a = __builtin_shuffle (p0, p1, L2 { 0, 2 }), d = __builtin_shuffle (p0, p1, L2 { 1, 3 });
    D2 g = a + d * f;
    if (__builtin_expect (! all (near), 0))
        g = pick (near, g, (D2) ((L2) (1.0 - tail256 / t) | ((L2) s & sign))); // tail / h = 256 tail / s
    return g;
}

/** 2^(j / 256), j = 0..255, built once. */
const double* exp2Table() noexcept;

/** e^(-u ln2 / 256) on two lanes for un = -u in [-258530, 0] (down to e^-700), with E the table of
    exp2Table(): un = k + r with k the nearest integer, then 2^(k / 256) e^(r ln2 / 256), the second by its
    series to the square (|r ln2 / 256| <= 0.00136, so within 4.2e-10 relative). */
inline zv::fx::D2 expSteps2 (zv::fx::D2 un, const double* E) noexcept
{
    using zv::fx::D2;
    constexpr double c1 = 0.0027076061740622863, c2 = c1 * c1 / 2; // (ln 2 / 256)^n / n!
    const D2 big = un + ROUND;
    const D2 r = un - (big - ROUND);
    const D2 q = 1.0 + r * (c1 + r * c2);
    // k + 1023 * 256 > 0 in range, so a logical shift floors: 2^(k >> 8) from its exponent bits
    const U2 k = (U2) big - ROUND_BITS;
    const D2 scale = (D2) ((((k + 1023 * 256) >> 8)) << 52);
    const D2 t = { E[k[0] & 255], E[k[1] & 255] };
    return t * (q * scale);
}

/** Two tape states side by side (lane 0 and lane 1: the two tracks), as step() holds them while it runs.
    Fields are kept times 256, the curve's points per unit, which is exact. */
struct Magnet
{
    using D2 = zv::fx::D2;
    D2 Mi, Mt, H0;      // irreversible and total magnetisation, field x 256 (s[0], s[1], s[2])
    D2 xp, yp, mp;      // previous input x 256, total and mid-bias magnetisation (s[4], s[5], s[6])
    D2 A, ik, c, alpha, tail; // bias x 256, 1 / k / 256, reversible share, field feedback x 256, curve tail x 256
                              // (s[7], s[3], s[9..11])
    D2 w, ac;                 // feedback per irreversible and per curve magnetisation: alpha (1 - c), alpha c
    const double* E;          // exp2Table()
    // The field feedback alpha Mt as the last pass left it, fP + fQ fE, unfolded so the next pass adds it
    // to its fields straight from the exponential fE (fQ is 0 where the pass did not use it).
    D2 fP, fQ, fE;

    static Magnet from (const double* s0, const double* s1) noexcept
    {
        auto two = [s0, s1] (int e, double f) { return D2 { s0[e] * f, s1[e] * f }; };
        const D2 mt = two (1, 1), al = two (10, 256), c = two (9, 1), none = { 0, 0 };
        return { two (0, 1), mt, two (2, 256), two (4, 256), two (5, 1), two (6, 1),
                 two (7, 256), two (3, 1.0 / 256), c, al, two (11, 256), al * (1 - c), al * c, exp2Table(),
                 al * mt, none, none };
    }
    /** Writes lane 0 back to s0 and, unless it is null, lane 1 to s1. */
    void to (double* s0, double* s1) const noexcept
    {
        for (int l = 0; l < 2; ++l)
            if (double* s = l == 0 ? s0 : s1)
            {
                s[0] = Mi[l];
                s[1] = Mt[l];
                s[2] = H0[l] / 256;
                s[4] = xp[l] / 256;
                s[5] = yp[l];
                s[6] = mp[l];
            }
    }
    /** Sets the bias of both tracks. */
    void bias (double a) noexcept { A = D2 { 256 * a, 256 * a }; }

    /** One sample through each tape: a bias half-cycle down to the mean of this and the last input less
        the bias, then up to this input plus the bias; returns the mean of the magnetisation seen.
        P: the pairs of the curve (curvePairs). */
    inline __attribute__ ((always_inline)) D2 step (D2 x, const double* P) noexcept
    {
        const L2 sign = { INT64_MIN, INT64_MIN };
        const D2 zero = { 0.0, 0.0 }, lo = { -1e9, -1e9 }, hi = { 1e9, 1e9 };
        const D2 tiny = { 1e-5 * 369.3299304675746, 1e-5 * 369.3299304675746 }; // 1e-5 in steps of ln 2 / 256
        const D2 far = { -258530.0, -258530.0 }; // e^-700 in steps of ln 2 / 256: the exponential's range
        constexpr double c1 = 0.0027076061740622863; // ln 2 / 256
        x = (D2) ((L2) x & ((x > lo) & (x < hi))) * 256;
        D2 md = Mt;
#pragma GCC unroll 2
        for (int pass = 0; pass < 2; ++pass)
        {
            const D2 H1 = pass == 0 ? 0.5 * (xp + x) - A : x + A;
            const D2 dH = H1 - H0;
            const L2 live = dH != zero;
            // A pass waits on the last one's feedback, so what does not need it (the field, the step's size
            // and direction) is worked out beside that wait, and the wait itself is kept short: no branches,
            // one division before the exponential, the next feedback one multiply-add after it.
            const L2 down = (L2) dH & sign;
            const D2 hk = (D2) ((L2) dH & ~sign) * ik, ihk = 1.0 / hk;
            const D2 hkn = hk * -369.3299304675746; // -hk 256 / ln 2
            const D2 hkf = hk * ((alpha / 256) * (ik * 256)), hknf = hkn * ((alpha / 256) * (ik * 256));
            // a crossing move is shorter than the step, so within the exponential's range once the step is
            const D2 hknd = (D2) ((L2) greater (hkn, far) ^ down), hkndMi = hknd * Mi;
            const D2 S1 = (H1 - 0.5) + fP, S0 = (H0 - 0.5) + fP;
            const D2 g1 = curveAt2 (P, tail, S1 + fQ * fE), g0 = curveAt2 (P, tail, S0 + fQ * fE);
            // distances towards the move: d1 at the end, d0 at the start
            const D2 d1 = (D2) ((L2) (g1 - Mi) ^ down), d0 = (D2) ((L2) (g0 - Mi) ^ down);
            const D2 nd1 = hknd * g1 - hkndMi; // -d1 hk 256 / ln 2 straight from g1
            const D2 gd = (D2) ((L2) (g1 - g0) ^ down); // d1 - d0, > 0 where the curve crosses Mi
            const L2 moves = live & (d1 > zero);
            // cross: held until the curve crosses Mi, then following from distance 0 (length u = hk d1 / gd,
            // slope (g1 - g0) / hk); otherwise following all the way (length u = hk (1 + alpha d0 / k)).
            const L2 cross = d0 < zero;
            const D2 un = pick (cross & moves, nd1 / gd, greater (hkn + hknf * d0, far));
            const D2 sl = pick (cross, (g1 - g0) * ihk, (g1 - g0) / (hk + hkf * d0));
            // Mi = g1 - sl + (sl + Mi - g0 or 0) e^-u, Mt = Mi + c (g1 - Mi), and the feedback alpha Mt as
            // alpha g1 - w sl + w (sl + Mi - g0 or 0) e, one multiply-add on e
            const D2 a0 = g1 - sl, b = sl + pick (cross, zero, Mi - g0);
            const D2 e = expSteps2 (un, E);
            const D2 MiE = a0 + b * e;
            const D2 fPE = alpha * g1 - w * sl, fQE = w * b;
            // so short a move that the exponential is its first-order term: Mi + X u (u = un ln2 / -256)
            const D2 X = pick (cross, (g1 - Mi) * 0.5, (g0 - Mi) + (g1 - g0) * 0.5);
            const D2 MiS = Mi + X * (un * -c1);
            const L2 full = un <= -tiny;
            // where the exponential is not used, the values do not wait on it
            const D2 MiO = pick (moves, MiS, Mi);
            const D2 fPO = pick (live, ac * g1 + w * MiO, alpha * Mt);
            const L2 useE = moves & full;
            Mi = pick (useE, MiE, MiO);
            Mt = pick (live, Mi + c * (g1 - Mi), Mt);
            fP = pick (useE, fPE, fPO);
            fQ = pick (useE, fQE, zero);
            fE = e;
            H0 = H1;
            if (pass == 0)
                md = Mt;
        }
        const D2 y = 0.5 * yp + 0.25 * (mp + md);
        xp = x;
        yp = Mt;
        mp = md;
        return y;
    }
};

/** One sample through the tape on the pairs P of its curve: reads s[12], writes s[13]. */
inline void stepOn (double* s, const double* P) noexcept
{
    Magnet q = Magnet::from (s, s);
    s[13] = q.step (zv::fx::D2 { s[12], s[12] }, P)[0];
    q.to (s, nullptr);
}

/** One sample through the tape on a curve T of tables(): reads s[12], writes s[13]. */
inline void step (double* s, const double* T) noexcept { stepOn (s, curvePairs (T)); }

/** Blank tape; with a curve and a bias, 48 silent steps let the bias settle. */
void clearTape (double* s, const double* T) noexcept;

/** What the speed, machine and standard decide. */
struct Cf
{
    int si = 1, mi = 0, eqi = 0;    // speed, machine and standard indices
    double ips = 15, um = 0;        // real speed ips, micrometres per second
    double tau = 50;                // high-frequency time constant, microseconds
    int lf = 1;                     // 1: the standard lifts the bottom too
    double fz = 0, lift = 0, fp = 0;        // pre-emphasis start Hz, lift dB, end Hz
    double fb = 0, bump = 0, fhp = 0;       // head bump Hz and dB, low roll-off Hz
    double gap = 0, space = 0, thick = 0;   // head losses, micrometres
    double hiss = 0;                // tape noise, dB re full scale
    double wow = 0, flut = 0;       // depths, fractions of speed
    double fw = 0, ff = 0, fsc = 0; // wow, flutter, scrape rates, Hz
    double mains = 60, print = 0;   // hum frequency Hz, reel turn s
    double k = 0, c = 0, al = 0, acal = 0, href = 0, ev = 0; // from the machine
    double g0 = 1;                  // small-signal tape gain
};

/** Fills a configuration from the Speed, Machine and Standard values (p[16], p[17], p[18]). */
void fill (Cf& cf, const float* p);

/** cos(2 pi k m / 63), k, m = 0..31, built once. */
struct CosTable { double t[32][32]; };
const CosTable& cosTable();

/** First-order shelf from fz to fp at rate fs: b0, b1, a1. */
void shelf1 (double fz, double fp, double fs, double* out) noexcept;

/** The playback head as filters. */
struct Design
{
    double pk[5] {}, dip[5] {}, hp[5] {};  // biquads b0, b1, b2, a1, a2
    double tilt[3] { 1, 0, 0 };            // first order b0, b1, a1
    double taps[63] {};                    // linear-phase loss filter
    double click[12] {};                   // the tape's answer to a click
    double scratch[40] {};                 // scratch tape state
    double hd[32] {};                      // target gains

    /** parts: 1 head bump, 2 losses, >= 4 also the bias tilt. bump, high, bias in percent. */
    void make (const Cf& cf, double bump, double high, double bias, double fs, int parts, const double* unused);
};

} // namespace tape
