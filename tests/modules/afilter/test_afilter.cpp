#include "AfilterEngine.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <vector>

namespace
{
using E = afilter::Engine;
constexpr double PI = 3.14159265358979323846;

/** The full parameter array the rack gives the engine: held values, knobs at their defaults. */
struct Settings
{
    float v[E::NUM_PARAMS] = { 900, 35, 0, 2, 0.25f, 0, 100, -3, 120, 30, 0, 5, 150, 0, 0, 1, 0, 4, 1, 0, 0 };
};

/** An engine with its settings, transport and a running song position. */
struct Rig
{
    E e;
    Settings s;
    zv::HostInfo host;
    double fs;

    explicit Rig (double rate = 48000.0) : fs (rate) { e.prepare (fs, 512, 2); }

    /** Processes one block of n samples made by gen(i) (stereo, same on both sides); returns the left output. */
    std::vector<float> block (int n, const std::function<double (int)>& gen = {})
    {
        juce::AudioBuffer<float> b (2, n);
        for (int i = 0; i < n; ++i)
        {
            const float x = gen ? (float) gen (i) : 0.0f;
            b.setSample (0, i, x);
            b.setSample (1, i, x);
        }
        e.process (b, s.v, host);
        if (host.playing && host.hasPosition)
            host.ppq += n / fs * host.bpm / 60.0;
        return std::vector<float> (b.getReadPointer (0), b.getReadPointer (0) + n);
    }

    /** The engine's own report keys (empty when no fresh snapshot waits). */
    juce::NamedValueSet keys()
    {
        juce::DynamicObject o;
        e.extra (o);
        return o.getProperties();
    }
};

double key (const juce::NamedValueSet& k, const char* name)
{
    EXPECT_TRUE (k.contains (name)) << name;
    return (double) k[name];
}

/** Closed form of the 24 dB/octave pair with the input mean: bilinear two-pole low-pass, squared. */
double expectedDb (double fs, double cutoff, double res, double f)
{
    const double q = 0.7071067811865476 * std::pow (56.5685424949238, res / 100.0);
    const double k = 1.0 / std::sqrt (q);
    const double w = std::tan (PI * f / fs) / std::tan (PI * cutoff / fs);
    const double h = 1.0 / std::norm (std::complex<double> (1.0 - w * w, k * w)) * std::cos (PI * f / (8.0 * fs));
    return 20.0 * std::log10 (h);
}

/** Steady-state gain in dB of the engine (OUTPUT 0, depth 0) for a sine at f. */
double measuredDb (double fs, double cutoff, double res, double f)
{
    Rig r (fs);
    r.s.v[E::FREQ] = (float) cutoff;
    r.s.v[E::RES] = (float) res;
    r.s.v[E::DEPTH] = 0.0f;
    r.s.v[E::OUT] = 0.0f;
    const int total = (int) fs, from = total / 2;
    std::vector<double> y;
    for (int at = 0; at < total; at += 128)
    {
        auto out = r.block (128, [&] (int i) { return 0.25 * std::sin (2.0 * PI * f * (at + i) / fs); });
        y.insert (y.end(), out.begin(), out.end());
    }
    // Least-squares amplitude at f over the second half (the delay only turns the phase).
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (int i = from; i < total; ++i)
    {
        const double sn = std::sin (2.0 * PI * f * i / fs), cs = std::cos (2.0 * PI * f * i / fs);
        ss += sn * sn; cc += cs * cs; sc += sn * cs; ys += y[(size_t) i] * sn; yc += y[(size_t) i] * cs;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    return 20.0 * std::log10 (std::hypot (a, b) / 0.25);
}
} // namespace

TEST (AutoFilter, LatencyIs83AtEverySetting)
{
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        Rig r (fs);
        for (float res : { 0.0f, 100.0f })
            for (float div : { 0.0f, 7.0f })
            {
                r.s.v[E::RES] = res;
                r.s.v[E::DIV] = div;
                EXPECT_EQ (r.e.latencyHint (r.s.v), 83);
            }
        r.block (128);
        EXPECT_EQ (r.e.latencySamples(), 83);
        r.s.v[E::FREQ] = 5000;
        r.block (128);
        EXPECT_EQ (r.e.latencySamples(), 83);
    }
}

