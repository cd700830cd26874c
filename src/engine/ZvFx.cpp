#include "ZvFx.h"

#include <cstring>

namespace zv::fx
{

Processor::Processor (int nParams_, int mixIndex_, int outIndex_, int bypassIndex_)
    : nParams (std::max (0, nParams_)), mixIndex (mixIndex_), outIndex (outIndex_), bypassIndex (bypassIndex_),
      lastParams ((size_t) nParams, 0.0f), paramsCopy ((size_t) nParams, 0.0f)
{
}

void Processor::prepare (double sampleRate, int, int)
{
    fs = sampleRate;
    ready = started = false;
    mix = gain = gate = 1.0;
    byp = 0.0;
    lat = wait = dpos = 0;
    inPeak = outPeak = 0.0;
    dryLineL.assign ((size_t) DLEN, 0.0f);
    dryLineR.assign ((size_t) DLEN, 0.0f);
    std::fill (paramsCopy.begin(), paramsCopy.end(), 0.0f);
    p = paramsCopy.data();
    start();
    reset();
    latency.store (0, std::memory_order_relaxed);
    busySeconds = spanSeconds = 0.0;
}

int Processor::latencyHint (const float* params)
{
    if (nParams > 0)
        std::memcpy (paramsCopy.data(), params, sizeof (float) * (size_t) nParams);
    p = paramsCopy.data();
    changed();
    const int l = juce::jlimit (0, LATENCY_LIMIT, latencyFor());
    latency.store (l, std::memory_order_relaxed);
    std::fill (paramsCopy.begin(), paramsCopy.end(), 0.0f);
    return l;
}

double Processor::mixTarget() const noexcept
{
    double m = 100.0;
    if (mixOverride >= 0.0) // false for NaN
        m = mixOverride;
    else if (mixIndex >= 0)
        m = p[mixIndex];
    return m / 100.0;
}

double Processor::gainTarget() const noexcept
{
    return std::pow (10.0, (outIndex >= 0 ? (double) p[outIndex] : 0.0) / 20.0);
}

double Processor::bypassTarget() const noexcept
{
    return (bypassIndex >= 0 && p[bypassIndex] > 0.5f) ? 1.0 : 0.0;
}

void Processor::process (juce::AudioBuffer<float>& buffer, const float* params, const zv::HostInfo& hostInfo)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
    {
        sideInL = sideInR = nullptr;
        return;
    }

    const auto t0 = Clock::ticks();
    host = hostInfo;
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;

    if (nParams > 0)
        std::memcpy (paramsCopy.data(), params, sizeof (float) * (size_t) nParams);
    p = paramsCopy.data();

    if (! ready)
    {
        mix = mixTarget();
        gain = gainTarget();
        byp = bypassTarget();
        ready = true;
        lastParams = paramsCopy;
        changed();
    }
    else if (nParams > 0 && std::memcmp (lastParams.data(), paramsCopy.data(), sizeof (float) * (size_t) nParams) != 0)
    {
        std::memcpy (lastParams.data(), paramsCopy.data(), sizeof (float) * (size_t) nParams);
        changed();
    }

    for (int off = 0; off < numSamples; off += CHUNK)
    {
        const int n = std::min (CHUNK, numSamples - off);
        render (left + off, right != nullptr ? right + off : nullptr, n, off);
        if (host.playing && host.hasPosition)
            host.ppq += n / fs * host.bpm / 60.0;
    }

    sideInL = sideInR = nullptr;

    busySeconds += Clock::seconds (t0, Clock::ticks());
    spanSeconds += numSamples / fs;
    if (spanSeconds >= 1.0)
    {
        load.store ((float) (busySeconds / spanSeconds), std::memory_order_relaxed);
        busySeconds = spanSeconds = 0.0;
    }
}

