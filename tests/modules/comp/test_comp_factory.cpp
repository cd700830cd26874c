// The compressor module as the rack builds it: its list's indices and its engine behind the six knobs.

#include "CompParams.h"
#include "dsp/CompEngine.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
/** Knob values at their defaults: threshold, ratio, attack, release, output, bypass. */
struct Knobs
{
    float v[6] = { -18.0f, 3.0f, 10.0f, 120.0f, 0.0f, 0.0f };
};

double runSquare (zv::Engine& e, const Knobs& k, int blocks, float a, double* firstIn = nullptr)
{
    juce::AudioBuffer<float> b (2, 256);
    double last = 0.0;
    for (int n = 0; n < blocks; ++n)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 256; ++i)
                b.setSample (c, i, (i / 50) % 2 == 0 ? a : -a);
        e.process (b, k.v, zv::HostInfo {});
        last = std::abs (b.getSample (0, 255));
    }
    return last;
}
} // namespace

TEST (CompModule, ListIndicesMatchTheEngine)
{
    const auto full = complite::full();
    ASSERT_EQ ((int) full.size(), comp::NUM_PARAMS);
    const char* ids[] = { "thr", "ratio", "att", "rel", "knee", "makeup", "range", "look",
                          "scf", "link", "mix", "out", "model", "autoGain", "autoRel", "bypass" };
    for (int i = 0; i < comp::NUM_PARAMS; ++i)
        EXPECT_EQ (full[(size_t) i].id, juce::String (ids[i])) << i;
    EXPECT_EQ (full[comp::MODEL].choices, juce::StringArray ({ "Clean", "VCA", "FET", "Opto", "Vari-Mu" }));
    // The model table keeps the held row alone, under the first choice's name.
    ASSERT_EQ (comp::NUM_MODELS, 1);
    EXPECT_EQ (full[comp::MODEL].choices[0], juce::String (comp::MODELS[0].name));
}

TEST (CompModule, FactoryEngineCompressesAtTheKnobDefaults)
{
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        auto e = kst::modComp()();
        ASSERT_NE (e, nullptr);
        EXPECT_EQ (e->latencySamples(), 0);
        e->prepare (fs, 256, 2);
        Knobs k;
        EXPECT_EQ (e->latencyHint (k.v), 0);
        // full-scale square: -12 dB of reduction, +6 dB of make-up
        EXPECT_NEAR (20.0 * std::log10 (runSquare (*e, k, (int) fs / 128, 1.0f)), -6.0, 1e-4);
        EXPECT_EQ (e->latencySamples(), 0);

        auto* o = new juce::DynamicObject();
        juce::var keep (o);
        e->report (*o);
        EXPECT_TRUE ((bool) o->getProperty ("live"));
        EXPECT_EQ ((double) o->getProperty ("sr"), fs);
        EXPECT_TRUE (o->getProperty ("post").isArray());
        EXPECT_EQ (e->tailSeconds (k.v), 0.0);
    }
}

TEST (CompModule, BypassKnobReachesTheEngine)
{
    auto e = kst::modComp()();
    e->prepare (48000.0, 256, 2);
    Knobs k;
    k.v[5] = 1.0f;
    EXPECT_EQ (runSquare (*e, k, 4, 0.75f), 0.75);  // bypassed from the first chunk: the input itself
    k.v[5] = 0.0f;
    k.v[4] = -24.0f;
    EXPECT_LT (runSquare (*e, k, 400, 0.75f), 0.1);  // the glide has moved to Output -24 dB and compression
}
