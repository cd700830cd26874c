/*
 * Tests the tape model from the inside out. First come the hysteresis curve and its step on a raw
 * state array, then the configuration filled from the parameters and the head filters designed
 * from it. The remaining tests drive the complete engine through Rig, which keeps engine,
 * parameters and buffer together, and check latency, wobble, level, reports, reset and recovery.
 * Several read the engine's internal fields after a run, because those are worked out while
 * processing.
 */
#include "KstTestUtil.h"
#include "TapeEngine.h"
#include "ZvFir.h"

#include <cmath>
#include <cstdint>
#include <complex>
#include <vector>

namespace
{
constexpr double PI = 3.14159265358979323846;

/** The 23 list defaults with the factory's held values. */
std::vector<float> defaults()
{
    // Tests change entries by position: 0 is input gain in dB, 2 saturation, 3 and 4 the Age pair
    // (set together here), 11 crosstalk, 12 the offset between the two sides' read points, 19
    // automatic gain and 20 hiss.
    return { 3, 100, 50, 100, 100, 0, 100, 0, 100, 100, -100, -50, 20, 0, -70, 0.8f, 1, 0, 0, 1, 1, 0, 0 };
}

// An engine prepared for two channels with everything it needs to process. State persists between
// run() calls, so a test can warm it up, change p and go on; a new Rig gives a fresh start.
struct Rig
{
    tape::Engine e;
    std::vector<float> p = defaults();
    juce::AudioBuffer<float> buf;
    zv::HostInfo host;
    double fs;
    explicit Rig (double rate, int block = 512) : fs (rate)
    {
        e.prepare (rate, block, 2);
        buf.setSize (2, block);
    }
    /** Runs `n` samples of f(i) (both channels) and returns the left output. */
    template <typename F>
    std::vector<double> run (int n, F f, std::vector<double>* right = nullptr)
    {
        // f is indexed from 0 in each call, and `right` is appended to rather than cleared.
        std::vector<double> out;
        int done = 0;
        while (done < n)
        {
            const int m = std::min (n - done, buf.getNumSamples());
            // The last block may be shorter. The buffer then keeps that length, so later runs go
            // in blocks no longer than it: 24000 samples at 512 end with a block of 448.
            buf.setSize (2, m, true, false, true);
            for (int i = 0; i < m; ++i)
                buf.setSample (0, i, (float) f (done + i)), buf.setSample (1, i, (float) f (done + i));
            e.process (buf, p.data(), host);
            for (int i = 0; i < m; ++i)
            {
                out.push_back (buf.getSample (0, i));
                if (right != nullptr)
                    right->push_back (buf.getSample (1, i));
            }
            done += m;
        }
        return out;
    }
    juce::DynamicObject::Ptr report()
    {
        // Held by a counted pointer, so the object lives as long as the caller keeps the result.
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        e.report (*o);
        return o;
    }
};

// Gain of a second-order section at w radians per sample. The coefficients are ordered b0, b1, b2,
// a1, a2 with a0 taken as 1, and z here stands for one sample of delay.
double biquadDb (const double* c, double w)
{
    const std::complex<double> z = std::polar (1.0, -w);
    return 20 * std::log10 (std::abs ((c[0] + c[1] * z + c[2] * z * z) / (1.0 + c[3] * z + c[4] * z * z)));
}
} // namespace

