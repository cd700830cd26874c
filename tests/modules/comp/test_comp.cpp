// The compressor engine: static curve, make-up, ballistics, link, frame glides, chunking, meter ring.

#include "dsp/CompEngine.h"
#include "KstTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace
{
using comp::Engine;

constexpr double FS = 48000.0;

/** The full parameter array at its defaults (the values the module holds). */
struct Settings
{
    float v[comp::NUM_PARAMS] = { -18.0f, 3.0f, 10.0f, 120.0f, 8.0f, 0.0f, 60.0f, 0.0f,
                                  20.0f, 100.0f, 100.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f };
    float& operator[] (int i) { return v[i]; }
};

std::unique_ptr<Engine> make (double fs = FS)
{
    auto e = std::make_unique<Engine>();
    e->prepare (fs, 512, 2);
    return e;
}

/** Runs one block of n samples, each channel from fn(channel, index); returns the processed block. */
juce::AudioBuffer<float> run (Engine& e, const Settings& s, int n, const std::function<float (int, int)>& fn,
                              int channels = 2)
{
    juce::AudioBuffer<float> b (channels, n);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample (c, i, fn (c, i));
    e.process (b, s.v, zv::HostInfo {});
    return b;
}

/** Feeds total samples in blocks of blockSize; fn gets the channel and the absolute sample index.
    Returns the output of both channels interleaved per sample. */
std::vector<float> feed (Engine& e, const Settings& s, int total, int blockSize,
                         const std::function<float (int, long)>& fn)
{
    std::vector<float> out;
    long at = 0;
    while (at < total)
    {
        const int n = (int) std::min<long> (blockSize, total - at);
        auto b = run (e, s, n, [&] (int c, int i) { return fn (c, at + i); });
        for (int i = 0; i < n; ++i)
        {
            out.push_back (b.getSample (0, i));
            out.push_back (b.getSample (1, i));
        }
        at += n;
    }
    return out;
}

float square (long i, float a) { return (i / 50) % 2 == 0 ? a : -a; }

juce::var reportOf (Engine& e)
{
    auto* o = new juce::DynamicObject();
    juce::var v (o);
    e.report (*o);
    return v;
}

/** A float written so that it reads back exactly. */
std::string num (float v)
{
    char buf[32];
    std::snprintf (buf, sizeof buf, "%.9g", (double) v);
    return buf;
}

double dB (double v) { return 20.0 * std::log10 (v); }

double coefficient (double ms, double fs = FS) { return 1.0 - std::exp (-1.0 / (ms * 0.001 * fs)); }
} // namespace

//==============================================================================
TEST (CompCurve, StaticCurveTable)
{
    struct Row { double level, thr, ratio, want; };
    const Row rows[] = {
        { -22.0, -18.0, 3.0, 0.0 },       // knee's lower edge
        { -18.0, -18.0, 3.0, -2.0 / 3.0 },// at threshold: (1 - 1/ratio) dB
        { -14.0, -18.0, 3.0, -8.0 / 3.0 },// knee's upper edge
        { -16.0, -18.0, 3.0, -(36.0 / 16.0) * (2.0 / 3.0) }, // inside the knee: (d + 4)^2 / 16
        { 0.0, -18.0, 3.0, -12.0 },
        { -40.0, -18.0, 3.0, 0.0 },
        { 0.0, -18.0, 1.0, 0.0 },         // ratio 1: nothing
        { 20.0 * std::log10 (64.0), -60.0, 20.0, -60.0 },  // +36.1 dBFS asks 91.3 dB, gets the range
    };
    for (const auto& r : rows)
        EXPECT_NEAR (Engine::curve (r.level - r.thr, 8.0, r.ratio, 60.0), r.want, 1e-12) << r.level;

    // the pieces meet without a step
    for (double edge : { -4.0, 4.0 })
        EXPECT_NEAR (Engine::over (edge - 1e-9, 8.0), Engine::over (edge + 1e-9, 8.0), 1e-8);
    EXPECT_NEAR (-Engine::over (96.1236, 8.0) * 0.95, -91.31, 0.01);
}

