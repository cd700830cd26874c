// The shell on the product's own description: the rack with every module.

#include "ShellTestSupport.h"
#include "ZvShellEditor.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

using namespace zv;

static auto* const juceEnv = ::testing::AddGlobalTestEnvironment (new test::JuceEnvironment());

namespace
{
juce::MemoryBlock save (ShellProcessor& p)
{
    juce::MemoryBlock m;
    p.getStateInformation (m);
    return m;
}

juce::AudioBuffer<float> noise (int n, juce::Random& r, float amplitude = 0.5f)
{
    juce::AudioBuffer<float> b (2, n);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample (c, i, amplitude * (r.nextFloat() * 2.0f - 1.0f));
    return b;
}

/** Asks the rack for a new chain, as the page does. */
void setChain (ShellProcessor& p, const juce::StringArray& ids)
{
    juce::DynamicObject::Ptr msg (new juce::DynamicObject());
    msg->setProperty ("cmd", "order");
    juce::Array<juce::var> list;
    for (const auto& id : ids)
        list.add (id);
    msg->setProperty ("order", list);
    p.engine->message (juce::var (msg.get()));
}

/** Runs the message loop until the processor's timer has told the host the engine's present latency (for
    10 s at most); returns what the host was told. */
int reportedLatency (ShellProcessor& p)
{
    auto* mm = juce::MessageManager::getInstance();
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (p.getLatencySamples() != p.engine->latencySamples() && juce::Time::getMillisecondCounter() < deadline)
        mm->runDispatchLoopUntil (10);
    return p.getLatencySamples();
}

/** The EQ's spectrum as the rack reports it to the face, dB per band. */
std::vector<double> eqSpectrum (ShellProcessor& p)
{
    juce::DynamicObject::Ptr report (new juce::DynamicObject());
    p.engine->report (*report);
    std::vector<double> levels;
    if (const auto* spec = report->getProperty ("mods")["eq"]["spec"].getArray())
        for (const auto& v : *spec)
            levels.push_back ((double) v);
    return levels;
}
} // namespace

TEST (ShellProduct, ParametersFromTheDescription)
{
    ShellProcessor p;
    ASSERT_EQ (p.config.params.size(), 75u);
    ASSERT_EQ (p.getParameters().size(), 75);
    EXPECT_EQ (p.bypassIndex, 3);
    EXPECT_NE (p.getBypassParameter(), nullptr);
    for (size_t i = 0; i < p.config.params.size(); ++i)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p.getParameters()[(int) i]);
        ASSERT_NE (ranged, nullptr);
        EXPECT_EQ (ranged->paramID, p.config.params[i].id);
        ASSERT_NE (p.paramValues[i], nullptr);
        EXPECT_FLOAT_EQ (p.paramValues[i]->load(), p.config.params[i].def) << p.config.params[i].id;
    }
}

TEST (ShellProduct, FreshSaveAndRoundTrip)
{
    ShellProcessor p;
    const auto m = save (p);
    const auto* bytes = static_cast<const unsigned char*> (m.getData());
    EXPECT_EQ ((size_t) juce::ByteOrder::littleEndianInt (bytes + 4), m.getSize() - 9);
    EXPECT_EQ (bytes[m.getSize() - 1], 0);

    const auto doc = juce::parseXML (juce::String::fromUTF8 ((const char*) bytes + 8, (int) m.getSize() - 9));
    ASSERT_NE (doc, nullptr);
    EXPECT_EQ (doc->getStringAttribute ("ui", "absent"), "");
    EXPECT_FALSE (doc->hasAttribute ("winScale"));
    EXPECT_TRUE (doc->hasAttribute ("eng"));
    EXPECT_EQ (doc->getNumChildElements(), 75);

    test::setParam (p, "comp_thr", -30.0f);
    test::setParam (p, "verb_mix", 12.0f);
    test::setParam (p, "afilter_div", 6.0f);
    std::vector<float> before;
    for (auto* v : p.paramValues)
        before.push_back (v->load());

    const auto saved = save (p);
    ShellProcessor q;
    q.setStateInformation (saved.getData(), (int) saved.getSize());
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ (q.paramValues[i]->load(), before[i]) << p.config.params[i].id;
    EXPECT_EQ (q.stateVersion.load(), 1);
    EXPECT_EQ (save (q), saved);
}

