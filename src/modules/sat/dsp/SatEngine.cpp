/*
 * Saturates stereo audio with a tanh curve run at 4x, 8x or 16x the sample rate, then blocks DC,
 * tilts the tone and can match the level to the dry input. For each block run() glides the
 * settings and lets render() upsample each channel, pass the values through curve() and adaa(),
 * and downsample. Each channel has two voices, so a change of depth can crossfade, and pad delays
 * keep the two aligned. start() must come first, as it derives latency and coefficients from the
 * sample rate. extra() passes the meters on under a small lock.
 */
#include "SatEngine.h"

#include "SatLnCosh.h"
#include "ZvFastMath.h"

#include <cmath>

namespace sat
{
namespace
{
constexpr double PI = 3.14159265358979323846;
constexpr double LN2 = 0.69314718055994530942;

// ln cosh x: below |x| = 8 from the segment table (a few operations deep, so the ADAA step does not
// wait long on it); above, |x| - ln 2 + ln(1 + e) with e = e^(-2|x|) < 1.2e-7, ln(1 + e) = e - e^2 / 2 to
// within 5e-22.
inline double lnCosh (double x) noexcept
{
    const double a = std::abs (x);
    // Written as a negation so that NaN also lands here and never reaches the cast to int below.
    // Past this branch t is under 128, so j stays within 0 to 127.
    if (! (a < 8.0))
    {
        const double e = zv::fx::expFast (-2.0 * a);
        return (a - LN2) + e * (1.0 - 0.5 * e);
    }
    // For x = -1.03, t = 16.48, j = 16 and d = (16.48 - 16.5) / 16 = -0.00125.
    const double t = a * 16.0;
    const int j = (int) t;
    const double d = (t - (j + 0.5)) * (1.0 / 16.0); // from the segment's centre, exact
    const double* c = LNCOSH_TABLE[j];
    const double d2 = d * d, d4 = d2 * d2, d8 = d4 * d4;
    return (c[0] + c[1] * d) + d2 * (c[2] + c[3] * d) + d4 * ((c[4] + c[5] * d) + d2 * (c[6] + c[7] * d))
           + d8 * (c[8] + c[9] * d);
}

using zv::fx::flushed;

inline int wantedDepth (double drive) noexcept { return drive > STEPS[1] ? 2 : (drive > STEPS[0] ? 1 : 0); }
} // namespace

Engine::Engine() : Processor (NUM_PARAMS, MIX, OUT, BYPASS) {}

void Engine::start()
{
    less = fs < 70000.0 ? 0 : (fs < 140000.0 ? 1 : 2);
    // The deepest depth this rate can need, 2 - less, sets the delay, rounded up: 4.75 gives 5
    // (LAT 85), 3.5 gives 4 (84), 1 stays 1 (81). tune() below works out its pads from it.
    extraDelay = (int) std::ceil (OWN[2 - less]);
    LAT = 80 + extraDelay;
    k = 1.0;
    b = tone = 0.0;
    cur = fadeWait = 0;
    fading = primed = false;
    pos = 0.0;
    ag = 1.0;
    msIn = msWet = heat = 0.0;
    spos = 0;
    std::fill (std::begin (scopeIn), std::end (scopeIn), 0.0f);
    std::fill (std::begin (scopeOut), std::end (scopeOut), 0.0f);
    dcR = std::exp (-2.0 * PI * 5.0 / fs);
    for (auto& c : ch)
        for (auto& v : c.v)
            tune (v, 0, 0, 0.0);
}

// Empties the signal paths but keeps cur and the coefficients. With primed false, the next run()
// takes drive and tone at once instead of gliding from the old values.
void Engine::reset()
{
    for (auto& c : ch)
    {
        for (auto& v : c.v)
            clear (v, b);
        c.tilt = c.dcx = c.dcy = 0.0;
    }
    msIn = msWet = 0.0;
    ag = 1.0;
    fading = primed = false;
}

void Engine::clear (Voice& v, double at)
{
    v.s1.clear();
    v.s2.clear();
    v.s3.clear();
    v.s4.clear();
    std::fill (std::begin (v.dl), std::end (v.dl), 0.0);
    v.di = 0;
    v.pre = v.sat = v.de = 0.0;
    std::fill (std::begin (v.z), std::end (v.z), 0.0);
    v.zi = 0;
    // x1 and F1 must change as a pair: adaa() divides their differences, so a stale F1 would put a
    // false jump into the next sample.
    v.x1 = at;
    v.F1 = lnCosh (at);
    v.hasF1 = true;
}

void Engine::tune (Voice& v, int model, int depth, double at)
{
    v.m = model;
    v.depth = juce::jlimit (0, 2, depth);
    // Tops the voice's own delay up to extraDelay so that depths line up in a crossfade. With
    // extraDelay 5 the pads are (5 - 1) * 4 = 16, (5 - 3.5) * 4 = 6 and (5 - 4.75) * 4 = 1.
    v.pad = (int) std::nearbyint ((extraDelay - OWN[v.depth]) * 4.0);
    // Emphasis shelf around 3 kHz at the curve's rate: (e0 + e1 z^-1) / (1 + ea z^-1), 1 at DC, 2 at the top.
    const double K = std::tan (PI * 3000.0 / (fs * 4.0 * (1 << v.depth)));
    v.e0 = (2.0 + K) / (1.0 + K);
    v.e1 = (K - 2.0) / (1.0 + K);
    v.ea = (K - 1.0) / (1.0 + K);
    v.ie0 = 1.0 / v.e0;
    clear (v, at);
}

// Returns the mean of tanh over the step from the last input to this one, as the difference of ln
// cosh over the step, which softens aliasing. From 0 to 1 that is 0.434, where tanh (1) is 0.762.
double Engine::adaa (Voice& v, double x)
{
    if (! v.hasF1)
    {
        v.F1 = lnCosh (v.x1);
        v.hasF1 = true;
    }
    const double d = x - v.x1;
    // For smaller steps the two ln cosh values almost cancel, leaving rounding error or 0 / 0, so
    // tanh at the midpoint is used instead.
    const bool apart = std::abs (d) > 1e-5;
    const double perStep = 1.0 / (apart ? d : 1.0); // worked out beside ln cosh, not after it
    const double Fx = lnCosh (x);
    const double value = apart ? (Fx - v.F1) * perStep : std::tanh ((v.x1 + x) * 0.5);
    v.x1 = x;
    v.F1 = Fx;

    // z holds the values twice over (slots zi and zi + 8): the last eight are z[zi + 1 .. zi + 8], oldest first
    v.z[v.zi] = v.z[v.zi + 8] = value;
    const double* w = v.z + v.zi + 1;
    // 8-tap correction of the ADAA's half-sample smoothing, unit gain at DC
    const double out = 1.0000022593760896
                     * (0.7368669226425726 * (w[4] + w[3]) - 0.30801216332569653 * (w[5] + w[2])
                        + 0.08130957840902053 * (w[6] + w[1]) - 0.010165467411389073 * (w[7] + w[0]));
    v.zi = (v.zi + 1) & 7;
    return out;
}

double Engine::curve (Voice& v, double x, double kk)
{
    const double q = v.e0 * x + v.pre;   // pre-emphasis
    v.pre = v.e1 * x - v.ea * q;
    const double a = adaa (v, kk * q + b);
    // For small q, tanh (b + kk q) - tanh (b) is about kk * sb * q, and unit is 1 / (kk * sb), so
    // quiet signals keep their level at any drive.
    const double s = (a - rb) * v.unit;   // unity gain for small signals
    const double y = (s + v.ea * v.sat - v.e1 * v.de) * v.ie0; // de-emphasis, the exact inverse
    v.sat = s;
    v.de = y;
    return y;
}

double Engine::step (Voice& v, double x)
{
    double y = 0.0;
    render (v, &x, &y, 1, &k);
    return y;
}

void Engine::render (Voice& v, const double* in, double* out, int n, const double* ks)
{
    v.s1.up (in, r2, n);
    v.s2.up (r2, r4, 2 * n);
    for (int i = 0; i < 4 * n; ++i) // pad delay at the 4x rate
    {
        v.dl[v.di] = r4[i];
        // The write comes first, so a pad of 0 returns the sample just stored. The mask wraps
        // negative indices: di = 2 with pad = 16 reads slot -14 & 31 = 18.
        r4[i] = v.dl[(v.di - v.pad) & 31];
        v.di = (v.di + 1) & 31;
    }
    double* r = r4; // the curve's stretch, 4 << depth samples per base-rate sample
    if (v.depth >= 1)
        v.s3.up (r4, r = r8, 4 * n);
    if (v.depth == 2)
        v.s4.up (r8, r = r16, 8 * n);

    const int per = 4 << v.depth;
    for (int i = 0; i < n; ++i)
    {
        const double kk = ks[i];
        v.unit = 1.0 / (kk * sb);
        double* s = r + i * per;
        for (int j = 0; j < per; ++j)
            s[j] = curve (v, s[j], kk);
    }

    if (v.depth == 2)
        v.s4.down (r16, r8, 8 * n);
    if (v.depth >= 1)
        v.s3.down (r8, r4, 4 * n);
    v.s2.down (r4, r2, 2 * n);
    v.s1.down (r2, out, n);
}

void Engine::run (double* left, double* right, int n)
{
    // The share of the remaining distance covered in this block, so glide time does not depend on
    // block length: 480 samples at 48 kHz give 1 - e^-0.5 = 0.39. n must be at least 1.
    const double a20 = 1.0 - std::exp (-n / (GLIDE_SECONDS * fs));
    const double drive = p[DRIVE], toneTarget = p[TONE];
    const int model = juce::jlimit (0, 4, (int) std::nearbyint (p[MODEL]));
    // At 96 kHz (less = 1) a drive of 25 dB asks for 2 doublings and gets 1; 18 dB gets none.
    const int need = std::max (0, wantedDepth (drive) - less);
    const double kTarget = std::pow (10.0, drive / 20.0);
    const double bTarget = p[BIAS] / 100.0 * 0.8;

    if (! primed)
    {
        primed = true;
        fading = false;
        k = kTarget;
        b = 0.0;
        tone = toneTarget;
        for (auto& c : ch)
            tune (c.v[cur], model, need, b);
    }

    if (! fading && (ch[0].v[cur].m != model || ch[0].v[cur].depth != need))
    {
        fading = true;
        // The new voice starts empty, so it runs unheard at weight 0 until its filters and delays
        // have filled. Settings changed meanwhile are picked up once this fade has ended.
        fadeWait = LAT + 16;
        pos = 0.0;
        for (auto& c : ch)
            tune (c.v[1 - cur], model, need, b);
    }

    double w0 = 0.0, w1 = 0.0;
    if (fading)
    {
        if (fadeWait >= 1)
            fadeWait -= n;
        else
        {
            w0 = pos;
            w1 = pos = std::min (1.0, pos + n / (FADE_SECONDS * fs));
        }
    }

    const double k0 = k;
    k = k0 + a20 * (kTarget - k0);
    const double dk = (k - k0) / n;

    const double t0 = tone;
    tone = t0 + a20 * (toneTarget - t0);
    if (std::abs (tone - toneTarget) < 1e-4)
        tone = toneTarget;
    const double t1 = tone;
    b = b + a20 * (bTarget - b);
    if (std::abs (b - bTarget) < 1e-7)
        b = bTarget;

    // tilt: one-pole split at 1 kHz, +-6 dB at +-100 %
    const double tiltA = 1.0 - std::exp (-2.0 * PI * 1000.0 / fs);
    const double gl0 = std::pow (10.0, -0.06 * t0 / 20.0), gh0 = std::pow (10.0, 0.06 * t0 / 20.0);
    const double gl1 = std::pow (10.0, -0.06 * t1 / 20.0), gh1 = std::pow (10.0, 0.06 * t1 / 20.0);

    // curve() and render() read rb and sb, so both must follow the new b before any rendering. The
    // slope is a central difference.
    rb = std::tanh (b);
    sb = (std::tanh (b + 1e-4) - std::tanh (b - 1e-4)) / 2e-4;

    double wetSq = 0.0;
    double* io[2] = { left, right };
    for (int c = 0; c < 2; ++c)
    {
        auto& chan = ch[c];
        double* x = io[c];
        double kk = k0;
        for (int s = 0; s < n; s += CHUNK)
        {
            const int m = std::min (CHUNK, n - s);
            double ks[CHUNK], ya[CHUNK], yb[CHUNK];
            for (int i = 0; i < m; ++i)
                ks[i] = kk += dk;
            // Both voices must read x before the loop below overwrites it with the result.
            render (chan.v[cur], x + s, ya, m, ks);
            if (fading)
                render (chan.v[1 - cur], x + s, yb, m, ks);
            for (int i = 0; i < m; ++i)
            {
                const double t = (s + i + 1) / (double) n;
                double y = ya[i];
                if (fading)
                    y += (w0 + (w1 - w0) * t) * (yb[i] - y);
                const double d = y - chan.dcx + dcR * chan.dcy; // DC blocker at 5 Hz
                chan.dcx = y;
                chan.dcy = d;
                chan.tilt += tiltA * (d - chan.tilt);
                y = chan.tilt * (gl0 + (gl1 - gl0) * t) + (d - chan.tilt) * (gh0 + (gh1 - gh0) * t);
                x[s + i] = y;
                wetSq += y * y;
            }
        }
        k = kk;
        chan.tilt = flushed (chan.tilt);
        chan.dcx = flushed (chan.dcx);
        chan.dcy = flushed (chan.dcy);
        for (auto& v : chan.v)
        {
            v.pre = flushed (v.pre);
            v.sat = flushed (v.sat);
            v.de = flushed (v.de);
        }
    }

    if (fading && w1 >= 1.0)
    {
        cur = 1 - cur;
        fading = false;
    }

    double drySq = 0.0;
    for (int i = 0; i < n; ++i)
        drySq += dryL[i] * dryL[i] + dryR[i] * dryR[i];

    const double a = 1.0 - std::exp (-n / (0.4 * fs));
    msIn += a * (drySq / (2.0 * n) - msIn);
    msWet += a * (wetSq / (2.0 * n) - msWet);
    if (msIn < 1e-20)
        msIn = 0.0;
    if (msWet < 1e-20)
        msWet = 0.0;

    // Near silence the ratio means nothing, so the gain heads for 1. Otherwise mean squares of
    // 0.04 in and 0.01 out give a gain of 2 and a heat of 6 dB. msWet is taken before the gain, so
    // there is no feedback.
    const bool levels = msWet > 1e-9 && msIn > 1e-9;
    double want = 1.0;
    if (p[AUTO] > 0.5f && levels)
        want = juce::jlimit (0.05, 40.0, std::sqrt (msIn / msWet));
    const double ag0 = ag;
    ag = ag0 + (1.0 - std::exp (-n / (0.1 * fs))) * (want - ag0);
    for (int i = 0; i < n; ++i)
    {
        const double g = ag0 + (ag - ag0) * (i + 1) / n;
        left[i] *= g;
        right[i] *= g;
    }

    heat = levels ? std::max (0.0, 10.0 * std::log10 (msIn / msWet)) : 0.0;

    for (int j = 0; j < n; ++j)
    {
        scopeIn[spos] = (float) dryL[j];
        scopeOut[spos] = (float) left[j];
        spos = (spos + 1) % SCOPE;
    }

    int expected = 0;
    // A single attempt: if extra() holds the lock, this block's report is skipped rather than
    // making the audio wait.
    if (lock.compare_exchange_strong (expected, 1, std::memory_order_acquire))
    {
        snap.heat = (float) heat;
        snap.autoGain = (float) ag;
        snap.scopePos = (float) spos;
        std::copy (std::begin (scopeIn), std::end (scopeIn), snap.scopeIn);
        std::copy (std::begin (scopeOut), std::end (scopeOut), snap.scopeOut);
        snap.fresh = true;
        lock.store (0, std::memory_order_release);
    }
}

void Engine::extra (juce::DynamicObject& out)
{
    // A failed exchange writes the value it found into expected, so it must be set back to 0
    // before each retry.
    for (int expected = 0; ! lock.compare_exchange_weak (expected, 1, std::memory_order_acquire); expected = 0)
    {
    }
    if (! snap.fresh)
    {
        lock.store (0, std::memory_order_release);
        return;
    }
    // Copied under the lock and published after its release, to keep the hold short. Clearing
    // fresh means each snapshot is reported once.
    Snapshot copy = snap;
    snap.fresh = false;
    lock.store (0, std::memory_order_release);

    out.setProperty ("heat", (double) copy.heat);
    out.setProperty ("autoGain", (double) copy.autoGain);
    out.setProperty ("scopePos", (int) copy.scopePos);
    out.setProperty ("scopeIn", zv::fx::asArray (copy.scopeIn, SCOPE));
    out.setProperty ("scopeOut", zv::fx::asArray (copy.scopeOut, SCOPE));
}

} // namespace sat