TEST (CompCurve, SteadyLevelsSettleOnTheCurve)
{
    // DC input at a level: the metered gain settles on the static curve (the 1e-6 floor shifts it slightly)
    struct Row { double level, thr, ratio, want; };
    const Row rows[] = { { -22.0, -18.0, 3.0, 0.0 }, { -18.0, -18.0, 3.0, -0.667 }, { -14.0, -18.0, 3.0, -2.667 },
                         { 0.0, -18.0, 3.0, -12.0 }, { 40.0, -60.0, 20.0, -60.0 } };
    for (const auto& r : rows)
    {
        auto e = make();
        Settings s;
        s[comp::THR] = (float) r.thr;
        s[comp::RATIO] = (float) r.ratio;
        s[comp::ATT] = 1.0f;
        const float x = (float) std::pow (10.0, r.level / 20.0);  // 40 dB -> 100, clamped to 64
        feed (*e, s, 48000, 256, [&] (int, long) { return x; });
        reportOf (*e);
        feed (*e, s, 256, 256, [&] (int, long) { return x; });
        auto post = reportOf (*e)["post"];
        ASSERT_EQ (post.size(), 1);
        EXPECT_NEAR ((double) post[0]["gr"], r.want, 1e-3) << r.level;
        EXPECT_NEAR ((double) post[0]["inPk"], std::min (64.0, (double) x), 1e-6);
    }
}

TEST (CompCurve, MakeupTable)
{
    struct Row { double thr, ratio, want; };
    const Row rows[] = { { -18, 3, 6.0 }, { 0, 3, 1.0 / 3.0 }, { -60, 20, 28.5 }, { -18, 1, 0.0 }, { -60, 1, 0.0 } };
    for (const auto& r : rows)
        EXPECT_NEAR (Engine::makeup (r.thr, r.ratio, 8.0, 60.0, 0), r.want, 1e-12) << r.thr << " " << r.ratio;
    EXPECT_NEAR (Engine::makeup (0, 3, 8.0, 60.0, 0), 0.3333, 5e-5);
}

//==============================================================================
TEST (CompBallistics, CoefficientsAt48k)
{
    struct Row { float att, rel; double wantA, wantR; };
    const Row rows[] = { { 0.05f, 120.0f, 0.340759, 0.000173596 }, { 10.0f, 120.0f, 0.00208116, 0.000173596 } };
    for (const auto& r : rows)
    {
        Engine e;
        Engine::Path path;
        Settings s;
        s[comp::ATT] = r.att;
        s[comp::REL] = r.rel;
        const auto ctl = e.slide (path, s.v, 3.0);
        EXPECT_NEAR (ctl.aA, r.wantA, 5e-7);
        EXPECT_NEAR (ctl.aR, r.wantR, 5e-10);
        EXPECT_EQ (ctl.dA, 0.0);  // the first derivation uses the exact values
        EXPECT_EQ (ctl.dR, 0.0);
    }
    EXPECT_NEAR (coefficient (0.05), 1.0 - std::exp (-1.0 / 2.4), 1e-15);
}

TEST (CompBallistics, StepReaches63PercentAfterAttackAndRelease)
{
    // full-scale square: the gain moves from 0 towards -12 dB; read it back from the output (make-up +6 dB)
    auto e = make();
    Settings s;
    const int attackSamples = 480, releaseSamples = 5760;  // 10 ms, 120 ms
    auto out = feed (*e, s, attackSamples, 128, [] (int, long i) { return square (i, 1.0f); });
    const double target = Engine::curve (Engine::DB * std::log (1.0 + 1e-6) + 18.0, 8.0, 3.0, 60.0);
    const double gAtk = dB (std::abs (out[2 * (attackSamples - 1)])) - 6.0;
    EXPECT_NEAR (gAtk / target, 1.0 - std::exp (-1.0), 1e-5);

    // settle, then drop to a level below the knee: the gain comes back with the release time
    feed (*e, s, 48000, 128, [] (int, long i) { return square (i, 1.0f); });
    const float quiet = 1e-3f;  // -60 dB, no reduction wanted
    auto rel = feed (*e, s, releaseSamples, 128, [&] (int, long i) { return square (i, quiet); });
    const double g0 = target;   // settled within 1e-30 after one second
    const double gRel = dB (std::abs (rel[2 * (releaseSamples - 1)]) / quiet) - 6.0;
    EXPECT_NEAR (gRel / g0, std::exp (-1.0), 1e-5);
}

