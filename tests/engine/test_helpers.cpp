/*
 * Checks the numeric helpers behind the engines against closed formulas, numpy and the standard
 * library: the in-place Fft, flush(), asArray(), the table-based Antiderivative and logFast().
 * Each test stands alone and shares no state with the others. Margins follow the reference used:
 * exact for tables and flushed values, small absolute or relative errors for transforms and
 * integrals, and one unit in the last place for the logarithm. Random inputs use fixed seeds, so a
 * failure can be repeated.
 */
#include "KstTestUtil.h"
#include "ZvFastMath.h"
#include "ZvFx.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

using namespace zv::fx;

TEST (Fft, TablesImpulseAndCosine)
{
    Fft f8 (8);
    // Each index with its three bits reversed: 1 is 001 and becomes 100, which is 4.
    EXPECT_EQ (f8.bitrev, (std::vector<unsigned> { 0, 4, 2, 6, 1, 5, 3, 7 }));
    double re[8] = { 1, 0, 0, 0, 0, 0, 0, 0 }, im[8] = {};
    f8.run (re, im, false);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_DOUBLE_EQ (re[i], 1.0);
        EXPECT_DOUBLE_EQ (im[i], 0.0);
    }
    // run() works in place, so this inverts the flat spectrum just made. Getting 1 back rather
    // than 8 shows that the inverse divides by the length.
    f8.run (re, im, true);
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR (re[i], i == 0 ? 1.0 : 0.0, 1e-15);

    Fft f16 (16);
    double cr[16], ci[16] = {};
    // Three whole cycles in 16 samples put the energy in bin 3 and its mirror 16 - 3 = 13, each
    // with half the length, 8. A cosine is even, so the imaginary parts vanish.
    for (int i = 0; i < 16; ++i)
        cr[i] = std::cos (2 * M_PI * 3 * i / 16);
    f16.run (cr, ci, false);
    for (int k = 0; k < 16; ++k)
    {
        EXPECT_NEAR (cr[k], (k == 3 || k == 13) ? 8.0 : 0.0, 1e-12) << k;
        EXPECT_NEAR (ci[k], 0.0, 1e-12) << k;
    }

    // Lengths 0 and 1 have nothing to transform but must still be constructible.
    Fft f0 (0), f1 (1);
    EXPECT_TRUE (f0.cosTable.empty());
    EXPECT_EQ (f1.bitrev, (std::vector<unsigned> { 0 }));
}

TEST (Fft, AgreesWithNumpyAndRoundTrips)
{
    const int n = 2048;
    std::mt19937 rng (7);
    std::normal_distribution<double> d;
    // The file for the script holds all real parts and then all imaginary parts, while the answer
    // comes back in pairs, real at 2k and imaginary at 2k + 1.
    std::vector<double> re (n), im (n), both (2 * n);
    for (int i = 0; i < n; ++i)
    {
        both[(size_t) i] = re[(size_t) i] = d (rng);
        both[(size_t) (n + i)] = im[(size_t) i] = d (rng);
    }
    kst::test::TempDir tmp;
    auto in = tmp / "in.txt";
    kst::test::writeNumbers (in, both.data(), both.size());
    auto ref = kst::test::numbers (kst::test::run (kst::test::python() + " "
                                                   + kst::test::sourcePath ("tests/engine/ref_engine.py") + " fft "
                                                   + in.getFullPathName().toStdString()));
    // Stops here if the script gave no usable answer, as the loop below indexes ref up to 2n - 1.
    ASSERT_EQ (ref.size(), (size_t) 2 * n);

    Fft f (n);
    // Copies, because run() overwrites its arguments and re and im are needed again for the round
    // trip.
    auto r = re, m = im;
    f.run (r.data(), m.data(), false);
    double err = 0, norm = 0;
    for (int k = 0; k < n; ++k)
    {
        const double dr = r[(size_t) k] - ref[(size_t) 2 * k], di = m[(size_t) k] - ref[(size_t) 2 * k + 1];
        err += dr * dr + di * di;
        norm += ref[(size_t) 2 * k] * ref[(size_t) 2 * k] + ref[(size_t) 2 * k + 1] * ref[(size_t) 2 * k + 1];
    }
    EXPECT_LT (std::sqrt (err / norm), 1e-9);

    f.run (r.data(), m.data(), true);
    for (int i = 0; i < n; ++i)
    {
        ASSERT_NEAR (r[(size_t) i], re[(size_t) i], 1e-12);
        ASSERT_NEAR (m[(size_t) i], im[(size_t) i], 1e-12);
    }
}