void Processor::render (float* left, float* right, int n, int off)
{
    // 1. side-chain
    hasSide = sideInL != nullptr;
    for (int i = 0; i < n; ++i)
    {
        sideL[i] = hasSide ? clean (sideInL[off + i]) : 0.0;
        sideR[i] = hasSide ? clean (sideInR[off + i]) : 0.0;
    }

    // 2. input, 3. input peak
    double L[CHUNK], R[CHUNK];
    for (int i = 0; i < n; ++i)
    {
        L[i] = clean (left[i]);
        R[i] = right != nullptr ? clean (right[i]) : L[i];
        inPeak = std::max ({ inPeak, std::abs (L[i]), std::abs (R[i]) });
    }

    // 4. latency switch
    const int want = juce::jlimit (0, LATENCY_LIMIT, latencyFor());
    const double step = n / (FADE_TIME * fs);
    const double gate0 = gate;
    double gate1 = gate0;
    if (wait > 0)
        wait -= n;
    if (want != lat)
    {
        if (gate0 == 0.0 || ! started)
        {
            lat = want;
            latency.store (want, std::memory_order_relaxed);
            wait = started ? want : 0;
            reset();
            std::fill (dryLineL.begin(), dryLineL.end(), 0.0f);
            std::fill (dryLineR.begin(), dryLineR.end(), 0.0f);
            gate1 = started ? 0.0 : 1.0;
        }
        else
            gate1 = std::max (0.0, gate0 - step);
    }
    else
        gate1 = wait > 0 ? std::max (0.0, gate0 - step) : std::min (1.0, gate0 + step);
    gate = gate1;
    started = true;

    // 5. dry path
    constexpr int mask = DLEN - 1;
    for (int i = 0; i < n; ++i)
    {
        const int w = (dpos + i) & mask;
        dryLineL[(size_t) w] = (float) L[i];
        dryLineR[(size_t) w] = (float) R[i];
        const int r = (dpos + i - lat) & mask;
        dryL[i] = dryLineL[(size_t) r];
        dryR[i] = dryLineR[(size_t) r];
    }
    dpos = (dpos + n) & mask;

    // 6. the engine
    run (L, R, n);

    // 7. glides, once per chunk
    const double k = 1.0 - std::exp (-n / (fs * GLIDE_TIME));
    const double m0 = mix, g0 = gain, b0 = byp;
    const double m1 = glide (m0, mixTarget(), k);
    const double g1 = glide (g0, gainTarget(), k);
    const double b1 = glide (b0, bypassTarget(), k);
    mix = m1;
    gain = g1;
    byp = b1;

    // 8. output
    bool failed = false;
    for (int i = 0; i < n; ++i)
    {
        const double t = (i + 1) / (double) n;
        const double b = b0 + (b1 - b0) * t;
        const double wet = (m0 + (m1 - m0) * t) * (1.0 - b);
        const double gl = g0 + (g1 - g0) * t;
        const double g = gl + b * (1.0 - gl);
        const double f = gate0 + (gate1 - gate0) * t;
        const double s = f * f * (3.0 - 2.0 * f);
        double l = (dryL[i] + wet * (L[i] - dryL[i])) * g * s;
        double r = (dryR[i] + wet * (R[i] - dryR[i])) * g * s;
        if (std::isnan (l) || std::isnan (r) || std::abs (l) >= OUTPUT_LIMIT || std::abs (r) >= OUTPUT_LIMIT)
        {
            l = r = 0.0;
            failed = true;
        }
        left[i] = (float) l;
        if (right != nullptr)
            right[i] = (float) r;
        outPeak = std::max ({ outPeak, std::abs (l), std::abs (r) });
    }

    // 9. recovery
    if (failed)
    {
        reset();
        std::fill (dryLineL.begin(), dryLineL.end(), 0.0f);
        std::fill (dryLineR.begin(), dryLineR.end(), 0.0f);
        if (! std::isfinite (mix))
            mix = 1.0;
        if (! std::isfinite (gain))
            gain = 1.0;
        if (! std::isfinite (byp))
            byp = 0.0;
        faults.fetch_add (1, std::memory_order_relaxed);
    }

    // 10. meters and hooks
    raise (inPk, (float) inPeak);
    raise (outPk, (float) outPeak);
    after (left, right != nullptr ? right : left, n);
    inPeak = outPeak = 0.0;
    renders.fetch_add (1, std::memory_order_relaxed);
    spanSamples.fetch_add (n, std::memory_order_relaxed);
}

void Processor::report (juce::DynamicObject& out)
{
    out.setProperty ("type", "meter");
    out.setProperty ("inPk", (double) inPk.exchange (0.0f, std::memory_order_relaxed));
    out.setProperty ("outPk", (double) outPk.exchange (0.0f, std::memory_order_relaxed));
    out.setProperty ("latency", latency.load (std::memory_order_relaxed));
    out.setProperty ("load", (double) load.load (std::memory_order_relaxed));
    out.setProperty ("overruns", 0);
    out.setProperty ("sr", fs);
    out.setProperty ("live", renders.exchange (0, std::memory_order_relaxed) > 0);
    out.setProperty ("span", spanSamples.exchange (0, std::memory_order_relaxed));
    extra (out);
}

void Processor::setSidechain (const float* left, const float* right)
{
    sideInL = left;
    sideInR = right != nullptr ? right : left;
}

void Processor::message (const juce::var& msg)
{
    if (msg.isObject() && msg["type"].toString() == "set")
        faceSetting (msg["k"].toString(), msg.getProperty ("v", juce::var()));
    else
        other (msg);
}

} // namespace zv::fx
