#pragma once

// A scriptable engine and a description to build the shell on its own in tests.

#include "KstTestUtil.h"
#include "ZvShellProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

namespace zv::test
{

/** Keeps JUCE's message manager alive for the whole test program. */
class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { init = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { init.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
};

/** What the test engine saw and what it does. */
struct EngineProbe
{
    int latency = 0;                                   // reported latency, samples
    int ceiling = -1;                                  // largest latency it can reach; < 0 = latency
    double tail = 0.0;                                 // reported tail, seconds
    std::function<void (juce::AudioBuffer<float>&)> render; // replaces the block's content; null = pass
    int prepares = 0, processes = 0, idles = 0, midiCalls = 0;
    int preparedChannels = -1;
    HostInfo lastHost;
    std::vector<float> lastParams;
    std::vector<std::vector<float>> lastInput;         // channels the engine received, before render
    juce::StringArray restored;                        // every restoreState text
    std::vector<bool> faces;                           // every setFaceShown value, in order
    juce::String saved { "{\"eng\":1}" };              // what saveState returns
};

class TestEngine : public Engine
{
public:
    TestEngine (EngineProbe& p, size_t numParams) : probe (p), count (numParams) {}

    void prepare (double, int, int numChannels) override
    {
        ++probe.prepares;
        probe.preparedChannels = numChannels;
    }

    void process (juce::AudioBuffer<float>& buffer, const float* params, const HostInfo& host) override
    {
        ++probe.processes;
        probe.lastHost = host;
        probe.lastParams.assign (params, params + count);
        probe.lastInput.clear();
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            probe.lastInput.emplace_back (buffer.getReadPointer (c), buffer.getReadPointer (c) + buffer.getNumSamples());
        if (probe.render)
            probe.render (buffer);
    }

    double tailSeconds (const float*) const override { return probe.tail; }
    int latencySamples() const override { return probe.latency; }
    int latencyCeiling() const override { return probe.ceiling >= 0 ? probe.ceiling : probe.latency; }
    void idle (const float*) override { ++probe.idles; }
    void setFaceShown (bool shown) override { probe.faces.push_back (shown); }
    void report (juce::DynamicObject&) override {}
    void message (const juce::var&) override {}
    juce::String saveState() override { return probe.saved; }
    void restoreState (const juce::String& text) override { probe.restored.add (text); }
    void processMidi (juce::MidiBuffer&, int, const float*, const HostInfo&) override { ++probe.midiCalls; }

private:
    EngineProbe& probe;
    size_t count;
};

/** A small product: a few numbers of each curve, a choice, a toggle and the bypass. */
inline Config testConfig (EngineProbe& probe)
{
    Config c;
    c.params.push_back ({ "in", "Input", 0, -24.0f, 24.0f, 0.0f, {}, "dB", 0 });
    c.params.push_back ({ "blend", "Blend", 0, 0.0f, 100.0f, 100.0f, {}, "%", 1 });
    c.params.push_back ({ "bypass", "Bypass", 2, 0.0f, 1.0f, 0.0f, {}, {}, 0 });
    c.params.push_back ({ "rel", "Release", 0, 5.0f, 4000.0f, 180.0f, {}, "ms", 3 });
    c.params.push_back ({ "pre", "Predelay", 0, 0.0f, 10.0f, 2.0f, {}, "ms", 3 });
    c.params.push_back ({ "freq", "Freq", 0, 20.0f, 20000.0f, 1000.0f, {}, "Hz", 0 });
    c.params.push_back ({ "div", "Division", 1, 0.0f, 7.0f, 4.0f,
                          { "1/1", "1/2", "1/4", "1/8", "1/16", "1/32", "1/64", "1/128" }, {}, 0 });
    c.params.push_back ({ "on", "On", 2, 0.0f, 1.0f, 1.0f, {}, {}, 0 });
    c.params.push_back ({ "decay", "Decay", 0, 0.2f, 20.0f, 2.0f, {}, "s", 0 });
    const auto n = c.params.size();
    c.makeEngine = [&probe, n] { return std::make_unique<TestEngine> (probe, n); };
    return c;
}

/** Keeps the web view data folder of the editors a test makes inside a temporary folder (no helper starts
    here: none lies beside the test programs). */
struct ScratchDataHome
{
    ScratchDataHome() { ::setenv ("XDG_DATA_HOME", dir.dir.getFullPathName().toRawUTF8(), 1); }
    ~ScratchDataHome() { ::unsetenv ("XDG_DATA_HOME"); }
    kst::test::TempDir dir;
};

inline float nanf() { return std::numeric_limits<float>::quiet_NaN(); }

/** Sets a host parameter to a value in its own units, as the host would. */
inline void setParam (ShellProcessor& p, const juce::String& id, float value)
{
    auto* param = p.apvts.getParameter (id);
    ASSERT_NE (param, nullptr) << id;
    param->setValueNotifyingHost (param->convertTo0to1 (value));
}

inline float paramValue (ShellProcessor& p, const juce::String& id)
{
    return p.apvts.getRawParameterValue (id)->load();
}

} // namespace zv::test
