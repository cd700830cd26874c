#pragma once

#include "ZvFx.h"

#include <juce_core/juce_core.h>
#include <vector>

namespace gate
{

constexpr int LINE = 8192;            // look-ahead delay line length per channel (mask LINE - 1)
constexpr int QUEUE = 4096;           // sliding-maximum queue capacity (mask QUEUE - 1)
constexpr double WINDOW = 0.005;      // detector window, s
constexpr double GLIDE = 0.02;        // range, key-filter and key-listen glide time constant, s
constexpr double SETTLE = 0.25;       // settle window after a watched setting changes, s
constexpr double SMOOTH = 0.002;      // settle smoother time constant, s
constexpr double WAKE = 0.004;        // fade-in after a clean start, s

/** Sliding maximum of the last W + 1 values in constant time per value and without data-dependent
    branches (van Herk / Gil-Werman): the values fall into blocks of W + 1; the window is the tail of the
    previous block (its suffix maxima, worked out once when the block completes) and the head of the
    current one (a running maximum). */
struct Env
{
    Env() : v ((size_t) QUEUE, 0.0), suf ((size_t) QUEUE, 0.0) {}

    void clear() noexcept { n = 0; cnt = 0; B = 0; }

    /** Adds x and returns the largest of the last W + 1 values pushed since the last clear (W < QUEUE - 1). */
    double push (double x, int W) noexcept;

    std::vector<double> v;    // pushed values, a ring indexed by the value's number
    std::vector<double> suf;  // suffix maxima of the previous block, same indexing
    long long n = 0;          // values pushed since the last clear
    long long start = 0;      // number of the current block's first value
    double pre = 0.0;         // largest value of the current block so far
    int B = 0;                // block length W + 1 (0: to be set up by the next push)
    int cnt = 0;              // values in the window
};

/** One biquad's coefficients (a0 normalised to 1). */
struct Coefs
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

/** Noise gate with look-ahead, hysteresis, hold, stereo link, key filters, expander and ducker modes.
    Parameters in list order: threshold dB, range dB, attack ms, hold ms, release ms, hysteresis dB, mix %,
    output dB, ratio, knee dB, look-ahead ms, key high-pass Hz, key low-pass Hz, link %, mode, ext key,
    key listen, bypass. */
class Engine : public zv::fx::Processor
{
public:
    enum Param { THRESHOLD, RANGE, ATTACK, HOLD, RELEASE, HYST, MIX, OUT, RATIO, KNEE, LOOK, KEYHP, KEYLP,
                 LINK, MODE, EXT, LISTEN, BYPASS, NUM_PARAMS };

    struct Channel
    {
        std::vector<float> dl;          // look-ahead delay line of this side's input
        Env env;                        // detector
        double h1[2] {}, h2[2] {};      // key high-pass section states A, B
        double l1[2] {}, l2[2] {};      // key low-pass section states A, B
        double g = 1.0;                 // gain reached, linear, 0 < g <= 1
        double red = 0.0;               // reduction the expander holds, dB
        double s1 = 1.0, s2 = 1.0;      // settle smoother stages
        bool settling = false;          // the smoothers have not caught up with g
        int on = 0;                     // 1 while the gate is open
        int hold = 0;                   // samples left before an open gate may shut
    };

    Engine();
    ~Engine() override = default;

    void start() override;
    void reset() override;
    int latencyFor() override;
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;

    /** One sample of one side's decision and gain from its detector level d (linear). */
    double step (Channel& c, double d) noexcept;

    Channel ch[2];
    float seen[9] {};           // last watched settings: threshold, hyst, ratio, knee, keyhp, keylp, link, mode, ext
    int settle = 0;             // samples left in the settle window
    int wp = 0;                 // delay line write position
    int wake = 0;               // samples since the last clean start, until the wake fade is over
    int holdN = 0;              // hold time for this chunk, samples
    int flips = 0;              // gate openings and shuttings since start
    bool fresh = true;          // the next chunk is a clean start
    bool hpValid = false, lpValid = false;  // key filter coefficients designed
    bool mExp = false, mDuck = false;       // mode Expander / Duck this chunk
    bool usingExt = false;      // this chunk's key came from the side-chain
    double rng = 40.0;          // range as it glides, dB
    double lis = 0.0;           // key listen amount 0..1 as it glides
    double hpF = 20.0, lpF = 20000.0;   // key filter frequencies as they glide, Hz
    double hpAt = 0.0, lpAt = 0.0;      // frequencies the coefficients were designed for, Hz
    double hpMix = 0.0, lpMix = 0.0;    // key filter fade-in amounts 0..1
    double thr = -26.0, ratio = 2.0, knee = 6.0;  // threshold dB, expander ratio, knee dB
    double thOpen = 1.0, thClose = 1.0; // opening and closing levels, linear
    double stepA = 1.0, kDown = 1.0, kUp = 1.0;   // attack step, release factor and its inverse
    double rngNow = 40.0, floorNow = 0.01;        // range dB and floor gain at the current sample
    double openBelow = 1.0;     // expander: reduction below this (dB) counts as open
    double gMin = 1.0, gMax = 1.0;      // smallest and largest output gain since the last hand-off
    double keyPk = 0.0;         // largest detector level since the last hand-off
    Coefs hpC[2], lpC[2];       // key high-pass and low-pass sections A, B

    /** Values handed to the message thread. */
    struct Snap
    {
        float red = 0, redMin = 0, key = 0, open = 0, flips = 0, ext = 0;
    };
    juce::SpinLock snapLock;    // guards snap and snapFresh; the audio thread only tries it
    Snap snap;
    bool snapFresh = false;     // snap holds values not read yet

private:
    void handOff() noexcept;
};

/** Biquad coefficients of one fourth-order Butterworth section (RBJ form), high- or low-pass. */
Coefs design (double fc, double fs, double q, bool highPass) noexcept;

} // namespace gate