TEST (TapeHysteresis, CurveCentreSymmetryAndTail)
{
    const auto& t = tape::tables();
    const double* T = t.curve[0];
    // The curve is half Langevin(3x) plus half tanh(x). For large x, tanh and coth reach 1 and
    // what remains is 1 - 0.5 / (3x), so the tail constant is 0.5 / 3 = 1/6.
    const double tail = (1 - 0.5) / 3;
    EXPECT_EQ (tape::curveAt (T, tail, 0.0), 0.0);
    // Exact equality on purpose: the curve must be odd to the last bit, or a symmetric signal
    // would pick up an offset.
    for (double h : { 0.01, 0.3, 1.7, 9.0, 15.5 })
        EXPECT_EQ (tape::curveAt (T, tail, -h), -tape::curveAt (T, tail, h));
    // From 16 on the closed tail takes over from the table; at h = 16 it gives 1 - 0.16667 / 16 =
    // 0.98958.
    for (double h : { 16.0, 40.0, 1e6 })
        EXPECT_DOUBLE_EQ (tape::curveAt (T, tail, h), 1 - tail / h);
    // slope 1 at the centre: Langevin(3x) ~ x and tanh x ~ x
    EXPECT_NEAR (tape::curveAt (T, tail, 1.0 / 256) * 256, 1.0, 1e-4);
    // independent closed form between the points
    const double x = 2.5;
    const double ref = 0.5 * (1 / std::tanh (3 * x) - 1 / (3 * x)) + 0.5 * std::tanh (x);
    EXPECT_NEAR (tape::curveAt (T, tail, x), ref, 1e-12);
}

TEST (TapeHysteresis, InputGuardZeroMoveAndClear)
{
    const double* T = tape::tables().curve[0];
    // The hysteresis state is a flat array of 40 doubles. The input goes into entry 12 before each
    // step, entry 7 is the bias and entry 13 the output; setMaterial has to fill in the machine's
    // constants first.
    double a[40] {}, b[40] {};
    tape::setMaterial (a, tape::MACHINES[0]);
    a[7] = 0.45;
    for (int n = 0; n < 10; ++n)
    {
        a[12] = 0.2 * std::sin (n);
        tape::step (a, T);
    }
    std::copy (a, a + 40, b);
    // NaN and magnitudes from 1e9 up must act exactly like an input of 0. Each bad value starts
    // from the same warmed-up state, and since NaN equals nothing, the comparison also proves that
    // none entered the state.
    for (double bad : { std::nan (""), 2e9, -1e9 })
    {
        double c[40];
        std::copy (a, a + 40, c);
        c[12] = bad;
        tape::step (c, T);
        b[12] = 0.0;
        double d[40];
        std::copy (b, b + 40, d);
        tape::step (d, T);
        for (int e : { 0, 1, 2, 4, 5, 6, 13 })
            EXPECT_EQ (c[e], d[e]) << bad << " entry " << e;
    }
    // no bias, same input twice: the field does not move
    double z[40] {};
    tape::setMaterial (z, tape::MACHINES[0]);
    z[12] = 0.3;
    tape::step (z, T);
    // Kept after the first step, which does move the state; only the second, with an unchanged
    // input, must leave it alone.
    const double mi = z[0], mt = z[1];
    z[12] = 0.3;
    tape::step (z, T);
    EXPECT_EQ (z[0], mi);
    EXPECT_EQ (z[1], mt);

    // clearTape: no bias or no curve only zeroes; with bias exactly 48 silent steps
    double q[40] {};
    tape::setMaterial (q, tape::MACHINES[0]);
    q[0] = q[1] = q[2] = 0.5;
    tape::clearTape (q, nullptr);
    EXPECT_EQ (q[0], 0.0);
    EXPECT_EQ (q[1], 0.0);
    q[7] = 0.45;
    q[0] = 0.3;
    double r[40];
    std::copy (q, q + 40, r);
    tape::clearTape (q, T);
    // Repeats by hand what clearTape should do. Entries 3 and 7 to 11 are left as they stand,
    // among them the bias in 7, which the silent steps need.
    for (int e : { 0, 1, 2, 4, 5, 6, 12, 13 })
        r[e] = 0;
    for (int n = 0; n < 48; ++n)
    {
        r[12] = 0;
        tape::step (r, T);
    }
    for (int e = 0; e < 14; ++e)
        EXPECT_EQ (q[e], r[e]) << e;
}

