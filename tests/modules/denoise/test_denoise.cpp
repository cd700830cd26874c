/*
 * Checks the noise reducer from its window tables up to learning, storing and resampling a noise
 * profile. A rig feeds generated signals block by block at an absolute sample position that
 * carries over between calls, so output can be compared with the input one latency earlier. Gains,
 * floors and noise estimates are read from the engine's active window set, which exists once a
 * block has run; meters, spectra and events come from the report, which hands spectra and events
 * out once. Switching learning off takes effect with the next block, so the tests run a short one
 * before they look.
 */
#include "KstTestUtil.h"
#include "DenoiseEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

namespace
{
using E = denoise::Engine;

struct Settings
{
    // reduction, threshold, smoothing, release, tilt, mix, out, mode, quality, bypass
    float v[E::NUM_PARAMS] = { 12, 4, 50, 120, 0, 100, 0, 1, 1, 0 };
};

struct Rig
{
    E e;
    Settings s;
    double fs;
    explicit Rig (double rate = 48000.0) : fs (rate) { e.prepare (fs, 128, 2); }
    // runs blocks of 128 through the engine; in(i, channel) is the input at absolute sample i
    void go (const std::function<double (long, int)>& in, long samples, std::vector<double>* outL = nullptr,
             std::vector<double>* outR = nullptr)
    {
        juce::AudioBuffer<float> b (2, 128);
        // The length is rounded up to full blocks: 4800 samples run as 38 blocks, or 4864. Because
        // t advances by what was really run, the next call continues the signal without a jump,
        // and the output vectors can end up longer than asked.
        for (long off = 0; off < samples; off += 128)
        {
            for (int i = 0; i < 128; ++i)
                for (int c = 0; c < 2; ++c)
                    b.setSample (c, i, (float) in (t + i, c));
            e.process (b, s.v, {});
            for (int i = 0; i < 128; ++i)
            {
                if (outL != nullptr)
                    outL->push_back (b.getSample (0, i));
                if (outR != nullptr)
                    outR->push_back (b.getSample (1, i));
            }
            t += 128;
        }
    }
    long t = 0;
};

// The var takes hold of the raw object before the engine fills it, which settles who frees it.
// Spectra and events are gone after one call, so a test that needs several of them must keep the
// returned var.
juce::var report (E& e)
{
    auto* o = new juce::DynamicObject();
    juce::var v (o);
    e.report (*o);
    return v;
}

std::string profileText (double fs, const std::function<std::string (int)>& value)
{
    // std::to_string writes six decimals, so 48000 becomes 48000.000000. The malformed texts
    // further down cut and replace at fixed positions and depend on this.
    std::string s = "zvprof1 " + std::to_string (fs);
    for (int i = 0; i < denoise::PROFN; ++i)
        s += " " + value (i);
    return s;
}

// Gaussian white noise of the given rms, one generator per channel.
struct Noise
{
    // The seeds are fixed, so two objects with the same rms give the same signal, while the two
    // channels differ from each other.
    std::mt19937 g[2] { std::mt19937 (1), std::mt19937 (2) };
    std::normal_distribution<double> d[2];
    std::vector<double> buf[2];
    double rms;
    explicit Noise (double r) : rms (r) {}
    // Values are drawn in order and kept, so past input can be read again for a comparison. A
    // value depends only on seed, channel and index. This matters because passing a Noise to go
    // copies it into a std::function: the original does not advance with the copy, yet gives the
    // same values when asked later. The index must not be negative.
    double operator() (long i, int c)
    {
        while ((long) buf[c].size() <= i)
            buf[c].push_back (rms * d[c] (g[c]));
        return buf[c][(size_t) i];
    }
};
} // namespace

