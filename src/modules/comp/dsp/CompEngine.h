#pragma once

// The compressor engine: a peak-detecting soft-knee compressor with automatic make-up gain on its own
// chunked frame (input cleaning, output and bypass glides, output guard, load, a lock-free meter ring).

#include "ZvFx.h"

#include <atomic>
#include <cstdint>

namespace comp
{

/** One circuit model: the detector and ballistics character chosen by the "model" parameter. */
struct Model
{
    const char* name;   // the model's label
    bool rms;           // level as mean power instead of peak
    bool feedback;      // the detector reads the output instead of the input
    double minKnee;     // narrowest knee of the model, dB
    double attack;      // factor on the Attack setting
    double minAttack;   // fastest attack of the model, ms
    double release;     // factor on the Release setting
    int colour;         // harmonic colour stage: 0 none, 1 odd, 2 even
    double amount;      // colour amount
    bool twoStage;      // part of the reduction released quickly, the rest slowly
    bool progressive;   // the ratio grows with the overshoot
};

constexpr int NUM_MODELS = 1;

/** The circuit models in the order of the "model" choice, from "Clean". Only the row this system selects is kept: what the other choices would select is not part of
    this system, and a choice beyond the kept row reads it. */
extern const Model MODELS[NUM_MODELS];

/** Parameter indices of the compressor's full list. */
enum Param : int
{
    THR, RATIO, ATT, REL, KNEE, MAKEUP, RANGE, LOOK, SCF, LINK, MIX, OUT, MODEL, AUTOGAIN, AUTOREL, BYPASS,
    NUM_PARAMS
};

class Engine : public zv::Engine
{
public:
    static constexpr int CHUNK = 128;        // largest chunk rendered at once, samples
    static constexpr int FRAME = 256;        // samples collected into one meter frame (at least)
    static constexpr int RING = 64;          // meter frames in the ring (power of two)
    static constexpr int REPORT_MAX = 48;    // newest frames one report hands on at most
    static constexpr double DB = 8.685889638065035;  // 20 / ln 10: dB = ln(v) * DB

    /** One channel's gain state. */
    struct Chan
    {
        double g = 0.0;   // smoothed gain, dB (0 = unity, below 0 = reduction)
    };

    /** The compressor path in use. */
    struct Path
    {
        int model = 0;            // row of MODELS in use
        int look = 0;             // look-ahead, samples
        bool colour = false;      // the model has a colour stage
        int lastModel = -1;       // model the coefficients were last derived for (-1: never)
        float lastAtt = 0.0f;     // Attack setting last derived from, ms
        float lastRel = 0.0f;     // Release setting last derived from, ms
        float lastAutoRel = 0.0f; // Auto release setting last derived from
        double lastAttack = -1.0; // last attack coefficient (-1: none yet)
        double lastRelease = -1.0;// last release coefficient (-1: none yet)
        Chan left, right;         // per-channel gain state
    };

    /** The control values of one chunk. */
    struct Ctl
    {
        const Model* row = &MODELS[0];  // model row
        int model = 0;                  // model index
        double aA = 0.0, aR = 0.0;      // attack and release coefficients at the chunk's start
        double dA = 0.0, dR = 0.0;      // their change across the chunk
        double below = 0.0;             // |x| + 1e-6 under this lies surely below the knee (0: always work it out)
    };

    /** One sample's result from voice(). */
    struct Out
    {
        double yl = 0.0, yr = 0.0;   // compressed samples
        double dl = 0.0, dr = 0.0;   // dry samples lined up with them
        double both = 0.0;           // deeper of the two smoothed gains, dB
    };

    /** The meter frame being collected. */
    struct Meter
    {
        double inPk = 0.0;    // largest input magnitude
        double outPk = 0.0;   // largest output magnitude
        double gr = 0.0;      // deepest gain change, dB (0 or below)
        int count = 0;        // samples collected
    };

    /** One meter frame in the ring; written by the audio thread, read by report. */
    struct Slot
    {
        std::atomic<float> inPk { 0.0f }, outPk { 0.0f }, gr { 0.0f }, span { 0.0f };
    };

    Engine() = default;
    ~Engine() override = default;

    // zv::Engine
    void prepare (double sampleRate, int blockSize, int numChannels) override;
    void process (juce::AudioBuffer<float>& buffer, const float* params, const zv::HostInfo& host) override;
    int latencySamples() const override { return latency.load (std::memory_order_relaxed); }
    int latencyHint (const float* params) override;
    void report (juce::DynamicObject& out) override;
    void message (const juce::var&) override {}   // the compressor takes no messages

    /** One chunk of 1..128 samples in place; right is null for a mono block. */
    void render (float* left, float* right, int n, const float* params);

    /** This chunk's attack and release coefficients with their slides; updates the path's last values. */
    Ctl slide (Path& path, const float* params, double ratio) const;

    /** One sample of both channels through the detector, the static curve, the ballistics and the link. */
    static Out voice (Path& path, const Ctl& ctl, double xl, double xr, double threshold, double ratio,
                      double knee, double range, double link, double t) noexcept;

    /** The counted part of an overshoot d (dB above threshold) under a soft knee k dB wide. */
    static double over (double d, double k) noexcept;

    /** The static curve: wanted gain in dB for an overshoot d. */
    static double curve (double d, double k, double ratio, double range) noexcept;

    /** The static curve from the counted overshoot o = over (d, k). */
    static double curveOver (double o, double ratio, double range) noexcept;

    /** Automatic make-up gain in dB: half the reduction a steady full-scale level is given. */
    static double makeup (double threshold, double ratio, double knee, double range, int model) noexcept;

    /** Reads a choice value: nearest integer (ties to even), clamped to 0..hi; non-finite reads 0. */
    static int choice (float v, int hi) noexcept;

    /** Look-ahead in samples of a model at rate fs (0 for a feedback model). */
    static int lookahead (const float* params, const Model& row, double fs) noexcept;

    double fs = 48000.0;         // sample rate, Hz
    double mix = 1.0;            // glided wet amount 0..1
    double gain = 1.0;           // glided linear output gain (Output plus make-up)
    double byp = 0.0;            // glided bypass amount 0..1
    Meter meter;                 // the meter frame being collected
    double busySeconds = 0.0;    // processing time summed for the load figure, s
    double spanSeconds = 0.0;    // audio time summed for the load figure, s
    bool ready = false;          // the first chunk since prepare has taken its settings
    std::uint32_t ringRead = 0;  // report's read count in the ring (message thread only)
    Path path;                   // the compressor path
    Slot ring[RING];             // meter frames; frame k sits in slot k & (RING - 1)
    std::atomic<int> latency { 0 };              // latency in force, samples
    std::atomic<std::uint32_t> ringWrite { 0 };  // meter frames ever written (wraps, audio thread writes)
    std::atomic<std::uint32_t> blocks { 0 };     // process calls since the last report
    std::atomic<float> load { 0.0f };            // processing time over audio time, last measured span
};

} // namespace comp
