#pragma once

#include "ZvEngine.h"
#include "ZvParamSpec.h"

#include <functional>
#include <memory>
#include <vector>

namespace zv
{

/** A module's small knob set laid over its full engine: one held value per full parameter and the links
    that say which full parameters each knob writes. Built once by a module factory, then never changed. */
struct Lite
{
    /** One knob link: reads knob `liteIndex` and writes its value into the full parameter array. */
    struct Link
    {
        int liteIndex = 0;                          // knob whose value this link reads
        std::function<void (float, float*)> apply;  // writes the knob value into the full array
    };

    /** Holds every full parameter at its default, with no links. */
    explicit Lite (const std::vector<ParamSpec>& full);

    /** Holds full parameter `fullIndex` at `value`; an index outside the list changes nothing. */
    void hold (int fullIndex, float value);

    /** Links knob `liteIndex` to full parameter `fullIndex` as a plain copy. An index outside the full
        list (or a negative knob index) adds no link, so nothing is ever written outside the array. */
    void link (int liteIndex, int fullIndex);

    /** Links knob `liteIndex` through a function of the module's own (it must keep no state). */
    void link (int liteIndex, std::function<void (float, float*)> apply);

    /** Writes the full array into `target` (fixed.size() floats): the held values, then every link in
        order with its knob's value from `knobs`. */
    void build (const float* knobs, float* target) const;

    std::vector<float> fixed;  // held value of every full parameter, in full-list order
    std::vector<Link> links;   // knob links, in the order they were added
};

/** Engine wrapper that hands its full engine the full parameter array built from a Lite and the knob
    values before every call that takes parameters; every other call is forwarded unchanged. */
class LiteEngine : public Engine
{
public:
    LiteEngine (const Lite& lite, std::unique_ptr<Engine> engine);
    ~LiteEngine() override = default;

    void prepare (double sampleRate, int blockSize, int numChannels) override;
    void process (juce::AudioBuffer<float>& buffer, const float* params, const HostInfo& host) override;
    double tailSeconds (const float* params) const override;
    int latencySamples() const override;
    int latencyHint (const float* params) override;
    void idle (const float* params) override;
    void setFaceShown (bool shown) override;
    void report (juce::DynamicObject& out) override;
    void setSidechain (const float* left, const float* right) override;
    void message (const juce::var& msg) override;
    juce::String saveState() override;
    void restoreState (const juce::String& text) override;

    Lite lite;                       // the wrapper's own copy of the Lite
    std::unique_ptr<Engine> engine;  // the full engine, owned
    std::vector<float> work;         // full array for process (audio thread only)
    std::vector<float> idleWork;     // full array for idle (message thread only)
};

} // namespace zv
