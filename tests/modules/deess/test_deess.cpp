// The de-esser engine: latency, detector, gain computer, crossover, look-ahead, bypass, report, spectrum.

#include "DeessEngine.h"
#include "DeessParams.h"
#include "KstTestUtil.h"

#include <cmath>
#include <random>

namespace
{
using E = deess::Engine;
constexpr double PI = 3.14159265358979323846;

// Entries follow the engine's parameter order, so tests change one by its index, as in v[E::THR].
// Many expectations rest on these numbers: a threshold of -14 dB and a range of 8 dB give the 8 dB
// reduction checked below, and a look-ahead of 2 ms gives 96 samples at 48 kHz.
struct Settings
{
    float v[E::NUM_PARAMS] = { 6500, 1.2f, -14, 8, 60, 100, 0, 2, 100, 1, 0, 0 };
};

/** Runs L and R through the engine in place, in host blocks of `block` samples. */
void runThrough (zv::Engine& e, std::vector<float>& L, std::vector<float>& R, const float* v, int block = 256)
{
    juce::AudioBuffer<float> b (2, block);
    // R must be at least as long as L, because only L's length sets the loop. The last block may
    // be short: 10000 samples in blocks of 256 make 39 full blocks and one of 16.
    for (size_t off = 0; off < L.size(); off += (size_t) block)
    {
        const int n = (int) std::min ((size_t) block, L.size() - off);
        // Shrinks the buffer to the samples left, so the engine is never handed stale ones. The
        // last argument keeps the existing allocation.
        b.setSize (2, n, false, false, true);
        for (int i = 0; i < n; ++i)
        {
            b.setSample (0, i, L[off + (size_t) i]);
            b.setSample (1, i, R[off + (size_t) i]);
        }
        e.process (b, v, zv::HostInfo {});
        for (int i = 0; i < n; ++i)
        {
            L[off + (size_t) i] = b.getSample (0, i);
            R[off + (size_t) i] = b.getSample (1, i);
        }
    }
}

// Samples before `from` are silent, and the phase starts at zero at `from`, so a delayed burst
// begins without a jump.
std::vector<float> sine (double fs, double f, double a, size_t n, size_t from = 0)
{
    std::vector<float> x (n, 0.0f);
    for (size_t i = from; i < n; ++i)
        x[i] = (float) (a * std::sin (2.0 * PI * f / fs * (double) (i - from)));
    return x;
}

// The fixed seed makes a run repeatable. Giving L and R different seeds lets a test notice swapped
// or mixed channels.
std::vector<float> noise (size_t n, double a, unsigned seed)
{
    std::mt19937 g (seed);
    std::uniform_real_distribution<double> u (-a, a);
    std::vector<float> x (n);
    for (auto& v : x)
        v = (float) u (g);
    return x;
}

/** A report as a var (keeps the object alive). */
juce::var report (zv::Engine& e)
{
    auto* o = new juce::DynamicObject();
    // The var takes a reference before the engine sees the object, so the object is owned
    // throughout and the caller needs no delete.
    juce::var keep (o);
    // Reading has a side effect: the engine starts a new measuring period, so a second report with
    // no chunk in between shows the resting values. Tests use this to throw away a settling phase.
    e.report (*o);
    return keep;
}

/** Amplitude of the sine at f in x[from..], least squares. */
double amplitude (const std::vector<float>& x, double fs, double f, size_t from)
{
    // Sums for the normal equations of x = a sin + b cos. Keeping the cross term sc means the
    // range need not hold whole cycles.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = from; i < x.size(); ++i)
    {
        const double s = std::sin (2 * PI * f / fs * (double) i), c = std::cos (2 * PI * f / fs * (double) i);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += x[i] * s;
        yc += x[i] * c;
    }
    // The determinant is zero when one of the two waves vanishes at every sample, as the sine does
    // at f = 0, so f must lie strictly between 0 and half the sample rate.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    // The length of (a, b) does not depend on phase, so latency and filter phase shift leave the
    // result unchanged.
    return std::hypot (a, b);
}

/** Runs reference commands (one a line) in one go and returns the number each printed. */
std::vector<double> refNumbers (const std::vector<std::string>& commands)
{
    kst::test::TempDir tmp;
    juce::String text;
    for (auto& c : commands)
        text << juce::String (c) << "\n";
    (tmp / "q.txt").replaceWithText (text);
    auto v = kst::test::numbers (kst::test::run (kst::test::python() + " "
                                                 + kst::test::sourcePath ("tests/modules/deess/ref_deess.py") + " "
                                                 + (tmp / "q.txt").getFullPathName().toStdString()));
    EXPECT_EQ (v.size(), commands.size());
    // Callers index the result by command, so a short answer is padded to keep those reads in
    // range. The count check above has already failed the test by then.
    v.resize (commands.size(), std::nan (""));
    return v;
}

} // namespace

