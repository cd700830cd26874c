/*
 * Declares the delay's parameter rows and builds the rack version, which fixes some rows and
 * drives others from five knobs, all by row position.
 */
#include "DelayParams.h"

#include "DelayEngine.h"
#include "KstSpecRows.h"

namespace fxp_delay
{

// A row's position is its index in the engine's params array and in the hold and link calls below,
// so inserting or reordering rows means updating both.
std::vector<zv::ParamSpec> list()
{
    using namespace kst::rows;
    // Choice defaults are entry indices: 2 in "div" picks "1/8". The engine clamps that index to
    // 0..5, matching the six entries.
    return {
        number ("time", "TIME", 1.0f, 2000.0f, 380.0f, "ms", 3),
        number ("tempo", "TEMPO", 40.0f, 240.0f, 120.0f, "BPM", 1),
        number ("feedback", "FEEDBACK", 0.0f, 110.0f, 42.0f, "%", 1),
        number ("lowcut", "LOW CUT", 20.0f, 2000.0f, 120.0f, "Hz", 2),
        number ("highcut", "HIGH CUT", 500.0f, 20000.0f, 7000.0f, "Hz", 2),
        number ("duck", "DUCKING", 0.0f, 100.0f, 0.0f, "%", 1),
        number ("mix", "MIX", 0.0f, 100.0f, 28.0f, "%", 1),
        number ("out", "OUTPUT", -24.0f, 24.0f, 0.0f, "dB", 4),
        number ("spread", "SPREAD", -100.0f, 100.0f, 50.0f, "", 1),
        number ("moddepth", "MOD DEPTH", 0.0f, 100.0f, 0.0f, "%", 1),
        number ("modrate", "MOD RATE", 0.05f, 10.0f, 0.6f, "Hz", 2),
        number ("width", "WIDTH", 0.0f, 200.0f, 100.0f, "%", 1),
        choice ("flavour", "Flavour", 1.0f, { "Digital", "Tape", "Analog", "Diffuse" }),
        choice ("mode", "Mode", 0.0f, { "Stereo", "Ping-pong", "Dual" }),
        choice ("div", "Note", 2.0f, { "1/2", "1/4", "1/8", "1/8 D", "1/8 T", "1/16" }),
        toggle ("sync", "Sync", 0.0f),
        toggle ("hold", "Hold", 0.0f),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace fxp_delay

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modDelay()
{
    return []() -> std::unique_ptr<zv::Engine>
    {
        zv::Lite lite (fxp_delay::list());
        // Sync stays on, flavour at 1 ("Tape") and mode at 0 ("Stereo").
        lite.hold (15, 1.0f);
        lite.hold (12, 1.0f);
        lite.hold (13, 0.0f);
        // Knob number first, then list index: knob 2 drives row 4, "highcut".
        lite.link (0, 14);
        lite.link (1, 2);
        lite.link (2, 4);
        lite.link (3, 6);
        lite.link (4, 17);
        std::unique_ptr<zv::Engine> engine = std::make_unique<delay::Engine>();
        return std::make_unique<zv::LiteEngine> (lite, std::move (engine));
    };
}

} // namespace kst
