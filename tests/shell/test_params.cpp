// Parameter specs: effective mapping, curves, value texts and typed-value reading, through the host
// parameters the shell makes.

#include "ShellTestSupport.h"

#include <cmath>

using namespace zv;

// GoogleTest takes ownership of the environment and sets it up before the first test runs, so
// nothing here deletes it. The variable is there to make the registration run during static
// initialisation.
static auto* const juceEnv = ::testing::AddGlobalTestEnvironment (new test::JuceEnvironment());

namespace
{
// Builds a numeric spec (kind 0; the tables below use kind 1 for a choice and 2 for a toggle)
// whose default is its minimum.
ParamSpec number (float lo, float hi, const char* unit, int scale)
{
    return { "p", "P", 0, lo, hi, lo, {}, unit, scale };
}
} // namespace

TEST (ParamSpec, EffectiveMappingTable)
{
    struct Row
    {
        ParamSpec spec;
        int expected;
    };
    // Scale 0 takes the mapping from the unit, trimmed and without regard to case: Hz and kHz give
    // 2, s and sec give 3, dB gives 4, the other units here give 1. Code 3 is kept with a minimum
    // of 0, where code 2 falls back to 1. Choices, toggles and empty or reversed ranges end at 1
    // whatever their unit and scale say.
    const Row rows[] = {
        { number (5, 4000, "ms", 3), 3 },
        { number (0, 10, "ms", 3), 3 },
        { number (0.3f, 8, "", 2), 2 },
        { number (20, 1000, "Hz", 0), 2 },
        { number (20, 1000, " kHz ", 0), 2 },
        { number (0, 100, "Hz", 0), 1 },   // log needs min above 0
        { number (0, 100, "Hz", 2), 1 },
        { number (0, 100, "%", 0), 1 },
        { number (-60, 0, "dB", 0), 4 },
        { number (1, 100, "oct", 0), 1 },
        { number (1, 100, "", 0), 1 },
        { number (0.2f, 20, "s", 0), 3 },
        { number (0.2f, 20, "SEC", 0), 3 },
        { number (5, 5, "ms", 3), 1 },     // max not above min
        { number (5, 1, "Hz", 0), 1 },
        { number (1, 10, "", 7), 7 },      // an explicit code outside 0..4 passes through
        { { "c", "C", 1, 0, 3, 0, { "a", "b", "c", "d" }, "Hz", 0 }, 1 },
        { { "t", "T", 2, 0, 1, 1, {}, "ms", 3 }, 1 },
    };

    for (const auto& r : rows)
        EXPECT_EQ (r.spec.mapping(), r.expected) << r.spec.min << ".." << r.spec.max << " " << r.spec.unit;
}

