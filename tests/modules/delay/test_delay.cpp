/*
 * Runs the delay engine directly, without its rack wrapper, and checks its times, tail length,
 * filters, recovery and sound. A rig prepares an engine at 48 kHz with the mix fully wet, feeds it
 * stereo signals in blocks of 128 and passes the current settings and host tempo in with each
 * block. Results are read from the output, from the engine's report and from its fields. A time
 * can be read only after a processed block, because until then the report gives zero. The last
 * test compares the output with a Python model sample by sample.
 */
#include "DelayEngine.h"
#include "KstTestUtil.h"

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <random>

namespace
{
using E = delay::Engine;

// The values the rack holds the engine at, with the knob defaults (Note 1/8, feedback 42, tone 7000, mix 28).
struct Settings
{
    float v[E::NUM_PARAMS] = { 380, 120, 42, 120, 7000, 0, 28, 0, 50, 0, 0.6f, 100, 1, 0, 2, 1, 0, 0 };
};

struct Rig
{
    E e;
    Settings s;
    zv::HostInfo host;
    explicit Rig (double fs = 48000.0)
    {
        s.v[E::MIX] = 100.0f;  // the engine's wet signal alone
        e.prepare (fs, 128, 2);
    }
    // processes stereo input in blocks of 128, returns the output
    std::pair<std::vector<float>, std::vector<float>> go (const std::vector<float>& l, const std::vector<float>& r)
    {
        std::vector<float> ol (l.size()), orr (l.size());
        // The last block is shorter when the length is no multiple of 128: 300 samples run as 128,
        // 128 and 44. The right input is indexed by the left one's length, so it must be at least
        // as long.
        for (size_t off = 0; off < l.size(); off += 128)
        {
            const int n = (int) std::min<size_t> (128, l.size() - off);
            juce::AudioBuffer<float> b (2, n);
            for (int i = 0; i < n; ++i)
            {
                b.setSample (0, i, l[off + (size_t) i]);
                b.setSample (1, i, r[off + (size_t) i]);
            }
            e.process (b, s.v, host);
            for (int i = 0; i < n; ++i)
            {
                ol[off + (size_t) i] = b.getSample (0, i);
                orr[off + (size_t) i] = b.getSample (1, i);
            }
        }
        return { ol, orr };
    }
    void silence (size_t n) { go (std::vector<float> (n), std::vector<float> (n)); }
    // The var takes hold of the raw object at once, so the object is freed with the last copy of
    // the var. Reading is not neutral: a second report can show a peak as zero because the first
    // one took it.
    juce::var report()
    {
        auto* o = new juce::DynamicObject();
        juce::var v (o);
        e.report (*o);
        return v;
    }
};
} // namespace

TEST (Delay, RingSizeFollowsTheRate)
{
    // The ring doubles with the rate to keep its length in time: 524288 samples at 48 kHz and
    // 2097152 at 192 kHz both last about 10.9 s.
    for (auto [fs, size] : { std::pair { 44100.0, 524288 }, { 48000.0, 524288 }, { 88200.0, 1048576 },
                             { 96000.0, 1048576 }, { 176400.0, 2097152 }, { 192000.0, 2097152 } })
    {
        E e;
        e.prepare (fs, 256, 2);
        EXPECT_EQ (e.size, size) << fs;
        EXPECT_EQ (e.hi, size - 8);
        EXPECT_EQ (e.bufL.size(), (size_t) size);
        EXPECT_EQ (e.latencySamples(), 0);
    }
}

