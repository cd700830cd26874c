#pragma once

#include "EqSection.h"
#include "ZvDspHelpers.h"
#include "ZvEngine.h"

#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

namespace varnel
{

/** The EQ: low cut (12 or 24 dB/oct), low shelf, two peaking mids, high shelf, high cut (24 dB/oct) and
    output gain on each channel, with settings smoothed per 32-sample sub-block and coefficients ramped per
    sample; its output, folded to mono, feeds a live spectrum analysed on the message thread while a face
    shows it.

    Settings array (units as given): 0 lcon, 1 lcfreq Hz, 2 lcslope (0 = 12, 1 = 24 dB/oct), 3 lsgain dB,
    4 lsfreq Hz, 5 lmgain dB, 6 lmfreq Hz, 7 lmq, 8 hmgain dB, 9 hmfreq Hz, 10 hmq, 11 hsgain dB,
    12 hsfreq Hz, 13 hcon, 14 hcfreq Hz, 15 output dB, 16 bypass (not read: the rack crossfades it). */
class Engine : public zv::Engine
{
public:
    static constexpr int SUB = 32;             // sub-block length, samples
    static constexpr int NSECTIONS = 8;        // low cut 1, 2, low shelf, low mid, high mid, high shelf, high cut 1, 2
    static constexpr int NSMOOTH = 12;         // smoothed settings
    static constexpr int FIFO_SIZE = 32768;    // spectrum queue capacity (one slot stays free)
    static constexpr int FFT_ORDER = 13;       // 8192-point transform
    static constexpr int FFT_SIZE = 1 << FFT_ORDER;
    static constexpr int NBANDS = 60;          // sixth-octave display bands from 20 Hz
    static constexpr float FLOOR_DB = -120.0f; // level after prepare and floor of the idle decay, dB

    Engine();
    ~Engine() override = default;

    // zv::Engine
    void prepare (double sampleRate, int blockSize, int numChannels) override;
    void process (juce::AudioBuffer<float>& buffer, const float* params, const zv::HostInfo& host) override;
    void idle (const float* params) override;
    /** Hidden, the spectrum is no longer analysed (the queue fills and then takes nothing more); shown
        again, it starts afresh: what was queued meanwhile is dropped, the history cleared and the levels
        set to the floor, so the first spectrum, one idle call later, holds only what was played since. */
    void setFaceShown (bool shown) override;
    void report (juce::DynamicObject& out) override;
    void message (const juce::var& msg) override;

    /** One smoothed setting: frequencies as ln Hz, gains in dB, Q as is. */
    struct Smoother
    {
        double value = 0.0;  // present smoothed value
        bool ready = false;  // value has been set from a target
        double raw = std::numeric_limits<double>::quiet_NaN();  // setting the target was made from
        double target = 0.0;                                    // that setting as smoothed (ln Hz for a frequency)
        double expOf = std::numeric_limits<double>::quiet_NaN(); // value whose exponential `natural` holds
        double natural = 0.0;                                   // exp (expOf): the frequency in Hz

        /** exp (value), worked out again only when the value moved. */
        double hz() noexcept
        {
            if (! (value == expOf))
            {
                expOf = value;
                natural = std::exp (value);
            }
            return natural;
        }
    };

    /** What a section's design was last made from; a design is redone only when that moves. */
    struct DesignKey
    {
        double a = std::numeric_limits<double>::quiet_NaN(), b = 0.0, c = 0.0;  // frequency, gain or 2Q, Q

        /** True (and remembers the new inputs) when they differ from the last ones. */
        bool stale (double na, double nb = 0.0, double nc = 0.0) noexcept
        {
            if (na == a && nb == b && nc == c)
                return false;
            a = na;
            b = nb;
            c = nc;
            return true;
        }

        void forget() noexcept { a = std::numeric_limits<double>::quiet_NaN(); }
    };

    /** One display band: its centre and the FFT bins it covers, both ends included. */
    struct Band
    {
        double centre = 0.0;  // Hz
        int firstBin = 0;
        int lastBin = 0;
    };

    /** Positions of the single-writer (process), single-reader (idle; setFaceShown drops what is queued)
        sample queue. */
    struct Fifo
    {
        int capacity = FIFO_SIZE;        // slots in fifoData
        std::atomic<int> readPos { 0 };  // stored by the reader only
        std::atomic<int> writePos { 0 }; // stored by the writer only
    };

    // Filters and processing.
    double sampleRate = 48000.0;            // set by prepare
    int channels = 2;                       // 1 or 2, set by prepare
    std::array<Coeffs, NSECTIONS> design;   // coefficients designed for the current sub-block
    bool lcActive = false;                  // the low cut runs in the current sub-block
    bool lc2Active = false;                 // its second section runs
    bool hcActive = false;                  // the high cut runs
    std::array<Section, NSECTIONS> filters; // what the audio passes through
    bool firstBlock = true;                 // the next sub-block takes its designs without a ramp
    bool hcPrime[2] { false, false };       // per channel: settle the high cut on the next input sample
    bool mixesReady = false;                // lcMix and hcMix have been set from their switches
    double lcMix = 0.0, lcMixFrom = 0.0, lcMixTo = 0.0;  // low cut wet share: now, sub-block start, end
    double hcMix = 0.0, hcMixFrom = 0.0, hcMixTo = 0.0;  // high cut wet share: now, sub-block start, end
    std::array<Smoother, NSMOOTH> smoothers;  // lcfreq, lsgain, lsfreq, lmgain, lmfreq, lmq, hmgain, hmfreq,
                                              // hmq, hsgain, hsfreq, hcfreq
    std::array<DesignKey, NSECTIONS> designs; // inputs of each entry of `design`
    double decay = 1.0;                     // smoothing factor of one sub-block of decayLength samples
    int decayLength = -1;                   // sub-block length decay was worked out for (-1: none yet)
    double outGainDb = std::numeric_limits<double>::quiet_NaN(); // output setting outGainTarget was made from, dB
    double outGainTarget = 1.0;             // that setting as a linear gain
    double outGain = 0.0;                   // output gain, linear, at the end of the last sub-block
    bool outGainReady = false;              // outGain has been set from the setting

    // Spectrum.
    Fifo fifo;                              // queue positions
    std::vector<float> fifoData;            // queued output samples, mono
    zv::fx::Fft fft { FFT_SIZE };           // the transform
    std::vector<double> fftWork;            // transform work area: FFT_SIZE real parts, then FFT_SIZE imaginary
    std::vector<float> window;              // periodic Hann window, FFT_SIZE
    std::vector<float> history;             // ring of the latest FFT_SIZE samples
    int historyPos = 0;                     // next write position in history (the oldest sample)
    float windowGain = 1.0f;                // scale that makes a full-scale sine read 1
    std::vector<Band> bands;                // display bands (NBANDS once prepared)
    std::vector<float> levels;              // band levels, dB
    bool bandsSent = false;                 // the band centres have been reported
    bool analysing = true;                  // a face shows the spectrum: idle analyses it
    int analyses = 0;                       // analysis passes since construction, decays included

private:
    void subBlock (float* const* ch, int nch, int n, const float* params);
    void push (float* const* ch, int nch, int n) noexcept;
    void analyse();
    /** Clears the history and sets every level to the floor. */
    void restartAnalysis();

    // Spectrum buffers are sized once in the constructor and only rewritten afterwards; this lock keeps
    // a prepare on the host's thread from rewriting them (or the rate) while idle, report or message reads them.
    std::mutex spectrumLock;
    int bandCount = 0;                      // bands in use: 0 until the first prepare, then NBANDS
};

} // namespace varnel
