/*
 * Lays out the limiter's settings as one table and builds engines that show three of them as
 * knobs, picking table rows by number.
 */
#include "LimitParams.h"

#include "dsp/LimitEngine.h"
#include "KstSpecRows.h"

namespace fxp_limit
{

std::vector<zv::ParamSpec> list()
{
    using namespace kst::rows;
    // The engine reads settings by position, so look-ahead must stay row 2 and true peak row 9. It
    // also clamps gain to its own 0 to 24 dB, so a wider range needs both places changed.
    return {
        number ("gain", "GAIN", 0.0f, 24.0f, 6.0f, "dB", 4),
        number ("ceiling", "CEILING", -12.0f, 0.0f, -1.0f, "dB", 4),
        number ("look", "LOOKAHEAD", 0.1f, 10.0f, 1.5f, "ms", 3),
        number ("attack", "ATTACK", 0.0f, 100.0f, 100.0f, "%", 1),
        number ("release", "RELEASE", 1.0f, 1000.0f, 150.0f, "ms", 3),
        number ("link", "STEREO LINK", 0.0f, 100.0f, 100.0f, "%", 1),
        number ("out", "OUTPUT", -24.0f, 0.0f, 0.0f, "dB", 4),
        choice ("style", "Style", 0.0f, { "Transparent", "Punch", "Loud", "Smooth", "Vintage" }),
        toggle ("auto", "Auto release", 1.0f),
        toggle ("tp", "True peak", 1.0f),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace fxp_limit

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modLimit()
{
    return []() -> std::unique_ptr<zv::Engine>
    {
        zv::Lite lite (fxp_limit::list());
        // Rows 7 to 9 are style, auto release and true peak, given their list() defaults.
        lite.hold (7, 0.0f);
        lite.hold (8, 1.0f);
        lite.hold (9, 1.0f);
        lite.link (0, 0);
        lite.link (1, 1);
        // Knob 2 drives row 10, bypass; a row inserted earlier in list() would shift this target.
        lite.link (2, 10);
        std::unique_ptr<zv::Engine> engine = std::make_unique<limit::Engine>();
        return std::make_unique<zv::LiteEngine> (lite, std::move (engine));
    };
}

} // namespace kst