TEST (Delay, TailFromHeldTempo)
{
    E e;
    Settings s;
    struct Row { float note, fb; double tail; };
    const double ln1000 = std::log (1000.0);
    // The tail is the note time times one plus the repeats needed to fall by a factor of 1000. For
    // an eighth at feedback 42, ln 1000 / -ln 0.42 is 7.963, so 0.25 * 8.963 gives 2.2407 s.
    // Feedback at or near zero gives one note plus 0.1 s, 110 counts as 98, and the result stops
    // at 60 s: a half note at 98 would otherwise need about 343 s.
    const Row rows[] = {
        { 2, 42, 0.25 * (1.0 + ln1000 / -std::log (0.42)) },
        { 2, 0, 0.35 },
        { 0, 0.05f, 1.1 },
        { 0, 98, 60.0 }, { 1, 98, 60.0 }, { 2, 98, 60.0 }, { 3, 110, 60.0 },
        { 4, 98, 1.0 / 6.0 * (1.0 + ln1000 / -std::log (0.98)) },
        { 5, 110, 0.125 * (1.0 + ln1000 / -std::log (0.98)) },
    };
    for (auto& row : rows)
    {
        s.v[E::DIV] = row.note;
        s.v[E::FEEDBACK] = row.fb;
        EXPECT_NEAR (e.tailSeconds (s.v), row.tail, 1e-9) << row.note << " " << row.fb;
    }
    s.v[E::DIV] = 2;
    s.v[E::FEEDBACK] = 42;
    EXPECT_NEAR (e.tailSeconds (s.v), 2.2407, 5e-5);
    s.v[E::DIV] = 4;
    s.v[E::FEEDBACK] = 98;
    EXPECT_NEAR (e.tailSeconds (s.v), 57.15, 5e-3);
    s.v[E::DIV] = 5;
    EXPECT_NEAR (e.tailSeconds (s.v), 42.87, 5e-3);
}

TEST (Delay, NoteTimesAtTheHeldTempo)
{
    const double ms[6] = { 1000.0, 500.0, 250.0, 375.0, 500.0 / 3.0, 125.0 };
    for (int k = 0; k < 6; ++k)
    {
        // A fresh rig for each note lets the head start at its target; in a used one it would
        // still be sliding from the note before.
        Rig r;
        r.s.v[E::DIV] = (float) k;
        r.silence (1280);
        auto rep = r.report();
        EXPECT_NEAR ((double) rep["tL"], ms[k], 1e-3) << k;
        EXPECT_NEAR ((double) rep["tR"], ms[k], 1e-3) << k;
        EXPECT_EQ ((int) rep["fl"], 1);
        EXPECT_EQ ((double) rep["duck"], 0.0);
    }
}

TEST (Delay, FirstEchoArrivesAfterTheNote)
{
    // An impulse comes back once per trip: first after 250 ms plus the wow offset (at most 0.8 ms here).
    Rig r;
    std::vector<float> x (48000, 0.0f);
    x[0] = 1.0f;
    auto [l, rr] = r.go (x, x);
    size_t peak = 0;
    // The search ends at 20000, before the second trip near 24000, so the peak found belongs to
    // the first echo.
    for (size_t i = 0; i < 20000; ++i)
        if (std::abs (l[i]) > std::abs (l[peak]))
            peak = i;
    // 250 ms are 12000 samples and 0.8 ms adds up to 38.4, which leaves about 21 samples to spare
    // below the upper limit.
    EXPECT_GE (peak, 12000u);
    EXPECT_LE (peak, 12060u);
    // The exact zeros include sample 0, so they also show that a mix of 100 lets nothing of the
    // dry impulse through.
    for (size_t i = 0; i < 11990; ++i)
        ASSERT_EQ (l[i], 0.0f) << i;
    EXPECT_EQ (l, rr);
}

