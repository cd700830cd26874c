/*
 * Lists the compressor's settings in order and supplies a factory that puts its engine behind six
 * knobs. Each call of the returned lambda makes a new table and a new engine, so instances built
 * from it share neither. Settings are picked by position, which ties the hold and link numbers to
 * the row order.
 */
#include "CompParams.h"

#include "KstSpecRows.h"
#include "dsp/CompEngine.h"

namespace complite
{

std::vector<zv::ParamSpec> full()
{
    using namespace kst::rows;
    // Rows count from 0, so thr is 0 and bypass is 15; a row added in the middle means renumbering
    // the calls in modComp().
    return {
        number ("thr", "Threshold", -60.0f, 0.0f, -18.0f, "dB", 0),
        number ("ratio", "Ratio", 1.0f, 20.0f, 3.0f, "", 0),
        number ("att", "Attack", 0.05f, 250.0f, 10.0f, "ms", 0),
        number ("rel", "Release", 10.0f, 2500.0f, 120.0f, "ms", 0),
        number ("knee", "Knee", 0.0f, 24.0f, 8.0f, "dB", 0),
        number ("makeup", "Make-up", -12.0f, 24.0f, 0.0f, "dB", 0),
        number ("range", "Range", 0.0f, 60.0f, 60.0f, "dB", 0),
        number ("look", "Lookahead", 0.0f, 20.0f, 0.0f, "ms", 0),
        number ("scf", "Side-chain low cut", 20.0f, 500.0f, 20.0f, "Hz", 0),
        number ("link", "Stereo link", 0.0f, 100.0f, 100.0f, "%", 0),
        number ("mix", "Mix", 0.0f, 100.0f, 100.0f, "%", 0),
        number ("out", "Output", -24.0f, 24.0f, 0.0f, "dB", 0),
        choice ("model", "Model", 0.0f, { "Clean", "VCA", "FET", "Opto", "Vari-Mu" }),
        toggle ("autoGain", "Auto gain", 1.0f),
        toggle ("autoRel", "Auto release", 0.0f),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace complite

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modComp()
{
    return []() -> std::unique_ptr<zv::Engine>
    {
        zv::Lite lite (complite::full());
        // Fixes the model to Clean, auto gain to on and auto release to off.
        lite.hold (12, 0.0f);
        lite.hold (13, 1.0f);
        lite.hold (14, 0.0f);
        lite.link (0, 0);
        lite.link (1, 1);
        lite.link (2, 2);
        lite.link (3, 3);
        // The fifth knob skips to out (11), not makeup (5).
        lite.link (4, 11);
        lite.link (5, 15);
        std::unique_ptr<zv::Engine> engine = std::make_unique<comp::Engine>();
        // A unique_ptr cannot be copied, so the move hands the engine over to the wrapper.
        return std::make_unique<zv::LiteEngine> (lite, std::move (engine));
    };
}

} // namespace kst
