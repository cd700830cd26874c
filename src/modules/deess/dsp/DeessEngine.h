#pragma once

#include "ZvFx.h"

#include <atomic>
#include <memory>
#include <vector>

namespace deess
{

/** Biquad memory of a direct-form-I section. */
struct Mem
{
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;  // last two inputs and outputs
};

/** One side's filter memories, detector levels, reduction and look-ahead queue. */
struct Side
{
    Mem h1, h2, lp;       // side-chain band: two high-pass sections, one low-pass
    Mem l1, l2;           // crossover low half (the low-pass twice)
    Mem g1, g2;           // crossover high half (the high-pass twice)
    double band = 0.0;    // side-chain power, 1 ms smoothing
    double fullS = 0.0;   // whole-input power, 1 ms smoothing
    double full = 0.0;    // whole-signal reference power: up at once, down with 50 ms
    double red = 0.0;     // reduction, dB (0 or more)
    std::vector<double> hv, hx;  // running-maximum queue: values and the sample times they entered
    int hh = 0, ht = 0;   // queue head and tail (equal: empty)
};

/** The filter coefficients of one design: b0 b1 b2 a1 a2 of each section, then the side-chain gain. */
struct Coefs
{
    static constexpr int SIZE = 26;
    double v[SIZE] {};    // h1[0..4], h2[5..9], lp[10..14], lo[15..19], hi[20..24], norm[25]
};

/** Split-band de-esser with relative detection and look-ahead, and a 64-band input spectrum.
    Parameters in list order: freq Hz, width oct, thr dB, range dB, rel ms, mix %, out dB, look ms,
    link %, mode, detect, bypass. */
class Engine : public zv::fx::Processor
{
public:
    enum Param { FREQ, WIDTH, THR, RANGE, REL, MIX, OUT, LOOK, LINK, MODE, DETECT, BYPASS, NUM_PARAMS };
    static constexpr int BANDS = 64;  // spectrum bands, 20 Hz to 20 kHz

    Engine();
    ~Engine() override = default;

    void start() override;
    void reset() override;
    int latencyFor() override;
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;

    /** Designs a coefficient block for the glided log-frequency lf and width w (octaves). */
    void design (double lf, double w, Coefs& c) const;

    Side ch[2];                 // left, right
    int hmask = 15;             // queue size - 1 (size a power of two)
    double now = 0.0;           // look-ahead queue sample counter
    bool init = false;          // the first run() since start() took the settings
    bool designed = false;      // a coefficient block exists since start()
    double lf = 0.0, w = 0.0;   // glided ln FREQUENCY and WIDTH (octaves)
    double lfUsed = -1.0, wUsed = -1.0;  // what coefCur was designed for
    double thr = 0.0, range = 0.0;       // glided THRESHOLD and RANGE, dB
    Coefs coefCur, coefPrev;    // block in force, block it replaces during a crossfade

    int N = 0;                  // spectrum transform size (2048 or 4096), 0 before start()
    std::unique_ptr<std::atomic<float>[]> ring;  // latest mono input, N samples (audio thread writes)
    int rpos = 0;               // next write index in ring (audio thread)
    std::atomic<int> specPos { 0 };              // rpos as the last run() left it
    std::unique_ptr<zv::fx::Fft> fft;            // size N transform (message thread)
    std::vector<double> re, im; // transform buffers (message thread)
    std::vector<double> win;    // periodic Hann window
    std::vector<double> cum;    // cumulative band power over the bins, N / 2 + 2 (message thread)
    double edge[BANDS + 1] {};  // band edges as positions in cum

    std::atomic<float> redPk { 0.0f };     // largest reduction since the last report, dB
    std::atomic<float> detPk { -120.0f };  // largest detector reading since the last report, dB
    std::atomic<float> redL { 0.0f }, redR { 0.0f };  // each side's reduction after the last run(), dB
};

} // namespace deess