TEST (CompBallistics, AttackChangeSlidesLinearlyOverTheNextChunk)
{
    Engine e;
    Engine::Path path;
    Settings s;
    const auto first = e.slide (path, s.v, 3.0);
    EXPECT_NEAR (first.aA, coefficient (10.0), 1e-15);
    s[comp::ATT] = 100.0f;
    const auto next = e.slide (path, s.v, 3.0);
    EXPECT_NEAR (next.aA, coefficient (10.0), 1e-15);
    EXPECT_NEAR (next.aA + next.dA * 1.0, coefficient (100.0), 1e-15);  // lands on the last sample
    EXPECT_NEAR (next.aA + next.dA * 0.5, 0.5 * (coefficient (10.0) + coefficient (100.0)), 1e-15);
    EXPECT_EQ (next.dR, 0.0);  // the release slides too, by its own (zero) change
    EXPECT_NEAR (next.aR, coefficient (120.0), 1e-15);
    const auto after = e.slide (path, s.v, 3.0);
    EXPECT_NEAR (after.aA, coefficient (100.0), 1e-15);
    EXPECT_EQ (after.dA, 0.0);

    // a new sample rate alone changes the coefficients at once
    e.prepare (96000.0, 512, 2);
    const auto fresh = e.slide (path, s.v, 3.0);
    EXPECT_NEAR (fresh.aA, coefficient (100.0, 96000.0), 1e-15);
    EXPECT_EQ (fresh.dA, 0.0);

    // through the engine: one chunk's per-sample step against a reference built on voice()
    auto a = make();
    Settings s2;
    feed (*a, s2, 1280, 128, [] (int, long i) { return square (i, 0.02f); });
    s2[comp::ATT] = 100.0f;
    Engine::Path ref = a->path;
    Engine::Ctl ctl;
    ctl.aA = coefficient (10.0);
    ctl.dA = coefficient (100.0) - coefficient (10.0);
    ctl.aR = coefficient (120.0);
    auto out = run (*a, s2, 128, [] (int, int) { return 1.0f; });
    const double gain = std::pow (10.0, 6.0 / 20.0);
    for (int i = 0; i < 128; ++i)
    {
        const auto o = Engine::voice (ref, ctl, 1.0, 1.0, -18.0, 3.0, 8.0, 60.0, 1.0, (i + 1) / 128.0);
        EXPECT_FLOAT_EQ (out.getSample (0, i), (float) (o.yl * gain)) << i;
    }
}

TEST (CompBallistics, QuietChunksMatchTheVoiceWhetherOrNotTheGainsRest)
{
    // quiet noise (far below the knee) after silence, where both gains rest at unity, and after a loud
    // burst, where they are still releasing: every output sample is exactly the single-sample voice's
    struct Row { float burst; int block; float link; };
    const Row rows[] = { { 0.0f, 128, 100.0f }, { 0.0f, 300, 100.0f }, { 0.0f, 1, 30.0f }, { 0.9f, 128, 100.0f },
                         { 0.9f, 77, 0.0f } };
    std::uint32_t seed = 1;
    auto noise = [&seed] (float amp)
    {
        seed = seed * 1664525u + 1013904223u;
        return amp * ((float) (seed >> 8) / 8388608.0f - 1.0f);
    };
    for (const auto& r : rows)
    {
        auto e = make();
        Settings s;
        s[comp::LINK] = r.link;
        feed (*e, s, 4800, 128, [&] (int, long) { return 0.0f; });
        feed (*e, s, 2400, 128, [&] (int, long) { return noise (r.burst); });
        Engine::Path ref = e->path;
        Engine::Ctl ctl;
        ctl.aA = coefficient (10.0);
        ctl.aR = coefficient (120.0);
        const double G = std::pow (10.0, Engine::makeup (-18.0, 3.0, 8.0, 60.0, 0) / 20.0);
        for (int k = 0; k < 8; ++k)
        {
            float in[2][300];
            auto b = run (*e, s, r.block, [&] (int c, int i) { return in[c][i] = noise (0.01f); });
            for (int i = 0; i < r.block; ++i)
            {
                const auto o = Engine::voice (ref, ctl, in[0][i], in[1][i], -18.0, 3.0, 8.0, 60.0, r.link / 100.0,
                                              (i + 1) / (double) r.block);
                ASSERT_EQ (b.getSample (0, i), (float) (o.dl + (o.yl * G - o.dl))) << r.burst << " " << k << " " << i;
                ASSERT_EQ (b.getSample (1, i), (float) (o.dr + (o.yr * G - o.dr))) << r.burst << " " << k << " " << i;
            }
        }
        EXPECT_EQ (e->path.left.g == 0.0, r.burst == 0.0f);
    }
}

