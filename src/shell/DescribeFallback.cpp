#include "ZvConfig.h"

namespace zv
{
namespace
{
// Passes audio through untouched.
class PassEngine : public Engine
{
public:
    void prepare (double, int, int) override {}
    void process (juce::AudioBuffer<float>&, const float*, const HostInfo&) override {}
    void report (juce::DynamicObject&) override {}
    void message (const juce::var&) override {}
};
} // namespace

// A plain description until the product's own is linked in.
Config describePlugin()
{
    Config c;
    c.editorWidth = 1240;
    c.editorHeight = 820;
    c.params.push_back ({ "in", "Input", 0, -24.0f, 24.0f, 0.0f, {}, "dB", 0 });
    c.params.push_back ({ "blend", "Blend", 0, 0.0f, 100.0f, 100.0f, {}, "%", 1 });
    c.params.push_back ({ "out", "Output", 0, -24.0f, 24.0f, 0.0f, {}, "dB", 0 });
    c.params.push_back ({ "bypass", "Bypass", 2, 0.0f, 1.0f, 0.0f, {}, {}, 0 });
    c.makeEngine = [] { return std::make_unique<PassEngine>(); };
    return c;
}

} // namespace zv