TEST (AutoFilter, FreeRunningRateFromNoteAndTempo)
{
    struct Row { float div; bool hasBpm; double bpm; double rate; };
    const Row rows[] = { { 4, false, 120, 2.0 }, { 0, false, 120, 0.125 }, { 7, false, 120, 8.0 },
                         { 6, true, 90, 4.5 }, { 3.6f, true, 150, 2.5 } };
    for (auto& row : rows)
    {
        Rig r;
        r.s.v[E::DIV] = row.div;
        r.host.hasBpm = row.hasBpm;
        r.host.bpm = row.bpm;
        r.block (128);
        EXPECT_NEAR (key (r.keys(), "rate"), row.rate, 1e-6) << row.div;
    }

    // Two cycles per second at "1/4" without a host tempo: 375 blocks of 128 samples are one second.
    Rig r;
    for (int b = 0; b < 375; ++b)
        r.block (128);
    auto k = r.keys();
    EXPECT_EQ ((int) k["lfoN"], 2);
    const double ph = key (k, "lfoPh");
    EXPECT_LT (std::min (ph, 1.0 - ph), 1e-6);
}

TEST (AutoFilter, LockedPhaseFollowsSongPositionAndLoopsTheShortWay)
{
    const double fs = 48000, bpm = 132;
    Rig r (fs);
    r.s.v[E::DIV] = 3;   // "1/2": two quarter notes a cycle
    r.host.hasBpm = true;
    r.host.bpm = bpm;
    r.host.playing = true;
    r.host.hasPosition = true;
    r.host.ppq = 37.3;
    auto songAtEnd = [&] { return (r.host.ppq - 41.0 * bpm / (60.0 * fs)) / 2.0; };  // host.ppq is past the block
    for (int b = 0; b < 40; ++b)
    {
        r.block (128);
        auto k = r.keys();
        const double c = songAtEnd();
        EXPECT_NEAR (key (k, "lfoPh"), c - std::floor (c), 2e-6) << b;
        EXPECT_EQ ((int) k["lfoN"], (int) std::floor (c)) << b;
        EXPECT_NEAR (key (k, "rate"), bpm / 60.0 / 2.0, 1e-6);
    }

    // A loop back by 2.6 quarter notes: 1.3 cycles, so the phase goes back 0.3 the short way over ~15 ms.
    r.host.ppq -= 2.6;
    r.block (128);
    double c = songAtEnd();
    double err = key (r.keys(), "lfoPh") - (c - std::floor (c));
    err -= std::round (err);
    EXPECT_GT (err, 0.2);   // still ahead of the song: it moves back, not forward by 0.7
    EXPECT_LT (err, 0.3);
    for (int b = 0; b < 60; ++b)
        r.block (128);
    auto k = r.keys();
    c = songAtEnd();
    EXPECT_NEAR (key (k, "lfoPh"), c - std::floor (c), 1e-5);
    EXPECT_EQ ((int) k["lfoN"], (int) std::floor (c));
}