TEST (Denoise, WindowSetTables)
{
    denoise::Win w (2048, 2048, 48000.0);
    EXPECT_EQ (w.hop, 512);
    EXPECT_EQ (w.half, 1024);
    EXPECT_NEAR (w.hopT, 512.0 / 48000.0, 1e-15);
    EXPECT_DOUBLE_EQ (w.binHz, 23.4375);
    EXPECT_EQ (w.sub, 23);
    EXPECT_EQ (w.warm, 11);
    EXPECT_NEAR (w.aS, 0.91495, 5e-6);
    EXPECT_DOUBLE_EQ (w.bias, 1.78);
    EXPECT_NEAR (w.refDb, 10 * std::log10 (4096 / (M_PI * M_PI)), 1e-12);
    EXPECT_NEAR (w.refDb, 26.18, 0.005);
    EXPECT_EQ (w.wPk[0], 8);
    EXPECT_EQ (w.wPk[200], 20);
    EXPECT_EQ (w.wPk[1000], 48);
    // An upper bin of -2 marks a band too narrow to hold a bin of its own, which is read between
    // two bins at bFr. For band 0 that is 0.8533 * 23.4375 Hz = 20 Hz, between bins 0 and 1.
    EXPECT_EQ (w.bLo[0], 0);
    EXPECT_EQ (w.bHi[0], -2);
    EXPECT_NEAR (w.bFr[0], 0.8533, 1e-4);
    EXPECT_EQ (w.bHi[43], -2);
    EXPECT_EQ (w.bLo[44], 21);
    EXPECT_EQ (w.bHi[44], 21);
    // The top band spans many bins, from about 19.3 to 20.7 kHz, where band 44 has just one.
    EXPECT_EQ (w.bLo[95], 823);
    EXPECT_EQ (w.bHi[95], 884);
    EXPECT_DOUBLE_EQ (denoise::Win (1024, 1024, 48000.0).bias, 1.5);
    // At high rates the size and the second argument part: here 16384 goes with 4096, a quarter of
    // it.
    EXPECT_DOUBLE_EQ (denoise::Win (16384, 4096, 192000.0).bias, 2.25);
}

TEST (Denoise, BandTablesAgainstNumpy)
{
    struct Row { double fs; int n; int firstOff; };
    // firstOff is the first band that is switched off, and 96 means that none is. At 32 kHz the
    // spectrum ends at 16 kHz, which costs the last four bands; at 22.05 kHz it ends near 11 kHz
    // and costs nine.
    for (auto r : { Row { 48000, 2048, 96 }, Row { 32000, 2048, 92 }, Row { 22050, 2048, 87 }, Row { 96000, 4096, 96 },
                    Row { 44100, 1024, 96 } })
    {
        denoise::Win w (r.n, 2048, r.fs);
        auto v = kst::test::numbers (kst::test::run (kst::test::python() + " "
                                                     + kst::test::sourcePath ("tests/modules/denoise/ref_bands.py") + " "
                                                     + std::to_string (r.fs) + " " + std::to_string (r.n)));
        // The script gives three numbers per band: lowest bin, highest bin and fraction. The size
        // is checked first because the loop indexes without a test.
        ASSERT_EQ (v.size(), 3u * 96u);
        for (int b = 0; b < 96; ++b)
        {
            EXPECT_EQ (w.bLo[b], (int) v[(size_t) (3 * b)]) << r.fs << " band " << b;
            EXPECT_EQ (w.bHi[b], (int) v[(size_t) (3 * b + 1)]) << r.fs << " band " << b;
            EXPECT_NEAR (w.bFr[b], v[(size_t) (3 * b + 2)], 1e-12);
            EXPECT_EQ (w.bLo[b] < 0, b >= r.firstOff) << r.fs << " band " << b;
        }
    }
}

TEST (Denoise, LatencyPerRate)
{
    struct Row { double fs; int lat; };
    // The window grows with the rate to cover the same time: 2048 at 48 kHz and 8192 at 192 kHz
    // are both 42.7 ms. At 70 kHz the size is still 2048, at 88.2 kHz it has doubled.
    for (auto r : { Row { 44100, 2048 }, Row { 48000, 2048 }, Row { 70000, 2048 }, Row { 88200, 4096 }, Row { 96000, 4096 },
                    Row { 176400, 8192 }, Row { 192000, 8192 } })
    {
        Rig rig (r.fs);
        // The hint has to be right from the settings alone, before any block has run; the latency
        // and the active set are checked after one.
        EXPECT_EQ (rig.e.latencyHint (rig.s.v), r.lat) << r.fs;
        rig.go ([] (long, int) { return 0.0; }, 128);
        EXPECT_EQ (rig.e.latencySamples(), r.lat) << r.fs;
        ASSERT_NE (rig.e.active, nullptr);
        EXPECT_EQ (rig.e.active->size, r.lat);
    }
    Settings s;
    for (int q = 0; q < 3; ++q)
    {
        Rig rig (48000.0);
        rig.s.v[E::QUALITY] = (float) q;
        EXPECT_EQ (rig.e.latencyHint (rig.s.v), denoise::QUALITY_SIZE[q]);
    }
}

