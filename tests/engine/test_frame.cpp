/*
 * Drives zv::fx::Processor through a small subclass, Probe, and checks what the base does around
 * run(): cutting a block into chunks of at most 128 samples, cleaning input, silencing failed
 * output, gliding mix, gain and bypass, switching latency and filling the meter report. Apart from
 * the message test, a test calls prepare(), then process() with a Settings array and a buffer that
 * is rewritten in place, and reads back the buffer, Probe's records and the engine's public state.
 * Glides, latency and peaks carry over between process() calls, so the order of blocks within a
 * test matters, and cases that must not affect each other build a new Probe.
 */
#include "ZvFx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
// The values index both p and Settings::v, so the defaults listed in Settings must keep this
// order. NPARAMS comes last and therefore equals the number of settings, 4.
enum : int { MIX, OUT, BYP, LAT, NPARAMS };

// A frame engine that doubles its input, takes its latency from a setting and can be told to fail.
struct Probe : zv::fx::Processor
{
    Probe() : Processor (NPARAMS, MIX, OUT, BYP) {}

    std::vector<int> chunks;        // n of every run()
    std::vector<double> ppqs;       // host.ppq seen by every run()
    int resets = 0, changes = 0;
    int failAtChunk = -1;           // run() writes NaN into this chunk
    double badValue = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> seenInput;  // first channel as run() saw it
    juce::String lastKey;
    juce::var lastValue, lastOther;

    void reset() override { ++resets; }
    void changed() override { ++changes; }
    int latencyFor() override { return (int) p[LAT]; }
    void run (double* l, double* r, int n) override
    {
        // Must come before the failAtChunk test below, which takes chunks.size() - 1 as the index
        // of the chunk now running.
        chunks.push_back (n);
        ppqs.push_back (host.ppq);
        // Recorded before the bad value and the doubling are written, so seenInput shows the
        // samples as the base handed them over. Chunks are appended one after another, across
        // process() calls too.
        for (int i = 0; i < n; ++i)
            seenInput.push_back (l[i]);
        // Only the left channel is spoiled, at the middle sample: index 64 of a full chunk, index
        // 0 of a one-sample chunk. The doubling below still applies, so a badValue of 1e9 leaves
        // run() as 2e9.
        if ((int) chunks.size() - 1 == failAtChunk)
            l[n / 2] = badValue;
        for (int i = 0; i < n; ++i)
        {
            l[i] *= 2.0;
            r[i] *= 2.0;
        }
    }
    void faceSetting (const juce::String& k, const juce::var& v) override
    {
        lastKey = k;
        lastValue = v;
    }
    void other (const juce::var& m) override { lastOther = m; }
};

// Settings as the host would pass them, in enum order: mix 100 percent, output gain 0 dB, bypass
// off, latency 0. With these defaults the output is simply twice the cleaned input.
struct Settings
{
    float v[NPARAMS] = { 100.0f, 0.0f, 0.0f, 0.0f };
};

juce::AudioBuffer<float> block (int channels, int n, float value)
{
    juce::AudioBuffer<float> b (channels, n);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample (c, i, value);
    return b;
}
} // namespace

TEST (Frame, ChunksAndSongPosition)
{
    Probe e;
    e.prepare (48000.0, 512, 2);
    Settings s;
    zv::HostInfo h;
    h.playing = h.hasPosition = true;
    h.bpm = 120.0;
    h.ppq = 10.0;
    auto b = block (2, 300, 0.1f);
    e.process (b, s.v, h);
    ASSERT_EQ (e.chunks, (std::vector<int> { 128, 128, 44 }));
    // Quarter notes covered by one full chunk: 128 / 48000 s at 120 / 60 beats per second is about
    // 0.00533. The third chunk starts two full chunks in, so its own length of 44 plays no part.
    const double per = 128.0 / 48000.0 * 120.0 / 60.0;
    EXPECT_DOUBLE_EQ (e.ppqs[0], 10.0);
    EXPECT_DOUBLE_EQ (e.ppqs[1], 10.0 + per);
    EXPECT_DOUBLE_EQ (e.ppqs[2], 10.0 + 2 * per);
    EXPECT_EQ (h.ppq, 10.0) << "the caller's record is never written";

    // stopped: the position stays put
    e.chunks.clear();
    e.ppqs.clear();
    h.playing = false;
    e.process (b, s.v, h);
    // Exact comparison: while stopped, nothing may be added to the position, not even a rounding
    // error.
    EXPECT_EQ (e.ppqs, (std::vector<double> { 10.0, 10.0, 10.0 }));
}