TEST (TapeHysteresis, StudioSmallSignalGainAndSafeOnSquareWave)
{
    EXPECT_NEAR (tape::tables().gain[0], 0.790, 0.005);
    const double* T = tape::tables().curve[0];
    double s[40] {};
    tape::setMaterial (s, tape::MACHINES[0]);
    s[7] = 0.45;
    for (int n = 0; n < 4000; ++n)
    {
        // A square wave of +/-192 that flips every 50 steps, far past saturation. The output must
        // stay within 1, with 1e-9 allowed for rounding.
        s[12] = ((n / 50) % 2 == 0 ? 1 : -1) * 64.0 * 3;
        tape::step (s, T);
        ASSERT_TRUE (std::isfinite (s[13]));
        ASSERT_LE (std::abs (s[13]), 1.0 + 1e-9);
    }
}

TEST (TapeConfig, FillAtHeldSettings)
{
    tape::Cf cf;
    // All zero except entry 16, so the expected values below belong to this one combination rather
    // than to the defaults.
    const float p[23] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0 };
    tape::fill (cf, p);
    EXPECT_EQ (cf.si, 1);
    EXPECT_EQ (cf.mi, 0);
    EXPECT_EQ (cf.eqi, 0);
    // Tape speed in micrometres per second: 15 inches of 25400 each, 381000. Dividing it by a
    // frequency gives the recorded wavelength in micrometres.
    EXPECT_EQ (cf.um, 15 * 25400.0);
    EXPECT_EQ (cf.tau, 50);
    EXPECT_EQ (cf.lf, 1);
    // Corner of a 50 microsecond time constant, 1 / (2 pi x 50e-6) = 3183.1 Hz. fp below lies the
    // 5.7 dB lift above it: 3183.1 x 10^(5.7 / 20) = 6135.5.
    EXPECT_NEAR (cf.fz, 3183.0989, 1e-4);
    EXPECT_NEAR (cf.lift, 5.7, 1e-12);
    EXPECT_NEAR (cf.fp, 6135.50, 0.01);
    EXPECT_NEAR (cf.fb, 55, 1e-12);
    EXPECT_NEAR (cf.fhp, 14.3, 1e-12);
    EXPECT_EQ (cf.hiss, -83);
    EXPECT_NEAR (cf.wow, 0.0003, 1e-15);
    EXPECT_NEAR (cf.flut, 0.0002, 1e-15);
    EXPECT_EQ (cf.fw, 1.1);
    EXPECT_EQ (cf.ff, 8.5);
    EXPECT_EQ (cf.fsc, 3400);
    EXPECT_EQ (cf.mains, 60);
    EXPECT_EQ (cf.print, 0.55);
    EXPECT_EQ (cf.acal, 0.45);
    EXPECT_EQ (cf.href, 0.3);
    EXPECT_EQ (cf.g0, tape::tables().gain[0]);
}

