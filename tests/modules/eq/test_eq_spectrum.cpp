// EQ spectrum: band table, analysis against numpy, idle decay, reports, the "bands" message, the sample
// queue, and the analysis stopped while no face shows it.

#include "EqTestUtil.h"
#include "KstTestUtil.h"

using namespace eqtest;

namespace
{

std::vector<float> sine (int n, double f, double fs, double amp)
{
    std::vector<float> v ((size_t) n);
    for (int i = 0; i < n; ++i)
        v[(size_t) i] = (float) (amp * std::sin (2.0 * juce::MathConstants<double>::pi * f * i / fs));
    return v;
}

juce::var reportOf (varnel::Engine& e)
{
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    e.report (*o);
    return juce::var (o.get());
}

/** The 60 band levels numpy gives for the latest 8192 of these samples (ref_spectrum.py), dB. */
std::vector<double> numpyLevels (const std::vector<float>& samples, double fs)
{
    kst::test::TempDir tmp;
    const auto file = tmp / "samples.txt";
    std::vector<double> d (samples.begin(), samples.end());
    kst::test::writeNumbers (file, d.data(), d.size());
    return kst::test::numbers (kst::test::run (kst::test::python() + " '"
                                               + kst::test::sourcePath ("tests/modules/eq/ref_spectrum.py") + "' '"
                                               + file.getFullPathName().toStdString() + "' "
                                               + std::to_string ((int) fs)));
}

/** Largest distance between the engine's levels and a reference over the bands the reference reads above
    `above` dB; the number of such bands goes to `count`. */
double worstBand (const varnel::Engine& e, const std::vector<double>& ref, double above, int& count)
{
    double worst = 0.0;
    count = 0;
    for (size_t b = 0; b < ref.size() && b < e.levels.size(); ++b)
        if (ref[b] > above)
        {
            worst = std::max (worst, std::abs ((double) e.levels[b] - ref[b]));
            ++count;
        }
    return worst;
}

} // namespace

TEST (EqSpectrum, BandTableAt48k)
{
    varnel::Engine e;
    e.prepare (48000.0, 512, 2);
    EXPECT_EQ (e.sampleRate / varnel::Engine::FFT_SIZE, 5.859375);   // bin width, Hz
    ASSERT_EQ (e.bands.size(), 60u);
    EXPECT_EQ (e.bands[0].centre, 20.0);
    EXPECT_EQ (e.bands[0].firstBin, 4);
    EXPECT_EQ (e.bands[0].lastBin, 3);
    EXPECT_NEAR (e.bands[1].centre, 22.4492, 1e-3);
    EXPECT_EQ (e.bands[1].firstBin, 4);
    EXPECT_EQ (e.bands[1].lastBin, 4);
    EXPECT_NEAR (e.bands[34].centre, 1015.9, 0.1);
    EXPECT_NEAR (e.bands[59].centre, 18245.6, 0.1);
    EXPECT_EQ (e.bands[59].firstBin, 2940);
    EXPECT_EQ (e.bands[59].lastBin, 3299);
    for (float l : e.levels)
        EXPECT_EQ (l, -120.0f);
}

TEST (EqSpectrum, SixtyBandsAtEveryRate)
{
    for (double fs : { 22050.0, 44100.0, 96000.0, 192000.0, 384000.0 })
    {
        varnel::Engine e;
        e.prepare (fs, 512, 2);
        const auto r = reportOf (e);
        EXPECT_EQ (r["spec"].size(), 60) << fs;
        EXPECT_EQ (r["bands"].size(), 60) << fs;
        for (const auto& b : e.bands)
        {
            EXPECT_GE (b.firstBin, 1);
            EXPECT_GE (b.lastBin, 1);
        }
        e.process (*std::make_unique<juce::AudioBuffer<float>> (2, 9000), defaults().data(), {});
        e.idle (nullptr);   // bins beyond the top at low rates read nothing, without fault
    }
}

