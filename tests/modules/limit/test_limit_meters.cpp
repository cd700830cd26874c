// The limiter's output meters: K-weighted loudness against libebur128, true peak and the report.

#include "LimitTestUtil.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{

using limit::test::make;
using limit::test::process;
using limit::test::report;
using limit::test::settings;

// Compares the filter coefficients at 48 kHz with the table of ITU-R BS.1770, and the loudness
// piece length at two rates.
TEST (LimitMeters, KWeightingEqualsTheStandardTableAt48k)
{
    auto e = make (48000.0);
    // The order is b0, b1, b2, a1, a2 with a0 = 1 left out; the engine's arrays have to keep the
    // same order.
    const double shelf[5] { 1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585 };
    const double hp[5] { 1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621 };
    for (int k = 0; k < 5; ++k)
    {
        EXPECT_NEAR (e->kw1[k], shelf[k], 1e-12) << k;
        EXPECT_NEAR (e->kw2[k], hp[k], 1e-12) << k;
    }
    // A piece is 25 ms: 48000 x 0.025 = 1200 exactly, while 44100 x 0.025 = 1102.5 goes up to
    // 1103.
    EXPECT_EQ (e->sub, 1200);
    EXPECT_EQ (make (44100.0)->sub, 1103);
}

// A stereo test programme: noise and tones at several levels, silence, a tail under the absolute gate
// and a stretch under the relative gate.
void programme (double fs, std::vector<float>& L, std::vector<float>& R)
{
    struct Seg
    {
        double seconds, db;
        int kind;  // 0 noise, 1 tone, 2 silence
    };
    // 14 s in all. Together with the gain from compare, the 0 dB noise drives the limiter into
    // work, while the quiet parts exercise the gates.
    const Seg segs[] { { 2.5, -20, 0 }, { 2.0, -6, 1 }, { 1.0, 0, 2 }, { 1.5, -80, 0 }, { 2.0, -38, 0 },
                       { 3.0, 0, 0 },   { 1.2, -12, 1 }, { 0.8, -75, 1 } };
    std::mt19937 rng (7);
    std::normal_distribution<double> gauss (0.0, 0.3);
    L.clear();
    R.clear();
    double t = 0.0;
    for (const auto& s : segs)
    {
        const double a = std::pow (10.0, s.db / 20.0);
        const size_t n = (size_t) (s.seconds * fs);
        // t runs on from one segment to the next, so a tone does not start again at phase zero.
        for (size_t i = 0; i < n; ++i, t += 1.0 / fs)
        {
            double l = 0.0, r = 0.0;
            if (s.kind == 0)
            {
                // The noise has a deviation of 0.3 and is clamped to 1, so a segment's peak never
                // exceeds its level a.
                l = a * std::clamp (gauss (rng), -1.0, 1.0);
                r = a * std::clamp (gauss (rng), -1.0, 1.0);
            }
            else if (s.kind == 1)
            {
                l = a * std::sin (2.0 * M_PI * 440.0 * t);
                r = a * 0.7 * std::sin (2.0 * M_PI * 3000.0 * t);
            }
            L.push_back ((float) l);
            R.push_back ((float) r);
        }
    }
}

// Wraps a libebur128 state as the meter to compare with. The object owns the state from
// constructor to destructor, so it has to be passed by reference and not copied.
struct Reference
{
    // The short-term mode includes the momentary one in libebur128, so momentary() needs no flag
    // of its own.
    explicit Reference (double fs) : st (ebur128_init (2, (unsigned long) fs, EBUR128_MODE_S | EBUR128_MODE_I)) {}
    ~Reference() { ebur128_destroy (&st); }

    void add (const float* l, const float* r, size_t n)
    {
        // libebur128 takes interleaved samples and counts frames, so n is passed on and not 2 n.
        std::vector<float> inter (2 * n);
        for (size_t i = 0; i < n; ++i)
        {
            inter[2 * i] = l[i];
            inter[2 * i + 1] = r[i];
        }
        ebur128_add_frames_float (st, inter.data(), n);
    }
    // The engine's meter floor is -200 (a power at or under 1e-20).
    static double clip (double v) { return std::isfinite (v) && v > -200.0 ? v : -200.0; }
    // libebur128 gives minus infinity when there is no energy or no block passes the gates; clip
    // turns that into the engine's floor of -200, so two silent readings compare as equal.
    double momentary() { double v; ebur128_loudness_momentary (st, &v); return clip (v); }
    double shortTerm() { double v; ebur128_loudness_shortterm (st, &v); return clip (v); }
    double integrated() { double v; ebur128_loudness_global (st, &v); return clip (v); }