TEST (Delay, HostTempoRulesAndHeadsSlide)
{
    Rig r;
    r.host.hasBpm = true;
    r.host.bpm = 100.0;
    r.s.v[E::DIV] = 1;  // 1/4 at 100 BPM: 600 ms
    // One block is enough here because the first block after prepare puts the head straight on its
    // target; later changes slide.
    r.silence (128);
    EXPECT_NEAR ((double) r.report()["tL"], 600.0, 1e-3);

    // A tempo change slides the head: never more than 0.75 samples longer per sample.
    r.host.bpm = 80.0;  // 750 ms
    double last = 600.0;
    bool moved = false;
    // 1500 blocks are 4 s. From 600 to 750 ms is 7200 samples, which at 0.75 per sample takes at
    // least 9600 samples, or 75 blocks.
    for (int b = 0; b < 1500; ++b)
    {
        r.silence (128);
        const double t = r.report()["tL"];
        // At 48 kHz a millisecond has 48 samples, so the limit is 96 samples, or 2 ms, per block.
        EXPECT_LE (t - last, 0.75 * 128 / 48.0 + 1e-6);
        EXPECT_GE (t, last - 1e-9);
        moved = moved || t > 600.5;
        last = t;
    }
    EXPECT_TRUE (moved);
    EXPECT_NEAR (last, 750.0, 1e-3);

    // Shrinking slides at most one sample per sample.
    r.s.v[E::DIV] = 5;  // 1/16 at 80 BPM: 187.5 ms
    r.silence (128);
    // 128 samples are 2.667 ms, so the head must stand at 747.333 ms: it slides at the full
    // allowed speed from the first sample on.
    EXPECT_NEAR ((double) r.report()["tL"], 750.0 - 128 / 48.0, 1e-3);

    // The tail follows the slower host tempo: 1/16 at 80 BPM repeats every 187.5 ms.
    EXPECT_NEAR (r.e.tailSeconds (r.s.v), 0.1875 * (1.0 + std::log (1000.0) / -std::log (0.42)), 1e-9);
}

TEST (Delay, TailCoversTheSlowerOfHostAndHeldTempo)
{
    // A host that stops rendering after the reported tail must not cut off echoes that come later
    // because its tempo is slower than the held 120 BPM.
    const double ln1000 = std::log (1000.0);
    struct Row { double bpm; float note, fb; double tail; };
    const Row rows[] = {
        { 60.0, 2, 42, 0.5 * (1.0 + ln1000 / -std::log (0.42)) },    // 1/8 at 60 BPM: 0.5 s apart
        { 120.0, 2, 42, 0.25 * (1.0 + ln1000 / -std::log (0.42)) },  // as the held tempo
        { 240.0, 2, 42, 0.25 * (1.0 + ln1000 / -std::log (0.42)) },  // faster: the held tempo's tail covers it
        { 60.0, 0, 0, 2.0 + 0.1 },                                     // 1/2 at 60 BPM: one repeat after 2 s
    };
    for (const auto& row : rows)
    {
        Rig r;
        r.s.v[E::DIV] = row.note;
        r.s.v[E::FEEDBACK] = row.fb;
        // Taken before any block has run, so no host tempo has reached the engine yet.
        const double held = r.e.tailSeconds (r.s.v);
        r.host.hasBpm = true;
        r.host.bpm = row.bpm;
        r.silence (128);
        EXPECT_NEAR (r.e.tailSeconds (r.s.v), row.tail, 1e-9) << row.bpm;
        EXPECT_GE (r.e.tailSeconds (r.s.v), held) << row.bpm;

        // The last host tempo seen holds while blocks come without one.
        r.host.hasBpm = false;
        // A tempo the host does not vouch for must be ignored: if this 120 were used, the tails of
        // the 60 BPM rows would halve or nearly so.
        r.host.bpm = 120.0;
        r.silence (128);
        EXPECT_NEAR (r.e.tailSeconds (r.s.v), row.tail, 1e-9) << row.bpm;

        // A new prepare forgets it.
        r.e.prepare (48000.0, 128, 2);
        EXPECT_EQ (r.e.tailSeconds (r.s.v), held) << row.bpm;
    }
}

TEST (Delay, SlowHostTempoStaysInsideTheRing)
{
    // A half note lasts 24 s at 5 BPM and about 119 s at 1.01 BPM, both far longer than the 10.9 s
    // ring.
    for (double bpm : { 1.01, 5.0 })
    {
        Rig r;
        r.host.hasBpm = true;
        r.host.bpm = bpm;
        r.s.v[E::DIV] = 0;
        r.silence (256);
        // The longest delay stays 12 ms short of hi: 524280 - 576 = 523704 samples, or 10910.5 ms.
        const double most = (r.e.hi - 0.012 * 48000.0) / 48.0;
        EXPECT_NEAR ((double) r.report()["tL"], most, 1e-2) << bpm;
        EXPECT_NEAR (most, 10910.5, 0.01);
    }
    // A host tempo that gives less than two samples is held at two.
    Rig r;
    r.host.hasBpm = true;
    // An eighth at this tempo lasts 30 ns, about 0.0014 samples.
    r.host.bpm = 1e9;
    r.silence (128);
    EXPECT_NEAR ((double) r.report()["tL"], 2.0 / 48.0, 1e-6);
}

