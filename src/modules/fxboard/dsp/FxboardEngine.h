#pragma once

#include "ZvFx.h"

#include <vector>

namespace fxboard
{

/** Full parameter indices of the board. */
enum Param
{
    PH_RATE = 4, PH_DEPTH = 5, PH_CENTRE = 6, PH_FEEDBACK = 7, PH_MIX = 8,
    CH_RATE = 14, CH_DEPTH = 15, CH_TONE = 16, CH_MIX = 17,
    TR_RATE = 21, TR_DEPTH = 22, TR_SHAPE = 23,
    MIX = 28, OUT = 29, PH_STAGES = 30, CH_MODE = 31, TR_TYPE = 32,
    PH_ON = 35, CH_ON = 37, TR_ON = 39, BYPASS = 42, NUM_PARAMS = 43
};

constexpr int CTRL = 32;          // control chunk, samples
constexpr int REPORT_KEYS = 23;   // values in the report snapshot
constexpr int MAX_STAGES = 12;    // room for the phaser's all-pass stages

/** Chorus voicings: swing each way at depth 100 (ms), then per voice: left phase, right phase (cycles),
    centre delay (ms), level; the kept row is the Stereo voicing. Only the row this system selects is kept: what the other choices would select is not part of
    this system, and a choice beyond the kept row reads it. */
constexpr double CH_MODES[1][13] = {
    { 4.0, 0.0, 0.5, 11.0, 1.0, 0.5, 0.0, 11.0, 0.0, 0.0, 0.5, 11.0, 0.0 },
};

/** One glide step: cur moves towards target by k and takes the target within eps. */
inline double glide (double cur, double target, double k, double eps) noexcept
{
    const double v = cur + (target - cur) * k;
    return std::abs (target - v) < eps ? target : v;
}

/** Switch-fade curve S(f) = (3 - 2f) f^2. */
inline double smooth (double f) noexcept { return (3.0 - 2.0 * f) * f * f; }

/** Soft limit inside the phaser's feedback loop: identity up to 2, then 2 + tanh(|v| - 2). */
inline double lim (double v) noexcept
{
    const double a = std::abs (v);
    if (a <= 2.0)
        return v;
    const double r = 2.0 + std::tanh (a - 2.0);
    return v < 0.0 ? -r : r;
}

/** Fractional read dly samples before the newest sample w of a power-of-two line: exact at whole
    delays, straight line under one sample, four-point Hermite otherwise. */
double rd (const float* line, int mask, int w, double dly) noexcept;

struct Phaser
{
    double fade = 0.0;           // switch fade 0..1
    bool primed = false;         // glided values taken from their targets
    double zl[MAX_STAGES] {};    // left all-pass states
    double zr[MAX_STAGES] {};    // right all-pass states
    double ph = 0.0;             // LFO phase, cycles
    double rate = 0.5;           // glided LFO rate, Hz
    double cen = 700.0;          // glided centre, Hz
    double dep = 0.0;            // glided depth, percent
    double fb = 0.0;             // glided feedback gain
    double dry = 1.0, wet = 0.0; // glided plain and phased gains
    double aL = 0.0, aR = 0.0;   // all-pass coefficients at the previous chunk's end
    double lastL = 0.0, lastR = 0.0; // chain outputs of the previous sample (feedback memories)
    double fcL = 700.0, fcR = 700.0; // corners of the current chunk, Hz
    int stages = 4;              // all-pass stages in use
};

struct Chorus
{
    double fade = 0.0;           // switch fade 0..1
    bool primed = false;         // glided values taken from their targets
    int size = 0, mask = 0, w = 0; // line length (power of two), size - 1, newest sample index
    std::vector<float> bl, br;   // left and right delay lines
    double ph = 0.0;             // LFO phase, cycles
    double rate = 0.0;           // glided LFO rate, Hz
    double swing = 0.0;          // glided delay swing each way, samples
    double off[6] {};            // glided LFO phase offsets of the taps (0..2 left, 3..5 right), cycles
    double cen[6] {};            // glided centre delays, samples
    double g[3] {};              // glided voice levels
    double d[6] {};              // tap delays at the previous chunk's end, samples
    double dn[6] {};             // tap delays at this chunk's end, samples
    double a = 1.0;              // glided tone low-pass coefficient
    double zl = 0.0, zr = 0.0;   // tone low-pass states
    double dry = 1.0, wet = 0.0; // glided plain and delayed gains
};

struct Tremolo
{
    double fade = 0.0;           // switch fade 0..1
    bool primed = false;         // glided values taken from their targets
    double ph = 0.0;             // LFO phase, cycles
    double rate = 5.0;           // glided LFO rate, Hz
    double dep = 0.0;            // glided depth, 0..1
    double shp = 0.0;            // glided shape, percent
    double us = 0.0;             // smoothed wave, -1..1
    double llo = 1.0, lhi = 1.0, rlo = 1.0, rhi = 1.0; // band gains at the previous chunk's end
    double zl = 0.0, zr = 0.0;   // 800 Hz band-split states
    double a = 0.0;              // band-split coefficient 1 - exp(-2 pi 800 / fs)
};

/** Modulation board: phaser, chorus and tremolo in series, each switched with a 20 ms smoothstep fade,
    settings and LFOs worked out per 32-sample control chunk. */
class Engine : public zv::fx::Processor
{
public:
    Engine();
    ~Engine() override = default;

    double tailSeconds (const float*) const override { return 0.5; }
    void start() override;
    void reset() override { clearAll(); }
    int latencyFor() override { return 0; }
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;

    /** Brings every stage to rest; glided values keep their last values. */
    void clearAll() noexcept;

    void phaser (double* l, double* r, int m) noexcept;
    void chorus (double* l, double* r, int m) noexcept;
    void chorusWrite (const double* l, const double* r, int m) noexcept;
    void tremolo (double* l, double* r, int m) noexcept;

    /** Parameter i as a double, limited to lo..hi; a NaN reads as fallback. */
    double par (int i, double lo, double hi, double fallback) const noexcept;
    bool on (int i) const noexcept { return p[i] > 0.5f; }

    double kFull = 0.0;          // 20 ms glide coefficient of a full control chunk
    double ksFull = 0.0;         // 60 ms glide coefficient of a full control chunk
    double kc = 0.0, ks = 0.0;   // glide coefficients of the current control chunk
    double fstep = 0.0;          // switch-fade step of the current control chunk
    double rtPh = 0.5, rtCh = 0.5, rtTr = 5.0; // LFO rate targets, Hz
    Phaser fxPh;
    Chorus fxCh;
    Tremolo fxTr;
    float repNew[REPORT_KEYS] {};   // report values from the audio thread
    float repOut[REPORT_KEYS] {};   // report values last handed to the message thread
    bool repFresh = false;          // repNew holds values repOut has not taken
    juce::SpinLock repLock;         // guards repNew and repFresh
};

} // namespace fxboard