TEST (TapeConfig, HeadDesign)
{
    tape::Cf cf;
    const float p[23] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0 };
    tape::fill (cf, p);
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        tape::Design d;
        // The 7 selects all parts of the design; the single bits are tried on copies further down.
        d.make (cf, 100, 100, 100, fs, 7, nullptr);
        double sum = 0;
        // Symmetry about tap 31 makes the filter linear phase, so it delays all frequencies by 31
        // samples. That also lets the check below use the real part alone.
        for (int m = 0; m < 32; ++m)
            EXPECT_EQ (d.taps[31 - m], d.taps[31 + m]);
        for (double t : d.taps)
            sum += t;
        EXPECT_NEAR (sum, 1.0, 1e-12);
        // frequency sampling: the response at k fs / 63 is the target gain
        for (int k = 0; k < 32; ++k)
        {
            std::complex<double> h = 0;
            for (int n = 0; n < 63; ++n)
                h += d.taps[n] * std::polar (1.0, -2 * PI * k * (n - 31) / 63.0);
            // The targets lie fs / 63 apart, 761.9 Hz at 48 kHz, and k = 31 reaches 23.6 kHz, just
            // below half the rate.
            EXPECT_NEAR (h.real(), d.hd[k], 1e-12) << fs << " " << k;
        }
        // tilt at the held bias passes the signal unchanged
        EXPECT_DOUBLE_EQ (d.tilt[0], 1.0);
        EXPECT_DOUBLE_EQ (d.tilt[1], d.tilt[2]);
        // bump: +1.5 dB at 55 Hz from the peak; -0.675 dB at 27.5 Hz from the dip
        EXPECT_NEAR (biquadDb (d.pk, 2 * PI * 55 / fs), 1.5, 1e-9);
        EXPECT_NEAR (biquadDb (d.dip, 2 * PI * 27.5 / fs), -0.675, 1e-9);
        // -3.0103 dB is half power, so 14.3 Hz is the high-pass corner itself.
        EXPECT_NEAR (biquadDb (d.hp, 2 * PI * 14.3 / fs), -3.0103, 1e-3);

        // parts 1 leaves taps, click and tilt alone; parts 2 changes only click and taps
        tape::Design a = d;
        // The changed arguments are passed along with the mask, so anything outside the selected
        // part would show up if it were rebuilt.
        a.make (cf, 150, 300, 100, fs, 1, nullptr);
        EXPECT_TRUE (std::equal (a.taps, a.taps + 63, d.taps));
        EXPECT_TRUE (std::equal (a.click, a.click + 12, d.click));
        EXPECT_FALSE (std::equal (a.pk, a.pk + 5, d.pk));
        tape::Design b = d;
        b.make (cf, 150, 300, 50, fs, 2, nullptr);
        EXPECT_TRUE (std::equal (b.pk, b.pk + 5, d.pk));
        EXPECT_TRUE (std::equal (b.tilt, b.tilt + 3, d.tilt));
        EXPECT_FALSE (std::equal (b.taps, b.taps + 63, d.taps));
    }
    // head loss alone at 15 ips, closed form: about -0.7, -1.4, -3.0 dB at 5, 10, 20 kHz
    auto lossDb = [&] (double f)
    {
        // Wavelengths are 76.2, 38.1 and 19.05 micrometres at the three frequencies below. The
        // loss multiplies a gap term sin(x) / x, a spacing term that decays with space / lambda,
        // and a thickness term. f must be above 0, since x and v are divisors.
        const double lambda = cf.um / f;
        const double x = PI * cf.gap / lambda, v = 2 * PI * cf.thick / lambda;
        return 20 * std::log10 (std::abs (std::sin (x) / x) * std::exp (-2 * PI * cf.space / lambda) * (1 - std::exp (-v)) / v);
    };
    EXPECT_NEAR (lossDb (5000), -0.7, 0.05);
    EXPECT_NEAR (lossDb (10000), -1.4, 0.05);
    EXPECT_NEAR (lossDb (20000), -3.0, 0.1);
}

TEST (TapeEngine, LatencyTiers)
{
    struct Row { double fs; float age; int lat; };
    // Latency has two levels, split between Age 228 and 230, and is constant within each so that
    // small Age moves do not shift the delay. The step is about 1.5 ms at each rate: 72 samples at
    // 48 kHz, 66 at 44.1 kHz and 144 at 96 kHz.
    const Row rows[] = { { 48000, 0, 135 }, { 48000, 100, 135 }, { 48000, 228, 135 }, { 48000, 230, 207 },
                         { 48000, 400, 207 }, { 44100, 100, 133 }, { 44100, 300, 199 }, { 96000, 100, 159 },
                         { 96000, 300, 303 } };
    for (auto& r : rows)
    {
        Rig rig (r.fs);
        // Both Age entries are set, as in the other tests here, so the two wobble sources call for
        // the same room.
        rig.p[3] = rig.p[4] = r.age;
        EXPECT_EQ (rig.e.latencyHint (rig.p.data()), r.lat) << r.fs << " " << r.age;
    }
    for (double fs : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        Rig rig (fs);
        EXPECT_EQ (rig.e.deep, fs < 70000) << fs;
        EXPECT_GE (rig.e.tsize, 4 * fs * 2.7);
    }
}