//==============================================================================
TEST (CompFrame, FullScaleSquareAtDefaultsLeavesSixDecibelsDown)
{
    auto e = make();
    Settings s;
    auto out = feed (*e, s, 96000, 512, [] (int, long i) { return square (i, 1.0f); });
    double pk = 0.0;
    for (size_t i = out.size() - 9600; i < out.size(); ++i)
        pk = std::max (pk, (double) std::abs (out[i]));
    EXPECT_NEAR (dB (pk), -6.00, 0.005);
    EXPECT_NEAR (dB (pk), -6.0000058, 1e-5);  // -12 dB of reduction plus +6 dB make-up at |x| = 1 + 1e-6 floor
}

TEST (CompFrame, LeftOnlyInputReducesTheRightChannelEqually)
{
    auto e = make();
    Settings s;
    const float quiet = 0.01f;  // right: -40 dB, far below the knee
    auto out = feed (*e, s, 48000, 256, [&] (int c, long i) { return c == 0 ? square (i, 1.0f) : quiet; });
    for (size_t i = out.size() - 512; i < out.size(); i += 2)
        EXPECT_NEAR (out[i + 1] / quiet, std::abs (out[i]), 1e-6);
    EXPECT_NEAR (dB (out.back() / quiet), -6.0, 1e-4);
}

TEST (CompFrame, MonoBlockCompressesTheLeftChannel)
{
    auto stereo = make(), mono = make();
    Settings s;
    auto fn = [] (int, int i) { return square (i, 0.9f); };
    for (int k = 0; k < 20; ++k)
    {
        auto a = run (*stereo, s, 300, fn, 2);
        auto b = run (*mono, s, 300, fn, 1);
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ (a.getSample (0, i), b.getSample (0, i));
    }
    EXPECT_EQ (reportOf (*stereo)["post"].size(), reportOf (*mono)["post"].size());
}

TEST (CompFrame, BypassSnappedIsBitExactWithTheCleanedInput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float odd[] = { nan, 100.0f, -inf, 1e-25f, -3.0f, 0.7f, 1e-19f };
    auto input = [&] (int c, long i) { return i % 97 < 7 ? odd[i % 97] : square (i, c == 0 ? 1.3f : 0.21f); };
    auto cleaned = [] (float x) { return (float) zv::fx::clean (x); };

    Settings s;
    s[comp::OUT] = 24.0f;  // any gain: a bypassed sample never meets it
    // bypassed from the first chunk: no glide
    {
        auto e = make();
        s[comp::BYPASS] = 1.0f;
        long at = 0;
        for (int k = 0; k < 10; ++k, at += 300)
        {
            auto b = run (*e, s, 300, [&] (int c, int i) { return input (c, at + i); });
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 300; ++i)
                    ASSERT_EQ (b.getSample (c, i), cleaned (input (c, at + i))) << k << " " << i;
        }
    }
    // switched on while running: glides, then snaps to exact
    {
        auto e = make();
        s[comp::BYPASS] = 0.0f;
        feed (*e, s, 4800, 128, input);
        s[comp::BYPASS] = 1.0f;
        auto b = run (*e, s, 128, [&] (int c, int i) { return input (c, 4800 + i); });
        EXPECT_NE (b.getSample (0, 100), cleaned (input (0, 4900)));  // still gliding
        long at = 4928;
        for (; at < 4928 + 48000; at += 128)  // 1 s: far past the 20 ms glide's snap
            run (*e, s, 128, [&] (int c, int i) { return input (c, at + i); });
        EXPECT_EQ (e->byp, 1.0);
        auto z = run (*e, s, 128, [&] (int c, int i) { return input (c, at + i); });
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 128; ++i)
                ASSERT_EQ (z.getSample (c, i), cleaned (input (c, at + i)));
    }
}

TEST (CompFrame, CleanedInputIsWhatIsMetered)
{
    Settings s;
    s[comp::RATIO] = 1.0f;  // no compression, no make-up
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), 100.0f, -std::numeric_limits<float>::infinity() })
    {
        auto e = make();
        auto b = run (*e, s, 256, [&] (int, int i) { return i == 10 ? bad : 0.0f; });
        const double want = std::isnan (bad) ? 0.0 : 64.0;
        EXPECT_EQ (std::abs (b.getSample (0, 10)), (float) want);
        auto post = reportOf (*e)["post"];
        ASSERT_EQ (post.size(), 1);
        EXPECT_EQ ((double) post[0]["inPk"], want);
        EXPECT_EQ ((double) post[0]["outPk"], want);
    }
}

