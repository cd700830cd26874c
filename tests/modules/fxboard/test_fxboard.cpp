/*
 * Feeds constants and noise through a chorus, a phaser and a tremolo and compares the results with
 * closed forms worked out in the tests. A rig ties an engine to an array of settings that the
 * engine reads through a raw pointer, so a test changes a setting, runs samples and then looks at
 * the output or straight into the stage state. That state carries over from one run to the next,
 * so the order and length of the runs matter. Many expectations count samples: a call is cut into
 * control chunks of at most 32 frames, and a stage fades in or out over 20 ms, 960 samples at 48
 * kHz. The knob test goes through the module's factory instead, with its shorter list of eight
 * knobs.
 */
#include "FxboardEngine.h"
#include "FxboardParams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace
{
using fxboard::Engine;
constexpr double PI = 3.14159265358979323846;

// The full parameter array as the factory holds it, with the knobs at their defaults.
struct Settings
{
    // Kept in the order of list(), because the tests index it with the engine's own constants such
    // as CH_ON.
    std::vector<float> v;
    Settings()
    {
        for (auto& s : fxp_fxboard::list())
            v.push_back (s.def);
    }
    float& operator[] (int i) { return v[(size_t) i]; }
};

// The engine holds a pointer into s.v, not a copy of the values, so a setting changed between two
// runs takes effect at the next one. A copied Rig would point into the settings of the one it came
// from until its own first run.
struct Rig
{
    Engine e;
    Settings s;
    explicit Rig (double fs = 48000.0)
    {
        e.prepare (fs, 512, 2);
        e.p = s.v.data();
    }
    // Runs n samples of the given signals through run() in frame-sized chunks of `chunk`.
    void run (std::vector<double>& l, std::vector<double>& r, int chunk = 128)
    {
        e.p = s.v.data();
        // The last chunk takes what is left: 4000 samples in chunks of 128 make 31 full chunks and
        // one of 32. Both channels must have the same length, as only the left one is measured.
        for (size_t o = 0; o < l.size(); o += (size_t) chunk)
            e.run (l.data() + o, r.data() + o, (int) std::min<size_t> ((size_t) chunk, l.size() - o));
    }
};

std::vector<double> noise (size_t n, unsigned seed)
{
    std::vector<double> x (n);
    for (auto& v : x)
    {
        seed = seed * 1664525u + 1013904223u;
        v = ((double) (seed >> 8) / 8388608.0 - 1.0) * 0.5;
    }
    return x;
}

// Smoothstep, the curve the tests expect a fade to follow: 0 gives 0, 0.5 gives 0.5 and 1 gives 1,
// with a flat slope at both ends.
double smooth (double f) { return (3 - 2 * f) * f * f; }

juce::var report (Engine& e)
{
    auto* o = new juce::DynamicObject();
    // The var takes a reference before extra() fills the object, so the object is counted from the
    // start and lives on in the returned value.
    juce::var keep (o);
    e.extra (*o);
    return keep;
}
} // namespace

TEST (FxBoard, AllStagesOffPassesInputExactly)
{
    Rig rig;
    // The chorus is the one stage that is on by default, so this alone switches everything off.
    rig.s[fxboard::CH_ON] = 0;
    auto l = noise (5000, 1), r = noise (5000, 2);
    auto l0 = l, r0 = r;
    rig.run (l, r, 100);
    EXPECT_EQ (l, l0);
    EXPECT_EQ (r, r0);
    // The chorus still wrote its lines while off.
    EXPECT_EQ (rig.e.fxCh.bl[(size_t) rig.e.fxCh.w], (float) l0.back());
}

TEST (FxBoard, ZeroMixAndZeroDepthAreIdentity)
{
    struct Case { int on, knob; float value; };
    for (Case c : { Case { fxboard::CH_ON, fxboard::CH_MIX, 0.0f }, Case { fxboard::TR_ON, fxboard::TR_DEPTH, 0.0f } })
    {
        Rig rig;
        // Off first, then the stage under test on: in the chorus case the next line switches it
        // back on, and the other order would leave nothing running.
        rig.s[fxboard::CH_ON] = 0;
        rig.s[c.on] = 1;
        rig.s[c.knob] = c.value;
        auto l = noise (4000, 3), r = noise (4000, 4);
        auto l0 = l, r0 = r;
        rig.run (l, r);
        EXPECT_EQ (l, l0) << c.on;
        EXPECT_EQ (r, r0) << c.on;
    }
}

