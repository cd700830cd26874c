// EQ filters and processing: identity at defaults, settings hygiene, channels, sox cross-check,
// textbook responses, cut switching and smoothing.

#include "EqTestUtil.h"
#include "KstTestUtil.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstring>

using namespace eqtest;

namespace
{

// Filters a copy of `in` through an engine built for this call alone, so no filter memory or
// smoothing carries over and calls with equal arguments can be compared bit for bit. `block` is
// both the size given to prepare and the size of the pieces run() feeds; the last piece may be
// shorter.
std::vector<float> processMono (const std::vector<float>& in, const std::vector<float>& p, double fs,
                                int block = 480)
{
    varnel::Engine e;
    e.prepare (fs, block, 1);
    std::vector<std::vector<float>> ch { in };
    run (e, ch, p, block);
    return ch[0];
}

// Compares the stored bytes, not the values: unlike ==, it tells 0.0f from -0.0f and accepts a NaN
// that matches bit for bit. The size test comes first so that memcmp cannot read past the shorter
// vector.
bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}

// Returns void because the ASSERT_ macros leave the enclosing function with a plain return. A
// failure here ends this helper but not the test that called it.
void writeWav (const juce::File& f, const std::vector<float>& x, double fs)
{
    // A JUCE file output stream appends to an existing file, and the sox test reuses one path for
    // each of its cases, so the old file has to go first.
    f.deleteFile();
    juce::WavAudioFormat wav;
    // The writer takes over the released stream and closes it on leaving this function, so the
    // file is complete before sox opens it. With 32 bits JUCE writes float samples, which keeps
    // the input exact.
    std::unique_ptr<juce::AudioFormatWriter> w (
        wav.createWriterFor (f.createOutputStream().release(), fs, 1, 32, {}, 0));
    ASSERT_NE (w, nullptr);
    const float* chans[1] = { x.data() };
    ASSERT_TRUE (w->writeFromFloatArrays (chans, 1, (int) x.size()));
}

std::vector<float> readWav (const juce::File& f)
{
    juce::WavAudioFormat wav;
    // The reader owns the stream, and `true` has it deleted if no reader can be made. A file that
    // cannot be read gives an empty vector, which the caller's size check reports.
    std::unique_ptr<juce::AudioFormatReader> r (wav.createReaderFor (f.createInputStream().release(), true));
    if (r == nullptr)
        return {};
    // Integer samples would bring in rounding of their own and blur a comparison at the 1e-6
    // level.
    EXPECT_TRUE (r->usesFloatingPointData);
    juce::AudioBuffer<float> buf (1, (int) r->lengthInSamples);
    r->read (&buf, 0, (int) r->lengthInSamples, 0, true, false);
    return { buf.getReadPointer (0), buf.getReadPointer (0) + buf.getNumSamples() };
}

/** Gain in dB of a steady sine at f (integer Hz) through the EQ at 48 kHz. */
double gainAt (const std::vector<float>& p, double f)
{
    const double fs = 48000.0;
    // Two seconds: the first lets filters and smoothing settle, the second is measured. The 48000
    // measured samples hold exactly f cycles when f is an integer, so the projection has no
    // leakage from a cut-off cycle.
    const int n = 96000;
    std::vector<float> x ((size_t) n);
    for (int i = 0; i < n; ++i)
        x[(size_t) i] = (float) (0.25 * std::sin (2.0 * juce::MathConstants<double>::pi * f * i / fs));
    const auto y = processMono (x, p, fs);
    double s = 0.0, c = 0.0;   // projection over the last second (a whole number of cycles)
    for (int i = n / 2; i < n; ++i)
    {
        const double ph = 2.0 * juce::MathConstants<double>::pi * f * i / fs;
        s += y[(size_t) i] * std::sin (ph);
        c += y[(size_t) i] * std::cos (ph);
    }
    // A sine of amplitude A gives sqrt(s*s + c*c) = A * N / 2 over N samples, whatever phase shift
    // the filter adds. With A = 0.25 and N = 48000 the root is 6000, and 2 * 6000 / 48000 is 0.25
    // again, which reads as 0 dB.
    const double amp = 2.0 * std::sqrt (s * s + c * c) / (n / 2);
    return 20.0 * std::log10 (amp / 0.25);
}

} // namespace

