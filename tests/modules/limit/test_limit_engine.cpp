// The limiter's gain path: latency, transparency, the ceiling on a table of hard signals, link.

#include "LimitTestUtil.h"
#include "KstTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

namespace
{

using limit::test::make;
using limit::test::process;
using limit::test::report;
using limit::test::settings;

// Pairs a sample rate with the latency in samples expected there. The three values agree with the
// la column in SizesPerRate plus 98: 72 + 98 = 170, 66 + 98 = 164 and 144 + 98 = 242, so a change
// to one table has to be carried into the other.
struct Rate
{
    double fs;
    int latency;
};
const Rate rates[] { { 48000.0, 170 }, { 44100.0, 164 }, { 96000.0, 242 } };

// Runs nine gain and ceiling pairs per rate and asks for the same latency before and after audio.
TEST (LimitEngine, LatencyWhateverTheKnobs)
{
    for (const auto& r : rates)
    {
        // The engine is shared by the nine knob pairs of a rate, so the later pairs also prove
        // that moving a knob on a running engine leaves the latency alone.
        auto e = make (r.fs);
        for (float gain : { 0.0f, 6.0f, 24.0f })
            for (float ceiling : { 0.0f, -1.0f, -12.0f })
            {
                auto p = settings (gain, ceiling);
                // Asked ahead of process, so on the first pass the hint has to be right before any
                // audio has gone through.
                EXPECT_EQ (e->latencyHint (p.data()), r.latency) << r.fs;
                std::vector<float> L (1000, 0.25f), R (1000, -0.25f);
                process (*e, L, R, p.data());
                EXPECT_EQ (e->latencySamples(), r.latency) << r.fs << " " << gain << " " << ceiling;
                EXPECT_EQ (e->lat, r.latency);
                EXPECT_EQ (e->la + limit::TPK, r.latency);
                EXPECT_TRUE (e->tpOn);
            }
    }
}

// Pins the sizes derived from the sample rate. In the first four rows la is 1.5 ms of samples
// rounded down (44100 x 0.0015 = 66.15, so 66), while 2000 Hz would give 3 and expects 4. S1 + S2
// equals la + 1 in each row, for example 37 + 36 = 73.
TEST (LimitEngine, SizesPerRate)
{
    struct Row
    {
        double fs;
        int RB, la, S1, S2, Wm, AH;
    };
    const Row rows[] {
        { 48000.0, 1024, 72, 37, 36, 146, 185 },
        { 44100.0, 1024, 66, 34, 33, 134, 175 },
        { 96000.0, 2048, 144, 73, 72, 290, 305 },
        { 8000.0, 256, 12, 7, 6, 26, 85 },
        { 2000.0, 256, 4, 3, 2, 9, 70 },
    };
    for (const auto& row : rows)
    {
        auto e = make (row.fs);
        // These two checks must stay ahead of process: they show that the sizes are set by the
        // first block and not by make.
        EXPECT_EQ (e->la, 0);
        EXPECT_FALSE (e->tpOn);
        auto p = settings (6.0f, -1.0f);
        std::vector<float> L (256, 0.0f), R (256, 0.0f);
        process (*e, L, R, p.data());
        EXPECT_EQ (e->RB, row.RB) << row.fs;
        EXPECT_EQ (e->la, row.la) << row.fs;
        EXPECT_EQ (e->S1, row.S1) << row.fs;
        EXPECT_EQ (e->S2, row.S2) << row.fs;
        EXPECT_EQ (e->Wm, row.Wm) << row.fs;
        EXPECT_EQ (e->AH, row.AH) << row.fs;
        EXPECT_EQ (e->q, 0);
        EXPECT_TRUE (e->autoRelease);
    }
}

// With 0 dB gain, a 0 dB ceiling and tones of 0.1 peak nothing needs reducing, so the output must
// be the input shifted by the latency, whatever the block size.
TEST (LimitEngine, UnityIsTheInputDelayedBitForBit)
{
    for (const auto& r : rates)
        for (int block : { 512, 333, 128, 1 })
        {
            // One-sample blocks get 0.25 s, which is 12000 samples at 48 kHz, against 2 s for the
            // larger sizes.
            const size_t n = (size_t) (r.fs * (block == 1 ? 0.25 : 2.0));
            std::vector<float> L (n), R (n);
            for (size_t i = 0; i < n; ++i)
            {
                L[i] = (float) (0.1 * std::sin (2.0 * M_PI * 1000.0 * (double) i / r.fs));
                R[i] = (float) (0.1 * std::cos (2.0 * M_PI * 1000.0 * (double) i / r.fs + 0.3));
            }
            // process overwrites L and R, so the input has to be copied before the call.
            const auto inL = L, inR = R;
            auto e = make (r.fs);
            auto p = settings (0.0f, 0.0f);
            process (*e, L, R, p.data(), block);
            const size_t lat = (size_t) r.latency;
            std::vector<float> wantL (n, 0.0f), wantR (n, 0.0f);
            // The expected output starts with lat zeros, and the last lat input samples are left
            // out because they are still inside the engine when the run ends.
            std::copy (inL.begin(), inL.end() - (long) lat, wantL.begin() + (long) lat);
            std::copy (inR.begin(), inR.end() - (long) lat, wantR.begin() + (long) lat);
            // memcmp compares bit patterns, so even a rounding in the last place, or -0.0 in place
            // of 0.0, fails here.
            EXPECT_EQ (std::memcmp (L.data(), wantL.data(), n * sizeof (float)), 0) << r.fs << " block " << block;
            EXPECT_EQ (std::memcmp (R.data(), wantR.data(), n * sizeof (float)), 0) << r.fs << " block " << block;
            EXPECT_EQ (e->safety.load(), 0);
            EXPECT_EQ ((double) report (*e)["gr"], 0.0);
        }
}

TEST (LimitEngine, LowSignalPassesWithItsGain)
{
    // A low-frequency signal whose driven peak stays 0.3 dB under the ceiling: input x 10^(GAIN/20), delayed.
    const double fs = 48000.0;
    const size_t n = 48000;
    std::vector<float> L (n), R (n);
    // -1 - 0.3 - 12 = -13.3 dB gives 0.2163. After 12 dB of gain the peak is 0.861, just under the
    // ceiling of 0.891, so the limiter has nothing to reduce.
    const double amp = std::pow (10.0, (-1.0 - 0.3 - 12.0) / 20.0);
    for (size_t i = 0; i < n; ++i)
    {
        L[i] = (float) (amp * std::sin (2.0 * M_PI * 200.0 * (double) i / fs));
        R[i] = (float) (amp * std::sin (2.0 * M_PI * 330.0 * (double) i / fs));
    }
    const auto inL = L, inR = R;
    auto e = make (fs);
    auto p = settings (12.0f, -1.0f);
    process (*e, L, R, p.data());
    const double g = std::pow (10.0, 12.0 / 20.0);
    // 170 is the latency at 48 kHz; earlier outputs have no input sample to be compared with.
    for (size_t i = 170; i < n; ++i)
    {
        ASSERT_NEAR (L[i], inL[i - 170] * g, 1e-6) << i;
        ASSERT_NEAR (R[i], inR[i - 170] * g, 1e-6) << i;
    }
    const auto rep = report (*e);
    EXPECT_EQ ((double) rep["gr"], 0.0);
    // inLvl reads the peak after the gain: 0.861 here, not the 0.216 that went in.
    EXPECT_NEAR ((double) rep["inLvl"], amp * g, 1e-4);
}

// The signals of the ceiling table, 0.6 s each, stereo, followed by 0.1 s of silence.
void signal (const std::string& kind, double fs, std::vector<float>& L, std::vector<float>& R)
{
    // The silent tail, 4800 samples at 48 kHz, is longer than the largest latency of 242, so the
    // end of the signal also comes out and is measured.
    const size_t n = (size_t) (fs * 0.6), tail = (size_t) (fs * 0.1);
    L.assign (n + tail, 0.0f);
    R.assign (n + tail, 0.0f);
    // The generator is seeded anew on each call, so a given kind and rate give the same samples
    // for each knob pair.
    std::mt19937 rng (99);
    std::uniform_real_distribution<double> uni (-1.0, 1.0);
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / fs;
        double l = 0.0, r = 0.0;
        if (kind == "clicks")
        {
            // At 48 kHz the period is 2400 samples. The left channel has one sample of alternating
            // sign at offset 7; the right has +1 at offset 800 followed by -1 at 801, so the
            // channels never peak together.
            const size_t every = (size_t) (fs * 0.05);
            l = i % every == 7 ? ((i / every) % 2 ? 1.0 : -1.0) : 0.0;
            r = i % every == every / 3 ? 1.0 : (i % every == every / 3 + 1 ? -1.0 : 0.0);
        }
        else if (kind == "noise")
        {
            l = uni (rng);
            r = uni (rng);
        }
        else if (kind == "sine1k")
        {
            l = std::sin (2.0 * M_PI * 1000.0 * t);
            r = std::cos (2.0 * M_PI * 1000.0 * t + 0.7);
        }
        else if (kind == "sine045")
        {
            // 0.45 cycles per sample is 21.6 kHz at 48 kHz. So close to fs / 2 the samples can
            // miss the crests of the waveform, which makes the true peak higher than the sample
            // peak.
            l = std::sin (2.0 * M_PI * 0.45 * (double) i + 0.4);
            r = 0.5 * std::sin (2.0 * M_PI * 0.45 * (double) i + 2.1);
        }
        else if (kind == "square")
        {
            // The edges jump from one sample to the next without band limiting, so the
            // reconstructed waveform overshoots the sample values.
            l = std::fmod (t * 100.0, 1.0) < 0.5 ? 1.0 : -1.0;
            r = std::fmod (t * 1000.0 + 0.25, 1.0) < 0.5 ? 0.8 : -0.8;
        }
        else if (kind == "burst")  // silence, then a sudden loud tone near fs / 2 and a loud chord
        {
            // At 0.49 cycles per sample the sample magnitudes follow abs (sin (0.02 pi i)): they
            // swell and fade every 50 samples although the tone itself is steady.
            if (t > 0.15 && t < 0.35)
                l = r = std::sin (2.0 * M_PI * 0.49 * (double) i);
            else if (t >= 0.35)
            {
                // 0.6 + 0.4 keeps the chord within full scale, and the right channel is the left
                // with its sign turned.
                l = 0.6 * std::sin (2.0 * M_PI * 220.0 * t) + 0.4 * std::sin (2.0 * M_PI * 7040.0 * t);
                r = -l;
            }
        }
        L[i] = (float) l;
        R[i] = (float) r;
    }
}

