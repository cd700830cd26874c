#pragma once

#include "ZvFx.h"

#include <atomic>

namespace sat
{

/** Delay in base-rate samples of the stage beyond the 4x oversampler, for 0, 1, 2 extra doublings. */
constexpr double OWN[3] = { 1.0, 3.5, 4.75 };
/** Drive (dB) above which the Tape curve takes one and two extra doublings. */
constexpr double STEPS[2] = { 14.0, 22.0 };
constexpr int SCOPE = 256;            // scope ring length, samples
constexpr double GLIDE_SECONDS = 0.02; // drive and tone glide time constant
constexpr double FADE_SECONDS = 0.010; // voice crossfade length
constexpr int CHUNK = 64;             // base-rate samples one pass of the oversampling stages takes

/** Oversampled tape-style saturation: curve voice, DC blocker, tone tilt around 1 kHz, auto gain.
    Parameters: drive dB, bias %, tone %, lowcut Hz, highcut Hz, mix %, out dB, model, auto, bypass. */
class Engine : public zv::fx::Processor
{
public:
    enum Param { DRIVE, BIAS, TONE, LOWCUT, HIGHCUT, MIX, OUT, MODEL, AUTO, BYPASS, NUM_PARAMS };

    /** One channel's nonlinear stage: the Tape curve at 4x, 8x or 16x with emphasis and ADAA. */
    struct Voice
    {
        zv::fx::HalfbandBlock<36, CHUNK> s1 { zv::fx::os::HB().data() };      // base <-> 2x
        zv::fx::HalfbandBlock<8, 2 * CHUNK> s2 { zv::fx::os::HB2().data() };  // 2x <-> 4x
        zv::fx::HalfbandBlock<6, 4 * CHUNK> s3 { zv::fx::os::HB3().data() };  // 4x <-> 8x
        zv::fx::HalfbandBlock<6, 8 * CHUNK> s4 { zv::fx::os::HB3().data() };  // 8x <-> 16x
        double dl[32] {};                // pad delay at the 4x rate
        int di = 0;                      // pad write index
        int m = 0;                       // model (0 Tape)
        int depth = 0;                   // doublings beyond 4x
        int pad = 0;                     // pad delay, 4x samples
        double e0 = 1.0, e1 = 0.0, ea = 0.0;  // emphasis coefficients
        double ie0 = 1.0;                // 1 / e0
        double unit = 1.0;               // 1 / (k sb) of the sample under way
        double pre = 0.0;                // pre-emphasis memory
        double sat = 0.0, de = 0.0;      // last normalised curve output, last de-emphasis output
        double x1 = 0.0, F1 = 0.0;       // previous curve input and its antiderivative
        bool hasF1 = false;              // F1 worked out
        double z[16] {};                 // last eight ADAA values, kept twice over
        int zi = 0;                      // next slot of z
    };

    Engine();

    void start() override;
    void reset() override;
    int latencyFor() override { return LAT; }
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;

    /** Readies a voice for a model and depth, empty and at rest on working point b. */
    void tune (Voice& v, int model, int depth, double b);

    int less = 0;          // doublings the sample rate saves (0 < 70 kHz, 1 < 140 kHz, else 2)
    int extraDelay = 5;    // base-rate delay of the stage beyond the 4x oversampler, samples
    int LAT = 85;          // latency, samples

    /** One base-rate sample through a voice at the engine's present drive and working point. */
    double step (Voice& v, double x);

    /** n <= CHUNK base-rate samples through a voice (80 + its own delay late), ks[i] the drive gain for
        sample i: up to 4x (and 8x, 16x), the curve over the whole oversampled stretch, back down. */
    void render (Voice& v, const double* in, double* out, int n, const double* ks);

    struct Channel
    {
        Voice v[2];        // active voice v[cur] and the one faded in on a depth change
        double tilt = 0.0; // tone tilt one-pole state
        double dcx = 0.0, dcy = 0.0; // DC blocker memories
    };

    void clear (Voice& v, double b);
    double curve (Voice& v, double x, double kk);
    double adaa (Voice& v, double x);

    Channel ch[2];
    int cur = 0;           // active voice of each channel
    bool fading = false;   // a voice change is under way
    int fadeWait = 0;      // samples before the new voice is heard
    double pos = 0.0;      // crossfade position 0..1
    bool primed = false;   // settings taken since start/reset
    double k = 1.0;        // drive gain, linear (per sample while running)
    double b = 0.0;        // working point
    double tone = 0.0;     // tone, percent
    double rb = 0.0, sb = 1.0;  // curve value and slope at the working point
    double dcR = 0.0;      // DC blocker pole
    double ag = 1.0;       // auto gain in force, linear
    double msIn = 0.0, msWet = 0.0; // smoothed mean squares of dry input and processed signal
    double heat = 0.0;     // level taken off, dB
    double r2[2 * CHUNK] {}, r4[4 * CHUNK] {}, r8[8 * CHUNK] {}, r16[16 * CHUNK] {}; // oversampled stretches
    float scopeIn[SCOPE] {}, scopeOut[SCOPE] {};
    int spos = 0;          // next scope slot

private:

    struct Snapshot
    {
        float heat = 0, autoGain = 1, scopePos = 0;
        float scopeIn[SCOPE] {}, scopeOut[SCOPE] {};
        bool fresh = false;
    };
    Snapshot snap;                  // shared with the message thread under `lock`
    std::atomic<int> lock { 0 };    // 0 free, 1 taken
};

} // namespace sat
