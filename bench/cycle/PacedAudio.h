#pragma once

// The host's audio: blocks of noise through the plug-in, at the pace of sound on a thread of the host's.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <thread>

namespace kst::cycle
{

/** Fills every channel of `buffer` with quiet noise (peaks of -26 dB). */
void fillNoise (juce::AudioBuffer<float>& buffer, juce::Random& r);

/** An audio thread of the host's: blocks of noise through the plug-in at the pace of sound (512 frames at
    48 kHz), from construction until destruction. */
class PacedAudio
{
public:
    explicit PacedAudio (juce::AudioProcessor& p);
    ~PacedAudio();

private:
    void run();

    juce::AudioProcessor& plugin;
    std::atomic<bool> stop { false };
    std::thread thread; // last: starts once the rest is made

    JUCE_DECLARE_NON_COPYABLE (PacedAudio)
};

} // namespace kst::cycle