TEST (Denoise, ZeroReductionIsTheInputDelayed)
{
    Rig rig;
    rig.s.v[E::REDUCTION] = 0.0f;
    Noise nz (0.1);
    auto in = [&] (long i, int c) { return c == 0 ? nz (i, 0) : 0.3 * std::sin (0.01 * (double) i); };
    std::vector<double> L, R;
    rig.go (in, 48000, &L, &R);
    double err = 0;
    // The first 4096 samples are left out: 2048 of latency and as many again for the start. The
    // cast to float repeats the rounding the input gets in the audio buffer, without which the
    // difference would include it.
    for (long i = 4096; i < (long) L.size(); ++i)
    {
        err = std::max (err, std::abs (L[(size_t) i] - (double) (float) in (i - 2048, 0)));
        err = std::max (err, std::abs (R[(size_t) i] - (double) (float) in (i - 2048, 1)));
    }
    EXPECT_LT (err, 1e-6);
}

TEST (Denoise, WhiteNoiseSettlesAtTheFloor)
{
    Rig rig;
    const double A = 0.05;
    Noise nz (A);
    std::vector<double> L;
    rig.go (nz, 48000 * 4, &L);
    // every gain at its floor 10^(-12/20)
    auto& w = *rig.e.active;
    const double fl = std::pow (10.0, -12.0 / 20.0);
    double worst = 0;
    for (int k = 0; k <= w.half; ++k)
        worst = std::max (worst, std::abs (w.gain[(size_t) k] - fl));
    EXPECT_LT (worst, 1e-3);
    EXPECT_LT (w.prior[500], 0.01);
    // output power 12 dB below the input's
    double eo = 0;
    // Only the last second counts, so the time the engine takes to find the noise floor does not
    // raise the result.
    for (size_t i = L.size() - 48000; i < L.size(); ++i)
        eo += L[i] * L[i];
    EXPECT_NEAR (10 * std::log10 (eo / 48000 / (A * A)), -12.0, 0.3);
    // white noise of variance A^2 on both channels reads E|L + iR|^2 over (k, N - k), that is
    // 2 (2 A^2 N / 2) / (2N) = A^2 per bin; the bias-corrected minimum stays within a few dB of it
    const double floorDb = 10 * std::log10 (w.nAd[500] / (A * A));
    EXPECT_GT (floorDb, -4.0);
    EXPECT_LT (floorDb, 2.0);
    auto r = report (rig.e);
    // The meter gives the reduction as positive dB, while the band gains below are negative.
    EXPECT_NEAR ((double) r["reduction"], 12.0, 0.05);
    auto* g = r["sGain"].getArray();
    ASSERT_NE (g, nullptr);
    for (auto& v : *g)
        EXPECT_NEAR ((double) v, -12.0, 0.05);
    EXPECT_TRUE ((bool) r["auto"]);
    EXPECT_EQ ((int) r["size"], 2048);
    EXPECT_FALSE ((bool) r["prof"]);
    // reported once
    EXPECT_FALSE (report (rig.e).getDynamicObject()->hasProperty ("sIn"));
}

TEST (Denoise, SteadySineIsNotTrackedAsNoise)
{
    Rig rig;
    Noise nz (0.01);
    const double f = 3000.0; // bin 128 exactly
    auto in = [&] (long i, int c) { return nz (i, c) + 0.3 * std::sin (2 * M_PI * f * (double) i / 48000.0); };
    std::vector<double> L;
    rig.go (in, 48000 * 4, &L);
    auto& w = *rig.e.active;
    const int k = 128;
    // the floor at the tone stays far below the tone's power
    EXPECT_LT (w.nAd[(size_t) k], 1e-3 * w.psd[(size_t) k]);
    EXPECT_GT (w.gain[(size_t) k], 0.95);
    // the sine comes through at its level
    std::complex<double> acc;
    // The last second is correlated with a rotating phasor at the tone's frequency. It holds
    // exactly 3000 cycles, and 2 * |acc| / 48000 gives the amplitude whatever the phase, so the
    // latency needs no correction.
    for (size_t i = L.size() - 48000; i < L.size(); ++i)
        acc += L[i] * std::complex<double> (std::cos (2 * M_PI * f * (double) i / 48000.0), -std::sin (2 * M_PI * f * (double) i / 48000.0));
    EXPECT_NEAR (2 * std::abs (acc) / 48000, 0.3, 0.01);
}

