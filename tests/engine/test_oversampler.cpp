#include "KstFirForms.h"
#include "KstTestUtil.h"
#include "ZvFx.h"

#include <algorithm>
#include <cmath>
#include <numeric>

using namespace zv::fx;

TEST (Oversampler, HalfbandTaps)
{
    const auto t = os::halfband (71, 10.5);
    ASSERT_EQ (t.size(), 36u);
    EXPECT_NEAR (std::accumulate (t.begin(), t.end(), 0.0), 0.25, 1e-15);
    EXPECT_NEAR (t[0], 0.318004, 5e-7);
    for (size_t i = 0; i < t.size(); ++i)
        EXPECT_EQ (t[i] > 0, i % 2 == 0) << "signs alternate, first positive";
    EXPECT_EQ (os::HB().size(), 36u);
    EXPECT_EQ (os::HB2().size(), 8u);
    EXPECT_EQ (os::HB3().size(), 6u);
    EXPECT_EQ (&os::HB(), &os::HB()) << "built once";
}

// Stop band and pass band of the two stages of the 4x path, measured by scipy.
TEST (Oversampler, FilterFiguresAgainstScipy)
{
    kst::test::TempDir tmp;
    struct Stage { const std::vector<double>& taps; double base; int factor; double minStop; };
    const Stage stages[] = {
        { os::HB(), 44100.0, 2, 102.9 },
        { os::HB(), 48000.0, 2, 106.9 },
        { os::HB(), 96000.0, 2, 114.5 },
        { os::HB2(), 44100.0, 4, 120.6 },
        { os::HB2(), 48000.0, 4, 120.6 },
    };
    for (auto& s : stages)
    {
        auto f = tmp / "taps.txt";
        kst::test::writeNumbers (f, s.taps.data(), s.taps.size());
        const double rate = s.base * s.factor;                // the stage's own rate
        const double stop = rate / 2.0 - 20000.0; // images of the audio band start here
        auto out = kst::test::run (kst::test::python() + " " + kst::test::sourcePath ("tests/engine/ref_engine.py")
                                   + " halfband " + f.getFullPathName().toStdString() + " " + std::to_string (rate)
                                   + " 20000 " + std::to_string (stop));
        auto v = kst::test::numbers (out);
        ASSERT_EQ (v.size(), 2u) << out;
        EXPECT_GE (v[0] + 0.05, s.minStop) << "stop band at " << s.base << " x" << s.factor;
        EXPECT_LE (v[1], 0.001) << "pass band at " << s.base;
    }
}

TEST (Oversampler, DelayAndDcThroughIdentity)
{
    auto identity = [] (double v, int) { return v; };
    {
        Oversampler o;
        std::vector<double> y;
        for (int n = 0; n < 200; ++n)
            y.push_back (o.step (n == 0 ? 1.0 : 0.0, identity));
        const auto peak = std::max_element (y.begin(), y.end(), [] (double a, double b) { return std::abs (a) < std::abs (b); });
        EXPECT_EQ (peak - y.begin(), OS_LATENCY);
    }
    {
        Oversampler o;
        double y = 0;
        for (int n = 0; n < 400; ++n)
            y = o.step (1.0, identity);
        EXPECT_NEAR (y, 1.0, 1e-12);
    }
    {
        // nested one more stage: 83 in all
        Oversampler o;
        OversamplerMore m;
        std::vector<double> y;
        for (int n = 0; n < 200; ++n)
            y.push_back (o.step (n == 0 ? 1.0 : 0.0, [&] (double v, int) { return m.step (v, identity); }));
        const auto peak = std::max_element (y.begin(), y.end(), [] (double a, double b) { return std::abs (a) < std::abs (b); });
        EXPECT_EQ (peak - y.begin(), OS_LATENCY + OS_MORE_LATENCY);
        double dc = 0;
        Oversampler o2;
        OversamplerMore m2;
        for (int n = 0; n < 400; ++n)
            dc = o2.step (1.0, [&] (double v, int) { return m2.step (v, identity); });
        EXPECT_NEAR (dc, 1.0, 1e-12);
    }
    {
        OversamplerMore m;
        std::vector<double> y;
        for (int n = 0; n < 64; ++n)
            y.push_back (m.step (n == 0 ? 1.0 : 0.0, identity));
        EXPECT_EQ (std::max_element (y.begin(), y.end()) - y.begin(), 12) << "12 samples of the rate it is fed at";
    }
}