TEST (ParamSpec, CurvesThroughHostParameters)
{
    // The engine factory captures the probe by reference, so the probe is declared before the
    // processor and outlives it.
    test::EngineProbe probe;
    Config c;
    c.params.push_back ({ "rel", "Release", 0, 5, 4000, 180, {}, "ms", 3 });
    c.params.push_back ({ "pre", "Pre", 0, 0, 10, 2, {}, "ms", 3 });
    c.params.push_back ({ "q", "Q", 0, 0.3f, 8, 1, {}, "", 2 });
    c.params.push_back ({ "lin", "Lin", 0, 0, 100, 50, {}, "Hz", 2 });
    c.params.push_back ({ "db", "Gain", 0, -24, 24, 0, {}, "dB", 0 });
    c.makeEngine = [&probe] { return std::make_unique<test::TestEngine> (probe, 5); };
    ShellProcessor p (c);

    struct Row
    {
        const char* id;
        float position;   // normalised
        double value;     // closed-form value at that position
        double tolerance;
    };
    // The logarithmic curve is min * (max / min) ^ position. Code 3 uses it when the minimum is
    // above 0 ("rel") and the square law when it is 0 ("pre": 10 * 0.5 * 0.5 = 2.5). "lin" asks
    // for code 2 but starts at 0, so it runs straight: 100 * 0.25 = 25. Decibels are straight too:
    // -24 + 48 * 0.75 = 12.
    const Row rows[] = {
        { "rel", 0.5f, 5.0 * std::sqrt (800.0), 0.005 },        // 141.42 ms
        { "rel", 0.0f, 5.0, 1e-4 },
        { "rel", 1.0f, 4000.0, 1e-3 },
        { "pre", 0.5f, 2.5, 1e-6 },                              // square law
        { "pre", 1.0f, 10.0, 1e-6 },
        { "q", 0.5f, 0.3 * std::sqrt (8.0 / 0.3), 5e-4 },       // 1.549
        { "lin", 0.25f, 25.0, 1e-5 },
        { "db", 0.75f, 12.0, 1e-5 },
    };

    for (const auto& r : rows)
    {
        auto* param = p.apvts.getParameter (r.id);
        ASSERT_NE (param, nullptr);
        EXPECT_NEAR (param->convertFrom0to1 (r.position), r.value, r.tolerance) << r.id << " at " << r.position;
        // The way back has to agree as well. This tolerance is in positions (0..1), not in the
        // parameter's unit.
        EXPECT_NEAR (param->convertTo0to1 ((float) r.value), r.position, 1e-5) << r.id << " of " << r.value;
    }

    // Positions of given values: ln(180/5)/ln(800) and sqrt(2/10).
    EXPECT_NEAR (p.apvts.getParameter ("rel")->convertTo0to1 (180.0f), std::log (36.0) / std::log (800.0), 1e-5);
    // The same position in figures: 3.5835 / 6.6846.
    EXPECT_NEAR (p.apvts.getParameter ("rel")->convertTo0to1 (180.0f), 0.5361, 1e-4);
    EXPECT_NEAR (p.apvts.getParameter ("pre")->convertTo0to1 (2.0f), 0.4472, 1e-4);

    // Outside values and positions are clamped; NaN never comes out.
    EXPECT_FLOAT_EQ (p.apvts.getParameter ("rel")->convertFrom0to1 (1.5f), 4000.0f);
    // 1 lies below the minimum of 5, and 50 in the next check lies above the maximum of 10, so
    // they land on the two ends.
    EXPECT_FLOAT_EQ (p.apvts.getParameter ("rel")->convertTo0to1 (1.0f), 0.0f);
    EXPECT_FLOAT_EQ (p.apvts.getParameter ("pre")->convertTo0to1 (50.0f), 1.0f);
    // Comparisons with NaN are false, so a plain clamp can let it through. These two checks ask
    // for a number, not for a particular one.
    EXPECT_FALSE (std::isnan (p.apvts.getParameter ("rel")->convertTo0to1 (test::nanf())));
    EXPECT_FALSE (std::isnan (p.apvts.getParameter ("pre")->convertFrom0to1 (test::nanf())));

    // Defaults and units.
    EXPECT_FLOAT_EQ (test::paramValue (p, "rel"), 180.0f);
    EXPECT_EQ (p.apvts.getParameter ("rel")->getLabel(), "ms");
}

TEST (ParamSpec, CurveFunctionsDirect)
{
    using params::Curve;
    // With min equal to max the logarithmic formula would divide by ln (5 / 5) = 0, so an empty
    // range has to give position 0 instead.
    EXPECT_FLOAT_EQ (params::positionFromValue (Curve::logarithmic, 5, 5, 5), 0.0f);
    EXPECT_FLOAT_EQ (params::snapToLegal (5, 10, 3), 5.0f);
    EXPECT_FLOAT_EQ (params::snapToLegal (5, 10, 12), 10.0f);
    // A value inside the range comes back unrounded: there is no step grid.
    EXPECT_FLOAT_EQ (params::snapToLegal (5, 10, 7.25f), 7.25f);
    EXPECT_FLOAT_EQ (params::valueFromPosition (Curve::squareLaw, 0, 10, 0.5f), 2.5f);
}

