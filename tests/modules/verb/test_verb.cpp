/*
 * Drives a reverb engine with impulses, noise, tones and silence and checks its outputs, delay
 * lengths, decay times, report values and recovery from broken samples. Most cases build a small
 * fixture that prepares the engine, keeps one set of knob values and feeds audio through it in
 * blocks. The engine keeps its ringing state between those feeds, so the order of feeds within a
 * case matters, and a case that needs a silent start builds a new fixture. Several checks read the
 * engine's own fields directly, which ties them to its internal layout as well as to its sound.
 * The decay case also needs a Python interpreter, since a script measures the response.
 */
#include "KstFirForms.h"
#include "KstTestUtil.h"
#include "VerbEngine.h"

#include <cmath>
#include <cstring>
#include <random>

namespace
{
using E = verb::Engine;

// The values the rack holds the engine at, with the knob defaults.
struct Settings
{
    // Positional: the order must match the engine's parameter enum, because the tests overwrite
    // single entries through names such as E::SIZE and E::DECAY.
    float v[E::NUM_PARAMS] = { 20, 55, 2.2f, 40, 80, 100, 100, 0, 1.2f, 30, 80, 12000, 1, 0, 0 };
};

// Engine plus knob values. A change to s.v reaches the engine with the next go call, and the tail
// left by one call carries on into the next.
struct Rig
{
    E e;
    Settings s;
    explicit Rig (double fs = 48000.0) { e.prepare (fs, 128, 2); }
    // processes left/right input in blocks of 128, returns the output
    std::pair<std::vector<float>, std::vector<float>> go (const std::vector<float>& l, const std::vector<float>& r)
    {
        // The right output is spelled orr because "or" is a reserved operator word in C++. r must
        // be at least as long as l, whose length sets the loop.
        std::vector<float> ol (l.size()), orr (l.size());
        for (size_t off = 0; off < l.size(); off += 128)
        {
            // The last block may be short: 300 samples run as 128, 128 and 44.
            const int n = (int) std::min<size_t> (128, l.size() - off);
            juce::AudioBuffer<float> b (2, n);
            for (int i = 0; i < n; ++i)
            {
                b.setSample (0, i, l[off + (size_t) i]);
                b.setSample (1, i, r[off + (size_t) i]);
            }
            // Processes in place, so the loop below reads the output from the buffer that held the
            // input.
            e.process (b, s.v, {});
            for (int i = 0; i < n; ++i)
            {
                ol[off + (size_t) i] = b.getSample (0, i);
                orr[off + (size_t) i] = b.getSample (1, i);
            }
        }
        return { ol, orr };
    }
};

// Index of the first sample that is not exactly zero, or v.size() when there is none; callers
// compare with the size to detect silence.
size_t firstNonZero (const std::vector<float>& v)
{
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0.0f)
            return i;
    return v.size();
}
} // namespace

TEST (Reverb, FlavourTableAndTails)
{
    const auto& t = verb::flavours();
    // An assertion rather than an expectation, because the lines below read t[0] and must not run
    // on an empty table.
    ASSERT_EQ (t.size(), 1u); // the Hall alone: the other flavours are not part of this system
    EXPECT_STREQ (t[0].name, "Hall");
    EXPECT_EQ (verb::FIRST_FLAVOUR, 1);
    EXPECT_NEAR (t[0].erGain, 0.385633, 1e-6);
    const double lines[16] = { 29.0000, 31.9667, 33.7109, 37.1595, 39.2501, 43.9675, 46.7789, 51.9811,
                               54.3778, 60.3765, 64.3923, 71.5533, 75.2149, 82.9093, 87.9979, 97.0000 };
    for (int j = 0; j < 16; ++j)
        EXPECT_NEAR (t[0].lines[j], lines[j], 5e-5) << j;

    E e;
    Settings s;
    // The three pairs lie on one line, 1.2 times the decay plus 0.32: 2.2 gives 2.64 + 0.32 =
    // 2.96. The engine is not prepared here, so the tail must follow from the knob values alone.
    for (auto [decay, tail] : { std::pair { 0.2f, 0.56 }, std::pair { 2.2f, 2.96 }, std::pair { 20.0f, 24.32 } })
    {
        s.v[E::DECAY] = decay;
        EXPECT_NEAR (e.tailSeconds (s.v), tail, 1e-6) << decay;
    }
}