TEST (Delay, FullFeedbackStaysBounded)
{
    Rig r;
    r.s.v[E::FEEDBACK] = 110.0f;
    r.s.v[E::DIV] = 5;
    r.s.v[E::HIGHCUT] = 20000.0f;
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> u (-3.0f, 3.0f);
    std::vector<float> l (96000), rr (96000);
    // Half a second of noise is followed by 1.5 s of silence, which is 12 trips of 6000 samples in
    // which the loop feeds only on itself. The right side is five times quieter, so the channels
    // are loaded differently.
    for (size_t i = 0; i < l.size(); ++i)
    {
        l[i] = i < 24000 ? u (rng) : 0.0f;
        rr[i] = i < 24000 ? 0.2f * u (rng) : 0.0f;
    }
    auto [ol, orr] = r.go (l, rr);
    auto rep = r.report();
    EXPECT_GT ((double) rep["lim"], 0.5);
    // The input peak is kept until a report takes it, although the last 1.5 s were silent.
    EXPECT_NEAR ((double) rep["inL"], 3.0, 1e-3);
    EXPECT_GT ((double) rep["wetL"], 0.5);
    EXPECT_EQ ((double) r.report()["lim"], 0.0);  // the slot was taken
    for (float v : r.e.bufL)
        ASSERT_LE (std::abs (v), 1.5f);
    for (float v : r.e.bufR)
        ASSERT_LE (std::abs (v), 1.5f);
    for (size_t i = 0; i < ol.size(); ++i)
    {
        ASSERT_TRUE (std::isfinite (ol[i]) && std::abs (ol[i]) < 2.0f) << i;
        ASSERT_TRUE (std::isfinite (orr[i]) && std::abs (orr[i]) < 2.0f) << i;
    }
    EXPECT_FALSE (r.e.lpOn);
    EXPECT_TRUE (r.e.hpOn);
    EXPECT_EQ (r.e.fLow, 120.0);
}

TEST (Delay, ToneGlidesAndSwitchesTheHighCut)
{
    Rig r;
    r.s.v[E::HIGHCUT] = 19900.0f;
    r.silence (128);
    EXPECT_FALSE (r.e.lpOn);
    EXPECT_TRUE (r.e.hpOn);
    r.s.v[E::HIGHCUT] = 2000.0f;
    r.silence (128);
    EXPECT_GT (r.e.fHigh, 2000.0);
    EXPECT_LT (r.e.fHigh, 19900.0);
    EXPECT_TRUE (r.e.lpOn);
    r.silence (48000);
    // Exact equality demands that the glide lands on its target and does not just come close. The
    // corner checks below rely on this, since they need the settled coefficients.
    EXPECT_EQ (r.e.fHigh, 2000.0);

    // The designs are the Butterworth cuts: unity in the pass band, -3 dB at the corner.
    auto mag = [] (const double* c, double f, double fs)
    {
        const std::complex<double> z = std::polar (1.0, 2.0 * 3.14159265358979323846 * f / fs);
        const auto zi = 1.0 / z;
        return std::abs ((c[0] + c[1] * zi + c[2] * zi * zi) / (1.0 + c[3] * zi + c[4] * zi * zi));
    };
    EXPECT_NEAR (mag (r.e.lpC, 2000.0, 48000.0), std::sqrt (0.5), 1e-9);
    EXPECT_NEAR (mag (r.e.lpC, 0.0, 48000.0), 1.0, 1e-12);
    EXPECT_NEAR (mag (r.e.hpC, 120.0, 48000.0), std::sqrt (0.5), 1e-9);
    EXPECT_NEAR (mag (r.e.hpC, 24000.0, 48000.0), 1.0, 1e-9);
}

