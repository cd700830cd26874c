#include "DelayEngine.h"

#include "ZvFir.h"

#include <algorithm>
#include <cmath>

namespace delay
{
namespace
{
constexpr double PI = 3.14159265358979323846;
constexpr double TWO_PI = 2.0 * PI;
constexpr double STATE_LIMIT = 1e12;  // a state sum this large means the loop ran away

// A choice value: nearest index (ties to even), clamped; a broken value gives def.
inline int choiceOf (float v, int last, int def) noexcept
{
    if (! std::isfinite (v))
        return def;
    return (int) std::clamp (std::nearbyint ((double) v), 0.0, (double) last);
}

// A number parameter limited to its range; a broken value gives def.
inline double numberOf (float v, double lo, double hi, double def) noexcept
{
    return std::isfinite (v) ? std::clamp ((double) v, lo, hi) : def;
}

using zv::fx::flushed;
inline double tiny (double v) noexcept { return std::abs (v) < 1e-20 ? 0.0 : v; }

// One read of a ring at r samples back from write position w: four-point Hermite between the samples
// r and r + 1 back (ym is one newer, y2 two older).
inline double readRing (const float* ring, int w, int mask, double r) noexcept
{
    const int i0 = (int) r;
    const double f = r - i0;
    const double y0 = ring[(w - i0) & mask];
    if (f == 0.0)
        return y0;
    const double ym = ring[(w - i0 + 1) & mask];
    const double y1 = ring[(w - i0 - 1) & mask];
    const double y2 = ring[(w - i0 - 2) & mask];
    const double c1 = 0.5 * (y1 - ym);
    const double c2 = ym - 2.5 * y0 + 2.0 * y1 - 0.5 * y2;
    const double c3 = 0.5 * (y2 - ym) + 1.5 * (y0 - y1);
    return ((c3 * f + c2) * f + c1) * f + y0;
}

// tanh x to within a few units in the last place, without a library call for the small values a loop
// carries: |x| < 0.625: x + x^3 P(x^2) / Q(x^2) (the Cephes rational form); beyond: 1 - 2 / (e^(2|x|) + 1)
// with x's sign; beyond 22: +-1.
template <typename T>
inline T tanhSmall (T x) noexcept
{
    const T s = x * x;
    const T p = (-9.64399179425052238628e-1 * s - 9.92877231001918586564e1) * s - 1.61468768441708447952e3;
    const T q = ((s + 1.12811678491632931402e2) * s + 2.23548839060100448583e3) * s + 4.84406305325125486048e3;
    return x + x * s * (p / q);
}

inline double tanhOf (double x) noexcept
{
    const double a = std::abs (x);
    if (a >= 0.625)
    {
        if (a > 22.0)
            return x > 0.0 ? 1.0 : -1.0;
        const double t = 1.0 - 2.0 / (std::exp (2.0 * a) + 1.0);
        return x < 0.0 ? -t : t;
    }
    if (! (a > 0.0))
        return x;  // 0, -0 and NaN as they are
    return tanhSmall (x);
}

// Left and right side by side (lane 0, lane 1); every lane computes exactly what the scalar form does.
using Two = zv::fx::D2;

inline Two tanhOf (Two x) noexcept
{
    const double a0 = std::abs (x[0]), a1 = std::abs (x[1]);
    if (a0 > 0.0 && a0 < 0.625 && a1 > 0.0 && a1 < 0.625)
        return tanhSmall (x);
    return Two { tanhOf (x[0]), tanhOf (x[1]) };
}

using zv::fx::biquad2;

// The loop's soft limiter: above 1 in magnitude the value bends towards 1.5; `took` gets what it removed.
inline double soften (double q, double& took) noexcept
{
    const double a = std::abs (q);
    if (a <= 1.0)
        return q;
    const double t = 1.0 + 0.5 * tanhOf (2.0 * (a - 1.0));
    took = std::max (took, a - t);
    return q < 0.0 ? -t : t;
}
} // namespace

Engine::Engine() : Processor (NUM_PARAMS, MIX, OUT, BYPASS) {}

// b0 b1 b2 a1 a2 for Q = 1/sqrt 2 (RBJ cookbook): w = 2 pi F / fs, alpha = sin w / (2 Q),
// low cut b = (1 + cos w) / 2 * (1, -2, 1), high cut b = (1 - cos w) / 2 * (1, 2, 1), all over a0 = 1 + alpha.
void Engine::design (double* c, double freq, double sampleRate, bool highPass) noexcept
{
    const double F = std::clamp (freq, 5.0, 0.45 * sampleRate);
    const double om = TWO_PI * F / sampleRate;
    const double cs = std::cos (om);
    const double alpha = std::sin (om) * 0.7071067811865476;
    const double a0 = 1.0 + alpha;
    c[3] = -2.0 * cs / a0;
    c[4] = (1.0 - alpha) / a0;
    if (highPass)
    {
        c[0] = c[2] = (1.0 + cs) / 2.0 / a0;
        c[1] = -(1.0 + cs) / a0;
    }
    else
    {
        c[0] = c[2] = (1.0 - cs) / 2.0 / a0;
        c[1] = (1.0 - cs) / a0;
    }
}

void Engine::start()
{
    hostTempo.store (0.0, std::memory_order_relaxed);
    size = 4096;
    while (size < fs * MAX_MS / 1000.0 + 8192.0)
        size *= 2;
    mask = size - 1;
    hi = size - 8;
    w = 0;
    bufL.assign ((size_t) size, 0.0f);
    bufR.assign ((size_t) size, 0.0f);
    for (auto& c : ch)
        c = Channel();
    fLow = 20.0;
    fHigh = 20000.0;
    design (hpC, fLow, fs, true);
    design (lpC, fHigh, fs, false);
    gk = 1.0 - std::exp (-1.0 / (0.12 * fs));
    dcA = 1.0 - std::exp (-TWO_PI * 5.0 / fs);
    tapeA = 1.0 - std::exp (-TWO_PI * 6500.0 / fs);
    tapeB = 1.0 - std::exp (-TWO_PI * 40.0 / fs);
    fl = 0;
    primed = false;
    hpOn = lpOn = false;
    fb = 0.0;
    wowPh = flPh = drift = drift0 = 0.0;
    seed = 22222;
}

void Engine::clearSignal() noexcept
{
    std::fill (bufL.begin(), bufL.end(), 0.0f);
    std::fill (bufR.begin(), bufR.end(), 0.0f);
    for (auto& c : ch)
    {
        c.hp[0] = c.hp[1] = c.lp[0] = c.lp[1] = 0.0;
        c.t1 = c.t2 = c.dc = c.xf = c.off = 0.0;
    }
    drift = drift0 = 0.0;
}

void Engine::reset()
{
    clearSignal();
    primed = false;
}

double Engine::tailSeconds (const float* params) const
{
    // The repeats follow the host's tempo when it gives one: the tail is sized for the slower of the
    // last host tempo seen and the held one, and for no longer a delay than the rings make.
    double tempo = numberOf (params[TEMPO], 40.0, 240.0, 120.0);
    const double seen = hostTempo.load (std::memory_order_relaxed);
    if (seen > 0.0 && seen < tempo)
        tempo = seen;
    double t = 60000.0 / tempo * NOTE_BEATS[choiceOf (params[DIV], 5, 2)];  // ms
    if (size > 0)
        t = std::min (t, (hi - 0.012 * fs) * 1000.0 / fs);
    const double g = std::min (numberOf (params[FEEDBACK], 0.0, 110.0, 0.0) / 100.0, 0.98);
    if (g <= 0.001)
        return t / 1000.0 + 0.1;
    // time for the repeats to fall by 60 dB
    return std::min (60.0, t / 1000.0 * (1.0 + std::log (1000.0) / -std::log (g)));
}

void Engine::run (double* left, double* right, int n)
{
    for (int done = 0; done < n;)
    {
        const int m = std::min (CONTROL, n - done);
        control (left + done, right + done, m);
        done += m;
    }

    for (auto& c : ch)
    {
        for (double& z : c.hp)
            z = flushed (z);
        for (double& z : c.lp)
            z = flushed (z);
        c.t1 = tiny (c.t1);
        c.t2 = tiny (c.t2);
        c.dc = tiny (c.dc);
    }

    double sum = fb + drift + drift0;
    for (const auto& c : ch)
        sum += c.dA + c.off + c.t1 + c.t2 + c.dc + c.hp[0] + c.hp[1] + c.lp[0] + c.lp[1];
    if (! (std::abs (sum) < STATE_LIMIT))
    {
        reset();
        for (auto& c : ch)
            c.dA = c.t1 = c.t2 = c.dc = 0.0;
        fb = 0.0;
        wowPh = flPh = 0.0;
    }

    tL.store ((float) (ch[0].dA * 1000.0 / fs), std::memory_order_relaxed);
    tR.store ((float) (ch[1].dA * 1000.0 / fs), std::memory_order_relaxed);
    flRep.store (fl, std::memory_order_relaxed);
    duck.store (0.0f, std::memory_order_relaxed);
}

void Engine::control (double* left, double* right, int m)
{
    // --- settings, once per control chunk
    const double k20 = 1.0 - std::exp (-m / (0.02 * fs));
    if (! primed)
        fl = choiceOf (p[FLAVOUR], 3, 1);

    const bool hostTempoGiven = host.hasBpm && std::isfinite (host.bpm) && host.bpm > 0.0;
    if (hostTempoGiven)
        hostTempo.store (host.bpm, std::memory_order_relaxed);
    const double bpm = hostTempoGiven ? host.bpm : numberOf (p[TEMPO], 40.0, 240.0, 120.0);
    const double ms = 60000.0 / bpm * NOTE_BEATS[choiceOf (p[DIV], 5, 2)];
    double d = ms * fs * 0.001;
    d = d < 2.0 ? 2.0 : std::min (d, hi - 0.012 * fs);

    const double fbTarget = numberOf (p[FEEDBACK], 0.0, 110.0, 0.0) / 100.0;
    const double lowTarget = numberOf (p[LOWCUT], 20.0, 2000.0, 120.0);
    const double tone = numberOf (p[HIGHCUT], 500.0, 20000.0, 7000.0);

    if (! primed)
    {
        for (auto& c : ch)
        {
            c.dA = d;
            c.xf = 0.0;
        }
        fb = fbTarget;
        fLow = lowTarget;
        fHigh = tone;
        design (hpC, fLow, fs, true);
        design (lpC, fHigh, fs, false);
        primed = true;
    }

    double fb1 = fb + k20 * (fbTarget - fb);
    if (std::abs (fb1 - fbTarget) < 1e-5)
        fb1 = fbTarget;

    double f = fLow + k20 * (lowTarget - fLow);
    if (std::abs (f - lowTarget) < 0.01)
        f = lowTarget;
    if (f != fLow)
    {
        fLow = f;
        design (hpC, fLow, fs, true);
    }
    f = fHigh + k20 * (tone - fHigh);
    if (std::abs (f - tone) < 0.5)
        f = tone;
    if (f != fHigh)
    {
        fHigh = f;
        design (lpC, fHigh, fs, false);
    }
    hpOn = fLow > 20.5;
    lpOn = fHigh < 19900.0;

    // wow, flutter and a slow random drift of the tape speed
    wowPh += TWO_PI * 0.55 * m / fs;
    if (wowPh > TWO_PI)
        wowPh -= TWO_PI;
    flPh += TWO_PI * 6.3 * m / fs;
    if (flPh > TWO_PI)
        flPh -= TWO_PI;
    seed = seed * 1664525u + 1013904223u;
    const double u = seed / 2147483648.0 - 1.0;
    const double kd = m / (0.7 * fs);
    drift0 = drift0 * (1.0 - kd) + u * std::sqrt (kd) * 1.2;
    drift += m / (0.15 * fs) * (drift0 - drift);
    const double s = ms < 200.0 ? ms / 200.0 : 1.0;  // short delays wobble less
    const double wow = s * fs * (0.00072 * (std::sin (wowPh) + 0.5 * drift) + 0.00002 * std::sin (flPh));
    const double newOff = std::clamp (wow, -0.45 * d, 0.45 * d);

    const double dfb = (fb1 - fb) / m;
    double o[2], doff[2];
    for (int c = 0; c < 2; ++c)
    {
        o[c] = ch[c].off;
        doff[c] = (newOff - ch[c].off) / m;
    }

    // --- on local copies of the state (the output stores cannot touch them)
    float* ring[2] = { bufL.data(), bufR.data() };
    double* io[2] = { left, right };
    double x0[2][CONTROL];  // the input, kept: the wet output takes its place
    std::copy (left, left + m, x0[0]);
    std::copy (right, right + m, x0[1]);
    double pkIn[2] {}, pkWet[2] {};
    double took = 0.0;
    Channel st[2] = { ch[0], ch[1] };
    const int rmask = mask;
    const double tA = tapeA, tB = tapeB, dA = dcA;
    const bool lowPassOn = lpOn;
    double hp[5], lp[5];
    std::copy (hpC, hpC + 5, hp);
    std::copy (lpC, lpC + 5, lp);

    // read positions, samples back from each sample's write position: the head slides towards the
    // wanted delay, at most 0.75 samples longer or 1 shorter a sample, and the wow offset moves linearly
    double at[2][CONTROL];
    for (int c = 0; c < 2; ++c)
    {
        double dHead = st[c].dA, oc = o[c];
        for (int i = 0; i < m; ++i)
        {
            oc += doff[c];
            dHead += std::clamp ((d - dHead) * gk, -1.0, 0.75);
            at[c][i] = std::clamp (dHead + oc, 2.0, (double) hi);
        }
        st[c].dA = dHead;
    }

    // The loop in runs: every read of a run is taken before its writes, which is the same as sample by
    // sample as long as no read reaches a position the run itself writes (a read r back touches up to
    // floor (r) - 1 samples back). Long delays make the whole chunk one run.
    Two read[CONTROL], fbv[CONTROL];
    double fbNow = fb;
    Two t1 = { st[0].t1, st[1].t1 }, t2 = { st[0].t2, st[1].t2 }, dc = { st[0].dc, st[1].dc };
    Two h0 = { st[0].hp[0], st[1].hp[0] }, h1 = { st[0].hp[1], st[1].hp[1] };
    Two l0 = { st[0].lp[0], st[1].lp[0] }, l1 = { st[0].lp[1], st[1].lp[1] };
    for (int s0 = 0; s0 < m;)
    {
        int s1 = s0 + 1;
        while (s1 < m && (int) std::min (at[0][s1], at[1][s1]) >= s1 - s0 + 2)
            ++s1;

        // the heads' reads
        for (int c = 0; c < 2; ++c)
            for (int i = s0; i < s1; ++i)
                read[i][c] = readRing (ring[c], (w + i) & rmask, rmask, at[c][i]);

        // tape colour: soft saturation, 6500 Hz one-pole low-pass, 40 Hz one-pole high-pass; the loop
        // filters and the DC blocker; the wet output
        for (int i = s0; i < s1; ++i)
            read[i] = tanhOf (1.2 * read[i]) / 1.2;
        for (int i = s0; i < s1; ++i)
        {
            t1 += tA * (read[i] - t1);
            t2 += tB * (t1 - t2);
            const Two v = t1 - t2;

            const Two lo = biquad2 (hp, h0, h1, v);
            const Two hiCut = biquad2 (lp, l0, l1, lo);
            const Two y = lowPassOn ? hiCut : lo;

            dc += dA * (y - dc);
            fbv[i] = y - dc;
            for (int c = 0; c < 2; ++c)
            {
                io[c][i] = y[c];
                pkWet[c] = std::max (pkWet[c], std::abs (y[c]));
            }
        }

        // the write-back: input plus feedback through the soft limiter
        for (int i = s0; i < s1; ++i)
        {
            fbNow += dfb;
            const int wp = (w + i) & rmask;
            for (int c = 0; c < 2; ++c)
            {
                const double x = x0[c][i];
                pkIn[c] = std::max (pkIn[c], std::abs (x));
                double q = x + fbNow * fbv[i][c];
                q = std::isfinite (q) ? soften (q, took) : 0.0;
                if (! (std::abs (q) < 4.0))
                    q = 0.0;
                ring[c][wp] = (float) q;
            }
        }
        s0 = s1;
    }
    for (int c = 0; c < 2; ++c)
    {
        st[c].t1 = t1[c];
        st[c].t2 = t2[c];
        st[c].dc = dc[c];
        st[c].hp[0] = h0[c];
        st[c].hp[1] = h1[c];
        st[c].lp[0] = l0[c];
        st[c].lp[1] = l1[c];
    }
    ch[0] = st[0];
    ch[1] = st[1];
    w = (w + m) & rmask;
    fb = fb1;
    for (auto& c : ch)
        c.off = newOff;

    zv::fx::raise (inL, (float) pkIn[0]);
    zv::fx::raise (inR, (float) pkIn[1]);
    zv::fx::raise (wetL, (float) pkWet[0]);
    zv::fx::raise (wetR, (float) pkWet[1]);
    zv::fx::raise (lim, (float) took);
}

void Engine::extra (juce::DynamicObject& out)
{
    out.setProperty ("fl", flRep.load (std::memory_order_relaxed));
    out.setProperty ("duck", (double) duck.load (std::memory_order_relaxed));
    out.setProperty ("tL", (double) tL.load (std::memory_order_relaxed));
    out.setProperty ("tR", (double) tR.load (std::memory_order_relaxed));
    out.setProperty ("wetL", (double) wetL.exchange (0.0f));
    out.setProperty ("wetR", (double) wetR.exchange (0.0f));
    out.setProperty ("inL", (double) inL.exchange (0.0f));
    out.setProperty ("inR", (double) inR.exchange (0.0f));
    out.setProperty ("lim", (double) lim.exchange (0.0f));
}

} // namespace delay
