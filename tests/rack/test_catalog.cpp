// The module catalogue: entries, knob specs against the full lists, and every factory's held values
// and knob links.

#include "KstCatalog.h"
#include "ZvFx.h"
#include "ZvLite.h"

#include "AfilterParams.h"
#include "CompParams.h"
#include "DeessParams.h"
#include "DelayParams.h"
#include "DenoiseParams.h"
#include "EqParams.h"
#include "FxboardParams.h"
#include "GateParams.h"
#include "LimitParams.h"
#include "SatParams.h"
#include "TapeParams.h"
#include "VerbParams.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace
{

using List = std::vector<zv::ParamSpec>;

/** One module as the catalogue must describe it, and what its factory must build. */
struct ModuleCase
{
    const char* id;
    const char* name;
    const char* world;
    // False only for the EQ. The factory test branches on it: true means the engine must be a
    // zv::LiteEngine wrapper, false means the factory's engine takes the knob array directly.
    bool ownBypass;
    // A function rather than a stored list, so each test builds its own copy, and the convention
    // test can call it twice and compare the results.
    List (*full)();
    // Tests assert this length before they index the list by row number, since knobRows and holds
    // are only meaningful for a list of exactly this size.
    size_t fullSize;
    // Example: the tape's third knob has { 3, 4 }, so its spec is compared with row 3 while its
    // value must arrive in both row 3 and row 4.
    std::vector<std::vector<int>> knobRows;  // per knob: the full rows it writes (first: the row it copies)
    // Keyed by full row. Rows found neither here nor in knobRows must stay at their default, so
    // the two tables and the defaults together account for the whole array.
    std::map<int, float> holds;              // held values the factory writes
    // Compared only when the engine, once unwrapped, is a zv::fx::Processor. In the table nParams
    // equals fullSize, and -1 marks an index the frame does not have, such as the mix of the EQ
    // and the limiter.
    int nParams, mixIndex, outIndex, bypassIndex;  // the engine frame's construction
};

// Gives the EQ's list the plain function signature that ModuleCase::full stores; the other
// modules' list functions go into the table directly.
List eqList() { return varnel::params(); }

// The EQ shows its whole list, so the mapping is the identity: knob i copies row i, from { 0 } up
// to { 16 }.
std::vector<std::vector<int>> eqRows()
{
    std::vector<std::vector<int>> r;
    for (int i = 0; i < 17; ++i)
        r.push_back ({ i });
    return r;
}

// The order is part of the contract, because tests pair cases()[m] with kst::allModules()[m] by
// position. A module inserted in one place needs its row at the same position here.
const std::vector<ModuleCase>& cases()
{
    // Built once on the first call and handed out by reference. To read a row, take the gate: its
    // third knob uses full row 4, rows 14 and 15 are held at 0, and its frame has 18 parameters
    // with mix at 6, output at 7 and bypass at 17.
    static const std::vector<ModuleCase> c {
        { "gate", "Gate", "Brumaline", true, fxp_gate::list, 18, { { 0 }, { 1 }, { 4 }, { 17 } },
          { { 14, 0.0f }, { 15, 0.0f } }, 18, 6, 7, 17 },
        { "denoise", "Denoise", "Quelmoor", true, fxp_denoise::list, 10, { { 0 }, { 1 }, { 9 } },
          { { 7, 1.0f }, { 8, 1.0f } }, 10, 5, 6, 9 },
        { "eq", "EQ", "Varnel", false, eqList, 17, eqRows(), {}, 17, -1, 15, -1 },
        { "comp", "Comp", "Cryvane", true, complite::full, 16, { { 0 }, { 1 }, { 2 }, { 3 }, { 11 }, { 15 } },
          { { 12, 0.0f }, { 13, 1.0f }, { 14, 0.0f } }, 16, 10, 11, 15 },
        { "deess", "Deess", "Susurrine", true, fxp_deess::list, 12, { { 0 }, { 2 }, { 3 }, { 11 } },
          { { 9, 1.0f }, { 10, 0.0f } }, 12, 5, 6, 11 },
        { "sat", "Saturator", "Emberlith", true, fxp_sat::list, 10, { { 0 }, { 2 }, { 5 }, { 6 }, { 9 } },
          { { 7, 0.0f }, { 8, 1.0f } }, 10, 5, 6, 9 },
        { "tape", "Tape", "Lumeris", true, fxp_tape::list, 23, { { 0 }, { 2 }, { 3, 4 }, { 7 }, { 22 } },
          { { 16, 1.0f }, { 17, 0.0f }, { 18, 0.0f }, { 20, 1.0f } }, 23, 6, 7, 22 },
        { "afilter", "Auto Filter", "Marevel", true, fxp_afilter::list, 21,
          { { 0 }, { 1 }, { 3 }, { 17 }, { 6 }, { 20 } },
          { { 13, 0.0f }, { 14, 0.0f }, { 15, 1.0f }, { 16, 0.0f }, { 18, 1.0f }, { 19, 0.0f } }, 21, 6, 7, 20 },
        { "fxboard", "FX Board", "Petalune", true, fxp_fxboard::list, 43,
          { { 37 }, { 17 }, { 35 }, { 8 }, { 39 }, { 22 }, { 28 }, { 42 } },
          { { 34, 0.0f }, { 36, 0.0f }, { 38, 0.0f }, { 40, 0.0f }, { 41, 0.0f } }, 43, 28, 29, 42 },
        { "delay", "Delay", "Corbelin", true, fxp_delay::list, 18, { { 14 }, { 2 }, { 4 }, { 6 }, { 17 } },
          { { 12, 1.0f }, { 13, 0.0f }, { 15, 1.0f } }, 18, 6, 7, 17 },
        { "verb", "Verb", "Cavernel", true, fxp_verb::list, 15, { { 2 }, { 1 }, { 3 }, { 6 }, { 14 } },
          { { 12, 1.0f } }, 15, 6, 7, 14 },
        { "limit", "Limit", "Tonnaric", true, fxp_limit::list, 11, { { 0 }, { 1 }, { 10 } },
          { { 7, 0.0f }, { 8, 1.0f }, { 9, 1.0f } }, 11, -1, 6, 10 },
    };
    return c;
}

/** One knob as the catalogue's tables write it out. */
struct KnobRow
{
    const char* module;
    const char* id;
    const char* label;
    // 0 is a continuous range, 1 a choice from a list and 2 an on/off switch. The kind decides
    // which other fields matter: choices for 1, the curve for 0.
    int kind;
    // Compared for exact equality, so fractions are written as float literals; 0.3f matches a
    // stored float where a double 0.3 would not.
    float min, max, def;
    const char* unit;
    int scale;
    // Whether zv::params::curveOf must report a logarithmic curve. It is read only for kind 0, so
    // switches and choices simply carry false.
    bool log;
    // Filled only for kind 1, where max is the last index: the filter's eight note lengths go with
    // a max of 7. The order matters, since the knob's value is the position in this list.
    std::vector<const char*> choices;
};

// One flat table in catalogue order, matched by position against all modules' knobs laid end to
// end. It spells the values out instead of deriving them from the full lists, so a changed default
// in a full list shows up here even though the knob still equals its row.
const std::vector<KnobRow>& knobTable()
{
    static const std::vector<KnobRow> t {
        { "gate", "threshold", "THRESHOLD", 0, -80, 0, -26, "dB", 4, false, {} },
        { "gate", "range", "RANGE", 0, 0, 80, 40, "dB", 4, false, {} },
        { "gate", "release", "RELEASE", 0, 5, 4000, 180, "ms", 3, true, {} },
        { "gate", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
        { "denoise", "reduction", "Reduction", 0, 0, 40, 12, "dB", 4, false, {} },
        { "denoise", "threshold", "Sensitivity", 0, -12, 18, 4, "dB", 4, false, {} },
        { "denoise", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
        { "eq", "lcon", "Low cut on", 2, 0, 1, 0, "", 0, false, {} },
        { "eq", "lcfreq", "Low cut", 0, 20, 1000, 40, "Hz", 0, true, {} },
        { "eq", "lcslope", "Low cut slope", 1, 0, 1, 0, "", 0, false, { "12 dB/oct", "24 dB/oct" } },
        { "eq", "lsgain", "Low shelf gain", 0, -15, 15, 0, "dB", 0, false, {} },
        { "eq", "lsfreq", "Low shelf", 0, 30, 600, 100, "Hz", 0, true, {} },
        { "eq", "lmgain", "Low mid gain", 0, -15, 15, 0, "dB", 0, false, {} },
        { "eq", "lmfreq", "Low mid", 0, 80, 2500, 350, "Hz", 0, true, {} },
        { "eq", "lmq", "Low mid Q", 0, 0.3f, 8, 1, "", 2, true, {} },
        { "eq", "hmgain", "High mid gain", 0, -15, 15, 0, "dB", 0, false, {} },
        { "eq", "hmfreq", "High mid", 0, 600, 12000, 2800, "Hz", 0, true, {} },
        { "eq", "hmq", "High mid Q", 0, 0.3f, 8, 1, "", 2, true, {} },
        { "eq", "hsgain", "High shelf gain", 0, -15, 15, 0, "dB", 0, false, {} },
        { "eq", "hsfreq", "High shelf", 0, 1500, 18000, 9000, "Hz", 0, true, {} },
        { "eq", "hcon", "High cut on", 2, 0, 1, 0, "", 0, false, {} },
        { "eq", "hcfreq", "High cut", 0, 1500, 22000, 18000, "Hz", 0, true, {} },
        { "eq", "output", "Output", 0, -18, 18, 0, "dB", 0, false, {} },
        { "eq", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
        { "comp", "thr", "Threshold", 0, -60, 0, -18, "dB", 0, false, {} },
        { "comp", "ratio", "Ratio", 0, 1, 20, 3, "", 0, false, {} },
        { "comp", "att", "Attack", 0, 0.05f, 250, 10, "ms", 0, true, {} },
        { "comp", "rel", "Release", 0, 10, 2500, 120, "ms", 0, true, {} },
        { "comp", "out", "Output", 0, -24, 24, 0, "dB", 0, false, {} },
        { "comp", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
        { "deess", "freq", "Frequency", 0, 2000, 12000, 6500, "Hz", 2, true, {} },
        { "deess", "thr", "Threshold", 0, -60, 0, -14, "dB", 4, false, {} },
        { "deess", "range", "Range", 0, 0, 24, 8, "dB", 4, false, {} },
        { "deess", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
        { "sat", "drive", "Drive", 0, 0, 36, 10, "dB", 4, false, {} },
        { "sat", "tone", "Tone", 0, -100, 100, 0, "%", 1, false, {} },
        { "sat", "mix", "Mix", 0, 0, 100, 100, "%", 1, false, {} },
        { "sat", "out", "Output", 0, -24, 24, 0, "dB", 4, false, {} },
        { "sat", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
        { "tape", "input", "Input", 0, -12, 24, 3, "dB", 4, false, {} },
        { "tape", "sat", "Saturation", 0, 0, 100, 50, "", 1, false, {} },
        { "tape", "age", "Age", 0, 0, 400, 100, "%", 1, false, {} },
        { "tape", "out", "Output", 0, -24, 24, 0, "dB", 4, false, {} },
        { "tape", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
        { "afilter", "freq", "Frequency", 0, 20, 20000, 900, "Hz", 2, true, {} },
        { "afilter", "res", "Resonance", 0, 0, 100, 35, "%", 1, false, {} },
        { "afilter", "depth", "Depth", 0, 0, 5, 2, "oct", 1, false, {} },
        { "afilter", "div", "Note", 1, 0, 7, 4, "", 0, false,
          { "4 bars", "2 bars", "1 bar", "1/2", "1/4", "1/8", "1/8 T", "1/16" } },
        { "afilter", "mix", "Mix", 0, 0, 100, 100, "%", 1, false, {} },
        { "afilter", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
        { "fxboard", "chOn", "Chorus", 2, 0, 1, 1, "", 0, false, {} },
        { "fxboard", "chMix", "Chorus mix", 0, 0, 100, 45, "%", 1, false, {} },
        { "fxboard", "phOn", "Phaser", 2, 0, 1, 0, "", 0, false, {} },
        { "fxboard", "phMix", "Phaser mix", 0, 0, 100, 50, "%", 1, false, {} },
        { "fxboard", "trOn", "Tremolo", 2, 0, 1, 0, "", 0, false, {} },
        { "fxboard", "trDepth", "Tremolo depth", 0, 0, 100, 60, "%", 1, false, {} },
        { "fxboard", "mix", "Mix", 0, 0, 100, 100, "%", 1, false, {} },
        { "fxboard", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
        { "delay", "div", "Note", 1, 0, 5, 2, "", 0, false, { "1/2", "1/4", "1/8", "1/8 D", "1/8 T", "1/16" } },
        { "delay", "feedback", "Feedback", 0, 0, 110, 42, "%", 1, false, {} },
        { "delay", "highcut", "Tone", 0, 500, 20000, 7000, "Hz", 2, true, {} },
        { "delay", "mix", "Mix", 0, 0, 100, 28, "%", 1, false, {} },
        { "delay", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
        { "verb", "decay", "Decay", 0, 0.2f, 20, 2.2f, "s", 3, true, {} },
        { "verb", "size", "Size", 0, 0, 100, 55, "%", 1, false, {} },
        { "verb", "damping", "Tone", 0, 0, 100, 40, "%", 1, false, {} },
        { "verb", "mix", "Mix", 0, 0, 100, 30, "%", 1, false, {} },
        { "verb", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
        { "limit", "gain", "GAIN", 0, 0, 24, 6, "dB", 4, false, {} },
        { "limit", "ceiling", "CEILING", 0, -12, 0, -1, "dB", 4, false, {} },
        { "limit", "bypass", "Bypass", 2, 0, 1, 0, "", 0, false, {} },
    };
    return t;
}

/** Every field but the label (and, where `sameId` is false, the id). */
void expectSameSpec (const zv::ParamSpec& knob, const zv::ParamSpec& row, bool sameId, const std::string& where)
{
    // Adds the caller's description to any failure below, which would otherwise point at the same
    // few lines for every knob.
    SCOPED_TRACE (where);
    // The id check can be switched off for the tape's Age knob, whose id is checked separately by
    // the caller.
    if (sameId)
    {
        EXPECT_EQ (knob.id, row.id);
    }
    EXPECT_EQ (knob.kind, row.kind);
    EXPECT_EQ (knob.min, row.min);
    EXPECT_EQ (knob.max, row.max);
    // Exact float comparison is right here because a knob's numbers are copied from its row, never
    // recomputed.
    EXPECT_EQ (knob.def, row.def);
    EXPECT_EQ (knob.choices, row.choices);
    EXPECT_EQ (knob.unit, row.unit);
    EXPECT_EQ (knob.scale, row.scale);
}

/** Records the full array its process call receives. */
struct Spy : zv::Engine
{
    // NaN compares unequal to everything, itself included, so if process is never reached every
    // row comparison fails instead of passing on leftover zeros.
    explicit Spy (size_t n) : seen (n, std::numeric_limits<float>::quiet_NaN()) {}
    std::vector<float> seen;
    void prepare (double, int, int) override {}
    void process (juce::AudioBuffer<float>&, const float* p, const zv::HostInfo&) override
    {
        // Copies the values, because the pointer belongs to the caller. It reads exactly as many
        // floats as the spy was built for, so that count must not exceed the length of the array
        // passed in.
        seen.assign (p, p + seen.size());
    }
    void report (juce::DynamicObject&) override {}
    void message (const juce::var&) override {}
};

} // namespace

TEST (Catalogue, TwelveEntriesInOrderWithIdsNamesWorldsAndBypassFlags)
{
    const auto all = kst::allModules();
    // Stops the test on a length mismatch, because the loop indexes cases() with positions taken
    // from the catalogue.
    ASSERT_EQ (all.size(), cases().size());
    for (size_t m = 0; m < all.size(); ++m)
    {
        const auto& c = cases()[m];
        // Compares the text; a plain equality check on two const char* would compare addresses.
        EXPECT_STREQ (all[m].id, c.id);
        EXPECT_STREQ (all[m].name, c.name);
        EXPECT_STREQ (all[m].world, c.world);
        EXPECT_EQ (all[m].ownBypass, c.ownBypass) << c.id;
        EXPECT_EQ (all[m].params.size(), c.knobRows.size()) << c.id;
        EXPECT_TRUE (all[m].make != nullptr) << c.id;
    }
}

TEST (Catalogue, KnobCountsAndParameterBases)
{
    const auto all = kst::allModules();
    const std::vector<size_t> counts { 4, 3, 17, 6, 4, 5, 5, 6, 8, 5, 5, 3 };
    // Each base is the previous one plus that module's knob count, starting after the four rack
    // parameters: gate 4, denoise 4 + 4 = 8, EQ 8 + 3 = 11, comp 11 + 17 = 28.
    const std::vector<size_t> bases { 4, 8, 11, 28, 34, 38, 43, 48, 54, 62, 67, 72 };
    ASSERT_EQ (all.size(), counts.size());
    size_t base = 4;
    for (size_t m = 0; m < all.size(); ++m)
    {
        EXPECT_EQ (all[m].params.size(), counts[m]) << all[m].id;
        EXPECT_EQ (base, bases[m]) << all[m].id;
        base += all[m].params.size();
    }
    // After the last module the running base is the total: 71 module knobs, and 75 with the four
    // rack parameters in front.
    EXPECT_EQ (base - 4, 71u);
    EXPECT_EQ (base, 75u);
}

TEST (Catalogue, OnlyTheEqCrossfadesInTheRack)
{
    // Wrapping the id in std::string makes the comparison look at characters rather than at
    // pointers.
    for (const auto& m : kst::allModules())
        EXPECT_EQ (m.ownBypass, std::string (m.id) != "eq") << m.id;
}

TEST (Catalogue, EveryKnobEqualsItsFullRowButForTheLabel)
{
    const auto all = kst::allModules();
    for (size_t m = 0; m < all.size(); ++m)
    {
        const auto& c = cases()[m];
        const auto full = c.full();
        // A shorter list would put the row numbers below out of range, so a wrong length ends the
        // test here.
        ASSERT_EQ (full.size(), c.fullSize) << c.id;
        for (size_t k = 0; k < all[m].params.size(); ++k)
        {
            // A knob that feeds several rows takes its spec from the first one, so the tape's { 3,
            // 4 } is compared with row 3.
            const int row = c.knobRows[k].front();
            // The tape's third knob carries its own id, \"age\", so the id comparison is turned
            // off for it and replaced by the explicit check below.
            const bool age = std::string (c.id) == "tape" && k == 2;
            expectSameSpec (all[m].params[k], full[(size_t) row], ! age,
                            std::string (c.id) + " knob " + std::to_string (k) + " row " + std::to_string (row));
            if (age)
            {
                EXPECT_EQ (all[m].params[k].id, "age");
            }
        }
    }
}

TEST (Catalogue, KnobsMatchTheWrittenOutTable)
{
    const auto all = kst::allModules();
    // The pointers refer to specs inside all, which therefore has to stay alive and unchanged
    // until the loop below is done.
    std::vector<std::pair<std::string, const zv::ParamSpec*>> knobs;
    for (const auto& m : all)
        for (const auto& k : m.params)
            knobs.push_back ({ m.id, &k });
    // Both sides are paired by position from here on, so one extra or lost knob must stop the test
    // instead of shifting every later comparison.
    ASSERT_EQ (knobs.size(), knobTable().size());
    for (size_t i = 0; i < knobs.size(); ++i)
    {
        const auto& t = knobTable()[i];
        const auto& k = *knobs[i].second;
        // The trace reads like the host id, for example gate_threshold, which identifies the
        // failing row at once.
        SCOPED_TRACE (std::string (t.module) + "_" + t.id);
        EXPECT_EQ (knobs[i].first, t.module);
        EXPECT_EQ (k.id, t.id);
        // The label is checked here because expectSameSpec leaves it out.
        EXPECT_EQ (k.name, t.label);
        EXPECT_EQ (k.kind, t.kind);
        EXPECT_EQ (k.min, t.min);
        EXPECT_EQ (k.max, t.max);
        EXPECT_EQ (k.def, t.def);
        EXPECT_EQ (k.unit, t.unit);
        EXPECT_EQ (k.scale, t.scale);
        // Converted to the type the spec holds, so the comparison covers the number, the text and
        // the order of the choices in one go.
        juce::StringArray choices;
        for (const char* ch : t.choices)
            choices.add (ch);
        EXPECT_EQ (k.choices, choices);
        // Only continuous knobs have a curve worth checking; for the others the table's log flag
        // carries no meaning.
        if (k.kind == 0)
        {
            const auto curve = zv::params::curveOf (k);
            EXPECT_EQ (curve == zv::params::Curve::logarithmic, t.log);
            // Rules out the third possibility by name, since a square-law curve would also pass
            // the line above wherever log is false.
            EXPECT_NE (curve, zv::params::Curve::squareLaw);
        }
    }
}

TEST (Catalogue, HostIdsAreUniqueAndEveryEntryEndsWithItsBypass)
{
    // Seeded with the rack's own four ids so that a module knob colliding with one of them is
    // noticed too; count starts at 4 to match.
    std::set<std::string> ids { "in", "blend", "out", "bypass" };
    size_t count = 4;
    for (const auto& m : kst::allModules())
    {
        std::set<juce::String> own;
        for (const auto& k : m.params)
        {
            // insert reports false in second when the id was already there, which catches a
            // duplicate inside one module.
            EXPECT_TRUE (own.insert (k.id).second) << m.id << " " << k.id;
            // The module prefix keeps equal knob ids apart: both the gate and the denoiser have a
            // threshold knob, giving gate_threshold and denoise_threshold.
            ids.insert ((juce::String (m.id) + "_" + k.id).toStdString());
            ++count;
        }
        // back() on an empty vector is undefined, so this has to stop the test rather than merely
        // record a failure.
        ASSERT_FALSE (m.params.empty());
        const auto& last = m.params.back();
        EXPECT_EQ (last.id, "bypass") << m.id;
        EXPECT_EQ (last.name, "Bypass") << m.id;
        EXPECT_EQ (last.kind, 2) << m.id;
        EXPECT_EQ (last.def, 0.0f) << m.id;
    }
    EXPECT_EQ (count, 75u);
    // A set drops duplicates, so its size matches count only if all the combined ids differ.
    EXPECT_EQ (ids.size(), 75u);
    EXPECT_TRUE (ids.count ("fxboard_trDepth") == 1 && ids.count ("tape_age") == 1 && ids.count ("eq_hcfreq") == 1);
}

TEST (Catalogue, FullListsKeepTheirConventions)
{
    for (const auto& c : cases())
    {
        // Two separate calls, compared row by row below, show that the list does not change from
        // one call to the next.
        const auto a = c.full();
        const auto b = c.full();
        ASSERT_EQ (a.size(), c.fullSize) << c.id;
        std::set<juce::String> ids;
        for (size_t i = 0; i < a.size(); ++i)
        {
            const auto& s = a[i];
            SCOPED_TRACE (std::string (c.id) + " row " + std::to_string (i));
            EXPECT_TRUE (ids.insert (s.id).second);
            // Applies to all kinds, so a choice's default must also be an index within its list.
            EXPECT_TRUE (s.def >= s.min && s.def <= s.max);
            EXPECT_FALSE (s.name.isEmpty());
            if (s.kind == 1)
            {
                EXPECT_EQ (s.min, 0.0f);
                // The highest value is the last index, so six choices need a max of 5. The cast
                // applies to the size before the subtraction, which keeps the arithmetic in float.
                EXPECT_EQ (s.max, (float) s.choices.size() - 1.0f);
                EXPECT_EQ (s.scale, 0);
                EXPECT_TRUE (s.unit.isEmpty());
            }
            else if (s.kind == 2)
            {
                EXPECT_EQ (s.min, 0.0f);
                EXPECT_EQ (s.max, 1.0f);
                EXPECT_EQ (s.scale, 0);
                EXPECT_TRUE (s.choices.isEmpty());
            }
            else
                EXPECT_TRUE (s.choices.isEmpty());
            expectSameSpec (a[i], b[i], true, "second call");
            // Needed on its own because the shared comparison skips labels.
            EXPECT_EQ (a[i].name, b[i].name);
        }
        // The bypass closes each full list, which is why the bypassIndex entries in cases() are
        // fullSize - 1 wherever the frame has one.
        EXPECT_EQ (a.back().id, "bypass") << c.id;
    }
}

TEST (Catalogue, FactoriesReachExactlyTheirLinkedRowsAndHoldTheRest)
{
    const auto all = kst::allModules();
    for (size_t m = 0; m < all.size(); ++m)
    {
        const auto& c = cases()[m];
        SCOPED_TRACE (c.id);
        auto engine = all[m].make();
        ASSERT_NE (engine, nullptr);
        // Null when the factory returns a bare engine, which is expected for the EQ alone.
        auto* lite = dynamic_cast<zv::LiteEngine*> (engine.get());
        // Looks one level inside the wrapper, so the frame's indices can be checked whether or not
        // the module is wrapped.
        zv::Engine* inner = lite != nullptr ? lite->engine.get() : engine.get();
        if (auto* frame = dynamic_cast<zv::fx::Processor*> (inner))
        {
            EXPECT_EQ (frame->nParams, c.nParams);
            EXPECT_EQ (frame->mixIndex, c.mixIndex);
            EXPECT_EQ (frame->outIndex, c.outIndex);
            EXPECT_EQ (frame->bypassIndex, c.bypassIndex);
        }
        // The EQ has no held values or links to test, so its part ends once the missing wrapper is
        // confirmed.
        if (! c.ownBypass)
        {
            EXPECT_EQ (lite, nullptr) << "takes its knob values directly";
            continue;
        }
        ASSERT_NE (lite, nullptr);

        const auto full = c.full();
        // Expected values are layered in the order the wrapper applies them: defaults first, then
        // held values, then knob values further down.
        std::vector<float> expected;
        for (const auto& s : full)
            expected.push_back (s.def);
        for (const auto& [row, value] : c.holds)
            expected[(size_t) row] = value;
        // Whole vectors are compared, so a factory holding a row that the table does not list
        // fails as well as one that forgets a row.
        EXPECT_EQ (lite->lite.fixed, expected) << "held values";

        // Distinct knob values, none equal to any default.
        std::vector<float> knobs;
        for (size_t k = 0; k < c.knobRows.size(); ++k)
        {
            // Gives 1000, 1007.25, 1014.5 and so on. Steps of a quarter are exact in float at this
            // size, so the equality checks need no tolerance. On the tape, 1014.5 must show up in
            // both rows 3 and 4.
            knobs.push_back (1000.0f + 7.25f * (float) k);
            for (int row : c.knobRows[k])
                expected[(size_t) row] = knobs.back();
        }
        auto spy = std::make_unique<Spy> (full.size());
        // Kept before the move because ownership passes to the wrapper; the pointer is good for as
        // long as the wrapper keeps this engine.
        auto* seen = spy.get();
        // Replacing the engine destroys the one the factory built, so inner, taken earlier, must
        // not be used after this.
        lite->engine = std::move (spy);
        juce::AudioBuffer<float> buffer (2, 32);
        // A new AudioBuffer has undefined contents, so it is silenced first.
        buffer.clear();
        lite->process (buffer, knobs.data(), {});
        // Covers unlinked rows as well: a link aimed at the wrong row leaves one mismatch where it
        // landed and another where it was due.
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ (seen->seen[i], expected[i]) << "full row " << i;
    }
}

TEST (Catalogue, ExamplesOfHeldValuesAndLinks)
{
    // Runs a factory and returns the array its wrapper would hand to the full engine. It calls
    // build directly, so no audio engine has to be prepared or run.
    auto fullArray = [] (std::function<std::unique_ptr<zv::Engine>()> make, std::vector<float> knobs)
    {
        auto e = make();
        auto* lite = dynamic_cast<zv::LiteEngine*> (e.get());
        std::vector<float> out (lite != nullptr ? lite->lite.fixed.size() : 0);
        if (lite != nullptr)
            lite->lite.build (knobs.data(), out.data());
        return out;
    };
    // The six values are in knob order. Rows 12 to 14 belong to no knob, so they show the held 0,
    // 1 and 0 whatever is passed.
    const auto comp = fullArray (kst::modComp(), { -18, 3, 10, 120, 0, 0 });
    EXPECT_EQ (comp[12], 0.0f);
    EXPECT_EQ (comp[13], 1.0f);
    EXPECT_EQ (comp[14], 0.0f);
    // The third value, 250, is the Age knob and must be written to two rows.
    const auto tape = fullArray (kst::modTape(), { 3, 50, 250, 0, 0 });
    EXPECT_EQ (tape[3], 250.0f);
    EXPECT_EQ (tape[4], 250.0f);
    // The fourth knob, the note choice, lands in row 17, between the held rows 15, 16 and 18; an
    // index off by one would show here.
    const auto afilter = fullArray (kst::modAfilter(), { 900, 35, 2, 6, 100, 0 });
    EXPECT_EQ (afilter[17], 6.0f);
    EXPECT_EQ (afilter[15], 1.0f);
    EXPECT_EQ (afilter[18], 1.0f);
    const auto denoise = fullArray (kst::modDenoise(), { 12, 4, 0 });
    // The knobs fill rows 0, 1 and 9, rows 7 and 8 are held at 1, and the 50, 120, 0, 100, 0 in
    // between are the untouched defaults of rows 2 to 6.
    EXPECT_EQ (denoise, (std::vector<float> { 12, 4, 50, 120, 0, 100, 0, 1, 1, 0 }));
    const auto delay = fullArray (kst::modDelay(), { 2, 42, 7000, 28, 0 });
    EXPECT_EQ (delay[12], 1.0f);
    EXPECT_EQ (delay[15], 1.0f);
}

TEST (Catalogue, TwoCallsGiveEqualTablesWithIndependentEngines)
{
    const auto a = kst::allModules();
    const auto b = kst::allModules();
    ASSERT_EQ (a.size(), b.size());
    for (size_t m = 0; m < a.size(); ++m)
    {
        ASSERT_EQ (a[m].params.size(), b[m].params.size());
        for (size_t k = 0; k < a[m].params.size(); ++k)
        {
            expectSameSpec (a[m].params[k], b[m].params[k], true, a[m].id);
            EXPECT_EQ (a[m].params[k].name, b[m].params[k].name);
        }
        // All three engines stay alive together, so different addresses prove different objects.
        // e1 and e3 come from the same entry, which shows that make builds a new engine each time.
        auto e1 = a[m].make();
        auto e2 = b[m].make();
        auto e3 = a[m].make();
        EXPECT_NE (e1.get(), e2.get());
        EXPECT_NE (e1.get(), e3.get());
    }
}

TEST (Catalogue, EveryFactoryEngineRunsABlockToFiniteOutput)
{
    for (const auto& m : kst::allModules())
    {
        SCOPED_TRACE (m.id);
        auto engine = m.make();
        engine->prepare (48000.0, 256, 2);
        std::vector<float> knobs;
        // process expects its values in the order of the entry's params, so the array is filled by
        // walking that same list.
        for (const auto& k : m.params)
            knobs.push_back (k.def);
        juce::AudioBuffer<float> buffer (2, 256);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 256; ++i)
                buffer.setSample (ch, i, 0.25f * std::sin (0.05f * (float) (i + 17 * ch)));
        engine->process (buffer, knobs.data(), {});
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 256; ++i)
                ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)));
        juce::DynamicObject report;
        // Only checks that reporting works after a processed block; the contents are not examined.
        engine->report (report);
    }
}

TEST (PickFunctions, CopyARowUnderANewLabel)
{
    const auto full = fxp_tape::list();
    const auto p = lite_tape::pick (full, 3, "Age");
    // The id is compared too, so pick changes nothing but the label.
    expectSameSpec (p, full[3], true, "tape pick");
    EXPECT_EQ (p.name, "Age");
    // A null label is accepted and gives an empty name, the same result as an empty string.
    EXPECT_EQ (lite_tape::pick (full, 2, nullptr).name, "");
    EXPECT_EQ (lite_tape::pick (full, 2, "").name, "");
    // Bytes above 127 are taken as one character each: the single byte E9 becomes the letter that
    // UTF-8 writes as C3 A9.
    EXPECT_EQ (lite_tape::pick (full, 0, "\xE9t\xE9").name, juce::String::fromUTF8 ("\xC3\xA9t\xC3\xA9"));
    // The tape list has 23 rows, so 23 is the first index past the end. It and -1 return a spec
    // with an empty id instead of reading outside the list.
    EXPECT_EQ (lite_tape::pick (full, 23, "X").id, "");
    EXPECT_EQ (lite_tape::pick (full, -1, "X").id, "");
    const auto d = fxp_deess::list();
    EXPECT_EQ (lite_deess::pick (d, 11, "Bypass").id, "bypass");
    const auto s = fxp_sat::list();
    // Row 5 is the row behind the saturator's Mix knob, and its default of 100 comes across with
    // the copy.
    EXPECT_EQ (lite_sat::pick (s, 5, "Mix").def, 100.0f);
}

TEST (FullLists, LabelsOutsideAsciiSurviveIntact)
{
    const auto fx = fxp_fxboard::list();
    // The sign is U+2212, encoded as E2 88 92, not the ASCII hyphen. The literal is split before
    // the digit because a hex escape takes in every hex digit that follows, so the 1 would
    // otherwise become part of it.
    EXPECT_EQ (fx[0].name, juce::String (juce::CharPointer_UTF8 ("OCT \xE2\x88\x92" "1")));
    EXPECT_EQ (fx[1].name, juce::String (juce::CharPointer_UTF8 ("OCT \xE2\x88\x92" "2")));
    EXPECT_EQ (fx[2].name, "OCT +1");
}