    ebur128_state* st;
};

// Runs the programme through the engine in blocks of one loudness piece and compares after each.
struct Compared
{
    // The largest absolute differences seen so far, in LU, for the momentary, short-term and
    // integrated readings.
    double worstM = 0.0, worstS = 0.0, worstI = 0.0;
    double lastI = -200.0, refI = -200.0;
    int pieces = 0;
};

// With windows false the momentary and short-term readings are left out, for rates where the two
// meters' windows differ in length.
Compared compare (double fs, float gain, float ceiling, bool windows)
{
    std::vector<float> L, R;
    programme (fs, L, R);
    auto e = make (fs);
    auto p = settings (gain, ceiling);
    Reference ref (fs);
    const size_t sub = (size_t) e->sub;
    Compared c;
    zv::HostInfo host;
    // Steps by exactly one loudness piece, so both meters are read at the same sample; a remainder
    // shorter than a piece is dropped.
    for (size_t off = 0; off + sub <= L.size(); off += sub)
    {
        float* ch[2] { L.data() + off, R.data() + off };
        juce::AudioBuffer<float> buf (ch, 2, (int) sub);
        e->process (buf, p.data(), host);
        // Must follow process, which has replaced the input in place: the reference then measures
        // the same limited output as the engine's own meter.
        ref.add (ch[0], ch[1], sub);
        ++c.pieces;
        const auto rep = report (*e);
        const double m = rep["lufsM"], s = rep["lufsS"], in = rep["lufsI"];
        // 16 pieces of 25 ms make the first 400 ms block, so pieces 1 to 15 must still read the
        // floor.
        EXPECT_TRUE (c.pieces >= 16 || in == -200.0) << c.pieces;  // no gating block before 400 ms
        if (windows)
        {
            c.worstM = std::max (c.worstM, std::abs (m - ref.momentary()));
            c.worstS = std::max (c.worstS, std::abs (s - ref.shortTerm()));
        }
        // The integrated values are compared once every 40 pieces, about 1 s, and once more after
        // the loop for the final state.
        if (c.pieces % 40 == 0 && c.pieces >= 40)
            c.worstI = std::max (c.worstI, std::abs (in - ref.integrated()));
        c.lastI = in;
    }
    c.refI = ref.integrated();
    c.worstI = std::max (c.worstI, std::abs (c.lastI - c.refI));
    EXPECT_EQ (e->safety.load(), 0);
    return c;
}

TEST (LimitMeters, LoudnessAgainstLibebur128At48k)
{
    const auto c = compare (48000.0, 6.0f, -1.0f, true);
    std::printf ("48 kHz: %d pieces, momentary %.2e LU, short-term %.2e LU, integrated %.2e LU (%.4f vs %.4f)\n",
                 c.pieces, c.worstM, c.worstS, c.worstI, c.lastI, c.refI);
    EXPECT_LE (c.worstM, 1e-4);
    EXPECT_LE (c.worstS, 1e-4);
    EXPECT_LE (c.worstI, 0.01);
    // Shows that real loudness was compared, not two meters resting at the floor.
    EXPECT_GT (c.lastI, -30.0);
}

TEST (LimitMeters, LoudnessAgainstLibebur128At44k)
{
    // A 25 ms piece is 1103 samples here, so the meter's windows are 8 (momentary) and 60 (short-term)
    // samples longer than libebur128's and its gating blocks step by 4412 samples, not 4410: the windowed
    // readings are compared on steady tones below; the integrated reading is compared here.
    const auto c = compare (44100.0, 6.0f, -1.0f, false);
    std::printf ("44.1 kHz: %d pieces, integrated %.2e LU (%.4f vs %.4f)\n", c.pieces, c.worstI, c.lastI, c.refI);
    // Looser than the 0.01 LU at 48 kHz because the gating blocks drift apart by 2 samples per
    // step.
    EXPECT_LE (c.worstI, 0.05);
    EXPECT_GT (c.lastI, -30.0);
}

