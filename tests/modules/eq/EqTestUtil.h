#pragma once

// Shared pieces of the EQ tests: settings arrays and block-wise processing.

#include "dsp/EqEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace eqtest
{

constexpr int NPARAMS = 17;
constexpr int LCON = 0, LCFREQ = 1, LCSLOPE = 2, LSGAIN = 3, LSFREQ = 4, LMGAIN = 5, LMFREQ = 6, LMQ = 7,
              HMGAIN = 8, HMFREQ = 9, HMQ = 10, HSGAIN = 11, HSFREQ = 12, HCON = 13, HCFREQ = 14,
              OUTPUT = 15, BYPASS = 16;

/** The settings array with every value at its default. */
inline std::vector<float> defaults()
{
    return { 0, 40, 0, 0, 100, 0, 350, 1, 0, 2800, 1, 0, 9000, 0, 18000, 0, 0 };
}

inline const float NaN = std::numeric_limits<float>::quiet_NaN();

/** Uniform noise in +-amp, reproducible. */
inline std::vector<float> noise (int n, float amp, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> d (-amp, amp);
    std::vector<float> v ((size_t) n);
    for (auto& x : v)
        x = d (rng);
    return v;
}

/** Runs channel data through the engine in blocks of `block` samples, in place. */
inline void run (varnel::Engine& e, std::vector<std::vector<float>>& chans, const std::vector<float>& p,
                 int block)
{
    const int total = (int) chans[0].size();
    for (int start = 0; start < total; start += block)
    {
        const int n = std::min (block, total - start);
        std::vector<float*> ptrs;
        for (auto& c : chans)
            ptrs.push_back (c.data() + start);
        juce::AudioBuffer<float> buf (ptrs.data(), (int) ptrs.size(), n);
        e.process (buf, p.data(), {});
    }
}

} // namespace eqtest