TEST (Denoise, FullScaleSineReadsZeroInItsBand)
{
    Rig rig;
    const double f = 21 * 23.4375; // band 44 is bin 21 alone
    // The tone is 492.1875 Hz with a peak of 1 on both channels, the level that the band scale
    // calls 0 dB.
    rig.go ([&] (long i, int) { return std::sin (2 * M_PI * f * (double) i / 48000.0); }, 48000);
    auto r = report (rig.e);
    auto* s = r["sIn"].getArray();
    ASSERT_NE (s, nullptr);
    EXPECT_NEAR ((double) (*s)[44], 0.0, 0.01);
}

TEST (Denoise, ReportBeforeAndAfterTheFirstChunk)
{
    E e;
    e.prepare (48000.0, 128, 2);
    // Before the first block the plain values are present as zero or false, while spectra and
    // events are left out altogether.
    auto r = report (e);
    EXPECT_EQ ((double) r["reduction"], 0.0);
    EXPECT_FALSE ((bool) r["learning"]);
    EXPECT_EQ ((double) r["learnT"], 0.0);
    EXPECT_FALSE ((bool) r["prof"]);
    EXPECT_FALSE ((bool) r["auto"]);
    EXPECT_EQ ((int) r["size"], 0);
    EXPECT_FALSE (r.getDynamicObject()->hasProperty ("sIn"));
    EXPECT_FALSE (r.getDynamicObject()->hasProperty ("post"));
    // silence: no window, no spectra
    Rig rig;
    rig.go ([] (long, int) { return 0.0; }, 48000);
    auto q = report (rig.e);
    EXPECT_FALSE (q.getDynamicObject()->hasProperty ("sIn"));
    EXPECT_TRUE ((bool) q["auto"]);
    EXPECT_EQ ((int) q["size"], 2048);
}

TEST (Denoise, ZeroReductionGainsAndThirtyTwoKilohertzBands)
{
    Rig rig (32000.0);
    rig.s.v[E::REDUCTION] = 0.0f;
    Noise nz (0.05);
    rig.go (nz, 32000);
    auto r = report (rig.e);
    EXPECT_EQ ((double) r["reduction"], 0.0);
    auto* g = r["sGain"].getArray();
    auto* in = r["sIn"].getArray();
    ASSERT_TRUE (g != nullptr && in != nullptr);
    // A gain of 1 does not read as exactly 0 dB, because 1e-10 is added to the power before the
    // logarithm; the result is about 4.3e-10 dB. Bands that are switched off skip this and show
    // the fixed values -200 and 0.
    for (int b = 0; b < 92; ++b)
        EXPECT_NEAR ((double) (*g)[b], 10 * std::log10 (1 + 1e-10), 1e-12);
    for (int b = 92; b < 96; ++b)
    {
        EXPECT_EQ ((double) (*in)[b], -200.0);
        EXPECT_EQ ((double) (*g)[b], 0.0);
    }
}

TEST (Denoise, TiltFloors)
{
    for (float tilt : { 100.0f, -100.0f, 0.0f })
    {
        Rig rig;
        rig.s.v[E::TILT] = tilt;
        rig.go ([] (long, int) { return 0.0; }, 128);
        auto& w = *rig.e.active;
        // Bin 854 is the first one at or above 20 kHz. A tilt of 100 takes the reduction away
        // there (floor 1) and leaves the full 12 dB (floor 0.251) at bin 0; -100 does the reverse.
        // From 20 kHz up to the last bin the floor no longer changes.
        const int hi = (int) std::ceil (20000.0 / w.binHz), lo = 0;
        const double full = std::pow (10.0, -12.0 / 20.0);
        EXPECT_NEAR (w.floor[(size_t) hi], tilt > 0 ? 1.0 : full, 1e-12) << tilt;
        EXPECT_NEAR (w.floor[(size_t) w.half], tilt > 0 ? 1.0 : full, 1e-12) << tilt;
        EXPECT_NEAR (w.floor[(size_t) lo], tilt < 0 ? 1.0 : full, 1e-12) << tilt;
    }
}