TEST (AutoFilter, StartingPlaybackJumpsThePhaseButNotTheValue)
{
    const double fs = 48000;
    Rig r (fs);
    for (int b = 0; b < 100; ++b)
        r.block (128);   // free-running 0.267 s: phase 0.533
    double lastL = key (r.keys(), "lfoL");
    r.host.playing = true;
    r.host.hasPosition = true;
    r.host.ppq = 16.1;   // song phase about 0.09
    double maxStep = 0, firstPh = -1;
    std::vector<double> cut;
    juce::NamedValueSet k;
    for (int i = 0; i < 4000; ++i)
    {
        r.block (1);
        k = r.keys();
        if (i == 0)
            firstPh = key (k, "lfoPh");
        maxStep = std::max (maxStep, std::abs (key (k, "lfoL") - lastL));
        lastL = key (k, "lfoL");
        cut.push_back (key (k, "cutL"));
    }
    const double c = (16.1 - 41.0 * 120 / (60.0 * fs)) / 1.0 + 1 / fs * 2.0;
    EXPECT_NEAR (firstPh, c - std::floor (c), 1e-5);   // the phase jumps at once
    EXPECT_LT (maxStep, 0.01);                          // the value does not (offset fades over 5 ms)
    for (size_t i = 1; i < cut.size(); ++i)
        EXPECT_LT (std::abs (std::log (cut[i] / cut[i - 1])), 0.01) << i;
    // After the fade the value is the song's sine again.
    EXPECT_NEAR (key (k, "lfoL"), std::sin (2 * PI * (key (k, "lfoPh") - 2.0 / fs)), 1e-4);
}

TEST (AutoFilter, RightLfoLeadsBy30Degrees)
{
    Rig r;
    r.block (1);   // the first sample has left phase 0
    auto k = r.keys();
    EXPECT_NEAR (key (k, "lfoL"), 0.0, 1e-7);
    EXPECT_NEAR (key (k, "lfoR"), 0.5, 1e-6);
    for (int b = 0; b < 50; ++b)
    {
        r.block (97);
        k = r.keys();
        const double ph = key (k, "lfoPh") - 2.0 / 48000.0;   // the last sample's phase
        EXPECT_NEAR (key (k, "lfoL"), std::sin (2 * PI * ph), 2e-5);
        EXPECT_NEAR (key (k, "lfoR"), std::sin (2 * PI * (ph + 30.0 / 360.0)), 2e-5);
    }
}

TEST (AutoFilter, CutoffSweepRangeAndLimits)
{
    struct Row { double fs; float freq, depth; double lo, hi; };
    const Row rows[] = {
        { 48000, 900, 2, 225, 3600 },       { 48000, 20, 5, 16, 640 },
        { 44100, 20000, 5, 625, 0.475 * 44100 }, { 48000, 20000, 5, 625, 21000 },
        { 96000, 20000, 5, 625, 21000 },    { 48000, 900, 0, 900, 900 },
    };
    for (auto& row : rows)
    {
        Rig r (row.fs);
        r.s.v[E::FREQ] = row.freq;
        r.s.v[E::DEPTH] = row.depth;
        double lo = 1e9, hi = 0, loR = 1e9, hiR = 0, lfoLo = 1, lfoHi = -1;
        int atFloor = 0, blocks = (int) (row.fs / 16);
        for (int b = 0; b < blocks; ++b)
        {
            r.block (16);
            auto k = r.keys();
            lo = std::min (lo, key (k, "cutL"));
            hi = std::max (hi, key (k, "cutL"));
            loR = std::min (loR, key (k, "cutR"));
            hiR = std::max (hiR, key (k, "cutR"));
            lfoLo = std::min (lfoLo, key (k, "lfoL"));
            lfoHi = std::max (lfoHi, key (k, "lfoL"));
            atFloor += key (k, "cutL") < 16.001;
        }
        EXPECT_NEAR (lo, row.lo, row.lo * 1e-3) << row.fs << " " << row.freq;
        EXPECT_NEAR (hi, row.hi, row.hi * 1e-3) << row.fs << " " << row.freq;
        EXPECT_LE (hi, row.hi * (1 + 1e-6));
        EXPECT_NEAR (loR, row.lo, row.lo * 1e-3);
        EXPECT_NEAR (hiR, row.hi, row.hi * 1e-3);
        EXPECT_LT (lfoLo, -0.999);   // the LFO keys move even at depth 0
        EXPECT_GT (lfoHi, 0.999);
        if (row.freq == 20 && row.depth == 5)
        {
            EXPECT_GT (atFloor, blocks / 4);   // held at 16 Hz over the lower part of the cycle
        }
    }
}

