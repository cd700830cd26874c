/*
 * Drives an engine's run() hook and does the work around it. Each block's settings are copied and
 * compared with the last ones, then the block is cut into chunks that pass through render(): clean
 * the input, settle the delay, store and read the dry path, run the engine, blend, check and write
 * back. The fade value gate, the delay lat and the dry lines change together, so that dry and wet
 * stay aligned. prepare() must come before process(), and a side-chain has to be set again for
 * each block. Meter values leave through atomics that report() collects.
 */
#include "ZvFx.h"

#include <cstring>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace zv::fx
{

// The vectors are sized from the member nParams, which is declared before them in the class and so
// is initialised first. A negative count becomes 0.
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
    // Settings are zeroed and p is set before the hooks run, so start() and reset() can read p;
    // the real settings arrive with the first block. The dry lines are allocated here, and
    // render() only refills them.
    std::fill (paramsCopy.begin(), paramsCopy.end(), 0.0f);
    p = paramsCopy.data();
    start();
    reset();
    latency.store (0, std::memory_order_relaxed);
    busySeconds = spanSeconds = 0.0;
}

int Processor::latencyHint (const float* params)
{
    // Borrows paramsCopy for the query and zeroes it afterwards. changed() comes before
    // latencyFor(), so the delay can depend on what the engine derives from these settings.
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
    // Decibels to linear gain: -6 gives about 0.501, and 0, or no output parameter, gives 1.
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
        // An empty block still uses up its side-chain, so the pointers cannot be applied to a
        // later block.
        sideInL = sideInR = nullptr;
        return;
    }

    const auto t0 = Clock::ticks();
    host = hostInfo;
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;

    // The copy keeps the settings fixed for the whole block, whatever happens to the caller's
    // array.
    if (nParams > 0)
        std::memcpy (paramsCopy.data(), params, sizeof (float) * (size_t) nParams);
    p = paramsCopy.data();

    if (! ready)
    {
        // The first block takes the targets directly, so playback does not open with a glide from
        // the defaults.
        mix = mixTarget();
        gain = gainGoal = gainTarget();
        byp = bypassTarget();
        ready = true;
        lastParams = paramsCopy;
        changed();
    }
    else if (nParams > 0 && std::memcmp (lastParams.data(), paramsCopy.data(), sizeof (float) * (size_t) nParams) != 0)
    {
        // The comparison is by bytes: a NaN that stays the same does not trigger changed() on
        // every block, while 0.0 turning into -0.0 does.
        std::memcpy (lastParams.data(), paramsCopy.data(), sizeof (float) * (size_t) nParams);
        gainGoal = gainTarget();
        changed();
    }

    // 300 samples become chunks of 128, 128 and 44; off also locates each chunk in the side-chain.
    for (int off = 0; off < numSamples; off += CHUNK)
    {
        const int n = std::min (CHUNK, numSamples - off);
        render (left + off, right != nullptr ? right + off : nullptr, n, off);
        // Moves the position on in quarter notes for the next chunk: 128 samples at 48000 Hz and
        // 120 bpm add about 0.00533.
        if (host.playing && host.hasPosition)
            host.ppq += n / fs * host.bpm / 60.0;
    }

    sideInL = sideInR = nullptr;

    busySeconds += Clock::seconds (t0, Clock::ticks());
    spanSeconds += numSamples / fs;
    // The load is published once at least a second of audio has gathered: 0.05 s of work over 1 s
    // gives 0.05.
    if (spanSeconds >= 1.0)
    {
        load.store ((float) (busySeconds / spanSeconds), std::memory_order_relaxed);
        busySeconds = spanSeconds = 0.0;
    }
}

