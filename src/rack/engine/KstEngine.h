#pragma once

#include "KstCatalog.h"
#include "ZvEngine.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kst
{

/** The rack: one engine per catalogue module, the modules of the active chain run in the user's order
    between an input gain and a dry/wet blend against the input delayed by the chain's latency, then an
    output gain and two peak meters.

    Chain changes come from the message thread (`setOrderIds`, the "order" message, a restored state)
    under `lock`; the audio thread adopts a waiting chain at the start of a block when one try of the
    lock succeeds, and otherwise keeps playing the chain it has. */
class Engine : public zv::Engine
{
public:
    /** Longest chain the rack holds. */
    static constexpr int maxChain = 16;

    /** One catalogue module's engine and the rack's bookkeeping for it. */
    struct Slot
    {
        std::unique_ptr<zv::Engine> engine; // the module's engine, in the chain or not
        int paramBase = 0;                  // index of the module's first knob in the rack's parameter array
        int bypassIndex = -1;               // index among the module's knobs of its "bypass" knob, or -1
        float gain = 1.0f;                  // crossfade gain of a module without its own bypass: 1 output, 0 input
    };

    /** The product's rack over the whole catalogue, holding the default chain. */
    Engine();
    /** A rack over the given catalogue (the product passes `allModules()`), holding the default chain. */
    explicit Engine (std::vector<Module> catalogue);
    ~Engine() override;

    void prepare (double sampleRate, int blockSize, int numChannels) override;
    void process (juce::AudioBuffer<float>& buffer, const float* params, const zv::HostInfo& host) override;
    double tailSeconds (const float* params) const override;
    int latencySamples() const override;
    /** The longest delay the blend's dry line lines up (the line's length less one); 0 before prepare. */
    int latencyCeiling() const override;
    int latencyHint (const float* params) override;
    void idle (const float* params) override;
    /** Passed on to every module's engine, in the chain or not, so that one joining later knows it too. */
    void setFaceShown (bool shown) override;
    void report (juce::DynamicObject& out) override;
    void message (const juce::var& msg) override;
    juce::String saveState() override;
    void restoreState (const juce::String& text) override;

    /** Requests a new chain by module ids (message thread). Unknown, repeated and surplus ids are dropped. */
    void setOrderIds (const juce::StringArray& ids);
    /** The ids of the last requested chain, in chain order (waits for the lock). */
    juce::StringArray orderIds() const;

    /** Scales the first numChannels channels by a gain moving linearly from `state` to `target` across
        the block; `state` ends at `target`. */
    static void rampGain (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float& state,
                          float target);

    /** The default chain a new rack holds. */
    static juce::StringArray defaultOrder();

protected:
    std::vector<Module> modules;                  // the rack's own catalogue copy; index = module index
    std::vector<Slot> slots;                      // one per module, same index
    double sampleRate = 48000.0;                  // Hz
    int blockSize = 512;                          // largest block, samples
    int channels = 2;                             // 1 or 2
    mutable juce::SpinLock lock;                  // guards the pending chain and the hand-over
    std::array<int, maxChain> pendingOrder {};    // module indices of the last requested chain
    int pendingCount = 0;                         // entries used in pendingOrder
    std::array<int, maxChain> activeOrder {};     // module indices of the chain the audio thread runs
    int activeCount = 0;                          // entries used in activeOrder
    std::atomic<bool> pendingFlag { false };      // a requested chain waits to be adopted
    std::atomic<std::uint32_t> activeMask { 0 };  // bit i set when module i is in the active chain
    juce::AudioBuffer<float> delayBuffer;         // dry delay line of the blend, 2 x N samples
    juce::AudioBuffer<float> fadeBuffer;          // input copy of a crossfaded module; length = prepared block
    juce::AudioBuffer<float> dryBuffer;           // the block after the input gain
    int writePos = 0;                             // next write position in delayBuffer
    std::atomic<int> ceiling { 0 };               // longest delay delayBuffer lines up, samples; 0 = unprepared
    float inGain = 1.0f;                          // current input gain, linear
    float outGain = 1.0f;                         // current output gain, linear
    float blend = 1.0f;                           // current wet share, 0..1
    std::atomic<float> inPk { 0.0f };             // peak after the input gain since the last report, linear
    std::atomic<float> outPk { 0.0f };            // peak after the output gain since the last report, linear

private:
    void adoptPending();                          // pending chain -> active chain; call under `lock`
    static std::uint32_t maskOf (const std::array<int, maxChain>& order, int count);

    JUCE_DECLARE_NON_COPYABLE (Engine)
};

} // namespace kst
