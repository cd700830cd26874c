#pragma once

// A small product for editor tests: four rack-like parameters plus a choice, the fixture page as its
// resources, and an engine that records messages and writes a fixed report.

#include "ZvShellEditor.h"
#include "ZvWebFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kst::test
{

struct RecordingEngine : zv::Engine
{
    void prepare (double, int, int) override {}
    void process (juce::AudioBuffer<float>&, const float*, const zv::HostInfo&) override {}
    void report (juce::DynamicObject& out) override
    {
        ++reports;
        out.setProperty ("order", juce::Array<juce::var> { "eq", "comp" });
        out.setProperty ("lat", 12);
    }
    void message (const juce::var& m) override { messages.add (m); }

    static inline int reports = 0;                // report calls, all engines
    static inline juce::Array<juce::var> messages; // messages received, all engines
};

inline zv::ParamSpec spec (const char* id, int kind, float min, float max, float def, juce::StringArray choices = {})
{
    zv::ParamSpec s;
    s.id = id;
    s.name = id;
    s.kind = kind;
    s.min = min;
    s.max = max;
    s.def = def;
    s.choices = choices;
    return s;
}

inline zv::Config testConfig()
{
    zv::Config c;
    c.editorWidth = 1240;
    c.editorHeight = 820;
    c.params = { spec ("in", 0, -24.0f, 24.0f, 0.0f), spec ("blend", 0, 0.0f, 100.0f, 100.0f),
                 spec ("out", 0, -24.0f, 24.0f, 0.0f), spec ("bypass", 2, 0.0f, 1.0f, 0.0f),
                 spec ("delay_div", 1, 0.0f, 5.0f, 2.0f, { "1/4", "1/8", "1/8.", "1/16", "1/4T", "1/8T" }) };
    c.resourceNames = ZvWebFixture::namedResourceList;
    c.resourceCount = ZvWebFixture::namedResourceListSize;
    c.getResource = ZvWebFixture::getNamedResource;
    c.getResourceFilename = ZvWebFixture::getNamedResourceOriginalFilename;
    c.makeEngine = [] { return std::make_unique<RecordingEngine>(); };
    return c;
}

/** The host parameter's value in its own units. */
inline float rawValue (zv::ShellProcessor& p, const char* id)
{
    return p.apvts.getRawParameterValue (id)->load();
}

} // namespace kst::test
