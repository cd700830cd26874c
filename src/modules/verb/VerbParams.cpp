/*
 * Lists the reverb's parameters and builds the engine behind a reduced set of controls. The rows'
 * order is the index under which the engine reads each value and under which the factory below
 * addresses it, so a row can't be moved or inserted without changing both.
 */
#include "VerbParams.h"

#include "dsp/VerbEngine.h"
#include "KstSpecRows.h"

namespace fxp_verb
{

std::vector<zv::ParamSpec> list()
{
    using namespace kst::rows;
    return {
        number ("predelay", "PRE-DELAY", 0.0f, 250.0f, 20.0f, "ms", 3),
        number ("size", "SIZE", 0.0f, 100.0f, 55.0f, "%", 1),
        number ("decay", "DECAY", 0.2f, 20.0f, 2.2f, "s", 3),
        number ("damping", "DAMPING", 0.0f, 100.0f, 40.0f, "%", 1),
        number ("diffusion", "DIFFUSION", 0.0f, 100.0f, 80.0f, "%", 1),
        number ("width", "WIDTH", 0.0f, 100.0f, 100.0f, "%", 1),
        number ("mix", "MIX", 0.0f, 100.0f, 30.0f, "%", 1),
        number ("out", "OUTPUT", -24.0f, 24.0f, 0.0f, "dB", 4),
        number ("bass", "BASS", 0.25f, 2.5f, 1.2f, "", 2),
        number ("mod", "MODULATION", 0.0f, 100.0f, 30.0f, "%", 1),
        number ("lowcut", "LOW CUT", 20.0f, 1000.0f, 80.0f, "Hz", 2),
        number ("highcut", "HIGH CUT", 1000.0f, 20000.0f, 12000.0f, "Hz", 2),
        choice ("flavour", "Flavour", 1.0f, { "Room", "Hall", "Chamber", "Ambience", "Plate" }),
        toggle ("hold", "Hold tail", 0.0f),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace fxp_verb

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modVerb()
{
    return []() -> std::unique_ptr<zv::Engine>
    {
        zv::Lite lite (fxp_verb::list());
        // Index 12 is the flavour row, pinned to 1, the list's "Hall"; none of the links below
        // reaches it.
        lite.hold (12, 1.0f);
        // The second number is a row of the list: decay 2, size 1, damping 3, mix 6, bypass 14.
        lite.link (0, 2);
        lite.link (1, 1);
        lite.link (2, 3);
        lite.link (3, 6);
        lite.link (4, 14);
        std::unique_ptr<zv::Engine> engine = std::make_unique<verb::Engine>();
        return std::make_unique<zv::LiteEngine> (lite, std::move (engine));
    };
}

} // namespace kst
