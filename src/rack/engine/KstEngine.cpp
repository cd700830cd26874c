/*
 * Runs the chosen modules in series as one engine, with input gain, a dry/wet blend and output
 * gain around them. Every catalogue module gets an engine at construction, but only those in the
 * active chain process sound. A new order is written to the pending chain under the lock, and
 * process takes it over at the start of a block. The active mask tells the calls for latency, tail
 * and idle which modules are in the chain. Prepare must run before sound is processed, since it
 * sizes the buffers.
 */
#include "KstEngine.h"

#include <algorithm>
#include <cmath>

namespace kst
{
namespace
{
// Rack gains: dB clamped to +-24, a non-finite value counts as 0 dB; linear = 10^(dB/20).
float gainTarget (float db)
{
    if (! std::isfinite (db))
        db = 0.0f;
    db = juce::jlimit (-24.0f, 24.0f, db);
    // For example +6 dB gives about 1.995 and -24 dB about 0.063.
    return std::pow (10.0f, db / 20.0f);
}

// Blend: percent clamped to 0..100, a non-finite value counts as 100; result 0..1.
float blendTarget (float percent)
{
    if (! std::isfinite (percent))
        percent = 100.0f;
    return juce::jlimit (0.0f, 100.0f, percent) / 100.0f;
}

// Largest absolute sample of the first nch channels; a block holding a non-finite sample counts as 0.
float blockPeak (const juce::AudioBuffer<float>& buffer, int nch, int n)
{
    float peak = 0.0f;
    for (int c = 0; c < nch; ++c)
    {
        const float* x = buffer.getReadPointer (c);
        for (int i = 0; i < n; ++i)
        {
            const float a = std::abs (x[i]);
            // One bad sample gives up the whole reading, so a NaN or infinity never reaches the
            // meter.
            if (! std::isfinite (a))
                return 0.0f;
            peak = std::max (peak, a);
        }
    }
    return peak;
}

// Raises an atomic peak to at least `value`; the reader takes it by exchanging it with 0.
void raisePeak (std::atomic<float>& meter, float value)
{
    float seen = meter.load (std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop also ends when another thread has stored a
    // peak at least as high.
    while (seen < value && ! meter.compare_exchange_weak (seen, value, std::memory_order_relaxed))
    {
    }
}
} // namespace

Engine::Engine() : Engine (allModules()) {}

Engine::Engine (std::vector<Module> catalogue) : modules (std::move (catalogue))
{
    jassert (modules.size() <= 32); // one bit of activeMask per module
    slots.resize (modules.size());

    // Offsets follow catalogue order, not chain order, so reordering the chain never moves a
    // module's parameters. A module with six knobs at offset 4 puts the next one at 10.
    int base = 4; // the rack's own four parameters come first
    for (size_t m = 0; m < modules.size(); ++m)
    {
        auto& slot = slots[m];
        slot.engine = modules[m].make();
        jassert (slot.engine != nullptr);
        slot.paramBase = base;
        // Stays -1 when the module has no knob with the id "bypass"; process then treats the
        // module as on.
        slot.bypassIndex = -1;
        for (int k = 0; k < (int) modules[m].params.size(); ++k)
            if (modules[m].params[(size_t) k].id == "bypass")
                slot.bypassIndex = k;
        slot.gain = 1.0f;
        base += (int) modules[m].params.size();
    }

    // The buffers are still empty here, so this order becomes active at once. Default ids that the
    // catalogue lacks are skipped.
    setOrderIds (defaultOrder());
}

Engine::~Engine()
{
    delayBuffer.setSize (0, 0);
    fadeBuffer.setSize (0, 0);
    dryBuffer.setSize (0, 0);
    slots.clear();
    modules.clear();
}

juce::StringArray Engine::defaultOrder()
{
    return { "eq", "comp", "sat", "verb", "limit" };
}

std::uint32_t Engine::maskOf (const std::array<int, maxChain>& order, int count)
{
    // Bits stand for catalogue positions, so the order within the chain is lost: modules 2 and 3
    // give 4 + 8 = 12 either way round.
    std::uint32_t mask = 0;
    for (int i = 0; i < count; ++i)
        mask |= 1u << (unsigned) order[(size_t) i];
    return mask;
}

void Engine::adoptPending()
{
    // The caller must hold the lock, because setOrderIds writes the pending chain from another
    // thread.
    activeOrder = pendingOrder;
    activeCount = pendingCount;
    pendingFlag.store (false, std::memory_order_release);
    activeMask.store (maskOf (activeOrder, activeCount), std::memory_order_release);
}

void Engine::setOrderIds (const juce::StringArray& ids)
{
    // 1. The new chain: known ids only, each module once, at most maxChain entries.
    std::array<int, maxChain> chain {};
    int count = 0;
    for (const auto& id : ids)
    {
        if (count >= maxChain)
            break;
        int found = -1;
        for (size_t m = 0; m < modules.size(); ++m)
            if (id == modules[m].id)
            {
                found = (int) m;
                break;
            }
        // Unknown ids and repeats are dropped and the first occurrence keeps its place: "eq", "x",
        // "eq", "comp" becomes eq, comp.
        if (found < 0 || std::find (chain.begin(), chain.begin() + count, found) != chain.begin() + count)
            continue;
        chain[(size_t) count++] = found;
    }

    const juce::SpinLock::ScopedLockType hold (lock);

    if (fadeBuffer.getNumSamples() == 0)
    {
        // Never prepared: no audio runs, the chain is taken at once.
        pendingOrder = chain;
        pendingCount = count;
        adoptPending();
        return;
    }

    // Modules joining the chain start from a fresh prepare, before the audio thread can reach them.
    const auto mask = activeMask.load (std::memory_order_acquire);
    for (int i = 0; i < count; ++i)
    {
        const int m = chain[(size_t) i];
        // A module already pending was prepared when it joined, and one in the active mask may be
        // playing right now. Preparing either again would reset it, in the second case under the
        // audio thread.
        const bool pending = std::find (pendingOrder.begin(), pendingOrder.begin() + pendingCount, m)
                             != pendingOrder.begin() + pendingCount;
        if (pending || (mask & (1u << (unsigned) m)) != 0)
            continue;
        slots[(size_t) m].engine->prepare (sampleRate, blockSize, channels);
        slots[(size_t) m].gain = 1.0f;
    }

    // The lock has been held since before the prepares, so process cannot adopt a chain whose new
    // modules are not ready.
    pendingOrder = chain;
    pendingCount = count;
    pendingFlag.store (true, std::memory_order_release);
}

juce::StringArray Engine::orderIds() const
{
    juce::StringArray ids;
    const juce::SpinLock::ScopedLockType hold (lock);
    // Reads the pending chain, so a new order is reported even before the audio thread has taken
    // it.
    for (int i = 0; i < pendingCount; ++i)
        ids.add (modules[(size_t) pendingOrder[(size_t) i]].id);
    return ids;
}

void Engine::prepare (double rate, int size, int numChannels)
{
    sampleRate = (std::isfinite (rate) && rate > 1000.0) ? rate : 48000.0;
    blockSize = size < 2 ? 1 : size;
    channels = numChannels >= 2 ? 2 : 1;

    // Modules outside the chain are prepared too, not just the active ones.
    for (auto& slot : slots)
    {
        slot.engine->prepare (sampleRate, blockSize, channels);
        slot.gain = 1.0f;
    }

    // One block plus 2.5 seconds: 512 samples at 48000 Hz give 512 + 120000 = 120512. The longest
    // usable delay is one less, since a delay of the full length would land on the sample just
    // written.
    const int delayLength = blockSize + (int) (2.5 * sampleRate);
    delayBuffer.setSize (2, delayLength, false, false, false);
    delayBuffer.clear();
    writePos = 0;
    ceiling.store (delayLength - 1, std::memory_order_relaxed);
    // Its length doubles as the mark that prepare has run: setOrderIds tests it for 0, and process
    // for the largest block it can take.
    fadeBuffer.setSize (2, blockSize, false, false, false);
    dryBuffer.setSize (2, blockSize, false, false, false);

    inGain = 1.0f;
    outGain = 1.0f;
    blend = 1.0f;

    const juce::SpinLock::ScopedLockType hold (lock);
    adoptPending();
}

void Engine::rampGain (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float& state,
                       float target)
{
    if (std::abs (state - target) < 1.0e-6f)
    {
        state = target;
        if (target != 1.0f)
            for (int c = 0; c < numChannels; ++c)
                juce::FloatVectorOperations::multiply (buffer.getWritePointer (c), target, numSamples);
        return;
    }

    const float span = target - state;
    for (int c = 0; c < numChannels; ++c)
    {
        float* x = buffer.getWritePointer (c);
        // The ramp spans one block and stops one step short of the target, which the next block
        // starts from. From 1 to 2 over four samples the factors are 1, 1.25, 1.5 and 1.75.
        for (int i = 0; i < numSamples; ++i)
            x[i] *= state + (float) i * span / (float) numSamples;
    }
    state = target;
}

void Engine::process (juce::AudioBuffer<float>& buffer, const float* params, const zv::HostInfo& host)
{
    const int nch = std::min (buffer.getNumChannels(), channels);
    const int n = buffer.getNumSamples();

    // A waiting chain is taken when the lock is free right now; otherwise the old chain plays on.
    if (pendingFlag.load (std::memory_order_acquire) && lock.tryEnter())
    {
        adoptPending();
        lock.exit();
    }

    // Larger than prepared (or never prepared): untouched. An empty block has nothing to do.
    if (n > fadeBuffer.getNumSamples() || n <= 0)
        return;

    const float inTarget = gainTarget (params[0]);
    const float outTarget = gainTarget (params[2]);
    const float blendGoal = blendTarget (params[1]);

    rampGain (buffer, nch, n, inGain, inTarget);
    raisePeak (inPk, blockPeak (buffer, nch, n));

    // Taken after the input gain, so dry and processed sound start from the same level.
    for (int c = 0; c < nch; ++c)
        dryBuffer.copyFrom (c, 0, buffer, c, 0, n);

    // Per-sample step of the module crossfades and the blend: a full swing in 20 ms.
    const float step = 1.0f / (0.02f * (float) sampleRate);

    for (int i = 0; i < activeCount; ++i)
    {
        const int m = activeOrder[(size_t) i];
        auto& slot = slots[(size_t) m];
        const float* knobs = params + slot.paramBase;

        if (modules[(size_t) m].ownBypass)
        {
            slot.engine->process (buffer, knobs, host);
            continue;
        }

        // Above 0.5 the knob means bypassed, which fades the module's share towards 0.
        const float target = (slot.bypassIndex >= 0 && knobs[slot.bypassIndex] > 0.5f) ? 0.0f : 1.0f;
        if (target == 1.0f && slot.gain >= 1.0f)
        {
            slot.engine->process (buffer, knobs, host);
            continue;
        }

        // The engine overwrites the buffer in place, so its input is kept for the mix. The engine
        // is called even when fully bypassed, so it goes on receiving the sound.
        for (int c = 0; c < nch; ++c)
            fadeBuffer.copyFrom (c, 0, buffer, c, 0, n);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), nch, n);
        slot.engine->process (view, knobs, host);

