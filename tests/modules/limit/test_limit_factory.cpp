// The limiter's rack factory: the real engine behind the three knobs.

#include "LimitParams.h"
#include "LimitEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{

// modLimit() returns the factory and the second pair of brackets calls it. The engine is prepared
// for 2 channels and blocks of up to 512 samples, so the tests here keep their blocks at 500 or
// below.
std::unique_ptr<zv::Engine> build (double fs)
{
    auto e = kst::modLimit()();
    e->prepare (fs, 512, 2);
    return e;
}

// Repeats the latency check through the factory's three-knob array, on one engine per rate while
// the knobs move.
TEST (LimitFactory, LatencyFollowsTheRateOnly)
{
    for (auto [fs, lat] : { std::pair { 48000.0, 170 }, { 44100.0, 164 }, { 96000.0, 242 } })
    {
        auto e = build (fs);
        for (float gain : { 0.0f, 24.0f })
            for (float ceiling : { -12.0f, 0.0f })
            {
                // The order is gain, ceiling, bypass; 0 leaves the limiter in the path.
                const float knobs[3] { gain, ceiling, 0.0f };
                EXPECT_EQ (e->latencyHint (knobs), lat) << fs;
                juce::AudioBuffer<float> buf (2, 256);
                buf.clear();
                e->process (buf, knobs, zv::HostInfo());
                EXPECT_EQ (e->latencySamples(), lat) << fs;
            }
    }
}

TEST (LimitFactory, TheEngineIsTheLimiter)
{
    auto e = build (48000.0);
    // The factory's engine is a wrapper holding the real one and the fixed settings. Both casts
    // are asserted because their results are needed below.
    auto* lite = dynamic_cast<zv::LiteEngine*> (e.get());
    ASSERT_NE (lite, nullptr);
    ASSERT_NE (dynamic_cast<limit::Engine*> (lite->engine.get()), nullptr);
    // The wrapped engine takes 11 settings, so the fixed array must keep that length and these
    // slots their values.
    EXPECT_EQ (lite->lite.fixed.size(), 11u);
    EXPECT_EQ (lite->lite.fixed[7], 0.0f);
    EXPECT_EQ (lite->lite.fixed[8], 1.0f);
    EXPECT_EQ (lite->lite.fixed[9], 1.0f);

    // A loud signal is held under the CEILING knob and the report carries the limiter's keys.
    const float knobs[3] { 24.0f, -3.0f, 0.0f };
    juce::AudioBuffer<float> buf (2, 480);
    float peak = 0.0f;
    for (int k = 0; k < 100; ++k)
    {
        for (int i = 0; i < 480; ++i)
        {
            // k x 480 + i carries the phase across blocks, so the sines run on without a jump.
            buf.setSample (0, i, (float) std::sin ((k * 480 + i) * 0.05));
            buf.setSample (1, i, (float) std::cos ((k * 480 + i) * 0.031));
        }
        e->process (buf, knobs, zv::HostInfo());
        peak = std::max (peak, buf.getMagnitude (0, 480));
    }
    // The -3 dB ceiling is 0.708; the lower bound of 0.6 shows that the signal was held there and
    // not muted.
    EXPECT_LE (peak, (float) std::pow (10.0, -3.0 / 20.0));
    EXPECT_GT (peak, 0.6f);
    juce::DynamicObject::Ptr rep = new juce::DynamicObject();
    e->report (*rep);
    EXPECT_GT ((double) rep->getProperty ("gr"), 10.0);
    EXPECT_TRUE (rep->hasProperty ("lufsI"));
    EXPECT_EQ ((int) rep->getProperty ("latency"), 170);
}

// With the third knob at 1 the output must equal the input exactly, despite 24 dB of gain and a -6
// dB ceiling. The delay of 170 samples stays, so switching the bypass does not shift the timing.
TEST (LimitFactory, BypassKnobGivesTheDryPath)
{
    auto e = build (48000.0);
    const float knobs[3] { 24.0f, -6.0f, 1.0f };
    std::vector<float> in (48000), outL (48000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = (float) (0.9 * std::sin ((double) i * 0.01));
    for (size_t off = 0; off < in.size(); off += 500)
    {
        juce::AudioBuffer<float> buf (2, 500);
        buf.copyFrom (0, 0, in.data() + off, 500);
        buf.copyFrom (1, 0, in.data() + off, 500);
        e->process (buf, knobs, zv::HostInfo());
        std::memcpy (outL.data() + off, buf.getReadPointer (0), 500 * sizeof (float));
    }
    for (size_t i = 170; i < in.size(); ++i)
        ASSERT_EQ (outL[i], in[i - 170]) << i;
}

} // namespace
