// The shell processor with a test engine: buses, dry path, bypass crossfade, cleaning, meters,
// transport, timer and the small host queries.

#include "KstTimerTicks.h"
#include "ShellTestSupport.h"
#include "ZvShellEditor.h"

#include <cmath>
#include <memory>
#include <vector>

using namespace zv;
using juce::AudioChannelSet;

namespace
{
// A play head that returns whatever the test puts in. An empty optional stands for a host that
// gives no position. The processor keeps a bare pointer to it, so it has to stay alive while
// blocks run.
struct Head : public juce::AudioPlayHead
{
    juce::Optional<PositionInfo> position;
    juce::Optional<PositionInfo> getPosition() const override { return position; }
};

/** Runs one block through the processor and returns it. */
juce::AudioBuffer<float> run (ShellProcessor& p, juce::AudioBuffer<float> block)
{
    // The block is taken by value, so the caller's buffer keeps its input. The MIDI buffer starts
    // empty and is dropped afterwards.
    juce::MidiBuffer midi;
    p.processBlock (block, midi);
    return block;
}

// A new AudioBuffer has undefined contents, so each channel is filled explicitly.
juce::AudioBuffer<float> constant (int channels, int n, float v)
{
    juce::AudioBuffer<float> b (channels, n);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill (b.getWritePointer (c), v, n);
    return b;
}

// With the engine silent, whatever is left in the output comes from the dry path, scaled by the
// crossfade.
void silenceEngine (test::EngineProbe& probe)
{
    probe.render = [] (juce::AudioBuffer<float>& b) { b.clear(); };
}

// An empty list means that there is no bus at all, which differs from a list holding a disabled
// bus. The tables use both.
juce::AudioProcessor::BusesLayout layoutOf (std::vector<AudioChannelSet> ins, std::vector<AudioChannelSet> outs)
{
    juce::AudioProcessor::BusesLayout l;
    for (auto& s : ins)
        l.inputBuses.add (s);
    for (auto& s : outs)
        l.outputBuses.add (s);
    return l;
}
} // namespace

TEST (ShellProcessor, BusLayoutTable)
{
    const auto none = AudioChannelSet::disabled();
    const auto mono = AudioChannelSet::mono();
    const auto stereo = AudioChannelSet::stereo();
    const auto six = AudioChannelSet::create5point1();
    const auto quad = AudioChannelSet::quadraphonic();

    struct Row
    {
        const char* what;
        int kind; // 0 effect with side-chain, 1 instrument, 2 MIDI effect
        std::vector<AudioChannelSet> ins, outs;
        bool accepted;
    };
    // Main input and output may each be mono or stereo, but the output may not be narrower than
    // the input. The side-chain may be off, mono or stereo. An instrument refuses an enabled
    // input, and a MIDI effect refuses audio altogether.
    const Row rows[] = {
        { "stereo in and out", 0, { stereo }, { stereo }, true },
        { "mono in and out", 0, { mono }, { mono }, true },
        { "mono in, stereo out", 0, { mono }, { stereo }, true },
        { "stereo in, mono out", 0, { stereo }, { mono }, false },
        { "disabled main input", 0, { none }, { stereo }, false },
        { "no main input", 0, {}, { stereo }, false },
        { "six-channel output", 0, { six }, { six }, false },
        { "stereo in, six out", 0, { stereo }, { six }, false },
        { "no output", 0, { stereo }, { none }, false },
        { "side-chain off", 0, { stereo, none }, { stereo }, true },
        { "side-chain mono", 0, { stereo, mono }, { stereo }, true },
        { "side-chain stereo", 0, { stereo, stereo }, { stereo }, true },
        { "side-chain four channels", 0, { stereo, quad }, { stereo }, false },
        { "instrument stereo out", 1, {}, { stereo }, true },
        { "instrument mono out", 1, { none }, { mono }, true },
        { "instrument with input", 1, { stereo }, { stereo }, false },
        { "instrument six out", 1, {}, { six }, false },
        { "MIDI effect, no audio", 2, {}, {}, true },
        { "MIDI effect with output", 2, {}, { stereo }, false },
    };

    for (const auto& r : rows)
    {
        test::EngineProbe probe;
        auto c = test::testConfig (probe);
        // One kind sets exactly one of the three switches, so the rows do not cover combinations
        // of them.
        c.sidechain = r.kind == 0;
        c.instrument = r.kind == 1;
        c.midiEffect = r.kind == 2;
        ShellProcessor p (c);
        EXPECT_EQ (p.isBusesLayoutSupported (layoutOf (r.ins, r.outs)), r.accepted) << r.what;
    }
}