// On the first chunk the gain is held at g while the blend towards it rises in a straight line. At
// 48 kHz the fade reaches 32 / 960 = 0.0333, so S1 is 0.00326; the phase of 0.00333 gives g =
// 0.5105, and the 32nd sample comes out at about 0.9984.
TEST (FxBoard, TremoloFirstChunkGainAndSmoothstepFade)
{
    for (double fs : { 44100.0, 48000.0 })
    {
        Rig rig (fs);
        rig.s[fxboard::CH_ON] = 0;
        rig.s[fxboard::TR_ON] = 1;
        rig.s[fxboard::TR_DEPTH] = 100;
        std::vector<double> l (32, 1.0), r (32, 1.0);
        rig.run (l, r);
        const double ph = 5.0 * 32 / fs;                      // phase at the chunk's end
        const double g = 1 - (1 - std::sin (2 * PI * ph)) / 2; // raw sine on the first chunk
        const double S1 = smooth (32 / (0.02 * fs));
        for (int i = 1; i <= 32; ++i)
            EXPECT_NEAR (l[(size_t) i - 1], 1 + i * S1 / 32 * (g - 1), 1e-14) << i;
        EXPECT_EQ (l, r);
        // Full fade after 20 ms, then the level follows 1 - (1 - u) / 2 between 0 and 1.
        std::vector<double> l2 (48000, 1.0), r2 (48000, 1.0);
        rig.run (l2, r2);
        EXPECT_EQ (rig.e.fxTr.fade, 1.0);
        // The first 2000 samples are left out so that the fade, 882 samples at 44.1 kHz and 960 at
        // 48 kHz, is over. The sine is smoothed, which keeps the level slightly short of 0 and 1,
        // hence the tolerance.
        const auto [lo, hi] = std::minmax_element (l2.begin() + 2000, l2.end());
        EXPECT_NEAR (*lo, 0.0, 2e-3);
        EXPECT_NEAR (*hi, 1.0, 2e-3);
        EXPECT_EQ (rig.e.fxTr.llo, rig.e.fxTr.rlo);
    }
}

TEST (FxBoard, TremoloResumesWhereItStopped)
{
    Rig rig;
    rig.s[fxboard::CH_ON] = 0;
    rig.s[fxboard::TR_ON] = 1;
    std::vector<double> l (4800, 1.0), r (4800, 1.0);
    rig.run (l, r);
    rig.s[fxboard::TR_ON] = 0;
    // 4800 samples off are more than the 960 of the fade, so the stage has come to rest before its
    // phase and smoothed sine are noted.
    rig.run (l, r);
    EXPECT_EQ (rig.e.fxTr.fade, 0.0);
    const double ph = rig.e.fxTr.ph, us = rig.e.fxTr.us;
    rig.s[fxboard::TR_ON] = 1;
    std::vector<double> a (32, 1.0), b (32, 1.0);
    rig.run (a, b);
    EXPECT_NEAR (rig.e.fxTr.ph, std::fmod (ph + 5.0 * 32 / 48000, 1.0), 1e-12);
    const double w = std::sin (2 * PI * rig.e.fxTr.ph);
    // The smoothed sine goes on from its old value instead of jumping to the new one as on a first
    // chunk. Its time constant is 48 samples, 1 ms, so a chunk of 32 covers 1 - exp(-0.667), about
    // 49 % of the distance.
    EXPECT_NEAR (rig.e.fxTr.us, us + (w - us) * (1 - std::exp (-32 / 48.0)), 1e-12);
}