TEST (Oversampler, PassBandFlatAtBaseRate)
{
    // A sine through the identity path keeps its level within 0.001 dB up to 20 kHz.
    for (double fs : { 44100.0, 48000.0, 96000.0 })
        for (double f : { 100.0, 1000.0, 10000.0, 20000.0 })
        {
            const double w = 2 * M_PI * f / fs; // compare against the exactly delayed sine
            Oversampler o2;
            double err = 0, ref = 0;
            for (int n = 0; n < 20000; ++n)
            {
                const double y = o2.step (std::sin (w * n), [] (double v, int) { return v; });
                if (n > 2000)
                {
                    const double d = std::sin (w * (n - OS_LATENCY));
                    err += (y - d) * (y - d);
                    ref += d * d;
                }
            }
            const double dB = 20 * std::log10 (1 + std::sqrt (err / ref));
            EXPECT_LT (dB, 0.001) << fs << " Hz rate, " << f << " Hz";
        }
}

TEST (Oversampler, PhasesInTimeOrder)
{
    Oversampler o;
    std::vector<int> phases;
    o.step (0.0, [&] (double v, int ph) { phases.push_back (ph); return v; });
    EXPECT_EQ (phases, (std::vector<int> { 0, 1, 2, 3 }));
    // A 4x-rate ramp seen by fn: the four calls of one step are consecutive samples of the 4x stream.
    Oversampler r;
    std::vector<double> seen;
    for (int n = 0; n < 300; ++n)
        r.step ((double) n, [&] (double v, int) { seen.push_back (v); return v; });
    // a linear input stays linear through the interpolation: successive differences are a quarter step
    for (size_t k = 800; k < 1100; ++k)
        ASSERT_NEAR (seen[k + 1] - seen[k], 0.25, 1e-6) << k;
}

TEST (Oversampler, BlockStagesMatchTheRingsExactly)
{
    // Base rate -> 8x -> base rate through a stateful, non-linear function, once with Oversampler and
    // OversamplerMore one sample at a time, once with three HalfbandBlock stages a block at a time
    // (blocks of awkward lengths): every output sample is bit-identical, with the SSE2 and (where the
    // CPU has it) the AVX2 forms of the block FIRs.
    kst::test::forEachFirForm ([&] (bool wide)
    {
        constexpr int B = 40;
        HalfbandBlock<36, B> s1;
        HalfbandBlock<8, 2 * B> s2;
        HalfbandBlock<6, 4 * B> s3;
        s1.h = os::HB().data();
        s2.h = os::HB2().data();
        s3.h = os::HB3().data();
        Oversampler o;
        OversamplerMore more;

        double stateOne = 0.0, stateBlk = 0.0;
        auto shape = [] (double& state, double v) {
            state = 0.7 * state + 0.3 * std::tanh (3.0 * v);
            return state - 0.1 * v;
        };

        std::vector<double> x (3000);
        unsigned seed = 12345u;
        for (auto& v : x)
        {
            seed = seed * 1664525u + 1013904223u;
            v = (double) (seed >> 8) / (double) (1u << 24) * 2.0 - 1.0;
        }
        std::vector<double> a (8 * B), b (8 * B);
        const int lengths[] { 1, 40, 7, 8, 33, 16, 39 };
        size_t pos = 0;
        for (int round = 0; pos < x.size(); ++round)
        {
            const int n = (int) std::min<size_t> ((size_t) lengths[round % 7], x.size() - pos);
            std::vector<double> y (x.begin() + (long) pos, x.begin() + (long) pos + n);
            s1.up (y.data(), a.data(), n);
            s2.up (a.data(), b.data(), 2 * n);
            s3.up (b.data(), a.data(), 4 * n);
            for (int q = 0; q < 8 * n; ++q)
                a[(size_t) q] = shape (stateBlk, a[(size_t) q]);
            s3.down (a.data(), b.data(), 4 * n);
            s2.down (b.data(), a.data(), 2 * n);
            s1.down (a.data(), y.data(), n);
            for (int i = 0; i < n; ++i)
            {
                const double r = o.step (x[pos + (size_t) i], [&] (double v, int) {
                    return more.step (v, [&] (double u, int) { return shape (stateOne, u); });
                });
                ASSERT_EQ (r, y[(size_t) i]) << pos + (size_t) i << (wide ? " AVX2" : " SSE2");
            }
            pos += (size_t) n;
        }
    });
}
