// Deterministic test signals shared by the benchmark and the golden output test: a xorshift64*
// generator, pink noise at a given RMS and one period of a loud 1 kHz burst train.
#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kst::signals
{
constexpr double burstFreq = 1000.0; // burst tone, Hz
constexpr double burstAmp = 0.99;    // burst peak, linear (about -0.1 dBFS)
constexpr double burstOn = 0.1;      // burst length, s
constexpr double burstPeriod = 0.25; // burst spacing, s
constexpr double burstEdge = 0.001;  // raised-cosine edges of each burst, s

/** A small deterministic generator (xorshift64*), uniform in -1..1. */
struct Noise
{
    unsigned long long s;
    explicit Noise (unsigned long long seed) : s (seed) {}
    double next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        const unsigned long long r = s * 2685821657736338717ull;
        return (double) (r >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }
};

/** One channel of pink noise (Paul Kellet's filter over white noise), scaled to `rms`. */
inline std::vector<float> pinkNoise (int length, unsigned long long seed, double rms)
{
    Noise white (seed);
    std::vector<double> x ((size_t) length);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (auto& v : x)
    {
        const double w = white.next();
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
    }
    double mean = 0.0;
    for (double v : x)
        mean += v;
    mean /= (double) length;
    double sum = 0.0;
    for (double& v : x)
    {
        v -= mean;
        sum += v * v;
    }
    const double k = rms / std::sqrt (sum / (double) length);
    std::vector<float> out ((size_t) length);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = (float) (x[i] * k);
    return out;
}

/** One period of the burst train: a 1 kHz tone for burstOn seconds with soft edges, then silence. */
inline std::vector<float> burstPattern (double sr)
{
    const int length = (int) std::lrint (burstPeriod * sr);
    const int on = (int) std::lrint (burstOn * sr);
    const int edge = std::max (1, (int) std::lrint (burstEdge * sr));
    std::vector<float> out ((size_t) length, 0.0f);
    for (int i = 0; i < on; ++i)
    {
        double env = 1.0;
        if (i < edge)
            env = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * i / edge);
        else if (i >= on - edge)
            env = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * (on - i) / edge);
        out[(size_t) i] = (float) (burstAmp * env * std::sin (2.0 * juce::MathConstants<double>::pi * burstFreq * i / sr));
    }
    return out;
}

} // namespace kst::signals
