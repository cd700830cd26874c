/*
 * Tests the saturator at two levels. VoiceRig steps a single voice one sample at a time at a fixed
 * drive gain, which isolates its delay, flatness, averaging step and aliasing at a chosen depth.
 * Render pushes float blocks through the whole engine, so drive changes, the depth crossfade,
 * tone, automatic gain and reports are seen as a host would cause them. Two tests hand
 * coefficients or samples to a Python script and compare the numbers it prints.
 */
#include "KstTestUtil.h"
#include "SatEngine.h"

#include <cmath>
#include <complex>

namespace
{
using P = sat::Engine;

// One value per engine parameter, indexed by the enumerators of P. Tests overwrite single entries
// such as DRIVE and leave the rest; entries past the listed ten would be zero.
struct Settings
{
    float v[P::NUM_PARAMS] = { 10, 0, 0, 20, 20000, 100, 0, 0, 1, 0 };
};

// Energy ratio of output to input from sample `from` on. No delay is removed, so it suits only
// steady signals measured after the start has settled. x must be at least as long as y, and
// silence in x would divide by zero.
double gainDb (const std::vector<double>& y, const std::vector<double>& x, size_t from)
{
    double ey = 0, ex = 0;
    for (size_t i = from; i < y.size(); ++i)
    {
        ey += y[i] * y[i];
        ex += x[i] * x[i];
    }
    return 10 * std::log10 (ey / ex);
}

// A voice driven directly at a fixed drive gain, as the engine drives it.
struct VoiceRig
{
    P e;
    P::Voice v;
    VoiceRig (double fs, int depth, double k)
    {
        e.prepare (fs, 512, 2);
        e.k = k;
        e.rb = 0.0;
        // The secant slope of tanh between -1e-4 and 1e-4, which is 1 - 3.3e-9, so at k = 1 a
        // small signal should pass at unity.
        e.sb = (std::tanh (1e-4) - std::tanh (-1e-4)) / 2e-4;
        e.tune (v, 0, depth, 0.0);
    }
    double operator() (double x) { return e.step (v, x); }
};
} // namespace

TEST (Saturator, LatencyAndPadTables)
{
    // The pads are listed by depth, so their number also says how many depths are tried at that
    // rate: three at 44.1 and 48 kHz, two at 88.2 and 96 kHz, one above.
    struct Row { double fs; int lat; std::vector<int> pads; };
    const Row rows[] = { { 44100, 85, { 16, 6, 1 } }, { 48000, 85, { 16, 6, 1 } }, { 88200, 84, { 12, 2 } },
                         { 96000, 84, { 12, 2 } }, { 176400, 81, { 0 } }, { 192000, 81, { 0 } } };
    // The pads fall by four times the steps in OWN: (3.5 - 1) x 4 = 10 takes 16 to 6, and (4.75 -
    // 3.5) x 4 = 5 takes 6 to 1. That keeps the total delay equal at every depth, which the
    // crossfade between depths relies on.
    EXPECT_EQ (sat::OWN[0], 1.0);
    EXPECT_EQ (sat::OWN[1], 3.5);
    EXPECT_EQ (sat::OWN[2], 4.75);
    for (auto& r : rows)
    {
        // The latency must not depend on drive, even where drive selects another depth; otherwise
        // moving the control would shift the delay the host compensates.
        for (float drive : { 0.0f, 10.0f, 16.0f, 30.0f, 36.0f })
        {
            P e;
            e.prepare (r.fs, 512, 2);
            Settings s;
            s.v[P::DRIVE] = drive;
            EXPECT_EQ (e.latencyHint (s.v), r.lat) << r.fs << " " << drive;
        }
        for (size_t d = 0; d < r.pads.size(); ++d)
        {
            VoiceRig rig (r.fs, (int) d, 1.0);
            EXPECT_EQ (rig.v.pad, r.pads[d]) << r.fs << " depth " << d;
        }
    }
}