TEST (EqFilters, DefaultSettingsAreBitIdentical)
{
    // The sizes lie on both sides of the engine's 32-sample sub-block: 100 is three sub-blocks and
    // 4 samples over, 4096 is 128 whole ones. Since 20000 is no multiple of 31 or 4096, those runs
    // also end on a shorter block.
    for (int block : { 1, 31, 32, 100, 4096 })
    {
        varnel::Engine e;
        e.prepare (48000.0, block, 2);
        std::vector<std::vector<float>> ch { noise (20000, 0.9f, 1), noise (20000, 0.9f, 2) };
        ch[0][5] = 1e-30f;   // tiny and large values pass as well
        ch[1][7] = 999.0f;
        const auto in = ch;
        run (e, ch, defaults(), block);
        EXPECT_TRUE (sameBits (ch[0], in[0])) << "block " << block;
        EXPECT_TRUE (sameBits (ch[1], in[1])) << "block " << block;
    }
}

TEST (EqFilters, NonFiniteSettingUsesItsDefault)
{
    // `index` is the setting that gets the bad value; `others` turns on the band that uses it.
    // With the band off or at 0 dB, a wrong frequency or Q would leave no trace in the output.
    struct Case { int index; std::vector<std::pair<int, float>> others; };
    const Case cases[] = {
        { LCFREQ, { { LCON, 1 } } },
        { LCSLOPE, { { LCON, 1 } } },
        { LSFREQ, { { LSGAIN, 6 } } },
        { LMFREQ, { { LMGAIN, -6 } } },
        { LMQ, { { LMGAIN, 9 } } },
        { HMFREQ, { { HMGAIN, 6 } } },
        { HMQ, { { HMGAIN, -9 } } },
        { HSFREQ, { { HSGAIN, 6 } } },
        { HCFREQ, { { HCON, 1 } } },
        { LSGAIN, {} }, { LMGAIN, {} }, { HMGAIN, {} }, { HSGAIN, {} }, { OUTPUT, {} }, { LCON, {} }, { HCON, {} },
    };
    const auto in = noise (6000, 0.5f, 3);
    for (const auto& c : cases)
        for (float bad : { NaN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() })
        {
            auto p = defaults();
            for (auto [i, v] : c.others)
                p[(size_t) i] = v;
            // Taken while the tested setting still holds its default, so it must be computed
            // before the next line overwrites that value.
            const auto expected = processMono (in, p, 48000.0);
            p[(size_t) c.index] = bad;
            EXPECT_TRUE (sameBits (processMono (in, p, 48000.0), expected)) << "index " << c.index << " " << bad;
        }

    // Every setting NaN: the defaults, which pass the input unchanged.
    std::vector<float> allNaN (NPARAMS, NaN);
    EXPECT_TRUE (sameBits (processMono (in, allNaN, 48000.0), in));
}

TEST (EqFilters, SettingsAreClampedToTheirRanges)
{
    // p holds values outside the ranges and q the nearest limits; equal bits mean the clamped
    // settings lead to the very same filters. HMGAIN is 3 in both because HMQ has no effect on a
    // band at 0 dB.
    const auto in = noise (6000, 0.5f, 4);
    auto p = defaults(), q = defaults();
    p[LCON] = q[LCON] = 1;
    p[LCFREQ] = 5;       // below 20 Hz
    q[LCFREQ] = 20;
    p[LMGAIN] = 40;      // above 15 dB
    q[LMGAIN] = 15;
    p[HMQ] = 20;         // above 8
    q[HMQ] = 8;
    p[HMGAIN] = q[HMGAIN] = 3;
    EXPECT_TRUE (sameBits (processMono (in, p, 48000.0), processMono (in, q, 48000.0)));
}

TEST (EqFilters, InputSamplesBeyond1000OrNotFiniteAreZero)
{
    varnel::Engine e;
    e.prepare (48000.0, 64, 1);
    // The limit is inclusive: exactly 1000 and -1000 pass, while 1000.5 in either direction
    // becomes zero.
    std::vector<std::vector<float>> ch { { 1000.0f, 1000.5f, NaN, std::numeric_limits<float>::infinity(), -1000.0f,
                                           -1000.5f, 0.25f } };
    run (e, ch, defaults(), 64);
    const std::vector<float> expected { 1000.0f, 0.0f, 0.0f, 0.0f, -1000.0f, 0.0f, 0.25f };
    // Comparing by value is enough here, since a NaN left in the output is unequal to everything
    // and would fail.
    EXPECT_EQ (ch[0], expected);
}