TEST (ShellProcessor, BusesFromTheSwitches)
{
    test::EngineProbe probe;
    {
        // Each scope has its own processor, because the buses are fixed from the switches at
        // construction.
        ShellProcessor p (test::testConfig (probe));
        EXPECT_EQ (p.getBusCount (true), 1);
        EXPECT_EQ (p.getBusCount (false), 1);
        EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
        EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
        EXPECT_EQ (p.getTotalNumInputChannels(), 2);
        EXPECT_FALSE (p.acceptsMidi());
        EXPECT_FALSE (p.producesMidi());
        EXPECT_FALSE (p.isMidiEffect());
    }
    {
        auto c = test::testConfig (probe);
        c.sidechain = true;
        ShellProcessor p (c);
        ASSERT_EQ (p.getBusCount (true), 2);
        EXPECT_EQ (p.getBus (true, 1)->getName(), "Sidechain");
        // The side-chain bus exists but starts disabled, so the host has to enable it.
        EXPECT_FALSE (p.getBus (true, 1)->isEnabled());
    }
    {
        auto c = test::testConfig (probe);
        c.instrument = true;
        ShellProcessor p (c);
        EXPECT_EQ (p.getBusCount (true), 0);
        EXPECT_EQ (p.getBusCount (false), 1);
        EXPECT_TRUE (p.acceptsMidi());
    }
    {
        auto c = test::testConfig (probe);
        // With both switches on, the MIDI effect wins: an instrument alone would keep its output
        // bus.
        c.midiEffect = true;
        c.instrument = true;
        ShellProcessor p (c);
        EXPECT_EQ (p.getBusCount (true) + p.getBusCount (false), 0);
        EXPECT_TRUE (p.isMidiEffect());
        EXPECT_TRUE (p.producesMidi());
    }
}

TEST (ShellProcessor, MonoInStereoOutFeedsBothChannels)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    // The layout has to be in place before prepare, which passes the channel count on to the
    // engine.
    ASSERT_TRUE (p.setBusesLayout (layoutOf ({ AudioChannelSet::mono() }, { AudioChannelSet::stereo() })));
    p.prepareToPlay (48000.0, 64);
    EXPECT_EQ (probe.preparedChannels, 2);

    juce::AudioBuffer<float> block (2, 64);
    // With a mono input, channel 1 arrives holding no input. The 99s mark such leftovers: they
    // have to be overwritten with channel 0 before the engine runs, or they would show up in its
    // recorded input.
    for (int i = 0; i < 64; ++i)
    {
        block.setSample (0, i, 0.01f * (float) i);
        block.setSample (1, i, 99.0f);
    }
    const auto out = run (p, block);

    ASSERT_EQ (probe.lastInput.size(), 2u);
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_EQ (probe.lastInput[1][(size_t) i], 0.01f * (float) i);
        EXPECT_EQ (out.getSample (1, i), out.getSample (0, i));
    }
}

TEST (ShellProcessor, BypassedOutputIsTheInputDelayedByTheLatency)
{
    test::EngineProbe probe;
    // 100 samples is more than one block of 64, so the delay line has to carry input from one
    // block to the next.
    probe.latency = 100;
    // A gain of -3 makes the engine's output differ from the input in sign and size, so any of it
    // in the bypassed output would break the exact comparison.
    probe.render = [] (juce::AudioBuffer<float>& b) { b.applyGain (-3.0f); };
    ShellProcessor p (test::testConfig (probe));
    // Bypass is set before prepare, which starts the crossfade at its end position. Set
    // afterwards, the first 20 ms would be a mix.
    test::setParam (p, "bypass", 1.0f);
    p.prepareToPlay (48000.0, 64);
    EXPECT_EQ (p.getLatencySamples(), 100);

    std::vector<float> in, outL, outR;
    for (int block = 0; block < 8; ++block)
    {
        juce::AudioBuffer<float> b (2, 64);
        for (int i = 0; i < 64; ++i)
        {
            // The samples count 1, 2, 3 up to 512, all exact in float, so an output value tells
            // which input it came from. The right channel carries the negative, which would reveal
            // swapped channels.
            const auto x = (float) (in.size() + 1);
            in.push_back (x);
            b.setSample (0, i, x);
            b.setSample (1, i, -x);
        }
        const auto out = run (p, b);
        for (int i = 0; i < 64; ++i)
        {
            outL.push_back (out.getSample (0, i));
            outR.push_back (out.getSample (1, i));
        }
    }

    for (size_t i = 0; i < in.size(); ++i)
    {
        // The first 100 outputs come from the empty delay line; output 100 is input 0, which is 1.
        const float expected = i < 100 ? 0.0f : in[i - 100];
        ASSERT_EQ (outL[i], expected) << i;
        ASSERT_EQ (outR[i], -expected) << i;
    }
}

