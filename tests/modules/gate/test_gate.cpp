#include "KstTestUtil.h"
#include "GateEngine.h"

#include <cmath>
#include <random>

namespace
{
using E = gate::Engine;

struct Settings
{
    float v[E::NUM_PARAMS] = { -26, 40, 0.1f, 60, 180, 4, 100, 0, 2, 6, 2, 20, 20000, 100, 0, 0, 0, 0 };
};

// An engine fed stereo signals in blocks, collecting the output.
struct Rig
{
    E e;
    Settings s;
    double fs;
    int block;
    std::vector<float> outL, outR;

    explicit Rig (double rate = 48000.0, int blockSize = 256) : fs (rate), block (blockSize)
    {
        e.prepare (fs, block, 2);
    }

    void play (const std::vector<float>& l, const std::vector<float>& r, const float* side = nullptr)
    {
        for (size_t off = 0; off < l.size(); off += (size_t) block)
        {
            const int n = (int) std::min ((size_t) block, l.size() - off);
            juce::AudioBuffer<float> buf (2, n);
            for (int i = 0; i < n; ++i)
            {
                buf.setSample (0, i, l[off + (size_t) i]);
                buf.setSample (1, i, r[off + (size_t) i]);
            }
            if (side != nullptr)
                e.setSidechain (side + off, side + off);
            e.process (buf, s.v, zv::HostInfo());
            for (int i = 0; i < n; ++i)
            {
                outL.push_back (buf.getSample (0, i));
                outR.push_back (buf.getSample (1, i));
            }
        }
    }
    void play (const std::vector<float>& x) { play (x, x); }

