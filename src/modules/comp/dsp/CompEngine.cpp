#include "CompEngine.h"

#include "ZvFastMath.h"
#include "ZvFir.h"

#include <algorithm>
#include <cmath>

namespace comp
{

// Only the row this system selects is kept: what the other choices would select is not part of
// this system, and a choice beyond the kept row reads it.
//                      name       rms    fback  minKnee att  minAtt rel  col amt  2stage prog
const Model MODELS[NUM_MODELS] = {
    { "Clean",   false, false, 0.0,  1.0, 0.01, 1.0, 0, 0.0, false, false },
};

namespace
{
constexpr double GLIDE_TIME = 0.02;   // mix, gain and bypass glide time constant, s
constexpr double LEVEL_FLOOR = 1e-6;  // added to |x| before the dB level (silence reads -120 dB)
constexpr int COLOUR_DELAY = 81;      // delay of a colour stage, samples

bool bad (double v) noexcept { return ! std::isfinite (v); }

using zv::fx::D2;
using zv::fx::L2;

/** D2 with both lanes v. */
inline D2 both2 (double v) noexcept { return D2 { v, v }; }

/** Engine::over on two lanes: all three pieces formed and one picked, so a level near the knee costs no
    mispredicted branch (for k = 0 the knee's own piece is never picked). */
inline D2 overOf (D2 d, double k) noexcept
{
    const D2 u = d + both2 (k * 0.5);
    const D2 inside = u * u / both2 (2.0 * k);
    const D2 twice = both2 (2.0) * d;
    const D2 o = twice >= both2 (k) ? d : inside;
    return both2 (-k) >= twice ? both2 (0.0) : o;
}

/** Magnitudes of both lanes. */
inline D2 abs2 (D2 v) noexcept { return (D2) ((L2) v & ~(L2) both2 (-0.0)); }

/** Engine::curveOver on two lanes, with its slope 1 - 1/ratio worked out beforehand. */
inline D2 reduceOf (D2 o, double slope, double range) noexcept
{
    const D2 floor = both2 (-range), g = -o * both2 (slope);
    return floor < g ? g : floor;   // std::max (-range, g)
}
} // namespace

//==============================================================================
int Engine::choice (float v, int hi) noexcept
{
    if (! std::isfinite (v))
        return 0;
    const double r = std::nearbyint (std::clamp ((double) v, -1.0, (double) hi + 1.0));
    return std::clamp ((int) r, 0, hi);
}

int Engine::lookahead (const float* params, const Model& row, double fs) noexcept
{
    if (row.feedback)
        return 0;
    // ms -> samples, nearest (ties to even); the setting's own range 0..20 ms bounds it
    double ms = params[LOOK];
    ms = std::isfinite (ms) ? std::clamp (ms, 0.0, 20.0) : 0.0;
    return (int) std::nearbyint (ms * 0.001 * fs);
}

double Engine::over (double d, double k) noexcept
{
    // 0 below the knee, d above it, (d + k/2)^2 / (2k) inside it
    return overOf (both2 (d), k)[0];
}

double Engine::curve (double d, double k, double ratio, double range) noexcept
{
    // gT = max(-range, -over(d, k) * (1 - 1/ratio)) dB
    return curveOver (over (d, k), ratio, range);
}

double Engine::curveOver (double o, double ratio, double range) noexcept
{
    return reduceOf (both2 (o), 1.0 - 1.0 / ratio, range)[0];
}

double Engine::makeup (double threshold, double ratio, double knee, double range, int model) noexcept
{
    const double k = std::max (MODELS[model].minKnee, knee);
    return -0.5 * curve (0.0 - threshold, k, ratio, range);
}

//==============================================================================
void Engine::prepare (double sampleRate, int, int)
{
    fs = sampleRate;
    mix = gain = 1.0;
    byp = 0.0;
    ready = false;
    path.left = path.right = Chan {};
    path.model = 0;
    path.look = 0;
    path.colour = false;
    meter = Meter {};
    latency.store (0, std::memory_order_relaxed);
    busySeconds = spanSeconds = 0.0;
}

void Engine::process (juce::AudioBuffer<float>& buffer, const float* params, const zv::HostInfo&)
{
    const int n = buffer.getNumSamples();
    const int c = buffer.getNumChannels();
    if (n <= 0 || c <= 0)
        return;

    const auto t0 = zv::fx::Clock::ticks();
    float* left = buffer.getWritePointer (0);
    float* right = c >= 2 ? buffer.getWritePointer (1) : nullptr;

    for (int off = 0; off < n; off += CHUNK)
        render (left + off, right != nullptr ? right + off : nullptr, std::min (CHUNK, n - off), params);

    busySeconds += zv::fx::Clock::seconds (t0, zv::fx::Clock::ticks());
    spanSeconds += n / fs;
    if (spanSeconds >= 1.0)
    {
        load.store ((float) (busySeconds / spanSeconds), std::memory_order_relaxed);
        busySeconds = spanSeconds = 0.0;
    }
    blocks.fetch_add (1, std::memory_order_relaxed);
}

int Engine::latencyHint (const float* params)
{
    const Model& row = MODELS[choice (params[MODEL], NUM_MODELS - 1)];
    const int lat = lookahead (params, row, fs) + (row.colour != 0 ? COLOUR_DELAY : 0);
    latency.store (lat, std::memory_order_relaxed);
    return lat;
}

//==============================================================================
Engine::Ctl Engine::slide (Path& p, const float* params, double) const
{
    Ctl ctl;
    ctl.model = p.model;
    ctl.row = &MODELS[p.model];
    const Model& row = *ctl.row;

    // one-pole coefficient for a time of T ms: 1 - exp(-1 / (T * 0.001 * fs))
    const double attackMs = std::max (row.minAttack, (double) params[ATT] * row.attack);
    const double aA = 1.0 - std::exp (-1.0 / (std::max (0.001, attackMs) * 0.001 * fs));
    const double releaseMs = (double) params[REL] * row.release;
    const double aR = 1.0 - std::exp (-1.0 / (std::max (0.001, releaseMs) * 0.001 * fs));

    // a NaN setting never compares equal, so it counts as a change
    const bool change = p.lastModel != p.model || ! (params[ATT] == p.lastAtt) || ! (params[REL] == p.lastRel)
                        || ! (params[AUTOREL] == p.lastAutoRel);

    ctl.aA = aA;
    ctl.aR = aR;
    if (change)
    {
        if (p.lastAttack >= 0.0)
        {
            ctl.aA = p.lastAttack;
            ctl.dA = aA - p.lastAttack;
        }
        if (p.lastRelease >= 0.0)
        {
            ctl.aR = p.lastRelease;
            ctl.dR = aR - p.lastRelease;
        }
    }
    p.lastAttack = aA;
    p.lastRelease = aR;
    p.lastModel = p.model;
    p.lastAtt = params[ATT];
    p.lastRel = params[REL];
    p.lastAutoRel = params[AUTOREL];
    return ctl;
}

namespace
{
/** The static curve of one chunk with its settings worked out once. */
struct Knee
{
    double threshold;  // threshold, dB
    double k;          // knee width in force, dB
    double slope;      // reduction per counted dB over the threshold: 1 - 1/ratio
    double range;      // deepest reduction, dB
    double rest;       // wanted gain of a level below the knee, dB
    double below;      // |x| + 1e-6 under this lies surely below the knee (0: always work it out)