TEST (TapeEngine, DriftHasUnitRmsAfterItsNormaliser)
{
    // The drift source as the engine runs it: a wrapping LCG read as int32 / 2^31 (uniform on [-1, 1),
    // variance 1/3) through two one-poles of gain da. Dividing by zRms must leave unit RMS.
    Rig rig (48000);
    // One block is processed first because da and zRms are read from the engine afterwards.
    rig.run (512, [] (int) { return 0.0; });
    const double a = rig.e.da;
    // The coefficient of a one-pole at 0.5 Hz, about 6.5e-5 at 48 kHz.
    ASSERT_NEAR (a, 1 - std::exp (-2 * PI * 0.5 / 48000), 1e-15);
    ASSERT_GT (rig.e.zRms, 0.0);

    double sumSquares = 0, sumNoise = 0;
    long count = 0, noiseCount = 0;
    for (std::uint32_t seed : { 11111u, 22222u })
    {
        double z0 = 0, z1 = 0;
        std::uint32_t sd = seed;
        // The filter's time constant is about 0.32 s, so 20 s removes the start from zero. Noise
        // this slow yields few independent values per second, hence ten minutes for each of two
        // seeds and still a 4 % tolerance.
        const long settle = 20 * 48000L, total = 600 * 48000L;
        for (long n = 0; n < total; ++n)
        {
            // Unsigned arithmetic wraps modulo 2^32, which the generator needs; the cast then
            // reads the same bits as a signed number.
            sd = sd * 1664525u + 1013904223u;
            const double u = (double) (std::int32_t) sd / 2147483648.0;
            sumNoise += u * u;
            ++noiseCount;
            z0 += a * (u - z0);
            z1 += a * (z0 - z1);
            if (n >= settle)
            {
                sumSquares += z1 * z1;
                ++count;
            }
        }
    }
    // Checks the source before the filter: a uniform value on [-1, 1) has mean square 1/3, so a
    // failure here points to the noise and not to zRms.
    EXPECT_NEAR (sumNoise / (double) noiseCount, 1.0 / 3.0, 0.002);
    EXPECT_NEAR (std::sqrt (sumSquares / (double) count) / rig.e.zRms, 1.0, 0.04);
}

TEST (TapeEngine, WobbleStaysInsideTheRoomTheLatencyLeaves)
{
    // The read point's swing budgeted by the latency (wow, both flutters at their peaks and 3.5 times
    // the drift's RMS) fits between the write point and the far end of the room, at every Age.
    for (double fs : { 44100.0, 48000.0, 96000.0 })
        for (float age : { 0.0f, 25.0f, 100.0f, 200.0f, 228.0f, 230.0f, 300.0f, 400.0f })
        {
            Rig rig (fs);
            rig.p[3] = rig.p[4] = age;
            rig.e.latencyHint (rig.p.data());
            // Makes the engine work out its wobble depths for this Age before they are read.
            rig.run (1024, [] (int i) { return 0.1 * std::sin (i * 0.05); });
            const double room = rig.e.dbase - 2;
            // ad scales the raw drift, whose RMS is zRms: ad x zRms is the drift's RMS swing.
            const double driftRms = rig.e.ad * rig.e.zRms;
            const double swing = std::abs (rig.e.aw) + std::abs (rig.e.af) + std::abs (rig.e.af2) + 3.5 * driftRms;
            EXPECT_LE (swing, room) << fs << " Age " << age;
            // The drift's RMS speed deviation is a quarter of the wow's peak one; as read-point swings
            // (deviation over angular rate) the drift's RMS is 0.25 x 1.1 Hz / 0.5 Hz of the wow's peak.
            if (age > 0)
            {
                // The ratio is 0.55. Age 0 has no wobble, so aw would be a zero divisor and is
                // skipped above.
                EXPECT_NEAR (driftRms / rig.e.aw, 0.25 * 1.1 / 0.5, 1e-9) << fs << " Age " << age;
            }
        }
}

