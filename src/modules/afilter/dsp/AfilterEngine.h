#pragma once

#include "ZvFx.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace afilter
{

/** LFO cycle length in quarter notes for each Note choice, "4 bars" to "1/16". */
constexpr double DIV_BEATS[8] = { 16.0, 8.0, 4.0, 2.0, 1.0, 0.5, 1.0 / 3.0, 0.25 };

/** State-variable output weights of the filter type held here (LP): high-pass node, band-pass node x
    damping, band-pass node x damping at zero resonance, low-pass node. The output is the low-pass node. */
constexpr double SMIX[1][4] = { { 0.0, 0.0, 0.0, 1.0 } };

constexpr int TABLE_TOP = 4096;   // last cutoff position of the table (topHz)
constexpr int FOLLOW_DELAY = 41;  // samples from the input to the filter: the follower and LFO look back this far

/** Auto filter: a 24 dB/octave state-variable low-pass at eight times the sample rate whose cutoff a
    sine LFO sweeps, locked to the host's tempo and, while the host plays, to its song position.
    Parameters (index): freq Hz (0), res % (1), drive % (2), depth oct (3), rate Hz (4), amount oct (5),
    mix % (6), out dB (7), tempo BPM (8), phase deg (9), sens dB (10), attack ms (11), release ms (12),
    circuit (13), type (14), slope (15), shape (16), div (17), sync (18), key (19), bypass (20).
    The rack's build is EngineT<false>: the Clean circuit, low-pass, 24 dB, sine LFO, synced, own key. */
template <bool Flag>
class EngineT : public zv::fx::Processor
{
public:
    enum Param { FREQ, RES, DRIVE, DEPTH, RATE, AMOUNT, MIX, OUT, TEMPO, PHASE, SENS, ATTACK, RELEASE,
                 CIRCUIT, TYPE, SLOPE, SHAPE, DIV, SYNC, KEY, BYPASS, NUM_PARAMS };

    EngineT();
    ~EngineT() override = default;

    void start() override;
    void reset() override;
    int latencyFor() override { return zv::fx::OS_LATENCY + zv::fx::OS_MORE_LATENCY; }
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;

    /** The 8x lines of both sides (8m samples each, in place) through the two state-variable sections,
        with the coefficients of the piece's m base samples. */
    void core (double* left, double* right, int m) noexcept;

    /** A setting that glides towards its target over 20 ms. */
    struct Glide
    {
        double tv = 0.0;    // target, from this chunk's settings
        double cv = 0.0;    // current value, stepped every sample
        double step = 0.0;  // per-sample step of this chunk
        double end = 0.0;   // value at the chunk's last sample
    };

    // Gliding settings.
    Glide damp;         // damping of each filter section, 1 / sqrt(q)
    Glide lnFreq;       // natural log of FREQUENCY in Hz
    Glide depthOct;     // LFO depth, octaves
    Glide amountOct;    // envelope sweep, octaves
    Glide phaseOffset;  // right LFO lead, cycles
    Glide sensGain;     // follower input gain, linear
    bool snap = true;   // the next chunk takes every target at once

    // Cutoff table: position u = (ln f - lnLow) * gScale, value tan(pi f / fs).
    std::vector<double> gt;   // TABLE_TOP + 2 entries after start()
    double lnLow = 0.0;       // ln 16
    double gScale = 1.0;      // table positions per unit of ln frequency

    // Envelope follower.
    double ring[64] {};       // input level of the last 64 samples
    int rw = 0;               // next write position in ring
    double envPk = 0.0;       // peak stage
    double envRaw = 0.0;      // attack / release stage
    double envNow = 0.0;      // smoothed output

    // LFO.
    double lfoPh = 0.0;       // phase at the end of the last chunk, cycles 0..1
    int lfoCyc = 0;           // whole cycles counted, 0..1048575
    double lo0 = 0.0, lo1 = 0.0;  // take-over offsets of the left and right LFO values
    double inc = 0.0;         // phase increment per sample of the current chunk
    bool locked = false;      // the last chunk followed the song position

    // Filter core, per side: base rate to 8x and back in three half-band doublings, a piece of at most
    // PIECE samples at a time.
    static constexpr int PIECE = 64;
    zv::fx::HalfbandBlock<36, PIECE> hb1[2];      // base <-> 2x
    zv::fx::HalfbandBlock<8, 2 * PIECE> hb2[2];   // 2x <-> 4x
    zv::fx::HalfbandBlock<6, 4 * PIECE> hb3[2];   // 4x <-> 8x
    double lineA[2][8 * PIECE] {};  // working lines of a piece at the rates in between, per side
    double lineB[2][8 * PIECE] {};
    double xi[2 + 16 * PIECE] {};  // the core's input, both sides interleaved, the previous pair first
    double yi[16 * PIECE] {};      // the core's output, both sides interleaved
    double gs[PIECE][2] {};   // filter coefficient of each sample of the piece, left and right
    double ks[PIECE] {};      // damping of each sample of the piece
    double ic[2][8][4] {};    // eight copies of two sections' integrator states (ic1, ic2, ic1, ic2)
    int kk[2] {};             // copy the next high-rate sample uses
    double xp[2] {};          // previous high-rate input

private:
    void cleanCore() noexcept;
    double position (double lv, double base) const noexcept;
    double coefficient (double u) const noexcept;

    // Report snapshot, shared with the message thread under snapLock.
    juce::SpinLock snapLock;
    float shot[10] {};        // cutL, cutR, env, lfoPh, lfoN, lfoL, lfoR, keyed, rate, circ
    bool fresh = false;       // shot holds values the report has not taken
};

using Engine = EngineT<false>;

extern template class EngineT<false>;

} // namespace afilter
