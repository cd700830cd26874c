// This product's description: the editor size, the host parameters and the rack as the engine.
#include "KstEngine.h"
#include "ZvConfig.h"

#include "BinaryData.h" // the embedded page (namespace ZvWeb)

namespace zv
{
namespace
{
ParamSpec rackSpec (const char* id, const char* name, int kind, float min, float max, float def,
                    const char* unit, int scale)
{
    ParamSpec s;
    s.id = id;
    s.name = name;
    s.kind = kind;
    s.min = min;
    s.max = max;
    s.def = def;
    s.unit = unit;
    s.scale = scale;
    return s;
}
} // namespace

Config describePlugin()
{
    Config config;
    config.editorWidth = 1240;
    config.editorHeight = 820;

    // The rack's own four, then every module's knobs as "<module>_<knob>", named "<Module> <label>".
    config.params.push_back (rackSpec ("in", "Input", 0, -24.0f, 24.0f, 0.0f, "dB", 0));
    config.params.push_back (rackSpec ("blend", "Blend", 0, 0.0f, 100.0f, 100.0f, "%", 1));
    config.params.push_back (rackSpec ("out", "Output", 0, -24.0f, 24.0f, 0.0f, "dB", 0));
    config.params.push_back (rackSpec ("bypass", "Bypass", 2, 0.0f, 1.0f, 0.0f, "", 0));

    for (const auto& module : kst::allModules())
        for (const auto& knob : module.params)
        {
            auto spec = knob;
            spec.id = juce::String (module.id) + "_" + knob.id;
            spec.name = juce::String (module.name) + " " + knob.name;
            config.params.push_back (std::move (spec));
        }

    config.resourceNames = ZvWeb::namedResourceList;
    config.resourceCount = ZvWeb::namedResourceListSize;
    config.getResource = ZvWeb::getNamedResource;
    config.getResourceFilename = ZvWeb::getNamedResourceOriginalFilename;

    config.makeEngine = [] { return std::unique_ptr<Engine> (std::make_unique<kst::Engine>()); };
    return config;
}

} // namespace zv
