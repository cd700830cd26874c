/*
 * Supplies the gate's parameter table and a factory that puts gate::Engine behind a
 * zv::LiteEngine. Row order matters: the engine reads values by index and the factory names rows
 * by number, so a row added or moved in the middle shifts both.
 */
#include "GateParams.h"

#include "dsp/GateEngine.h"
#include "KstSpecRows.h"

namespace fxp_gate
{

std::vector<zv::ParamSpec> list()
{
    using namespace kst::rows;
    return {
        number ("threshold", "THRESHOLD", -80.0f, 0.0f, -26.0f, "dB", 4),
        number ("range", "RANGE", 0.0f, 80.0f, 40.0f, "dB", 4),
        number ("attack", "ATTACK", 0.01f, 100.0f, 0.1f, "ms", 3),
        number ("hold", "HOLD", 1.0f, 2000.0f, 60.0f, "ms", 3),
        number ("release", "RELEASE", 5.0f, 4000.0f, 180.0f, "ms", 3),
        number ("hyst", "HYSTERESIS", 0.0f, 12.0f, 4.0f, "dB", 4),
        number ("mix", "MIX", 0.0f, 100.0f, 100.0f, "%", 1),
        number ("out", "OUTPUT", -24.0f, 24.0f, 0.0f, "dB", 4),
        number ("ratio", "RATIO", 1.1f, 10.0f, 2.0f, "", 2),
        number ("knee", "KNEE", 0.0f, 24.0f, 6.0f, "dB", 4),
        number ("look", "LOOKAHEAD", 0.0f, 10.0f, 2.0f, "ms", 3),
        number ("keyhp", "KEY HIGH-PASS", 20.0f, 8000.0f, 20.0f, "Hz", 2),
        number ("keylp", "KEY LOW-PASS", 200.0f, 20000.0f, 20000.0f, "Hz", 2),
        number ("link", "STEREO LINK", 0.0f, 100.0f, 100.0f, "%", 1),
        choice ("mode", "Mode", 0.0f, { "Gate", "Expander", "Duck" }),
        toggle ("ext", "Ext key", 0.0f),
        toggle ("listen", "Key listen", 0.0f),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace fxp_gate

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modGate()
{
    return []() -> std::unique_ptr<zv::Engine>
    {
        zv::Lite lite (fxp_gate::list());
        // Counting from 0 in list(), row 14 is mode and row 15 is ext, so the two zeros stand for
        // Gate and no external key.
        lite.hold (14, 0.0f);
        lite.hold (15, 0.0f);
        // The second number of each pair is a row of list(): 0 threshold, 1 range, 4 release, 17
        // bypass.
        lite.link (0, 0);
        lite.link (1, 1);
        lite.link (2, 4);
        lite.link (3, 17);
        std::unique_ptr<zv::Engine> engine = std::make_unique<gate::Engine>();
        return std::make_unique<zv::LiteEngine> (lite, std::move (engine));
    };
}

} // namespace kst
