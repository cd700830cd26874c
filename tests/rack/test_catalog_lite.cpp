// The Lite mechanism: held values, links and the engine wrapper's forwarding.

#include "ZvLite.h"

#include <gtest/gtest.h>

namespace
{

// Builds a minimal full list with one spec per default, ids p0, p1 and so on. The range of -1000
// to 1000 is there for the test that sends a value beyond it; fields not set here keep ParamSpec's
// own initial values.
std::vector<zv::ParamSpec> listOf (std::initializer_list<float> defaults)
{
    std::vector<zv::ParamSpec> full;
    int i = 0;
    for (float d : defaults)
    {
        zv::ParamSpec s;
        s.id = "p" + juce::String (i++);
        s.min = -1000.0f;
        s.max = 1000.0f;
        s.def = d;
        full.push_back (s);
    }
    return full;
}

/** Records every call and the parameter arrays it is given. */
struct Spy : zv::Engine
{
    explicit Spy (size_t count) : n (count) {}

    // Length of the full array. The engine interface passes only a pointer, so the spy has to know
    // how many floats to copy.
    size_t n;
    std::vector<float> processed, idled, tailed, hinted;
    // The raw pointers are kept beside the copies so a test can tell which of the wrapper's
    // buffers a call was given.
    const float* processPtr = nullptr;
    const float* idlePtr = nullptr;
    double preparedRate = 0.0;
    int preparedBlock = 0, preparedChannels = 0, midiCalls = 0, restored = 0, messages = 0, reports = 0;
    std::vector<bool> faces;
    const float* sideL = nullptr;
    juce::String restoredText;

    void prepare (double sr, int block, int ch) override
    {
        preparedRate = sr;
        preparedBlock = block;
        preparedChannels = ch;
    }
    void process (juce::AudioBuffer<float>&, const float* p, const zv::HostInfo&) override
    {
        processPtr = p;
        processed.assign (p, p + n);
    }
    double tailSeconds (const float* p) const override
    {
        // tailSeconds is const in the interface but the spy still records the call. The cast is
        // valid because the spies are created as non-const objects.
        const_cast<Spy*> (this)->tailed.assign (p, p + n);
        // The fixed answers 2.5, 77 and 33 all differ, so a wrapper that returned the wrong call's
        // result would be noticed.
        return 2.5;
    }
    int latencySamples() const override { return 77; }
    int latencyHint (const float* p) override
    {
        hinted.assign (p, p + n);
        return 33;
    }
    void idle (const float* p) override
    {
        idlePtr = p;
        idled.assign (p, p + n);
    }
    void report (juce::DynamicObject& out) override
    {
        ++reports;
        out.setProperty ("spy", 1);
    }
    void setFaceShown (bool shown) override { faces.push_back (shown); }
    void setSidechain (const float* l, const float*) override { sideL = l; }
    void message (const juce::var&) override { ++messages; }
    juce::String saveState() override { return "spy-state"; }
    void processMidi (juce::MidiBuffer&, int, const float*, const zv::HostInfo&) override { ++midiCalls; }
    void restoreState (const juce::String& t) override
    {
        ++restored;
        restoredText = t;
    }
};

struct Wrapped
{
    // Not owned: the spy belongs to the LiteEngine below and dies with it. Moving a Wrapped keeps
    // the pointer good, since the spy itself stays where it is on the heap.
    Spy* spy = nullptr;
    std::unique_ptr<zv::LiteEngine> engine;
};

Wrapped wrap (const zv::Lite& lite)
{
    auto spy = std::make_unique<Spy> (lite.fixed.size());
    Wrapped w;
    // Taken before the unique_ptr is moved into the wrapper, after which spy is null.
    w.spy = spy.get();
    w.engine = std::make_unique<zv::LiteEngine> (lite, std::move (spy));
    return w;
}

// Sends one short silent block through the wrapper and returns what the full engine received. Only
// a pointer to the knobs is passed on, so the list has to reach the highest knob that any link
// reads.
std::vector<float> processWith (Wrapped& w, std::initializer_list<float> knobs)
{
    std::vector<float> k (knobs);
    juce::AudioBuffer<float> buffer (2, 16);
    buffer.clear();
    w.engine->process (buffer, k.data(), {});
    return w.spy->processed;
}

} // namespace

TEST (Lite, FixedStartsAtTheDefaultsWithoutLinks)
{
    zv::Lite lite (listOf ({ 1.0f, -2.5f, 3.0f }));
    EXPECT_EQ (lite.fixed, (std::vector<float> { 1.0f, -2.5f, 3.0f }));
    EXPECT_TRUE (lite.links.empty());
    // An empty list is allowed and simply gives an empty array.
    EXPECT_TRUE (zv::Lite (std::vector<zv::ParamSpec> {}).fixed.empty());
}

