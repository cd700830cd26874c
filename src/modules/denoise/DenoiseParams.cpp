/*
 * Defines the denoiser's full parameter table and a factory that puts the engine behind a few
 * linked controls. The numbers given to hold and link are row positions in that table, so moving a
 * row changes what they reach.
 */
#include "DenoiseParams.h"

#include "dsp/DenoiseEngine.h"
#include "KstSpecRows.h"

namespace fxp_denoise
{

std::vector<zv::ParamSpec> list()
{
    using namespace kst::rows;
    return {
        number ("reduction", "REDUCTION", 0.0f, 40.0f, 12.0f, "dB", 4),
        number ("threshold", "THRESHOLD", -12.0f, 18.0f, 4.0f, "dB", 4),
        number ("smoothing", "SMOOTHING", 0.0f, 100.0f, 50.0f, "%", 1),
        number ("release", "RELEASE", 0.0f, 500.0f, 120.0f, "ms", 3),
        number ("tilt", "TILT", -100.0f, 100.0f, 0.0f, "%", 1),
        number ("mix", "MIX", 0.0f, 100.0f, 100.0f, "%", 1),
        number ("out", "OUTPUT", -24.0f, 24.0f, 0.0f, "dB", 4),
        choice ("mode", "Noise", 0.0f, { "Learned", "Adaptive" }),
        choice ("quality", "Quality", 1.0f, { "Fast", "Balanced", "Fine" }),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace fxp_denoise

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modDenoise()
{
    return []() -> std::unique_ptr<zv::Engine>
    {
        zv::Lite lite (fxp_denoise::list());
        // Position 7 is mode, held at Adaptive, so the floor is tracked without a learned profile;
        // position 8 is quality, held at Balanced.
        lite.hold (7, 1.0f);
        lite.hold (8, 1.0f);
        lite.link (0, 0);
        lite.link (1, 1);
        // Position 9 is the bypass toggle.
        lite.link (2, 9);
        std::unique_ptr<zv::Engine> engine = std::make_unique<denoise::Engine>();
        return std::make_unique<zv::LiteEngine> (lite, std::move (engine));
    };
}

} // namespace kst
