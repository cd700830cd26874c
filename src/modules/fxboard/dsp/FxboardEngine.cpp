/*
 * Runs a phaser, a chorus and a tremolo in series, in place, over chunks of at most CTRL samples.
 * Each effect works out its settings and LFO once per chunk and ramps the results per sample,
 * while a fade of its own crosses between input and effect when it is switched. start sizes the
 * chorus line and sets the rate-dependent constants, so it has to come before run. After the
 * chunks, run checks the filter and LFO states, clears them if they have run away, and leaves a
 * snapshot that extra hands to the report.
 */
#include "FxboardEngine.h"

#include <algorithm>
#include <cmath>

namespace fxboard
{

namespace
{
constexpr double PI = 3.14159265358979323846;
constexpr double TWO_PI = 2.0 * PI;

/** Fractional part of a phase in cycles. */
inline double frac (double x) noexcept { return x - std::floor (x); }

/** Next switch fade: up by step while on, down while off, within 0..1. */
inline double nextFade (double f0, bool on, double step) noexcept
{
    // The limits land exactly on 0.0 and 1.0, which the exact comparisons of fade with 0.0 in run
    // and the effects rely on.
    return on ? std::min (1.0, f0 + step) : std::max (0.0, f0 - step);
}

/** Zero a state that is below 1e-20 in magnitude. */
inline void tiny (double& v) noexcept
{
    if (std::abs (v) < 1e-20)
        v = 0.0;
}

// The order is that of the array v in run: entry i names repNew[i]. A key moved here without its
// value would label another reading.
const char* const KEYS[REPORT_KEYS] = { "act",  "chPh", "chSw", "flPh", "flL",  "flR",  "phPh", "phL",
                                        "phR",  "trPh", "trL",  "trR",  "trU",  "vbPh", "vbCt", "vbMs",
                                        "roHA", "roDA", "roHS", "roDS", "ocHz", "ocCl", "ocLv" };
} // namespace

double rd (const float* line, int mask, int w, double dly) noexcept
{
    const int i = (int) dly;
    const double f = dly - i;
    const double y0 = line[(w - i) & mask];
    if (f == 0.0)
        return y0;
    const double y1 = line[(w - i - 1) & mask];
    // Below a delay of one sample the newer neighbour would be slot w + 1, which holds the oldest
    // sample of the ring, so the read falls back to a straight line between two samples.
    if (i == 0)
        return y0 + f * (y1 - y0);
    const double ym = line[(w - i + 1) & mask];
    const double y2 = line[(w - i - 2) & mask];
    const double c1 = 0.5 * (y1 - ym);
    const double c2 = ym - 2.5 * y0 + 2.0 * y1 - 0.5 * y2;
    const double c3 = 0.5 * (y2 - ym) + 1.5 * (y0 - y1);
    return ((c3 * f + c2) * f + c1) * f + y0;
}

Engine::Engine() : zv::fx::Processor (NUM_PARAMS, MIX, OUT, BYPASS) {}

double Engine::par (int i, double lo, double hi, double fallback) const noexcept
{
    // NaN is caught first because its comparisons are all false, so clamp would hand it on into
    // the filters.
    const double v = p[i];
    if (std::isnan (v))
        return fallback;
    return std::clamp (v, lo, hi);
}

void Engine::start()
{
    // Share of the remaining distance covered in one full chunk, for time constants of 20 ms and
    // 60 ms. run uses these as they are and works out new ones only for a shorter chunk.
    kFull = 1.0 - std::exp (-CTRL / (0.02 * fs));
    ksFull = 1.0 - std::exp (-CTRL / (0.06 * fs));
    kc = kFull;
    ks = ksFull;
    fstep = 0.0;

    fxPh = Phaser {};

    auto& c = fxCh;
    // The line is the smallest power of two, from 256 up, that holds 32 ms plus 16 samples: at
    // 48000 Hz that is 1552, giving 2048 slots and a mask of 2047.
    int size = 256;
    while (size < 0.032 * fs + 16)
        size *= 2;
    c = Chorus {};
    c.size = size;
    c.mask = size - 1;
    c.bl.assign ((size_t) size, 0.0f);
    c.br.assign ((size_t) size, 0.0f);

    fxTr = Tremolo {};
    fxTr.a = 1.0 - std::exp (-TWO_PI * 800.0 / fs);
}

// Zeroes the audio memories, phases and fades but keeps the chorus line's size and the
// rate-dependent constants, so nothing is allocated. With primed false, the states not zeroed here
// are set afresh from the settings on the next pass, and an effect still switched on fades in
// again from 0.
void Engine::clearAll() noexcept
{
    auto& h = fxPh;
    h.fade = 0.0;
    h.primed = false;
    std::fill (std::begin (h.zl), std::end (h.zl), 0.0);
    std::fill (std::begin (h.zr), std::end (h.zr), 0.0);
    h.lastL = h.lastR = 0.0;
    h.ph = 0.0;

    auto& c = fxCh;
    std::fill (c.bl.begin(), c.bl.end(), 0.0f);
    std::fill (c.br.begin(), c.br.end(), 0.0f);
    c.fade = 0.0;
    c.primed = false;
    c.ph = 0.0;
    c.zl = c.zr = 0.0;

    auto& t = fxTr;
    t.fade = 0.0;
    t.primed = false;
    t.ph = 0.0;
    t.us = 0.0;
    t.zl = t.zr = 0.0;
}

void Engine::run (double* left, double* right, int n)
{
    // The lower limits are float literals so that a setting stored as the float 0.02f equals its
    // limit exactly. The rates are read once per call and hold for all its chunks.
    rtPh = par (PH_RATE, 0.02f, 10.0, 0.5);
    rtCh = par (CH_RATE, 0.05f, 10.0, 0.5);
    rtTr = par (TR_RATE, 0.1f, 20.0, 5.0);

    for (int o = 0; o < n; o += CTRL)
    {
        const int m = std::min (CTRL, n - o);
        // A last chunk shorter than CTRL gets its own factors, so that glides keep their speed in
        // time whatever the block size.
        kc = m == CTRL ? kFull : 1.0 - std::exp (-m / (0.02 * fs));
        ks = m == CTRL ? ksFull : 1.0 - std::exp (-m / (0.06 * fs));
        // A whole fade takes 20 ms: at 48000 Hz a chunk of 16 samples moves it by 16 / 960, or
        // 1/60.
        fstep = m / (0.02 * fs);

        // An effect switched off goes on running until its fade reaches 0, so it leaves without a
        // step. The chorus and tremolo take what the effect before them has written back.
        if (on (PH_ON) || fxPh.fade != 0.0)
            phaser (left + o, right + o, m);
        if (on (CH_ON) || fxCh.fade != 0.0)
            chorus (left + o, right + o, m);
        else
            chorusWrite (left + o, right + o, m);
        if (on (TR_ON) || fxTr.fade != 0.0)
            tremolo (left + o, right + o, m);
    }

    // Safety check: flush tiny states, clear everything when a running sum runs away.
    double sum = 0.0;
    if (fxPh.fade > 0.0)
    {
        auto& h = fxPh;
        zv::fx::flush (h.zl);
        zv::fx::flush (h.zr);
        tiny (h.lastL);
        tiny (h.lastR);
        // Index of the last stage in use, kept inside the arrays: 4 stages give 3. A NaN in a
        // middle stage still reaches the sum, since each stage feeds the next and the last one
        // ends up in lastL or lastR.
        const int last = std::max (0, std::min (MAX_STAGES, h.stages) - 1);
        sum += h.lastL + h.lastR + h.zl[0] + h.zl[last] + h.zr[0] + h.zr[last] + h.aL + h.aR + h.ph;
    }
    if (fxCh.fade > 0.0)
    {
        auto& c = fxCh;
        tiny (c.zl);
        tiny (c.zr);
        sum += c.zl + c.zr + c.ph + c.swing;
        for (double v : c.d)
            sum += v;
    }
    if (fxTr.fade > 0.0)
    {
        auto& t = fxTr;
        tiny (t.zl);
        tiny (t.zr);
        sum += t.zl + t.zr + t.ph + t.us + t.llo + t.lhi + t.rlo + t.rhi;
    }
    // Written as a negated comparison so that NaN, for which the test is false, clears the states
    // just as an infinite or huge sum does.
    if (! (std::abs (sum) < 1e12))
        clearAll();

    // Snapshot for the report; dropped when the message thread holds the lock.
    if (repLock.tryEnter())
    {
        // One bit per effect whose fade is above 0: phaser and tremolo together give 2 + 32 = 34.
        int act = 0;
        if (fxPh.fade > 0.0) act |= 2;
        if (fxCh.fade > 0.0) act |= 8;
        if (fxTr.fade > 0.0) act |= 32;
        const double flMs = 100000.0 / fs;
        const double v[REPORT_KEYS] = { (double) act, fxCh.ph, fxCh.swing * 1000.0 / fs, 0.0, flMs, flMs,
                                        fxPh.ph, fxPh.fcL, fxPh.fcR, fxTr.ph, fxTr.llo, fxTr.rlo, fxTr.us,
                                        0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 };
        for (int i = 0; i < REPORT_KEYS; ++i)
            repNew[i] = (float) v[i];
        repFresh = true;
        repLock.exit();
    }
}

void Engine::extra (juce::DynamicObject& out)
{
    {
        // The lock covers only the copy, so run seldom finds it taken; the properties are set
        // after it is released. Without a fresh snapshot repOut still holds the last one, which is
        // reported again.
        const juce::SpinLock::ScopedLockType hold (repLock);
        if (repFresh)
        {
            std::copy (std::begin (repNew), std::end (repNew), std::begin (repOut));
            repFresh = false;
        }
    }
    out.setProperty (KEYS[0], (int) repOut[0]);
    for (int i = 1; i < REPORT_KEYS; ++i)
        out.setProperty (KEYS[i], (double) repOut[i]);
}

// Phaser: first-order all-pass chain with a shared swept corner, feedback around it.
void Engine::phaser (double* l, double* r, int m) noexcept
{
    auto& h = fxPh;
    // A fade of 0 means the phaser is just starting, so the memories of its last use are emptied
    // and the settings will be taken over at once instead of gliding from old values.
    if (h.fade == 0.0)
    {
        h.primed = false;
        std::fill (std::begin (h.zl), std::end (h.zl), 0.0);
        std::fill (std::begin (h.zr), std::end (h.zr), 0.0);
        h.lastL = h.lastR = 0.0;
    }
    const double f0 = h.fade;
    const double f1 = nextFade (f0, on (PH_ON), fstep);
    h.fade = f1;

    static constexpr int STAGES[4] = { 4, 6, 8, 12 };
    const double sv = p[PH_STAGES];
    // The inner clamp keeps the value within what an int can hold before the cast. A setting of 2
    // picks 8 stages, one of 9 is limited to index 3 and picks 12, and NaN picks 4.
    h.stages = STAGES[std::isnan (sv) ? 0 : std::clamp ((int) std::nearbyint (std::clamp (sv, -8.0, 8.0)), 0, 3)];

    const double rT = rtPh;
    const double fbT = par (PH_FEEDBACK, -95.0, 95.0, 30.0) / 100.0;
    const double mixT = par (PH_MIX, 0.0, 100.0, 50.0) / 100.0 * PI / 2.0;
    // Equal-power mix: at 50 % the angle is pi/4 and both gains are 0.7071, so the sum of their
    // squares stays 1 across the range.
    const double dryT = std::cos (mixT), wetT = std::sin (mixT);
    const double cenT = par (PH_CENTRE, 100.0, 4000.0, 700.0);
    const double depT = par (PH_DEPTH, 0.0, 100.0, 60.0);

    if (! h.primed)
    {
        h.fb = fbT;
        h.dry = dryT;
        h.wet = wetT;
        h.rate = rT;
        h.cen = cenT;
        h.dep = depT;
    }
    h.rate = glide (h.rate, rT, kc, 1e-6);
    // The centre glides by ratio over 60 ms: a fast sweep of the corner thumps.
    h.cen = h.cen * std::pow (cenT / h.cen, ks);
    // The glide by ratio only approaches its target, so it is ended once within 0.01 %, or 0.07 Hz
    // at 700 Hz. Both frequencies are at least 100 Hz, which keeps the divisions defined.
    if (std::abs (h.cen / cenT - 1.0) < 1e-4)
        h.cen = cenT;
    h.dep = glide (h.dep, depT, kc, 1e-4);

    // The phase moves on first, so the corners below belong to the end of the chunk and the
    // coefficients ramp towards them from the previous chunk's end.
    h.ph = frac (h.ph + h.rate * m / fs);

    // fc = cen 2^(2 dep/100 sin(2 pi ph)), right channel a quarter cycle later, within 20..18000 Hz.
    const double span = 2.0 * h.dep / 100.0;
    // With a depth of 60 the span is 1.2 octaves each way: around a 700 Hz centre the corner
    // sweeps from about 305 to 1608 Hz.
    h.fcL = std::clamp (h.cen * std::exp2 (span * std::sin (TWO_PI * h.ph)), 20.0, 18000.0);
    h.fcR = std::clamp (h.cen * std::exp2 (span * std::sin (TWO_PI * (h.ph + 0.25))), 20.0, 18000.0);

    // a = (t - 1) / (t + 1), t = tan(pi fc / fs), fc at most 0.45 fs.
    const double top = 0.45 * fs;
    // Limiting the corner to 0.45 fs keeps the angle below pi/2, where the tangent has no finite
    // value.
    const double tL = std::tan (PI * std::min (h.fcL, top) / fs);
    const double tR = std::tan (PI * std::min (h.fcR, top) / fs);
    const double aL1 = (tL - 1.0) / (tL + 1.0);
    const double aR1 = (tR - 1.0) / (tR + 1.0);
    // On the first chunk the coefficients start at their end values, so they do not sweep in from
    // whatever aL and aR held. primed is set only here because the settings above test it too.
    if (! h.primed)
    {
        h.aL = aL1;
        h.aR = aR1;
        h.primed = true;
    }

    const double fb1 = glide (h.fb, fbT, kc, 1e-5);
    // The input is turned down as feedback of either sign grows: 0.95 gives 1 - 0.45125 = 0.549,
    // and no feedback gives 1.
    const double kin0 = 1.0 - 0.5 * h.fb * h.fb, kin1 = 1.0 - 0.5 * fb1 * fb1;
    const double dry1 = glide (h.dry, dryT, kc, 1e-5);
    const double wet1 = glide (h.wet, wetT, kc, 1e-5);

    const double inv = 1.0 / m;
    const double s0 = smooth (f0), dS = (smooth (f1) - s0) * inv;
    const double dAL = (aL1 - h.aL) * inv, dAR = (aR1 - h.aR) * inv;
    const double dFb = (fb1 - h.fb) * inv, dKin = (kin1 - kin0) * inv;
    const double dDry = (dry1 - h.dry) * inv, dWet = (wet1 - h.wet) * inv;
    const int ns = h.stages;

    for (int i = 0; i < m; ++i)
    {
        // k runs from 1 to m, so the last sample stands exactly on the end values that are stored
        // after the loop, and the next chunk goes on without a step.
        const double k = i + 1;
        const double s = s0 + k * dS;
        const double aL = h.aL + k * dAL, aR = h.aR + k * dAR;
        const double fb = h.fb + k * dFb, kin = kin0 + k * dKin;
        const double dry = h.dry + k * dDry, wet = h.wet + k * dWet;
        const double xl = l[i], xr = r[i];
        // The feedback is the last stage's output from the sample before, and lim acts inside the
        // loop, on input and feedback together.
        const double vl = lim (kin * xl + fb * h.lastL);
        const double vr = lim (kin * xr + fb * h.lastR);
        double yl = vl, yr = vr;
        for (int st = 0; st < ns; ++st)
        {
            // y = a t + z; z = t - a y
            const double ol = aL * yl + h.zl[st];
            h.zl[st] = yl - aL * ol;
            yl = ol;
            const double orr = aR * yr + h.zr[st];
            h.zr[st] = yr - aR * orr;
            yr = orr;
        }
        h.lastL = yl;
        h.lastR = yr;
        // The dry share is vl, the input with feedback added, not the bare input. xl serves as the
        // other end of the switch fade: at s = 0 the output is xl itself.
        l[i] = xl + s * (dry * vl + wet * yl - xl);
        r[i] = xr + s * (dry * vr + wet * yr - xr);
    }

    h.aL = aL1;
    h.aR = aR1;
    h.fb = fb1;
    h.dry = dry1;
    h.wet = wet1;
}

// Keeps the delay line filled while the chorus is off, so that switching it on reads recent sound,
// not what was left from its last use. It moves w before storing, exactly as chorus does, so w
// marks the newest sample in both.
void Engine::chorusWrite (const double* l, const double* r, int m) noexcept
{
    auto& c = fxCh;
    for (int i = 0; i < m; ++i)
    {
        c.w = (c.w + 1) & c.mask;
        c.bl[(size_t) c.w] = (float) l[i];
        c.br[(size_t) c.w] = (float) r[i];
    }
}

// Chorus: taps swung around a centre delay by one LFO, one-pole tone, equal-power mix.
void Engine::chorus (double* l, double* r, int m) noexcept
{
    auto& c = fxCh;
    if (c.fade == 0.0)
    {
        c.zl = c.zr = 0.0;
        c.primed = false;
    }
    const double f0 = c.fade;
    const double f1 = nextFade (f0, on (CH_ON), fstep);
    c.fade = f1;

    // Layout as read below: entry 0 scales the depth in ms, then each of three voices has four
    // entries, namely left phase offset, right phase offset, centre delay in ms and gain. Taps 0
    // to 2 are the left channel's, 3 to 5 the right's.
    const double* row = CH_MODES[0];
    const double ms = fs / 1000.0;
    const double rT = rtCh;
    const double mixT = par (CH_MIX, 0.0, 100.0, 45.0) / 100.0 * PI / 2.0;
    const double dryT = std::cos (mixT), wetT = std::sin (mixT);
    const double aT = 1.0 - std::exp (-TWO_PI * par (CH_TONE, 1000.0, 16000.0, 9000.0) / fs);
    // Depth in ms before the rate is allowed for. At 2 Hz swingFor halves it: the speed at which a
    // delay changes follows swing times rate, so the product stays as it is at 1 Hz.
    const double depth = par (CH_DEPTH, 0.0, 100.0, 45.0) / 100.0 * row[0];
    // Above 1 Hz the swing shrinks with the rate, keeping the pitch wobble where the depth puts it.
    auto swingFor = [&] (double rate) { return depth / std::max (1.0, rate) * ms; };

    if (! c.primed)
    {
        c.rate = rT;
        c.swing = swingFor (rT);
        c.a = aT;
        c.dry = dryT;
        c.wet = wetT;
        for (int v = 0; v < 3; ++v)
        {
            c.off[v] = row[1 + 4 * v];
            c.off[v + 3] = row[2 + 4 * v];
            c.cen[v] = c.cen[v + 3] = row[3 + 4 * v] * ms;
            c.g[v] = row[4 + 4 * v];
        }
    }
    c.rate = glide (c.rate, rT, kc, 1e-6);
    c.swing = glide (c.swing, swingFor (c.rate), kc, 1e-5);
    for (int v = 0; v < 3; ++v)
    {
        c.off[v] = glide (c.off[v], row[1 + 4 * v], kc, 1e-5);
        c.off[v + 3] = glide (c.off[v + 3], row[2 + 4 * v], kc, 1e-5);
        c.cen[v] = glide (c.cen[v], row[3 + 4 * v] * ms, kc, 1e-4);
        c.cen[v + 3] = glide (c.cen[v + 3], row[3 + 4 * v] * ms, kc, 1e-4);
        c.g[v] = glide (c.g[v], row[4 + 4 * v], kc, 1e-4);
    }

    c.ph = frac (c.ph + c.rate * m / fs);

    // Tap delays at the chunk's end, kept within the line.
    const double most = c.size - 4;
    for (int t = 0; t < 6; ++t)
        c.dn[t] = std::clamp (c.cen[t] + c.swing * std::sin (TWO_PI * (c.ph + c.off[t])), 0.0, most);
    // The first chunk starts its taps where they end, so they do not rush in from old positions,
    // which would be heard as a pitch sweep.
    if (! c.primed)
    {
        std::copy (std::begin (c.dn), std::end (c.dn), std::begin (c.d));
        c.primed = true;
    }

    const double a1 = glide (c.a, aT, kc, 1e-6);
    const double dry1 = glide (c.dry, dryT, kc, 1e-5);
    const double wet1 = glide (c.wet, wetT, kc, 1e-5);

    const double inv = 1.0 / m;
    const double s0 = smooth (f0), dS = (smooth (f1) - s0) * inv;
    const double dA = (a1 - c.a) * inv, dDry = (dry1 - c.dry) * inv, dWet = (wet1 - c.wet) * inv;
    double step[6];
    for (int t = 0; t < 6; ++t)
        step[t] = (c.dn[t] - c.d[t]) * inv;
    const double g0 = c.g[0], g1 = c.g[1], g2 = c.g[2];
    const float* bl = c.bl.data();
    const float* br = c.br.data();
    double d[6];
    std::copy (std::begin (c.d), std::end (c.d), d);

    for (int i = 0; i < m; ++i)
    {
        const double k = i + 1;
        const double s = s0 + k * dS;
        const double xl = l[i], xr = r[i];
        // The input is stored before the taps are read, so a delay of 0 returns the present
        // sample.
        c.w = (c.w + 1) & c.mask;
        c.bl[(size_t) c.w] = (float) xl;
        c.br[(size_t) c.w] = (float) xr;
        d[0] += step[0];
        d[3] += step[3];
        const double a = c.a + k * dA, dry = c.dry + k * dDry, wet = c.wet + k * dWet;
        double wl = g0 * rd (bl, c.mask, c.w, d[0]);
        double wr = g0 * rd (br, c.mask, c.w, d[3]);
        // A voice with zero gain is skipped and its local delays stand still. That does no harm to
        // its position, since all six delays are set to their chunk-end values after the loop.
        if (g1 != 0.0)
        {
            d[1] += step[1];
            d[4] += step[4];
            wl += g1 * rd (bl, c.mask, c.w, d[1]);
            wr += g1 * rd (br, c.mask, c.w, d[4]);
        }
        if (g2 != 0.0)
        {
            d[2] += step[2];
            d[5] += step[5];
            wl += g2 * rd (bl, c.mask, c.w, d[2]);
            wr += g2 * rd (br, c.mask, c.w, d[5]);
        }
        // The one-pole tone filter acts on the wet sum alone; the dry signal keeps its full range.
        c.zl += a * (wl - c.zl);
        c.zr += a * (wr - c.zr);
        l[i] = xl + s * (dry * xl + wet * c.zl - xl);
        r[i] = xr + s * (dry * xr + wet * c.zr - xr);
    }

    // Copying the end values, instead of keeping the summed steps, stops rounding errors from
    // building up over chunks.
    std::copy (std::begin (c.dn), std::end (c.dn), std::begin (c.d));
    c.a = a1;
    c.dry = dry1;
    c.wet = wet1;
}

// Tremolo: one smoothed LFO wave moves the level of both channels together.
void Engine::tremolo (double* l, double* r, int m) noexcept
{
    auto& t = fxTr;
    // Unlike the phaser and chorus, a tremolo switched on again stays primed: its phase, level and
    // settings go on from where they stopped.
    if (t.fade == 0.0 || ! t.primed)
        t.zl = t.zr = 0.0;
    const bool wasPrimed = t.primed;
    const double f0 = t.fade;
    const double f1 = nextFade (f0, on (TR_ON), fstep);
    t.fade = f1;

    const double rT = rtTr;
    const double depT = par (TR_DEPTH, 0.0, 100.0, 60.0) / 100.0;
    const double shpT = par (TR_SHAPE, 0.0, 100.0, 0.0);
    if (! t.primed)
    {
        t.rate = rT;
        t.dep = depT;
        t.shp = shpT;
    }
    t.rate = glide (t.rate, rT, kc, 1e-6);
    t.dep = glide (t.dep, depT, kc, 1e-5);
    t.shp = glide (t.shp, shpT, kc, 1e-3);

    t.ph = frac (t.ph + t.rate * m / fs);

    // Sine, flattened towards a square by tanh(k w) / tanh(k), k = 20 (shape/100)^2.
    double w = std::sin (TWO_PI * t.ph);
    const double ksh = 20.0 * (t.shp / 100.0) * (t.shp / 100.0);
    // Near zero the quotient would tend to 0 / 0, so the plain sine is kept there. At shape 50,
    // ksh is 5 and a sine value of 0.5 becomes about 0.987.
    if (ksh >= 0.001)
        w = std::tanh (ksh * w) / std::tanh (ksh);
    // 1 ms lag applied once per chunk.
    const double u = wasPrimed ? t.us + (w - t.us) * (1.0 - std::exp (-m / (0.001 * fs))) : w;
    t.us = u;

    // The level swings between 1 (u = 1) and 1 - depth (u = -1).
    const double g = 1.0 - t.dep * (1.0 - u) / 2.0;
    // The first chunk holds the level steady at g instead of ramping from an unset one. For scale,
    // a depth of 0.6 gives 0.4 at u = -1 and 0.7 at u = 0.
    if (! t.primed)
    {
        t.llo = t.lhi = t.rlo = t.rhi = g;
        t.primed = true;
    }

    const double inv = 1.0 / m;
    const double s0 = smooth (f0), dS = (smooth (f1) - s0) * inv;
    // Both channels head for the same g, so their ramps stay together.
    const double dL = (g - t.llo) * inv, dR = (g - t.rlo) * inv;
    for (int i = 0; i < m; ++i)
    {
        const double k = i + 1;
        const double s = s0 + k * dS;
        const double gl = t.llo + k * dL, gr = t.rlo + k * dR;
        const double xl = l[i], xr = r[i];
        t.zl += t.a * (xl - t.zl);
        t.zr += t.a * (xr - t.zr);
        l[i] = xl + s * (gl * xl - xl);
        r[i] = xr + s * (gr * xr - xr);
    }
    t.llo = t.lhi = t.rlo = t.rhi = g;
}

} // namespace fxboard
