#include "AfilterParams.h"

#include <gtest/gtest.h>

#include <cmath>

// The rack's factory runs the auto filter's own engine with its six knobs.
TEST (AutoFilterModule, FactoryRunsTheEngine)
{
    auto engine = kst::modAfilter()();
    engine->prepare (48000, 256, 2);
    const float knobs[6] = { 900, 35, 2, 4, 100, 0 };
    EXPECT_EQ (engine->latencyHint (knobs), 83);
    zv::HostInfo host;
    juce::AudioBuffer<float> b (2, 256);
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 2; ++c)
            b.setSample (c, i, (float) std::sin (i * 0.3));
    engine->process (b, knobs, host);
    juce::DynamicObject o;
    engine->report (o);
    ASSERT_TRUE (o.hasProperty ("rate"));
    EXPECT_NEAR ((double) o.getProperty ("rate"), 2.0, 1e-6);   // synced, "1/4" at 120 BPM
    EXPECT_EQ (engine->latencySamples(), 83);
}
