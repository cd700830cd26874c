#pragma once

// Stand-in modules for the rack tests: small engines whose behaviour, latency and call counts the test
// controls, a catalogue builder over them, and a rack that exposes its internals to the tests.

#include "KstEngine.h"

#include <atomic>
#include <memory>
#include <vector>

namespace kst::test
{

/** A module engine that scales its input (or writes a fixed value) and counts its calls. */
struct FakeEngine : zv::Engine
{
    // Settings the test changes while no audio runs.
    float scale = 0.5f;                 // output = scale * input (+ square term when curved)
    bool curved = false;                // add 0.25 * x^2: a non-linear chain for exactness tests
    bool constant = false;              // output = `value` for every sample
    float value = 0.0f;                 // the constant output
    std::atomic<int> latency { 0 };     // reported delay, samples (the sound is not delayed)
    juce::String state;                 // text returned by saveState

    // What happened.
    std::atomic<int> prepares { 0 };    // prepare calls
    std::atomic<int> processes { 0 };   // process calls
    std::atomic<int> idles { 0 };       // idle calls
    std::vector<bool> faces;            // every setFaceShown value, in order
    int lastChannels = 0;               // channel count of the last processed buffer
    double lastRate = 0.0;              // rate of the last prepare
    int lastBlock = 0;                  // block size of the last prepare
    int lastPrepareChannels = 0;        // channel count of the last prepare
    float lastKnob0 = 0.0f;             // first knob value seen by process
    juce::StringArray restored;         // texts handed to restoreState
    juce::Array<juce::var> messages;    // values handed to message

    void prepare (double rate, int block, int ch) override
    {
        ++prepares;
        lastRate = rate;
        lastBlock = block;
        lastPrepareChannels = ch;
    }

    void process (juce::AudioBuffer<float>& buffer, const float* params, const zv::HostInfo&) override
    {
        ++processes;
        lastChannels = buffer.getNumChannels();
        lastKnob0 = params[0];
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            float* x = buffer.getWritePointer (c);
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                x[i] = constant ? value : scale * x[i] + (curved ? 0.25f * x[i] * x[i] : 0.0f);
        }
    }

    double tailSeconds (const float*) const override { return 0.5; }
    int latencySamples() const override { return latency.load(); }
    void idle (const float*) override { ++idles; }
    void setFaceShown (bool shown) override { faces.push_back (shown); }
    void report (juce::DynamicObject& out) override { out.setProperty ("n", processes.load()); }
    void message (const juce::var& msg) override { messages.add (msg); }
    juce::String saveState() override { return state; }
    void restoreState (const juce::String& text) override { restored.add (text); }
};

/** A catalogue of stand-in modules; `engines[i]` is the engine the rack built for module i. */
struct FakeCatalogue
{
    std::vector<Module> modules;
    std::shared_ptr<std::vector<FakeEngine*>> engines = std::make_shared<std::vector<FakeEngine*>>();

    /** Adds a module with `knobs` number knobs and a final "bypass" toggle. */
    void add (const char* id, int knobs, bool ownBypass = true)
    {
        Module m;
        m.id = id;
        m.name = id;
        m.world = id;
        for (int k = 0; k < knobs; ++k)
        {
            zv::ParamSpec s;
            s.id = "k" + juce::String (k);
            s.name = s.id;
            m.params.push_back (s);
        }
        zv::ParamSpec bypass;
        bypass.id = "bypass";
        bypass.name = "Bypass";
        bypass.kind = 2;
        m.params.push_back (bypass);
        m.ownBypass = ownBypass;
        const auto list = engines;
        const size_t index = modules.size();
        m.make = [list, index]
        {
            auto e = std::make_unique<FakeEngine>();
            if (list->size() <= index)
                list->resize (index + 1, nullptr);
            (*list)[index] = e.get();
            return std::unique_ptr<zv::Engine> (std::move (e));
        };
        modules.push_back (std::move (m));
    }

    /** The product's twelve ids (one knob each plus bypass; the EQ without its own bypass). */
    static FakeCatalogue product()
    {
        FakeCatalogue c;
        for (const char* id : { "gate", "denoise", "eq", "comp", "deess", "sat", "tape", "afilter", "fxboard",
                                "delay", "verb", "limit" })
            c.add (id, 1, juce::String (id) != "eq");
        return c;
    }
};

/** The rack with its chain hand-over visible to the tests. */
struct Rack : kst::Engine
{
    using kst::Engine::Engine;
    using kst::Engine::activeCount;
    using kst::Engine::activeMask;
    using kst::Engine::activeOrder;
    using kst::Engine::blend;
    using kst::Engine::channels;
    using kst::Engine::delayBuffer;
    using kst::Engine::lock;
    using kst::Engine::pendingFlag;
    using kst::Engine::sampleRate;
    using kst::Engine::blockSize;
    using kst::Engine::slots;

    /** Ids of the chain the audio thread runs. */
    juce::StringArray activeIds() const
    {
        juce::StringArray ids;
        for (int i = 0; i < activeCount; ++i)
            ids.add (modules[(size_t) activeOrder[(size_t) i]].id);
        return ids;
    }

    /** Index of a module by id, -1 when absent. */
    int indexOf (const char* id) const
    {
        for (size_t m = 0; m < modules.size(); ++m)
            if (juce::String (modules[m].id) == id)
                return (int) m;
        return -1;
    }
};

} // namespace kst::test