TEST (Denoise, SmoothingAndReleaseSettings)
{
    Rig rig;
    rig.go ([] (long, int) { return 0.0; }, 128);
    auto& w = *rig.e.active;
    // The pairs 4 and 5, and 71 and 72, lie on either side of a step in width, so a small shift in
    // the rounding shows up here.
    EXPECT_EQ (w.wSm[4], 0);
    EXPECT_EQ (w.wSm[5], 1);
    EXPECT_EQ (w.wSm[71], 1);
    EXPECT_EQ (w.wSm[72], 2);
    EXPECT_EQ (w.wSm[1024], 16);
    // Both factors are per hop of 10.67 ms. At these settings beta is exp(-0.1067) = 0.899 and
    // aRel is 1 - exp(-0.0889) = 0.085.
    EXPECT_NEAR (rig.e.beta, std::exp (-w.hopT / 0.1), 1e-15);
    EXPECT_NEAR (rig.e.aRel, 1 - std::exp (-w.hopT / 0.12), 1e-15);
    rig.s.v[E::SMOOTHING] = 0.0f;
    rig.s.v[E::RELEASE] = 0.0f;
    rig.go ([] (long, int) { return 0.0; }, 128);
    // At zero both controls drop out: a beta of 0 gives the past no weight, and an aRel of 1 makes
    // the release complete in one hop.
    EXPECT_EQ (rig.e.beta, 0.0);
    EXPECT_FALSE (rig.e.soft);
    EXPECT_EQ (rig.e.aRel, 1.0);
    for (int k = 0; k <= w.half; ++k)
        ASSERT_EQ (w.wSm[(size_t) k], 0);
}

TEST (Denoise, NonFiniteGainClearsTheSet)
{
    Rig rig;
    Noise nz (0.05);
    rig.go (nz, 48000);
    auto& w = *rig.e.active;
    w.gain[100] = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> L;
    rig.go (nz, 1024, &L);
    // About 93 hops have gone by before the NaN is planted and only two follow it, so a count
    // below 4 means that the set was started anew.
    EXPECT_LT (w.frames, 4);
    for (double v : L)
        ASSERT_TRUE (std::isfinite (v));
    for (int k = 0; k <= w.half; ++k)
        ASSERT_TRUE (std::isfinite (w.gain[(size_t) k]));
}

TEST (Denoise, ListenGivesWhatIsTakenAway)
{
    Rig a, b;
    // Equal seeds and rms give both rigs the same input, so their gains agree and only the listen
    // switch differs.
    Noise n1 (0.05), n2 (0.05);
    b.e.faceSetting ("listen", true);
    std::vector<double> ya, yb;
    a.go (n1, 48000 * 2, &ya);
    b.go (n2, 48000 * 2, &yb);
    EXPECT_EQ (b.e.mixOverride, 100.0);
    double err = 0;
    // What one rig keeps and what the other gives out must add up to the input one latency
    // earlier. The first second is skipped, so the start and the fade into listening do not count.
    for (long i = 48000; i < 96000; ++i)
        err = std::max (err, std::abs (ya[(size_t) i] + yb[(size_t) i] - (double) (float) n1 (i - 2048, 0)));
    EXPECT_LT (err, 1e-6);
    // switching off fades over about 20 ms
    b.e.faceSetting ("listen", false);
    // 128 samples are 2.7 ms, so the fade must still be above half. The next 11520 samples are 240
    // ms, after which it must have ended at exactly zero.
    b.go (n2, 128);
    EXPECT_GT (b.e.lis, 0.5);
    b.go (n2, 960 * 12);
    EXPECT_EQ (b.e.lis, 0.0);
}

//==============================================================================
TEST (Denoise, StateRoundTripAndEmptyText)
{
    E e;
    EXPECT_EQ (e.saveState(), juce::String());
    std::vector<float> db ((size_t) denoise::PROFN);
    for (int i = 0; i < denoise::PROFN; ++i)
        db[(size_t) i] = (float) (-90.0 + 0.0137 * i - (i == 5 ? 0.001 : 0.0));
    // Rounded to two decimals this value becomes zero but keeps its sign, so the text must say
    // -0.00.
    db[5] = -0.001f;
    e.giveProfile (db.data(), 44100.0);
    const auto text = e.saveState();
    auto toks = juce::StringArray::fromTokens (text, " ", "");
    // The 2051 tokens are the tag, the rate and 2049 points, so point i is token i + 2.
    ASSERT_EQ (toks.size(), 2051);
    EXPECT_EQ (toks[0], "zvprof1");
    EXPECT_EQ (toks[1], "44100.00");
    EXPECT_EQ (toks[7], "-0.00");
    EXPECT_EQ (toks[2], "-90.00");
    EXPECT_FALSE (text.endsWithChar (' '));

    E f;
    f.restoreState (text);
    // The points lose decimals when first written; after that, reading and writing must give the
    // same text again.
    EXPECT_EQ (f.saveState(), text);
    EXPECT_DOUBLE_EQ (f.keptFs, 44100.0);
    // Two decimals allow an error of 0.005; the remaining 0.0001 is for float rounding.
    for (int i = 0; i < denoise::PROFN; ++i)
        ASSERT_NEAR (f.keptDb[(size_t) i], db[(size_t) i], 0.0051);
    // "prof" after the next chunk
    f.prepare (48000.0, 128, 2);
    Settings s;
    juce::AudioBuffer<float> b (2, 128);
    b.clear();
    f.process (b, s.v, {});
    EXPECT_TRUE ((bool) report (f)["prof"]);
}