TEST (Frame, InputCleaningAndLatencyClamp)
{
    // One-sample blocks go through a new engine per case. Infinities and large values are limited
    // to 64 either way, while NaN and values too small to matter become 0.
    struct Case { float in; double seen; };
    const Case cases[] = {
        { std::numeric_limits<float>::infinity(), 64.0 },
        { -std::numeric_limits<float>::infinity(), -64.0 },
        { std::numeric_limits<float>::quiet_NaN(), 0.0 },
        { 1e-21f, 0.0 },
        { -100.0f, -64.0 },
        { 0.25f, 0.25 },
    };
    for (auto c : cases)
    {
        Probe e;
        e.prepare (48000.0, 16, 2);
        Settings s;
        auto b = block (2, 1, c.in);
        e.process (b, s.v, {});
        ASSERT_EQ (e.seenInput.size(), 1u);
        EXPECT_EQ (e.seenInput[0], c.seen) << c.in;
    }

    // Pairs of requested and granted latency: requests are held to the range 0 to 126976, and 300
    // passes unchanged.
    for (auto [asked, got] : { std::pair { 200000.0f, 126976 }, std::pair { -5.0f, 0 }, std::pair { 300.0f, 300 } })
    {
        Probe e;
        e.prepare (48000.0, 16, 2);
        Settings s;
        s.v[LAT] = asked;
        // Asked before the first process(), so the answer has to come from the settings passed in.
        // Probe's latencyFor() reads p, which is why the next line checks that nothing of the
        // request stays there.
        EXPECT_EQ (e.latencyHint (s.v), got);
        EXPECT_EQ (e.p[LAT], 0.0f) << "the hint leaves the settings copy zeroed";
        auto b = block (2, 16, 0.0f);
        e.process (b, s.v, {});
        EXPECT_EQ (e.lat, got);
        EXPECT_EQ (e.latencySamples(), got);
    }
}

TEST (Frame, CleaningOutputCheckAndPeaksHoldAtEveryPositionOfAChunk)
{
    // the value sits at each position of a short chunk, so runs of two and a leftover single sample are all met
    struct Case { float in; double seen; };
    const Case cases[] = {
        { std::numeric_limits<float>::infinity(), 64.0 },
        { -std::numeric_limits<float>::quiet_NaN(), 0.0 },
        { -1e-21f, 0.0 },
        { 1e-20f, 0.0 }, // just below 1e-20 as a float
        { std::nextafter (1e-20f, 1.0f), (double) std::nextafter (1e-20f, 1.0f) },
        { -100.0f, -64.0 },
        { 0.75f, 0.75 },
    };
    // Five samples make two runs of two plus one left over, so moving the value through positions
    // 0 to 4 meets each slot of a pair and the single.
    constexpr int n = 5;
    for (auto c : cases)
        for (int at = 0; at < n; ++at)
        {
            Probe e;
            e.prepare (48000.0, 16, 2);
            Settings s;
            auto b = block (2, n, 0.25f);
            // The value goes into the right channel only. Probe records just the left one, so
            // cleaning on the right is seen through the peaks and the output.
            b.setSample (1, at, c.in);
            e.process (b, s.v, {});
            // The peaks span both channels, and the left one holds 0.25. For an infinite input the
            // right sample is cleaned to 64, giving an input peak of 64 and an output peak of 128;
            // for NaN the left channel wins with 0.25 and 0.5.
            const double inPk = std::max (0.25, std::abs (c.seen)), outPk = 2.0 * inPk;
            EXPECT_EQ (e.inPk.load(), (float) inPk) << c.in << " at " << at;
            EXPECT_EQ (e.outPk.load(), (float) outPk) << c.in << " at " << at;
            for (int i = 0; i < n; ++i)
            {
                ASSERT_EQ (e.seenInput[(size_t) i], 0.25) << "left untouched";
                ASSERT_EQ (b.getSample (1, i), i == at ? (float) (2.0 * c.seen) : 0.5f) << c.in << " at " << at;
            }
        }

    // a failing sample in a run of two and as the chunk's last single sample
    for (int len : { 1, 4, 5 })
    {
        Probe e;
        e.prepare (48000.0, 16, 2);
        Settings s;
        e.failAtChunk = 0;
        e.badValue = -std::numeric_limits<double>::infinity();
        auto b = block (2, len, 0.25f);
        e.process (b, s.v, {});
        EXPECT_EQ (e.faults.load(), 1) << len;
        // A silenced sample counts as 0 in the peak. Longer chunks still hold good samples at 0.5,
        // but a chunk of one has nothing else left.
        EXPECT_EQ (e.outPk.load(), len > 1 ? 0.5f : 0.0f) << len;
        for (int i = 0; i < len; ++i)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ (b.getSample (ch, i), i == len / 2 ? 0.0f : 0.5f) << len << " " << i;
    }
}

