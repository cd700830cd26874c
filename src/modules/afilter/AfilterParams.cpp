/*
 * Describes the auto filter's settings as an ordered table and wraps its engine so that a rack
 * sees only six knobs. Each call of the factory's lambda builds a fresh table, fixes some entries,
 * ties others to knobs and passes table and engine to one wrapper. Entries are addressed by bare
 * position, so the table, the numbers below and the engine's Param enum must agree.
 */
#include "AfilterParams.h"

#include "AfilterEngine.h"
#include "KstSpecRows.h"

namespace fxp_afilter
{

std::vector<zv::ParamSpec> list()
{
    using namespace kst::rows;
    // Inserting or moving a row shifts every later index. The number ranges and defaults are
    // repeated in EngineT::run(), so change both together. A choice's default is a position in its
    // list: div 4 is "1/4", DIV_BEATS[4] = 1 beat, which gives 2 LFO cycles per second at 120 BPM.
    return {
        number ("freq", "FREQUENCY", 20.0f, 20000.0f, 900.0f, "Hz", 2),
        number ("res", "RESONANCE", 0.0f, 100.0f, 35.0f, "%", 1),
        number ("drive", "DRIVE", 0.0f, 100.0f, 0.0f, "%", 1),
        number ("depth", "LFO DEPTH", 0.0f, 5.0f, 2.0f, "oct", 1),
        number ("rate", "LFO RATE", 0.01f, 30.0f, 0.25f, "Hz", 2),
        number ("amount", "ENV AMOUNT", -6.0f, 6.0f, 0.0f, "oct", 1),
        number ("mix", "MIX", 0.0f, 100.0f, 100.0f, "%", 1),
        number ("out", "OUTPUT", -24.0f, 24.0f, -3.0f, "dB", 4),
        number ("tempo", "TEMPO", 40.0f, 240.0f, 120.0f, "BPM", 1),
        number ("phase", "LFO PHASE", 0.0f, 180.0f, 30.0f, "deg", 1),
        number ("sens", "ENV SENS", -24.0f, 24.0f, 0.0f, "dB", 4),
        number ("attack", "ENV ATTACK", 0.1f, 200.0f, 5.0f, "ms", 3),
        number ("release", "ENV RELEASE", 10.0f, 2000.0f, 150.0f, "ms", 3),
        choice ("circuit", "Circuit", 0.0f, { "Clean", "Ladder", "Bite" }),
        choice ("type", "Type", 0.0f, { "LP", "HP", "BP", "Notch", "Peak" }),
        choice ("slope", "Slope", 1.0f, { "12", "24" }),
        choice ("shape", "LFO", 0.0f, { "Sine", "Tri", "Saw up", "Saw dn", "Square", "S&H", "Drift" }),
        choice ("div", "Per", 4.0f, { "4 bars", "2 bars", "1 bar", "1/2", "1/4", "1/8", "1/8 T", "1/16" }),
        toggle ("sync", "Sync", 0.0f),
        toggle ("key", "Ext key", 0.0f),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace fxp_afilter

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modAfilter()
{
    return []() -> std::unique_ptr<zv::Engine>
    {
        zv::Lite lite (fxp_afilter::list());
        // The held values match what EngineT<false> computes: Clean, LP, "24", Sine, sync on, own
        // key. Index 17 (div) is left out because a knob drives it.
        lite.hold (13, 0.0f);
        lite.hold (14, 0.0f);
        lite.hold (15, 1.0f);
        lite.hold (16, 0.0f);
        lite.hold (18, 1.0f);
        lite.hold (19, 0.0f);
        lite.link (0, 0);
        lite.link (1, 1);
        lite.link (2, 3);
        // Knob number first, engine index second: the fourth knob picks the note length.
        lite.link (3, 17);
        lite.link (4, 6);
        lite.link (5, 20);
        std::unique_ptr<zv::Engine> engine = std::make_unique<afilter::EngineT<false>>();
        return std::make_unique<zv::LiteEngine> (lite, std::move (engine));
    };
}

} // namespace kst
