#pragma once

#include "ZvFx.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace delay
{

/** Length in beats of each Note choice: "1/2", "1/4", "1/8", "1/8 D", "1/8 T", "1/16". */
constexpr double NOTE_BEATS[6] = { 2.0, 1.0, 0.5, 0.75, 1.0 / 3.0, 0.25 };
constexpr double MAX_MS = 6000.0;  // longest delay the rings are sized for, ms (plus 8192 samples)
constexpr int CONTROL = 64;        // control chunk: settings, glides and wow move once per this many samples

/** Tempo-synced stereo echo with a tape voicing in its feedback loop: a gliding read head with wow and
    flutter, soft saturation, loop low and high cuts, a DC blocker and a soft limiter on the write-back.
    Returns the wet signal; the frame mixes it in. Parameters in list order: time ms, tempo BPM,
    feedback %, lowcut Hz, highcut Hz, duck %, mix %, out dB, spread, moddepth %, modrate Hz, width %,
    flavour, mode, div (Note), sync, hold, bypass. */
class Engine : public zv::fx::Processor
{
public:
    enum Param { TIME, TEMPO, FEEDBACK, LOWCUT, HIGHCUT, DUCK, MIX, OUT, SPREAD, MODDEPTH, MODRATE, WIDTH,
                 FLAVOUR, MODE, DIV, SYNC, HOLD, BYPASS, NUM_PARAMS };

    /** One side of the loop. */
    struct Channel
    {
        double dA = 0.0;      // read head's delay, samples
        double xf = 0.0;      // crossfade between two read heads (0 with the Tape flavour)
        double off = 0.0;     // wow offset at the end of the last control chunk, samples
        double hp[2] {};      // low-cut biquad memories
        double lp[2] {};      // high-cut biquad memories
        double t1 = 0.0;      // tape colour low-pass state
        double t2 = 0.0;      // tape colour high-pass (slow follower) state
        double dc = 0.0;      // 5 Hz DC blocker state
    };

    Engine();

    void start() override;
    void reset() override;
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;
    double tailSeconds (const float* params) const override;

    /** Biquad b0 b1 b2 a1 a2 of a Butterworth low cut (highPass true) or high cut at freq Hz. */
    static void design (double* c, double freq, double sampleRate, bool highPass) noexcept;

    Channel ch[2];                // left, right
    std::vector<float> bufL, bufR; // delay rings, `size` samples each
    int size = 0;                 // ring length (power of two)
    int mask = 0;                 // size - 1
    int hi = 0;                   // longest read delay, samples (size - 8)
    int w = 0;                    // common write position
    int fl = 0;                   // flavour in force (0 before the first control chunk)
    bool primed = false;          // settings taken since start / reset
    double hpC[5] {}, lpC[5] {};  // low-cut and high-cut coefficients b0 b1 b2 a1 a2
    double fLow = 20.0, fHigh = 20000.0; // frequencies those were designed for, Hz
    bool hpOn = false, lpOn = false;     // whether each filter's output is used
    double gk = 0.0;              // read-head glide share per sample (120 ms)
    double dcA = 0.0;             // DC blocker share per sample (5 Hz)
    double tapeA = 0.0, tapeB = 0.0; // tape colour shares per sample (6500 Hz, 40 Hz)
    double fb = 0.0;              // feedback amount in force, 0..1.1
    double wowPh = 0.0, flPh = 0.0;  // wow and flutter phases, radians
    double drift0 = 0.0, drift = 0.0; // slow random wander of the tape speed
    std::uint32_t seed = 22222;   // drift noise generator state

    // Report slots: peaks since the last report (exchanged with 0) and the last block's values.
    std::atomic<float> inL { 0.0f }, inR { 0.0f };    // input peaks
    std::atomic<float> wetL { 0.0f }, wetR { 0.0f };  // wet output peaks
    std::atomic<float> lim { 0.0f };                  // most the loop limiter took off one sample
    std::atomic<float> tL { 0.0f }, tR { 0.0f };      // read head delays, ms
    std::atomic<float> duck { 0.0f };                 // ducking, dB (always 0 here)
    std::atomic<int> flRep { 0 };                     // flavour in force
    std::atomic<double> hostTempo { 0.0 };            // last tempo the host gave, BPM; 0 = none yet

private:
    void control (double* left, double* right, int m);
    void clearSignal() noexcept;
};

} // namespace delay
