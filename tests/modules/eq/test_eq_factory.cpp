// The EQ's factory builds the EQ engine itself, taking the 17 values of its list directly.

#include "EqParams.h"
#include "EqTestUtil.h"

using namespace eqtest;

TEST (EqFactory, BuildsTheEqEngineOnItsOwnList)
{
    const auto list = varnel::params();
    ASSERT_EQ ((int) list.size(), NPARAMS);
    const char* ids[] = { "lcon", "lcfreq", "lcslope", "lsgain", "lsfreq", "lmgain", "lmfreq", "lmq", "hmgain",
                          "hmfreq", "hmq", "hsgain", "hsfreq", "hcon", "hcfreq", "output", "bypass" };
    const auto d = defaults();
    for (int i = 0; i < NPARAMS; ++i)
    {
        EXPECT_EQ (list[(size_t) i].id, juce::String (ids[i])) << i;
        EXPECT_EQ (list[(size_t) i].def, d[(size_t) i]) << i;
    }

    auto engine = kst::modEq()();
    auto* eq = dynamic_cast<varnel::Engine*> (engine.get());
    ASSERT_NE (eq, nullptr);

    // Before prepare: 48 kHz, two channels, identity sections, an empty queue and no bands.
    EXPECT_EQ (eq->sampleRate, 48000.0);
    EXPECT_EQ (eq->channels, 2);
    for (const auto& f : eq->filters)
    {
        EXPECT_EQ (f.to.b0, 1.0);
        EXPECT_EQ (f.to.a1, 0.0);
        EXPECT_EQ (f.y1[0], 0.0);
    }
    EXPECT_EQ (eq->fifoData, std::vector<float> (32768, 0.0f));
    EXPECT_EQ (eq->fifo.readPos.load(), 0);
    EXPECT_EQ (eq->fifo.writePos.load(), 0);
    EXPECT_EQ (eq->fftWork.size(), 16384u);
    EXPECT_EQ (eq->latencySamples(), 0);
    EXPECT_EQ (eq->tailSeconds (d.data()), 0.0);
    EXPECT_TRUE (eq->saveState().isEmpty());

    // Prepared and given its own defaults, with "bypass" on: the sound passes unchanged (the rack
    // crossfades the bypass, the engine never reads it).
    engine->prepare (44100.0, 256, 2);
    auto p = d;
    p[BYPASS] = 1;
    p[LCON] = 0.5f;   // toggles switch on only above 0.5
    p[HCON] = 0.5f;
    std::vector<std::vector<float>> ch { noise (3000, 0.5f, 30), noise (3000, 0.5f, 31) };
    const auto in = ch;
    run (*eq, ch, p, 256);
    EXPECT_EQ (ch, in);
}

TEST (EqFactory, HalfwaySlopeIsTwelveDecibelsPerOctave)
{
    const auto in = noise (3000, 0.5f, 32);
    auto outFor = [&] (float slope) {
        auto engine = kst::modEq()();
        engine->prepare (48000.0, 256, 1);
        auto p = defaults();
        p[LCON] = 1;
        p[LCFREQ] = 200;
        p[LCSLOPE] = slope;
        std::vector<std::vector<float>> ch { in };
        run (*dynamic_cast<varnel::Engine*> (engine.get()), ch, p, 256);
        return ch[0];
    };
    EXPECT_EQ (outFor (0.5f), outFor (0.0f));
    EXPECT_NE (outFor (0.51f), outFor (0.0f));
}