// Runs 3 rates x 6 signals x 3 knob pairs = 54 cases. The sample peak is checked at once; the
// outputs are also written to files, whose true peaks a Python script measures in a single run
// after the loop.
TEST (LimitEngine, CeilingHoldsOnHardSignals)
{
    kst::test::TempDir tmp;
    struct Case
    {
        std::string name;
        float ceiling;
    };
    std::vector<Case> cases;
    std::string files;
    const char* kinds[] { "clicks", "noise", "sine1k", "sine045", "square", "burst" };
    // Pairs of gain and ceiling in dB, in that order.
    const std::pair<float, float> knobs[] { { 24.0f, -1.0f }, { 12.0f, 0.0f }, { 6.0f, -6.0f } };
    for (const auto& r : rates)
        for (const char* kind : kinds)
            for (const auto& [gain, ceiling] : knobs)
            {
                std::vector<float> L, R;
                signal (kind, r.fs, L, R);
                auto e = make (r.fs);
                auto p = settings (gain, ceiling);
                process (*e, L, R, p.data(), 480);
                // The name, such as clicks_48000_g24_c-1, is the key that joins a case to its line
                // in the script's output. It must be unique and free of spaces, because both the
                // command line and the output are split at spaces.
                const std::string name = std::string (kind) + "_" + std::to_string ((int) r.fs) + "_g"
                                         + std::to_string ((int) gain) + "_c" + std::to_string ((int) ceiling);
                const float top = (float) std::pow (10.0, ceiling / 20.0);
                float peak = 0.0f;
                for (size_t i = 0; i < L.size(); ++i)
                    peak = std::max ({ peak, std::abs (L[i]), std::abs (R[i]) });
                EXPECT_LE (peak, top) << name;
                // The lower bound keeps an engine that mutes its output from passing: at a -6 dB
                // ceiling the peak must lie between 0.25 and 0.501.
                EXPECT_GT (peak, top * 0.5f) << name;
                EXPECT_EQ (e->safety.load(), 0) << name;
                EXPECT_EQ ((int) report (*e)["safety"], 0) << name;

                // The file holds bare 32-bit floats, left and right in turn, with no header to
                // give the rate or channel count.
                std::vector<float> inter (2 * L.size());
                for (size_t i = 0; i < L.size(); ++i)
                {
                    inter[2 * i] = L[i];
                    inter[2 * i + 1] = R[i];
                }
                auto f = tmp / (name + ".f32").c_str();
                f.replaceWithData (inter.data(), inter.size() * sizeof (float));
                files += " " + f.getFullPathName().toStdString();
                cases.push_back ({ name, ceiling });
            }

    const auto out = kst::test::run (kst::test::python() + " " + kst::test::sourcePath ("tests/modules/limit/truepeak.py") + files);
    std::map<std::string, double> tp;
    auto lines = juce::StringArray::fromLines (juce::String (out));
    for (auto& line : lines)
    {
        // A line counts when it splits into exactly two tokens, a file name and a value in dB;
        // other output is ignored here. The name is cut at its last .f32 to get back the key made
        // above.
        auto parts = juce::StringArray::fromTokens (line, " ", "");
        if (parts.size() == 2)
            tp[parts[0].upToLastOccurrenceOf (".f32", false, false).toStdString()] = parts[1].getDoubleValue();
    }
    double worst = -100.0;
    for (const auto& c : cases)
    {
        // Checked before the map is indexed, because operator[] would add a missing case with the
        // value 0.0. The script's whole output is printed to show why a case is absent.
        ASSERT_EQ (tp.count (c.name), 1u) << c.name << "\n" << out;
        // True peak is allowed 0.1 dB over the setting, so a -1 dB ceiling passes up to -0.9 dB;
        // the sample peak above has no such allowance.
        EXPECT_LE (tp[c.name], c.ceiling + 0.1) << c.name;
        worst = std::max (worst, tp[c.name] - c.ceiling);
    }
    std::printf ("%zu cases: largest true peak over the ceiling %+.4f dB\n", cases.size(), worst);
}

