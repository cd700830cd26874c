#pragma once

#include "LimitPeak.h"
#include "ZvFx.h"

#include <atomic>
#include <vector>

namespace limit
{

constexpr int TOPN = 65;                // taps of the top-of-band filter
constexpr int TOPD = (TOPN - 1) / 2;    // delay of the top-of-band filter, samples
constexpr int TPK = TOPD + TPD + 1;     // samples from a sample entering the ring to its true-peak reading (98)
constexpr double TOPK = 1.5;            // weight of the top-of-band magnitude added to the true-peak reading
constexpr double ROOM_FLAT = 0.05;      // room always kept under the ceiling in true-peak mode, dB
constexpr double ROOM_RAMP = 0.35;      // further room divided by the ramp length in samples, dB
constexpr int MIN_LOOK = 4;             // smallest look-ahead, samples
constexpr int RING_GUARD = 16;          // spare ring length beyond 12.5 ms + TPK, samples
constexpr int HBINS = 800;              // loudness histogram bins of 0.1 LU from -70 LUFS
constexpr int PIECES = 120;             // 25 ms loudness pieces kept (3 s)

/** One row of the style table. */
struct Style
{
    const char* name;   // the style's choice label
    double release;     // factor on RELEASE
    int stages;         // smoothing: 1 = one moving average, 2 = two in a row
    double knee;        // dB either side of the ceiling, 0 = hard
    int pre;            // clip stage before the gain path: 0 none, 1 soft clipper, 2 transient clipper
    bool linear;        // linear rather than exponential release
};

/** The "style" choices in choice order, from "Transparent". Only the row this system selects is kept: what the other choices would select is not part of
    this system, and a choice beyond the kept row reads it. */
constexpr int NUM_STYLES = 1;
constexpr Style STYLES[NUM_STYLES] {
    { "Transparent", 1.0, 2, 0.0, 0, false },
};

/** Transparent look-ahead limiter with true-peak detection, automatic release and output loudness and
    true-peak meters. Parameters (index): gain 0, ceiling 1, look 2, attack 3, release 4, link 5, out 6,
    style 7, auto 8, tp 9, bypass 10. */
class Engine : public zv::fx::Processor
{
public:
    Engine();

    void start() override;
    void reset() override;
    int latencyFor() override;
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;
    void after (const float* left, const float* right, int n) override;

    /** One channel's gain side. */
    struct Chain
    {
        std::vector<double> rq;     // ring of recent gain requests, indexed by t
        std::vector<double> qv;     // sliding-minimum queue values, strictly rising from head to tail
        std::vector<long long> qi;  // the queue's time stamps
        long long qh = 0, qt = 0;   // queue head and tail counters
        double e = 1.0;             // released level
        double slow = 1.0;          // slow follower of automatic release
        double g = 1.0;             // last gain given out
        std::vector<double> b1, b2; // moving-average buffers
        double s1 = 1.0, s2 = 1.0;  // their running sums
        int p1 = 0, p2 = 0;         // their write positions
    };

    /** Sliding maximum over the last AH pushes. */
    struct Tallest
    {
        std::vector<double> values;     // falling strictly from head to tail
        std::vector<long long> times;   // push time stamps
        long long head = 0, tail = 0;   // queue counters
    };

    /** Puts both gain sides back to "no reduction". */
    void clearControl() noexcept;

    /** m samples of one channel's gain side from sample counter t on: takes the requests r[0..m),
        gives in their place the gains for the samples leaving the delay ring. */
    void gains (Chain& chain, double* r, int m) noexcept;