namespace
{
    /** Cleans n input samples into out (see clean()) and returns the largest magnitude written. */
    double cleanInto (const float* in, double* out, int n) noexcept
    {
        int i = 0;
        double peak = 0.0;
#if defined(__SSE2__)
        // Two samples per lane pair: the mask keeps |x| >= TINY (false for NaN), min/max clamp to +-64.
        const __m128d sign = _mm_set1_pd (-0.0), tiny = _mm_set1_pd (TINY);
        const __m128d hi = _mm_set1_pd (INPUT_LIMIT), lo = _mm_set1_pd (-INPUT_LIMIT);
        __m128d pk = _mm_setzero_pd();
        for (; i + 2 <= n; i += 2)
        {
            // Loads exactly two floats with no alignment demand, so nothing past in + n is read.
            const __m128d x = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (in + i))));
            const __m128d keep = _mm_cmpge_pd (_mm_andnot_pd (sign, x), tiny);
            // For NaN, max returns its second operand, -64, and the cleared keep mask then turns
            // that into 0. An input of 100 becomes 64.
            const __m128d v = _mm_and_pd (keep, _mm_min_pd (_mm_max_pd (x, lo), hi));
            _mm_storeu_pd (out + i, v);
            pk = _mm_max_pd (pk, _mm_andnot_pd (sign, v));
        }
        peak = std::max (_mm_cvtsd_f64 (pk), _mm_cvtsd_f64 (_mm_unpackhi_pd (pk, pk)));
#endif
        // Takes the odd last sample, or the whole chunk where SSE2 is absent.
        for (; i < n; ++i)
        {
            out[i] = clean (in[i]);
            peak = std::max (peak, std::abs (out[i]));
        }
        return peak;
    }

    /** Zeroes both samples of every pair whose output fails the check (NaN or |x| >= OUTPUT_LIMIT), stores
        them as floats (r only when rOut is given) and returns whether any failed; peak is raised to the
        largest magnitude stored. */
    bool checkOut (const double* l, const double* r, float* lOut, float* rOut, int n, double& peak) noexcept
    {
        int i = 0;
        bool failed = false;
#if defined(__SSE2__)
        const __m128d sign = _mm_set1_pd (-0.0), limit = _mm_set1_pd (OUTPUT_LIMIT);
        __m128d pk = _mm_setzero_pd();
        int bad = 0;
        for (; i + 2 <= n; i += 2)
        {
            __m128d a = _mm_loadu_pd (l + i), b = _mm_loadu_pd (r + i);
            // Both channels share one mask, so a bad left sample silences the right one too. The
            // less-than test is false for NaN.
            const __m128d ok = _mm_and_pd (_mm_cmplt_pd (_mm_andnot_pd (sign, a), limit),
                                           _mm_cmplt_pd (_mm_andnot_pd (sign, b), limit));
            // The mask is 3 when both samples pass; the XOR makes that 0. If only the first fails,
            // 2 ^ 3 = 1 marks the chunk.
            bad |= _mm_movemask_pd (ok) ^ 3;
            a = _mm_and_pd (a, ok);
            b = _mm_and_pd (b, ok);
            pk = _mm_max_pd (pk, _mm_max_pd (_mm_andnot_pd (sign, a), _mm_andnot_pd (sign, b)));
            _mm_storel_pi (reinterpret_cast<__m64*> (lOut + i), _mm_cvtpd_ps (a));
            if (rOut != nullptr)
                _mm_storel_pi (reinterpret_cast<__m64*> (rOut + i), _mm_cvtpd_ps (b));
        }
        failed = bad != 0;
        peak = std::max ({ peak, _mm_cvtsd_f64 (pk), _mm_cvtsd_f64 (_mm_unpackhi_pd (pk, pk)) });
#endif
        for (; i < n; ++i)
        {
            double a = l[i], b = r[i];
            // NaN needs its own test here because NaN >= OUTPUT_LIMIT is false.
            if (std::isnan (a) || std::isnan (b) || std::abs (a) >= OUTPUT_LIMIT || std::abs (b) >= OUTPUT_LIMIT)
            {
                a = b = 0.0;
                failed = true;
            }
            lOut[i] = (float) a;
            if (rOut != nullptr)
                rOut[i] = (float) b;
            peak = std::max ({ peak, std::abs (a), std::abs (b) });
        }
        return failed;
    }

    /** Writes n samples into the ring line at pos, as floats. */
    void toLine (std::vector<float>& line, int pos, const double* in, int n) noexcept
    {
        float* d = line.data();
        // Splits the copy at the end of the ring: at pos 131000, 128 samples go as 72 up to the
        // end and 56 from index 0.
        const int first = std::min (n, DLEN - pos);
        for (int i = 0; i < first; ++i)
            d[pos + i] = (float) in[i];
        for (int i = first; i < n; ++i)
            d[i - first] = (float) in[i];
    }

    /** Reads n samples from the ring line at pos, widened to doubles. */
    void fromLine (const std::vector<float>& line, int pos, double* out, int n) noexcept
    {
        const float* s = line.data();
        const int first = std::min (n, DLEN - pos);
        for (int i = 0; i < first; ++i)
            out[i] = s[pos + i];
        for (int i = first; i < n; ++i)
            out[i] = s[i - first];
    }
} // namespace