TEST (CompFrame, Chunking300Is128And128And44)
{
    Settings s;
    auto fn = [] (int c, long i) { return square (i, c == 0 ? 0.8f : 0.3f); };
    auto setUp = [&] (Engine& e)
    {
        feed (e, s, 1024, 128, fn);
        Settings t = s;
        t[comp::OUT] = -12.0f;  // a glide running across the block
        t[comp::ATT] = 1.0f;    // and a coefficient slide
        return t;
    };
    auto one = make(), three = make(), other = make();
    const auto t = setUp (*one);
    setUp (*three);
    setUp (*other);
    auto a = feed (*one, t, 300, 300, [&] (int c, long i) { return fn (c, 1024 + i); });
    std::vector<float> b, d;
    long at = 1024;
    for (int n : { 128, 128, 44 })
    {
        auto x = feed (*three, t, n, n, [&] (int c, long i) { return fn (c, at + i); });
        b.insert (b.end(), x.begin(), x.end());
        at += n;
    }
    at = 1024;
    for (int n : { 100, 100, 100 })
    {
        auto x = feed (*other, t, n, n, [&] (int c, long i) { return fn (c, at + i); });
        d.insert (d.end(), x.begin(), x.end());
        at += n;
    }
    EXPECT_EQ (a, b);
    EXPECT_NE (a, d);

    // the first two chunks make one frame of 256; 44 samples wait for the next one
    auto e = make();
    reportOf (*e);
    feed (*e, s, 300, 300, fn);
    auto post = reportOf (*e)["post"];
    ASSERT_EQ (post.size(), 1);
    EXPECT_EQ ((int) post[0]["span"], 256);
    EXPECT_EQ (e->meter.count, 44);
}

//==============================================================================
TEST (CompMeters, OneFramePer256Samples)
{
    struct Row { int block, total, frames, span; };
    const Row rows[] = { { 128, 2560, 10, 256 }, { 512, 2560, 10, 256 }, { 100, 3000, 10, 300 }, { 64, 640, 2, 256 } };
    for (const auto& r : rows)
    {
        auto e = make();
        Settings s;
        feed (*e, s, r.total, r.block, [] (int, long i) { return square (i, 0.5f); });
        auto post = reportOf (*e)["post"];
        ASSERT_EQ (post.size(), r.frames) << r.block;
        for (int k = 0; k < post.size(); ++k)
        {
            auto* f = post[k].getDynamicObject();
            const auto& props = f->getProperties();
            const char* keys[] = { "type", "inPk", "outPk", "gr", "span", "latency", "load", "overruns" };
            ASSERT_EQ (props.size(), 8);
            for (int j = 0; j < 8; ++j)
                EXPECT_EQ (props.getName (j).toString(), juce::String (keys[j]));
            EXPECT_EQ (f->getProperty ("type").toString(), "meter");
            EXPECT_EQ ((int) f->getProperty ("span"), r.span);
            EXPECT_TRUE (f->getProperty ("span").isInt());
            EXPECT_EQ ((int) f->getProperty ("latency"), 0);
            EXPECT_EQ ((int) f->getProperty ("overruns"), 0);
            EXPECT_FLOAT_EQ ((float) (double) f->getProperty ("inPk"), 0.5f);
            EXPECT_LE ((double) f->getProperty ("gr"), 0.0);
        }
    }
}