TEST (FxBoard, PhaserSettlesToClosedFormOnSteadyInput)
{
    // At DC every all-pass stage passes 1, so v = kin x + fb v: v = (1 - fb^2 / 2) / (1 - fb).
    const double fb = 0.3, v = (1 - 0.5 * fb * fb) / (1 - fb);
    struct Case { float mix; double expect; };
    // Mix 0 does not give the input back, because the dry path carries the feedback sum as well.
    // With fb = 0.3, v = 0.955 / 0.7 = 1.364, so an input of 0.25 settles at 0.341. At mix 50 both
    // paths weigh cos(pi / 4), which gives 0.482.
    for (Case c : { Case { 0.0f, v }, Case { 50.0f, std::cos (PI / 4) * 2 * v }, Case { 100.0f, v * std::sin (PI / 2) + v * std::cos (PI / 2) } })
    {
        Rig rig;
        rig.s[fxboard::CH_ON] = 0;
        rig.s[fxboard::PH_ON] = 1;
        rig.s[fxboard::PH_MIX] = c.mix;
        rig.s[fxboard::PH_RATE] = 0.02f; // nearly still corner
        std::vector<double> l (96000, 0.25), r (96000, 0.25);
        rig.run (l, r);
        // The slowly moving corner leaves a small residue in the all-pass output.
        EXPECT_NEAR (l.back(), 0.25 * c.expect, 1e-5) << c.mix;
        EXPECT_NEAR (r.back(), 0.25 * c.expect, 1e-5) << c.mix;
    }
    EXPECT_EQ (fxboard::lim (1.5), 1.5);
    // Above 2 the excess goes through tanh, so 3 becomes 2 + tanh(1) = 2.7616 and no input gets
    // past 3; negative input mirrors this.
    EXPECT_NEAR (fxboard::lim (3.0), 2 + std::tanh (1.0), 1e-15);
    EXPECT_NEAR (fxboard::lim (-3.0), -2.7615941559557649, 1e-15);
    EXPECT_LE (fxboard::lim (1e300), 3.0);
}

TEST (FxBoard, PhaserCornersAndCoefficients)
{
    Rig rig;
    rig.s[fxboard::CH_ON] = 0;
    rig.s[fxboard::PH_ON] = 1;
    double lo = 1e9, hi = 0;
    // 200 rounds of 640 samples are about 2.67 s, which has to take in both ends of the sweep for
    // lo and hi below. Each round compares the corners with the phase left by its last chunk; the
    // right one runs a quarter cycle ahead.
    for (int k = 0; k < 200; ++k)
    {
        std::vector<double> l (640, 0.1), r (640, 0.1);
        rig.run (l, r);
        auto& h = rig.e.fxPh;
        const double fl = 700 * std::exp2 (1.2 * std::sin (2 * PI * h.ph));
        const double fr = 700 * std::exp2 (1.2 * std::sin (2 * PI * (h.ph + 0.25)));
        EXPECT_NEAR (h.fcL, fl, 1e-9);
        EXPECT_NEAR (h.fcR, fr, 1e-9);
        const double t = std::tan (PI * fl / 48000);
        EXPECT_NEAR (h.aL, (t - 1) / (t + 1), 1e-12);
        lo = std::min (lo, h.fcL);
        hi = std::max (hi, h.fcL);
    }
    EXPECT_NEAR (lo, 700 * std::exp2 (-1.2), 0.5); // 304.7 Hz
    EXPECT_NEAR (hi, 700 * std::exp2 (1.2), 0.5);  // 1608 Hz
}

TEST (FxBoard, FractionalReadIsExactLinearAndHermite)
{
    std::vector<float> line (16);
    const int w = 10;
    // The newest sample sits at w and older ones lie below it, wrapping through the mask: 12
    // samples back is (10 - 12) & 15 = 14. The line length must be a power of two for this. All
    // the values are multiples of 1/8, so the float line holds them exactly.
    for (int k = 0; k < 16; ++k)
        line[(size_t) ((w - k) & 15)] = (float) (0.5 + 0.25 * k - 0.125 * k * k); // quadratic in the delay
    auto q = [] (double d) { return 0.5 + 0.25 * d - 0.125 * d * d; };
    EXPECT_EQ (fxboard::rd (line.data(), 15, w, 3.0), (double) line[7]);
    // Under one sample there is no newer neighbour for the cubic, so the read is a straight line:
    // 0.53125 here, where the quadratic itself would give 0.5547.
    EXPECT_NEAR (fxboard::rd (line.data(), 15, w, 0.25), q (0) + 0.25 * (q (1) - q (0)), 1e-12);
    for (double d : { 1.5, 2.25, 5.75 })
        EXPECT_NEAR (fxboard::rd (line.data(), 15, w, d), q (d), 1e-12) << d; // Hermite is exact on quadratics
    line.assign (16, 0.0f);
    line[(size_t) ((w - 2) & 15)] = 1.0f;
    // The Hermite kernel at f = 0.5 around a single impulse: 0.5625 from both neighbours.
    EXPECT_NEAR (fxboard::rd (line.data(), 15, w, 1.5), 0.5625, 1e-12);
    EXPECT_NEAR (fxboard::rd (line.data(), 15, w, 2.5), 0.5625, 1e-12);
    // The impulse is now the outer neighbour of the pair at 3 and 4 samples, with weight -1/16.
    // The four weights, twice 0.5625 and twice -0.0625, add up to 1.
    EXPECT_NEAR (fxboard::rd (line.data(), 15, w, 3.5), -0.0625, 1e-12);
    EXPECT_EQ (fxboard::rd (line.data(), 15, w, 0.5), 0.0); // under one sample: a straight line between the two newest
}