TEST (Deess, LatencyIsTheLookAheadRoundedHalvesToEven)
{
    struct Row { double fs; int lat; };
    // At 2 ms the last two rates land on exact halves: 88.5 goes down to 88 and 89.5 up to 90.
    // Rounding halves up would give 89 for the first, and truncating would give 89 for the second.
    const Row rows[] = { { 44100, 88 }, { 48000, 96 }, { 88200, 176 }, { 96000, 192 },
                         { 44250, 88 } /* 88.5 */, { 44750, 90 } /* 89.5 */ };
    for (auto& r : rows)
    {
        E e;
        e.prepare (r.fs, 256, 2);
        Settings s;
        // The hint must be right from the settings alone, before a chunk has run; latencySamples
        // is checked after processing has put those settings in force.
        EXPECT_EQ (e.latencyHint (s.v), r.lat) << r.fs;
        std::vector<float> L (512, 0.0f), R (512, 0.0f);
        runThrough (e, L, R, s.v);
        EXPECT_EQ (e.latencySamples(), r.lat) << r.fs;
    }
    E e;
    e.prepare (48000, 256, 2);
    Settings s;
    // A look-ahead that is not a number must give a hint of zero samples.
    s.v[E::LOOK] = std::nanf ("");
    EXPECT_EQ (e.latencyHint (s.v), 0);
}

TEST (Deess, QueueAndSpectrumSizesFollowTheSampleRate)
{
    struct Row { double fs; int hmask; int N; };
    for (auto r : { Row { 44100, 511, 2048 }, Row { 48000, 511, 2048 }, Row { 96000, 1023, 4096 },
                    Row { 192000, 2047, 4096 } })
    {
        E e;
        // The state before prepare: a small queue mask is already in place, while a spectrum size
        // of 0 means there is none yet.
        EXPECT_EQ (e.hmask, 15);
        EXPECT_EQ (e.N, 0);
        e.prepare (r.fs, 256, 2);
        EXPECT_EQ (e.hmask, r.hmask) << r.fs;
        EXPECT_EQ (e.N, r.N) << r.fs;
        // The mask is one less than a power of two, so the queue's length must be exactly hmask +
        // 1 for masked indices to stay inside it.
        EXPECT_EQ ((int) e.ch[1].hv.size(), r.hmask + 1);
        // The top band ends at 20 kHz, in bins plus one half, or at N / 2 if that is lower. At 48
        // kHz this is 20000 * 2048 / 48000 + 0.5 = 853.83, below the limit of 1024.
        EXPECT_DOUBLE_EQ (e.edge[64], std::min (r.N / 2.0, 20000.0 * r.N / r.fs + 0.5));
    }
}