        float gain = slot.gain;
        for (int s = 0; s < n; ++s)
        {
            gain = juce::jlimit (0.0f, 1.0f, gain < target ? gain + step : gain - step);
            for (int c = 0; c < nch; ++c)
            {
                // Gain 0 gives back the module's input and 1 its output; at 0.25 the result is
                // three quarters input.
                const float in = fadeBuffer.getSample (c, s);
                float* out = buffer.getWritePointer (c);
                out[s] = in + gain * (out[s] - in);
            }
        }
        slot.gain = gain;
    }

    // Dry path: the input after the input gain, delayed by the chain's latency (at most N - 1).
    const int length = delayBuffer.getNumSamples();
    int latency = 0;
    const auto mask = activeMask.load (std::memory_order_acquire);
    for (size_t m = 0; m < slots.size(); ++m)
        if ((mask & (1u << (unsigned) m)) != 0)
            latency += slots[m].engine->latencySamples();
    latency = juce::jlimit (0, length - 1, latency);

    float b = blend;
    for (int s = 0; s < n; ++s)
    {
        // The min and max stop the blend exactly on its goal instead of stepping past it.
        b = b < blendGoal ? std::min (b + step, blendGoal) : std::max (b - step, blendGoal);
        const int w = (writePos + s) % length;
        // The remainder of a negative number is negative in C++, hence the second wrap: position 3
        // with latency 5 in a line of 10 gives -2, then 8.
        const int r = ((writePos + s - latency) % length + length) % length;
        for (int c = 0; c < nch; ++c)
        {
            float* line = delayBuffer.getWritePointer (c);
            // Written even at full blend, so the delayed dry sound is ready when the blend is
            // turned down. Writing before reading also makes latency 0 return the current sample.
            line[w] = dryBuffer.getSample (c, s);
            if (b < 0.99999f)
            {
                const float dry = line[r];
                float* out = buffer.getWritePointer (c);
                out[s] = dry + b * (out[s] - dry);
            }
        }
    }
    blend = b;
    writePos = (writePos + n) % length;