TEST (EqFilters, MonoProcessesChannelZeroOnly)
{
    // Bands are switched on so that a processed channel differs from its input; at the defaults,
    // touched and untouched channels would look the same.
    auto p = defaults();
    p[LMGAIN] = 9;
    p[HCON] = 1;
    p[HCFREQ] = 3000;
    const auto left = noise (5000, 0.5f, 5), right = noise (5000, 0.5f, 6);
    const auto monoOut = processMono (left, p, 48000.0, 256);

    // Prepared for one channel, given two: channel 1 passes untouched.
    {
        varnel::Engine e;
        e.prepare (48000.0, 256, 1);
        std::vector<std::vector<float>> ch { left, right };
        run (e, ch, p, 256);
        EXPECT_TRUE (sameBits (ch[0], monoOut));
        EXPECT_TRUE (sameBits (ch[1], right));
    }
    // Prepared for two, given one: channel 0 alone, as in mono.
    {
        varnel::Engine e;
        e.prepare (48000.0, 256, 2);
        std::vector<std::vector<float>> ch { left };
        run (e, ch, p, 256);
        EXPECT_TRUE (sameBits (ch[0], monoOut));
    }
    // Prepared for more than two: two are processed, the third passes.
    {
        varnel::Engine e;
        e.prepare (48000.0, 256, 3);
        // prepare limits the channel count to two, whatever larger number it is given.
        EXPECT_EQ (e.channels, 2);
        // The same signal goes into both processed channels, so each must match the mono result.
        // Filter memory mixed up between the two would make them differ.
        std::vector<std::vector<float>> ch { left, left, right };
        run (e, ch, p, 256);
        EXPECT_TRUE (sameBits (ch[0], monoOut));
        EXPECT_TRUE (sameBits (ch[1], monoOut));
        EXPECT_TRUE (sameBits (ch[2], right));
    }
}

