/*
 * Turns a few knob values into the complete parameter array that a full engine expects. A Lite is
 * filled first, with held values and links, and is then copied into a LiteEngine, so later changes
 * to the original do not reach the wrapper. From there, calls that take parameters go through
 * Lite::build before they reach the wrapped engine.
 */
#include "ZvLite.h"

namespace zv
{

Lite::Lite (const std::vector<ParamSpec>& full)
{
    fixed.reserve (full.size());
    for (const auto& spec : full)
        fixed.push_back (spec.def);
}

void Lite::hold (int fullIndex, float value)
{
    if (fullIndex >= 0 && (size_t) fullIndex < fixed.size())
        fixed[(size_t) fullIndex] = value;
}

void Lite::link (int liteIndex, int fullIndex)
{
    const bool inside = fullIndex >= 0 && (size_t) fullIndex < fixed.size();
    jassert (inside && liteIndex >= 0);
    if (! inside)
        return;
    // The index was checked above, so the stored function can write without a check of its own. A
    // negative knob index is turned away by the overload called here.
    link (liteIndex, [fullIndex] (float value, float* full) { full[fullIndex] = value; });
}

void Lite::link (int liteIndex, std::function<void (float, float*)> apply)
{
    jassert (liteIndex >= 0 && apply != nullptr);
    if (liteIndex < 0 || apply == nullptr)
        return;
    links.push_back ({ liteIndex, std::move (apply) });
}

void Lite::build (const float* knobs, float* target) const
{
    // Starting from the held values on each call means nothing is left over from the previous knob
    // values. With null knobs this is the whole result.
    std::copy (fixed.begin(), fixed.end(), target);
    if (knobs == nullptr)
        return;
    // Links run in the order they were added, so the later one wins when two write the same
    // parameter. `knobs` must reach up to the highest linked index.
    for (const auto& l : links)
        l.apply (knobs[l.liteIndex], target);
}

LiteEngine::LiteEngine (const Lite& l, std::unique_ptr<Engine> e)
    : lite (l), engine (std::move (e)), work (lite.fixed.size(), 0.0f), idleWork (lite.fixed.size(), 0.0f)
{
    jassert (engine != nullptr);
}

void LiteEngine::prepare (double sampleRate, int blockSize, int numChannels)
{
    if (engine != nullptr)
        engine->prepare (sampleRate, blockSize, numChannels);
}

void LiteEngine::process (juce::AudioBuffer<float>& buffer, const float* params, const HostInfo& host)
{
    if (engine == nullptr)
        return;
    // `work` got its size in the constructor, so building the array allocates nothing on the audio
    // thread.
    lite.build (params, work.data());
    engine->process (buffer, work.data(), host);
}

double LiteEngine::tailSeconds (const float* params) const
{
    if (engine == nullptr)
        return 0.0;
    // A local array keeps this const call away from `work`, which process may be filling at the
    // same time.
    std::vector<float> full (lite.fixed.size(), 0.0f);
    lite.build (params, full.data());
    return engine->tailSeconds (full.data());
}

int LiteEngine::latencySamples() const
{
    return engine != nullptr ? engine->latencySamples() : 0;
}

int LiteEngine::latencyHint (const float* params)
{
    if (engine == nullptr)
        return 0;
    std::vector<float> full (lite.fixed.size(), 0.0f);
    lite.build (params, full.data());
    return engine->latencyHint (full.data());
}

void LiteEngine::idle (const float* params)
{
    if (engine == nullptr)
        return;
    lite.build (params, idleWork.data());
    engine->idle (idleWork.data());
}

void LiteEngine::setFaceShown (bool shown)
{
    if (engine != nullptr)
        engine->setFaceShown (shown);
}

void LiteEngine::report (juce::DynamicObject& out)
{
    if (engine != nullptr)
        engine->report (out);
}

void LiteEngine::setSidechain (const float* left, const float* right)
{
    if (engine != nullptr)
        engine->setSidechain (left, right);
}

void LiteEngine::message (const juce::var& msg)
{
    if (engine != nullptr)
        engine->message (msg);
}

juce::String LiteEngine::saveState()
{
    return engine != nullptr ? engine->saveState() : juce::String();
}

void LiteEngine::restoreState (const juce::String& text)
{
    if (engine != nullptr)
        engine->restoreState (text);
}

} // namespace zv