TEST (LimitEngine, MovingCeilingStaysWithinItsGlide)
{
    // CEILING steps every 0.25 s; each output sample stays within the ceiling the 20 ms glide has reached
    // at that sample (the glide is modelled here per 128-sample chunk, ramped across the chunk).
    const double fs = 48000.0;
    const size_t n = 48000;
    std::vector<float> L (n), R (n);
    std::mt19937 rng (11);
    std::uniform_real_distribution<double> uni (-1.0, 1.0);
    for (size_t i = 0; i < n; ++i)
    {
        L[i] = (float) uni (rng);
        R[i] = (float) (0.5 * std::sin ((double) i * 0.2));
    }
    const float steps[] { 0.0f, -6.0f, -2.0f, -9.0f };
    auto e = make (fs);
    zv::HostInfo host;
    // A negative value marks that no chunk has been seen yet: the first one starts at its target
    // instead of gliding to it.
    double post = -1.0;
    // The share of the remaining distance covered per chunk: 1 - exp (-128 / 960) = 0.125.
    const double kg = 1.0 - std::exp (-128.0 / (0.02 * fs));
    size_t over = 0;
    for (size_t off = 0; off < n; off += 128)
    {
        // off x 4 / n picks the step. It first becomes 1 at off = 12032, the first chunk start at
        // or after 12000, and stays at most 3 since the last off is 47872.
        const float ceiling = steps[(off * 4) / n];
        auto p = settings (12.0f, ceiling);
        // The buffer refers to the memory of L and R, so process writes in place and ch holds the
        // output afterwards. 48000 is 375 x 128, so no chunk runs past the end.
        float* ch[2] { L.data() + off, R.data() + off };
        juce::AudioBuffer<float> buf (ch, 2, 128);
        e->process (buf, p.data(), host);

        const double target = std::pow (10.0, ceiling / 20.0);
        if (post < 0.0)
            post = target;
        // From 1.0 towards 0.501 the first chunk ends at 1 - 0.499 x 0.125 = 0.938.
        double post1 = post + (target - post) * kg;
        // An exponential approach never quite arrives, so the model snaps to the target once it is
        // within 1e-7 of it, relatively.
        if (std::abs (post1 - target) < 1e-7 * target)
            post1 = target;
        for (int i = 0; i < 128; ++i)
        {
            // The factor i + 1 makes the last sample of the chunk land on post1, where the next
            // chunk's ramp begins.
            const double o = post + (post1 - post) * (i + 1) / 128.0;
            for (int c = 0; c < 2; ++c)
                over += std::abs (ch[c][i]) > o * (1.0 + 1e-6) ? 1 : 0;
        }
        post = post1;
    }
    EXPECT_EQ (over, 0u);
    EXPECT_EQ (e->safety.load(), 0);
    // The last step has 93 chunks, about 12.4 time constants, to settle, which leaves roughly 2e-6
    // of the way from 0.794 to 0.355, inside the 1e-5 allowed.
    EXPECT_NEAR (e->post, std::pow (10.0, -9.0 / 20.0), 1e-5);
}