TEST (ParamSpec, ValueTextTable)
{
    struct Row
    {
        float value;
        const char* text;
    };
    // The size of the number picks the decimals: none from 100 up, one from 10, two below, with
    // the sign ignored. They are picked before rounding, so 99.99 becomes "100.0" and 9.996
    // becomes "10.00". Exact halves go to the even neighbour: 100.5 gives "100", 101.5 gives
    // "102".
    const Row rows[] = {
        { 180.0f, "180" },   { 100.5f, "100" },  { 101.5f, "102" },   { -150.4f, "-150" }, { -100.5f, "-100" },
        { 99.99f, "100.0" }, { -26.0f, "-26.0" }, { 10.0f, "10.0" },  { 9.996f, "10.00" }, { 0.1f, "0.10" },
        { 0.5f, "0.50" },    { -3.4f, "-3.40" },  { 0.0f, "0.00" },   { 4000.0f, "4000" }, { 20000.0f, "20000" },
    };

    for (const auto& r : rows)
        EXPECT_EQ (params::valueToText (r.value), juce::String (r.text)) << r.value;
}

TEST (ParamSpec, TextReadingTable)
{
    test::EngineProbe probe;
    Config c;
    c.params.push_back ({ "t", "Time", 0, 5, 4000, 180, {}, "ms", 3 });
    c.params.push_back ({ "d", "Decay", 0, 0.2f, 20, 2, {}, "s", 0 });
    c.params.push_back ({ "f", "Freq", 0, 20, 20000, 1000, {}, "Hz", 0 });
    c.params.push_back ({ "g", "Gain", 0, -24, 24, 0, {}, "dB", 0 });
    c.makeEngine = [&probe] { return std::make_unique<test::TestEngine> (probe, 4); };
    ShellProcessor p (c);

    struct Row
    {
        const char* id;
        const char* text;
        double value;
    };
    // A bare number is in the parameter's own unit; a suffix converts it, so "350 ms" is 0.35 for
    // a parameter in seconds and "1.5k" is 1500 Hz. The result is then clamped: "5 sec" is 5000 ms
    // and ends at 4000. Text without a number ends at the minimum. "1,5" gives 5 whether it is
    // read as 1 or 1.5, since both lie below the range.
    const Row rows[] = {
        { "t", "2.5 s", 2500 },     { "t", "2.5s", 2500 },     { "t", "3 seconds", 3000 }, { "t", "5 sec", 4000 },
        { "t", "350", 350 },        { "t", " 350 ms ", 350 },  { "t", "1,5", 5 },          { "t", "fast", 5 },
        { "t", "", 5 },             { "t", "inf", 4000 },      { "t", "-inf", 5 },         { "t", "1e9", 4000 },
        { "d", "350 ms", 0.35 },    { "d", "350msec", 0.35 },  { "d", "3", 3 },
        { "f", "1.5k", 1500 },      { "f", "1.5 kHz", 1500 },  { "f", "440 Hz", 440 },     { "f", "2K", 2000 },
        { "g", "12 dB", 12 },       { "g", "+6", 6 },          { "g", "-30", -24 },
    };

    for (const auto& r : rows)
    {
        auto* param = p.apvts.getParameter (r.id);
        // The host reads text into a position, so the value passes through the curve and back. The
        // tolerance below therefore grows with the value.
        const auto v = param->convertFrom0to1 (param->getValueForText (r.text));
        EXPECT_NEAR (v, r.value, std::abs (r.value) * 1e-4 + 1e-4) << r.id << " '" << r.text << "'";
    }

    // The parameter reader gives the same numbers without the host in between.
    EXPECT_FLOAT_EQ (params::textToValue (c.params[0], "2.5s", 100.0f), 2500.0f);
    // The last argument is the current value, a fallback for NaN text. 100 must not show up here,
    // as the text is readable.
    EXPECT_FLOAT_EQ (params::textToValue (c.params[2], "1.5 kHz", 100.0f), 1500.0f);

    // Value texts through the host parameter: no unit appended.
    auto* t = p.apvts.getParameter ("t");
    // getText takes a position, not a value. A maximum length of 0 does not shorten the text.
    EXPECT_EQ (t->getText (t->convertTo0to1 (180.0f), 0), "180");
    EXPECT_EQ (p.apvts.getParameter ("g")->getText (0.5f, 0), "0.00");
}

