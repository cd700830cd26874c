/*
 * Lays out the FX board's parameter table and puts an eight-knob set in front of it. The table is
 * one ordered list, and the knob specs, held values and knob links refer to its rows by position
 * alone. The factory pairs a new engine with the rules that map knobs onto rows, so a change in
 * row order has to reach the picks, holds and links together.
 */
#include "FxboardParams.h"

#include "dsp/FxboardEngine.h"
#include "KstSpecRows.h"

namespace fxp_fxboard
{

// Rows count from 0: the numbers fill 0 to 29, the choices 30 to 33 and the toggles 34 to 42.
// Inserting a row shifts the later ones, and pick, hold and link would then address other settings
// without a compile error.
std::vector<zv::ParamSpec> list()
{
    using namespace kst::rows;
    // The first two labels are split before the digit because a hex escape takes in every hex
    // digit that follows it; joined up, the last byte and the digit would be read as one number.
    return {
        number ("ocSub1", "OCT \xE2\x88\x92" "1", 0.0f, 100.0f, 70.0f, "%", 1),
        number ("ocSub2", "OCT \xE2\x88\x92" "2", 0.0f, 100.0f, 0.0f, "%", 1),
        number ("ocUp", "OCT +1", 0.0f, 100.0f, 0.0f, "%", 1),
        number ("ocDry", "DRY", 0.0f, 100.0f, 100.0f, "%", 1),
        number ("phRate", "RATE", 0.02f, 10.0f, 0.5f, "Hz", 2),
        number ("phDepth", "DEPTH", 0.0f, 100.0f, 60.0f, "", 1),
        number ("phCentre", "CENTRE", 100.0f, 4000.0f, 700.0f, "Hz", 2),
        number ("phFeedback", "FEEDBACK", -95.0f, 95.0f, 30.0f, "%", 1),
        number ("phMix", "PHASE MIX", 0.0f, 100.0f, 50.0f, "%", 1),
        number ("flRate", "RATE", 0.02f, 10.0f, 0.25f, "Hz", 2),
        number ("flDepth", "DEPTH", 0.0f, 100.0f, 70.0f, "", 1),
        number ("flManual", "MANUAL", 0.2f, 10.0f, 2.0f, "ms", 3),
        number ("flFeedback", "FEEDBACK", -95.0f, 95.0f, 50.0f, "%", 1),
        number ("flMix", "FLANGE MIX", 0.0f, 100.0f, 50.0f, "%", 1),
        number ("chRate", "RATE", 0.05f, 10.0f, 0.5f, "Hz", 2),
        number ("chDepth", "DEPTH", 0.0f, 100.0f, 45.0f, "%", 1),
        number ("chTone", "TONE", 1000.0f, 16000.0f, 9000.0f, "Hz", 2),
        number ("chMix", "CHORUS MIX", 0.0f, 100.0f, 45.0f, "%", 1),
        number ("vbRate", "RATE", 0.5f, 12.0f, 5.5f, "Hz", 2),
        number ("vbDepth", "DEPTH", 0.0f, 100.0f, 30.0f, "", 1),
        number ("vbRise", "RISE", 0.0f, 2000.0f, 0.0f, "ms", 3),
        number ("trRate", "RATE", 0.1f, 20.0f, 5.0f, "Hz", 2),
        number ("trDepth", "DEPTH", 0.0f, 100.0f, 60.0f, "%", 1),
        number ("trShape", "SHAPE", 0.0f, 100.0f, 0.0f, "%", 1),
        number ("roDrive", "DRIVE", 0.0f, 100.0f, 20.0f, "%", 1),
        number ("roBalance", "BALANCE", -100.0f, 100.0f, 0.0f, "%", 1),
        number ("roDist", "MIC DISTANCE", 0.0f, 100.0f, 40.0f, "%", 1),
        number ("tempo", "TEMPO", 40.0f, 240.0f, 120.0f, "BPM", 1),
        number ("mix", "MIX", 0.0f, 100.0f, 100.0f, "%", 1),
        number ("out", "OUTPUT", -24.0f, 24.0f, 0.0f, "dB", 4),
        choice ("phStages", "Stages", 0.0f, { "4", "6", "8", "12" }),
        choice ("chMode", "Voices", 0.0f, { "Stereo", "Tri", "Dimension" }),
        choice ("trType", "Type", 0.0f, { "Amp", "Pan", "Harmonic" }),
        choice ("roSpeed", "Speed", 0.0f, { "Slow", "Fast", "Brake" }),
        toggle ("ocOn", "Off", 0.0f),
        toggle ("phOn", "Off", 0.0f),
        toggle ("flOn", "Off", 0.0f),
        toggle ("chOn", "Off", 1.0f),
        toggle ("vbOn", "Off", 0.0f),
        toggle ("trOn", "Off", 0.0f),
        toggle ("roOn", "Off", 0.0f),
        toggle ("sync", "Sync", 0.0f),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace fxp_fxboard

namespace lite_fxboard
{

std::vector<zv::ParamSpec> params()
{
    using kst::rows::pick;
    const auto full = fxp_fxboard::list();
    // The order here fixes the knob numbers used by the links in modFxboard: chMix is row 17 and
    // stands second, so it is knob 1.
    return { pick (full, 37, "Chorus"), pick (full, 17, "Chorus mix"), pick (full, 35, "Phaser"),
             pick (full, 8, "Phaser mix"), pick (full, 39, "Tremolo"), pick (full, 22, "Tremolo depth"),
             pick (full, 28, "Mix"), pick (full, 42, "Bypass") };
}

} // namespace lite_fxboard

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modFxboard()
{
    return []() -> std::unique_ptr<zv::Engine>
    {
        zv::Lite lite (fxp_fxboard::list());
        // Rows 34, 36, 38, 40 and 41 are ocOn, flOn, vbOn, roOn and sync. None of them has a knob,
        // so each is given its value, 0, here.
        lite.hold (34, 0.0f);
        lite.hold (36, 0.0f);
        lite.hold (38, 0.0f);
        lite.hold (40, 0.0f);
        lite.hold (41, 0.0f);
        // The first argument is a position in params(), the second a row of list(); both must
        // agree with the picks there, as with knob 5 and row 22, the tremolo depth.
        lite.link (0, 37);
        lite.link (1, 17);
        lite.link (2, 35);
        lite.link (3, 8);
        lite.link (4, 39);
        lite.link (5, 22);
        lite.link (6, 28);
        lite.link (7, 42);
        std::unique_ptr<zv::Engine> engine = std::make_unique<fxboard::Engine>();
        return std::make_unique<zv::LiteEngine> (lite, std::move (engine));
    };
}

} // namespace kst