TEST (ShellProcessor, CrossfadeTakesTwentyMilliseconds)
{
    test::EngineProbe probe;
    silenceEngine (probe);
    ShellProcessor p (test::testConfig (probe));
    p.prepareToPlay (48000.0, 512);

    // The prescribed float arithmetic: step = float(1 / (0.02 * 48000)), one step per sample.
    const auto step = (float) (1.0 / (0.02 * 48000.0));
    // Counts the steps by repeating the float additions instead of dividing. Rounding errors add
    // up over the run, so the count can differ from 960. The min and max stop exactly on the
    // target, which lets the loop end on equality.
    auto stepsTo = [step] (float from, float to)
    {
        int k = 0;
        for (float m = from; m != to; ++k)
            m = m < to ? std::min (m + step, to) : std::max (m - step, to);
        return k;
    };
    const int upSteps = stepsTo (0.0f, 1.0f), downSteps = stepsTo (1.0f, 0.0f);
    EXPECT_NEAR (upSteps, 961, 1);
    EXPECT_NEAR (downSteps, 961, 1);

    // Returns how many samples it took to reach the target, counting the one that reached it, or
    // -1 after 5120 samples. The rest of the block has been processed by then, so the next call
    // starts from a settled crossfade.
    auto samplesUntil = [&p] (float target)
    {
        // The engine gives silence and the dry side is 1, so the output is the crossfade position.
        for (int block = 0, done = 0; block < 10; ++block)
        {
            const auto out = run (p, constant (2, 512, 1.0f));
            for (int i = 0; i < 512; ++i)
            {
                ++done;
                EXPECT_EQ (out.getSample (0, i), out.getSample (1, i));
                if (out.getSample (0, i) == target)
                    return done;
            }
        }
        return -1;
    };

    // Not bypassed, the silent engine is all that is heard, so the crossfade starts from exactly
    // 0.
    EXPECT_EQ (run (p, constant (2, 512, 1.0f)).getSample (0, 511), 0.0f);
    test::setParam (p, "bypass", 1.0f);
    EXPECT_EQ (samplesUntil (1.0f), upSteps);
    test::setParam (p, "bypass", 0.0f);
    EXPECT_EQ (samplesUntil (0.0f), downSteps);

    // First sample after switching on moves by one step.
    test::setParam (p, "bypass", 1.0f);
    // The step is 1 / 960, about 0.00104. A first sample of 0 would mean a late start, and 1 would
    // be a click.
    EXPECT_FLOAT_EQ (run (p, constant (2, 4, 1.0f)).getSample (0, 0), step);
}

TEST (ShellProcessor, OwnBypassLaysNoCrossfade)
{
    test::EngineProbe probe;
    silenceEngine (probe);
    auto c = test::testConfig (probe);
    // With this switch the crossfade heads for the engine even while the bypass parameter is on.
    c.ownBypass = true;
    ShellProcessor p (c);
    test::setParam (p, "bypass", 1.0f);
    p.prepareToPlay (48000.0, 256);
    // Prepare jumps to the bypass state; the crossfade then glides back to the engine and stays there.
    EXPECT_EQ (run (p, constant (2, 256, 1.0f)).getSample (0, 0), 1.0f - (float) (1.0 / 960.0));
    // Together with the block above this makes 1024 samples, more than the roughly 961 steps of
    // the glide, so the last block holds the engine alone.
    for (int i = 0; i < 3; ++i)
        run (p, constant (2, 256, 1.0f));
    const auto out = run (p, constant (2, 256, 1.0f));
    EXPECT_EQ (out.getSample (0, 255), 0.0f);
}

TEST (ShellProcessor, NonFiniteSamplesLeaveAsZero)
{
    test::EngineProbe probe;
    // The render function puts its bad values in after the input stage, so it is the output side
    // that has to clean them.
    probe.render = [] (juce::AudioBuffer<float>& b)
    {
        b.setSample (0, 3, test::nanf());
        b.setSample (1, 4, std::numeric_limits<float>::infinity());
        b.setSample (0, 5, -std::numeric_limits<float>::infinity());
    };
    ShellProcessor p (test::testConfig (probe));
    p.prepareToPlay (48000.0, 16);

    const auto out = run (p, constant (2, 16, 0.5f));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 16; ++i)
        {
            // Just the bad samples become 0. Their neighbours, and the same positions in the other
            // channel, keep 0.5.
            const bool cleaned = (c == 0 && (i == 3 || i == 5)) || (c == 1 && i == 4);
            EXPECT_EQ (out.getSample (c, i), cleaned ? 0.0f : 0.5f) << c << "," << i;
        }
    // One NaN in the sum would turn the whole RMS into NaN, so the meters have to measure the
    // cleaned samples.
    EXPECT_TRUE (std::isfinite (p.rms.load()));
    EXPECT_FLOAT_EQ (p.peak.load(), 0.5f);

    // A NaN in the input reaches the dry side as 0.
    test::setParam (p, "bypass", 1.0f);
    // Preparing again makes the crossfade jump to the bypassed end, so this block is purely dry.
    p.prepareToPlay (48000.0, 16);
    auto in = constant (2, 16, 0.25f);
    in.setSample (0, 7, test::nanf());
    in.setSample (1, 8, std::numeric_limits<float>::infinity());
    const auto dry = run (p, in);
    EXPECT_EQ (dry.getSample (0, 7), 0.0f);
    EXPECT_EQ (dry.getSample (1, 8), 0.0f);
    // The infinity at this position is in the other channel and leaves this one alone.
    EXPECT_EQ (dry.getSample (0, 8), 0.25f);
}

