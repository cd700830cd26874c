#include "EqEngine.h"

#include <algorithm>
#include <cmath>

namespace varnel
{

namespace
{
/** How one setting is read: its default for values that are not finite, and its range. */
struct Setting
{
    double def, lo, hi;
};

constexpr Setting settings[16] = {
    { 0, 0, 1 },           // 0 lcon
    { 40, 20, 1000 },      // 1 lcfreq, Hz
    { 0, 0, 1 },           // 2 lcslope
    { 0, -15, 15 },        // 3 lsgain, dB
    { 100, 30, 600 },      // 4 lsfreq, Hz
    { 0, -15, 15 },        // 5 lmgain, dB
    { 350, 80, 2500 },     // 6 lmfreq, Hz
    { 1, 0.3, 8 },         // 7 lmq
    { 0, -15, 15 },        // 8 hmgain, dB
    { 2800, 600, 12000 },  // 9 hmfreq, Hz
    { 1, 0.3, 8 },         // 10 hmq
    { 0, -15, 15 },        // 11 hsgain, dB
    { 9000, 1500, 18000 }, // 12 hsfreq, Hz
    { 0, 0, 1 },           // 13 hcon
    { 18000, 1500, 22000 },// 14 hcfreq, Hz
    { 0, -18, 18 },        // 15 output, dB
};

/** Setting i of the array: the default when missing or not finite, else clamped to its range. */
double setting (const float* params, int i) noexcept
{
    const auto& s = settings[i];
    if (params == nullptr || ! std::isfinite (params[i]))
        return s.def;
    return std::clamp ((double) params[i], s.lo, s.hi);
}

// The setting behind each smoother, and whether it is smoothed as ln Hz.
constexpr int smoothIndex[Engine::NSMOOTH] = { 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14 };
constexpr bool smoothLog[Engine::NSMOOTH] = { true, false, true, false, true, false,
                                              false, true, false, false, true, true };

// Sections, in the order the audio meets them.
enum { LC1, LC2, LS, LM, HM, HS, HC1, HC2 };

constexpr double Q_BUTTER2 = 1.4142135623730951;   // 2 Q of the 2nd-order Butterworth (Q 0.7071)
constexpr double Q_BUTTER4A = 1.082392200292394;   // 2 Q of the 4th-order Butterworth's first pair (Q 0.5412)
constexpr double Q_BUTTER4B = 2.613125929752753;   // 2 Q of its second pair (Q 1.3066)
constexpr double HALF_BAND = 1.0594630943592953;   // 2^(1/12): half a sixth of an octave
constexpr double BAND_STEP = 1.122462048309373;    // 2^(1/6): one band to the next
} // namespace

Engine::Engine()
    : fifoData ((size_t) FIFO_SIZE, 0.0f),
      fftWork ((size_t) (2 * FFT_SIZE), 0.0),
      window ((size_t) FFT_SIZE, 0.0f),
      history ((size_t) FFT_SIZE, 0.0f),
      bands ((size_t) NBANDS),
      levels ((size_t) NBANDS, FLOOR_DB)
{
}

void Engine::prepare (double newRate, int, int numChannels)
{
    const std::lock_guard<std::mutex> lock (spectrumLock);   // idle reads the rate as well
    sampleRate = std::isfinite (newRate) && newRate > 1000.0 ? newRate : 48000.0;
    channels = numChannels < 2 ? 1 : 2;
    for (auto& f : filters)
        f.clear();
    firstBlock = true;
    mixesReady = false;
    for (auto& s : smoothers)
        s.ready = false;
    outGain = 1.0;
    outGainReady = false;
    for (auto& d : designs)
        d.forget();   // designs depend on the rate
    decayLength = -1;

    fifo.readPos.store (0, std::memory_order_release);
    fifo.writePos.store (0, std::memory_order_release);

    // Sixth-octave bands from 20 Hz up to about 18.2 kHz; each covers the bins within half a band.
    const double binWidth = sampleRate / FFT_SIZE;
    int count = 0;
    for (double centre = 20.0; centre <= 20002.0 && count < NBANDS; centre *= BAND_STEP, ++count)
    {
        auto& b = bands[(size_t) count];
        b.centre = centre;
        b.firstBin = std::max (1, (int) std::ceil (centre / HALF_BAND / binWidth));
        b.lastBin = std::max (1, (int) std::floor (centre * HALF_BAND / binWidth));
    }
    bandCount = count;

    // Periodic Hann window, in single precision; its gain makes a full-scale sine read 1.
    double sum = 0.0;
    for (int i = 0; i < FFT_SIZE; ++i)
    {
        window[(size_t) i] = 0.5f - 0.5f * std::cos (2.0f * juce::MathConstants<float>::pi * (float) i / (float) FFT_SIZE);
        sum += window[(size_t) i];
    }
    windowGain = (float) (2.0 / sum);
    restartAnalysis();
    bandsSent = false;
}

void Engine::restartAnalysis()
{
    std::fill (history.begin(), history.end(), 0.0f);
    historyPos = 0;
    std::fill (levels.begin(), levels.end(), FLOOR_DB);
}

void Engine::process (juce::AudioBuffer<float>& buffer, const float* params, const zv::HostInfo&)
{
    const int nch = std::min (buffer.getNumChannels(), channels);
    const int total = buffer.getNumSamples();
    float* ch[2] = { nch > 0 ? buffer.getWritePointer (0) : nullptr, nch > 1 ? buffer.getWritePointer (1) : nullptr };

    for (int start = 0; start < total; start += SUB)
    {
        float* part[2] = { ch[0] != nullptr ? ch[0] + start : nullptr, ch[1] != nullptr ? ch[1] + start : nullptr };
        subBlock (part, nch, std::min (SUB, total - start), params);
    }

    for (auto& f : filters)
        f.heal();

    push (ch, nch, total);
}

void Engine::subBlock (float* const* ch, int nch, int n, const float* params)
{
    if (n != decayLength)
    {
        const double T = n / sampleRate;            // sub-block length, s
        decay = std::exp (-150.0 * T);              // 1/150 s time constant
        decayLength = n;
    }

    // 1-2. Settings, smoothed; a target's logarithm is worked out again only when its setting moves.
    for (int j = 0; j < NSMOOTH; ++j)
    {
        auto& s = smoothers[(size_t) j];
        const double raw = setting (params, smoothIndex[j]);
        if (! (raw == s.raw))
        {
            s.raw = raw;
            s.target = smoothLog[j] ? std::log (raw) : raw;
        }
        const double target = s.target;
        if (s.ready && std::isfinite (s.value))
            s.value = target + decay * (s.value - target);
        else
        {
            s.value = target;
            s.ready = true;
        }
    }
    const double lcFreq = smoothers[0].hz();
    const double lsGain = smoothers[1].value, lsFreq = smoothers[2].hz();
    const double lmGain = smoothers[3].value, lmFreq = smoothers[4].hz(), lmQ = smoothers[5].value;
    const double hmGain = smoothers[6].value, hmFreq = smoothers[7].hz(), hmQ = smoothers[8].value;
    const double hsGain = smoothers[9].value, hsFreq = smoothers[10].hz();
    const double hcFreq = smoothers[11].hz();
    const bool slope24 = setting (params, 2) > 0.5;

    // 3. Cut switches: each mix moves by one step per sub-block, 20 ms from 0 to 1.
    const double step = n / (0.02 * sampleRate);
    const bool lcOn = setting (params, 0) > 0.5;
    const bool hcOn = setting (params, 13) > 0.5 && hcFreq < 0.45 * sampleRate;
    if (! mixesReady)
    {
        lcMix = lcOn ? 1.0 : 0.0;
        hcMix = hcOn ? 1.0 : 0.0;
        mixesReady = true;
    }
    lcMixFrom = lcMix;
    lcMix = lcOn ? std::min (1.0, lcMix + step) : std::max (0.0, lcMix - step);
    lcMixTo = lcMix;
    hcMixFrom = hcMix;
    hcMix = hcOn ? std::min (1.0, hcMix + step) : std::max (0.0, hcMix - step);
    hcMixTo = hcMix;

    // 4. Low cut activity; a second section that joins starts from silence.
    if (! lc2Active && slope24 && lcMixFrom > 0.0)
        filters[LC2].clear();
    if (lcMixFrom > 0.0)
    {
        lcActive = true;
        lc2Active = slope24;
    }
    else
    {
        lcActive = lcMixTo > 0.0;
        lc2Active = slope24 && lcMixTo > 0.0;
    }

    // 5. Designs, each worked out again only when what it is made from moves.
    if (lcActive)
    {
        if (designs[LC1].stale (lcFreq, slope24 ? Q_BUTTER4A : Q_BUTTER2))
            design[LC1] = highPass (lcFreq, sampleRate, slope24 ? Q_BUTTER4A : Q_BUTTER2);
        if (slope24 && designs[LC2].stale (lcFreq, Q_BUTTER4B))
            design[LC2] = highPass (lcFreq, sampleRate, Q_BUTTER4B);
    }
    if (designs[LS].stale (lsFreq, lsGain))
        design[LS] = lowShelf (lsFreq, sampleRate, lsGain);
    if (designs[LM].stale (lmFreq, lmGain, lmQ))
        design[LM] = peak (lmFreq, sampleRate, lmGain, lmQ);
    if (designs[HM].stale (hmFreq, hmGain, hmQ))
        design[HM] = peak (hmFreq, sampleRate, hmGain, hmQ);
    if (designs[HS].stale (hsFreq, hsGain))
        design[HS] = highShelf (hsFreq, sampleRate, hsGain);
    const bool hcWasActive = hcActive;
    hcActive = hcMixFrom > 0.0 || hcMixTo > 0.0;
    if (hcActive && ! hcWasActive)
        hcPrime[0] = hcPrime[1] = true;
    if (hcActive && designs[HC1].stale (hcFreq))
    {
        design[HC1] = lowPass (hcFreq, sampleRate, Q_BUTTER4A);
        design[HC2] = lowPass (hcFreq, sampleRate, Q_BUTTER4B);
    }

    // 6. Cuts that do not run keep no memory.
    if (! lcActive)
    {
        filters[LC1].clear();
        filters[LC2].clear();
    }
    if (! hcActive)
    {
        filters[HC1].clear();
        filters[HC2].clear();
    }

    // 7. Hand-over: running sections ramp from their last coefficients to the new design.
    const bool running[NSECTIONS] = { lcActive, lc2Active, true, true, true, true, hcActive, hcActive };
    for (int s = 0; s < NSECTIONS; ++s)
    {
        auto& f = filters[(size_t) s];
        if (firstBlock || ! running[s])
            f.from = f.to = design[(size_t) s];
        else
        {
            f.from = f.to;
            f.to = design[(size_t) s];
        }
    }
    firstBlock = false;

    // 8. Output gain, smoothed like the settings.
    const double outDb = setting (params, 15);
    if (! (outDb == outGainDb))
    {
        outGainDb = outDb;
        outGainTarget = std::pow (10.0, outDb / 20.0);
    }
    const double target = outGainTarget;
    const double gainFrom = outGain;
    if (outGainReady && std::isfinite (outGain))
        outGain = target + decay * (outGain - target);
    else
    {
        outGain = target;
        outGainReady = true;
    }
    const double gainTo = outGain;

    // 9. Samples, one stage at a time across the sub-block (each sample meets the same sums as it would
    //    passing the whole chain at once). A 0 dB shelf or peak at rest passes its input untouched.
    for (int k = 0; k < nch; ++k)
    {
        double x[SUB], y[SUB];
        for (int i = 0; i < n; ++i)
        {
            x[i] = ch[k][i];
            if (! std::isfinite (x[i]) || std::abs (x[i]) > 1000.0)
                x[i] = 0.0;
        }

        if (lcActive)
        {
            std::copy (x, x + n, y);
            filters[LC1].process (k, y, n);
            if (lc2Active)
                filters[LC2].process (k, y, n);
            for (int i = 0; i < n; ++i)
            {
                const double lcWet = lcMixFrom + (lcMixTo - lcMixFrom) * ((double) (i + 1) / n);
                x[i] = x[i] + (y[i] - x[i]) * lcWet;
            }
        }

        for (int s : { LS, LM, HM, HS })
        {
            auto& f = filters[(size_t) s];
            if (f.still() && f.passes() && f.settled (k))
                f.follow (k, x, n);
            else
                f.process (k, x, n);
        }

        if (hcActive)
        {
            if (hcPrime[k] && n > 0)
            {
                hcPrime[k] = false;
                filters[HC1].fill (k, x[0]);
                filters[HC2].fill (k, x[0]);
            }
            std::copy (x, x + n, y);
            filters[HC1].process (k, y, n);
            filters[HC2].process (k, y, n);
            for (int i = 0; i < n; ++i)
            {
                const double hcWet = hcMixFrom + (hcMixTo - hcMixFrom) * ((double) (i + 1) / n);
                x[i] = x[i] + (y[i] - x[i]) * hcWet;
            }
        }

        for (int i = 0; i < n; ++i)
        {
            const double g = gainFrom + (gainTo - gainFrom) * ((double) (i + 1) / n);
            ch[k][i] = (float) (x[i] * g);
        }
    }
}

void Engine::push (float* const* ch, int nch, int n) noexcept
{
    if (nch < 1 || n < 1)
        return;
    const int cap = fifo.capacity;
    const int r = fifo.readPos.load (std::memory_order_acquire);
    const int w = fifo.writePos.load (std::memory_order_relaxed);
    const int room = w >= r ? cap - (w - r) : r - w;
    const int count = std::min (n, room - 1);
    if (count < 1)
        return;
    int pos = w;
    for (int i = 0; i < count; ++i)
    {
        fifoData[(size_t) pos] = nch > 1 ? (ch[0][i] + ch[1][i]) * 0.5f : ch[0][i];
        if (++pos == cap)
            pos = 0;
    }
    fifo.writePos.store (pos, std::memory_order_release);
}

void Engine::idle (const float*)
{
    const std::lock_guard<std::mutex> lock (spectrumLock);
    if (bandCount == 0 || ! analysing)
        return;   // not prepared yet, or nobody sees the spectrum
    analyse();
}

void Engine::setFaceShown (bool shown)
{
    const std::lock_guard<std::mutex> lock (spectrumLock);
    if (shown == analysing)
        return;
    analysing = shown;
    if (! shown)
        return;
    // Everything queued was played while nobody looked (a full queue may be minutes old): dropped,
    // as the reader may; the audio thread goes on writing behind it.
    fifo.readPos.store (fifo.writePos.load (std::memory_order_acquire), std::memory_order_release);
    restartAnalysis();
}

void Engine::analyse()
{
    ++analyses;

    // 1. Drain the queue into the history ring.
    const int cap = fifo.capacity;
    const int w = fifo.writePos.load (std::memory_order_acquire);
    const int r = fifo.readPos.load (std::memory_order_relaxed);
    int ready = w - r;
    if (ready < 0)
        ready += cap;
    int pos = r;
    for (int i = 0; i < ready; ++i)
    {
        history[(size_t) historyPos] = fifoData[(size_t) pos];
        historyPos = (historyPos + 1) % FFT_SIZE;
        if (++pos == cap)
            pos = 0;
    }
    fifo.readPos.store (pos, std::memory_order_release);

    // 2. No new audio: every level sinks by 3 dB, to no less than the floor.
    if (ready == 0)
    {
        for (int b = 0; b < bandCount; ++b)
            levels[(size_t) b] = std::max (levels[(size_t) b] - 3.0f, FLOOR_DB);
        return;
    }

    // 3. Windowed frame, oldest sample first, through the unscaled transform.
    double* re = fftWork.data();
    double* im = re + FFT_SIZE;
    for (int i = 0; i < FFT_SIZE; ++i)
    {
        re[i] = history[(size_t) ((historyPos + i) % FFT_SIZE)] * window[(size_t) i];
        im[i] = 0.0;
    }
    fft.run (re, im, false);

    // 4. Band powers; a band over three bins or more sums them over the Hann main lobe's 1.5.
    constexpr int top = FFT_SIZE / 2 - 1;   // last bin used
    const double binWidth = sampleRate / FFT_SIZE;
    const double scale = (double) windowGain * (double) windowGain;
    const auto power = [re, im, scale] (int k) { return scale * (re[k] * re[k] + im[k] * im[k]); };
    for (int b = 0; b < bandCount; ++b)
    {
        const auto& band = bands[(size_t) b];
        const int lo = band.firstBin, hi = band.lastBin;
        double P = 0.0;
        if (hi < lo)
            P = power (std::min ((int) (band.centre / binWidth), top));
        else if (lo <= top)
        {
            const int end = std::min (hi, top);
            if (hi - lo >= 2)
            {
                double sum = 0.0;
                for (int k = lo; k <= end; ++k)
                    sum += power (k);
                P = sum / 1.5;
            }
            else
                for (int k = lo; k <= end; ++k)
                    P = std::max (P, power (k));
        }
        const float L = (float) (10.0 * std::log10 (std::max (P, 1e-14)));
        auto& level = levels[(size_t) b];
        level = L > level ? L : 0.3f * L + 0.7f * level;
    }
}

void Engine::report (juce::DynamicObject& out)
{
    const std::lock_guard<std::mutex> lock (spectrumLock);
    juce::Array<juce::var> spec;
    for (int b = 0; b < bandCount; ++b)
        spec.add ((double) (std::roundf (levels[(size_t) b] * 10.0f) / 10.0f));   // tenths of a dB, in float
    out.setProperty ("spec", spec);
    if (! bandsSent)
    {
        bandsSent = true;
        juce::Array<juce::var> centres;
        for (int b = 0; b < bandCount; ++b)
            centres.add (std::round (bands[(size_t) b].centre));   // whole Hz, halves away from zero
        out.setProperty ("bands", centres);
    }
}

void Engine::message (const juce::var& msg)
{
    if (msg.isObject() && msg["cmd"].toString() == "bands")
    {
        const std::lock_guard<std::mutex> lock (spectrumLock);
        bandsSent = false;
    }
}

} // namespace varnel