TEST (LimitMeters, SteadyTonesAgainstLibebur128At44k)
{
    // Tones at fs / 8 and fs / 4: their squared weighted samples repeat every 4 samples, so windows
    // that differ by a multiple of 4 samples read the same power and the meters agree to 1e-4 LU.
    const double fs = 44100.0;
    struct Seg
    {
        // cycle is the length of one period in samples: 8 gives 5512.5 Hz and 4 gives 11025 Hz.
        double seconds, db, cycle;
    };
    const Seg segs[] { { 4.0, -12.0, 8.0 }, { 4.0, -30.0, 4.0 }, { 4.0, -3.0, 8.0 } };
    std::vector<float> L, R;
    std::vector<size_t> starts;
    for (const auto& s : segs)
    {
        starts.push_back (L.size());
        const double a = std::pow (10.0, s.db / 20.0);
        for (size_t i = 0; i < (size_t) (s.seconds * fs); ++i)
        {
            L.push_back ((float) (a * std::sin (2.0 * M_PI * (double) i / s.cycle + 0.3)));
            R.push_back ((float) (a * 0.5 * std::cos (2.0 * M_PI * (double) i / s.cycle)));
        }
    }
    auto e = make (fs);
    auto p = settings (0.0f, 0.0f);
    Reference ref (fs);
    // settle leaves 8192 samples after a change of tone for the filters to die down before a
    // window is trusted to be steady.
    const size_t sub = 1103, lat = 164, settle = 8192;
    double worstM = 0.0, worstS = 0.0;
    int nM = 0, nS = 0;
    zv::HostInfo host;
    for (size_t off = 0; off + sub <= L.size(); off += sub)
    {
        float* ch[2] { L.data() + off, R.data() + off };
        juce::AudioBuffer<float> buf (ch, 2, (int) sub);
        e->process (buf, p.data(), host);
        ref.add (ch[0], ch[1], sub);
        const auto rep = report (*e);
        const size_t end = off + sub;
        size_t segStart = 0;
        // Finds the segment now heard at the output. Its start is shifted by the latency: the
        // second begins at 176400 and counts from 176564.
        for (size_t s : starts)
            if (s + lat <= end)
                segStart = s + lat;
        const size_t since = end - segStart;
        // The whole window has to lie inside the steady tone: 16 x 1103 + 8192 = 25840 samples
        // after its start for the momentary reading. The short-term reading below needs 140552 of
        // the segment's 176400.
        if (since >= 16 * sub + settle && segStart > 0)
        {
            worstM = std::max (worstM, std::abs ((double) rep["lufsM"] - ref.momentary()));
            ++nM;
        }
        if (since >= 120 * sub + settle && segStart > 0)
        {
            worstS = std::max (worstS, std::abs ((double) rep["lufsS"] - ref.shortTerm()));
            ++nS;
        }
    }
    std::printf ("44.1 kHz steady tones: momentary %.2e LU (%d), short-term %.2e LU (%d)\n", worstM, nM, worstS, nS);
    // These counts show that the conditions above did not skip the comparisons altogether.
    EXPECT_GT (nM, 100);
    EXPECT_GT (nS, 10);
    EXPECT_LE (worstM, 1e-4);
    EXPECT_LE (worstS, 1e-4);
}

// Each channel has a mean square of 0.1 x 0.1 / 2 = 0.005, and the two add up to 0.01, or -20 dB.
// The standard's offset of -0.691 and a weighting gain of about 0.698 dB at 1 kHz bring that to
// -19.993.
TEST (LimitMeters, SineAtMinus20ReadsMinus19993)
{
    const double fs = 48000.0;
    // The length matters for the integrated reading: the 170 zeros lower the first 19200-sample
    // block by about 0.04 dB, which spread over some 197 blocks is 0.0002 dB, within the
    // tolerance.
    std::vector<float> L (20 * 48000), R;
    for (size_t i = 0; i < L.size(); ++i)
        L[i] = (float) (0.1 * std::sin (2.0 * M_PI * 1000.0 * (double) i / fs));
    R = L;
    auto e = make (fs);
    auto p = settings (0.0f, 0.0f);
    process (*e, L, R, p.data(), 1200);
    const auto rep = report (*e);
    std::printf ("-20 dBFS 1 kHz: M %.4f S %.4f I %.4f LUFS\n", (double) rep["lufsM"], (double) rep["lufsS"],
                 (double) rep["lufsI"]);
    EXPECT_NEAR ((double) rep["lufsM"], -19.993, 0.0005);
    EXPECT_NEAR ((double) rep["lufsS"], -19.993, 0.0005);
    EXPECT_NEAR ((double) rep["lufsI"], -19.993, 0.0005);  // the first block holds the latency's zeros
    // tpk is a linear amplitude, not dB.
    EXPECT_NEAR ((double) rep["tpk"], 0.1, 0.0005);
}