TEST (AutoFilter, EnvelopeFollowsInputLevel)
{
    Rig r;
    for (int b = 0; b < 200; ++b)
        r.block (128, [&] (int i) { return 0.5 * std::sin (2 * PI * 1000 * (b * 128 + i) / 48000.0); });
    auto k = r.keys();
    EXPECT_GT (key (k, "env"), 0.47);
    EXPECT_LE (key (k, "env"), 0.5);
    EXPECT_NEAR (key (k, "cutL"), 900 * std::exp2 (2 * key (k, "lfoL")), 0.5);   // ENV AMOUNT 0: no sweep
    for (int b = 0; b < 100; ++b)
        r.block (128, [] (int) { return 3.0; });
    EXPECT_EQ (key (r.keys(), "env"), 1.0);
    for (int b = 0; b < 750; ++b)
        r.block (128);
    EXPECT_LT (key (r.keys(), "env"), 1e-3);
    EXPECT_EQ ((int) r.keys().size(), 0);   // taken already
}

TEST (AutoFilter, ReportOnlyWhenASnapshotIsFresh)
{
    Rig r;
    EXPECT_EQ (r.keys().size(), 0);
    r.block (64);
    auto k = r.keys();
    EXPECT_EQ (k.size(), 10);
    for (const char* name : { "cutL", "cutR", "env", "lfoPh", "lfoN", "lfoL", "lfoR", "keyed", "rate", "circ" })
        EXPECT_TRUE (k.contains (name)) << name;
    EXPECT_TRUE (k["lfoN"].isInt());
    EXPECT_EQ ((int) k["keyed"], 0);
    EXPECT_EQ ((int) k["circ"], 0);
    EXPECT_EQ (r.keys().size(), 0);

    // Through the frame's report: its keys, then ours only when fresh.
    juce::DynamicObject o;
    r.e.report (o);
    EXPECT_TRUE (o.hasProperty ("latency"));
    EXPECT_FALSE (o.hasProperty ("cutL"));
}

TEST (AutoFilter, ResponseMatchesTheClosedForm)
{
    struct Row { double fs, cutoff, res, f; };
    const Row rows[] = {
        { 48000, 900, 0, 900 },   { 48000, 900, 35, 900 },  { 48000, 900, 100, 900 },
        { 48000, 500, 35, 8000 }, { 48000, 2000, 50, 300 }, { 44100, 3000, 20, 5000 },
        { 96000, 1000, 35, 4000 }, { 48000, 16000, 0, 12000 },
    };
    for (auto& row : rows)
    {
        const double got = measuredDb (row.fs, row.cutoff, row.res, row.f);
        EXPECT_NEAR (got, expectedDb (row.fs, row.cutoff, row.res, row.f), 0.02)
            << row.fs << " " << row.cutoff << " " << row.res << " " << row.f;
    }
    // The figures at the cutoff (the input mean's cos term is below 0.001 dB there).
    EXPECT_NEAR (measuredDb (48000, 900, 0, 900), -3.01, 0.02);
    EXPECT_NEAR (measuredDb (48000, 900, 35, 900), 9.26, 0.02);
    EXPECT_NEAR (measuredDb (48000, 900, 100, 900), 32.04, 0.03);
    // 24 dB per octave far above the cutoff.
    const double drop = measuredDb (48000, 100, 35, 2000) - measuredDb (48000, 100, 35, 4000);
    EXPECT_GT (drop, 23.5);
    EXPECT_LT (drop, 25.0);
}

TEST (AutoFilter, DcPassesAtUnityAndOutputSitsThreeDbDown)
{
    for (float res : { 0.0f, 35.0f, 100.0f })
    {
        Rig r;
        r.s.v[E::RES] = res;
        std::vector<float> y;
        for (int b = 0; b < 200; ++b)
            y = r.block (128, [] (int) { return 0.5; });
        EXPECT_NEAR (y.back(), 0.5 * 0.7079457843841379, 1e-5) << res;
    }
}

