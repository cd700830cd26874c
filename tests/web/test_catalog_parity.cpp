// The page's catalogue script against the C++ catalogue (and, when built, the processor's parameters).
#include "KstCatalog.h"
#include "ZvParamSpec.h"

#if KST_HAVE_DESCRIBE
#include "ZvConfig.h"
#endif

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

namespace
{

// The catalogue array from the generated script.
juce::var pageCatalogue()
{
    // The script is read from the build folder, so it must have been generated before the tests
    // run.
    const juce::File js (juce::String (KST_BINARY_DIR) + "/web/kst-catalog.js");
    const auto text = js.loadFileAsString();
    const auto start = text.indexOf ("window.KST_CATALOG = ");
    const auto end = text.lastIndexOf ("];");
    // A missing file loads as empty text, so both searches give -1 and the caller gets a void
    // value, which fails its isArray() check. lastIndexOf takes the final "];", so one inside the
    // data does not cut the array short.
    if (start < 0 || end < start)
        return {};
    // The marker is 21 characters long, so start + 21 lands on the opening bracket. The end of
    // substring is exclusive: end + 1 keeps the "]" and drops the ";", leaving plain JSON.
    return juce::JSON::parse (text.substring (start + 21, end + 1));
}

// Any kind other than 1 or 2 counts as a number, so a new kind needs its own case here.
const char* kindName (int kind) { return kind == 1 ? "choice" : kind == 2 ? "toggle" : "number"; }

// A page number read back as the float the catalogue holds.
float asFloat (const juce::var& v) { return static_cast<float> (static_cast<double> (v)); }

} // namespace

TEST (PageCatalogue, EqualsTheCatalogueFieldByField)
{
    const auto page = pageCatalogue();
    ASSERT_TRUE (page.isArray()) << "kst-catalog.js did not parse";
    const auto cat = kst::allModules();
    // Equal sizes are asserted, not just expected, because the loop indexes both lists with the
    // same i. Modules are matched by position, so a different order fails too.
    ASSERT_EQ (page.size(), static_cast<int> (cat.size()));

    int knobs = 0;
    for (size_t i = 0; i < cat.size(); ++i)
    {
        const auto& m = cat[i];
        const auto& pm = page[static_cast<int> (i)];
        SCOPED_TRACE (m.id);
        // The catalogue's text is decoded as UTF-8, so a name with non-ASCII characters compares
        // correctly.
        EXPECT_EQ (pm["id"].toString(), juce::String::fromUTF8 (m.id));
        EXPECT_EQ (pm["name"].toString(), juce::String::fromUTF8 (m.name));
        EXPECT_EQ (pm["world"].toString(), juce::String::fromUTF8 (m.world));
        const auto* params = pm["params"].getArray();
        ASSERT_NE (params, nullptr);
        ASSERT_EQ (params->size(), static_cast<int> (m.params.size()));
        for (size_t k = 0; k < m.params.size(); ++k)
        {
            const auto& s = m.params[k];
            const auto& p = params->getReference (static_cast<int> (k));
            SCOPED_TRACE (s.id.toStdString());
            EXPECT_EQ (p["id"].toString(), s.id);
            EXPECT_EQ (p["name"].toString(), s.name);
            EXPECT_EQ (p["kind"].toString(), juce::String (kindName (s.kind)));
            // These comparisons are exact. JSON holds doubles, so a limit written as 0.1 equals
            // the catalogue's 0.1f only after asFloat narrows it.
            EXPECT_EQ (asFloat (p["min"]), s.min);
            EXPECT_EQ (asFloat (p["max"]), s.max);
            EXPECT_EQ (asFloat (p["def"]), s.def);
            EXPECT_EQ (p["unit"].toString(), s.unit);
            // Only kind 0 can be logarithmic. A "log" property the page leaves out reads as false,
            // so it passes for linear knobs, choices and toggles.
            const bool log = s.kind == 0 && zv::params::curveOf (s) == zv::params::Curve::logarithmic;
            EXPECT_EQ (static_cast<bool> (p["log"]), log);
            if (s.kind == 1)
            {
                const auto* choices = p["choices"].getArray();
                ASSERT_NE (choices, nullptr);
                ASSERT_EQ (choices->size(), s.choices.size());
                for (int c = 0; c < s.choices.size(); ++c)
                    EXPECT_EQ (choices->getReference (c).toString(), s.choices[c]);
            }
            else
            {
                // The property must be absent, so even an empty list fails for a number or a
                // toggle.
                EXPECT_FALSE (p.hasProperty ("choices"));
            }
            ++knobs;
        }
    }
    // A fixed total catches a parameter added to or lost from both sides at once, which the
    // comparisons above would accept. With the rack's four it makes the 75 host parameters.
    EXPECT_EQ (knobs, 71);
}