TEST (CompMeters, ReportCarriesOnlyTheNewest48)
{
    auto e = make();
    Settings s;
    s[comp::BYPASS] = 1.0f;
    // frame k carries the input peak (k + 1) / 1000
    feed (*e, s, 100 * 256, 256, [] (int, long i) { return (float) ((i / 256 + 1) / 1000.0); });
    auto post = reportOf (*e)["post"];
    ASSERT_EQ (post.size(), 48);
    for (int k = 0; k < 48; ++k)
        EXPECT_FLOAT_EQ ((float) (double) post[k]["inPk"], (float) ((52 + k + 1) / 1000.0)) << k;

    // nothing new: no "post", and no block since the last report: not live
    auto quiet = reportOf (*e);
    EXPECT_FALSE (quiet.hasProperty ("post"));
    EXPECT_FALSE ((bool) quiet["live"]);
    EXPECT_EQ ((double) quiet["sr"], FS);

    // a block without a new frame: live, still no "post"
    feed (*e, s, 128, 128, [] (int, long) { return 0.1f; });
    auto half = reportOf (*e);
    EXPECT_TRUE ((bool) half["live"]);
    EXPECT_FALSE (half.hasProperty ("post"));

    // fewer than 48 new frames: all of them
    feed (*e, s, 128 + 5 * 256, 128, [] (int, long) { return 0.1f; });
    EXPECT_EQ (reportOf (*e)["post"].size(), 6);

    // an empty buffer is not a block
    juce::AudioBuffer<float> empty (2, 0);
    e->process (empty, s.v, zv::HostInfo {});
    EXPECT_FALSE ((bool) reportOf (*e)["live"]);
}

TEST (CompMeters, RingCounterWrapsWithoutANegativeSlot)
{
    // the write counter is unsigned and wraps: the frames around the wrap come out in order
    auto e = make();
    e->ringWrite.store (0xFFFFFFF0u);
    e->ringRead = 0xFFFFFFF0u;
    Settings s;
    s[comp::BYPASS] = 1.0f;
    feed (*e, s, 40 * 256, 256, [] (int, long i) { return (float) ((i / 256 + 1) / 1000.0); });
    EXPECT_EQ (e->ringWrite.load(), 24u);
    auto post = reportOf (*e)["post"];
    ASSERT_EQ (post.size(), 40);
    for (int k = 0; k < 40; ++k)
        EXPECT_FLOAT_EQ ((float) (double) post[k]["inPk"], (float) ((k + 1) / 1000.0)) << k;

    // and past the wrap with more than 48 waiting
    feed (*e, s, 60 * 256, 256, [] (int, long i) { return (float) ((i / 256 + 1) / 1000.0); });
    post = reportOf (*e)["post"];
    ASSERT_EQ (post.size(), 48);
    EXPECT_FLOAT_EQ ((float) (double) post[47]["inPk"], 0.06f);
}

TEST (CompMeters, LoadChangesOnlyAfterOneSecondOfAudio)
{
    auto e = make();
    Settings s;
    feed (*e, s, 47872, 128, [] (int, long i) { return square (i, 0.5f); });
    EXPECT_EQ (e->load.load(), 0.0f);
    EXPECT_GT (e->spanSeconds, 0.99);
    feed (*e, s, 256, 256, [] (int, long i) { return square (i, 0.5f); });
    EXPECT_EQ (e->spanSeconds, 0.0);  // the sums restart after each figure
    EXPECT_GT (e->load.load(), 0.0f);
    auto post = reportOf (*e)["post"];
    ASSERT_GT (post.size(), 0);
    EXPECT_EQ ((double) post[post.size() - 1]["load"], (double) e->load.load());
}

//==============================================================================
TEST (CompLatency, ZeroForEveryKnobAndRate)
{
    for (double fs : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        auto e = make (fs);
        for (float thr : { -60.0f, -18.0f, 0.0f })
            for (float ratio : { 1.0f, 20.0f })
                for (float att : { 0.05f, 250.0f })
                    for (float rel : { 10.0f, 2500.0f })
                        for (float out : { -24.0f, 24.0f })
                            for (float byp : { 0.0f, 1.0f })
                            {
                                Settings s;
                                s[comp::THR] = thr, s[comp::RATIO] = ratio, s[comp::ATT] = att;
                                s[comp::REL] = rel, s[comp::OUT] = out, s[comp::BYPASS] = byp;
                                EXPECT_EQ (e->latencyHint (s.v), 0);
                                run (*e, s, 64, [] (int, int i) { return square (i, 0.5f); });
                                EXPECT_EQ (e->latencySamples(), 0);
                            }
    }
}