TEST (ShellProcessor, PeakAndRms)
{
    test::EngineProbe probe;
    probe.render = [] (juce::AudioBuffer<float>& b)
    {
        juce::FloatVectorOperations::fill (b.getWritePointer (0), 1.0f, b.getNumSamples());
        b.clear (1, 0, b.getNumSamples());
    };
    ShellProcessor p (test::testConfig (probe));
    p.prepareToPlay (44100.0, 128);
    run (p, constant (2, 128, 0.1f));
    // The RMS is taken over both channels together: (128 * 1 + 128 * 0) / 256 = 0.5, whose root is
    // 0.7071.
    EXPECT_FLOAT_EQ (p.rms.load(), (float) std::sqrt (0.5));
    EXPECT_FLOAT_EQ (p.peak.load(), 1.0f);

    // The peak holds across quieter blocks until the editor takes it.
    probe.render = [] (juce::AudioBuffer<float>& b) { b.applyGain (0.0f); b.setSample (0, 0, -0.5f); };
    run (p, constant (2, 128, 0.1f));
    // The exchange reads the peak and resets it in one atomic step, so a peak written by the audio
    // thread in between is not lost. The second block peaked at 0.5, yet the 1 of the first is
    // still there.
    EXPECT_FLOAT_EQ (p.peak.exchange (0.0f), 1.0f);
    run (p, constant (2, 128, 0.1f));
    EXPECT_FLOAT_EQ (p.peak.load(), 0.5f);
    // The RMS has no hold and describes the last block: a single sample of -0.5 among 256 gives
    // sqrt (0.25 / 256) = 0.03125.
    EXPECT_NEAR (p.rms.load(), std::sqrt (0.25 / 256.0), 1e-7);
}

TEST (ShellProcessor, EmptyBlockChangesNothing)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    Head head;
    head.position = juce::AudioPlayHead::PositionInfo();
    head.position->setBpm (90.0);
    p.setPlayHead (&head);
    p.prepareToPlay (48000.0, 64);
    // Marker values that differ from the play head's 90 and from the RMS of a silent block, so any
    // write by the empty block would show.
    p.bpm.store (33.0f);
    p.rms.store (0.125f);

    juce::AudioBuffer<float> empty (2, 0);
    juce::MidiBuffer midi;
    p.processBlock (empty, midi);
    // The engine is not called either, so it need not handle a block of 0 samples.
    EXPECT_EQ (probe.processes, 0);
    EXPECT_EQ (p.bpm.load(), 33.0f);
    EXPECT_EQ (p.rms.load(), 0.125f);
}

TEST (ShellProcessor, LongerBlockThanPreparedIsProcessedWhole)
{
    test::EngineProbe probe;
    probe.latency = 10;
    ShellProcessor p (test::testConfig (probe));
    // The block below is over nine times the prepared size. Neither the engine's input nor the dry
    // path with its delay of 10 may be cut at 32 samples.
    p.prepareToPlay (48000.0, 32);
    const auto out = run (p, constant (2, 300, 0.5f));
    EXPECT_EQ (probe.lastInput[0].size(), 300u);
    EXPECT_EQ (out.getSample (1, 299), 0.5f);
}

TEST (ShellProcessor, EngineGetsTheParameterValues)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    test::setParam (p, "rel", 250.0f);
    test::setParam (p, "div", 6.0f);
    p.prepareToPlay (48000.0, 32);
    run (p, constant (2, 32, 0.0f));
    // The fixed indices below rely on this size, and they follow the order of the specs.
    ASSERT_EQ (probe.lastParams.size(), p.config.params.size());
    // "rel" goes through a curved position and back, which costs some float precision; the choice
    // index comes out exact.
    EXPECT_NEAR (probe.lastParams[3], 250.0f, 0.01f);
    EXPECT_EQ (probe.lastParams[6], 6.0f);
    EXPECT_EQ (probe.lastParams[7], 1.0f); // the toggle that starts on
    EXPECT_EQ (probe.lastParams[1], 100.0f);
    // The bypass index counts in the same list as the engine's values.
    EXPECT_EQ (p.bypassIndex, 2);
    EXPECT_EQ (p.getBypassParameter(), p.apvts.getParameter ("bypass"));
}