    juce::DynamicObject::Ptr report()
    {
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        e.report (*o);
        return o;
    }
};

std::vector<float> dc (size_t n, float v) { return std::vector<float> (n, v); }

std::vector<float> cat (std::vector<float> a, const std::vector<float>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

double db (double g) { return 20.0 * std::log10 (g); }
} // namespace

TEST (Gate, LatencyFollowsLookAhead)
{
    struct Row { double fs; float look; int lat; };
    const Row rows[] = { { 48000, 2, 96 }, { 44100, 2, 88 }, { 96000, 2, 192 }, { 48000, 10, 480 },
                         { 48000, 0, 0 } };
    for (auto& r : rows)
    {
        Rig rig (r.fs);
        rig.s.v[E::LOOK] = r.look;
        EXPECT_EQ (rig.e.latencyHint (rig.s.v), r.lat) << r.fs << " " << r.look;
        rig.play (dc (256, 0.0f));
        EXPECT_EQ (rig.e.latencySamples(), r.lat);
        EXPECT_EQ (rig.e.lat, r.lat);
    }
    // The look-ahead line bounds the delay however high the rate.
    Rig big (2.0e6);
    big.s.v[E::LOOK] = 10;
    EXPECT_EQ (big.e.latencyHint (big.s.v), gate::LINE - 1);
}

TEST (Gate, SilenceFromTheStartReportsFullRange)
{
    Rig rig;
    rig.play (dc (4800, 0.0f));
    for (float y : rig.outL)
        ASSERT_EQ (y, 0.0f);
    auto o = rig.report();
    EXPECT_EQ ((int) o->getProperty ("open"), 0);
    EXPECT_NEAR ((double) o->getProperty ("red"), 40.0, 1e-4);
    EXPECT_EQ ((int) o->getProperty ("flips"), 0);
    EXPECT_EQ ((int) o->getProperty ("ext"), 0);
    EXPECT_EQ ((double) o->getProperty ("key"), 0.0);
    // A second report with no audio in between carries none of the gate's keys; the frame's are there.
    auto o2 = rig.report();
    for (auto* k : { "red", "redMin", "key", "open", "flips", "ext" })
        EXPECT_FALSE (o2->hasProperty (k)) << k;
    EXPECT_TRUE (o2->hasProperty ("latency"));
}

TEST (Gate, WakeFadeAfterPrepare)
{
    // A loud constant opens the gate at once; the output is silent for the look-ahead, then fades in over
    // 4 ms (192 samples at 48 kHz); the untouched path with it (mix 0).
    for (float mixPct : { 100.0f, 0.0f })
    {
        Rig rig (48000.0, 100); // fade crosses chunk borders
        rig.s.v[E::MIX] = mixPct;
        rig.play (dc (1000, 0.5f));
        for (int j = 0; j < 1000; ++j)
        {
            const double want = j < 96 ? 0.0 : (j < 287 ? 0.5 * (j - 95) / 192.0 : 0.5);
            ASSERT_NEAR (rig.outL[(size_t) j], want, 1e-6) << j << " mix " << mixPct;
            ASSERT_EQ (rig.outL[(size_t) j], rig.outR[(size_t) j]);
        }
    }
}

TEST (Gate, ThresholdEqualityOpens)
{
    // At 0 dB the opening level is exactly 1: a key of 1 opens, the float below it does not.
    for (auto [level, opens] : { std::pair { 1.0f, 1 }, std::pair { std::nextafter (1.0f, 0.0f), 0 } })
    {
        Rig rig;
        rig.s.v[E::THRESHOLD] = 0;
        rig.play (dc (2048, level));
        EXPECT_EQ ((int) rig.report()->getProperty ("open"), opens) << level;
        EXPECT_EQ (rig.e.ch[0].on, opens);
    }
    // At the default -26 dB, a detector level of exactly 10^(-26/20) opens.
    Rig rig;
    rig.play (dc (128, 0.0f));
    ASSERT_EQ (rig.e.thOpen, std::pow (10.0, -26.0 / 20.0));
    E::Channel c;
    c.g = 0.01;
    EXPECT_EQ (c.on, 0);
    rig.e.step (c, rig.e.thOpen);
    EXPECT_EQ (c.on, 1);
    E::Channel c2;
    rig.e.step (c2, std::nextafter (rig.e.thOpen, 0.0));
    EXPECT_EQ (c2.on, 0);
}

TEST (Gate, HoldHysteresisAttackAndRelease)
{
    // Loud (-6 dB) from sample 0 to t0, then 3 dB or 5 dB below the threshold.
    const size_t t0 = 9600;
    const double loud = 0.5;
    const double below5 = std::pow (10.0, (-26.0 - 5.0) / 20.0), below3 = std::pow (10.0, (-26.0 - 3.0) / 20.0);

    {
        Rig rig;
        rig.play (cat (dc (t0, (float) loud), dc (96000, (float) below3)));
        EXPECT_EQ (rig.e.ch[0].on, 1) << "inside the hysteresis band the gate stays open";
        EXPECT_EQ ((int) rig.report()->getProperty ("flips"), 2) << "both sides opened once";
    }

    Rig rig;
    const auto x = cat (dc (t0, (float) loud), dc (24000, (float) below5));
    rig.play (x);
    EXPECT_EQ (rig.e.holdN, 2736);
    // gain at output sample j acts on input sample j - 96
    auto gainAt = [&] (size_t j) { return (double) rig.outL[j] / (double) (float) x[j - 96]; };

    // attack: the gain climbs 0.01 -> 1 in steps of 0.99 / 4.8 from the first sample
    // (seen where the input is delayed: sample 96 onward; the wake fade ends at 287)
    // release: the gate shuts 241 + 2736 samples after the last loud sample
    const size_t last = t0 - 1, shut = last + 241 + 2736;
    EXPECT_NEAR (gainAt (shut - 1), 1.0, 1e-6);
    const double kDown = std::pow (10.0, -40.0 / (20.0 * 8640.0));
    EXPECT_NEAR (gainAt (shut), kDown, 1e-6);
    EXPECT_NEAR (db (gainAt (shut + 4319)), -20.0, 1e-4) << "straight line in dB";
    EXPECT_NEAR (gainAt (shut + 8639), 0.01, 1e-8);
    EXPECT_NEAR (gainAt (shut + 9000), 0.01, 1e-8);
    EXPECT_NEAR ((shut - last) / 48000.0 * 1000.0, 62.0, 0.05);
    EXPECT_EQ (rig.e.ch[0].on, 0);
    EXPECT_EQ ((int) rig.report()->getProperty ("flips"), 4) << "both sides opened and shut";
}

TEST (Gate, AttackClimbsInAStraightLine)
{
    // Quiet (-60 dB) programme, then a hit: the gain climbs 0.01 -> 1 in steps of 0.99 / 4.8 from the hit's
    // first sample, while the quiet sound the look-ahead still holds passes.
    Rig rig;
    const size_t t0 = 4800;
    const float q = 0.001f;
    rig.play (cat (dc (t0, q), dc (200, 0.5f)));
    const double step = (1.0 - 0.01) / 4.8;
    EXPECT_NEAR (rig.outL[t0 - 1] / q, 0.01, 1e-6);
    for (int k = 0; k < 7; ++k)
    {
        const double g = rig.outL[t0 + (size_t) k] / q;
        EXPECT_NEAR (g, std::min (1.0, 0.01 + step * (k + 1)), 1e-6) << k;
    }
    // fully open when the hit is heard, 96 samples later
    EXPECT_NEAR (rig.outL[t0 + 95] / q, 1.0, 1e-6);
    EXPECT_NEAR (rig.outL[t0 + 96], 0.5, 1e-7);
}

TEST (Gate, HoldTable)
{
    struct Row { double fs; float hold; int holdN; };
    const Row rows[] = { { 48000, 60, 2736 }, { 44100, 60, 2514 }, { 48000, 1, 96 }, { 48000, 1.04f, 96 },
                         { 48000, 1.06f, 96 } /* 51 samples, less than the window */, { 48000, 2000, 95856 } };
    for (auto& r : rows)
    {
        Rig rig (r.fs);
        rig.s.v[E::HOLD] = r.hold;
        rig.play (dc (256, 0.0f));
        EXPECT_EQ (rig.e.holdN, r.holdN) << r.fs << " " << r.hold;
    }
}

TEST (Gate, RangeZeroPassesTheDelayedInput)
{
    Rig rig;
    rig.s.v[E::RANGE] = 0;
    std::vector<float> x (20000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) ((i / 5000) % 2 == 0 ? 0.3 * std::sin (0.05 * i) : 0.0005 * std::sin (0.05 * i));
    rig.play (x);
    for (size_t j = 400; j < x.size(); ++j)
        ASSERT_NEAR (rig.outL[j], x[j - 96], 1e-7) << j;
    auto o = rig.report();
    EXPECT_GE ((int) o->getProperty ("flips"), 3);
    EXPECT_EQ ((double) o->getProperty ("red"), 0.0);
}

TEST (Gate, RangeGlidesWithoutAJump)
{
    // Shut gate over a quiet signal: the gain follows the floor upward exactly when the range falls 80 -> 40.
    Rig rig (48000.0, 128);
    rig.s.v[E::RANGE] = 80;
    const float q = 0.001f;
    rig.play (dc (4800, q));
    ASSERT_NEAR (rig.outL.back() / q, 1e-4, 1e-9);
    rig.s.v[E::RANGE] = 40;
    rig.outL.clear();
    rig.play (dc (128 * 40, q));
    const double a = 1.0 - std::exp (-128.0 / (0.02 * 48000.0));
    double r0 = 80.0;
    for (int k = 0; k < 40; ++k)
    {
        double r1 = r0 + (40.0 - r0) * a;
        if (std::abs (40.0 - r1) < 0.002)
            r1 = 40.0;
        for (int i = 0; i < 128; ++i)
        {
            const double want = std::pow (10.0, -(r0 + (r1 - r0) * (i + 1) / 128.0) / 20.0);
            ASSERT_NEAR (rig.outL[(size_t) (k * 128 + i)] / q, want, want * 1e-6) << k << " " << i;
        }
        r0 = r1;
    }
    EXPECT_NEAR (rig.e.rng, 40.0 + 40.0 * std::pow (1.0 - a, 40), 1e-9);

    // Downward (40 -> 80): no step between neighbouring samples beyond the release slope.
    rig.s.v[E::RANGE] = 80;
    rig.outL.clear();
    rig.play (dc (48000, q));
    for (size_t j = 1; j < rig.outL.size(); ++j)
        ASSERT_LE (db (rig.outL[j - 1]) - db (rig.outL[j]), 80.0 / 8640.0 + 1e-4) << j;
    EXPECT_NEAR (rig.outL.back() / q, 1e-4, 1e-9);
}

TEST (Gate, ThresholdChangeOpensTheSettleWindow)
{
    Rig rig (48000.0, 128);
    const float q = 0.0005f;
    rig.play (dc (4800, q));
    EXPECT_EQ (rig.e.settle, 0);
    rig.s.v[E::THRESHOLD] = -30;
    rig.play (dc (128, q));
    EXPECT_EQ (rig.e.settle, 12000 - 128);
    // a hit inside the window rises over milliseconds, through the two 2 ms smoothers
    rig.outL.clear();
    rig.play (dc (1280, 0.5f));
    const size_t first = 96; // first loud sample heard
    const double c = 1.0 - std::exp (-1.0 / (0.002 * 48000.0));
    double s1 = 0.01 * std::pow (10.0, 0.0), s2 = s1, g = 0.01;
    // raw gain climbs 0.01 -> 1 in 5 samples; the smoothed gain starts one look-ahead earlier
    std::vector<double> smooth;
    for (int k = 0; k < 1280; ++k)
    {
        g = std::min (1.0, g + 0.99 / 4.8);
        s1 += (g - s1) * c;
        s2 += (s1 - s2) * c;
        smooth.push_back (s2);
    }
    for (size_t k = 0; k + first < 1280; ++k)
        ASSERT_NEAR (rig.outL[first + k] / 0.5, smooth[first + k], 1e-6) << k;
    EXPECT_LT (rig.outL[first + 96] / 0.5, 0.9) << "still rising 2 ms after the hit";

    // after the window the raw gain is in charge again: an opening takes the attack's 5 samples
    rig.play (dc (12000, q));
    rig.play (dc (48000, q));
    EXPECT_EQ (rig.e.settle, 0);
    EXPECT_FALSE (rig.e.ch[0].settling);
    rig.outL.clear();
    rig.play (dc (512, 0.5f));
    EXPECT_NEAR (rig.outL[96 + 4] / 0.5, 1.0, 1e-6);
}

TEST (Gate, StereoLink)
{
    // Left loud, right quiet: fully linked both sides open; unlinked the right stays at the floor.
    for (auto [link, rightGain] : { std::pair { 100.0f, 1.0 }, std::pair { 0.0f, 0.01 } })
    {
        Rig rig;
        rig.s.v[E::LINK] = link;
        rig.play (dc (4800, 0.5f), dc (4800, 0.001f));
        EXPECT_NEAR (rig.outL.back() / 0.5, 1.0, 1e-6);
        EXPECT_NEAR (rig.outR.back() / 0.001, rightGain, 1e-6) << link;
        EXPECT_EQ (rig.e.ch[1].on, link > 50 ? 1 : 0);
    }
}

TEST (Gate, DuckMode)
{
    Rig rig;
    rig.s.v[E::MODE] = 2;
    rig.s.v[E::ATTACK] = 10;   // 480 samples
    rig.s.v[E::RELEASE] = 100; // 4800 samples
    rig.s.v[E::HOLD] = 1;
    const float q = 0.001f;
    rig.play (dc (4800, q));
    EXPECT_NEAR (rig.outL.back() / q, 1.0, 1e-6) << "open at rest";
    rig.outL.clear();
    const auto x = cat (dc (2400, 0.5f), dc (9600, q));
    rig.play (x);
    auto gainAt = [&] (size_t j) { return (double) rig.outL[j] / (double) (float) x[j - 96]; };
    // falls the whole range in a straight line in amplitude over the attack (the key is not delayed)
    EXPECT_NEAR (gainAt (335), 1.0 - 0.99 * 336 / 480.0, 1e-5);
    EXPECT_NEAR (gainAt (96 + 600), 0.01, 1e-6);
    // comes back along a straight line in dB over the release, once the detector window has passed
    const size_t up = 2400 + 240 + 96;
    EXPECT_NEAR (gainAt (up - 1), 0.01, 1e-6);
    EXPECT_NEAR (db (gainAt (up + 2399)), -20.0, 1e-3);
    EXPECT_NEAR (gainAt (up + 4800), 1.0, 1e-6);
}

TEST (Gate, ExpanderMode)
{
    struct Row { double below; double red; };
    // ratio 2, knee 6: 10 dB below -> 10 dB; 1 dB below -> (1 + 3)^2 / 12; 2 dB above -> 1 / 12; 4 above -> 0; 60 below -> the range
    const Row rows[] = { { 10, 10 }, { 1, 16.0 / 12.0 }, { -2, 1.0 / 12.0 }, { -4, 0 }, { 60, 40 } };
    for (auto& r : rows)
    {
        Rig rig;
        rig.s.v[E::MODE] = 1;
        const float lvl = (float) std::pow (10.0, (-26.0 - r.below) / 20.0);
        rig.play (dc (48000, lvl));
        const double got = -db (rig.outL.back() / (double) lvl);
        EXPECT_NEAR (got, r.red, 1e-4) << r.below;
        EXPECT_EQ ((int) rig.report()->getProperty ("open"), r.red < 1.0 ? 1 : 0) << r.below;
    }
}

TEST (Gate, ModeIsRoundedHalvesToEven)
{
    struct Row { float mode; bool exp, duck; };
    const Row rows[] = { { 0, false, false }, { 0.5f, false, false }, { 1, true, false }, { 1.4f, true, false },
                         { 1.5f, false, true }, { 2.5f, false, true }, { -1, false, false } };
    for (auto& r : rows)
    {
        Rig rig;
        rig.s.v[E::MODE] = r.mode;
        rig.play (dc (128, 0.0f));
        EXPECT_EQ (rig.e.mExp, r.exp) << r.mode;
        EXPECT_EQ (rig.e.mDuck, r.duck) << r.mode;
    }
}

TEST (Gate, ExternalKey)
{
    // Quiet programme keyed by a loud side-chain: open, and "ext" says so; without a side-chain the own input keys.
    const float q = 0.001f;
    std::vector<float> side (9600, 0.5f);
    {
        Rig rig;
        rig.s.v[E::EXT] = 1;
        rig.play (dc (9600, q), dc (9600, q), side.data());
        EXPECT_NEAR (rig.outL.back() / q, 1.0, 1e-6);
        auto o = rig.report();
        EXPECT_EQ ((int) o->getProperty ("ext"), 1);
        EXPECT_EQ ((int) o->getProperty ("open"), 1);
    }
    {
        Rig rig;
        rig.s.v[E::EXT] = 1;
        rig.play (dc (9600, q));
        EXPECT_NEAR (rig.outL.back() / q, 0.01, 1e-6);
        EXPECT_EQ ((int) rig.report()->getProperty ("ext"), 0);
    }
}

TEST (Gate, KeyFiltersMatchButterworth)
{
    // Key listen puts the (undelayed) filtered key on the output: its impulse response against scipy.
    struct Row { double fs; float hp, lp; };
    const Row rows[] = { { 48000, 1000, 20000 }, { 48000, 20, 2000 }, { 44100, 300, 5000 }, { 96000, 8000, 20000 } };
    kst::test::TempDir tmp;
    for (auto& r : rows)
    {
        Rig rig (r.fs, 128);
        rig.s.v[E::KEYHP] = r.hp;
        rig.s.v[E::KEYLP] = r.lp;
        rig.s.v[E::LISTEN] = 1;
        rig.s.v[E::LOOK] = 0;
        const int pre = 1024; // past the wake fade
        rig.play (dc (pre, 0.0f));
        std::vector<float> x (4096, 0.0f);
        x[0] = 1.0f;
        rig.play (x);
        std::vector<double> y (rig.outL.begin() + pre, rig.outL.end());
        auto f = tmp / "ir.txt";
        kst::test::writeNumbers (f, y.data(), y.size());
        const bool hpOn = r.hp > 20.5f, lpOn = r.lp < 19900.0f;
        auto out = kst::test::run (kst::test::python() + " " + kst::test::sourcePath ("tests/modules/gate/ref_gate.py") + " "
                                   + std::to_string (r.fs) + " " + std::to_string (hpOn ? r.hp : 0) + " "
                                   + std::to_string (lpOn ? r.lp : 0) + " " + f.getFullPathName().toStdString());
        auto v = kst::test::numbers (out);
        ASSERT_EQ (v.size(), 2u) << out;
        EXPECT_LT (v[0], 1e-6 * v[1]) << r.fs << " " << r.hp << " " << r.lp << ": " << out;
    }
}

TEST (Gate, KeyHighPassShutsTheGateOnLowKeys)
{
    // A -12 dB 100 Hz tone opens the plain gate; a 1 kHz key high-pass takes it ~80 dB down.
    std::vector<float> x (48000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (0.25 * std::sin (2 * M_PI * 100.0 * i / 48000.0));
    for (auto [hp, open] : { std::pair { 20.0f, 1 }, std::pair { 1000.0f, 0 } })
    {
        Rig rig;
        rig.s.v[E::KEYHP] = hp;
        rig.play (x);
        EXPECT_EQ ((int) rig.report()->getProperty ("open"), open) << hp;
    }
}

TEST (Gate, SlidingMaximumMatchesBruteForce)
{
    std::mt19937 rnd (7);
    std::uniform_real_distribution<double> u (0.0, 1.0);
    for (int W : { 1, 5, 240, 4094 })
    {
        gate::Env env;
        std::vector<double> xs;
        for (int k = 0; k < 20000; ++k)
        {
            // runs of rising and falling values stress both ends of the queue
            const double x = (k / 3000) % 2 ? u (rnd) : (k % 5000) * 1e-4;
            xs.push_back (x);
            const double got = env.push (x, W);
            double want = 0;
            for (int j = std::max (0, k - W); j <= k; ++j)
                want = std::max (want, xs[(size_t) j]);
            ASSERT_EQ (got, want) << W << " " << k;
            ASSERT_LE (env.cnt, W + 1);
        }
    }
}

TEST (Gate, BusySnapshotKeepsCollecting)
{
    Rig rig (48000.0, 128);
    rig.play (dc (4800, 0.0f));
    rig.report();
    // while the message thread holds the lock, the shut period is not lost
    rig.e.snapLock.enter();
    rig.play (dc (1280, 0.5f));
    rig.e.snapLock.exit();
    rig.play (dc (128, 0.5f));
    auto o = rig.report();
    EXPECT_NEAR ((double) o->getProperty ("red"), 40.0, 1e-4);
    EXPECT_NEAR ((double) o->getProperty ("redMin"), 0.0, 1e-6);
    EXPECT_NEAR ((double) o->getProperty ("key"), 0.5, 1e-7);
    EXPECT_EQ ((int) o->getProperty ("open"), 1);
    // fully open since: the next report reads 0 reduction
    rig.play (dc (256, 0.5f));
    auto o2 = rig.report();
    EXPECT_EQ ((double) o2->getProperty ("red"), 0.0);
    EXPECT_EQ ((int) o2->getProperty ("flips"), 2);
}

TEST (Gate, BadSettingsAndInputStayFinite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<float> x (4800);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = i % 97 == 0 ? nan : (i % 89 == 0 ? inf : (float) (0.5 * std::sin (0.01 * i)));
    for (int idx = 0; idx < E::NUM_PARAMS; ++idx)
        for (float bad : { nan, inf, -inf, 1e30f, -1e30f })
        {
            Rig rig (48000.0, 300);
            rig.s.v[idx] = bad;
            rig.play (x);
            rig.s.v[idx] = Settings().v[idx];
            rig.play (x);
            for (float y : rig.outL)
                ASSERT_TRUE (std::isfinite (y)) << idx << " " << bad;
            for (float y : rig.outR)
                ASSERT_TRUE (std::isfinite (y)) << idx << " " << bad;
            auto o = rig.report();
            for (auto* k : { "red", "redMin", "key" })
                ASSERT_TRUE (std::isfinite ((double) o->getProperty (k))) << k << " " << idx << " " << bad;
        }
}

TEST (Gate, MonoBufferIsProcessed)
{
    E e;
    e.prepare (48000.0, 512, 1);
    Settings s;
    juce::AudioBuffer<float> buf (1, 512);
    for (int k = 0; k < 20; ++k)
    {
        for (int i = 0; i < 512; ++i)
            buf.setSample (0, i, 0.5f);
        e.process (buf, s.v, zv::HostInfo());
    }
    EXPECT_NEAR (buf.getSample (0, 511), 0.5f, 1e-6);
}
