#pragma once

// Running the limiter engine over whole signals in tests.

#include "LimitEngine.h"

#include <array>
#include <memory>
#include <vector>

namespace limit::test
{

/** The full parameter array with the module's held values and the given GAIN and CEILING. */
inline std::array<float, 11> settings (float gain, float ceiling)
{
    return { gain, ceiling, 1.5f, 100.0f, 150.0f, 100.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f };
}

inline std::unique_ptr<Engine> make (double fs)
{
    auto e = std::make_unique<Engine>();
    e->prepare (fs, 512, 2);
    return e;
}

/** Processes L and R in place in blocks of `block` samples. */
inline void process (Engine& e, std::vector<float>& L, std::vector<float>& R, const float* params, int block = 512)
{
    zv::HostInfo host;
    for (size_t off = 0; off < L.size(); off += (size_t) block)
    {
        const int n = (int) std::min<size_t> ((size_t) block, L.size() - off);
        float* chans[2] { L.data() + off, R.data() + off };
        juce::AudioBuffer<float> buf (chans, 2, n);
        e.process (buf, params, host);
    }
}

/** A report of the engine as a var object. */
inline juce::var report (Engine& e)
{
    juce::DynamicObject::Ptr obj = new juce::DynamicObject();
    e.report (*obj);
    return juce::var (obj.get());
}

} // namespace limit::test
