/*
 * Checks what an engine inherits from zv::Engine when it overrides little more than it must, and
 * what a default HostInfo holds. The stub engines do no work: one leaves the latency to the base
 * class, the other reports a number the test sets, which shows where latencyHint gets its answer.
 */
#include "ZvEngine.h"

#include <gtest/gtest.h>

namespace
{
// An engine that provides only what it must.
struct Bare : zv::Engine
{
    int lat = 0;
    void prepare (double, int, int) override {}
    void process (juce::AudioBuffer<float>&, const float*, const zv::HostInfo&) override {}
    int latencySamples() const override { return lat; }
    void report (juce::DynamicObject&) override {}
    void message (const juce::var&) override {}
};

// Leaves out latencySamples as well; that it can be instantiated shows that nothing else is pure
// virtual.
struct Minimal : zv::Engine
{
    void prepare (double, int, int) override {}
    void process (juce::AudioBuffer<float>&, const float*, const zv::HostInfo&) override {}
    void report (juce::DynamicObject&) override {}
    void message (const juce::var&) override {}
};
} // namespace

TEST (EngineContract, DefaultsOfOptionalOperations)
{
    Minimal e;
    const float params[1] = { 0.0f };
    EXPECT_EQ (e.tailSeconds (params), 0.0);
    EXPECT_EQ (e.latencySamples(), 0);
    EXPECT_EQ (e.latencyHint (params), 0);
    EXPECT_TRUE (e.saveState().isEmpty());
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
    // The default must leave the buffer alone: the one note is still there afterwards.
    e.processMidi (midi, 16, params, {});
    EXPECT_EQ (midi.getNumEvents(), 1);
    e.idle (params);
    e.setSidechain (nullptr, nullptr);
    e.restoreState ("anything");
}

TEST (EngineContract, LatencyHintFollowsLatencySamples)
{
    Bare e;
    const float params[1] = { 0.0f };
    e.lat = 37;
    EXPECT_EQ (e.latencyHint (params), 37);
    // Changed after a first call, so a hint remembered from then would fail.
    e.lat = 5;
    EXPECT_EQ (e.latencyHint (params), 5);
}

TEST (EngineContract, DefaultHostInfo)
{
    const zv::HostInfo h;
    EXPECT_EQ (h.bpm, 120.0);
    EXPECT_FALSE (h.hasBpm);
    EXPECT_FALSE (h.playing);
    EXPECT_FALSE (h.hasPosition);
    EXPECT_EQ (h.ppq, 0.0);
    EXPECT_EQ (h.timeSigNumerator, 4);
    EXPECT_EQ (h.timeSigDenominator, 4);
}