TEST (Deess, FullyBypassedOutputIsTheInputDelayed)
{
    for (double fs : { 44100.0, 48000.0 })
    {
        E e;
        e.prepare (fs, 256, 2);
        Settings s;
        // Set before the first chunk, so the output must be exact from the very start with no
        // glide. Blocks of 200 also differ from the 256 given to prepare.
        s.v[E::BYPASS] = 1;
        const auto inL = noise (20000, 0.8, 1), inR = noise (20000, 0.8, 2);
        auto L = inL, R = inR;
        runThrough (e, L, R, s.v, 200);
        const int lat = e.latencySamples();
        for (size_t i = 0; i < L.size(); ++i)
        {
            // Compared for equality, not closeness: a bypassed sample must not pass through any
            // filter or gain arithmetic that could round it. The first `lat` samples are the empty
            // delay line.
            ASSERT_EQ (L[i], i < (size_t) lat ? 0.0f : inL[i - (size_t) lat]) << i;
            ASSERT_EQ (R[i], i < (size_t) lat ? 0.0f : inR[i - (size_t) lat]) << i;
        }

        // bypass switched on while reducing: once the glide has landed the output is exact again
        E f;
        f.prepare (fs, 256, 2);
        Settings on;
        auto x = sine (fs, 6500, 0.5, (size_t) fs);
        auto y = x, z = x;
        runThrough (f, y, z, on.v);
        on.v[E::BYPASS] = 1;
        auto a = sine (fs, 6500, 0.5, (size_t) fs), b2 = a;
        // runThrough overwrites its arguments, so the untouched input is kept for the comparison.
        const auto in = a;
        runThrough (f, a, b2, on.v);
        // The first 0.4 s are left out because the switch from reducing to bypassed is gradual
        // there; after that, equality must hold for each sample.
        for (size_t i = (size_t) (0.4 * fs); i < a.size(); ++i)
            ASSERT_EQ (a[i], in[i - (size_t) f.latencySamples()]) << i;
    }
}

TEST (Deess, WithoutReductionTheOutputIsTheCrossoverAllPass)
{
    const double fs = 48000;
    kst::test::TempDir tmp;
    struct Case { float f; int which; std::vector<float> L, R; juce::File out; };
    std::vector<Case> cases;
    std::vector<std::string> commands;
    const auto in = noise (8192, 0.5, 7);
    // Three crossover frequencies, each with two separate ways to reach zero reduction: a
    // threshold that is never passed, and a range that allows nothing.
    for (float f : { 2000.0f, 6500.0f, 12000.0f })
        for (int which : { 0, 1 })
        {
            E e;
            e.prepare (fs, 256, 2);
            Settings s;
            s.v[E::FREQ] = f;
            if (which == 0)
                s.v[E::THR] = 0;    // the reading never exceeds 0 dB
            else
                s.v[E::RANGE] = 0;  // nothing to take off
            auto L = in, R = in;
            runThrough (e, L, R, s.v, 256);
            EXPECT_EQ (e.redL.load(), 0.0f);
            const int lat = e.latencySamples();
            // The reference filters what it is given without knowing the engine's latency, so the
            // delay is applied to its input here.
            std::vector<double> delayed (in.size(), 0.0);
            for (size_t i = (size_t) lat; i < in.size(); ++i)
                delayed[i] = in[i - (size_t) lat];
            const auto name = juce::String ((int) f) + "_" + juce::String (which);
            kst::test::writeNumbers (tmp / (name + "in.txt").toRawUTF8(), delayed.data(), delayed.size());
            const auto out = tmp / (name + "out.txt").toRawUTF8();
            commands.push_back ("allpass 48000 " + std::to_string (f) + " "
                                + (tmp / (name + "in.txt").toRawUTF8()).getFullPathName().toStdString() + " "
                                + out.getFullPathName().toStdString());
            cases.push_back ({ f, which, L, R, out });
        }
    // The returned numbers are not needed, since the filtered signals come back through the output
    // files. These lie in tmp, which has to outlive the loop below.
    refNumbers (commands);
    for (auto& c : cases)
    {
        const auto want = kst::test::numbers (c.out.loadFileAsString().toStdString());
        ASSERT_EQ (want.size(), in.size());
        double worst = 0;
        // Both sides got the same input, so both are held to the same reference, and the single
        // worst error decides.
        for (size_t i = 0; i < in.size(); ++i)
            worst = std::max ({ worst, std::abs (c.L[i] - want[i]), std::abs (c.R[i] - want[i]) });
        EXPECT_LT (worst, 2e-6) << c.f << " " << c.which;
    }
}