TEST (ShellProcessor, TransportTable)
{
    using PI = juce::AudioPlayHead::PositionInfo;
    struct Row
    {
        const char* what;
        bool head;                 // a play head is attached
        bool position;             // it returns a position
        // May be empty, and calling an empty std::function throws, so the loop tests it first.
        std::function<void (PI&)> set;
        double bpm;
        bool hasBpm, playing, hasPosition;
        double ppq;
        int num, den;
    };
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    // A tempo that is too low or not finite is replaced by 120 and reported as absent; a NaN
    // position becomes 0 in the same way. Numerators 7 and 64 pass, 0 and 65 do not; denominators
    // 8 and 32 pass, 12 does not. A refused signature is replaced as a whole: 3/12 becomes 4/4,
    // not 3/4.
    const Row rows[] = {
        { "no play head", false, false, {}, 120, false, false, false, 0, 4, 4 },
        { "no position", true, false, {}, 120, false, false, false, 0, 4, 4 },
        { "nothing given", true, true, {}, 120, false, false, false, 0, 4, 4 },
        { "tempo 140", true, true, [] (PI& p) { p.setBpm (140.0); }, 140, true, false, false, 0, 4, 4 },
        { "tempo 0.5", true, true, [] (PI& p) { p.setBpm (0.5); }, 120, false, false, false, 0, 4, 4 },
        { "tempo NaN", true, true, [nan] (PI& p) { p.setBpm (nan); }, 120, false, false, false, 0, 4, 4 },
        { "tempo inf", true, true, [] (PI& p) { p.setBpm (HUGE_VAL); }, 120, false, false, false, 0, 4, 4 },
        { "playing at 8.5", true, true, [] (PI& p) { p.setIsPlaying (true); p.setPpqPosition (8.5); },
          120, false, true, true, 8.5, 4, 4 },
        { "ppq NaN", true, true, [nan] (PI& p) { p.setPpqPosition (nan); }, 120, false, false, false, 0, 4, 4 },
        { "7/8", true, true, [] (PI& p) { p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 7, 8 }); },
          120, false, false, false, 0, 7, 8 },
        { "64/32", true, true, [] (PI& p) { p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 64, 32 }); },
          120, false, false, false, 0, 64, 32 },
        { "3/12", true, true, [] (PI& p) { p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 12 }); },
          120, false, false, false, 0, 4, 4 },
        { "65/4", true, true, [] (PI& p) { p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 65, 4 }); },
          120, false, false, false, 0, 4, 4 },
        { "0/4", true, true, [] (PI& p) { p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 0, 4 }); },
          120, false, false, false, 0, 4, 4 },
    };

    for (const auto& r : rows)
    {
        test::EngineProbe probe;
        ShellProcessor p (test::testConfig (probe));
        Head head;
        // The position is set apart from attaching the head, so "no position" leaves the optional
        // empty on an attached head.
        if (r.position)
        {
            head.position = PI();
            if (r.set)
                r.set (*head.position);
        }
        if (r.head)
            p.setPlayHead (&head);
        p.prepareToPlay (48000.0, 32);
        // Markers that no row expects: a block that failed to publish its transport values would
        // leave them standing.
        p.bpm.store (1.0f);
        p.ppq.store (-1.0);
        run (p, constant (2, 32, 0.0f));

        const auto& h = probe.lastHost;
        EXPECT_EQ (h.bpm, r.bpm) << r.what;
        EXPECT_EQ (h.hasBpm, r.hasBpm) << r.what;
        EXPECT_EQ (h.playing, r.playing) << r.what;
        EXPECT_EQ (h.hasPosition, r.hasPosition) << r.what;
        EXPECT_EQ (h.ppq, r.ppq) << r.what;
        EXPECT_EQ (h.timeSigNumerator, r.num) << r.what;
        EXPECT_EQ (h.timeSigDenominator, r.den) << r.what;
        // The atomics must hold what the engine was given, fallbacks included. The tempo is stored
        // as float, hence the cast.
        EXPECT_EQ (p.bpm.load(), (float) r.bpm) << r.what;
        EXPECT_EQ (p.playing.load(), r.playing) << r.what;
        EXPECT_EQ (p.hasPos.load(), r.hasPosition) << r.what;
        EXPECT_EQ (p.ppq.load(), r.ppq) << r.what;
        // The head is declared after the processor and so is destroyed first. Detaching it keeps
        // the processor from holding a dangling pointer.
        p.setPlayHead (nullptr);
    }
}