    Knee (const Engine::Ctl& ctl, double thr, double ratio, double knee, double rng) noexcept
        : threshold (thr), k (std::max (ctl.row->minKnee, knee)), slope (1.0 - 1.0 / ratio), range (rng),
          rest (reduceOf (both2 (0.0), slope, rng)[0]), below (ctl.below)
    {
    }

    /** Wanted gains in dB of two levels whose natural logarithms are lnA. */
    D2 wanted (D2 lnA) const noexcept
    {
        return reduceOf (overOf (lnA * both2 (Engine::DB) - both2 (threshold), k), slope, range);
    }

    /** Wanted gains in dB of two levels a = |x| + 1e-6; a level surely below the knee needs no logarithm. */
    D2 at (D2 a) const noexcept
    {
        const bool low0 = a[0] < below, low1 = a[1] < below;
        const D2 w = wanted (D2 { low0 ? 0.0 : zv::fx::logFast (a[0]), low1 ? 0.0 : zv::fx::logFast (a[1]) });
        return D2 { low0 ? rest : w[0], low1 ? rest : w[1] };
    }
};

/** One ballistics step of both channels' smoothed gains g (dB, left and right lanes) towards their wanted
    gains gT: the attack coefficient cA where the wanted gain is deeper, the release one cR otherwise. */
inline D2 follow (D2 g, D2 gT, double cA, double cR) noexcept
{
    const D2 c = gT < g ? D2 { cA, cA } : D2 { cR, cR };
    return g + c * (gT - g);
}

/** The gains applied to both channels (dB) from their smoothed gains g: each moved towards the deeper one
    by link (0..1); both is set to the deeper one. */
inline D2 linked (D2 g, double link, double& both) noexcept
{
    both = std::min (g[0], g[1]);
    return g + D2 { link, link } * (D2 { both, both } - g);
}

/** Linear factors of both channels' applied gains in dB; linked channels share one exponential. */
inline D2 factors (D2 applied) noexcept
{
    const double eL = zv::fx::expFast (applied[0] / Engine::DB);
    return D2 { eL, applied[1] == applied[0] ? eL : zv::fx::expFast (applied[1] / Engine::DB) };
}
} // namespace

Engine::Out Engine::voice (Path& p, const Ctl& ctl, double xl, double xr, double threshold, double ratio,
                           double knee, double range, double link, double t) noexcept
{
    const Knee kn (ctl, threshold, ratio, knee, range);
    const double cA = ctl.aA + ctl.dA * t;   // attack coefficient at this sample
    const double cR = ctl.aR + ctl.dR * t;   // release coefficient at this sample
    const D2 want = kn.at (D2 { std::abs (xl) + LEVEL_FLOOR, std::abs (xr) + LEVEL_FLOOR });
    const D2 g = follow (D2 { p.left.g, p.right.g }, want, cA, cR);
    p.left.g = g[0];
    p.right.g = g[1];

    Out o;
    const D2 e = factors (linked (g, link, o.both));
    o.yl = xl * e[0];
    o.yr = xr * e[1];
    o.dl = xl;
    o.dr = xr;
    return o;
}

//==============================================================================
void Engine::render (float* left, float* right, int n, const float* params)
{
    // 1. settings
    const double threshold = params[THR];
    const double ratio = params[RATIO];
    const double knee = params[KNEE];
    const double range = params[RANGE];
    const double link = params[LINK] / 100.0;
    const double mixT = params[MIX] / 100.0;
    const double bypT = params[BYPASS] > 0.5f ? 1.0 : 0.0;

    // 2. the first chunk since prepare takes its settings at once
    if (! ready)
    {
        path.model = choice (params[MODEL], NUM_MODELS - 1);
        const Model& row = MODELS[path.model];
        path.look = lookahead (params, row, fs);
        path.colour = row.colour != 0;
    }
    const double m = params[AUTOGAIN] > 0.5f ? makeup (threshold, ratio, knee, range, path.model) : 0.0;
    const double makeupTotal = m + params[MAKEUP];
    const double gainT = std::pow (10.0, (params[OUT] + makeupTotal) / 20.0);
    if (! ready)
    {
        mix = mixT;
        gain = gainT;
        byp = bypT;
        latency.store (path.look + (path.colour ? COLOUR_DELAY : 0), std::memory_order_relaxed);
        ready = true;
    }

    // 3. control values
    Ctl ctl = slide (path, params, ratio);
    {
        // the knee's lower edge as a level, less a margin far beyond the logarithm's rounding
        const double k = std::max (ctl.row->minKnee, knee);
        const double edge = std::exp ((threshold - 0.5 * k) / DB) * (1.0 - 1e-9);
        ctl.below = edge > 0.0 && std::isfinite (edge) ? edge : 0.0;
    }

    // 4. glides, once per chunk: k = 1 - exp(-n / (0.02 fs))
    const double k = 1.0 - std::exp (-n / (GLIDE_TIME * fs));
    const double m0 = mix, g0 = gain, b0 = byp;
    const double m1 = zv::fx::glide (m0, mixT, k);
    const double g1 = zv::fx::glide (g0, gainT, k);
    const double b1 = zv::fx::glide (b0, bypT, k);
    mix = m1;
    gain = g1;
    byp = b1;

    // 5. samples, one stage at a time over the chunk; both channels side by side (left at 2i, right at 2i + 1)
    const Knee kn (ctl, threshold, ratio, knee, range);
    alignas (16) double x[2 * CHUNK];       // cleaned input
    alignas (16) double g[2 * CHUNK];       // wanted gains, then the applied ones, dB, then their linear factors
    alignas (16) double lv[2 * CHUNK + 2];  // levels that need their logarithm, then their wanted gains
    alignas (16) double ts[CHUNK];          // each sample's place in the chunk's slides, (i + 1) / n
    int where[2 * CHUNK];                   // the place in g of each of those levels

    // 5a. cleaned input; the levels at or above the knee's lower edge listed without a branch
    for (int i = 0; i < n; ++i)
    {
        x[2 * i] = zv::fx::clean (left[i]);
        x[2 * i + 1] = right != nullptr ? zv::fx::clean (right[i]) : x[2 * i];
        ts[i] = (i + 1) / (double) n;
    }
    int listed = 0;
    for (int j = 0; j < 2 * n; ++j)
    {
        const double a = std::abs (x[j]) + LEVEL_FLOOR;
        g[j] = kn.rest;
        lv[listed] = a;
        where[listed] = j;
        listed += a < kn.below ? 0 : 1;
    }

    // a chunk wholly below the knee while both gains rest at unity leaves them there (each step adds
    // c * (0 - 0)), so every factor is exactly 1
    double deepest = 0.0;
    const bool resting = listed == 0 && path.left.g == 0.0 && path.right.g == 0.0 && kn.rest == 0.0
                         && std::isfinite (link);
    if (resting)
    {
        std::fill (g, g + 2 * n, 1.0);
    }
    else
    {
        // 5b. the listed levels' wanted gains (two at a time: an odd count reads one spare level)
        for (int q = 0; q < listed; ++q)
            lv[q] = zv::fx::logFast (lv[q]);
        lv[listed] = 0.0;
        for (int q = 0; q < listed; q += 2)
            zv::fx::store2 (lv + q, kn.wanted (zv::fx::load2 (lv + q)));
        for (int q = 0; q < listed; ++q)
            g[where[q]] = lv[q];

        // 5c. ballistics and link
        D2 gs = { path.left.g, path.right.g };   // smoothed gains
        for (int i = 0; i < n; ++i)
        {
            const double cA = ctl.aA + ctl.dA * ts[i];   // attack coefficient at this sample
            const double cR = ctl.aR + ctl.dR * ts[i];   // release coefficient at this sample
            gs = follow (gs, zv::fx::load2 (g + 2 * i), cA, cR);
            double both;
            zv::fx::store2 (g + 2 * i, linked (gs, link, both));
            deepest = std::min (deepest, both);
        }
        path.left.g = gs[0];
        path.right.g = gs[1];

        // 5d. linear factors
        for (int i = 0; i < n; ++i)
            zv::fx::store2 (g + 2 * i, factors (zv::fx::load2 (g + 2 * i)));
    }

    // 5e. mix and output
    bool broken = false;
    D2 inPk = both2 (meter.inPk), outPk = both2 (meter.outPk);   // largest magnitudes so far
    for (int i = 0; i < n; ++i)
    {
        const double t = ts[i];
        const double mixt = m0 + (m1 - m0) * t;
        const double bypt = b0 + (b1 - b0) * t;
        const double gaint = g0 + (g1 - g0) * t;
        const double wet = mixt * (1.0 - bypt);
        const double G = gaint + bypt * (1.0 - gaint);

        const D2 xs = zv::fx::load2 (x + 2 * i);
        const D2 ys = xs * zv::fx::load2 (g + 2 * i);
        D2 out = xs + both2 (wet) * (ys * both2 (G) - xs);
        const L2 fine = abs2 (out) < both2 (zv::fx::OUTPUT_LIMIT);   // false also for NaN
        if (__builtin_expect ((fine[0] & fine[1]) == 0, 0))
        {
            out = both2 (0.0);
            broken = true;
        }
        left[i] = (float) out[0];
        if (right != nullptr)
            right[i] = (float) out[1];

        inPk = zv::fx::greater (abs2 (xs), inPk);
        outPk = zv::fx::greater (abs2 (out), outPk);
    }
    meter.inPk = std::max (inPk[0], inPk[1]);
    meter.outPk = std::max (outPk[0], outPk[1]);

    // 6. meter and state hygiene
    meter.gr = std::min (meter.gr, deepest);
    for (Chan* ch : { &path.left, &path.right })
        if (bad (ch->g) || std::abs (ch->g) < 1e-20)
            ch->g = 0.0;

    // 7. fault reset
    if (broken)
    {
        path.left = path.right = Chan {};
        if (bad (mix))
            mix = 1.0;
        if (bad (gain))
            gain = 1.0;
        if (bad (byp))
            byp = 0.0;
    }

    // 8. meter frame into the ring: slot values first, then the count (release)
    meter.count += n;
    if (meter.count >= FRAME)
    {
        const std::uint32_t w = ringWrite.load (std::memory_order_relaxed);
        Slot& s = ring[w & (RING - 1)];
        s.inPk.store ((float) meter.inPk, std::memory_order_relaxed);
        s.outPk.store ((float) meter.outPk, std::memory_order_relaxed);
        s.gr.store ((float) meter.gr, std::memory_order_relaxed);
        s.span.store ((float) meter.count, std::memory_order_relaxed);
        ringWrite.store (w + 1, std::memory_order_release);
        meter = Meter {};
    }
}

//==============================================================================
void Engine::report (juce::DynamicObject& out)
{
    out.setProperty ("live", blocks.exchange (0, std::memory_order_relaxed) > 0);
    out.setProperty ("sr", fs);

    // the counters wrap; their difference counts the unread frames (huge if the reader were ahead)
    const std::uint32_t w = ringWrite.load (std::memory_order_acquire);
    if (w - ringRead > (std::uint32_t) REPORT_MAX)
        ringRead = w - (std::uint32_t) REPORT_MAX;

    juce::Array<juce::var> frames;
    const int lat = latency.load (std::memory_order_relaxed);
    const double ld = load.load (std::memory_order_relaxed);
    for (; ringRead != w; ++ringRead)
    {
        const Slot& s = ring[ringRead & (RING - 1)];
        auto* f = new juce::DynamicObject();
        f->setProperty ("type", "meter");
        f->setProperty ("inPk", (double) s.inPk.load (std::memory_order_relaxed));
        f->setProperty ("outPk", (double) s.outPk.load (std::memory_order_relaxed));
        f->setProperty ("gr", (double) s.gr.load (std::memory_order_relaxed));
        f->setProperty ("span", (int) s.span.load (std::memory_order_relaxed));
        f->setProperty ("latency", lat);
        f->setProperty ("load", ld);
        f->setProperty ("overruns", 0);
        frames.add (juce::var (f));
    }
    if (! frames.isEmpty())
        out.setProperty ("post", frames);
}

} // namespace comp