TEST (Deess, DetectorReadingMatchesTheButterworthBand)
{
    const double fs = 48000;
    // Splitting the signal on a block boundary keeps the engine's blocks the same as in one
    // unbroken run. The first 4864 samples let the filters settle and the remaining 4736 are
    // measured.
    const int n = 9600, from = 4864;  // from: a block boundary (256 x 19)
    std::vector<std::string> commands;
    std::vector<double> got;
    std::vector<std::string> what;
    for (double f : { 2000.0, 6500.0, 12000.0 })
        for (double oct : { -1.5, -1.0, -0.6, -0.3, 0.6, 1.0 })
            for (double a : { 0.5, 0.003 })
            {
                const double fp = f * std::pow (2.0, oct);
                // Skips tones too close to half the sample rate. The limit is 21600 Hz, so 12000
                // Hz raised by one octave (24000 Hz) is left out, while 0.6 octave (about 18190
                // Hz) stays.
                if (fp > 0.45 * fs)
                    continue;
                E e;
                e.prepare (fs, 256, 2);
                Settings s;
                s.v[E::FREQ] = (float) f;
                auto L = sine (fs, fp, a, (size_t) n);
                std::vector<float> head (L.begin(), L.begin() + from), headR = head;
                runThrough (e, head, headR, s.v);
                // The result is dropped on purpose: this call ends the measuring period, so the
                // onset of the sine does not count in the next reading.
                report (e);
                std::vector<float> tail (L.begin() + from, L.end()), tailR = tail;
                runThrough (e, tail, tailR, s.v);
                got.push_back (report (e)["det"]);
                commands.push_back ("detect 48000 " + std::to_string ((float) f) + " " + std::to_string (a) + " "
                                    + std::to_string (fp) + " " + std::to_string (n) + " " + std::to_string (from));
                what.push_back (std::to_string (f) + " " + std::to_string (fp) + " " + std::to_string (a));
            }
    const auto want = refNumbers (commands);
    // The reference is limited to -120 dB because that is the engine's resting value for the
    // reading.
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR (got[i], std::max (-120.0, want[i]), 0.01) << what[i];
}

TEST (Deess, GainComputerKneeRangeAndQuietSibilance)
{
    // a steady sine at FREQUENCY reads close to 0 dB against the whole signal, minus its level below -70 dB
    struct Row { double levelDb, thr, range, red; };
    // With over = reading - threshold, the reduction is over^2 / 8 up to 4 dB and over - 2 above,
    // capped by RANGE. The two parts meet at 4, where both give 2 with a slope of 1. Row three: 0
    // - (-2) = 2, and 4 / 8 = 0.5.
    const Row rows[] = {
        { -6, -14, 8, 8 },     // over 14: 12 dB asked, RANGE 8
        { -6, -14, 24, 12 },   // over - 2
        { -6, -2, 24, 0.5 },   // inside the knee: over^2 / 8
        { -6, -3, 24, 1.125 },
        { -6, -20, 0, 0 },     // no range
        { -75, -14, 24, 7 },   // reads -5: over 9
        { -80, -14, 24, 2 },   // reads -10: over 4, the knee's top
        { -90, -14, 24, 0 },   // reads -20: left alone
    };
    const double fs = 48000;
    for (auto& r : rows)
    {
        E e;
        e.prepare (fs, 256, 2);
        Settings s;
        s.v[E::THR] = (float) r.thr;
        s.v[E::RANGE] = (float) r.range;
        auto L = sine (fs, 6500, std::pow (10.0, r.levelDb / 20), (size_t) (0.3 * fs)), R = L;
        runThrough (e, L, R, s.v);
        EXPECT_NEAR (e.redL.load(), r.red, 0.1) << r.levelDb << " " << r.thr;
        EXPECT_EQ (e.redL.load(), e.redR.load());
        EXPECT_NEAR ((double) report (e)["reduction"], r.red, 0.1);
    }
}