// Recovers each channel's gain by dividing the output by the driven, delayed input. The quiet
// channel reaches just 0.079 after 18 dB, far under the 0.891 ceiling, so a reduction found on it
// must come from the loud one.
TEST (LimitEngine, LinkGivesBothChannelsTheSameGain)
{
    const double fs = 48000.0;
    const size_t n = 48000;
    std::vector<float> L (n), R (n);
    std::mt19937 rng (5);
    std::uniform_real_distribution<double> uni (-1.0, 1.0);
    for (size_t i = 0; i < n; ++i)
    {
        L[i] = (float) uni (rng);                                                   // hot
        R[i] = (float) (0.01 * std::sin (2.0 * M_PI * 300.0 * (double) i / fs + 0.2));  // quiet
    }
    const auto inL = L, inR = R;
    auto e = make (fs);
    auto p = settings (18.0f, -1.0f);
    process (*e, L, R, p.data());
    const double drive = std::pow (10.0, 18.0 / 20.0);
    int compared = 0;
    double lowest = 1.0;
    for (size_t i = 170; i < n; ++i)
    {
        const double xl = inL[i - 170], xr = inR[i - 170];
        // Near zero crossings the division would magnify float rounding, so small inputs are
        // skipped, with a limit scaled to each channel's level.
        if (std::abs (xl) < 0.05 || std::abs (xr) < 0.002)
            continue;
        const double gl = L[i] / (xl * drive), gr = R[i] / (xr * drive);
        // The tolerance follows the gain itself, with a floor at 1e-3 so that it does not shrink
        // to nothing under deep reduction.
        ASSERT_NEAR (gl, gr, 1e-5 * std::max (gl, 1e-3)) << i;
        lowest = std::min (lowest, gl);
        ++compared;
    }
    // Shows that the skip above left enough samples for the comparison to mean something.
    EXPECT_GT (compared, 10000);
    EXPECT_LT (lowest, 0.3);  // the hot channel is being limited hard
    EXPECT_GT ((double) report (*e)["gr"], 10.0);
}