TEST (EqFilters, MatchesSoxCookbookFilters)
{
    kst::test::TempDir tmp;
    const auto inFile = tmp / "in.wav", outFile = tmp / "out.wav";
    // 24 dB/oct Butterworth pairs: Q = 1 / (2 cos(pi/8)) and 1 / (2 cos(3 pi/8)).
    const std::string bw4a = "0.54119610014619701q", bw4b = "1.3065629648763766q";

    // `set` lists the changes to the defaults, and `sox` is the effect chain that should give the
    // same filter. In it, -2 asks for two poles, the suffix q marks a width given as Q, and 1s is
    // a shelf slope of 1.
    struct Case
    {
        const char* name;
        double fs;
        std::vector<std::pair<int, float>> set;
        std::string sox;
    };
    const Case cases[] = {
        { "low cut 12", 48000, { { LCON, 1 }, { LCFREQ, 120 } }, "highpass -2 120 0.70710678118654752q" },
        { "low cut 24", 48000, { { LCON, 1 }, { LCFREQ, 250 }, { LCSLOPE, 1 } },
          "highpass -2 250 " + bw4a + " highpass -2 250 " + bw4b },
        { "low cut 24 at 44.1k", 44100, { { LCON, 1 }, { LCFREQ, 900 }, { LCSLOPE, 1 } },
          "highpass -2 900 " + bw4a + " highpass -2 900 " + bw4b },
        { "low shelf", 48000, { { LSGAIN, 6 }, { LSFREQ, 200 } }, "bass 6 200 1s" },
        { "low shelf cut", 44100, { { LSGAIN, -12 }, { LSFREQ, 500 } }, "bass -12 500 1s" },
        { "low mid", 48000, { { LMGAIN, -9 }, { LMFREQ, 500 }, { LMQ, 2 } }, "equalizer 500 2q -9" },
        { "high mid", 48000, { { HMGAIN, 12 }, { HMFREQ, 3000 }, { HMQ, 0.7f } }, "equalizer 3000 0.7q 12" },
        { "high mid narrow", 96000, { { HMGAIN, -15 }, { HMFREQ, 8000 }, { HMQ, 8 } }, "equalizer 8000 8q -15" },
        { "high shelf", 48000, { { HSGAIN, -8 }, { HSFREQ, 6000 } }, "treble -8 6000 1s" },
        { "high shelf boost", 44100, { { HSGAIN, 5 }, { HSFREQ, 12000 } }, "treble 5 12000 1s" },
        { "high cut", 48000, { { HCON, 1 }, { HCFREQ, 5000 } },
          "lowpass -2 5000 " + bw4a + " lowpass -2 5000 " + bw4b },
        { "high cut at 44.1k", 44100, { { HCON, 1 }, { HCFREQ, 15000 } },
          "lowpass -2 15000 " + bw4a + " lowpass -2 15000 " + bw4b },
    };

    for (const auto& c : cases)
    {
        // The 128 zeros span four sub-blocks, so a ramp confined to the first one, such as the
        // output gain's after prepare, is over before any sound arrives. sox has no such ramp.
        std::vector<float> in (128, 0.0f);   // leading silence: the filters start from rest in both
        // sox works on integer samples that clip at full scale. At 0.2 there is headroom: the
        // largest boost, 12 dB or about fourfold, brings a steady tone to 0.8.
        const auto n = noise (24000, 0.2f, 7);
        in.insert (in.end(), n.begin(), n.end());
        auto p = defaults();
        for (auto [i, v] : c.set)
            p[(size_t) i] = v;

        writeWav (inFile, in, c.fs);
        // -D keeps sox from adding dither, and the output options ask for 32-bit float to avoid
        // rounding to a coarser format. The quotes protect paths that contain spaces.
        kst::test::run ("sox -D '" + inFile.getFullPathName().toStdString() + "' -e floating-point -b 32 '"
                        + outFile.getFullPathName().toStdString() + "' " + c.sox);
        const auto ref = readWav (outFile);
        const auto got = processMono (in, p, c.fs);
        // Must stop the test on a mismatch, because the loop below indexes `ref` by the length of
        // `got`.
        ASSERT_EQ (ref.size(), got.size()) << c.name;
        double worst = 0.0, peak = 0.0;
        for (size_t i = 0; i < got.size(); ++i)
        {
            worst = std::max (worst, (double) std::abs (got[i] - ref[i]));
            peak = std::max (peak, (double) std::abs (ref[i]));
        }
        EXPECT_LT (worst, 1e-6) << c.name;
        std::printf ("  sox %-22s max abs difference %.3g\n", c.name, worst);
        EXPECT_GT (peak, 0.05) << c.name;   // the comparison saw real signal
    }
}

TEST (EqFilters, TextbookResponses)
{
    // At its corner a two-pole cut section has a gain equal to its Q. One section with Q 0.7071
    // gives -3.01 dB, and so does the 24 dB/oct pair: 0.5412 * 1.3066 = 0.7071.
    const double halfPower = 10.0 * std::log10 (0.5);   // -3.0103 dB
    // `f` has to be a whole number of Hz, as gainAt requires.
    struct Case
    {
        const char* name;
        std::vector<std::pair<int, float>> set;
        double f, expectDb;
    };
    const Case cases[] = {
        { "low mid peak reads G at f0", { { LMGAIN, 9 }, { LMFREQ, 1000 }, { LMQ, 2 } }, 1000, 9.0 },
        { "high mid dip reads G at f0", { { HMGAIN, -12 }, { HMFREQ, 4000 }, { HMQ, 0.5f } }, 4000, -12.0 },
        { "low shelf reads G/2 at f0", { { LSGAIN, 10 }, { LSFREQ, 200 } }, 200, 5.0 },
        { "high shelf reads G/2 at f0", { { HSGAIN, -6 }, { HSFREQ, 8000 } }, 8000, -3.0 },
        { "low cut 12 at fc", { { LCON, 1 }, { LCFREQ, 100 } }, 100, halfPower },
        { "low cut 24 at fc", { { LCON, 1 }, { LCFREQ, 300 }, { LCSLOPE, 1 } }, 300, halfPower },
        { "high cut at fc", { { HCON, 1 }, { HCFREQ, 6000 } }, 6000, halfPower },
        { "output gain", { { OUTPUT, -6 } }, 1000, -6.0 },
    };
    for (const auto& c : cases)
    {
        auto p = defaults();
        for (auto [i, v] : c.set)
            p[(size_t) i] = v;
        EXPECT_NEAR (gainAt (p, c.f), c.expectDb, 0.002) << c.name;
    }
}