TEST (Reverb, GeometryAt48k)
{
    Rig r;
    const int left[4] = { 275, 207, 733, 536 }, right[4] = { 290, 221, 685, 574 };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (r.e.apLen[i], left[i]);
        // The right channel's lengths begin at index 6 of the same array, not directly after the
        // four left ones checked here.
        EXPECT_EQ (r.e.apLen[6 + i], right[i]);
    }
    EXPECT_EQ (r.e.RL, 32768);
    EXPECT_EQ (r.e.AL, 2048);
    EXPECT_EQ (r.e.LL, 16384);

    // Knob position and the sixteen line lengths in samples it must give. The size scales the
    // flavour table: its first entry, 29 ms, is 1392 samples at 48 kHz, and becomes 487 at size 0
    // (about 0.35 times) and 2789 at size 100 (about twice).
    struct Row { float size; std::vector<double> lt; };
    const Row rows[] = {
        { 55, { 1277, 1409, 1481, 1637, 1721, 1931, 2053, 2281, 2383, 2647, 2833, 3137, 3299, 3637, 3863, 4253 } },
        { 0, { 487, 541, 569, 631, 659, 739, 787, 877, 919, 1019, 1087, 1213, 1277, 1399, 1481, 1637 } },
        { 100, { 2789, 3079, 3251, 3571, 3769, 4229, 4493, 4993, 5227, 5801, 6197, 6869, 7229, 7963, 8461, 9319 } },
    };
    for (auto& row : rows)
    {
        r.s.v[E::SIZE] = row.size;
        // One silent block is enough for the engine to take the new size. Lt holds the target
        // lengths; the lengths in use, Lc, may still be gliding towards them.
        r.go (std::vector<float> (128), std::vector<float> (128));
        EXPECT_EQ (std::vector<double> (r.e.Lt, r.e.Lt + 16), row.lt) << row.size;
    }
}

TEST (Reverb, FirstBlockStartsOnTarget)
{
    Rig r;
    std::vector<float> x (128, 0.0f);
    x[0] = 1.0f;
    r.go (x, x);
    EXPECT_EQ (r.e.lc, 80.0);
    EXPECT_EQ (r.e.hc, 12000.0);
    // 20 ms of pre-delay at 48 kHz is 20 * 48 = 960 samples. Exact equality shows that the value
    // did not glide there from some other start.
    EXPECT_EQ (r.e.pdC, 960.0);
    EXPECT_EQ (r.e.fade, 1.0);
    EXPECT_EQ (r.e.flav, 1);
}

TEST (Reverb, EarlyArrivalsAt48k)
{
    Rig r;
    std::vector<float> imp (4096, 0.0f), none (4096, 0.0f);
    imp[0] = 1.0f;
    auto [l, rr] = r.go (imp, imp);
    // the dry impulse itself is mixed out (mix 100): the first output is the first reflection
    EXPECT_EQ (l[0], 0.0f);
    // The search skips sample 0, so 1 is added back to get the true index. The arrival is 1455 -
    // 960 = 495 samples after the pre-delay.
    EXPECT_EQ (firstNonZero (std::vector<float> (l.begin() + 1, l.end())) + 1, 1455u);
    EXPECT_EQ (firstNonZero (std::vector<float> (rr.begin() + 1, rr.end())) + 1, 1503u);

    // A new rig, because the first one is still ringing and would hide the first arrival. With the
    // left input alone, the right side first sounds at 2229 instead of 1503, so the earlier
    // arrival comes from the right input.
    Rig q;
    auto [l2, r2] = q.go (imp, none);
    EXPECT_EQ (firstNonZero (std::vector<float> (r2.begin() + 1, r2.end())) + 1, 2229u);
}

TEST (Reverb, OctaveBandDecayAgainstDesign)
{
    Rig r;
    const size_t n = 48000 * 7;
    std::vector<float> imp (n, 0.0f);
    imp[0] = 1.0f;
    auto [l, rr] = r.go (imp, imp);
    kst::test::TempDir tmp;
    std::string text;
    text.reserve (n * 32);
    char line[64];
    // Nine significant digits carry a float through text without loss. Sample 0, the moment of the
    // impulse itself, is left out.
    for (size_t i = 1; i < n; ++i)
        text.append (line, (size_t) std::snprintf (line, sizeof line, "%.9g %.9g\n", l[i], rr[i]));
    auto f = tmp / "ir.txt";
    f.replaceWithText (juce::String (text));
    if (auto* keep = std::getenv ("KST_KEEP_IR"))
        f.copyFileTo (juce::File (keep));
    auto out = kst::test::numbers (kst::test::run (kst::test::python() + " "
                                                   + kst::test::sourcePath ("tests/modules/verb/ref_verb.py") + " t30 "
                                                   + f.getFullPathName().toStdString() + " 48000"));
    // Seven pairs of band frequency and measured decay time. The check must stop the test here, as
    // the loop below indexes all fourteen numbers.
    ASSERT_EQ (out.size(), 14u);
    // Third-octave bands at the octave centres: the decay falls steeply across the 4 kHz octave, and a
    // whole octave band would report its slow lower edge rather than the centre's decay.
    const double design[7] = { 2.64, 2.57, 2.31, 2.20, 2.01, 1.14, 0.74 };
    for (int b = 0; b < 7; ++b)
    {
        // The tolerance is a tenth of each design value: 2.31 s accepts roughly 2.08 to 2.54 s.
        EXPECT_NEAR (out[(size_t) b * 2 + 1], design[b], 0.1 * design[b]) << out[(size_t) b * 2] << " Hz";
        std::printf ("T30 %5.0f Hz: %.3f s (design %.2f)\n", out[(size_t) b * 2], out[(size_t) b * 2 + 1], design[b]);
    }
}