TEST (LimitEngine, SilenceStaysSilent)
{
    auto e = make (48000.0);
    std::vector<float> L (48000, 0.0f), R (48000, 0.0f);
    auto p = settings (24.0f, -1.0f);
    process (*e, L, R, p.data());
    // Silence must come out as exact zeros even under 24 dB of gain.
    for (size_t i = 0; i < L.size(); ++i)
    {
        ASSERT_EQ (L[i], 0.0f);
        ASSERT_EQ (R[i], 0.0f);
    }
    EXPECT_EQ (e->c0.g, 1.0);
    EXPECT_EQ (e->c1.g, 1.0);
    EXPECT_EQ ((double) report (*e)["gr"], 0.0);
}

// Feeds NaN, infinity and huge values for 50 blocks, then gives the same engine NaN settings and
// mono blocks of another length without preparing it again.
TEST (LimitEngine, BadInputAndMonoBlocks)
{
    auto e = make (48000.0);
    auto p = settings (24.0f, -1.0f);
    zv::HostInfo host;
    juce::AudioBuffer<float> buf (2, 512);
    for (int k = 0; k < 50; ++k)
    {
        for (int i = 0; i < 512; ++i)
        {
            // Index 0 is NaN, 11 is infinity and 1 is 1e30; 77 divides by both 7 and 11 and is NaN
            // because that test comes first.
            const float v = (i % 7 == 0) ? std::numeric_limits<float>::quiet_NaN()
                                         : (i % 11 == 0 ? std::numeric_limits<float>::infinity() : 1e30f);
            buf.setSample (0, i, v);
            buf.setSample (1, i, -v);
        }
        e->process (buf, p.data(), host);
        // A NaN fails this check too, since comparisons with it are false. 0.8913 is 10^(-1/20) =
        // 0.89125 rounded up.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                ASSERT_LE (std::abs (buf.getSample (c, i)), 0.8913f);
    }
    EXPECT_EQ (e->safety.load(), 0);

    // NaN settings and a mono buffer.
    std::array<float, 11> bad;
    bad.fill (std::numeric_limits<float>::quiet_NaN());
    juce::AudioBuffer<float> mono (1, 300);
    for (int i = 0; i < 300; ++i)
        mono.setSample (0, i, std::sin (i * 0.1f) * 4.0f);
    // The buffer is processed in place, so each pass takes the previous pass's output as its
    // input.
    for (int k = 0; k < 20; ++k)
        e->process (mono, bad.data(), host);
    // With NaN settings there is no ceiling to compare against, so finite output is what can be
    // asked.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE (std::isfinite (mono.getSample (0, i)));
}

