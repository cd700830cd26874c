// The product description: editor size, the 75 host parameters, the rack as the engine.
#include "RackTestKit.h"
#include "ZvConfig.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
// The four rack parameters come first, then each module's knobs in catalogue order with the module
// id as prefix. Position matters as much as spelling, since the rack finds a module's knobs by an
// offset into this order.
const char* const hostIds[] = {
    "in", "blend", "out", "bypass",
    "gate_threshold", "gate_range", "gate_release", "gate_bypass",
    "denoise_reduction", "denoise_threshold", "denoise_bypass",
    "eq_lcon", "eq_lcfreq", "eq_lcslope", "eq_lsgain", "eq_lsfreq", "eq_lmgain", "eq_lmfreq", "eq_lmq",
    "eq_hmgain", "eq_hmfreq", "eq_hmq", "eq_hsgain", "eq_hsfreq", "eq_hcon", "eq_hcfreq", "eq_output",
    "eq_bypass",
    "comp_thr", "comp_ratio", "comp_att", "comp_rel", "comp_out", "comp_bypass",
    "deess_freq", "deess_thr", "deess_range", "deess_bypass",
    "sat_drive", "sat_tone", "sat_mix", "sat_out", "sat_bypass",
    "tape_input", "tape_sat", "tape_age", "tape_out", "tape_bypass",
    "afilter_freq", "afilter_res", "afilter_depth", "afilter_div", "afilter_mix", "afilter_bypass",
    "fxboard_chOn", "fxboard_chMix", "fxboard_phOn", "fxboard_phMix", "fxboard_trOn", "fxboard_trDepth",
    "fxboard_mix", "fxboard_bypass",
    "delay_div", "delay_feedback", "delay_highcut", "delay_mix", "delay_bypass",
    "verb_decay", "verb_size", "verb_damping", "verb_mix", "verb_bypass",
    "limit_gain", "limit_ceiling", "limit_bypass",
};

// Linear search by id. The result points into the given Config, so it is only good while that
// object lives; an unknown id gives null.
const zv::ParamSpec* find (const zv::Config& c, const char* id)
{
    for (const auto& p : c.params)
        if (p.id == id)
            return &p;
    return nullptr;
}
} // namespace

TEST (Describe, SizeSwitchesAndEngine)
{
    const auto c = zv::describePlugin();
    EXPECT_EQ (c.editorWidth, 1240);
    EXPECT_EQ (c.editorHeight, 820);
    EXPECT_EQ (c.bypassId, "bypass");
    EXPECT_FALSE (c.ownBypass);
    EXPECT_FALSE (c.sidechain || c.midiInput || c.instrument || c.midiEffect);
    // makeEngine is called right below, and calling an empty std::function would throw.
    ASSERT_TRUE (c.makeEngine);
    auto a = c.makeEngine();
    auto b = c.makeEngine();
    ASSERT_NE (dynamic_cast<kst::Engine*> (a.get()), nullptr);
    // Both engines are alive here, so different addresses mean that each call builds a separate
    // rack.
    EXPECT_NE (a.get(), b.get());
    // A fresh rack starts with five of the twelve modules in its chain and no stored states. The
    // text is compared exactly, so key order and spacing count too.
    EXPECT_EQ (a->saveState(), "{\"order\": [\"eq\", \"comp\", \"sat\", \"verb\", \"limit\"], \"states\": {}}");
}

TEST (Describe, SeventyFiveHostParametersInOrder)
{
    const auto c = zv::describePlugin();
    // Stops on a different count, because the loop uses the same index for both lists.
    ASSERT_EQ (c.params.size(), std::size (hostIds));
    std::set<juce::String> unique;
    for (size_t i = 0; i < c.params.size(); ++i)
    {
        EXPECT_EQ (c.params[i].id, hostIds[i]) << i;
        unique.insert (c.params[i].id);
    }
    EXPECT_EQ (unique.size(), (size_t) 75);
    EXPECT_EQ (c.params[3].id, "bypass");
}

