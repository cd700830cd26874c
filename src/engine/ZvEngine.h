#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

namespace zv
{

/** The host transport of one block. A default record reads 120 BPM in 4/4, stopped, no position. */
struct HostInfo
{
    double bpm = 120.0;          // tempo, beats per minute
    bool hasBpm = false;         // the host gave a usable tempo (otherwise bpm stays 120)
    bool playing = false;        // the host's transport is running
    bool hasPosition = false;    // ppq is valid
    double ppq = 0.0;            // song position of the block's first sample, quarter notes
    int timeSigNumerator = 4;    // beats per bar
    int timeSigDenominator = 4;  // note value of one beat (4 = quarter note)
};

/** The one interface between the shell and whatever does the audio work.

    `process`, `setSidechain` and `processMidi` run on the audio thread and never wait; everything else
    runs on the message thread (prepare and latencyHint while no audio call runs on this engine).
    `params` is the engine's own parameter array, valid for the duration of the call only. */
class Engine
{
public:
    virtual ~Engine() = default;

    virtual void prepare (double sampleRate, int blockSize, int numChannels) = 0;
    virtual void process (juce::AudioBuffer<float>& buffer, const float* params, const HostInfo& host) = 0;
    /** Seconds of output that can follow the end of the input with these settings. */
    virtual double tailSeconds (const float* params) const { return 0.0; }
    /** Present delay in samples; a plain read, safe from both threads. */
    virtual int latencySamples() const { return 0; }
    /** Largest delay `latencySamples` can reach while the engine stays prepared as it is, samples; a host
        sizes its latency-aligned dry path by it. Plain read, safe from both threads. */
    virtual int latencyCeiling() const { return latencySamples(); }
    /** The delay the engine will have with these settings. */
    virtual int latencyHint (const float* params) { return latencySamples(); }
    /** Message-thread housekeeping once prepared: every 50 ms while a face is shown, every quarter second
        while none is. */
    virtual void idle (const float* params) {}
    /** Whether a face shows what `report` gives. Work whose only use is the face (a spectrum analysis)
        runs only while one does; anything the host or the saved state needs goes on regardless. A new
        engine takes the face as shown until it is told otherwise. Message thread (or a host's thread
        while the message thread is held). */
    virtual void setFaceShown (bool shown) {}
    virtual void report (juce::DynamicObject& out) = 0;
    virtual void setSidechain (const float* left, const float* right) {}
    virtual void message (const juce::var& msg) = 0;
    virtual juce::String saveState() { return {}; }
    virtual void processMidi (juce::MidiBuffer& midi, int numSamples, const float* params, const HostInfo& host) {}
    virtual void restoreState (const juce::String& text) {}
};

} // namespace zv