TEST (TapeEngine, QuietSineIsFlatApartFromTheHead)
{
    for (double fs : { 48000.0, 96000.0 })
        for (double f : { 100.0, 1000.0, 5000.0, 10000.0 })
        {
            Rig rig (fs);
            rig.p[0] = 0;     // input 0 dB
            rig.p[3] = rig.p[4] = 0;  // no wobble
            rig.p[11] = -70;  // no crosstalk
            rig.p[19] = 0;    // no automatic gain
            rig.p[20] = 0;    // no hiss
            // Small enough to stay on the straight part of the hysteresis curve, where the filters
            // alone decide the level.
            const double a = 0.01;
            const int n = (int) fs;
            auto y = rig.run (n, [&] (int i) { return a * std::sin (2 * PI * f * i / fs); });
            const int lat = rig.e.latencySamples();
            double re = 0, im = 0;
            // Only the second half is measured, once the start has settled. cnt covers whole
            // periods, or the sine and cosine sums would not cancel: at 48 kHz and 100 Hz, 50
            // periods of 480 samples make 24000.
            const int from = n / 2, cnt = (int) (std::floor ((n - from) * f / fs) * fs / f);
            for (int i = from; i < from + cnt; ++i)
            {
                const double ph = 2 * PI * f * (i - lat) / fs;
                re += y[(size_t) i] * std::sin (ph);
                im += y[(size_t) i] * std::cos (ph);
            }
            // The factor 2 / cnt turns the two correlation sums into an amplitude, whatever the
            // phase.
            const double g = 20 * std::log10 (2 * std::sqrt (re * re + im * im) / cnt / a);
            const double w = 2 * PI * f / fs;
            const auto& d = rig.e.D;
            const tape::Cf& cf = rig.e.cf;
            const double lambda = cf.um / f;
            const double x = PI * cf.gap / lambda, v = 2 * PI * cf.thick / lambda;
            const double loss = 20 * std::log10 (std::abs (std::sin (x) / x) * std::exp (-2 * PI * cf.space / lambda)
                                                  * (1 - std::exp (-v)) / v);
            // Gains in dB add. The tilt is left out because it passes the signal unchanged at the
            // held bias; the loss is the closed form, so the engine's 63-tap filter is compared
            // with theory.
            const double want = biquadDb (d.pk, w) + biquadDb (d.dip, w) + biquadDb (d.hp, w) + loss;
            EXPECT_NEAR (g, want, 0.05) << fs << " Hz " << f;
        }
}

TEST (TapeEngine, ClickComesOutAtTheReportedDelay)
{
    for (double fs : { 44100.0, 48000.0, 96000.0 })
        for (float age : { 0.0f, 300.0f })
        {
            Rig rig (fs);
            rig.p[0] = 0;
            rig.p[3] = rig.p[4] = age;
            rig.p[11] = -70;
            rig.p[19] = 0;
            rig.p[20] = 0;
            // Late enough for the start-up fade to be over; a click inside it would be scaled
            // down.
            const int at = 20000;
            auto y = rig.run (at + 2000, [&] (int i) { return i == at ? 0.05 : 0.0; });
            size_t best = 0;
            // Searches by magnitude, so a click of inverted sign would be found too.
            for (size_t i = 0; i < y.size(); ++i)
                if (std::abs (y[i]) > std::abs (y[best]))
                    best = i;
            const int lat = rig.e.latencySamples();
            // The latency predicted from the parameters must equal the one in force after
            // processing, since a host may be told either.
            EXPECT_EQ (lat, rig.e.latencyHint (rig.p.data()));
            // wobble moves the read point by a few samples at most at Age 300
            EXPECT_NEAR ((double) best - at, (double) lat, age > 0 ? 10.0 : 0.5) << fs << " " << age;
        }
}

TEST (TapeEngine, NothingOldIsReadAfterReset)
{
    Rig rig (48000);
    // With hiss on, the output would not be exactly zero even on an empty tape.
    rig.p[20] = 0;   // no hiss
    rig.run (24000, [] (int i) { return 0.5 * std::sin (i * 0.05); });
    rig.e.reset();
    // 4000 samples of silence run well past the latency of 135, so anything left on the tape near
    // the read point would come out.
    auto y = rig.run (4000, [] (int) { return 0.0; });
    for (double v : y)
        ASSERT_EQ (v, 0.0);
}

