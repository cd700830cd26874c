/*
 * Feeds a processor blocks of quiet noise on its own thread, from construction until the
 * destructor sets the stop flag and joins, so the processor must outlive the object.
 */
#include "PacedAudio.h"

#include <chrono>

namespace kst::cycle
{

void fillNoise (juce::AudioBuffer<float>& buffer, juce::Random& r)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, 0.1f * (r.nextFloat() - 0.5f));
}

PacedAudio::PacedAudio (juce::AudioProcessor& p) : plugin (p), thread ([this] { run(); }) {}

PacedAudio::~PacedAudio()
{
    stop = true;
    thread.join();
}

void PacedAudio::run()
{
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    juce::Random r;
    while (! stop.load())
    {
        fillNoise (buffer, r);
        plugin.processBlock (buffer, midi);
        // 512 samples last about 10.667 ms at 48 kHz; processing time adds to this.
        std::this_thread::sleep_for (std::chrono::microseconds (10667));
    }
}

} // namespace kst::cycle