TEST (ShellProcessor, MidiEffectPeakFollowsNoteOns)
{
    test::EngineProbe probe;
    auto c = test::testConfig (probe);
    c.midiEffect = true;
    ShellProcessor p (c);
    p.prepareToPlay (48000.0, 32);
    EXPECT_EQ (probe.preparedChannels, 0);

    // No channels but 32 samples: this is not an empty block, and its MIDI has to be processed.
    juce::AudioBuffer<float> none (0, 32);
    juce::MidiBuffer midi;
    // By MIDI convention a note-on with velocity 0 is a note-off, so it must not light the meter.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 0), 0);
    p.processBlock (none, midi);
    EXPECT_EQ (probe.midiCalls, 1);
    EXPECT_EQ (p.peak.load(), 0.0f);

    midi.clear();
    // The smallest velocity that is a real note-on already gives a full peak of 1: velocity does
    // not scale it.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 1), 3);
    p.processBlock (none, midi);
    EXPECT_EQ (p.peak.load(), 1.0f);
    // A MIDI effect goes through the engine's MIDI call alone; the audio call is not used.
    EXPECT_EQ (probe.processes, 0);
}

TEST (ShellProcessor, HostQueries)
{
    test::EngineProbe probe;
    probe.tail = 2.5;
    ShellProcessor p (test::testConfig (probe));
    EXPECT_EQ (p.getName(), "Ombrel Kestrow");
    EXPECT_EQ (p.getTailLengthSeconds(), 2.5);
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    // There is one fixed program. Selecting another or renaming it is accepted without an error,
    // and the name below stays as it was.
    p.setCurrentProgram (3);
    p.changeProgramName (0, "x");
    EXPECT_EQ (p.getProgramName (0), "Your own chain");
    EXPECT_TRUE (p.getProgramName (7).isEmpty());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.paramValues.size(), p.paramSnapshot.size());
}

TEST (ShellProcessor, NoBypassSpecMeansNoCrossfade)
{
    test::EngineProbe probe;
    silenceEngine (probe);
    auto c = test::testConfig (probe);
    // No spec has this id, so no parameter takes the bypass role. "bypass" is still there, but as
    // an ordinary parameter.
    c.bypassId = "nothing";
    ShellProcessor p (c);
    EXPECT_EQ (p.bypassIndex, -1);
    EXPECT_EQ (p.getBypassParameter(), nullptr);
    // Set before prepare, so if it did count as the bypass, the dry 1s would fill the block from
    // its first sample.
    test::setParam (p, "bypass", 1.0f);
    p.prepareToPlay (48000.0, 64);
    EXPECT_EQ (run (p, constant (2, 64, 1.0f)).getSample (0, 63), 0.0f);
}

TEST (ShellProcessor, EmptyFactoryThrows)
{
    Config c;
    c.params.push_back ({ "bypass", "Bypass", 2, 0, 1, 0, {}, {}, 0 });
    // The config has no engine factory. The constructor calls it, and an empty std::function
    // answers with this exception.
    EXPECT_THROW (ShellProcessor p (c), std::bad_function_call);
}

TEST (ShellProcessor, TimerIdlesAndFollowsLatency)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    auto* mm = juce::MessageManager::getInstance();

    // Before the first prepare the timer does nothing: by the second tick of a timer as slow as the
    // processor's, started after it, the processor's has ticked.
    ASSERT_TRUE (kst::test::runTimersFor (ShellProcessor::restTickMs)) << "the message loop ran no timer";
    // Without the assert above, a message loop that ran no timers would also leave this count at 0
    // and prove nothing.
    EXPECT_EQ (probe.idles, 0);

    p.prepareToPlay (48000.0, 64);
    EXPECT_EQ (p.getLatencySamples(), 0);
    // The change comes after prepare and no block is run, so the timer alone can report the new
    // latency to the host.
    probe.latency = 64;

    // The loop normally leaves as soon as both effects are seen. The 10 seconds just keep a stuck
    // timer from hanging the test.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while ((p.getLatencySamples() != 64 || probe.idles == 0) && juce::Time::getMillisecondCounter() < deadline)
        mm->runDispatchLoopUntil (10);

    EXPECT_EQ (p.getLatencySamples(), 64);
    EXPECT_GT (probe.idles, 0);

    // The dry path follows the engine's latency without a new prepare: bypassed, the delay of 64 gives
    // way to 0 through a fade of the dry side; the line starts cleared.
    test::setParam (p, "bypass", 1.0f);
    // The engine still reports 64 here, so the dry delay starts at 64; the drop to 0 comes after
    // this call.
    p.prepareToPlay (48000.0, 64);
    probe.latency = 0;
    const auto first = run (p, constant (2, 64, 1.0f));
    EXPECT_EQ (first.getSample (0, 0), 0.0f);
    // 1280 samples, more than the 480 out and 480 in that the two 10 ms fades take, so the block
    // after them is settled.
    for (int block = 0; block < 20; ++block)
        run (p, constant (2, 64, 1.0f));
    const auto settled = run (p, constant (2, 64, 1.0f));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ (settled.getSample (0, i), 1.0f) << i;
}