TEST (Delay, EchoesDieToExactZero)
{
    Rig r;
    r.s.v[E::DIV] = 5;
    std::vector<float> x (4800);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) std::sin (i * 0.07);
    r.go (x, x);
    // 40 s are 320 trips of 125 ms and go round the ring more than three times. 0.42^320 is about
    // 1e-121, far below the smallest float, so exact zeros can be demanded.
    r.silence (48000 * 40);
    auto [l, rr] = r.go (std::vector<float> (4800), std::vector<float> (4800));
    for (size_t i = 0; i < l.size(); ++i)
        ASSERT_TRUE (l[i] == 0.0f && rr[i] == 0.0f) << i;
    for (auto& c : r.e.ch)
    {
        EXPECT_EQ (c.t1, 0.0);
        EXPECT_EQ (c.t2, 0.0);
        EXPECT_EQ (c.dc, 0.0);
        EXPECT_EQ (c.hp[0], 0.0);
        EXPECT_EQ (c.lp[1], 0.0);
    }
}

TEST (Delay, FlavourReportBeforeAndAfterTheFirstChunk)
{
    Rig r;
    auto rep = r.report();
    EXPECT_EQ ((int) rep["fl"], 0);
    EXPECT_EQ ((double) rep["tL"], 0.0);
    // A missing property also reads as zero when cast, so the value checks cannot show whether a
    // key exists.
    for (auto key : { "duck", "wetL", "wetR", "inL", "inR", "lim", "tR" })
        EXPECT_TRUE (rep.hasProperty (key)) << key;
    r.silence (64);
    EXPECT_EQ ((int) r.report()["fl"], 1);
    EXPECT_EQ ((double) r.report()["duck"], 0.0);
}

TEST (Delay, BrokenStateResetsInPlace)
{
    Rig r;
    std::vector<float> x (2048, 0.5f);
    r.go (x, x);
    // A broken filter memory is cleared after the chunk; a runaway colour state resets the loop.
    r.e.ch[0].hp[0] = std::numeric_limits<double>::quiet_NaN();
    r.e.ch[1].t1 = 1e13;
    auto [l, rr] = r.go (std::vector<float> (128), std::vector<float> (128));
    // The runaway value sits in channel 1 while this looks at the left ring, so the reset must
    // reach both channels. The 2048 samples fed in before make sure there was something to clear.
    for (float v : r.e.bufL)
        ASSERT_EQ (v, 0.0f);
    EXPECT_FALSE (r.e.primed);
    EXPECT_EQ (r.e.ch[1].t1, 0.0);
    EXPECT_EQ (r.e.fb, 0.0);
    EXPECT_EQ ((double) r.report()["tL"], 0.0);
    // The next block starts the loop afresh: time and feedback are at their targets at once
    // instead of gliding up from zero.
    r.silence (128);
    EXPECT_NEAR ((double) r.report()["tL"], 250.0, 1e-3);
    EXPECT_EQ (r.e.fb, 0.42);

    // Broken settings never break the loop.
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1e30f })
    {
        for (int i : { (int) E::FEEDBACK, (int) E::HIGHCUT, (int) E::DIV, (int) E::TEMPO, (int) E::LOWCUT })
        {
            Rig b;
            b.s.v[i] = bad;
            auto [ol, orr] = b.go (x, x);
            for (float v : ol)
                ASSERT_TRUE (std::isfinite (v)) << i;
            EXPECT_TRUE (std::isfinite (b.e.tailSeconds (b.s.v))) << i;
        }
    }
}