TEST (ShellProduct, AudioThroughTheRack)
{
    ShellProcessor p;
    p.prepareToPlay (48000.0, 512);
    juce::Random r (7);
    for (int block = 0; block < 40; ++block)
    {
        auto b = noise (512, r);
        juce::MidiBuffer midi;
        p.processBlock (b, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                ASSERT_TRUE (std::isfinite (b.getSample (c, i)));
    }
    EXPECT_GT (p.rms.load(), 0.0f);
    EXPECT_GE (p.getTailLengthSeconds(), 0.0);
}

TEST (ShellProduct, BypassGivesTheInputDelayedByTheReportedLatency)
{
    ShellProcessor p;
    test::setParam (p, "bypass", 1.0f);
    p.prepareToPlay (48000.0, 256);
    const int latency = p.getLatencySamples();
    ASSERT_GE (latency, 0);

    juce::Random r (11);
    std::vector<float> in, out;
    for (int block = 0; block < 8; ++block)
    {
        auto b = noise (256, r);
        in.insert (in.end(), b.getReadPointer (0), b.getReadPointer (0) + 256);
        juce::MidiBuffer midi;
        p.processBlock (b, midi);
        out.insert (out.end(), b.getReadPointer (0), b.getReadPointer (0) + 256);
    }
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ (out[i], i < (size_t) latency ? 0.0f : in[i - (size_t) latency]) << i;
}

TEST (ShellProduct, SteppedParametersHoldTheirSnappedValue)
{
    // Whatever normalised value a host writes, a toggle or a choice holds exactly its snapped value, so
    // that the host's copy, the processor and a saved and restored state agree.
    ShellProcessor p;
    const float written[] = { 0.0f, 0.03f, 0.27f, 0.484f, 0.5f, 0.52f, 0.77f, 0.96f, 1.0f };
    constexpr size_t numWritten = std::size (written);

    std::vector<size_t> stepped;
    for (size_t i = 0; i < p.config.params.size(); ++i)
        if (p.config.params[i].kind != 0)
            stepped.push_back (i);
    ASSERT_GE (stepped.size(), 15u); // bypass switches, the cut and board switches, note divisions

    // The normalised value a stepped parameter must hold after `u` was written.
    auto snapped = [&p] (size_t i, float u)
    {
        const auto& spec = p.config.params[i];
        if (spec.kind == 2)
            return u >= 0.5f ? 1.0f : 0.0f;
        // The framework picks the nearest index, halves to even.
        const double steps = (double) spec.max - (double) spec.min;
        return (float) (std::nearbyint ((double) u * steps) / steps);
    };
    auto parameter = [&p] (size_t i) { return p.getParameters()[(int) i]; };
    // What a plug-in wrapper does with a host's write: set the value, then tell the listeners.
    auto hostWrites = [&parameter] (size_t i, float u)
    {
        parameter (i)->setValue (u);
        parameter (i)->sendValueChangedMessageToListeners (u);
    };

    for (const auto i : stepped)
    {
        const auto& spec = p.config.params[i];
        for (const float u : written)
        {
            hostWrites (i, u);
            const float want = snapped (i, u);
            ASSERT_EQ (parameter (i)->getValue(), want) << spec.id << " written " << u;
            ASSERT_EQ (p.paramValues[i]->load(), spec.min + want * (spec.max - spec.min)) << spec.id << " " << u;
        }
    }

    // A validator's round trip: write, save, write something else, restore, read back.
    for (size_t k = 0; k < numWritten; ++k)
    {
        for (size_t j = 0; j < stepped.size(); ++j)
            hostWrites (stepped[j], written[(j + k) % numWritten]);
        const auto saved = save (p);

        for (size_t j = 0; j < stepped.size(); ++j)
            hostWrites (stepped[j], written[(j + k + 3) % numWritten]);
        p.setStateInformation (saved.getData(), (int) saved.getSize());

        for (size_t j = 0; j < stepped.size(); ++j)
            ASSERT_EQ (parameter (stepped[j])->getValue(), snapped (stepped[j], written[(j + k) % numWritten]))
                << p.config.params[stepped[j]].id << " round " << k;
    }
}

TEST (ShellProduct, BypassFollowsTheChainLatencyWithoutASecondPrepare)
{
    // The standalone app prepares once; the chain changes afterwards. Bypassed, the output must be the
    // input delayed by the latency the processor reports, whatever the chain did since the prepare.
    ShellProcessor p;
    p.prepareToPlay (48000.0, 256);

    juce::Random r (23);
    std::vector<float> in, out;
    auto play = [&] (int blocks)
    {
        for (int block = 0; block < blocks; ++block)
        {
            auto b = noise (256, r);
            in.insert (in.end(), b.getReadPointer (0), b.getReadPointer (0) + 256);
            juce::MidiBuffer midi;
            p.processBlock (b, midi);
            out.insert (out.end(), b.getReadPointer (0), b.getReadPointer (0) + 256);
        }
    };
    auto order = [&p] (juce::StringArray ids) { setChain (p, ids); };
    // What the host is told: the timer passes the engine's latency on within one idle period.
    auto reported = [&p] { return reportedLatency (p); };
    auto expectBypassedFrom = [&] (size_t from, int latency)
    {
        ASSERT_LT (from, in.size());
        for (size_t t = from; t < in.size(); ++t)
            ASSERT_EQ (out[t], t >= (size_t) latency ? in[t - (size_t) latency] : 0.0f) << t << " latency " << latency;
    };

    play (4);
    const int base = reported();
    const juce::StringArray defaultChain { "eq", "comp", "sat", "verb", "limit" };

    // Add the denoiser (2048 samples at 48 kHz), then press the rack's power.
    order ({ "denoise", "eq", "comp", "sat", "verb", "limit" });
    play (2);
    const int withDenoise = reported();
    EXPECT_EQ (withDenoise, base + 2048);
    test::setParam (p, "bypass", 1.0f);
    const auto pressed = in.size();
    play (12);
    expectBypassedFrom (pressed + 960, withDenoise); // once the 20 ms crossfade has settled

    // Remove it again while bypassed: after the dry side's short fade, aligned to the new latency.
    order (defaultChain);
    play (1);
    const int without = reported();
    EXPECT_EQ (without, base);
    const auto removed = in.size();
    play (12);
    expectBypassedFrom (removed + 1024, without);

    // Back on and bypassed again: still the same alignment.
    test::setParam (p, "bypass", 0.0f);
    play (8);
    test::setParam (p, "bypass", 1.0f);
    const auto again = in.size();
    play (8);
    expectBypassedFrom (again + 960, without);
}

TEST (ShellProduct, TheSpectrumIsAnalysedOnlyWhileAFaceShowsIt)
{
    // The EQ's spectrum is seen only on the face. With no editor, or one whose page is hidden, the idle
    // work goes on (the host still hears of latency changes) but the spectrum is not analysed; shown
    // again, it starts from the floor and follows what is played from then on.
    test::ScratchDataHome home;
    ShellProcessor p;
    p.prepareToPlay (48000.0, 512);
    juce::Random r (31);
    auto play = [&p, &r] (int blocks, float amplitude)
    {
        for (int block = 0; block < blocks; ++block)
        {
            auto b = noise (512, r, amplitude);
            juce::MidiBuffer midi;
            p.processBlock (b, midi);
        }
    };
    // The denoiser joining the chain or leaving it changes the rack's latency; once the host has been told,
    // the idle work has run at least once since everything played so far.
    bool denoise = false;
    auto idleRuns = [&] (float amplitude)
    {
        denoise = ! denoise;
        juce::StringArray chain { "eq", "comp", "sat", "verb", "limit" };
        if (denoise)
            chain.insert (0, "denoise");
        setChain (p, chain);
        const int told = p.getLatencySamples();
        for (int block = 0; block < 20 && p.engine->latencySamples() == told; ++block)
            play (1, amplitude);
        ASSERT_NE (p.engine->latencySamples(), told);
        ASSERT_EQ (reportedLatency (p), p.engine->latencySamples());
    };
    const std::vector<double> floor (60, -120.0);
    auto loudest = [] (const std::vector<double>& levels)
    { return levels.empty() ? -1000.0 : *std::max_element (levels.begin(), levels.end()); };

    // No editor: noise plays, the idle work runs, the spectrum stays on its floor.
    ASSERT_EQ (eqSpectrum (p), floor);
    play (40, 0.5f);
    idleRuns (0.5f);
    EXPECT_EQ (eqSpectrum (p), floor);

    // An editor: its face counts as shown from the start, and the spectrum follows the noise.
    std::unique_ptr<juce::AudioProcessorEditor> made (p.createEditor());
    auto* ed = dynamic_cast<ShellEditor*> (made.get());
    ASSERT_NE (ed, nullptr);
    play (20, 0.5f);
    idleRuns (0.5f);
    const auto heard = eqSpectrum (p);
    EXPECT_GT (loudest (heard), -60.0);

    // Hidden, then ended while hidden: silence plays, the idle work runs, the spectrum stays as it was.
    ed->pageStateChanged (WebView::PageState::hidden);
    play (40, 0.0f);
    idleRuns (0.0f);
    EXPECT_EQ (eqSpectrum (p), heard);
    ed->pageStateChanged (WebView::PageState::closed);
    play (40, 0.0f);
    idleRuns (0.0f);
    EXPECT_EQ (eqSpectrum (p), heard);

    // Shown again: nothing from before it is shown, and the noise played from now on is.
    ed->pageStateChanged (WebView::PageState::shown);
    EXPECT_EQ (eqSpectrum (p), floor);
    play (20, 0.5f);
    idleRuns (0.5f);
    const auto again = eqSpectrum (p);
    EXPECT_GT (loudest (again), -60.0);

    // The editor goes: as with none.
    made.reset();
    play (40, 0.0f);
    idleRuns (0.0f);
    EXPECT_EQ (eqSpectrum (p), again);
}