TEST (EqSpectrum, FullScaleSineAgainstNumpy)
{
    const double fs = 48000.0;
    varnel::Engine e;
    e.prepare (fs, 480, 1);
    std::vector<std::vector<float>> ch { sine (12000, 1000.0, fs, 1.0) };
    const auto in = ch[0];
    run (e, ch, defaults(), 480);
    e.idle (nullptr);

    const auto ref = numpyLevels (ch[0], fs);
    ASSERT_EQ (ref.size(), 60u);

    const auto r = reportOf (e);
    const auto* spec = r["spec"].getArray();
    ASSERT_NE (spec, nullptr);
    ASSERT_EQ (spec->size(), 60);
    EXPECT_EQ ((double) (*spec)[34], 0.0);       // the band on about 1016 Hz reads full scale
    EXPECT_NEAR (ref[34], 0.0, 0.1);
    EXPECT_NEAR (e.levels[34], ref[34], 0.1);
    std::printf ("  band 34: engine %.4f dB, numpy %.4f dB\n", e.levels[34], ref[34]);
    for (int b = 0; b < 60; ++b)   // every band the sine reaches audibly
    {
        if (ref[(size_t) b] > -60.0)
            EXPECT_NEAR (e.levels[(size_t) b], ref[(size_t) b], 0.1) << "band " << b;
    }
}

TEST (EqSpectrum, NoiseAndSinesAgainstNumpy)
{
    // The transform behind the display against an independent one in double precision: every band that
    // reads above -100 dB agrees to a hundredth of a dB (the frame itself is windowed in single precision).
    const double fs = 48000.0;
    const std::vector<std::pair<const char*, std::vector<float>>> signals {
        { "noise", noise (12000, 0.5f, 40) },
        { "97.3 Hz at -12 dB", sine (12000, 97.3, fs, 0.25) },
        { "1 kHz at 0 dB", sine (12000, 1000.0, fs, 1.0) },
        { "15 kHz at -40 dB", sine (12000, 15000.0, fs, 0.01) },
    };
    for (const auto& [what, x] : signals)
    {
        varnel::Engine e;
        e.prepare (fs, 480, 1);
        std::vector<std::vector<float>> ch { x };
        run (e, ch, defaults(), 480);
        e.idle (nullptr);
        const auto ref = numpyLevels (ch[0], fs);
        ASSERT_EQ (ref.size(), 60u) << what;
        int bands = 0;
        const double worst = worstBand (e, ref, -100.0, bands);
        EXPECT_LT (worst, 0.01) << what;
        EXPECT_GE (bands, 1) << what;
        std::printf ("  %s: %d bands above -100 dB, largest difference %.2g dB\n", what, bands, worst);
    }
}

TEST (EqSpectrum, NothingIsAnalysedWhileNoFaceShowsIt)
{
    varnel::Engine e;
    e.prepare (48000.0, 1000, 1);
    e.setFaceShown (false);
    std::vector<std::vector<float>> ch { noise (40000, 0.5f, 24) };
    run (e, ch, defaults(), 1000);   // the queue fills, then takes nothing more, without waiting
    for (int k = 0; k < 5; ++k)
        e.idle (nullptr);
    EXPECT_EQ (e.analyses, 0);
    EXPECT_EQ (e.fifo.readPos.load(), 0);
    EXPECT_EQ (e.fifo.writePos.load(), 32767);
    for (float l : e.levels)
        EXPECT_EQ (l, -120.0f);

    e.prepare (44100.0, 1000, 1);   // a new prepare does not show the face
    run (e, ch, defaults(), 1000);
    e.idle (nullptr);
    EXPECT_EQ (e.analyses, 0);

    e.setFaceShown (true);
    e.idle (nullptr);
    EXPECT_EQ (e.analyses, 1);
}

TEST (EqSpectrum, ShownAgainItShowsOnlyWhatWasPlayedSince)
{
    const double fs = 48000.0;
    varnel::Engine e;
    e.prepare (fs, 480, 1);

    // A full-scale 1 kHz tone is analysed; the face goes while the tone plays on and fills the queue.
    std::vector<std::vector<float>> tone { sine (9600, 1000.0, fs, 1.0) };
    run (e, tone, defaults(), 480);
    e.idle (nullptr);
    EXPECT_NEAR (e.levels[34], 0.0f, 0.1f);
    e.setFaceShown (false);
    std::vector<std::vector<float>> more { sine (40000, 1000.0, fs, 1.0) };
    run (e, more, defaults(), 480);
    ASSERT_EQ (e.fifo.writePos.load(), (e.fifo.readPos.load() + 32767) % 32768);   // full

    // Shown again: the queued tone is dropped, the history cleared and the display on its floor.
    e.setFaceShown (true);
    EXPECT_EQ (e.fifo.readPos.load(), e.fifo.writePos.load());
    EXPECT_EQ (e.history, std::vector<float> (8192, 0.0f));
    for (float l : e.levels)
        EXPECT_EQ (l, -120.0f);

    // What plays now, a quieter 250 Hz tone of a little over half a frame, is all the next analysis sees.
    const int before = e.analyses;
    std::vector<std::vector<float>> fresh { sine (4800, 250.0, fs, 0.5) };
    run (e, fresh, defaults(), 480);
    e.idle (nullptr);
    EXPECT_EQ (e.analyses, before + 1);
    std::vector<float> frame (8192 - 4800, 0.0f);
    frame.insert (frame.end(), fresh[0].begin(), fresh[0].end());
    const auto ref = numpyLevels (frame, fs);
    ASSERT_EQ (ref.size(), 60u);
    int bands = 0;
    EXPECT_LT (worstBand (e, ref, -100.0, bands), 0.01);
    EXPECT_GE (bands, 10);
    EXPECT_LT (e.levels[34], -20.0f);   // nothing of the tone played while hidden
}