TEST (Frame, FirstChunkTakesLatencyAtOnceLaterChangeFades)
{
    Probe e;
    const double fs = 48000.0;
    e.prepare (fs, 128, 2);
    Settings s;
    s.v[MIX] = 0.0f; // dry only: the output is the delayed input
    s.v[LAT] = 64.0f;
    // Taken after prepare(), so resets made there don't count and the check below sees only the
    // one caused by the new latency.
    const int resetsAfterPrepare = e.resets;
    auto b = block (2, 128, 0.5f);
    e.process (b, s.v, {});
    EXPECT_EQ (e.resets, resetsAfterPrepare + 1);
    EXPECT_EQ (e.latencySamples(), 64);
    // no fade: silence while the dry line fills, then the input at once
    EXPECT_EQ (b.getSample (0, 63), 0.0f);
    EXPECT_EQ (b.getSample (0, 64), 0.5f);
    EXPECT_EQ (b.getSample (1, 127), 0.5f);

    // Later change to 960: 10 ms fade down, switch, 960 samples of silence, 10 ms fade up.
    s.v[LAT] = 960.0f;
    std::vector<float> out;
    std::vector<int> reported;
    // Forty blocks of one chunk each give 5120 output samples, with the reported latency noted
    // after each chunk; index k of reported is therefore chunk k.
    for (int k = 0; k < 40; ++k)
    {
        auto c = block (2, 128, 0.5f);
        e.process (c, s.v, {});
        for (int i = 0; i < 128; ++i)
            out.push_back (c.getSample (0, i));
        reported.push_back (e.latencySamples());
    }
    // The gate falls by 128/480 per chunk: down after four chunks, switching in the fifth.
    EXPECT_GT (out[0], 0.49f);
    // Gate values at the chunk ends are about 0.73, 0.47, 0.2 and 0, so the fall fills samples 0
    // to 511. The small margin allows for float rounding.
    for (int i = 1; i < 512; ++i)
        EXPECT_LE (out[(size_t) i], out[(size_t) i - 1] + 1e-7f);
    EXPECT_EQ (reported[3], 64);
    EXPECT_EQ (reported[4], 960);
    // silent from the bottom of the fade until the new delay has filled (960 samples, whole chunks)
    for (size_t i = 511; i < 1536; ++i)
        ASSERT_EQ (out[i], 0.0f) << i;
    // then a 10 ms fade up, monotonic, to the full level
    for (size_t i = 1537; i < 2048; ++i)
        EXPECT_GE (out[i], out[i - 1] - 1e-7f);
    // Sample 1600 lies halfway through the first chunk of the rise, so it must be strictly between
    // silence and full level; a jump straight to 0.5 would fail here.
    EXPECT_GT (out[1600], 0.0f);
    EXPECT_LT (out[1600], 0.5f);
    for (size_t i = 2047; i < out.size(); ++i)
        ASSERT_EQ (out[i], 0.5f) << i;
}

