/*
 * Describes the de-esser's settings as numbered rows, cuts four of them out as knobs, and builds
 * engines whose knobs are wired back to those same row numbers.
 */
#include "DeessParams.h"

#include "DeessEngine.h"
#include "KstSpecRows.h"

namespace fxp_deess
{

std::vector<zv::ParamSpec> list()
{
    using namespace kst::rows;
    // Row position is the key: the picks, holds and links below address rows by number, so
    // inserting or moving a row means renumbering them all.
    return {
        number ("freq", "FREQUENCY", 2000.0f, 12000.0f, 6500.0f, "Hz", 2),
        number ("width", "WIDTH", 0.3f, 3.0f, 1.2f, "oct", 2),
        number ("thr", "THRESHOLD", -60.0f, 0.0f, -14.0f, "dB", 4),
        number ("range", "RANGE", 0.0f, 24.0f, 8.0f, "dB", 4),
        number ("rel", "RELEASE", 10.0f, 500.0f, 60.0f, "ms", 3),
        number ("mix", "MIX", 0.0f, 100.0f, 100.0f, "%", 1),
        number ("out", "OUTPUT", -24.0f, 24.0f, 0.0f, "dB", 4),
        number ("look", "LOOKAHEAD", 0.0f, 10.0f, 2.0f, "ms", 3),
        number ("link", "STEREO LINK", 0.0f, 100.0f, 100.0f, "%", 1),
        choice ("mode", "Reduce", 1.0f, { "Wideband", "Split band", "Dynamic bell" }),
        choice ("detect", "Detect", 0.0f, { "Relative", "Absolute" }),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace fxp_deess

namespace lite_deess
{

zv::ParamSpec pick (const std::vector<zv::ParamSpec>& full, int index, const char* label)
{
    return kst::rows::pick (full, index, label);
}

std::vector<zv::ParamSpec> params()
{
    const auto full = fxp_deess::list();
    // Knob order must match the link calls in modDeess: knob 1 shows row 2 here and is linked to
    // row 2 there.
    return { pick (full, 0, "Frequency"), pick (full, 2, "Threshold"), pick (full, 3, "Range"),
             pick (full, 11, "Bypass") };
}

} // namespace lite_deess

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modDeess()
{
    // Captures nothing, so each call builds its own list and engine.
    return []() -> std::unique_ptr<zv::Engine>
    {
        zv::Lite lite (fxp_deess::list());
        // Counting choices from 0, row 9 is held at Split band and row 10 at Relative.
        lite.hold (9, 1.0f);
        lite.hold (10, 0.0f);
        lite.link (0, 0);
        lite.link (1, 2);
        lite.link (2, 3);
        lite.link (3, 11);
        std::unique_ptr<zv::Engine> engine = std::make_unique<deess::Engine>();
        return std::make_unique<zv::LiteEngine> (lite, std::move (engine));
    };
}

} // namespace kst