TEST (EqSpectrum, IdleWithoutAudioLowersEveryLevelBy3dB)
{
    varnel::Engine e;
    e.prepare (48000.0, 480, 1);
    std::vector<std::vector<float>> ch { sine (9600, 1000.0, 48000.0, 1.0) };
    run (e, ch, defaults(), 480);
    e.idle (nullptr);
    e.levels[0] = -118.5f;   // close to the floor

    const auto work = e.fftWork;
    for (int k = 0; k < 60; ++k)
    {
        const auto before = e.levels;
        e.idle (nullptr);
        for (size_t b = 0; b < before.size(); ++b)
            EXPECT_EQ (e.levels[b], std::max (before[b] - 3.0f, -120.0f)) << "band " << b;
    }
    EXPECT_EQ (e.fftWork, work);   // no transform was made
    for (float l : e.levels)
        EXPECT_EQ (l, -120.0f);
}

TEST (EqSpectrum, SilenceSinksTowardsMinus140)
{
    varnel::Engine e;
    e.prepare (48000.0, 480, 1);
    std::vector<std::vector<float>> ch { std::vector<float> (480, 0.0f) };
    run (e, ch, defaults(), 480);
    e.idle (nullptr);
    EXPECT_FLOAT_EQ (e.levels[10], 0.3f * -140.0f + 0.7f * -120.0f);
}

TEST (EqSpectrum, ReportsCarryBandsOnceAndOnRequest)
{
    varnel::Engine e;
    e.prepare (48000.0, 480, 2);
    e.levels[0] = -12.34f;
    e.levels[1] = -0.05f;   // tenths, halves away from zero
    e.levels[2] = 3.25f;

    const auto first = reportOf (e);
    ASSERT_TRUE (first.hasProperty ("spec"));
    ASSERT_TRUE (first.hasProperty ("bands"));
    EXPECT_EQ (first["spec"].size(), 60);
    // roundf (level x 10) / 10, all in single precision
    EXPECT_EQ ((double) first["spec"][0], (double) (-123.0f / 10.0f));
    EXPECT_EQ ((double) first["spec"][1], (double) (-1.0f / 10.0f));
    EXPECT_EQ ((double) first["spec"][2], (double) (33.0f / 10.0f));
    EXPECT_EQ ((double) first["spec"][3], -120.0);
    const double firstBands[] = { 20, 22, 25, 28, 32, 36, 40, 45 };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ ((double) first["bands"][i], firstBands[i]) << i;
    EXPECT_EQ ((double) first["bands"][59], 18246.0);

    const auto second = reportOf (e);
    EXPECT_TRUE (second.hasProperty ("spec"));
    EXPECT_FALSE (second.hasProperty ("bands"));

    juce::DynamicObject::Ptr wrongCase = new juce::DynamicObject();
    wrongCase->setProperty ("cmd", "Bands");
    e.message (juce::var (wrongCase.get()));
    e.message (juce::var ("bands"));
    e.message (juce::var());
    e.message (juce::JSON::parse ("[1, 2]"));
    EXPECT_FALSE (reportOf (e).hasProperty ("bands"));

    e.message (juce::JSON::parse ("{\"cmd\":\"bands\"}"));
    const auto third = reportOf (e);
    EXPECT_TRUE (third.hasProperty ("bands"));
    EXPECT_EQ (third["bands"].size(), 60);
    EXPECT_FALSE (reportOf (e).hasProperty ("bands"));

    e.prepare (44100.0, 480, 2);   // prepare sends them again
    EXPECT_TRUE (reportOf (e).hasProperty ("bands"));
}