namespace
{
/** Makes the test engine a pure delay of probe.latency samples, so its output is what the dry path
    lined up to the same latency gives. */
void delayEngine (test::EngineProbe& probe, std::shared_ptr<std::vector<std::vector<float>>> seen)
{
    // Two channels of history, emptied on each call. The render function holds its own share of
    // the vector but a mere reference to the probe, so the probe has to outlive the engine.
    seen->assign (2, {});
    probe.render = [&probe, seen] (juce::AudioBuffer<float>& b)
    {
        for (int c = 0; c < b.getNumChannels(); ++c)
        {
            auto& past = (*seen)[(size_t) c];
            float* x = b.getWritePointer (c);
            for (int i = 0; i < b.getNumSamples(); ++i)
            {
                // The sample is stored before it is overwritten in place. The history keeps all
                // the input, so a changed latency takes effect at once by reading from another
                // point.
                past.push_back (x[i]);
                const auto t = past.size() - 1;
                // With a latency of 300, sample 299 gives 0 and sample 300 gives sample 0. The
                // comparison also keeps the unsigned subtraction from wrapping.
                x[i] = t >= (size_t) probe.latency ? past[t - (size_t) probe.latency] : 0.0f;
            }
        }
    };
}
} // namespace

TEST (ShellProcessor, DryPathFollowsLatencyChangesWithoutAPrepare)
{
    test::EngineProbe probe;
    // The latencies used below, 300 and 100, stay under this figure.
    probe.ceiling = 2048;
    auto seen = std::make_shared<std::vector<std::vector<float>>>();
    delayEngine (probe, seen);
    ShellProcessor p (test::testConfig (probe));
    p.prepareToPlay (48000.0, 128); // once, as the standalone app does

    std::vector<float> in, out;
    // Input and output are appended in step, so an index means the same moment in both, across
    // calls. The wave stays between 0.5 and 1.5. A failed assert in here leaves the lambda, not
    // the test.
    auto play = [&] (int blocks)
    {
        for (int block = 0; block < blocks; ++block)
        {
            juce::AudioBuffer<float> b (2, 128);
            for (int i = 0; i < 128; ++i)
            {
                // Never 0, so every output sample tells the gain and the delay it was made with.
                const auto x = 1.0f + 0.5f * (float) std::sin (0.0123 * (double) in.size());
                in.push_back (x);
                b.setSample (0, i, x);
                b.setSample (1, i, x);
            }
            const auto o = run (p, b);
            for (int i = 0; i < 128; ++i)
            {
                ASSERT_EQ (o.getSample (1, i), o.getSample (0, i));
                out.push_back (o.getSample (0, i));
            }
        }
    };
    // The input as it should sound after the given latency, with 0 before the first sample
    // arrives.
    auto delayed = [&in] (size_t t, int latency) { return t >= (size_t) latency ? in[t - (size_t) latency] : 0.0f; };

    // Not bypassed, the engine's latency grows (a module joins the chain); then the bypass is pressed.
    // Wet and dry are the same delayed input, so every sample of the crossfade is that input.
    play (4);
    probe.latency = 300;
    const auto changed = in.size();
    // 256 samples are fewer than the 960 that a fade out and back in would take. A dry side still
    // fading when the bypass is pressed would make the crossfade dip, so it has to be on the new
    // delay by then.
    play (2);
    test::setParam (p, "bypass", 1.0f);
    // 1536 samples cover the whole crossfade of about 961 and some purely dry output after it.
    play (12);
    for (size_t t = changed; t < out.size(); ++t)
        ASSERT_NEAR (out[t], delayed (t, 300), 1.0e-6f) << t;

    // Bypassed, the latency drops to 100: the dry side fades out on the old delay and back in on the new
    // one (10 ms each way), never summing the two, and without a step larger than the fade's.
    const auto from = out.size();
    // This time the dry side is what is heard, so it cannot just jump to the new delay.
    probe.latency = 100;
    play (12);
    // One step of the 10 ms fade is 1 / 480, twice that of the bypass crossfade.
    const auto fadeStep = (float) (1.0 / (0.01 * 48000.0));
    bool switched = false;
    float lastGain = 1.0f;
    for (size_t t = from; t < out.size(); ++t)
    {
        // Dividing the output by each candidate input gives the gain it would need. The input is
        // at least 0.5, so the division is well behaved. The quotient is a steady gain just for
        // the delay really in use.
        const float gOld = out[t] / delayed (t, 300), gNew = out[t] / delayed (t, 100);
        // Still on the old delay: the gain may stay or fall by at most one step, with a little
        // room for rounding. Reaching exactly 0 ends this phase, and later samples are measured
        // against the new delay.
        if (! switched && std::abs (gOld - lastGain) <= fadeStep + 1.0e-5f && gOld <= lastGain)
        {
            lastGain = gOld;
            if (gOld == 0.0f)
                switched = true;
            continue;
        }
        ASSERT_TRUE (switched) << "the dry side switched delays before it had faded out, at " << t;
        ASSERT_LE (std::abs (gNew - lastGain), fadeStep + 1.0e-5f) << t;
        // On the way back in the gain may not fall again.
        ASSERT_GE (gNew, lastGain) << t;
        lastGain = gNew;
    }
    // If the delay had not changed at all, the gain would stay at 1 and the loop would pass each
    // sample as old. This check catches that.
    EXPECT_TRUE (switched);
    // The fades take about 960 of the 1536 samples, so the last 512 are settled and have to match
    // exactly, with a gain of 1.
    for (size_t t = out.size() - 512; t < out.size(); ++t)
        ASSERT_EQ (out[t], delayed (t, 100)) << t;

    // Back on the engine: the crossfade again mixes only the input delayed by 100.
    const auto back = out.size();
    test::setParam (p, "bypass", 0.0f);
    // 1280 samples, enough for the whole way back to the engine.
    play (10);
    for (size_t t = back; t < out.size(); ++t)
        ASSERT_NEAR (out[t], delayed (t, 100), 1.0e-6f) << t;
    // None of the latency changes may have prepared the engine again.
    EXPECT_EQ (probe.prepares, 1);
}