TEST (CompFrame, FirstChunkTakesItsSettingsWithoutGlides)
{
    auto e = make();
    Settings s;
    s[comp::OUT] = -6.0f;
    s[comp::RATIO] = 1.0f;  // no make-up, no reduction
    auto b = run (*e, s, 16, [] (int, int) { return 0.5f; });
    EXPECT_FLOAT_EQ (b.getSample (0, 0), (float) (0.5 * std::pow (10.0, -6.0 / 20.0)));

    // prepare again: the next chunk starts over at its targets; the meter ring keeps its frames
    feed (*e, s, 512, 128, [] (int, long) { return 0.5f; });
    const auto written = e->ringWrite.load();
    e->prepare (44100.0, 512, 2);
    EXPECT_EQ (e->ringWrite.load(), written);
    EXPECT_FALSE (e->ready);
    s[comp::OUT] = 6.0f;
    b = run (*e, s, 16, [] (int, int) { return 0.5f; });
    EXPECT_FLOAT_EQ (b.getSample (0, 0), (float) (0.5 * std::pow (10.0, 6.0 / 20.0)));
    EXPECT_EQ ((double) reportOf (*e)["sr"], 44100.0);
}

TEST (CompFrame, OutOfRangeOutputIsSilencedAndTheEngineRecovers)
{
    auto e = make();
    Settings s;
    auto fn = [] (int, long i) { return square (i, 0.5f); };
    feed (*e, s, 1024, 128, fn);

    // an impossible output gain: 200 dB puts every sample past 1e9
    Settings loud = s;
    loud[comp::OUT] = 200.0f;
    e->ready = false;  // take it at once
    auto out = feed (*e, loud, 256, 128, fn);
    for (float v : out)
        ASSERT_EQ (v, 0.0f);
    EXPECT_EQ (e->path.left.g, 0.0);

    // NaN settings never crash and never leave a non-finite value behind
    Settings bad = s;
    bad[comp::RATIO] = std::numeric_limits<float>::quiet_NaN();
    bad[comp::OUT] = std::numeric_limits<float>::quiet_NaN();
    bad[comp::ATT] = std::numeric_limits<float>::quiet_NaN();
    bad[comp::MODEL] = std::numeric_limits<float>::quiet_NaN();
    out = feed (*e, bad, 512, 128, fn);
    for (float v : out)
        ASSERT_TRUE (std::isfinite (v));
    EXPECT_TRUE (std::isfinite (e->gain));
    EXPECT_TRUE (std::isfinite (e->path.left.g));

    // good settings again: back to the settled -6 dB level (square 0.5 at -6 dBFS: 12 dB over, 8 dB down, +6)
    out = feed (*e, s, 96000, 128, fn);
    const double settled = Engine::curve (Engine::DB * std::log (0.5 + 1e-6) + 18.0, 8.0, 3.0, 60.0) + 6.0;
    EXPECT_NEAR (dB (std::abs (out.back()) / 0.5), settled, 1e-5);
}

TEST (CompFrame, MessagesAndDefaultsAreHarmless)
{
    auto e = make();
    e->message (juce::var());
    e->message (juce::JSON::parse ("{\"type\":\"set\",\"k\":\"x\",\"v\":1}"));
    Settings s;
    EXPECT_EQ (e->tailSeconds (s.v), 0.0);
    EXPECT_TRUE (e->saveState().isEmpty());
    EXPECT_EQ (Engine::choice (2.5f, 4), 2);  // ties to even
    EXPECT_EQ (Engine::choice (3.5f, 4), 4);
    EXPECT_EQ (Engine::choice (9.0f, 4), 4);
    EXPECT_EQ (Engine::choice (-3.0f, 4), 0);
    EXPECT_EQ (Engine::choice (std::numeric_limits<float>::infinity(), 4), 0);
    EXPECT_STREQ (comp::MODELS[0].name, "Clean");
}