TEST (Lite, WithoutLinksTheEngineSeesFixedWhateverTheKnobs)
{
    zv::Lite lite (listOf ({ 1.0f, 2.0f, 3.0f }));
    lite.hold (1, 9.0f);
    auto w = wrap (lite);
    // Three knob values go in but none is linked, so the engine sees the defaults with only the
    // held 9 changed.
    EXPECT_EQ (processWith (w, { 100.0f, 200.0f, 300.0f }), (std::vector<float> { 1.0f, 9.0f, 3.0f }));
}

TEST (Lite, HoldOutsideTheListChangesNothing)
{
    zv::Lite lite (listOf ({ 1.0f, 2.0f }));
    // Covers the first index past the end, a far one, a negative one and both ends of int, so the
    // range check cannot rely on arithmetic that overflows.
    for (int index : { 2, 3, 1000, -1, std::numeric_limits<int>::max(), std::numeric_limits<int>::min() })
        lite.hold (index, 55.0f);
    EXPECT_EQ (lite.fixed, (std::vector<float> { 1.0f, 2.0f }));
    // A valid index still works afterwards, which shows that the refused calls left the object
    // usable.
    lite.hold (1, 55.0f);
    EXPECT_EQ (lite.fixed, (std::vector<float> { 1.0f, 55.0f }));
}

TEST (Lite, LinkOutsideTheListAddsNothingAndWritesNothing)
{
    zv::Lite lite (listOf ({ 1.0f, 2.0f }));
    lite.link (0, 2);
    lite.link (0, -1);
    // A negative knob number is refused just like a bad target, since it would read in front of
    // the knob array.
    lite.link (-1, 0);
    lite.link (0, 1 << 30);
    EXPECT_TRUE (lite.links.empty());

    // The full array sits inside a larger block: nothing past its end may change.
    std::vector<float> block (8, -7.0f);
    const float knobs[1] = { 42.0f };
    lite.build (knobs, block.data());
    // With no links accepted, build writes the two defaults and stops; the six -7 markers would
    // reveal any write beyond the array.
    EXPECT_EQ (block, (std::vector<float> { 1.0f, 2.0f, -7.0f, -7.0f, -7.0f, -7.0f, -7.0f, -7.0f }));
}

TEST (Lite, TheLaterOfTwoLinksToOneIndexWins)
{
    zv::Lite lite (listOf ({ 0.0f, 0.0f }));
    lite.link (0, 1);
    lite.link (1, 1);
    auto w = wrap (lite);
    // Links run in the order they were added: knob 0 writes 5 to index 1, then knob 1 overwrites
    // it with 6.
    EXPECT_EQ (processWith (w, { 5.0f, 6.0f }), (std::vector<float> { 0.0f, 6.0f }));
}

TEST (Lite, ACustomLinkWritesTwoIndicesFromOneKnob)
{
    zv::Lite lite (listOf ({ 1.0f, 2.0f, 3.0f, 4.0f }));
    // This form of link gets the knob's value and the whole full array, so one knob can set
    // several rows; the tape's Age knob needs exactly this effect.
    lite.link (0, [] (float v, float* full) { full[1] = full[2] = v; });
    auto w = wrap (lite);
    EXPECT_EQ (processWith (w, { 250.0f }), (std::vector<float> { 1.0f, 250.0f, 250.0f, 4.0f }));
}

TEST (Lite, ALinkedValueOverridesItsHeldValueInEveryCall)
{
    zv::Lite lite (listOf ({ 1.0f, 2.0f }));
    lite.hold (0, 99.0f);
    lite.link (0, 0);
    auto w = wrap (lite);
    EXPECT_EQ (processWith (w, { 3.0f }), (std::vector<float> { 3.0f, 2.0f }));
    EXPECT_EQ (processWith (w, { -4.0f }), (std::vector<float> { -4.0f, 2.0f }));
    // The held value survives, because links write into the array being built and not into fixed.
    // The second call above could otherwise have started from the first call's result.
    EXPECT_EQ (w.engine->lite.fixed[0], 99.0f);
}

TEST (Lite, PlainLinksCopyWithoutClampingOrScaling)
{
    zv::Lite lite (listOf ({ 0.0f }));
    lite.link (0, 0);
    auto w = wrap (lite);
    // The value lies far above the spec's max of 1000 and still arrives unchanged, so limiting is
    // not the link's job.
    EXPECT_EQ (processWith (w, { 123456.0f }), (std::vector<float> { 123456.0f }));
}