TEST (Deess, SteadySineAtFrequencyHasItsHighHalfTurnedDown)
{
    // Arguments are sample rate, crossover frequency, sine frequency and reduction in dB; each
    // answer is a linear gain. Their order must match the loop over fs, since `row` walks through
    // them.
    const auto gains = refNumbers ({ "steady 44100 6500 6500 8", "steady 48000 6500 6500 8", "steady 96000 6500 6500 8" });
    int row = 0;
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        E e;
        e.prepare (fs, 256, 2);
        Settings s;
        // the reduction is in force within a few milliseconds
        auto L = sine (fs, 6500, 0.5, (size_t) (0.01 * fs)), R = L;
        runThrough (e, L, R, s.v, 64);
        EXPECT_GT (e.redL.load(), 7.5f) << fs;

        auto L2 = sine (fs, 6500, 0.5, (size_t) (0.3 * fs)), R2 = L2;
        runThrough (e, L2, R2, s.v);
        const double want = 0.5 * gains[(size_t) row++];
        // Only the second half is fitted, which leaves out the onset. The tolerance is relative,
        // 0.2 percent of the expected level.
        EXPECT_NEAR (amplitude (L2, fs, 6500, L2.size() / 2), want, 2e-3 * want) << fs;
        EXPECT_NEAR (amplitude (R2, fs, 6500, R2.size() / 2), want, 2e-3 * want) << fs;

        // well below the crossover: no reduction, the all-pass keeps the level
        E g;
        // A fresh engine is used, because the first one still has its reduction in force and the
        // check below wants exactly zero.
        g.prepare (fs, 256, 2);
        auto L3 = sine (fs, 1000, 0.5, (size_t) (0.3 * fs)), R3 = L3;
        runThrough (g, L3, R3, s.v);
        EXPECT_EQ (g.redL.load(), 0.0f);
        EXPECT_NEAR (20 * std::log10 (amplitude (L3, fs, 1000, L3.size() / 2) / 0.5), 0.0, 1e-3);
    }
}

TEST (Deess, StereoLinkGivesBothSidesTheLargerReduction)
{
    const double fs = 48000;
    E e;
    e.prepare (fs, 256, 2);
    Settings s;
    auto L = sine (fs, 6500, 0.5, (size_t) (0.2 * fs));
    // A silent right side would ask for no reduction by itself, so the 8 dB it shows can come only
    // from the link to the left.
    std::vector<float> R (L.size(), 0.0f);
    runThrough (e, L, R, s.v);
    EXPECT_NEAR (e.redL.load(), 8.0f, 0.06);
    EXPECT_EQ (e.redL.load(), e.redR.load());
}

TEST (Deess, ReductionIsInPlaceBeforeTheSibilantArrivesAndHoldsUntilItLeaves)
{
    const double fs = 48000;
    const size_t start = 4800, len = 4800;
    E e;
    e.prepare (fs, 256, 2);
    Settings s;
    // sine() runs on to the end of the vector, so the loop below cuts the burst after `len`
    // samples. The 9600 zeros that follow let its delayed end leave the engine.
    auto L = sine (fs, 8000, 0.5, start + len + 9600, start);
    for (size_t i = start + len; i < L.size(); ++i)
        L[i] = 0.0f;
    auto R = L;
    runThrough (e, L, R, s.v, 128);
    const int lat = e.latencySamples();
    ASSERT_EQ (lat, 96);

    // the unreduced all-pass copy's level for comparison: the level at 8 kHz with no reduction
    const auto levels = refNumbers ({ "steady 48000 6500 8000 0", "steady 48000 6500 8000 8" });
    const double open = levels[0], shut = levels[1];
    // Root mean square times sqrt(2) is a sine's amplitude, and dividing by the input's 0.5 turns
    // it into a gain. This holds for whole cycles: at 8 kHz one cycle is 6 samples, so 72 samples
    // make 12.
    auto rms = [&] (size_t a, size_t b)
    {
        double q = 0;
        for (size_t i = a; i < b; ++i)
            q += (double) L[i] * L[i];
        return std::sqrt (2 * q / (double) (b - a)) / 0.5;
    };
    // first and last 1.5 ms of the burst as it leaves the module (12 cycles each)
    const size_t out0 = start + (size_t) lat, out1 = start + len + (size_t) lat;
    const double first = rms (out0 + 24, out0 + 96), last = rms (out1 - 72, out1);
    // At least 5 of the 8 dB must already be in force this early, a factor of about 0.56. By the
    // end of the burst the full 8 dB is expected, within 2 percent.
    EXPECT_LT (first, open * std::pow (10.0, -5.0 / 20)) << first << " " << open;
    EXPECT_NEAR (last, shut, 0.02 * shut);
    EXPECT_GT (e.ch[0].hv.size(), 0u);
}

