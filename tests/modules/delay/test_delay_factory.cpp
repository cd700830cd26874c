// The delay's rack factory: the real engine behind the five knobs.

#include "DelayEngine.h"
#include "DelayParams.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

juce::var reportOf (zv::Engine& e)
{
    auto* o = new juce::DynamicObject();
    juce::var v (o);
    e.report (*o);
    return v;
}

TEST (DelayFactory, HeldValuesAndLinks)
{
    // The first call returns the factory and the second builds an engine with it.
    auto e = kst::modDelay()();
    auto* lite = dynamic_cast<zv::LiteEngine*> (e.get());
    ASSERT_NE (lite, nullptr);
    ASSERT_NE (dynamic_cast<delay::Engine*> (lite->engine.get()), nullptr);

    // Whatever the knobs say, only note, feedback, tone, mix and bypass reach the engine.
    const std::vector<float> held = { 380, 120, 42, 120, 7000, 0, 28, 0, 50, 0, 0.6f, 100, 1, 0, 2, 1, 0, 0 };
    ASSERT_EQ (lite->lite.fixed, held);
    // Each value differs from the held one it replaces, so a link that does nothing shows up.
    // Comparing the full vector also catches a link that writes to a wrong slot.
    const float knobs[5] = { 4, 77, 1234, 55, 1 };
    std::vector<float> full = lite->lite.fixed;
    for (auto& l : lite->lite.links)
        l.apply (knobs[l.liteIndex], full.data());
    std::vector<float> want = held;
    want[14] = 4;
    want[2] = 77;
    want[4] = 1234;
    want[6] = 55;
    want[17] = 1;
    EXPECT_EQ (full, want);

    const auto list = fxp_delay::list();
    ASSERT_EQ (list.size(), 18u);
    EXPECT_EQ (list[14].id, "div");
    // The order is part of the meaning, since the engine gets the index: knob value 2 has to stay
    // an eighth.
    EXPECT_EQ (list[14].choices, juce::StringArray ({ "1/2", "1/4", "1/8", "1/8 D", "1/8 T", "1/16" }));
    EXPECT_EQ (list[14].choices[2], "1/8");
}

TEST (DelayFactory, FreshModuleEchoesAtAnEighth)
{
    auto e = kst::modDelay()();
    e->prepare (48000.0, 512, 2);
    const float knobs[5] = { 2, 42, 7000, 28, 0 };
    EXPECT_NEAR (e->tailSeconds (knobs), 2.2407, 5e-5);
    EXPECT_EQ (e->latencyHint (knobs), 0);

    juce::AudioBuffer<float> buf (2, 512);
    std::vector<float> out;
    // 40 blocks are 20480 samples, or 427 ms: past the first echo at 250 ms but short of the
    // second at 500 ms.
    for (int b = 0; b < 40; ++b)
    {
        buf.clear();
        if (b == 0)
            buf.setSample (0, 0, 1.0f), buf.setSample (1, 0, 1.0f);
        e->process (buf, knobs, zv::HostInfo());
        for (int i = 0; i < 512; ++i)
            out.push_back (buf.getSample (0, i));
    }
    auto rep = reportOf (*e);
    EXPECT_EQ ((int) rep["fl"], 1);
    EXPECT_NEAR ((double) rep["tL"], 250.0, 1e-3);
    EXPECT_NEAR ((double) rep["tR"], 250.0, 1e-3);
    EXPECT_EQ ((double) rep["duck"], 0.0);
    EXPECT_EQ (e->latencySamples(), 0);

    // The dry impulse at 72 % (mix 28), then the first repeat a quarter of a second later.
    EXPECT_NEAR (out[0], 0.72f, 1e-6);
    // The search starts at 1000 to step over the dry impulse at sample 0, which would otherwise be
    // found as the peak.
    size_t peak = 1000;
    for (size_t i = 1000; i < 20000; ++i)
        if (std::abs (out[i]) > std::abs (out[peak]))
            peak = i;
    EXPECT_GE (peak, 12000u);
    EXPECT_LE (peak, 12060u);
    EXPECT_GT (std::abs (out[peak]), 0.05f);

    // Bypass glides to the dry signal: silence in, silence out.
    const float off[5] = { 2, 42, 7000, 28, 1 };
    // 60 blocks are 640 ms, enough for the glide to end. The buffer is cleared on each round
    // because process writes its output into it.
    for (int b = 0; b < 60; ++b)
    {
        buf.clear();
        e->process (buf, off, zv::HostInfo());
    }
    EXPECT_EQ (buf.getMagnitude (0, 512), 0.0f);
}

} // namespace
