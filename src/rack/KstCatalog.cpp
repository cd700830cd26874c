/*
 * Builds the rack's module list, from which both the rack engine and the host parameter list are
 * derived. An entry pairs an ordered set of knob rows with a factory for the module's engine. The
 * rows are picked out of a module's full list, taken whole from its params() function, or written
 * out here. The rack engine finds a knob's value by its position, so a change in the order or
 * number of rows here moves the parameters of every later module.
 */
#include "KstCatalog.h"

#include "AfilterParams.h"
#include "CompParams.h"
#include "DeessParams.h"
#include "DelayParams.h"
#include "DenoiseParams.h"
#include "EqParams.h"
#include "FxboardParams.h"
#include "GateParams.h"
#include "KstSpecRows.h"
#include "LimitParams.h"
#include "SatParams.h"
#include "TapeParams.h"
#include "VerbParams.h"

namespace kst
{

namespace
{

/** Copies of the rows `picks` of `full`, unchanged. */
std::vector<zv::ParamSpec> copyRows (const std::vector<zv::ParamSpec>& full, std::initializer_list<int> picks)
{
    std::vector<zv::ParamSpec> out;
    // A pick outside the list is skipped without notice, so the result can be shorter than
    // `picks`, with the later rows one position earlier.
    for (int row : picks)
        if (row >= 0 && (size_t) row < full.size())
            out.push_back (full[(size_t) row]);
    return out;
}

/** The specs with their labels replaced, in order. */
std::vector<zv::ParamSpec> relabel (std::vector<zv::ParamSpec> specs, std::initializer_list<const char*> labels)
{
    size_t i = 0;
    // Only the name changes; id, range and default stay. Labels beyond the last spec are ignored,
    // and specs beyond the last label keep their own name.
    for (const char* label : labels)
        if (i < specs.size())
            specs[i++].name = juce::String::fromUTF8 (label);
    return specs;
}

// The three texts are kept as bare pointers, so they must outlive the entry; the calls below pass
// string literals.
Module entry (const char* id, const char* name, const char* world, std::vector<zv::ParamSpec> knobs,
              std::function<std::unique_ptr<zv::Engine>()> make, bool ownBypass = true)
{
    Module m;
    m.id = id;
    m.name = name;
    m.world = world;
    m.params = std::move (knobs);
    m.make = std::move (make);
    m.ownBypass = ownBypass;
    return m;
}

std::vector<zv::ParamSpec> afilterKnobs()
{
    using namespace rows;
    // The default of a choice row is an index into its labels, counted from 0: 4 selects "1/4"
    // here.
    return {
        number ("freq", "Frequency", 20.0f, 20000.0f, 900.0f, "Hz", 2),
        number ("res", "Resonance", 0.0f, 100.0f, 35.0f, "%", 1),
        number ("depth", "Depth", 0.0f, 5.0f, 2.0f, "oct", 1),
        choice ("div", "Note", 4.0f, { "4 bars", "2 bars", "1 bar", "1/2", "1/4", "1/8", "1/8 T", "1/16" }),
        number ("mix", "Mix", 0.0f, 100.0f, 100.0f, "%", 1),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

std::vector<zv::ParamSpec> delayKnobs()
{
    using namespace rows;
    return {
        choice ("div", "Note", 2.0f, { "1/2", "1/4", "1/8", "1/8 D", "1/8 T", "1/16" }),
        number ("feedback", "Feedback", 0.0f, 110.0f, 42.0f, "%", 1),
        number ("highcut", "Tone", 500.0f, 20000.0f, 7000.0f, "Hz", 2),
        number ("mix", "Mix", 0.0f, 100.0f, 28.0f, "%", 1),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

std::vector<zv::ParamSpec> verbKnobs()
{
    using namespace rows;
    return {
        number ("decay", "Decay", 0.2f, 20.0f, 2.2f, "s", 3),
        number ("size", "Size", 0.0f, 100.0f, 55.0f, "%", 1),
        number ("damping", "Tone", 0.0f, 100.0f, 40.0f, "%", 1),
        number ("mix", "Mix", 0.0f, 100.0f, 30.0f, "%", 1),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace

std::vector<Module> allModules()
{
    std::vector<Module> all;
    all.reserve (12);
    // With all four picks present, gate takes positions 4 to 7, after the rack's own 0 to 3, and
    // denoise starts at 8.
    all.push_back (entry ("gate", "Gate", "Brumaline",
                          copyRows (fxp_gate::list(), { 0, 1, 4, 17 }),
                          modGate()));
    all.push_back (entry ("denoise", "Denoise", "Quelmoor",
                          relabel (copyRows (fxp_denoise::list(), { 0, 1, 9 }), { "Reduction", "Sensitivity", "Bypass" }),
                          modDenoise()));
    // The one entry with ownBypass false: the rack crossfades this module itself, steered by the
    // row whose id is "bypass". Without such a row the module would stay on.
    all.push_back (entry ("eq", "EQ", "Varnel", varnel::params(), modEq(), false));
    all.push_back (entry ("comp", "Comp", "Cryvane",
                          copyRows (complite::full(), { 0, 1, 2, 3, 11, 15 }),
                          modComp()));
    all.push_back (entry ("deess", "Deess", "Susurrine", lite_deess::params(), modDeess()));
    all.push_back (entry ("sat", "Saturator", "Emberlith", lite_sat::params(), modSat()));
    all.push_back (entry ("tape", "Tape", "Lumeris", lite_tape::params(), modTape()));
    all.push_back (entry ("afilter", "Auto Filter", "Marevel", afilterKnobs(), modAfilter()));
    all.push_back (entry ("fxboard", "FX Board", "Petalune", lite_fxboard::params(), modFxboard()));
    all.push_back (entry ("delay", "Delay", "Corbelin", delayKnobs(), modDelay()));
    all.push_back (entry ("verb", "Verb", "Cavernel", verbKnobs(), modVerb()));
    all.push_back (entry ("limit", "Limit", "Tonnaric",
                          copyRows (fxp_limit::list(), { 0, 1, 10 }),
                          modLimit()));
    return all;
}

} // namespace kst