TEST (Deess, SingleSpikeIsHeldForTheLookAheadWindow)
{
    // a spike in the target holds for W + 1 samples: drive the queue through the detector with a click
    const double fs = 48000;
    E e;
    e.prepare (fs, 256, 2);
    Settings s;
    s.v[E::REL] = 10;
    std::vector<float> L (2048, 0.0f);
    L[1024] = 1.0f;  // a click reads loudly in the band against the smoothed whole signal
    auto R = L;
    // sample-by-sample blocks so the reduction can be followed
    juce::AudioBuffer<float> b (2, 1);
    std::vector<float> reds;
    for (size_t i = 0; i < L.size(); ++i)
    {
        b.setSample (0, 0, L[i]);
        b.setSample (1, 0, R[i]);
        e.process (b, s.v, zv::HostInfo {});
        reds.push_back (e.redL.load());
    }
    // the reduction rises at the click and keeps rising or holding (attack) for at least W + 1 samples
    size_t rise = 0;
    // Finds the first sample with any reduction. It must not come before the click enters at 1024.
    while (rise < reds.size() && reds[rise] == 0.0f)
        ++rise;
    ASSERT_LT (rise, reds.size());
    EXPECT_GE (rise, (size_t) 1024);
    size_t peak = rise;
    // Equal neighbours count as not falling, so a flat hold extends the run as well as a rise
    // does.
    while (peak + 1 < reds.size() && reds[peak + 1] >= reds[peak])
        ++peak;
    // Both ends are counted. With W = 96 samples of look-ahead, a rise at 1024 must not start to
    // fall before sample 1120 has been reached.
    EXPECT_GE (peak - rise + 1, (size_t) 97);
}

TEST (Deess, SilenceReadsMinus50AndOutputsSilence)
{
    for (double fs : { 48000.0, 96000.0 })
    {
        E e;
        {
            // Before prepare a report must already carry the four meter fields, but no spectrum,
            // as no size has been set for it.
            const auto before = report (e);
            for (auto* k : { "reduction", "det", "redL", "redR" })
                EXPECT_TRUE (before.hasProperty (k)) << k;
            EXPECT_FALSE (before.hasProperty ("spec"));
            EXPECT_EQ ((double) before["det"], -120.0);
        }
        e.prepare (fs, 256, 2);
        Settings s;
        std::vector<float> L (10000, 0.0f), R = L;
        runThrough (e, L, R, s.v);
        for (size_t i = 0; i < L.size(); ++i)
            ASSERT_EQ (L[i] + R[i], 0.0f);
        const auto r = report (e);
        // This is a real reading, unlike the resting -120. It agrees with the gain computer rows,
        // where -75 dB reads -5 and -90 dB reads -20: a level of -120 dB lies 50 dB below the -70
        // dB point.
        EXPECT_NEAR ((double) r["det"], -50.0, 1e-4);
        EXPECT_EQ ((double) r["reduction"], 0.0);
        EXPECT_EQ ((double) r["redL"], 0.0);
        EXPECT_EQ ((double) r["redR"], 0.0);
        ASSERT_TRUE (r["spec"].isArray());
        ASSERT_EQ (r["spec"].size(), 64);
        for (int j = 0; j < 64; ++j)
            EXPECT_EQ ((double) r["spec"][j], 0.0);
        // no chunk since the last report
        const auto again = report (e);
        EXPECT_EQ ((double) again["det"], -120.0);
        EXPECT_EQ ((double) again["reduction"], 0.0);
    }
}

TEST (Deess, SpectrumBandsAddUpToASinesPeakPowerAt1kHz)
{
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        E e;
        e.prepare (fs, 256, 2);
        Settings s;
        auto L = sine (fs, 1000, 0.5, 8192), R = L;
        runThrough (e, L, R, s.v);
        const auto spec = report (e)["spec"];
        ASSERT_EQ (spec.size(), 64);
        double all = 0, near = 0;
        for (int j = 0; j < 64; ++j)
        {
            all += (double) spec[j];
            if (j >= 35 && j <= 37)
                near += (double) spec[j];
            EXPECT_GE ((double) spec[j], 0.0);
        }
        // A sine of amplitude 0.5 must total its amplitude squared, 0.25, rather than its mean
        // power of 0.125. The margin is 1 percent.
        EXPECT_NEAR (all, 0.25, 0.0025) << fs;
        EXPECT_GT (near, 0.99 * all) << fs;
    }
}