TEST (EqSpectrum, QueueFoldsToMonoAndDropsWhenFull)
{
    // Stereo: the queue takes (left + right) / 2; mono: the channel itself.
    {
        varnel::Engine e;
        e.prepare (48000.0, 64, 2);
        std::vector<std::vector<float>> ch { noise (64, 0.5f, 20), noise (64, 0.5f, 21) };
        const auto in = ch;
        run (e, ch, defaults(), 64);
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ (e.fifoData[(size_t) i], (in[0][(size_t) i] + in[1][(size_t) i]) * 0.5f);
    }
    varnel::Engine e;
    e.prepare (48000.0, 1000, 1);
    std::vector<std::vector<float>> ch { noise (40000, 0.5f, 22) };
    const auto in = ch[0];
    run (e, ch, defaults(), 1000);   // 40000 samples without an idle call: the queue fills
    EXPECT_EQ (e.fifo.writePos.load(), 32767);
    EXPECT_EQ (e.fifo.readPos.load(), 0);
    for (int i = 0; i < 32767; i += 97)
        EXPECT_EQ (e.fifoData[(size_t) i], in[(size_t) i]);

    std::vector<std::vector<float>> more { noise (5000, 0.5f, 23) };
    run (e, more, defaults(), 1000);   // dropped, without waiting
    EXPECT_EQ (e.fifo.writePos.load(), 32767);

    e.idle (nullptr);   // drains the queue; the history holds its latest 8192 samples
    EXPECT_EQ (e.fifo.readPos.load(), 32767);
    EXPECT_EQ (e.historyPos, 32767 % 8192);
    for (int i = 0; i < 8192; ++i)
        EXPECT_EQ (e.history[(size_t) ((e.historyPos + i) % 8192)], in[(size_t) (32767 - 8192 + i)]);

    run (e, more, defaults(), 1000);   // room again; the queue wraps around its end
    EXPECT_EQ (e.fifo.writePos.load(), (32767 + 5000) % 32768);
    EXPECT_EQ (e.fifoData[32767], more[0][0]);
    EXPECT_EQ (e.fifoData[0], more[0][1]);
}

TEST (EqSpectrum, UnpreparedEngineReportsNothingAndIdles)
{
    varnel::Engine e;
    e.idle (nullptr);
    const auto r = reportOf (e);
    EXPECT_EQ (r["spec"].size(), 0);
    juce::AudioBuffer<float> empty (0, 0);
    e.process (empty, defaults().data(), {});
}

// The tests below run the engine on two threads at once. A writer thread (kst::test::WriterThread) goes on
// until enough reads of the message thread's have run beside it, and nothing is read from the display
// that depends on where the scheduler left the last read: an idle that finds no new samples lowers every
// level by 3 dB, so the level read after the writer ended is the last look's, not the sine's.

TEST (EqSpectrum, PrepareOnAnotherThreadWhileTheMessageThreadReads)
{
    varnel::Engine e;
    e.prepare (48000.0, 512, 2);
    juce::AudioBuffer<float> buf (2, 512);
    for (int k = 0; k < 20; ++k)
        e.process (buf, defaults().data(), {});

    // The host prepares again and again (200 times at least) while the message thread idles and reports;
    // call k asks for 44.1 or 96 kHz by turns, k Hz more, so that each call's rate is its own.
    const auto rateOf = [] (int k) { return (k % 2 ? 44100.0 : 96000.0) + k; };
    kst::test::WriterThread host (200, 50, [&] (int k) { e.prepare (rateOf (k), 512, 1 + k % 2); });
    int rounds = 0;
    while (host.running())
    {
        e.idle (nullptr);
        const auto r = reportOf (e);
        EXPECT_EQ (r["spec"].size(), 60);
        ++rounds;
    }
    const int calls = host.finish();
    EXPECT_GE (calls, 200);
    EXPECT_GE (host.readsBeside(), 50);
    EXPECT_GE (rounds, 50);

    // The engine is as the host's last call left it: its rate, channels and band table.
    varnel::Engine last;
    last.prepare (rateOf (calls - 1), 512, 1 + (calls - 1) % 2);
    EXPECT_EQ (e.sampleRate, last.sampleRate);
    EXPECT_EQ (e.channels, last.channels);
    ASSERT_EQ (e.bands.size(), last.bands.size());
    for (size_t b = 0; b < e.bands.size(); ++b)
        EXPECT_TRUE (e.bands[b].firstBin == last.bands[b].firstBin && e.bands[b].lastBin == last.bands[b].lastBin) << "band " << b;
}