TEST (ParamSpec, NanTextKeepsTheCurrentValue)
{
    test::EngineProbe probe;
    Config c;
    c.params.push_back ({ "t", "Time", 0, 5, 4000, 180, {}, "ms", 3 });
    c.params.push_back ({ "g", "Gain", 0, -24, 24, 0, {}, "dB", 0 });
    c.makeEngine = [&probe] { return std::make_unique<test::TestEngine> (probe, 2); };
    ShellProcessor p (c);

    // Neither value is a default or a range end, so falling back to one of those would be noticed
    // below.
    test::setParam (p, "t", 300.0f);
    test::setParam (p, "g", -7.0f);

    for (const char* text : { "nan", "NaN ms", "-nan", " nan k" })
    {
        auto* t = p.apvts.getParameter ("t");
        const auto v = t->convertFrom0to1 (t->getValueForText (text));
        EXPECT_FALSE (std::isnan (v)) << text;
        EXPECT_NEAR (v, 300.0, 0.05) << text;

        auto* g = p.apvts.getParameter ("g");
        EXPECT_NEAR (g->convertFrom0to1 (g->getValueForText (text)), -7.0, 1e-4) << text;
    }

    // When the current value is NaN as well, the minimum is the last resort, not the default of 0.
    EXPECT_FLOAT_EQ (params::textToValue (c.params[1], "nan", test::nanf()), -24.0f);
}

TEST (ParamSpec, ToggleAndChoiceDefaults)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));

    auto* on = dynamic_cast<juce::AudioParameterBool*> (p.apvts.getParameter ("on"));
    ASSERT_NE (on, nullptr);
    EXPECT_TRUE (on->get());
    EXPECT_TRUE (on->getLabel().isEmpty());

    auto* div = dynamic_cast<juce::AudioParameterChoice*> (p.apvts.getParameter ("div"));
    ASSERT_NE (div, nullptr);
    EXPECT_EQ (div->getIndex(), 4);
    // The stored value of a choice is its index, 4, and not the position 4 / 7.
    EXPECT_FLOAT_EQ (test::paramValue (p, "div"), 4.0f);
    EXPECT_EQ (div->choices.size(), 8);

    auto* bypass = dynamic_cast<juce::AudioParameterBool*> (p.apvts.getParameter ("bypass"));
    ASSERT_NE (bypass, nullptr);
    EXPECT_FALSE (bypass->get());

    // One host parameter per spec, in order, version hint 1.
    const auto& all = p.getParameters();
    // The loop indexes the specs with the parameter's index, so the sizes have to match first.
    ASSERT_EQ ((size_t) all.size(), p.config.params.size());
    // The order matters beyond the host's list: the engine receives its values by this same index.
    for (int i = 0; i < all.size(); ++i)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (all[i]);
        ASSERT_NE (ranged, nullptr);
        EXPECT_EQ (ranged->paramID, p.config.params[(size_t) i].id);
        EXPECT_EQ (ranged->getName (100), p.config.params[(size_t) i].name);
        EXPECT_EQ (ranged->getVersionHint(), 1);
        EXPECT_TRUE (ranged->isAutomatable());
        EXPECT_FALSE (ranged->isMetaParameter());
    }
}