    rampGain (buffer, nch, n, outGain, outTarget);

    // Done after the output gain, so a sample that overflowed there is silenced too and the peak
    // below sees finite values.
    for (int c = 0; c < nch; ++c)
    {
        float* x = buffer.getWritePointer (c);
        for (int s = 0; s < n; ++s)
            if (! std::isfinite (x[s]))
                x[s] = 0.0f;
    }
    raisePeak (outPk, blockPeak (buffer, nch, n));
}

double Engine::tailSeconds (const float* params) const
{
    // The modules run one after another, so their tails are added up.
    double sum = 0.0;
    const auto mask = activeMask.load (std::memory_order_acquire);
    for (size_t m = 0; m < slots.size(); ++m)
        if ((mask & (1u << (unsigned) m)) != 0)
            sum += slots[m].engine->tailSeconds (params + slots[m].paramBase);
    return sum;
}

int Engine::latencySamples() const
{
    // This sum is not limited, while process cuts its own to what the delay line can hold.
    int sum = 0;
    const auto mask = activeMask.load (std::memory_order_acquire);
    for (size_t m = 0; m < slots.size(); ++m)
        if ((mask & (1u << (unsigned) m)) != 0)
            sum += slots[m].engine->latencySamples();
    return sum;
}

int Engine::latencyCeiling() const
{
    return std::max (0, ceiling.load (std::memory_order_relaxed));
}

int Engine::latencyHint (const float* params)
{
    int sum = 0;
    const auto mask = activeMask.load (std::memory_order_acquire);
    for (size_t m = 0; m < slots.size(); ++m)
        if ((mask & (1u << (unsigned) m)) != 0)
            sum += slots[m].engine->latencyHint (params + slots[m].paramBase);
    return sum;
}

void Engine::idle (const float* params)
{
    const auto mask = activeMask.load (std::memory_order_acquire);
    for (size_t m = 0; m < slots.size(); ++m)
        if ((mask & (1u << (unsigned) m)) != 0)
            slots[m].engine->idle (params + slots[m].paramBase);
}

void Engine::setFaceShown (bool shown)
{
    // Goes to all modules, so one that joins the chain later has already been told.
    for (auto& slot : slots)
        slot.engine->setFaceShown (shown);
}

} // namespace kst