TEST (Saturator, VoiceDelayAndFlatUnityAtEveryDepth)
{
    for (double fs : { 48000.0, 96000.0 })
        for (int depth = 0; depth <= (fs < 70000 ? 2 : 1); ++depth)
        {
            {
                VoiceRig rig (fs, depth, 1.0);
                std::vector<double> y;
                // At 1e-3 the cubic term of tanh is only about 3e-10, so the curve is practically
                // linear and the largest output sample marks the voice's delay.
                for (int n = 0; n < 300; ++n)
                    y.push_back (rig (n == 0 ? 1e-3 : 0.0));
                auto at = std::max_element (y.begin(), y.end()) - y.begin();
                EXPECT_EQ (at, rig.e.LAT) << fs << " depth " << depth;
            }
            for (double f : { 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 20000.0 })
            {
                VoiceRig rig (fs, depth, 1.0);
                const double A = 1e-3, w = 2 * M_PI * f / fs;
                // amplitude by projection onto the frequency, output against the exactly delayed input
                std::complex<double> py, pr;
                for (int n = 0; n < 24000; ++n)
                {
                    const double y = rig (A * std::sin (w * n));
                    if (n > 4000)
                    {
                        const std::complex<double> e (std::cos (w * n), -std::sin (w * n));
                        py += y * e;
                        // The reference is delayed inside the sine and projected over the same
                        // samples as the output, so what the window's ends add is common to both
                        // sums and the ratio keeps only gain and phase.
                        pr += A * std::sin (w * (n - rig.e.LAT)) * e;
                    }
                }
                // The 4x filters alone ripple by up to 6.4e-5 dB at 20 kHz (within their 0.001 dB design),
                // so the voice is held to 2e-4 dB; below 5 kHz it is flat within 5e-5 dB.
                const double tol = f <= 5000.0 ? 5e-5 : 2e-4;
                EXPECT_LT (std::abs (20 * std::log10 (std::abs (py) / std::abs (pr))), tol) << fs << " depth " << depth << " " << f;
                // At 20 kHz and 48 kHz one sample is 2.6 radians, so this bound allows a timing
                // error of about 0.0004 samples.
                EXPECT_LT (std::abs (std::arg (py / pr)), 1e-3) << "in phase with the delayed input";
            }
        }
}

TEST (Saturator, EmphasisAgainstScipy)
{
    VoiceRig rig (48000.0, 0, 1.0);
    // 192000 is four times the rig's rate, the rate at which the script evaluates the
    // coefficients. Seventeen decimals keep the text conversion far below the tolerances.
    auto out = kst::test::run (kst::test::python() + " " + kst::test::sourcePath ("tests/modules/sat/ref_sat.py")
                               + " emphasis " + juce::String (rig.v.e0, 17).toStdString() + " "
                               + juce::String (rig.v.e1, 17).toStdString() + " " + juce::String (rig.v.ea, 17).toStdString()
                               + " 192000");
    auto g = kst::test::numbers (out);
    // Must stop here on a wrong count, since the lines below index g; the script's raw output is
    // printed to show why.
    ASSERT_EQ (g.size(), 3u) << out;
    EXPECT_NEAR (g[0], 0.0, 1e-9);
    EXPECT_NEAR (g[1], 3.98, 0.01);
    EXPECT_NEAR (g[2], 6.02, 0.01);
}

TEST (Saturator, EqualInputsAndFirstAdaaValue)
{
    VoiceRig rig (48000.0, 0, 1.0);
    // equal successive inputs: tanh of the input, not 0/0
    rig.v.x1 = 0.7;
    rig.v.hasF1 = false;
    rig.e.adaa (rig.v, 0.7);
    EXPECT_NEAR (rig.v.z[0], std::tanh (0.7), 1e-12);
    // after tune at 0 the first value is F(x) / x
    VoiceRig fresh (48000.0, 0, 1.0);
    // The result is the mean of tanh between the previous input and this one, (F(x) - F(x1)) / (x
    // - x1) with F = log cosh. From 0 to 0.5 that is 0.1201 / 0.5 = 0.240, not tanh 0.5 = 0.462.
    fresh.e.adaa (fresh.v, 0.5);
    EXPECT_NEAR (fresh.v.z[0], std::log (std::cosh (0.5)) / 0.5, 1e-12);
}

namespace
{
// Owns an engine whose state carries over from one go() to the next, so a test can change s in
// between. The index given to `in` restarts at 0 with each call, and output comes in whole blocks,
// so `samples` should be a multiple of the block size.
struct Render
{
    P e;
    Settings s;
    int block;
    explicit Render (double fs, int blockSize = 128) : block (blockSize) { e.prepare (fs, blockSize, 2); }
    std::vector<double> go (const std::function<double (int)>& in, int samples)
    {
        std::vector<double> out;
        for (int off = 0; off < samples; off += block)
        {
            juce::AudioBuffer<float> b (2, block);
            for (int i = 0; i < block; ++i)
                for (int c = 0; c < 2; ++c)
                    b.setSample (c, i, (float) in (off + i));
            e.process (b, s.v, {});
            for (int i = 0; i < block; ++i)
                out.push_back (b.getSample (0, i));
        }
        return out;
    }
};
} // namespace

