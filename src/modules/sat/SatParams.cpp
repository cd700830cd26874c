/*
 * Defines the saturator's ten parameters in one list, and takes both the five knob specs and the
 * engine's wiring from it by row number. The factory wraps a new engine in an adapter that ties
 * knob numbers to those rows.
 */
#include "SatParams.h"

#include "dsp/SatEngine.h"
#include "KstSpecRows.h"

namespace fxp_sat
{

std::vector<zv::ParamSpec> list()
{
    using namespace kst::rows;
    // A row's position is its index in the picks, holds and links below, so inserting or moving a
    // row means renumbering them all.
    return {
        number ("drive", "DRIVE", 0.0f, 36.0f, 10.0f, "dB", 4),
        number ("bias", "BIAS", -100.0f, 100.0f, 0.0f, "%", 1),
        number ("tone", "TONE", -100.0f, 100.0f, 0.0f, "%", 1),
        number ("lowcut", "LOW CUT", 20.0f, 500.0f, 20.0f, "Hz", 2),
        number ("highcut", "HIGH CUT", 2000.0f, 20000.0f, 20000.0f, "Hz", 2),
        number ("mix", "MIX", 0.0f, 100.0f, 100.0f, "%", 1),
        number ("out", "OUTPUT", -24.0f, 24.0f, 0.0f, "dB", 4),
        choice ("model", "Flavour", 0.0f, { "Tape", "Tube", "Iron", "Diode", "Fold" }),
        toggle ("auto", "Auto gain", 1.0f),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace fxp_sat

namespace lite_sat
{

zv::ParamSpec pick (const std::vector<zv::ParamSpec>& full, int index, const char* label)
{
    return kst::rows::pick (full, index, label);
}

std::vector<zv::ParamSpec> params()
{
    const auto full = fxp_sat::list();
    // Order sets the knob number used by the links in modSat(): Mix is third here and picks row 5,
    // hence link (2, 5).
    return { pick (full, 0, "Drive"), pick (full, 2, "Tone"), pick (full, 5, "Mix"), pick (full, 6, "Output"),
             pick (full, 9, "Bypass") };
}

} // namespace lite_sat

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modSat()
{
    return []() -> std::unique_ptr<zv::Engine>
    {
        zv::Lite lite (fxp_sat::list());
        // Model is held at choice 0, Tape, and auto gain at on, as neither has a knob.
        lite.hold (7, 0.0f);
        lite.hold (8, 1.0f);
        lite.link (0, 0);
        lite.link (1, 2);
        lite.link (2, 5);
        lite.link (3, 6);
        lite.link (4, 9);
        std::unique_ptr<zv::Engine> engine = std::make_unique<sat::Engine>();
        return std::make_unique<zv::LiteEngine> (lite, std::move (engine));
    };
}

} // namespace kst