TEST (LiteEngine, EveryParameterCallGetsItsOwnFreshlyBuiltArray)
{
    zv::Lite lite (listOf ({ 10.0f, 20.0f, 30.0f }));
    // The links cross over, so a result in knob order cannot pass by accident: knobs { 1, 2 } must
    // become { 2, 20, 1 }.
    lite.link (0, 2);
    lite.link (1, 0);
    auto w = wrap (lite);
    ASSERT_EQ (w.engine->work.size(), 3u);
    ASSERT_EQ (w.engine->idleWork.size(), 3u);

    const float k1[2] = { 1.0f, 2.0f };
    juce::AudioBuffer<float> buffer (2, 8);
    w.engine->process (buffer, k1, {});
    // process hands over the member array work itself, which was already full size after
    // construction.
    EXPECT_EQ (w.spy->processPtr, w.engine->work.data());
    EXPECT_EQ (w.spy->processed, (std::vector<float> { 2.0f, 20.0f, 1.0f }));

    const float k2[2] = { 3.0f, 4.0f };
    w.engine->idle (k2);
    // idle has a separate array, so calling it does not overwrite the values that process last
    // passed to the engine.
    EXPECT_EQ (w.spy->idlePtr, w.engine->idleWork.data());
    EXPECT_EQ (w.spy->idled, (std::vector<float> { 4.0f, 20.0f, 3.0f }));
    EXPECT_EQ (w.engine->work, (std::vector<float> { 2.0f, 20.0f, 1.0f })); // untouched by idle

    const float k3[2] = { 5.0f, 6.0f };
    EXPECT_EQ (w.engine->tailSeconds (k3), 2.5);
    EXPECT_EQ (w.spy->tailed, (std::vector<float> { 6.0f, 20.0f, 5.0f }));
    const float k4[2] = { 7.0f, 8.0f };
    EXPECT_EQ (w.engine->latencyHint (k4), 33);
    EXPECT_EQ (w.spy->hinted, (std::vector<float> { 8.0f, 20.0f, 7.0f }));
    // Neither tailSeconds nor latencyHint may touch the two member arrays; both still hold the
    // results of the process and idle calls above.
    EXPECT_EQ (w.engine->work, (std::vector<float> { 2.0f, 20.0f, 1.0f }));
    EXPECT_EQ (w.engine->idleWork, (std::vector<float> { 4.0f, 20.0f, 3.0f }));
}

TEST (LiteEngine, OtherCallsAreForwardedUnchanged)
{
    zv::Lite lite (listOf ({ 0.0f }));
    auto w = wrap (lite);
    w.engine->prepare (44100.0, 512, 2);
    EXPECT_EQ (w.spy->preparedRate, 44100.0);
    EXPECT_EQ (w.spy->preparedBlock, 512);
    EXPECT_EQ (w.spy->preparedChannels, 2);
    EXPECT_EQ (w.engine->latencySamples(), 77);
    juce::DynamicObject out;
    w.engine->report (out);
    EXPECT_EQ ((int) out.getProperty ("spy"), 1);
    const float side[4] {};
    w.engine->setSidechain (side, side);
    // Pointer equality shows that the side signal is passed through and not copied.
    EXPECT_EQ (w.spy->sideL, side);
    w.engine->message (juce::var ("x"));
    EXPECT_EQ (w.spy->messages, 1);
    EXPECT_EQ (w.engine->saveState(), "spy-state");
    w.engine->restoreState ("abc");
    EXPECT_EQ (w.spy->restoredText, "abc");
    w.engine->setFaceShown (false);
    w.engine->setFaceShown (true);
    EXPECT_EQ (w.spy->faces, (std::vector<bool> { false, true }));
}

TEST (LiteEngine, MidiNeverReachesTheFullEngine)
{
    zv::Lite lite (listOf ({ 0.0f }));
    auto w = wrap (lite);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
    const float knobs[1] = { 0.0f };
    w.engine->processMidi (midi, 16, knobs, {});
    // The wrapper drops the call without forwarding it and also leaves the buffer alone, so the
    // note is still there for the caller.
    EXPECT_EQ (w.spy->midiCalls, 0);
    EXPECT_EQ (midi.getNumEvents(), 1);
}

TEST (LiteEngine, KeepsItsOwnCopyOfTheLite)
{
    zv::Lite lite (listOf ({ 1.0f }));
    auto w = wrap (lite);
    lite.hold (0, 5.0f);
    lite.link (0, 0);
    // The wrapper copied the Lite when it was built. The later hold of 5 and the link for knob
    // value 9 therefore have no effect, and the default 1 comes out.
    EXPECT_EQ (processWith (w, { 9.0f }), (std::vector<float> { 1.0f }));
}