TEST (Saturator, DepthChangeCrossfade)
{
    Render r (48000.0, 32);
    auto sine = [] (int n) { return 0.1 * std::sin (2 * M_PI * 100.0 * n / 48000.0); };
    r.go (sine, 4800);
    ASSERT_EQ (r.e.ch[0].v[r.e.cur].depth, 0);
    r.s.v[P::DRIVE] = 16.0f;
    // chunk by chunk: unheard while fadeWait counts down in whole chunks, then 480 samples of fade
    int unheard = 0, fadeSamples = 0, n = 4800;
    std::vector<double> out;
    double prevPos = 0;
    // Forty chunks are 1280 samples, ample for the wait and the 480-sample fade; the loop normally
    // leaves when fading clears.
    for (int k = 0; k < 40; ++k)
    {
        // Read before the chunk runs, because processing it counts fadeWait down.
        const bool waiting = r.e.fading && r.e.fadeWait >= 1;
        // Adding n continues the sine where the last call stopped; a phase jump here would look
        // like a step from the crossfade.
        auto y = r.go ([&] (int i) { return sine (n + i); }, 32);
        if (k == 0)
            ASSERT_TRUE (r.e.fading);
        out.insert (out.end(), y.begin(), y.end());
        n += 32;
        if (k > 0 && waiting)
            unheard += 32;
        // the position moves 32/480 per chunk (a last rounding-sized step may close it)
        if (r.e.pos - prevPos > 1e-9)
        {
            fadeSamples += 32;
            EXPECT_NEAR (r.e.pos - prevPos, 32.0 / 480.0, 1e-12);
        }
        prevPos = r.e.pos;
        if (! r.e.fading)
            break;
    }
    // The chunk that started the fade was left out of the count, hence the + 32. Reaching 101 in
    // whole chunks takes four of them, 128 samples.
    EXPECT_GE (unheard + 32, 101);
    EXPECT_EQ (unheard % 32, 0);
    EXPECT_EQ (fadeSamples, 480);
    EXPECT_EQ (r.e.ch[0].v[r.e.cur].depth, 1);
    // no step: the output's sample-to-sample change stays within the signal's own slope plus 1e-3
    double maxStep = 0;
    for (size_t i = 1; i < out.size(); ++i)
        maxStep = std::max (maxStep, std::abs (out[i] - out[i - 1]));
    // Comes to about 0.0026 per sample, so the limit below is about 0.0036.
    const double slope = 0.1 * 2 * M_PI * 100.0 / 48000.0 * 2.0; // generous bound on a driven 100 Hz sine
    EXPECT_LT (maxStep, slope + 1e-3);

    // Drive moves that must not change depth at these rates. A finished crossfade would also leave
    // fading false, so the depth is read as well.
    for (auto [fs, from, to] : { std::tuple { 96000.0, 14.0f, 22.0f }, std::tuple { 192000.0, 0.0f, 36.0f } })
    {
        Render q (fs);
        q.s.v[P::DRIVE] = from;
        q.go (sine, 2048);
        q.s.v[P::DRIVE] = to;
        q.go (sine, 2048);
        EXPECT_FALSE (q.e.fading) << fs;
        EXPECT_EQ (q.e.ch[0].v[q.e.cur].depth, 0) << fs;
    }
}

TEST (Saturator, ToneTiltBeforeAutoGain)
{
    auto level = [] (double f, float tone) {
        Render r (48000.0);
        r.s.v[P::TONE] = tone;
        // Automatic gain would level the output and hide the tilt.
        r.s.v[P::AUTO] = 0.0f;
        std::vector<double> x;
        auto y = r.go ([&] (int n) { return 1e-3 * std::sin (2 * M_PI * f * n / 48000.0); }, 48000);
        for (int n = 0; n < 48000; ++n)
            x.push_back (1e-3 * std::sin (2 * M_PI * f * n / 48000.0));
        return gainDb (y, x, 8000);
    };
    // Taking the difference cancels any gain common to both frequencies and leaves only the tilt.
    const double lo = level (100.0, 100.0f), hi = level (10000.0, 100.0f);
    EXPECT_NEAR (hi - lo, 11.0, 0.1);
}