TEST (Deess, LowBandsNarrowerThanABinTakeTheirShareOfItsPower)
{
    // a sine on bin 2 at 48 kHz (46.9 Hz): the Hann window leaves 2/3 of its power in that bin, and every band
    // lying inside the bin takes a share in proportion to its width
    const double fs = 48000;
    E e;
    e.prepare (fs, 256, 2);
    Settings s;
    // Exactly two cycles per 1000 / 23.4 ms window, that is bin 2 of 2048, so the power split
    // between bins is known. A Hann window gives the centre bin and its neighbours powers of 1,
    // 1/4 and 1/4, hence 2/3 in the centre.
    auto L = sine (fs, 2 * fs / 2048, 0.5, 8192), R = L;
    runThrough (e, L, R, s.v);
    const auto spec = report (e)["spec"];
    int inside = 0;
    for (int j = 0; j < 64; ++j)
    {
        const double a = e.edge[j], b = e.edge[j + 1];
        // On the edge scale bin 2 covers 2 to 3, owing to the half bin added to the edges. Bands
        // that cross either end would mix in a neighbour's power and are passed over.
        if (a >= 2.0 && b <= 3.0)  // cum's step for bin 2
        {
            ++inside;
            // Dividing by the width undoes the proportional share, so each such band must give the
            // same 0.1667. A band 0.25 bins wide, for example, holds about 0.0417.
            EXPECT_NEAR ((double) spec[j] / (b - a), 0.25 * 2.0 / 3.0, 1e-6) << j;
        }
    }
    // Guards against the loop passing because no band met the condition.
    EXPECT_GE (inside, 3);
}

TEST (Deess, FrequencySweepGlidesWithoutClicks)
{
    const double fs = 48000;
    E e;
    e.prepare (fs, 256, 2);
    Settings s;
    s.v[E::FREQ] = 2000;
    s.v[E::THR] = 0;  // no reduction: only the crossover moves
    const size_t n = 256 * 94;  // about 0.5 s in whole blocks
    auto x = sine (fs, 1000, 0.5, n);
    std::vector<float> L = x, R = x;
    juce::AudioBuffer<float> b (2, 256);
    int designs = 0;
    double lastLf = e.lfUsed;
    for (size_t off = 0; off < n; off += 256)
    {
        // The jump takes effect at the first block boundary from sample 4800 on, which is 4864,
        // leaving 75 blocks for the glide.
        if (off >= (size_t) (0.1 * fs))
            s.v[E::FREQ] = 12000;
        for (int i = 0; i < 256; ++i)
        {
            b.setSample (0, i, x[off + (size_t) i]);
            b.setSample (1, i, x[off + (size_t) i]);
        }
        e.process (b, s.v, zv::HostInfo {});
        for (int i = 0; i < 256; ++i)
            L[off + (size_t) i] = b.getSample (0, i);
        // lfUsed holds the natural logarithm of the frequency in use, so a change across a block
        // shows that the crossover was designed anew.
        if (e.lfUsed != lastLf)
            ++designs;
        lastLf = e.lfUsed;
    }
    double slope = 0;
    // Starts at 200 to skip the delay of 96 samples and the onset that follows it.
    for (size_t i = 200; i < n; ++i)
        slope = std::max (slope, (double) std::abs (L[i] - L[i - 1]));
    // The steepest step of a clean 1 kHz sine here is 0.5 * 2 * PI * 1000 / 48000 = 0.065; 20
    // percent is allowed on top, and a click would exceed it.
    EXPECT_LT (slope, 0.5 * 2 * PI * 1000 / fs * 1.2);
    // Exact equality: the glide must land on its target and not merely approach it.
    EXPECT_EQ (e.lfUsed, std::log (12000.0));
    EXPECT_GT (designs, 20);  // redesigned every chunk while gliding
    EXPECT_EQ (e.faults.load(), 0);
}