TEST (Denoise, MalformedStateTexts)
{
    const auto good = [] (int i) { return i == 0 ? std::string ("-50.00") : std::string ("-60.00"); };
    const std::string base = profileText (48000.0, good);
    // DROP is for texts of the wrong shape, which also lose the profile held so far. KEEP is for
    // texts of the right shape with a rate or point that is refused, which leave the held profile
    // alone. TAKE replaces it.
    struct Case { std::string text; enum { DROP, KEEP, TAKE } what; };
    std::vector<Case> cases {
        { base + " ", Case::DROP },
        { "ZVPROF1" + base.substr (7), Case::DROP },
        { "", Case::DROP },
        { "zvprof1  48000" + base.substr (13), Case::DROP },
        { profileText (7999.99, good).replace (8, 11, "7999.99"), Case::KEEP },
        { profileText (768000.0, good), Case::TAKE },
        { profileText (48000, [] (int i) { return i == 9 ? std::string ("1000000") : std::string ("-1"); }), Case::KEEP },
        { profileText (48000, [] (int i) { return i == 9 ? std::string ("nan") : std::string ("-1"); }), Case::KEEP },
        { profileText (48000, [] (int i) { return i == 9 ? std::string ("inf") : std::string ("-1"); }), Case::KEEP },
        { "zvprof1 abc" + base.substr (base.find (' ', 8)), Case::KEEP },
    };
    for (size_t c = 0; c < cases.size(); ++c)
    {
        E e;
        // Each case starts with a profile of its own at -33 dB, so that keeping, dropping and
        // replacing give three different texts.
        std::vector<float> held ((size_t) denoise::PROFN, -33.0f);
        e.giveProfile (held.data(), 44100.0);
        const auto before = e.saveState();
        e.restoreState (juce::String (cases[c].text));
        const auto after = e.saveState();
        if (cases[c].what == Case::DROP)
            EXPECT_EQ (after, juce::String()) << c;
        else if (cases[c].what == Case::KEEP)
            EXPECT_EQ (after, before) << c;
        else
            EXPECT_TRUE (after.startsWith ("zvprof1 768000.00 -50.00 -60.00")) << c;
        // The code is 2 after a drop and 1 after a profile was given. A refused text leaves the 1
        // that giveProfile has set.
        EXPECT_EQ (e.handCode.load(), cases[c].what == Case::DROP ? 2 : 1) << c;
    }
    // clamping, letters, extra decimals
    E e;
    // Points below a million in size are accepted and clamped to -200..60, and letters in a point
    // read as 0, whereas letters in the rate make the text be refused. The decimals of a point are
    // held in full and rounded only on saving.
    e.restoreState (juce::String (profileText (48000, [] (int i) {
        return i == 0 ? std::string ("999999") : i == 1 ? std::string ("-5000") : i == 2 ? std::string ("abc")
             : std::string ("-12.3456");
    })));
    ASSERT_TRUE (e.keptHeld);
    EXPECT_EQ (e.keptDb[0], 60.0f);
    EXPECT_EQ (e.keptDb[1], -200.0f);
    EXPECT_EQ (e.keptDb[2], 0.0f);
    EXPECT_EQ (e.keptDb[3], -12.3456f);
    auto toks = juce::StringArray::fromTokens (e.saveState(), " ", "");
    EXPECT_EQ (toks[5], "-12.35");
}

