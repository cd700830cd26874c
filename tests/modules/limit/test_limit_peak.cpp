// The limiter's true-peak measure and its filter tables.

#include "LimitPeak.h"
#include "KstFirForms.h"
#include "ZvFir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <complex>
#include <random>
#include <vector>

namespace
{

double dB (double v) { return 20.0 * std::log10 (v); }

// Magnitude response of an FIR at f (fraction of the rate).
double response (const double* h, int n, double f)
{
    std::complex<double> s = 0.0;
    for (int k = 0; k < n; ++k)
        s += h[k] * std::polar (1.0, -2.0 * M_PI * f * k);
    return std::abs (s);
}

TEST (LimitTables, BesselSeries)
{
    EXPECT_DOUBLE_EQ (limit::Tables::bessel (0.0), 1.0);
    EXPECT_NEAR (limit::Tables::bessel (6.0), 67.23440697647796, 1e-12);
    EXPECT_NEAR (limit::Tables::bessel (5.65), 48.90371266768244, 1e-12);
    EXPECT_NEAR (limit::Tables::bessel (1.0), std::cyl_bessel_i (0.0, 1.0), 1e-15);
}

TEST (LimitTables, StoredStagesEqualTheBuildRule)
{
    const auto& T = limit::tables();
    double h2[8], h3[6];
    limit::Tables::halfband (15, 6.0, h2);
    limit::Tables::halfband (11, 6.0, h3);
    for (int k = 0; k < 8; ++k)
        EXPECT_NEAR (T.H2[k], h2[k], 1e-15) << k;
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR (T.H3[k], h3[k], 1e-15) << k;
    EXPECT_DOUBLE_EQ (T.H2[0], -0.0013513617448670861);
    EXPECT_DOUBLE_EQ (T.H3[2], 0.5700507499638181);
}

TEST (LimitTables, FirstStageAndTopBand)
{
    const auto& T = limit::tables();
    double sum = 0.0;
    for (int k = 0; k < 128; ++k)
    {
        EXPECT_DOUBLE_EQ (T.H1[k], T.H1[127 - k]);
        sum += T.H1[k];
    }
    EXPECT_NEAR (sum, 1.0, 1e-14);
    // Centre taps of a half-band interpolator: close to sin(pi x / 2) / (pi x / 2) / 2 scaled to sum 1.
    EXPECT_GT (T.H1[63], 0.6);

    for (int k = 0; k < 65; ++k)
        EXPECT_DOUBLE_EQ (T.TOPH[k], T.TOPH[64 - k]) << k;
    EXPECT_NEAR (response (T.TOPH, 65, 0.5), 1.0, 1e-12);   // unit gain at fs / 2
    EXPECT_LT (response (T.TOPH, 65, 0.0), 3e-4);           // DC rejected (-70 dB)
    EXPECT_LT (response (T.TOPH, 65, 0.40), 1e-3);          // the band below rejected
    EXPECT_GT (response (T.TOPH, 65, 0.48), 0.95);          // the topmost band passed
    EXPECT_NEAR (response (T.TOPH, 65, 0.4579), 0.5, 0.05); // edge about 0.458 fs
}

TEST (LimitPeak, ImpulseReadsOneAtCalls65And66)
{
    limit::Peak pk;
    std::vector<double> r;
    for (int i = 0; i < 200; ++i)
        r.push_back (pk.run (i == 0 ? 1.0 : 0.0));
    EXPECT_EQ (limit::TPD, 65);
    EXPECT_GE (r[65], 1.0);
    EXPECT_GE (r[66], 1.0);
    EXPECT_NEAR (r[65], 1.0, 1e-9);
    EXPECT_NEAR (r[66], 1.0, 1e-9);
    for (size_t i = 0; i < r.size(); ++i)
        EXPECT_TRUE (i == 65 || i == 66 || r[i] < 0.7) << i << " " << r[i];
}

TEST (LimitPeak, ConstantReadsItsValue)
{
    for (double v : { 0.5, -0.25, 1.0 })
    {
        limit::Peak pk;
        double r = 0.0;
        for (int i = 0; i < 400; ++i)
            r = pk.run (v);
        EXPECT_NEAR (r, std::abs (v), 1e-12) << v;
    }
}

TEST (LimitPeak, QuarterRateSineBetweenSamples)
{
    for (double phase : { 0.0, M_PI / 4.0 })
    {
        limit::Peak pk;
        double top = 0.0, samplePeak = 0.0;
        for (int i = 0; i < 1000; ++i)
        {
            const double x = std::sin (M_PI / 2.0 * i + phase);
            const double r = pk.run (x);
            if (i > 300)
            {
                top = std::max (top, r);
                samplePeak = std::max (samplePeak, std::abs (x));
            }
        }
        EXPECT_NEAR (dB (top), 0.0, 0.01) << phase;
        if (phase > 0.0)
        {
            EXPECT_NEAR (samplePeak, std::sqrt (0.5), 1e-9);
        }
    }
}

TEST (LimitPeak, SinesReadTheirAnalyticPeak)
{
    std::mt19937 rng (1234);
    std::uniform_real_distribution<double> phase (0.0, 2.0 * M_PI), amp (0.1, 2.0);
    double worst = 0.0;
    for (int j = 0; j <= 430; ++j)
    {
        const double f = 0.05 + j * 0.001;  // 0.05 .. 0.48 of the rate
        const double a = amp (rng), ph = phase (rng);
        limit::Peak pk;
        double top = 0.0;
        for (int i = 0; i < 3000; ++i)
        {
            const double r = pk.run (a * std::sin (2.0 * M_PI * f * i + ph));
            if (i > 400)
                top = std::max (top, r);
        }
        const double err = dB (top / a);
        worst = std::max (worst, std::abs (err));
        EXPECT_LE (std::abs (err), 0.015) << "f " << f << " phase " << ph;
    }
    std::printf ("sines 0.05..0.48 fs: largest error %.5f dB\n", worst);
}

TEST (LimitPeak, ClearedIsAllZero)
{
    limit::Peak pk;
    for (int i = 0; i < 300; ++i)
        pk.run (std::sin (i * 0.3));
    pk.clear();
    EXPECT_EQ (pk.ai, 0);
    EXPECT_EQ (pk.bi, 0);
    EXPECT_EQ (pk.ci, 0);
    EXPECT_EQ (pk.pa, 0.0);
    EXPECT_EQ (pk.pb, 0.0);
    for (double v : pk.a)
        EXPECT_EQ (v, 0.0);
    EXPECT_EQ (pk.run (0.0), 0.0);
}

TEST (LimitPeak, BlocksMatchOneSampleRunsExactly)
{
    // With the SSE2 and (where the CPU has it) the AVX2 forms of the block FIRs.
    kst::test::forEachFirForm ([&] (bool)
    {
        // Blocks of every awkward length (1, odd, partial passes, the largest), over loud noise with
        // non-finite and silent stretches: every reading and the whole end state are bit-identical.
        std::mt19937 rng (77);
        std::uniform_real_distribution<double> uni (-1.5, 1.5);
        std::vector<double> x (6000);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = (i >= 3000 && i < 3400) ? 0.0 : uni (rng);
        x[4500] = std::numeric_limits<double>::infinity();
        x[4501] = std::numeric_limits<double>::quiet_NaN();

        limit::Peak one, blk;
        auto work = std::make_unique<limit::PeakWork>();
        const int lengths[] { 1, 7, 8, 9, 128, 3, 64, 127, 16, 100 };
        std::vector<double> out (limit::PEAK_BLOCK);
        size_t pos = 0;
        for (int round = 0; pos < x.size(); ++round)
        {
            const int n = (int) std::min<size_t> ((size_t) lengths[round % 10], x.size() - pos);
            blk.block (x.data() + pos, out.data(), n, *work);
            for (int i = 0; i < n; ++i)
            {
                const double r = one.run (x[pos + (size_t) i]);
                if (std::isnan (r))
                    ASSERT_TRUE (std::isnan (out[(size_t) i])) << pos + (size_t) i;
                else
                    ASSERT_EQ (r, out[(size_t) i]) << pos + (size_t) i;
            }
            pos += (size_t) n;

            // In place, with the same results.
            if (round == 3)
            {
                limit::Peak a = blk, b = blk;
                std::vector<double> y (x.begin() + 100, x.begin() + 200), z (100);
                a.block (y.data(), y.data(), 100, *work);
                b.block (x.data() + 100, z.data(), 100, *work);
                EXPECT_EQ (std::memcmp (y.data(), z.data(), 100 * sizeof (double)), 0);
            }
        }
        EXPECT_EQ (one.ai, blk.ai);
        EXPECT_EQ (one.bi, blk.bi);
        EXPECT_EQ (one.ci, blk.ci);
        // Equal contents, NaN for NaN.
        EXPECT_EQ (std::memcmp (one.a, blk.a, sizeof (one.a)), 0);
        EXPECT_EQ (std::memcmp (one.b, blk.b, sizeof (one.b)), 0);
        EXPECT_EQ (std::memcmp (one.c, blk.c, sizeof (one.c)), 0);
        EXPECT_EQ (std::memcmp (&one.pa, &blk.pa, sizeof (double)), 0);
        EXPECT_EQ (std::memcmp (&one.pb, &blk.pb, sizeof (double)), 0);
    });
}

TEST (LimitPeak, BlockMaxSkipsOnlyWhatCannotRiseAboveHeld)
{
    // A meter's held value against loud and quiet stretches, sines near full scale and single spikes:
    // whatever blockMax skips, the held value it leads to in single precision is the one every
    // reading gives, and a reading computed after skipped stretches is the one-sample reading itself.
    std::mt19937 rng (99);
    std::uniform_real_distribution<double> uni (-1.0, 1.0);
    std::vector<double> x (40000);
    for (size_t i = 0; i < x.size(); ++i)
    {
        const size_t part = (i / 2500) % 4;
        const double level = part == 0 ? 0.9 : (part == 1 ? 0.05 : (part == 2 ? 0.3 : 0.0));
        x[i] = part == 3 ? 0.95 * std::sin (0.45 * M_PI * (double) i + 0.3) : level * uni (rng);
        if (i % 7919 == 0)
            x[i] = 1.2;
    }
    auto work = std::make_unique<limit::PeakWork>();
    limit::Peak one, skip;
    double held = 0.0;
    int skipped = 0;
    size_t pos = 0;
    for (int round = 0; pos < x.size(); ++round)
    {
        const int n = (int) std::min<size_t> ((size_t) (round % 3 == 0 ? 128 : 37 + round % 50), x.size() - pos);
        if (round % 40 == 39)
            held = 0.0;   // a report took the value
        if (round % 10 == 5)
        {
            // Every sample computed: each reading equals the one-sample one.
            for (int i = 0; i < n; ++i)
                ASSERT_EQ (skip.blockMax (x.data() + pos + (size_t) i, 1, -1.0, *work), one.run (x[pos + (size_t) i]))
                    << pos + (size_t) i;
            pos += (size_t) n;
            continue;
        }
        double all = 0.0;
        for (int i = 0; i < n; ++i)
            all = std::max (all, one.run (x[pos + (size_t) i]));
        const double top = skip.blockMax (x.data() + pos, n, held, *work);
        EXPECT_LE (top, all);
        skipped += top < all ? 1 : 0;
        ASSERT_EQ ((float) std::max (held, top), (float) std::max (held, all)) << pos;
        held = std::max (held, (double) (float) top);
        pos += (size_t) n;
    }
    EXPECT_GT (skipped, 20);  // the quiet stretches were skipped
}

TEST (LimitPeak, SinglePrecisionBoundsHoldAndSkippedStretchesCatchUp)
{
    // Over loud noise, sines by the Nyquist rate, impulses, square waves, very small, very large and
    // non-finite input, in blocks of awkward lengths: the single-precision 8x line stays within its
    // stated error of the double one, point for point; every bound is at or above the exact reading;
    // and a measure that skips some blocks reads every block it runs exactly as one that runs all.
    const limit::Tables& T = limit::tables();
    kst::test::forEachFirForm ([&] (bool)
    {
        std::mt19937 rng (5);
        std::uniform_real_distribution<double> uni (-1.0, 1.0);
        std::vector<double> x (12000);
        for (size_t i = 0; i < x.size(); ++i)
        {
            const size_t part = (i / 1000) % 12;
            const double k = (double) i;
            const double kinds[] { 1.5 * uni (rng), 0.99 * std::sin (0.49 * M_PI * k + 0.7), (i % 301 == 0 ? 1.0 : 0.0),
                                   (i / 9) % 2 == 0 ? 0.9 : -0.9, 1e-33 * uni (rng), 3e-30 * uni (rng),
                                   1e-20 * uni (rng), 1e30 * uni (rng), 0.0, 0.3 * uni (rng),
                                   0.95 * std::sin (0.5 * M_PI * k + 0.25 * M_PI), 1.5 * uni (rng) };
            x[i] = kinds[part];
        }
        x[10500] = std::numeric_limits<double>::quiet_NaN();
        x[10900] = std::numeric_limits<double>::infinity();

        auto work = std::make_unique<limit::PeakWork>();
        limit::Peak ref, sk;
        const int lengths[] { 128, 7, 8, 9, 1, 100, 37, 128, 64 };
        std::vector<double> out (limit::PEAK_BLOCK), out2 (limit::PEAK_BLOCK), ub (limit::PEAK_BLOCK);
        int loose = 0, tight = 0;
        size_t pos = 0;
        for (int round = 0; pos < x.size(); ++round)
        {
            const int n = (int) std::min<size_t> ((size_t) lengths[round % 9], x.size() - pos);
            const double* xb = x.data() + pos;
            double most = 0.0;  // the largest magnitude the bounds read: the block and limit::FHIST before it
            for (size_t j = pos >= (size_t) limit::FHIST ? pos - limit::FHIST : 0; j < pos + (size_t) n; ++j)
                most = std::isnan (x[j]) ? INFINITY : std::max (most, std::abs (x[j]));
            const bool stages = round % 4 != 3;
            sk.bounds (xb, ub.data(), n, stages ? -1.0 : 1e300, *work);
            ref.block (xb, out.data(), n, *work);
            for (int s8 = 0; s8 < (n + 7) / 8; ++s8)
            {
                const double bound = ub[(size_t) s8];
                double top = 0.0;
                for (int i = 8 * s8; i < std::min (n, 8 * s8 + 8); ++i)
                    top = std::max (top, out[(size_t) i]);
                if (std::isfinite (most))
                    ASSERT_GE (bound, top) << pos + (size_t) (8 * s8);
                else
                    ASSERT_FALSE (bound <= 1e300) << pos + (size_t) (8 * s8);
                if (stages && std::isfinite (most) && top > 0.1)
                    (bound <= 1.13 * top ? tight : loose)++;
            }
            // The single-precision 8x line is |fm[l]|, |fu[l + 3]|, the double one g[v] = its point v + 8.
            if (stages && std::isfinite (most))
                for (int v = 0; v < 8 * n + 2; ++v)
                {
                    const int l = (v + 8) / 2;
                    const double single = std::abs ((v + 8) % 2 == 0 ? work->fm[l] : work->fu[l + 3]);
                    ASSERT_LE (std::abs (single - work->g[v]), T.ferr * most + limit::FABS) << pos << " point " << v;
                }

            if (round % 3 == 1)
                sk.skip (xb, n);
            else
            {
                sk.block (xb, out2.data(), n, *work);
                ASSERT_EQ (std::memcmp (out.data(), out2.data(), sizeof (double) * (size_t) n), 0) << pos;
            }
            pos += (size_t) n;
        }
        EXPECT_GT (tight, 50 * loose) << loose;  // close enough to skip loud stretches under a ceiling
    });
}

} // namespace