TEST (FxBoard, ChorusWetIsLowPassedDelayedInput)
{
    // With no swing the left tap sits still at 11 ms: the wet sound is the input 528 samples late,
    // through y += a (x - y), a = 1 - exp(-2 pi 9000 / fs).
    Rig rig;
    rig.s[fxboard::CH_DEPTH] = 0;
    rig.s[fxboard::CH_MIX] = 100;
    rig.e.fxCh.fade = 1.0; // already switched in: the first chunk primes without a fade
    auto x = noise (6000, 7);
    auto l = x, r = x;
    rig.run (l, r);
    const double a = 1 - std::exp (-2 * PI * 9000 / 48000.0);
    double z = 0;
    double err = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        // The delay line stores floats, so the reference rounds its input the same way. Before
        // sample 528, 11 ms at 48 kHz, the line gives silence.
        z += a * ((i >= 528 ? (double) (float) x[i - 528] : 0.0) - z);
        err = std::max (err, std::abs (l[i] - (std::cos (PI / 2) * x[i] + z)));
    }
    EXPECT_LT (err, 1e-12);
    EXPECT_EQ (l, r);
}

TEST (FxBoard, ChorusSwingsLeftAndRightOppositely)
{
    Rig rig;
    std::vector<double> l (48000, 0.0), r (48000, 0.0);
    rig.run (l, r);
    auto& c = rig.e.fxCh;
    const double ms = 48.0;
    EXPECT_NEAR (c.swing, 1.8 * ms, 1e-9);
    // At 48 kHz the tap moves 86.4 samples either side of 528, from 441.6 to 614.4; the tap at
    // index 3 takes the opposite sign.
    EXPECT_NEAR (c.d[0], 11 * ms + 1.8 * ms * std::sin (2 * PI * c.ph), 1e-9);
    EXPECT_NEAR (c.d[3], 11 * ms - 1.8 * ms * std::sin (2 * PI * c.ph), 1e-9);
    EXPECT_NEAR (c.ph, 0.5, 1e-9); // 1 s at 0.5 Hz
    for (double fs : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        Rig g (fs);
        // Powers of two, as the masked read needs, and long enough for the widest delay of 12.8
        // ms: about 614, 1229 and 2458 samples at 48, 96 and 192 kHz.
        EXPECT_EQ (g.e.fxCh.size, fs < 50000 ? 2048 : (fs < 100000 ? 4096 : 8192));
        std::vector<double> a (64, 0.0), b (64, 0.0);
        g.run (a, b);
        auto rep = report (g.e);
        EXPECT_NEAR ((double) rep["chSw"], 1.8, 1e-5) << fs;
    }
}

// A call of 40 samples becomes chunks of 32 and 8, and kc and fstep keep the values of the last
// one, hence the 8. The fade adds up both: 32 / 960 + 8 / 960.
TEST (FxBoard, ControlChunksAndFadeSteps)
{
    Rig rig;
    std::vector<double> l (40, 0.1), r (40, 0.1);
    rig.run (l, r, 40);
    EXPECT_NEAR (rig.e.kc, 1 - std::exp (-8 / (0.02 * 48000)), 1e-15);
    EXPECT_NEAR (rig.e.fstep, 8 / 960.0, 1e-15);
    EXPECT_NEAR (rig.e.fxCh.fade, 40 / 960.0, 1e-15);
    std::vector<double> l2 (920, 0.1), r2 (920, 0.1);
    rig.run (l2, r2);
    EXPECT_NEAR (rig.e.fxCh.fade, 1.0, 1e-12); // 960 samples in all
    rig.s[fxboard::CH_ON] = 0;
    // 920 samples off take the fade from 1 down to 40 / 960, still above 0. The 72 that follow are
    // more than the 40 needed, so it must stop at exactly 0 and not go below.
    rig.run (l2, r2);
    EXPECT_GT (rig.e.fxCh.fade, 0.0);
    std::vector<double> l3 (72, 0.1), r3 (72, 0.1);
    rig.run (l3, r3);
    EXPECT_EQ (rig.e.fxCh.fade, 0.0);
}

