#include "TapeEngine.h"

#include "ZvFir.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tape
{

namespace
{
constexpr double PI = 3.14159265358979323846;
constexpr double DRIFT_RMS = 0.25;  // drift share of wow
constexpr double DRIFT_HZ = 0.5;    // drift corner, Hz
constexpr double FLUT2_AMP = 0.35;  // second flutter share
constexpr double FLUT2 = 2.7;       // second flutter rate over the main one
constexpr double SCRAPE = 0.3;      // scrape share of flutter

/** One wrapping LCG step; returns the new state as a value in [-1, 1). */
inline double draw (int& sd) noexcept
{
    sd = (int) (std::uint32_t) ((std::uint32_t) sd * 1664525u + 1013904223u);
    return sd * (1.0 / 2147483648.0);
}

inline double glide (double cur, double target, double k, double eps) noexcept
{
    const double v = cur + (target - cur) * k;
    return std::abs (target - v) < eps ? target : v;
}

inline void tidy (double& v) noexcept
{
    if (! std::isfinite (v) || std::abs (v) < 1e-20)
        v = 0.0;
}

// filter memory slots in a channel's state
enum Slot { Z_PRE = 14, Z_DE, Z_LU, Z_LD, Z_HS, Z_TL, Z_XT = 21, Z_PK = 22, Z_DIP = 24, Z_HP = 26, VU = 29, PK = 30 };

using zv::fx::D2;
using zv::fx::load2;
using zv::fx::store2;
typedef float F4 __attribute__ ((vector_size (16)));

/** Both tracks (lanes) of sum over k < n of h[k] (lo[-k] + hi[k]), a symmetric FIR's taps around a centre,
    on rings of (left, right) pairs, the newest point at hi[n - 1] (or nearer the centre). Short filters add
    the even taps and the odd taps apart, then the two, then an odd last tap. Long ones add their taps in
    four running sums, two taps per four-wide value (one AVX register where the function is built for AVX2,
    two SSE2 ones otherwise), so each output waits on fewer additions. Points written moments ago may still
    be on their way to memory, where a read that spans two of them waits until both have arrived: short
    windows (whose points are mostly that new) and the newest pair of a long one are read one point at a
    time. */
__attribute__ ((always_inline)) inline D2 symDot (const double* h, const double (*lo)[2], const double (*hi)[2],
                                                  int n) noexcept
{
    int k = 0;
    D2 r;
    if (n < 16)
    {
        D2 even = { 0, 0 }, odd = { 0, 0 };
        for (; k + 2 <= n; k += 2)
        {
            even += h[k] * (load2 (hi[k]) + load2 (lo[-k]));
            odd += h[k + 1] * (load2 (hi[k + 1]) + load2 (lo[-k - 1]));
        }
        r = even + odd;
    }
    else
    {
        typedef double D4 __attribute__ ((vector_size (32)));
        typedef long long L4 __attribute__ ((vector_size (32)));
        auto pair = [&] (D4& acc, int t) __attribute__ ((always_inline))
        {
            D4 up, down;
            if (t + 2 == n)
                up = D4 { hi[t][0], hi[t][1], hi[t + 1][0], hi[t + 1][1] };
            else
                std::memcpy (&up, hi[t], sizeof (up));       // hi[t], hi[t + 1]
            std::memcpy (&down, lo[-t - 1], sizeof (down));  // lo[-t - 1], lo[-t]
            acc += D4 { h[t], h[t], h[t + 1], h[t + 1] } * (up + __builtin_shuffle (down, L4 { 2, 3, 0, 1 }));
        };
        D4 sum = { 0, 0, 0, 0 }, sum2 = { 0, 0, 0, 0 }; // taps k, k + 1 (left, right) for k = 0 and 2 mod 4
        for (; k + 4 <= n; k += 4)
        {
            pair (sum, k);
            pair (sum2, k + 2);
        }
        if (k + 2 <= n)
        {
            pair (sum, k);
            k += 2;
        }
        sum += sum2;
        r = D2 { sum[0], sum[1] } + D2 { sum[2], sum[3] };
    }
    for (; k < n; ++k)
        r += h[k] * (load2 (lo[-k]) + load2 (hi[k]));
    return r;
}

/** Writes v at position p of a ring of n pairs kept twice over (2 n entries), so any window is contiguous. */
__attribute__ ((always_inline)) inline void put2 (double (*ring)[2], int n, int p, D2 v) noexcept
{
    store2 (ring[p & (n - 1)], v);
    store2 (ring[(p & (n - 1)) + n], v);
}

using zv::fx::biquad2;

} // namespace

Engine::Engine() : zv::fx::Processor (23, 6, 7, 22)
{
    code = -1;
    dbase = 3;
    skip = true;
}

void Engine::start()
{
    tsize = 65536;
    while (4.0 * fs * 2.7 > tsize)
        tsize *= 2;
    tmask = tsize - 1;
    dmax = tsize - 8;
    tw = 0;
    deep = fs < 70000;
    for (Channel* c : { &cl, &cr })
    {
        std::fill (std::begin (c->s), std::end (c->s), 0.0);
        c->tb.assign ((size_t) tsize + 3, 0.0f);
        c->i = c->j = 0;
        c->i8 = 0;
    }
    std::memset (static_cast<void*> (&rg), 0, sizeof (rg));
    fpos = 0;
    fill (cf, p);
    code = -1;
    D = Design();
    const int init[6] = { 11111, 22222, 33333, 44444, 55555, 66666 };
    std::copy (init, init + 6, seeds);
    for (double* c : { pe, de, lu, ld, hs3 })
    {
        c[0] = 1;
        c[1] = c[2] = 0;
    }
    std::fill (std::begin (sc5), std::end (sc5), 0.0);
    scz[0] = scz[1] = 0;
    const double rw0[6] = { 1, 0, 1, 0, 1, 0 };
    std::copy (rw0, rw0 + 6, rw);
    std::fill (std::begin (dz), std::end (dz), 0.0);
    tab = tables().curve[0];
    ev = 0;
    dbase = 3;
    primed = primed2 = false;
    since = 0;
    quietSamples = 0;
    fd = 0;
    hissRms = 1;
    skip = true;
    gi = hsc = 1;
    ba = wv = fv = wth = hz = xt = 0;
    vBump = vHigh = vBias = 100;
    aw = af = af2 = ad = asc = 0;
    wc = fc = gc = 1;
    ws = fsn = gs = 0;
    da = 0;
    scRms = zRms = 1;
    spd = 1;
    pos = 0;
    lastL = lastR = slowL = slowR = repL = repR = rn = 0;
    ag = dyn = 1;
    ew = sq = msIn = msWet = 0;
    reportCount = 0;
    hb = zv::fx::os::HB().data();
    hb2 = zv::fx::os::HB2().data();
    hb3 = zv::fx::os::HB3().data();
}

void Engine::reset()
{
    for (Channel* c : { &cl, &cr })
    {
        c->i = c->j = 0;
        clearTape (c->s, tab);
        c->i8 = 0;
        std::fill (c->s + 14, c->s + 40, 0.0);
    }
    std::memset (static_cast<void*> (&rg), 0, sizeof (rg));
    since = 0;
    fd = 0;
    msIn = msWet = ew = 0;
}

int Engine::latencyFor()
{
    Cf c;
    fill (c, p);
    const double W = p[3] * c.wow / 100, F = p[4] * c.flut / 100;
    // excursion, ms: wow and drift plus both flutters, each depth over its angular rate
    const double E = 1000 * (W * (1 / (2 * PI * c.fw) + 3.5 * DRIFT_RMS / (2 * PI * DRIFT_HZ))
                             + F * (1 + FLUT2_AMP / FLUT2) / (2 * PI * c.ff));
    const double t = E <= 0.3 ? 0.5 : (E <= 1.2 ? 2.0 : (E <= 4.8 ? 8.0 : 25.0));
    const int r = (int) std::floor (t * fs / 1000 + 0.5);
    return r < 3 ? 113 : r + OS + HC;
}

void Engine::setup()
{
    fill (cf, p);
    const int mi = std::min (cf.mi, NUM_MACHINES - 1);
    tab = tables().curve[mi];
    ev = cf.ev;
    setMaterial (cl.s, MACHINES[mi]);
    setMaterial (cr.s, MACHINES[mi]);
    const double fs4 = 4 * fs;

    shelf1 (cf.fz, cf.fp, fs4, pe);
    de[0] = 1 / pe[0];
    de[1] = pe[2] / pe[0];
    de[2] = pe[1] / pe[0];

    if (cf.lf == 1)
    {
        shelf1 (25, 50, fs, ld);
        ld[0] *= 0.5;
        ld[1] *= 0.5;
        lu[0] = 1 / ld[0];
        lu[1] = ld[2] / ld[0];
        lu[2] = ld[1] / ld[0];
    }
    else
    {
        ld[0] = lu[0] = 1;
        ld[1] = ld[2] = lu[1] = lu[2] = 0;
    }

    shelf1 (cf.fz, std::min (4 * cf.fz, 0.45 * fs), fs, hs3);
    {
        const double f0 = 20, f1 = std::min (20000.0, fs / 2);
        double sum = 0;
        for (int i = 0; i < 400; ++i)
        {
            const double f = f0 + (f1 - f0) * (i + 0.5) / 400;
            const double w = 2 * PI * f / fs;
            // |b0 + b1 z^-1|^2 / |1 + a1 z^-1|^2
            const double nr = hs3[0] + hs3[1] * std::cos (w), ni = -hs3[1] * std::sin (w);
            const double dr = 1 + hs3[2] * std::cos (w), di = -hs3[2] * std::sin (w);
            sum += (nr * nr + ni * ni) / (dr * dr + di * di) + 1e-30;
        }
        const double P = (f1 - f0) * 2 / fs * (sum / 400);
        hissRms = std::sqrt (P / 3);
    }

    const double rates[3] = { cf.fw, cf.ff, cf.ff * FLUT2 };
    for (int k = 0; k < 3; ++k)
    {
        rw[2 * k] = std::cos (2 * PI * rates[k] / fs);
        rw[2 * k + 1] = std::sin (2 * PI * rates[k] / fs);
    }

    da = 1 - std::exp (-2 * PI * DRIFT_HZ / fs);
    {
        // RMS of the drift source, so that drift / zRms has unit RMS: two one-poles of gain a in a row,
        // H(z) = a^2 / (1 - b z^-1)^2 with impulse response a^2 (n + 1) b^n, fed with draw()'s uniform
        // noise on [-1, 1) (variance 1/3): sigma^2 = a^4 sum (n + 1)^2 b^2n / 3 = a^4 (1 + b^2) / (1 - b^2)^3 / 3.
        const double a = da, b = 1 - a;
        zRms = std::sqrt (a * a * a * a * (1 + b * b) / std::pow (1 - b * b, 3) / 3);
    }

    {
        const double w = 2 * PI * std::clamp (cf.fsc, 5.0, 0.45 * fs) / fs, Q = 3;
        const double al = std::sin (w) / (2 * Q), a0 = 1 + al;
        sc5[0] = al / a0;
        sc5[1] = 0;
        sc5[2] = -al / a0;
        sc5[3] = -2 * std::cos (w) / a0;
        sc5[4] = (1 - al) / a0;
        double z0 = 0, z1 = 0, E = 0;
        for (int n = 0; n < 3000; ++n)
        {
            const double u = n == 0 ? 1.0 : 0.0;
            const double y = sc5[0] * u + z0;
            z0 = sc5[1] * u - sc5[3] * y + z1;
            z1 = sc5[2] * u - sc5[4] * y;
            E += y * y;
        }
        scRms = std::sqrt (E / 3);
    }

    D.make (cf, vBump, vHigh, vBias, fs, 7, nullptr);
}

void Engine::run (double* left, double* right, int n)
{
    const double fs4 = 4 * fs;
    for (int o = 0; o < n; o += CH)
    {
        const int m = std::min (CH, n - o);
        double* L = left + o;
        double* R = right + o;

        // 1. quiet detector
        bool loud = false;
        for (int i = 0; i < m; ++i)
            if (std::abs (L[i]) > 1e-4 || std::abs (R[i]) > 1e-4)
                loud = true;
        quietSamples = loud ? 0 : std::min (quietSamples + m, 1 << 30);

        // 2. glide shares
        const double k20 = 1 - std::exp (-m / (0.02 * fs));
        const double k150 = 1 - std::exp (-m / (0.15 * fs));

        // 3. configuration
        const int si = std::clamp ((int) std::nearbyint ((double) p[16]), 0, 2);
        const int mi = std::clamp ((int) std::nearbyint ((double) p[17]), 0, 3);
        const int eqi = std::nearbyint ((double) p[18]) == 1.0 ? 1 : 0;
        const int want = si + 3 * mi + 12 * eqi;
        bool jump;
        if (want != code)
        {
            setup();
            code = want;
            jump = true;
        }
        else
            jump = ! primed;

        // 4. fade in
        const double f0 = fd;
        fd = std::min (f0 + m / (0.005 * fs), 1.0);
        const double f1 = fd;

        // 5. targets
        const double satShift = (p[2] - 50.0) * 0.16;
        const double giT = std::pow (10.0, p[0] / 20.0);
        const double hsT = cf.href / REF * std::pow (10.0, satShift / 20);
        const double ub = p[1] / 100.0;
        const double baT = cf.acal * (ub <= 1 ? ub * ub : 1 + 0.4 * (ub - 1));
        const double hzT = (p[20] > 0.5f && quietSamples < 2 * fs && p[5] > -39.5f)
                               ? std::pow (10.0, (cf.hiss + p[5] - satShift) / 20) / hissRms
                               : 0.0;
        const double xtT = p[11] > -69.5f ? std::pow (10.0, p[11] / 20.0) : 0.0;
        const double wT = cf.wow * p[3] / 100, fT = cf.flut * p[4] / 100, thT = p[12] / 100.0 * PI / 4;

        // 6. jump
        if (jump)
        {
            gi = giT; hsc = hsT; ba = baT; hz = hzT; xt = xtT; wv = wT; fv = fT; wth = thT;
            if (! primed)
            {
                spd = 1;
                vBump = p[8];
                vHigh = p[9];
                vBias = p[1];
                D.make (cf, vBump, vHigh, vBias, fs, 7, nullptr);
                for (Channel* c : { &cl, &cr })
                {
                    c->s[7] = baT;
                    clearTape (c->s, tab);
                }
            }
            primed = true;
        }

        // 7. glides
        const double gi0 = gi, hs0 = hsc, ba0 = ba, hz0 = hz, xt0 = xt;
        gi = glide (gi, giT, k20, 1e-6);
        hsc = glide (hsc, hsT, k20, 1e-6);
        ba = glide (ba, baT, k20, 1e-7);
        hz = glide (hz, hzT, k20, 1e-9);
        xt = glide (xt, xtT, k20, 1e-8);
        wv = glide (wv, wT, k150, 1e-9);
        fv = glide (fv, fT, k150, 1e-9);
        wth = glide (wth, thT, k150, 1e-6);

        // 8. head settings
        const double nb = glide (vBump, p[8], k20, 0.01), nh = glide (vHigh, p[9], k20, 0.01),
                     nbi = glide (vBias, p[1], k20, 0.01);
        int parts = 0;
        if (nb != vBump) parts |= 1;
        if (nh != vHigh) parts |= 2;
        if (nbi != vBias) parts |= 6;
        vBump = nb;
        vHigh = nh;
        vBias = nbi;
        if (parts != 0)
            D.make (cf, vBump, vHigh, vBias, fs, parts, nullptr);

        // 9. transport wobble
        dbase = std::max ((std::max (lat, 112) - 111) * 4 - 1 - (deep ? 12 : 0), 3);
        const double lim = dbase - 2;
        const double awT = wv * fs4 / (2 * PI * cf.fw);
        const double afT = fv * fs4 / (2 * PI * cf.ff);
        const double af2T = fv * FLUT2_AMP * fs4 / (2 * PI * cf.ff * FLUT2);
        const double adT = wv * DRIFT_RMS * fs4 / (2 * PI * DRIFT_HZ) / zRms;
        const double ascT = fv * SCRAPE * fs4 / (2 * PI * cf.fsc) / scRms;
        if (jump)
        {
            aw = awT; af = afT; af2 = af2T; ad = adT; asc = ascT;
            skip = true;
        }
        const bool scrape = ascT > 0 || asc > 0;
        const double daw = (awT - aw) / m, daf = (afT - af) / m, daf2 = (af2T - af2) / m,
                     dad = (adT - ad) / m, dasc = (ascT - asc) / m;
        const double cth = std::cos (wth), sth = std::sin (wth);
        DL[0] = lastL;
        DR[0] = lastR;
        for (int i = 0; i < m; ++i)
        {
            double t = wc * rw[0] - ws * rw[1];
            ws = ws * rw[0] + wc * rw[1];
            wc = t;
            t = fc * rw[2] - fsn * rw[3];
            fsn = fsn * rw[2] + fc * rw[3];
            fc = t;
            t = gc * rw[4] - gs * rw[5];
            gs = gs * rw[4] + gc * rw[5];
            gc = t;
            double u = draw (seeds[0]);
            dz[0] += da * (u - dz[0]);
            dz[1] += da * (dz[0] - dz[1]);
            u = draw (seeds[1]);
            dz[2] += da * (u - dz[2]);
            dz[3] += da * (dz[2] - dz[3]);
            if (i == m - 1)
            {
                aw = awT; af = afT; af2 = af2T; ad = adT; asc = ascT;
            }
            else
            {
                aw += daw; af += daf; af2 += daf2; ad += dad; asc += dasc;
            }
            const double com = aw * wc + af * fc + af2 * gc + ad * dz[1];
            const double dif = aw * ws + af * fsn + af2 * gs + ad * dz[3];
            double dl = cth * com + sth * dif, dr = cth * com - sth * dif;
            slowL = dl;
            slowR = dr;
            if (scrape)
            {
                u = draw (seeds[2]);
                const double y = sc5[0] * u + scz[0];
                scz[0] = sc5[1] * u - sc5[3] * y + scz[1];
                scz[1] = sc5[2] * u - sc5[4] * y;
                dl += asc * y;
                dr += asc * y;
            }
            DL[i + 1] = std::clamp (dl, -lim, lim);
            DR[i + 1] = std::clamp (dr, -lim, lim);
        }
        auto pull = [] (double& c, double& s) noexcept
        {
            const double r = 1.5 - 0.5 * (c * c + s * s);
            c *= r;
            s *= r;
        };
        pull (wc, ws);
        pull (fc, fsn);
        pull (gc, gs);
        lastL = DL[m];
        lastR = DR[m];

        // 10. transport position
        pos += m;
        if (pos > 1e15)
            pos = 0;

        // 11. the two tracks in one pass
        const int tw0 = tw, since0 = since;
        tracks (L, R, m, fpos, gi0, gi, hs0, hsc, ba0, ba, f0, f1, hz0, hz);

        // 12. advance the tape
        since = std::min (since0 + 4 * m, tsize);
        tw = (tw0 + 4 * m) & tmask;

        // 13. crosstalk
        if (xt0 > 0 || xt > 0)
        {
            const double xa = 1 - std::exp (-2 * PI * 250 / fs);
            double& xsl = cl.s[Z_XT];
            double& xsr = cr.s[Z_XT];
            for (int i = 0; i < m; ++i)
            {
                const double g = xt0 + (xt - xt0) * (i + 1) / m;
                const double l = L[i], r = R[i];
                xsl += xa * (l - xsl);
                xsr += xa * (r - xsr);
                L[i] = l + g * (0.3 * r + 0.7 * xsr);
                R[i] = r + g * (0.3 * l + 0.7 * xsl);
            }
        }
        else
            cl.s[Z_XT] = cr.s[Z_XT] = 0;
    }

    // block-level: automatic gain, output, faults, report
    double ein = 0;
    for (int i = 0; i < n; ++i)
        ein += dryL[i] * dryL[i] + dryR[i] * dryR[i];
    if (spd == 1)
    {
        const double a = 1 - std::exp (-n / (0.4 * fs));
        msIn += a * (ein / (2 * n) - msIn);
        msWet += a * (ew / (2 * n) - msWet);
        if (std::abs (msIn) < 1e-20) msIn = 0;
        if (std::abs (msWet) < 1e-20) msWet = 0;
        ew = 0;
    }
    const double k100 = 1 - std::exp (-n / (0.1 * fs));
    if (msIn > 1e-9 && msWet > 1e-12)
    {
        double r = std::sqrt (msIn / msWet) * gi;
        sq = r > 1 ? 20 * std::log10 (r) : 0;
        r = std::clamp (r, 0.5, 16.0);
        dyn += (r - dyn) * k100;
    }
    else
        sq = 0;
    const double wantG = p[19] > 0.5f ? dyn / gi : 1.0;
    const double g0 = ag;
    double g1 = g0 + (wantG - g0) * k100;
    if (! primed2)
    {
        g1 = wantG;
        primed2 = primed;
    }
    ag = g1;
    bool bad = false;
    for (int i = 0; i < n; ++i)
    {
        const double g = g0 + (g1 - g0) * (i + 1) / n;
        double l = left[i] * g, r = right[i] * g;
        if (! (std::abs (l) < 1e6) || ! (std::abs (r) < 1e6))
        {
            l = r = 0;
            bad = true;
        }
        if (std::abs (l) < 1e-15) l = 0;
        if (std::abs (r) < 1e-15) r = 0;
        left[i] = l;
        right[i] = r;
    }
    rn += n;

    double sum = ag + dyn + gi + hsc + ba + spd + msIn + msWet + wc + ws + fc + fsn + gc + gs
                 + dz[0] + dz[1] + dz[2] + dz[3] + scz[0] + scz[1] + lastL + lastR + aw + af + ad + asc + hz + xt;
    for (Channel* c : { &cl, &cr })
        for (int e = 0; e < 40; ++e)
        {
            sum += c->s[e];
            if ((e < 7 || e > 11) && std::abs (c->s[e]) < 1e-20)
                c->s[e] = 0;
        }
    tidy (scz[0]);
    tidy (scz[1]);

    if (bad || ! (std::abs (sum) < 1e12))
    {
        reset();
        const int mi2 = std::min (cf.mi, NUM_MACHINES - 1);
        for (Channel* c : { &cl, &cr })
        {
            std::fill (std::begin (c->s), std::end (c->s), 0.0);
            setMaterial (c->s, MACHINES[mi2]);
        }
        ag = dyn = 1;
        spd = 1;
        wc = fc = gc = 1;
        ws = fsn = gs = 0;
        primed = primed2 = false;
    }

    reportCount += n;
    if (reportCount > 511)
    {
        reportCount = 0;
        const double href = cf.href / std::max (spd, 0.001);
        float v[11];
        v[0] = (float) (20 * std::log10 (cl.s[VU] * 1.5707963 / href + 1e-6));
        v[1] = (float) (20 * std::log10 (cr.s[VU] * 1.5707963 / href + 1e-6));
        v[2] = (float) (20 * std::log10 (std::max (cl.s[PK], cr.s[PK]) / href + 1e-6));
        cl.s[PK] = cr.s[PK] = 0;
        v[3] = (float) sq;
        v[4] = (float) (20 * std::log10 (std::max (ag, 1e-6)));
        if (skip)
        {
            v[5] = v[6] = 0;
            skip = false;
        }
        else
        {
            const double rr = rn > 0 ? rn : 1;
            v[5] = (float) (-(slowL - repL) / (4 * rr) * 100 * spd);
            v[6] = (float) (-(slowR - repR) / (4 * rr) * 100 * spd);
        }
        repL = slowL;
        repR = slowR;
        rn = 0;
        v[7] = (float) spd;
        v[8] = (float) pos;
        v[9] = 0.0f;
        v[10] = (float) (hz > 0 ? 20 * std::log10 (hz * hissRms) : -120.0);
        if (snapLock.tryEnter())
        {
            std::copy (v, v + 11, snapshot);
            snapFresh = true;
            snapLock.exit();
        }
    }
}

namespace
{
bool cpuHasFma()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("fma") != 0;
}

const bool fma = cpuHasFma(); // multiply-adds in one rounding (the AVX2 form then fuses them)
} // namespace