TEST (EqFilters, HighCutRunsOnlyBelow045TimesTheRate)
{
    auto p = defaults();
    p[HCON] = 1;
    p[HCFREQ] = 22000;
    const auto in = noise (4096, 0.5f, 8);
    {
        varnel::Engine e;
        e.prepare (44100.0, 512, 1);
        std::vector<std::vector<float>> ch { in };
        run (e, ch, p, 512);
        EXPECT_FALSE (e.hcActive);
        // The toggle is on, yet the mix stays at 0: a corner too close to the top of the band
        // counts as switched off.
        EXPECT_EQ (e.hcMix, 0.0);
        EXPECT_TRUE (sameBits (ch[0], in));   // 22000 is not below 19845: off
    }
    {
        p[HCFREQ] = 21000;
        varnel::Engine e;
        e.prepare (48000.0, 512, 1);
        std::vector<std::vector<float>> ch { in };
        run (e, ch, p, 512);
        EXPECT_TRUE (e.hcActive);   // 21000 is below 21600: on
        // The 4096 samples are longer than a 20 ms fade of 960, so the mix has had time to arrive
        // at 1 by the end of the run.
        EXPECT_EQ (e.hcMix, 1.0);
        EXPECT_FALSE (sameBits (ch[0], in));
    }
}

TEST (EqFilters, LowCutMixRisesOneStepPerSubBlock)
{
    varnel::Engine e;
    // Blocks of 32 make each run() call exactly one sub-block, so the mix can be checked after
    // each step.
    e.prepare (48000.0, 32, 1);
    auto p = defaults();
    std::vector<std::vector<float>> ch { noise (32, 0.5f, 9) };
    run (e, ch, p, 32);   // first sub-block: off, mix 0
    EXPECT_EQ (e.lcMix, 0.0);
    EXPECT_FALSE (e.lcActive);

    p[LCON] = 1;
    // A full fade lasts 960 samples, 20 ms at 48 kHz, so each sub-block moves the mix by 1/30.
    const double step = 32.0 / 960.0;
    double expected = 0.0;
    int subBlocks = 0;
    // The cap of 100 ends the loop if the mix never arrives at 1.
    while (e.lcMix < 1.0 && subBlocks < 100)
    {
        ch[0] = noise (32, 0.5f, 10 + (unsigned) subBlocks);
        run (e, ch, p, 32);
        ++subBlocks;
        expected = std::min (1.0, expected + step);
        EXPECT_TRUE (e.lcActive);   // runs from the first sub-block of the rise
        // The last step is cut to what is left. If 30 rounded steps add up to just under 1, a 31st
        // covers the tiny rest and does not overshoot.
        EXPECT_NEAR (e.lcMixTo - e.lcMixFrom, std::min (step, 1.0 - e.lcMixFrom), 1e-12);
        EXPECT_NEAR (e.lcMix, expected, 1e-12);
        EXPECT_LE (e.lcMix, 1.0);
    }
    EXPECT_GE (subBlocks, 30);   // 20 ms at 48 kHz (the sum of 30 steps may fall short of 1 by a rounding)
    EXPECT_LE (subBlocks, 31);
    EXPECT_EQ (e.lcMix, 1.0);
    for (int k = 0; k < 5; ++k)
    {
        run (e, ch, p, 32);
        EXPECT_EQ (e.lcMix, 1.0);
        EXPECT_EQ (e.lcMixFrom, 1.0);
    }

    // Switching off: down over 20 ms, then the cut stops and its memories are cleared.
    p[LCON] = 0;
    for (int k = 0; k < 30; ++k)
        run (e, ch, p, 32);
    // Thirty steps down may leave a rounding remainder, so exact zero is not expected yet. The two
    // further sub-blocks remove it and let the cut stop.
    EXPECT_LT (e.lcMix, 1e-12);
    run (e, ch, p, 32);
    run (e, ch, p, 32);
    EXPECT_EQ (e.lcMix, 0.0);
    EXPECT_FALSE (e.lcActive);
    EXPECT_EQ (e.filters[0].y1[0], 0.0);

    // A long block moves the mix by one step per sub-block: 512 samples are 16 sub-blocks.
    p[LCON] = 1;
    std::vector<std::vector<float>> longBlock { noise (512, 0.5f, 11) };
    run (e, longBlock, p, 512);
    // Starting from 0, 16 steps of 1/30 give about 0.533.
    EXPECT_NEAR (e.lcMix, 16 * step, 1e-12);
}