TEST (Reverb, SleepsToExactZerosAndWakes)
{
    Rig r;
    std::vector<float> imp (128, 0.0f);
    imp[0] = 0.5f;
    r.go (imp, imp);
    std::vector<float> silence (48000 * 12, 0.0f);
    auto [l, rr] = r.go (silence, silence);
    ASSERT_TRUE (r.e.asleep);
    // the last second is exact zeros
    for (size_t i = silence.size() - 48000; i < silence.size(); ++i)
        ASSERT_EQ (l[i], 0.0f);
    std::vector<float> one (128, 0.0f);
    one[5] = 0.25f;
    r.go (one, one);
    EXPECT_FALSE (r.e.asleep);
    // The waking block is too short to show any ringing, since the first reflection comes more
    // than a thousand samples after its impulse; 4096 further samples cover it.
    auto [l2, r2] = r.go (std::vector<float> (4096), std::vector<float> (4096));
    EXPECT_NE (firstNonZero (l2), l2.size()) << "wakes and rings again";
}

TEST (Reverb, MonoInputGivesDecorrelatedTail)
{
    Rig r;
    std::mt19937 rng (3);
    std::normal_distribution<float> d (0.0f, 0.1f);
    std::vector<float> x (48000 * 4, 0.0f);
    for (size_t i = 0; i < 48000; ++i)
        x[i] = d (rng);
    auto [l, rr] = r.go (x, x);
    double sl = 0, sr = 0, slr = 0;
    // Starts 100 ms after the one-second noise burst ends, so only the free tail is measured.
    for (size_t i = 48000 + 4800; i < x.size(); ++i)
    {
        sl += (double) l[i] * l[i];
        sr += (double) rr[i] * rr[i];
        slr += (double) l[i] * rr[i];
    }
    // Normalised correlation: 1 for identical channels, near 0 for unrelated ones. Two silent
    // channels would give 0 / 0, a NaN, which fails the comparison too.
    EXPECT_LT (std::abs (slr / std::sqrt (sl * sr)), 0.2);
}

TEST (Reverb, SizeMoveMakesNoClick)
{
    Rig r;
    std::vector<float> x (48000, 0.0f);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (0.3 * std::sin (2 * M_PI * 220.0 * i / 48000.0));
    // A click is broadband: watch the second difference, which passes little of the 220 Hz tone.
    auto curvature = [] (const std::vector<float>& y, size_t from) {
        // For this tone the second difference is only about 0.0008 of its amplitude, while a
        // sudden step comes through at full height. The index starts at 2 or later because two
        // earlier samples are read.
        double m = 0;
        for (size_t i = std::max<size_t> (from, 2); i < y.size(); ++i)
            m = std::max (m, (double) std::abs (y[i] - 2 * y[i - 1] + y[i - 2]));
        return m;
    };
    auto [before, b2] = r.go (x, x);
    // The first half second is skipped so that the onset of the tone does not raise the steady
    // reference.
    const double steady = curvature (before, 24000);
    r.s.v[E::SIZE] = 90;
    // One second holds exactly 220 cycles, so feeding x again continues the sine without a jump of
    // its own.
    auto [after, a2] = r.go (x, x);
    const double moving = curvature (after, 0);
    std::printf ("second difference: steady %.3g, while the size moves %.3g\n", steady, moving);
    EXPECT_LT (moving, 4.0 * steady);
    EXPECT_FALSE (r.e.asleep);
    EXPECT_EQ (std::vector<double> (r.e.Lc, r.e.Lc + 16), std::vector<double> (r.e.Lt, r.e.Lt + 16)) << "lines reached";
}