TEST (Describe, RackParametersAndCopiedKnobs)
{
    const auto c = zv::describePlugin();
    struct Row
    {
        const char* id;
        const char* name;
        int kind;
        float min, max, def;
        const char* unit;
        int scale;
    };
    // A sample covering all three kinds: the rack's own four parameters, plus module knobs whose
    // host name joins module name and label, as in \"Tape\" and \"Age\" giving \"Tape Age\".
    const Row rows[] = {
        { "in", "Input", 0, -24, 24, 0, "dB", 0 },
        { "blend", "Blend", 0, 0, 100, 100, "%", 1 },
        { "out", "Output", 0, -24, 24, 0, "dB", 0 },
        { "bypass", "Bypass", 2, 0, 1, 0, "", 0 },
        { "tape_age", "Tape Age", 0, 0, 400, 100, "%", 1 },
        { "fxboard_chOn", "FX Board Chorus", 2, 0, 1, 1, "", 0 },
        { "afilter_div", "Auto Filter Note", 1, 0, 7, 4, "", 0 },
        { "delay_div", "Delay Note", 1, 0, 5, 2, "", 0 },
        { "gate_threshold", "Gate THRESHOLD", 0, -80, 0, -26, "dB", 4 },
        { "denoise_threshold", "Denoise Sensitivity", 0, -12, 18, 4, "dB", 4 },
        { "eq_lmq", "EQ Low mid Q", 0, 0.3f, 8, 1, "", 2 },
        { "fxboard_chMix", "FX Board Chorus mix", 0, 0, 100, 45, "%", 1 },
        { "limit_ceiling", "Limit CEILING", 0, -12, 0, -1, "dB", 4 },
    };
    for (const auto& r : rows)
    {
        const auto* p = find (c, r.id);
        // Ends the test on a missing id. The direct find calls after the loop use ids from this
        // table, so they can be dereferenced without another check.
        ASSERT_NE (p, nullptr) << r.id;
        EXPECT_EQ (p->name, r.name) << r.id;
        EXPECT_EQ (p->kind, r.kind) << r.id;
        EXPECT_EQ (p->min, r.min) << r.id;
        EXPECT_EQ (p->max, r.max) << r.id;
        EXPECT_EQ (p->def, r.def) << r.id;
        EXPECT_EQ (p->unit, r.unit) << r.id;
        EXPECT_EQ (p->scale, r.scale) << r.id;
        // Only choice parameters may carry a list of choices.
        EXPECT_TRUE (p->choices.isEmpty() || p->kind == 1) << r.id;
    }
    EXPECT_EQ (find (c, "afilter_div")->choices.size(), 8);
    EXPECT_EQ (find (c, "delay_div")->choices.size(), 6);
    EXPECT_EQ (find (c, "in")->mapping(), 4);    // decibel: linear
    EXPECT_EQ (find (c, "blend")->mapping(), 1); // linear

    // Every module knob is the catalogue's spec with only the id and name changed.
    size_t index = 4;
    for (const auto& m : kst::allModules())
        for (const auto& k : m.params)
        {
            // index runs on across module boundaries, so it steps through the host list in the
            // same order as the nested loops walk the catalogue.
            const auto& p = c.params[index++];
            EXPECT_EQ (p.id, juce::String (m.id) + "_" + k.id);
            EXPECT_EQ (p.name, juce::String (m.name) + " " + k.name);
            EXPECT_EQ (p.kind, k.kind);
            EXPECT_EQ (p.min, k.min);
            EXPECT_EQ (p.max, k.max);
            EXPECT_EQ (p.def, k.def);
            EXPECT_EQ (p.choices, k.choices);
            EXPECT_EQ (p.unit, k.unit);
            EXPECT_EQ (p.scale, k.scale);
        }
    // Starting from 4, the count must end at 75, which shows that the 71 module knobs were all
    // visited.
    EXPECT_EQ (index, (size_t) 75);
}

TEST (Describe, RackSlotsFollowTheHostParameters)
{
    kst::test::Rack rack;
    // Host index of each module's first knob: the gate starts right after the four rack
    // parameters, and its 4 knobs put the denoiser at 8.
    const int bases[] = { 4, 8, 11, 28, 34, 38, 43, 48, 54, 62, 67, 72 };
    ASSERT_EQ (rack.slots.size(), std::size (bases));
    const auto modules = kst::allModules();
    for (size_t m = 0; m < rack.slots.size(); ++m)
    {
        EXPECT_EQ (rack.slots[m].paramBase, bases[m]) << m;
        // Every module's bypass knob is its last; the rack finds it.
        EXPECT_EQ (rack.slots[m].bypassIndex, (int) modules[m].params.size() - 1) << m;
        EXPECT_EQ (rack.slots[m].gain, 1.0f);
        // All twelve slots have an engine from the start, not just the five modules in the default
        // chain.
        EXPECT_NE (rack.slots[m].engine, nullptr);
    }
}

TEST (Describe, TheProductRackRunsItsDefaultChain)
{
    const auto c = zv::describePlugin();
    auto engine = c.makeEngine();
    std::vector<float> params;
    for (const auto& p : c.params)
        params.push_back (p.def);
    engine->prepare (48000.0, 256, 2);
    juce::AudioBuffer<float> block (2, 256);
    // Twenty blocks make 5120 samples, so state carried from one block to the next is exercised,
    // which a single block would not do.
    for (int round = 0; round < 20; ++round)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 256; ++i)
                block.setSample (ch, i, 0.25f * std::sin (0.05f * (float) (round * 256 + i)));
        engine->process (block, params.data(), {});
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 256; ++i)
                ASSERT_TRUE (std::isfinite (block.getSample (ch, i)));
    }
    juce::DynamicObject rep;
    engine->report (rep);
    // One entry for each of the five modules in the default order, not for all twelve slots.
    EXPECT_EQ (rep.getProperty ("mods").getDynamicObject()->getProperties().size(), 5);
    // The latency in the report must agree with what the engine tells the host.
    EXPECT_EQ ((int) rep.getProperty ("lat"), engine->latencySamples());
    engine->idle (params.data());
    EXPECT_GE (engine->tailSeconds (params.data()), 0.0);
}