TEST (FxBoard, ReportBeforeAndAfterFirstBlock)
{
    Rig rig;
    auto before = report (rig.e);
    EXPECT_EQ ((int) before["act"], 0);
    for (auto* k : { "chPh", "chSw", "phL", "phR", "trL", "trR", "flL" })
        EXPECT_EQ ((double) before[k], 0.0) << k;
    std::vector<double> l (128, 0.1), r (128, 0.1);
    rig.run (l, r);
    auto after = report (rig.e);
    EXPECT_EQ ((int) after["act"], 8);
    EXPECT_EQ ((double) after["phL"], 700.0);
    EXPECT_EQ ((double) after["phR"], 700.0);
    EXPECT_EQ ((double) after["trL"], 1.0);
    EXPECT_EQ ((double) after["trR"], 1.0);
    EXPECT_NEAR ((double) after["flL"], 100000.0 / 48000, 1e-6);
    EXPECT_NEAR ((double) after["chPh"], 0.5 * 128 / 48000, 1e-7);
    // Pins the number of fields in a report, so adding or removing one means changing this count
    // too.
    EXPECT_EQ (after.getDynamicObject()->getProperties().size(), 23);
    // A busy lock drops the block's values: the page gets the previous ones again.
    rig.s[fxboard::PH_ON] = 1;
    rig.s[fxboard::TR_ON] = 1;
    {
        // This thread holds the lock itself while it calls run(), so run() may only try it;
        // waiting would hang the test. The inner scope lets go before the next report is asked
        // for.
        const juce::SpinLock::ScopedLockType hold (rig.e.repLock);
        rig.run (l, r);
    }
    EXPECT_EQ ((int) report (rig.e)["act"], 8);
    rig.run (l, r);
    // The chorus bit is 8, and the phaser and tremolo add 2 and 32 between them, 42 in all.
    EXPECT_EQ ((int) report (rig.e)["act"], 2 | 8 | 32);
}

TEST (FxBoard, RunawayStateBringsEveryStageToRest)
{
    Rig rig;
    rig.s[fxboard::PH_ON] = 1;
    rig.s[fxboard::TR_ON] = 1;
    std::vector<double> l (2048, 0.3), r (2048, 0.3);
    rig.run (l, r);
    // One state is made NaN and another huge but finite, as both kinds must be caught. The tremolo
    // is left intact and still has to come to rest with the others.
    rig.e.fxPh.zl[0] = std::nan ("");
    rig.e.fxCh.zl = 1e13;
    std::vector<double> a (128, 0.3), b (128, 0.3);
    rig.run (a, b);
    EXPECT_EQ (rig.e.fxPh.fade, 0.0);
    EXPECT_EQ (rig.e.fxCh.fade, 0.0);
    EXPECT_EQ (rig.e.fxTr.fade, 0.0);
    EXPECT_EQ (rig.e.fxCh.ph, 0.0);
    // 2048 samples are more than twice the fade, so the stages, still switched on, have time to
    // come back in fully.
    rig.run (l, r);
    for (double v : l)
        EXPECT_TRUE (std::isfinite (v));
    EXPECT_EQ (rig.e.fxPh.fade, 1.0); // switched in again
}