TEST (Deess, BadInputAndSettingsDoNotPoisonTheState)
{
    const double fs = 48000;
    E e;
    e.prepare (fs, 256, 2);
    Settings s;
    // One side gets NaN and the other infinity, in the same blocks, so both kinds of bad sample
    // meet the filters and the linked detector together.
    std::vector<float> L (1024, std::numeric_limits<float>::quiet_NaN()), R (1024, std::numeric_limits<float>::infinity());
    runThrough (e, L, R, s.v);
    for (float v : L)
        ASSERT_TRUE (std::isfinite (v));
    for (float v : R)
        ASSERT_TRUE (std::isfinite (v));

    // settings that are not numbers keep what is in force
    Settings bad;
    for (int k : { E::FREQ, E::WIDTH, E::THR, E::RANGE, E::REL, E::LINK })
        bad.v[k] = std::nanf ("");
    auto a = sine (fs, 6500, 0.5, 4800), b2 = a;
    runThrough (e, a, b2, bad.v);
    for (float v : a)
        ASSERT_TRUE (std::isfinite (v));

    // The same engine goes on with good input and settings. Reaching the usual 8 dB shows that
    // nothing from the bad blocks is left in its filters or smoothers.
    auto c = sine (fs, 6500, 0.5, (size_t) (0.3 * fs)), d = c;
    runThrough (e, c, d, s.v);
    EXPECT_NEAR (e.redL.load(), 8.0f, 0.06);
    EXPECT_EQ (e.faults.load(), 0);

    // NaN frequency on the very first chunk
    E f;
    f.prepare (fs, 256, 2);
    auto g = sine (fs, 6500, 0.5, (size_t) (0.3 * fs)), h = g;
    runThrough (f, g, h, bad.v);
    for (float v : g)
        ASSERT_TRUE (std::isfinite (v));
    EXPECT_NEAR (f.redL.load(), 8.0f, 0.06);  // 6500 Hz, -14 dB, 8 dB in their place
}

TEST (Deess, MonoBlockRunsTheLeftSideOnBoth)
{
    const double fs = 48000;
    E e;
    e.prepare (fs, 256, 1);
    Settings s;
    auto x = sine (fs, 6500, 0.5, (size_t) (0.2 * fs));
    juce::AudioBuffer<float> b (1, 256);
    // Only whole blocks are sent, so of 9600 samples the last 128 are not used.
    for (size_t off = 0; off + 256 <= x.size(); off += 256)
    {
        for (int i = 0; i < 256; ++i)
            b.setSample (0, i, x[off + (size_t) i]);
        e.process (b, s.v, zv::HostInfo {});
    }
    EXPECT_NEAR (e.redL.load(), 8.0f, 0.06);
    EXPECT_EQ (e.redL.load(), e.redR.load());
}

TEST (DeessModule, FactoryBuildsTheEngineBehindFourKnobs)
{
    const auto knobs = lite_deess::params();
    ASSERT_EQ (knobs.size(), 4u);
    const char* ids[] = { "freq", "thr", "range", "bypass" };
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ (knobs[i].id, juce::String (ids[i]));

    for (auto [fs, lat] : { std::pair<double, int> { 44100, 88 }, { 48000, 96 } })
    {
        auto e = kst::modDeess()();
        ASSERT_NE (e, nullptr);
        e->prepare (fs, 256, 2);
        // In the order of the knob ids above: frequency, threshold, range, bypass. The engine
        // behind them must fill in its other settings itself, and with the same look-ahead as
        // Settings for the latency to match.
        float k[4] = { 6500, -14, 8, 0 };
        EXPECT_EQ (e->latencyHint (k), lat);
        auto L = sine (fs, 6500, 0.5, (size_t) (0.3 * fs)), R = L;
        runThrough (*e, L, R, k);
        const auto r = report (*e);
        EXPECT_NEAR ((double) r["reduction"], 8.0, 0.06);
        EXPECT_NEAR ((double) r["redL"], 8.0, 0.06);
        EXPECT_EQ ((int) r["latency"], lat);
        EXPECT_EQ (r["spec"].size(), 64);
        EXPECT_EQ (e->tailSeconds (k), 0.0);

        // the bypass knob: the input, delayed
        auto b = kst::modDeess()();
        b->prepare (fs, 256, 2);
        float kb[4] = { 6500, -14, 8, 1 };
        const auto in = sine (fs, 6500, 0.5, 4096);
        auto x = in, y = in;
        runThrough (*b, x, y, kb);
        for (size_t i = (size_t) lat; i < x.size(); ++i)
            ASSERT_EQ (x[i], in[i - (size_t) lat]);
    }
}