TEST (Denoise, ProfileMessages)
{
    E e;
    e.other (juce::JSON::parse ("{\"type\": \"wantProfile\"}"));
    auto r = report (e);
    ASSERT_TRUE (r["post"].isArray());
    EXPECT_EQ (juce::JSON::toString (r["post"], true), "[{\"type\": \"profile\", \"none\": true}]");
    EXPECT_FALSE (report (e).getDynamicObject()->hasProperty ("post"));

    juce::Array<juce::var> db;
    // Messages are rounded to two decimals on arrival, unlike the saved text. -12.345 tests a tie:
    // -1234.5 rounds away from zero to -1235, which gives -12.35.
    for (int i = 0; i < denoise::PROFN; ++i)
        db.add (i == 0 ? -12.3456 : i == 1 ? 75.0 : i == 2 ? -300.0 : i == 3 ? -12.345 : -70.0);
    auto* m = new juce::DynamicObject();
    juce::var msg (m);
    m->setProperty ("type", "profile");
    m->setProperty ("fs", 48000);
    m->setProperty ("db", db);
    e.other (msg);
    ASSERT_TRUE (e.keptHeld);
    EXPECT_EQ (e.keptDb[0], -12.35f);
    EXPECT_EQ (e.keptDb[1], 60.0f);
    EXPECT_EQ (e.keptDb[2], -200.0f);
    EXPECT_EQ (e.keptDb[3], (float) (std::round (-1234.5) / 100.0));
    e.other (juce::JSON::parse ("{\"type\": \"wantProfile\"}"));
    r = report (e);
    auto* ev = r["post"].getArray();
    ASSERT_TRUE (ev != nullptr && ev->size() == 1);
    EXPECT_TRUE ((bool) (*ev)[0]["quiet"]);
    EXPECT_EQ ((double) (*ev)[0]["fs"], 48000.0);
    EXPECT_EQ ((*ev)[0]["db"].size(), denoise::PROFN);

    // 2048 values, or a bad rate: nothing
    db.remove (0);
    // The message holds its own copy of the array, so the shortened one must be set again. The
    // rate changes along with it as a marker: keptFs stays at 48000 only if the message is refused
    // as a unit.
    m->setProperty ("db", db);
    m->setProperty ("fs", 44100);
    e.other (msg);
    EXPECT_EQ (e.keptFs, 48000.0);
    // clear drops
    e.other (juce::JSON::parse ("{\"type\": \"profile\", \"clear\": true}"));
    EXPECT_FALSE (e.keptHeld);
    EXPECT_EQ (e.handCode.load(), 2);
    // not an object, other types: ignored
    e.other (juce::var (3));
    e.other (juce::JSON::parse ("{\"type\": \"zzz\"}"));
}

TEST (Denoise, LearningShortAndLong)
{
    {
        Rig rig;
        Noise nz (0.05);
        rig.go (nz, 4800); // warm the window
        rig.e.faceSetting ("learn", true);
        // The warm-up really ran 4864 samples, or 9.5 hops, so this stretch completes hops 10 to
        // 37. These 28 hops are 14336 samples, or 0.299 s, less than the 0.5 s needed.
        rig.go (nz, 28 * 512 + 128);
        rig.e.faceSetting ("learn", false);
        // Switching off is a request that the next block carries out; until then the report still
        // says learning.
        EXPECT_TRUE ((bool) report (rig.e)["learning"]);
        rig.go (nz, 128);
        auto r = report (rig.e);
        auto* ev = r["post"].getArray();
        ASSERT_TRUE (ev != nullptr && ev->size() == 1);
        EXPECT_TRUE ((bool) (*ev)[0]["empty"]);
        EXPECT_TRUE ((bool) (*ev)[0]["short"]);
        EXPECT_EQ ((double) (*ev)[0]["seconds"], (double) (float) (28 * 512 / 48000.0));
        EXPECT_EQ ((double) (*ev)[0]["need"], 0.5);
        EXPECT_FALSE ((bool) r["prof"]);
    }
    {
        Rig rig;
        rig.s.v[E::MODE] = 0.0f;
        const double A = 0.05;
        Noise nz (A);
        rig.go (nz, 4800);
        rig.e.faceSetting ("learn", true);
        std::vector<double> L;
        long t0 = rig.t;
        rig.go (nz, 96000, &L);
        rig.e.faceSetting ("learn", false);
        rig.go (nz, 128);
        // the sound passes while learning (gains open to 1)
        double err = 0;
        // L starts at absolute sample t0, so its sample i belongs to input t0 + i - 2048. The
        // first second is left out because the gains are still opening.
        for (long i = 48000; i < 96000; ++i)
            err = std::max (err, std::abs (L[(size_t) i] - (double) (float) nz (t0 + i - 2048, 0)));
        EXPECT_LT (err, 1e-6);
        auto r = report (rig.e);
        auto* ev = r["post"].getArray();
        ASSERT_TRUE (ev != nullptr && ev->size() == 1);
        const int cnt = rig.e.active->cnt;
        // 96000 samples are 187.5 hops, so only a few may be missing from the count.
        EXPECT_GT (cnt, 180);
        EXPECT_NEAR ((double) (*ev)[0]["seconds"], cnt * 512 / 48000.0, 1e-12);
        EXPECT_EQ ((double) (*ev)[0]["fs"], 48000.0);
        EXPECT_EQ ((*ev)[0]["db"].size(), denoise::PROFN);
        EXPECT_TRUE (rig.e.saveState().startsWith ("zvprof1 48000.00 "));
        // white noise of variance A^2 per channel reads A^2 per bin in the power scale
        EXPECT_NEAR (rig.e.keptDb[1000], 10 * std::log10 (A * A), 0.5);
        rig.go (nz, 128);
        EXPECT_TRUE ((bool) report (rig.e)["prof"]);
        EXPECT_FALSE ((bool) report (rig.e)["auto"]);
    }
}