TEST (Helpers, FlushAndAsArray)
{
    // The threshold itself, 1e-20, is kept and only smaller magnitudes go to 0. NaN and infinity
    // become 0 as well, but there is no upper limit: 1e300 stays.
    double s[12] = { 1e-21, -1e-21, 1e-20, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), 0.5, -0.25, 0, 3, -1e-19, 1e300, -7 };
    flush (s);
    const double want[12] = { 0, 0, 1e-20, 0, 0, 0.5, -0.25, 0, 3, -1e-19, 1e300, -7 };
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ (s[i], want[i]) << i;

    const float v[3] = { 0.5f, -1.0f, 2.0f };
    EXPECT_EQ (juce::JSON::toString (asArray (v, 3), true), "[0.5, -1.0, 2.0]");
}

TEST (Helpers, AntiderivativeOfIdentityAndTanh)
{
    // The integral of x is x * x / 2, with the constant chosen so that it is 0 at x = 0. The table
    // has 16384 cells over 128 units, a step of 1/128.
    Antiderivative a ([] (double x) { return x; }, -64.0, 64.0, 16384);
    for (double x : { -63.0, -1.5, 0.0, 0.001, 2.75, 40.0 })
        EXPECT_NEAR (a (x), x * x / 2, 1e-9) << x;
    // beyond the table: linear with the end slope
    EXPECT_NEAR (a (70.0), 64.0 * 64.0 / 2 + 64.0 * 6.0, 1e-9);
    EXPECT_NEAR (a (-70.0), 64.0 * 64.0 / 2 + 64.0 * 6.0, 1e-9);
    // a broken reading never indexes outside the table: it reads as the curve's zero
    EXPECT_EQ (a (std::numeric_limits<double>::quiet_NaN()), 0.0);
    EXPECT_TRUE (std::isfinite (a (std::numeric_limits<double>::infinity())));

    Antiderivative t ([] (double x) { return std::tanh (x); }, -20.0, 20.0, 4096);
    for (double x : { -3.0, -0.5, 0.25, 1.0, 5.0 })
        EXPECT_NEAR (t (x), std::log (std::cosh (x)), 1e-10) << x;
}

TEST (FastMath, LogWithinOneUnitOfLibm)
{
    // distance in units in the last place between two finite doubles of the same sign
    auto ulps = [] (double a, double b)
    {
        std::int64_t x, y;
        std::memcpy (&x, &a, sizeof x);
        std::memcpy (&y, &b, sizeof y);
        return x > y ? x - y : y - x;
    };
    // ranges of log2 x drawn evenly: the whole normal range, a compressor's levels, the cells around 1
    struct Range { double lo, hi; };
    // The first range starts at the smallest normal double, 2^-1022, and stops just short of 1024,
    // where exp2 would overflow to infinity.
    const Range ranges[] = { { -1022.0, 1023.99 }, { -20.0, 6.0 }, { -0.03, 0.03 }, { -0.6, 0.5 } };
    std::mt19937_64 rng (20261216);
    std::uniform_real_distribution<double> u (0.0, 1.0);
    for (const auto& r : ranges)
        for (int i = 0; i < 50000; ++i)
        {
            const double x = std::exp2 (r.lo + (r.hi - r.lo) * u (rng));
            ASSERT_LE (ulps (logFast (x), std::log (x)), 1) << x;
        }
    // cell edges and their neighbours, the ends of the range, and 1 exactly
    for (int cell = 0; cell <= 128; ++cell)
    {
        // Two grids: steps of 1/256 from 0.6875 to 1.1875, and steps of 1/128 from 0.375 to 1.375.
        // Cell 80 of the second is exactly 1.
        for (double x : { 0.6875 + cell / 256.0, 1.0 + (cell - 80) / 128.0 })
        {
            for (double y : { std::nextafter (x, 0.0), x, std::nextafter (x, 2.0) })
            {
                // Drops the points of the second grid below 0.6875 (cells under 40) and the end
                // point 1.375, which is outside the half-open interval.
                if (y >= 0.6875 && y < 1.375)
                {
                    ASSERT_LE (ulps (logFast (y), std::log (y)), 1) << y;
                }
            }
        }
    }
    EXPECT_EQ (logFast (1.0), 0.0);
    EXPECT_LE (ulps (logFast (std::numeric_limits<double>::min()), std::log (std::numeric_limits<double>::min())), 1);
    EXPECT_LE (ulps (logFast (std::numeric_limits<double>::max()), std::log (std::numeric_limits<double>::max())), 1);
}