TEST (LimitEngine, ReadingsLeftOutNeverChangeTheOutput)
{
    // The gain path makes its true-peak readings exactly only where they can reach the ceiling. Against
    // an engine made to compute every reading exactly (each call of at most one span, every span
    // exact), over quiet, crossing, loud, silent, tiny and non-finite stretches, at several knob
    // settings and rates: the output is the same bit for bit.
    struct Knobs
    {
        float gain, ceiling, link;
    };
    const Knobs knobs[] { { 6.0f, -1.0f, 100.0f }, { 0.0f, 0.0f, 100.0f }, { 12.0f, -3.0f, 0.0f }, { 3.0f, -0.1f, 50.0f } };
    for (const auto& r : rates)
        for (const auto& k : knobs)
        {
            const size_t n = (size_t) (r.fs * 0.8);
            std::vector<float> L (n), R (n);
            std::mt19937 rng (17);
            std::normal_distribution<double> gauss (0.0, 1.0);
            for (size_t i = 0; i < n; ++i)
            {
                // Splits the run into eight equal parts, each with its own level: at 48 kHz n is
                // 38400 and a part is 4800 samples, so i = 5000 falls in part 1.
                const size_t part = i * 8 / n;
                const double levels[] { 0.01, 0.25, 0.35, 0.0, 0.9, 1e-35, 0.3, 0.2 };
                const double rise = (double) (i % (n / 8)) / (double) (n / 8);  // 0 to 1 across each part
                L[i] = (float) (levels[part] * (part == 4 ? std::sin (0.2 * (double) i) : gauss (rng)));
                R[i] = (float) (levels[part] * gauss (rng));
                if (part == 2 || part == 7)  // sines near fs / 2 and fs / 4 rising through the ceiling
                {
                    L[i] = (float) (rise * std::sin ((part == 2 ? 0.93 : 0.51) * M_PI * (double) i + 0.3));
                    R[i] = (float) (0.8 * rise * std::sin ((part == 2 ? 0.71 : 0.47) * M_PI * (double) i));
                }
                // Full-scale clicks on both channels, 997 samples apart, stand out of the noise in
                // this part.
                if (part == 6 && i % 997 == 0)
                    L[i] = R[i] = 1.0f;
            }
            // The non-finite samples sit at the start of the last part, so what follows them also
            // shows that both engines recover alike.
            L[n * 7 / 8 + 5] = std::numeric_limits<float>::quiet_NaN();
            R[n * 7 / 8 + 40] = std::numeric_limits<float>::infinity();

            auto p = settings (k.gain, k.ceiling);
            // settings takes the gain and the ceiling alone, so the link value is written into its
            // slot by hand.
            p[5] = k.link;
            auto skipping = make (r.fs), every = make (r.fs);
            std::vector<float> L1 = L, R1 = R, L2 = L, R2 = R;
            zv::HostInfo host;
            for (size_t off = 0; off < n; off += (size_t) limit::PEAK_BLOCK)
            {
                // The last call may be shorter than PEAK_BLOCK; a longer one would break the limit
                // of one span per call that the comparison rests on.
                const int m = (int) std::min<size_t> ((size_t) limit::PEAK_BLOCK, n - off);
                float* a[2] { L1.data() + off, R1.data() + off };
                juce::AudioBuffer<float> ba (a, 2, m);
                skipping->process (ba, p.data(), host);
                // Set again before each call, so the forcing holds whatever process leaves in the
                // flags.
                every->dense[0] = every->dense[1] = true;
                float* b[2] { L2.data() + off, R2.data() + off };
                juce::AudioBuffer<float> bb (b, 2, m);
                every->process (bb, p.data(), host);
            }
            const std::string name = std::to_string ((int) r.fs) + " gain " + std::to_string (k.gain) + " ceiling "
                                     + std::to_string (k.ceiling) + " link " + std::to_string (k.link);
            EXPECT_EQ (std::memcmp (L1.data(), L2.data(), n * sizeof (float)), 0) << name;
            EXPECT_EQ (std::memcmp (R1.data(), R2.data(), n * sizeof (float)), 0) << name;
            float top = 0.0f;
            // The first half ends before the NaN and infinity, so the peak is taken over finite
            // input, and it includes the sines rising to full scale in part 2.
            for (size_t i = 0; i < n / 2; ++i)
                top = std::max ({ top, std::abs (L1[i]), std::abs (R1[i]) });
            EXPECT_GT (top, 0.5f * std::pow (10.0f, k.ceiling / 20.0f)) << name;  // the limiter was at work
        }
}

} // namespace
