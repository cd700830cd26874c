// The gate's rack factory: the real engine behind the four knobs.

#include "GateEngine.h"
#include "GateParams.h"

#include <gtest/gtest.h>

TEST (GateFactory, EngineBehindFourKnobs)
{
    auto e = kst::modGate()();
    // `lite` only borrows from `e`. The ASSERT checks stop the test before a null pointer from a
    // failed cast can be dereferenced.
    auto* lite = dynamic_cast<zv::LiteEngine*> (e.get());
    ASSERT_NE (lite, nullptr);
    ASSERT_NE (dynamic_cast<gate::Engine*> (lite->engine.get()), nullptr);

    // Listed in the engine's parameter index order; the whole vector is compared, so a changed
    // value, order or length fails here.
    const std::vector<float> held = { -26, 40, 0.1f, 60, 180, 4, 100, 0, 2, 6, 2, 20, 20000, 100, 0, 0, 0, 0 };
    ASSERT_EQ (lite->lite.fixed, held);

    // The held 2 ms look-ahead sets the latency: 44100 * 0.002 = 88.2, which gives 88 samples.
    for (auto [fs, lat] : { std::pair { 48000.0, 96 }, std::pair { 44100.0, 88 }, std::pair { 96000.0, 192 } })
    {
        e->prepare (fs, 512, 2);
        const float knobs[4] = { -26, 40, 180, 0 };
        EXPECT_EQ (e->latencyHint (knobs), lat) << fs;
        EXPECT_EQ (e->tailSeconds (knobs), 0.0);
    }

    // Quiet hum under a -40 dB threshold is held 30 dB down; a loud signal passes, 96 samples late.
    e->prepare (48000.0, 512, 2);
    const float knobs[4] = { -40, 30, 180, 0 };
    juce::AudioBuffer<float> buf (2, 512);
    // Processing overwrites the buffer, so each block is refilled. The level 0.001 is -60 dB, 20
    // dB under the threshold, so the gate stays shut.
    for (int b = 0; b < 20; ++b)
    {
        buf.clear();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buf.setSample (c, i, 0.001f);
        e->process (buf, knobs, zv::HostInfo());
    }
    EXPECT_NEAR (buf.getSample (0, 511), 0.001f * std::pow (10.0f, -30.0f / 20.0f), 1e-8);
    // 2048 loud samples outlast the 96-sample delay and the attack, so the last one is read at
    // full gain.
    for (int b = 0; b < 4; ++b)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buf.setSample (c, i, 0.5f);
        e->process (buf, knobs, zv::HostInfo());
    }
    EXPECT_NEAR (buf.getSample (1, 511), 0.5f, 1e-6);

    auto* o = new juce::DynamicObject();
    // The var holds a counted reference that frees the object at scope end.
    juce::var keep (o);
    e->report (*o);
    EXPECT_EQ ((int) o->getProperty ("open"), 1);
    EXPECT_EQ ((int) o->getProperty ("latency"), 96);
}