TEST (ShellProcessor, TheEditorTellsWhetherItsFaceIsShown)
{
    // The engine hears of every change once, from the editor's page state and its going; the idle work
    // runs at the face's pace only while a face is shown.
    test::ScratchDataHome home;
    // The probe logs each call in order. Comparing the whole list shows a repeated or missing
    // call, not just a wrong last state.
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    using faces = std::vector<bool>;
    // The processor reports the hidden state by itself, before any editor exists.
    EXPECT_EQ (probe.faces, (faces { false })); // no editor yet
    EXPECT_EQ (p.idleTickMs(), ShellProcessor::restTickMs);

    auto ed = std::make_unique<ShellEditor> (p); // a new view counts as shown
    EXPECT_EQ (probe.faces, (faces { false, true }));
    EXPECT_EQ (p.idleTickMs(), ShellProcessor::faceTickMs);

    ed->pageStateChanged (WebView::PageState::hidden);
    EXPECT_EQ (probe.faces, (faces { false, true, false }));
    EXPECT_EQ (p.idleTickMs(), ShellProcessor::restTickMs);
    ed->pageStateChanged (WebView::PageState::closed); // ended while hidden: nothing new
    EXPECT_EQ (probe.faces, (faces { false, true, false }));

    ed->pageStateChanged (WebView::PageState::shown);
    // Showing it twice adds a single entry, because just changes are passed on.
    ed->pageStateChanged (WebView::PageState::shown);
    EXPECT_EQ (probe.faces, (faces { false, true, false, true }));
    EXPECT_EQ (p.idleTickMs(), ShellProcessor::faceTickMs);

    // Two editors on one processor: the face counts as shown while either shows it.
    auto second = std::make_unique<ShellEditor> (p);
    // The first editor goes while shown, but the second counts as shown from its creation, so the
    // overall state does not change.
    ed.reset();
    EXPECT_EQ (probe.faces, (faces { false, true, false, true }));
    EXPECT_EQ (p.idleTickMs(), ShellProcessor::faceTickMs);
    // The remaining editor was the last one showing the face, so hiding it changes the overall
    // state.
    second->pageStateChanged (WebView::PageState::hidden);
    EXPECT_EQ (probe.faces, (faces { false, true, false, true, false }));
    // It was already hidden, so its going has nothing to report.
    second.reset();
    EXPECT_EQ (probe.faces, (faces { false, true, false, true, false }));
    EXPECT_EQ (p.idleTickMs(), ShellProcessor::restTickMs);

    // The last editor going while shown.
    ed = std::make_unique<ShellEditor> (p);
    // No page state comes before the editor goes, so its destruction has to report the face as
    // gone. Otherwise the idle work would keep the faster pace with nothing on screen.
    ed.reset();
    EXPECT_EQ (probe.faces, (faces { false, true, false, true, false, true, false }));
    EXPECT_EQ (p.idleTickMs(), ShellProcessor::restTickMs);
}