TEST (FxBoard, ModuleThroughItsKnobs)
{
    auto engine = kst::modFxboard()();
    engine->prepare (48000, 256, 2);
    const auto knobs = lite_fxboard::params();
    ASSERT_EQ (knobs.size(), 8u);
    std::vector<float> k;
    for (auto& s : knobs)
        k.push_back (s.def);
    EXPECT_EQ (k, (std::vector<float> { 1, 45, 0, 50, 0, 60, 100, 0 }));
    EXPECT_EQ (engine->latencyHint (k.data()), 0);
    EXPECT_EQ (engine->tailSeconds (k.data()), 0.5);
    for (double fs : { 44100.0, 96000.0 })
    {
        engine->prepare (fs, 256, 2);
        EXPECT_EQ (engine->latencySamples(), 0);
    }
    // Back to 48 kHz, since the loop above left the engine prepared at 96 kHz.
    engine->prepare (48000, 256, 2);
    juce::AudioBuffer<float> buf (2, 256);
    k[2] = 1;
    k[4] = 1;
    for (int b = 0; b < 40; ++b)
    {
        for (int i = 0; i < 256; ++i)
        {
            buf.setSample (0, i, (float) std::sin (0.05 * (b * 256 + i)));
            // A single NaN in the right channel of block 20. The check after each block covers
            // that block as well as the 19 after it, so the NaN may neither come out nor stay
            // behind in the state.
            buf.setSample (1, i, b == 20 && i == 3 ? std::numeric_limits<float>::quiet_NaN() : 0.5f);
        }
        engine->process (buf, k.data(), zv::HostInfo {});
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 256; ++i)
                ASSERT_TRUE (std::isfinite (buf.getSample (c, i)));
    }
    EXPECT_EQ (engine->latencySamples(), 0);
}

TEST (FxBoard, StillPhaserMatchesItsTransferFunction)
{
    // With no sweep the phaser is linear and time-invariant:
    // H = kin (dry D + wet N) / (D - fb z^-1 N), N = (a + z^-1)^4, D = (1 + a z^-1)^4.
    for (float mix : { 0.0f, 30.0f, 50.0f, 100.0f })
    {
        Rig rig;
        rig.s[fxboard::CH_ON] = 0;
        rig.s[fxboard::PH_ON] = 1;
        rig.s[fxboard::PH_DEPTH] = 0;
        rig.s[fxboard::PH_MIX] = mix;
        // Starts fully switched in, as a fade would change the gain over time and the fixed
        // transfer function would not hold.
        rig.e.fxPh.fade = 1.0;
        auto x = noise (4000, 11);
        auto l = x, r = x;
        // Chunks of 77 split unevenly into 32, 32 and 13, so the match also shows that chunk edges
        // leave no trace in the output.
        rig.run (l, r, 77);
        const double t = std::tan (PI * 700 / 48000), a = (t - 1) / (t + 1);
        const double fb = (double) 30.0f / 100, kin = 1 - 0.5 * fb * fb;
        const double dry = std::cos (mix / 100.0 * PI / 2), wet = std::sin (mix / 100.0 * PI / 2);
        std::vector<double> N { 1 }, D { 1 };
        // Each round multiplies N by (a + z^-1) and D by (1 + a z^-1), index k being the power of
        // z^-1. After one round N is { a, 1 } and D is { 1, a }; after two, N is { a^2, 2a, 1 }.
        for (int s = 0; s < 4; ++s)
        {
            std::vector<double> n2 (N.size() + 1, 0.0), d2 (D.size() + 1, 0.0);
            for (size_t k = 0; k < N.size(); ++k)
            {
                n2[k] += a * N[k];
                n2[k + 1] += N[k];
                d2[k] += D[k];
                d2[k + 1] += a * D[k];
            }
            N = n2;
            D = d2;
        }
        std::vector<double> B (6, 0.0), A (6, 0.0);
        for (size_t k = 0; k < 5; ++k)
        {
            B[k] = kin * (dry * D[k] + wet * N[k]);
            A[k] += D[k];
            // The feedback comes one sample late, so N moves up one place; this is why A and B
            // have six entries for a fourth-order chain.
            A[k + 1] -= fb * N[k];
        }
        double err = 0;
        std::vector<double> y (x.size());
        // Runs the transfer function as a difference equation from rest: terms before the first
        // sample are skipped, which counts them as zero.
        for (size_t n = 0; n < x.size(); ++n)
        {
            double acc = 0;
            for (size_t k = 0; k < 6; ++k)
                if (n >= k)
                    acc += B[k] * x[n - k] - (k > 0 ? A[k] * y[n - k] : 0.0);
            y[n] = acc / A[0];
            err = std::max (err, std::abs (y[n] - l[n]));
        }
        EXPECT_LT (err, 1e-9) << mix;
        EXPECT_EQ (l, r);
    }
}
