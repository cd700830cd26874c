#pragma once

// The magnetic tape (hysteresis along the field with a bias cycle per sample), the machine
// configuration and the playback head as filters.

#include "ZvFastMath.h"

#include <cmath>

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
};

/** The curve and gain tables, built once on first use. */
const Tables& tables();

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

/** A tape state's moving values and material constants, as step() holds them while it runs. */
struct Magnet
{
    double Mi, Mt, H0;      // irreversible and total magnetisation, field (s[0], s[1], s[2])
    double xp, yp, mp;      // previous input, total and mid-bias magnetisation (s[4], s[5], s[6])
    double A, ik, c, alpha, tail; // bias, 1 / k, reversible share, field feedback, curve tail (s[7], s[3], s[9..11])

    static Magnet from (const double* s) noexcept
    {
        return { s[0], s[1], s[2], s[4], s[5], s[6], s[7], s[3], s[9], s[10], s[11] };
    }
    void to (double* s) const noexcept
    {
        s[0] = Mi;
        s[1] = Mt;
        s[2] = H0;
        s[4] = xp;
        s[5] = yp;
        s[6] = mp;
    }

    /** One sample through the tape: a bias half-cycle down to the mean of this and the last input less
        the bias, then up to this input plus the bias; returns the mean of the magnetisation seen. */
    double step (double x, const double* T) noexcept
    {
        if (! (x > -1e9 && x < 1e9))
            x = 0.0;
        double md = Mt;
        for (int pass = 0; pass < 2; ++pass)
        {
            const double H1 = pass == 0 ? 0.5 * (xp + x) - A : x + A;
            const double dH = H1 - H0;
            if (dH != 0.0)
            {
                // Each pass waits on the last one's magnetisation, so the arithmetic below is arranged
                // to keep that wait short: what does not need it is worked out beside it.
                const double h = std::abs (dH), hk = h * ik;
                const double off = alpha * Mt;
                const double g1 = curveAt (T, tail, H1 + off);
                const double d1 = dH < 0 ? Mi - g1 : g1 - Mi;
                bool moved = false;
                if (d1 > 0)
                {
                    const double g0 = curveAt (T, tail, H0 + off);
                    const double d0 = dH < 0 ? Mi - g0 : g0 - Mi;
                    if (d0 < 0)
                    {
                        // held until the curve crosses Mirr, then following from distance 0
                        const double u = hk * d1 / (dH < 0 ? g0 - g1 : g1 - g0); // d1 - d0
                        if (u < 1e-5)
                            Mi += (g1 - Mi) * u / 2;
                        else
                        {
                            // Mi = g1 - sl + sl e, and Mt = Mi + c (g1 - Mi) as one multiply-add on e
                            const double sl = (g1 - Mi) / u, a0 = g1 - sl;
                            const double e = zv::fx::expFast (-u);
                            Mi = a0 + sl * e;
                            Mt = ((1 - c) * a0 + c * g1) + ((1 - c) * sl) * e;
                            moved = true;
                        }
                    }
                    else
                    {
                        const double u = hk * (1 + alpha * d0 * ik);
                        if (u < 1e-5)
                            Mi += (g0 - Mi) * u + (g1 - g0) * u / 2;
                        else
                        {
                            const double sl = (g1 - g0) / u;
                            Mi = g1 - sl + (Mi - g0 + sl) * zv::fx::expFast (-u);
                        }
                    }
                }
                H0 = H1;
                if (! moved)
                    Mt = Mi + c * (g1 - Mi);
            }
            if (pass == 0)
                md = Mt;
        }
        const double y = 0.5 * yp + 0.25 * (mp + md);
        xp = x;
        yp = Mt;
        mp = md;
        return y;
    }
};

/** One sample through the tape: reads s[12], writes s[13]. */
inline void step (double* s, const double* T) noexcept
{
    Magnet q = Magnet::from (s);
    s[13] = q.step (s[12], T);
    q.to (s);
}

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