// Loudness readings rest at the -200 floor, and the peak readings at zero, both before any audio
// and after 2 s of silence.
TEST (LimitMeters, SilenceReadsMinus200)
{
    auto e = make (48000.0);
    {
        const auto rep = report (*e);  // before any audio
        EXPECT_EQ ((double) rep["lufsM"], -200.0);
        EXPECT_EQ ((double) rep["tpk"], 0.0);
    }
    std::vector<float> L (2 * 48000, 0.0f), R = L;
    auto p = settings (24.0f, -1.0f);
    process (*e, L, R, p.data());
    const auto rep = report (*e);
    EXPECT_EQ ((double) rep["lufsM"], -200.0);
    EXPECT_EQ ((double) rep["lufsS"], -200.0);
    EXPECT_EQ ((double) rep["lufsI"], -200.0);
    EXPECT_EQ ((double) rep["tpk"], 0.0);
    EXPECT_EQ ((double) rep["gr"], 0.0);
    EXPECT_EQ ((double) rep["inLvl"], 0.0);
    EXPECT_EQ ((int) rep["safety"], 0);
}

// Reads the report twice with no audio between. Peak-type readings start afresh after a report,
// while loudness and the safety count carry over.
TEST (LimitMeters, SecondReportWithoutAudio)
{
    const double fs = 48000.0;
    std::vector<float> L (48000), R (48000);
    std::mt19937 rng (3);
    std::uniform_real_distribution<double> uni (-0.8, 0.8);
    for (size_t i = 0; i < L.size(); ++i)
    {
        L[i] = (float) uni (rng);
        R[i] = (float) uni (rng);
    }
    auto e = make (fs);
    auto p = settings (24.0f, -1.0f);
    process (*e, L, R, p.data());
    const auto first = report (*e);
    const auto second = report (*e);

    // Key order after the frame's own keys.
    auto* obj = first.getDynamicObject();
    // props refers into the object that first holds, so first has to stay alive while the keys are
    // read.
    const auto& props = obj->getProperties();
    const char* keys[] { "gr", "clip", "inLvl", "tpk", "lufsM", "lufsS", "lufsI", "safety" };
    ASSERT_GE (props.size(), 8);
    // The limiter's eight keys are the last ones, so counting back from the end works however many
    // keys come before them.
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ (props.getName (props.size() - 8 + k).toString(), juce::String (keys[k]));

    EXPECT_GT ((double) first["gr"], 6.0);
    EXPECT_EQ ((double) first["clip"], 0.0);
    // The driven peak: 0.8 x 15.85 = 12.68, since the noise reaches almost 0.8 within 48000
    // samples.
    EXPECT_NEAR ((double) first["inLvl"], 0.8 * std::pow (10.0, 24.0 / 20.0), 0.05);
    EXPECT_GT ((double) first["tpk"], 0.7);
    // The ceiling plus 0.1 dB as a linear value: 10^(-0.9 / 20) = 0.902.
    EXPECT_LE ((double) first["tpk"], std::pow (10.0, (-1.0 + 0.1) / 20.0));

    for (const char* k : { "gr", "clip", "inLvl", "tpk" })
    {
        EXPECT_EQ ((double) second[k], 0.0) << k;
        // -0.0 equals 0.0 in the check above, so the sign is tested on its own.
        EXPECT_FALSE (std::signbit ((double) second[k])) << k;
    }
    for (const char* k : { "lufsM", "lufsS", "lufsI" })
        EXPECT_EQ ((double) second[k], (double) first[k]) << k;
    EXPECT_EQ ((int) second["safety"], (int) first["safety"]);
}

} // namespace