    // Gain path.
    int RB = 256;                    // delay ring length, a power of two
    int RM = 255;                    // RB - 1, index mask of every ring
    std::vector<double> bL, bR;      // delay rings of the driven input, 2 RB each (written twice)
    int w = 0;                       // ring write position
    Chain c0, c1;                    // left and right gain sides
    long long t = 0;                 // gain-side sample counter
    int la = 0;                      // look-ahead in force, samples
    bool tpOn = false;               // true-peak detection in force
    int q = 0;                       // samples a request waits before the sliding minimum
    int Wm = 3;                      // sliding-minimum window, samples
    int S1 = 1, S2 = 1;              // moving-average lengths
    double i1 = 1.0, i2 = 1.0;       // 1 / S1, 1 / S2
    bool autoRelease = false;        // automatic release in force
    double aF = 0.0;                 // release coefficient per sample
    double aSA = 0.0, aSR = 0.0;     // slow follower coefficients per sample, falling and rising
    Peak tpL, tpR;                   // true-peak measures of the gain path
    PeakWork pw;                     // working lines of every Peak here
    double xs[2][TOPN - 1 + PEAK_BLOCK] {};  // a span of driven input with TOPN - 1 samples before it, left and right
    double hs[2][PEAK_BLOCK] {};     // top-band output of the span
    double ds[2][PEAK_BLOCK] {};     // true-peak input of the span, then its true-peak readings (see truePeaks)
    double ys[2][PEAK_BLOCK] {};     // the driven input leaving the delay ring
    double hk[2][PEAK_BLOCK] {};     // TOPK times the tallest recent top-band magnitude, per sample of the span
    double gq[2][PEAK_BLOCK] {};     // gain requests of the span, then the gains
    double ub[PEAK_BLOCK / 8] {};    // upper bounds of one channel's true-peak readings of the span, per eight samples
    bool dense[2] {};                // left, right: most of the last span's readings were needed exactly
    Tallest hvL, hvR;                // sliding maxima of the top-band magnitude
    long long ht = 0;                // top-band sample counter
    int AH = 185;                    // top-band hold, samples: round(fs * 0.0025) + 65
    double dn = -1.0;                // drive factor reached by the glide; < 0: start at the target
    double post = -1.0;              // output factor (ceiling) reached by the glide
    std::atomic<float> grMin { 1.0f };    // smallest gain since the last report
    std::atomic<float> clipMin { 1.0f };  // smallest clip-stage factor since the last report
    std::atomic<float> inMax { 0.0f };    // largest driven input level since the last report, linear
    std::atomic<int> safety { 0 };        // samples caught by the last-defence clamp, ever

    // Output meters.
    double kw1[5] {};                // K-weighting shelf: b0, b1, b2, a1, a2
    double kw2[5] {};                // K-weighting high pass: b0, b1, b2, a1, a2
    double z[4][2] {};               // filter states: left shelf, left high pass, right shelf, right high pass
    Peak mL, mR;                     // output true-peak measures
    int sub = 1200;                  // samples per 25 ms loudness piece
    double ss = 0.0;                 // the current piece's sum of squared weighted samples
    int cnt = 0;                     // samples in the current piece
    double E[PIECES] {};             // mean power of the last 120 pieces
    int ep = 0;                      // next write position in E
    int eFill = 0;                   // pieces measured since start, up to 16
    int eN = 0;                      // pieces since the last gating block
    double hE[HBINS] {};             // histogram: summed block powers per bin
    double hN[HBINS] {};             // histogram: block counts per bin
    double binE[HBINS] {};           // power at each bin's centre
    double lufsM = -200.0, lufsS = -200.0, lufsI = -200.0;  // loudness, LUFS; -200 = no reading
    std::atomic<float> tpk { 0.0f };                        // largest output true peak since the last report
    std::atomic<float> pubM { -200.0f }, pubS { -200.0f }, pubI { -200.0f };  // published loudness

private:
    int lookFor() const noexcept;     // look-ahead for the settings p, samples
    double setting (int index, double lo, double hi, double def) const noexcept;  // p[index] within lo..hi, def if NaN
    /** Pushes |h[i]| for i < m (time stamps from ht on); out[i] = TOPK times the tallest of the last
        AH after each. */
    void holds (Tallest& tall, const double* h, double* out, int m) noexcept;
    void piece() noexcept;            // closes one loudness piece
    /** The true-peak readings x[0..m) of one channel in place (m <= PEAK_BLOCK), exact wherever
        (reading + h[i]) * room can exceed 1, exact or zero elsewhere; dense: see there. */
    void truePeaks (Peak& tp, double* x, const double* h, int m, double room, bool& dense) noexcept;
};

} // namespace limit