TEST (Frame, MixZeroIsDelayedInputTimesGainAndBypassGlides)
{
    Probe e;
    const double fs = 48000.0;
    e.prepare (fs, 256, 2);
    Settings s;
    s.v[MIX] = 0.0f;
    s.v[OUT] = -6.0f;
    s.v[LAT] = 10.0f;
    juce::AudioBuffer<float> b (2, 256);
    for (int i = 0; i < 256; ++i)
        for (int ch = 0; ch < 2; ++ch)
            b.setSample (ch, i, (float) std::sin (i * 0.05));
    // process() overwrites b, so the input has to be copied first for the comparison.
    const auto in = b;
    e.process (b, s.v, {});
    const double g = std::pow (10.0, -6.0 / 20.0);
    // The first 10 samples come from the still empty delay line and are skipped. Mix and gain must
    // already be at their targets in the first chunk, since a glide from other values would miss
    // the 1e-6 margin.
    for (int i = 10; i < 256; ++i)
        ASSERT_NEAR (b.getSample (0, i), in.getSample (0, i - 10) * g, 1e-6) << i;

    // Bypass: glide with a 20 ms time constant to the delayed input at unity gain.
    s.v[MIX] = 100.0f;
    s.v[BYP] = 1.0f;
    std::vector<double> bypassTrack;
    int snapped = -1;
    // Each block is a single chunk, so every entry of bypassTrack is one glide step further on.
    for (int k = 0; k < 200; ++k)
    {
        auto c = block (2, 128, 0.25f);
        e.process (c, s.v, {});
        bypassTrack.push_back (e.byp);
        if (snapped < 0 && e.byp == 1.0)
            snapped = k;
    }
    // Share of the remaining distance covered per chunk: 128 samples against a time constant of
    // 960 give 1 - exp(-0.1333), about 0.125. After two steps bypass stands at about 0.234.
    const double kc = 1.0 - std::exp (-128.0 / (fs * 0.02));
    EXPECT_NEAR (bypassTrack[0], kc, 1e-12);
    EXPECT_NEAR (bypassTrack[1], 1.0 - (1.0 - kc) * (1.0 - kc), 1e-12);
    // snaps once within 1e-5: (1-k)^m < 1e-5
    const int expectSnap = (int) std::ceil (std::log (1e-5) / std::log (1.0 - kc)) - 1;
    EXPECT_EQ (snapped, expectSnap);
    auto c = block (2, 128, 0.25f);
    e.process (c, s.v, {});
    // Exact equality holds only if bypass has landed on 1.0 itself. Any remainder would let in the
    // doubled signal, here also scaled by -6 dB.
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ (c.getSample (0, i), 0.25f);
}

TEST (Frame, FailedChunkIsSilencedResetAndCounted)
{
    // Finite values fail too when they are far too large, with either sign.
    for (double bad : { std::numeric_limits<double>::quiet_NaN(), 1e9, -2e9 })
    {
        Probe e;
        e.prepare (48000.0, 512, 2);
        Settings s;
        e.failAtChunk = 1;
        e.badValue = bad;
        const int resets0 = e.resets;
        auto b = block (2, 384, 0.25f);
        e.process (b, s.v, {});
        EXPECT_EQ (e.faults.load(), 1);
        EXPECT_EQ (e.resets, resets0 + 1);
        // Chunk 1 covers samples 128 to 255 and its middle is 192. Only the left sample was
        // spoiled, yet both channels are zeroed there.
        EXPECT_EQ (b.getSample (0, 128 + 64), 0.0f);
        EXPECT_EQ (b.getSample (1, 128 + 64), 0.0f) << "both channels silenced";
        EXPECT_EQ (b.getSample (0, 128 + 63), 0.5f) << "the rest of the chunk stays as written";
        for (int i = 256; i < 384; ++i)
            ASSERT_EQ (b.getSample (0, i), 0.5f) << "the next chunk is normal";
    }
}

TEST (Frame, FailedChunkSetsBackOnlyTheGlidesThatAreNotFinite)
{
    // A glide that is not finite goes back to its rest value; a finite one keeps gliding from where it was.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Per-chunk glide share, worked out as for bypass but with the engine's own GLIDE_TIME. The
    // wanted values below are one such step from 1.0, because only one chunk runs after the
    // settings change.
    const double k = 1.0 - std::exp (-128.0 / (48000.0 * zv::fx::GLIDE_TIME));
    struct Case
    {
        const char* name;
        float mix, out;          // settings of the failing block (percent, dB)
        double wantMix, wantGain;
    };
    const Case cases[] = {
        { "mix not finite, gain gliding", nan, -12.0f, 1.0, zv::fx::glide (1.0, std::pow (10.0, -12.0 / 20.0), k) },
        { "gain not finite, mix gliding", 50.0f, nan, zv::fx::glide (1.0, 0.5, k), 1.0 },
        { "both not finite", nan, nan, 1.0, 1.0 },
    };
    for (const auto& c : cases)
    {
        Probe e;
        e.prepare (48000.0, 512, 2);
        Settings s;
        // A good block at the default settings first brings mix and gain to 1.0, the point from
        // which the failing block's glides start.
        auto first = block (2, 128, 0.25f);
        e.process (first, s.v, {});
        ASSERT_EQ (e.faults.load(), 0) << c.name;

        s.v[MIX] = c.mix;
        s.v[OUT] = c.out;
        auto b = block (2, 128, 0.25f);
        e.process (b, s.v, {});
        EXPECT_EQ (e.faults.load(), 1) << c.name;
        EXPECT_EQ (e.mix, c.wantMix) << c.name;
        EXPECT_EQ (e.gain, c.wantGain) << c.name;
        EXPECT_EQ (e.byp, 0.0) << c.name;
    }
}