TEST (EqFilters, GainStepReaches63PercentAfterOneTimeConstant)
{
    varnel::Engine e;
    e.prepare (48000.0, 32, 1);
    auto p = defaults();
    std::vector<std::vector<float>> ch { noise (32, 0.5f, 12) };
    // Settles the engine at 0 dB first, so that the later change to 15 dB is a step to be smoothed
    // and not a starting value.
    run (e, ch, p, 32);
    EXPECT_EQ (e.smoothers[1].value, 0.0);

    p[LSGAIN] = 15;
    // A copy, not a reference: the next run overwrites the filter's ramp ends.
    varnel::Coeffs lastTo = e.filters[2].to;
    for (int k = 0; k < 10; ++k)   // 10 sub-blocks of 32 = 320 samples = 6.67 ms
    {
        ch[0] = noise (32, 0.5f, 13 + (unsigned) k);
        run (e, ch, p, 32);
        // No step between sub-blocks: each ramp starts where the previous one ended.
        const auto& f = e.filters[2];
        // Exact equality is meant: a ramp must start from the very numbers the last one ended on,
        // or the sound could click.
        EXPECT_EQ (f.from.b0, lastTo.b0);
        EXPECT_EQ (f.from.b1, lastTo.b1);
        EXPECT_EQ (f.from.b2, lastTo.b2);
        EXPECT_EQ (f.from.a1, lastTo.a1);
        EXPECT_EQ (f.from.a2, lastTo.a2);
        lastTo = f.to;
    }
    const double share = e.smoothers[1].value / 15.0;
    // After one time constant the gain has covered 0.632 of the way, about 9.48 of the 15 dB.
    EXPECT_NEAR (share, 1.0 - std::exp (-1.0), 1e-9);   // 0.632
    // The smoothing works on the gain in dB, and the shelf is designed anew from the smoothed
    // value, here at the default 100 Hz.
    EXPECT_NEAR (e.filters[2].to.b0, varnel::lowShelf (100.0, 48000.0, e.smoothers[1].value).b0, 1e-12);

    // Within a sub-block the coefficients move linearly, sample by sample.
    const auto& f = e.filters[2];
    const auto mid = f.at (0.5);
    EXPECT_NEAR (mid.b0, 0.5 * (f.from.b0 + f.to.b0), 1e-15);
}

TEST (EqFilters, OutputGainRampsFromUnityAfterPrepare)
{
    varnel::Engine e;
    e.prepare (48000.0, 32, 1);
    auto p = defaults();
    p[OUTPUT] = -6;
    std::vector<std::vector<float>> ch { std::vector<float> (32, 1.0f) };
    run (e, ch, p, 32);
    const double target = std::pow (10.0, -6.0 / 20.0);
    // The ramp's first sample is already 1/32 of the way: with a target of 0.5012 it is about
    // 0.984. Sample 31 then lands on the target itself, leaving nothing for the next sub-block to
    // catch up.
    EXPECT_NEAR (ch[0][0], 1.0 + (target - 1.0) / 32.0, 1e-6);
    EXPECT_NEAR (ch[0][31], target, 1e-6);
}

TEST (EqFilters, RatesBelow1000UseFortyEightKilohertz)
{
    varnel::Engine e;
    for (double bad : { 0.0, -44100.0, 999.0, std::nan (""), std::numeric_limits<double>::infinity() })
    {
        // Block size and channel count are zero as well; prepare has to accept both and raises the
        // channel count to one.
        e.prepare (bad, 0, 0);
        EXPECT_EQ (e.sampleRate, 48000.0);
        EXPECT_EQ (e.channels, 1);
    }
}