namespace
{
/** An audio thread's block k: 256 frames of a full-scale sine (0.13 radians a sample, about 993 Hz at
    48 kHz, in the band on about 1016 Hz) on both channels, through the engine. */
void sineBlock (varnel::Engine& e, juce::AudioBuffer<float>& buf, int k)
{
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            buf.setSample (c, i, (float) std::sin (0.13 * ((double) k * 256 + i)));
    e.process (buf, defaults().data(), {});
}

/** The highest band level in a report to the face, dB; -200 when it holds none. */
float topOf (const juce::var& report)
{
    float top = -200.0f;
    if (const auto* spec = report["spec"].getArray())
        for (const auto& v : *spec)
            top = std::max (top, (float) (double) v);
    return top;
}

/** The band of the highest level in a report to the face; -1 when it holds none. */
int topBandOf (const juce::var& report)
{
    int band = -1;
    if (const auto* spec = report["spec"].getArray())
        for (int b = 0; b < spec->size(); ++b)
            if (band < 0 || (double) (*spec)[b] > (double) (*spec)[band])
                band = b;
    return band;
}
} // namespace

TEST (EqSpectrum, AudioThreadFeedsTheAnalysisWithoutWaiting)
{
    // The audio thread writes 3000 blocks of a full-scale sine (more until 20 looks have run beside it)
    // while the message thread idles and reports. The highest level the face was sent is the sine's, at
    // full scale; whichever look drained the queue last, the queue is empty after the writer ended. (What
    // the display shows at the end is not the sine's last blocks: a look held up long enough leaves the
    // queue full, and what comes then is dropped.)
    varnel::Engine e;
    e.prepare (48000.0, 256, 2);
    juce::AudioBuffer<float> buf (2, 256);
    kst::test::WriterThread audio (3000, 20, [&] (int k) { sineBlock (e, buf, k); });
    float top = -200.0f;
    while (audio.running())
    {
        e.idle (nullptr);
        top = std::max (top, topOf (reportOf (e)));
    }
    EXPECT_GE (audio.finish(), 3000);
    e.idle (nullptr);
    top = std::max (top, topOf (reportOf (e)));
    EXPECT_EQ (e.fifo.readPos.load(), e.fifo.writePos.load());
    EXPECT_GE (e.analyses, 21);
    EXPECT_NEAR (top, 0.0f, 0.5f);   // the full-scale sine reached the display

    // And the feed went on to the end: with the queue drained, the next blocks, a full-scale 250 Hz tone
    // of one frame (played on this thread now, as a host may move its audio to another thread), are what
    // the next look shows, the tone's band on top and the sine's sunk. A feed that stopped partway (a
    // queue that takes nothing more once it reaches its end) leaves the display without the tone.
    std::vector<std::vector<float>> tone { sine (8192, 250.0, 48000.0, 1.0), sine (8192, 250.0, 48000.0, 1.0) };
    run (e, tone, defaults(), 256);
    e.idle (nullptr);
    const auto shown = reportOf (e);
    EXPECT_EQ (topBandOf (shown), 22);   // the band on about 254 Hz
    EXPECT_NEAR (topOf (shown), 0.0f, 0.5f);
    EXPECT_LT ((double) shown["spec"][34], -20.0);
}

TEST (EqSpectrum, TheFaceComesAndGoesWhileTheAudioThreadWrites)
{
    // Shown and hidden again and again on the message thread while the audio thread writes: the queue
    // stays whole and the writer never waits; shown at the end, a sine played then reaches the display.
    varnel::Engine e;
    e.prepare (48000.0, 256, 2);
    juce::AudioBuffer<float> buf (2, 256);
    kst::test::WriterThread audio (3000, 20, [&] (int k) { sineBlock (e, buf, k); });
    bool shown = true;
    while (audio.running())
    {
        shown = ! shown;
        e.setFaceShown (shown);
        e.idle (nullptr);
        const int r = e.fifo.readPos.load(), w = e.fifo.writePos.load();
        ASSERT_TRUE (r >= 0 && r < 32768 && w >= 0 && w < 32768);
    }
    EXPECT_GE (audio.finish(), 3000);

    // Shown at the end, whichever way the last round left it: what was queued meanwhile is dropped, and
    // the 1 kHz sine played from now on is what the next look analyses.
    e.setFaceShown (false);
    e.setFaceShown (true);
    EXPECT_EQ (e.fifo.readPos.load(), e.fifo.writePos.load());
    std::vector<std::vector<float>> tail { sine (8192, 1000.0, 48000.0, 1.0), sine (8192, 1000.0, 48000.0, 1.0) };
    run (e, tail, defaults(), 256);
    const int analysed = e.analyses;
    e.idle (nullptr);
    EXPECT_EQ (e.analyses, analysed + 1);
    EXPECT_EQ (e.fifo.readPos.load(), e.fifo.writePos.load());
    EXPECT_NEAR (e.levels[34], 0.0f, 0.5f);
}