TEST (Reverb, ReportAndSums)
{
    Rig r;
    juce::DynamicObject first;
    r.e.extra (first);
    EXPECT_EQ ((double) first.getProperty ("wet"), 0.0);
    EXPECT_EQ ((double) first.getProperty ("inp"), 0.0);
    EXPECT_NEAR ((double) first.getProperty ("rt"), 2.2, 1e-6);
    EXPECT_FALSE ((bool) first.getProperty ("holding"));

    std::vector<float> x (4800, 0.1f);
    r.s.v[E::DECAY] = 30.0f; // clamped to 20
    r.go (x, x);
    juce::DynamicObject rep;
    r.e.extra (rep);
    EXPECT_NEAR ((double) rep.getProperty ("inp"), 0.1, 1e-3);
    EXPECT_GT ((double) rep.getProperty ("wet"), 0.0);
    EXPECT_NEAR ((double) rep.getProperty ("rt"), 20.0, 1e-6);
    // the report restarts the sums at the next chunk
    r.go (std::vector<float> (128, 0.2f), std::vector<float> (128, 0.2f));
    juce::DynamicObject next;
    r.e.extra (next);
    // Old sums left in place would pull this towards 0.1, as 4800 earlier samples outweigh these
    // 128.
    EXPECT_NEAR ((double) next.getProperty ("inp"), 0.2, 1e-3);

    // without a reader the sums cover at most 48000 samples and a block
    r.go (std::vector<float> (48000 + 256, 0.1f), std::vector<float> (48000 + 256, 0.1f));
    // The feed runs two blocks past the limit, so a count that never restarted would read 48256.
    EXPECT_LE (r.e.cnt, 48000);
}

TEST (Reverb, BrokenWetSumClearsTheEngine)
{
    Rig r;
    std::vector<float> x (512, 0.1f);
    r.go (x, x);
    // A NaN reaching the engine surfaces from the pre-delay line some chunks later: that chunk is
    // silenced, the engine starts clean and the sums restart; everything after is finite.
    double L[128], R[128];
    bool guarded = false;
    for (int k = 0; k < 40; ++k)
    {
        // Refilled for each chunk because run overwrites both arrays with its output. It takes no
        // knob values; those come from the go call above.
        for (int i = 0; i < 128; ++i)
            L[i] = R[i] = 0.1;
        if (k == 0)
            L[7] = std::numeric_limits<double>::quiet_NaN();
        r.e.run (L, R, 128);
        bool zeros = true, finite = true;
        for (int i = 0; i < 128; ++i)
        {
            zeros = zeros && L[i] == 0.0 && R[i] == 0.0;
            finite = finite && std::isfinite (L[i]) && std::isfinite (R[i]);
        }
        ASSERT_TRUE (finite) << k;
        // Zero output alone could be plain silence, so the restart is recognised by the snap flag
        // and the emptied count as well.
        if (zeros && r.e.snap && r.e.cnt == 0)
        {
            guarded = true;
            EXPECT_EQ (r.e.sumWet, 0.0);
            EXPECT_EQ (r.e.sumIn, 0.0);
        }
    }
    // Without this the test would pass even if the guard never acted, since the checks on the sums
    // sit inside the branch.
    EXPECT_TRUE (guarded);
    auto [l, rr] = r.go (std::vector<float> (4096, 0.1f), std::vector<float> (4096, 0.1f));
    for (float v : l)
        ASSERT_TRUE (std::isfinite (v));
    juce::DynamicObject rep;
    r.e.extra (rep);
    EXPECT_TRUE (std::isfinite ((double) rep.getProperty ("inp")));
}