TEST (TapeEngine, FirstBlockFadesInAndGainStartsAtTarget)
{
    Rig rig (48000, 4096);
    auto y = rig.run (4096, [] (int) { return 0.0; });
    // A single block of 4096 samples is enough for the fade-in to reach full level.
    EXPECT_EQ (rig.e.fd, 1.0);
    EXPECT_TRUE (rig.e.primed);
    EXPECT_TRUE (rig.e.primed2);
    // no signal yet: the gain sits at the automatic gain's rest target (dyn / gi)
    EXPECT_NEAR (rig.e.ag, 1.0 / std::pow (10.0, 3 / 20.0), 1e-12);
}

TEST (TapeEngine, HissFallsSilentAfterTwoQuietSeconds)
{
    Rig rig (48000);
    // Half a second of silence is still within the two-second hold, so the hiss sits at the
    // machine's level, -83.
    rig.run (24000, [] (int) { return 0.0; });
    auto r = rig.report();
    ASSERT_TRUE (r->hasProperty ("hiss"));
    // Reading a report uses up its fresh values, so asking again without new audio gives only the
    // entries sent each time, such as inPk.
    EXPECT_NEAR ((double) r->getProperty ("hiss"), -83.0, 0.01);
    // not reported twice
    auto r2 = rig.report();
    EXPECT_FALSE (r2->hasProperty ("hiss"));
    EXPECT_TRUE (r2->hasProperty ("inPk"));
    // Two more seconds of silence pass the hold, and the reading drops to its floor of -120.
    rig.run (96000, [] (int) { return 0.0; });
    EXPECT_EQ ((double) rig.report()->getProperty ("hiss"), -120.0);
    // a louder sample brings it back
    rig.run (512, [] (int i) { return i == 0 ? 0.01 : 0.0; });
    // Read after a short silence, so the level seen is the returned hiss and not the click.
    rig.run (4800, [] (int) { return 0.0; });
    EXPECT_GT ((double) rig.report()->getProperty ("hiss"), -90.0);
}

TEST (TapeEngine, ReportKeysAndFirstWobbleIsZero)
{
    Rig rig (48000);
    rig.run (512, [] (int i) { return 0.1 * std::sin (i * 0.1); });
    auto r = rig.report();
    for (auto* k : { "vuL", "vuR", "pkT", "sq", "ag", "wf", "wfR", "sp", "pos", "drop", "hiss" })
        EXPECT_TRUE (r->hasProperty (k)) << k;
    // The first report has no earlier one to measure the wobble against, so it gives zero
    // deviation and a speed of exactly 1; only the next shows movement.
    EXPECT_EQ ((double) r->getProperty ("wf"), 0.0);
    EXPECT_EQ ((double) r->getProperty ("wfR"), 0.0);
    EXPECT_EQ ((double) r->getProperty ("sp"), 1.0);
    rig.run (2048, [] (int i) { return 0.1 * std::sin (i * 0.1); });
    r = rig.report();
    EXPECT_NE ((double) r->getProperty ("wf"), 0.0);
    EXPECT_LT (std::abs ((double) r->getProperty ("wf")), 0.1);
    // VU of a -20 dBFS-ish sine reads near its level re 0 VU (input +3 dB, saturation 50)
    const double level = 20 * std::log10 (0.1 * std::pow (10.0, 3 / 20.0) / tape::REF);
    EXPECT_NEAR ((double) r->getProperty ("pkT"), level, 0.5);
}