void Engine::tracks (double* left, double* right, int m, int& fp, double gi0, double gi1, double hs0, double hs1,
                     double ba0, double ba1, double f0, double f1, double hz0, double hz1)
{
    if (fma && zv::fx::avx2InUse())
        tracksWide (left, right, m, fp, gi0, gi1, hs0, hs1, ba0, ba1, f0, f1, hz0, hz1);
    else
        tracksBody (left, right, m, fp, gi0, gi1, hs0, hs1, ba0, ba1, f0, f1, hz0, hz1);
}

__attribute__ ((target ("avx2,fma"))) void Engine::tracksWide (double* left, double* right, int m, int& fp, double gi0,
                                                               double gi1, double hs0, double hs1, double ba0,
                                                               double ba1, double f0, double f1, double hz0, double hz1)
{
    tracksBody (left, right, m, fp, gi0, gi1, hs0, hs1, ba0, ba1, f0, f1, hz0, hz1);
}

__attribute__ ((always_inline)) inline void Engine::tracksBody (double* left, double* right, int m, int& fp,
                                                                double gi0, double gi1, double hs0, double hs1,
                                                                double ba0, double ba1, double f0, double f1,
                                                                double hz0, double hz1)
{
    // Both tracks run side by side in the two lanes of each value (left, right).
    auto two = [this] (int e) { return D2 { cl.s[e], cr.s[e] }; };
    D2 zPre = two (Z_PRE), zDe = two (Z_DE), zLu = two (Z_LU), zLd = two (Z_LD), zHs = two (Z_HS), zTl = two (Z_TL);
    D2 vu = two (VU), pk = two (PK); // meters
    D2 zPk0 = two (Z_PK), zPk1 = two (Z_PK + 1), zDip0 = two (Z_DIP), zDip1 = two (Z_DIP + 1);
    D2 zHp0 = two (Z_HP), zHp1 = two (Z_HP + 1); // head filter memories
    D2 eSum = { 0, 0 };  // energy after the playback bass cut
    D2 U[4] {};          // 4x samples of the sample being prepared
    Rings& q = rg;
    float* const tb[2] = { cl.tb.data(), cr.tb.data() };

    const double vuA = 1 - std::exp (-1 / (0.065 * fs));
    const bool hissOn = hz0 > 0 || hz1 > 0;
    const double* taps = D.taps;
    const double mo0 = 1 / cf.g0;
    const int steps = deep ? 8 : 4;
    Magnet tape = Magnet::from (cl.s, cr.s);
    const double* P = curvePairs (tab);

    // Positions at the chunk's first sample (the same in both tracks); sample i is at i0 + i (base rate),
    // j0 + 2 i (2x), i80 + 4 i (4x, the 8x stage's) and tw0 + 4 i (the tape).
    const int i0 = cl.i, j0 = cl.j, i80 = cl.i8, tw0 = tw, fp0 = fp;
    // A sample's share of the chunk's ramps and its playback level, worked out before the steps start: a
    // division inside the loop would wait for the divider the tape's steps keep busy.
    double shares[CH], levels[CH];
    for (int i = 0; i < m; ++i)
    {
        shares[i] = (double) (i + 1) / m;
        levels[i] = mo0 / (hs0 + (hs1 - hs0) * shares[i]);
    }
    auto share = [&shares] (int i) { return shares[i]; };

    // The tape's inputs and outputs per step, [sample & 1][step]: the sample being prepared and the one
    // being played back are held beside the one on the tape.
    D2 tin[2][8], tout[2][8];

    // The tape steps wait on each other, so the work of the samples around them (preparing the next one,
    // playing back the last one) is done in pieces between them, where it runs in their shadow.

    // 1-5. gain, meter, record bass lift, up to 4x
    auto preHead = [&] (int i) __attribute__ ((always_inline))
    {
        const double r = share (i);
        const double g = gi0 + (gi1 - gi0) * r, hs = hs0 + (hs1 - hs0) * r;
        const double fade = f0 + (f1 - f0) * r;
        const int oi = (i0 + i) & 65535, oj = (j0 + 2 * i) & 65535;
        const D2 xin = D2 { left[i], right[i] } * g * fade;

        // 3. meter of the level going to tape
        const D2 lv = xin * hs;
        const D2 alv = D2 { std::abs (lv[0]), std::abs (lv[1]) };
        vu += vuA * (alv - vu);
        pk = D2 { std::max (pk[0], alv[0]), std::max (pk[1], alv[1]) };

        // 4. record bass lift
        const D2 xl = lu[0] * xin + zLu;
        zLu = lu[1] * xin - lu[2] * xl;

        // 5. up to 4x (windows: x from oi - 71, bx from oj - 15)
        put2 (q.x, 128, oi, xl);
        const double (*xw)[2] = q.x + ((oi - 71) & 127);
        put2 (q.bx, 64, oj, load2 (xw[35]));
        put2 (q.bx, 64, oj + 1, 2 * symDot (hb, xw + 35, xw + 36, 36));
        const double (*bw)[2] = q.bx + ((oj - 15) & 63);
        U[0] = load2 (bw[7]);
        U[1] = 2 * symDot (hb2, bw + 7, bw + 8, 8);
        U[2] = load2 (bw[8]);
        U[3] = 2 * symDot (hb2, bw + 8, bw + 9, 8);
    };

    // 6. record pre-emphasis of one 4x phase, and at 8x the inputs of the extra doubling
    auto prePhase = [&] (int i, int ph) __attribute__ ((always_inline))
    {
        const double hs = hs0 + (hs1 - hs0) * share (i);
        const D2 h = U[ph] * hs;
        const D2 pre = pe[0] * h + zPre;
        zPre = pe[1] * h - pe[2] * pre;
        D2* in = tin[i & 1];
        if (deep)
        {
            const int j8 = i80 + 4 * i + ph;
            put2 (q.x8, 32, j8, pre);
            const double (*xw8)[2] = q.x8 + ((j8 - 11) & 31);
            in[2 * ph] = load2 (xw8[5]);
            in[2 * ph + 1] = 2 * symDot (hb3, xw8 + 5, xw8 + 6, 6);
        }
        else
            in[ph] = pre;
    };

    // 7. one step of the tape
    auto tapeStep = [&] (int i, int k) __attribute__ ((always_inline))
    {
        tout[i & 1][k] = tape.step (tin[i & 1][k], P);
    };

    // 8. one 4x phase: tape ring, read at the wobbling point, playback de-emphasis
    auto postPhase = [&] (int i, int ph) __attribute__ ((always_inline))
    {
        const double mo = levels[i];
        const int wpos = (tw0 + 4 * i + ph) & tmask;
        const int oj = (j0 + 2 * i) & 65535;
        const D2* out = tout[i & 1];
        D2 v;
        if (deep)
        {
            // back from 8x; the stage hears each step one 8x sample late
            // (even 8x samples in e8, odd ones in o8; the odd window from j8 - 12)
            const int j8 = i80 + 4 * i + ph;
            const double (*ow)[2] = q.o8 + ((j8 - 12) & 31);
            v = 0.5 * load2 (q.e8[(j8 - 6) & 31]) + symDot (hb3, ow + 5, ow + 6, 6);
            put2 (q.e8, 32, j8, load2 (q.h8));
            put2 (q.o8, 32, j8, out[2 * ph]);
            store2 (q.h8, out[2 * ph + 1]);
        }
        else
            v = out[ph];
        const D2 vm = v * mo;

        // both tracks at once: write this phase, then read four neighbouring points around the wobbling
        // distance d (one window of four floats each, as the ring's first points are repeated past its
        // end) and interpolate them by the cubic through them
        for (int k = 0; k < 2; ++k)
        {
            tb[k][wpos] = (float) vm[k];
            if (wpos < 3)
                tb[k][tsize + wpos] = (float) vm[k];
        }
        const D2 dm0 = { DL[i], DR[i] }, dm1 = { DL[i + 1], DR[i + 1] };
        const D2 dA = dbase + dm0, dS = (dm1 - dm0) * 0.25;
        const D2 d = lesser (greater (dA + dS * (ph + 1), D2 { 1.0, 1.0 }), D2 { (double) dmax, (double) dmax });
        const int di[2] = { (int) d[0], (int) d[1] };
        const D2 f = d - D2 { (double) di[0], (double) di[1] };
        F4 w[2]; // y2, y1, y0, ym: the points at distances di + 2, di + 1, di, di - 1
        for (int k = 0; k < 2; ++k)
            std::memcpy (&w[k], tb[k] + ((wpos - di[k] - 2) & tmask), sizeof (F4));
        const D2 y2 = { w[0][0], w[1][0] }, y1 = { w[0][1], w[1][1] }, y0 = { w[0][2], w[1][2] },
                 ym = { w[0][3], w[1][3] };
        const D2 y = (((0.5 * (y2 - ym) + 1.5 * (y0 - y1)) * f + (ym - 2.5 * y0 + 2 * y1 - 0.5 * y2)) * f
                      + 0.5 * (y1 - ym)) * f + y0;
        const L2 recorded = { di[0] + 3 < since ? -1LL : 0LL, di[1] + 3 < since ? -1LL : 0LL };
        const D2 z = (D2) ((L2) y & recorded);

        const D2 y4 = de[0] * z + zDe;
        zDe = de[1] * z - de[2] * y4;
        put2 ((ph & 1) != 0 ? q.bo : q.be, 64, oj + (ph >> 1), y4);
        if (since < tsize)
            ++since;
    };

    // 9. back down to the rate
    D2 yRate {}; // the played back sample at the rate, between postDown and postTail
    auto postDown = [&] (int i) __attribute__ ((always_inline))
    {
        const int oi = (i0 + i) & 65535, oj = (j0 + 2 * i) & 65535;

        // 9. back down to the rate (4x: even samples in be, odd in bo, the odd window from oj - 16;
        //    2x: even in we, odd in wo, the odd window from oi - 72)
        const double (*bow)[2] = q.bo + ((oj - 16) & 63);
        put2 (q.we, 128, oi, 0.5 * load2 (q.be[(oj - 8) & 63]) + symDot (hb2, bow + 7, bow + 8, 8));
        put2 (q.wo, 128, oi, 0.5 * load2 (q.be[(oj - 7) & 63]) + symDot (hb2, bow + 8, bow + 9, 8));
        const double (*wow)[2] = q.wo + ((oi - 72) & 127);
        yRate = 0.5 * load2 (q.we[(oi - 36) & 127]) + symDot (hb, wow + 35, wow + 36, 36);
    };

    // 10-15. playback bass cut, hiss, head filters and losses
    auto postTail = [&] (int i) __attribute__ ((always_inline))
    {
        const double r = share (i);
        const double fade = f0 + (f1 - f0) * r, hzv = hz0 + (hz1 - hz0) * r;
        const int p = (fp0 + i) & 63;
        D2 y = yRate;

        // 10. playback bass cut
        const D2 yl = ld[0] * y + zLd;
        zLd = ld[1] * y - ld[2] * yl;
        eSum += yl * yl;
        y = yl;

        // 11. hiss
        if (hissOn)
        {
            const double uL = draw (seeds[3]);
            const D2 u = { uL, draw (seeds[4]) };
            const D2 hn = hs3[0] * u + zHs;
            zHs = hs3[1] * u - hs3[2] * hn;
            y += hn * hzv;
        }

        // 12. head bump, dip, low roll-off
        y = biquad2 (D.pk, zPk0, zPk1, y);
        y = biquad2 (D.dip, zDip0, zDip1, y);
        y = biquad2 (D.hp, zHp0, zHp1, y);

        // 13. bias tilt
        {
            const D2 b = y;
            y = D.tilt[0] * b + zTl;
            zTl = D.tilt[1] * b - D.tilt[2] * y;
        }

        // 14. head losses
        store2 (q.fir[p], y);
        store2 (q.fir[p + 64], y);
        const int ctr = p + 33;
        const D2 out = taps[31] * load2 (q.fir[ctr]) + symDot (taps + 32, q.fir + ctr - 1, q.fir + ctr + 1, 31);

        // 15.
        const D2 o = out * fade;
        left[i] = o[0];
        right[i] = o[1];
    };

    preHead (0);
    for (int ph = 0; ph < 4; ++ph)
        prePhase (0, ph);
    for (int i = 0; i < m; ++i)
    {
        tape.bias (ba0 + (ba1 - ba0) * share (i));
        const bool next = i + 1 < m, last = i > 0;
        if (deep)
        {
            tapeStep (i, 0);
            if (last) postPhase (i - 1, 0);
            tapeStep (i, 1);
            if (last) postPhase (i - 1, 1);
            tapeStep (i, 2);
            if (last) postPhase (i - 1, 2);
            tapeStep (i, 3);
            if (last) postPhase (i - 1, 3);
            tapeStep (i, 4);
            if (last) postDown (i - 1);
            tapeStep (i, 5);
            if (last) postTail (i - 1);
            tapeStep (i, 6);
            if (next) preHead (i + 1);
            tapeStep (i, 7);
            if (next)
                for (int ph = 0; ph < 4; ++ph)
                    prePhase (i + 1, ph);
        }
        else
        {
            tapeStep (i, 0);
            if (next) preHead (i + 1);
            if (last) postPhase (i - 1, 0);
            tapeStep (i, 1);
            if (next) prePhase (i + 1, 0);
            if (next) prePhase (i + 1, 1);
            if (last) postPhase (i - 1, 1);
            tapeStep (i, 2);
            if (next) prePhase (i + 1, 2);
            if (last) postPhase (i - 1, 2);
            tapeStep (i, 3);
            if (next) prePhase (i + 1, 3);
            if (last) postPhase (i - 1, 3);
            if (last) postDown (i - 1);
            if (last) postTail (i - 1);
        }
    }
    for (int ph = 0; ph < 4; ++ph)
        postPhase (m - 1, ph);
    postDown (m - 1);
    postTail (m - 1);

    cl.i = cr.i = (i0 + m) & 65535;
    cl.j = cr.j = (j0 + 2 * m) & 65535;
    if (deep)
        cl.i8 = cr.i8 = (i80 + 4 * m) % 65536;
    tw = (tw0 + 4 * m) & tmask;
    fp = (fp0 + m) & 63;
    tape.to (cl.s, cr.s);
    const D2 lastIn = tin[(m - 1) & 1][steps - 1], lastOut = tout[(m - 1) & 1][steps - 1];
    const double bav = ba0 + (ba1 - ba0) * share (m - 1);
    int k = 0;
    for (Channel* c : { &cl, &cr })
    {
        double* s = c->s;
        s[7] = bav;
        s[12] = lastIn[k];
        s[13] = lastOut[k];
        s[Z_PRE] = zPre[k]; s[Z_DE] = zDe[k]; s[Z_LU] = zLu[k]; s[Z_LD] = zLd[k]; s[Z_HS] = zHs[k]; s[Z_TL] = zTl[k];
        s[VU] = vu[k]; s[PK] = pk[k];
        s[Z_PK] = zPk0[k]; s[Z_PK + 1] = zPk1[k]; s[Z_DIP] = zDip0[k]; s[Z_DIP + 1] = zDip1[k];
        s[Z_HP] = zHp0[k]; s[Z_HP + 1] = zHp1[k];
        ew += eSum[k];
        ++k;
    }
}

void Engine::extra (juce::DynamicObject& out)
{
    float v[11];
    {
        const juce::SpinLock::ScopedLockType sl (snapLock);
        if (! snapFresh)
            return;
        std::copy (snapshot, snapshot + 11, v);
        snapFresh = false;
    }
    static const char* keys[11] = { "vuL", "vuR", "pkT", "sq", "ag", "wf", "wfR", "sp", "pos", "drop", "hiss" };
    for (int k = 0; k < 11; ++k)
        out.setProperty (keys[k], (double) v[k]);
}

} // namespace tape