TEST (Reverb, LoopNeverGrowsAtAnyRate)
{
    // One trip's gain through every line, over the whole band up to Nyquist, for extreme settings:
    // never above the 60 s limit, at low rates (where the high corner passes the top of the band) too.
    for (double fs : { 8000.0, 11025.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        Rig r (fs);
        double worst = -1e9;
        for (float size : { 0.0f, 100.0f })
            for (float decay : { 0.2f, 2.2f, 20.0f })
                for (float damping : { 0.0f, 40.0f, 100.0f })
                {
                    r.s.v[E::SIZE] = size;
                    r.s.v[E::DECAY] = decay;
                    r.s.v[E::DAMPING] = damping;
                    r.go (std::vector<float> (128), std::vector<float> (128));
                    for (int j = 0; j < 16; ++j)
                    {
                        const double L = r.e.Lt[j];
                        double a0, aH, aL;
                        // The third argument falls from 1 at damping 0 through about 0.32 at 40 to
                        // 0.06 at 100. The results are natural logarithms of gain, so they add
                        // where gains would multiply.
                        r.e.solve (L, decay, std::pow (0.06, damping / 100.0), 1.2, false, a0, aH, aL);
                        double top = a0 + 3 * aH; // at Nyquist the shelves give their full amounts
                        for (int k = 1; k < 1000; ++k)
                        {
                            // Maps k to a fraction of the band: k = 500 is half of Nyquist, where
                            // the tangent is 1. Nyquist itself would need an infinite tangent,
                            // hence its separate value above.
                            const double t = std::tan (M_PI * 0.5 * k / 1000.0);
                            top = std::max (top, r.e.lnAt (a0, aH, aL, t * t));
                        }
                        // The limit is the log gain of a 60 dB fall (ln 0.001) spread over 60 s,
                        // for one trip of L samples. A line of 0.1 s may have at most about
                        // -0.0115; a positive difference means the loop decays too slowly.
                        worst = std::max (worst, top - (-6.907755278982137 * L / fs / 60.0));
                    }
                }
        EXPECT_LE (worst, 1e-9) << fs;
    }

    // At 8 kHz the default hall rings and dies away.
    Rig r (8000.0);
    std::vector<float> imp (8000 * 6, 0.0f);
    imp[0] = 1.0f;
    auto [l, rr] = r.go (imp, imp);
    double peak = 0, late = 0;
    for (size_t i = 0; i < l.size(); ++i)
    {
        peak = std::max (peak, (double) std::abs (l[i]));
        if (i >= l.size() - 8000)
            late = std::max (late, (double) std::abs (l[i]));
    }
    EXPECT_EQ (r.e.faults.load(), 0);
    EXPECT_LT (peak, 1.0);
    // The lower bound keeps a silent output from passing the decay check below.
    EXPECT_GT (peak, 1e-3);
    EXPECT_LT (late, 1e-3 * peak);
}

TEST (Reverb, PlainAndAvx2FormsAgreeBitForBit)
{
    // The line network's SSE2 and AVX2 forms compute the same sums in the same order: their outputs are
    // bit-identical, while size, decay, damping and modulation move, at a rate where the shortest line is
    // shorter than the network's passes (1 kHz) and at 48 kHz.
    auto render = [] (double fs)
    {
        Rig r (fs);
        r.s.v[E::MOD] = 100;
        // Seeded inside render, so both forms receive the same noise.
        std::mt19937 rng (3);
        std::uniform_real_distribution<float> uni (-0.3f, 0.3f);
        const int block = 128, total = (int) fs * 2;
        std::vector<float> out;
        for (int off = 0; off < total; off += block)
        {
            // The knobs change at different times, and the input stops at 1 s, so the later
            // damping change acts on the free tail.
            const double t = off / fs;
            r.s.v[E::SIZE] = t < 0.7 ? 0.0f : 100.0f;
            r.s.v[E::DECAY] = t < 1.0 ? 2.2f : 8.0f;
            r.s.v[E::DAMPING] = t < 1.3 ? 40.0f : 90.0f;
            std::vector<float> l (block), rr (block);
            for (int i = 0; i < block; ++i)
            {
                l[(size_t) i] = t < 1.0 ? uni (rng) : 0.0f;
                rr[(size_t) i] = t < 1.0 ? uni (rng) : 0.0f;
            }
            auto [a, b] = r.go (l, rr);
            out.insert (out.end(), a.begin(), a.end());
            out.insert (out.end(), b.begin(), b.end());
        }
        return out;
    };
    for (double fs : { 1000.0, 48000.0 })
    {
        std::vector<float> forms[2];
        kst::test::forEachFirForm ([&] (bool wide) { forms[wide ? 1 : 0] = render (fs); });
        // The wide slot stays empty when that form did not run, and there is nothing to compare.
        if (forms[1].empty())
            GTEST_SKIP() << "no AVX2 here";
        ASSERT_EQ (forms[0].size(), forms[1].size());
        size_t differ = 0;
        // Compares bytes, not values: 0.0 and -0.0 count as different, and identical NaN patterns
        // as equal.
        for (size_t i = 0; i < forms[0].size(); ++i)
            differ += std::memcmp (&forms[0][i], &forms[1][i], sizeof (float)) != 0 ? 1 : 0;
        EXPECT_EQ (differ, 0u) << fs;
        double energy = 0;
        for (float v : forms[0])
            energy += (double) v * v;
        // Two silent renders would also agree bit for bit, so real output is required.
        EXPECT_GT (energy, 1.0) << fs;
    }
}