TEST (TapeEngine, BrokenStateRecoversAndPrimesAgain)
{
    Rig rig (48000);
    rig.run (4800, [] (int i) { return 0.1 * std::sin (i * 0.1); });
    // Plants a NaN straight in the filter state, as if a calculation had failed. The next block
    // must notice it, zero the state and restart the fade, which is why fd is back at 0 and both
    // primed flags are cleared.
    rig.e.cl.s[35] = std::nan ("");
    rig.run (64, [] (int i) { return 0.1 * std::sin (i * 0.1); });
    EXPECT_FALSE (rig.e.primed);
    EXPECT_FALSE (rig.e.primed2);
    EXPECT_EQ (rig.e.fd, 0.0);
    EXPECT_EQ (rig.e.cl.s[35], 0.0);
    auto y = rig.run (9600, [] (int i) { return 0.1 * std::sin (i * 0.1); });
    for (double v : y)
        ASSERT_TRUE (std::isfinite (v));
    EXPECT_TRUE (rig.e.primed);
    // Two samples are added because one may fall on a zero crossing; 0.2 radians apart, a sine
    // cannot be zero at both.
    EXPECT_GT (std::abs (y.back()) + std::abs (y[y.size() - 3]), 0.0);
}

TEST (TapeEngine, NanAndFullScaleSquareAreSafe)
{
    Rig rig (44100);
    // High input gain, full saturation and the top Age combined, with a square wave of 80 samples
    // per period and a NaN in every thousandth sample, to stress the guards together.
    rig.p[0] = 24;
    rig.p[2] = 100;
    rig.p[3] = rig.p[4] = 400;
    std::vector<double> r;
    auto y = rig.run (44100, [] (int i) { return i % 1000 == 7 ? std::nan ("") : ((i / 40) % 2 ? 1.0 : -1.0); }, &r);
    for (size_t i = 0; i < y.size(); ++i)
    {
        ASSERT_TRUE (std::isfinite (y[i]) && std::isfinite (r[i]));
        ASSERT_LT (std::abs (y[i]), 8.0);
    }
}

TEST (TapeEngine, MonoGivesMatchingTracksWithoutHiss)
{
    Rig rig (48000);
    rig.p[20] = 0;
    // With different read points the two sides would play the same signal at slightly different
    // times.
    rig.p[12] = 0;  // read from the same point on both sides
    std::vector<double> r;
    auto y = rig.run (9600, [] (int i) { return 0.2 * std::sin (i * 0.03); }, &r);
    for (size_t i = 0; i < y.size(); ++i)
        ASSERT_NEAR (y[i], r[i], 1e-6);
}

TEST (TapeEngine, SseAndAvx2FormsAgree)
{
    // The AVX2 form fuses multiply-adds, so its output may differ from the SSE2 form's in the last places
    // (here about 4e-10 relative RMS, float rounding of the output included), far inside 1e-6.
    if (! zv::fx::firAvx2 (true))
        GTEST_SKIP() << "no AVX2 here";
    auto noise = [] (int i)
    {
        // A hash of the index instead of a running generator, so both forms get identical input.
        // The top 24 bits divided by 2^23 give 0 to 2, and subtracting 1 and scaling leaves
        // [-0.25, 0.25).
        const std::uint32_t h = (std::uint32_t) i * 2654435761u + 12345u;
        return 0.25 * ((double) (h >> 8) / 8388608.0 - 1.0);
    };
    for (double fs : { 48000.0, 96000.0 })
    {
        std::vector<double> out[2][2];
        for (int wide = 0; wide < 2; ++wide)
        {
            // Chosen before the Rig is built, so preparation and processing both use the same
            // form.
            zv::fx::firAvx2 (wide == 1);
            Rig rig (fs);
            out[wide][0] = rig.run ((int) (fs / 2), noise, &out[wide][1]);
        }
        for (int c = 0; c < 2; ++c)
        {
            double diff = 0, ref = 0;
            for (size_t i = 0; i < out[0][c].size(); ++i)
            {
                diff += (out[1][c][i] - out[0][c][i]) * (out[1][c][i] - out[0][c][i]);
                ref += out[0][c][i] * out[0][c][i];
            }
            // Rules out a silent output, which would agree trivially and divide by zero below.
            ASSERT_GT (ref, 0.0);
            EXPECT_LT (std::sqrt (diff / ref), 1e-8) << fs << " channel " << c;
        }
    }
    // The choice outlives this test, so the AVX2 form is selected again for whatever runs next.
    zv::fx::firAvx2 (true);
}