TEST (Frame, MonoBufferUsesLeftForBoth)
{
    // Keeps the pointers handed to after(), so the test can tell whether right is the same memory
    // as left. They are compared and never read through.
    struct After : Probe
    {
        const float* l = nullptr;
        const float* r = nullptr;
        void after (const float* left, const float* right, int) override
        {
            l = left;
            r = right;
        }
    } e;
    e.prepare (48000.0, 64, 1);
    Settings s;
    auto b = block (1, 64, 0.125f);
    e.process (b, s.v, {});
    // Doubled once, not twice: had run() been given one buffer as both l and r, its two
    // multiplications would have made this 0.5.
    EXPECT_EQ (b.getSample (0, 5), 0.25f);
    EXPECT_EQ (e.l, e.r);
}

TEST (Frame, ReportKeysInOrderAndDrained)
{
    Probe e;
    e.prepare (44100.0, 64, 2);
    Settings s;
    auto b = block (2, 64, 0.5f);
    e.process (b, s.v, {});
    juce::DynamicObject first;
    e.report (first);
    const char* keys[] = { "type", "inPk", "outPk", "latency", "load", "overruns", "sr", "live", "span" };
    auto& props = first.getProperties();
    ASSERT_EQ (props.size(), 9);
    // The properties keep the order in which they were added, so this also fixes the key order of
    // the report.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ (props.getName (i).toString(), keys[i]);
    EXPECT_EQ (first.getProperty ("type").toString(), "meter");
    EXPECT_DOUBLE_EQ ((double) first.getProperty ("inPk"), 0.5);
    EXPECT_DOUBLE_EQ ((double) first.getProperty ("outPk"), 1.0);
    EXPECT_DOUBLE_EQ ((double) first.getProperty ("sr"), 44100.0);
    EXPECT_TRUE ((bool) first.getProperty ("live"));
    EXPECT_EQ ((int) first.getProperty ("span"), 64);
    EXPECT_EQ ((int) first.getProperty ("overruns"), 0);

    // With no process() in between, the second report must find the peaks, live and span already
    // cleared by the first one.
    juce::DynamicObject second;
    e.report (second);
    EXPECT_EQ ((double) second.getProperty ("inPk"), 0.0);
    EXPECT_EQ ((double) second.getProperty ("outPk"), 0.0);
    EXPECT_FALSE ((bool) second.getProperty ("live"));
    EXPECT_EQ ((int) second.getProperty ("span"), 0);
}

// Only an object whose type is exactly "set" reaches faceSetting(), with its k and v. The match is
// case-sensitive, and other messages, even a plain string, go whole to other().
TEST (Frame, MessagesRouteBySetType)
{
    Probe e;
    e.message (juce::JSON::parse (R"({"type": "set", "k": "listen", "v": true})"));
    EXPECT_EQ (e.lastKey, "listen");
    EXPECT_TRUE ((bool) e.lastValue);
    e.message (juce::JSON::parse (R"({"type": "Set"})"));
    EXPECT_EQ (e.lastOther["type"].toString(), "Set");
    e.message (juce::var ("plain"));
    EXPECT_EQ (e.lastOther.toString(), "plain");
}

TEST (Frame, EmptyBufferDoesNothingAndClearsSidechain)
{
    Probe e;
    e.prepare (48000.0, 64, 2);
    Settings s;
    float side[64] = {};
    e.setSidechain (side, nullptr);
    // A null right pointer makes the left side-chain channel serve for both.
    EXPECT_EQ (e.sideInR, side);
    juce::AudioBuffer<float> empty (2, 0);
    // Even a block with no samples uses up the side-chain pointers: both must be null afterwards,
    // so a later block can't read a buffer that was meant for this one.
    e.process (empty, s.v, {});
    EXPECT_EQ (e.sideInL, nullptr);
    EXPECT_EQ (e.sideInR, nullptr);
    EXPECT_TRUE (e.chunks.empty());
}