TEST (PageCatalogue, LogFlagsAreTheLogarithmicKnobs)
{
    const auto page = pageCatalogue();
    ASSERT_TRUE (page.isArray());
    juce::StringArray logs;
    for (const auto& m : *page.getArray())
        for (const auto& p : *m["params"].getArray())
            if (static_cast<bool> (p["log"]))
                logs.add (m["id"].toString() + "_" + p["id"].toString());
    // The list follows page order, modules first and then their parameters, so reordering the
    // catalogue changes this string as well.
    EXPECT_EQ (logs.joinIntoString (" "),
               "gate_release eq_lcfreq eq_lsfreq eq_lmfreq eq_lmq eq_hmfreq eq_hmq eq_hsfreq eq_hcfreq "
               "comp_att comp_rel deess_freq afilter_freq delay_highcut verb_decay");
}

#if KST_HAVE_DESCRIBE
// The page builds its parameter table from the rack's four (written in the face script) and the
// catalogue; the processor's 75 host parameters must be exactly those, in order.
TEST (PageCatalogue, PageIdsAreTheProcessorsParameters)
{
    const auto page = pageCatalogue();
    ASSERT_TRUE (page.isArray());
    // The rack's four come first because the ids are compared by host index: index 4 is the first
    // catalogue parameter.
    juce::StringArray ids { "in", "blend", "out", "bypass" };
    for (const auto& m : *page.getArray())
        for (const auto& p : *m["params"].getArray())
            ids.add (m["id"].toString() + "_" + p["id"].toString());

    const auto config = zv::describePlugin();
    ASSERT_EQ (static_cast<int> (config.params.size()), ids.size());
    for (int i = 0; i < ids.size(); ++i)
        EXPECT_EQ (config.params[static_cast<size_t> (i)].id, ids[i]) << "host index " << i;

    // The rack's own four as the face writes them.
    struct Row { const char* id; int kind; float min, max, def; const char* unit; };
    // These rows are a copy kept by hand, since pageCatalogue() reads only the catalogue. Their
    // order must match the first four ids above.
    const Row rack[] = { { "in", 0, -24.0f, 24.0f, 0.0f, "dB" }, { "blend", 0, 0.0f, 100.0f, 100.0f, "%" },
                         { "out", 0, -24.0f, 24.0f, 0.0f, "dB" }, { "bypass", 2, 0.0f, 1.0f, 0.0f, "" } };
    for (int i = 0; i < 4; ++i)
    {
        const auto& s = config.params[static_cast<size_t> (i)];
        EXPECT_EQ (s.kind, rack[i].kind) << rack[i].id;
        EXPECT_EQ (s.min, rack[i].min) << rack[i].id;
        EXPECT_EQ (s.max, rack[i].max) << rack[i].id;
        EXPECT_EQ (s.def, rack[i].def) << rack[i].id;
        EXPECT_EQ (s.unit, juce::String (rack[i].unit)) << rack[i].id;
    }
}
#endif