TEST (AutoFilter, SilenceAfterResetIsExactlyZero)
{
    Rig r;
    for (int b = 0; b < 50; ++b)
        r.block (128, [] (int i) { return (i * 7919 % 101) / 50.0 - 1.0; });
    r.e.reset();
    double out[128], outR[128];
    for (int b = 0; b < 20; ++b)
    {
        std::fill (out, out + 128, 0.0);
        std::fill (outR, outR + 128, 0.0);
        r.e.run (out, outR, 128);
        for (int i = 0; i < 128; ++i)
        {
            ASSERT_EQ (out[i], 0.0);
            ASSERT_EQ (outR[i], 0.0);
        }
    }
    for (int s = 0; s < 2; ++s)
        EXPECT_EQ (r.e.kk[s], 0);   // every base sample still uses the copies 0..7 in order
}

TEST (AutoFilter, BadInputAndTransportStayFinite)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    Rig r;
    for (auto& v : r.s.v)
        v = (float) nan;
    r.host.hasBpm = true;
    r.host.bpm = 1e12;
    r.host.playing = true;
    r.host.hasPosition = true;
    r.host.ppq = 1e300;
    for (int b = 0; b < 20; ++b)
    {
        auto y = r.block (128, [&] (int i) { return i % 3 == 0 ? nan : (i % 3 == 1 ? inf : 1e30); });
        for (float v : y)
            ASSERT_TRUE (std::isfinite (v));
        auto k = r.keys();
        EXPECT_GE (key (k, "lfoPh"), 0.0);
        EXPECT_LT (key (k, "lfoPh"), 1.0);
        EXPECT_GE ((int) k["lfoN"], 0);
        EXPECT_LE ((int) k["lfoN"], 1048575);
        EXPECT_TRUE (std::isfinite (key (k, "cutL")));
    }
    // A song position before zero counts cycles in 20 bits: -1 reads 1048575.
    Rig neg;
    neg.host.playing = true;
    neg.host.hasPosition = true;
    neg.host.ppq = -0.5;
    neg.block (64);
    EXPECT_EQ ((int) neg.keys()["lfoN"], 1048575);
    // Extreme knob values are held to their ranges.
    Rig wild;
    wild.s.v[E::FREQ] = 1e9f;
    wild.s.v[E::RES] = -50;
    wild.s.v[E::DEPTH] = 100;
    for (int b = 0; b < 50; ++b)
        for (float v : wild.block (128, [] (int i) { return i % 2 ? 1.0 : -1.0; }))
            ASSERT_TRUE (std::isfinite (v));
}

TEST (AutoFilter, VectorFormsGiveTheSameOutput)
{
    // The filter core and the oversampling FIRs with their SSE2 forms and (where the CPU has it) their
    // AVX2 ones: the same output bit for bit, over a sweep through the LFO with the envelope moving.
    const bool hasAvx2 = zv::fx::firAvx2 (true);
    std::vector<float> outs[2];
    for (int pass = 0; pass < 2; ++pass)
    {
        zv::fx::firAvx2 (pass == 1);
        Rig r;
        r.s.v[E::RES] = 80;
        r.s.v[E::AMOUNT] = 3;
        for (int b = 0; b < 40; ++b)
        {
            const auto y = r.block (300, [b] (int i) { return std::sin (0.05 * (300 * b + i)) * (b % 3 == 0 ? 0.9 : 0.2); });
            outs[pass].insert (outs[pass].end(), y.begin(), y.end());
        }
    }
    zv::fx::firAvx2 (true);
    if (! hasAvx2)
        GTEST_SKIP() << "no AVX2 here";
    ASSERT_EQ (outs[0].size(), outs[1].size());
    for (size_t i = 0; i < outs[0].size(); ++i)
        ASSERT_EQ (outs[0][i], outs[1][i]) << i;
}
