#pragma once

#include "ZvConfig.h"
#include "ZvMessageThreadHold.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <vector>

namespace zv
{

/** The audio processor the host creates: buses, host parameters and one engine, all built from a
    product description, with a latency-aligned bypass crossfade, output meters and the saved state.

    Hosts call it on threads of their own beside the message thread, which runs its timers (the idle work
    below and the parameter tree's) and the editor. Whatever a host's thread does that those touch (preparing,
    saving and loading the state, and the destruction) is done with the message thread held still (the hold
    is the first base, so it lasts until every member and base has gone). */
class ShellProcessor : private MessageThreadHold, public juce::AudioProcessor, private juce::Timer
{
public:
    /** Builds everything from `describePlugin()`. */
    ShellProcessor();
    /** Builds everything from the given description. */
    explicit ShellProcessor (Config description);
    ~ShellProcessor() override;

    /** One host parameter per spec of `c.params`, in order. */
    static juce::AudioProcessorValueTreeState::ParameterLayout layout (const Config& c);

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorParameter* getBypassParameter() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** An editor's face came on the screen (true), or left it or went with its editor (false); each editor
        tells each change once. While any face is shown the idle work runs every faceTickMs and the engine
        does what only the face shows; while none is, the engine is told so and the idle work (latency for
        the host, the self test, results bound for the saved state) runs every restTickMs. Message thread,
        or a host's thread while the message thread is held. */
    void setFaceShown (bool shown);
    /** The present idle period, milliseconds. */
    int idleTickMs() const noexcept { return getTimerInterval(); }

    /** Idle period while a face is shown: the spectrum's analysis period, milliseconds. */
    static constexpr int faceTickMs = 50;
    /** Idle period while no face is shown, milliseconds: a latency change reaches the host within a quarter
        second (the dry path inside follows at once), and several changes in that time reach it as one. */
    static constexpr int restTickMs = 250;
    /** Longest view text kept, in characters. */
    static constexpr int maxUiChars = 8000;

    Config config;                                   // the product description
    juce::AudioProcessorValueTreeState apvts;        // host parameters and their value tree ("ZVPLUGIN")
    std::unique_ptr<Engine> engine;                  // the product's engine
    std::atomic<float> peak { 0.0f };                // largest |output| since the editor last took it
    std::atomic<float> rms { 0.0f };                 // RMS of the last block's output
    std::atomic<float> bpm { 120.0f };               // tempo of the last block, BPM
    std::atomic<bool> playing { false };             // transport running in the last block
    std::atomic<bool> hasPos { false };              // the last block had a song position
    std::atomic<double> ppq { 0.0 };                 // song position of the last block, quarter notes
    std::atomic<int> stateVersion { 0 };             // raised by every state load
    std::atomic<bool> audioRunning { false };        // prepared by a running device and not released since
    std::atomic<double> winScale { 0.0 };            // editor window scale; 0 = not set
    std::vector<std::atomic<float>*> paramValues;    // live value of each host parameter, own units
    std::vector<float> paramSnapshot;                // the values handed to the engine this block
    juce::AudioParameterBool* bypassParameter = nullptr; // the parameter the host sees as bypass
    int bypassIndex = -1;                            // index of the bypass spec; -1 = none
    juce::CriticalSection uiLock;                    // guards uiState
    juce::String uiState;                            // the page's view text, at most maxUiChars

private:
    static BusesProperties busesFor (const Config& c);
    void timerCallback() override;
    void refillSnapshot();
    HostInfo captureTransport();
    std::vector<float> liveValues() const;
    void prepareDryPath (int latency, int ceiling);
    void selfTestTick();

    juce::AudioBuffer<float> dryCopy;                // the block's cleaned input, before the engine
    juce::AudioBuffer<float> sideCopy;               // side-chain input of the block
    juce::AudioBuffer<float> dryDelay;               // circular history of the input, longest latency + 1 frames
    int dryDelayPos = 0;                             // where the next input sample goes in dryDelay
    float bypassMix = 0.0f;                          // 0 = engine output, 1 = delayed input
    float bypassStep = 0.001f;                       // change of bypassMix per sample
    float dryGain = 1.0f;                            // fade of the dry path while its delay changes, 0..1
    float dryFadeStep = 0.002f;                      // change of dryGain per sample (10 ms for a full fade)
    bool prepared = false;                           // prepared at least once
    int dryLatency = 0;                              // delay the dry path is read at, samples
    double preparedRate = 0.0;                       // sample rate of the last prepare, Hz
    std::atomic<juce::int64> samplesProcessed { 0 }; // samples through processBlock since construction
    double selfTestSeconds = 0.0;                    // KST_SELFTEST_SECONDS, 0 = off
    bool selfTestDone = false;                       // the self-test line was printed
    int facesShown = 0;                              // editors whose face is on the screen
    int tickSignalForTests = 0;                      // KST_TICK_SIGNAL_FOR_TESTS (SIGUSR1 or SIGUSR2): raised
                                                     // on the message thread as each idle tick begins, so that a
                                                     // test host's handler can hold the thread inside it; 0 = none

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShellProcessor)
};

} // namespace zv