TEST (Saturator, AutoGainHeatAndReport)
{
    Render r (48000.0);
    r.s.v[P::DRIVE] = 36.0f;
    r.go ([] (int n) { return 0.9 * std::sin (2 * M_PI * 200.0 * n / 48000.0); }, 48000);
    juce::DynamicObject rep;
    r.e.report (rep);
    const double ag = rep.getProperty ("autoGain"), heat = rep.getProperty ("heat");
    EXPECT_GT (heat, 0.0);
    EXPECT_GT (ag, 1.0);
    EXPECT_LE (ag, 40.0);
    ASSERT_TRUE (rep.getProperty ("scopeIn").isArray());
    EXPECT_EQ (rep.getProperty ("scopeIn").size(), 256);
    EXPECT_EQ (rep.getProperty ("scopeOut").size(), 256);

    // A report hands over the fresh readings once; with no audio processed in between, the second
    // has none.
    juce::DynamicObject again;
    r.e.report (again);
    EXPECT_FALSE (again.hasProperty ("heat")) << "nothing fresh: only the frame's keys";

    // Twelve seconds of silence give the automatic gain time to return to within 1e-6 of unity.
    r.go ([] (int) { return 0.0; }, 48000 * 12);
    juce::DynamicObject quiet;
    r.e.report (quiet);
    EXPECT_NEAR ((double) quiet.getProperty ("autoGain"), 1.0, 1e-6);
    EXPECT_EQ ((double) quiet.getProperty ("heat"), 0.0);

    // a quiet input passes at the same level
    Render q (48000.0);
    std::vector<double> x;
    auto y = q.go ([] (int n) { return 1e-3 * std::sin (2 * M_PI * 1000.0 * n / 48000.0); }, 48000);
    for (int n = 0; n < 48000; ++n)
        x.push_back (1e-3 * std::sin (2 * M_PI * 1000.0 * n / 48000.0));
    EXPECT_NEAR (gainDb (y, x, 24000), 0.0, 0.01);
}

TEST (Saturator, AliasingFallsWithDepth)
{
    // A loud high tone through the curve at 4x, 8x and 16x: energy outside its harmonics falls.
    kst::test::TempDir tmp;
    // Exactly 1478 cycles fit in 8192 samples, so harmonics fall on bins without leakage. At 4x
    // the 21st harmonic, 181.9 kHz, folds around 192 kHz to 10.1 kHz; at 8x the first to land in
    // the audio band is the 43rd, which is far weaker.
    const double fs = 48000.0, f0 = 48000.0 * 1478.0 / 8192.0; // about 8.66 kHz, on a bin
    std::vector<double> alias;
    for (int depth = 0; depth <= 2; ++depth)
    {
        VoiceRig rig (fs, depth, std::pow (10.0, 24.0 / 20.0));
        std::vector<double> y;
        for (int n = 0; n < 8192 + 2000; ++n)
        {
            const double v = rig (0.5 * std::sin (2 * M_PI * f0 * n / fs));
            // The first 2000 samples hold the filters' start and would spread over the spectrum.
            if (n >= 2000)
                y.push_back (v);
        }
        auto f = tmp / "y.txt";
        kst::test::writeNumbers (f, y.data(), y.size());
        auto out = kst::test::run (kst::test::python() + " " + kst::test::sourcePath ("tests/modules/sat/ref_sat.py")
                                   + " alias " + f.getFullPathName().toStdString() + " 48000 "
                                   + juce::String (f0, 12).toStdString());
        alias.push_back (kst::test::numbers (out).at (0));
    }
    // The first doubling must gain at least 3 dB; the second need only improve.
    EXPECT_LT (alias[1], alias[0] - 3.0);
    EXPECT_LT (alias[2], alias[1]);
    RecordProperty ("alias_dB", juce::String (alias[0]) .toStdString() + " " + juce::String (alias[1]).toStdString() + " "
                                    + juce::String (alias[2]).toStdString());
    std::printf ("alias energy: 4x %.1f dB, 8x %.1f dB, 16x %.1f dB\n", alias[0], alias[1], alias[2]);
}
