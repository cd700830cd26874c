#pragma once

// The effect frame most module engines stand on, with the oversamplers and small DSP helpers.

#include "ZvClock.h"
#include "ZvDspHelpers.h"
#include "ZvEngine.h"
#include "ZvOversampler.h"

#include <atomic>
#include <vector>

namespace zv::fx
{

constexpr int CHUNK = 128;             // largest piece of a block handed to run()
constexpr int DLEN = 131072;           // length of each dry line (mask DLEN - 1)
constexpr int LATENCY_LIMIT = 126976;  // largest delay accepted from latencyFor() (DLEN - 4096)
constexpr double INPUT_LIMIT = 64.0;   // input samples are clamped to +-64
constexpr double TINY = 1e-20;         // smaller input magnitudes become 0
constexpr double OUTPUT_LIMIT = 1e9;   // an output sample this large, or NaN, fails the chunk
constexpr double GLIDE_TIME = 0.02;    // mix, output and bypass glide time constant, s
constexpr double FADE_TIME = 0.01;     // fade around a latency change, s
constexpr double SNAP = 1e-5;          // a glide this close to its target takes the target

/** Input cleaning: NaN -> 0, |x| < 1e-20 -> 0, everything else clamped to +-64. */
inline double clean (double x) noexcept
{
    if (std::isnan (x) || std::abs (x) < TINY)
        return 0.0;
    return x > INPUT_LIMIT ? INPUT_LIMIT : (x < -INPUT_LIMIT ? -INPUT_LIMIT : x);
}

/** One glide step: cur moves towards target by k, snapping within SNAP. */
inline double glide (double cur, double target, double k) noexcept
{
    const double v = cur + (target - cur) * k;
    return std::abs (v - target) < SNAP ? target : v;
}

/** Frame of the module engines: cleans the input, keeps a dry path lined up with the engine's delay,
    renders in double-precision chunks of at most 128 samples, glides mix / output / bypass, fades
    around latency changes, recovers from failed chunks and meters levels and load.
    A derived engine supplies run() and the optional hooks. */
class Processor : public zv::Engine
{
public:
    Processor (int nParams, int mixIndex, int outIndex, int bypassIndex);
    ~Processor() override = default;

    // zv::Engine
    void prepare (double sampleRate, int blockSize, int numChannels) override;
    void process (juce::AudioBuffer<float>& buffer, const float* params, const zv::HostInfo& host) override;
    int latencySamples() const override { return latency.load (std::memory_order_relaxed); }
    int latencyHint (const float* params) override;
    void report (juce::DynamicObject& out) override;
    void setSidechain (const float* left, const float* right) override;
    void message (const juce::var& msg) override;

    // Hooks of the derived engine.
    virtual void start() {}                                      // make the state for fs
    virtual void reset() {}                                      // clear the state, no allocation
    virtual int latencyFor() { return 0; }                       // delay for the settings p, samples
    virtual void changed() {}                                    // the settings p changed
    virtual void run (double* left, double* right, int n) = 0;   // process n <= 128 samples in place
    virtual void extra (juce::DynamicObject& out) {}             // own report keys, after the frame's
    virtual void after (const float* left, const float* right, int n) {} // the chunk's final output
    virtual void faceSetting (const juce::String& key, const juce::var& value) {}
    virtual void other (const juce::var& msg) {}

    double mixOverride = -1.0;   // mix percent replacing the parameter when >= 0
    double fs = 48000.0;         // sample rate
    const float* p = nullptr;    // this block's settings (points into paramsCopy)
    zv::HostInfo host;           // this block's transport; ppq moves on per chunk
    double dryL[CHUNK] {}, dryR[CHUNK] {};    // the chunk's input delayed by lat
    double sideL[CHUNK] {}, sideR[CHUNK] {};  // the chunk's cleaned side-chain input
    bool hasSide = false;        // a side-chain was given for this block
    bool sideClear = true;       // sideL / sideR hold zeros throughout
    int lat = 0;                 // delay the dry path is lined up to
    int nParams;                 // parameters in the engine's list
    int mixIndex;                // mix parameter (percent), < 0 = none
    int outIndex;                // output gain parameter (dB), < 0 = none
    int bypassIndex;             // bypass toggle, < 0 = none
    std::vector<float> lastParams;  // settings seen by the last changed()
    std::vector<float> paramsCopy;  // this block's copy of the settings
    bool ready = false;          // the first block since prepare set the glides
    bool started = false;        // the first chunk since prepare has run
    double mix = 1.0;            // wet share 0..1
    double gain = 1.0;           // output gain, linear
    double gainGoal = 1.0;       // gainTarget() for the current settings, linear
    double byp = 0.0;            // bypass amount 0..1
    double gate = 1.0;           // latency-change fade 0..1
    double inPeak = 0.0, outPeak = 0.0;          // peaks of the current chunk
    double busySeconds = 0.0, spanSeconds = 0.0; // processing and audio time for the load figure
    int wait = 0;                // samples to hold the output down after a latency change
    int dpos = 0;                // write position in the dry lines
    std::vector<float> dryLineL, dryLineR;  // dry delay lines, DLEN each after prepare
    const float* sideInL = nullptr;         // side-chain for the next block
    const float* sideInR = nullptr;
    std::atomic<float> inPk { 0.0f }, outPk { 0.0f };  // largest peaks since the last report
    std::atomic<float> load { 0.0f };                  // processing time over audio time, last second
    std::atomic<int> latency { 0 };                    // delay reported to the host
    std::atomic<int> faults { 0 };                     // chunks whose output failed the check
    std::atomic<int> renders { 0 };                    // chunks rendered since the last report
    std::atomic<int> spanSamples { 0 };                // samples rendered since the last report

protected:
    double mixTarget() const noexcept;
    double gainTarget() const noexcept;
    double bypassTarget() const noexcept;

private:
    void render (float* left, float* right, int n, int off);
};

/** Raises an atomic float to at least v. */
inline void raise (std::atomic<float>& a, float v) noexcept
{
    float cur = a.load (std::memory_order_relaxed);
    while (v > cur && ! a.compare_exchange_weak (cur, v, std::memory_order_relaxed))
    {
    }
}

} // namespace zv::fx