void Processor::render (float* left, float* right, int n, int off)
{
    // 1. side-chain
    hasSide = sideInL != nullptr;
    if (hasSide)
    {
        cleanInto (sideInL + off, sideL, n);
        cleanInto (sideInR + off, sideR, n);
        sideClear = false;
    }
    else if (! sideClear)
    {
        // The whole arrays are cleared, not just n samples, because a longer chunk may have left
        // values further on; sideClear saves repeating it.
        std::fill (std::begin (sideL), std::end (sideL), 0.0);
        std::fill (std::begin (sideR), std::end (sideR), 0.0);
        sideClear = true;
    }

    // 2. input, 3. input peak
    double L[CHUNK], R[CHUNK];
    const double peakL = cleanInto (left, L, n);
    double peakR = peakL;
    if (right != nullptr)
        peakR = cleanInto (right, R, n);
    else
        std::copy (L, L + n, R);
    // Peaks and the dry copy are taken before run(), which overwrites L and R in place.
    inPeak = std::max ({ inPeak, peakL, peakR });

    // 4. latency switch
    const int want = juce::jlimit (0, LATENCY_LIMIT, latencyFor());
    // At 48000 Hz a chunk of 128 moves the fade by 128 / 480, about 0.267, so a full fade-out
    // takes four chunks.
    const double step = n / (FADE_TIME * fs);
    const double gate0 = gate;
    double gate1 = gate0;
    if (wait > 0)
        wait -= n;
    if (want != lat)
    {
        // The new delay is taken only once the output is silent; max() clamps the fade to exactly
        // 0.0, so the equality test does succeed. Before the first chunk there is nothing to fade,
        // and the switch is immediate at full level.
        if (gate0 == 0.0 || ! started)
        {
            lat = want;
            latency.store (want, std::memory_order_relaxed);
            // Holds the output at zero while the emptied lines fill: with want = 300 and chunks of
            // 128, wait runs 172, 44, -84, and the fade-in starts at the last.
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

    // 5. dry path: the whole chunk is written before it is read, which equals writing and reading sample by
    // sample because a read never reaches a position written later in the same chunk (lat <= DLEN - CHUNK).
    constexpr int mask = DLEN - 1;
    // Storing as float loses nothing, since the cleaned input came from floats and the clamp value
    // is one too.
    toLine (dryLineL, dpos, L, n);
    toLine (dryLineR, dpos, R, n);
    // The mask wraps negative positions, which needs DLEN to be a power of two: dpos 100 with lat
    // 200 reads from 130972.
    const int rpos = (dpos - lat) & mask;
    fromLine (dryLineL, rpos, dryL, n);
    fromLine (dryLineR, rpos, dryR, n);
    dpos = (dpos + n) & mask;

    // 6. the engine
    run (L, R, n);

    // 7. glides, once per chunk
    const double k = 1.0 - std::exp (-n / (fs * GLIDE_TIME));
    const double m0 = mix, g0 = gain, b0 = byp;
    const double m1 = glide (m0, mixTarget(), k);
    const double g1 = glide (g0, gainGoal, k);
    const double b1 = glide (b0, bypassTarget(), k);
    mix = m1;
    gain = g1;
    byp = b1;

    // 8. output. A ramp whose ends are equal adds the same (x1 - x0) * t for every t, so its value is that
    // at t = 1 throughout and the per-sample ramps are skipped.
    double outL[CHUNK], outR[CHUNK];
    // glide() snaps to its target, so these exact comparisons become true once the values have
    // settled.
    if (m0 == m1 && g0 == g1 && b0 == b1 && gate0 == gate1)
    {
        const double b = b0 + (b1 - b0);
        // Full bypass gives wet = 0 and, two lines down, g = 1, so the output gain is bypassed as
        // well: gl = 2 with b = 1 gives 2 + 1 * (1 - 2) = 1.
        const double wet = (m0 + (m1 - m0)) * (1.0 - b);
        const double gl = g0 + (g1 - g0);
        const double g = gl + b * (1.0 - gl);
        const double f = gate0 + (gate1 - gate0);
        const double s = f * f * (3.0 - 2.0 * f);
        for (int i = 0; i < n; ++i)
        {
            // A NaN in L survives even when wet is 0, because 0 * NaN is NaN, so a failed engine
            // is caught in bypass too.
            outL[i] = (dryL[i] + wet * (L[i] - dryL[i])) * g * s;
            outR[i] = (dryR[i] + wet * (R[i] - dryR[i])) * g * s;
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            // t runs from 1 / n to 1, so the last sample lands on the end values and the next
            // chunk continues from there.
            const double t = (i + 1) / (double) n;
            const double b = b0 + (b1 - b0) * t;
            const double wet = (m0 + (m1 - m0) * t) * (1.0 - b);
            const double gl = g0 + (g1 - g0) * t;
            const double g = gl + b * (1.0 - gl);
            const double f = gate0 + (gate1 - gate0) * t;
            // Smooths the linear fade so that it starts and ends with zero slope: 0.25 becomes
            // 0.156, and 0.5 stays 0.5.
            const double s = f * f * (3.0 - 2.0 * f);
            outL[i] = (dryL[i] + wet * (L[i] - dryL[i])) * g * s;
            outR[i] = (dryR[i] + wet * (R[i] - dryR[i])) * g * s;
        }
    }
    const bool failed = checkOut (outL, outR, left, right, n, outPeak);

    // 9. recovery
    if (failed)
    {
        // A NaN held in filter memory or in a glide value would feed itself into later chunks, so
        // the engine, the dry lines and the non-finite glides start afresh.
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
    // Cleared after the after() hook, which can therefore still read this chunk's peaks.
    inPeak = outPeak = 0.0;
    renders.fetch_add (1, std::memory_order_relaxed);
    spanSamples.fetch_add (n, std::memory_order_relaxed);
}

void Processor::report (juce::DynamicObject& out)
{
    out.setProperty ("type", "meter");
    // The exchanges reset what they read, so peaks, live and span cover the time since the
    // previous report; latency and load are only read.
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
    // Only the pointers are kept, so the samples must stay valid until process() has finished. A
    // null left means no side-chain, even if right is given.
    sideInL = left;
    sideInR = right != nullptr ? right : left;
}

void Processor::message (const juce::var& msg)
{
    // A "set" message without "v" reaches faceSetting() with a void value.
    if (msg.isObject() && msg["type"].toString() == "set")
        faceSetting (msg["k"].toString(), msg.getProperty ("v", juce::var()));
    else
        other (msg);
}

} // namespace zv::fx
