/*
 * Declares the tape engine's full parameter table, cuts a five-knob set from it, and builds
 * engines driven by those knobs. All three are tied together by row number: params() picks rows of
 * list() by index, and modTape() links knob positions to the same indices, so a row moved or
 * inserted in one place must be followed in the others.
 */
#include "TapeParams.h"

#include "dsp/TapeEngine.h"
#include "KstSpecRows.h"

namespace fxp_tape
{

std::vector<zv::ParamSpec> list()
{
    using namespace kst::rows;
    // A row's position is the index the engine reads it by, such as p[16] for speed and p[22] for
    // bypass, so the order must not change.
    return {
        number ("input", "INPUT", -12.0f, 24.0f, 3.0f, "dB", 4),
        number ("bias", "BIAS", 0.0f, 200.0f, 100.0f, "%", 1),
        number ("sat", "SATURATION", 0.0f, 100.0f, 50.0f, "", 1),
        number ("wow", "WOW", 0.0f, 400.0f, 100.0f, "%", 1),
        number ("flutter", "FLUTTER", 0.0f, 400.0f, 100.0f, "%", 1),
        number ("hiss", "HISS", -40.0f, 30.0f, 0.0f, "dB", 4),
        number ("mix", "MIX", 0.0f, 100.0f, 100.0f, "%", 1),
        number ("out", "OUTPUT", -24.0f, 24.0f, 0.0f, "dB", 4),
        number ("bump", "HEAD BUMP", 0.0f, 200.0f, 100.0f, "%", 1),
        number ("high", "HF LOSS", 0.0f, 300.0f, 100.0f, "%", 1),
        number ("hum", "HUM", -100.0f, -40.0f, -100.0f, "dB", 4),
        number ("xtalk", "CROSSTALK", -70.0f, -20.0f, -50.0f, "dB", 4),
        number ("width", "WOBBLE WIDTH", 0.0f, 100.0f, 20.0f, "%", 1),
        number ("drop", "DROPOUTS", 0.0f, 100.0f, 0.0f, "%", 1),
        number ("print", "PRINT-THROUGH", -70.0f, -30.0f, -70.0f, "dB", 4),
        number ("stoptime", "STOP TIME", 0.1f, 2.0f, 0.8f, "s", 3),
        choice ("speed", "Speed", 1.0f, { "7.5 ips", "15 ips", "30 ips" }),
        choice ("machine", "Machine", 0.0f, { "Studio", "Master", "Tube", "Cassette" }),
        choice ("eq", "Standard", 0.0f, { "NAB", "IEC" }),
        toggle ("auto", "Auto gain", 1.0f),
        toggle ("noise", "Noise", 1.0f),
        toggle ("stop", "Tape stop", 0.0f),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace fxp_tape

namespace lite_tape
{

zv::ParamSpec pick (const std::vector<zv::ParamSpec>& full, int index, const char* label)
{
    return kst::rows::pick (full, index, label);
}

std::vector<zv::ParamSpec> params()
{
    const auto full = fxp_tape::list();
    // Age borrows the wow row's range, 0 to 400 with 100 as default.
    auto age = pick (full, 3, "Age");
    age.id = "age";
    return { pick (full, 0, "Input"), pick (full, 2, "Saturation"), age, pick (full, 7, "Output"),
             pick (full, 22, "Bypass") };
}

} // namespace lite_tape

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modTape()
{
    return []() -> std::unique_ptr<zv::Engine>
    {
        zv::Lite lite (fxp_tape::list());
        // Held rows have no knob: 15 ips, Studio, NAB and noise on.
        lite.hold (16, 1.0f);
        lite.hold (17, 0.0f);
        lite.hold (18, 0.0f);
        lite.hold (20, 1.0f);
        // The first number is the position in params(), the second the row in list().
        lite.link (0, 0);
        lite.link (1, 2);
        lite.link (3, 7);
        lite.link (4, 22);
        const bool reachesFlutter = lite.fixed.size() > 4;
        lite.link (2, [reachesFlutter] (float age, float* full)
        {
            // An age of 150 sets wow and flutter both to 150 %. The size check keeps the write to
            // full[4] within the table.
            if (reachesFlutter)
                full[3] = full[4] = age;
        });
        std::unique_ptr<zv::Engine> engine = std::make_unique<tape::Engine>();
        return std::make_unique<zv::LiteEngine> (lite, std::move (engine));
    };
}

} // namespace kst