TEST (Denoise, LearningLeavesOutALoudStretch)
{
    float clean = 0, loud = 0;
    for (int withBurst = 0; withBurst < 2; ++withBurst)
    {
        Rig rig;
        Noise nz (0.05);
        rig.go (nz, 4800);
        rig.e.faceSetting ("learn", true);
        const long t0 = rig.t;
        rig.go ([&] (long i, int c) {
            // The burst covers about 4 % of the stretch, but a full-scale tone reads about 415 in
            // this power scale against 0.0025 for the noise. A plain mean would therefore lift the
            // tone's point by more than 30 dB, where 1 dB is allowed.
            const long k = i - t0;
            return nz (i, c) + (withBurst && k > 40000 && k < 44000 ? std::sin (0.3 * (double) i) : 0.0);
        }, 96000);
        rig.e.faceSetting ("learn", false);
        rig.go (nz, 128);
        // No report or saveState runs in this test, so the learnt profile is fetched by hand
        // before keptDb is read.
        rig.e.collect();
        // 0.3 radians per sample are 2291.8 Hz, and the points lie 11.72 Hz apart: 195.6, rounded
        // to point 196.
        const int bin = (int) std::lrint (0.3 * 48000 / (2 * M_PI) / (48000.0 / 4096)); // profile point of the tone
        (withBurst ? loud : clean) = rig.e.keptDb[(size_t) bin];
    }
    EXPECT_NEAR (loud, clean, 1.0);
}

TEST (Denoise, ProfileResampledToAnotherRate)
{
    // a profile whose power rises linearly with frequency: every symmetric average of linear reads
    // equals the read at the bin's own frequency
    E e;
    std::vector<float> db ((size_t) denoise::PROFN);
    std::vector<double> pw ((size_t) denoise::PROFN);
    for (int i = 0; i < denoise::PROFN; ++i)
    {
        db[(size_t) i] = (float) (10 * std::log10 (1e-6 * (1 + i)));
        pw[(size_t) i] = std::pow (10.0, db[(size_t) i] / 10.0);
    }
    e.giveProfile (db.data(), 44100.0);
    e.prepare (96000.0, 128, 2);
    ASSERT_TRUE (e.profHeld);
    denoise::Win& w = *e.wins[2];
    ASSERT_EQ (w.size, 8192);
    // No block is processed here, so the profile is laid onto this set directly.
    e.useProfile (w);
    // Profile points per bin: 11.719 Hz / 10.767 Hz = 1.0884. Bin 10 falls at 10.884, so it takes
    // 0.116 of point 10 and 0.884 of point 11.
    const double step = (96000.0 / 8192) / (44100.0 / 4096);
    for (int k : { 1, 10, 500, 1880 })
    {
        const double x = k * step;
        const int i = (int) x;
        const double t = x - i;
        const double ref = pw[(size_t) i] * (1 - t) + pw[(size_t) i + 1] * t;
        EXPECT_NEAR (w.noise[(size_t) k] / ref, 1.0, 1e-6) << k; // the dB values are floats
        EXPECT_NEAR (w.noise[(size_t) k] / (1e-6 * (1 + x)), 1.0, 1e-6) << k;
    }
    // above 22.05 kHz every read lies at the top point
    for (int k : { 1884, 3000, 4096 })
        EXPECT_NEAR (w.noise[(size_t) k] / pw[2048], 1.0, 1e-12) << k;
}
