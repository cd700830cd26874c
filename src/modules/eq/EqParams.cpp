/*
 * Declares the EQ's controls with their ranges and defaults, and supplies the factory for its
 * engine. The two meet by position alone: the engine reads row 15 as output gain whatever its id,
 * so a moved row changes what a control does.
 */
#include "EqParams.h"

#include "dsp/EqEngine.h"
#include "KstSpecRows.h"

namespace varnel
{

std::vector<zv::ParamSpec> params()
{
    using namespace kst::rows;
    // Ranges and defaults also stand in the settings table of EqEngine.cpp, which clamps again;
    // change both together. That table ends at output (15), so subBlock doesn't read bypass (16).
    return {
        toggle ("lcon", "Low cut on", 0.0f),
        number ("lcfreq", "Low cut", 20.0f, 1000.0f, 40.0f, "Hz", 0),
        choice ("lcslope", "Low cut slope", 0.0f, { "12 dB/oct", "24 dB/oct" }),
        number ("lsgain", "Low shelf gain", -15.0f, 15.0f, 0.0f, "dB", 0),
        number ("lsfreq", "Low shelf", 30.0f, 600.0f, 100.0f, "Hz", 0),
        number ("lmgain", "Low mid gain", -15.0f, 15.0f, 0.0f, "dB", 0),
        number ("lmfreq", "Low mid", 80.0f, 2500.0f, 350.0f, "Hz", 0),
        number ("lmq", "Low mid Q", 0.3f, 8.0f, 1.0f, "", 2),
        number ("hmgain", "High mid gain", -15.0f, 15.0f, 0.0f, "dB", 0),
        number ("hmfreq", "High mid", 600.0f, 12000.0f, 2800.0f, "Hz", 0),
        number ("hmq", "High mid Q", 0.3f, 8.0f, 1.0f, "", 2),
        number ("hsgain", "High shelf gain", -15.0f, 15.0f, 0.0f, "dB", 0),
        number ("hsfreq", "High shelf", 1500.0f, 18000.0f, 9000.0f, "Hz", 0),
        toggle ("hcon", "High cut on", 0.0f),
        number ("hcfreq", "High cut", 1500.0f, 22000.0f, 18000.0f, "Hz", 0),
        number ("output", "Output", -18.0f, 18.0f, 0.0f, "dB", 0),
        toggle ("bypass", "Bypass", 0.0f),
    };
}

} // namespace varnel

namespace kst
{

std::function<std::unique_ptr<zv::Engine>()> modEq()
{
    // Captures nothing, so the function may be copied and kept; each call builds a separate engine
    // owned by the caller.
    return []() -> std::unique_ptr<zv::Engine>
    {
        return std::make_unique<varnel::Engine>();
    };
}

} // namespace kst