//==============================================================================
TEST (CompModel, NumpyModelAgreesPerSample)
{
    // a stepped-level square (levels below, inside and far above the knee, then silence) with setting
    // changes between blocks of uneven sizes; the reference script runs its own model of the same
    kst::test::TempDir tmp;
    auto e = make();
    const float levels[] = { 0.01f, 0.3f, 1.0f, 0.125f, 2.0f, 0.0f, 0.05f, 0.7f };
    const int blockSizes[] = { 300, 128, 64, 517, 1, 200, 129 };
    const int stepLen = 4000, total = 8 * stepLen;

    std::string inText, blockText, outText;
    long at = 0;
    int b = 0;
    while (at < total)
    {
        const int n = (int) std::min<long> (blockSizes[b % 7], total - at);
        Settings s;
        if (at > 6000) s[comp::ATT] = 0.05f;
        if (at > 11000) s[comp::ATT] = 100.0f;
        if (at > 14000) s[comp::REL] = 40.0f;
        if (at > 17000) s[comp::THR] = -30.0f, s[comp::RATIO] = 8.0f;
        if (at > 20000 && at < 22000) s[comp::BYPASS] = 1.0f;
        if (at > 25000) s[comp::OUT] = -3.0f, s[comp::REL] = 700.0f;
        auto x = [&] (int c, long i)
        {
            const float a = levels[i / stepLen];
            return c == 0 ? square (i, a) : -0.5f * square (i + 25, a);
        };
        auto y = run (*e, s, n, [&] (int c, int i) { return x (c, at + i); });
        for (int i = 0; i < n; ++i)
        {
            inText += num (x (0, at + i)) + " " + num (x (1, at + i)) + "\n";
            outText += num (y.getSample (0, i)) + " " + num (y.getSample (1, i)) + "\n";
        }
        blockText += std::to_string (n);
        for (float v : s.v)
            blockText += " " + num (v);
        blockText += "\n";
        at += n;
        ++b;
    }
    (tmp / "in.txt").replaceWithText (juce::String (inText));
    (tmp / "blocks.txt").replaceWithText (juce::String (blockText));
    (tmp / "out.txt").replaceWithText (juce::String (outText));
    const auto cmd = kst::test::python() + " " + kst::test::sourcePath ("tests/modules/comp/comp_model.py") + " "
                     + (tmp / "in.txt").getFullPathName().toStdString() + " "
                     + (tmp / "blocks.txt").getFullPathName().toStdString() + " "
                     + (tmp / "out.txt").getFullPathName().toStdString() + " 1e-6";
    const auto said = kst::test::run (cmd);
    std::printf ("%s", said.c_str());
    EXPECT_NE (said.find ("max_abs_diff"), std::string::npos);
}

//==============================================================================
TEST (CompThreads, ReportsWhileTheAudioThreadWritesFrames)
{
    // the audio thread writes 4000 frames or more whose input peaks count up (unpaced, so it may lap a
    // report), and goes on until 20 reports have run beside it; every report holds at most 48 real
    // frames, each one written by then, and the newest frame is always handed on: a report made after
    // the writer got more than 48 frames ahead holds its newest 48, and the report after the writer
    // ended ends on its last frame
    auto e = make();
    Settings s;
    s[comp::BYPASS] = 1.0f;
    juce::AudioBuffer<float> b (2, 256);
    kst::test::WriterThread audio (4000, 20, [&] (int k)
    {
        const float v = (float) (k + 1) / 8192.0f;  // exact in single precision
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (b.getWritePointer (c), v, 256);
        e->process (b, s.v, zv::HostInfo {});
    });
    float last = 0.0f;
    int reports = 0, lapped = 0;
    const auto report = [&]
    {
        auto post = reportOf (*e)["post"];
        const int written = audio.written();   // at most one more frame is written than counted here
        ++reports;
        ASSERT_LE (post.size(), 48);
        for (int k = 0; k < post.size(); ++k)
        {
            const float v = (float) (double) post[k]["inPk"];
            ASSERT_TRUE (v >= 1.0f / 8192.0f && v <= (float) (written + 1) / 8192.0f) << v << " after " << written;
            ASSERT_EQ ((int) post[k]["span"], 256);
            last = v;
        }
    };
    while (audio.running())
    {
        // Now and then, before the writer can have ended (it waits for 20 reports beside it), the report
        // waits until the writer is two reports' worth ahead of the last one: it is lapped.
        if (reports % 5 == 1 && reports < 20)
        {
            const int ahead = audio.written() + 2 * 48;
            ASSERT_TRUE (kst::test::waitUntil ([&] { return audio.written() >= ahead; }))
                << "the audio thread wrote nothing for a minute";
            const int before = audio.written();
            const auto post = reportOf (*e)["post"];
            ++reports;
            ASSERT_EQ (post.size(), 48);
            last = (float) (double) post[47]["inPk"];
            EXPECT_GE (last, (float) before / 8192.0f) << "the newest frame was not handed on";
            ++lapped;
            continue;
        }
        report();
    }
    const int frames = audio.finish();
    report();   // one more report after the writer is done
    EXPECT_GE (frames, 4000);
    EXPECT_EQ (last, (float) frames / 8192.0f);
    EXPECT_EQ (lapped, 4);
    EXPECT_GE (audio.readsBeside(), 20);
}
