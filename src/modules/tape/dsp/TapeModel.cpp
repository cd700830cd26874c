#include "TapeModel.h"

#include <algorithm>
#include <iterator>
#include <cmath>

namespace tape
{

namespace
{
constexpr double PI = 3.14159265358979323846;
}

// Machine rows ("Studio"). Only the row this system selects is kept: what the other choices would select is not part of
// this system, and a choice beyond the kept row reads it.
const Machine MACHINES[NUM_MACHINES] = {
    // name, div, q, k, c, al, acal, href, ev, fb15, bump, hp, hpMax, gap, space, thick, hiss, wow, flut
    { "Studio", 1, 0.5, 0.6, 0.15, 0.03, 0.45, 0.3, 0, 55, 1.5, 0.26, 40, 3.0, 0.35, 1.2, -83, 0.03, 0.02 },
};

// Speed rows (15 ips). Only the row this system selects is kept: what the other choices would select is not part of
// this system, and a choice beyond the kept row reads it.
const double SPEED_IPS[NUM_SPEEDS] = { 15 };
const double HISS_BY_SPEED[NUM_SPEEDS] = { 0 };
const double DEPTH_MUL[NUM_SPEEDS] = { 1 };
const double WOW_HZ[NUM_SPEEDS] = { 1.1 };
const double FLUT_HZ[NUM_SPEEDS] = { 8.5 };
const double SCRAPE_HZ[NUM_SPEEDS] = { 3400 };
const double PRINT_S[NUM_SPEEDS] = { 0.55 };

void setMaterial (double* s, const Machine& m) noexcept
{
    s[8] = m.k;
    s[3] = 1.0 / m.k;
    s[9] = m.c;
    s[10] = 0.03;
    s[11] = (1.0 - m.q) / 3.0;
}

void clearTape (double* s, const double* T) noexcept
{
    for (int e : { 0, 1, 2, 4, 5, 6, 12, 13 })
        s[e] = 0.0;
    if (T != nullptr && s[7] > 0)
        for (int n = 0; n < 48; ++n)
        {
            s[12] = 0.0;
            step (s, T);
        }
}

namespace
{
Tables* buildTables()
{
    auto* t = new Tables();
    for (int mi = 0; mi < NUM_MACHINES; ++mi)
    {
        const Machine& m = MACHINES[mi];
        double* T = t->curve[mi];
        for (int i = 0; i < CURVE_POINTS; ++i)
        {
            const double x = i / 256.0;
            const double L = x < 0.001 ? x - 0.6 * x * x * x : 1.0 / std::tanh (3 * x) - 1.0 / (3 * x);
            T[i] = (1 - m.q) * L + m.q * std::tanh (x);
        }
        constexpr int C = CURVE_POINTS - 2; // the pairs at k = 0
        // the curve V odd about 0 (V[j] = T[j], V[-j] = -T[j]): the pair at j is (V[j], V[j + 1] - V[j])
        for (int k = 1; k <= C; ++k)
        {
            t->pairs[mi][C - k][0] = -T[k];
            t->pairs[mi][C - k][1] = T[k] - T[k - 1];
        }
        for (int k = 0; k <= C; ++k)
        {
            t->pairs[mi][C + k][0] = T[k];
            t->pairs[mi][C + k][1] = T[k + 1] - T[k];
        }
        // small-signal gain: six cycles of a quiet sine, first harmonic of the last
        double s[40] {};
        setMaterial (s, m);
        s[7] = m.acal;
        double re = 0, im = 0;
        for (int cyc = 0; cyc < 6; ++cyc)
            for (int n = 0; n < 1024; ++n)
            {
                const double ph = 2 * PI * n / 1024.0;
                double v = 0.001 * std::sin (ph);
                v = v - m.ev * v * v / (1 + std::abs (v));
                s[12] = v;
                stepOn (s, &t->pairs[mi][C][0]);
                if (cyc == 5)
                {
                    re += s[13] * std::cos (ph);
                    im += s[13] * std::sin (ph);
                }
            }
        t->gain[mi] = 2 * std::sqrt (re * re + im * im) / 1024.0 / 0.001;
    }
    return t;
}
} // namespace

const Tables& tables()
{
    static const Tables* t = buildTables();
    return *t;
}

const double* curvePairs (const double* T) noexcept
{
    const Tables& t = tables();
    int row = 0;
    while (row + 1 < NUM_MACHINES && T != t.curve[row])
        ++row;
    return &t.pairs[row][CURVE_POINTS - 2][0];
}

const double* exp2Table() noexcept
{
    static const struct Exp2 { double t[256]; } e = []
    {
        Exp2 x {};
        for (int j = 0; j < 256; ++j)
            x.t[j] = std::exp2 (j / 256.0);
        return x;
    }();
    return e.t;
}

const CosTable& cosTable()
{
    static const CosTable t = []
    {
        CosTable c {};
        for (int k = 0; k < 32; ++k)
            for (int m = 0; m < 32; ++m)
                c.t[k][m] = std::cos (2 * PI * k * m / 63.0);
        return c;
    }();
    return t;
}

void fill (Cf& cf, const float* p)
{
    cf.si = std::clamp ((int) std::nearbyint ((double) p[16]), 0, 2);
    cf.mi = std::clamp ((int) std::nearbyint ((double) p[17]), 0, 3);
    cf.eqi = std::nearbyint ((double) p[18]) == 1.0 ? 1 : 0;
    const Machine& m = MACHINES[std::min (cf.mi, NUM_MACHINES - 1)];
    const int sr = std::clamp (cf.si - FIRST_SPEED, 0, NUM_SPEEDS - 1); // speed row
    cf.ips = SPEED_IPS[sr] / m.div;
    cf.um = cf.ips * 25400.0;
    // NAB at 20 ips or less on a machine with div 1: 50 us with the 3180 us bass lift. The other
    // standard is, like the other speeds and machines, not part of this system: every choice reads NAB.
    cf.tau = 50;
    cf.lf = 1;
    cf.fz = 1e6 / (2 * PI * cf.tau);
    cf.lift = std::clamp (3 + 2.7 * std::log2 (30 / cf.ips), 3.0, 14.0);
    cf.fp = cf.fz * std::pow (10.0, cf.lift / 20);
    cf.fb = m.fb15 * cf.ips / 15;
    cf.bump = m.bump;
    cf.fhp = std::clamp (m.hp * cf.fb, 5.0, m.hpMax);
    cf.gap = m.gap;
    cf.space = m.space;
    cf.thick = m.thick;
    cf.hiss = m.hiss + HISS_BY_SPEED[sr];
    cf.wow = m.wow * DEPTH_MUL[sr] / 100;
    cf.flut = m.flut * DEPTH_MUL[sr] / 100;
    cf.fw = WOW_HZ[sr];
    cf.ff = FLUT_HZ[sr];
    cf.fsc = SCRAPE_HZ[sr];
    cf.mains = 60; // NAB
    cf.print = PRINT_S[sr];
    cf.k = m.k;
    cf.c = m.c;
    cf.al = 0.03;
    cf.acal = m.acal;
    cf.href = m.href;
    cf.ev = m.ev;
    cf.g0 = tables().gain[std::min (cf.mi, NUM_MACHINES - 1)];
}

void shelf1 (double fz, double fp, double fs, double* out) noexcept
{
    // H(s) = (1 + s / wz) / (1 + s / wp) by the bilinear transform
    const double kz = 1 / std::tan (PI * fz / fs), kp = 1 / std::tan (PI * fp / fs), n = 1 + kp;
    out[0] = (1 + kz) / n;
    out[1] = (1 - kz) / n;
    out[2] = (1 - kp) / n;
}

namespace
{
double clampF (double f, double fs) { return std::clamp (f, 5.0, 0.45 * fs); }

// RBJ peaking biquad at f, Q, dB
void peak2 (double f, double Q, double dB, double fs, double* c)
{
    const double w = 2 * PI * clampF (f, fs) / fs, cs = std::cos (w), al = std::sin (w) / (2 * Q);
    const double A = std::pow (10.0, dB / 40), a0 = 1 + al / A;
    c[0] = (1 + al * A) / a0;
    c[1] = -2 * cs / a0;
    c[2] = (1 - al * A) / a0;
    c[3] = c[1];
    c[4] = (1 - al / A) / a0;
}

// RBJ high-pass biquad at f, Q
void high2 (double f, double Q, double fs, double* c)
{
    const double w = 2 * PI * clampF (f, fs) / fs, cs = std::cos (w), al = std::sin (w) / (2 * Q);
    const double a0 = 1 + al;
    c[0] = c[2] = (1 + cs) / 2 / a0;
    c[1] = -2 * c[0];
    c[3] = -2 * cs / a0;
    c[4] = (1 - al) / a0;
}
} // namespace

void Design::make (const Cf& cf, double bumpPct, double high, double bias, double fs, int parts, const double*)
{
    if ((parts & 1) != 0)
    {
        const double g = cf.bump * bumpPct / 100;
        peak2 (cf.fb, 1.3, g, fs, pk);
        peak2 (cf.fb / 2, 1.5, -0.45 * g, fs, dip);
        high2 (cf.fhp, 1 / std::sqrt (2.0), fs, hp);
    }
    const double u = bias / 100;
    if ((parts & 2) != 0)
    {
        const double trim = high / 100;
        const double A = cf.acal * (u <= 1 ? u * u : 1 + 0.4 * (u - 1));
        const int mi = std::min (cf.mi, NUM_MACHINES - 1);
        if (A > 0.002)
        {
            const double* T = tables().curve[mi];
            std::fill (std::begin (scratch), std::end (scratch), 0.0);
            setMaterial (scratch, MACHINES[mi]);
            scratch[7] = A;
            clearTape (scratch, T);
            scratch[12] = 0;
            step (scratch, T);
            const double rest = scratch[13];
            for (int j = 0; j < 12; ++j)
            {
                scratch[12] = j == 0 ? 1e-4 : 0.0;
                step (scratch, T);
                click[j] = (scratch[13] - rest) / 1e-4;
            }
        }
        else
        {
            std::fill (std::begin (click), std::end (click), 0.0);
            click[0] = 0.125;
            click[1] = 0.75;
            click[2] = 0.125;
        }
        double dc = 0;
        for (double v : click)
            dc += v;
        if (! (dc > 1e-9))
            dc = 1e-9;
        const double fsT = fs < 70000 ? fs * 8 : fs * 4;
        for (int k = 0; k < 32; ++k)
        {
            const double f = k * fs / 63;
            double loss = 1;
            if (f != 0 && trim > 0)
            {
                const double lambda = cf.um / f;
                const double x = PI * cf.gap * trim / lambda;
                const double G = x < 1e-4 ? 1.0 : std::abs (std::sin (x) / x);
                const double S = std::exp (-2 * PI * cf.space * trim / lambda);
                const double v = 2 * PI * cf.thick * trim / lambda;
                const double Tk = v < 1e-4 ? 1.0 : (1 - std::exp (-v)) / v;
                loss = G * S * Tk;
            }
            const double w = 2 * PI * f / fsT;
            double rc = 0, rs = 0;
            for (int j = 0; j < 12; ++j)
            {
                rc += click[j] * std::cos (w * j);
                rs += click[j] * std::sin (w * j);
            }
            const double droop = std::clamp (std::sqrt (rc * rc + rs * rs) / dc, 0.5, 1.25);
            hd[k] = loss / droop;
        }
        const auto& ct = cosTable().t;
        for (int m = 0; m < 32; ++m)
        {
            double a = hd[0];
            for (int k = 1; k < 32; ++k)
                a += 2 * hd[k] * ct[k][m];
            taps[31 + m] = taps[31 - m] = a / 63;
        }
    }
    if (parts >= 4)
    {
        const double dB = u <= 1 ? 2.5 * (1 - u) * std::sqrt (1 - u) : -6 * (u - 1);
        const double g = std::pow (10.0, dB / 20);
        const double K = std::sqrt (g) * std::tan (PI * std::min (5000.0, 0.4 * fs) / fs);
        const double t = 1 + K;
        tilt[0] = (K + g) / t;
        tilt[1] = (K - g) / t;
        tilt[2] = (K - 1) / t;
    }
}

} // namespace tape