TEST (Delay, MatchesTheReferenceModel)
{
    struct Case
    {
        const char* name;
        bool hasBpm;
        double bpm;
        std::vector<std::array<float, 4>> sched;  // start sample, note, feedback, tone
        float amp;
    };
    // The start samples are multiples of 128 (9984 is 78 blocks, 6400 is 50) because settings
    // change only between blocks. In the first case the note change asks for 18000 more samples of
    // delay at no more than 0.75 per sample, with 9216 samples left, so the comparison ends in
    // mid-slide.
    const Case cases[] = {
        { "short notes, note change", false, 120.0, { { 0, 5, 90, 3000 }, { 9984, 1, 60, 9000 } }, 0.8f },
        { "host tempo, full feedback, no high cut", true, 97.3, { { 0, 4, 110, 19950 } }, 3.0f },
        { "sixteenths slowing", true, 180.0, { { 0, 5, 70, 7000 }, { 6400, 3, 70, 600 } }, 1.2f },
    };
    for (auto& c : cases)
    {
        kst::test::TempDir tmp;
        const size_t n = 19200;
        std::vector<float> l (n), rr (n);
        std::mt19937 rng (11);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        for (size_t i = 0; i < n; ++i)
        {
            const float env = i < 2000 ? 1.0f : (i > 8000 && i < 8500 ? 0.5f : 0.0f);
            l[i] = c.amp * env * u (rng);
            rr[i] = c.amp * env * (float) std::sin (i * 0.013);
        }
        juce::String in;
        // Nine decimals keep the rounding error near 5e-10, far below the 2e-5 allowed at the end.
        for (size_t i = 0; i < n; ++i)
            in << juce::String (l[i], 9) << " " << juce::String (rr[i], 9) << "\n";
        (tmp / "in.txt").replaceWithText (in);
        juce::String sched;
        for (auto& s : c.sched)
            sched << (sched.isEmpty() ? "" : ",") << (int) s[0] << ":" << (int) s[1] << ":" << s[2] << ":" << s[3];

        Rig r;
        r.host.hasBpm = c.hasBpm;
        r.host.bpm = c.bpm;
        std::vector<float> ol (n), orr (n);
        for (size_t off = 0; off < n; off += 128)
        {
            // Entries whose start has been reached are applied in list order and the last one
            // wins, so a schedule must be sorted by start sample.
            for (auto& s : c.sched)
                if ((size_t) s[0] <= off)
                {
                    r.s.v[E::DIV] = s[1];
                    r.s.v[E::FEEDBACK] = s[2];
                    r.s.v[E::HIGHCUT] = s[3];
                }
            juce::AudioBuffer<float> b (2, 128);
            for (int i = 0; i < 128; ++i)
            {
                b.setSample (0, i, l[off + (size_t) i]);
                b.setSample (1, i, rr[off + (size_t) i]);
            }
            r.e.process (b, r.s.v, r.host);
            for (int i = 0; i < 128; ++i)
            {
                ol[off + (size_t) i] = b.getSample (0, i);
                orr[off + (size_t) i] = b.getSample (1, i);
            }
        }

        // Besides the file names, only the rate, tempo and schedule are passed on. A change to
        // another default in Settings, or to the wet mix in Rig, must be matched in the script.
        const std::string cmd = kst::test::python() + " " + kst::test::sourcePath ("tests/modules/delay/ref_delay.py")
                                + " " + (tmp / "in.txt").getFullPathName().toStdString() + " "
                                + (tmp / "out.txt").getFullPathName().toStdString() + " 48000 "
                                + (c.hasBpm ? "1 " : "0 ") + std::to_string (c.bpm) + " " + sched.toStdString();
        kst::test::run (cmd);
        // The script's numbers alternate left and right; the size check guards the indexing below.
        const auto ref = kst::test::numbers ((tmp / "out.txt").loadFileAsString().toStdString());
        ASSERT_EQ (ref.size(), 2 * n) << c.name;
        double worst = 0.0, energy = 0.0;
        for (size_t i = 0; i < n; ++i)
        {
            worst = std::max ({ worst, std::abs (ol[i] - ref[2 * i]), std::abs (orr[i] - ref[2 * i + 1]) });
            energy += ref[2 * i] * ref[2 * i];
        }
        EXPECT_LT (worst, 2e-5) << c.name;
        std::printf ("%s: worst %.3g energy %.4g\n", c.name, worst, energy);
        EXPECT_GT (energy, 10.0) << c.name;  // the echoes are really there
    }
}
