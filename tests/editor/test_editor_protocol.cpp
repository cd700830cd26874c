// Display-free page protocol: every page event and push, through a real editor whose web view has no helper.

#include "EditorTestSupport.h"
#include "KstHoldWatch.h"
#include "KstTestUtil.h"
#include "KstTimerTicks.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

using namespace zv;
using kst::test::rawValue;

namespace
{

struct GuiEnvironment : ::testing::Environment
{
    void SetUp() override { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { gui.reset(); }
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};
const auto* const guiEnvironment = ::testing::AddGlobalTestEnvironment (new GuiEnvironment());

juce::var event (const char* t, const juce::var& v = juce::var(), const juce::String& id = {})
{
    juce::DynamicObject::Ptr o (new juce::DynamicObject());
    o->setProperty ("t", t);
    if (! v.isVoid())
        o->setProperty ("v", v);
    if (id.isNotEmpty())
        o->setProperty ("id", id);
    return juce::var (o.get());
}

struct HostListener : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++changes; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++begins; }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++ends; }
    int changes = 0, begins = 0, ends = 0;
};

struct Protocol : ::testing::Test
{
    void SetUp() override
    {
        ::setenv ("XDG_DATA_HOME", temp.dir.getFullPathName().toRawUTF8(), 1);
        proc = std::make_unique<ShellProcessor> (kst::test::testConfig());
        proc->addListener (&host);
        open();
    }

    void TearDown() override
    {
        ed.reset();
        proc->removeListener (&host);
    }

    void open()
    {
        ed = std::make_unique<ShellEditor> (*proc);
        ed->getWebView()->onEmit = [this] (const juce::String& id, const juce::String& json) {
            ids.add (id);
            pushes.push_back (juce::JSON::parse (json));
            texts.add (json);
        };
    }

    static juce::StringArray keys (const juce::var& o)
    {
        juce::StringArray k;
        if (auto* d = o.getDynamicObject())
            for (auto& p : d->getProperties())
                k.add (p.name.toString());
        return k;
    }

    static bool isFull (const juce::var& push) { return push.hasProperty ("ui"); }

    kst::test::TempDir temp;
    HostListener host;
    std::unique_ptr<ShellProcessor> proc;
    std::unique_ptr<ShellEditor> ed;
    std::vector<juce::var> pushes;
    juce::StringArray ids, texts;
};

} // namespace

TEST_F (Protocol, NothingGoesOutBeforeReady)
{
    ed->sendState (true);
    ed->timerCallback();
    ed->timerCallback();
    EXPECT_TRUE (pushes.empty());
    EXPECT_FALSE (ed->isPageReady());
}

TEST_F (Protocol, ReadyBringsOneFullPushInKeyOrder)
{
    {
        const juce::ScopedLock sl (proc->uiLock);
        proc->uiState = "{\"exp\":[],\"flavour\":-1,\"edited\":false}";
    }
    ed->timerCallback(); // the first tick, before the page is ready, consumes the version
    ed->handlePageEvent (event ("ready"));
    ASSERT_EQ (pushes.size(), 1u);
    EXPECT_TRUE (ed->isPageReady());
    EXPECT_EQ (ids[0], juce::String ("zvState"));
    const auto& full = pushes[0];
    EXPECT_EQ (keys (full), juce::StringArray ({ "p", "x", "peak", "rms", "clip", "bpm", "playing", "ppq", "hasPos",
                                                  "ui", "sr", "standalone" }));
    EXPECT_EQ (full["ui"].toString(), juce::String ("{\"exp\":[],\"flavour\":-1,\"edited\":false}"));
    EXPECT_FALSE (static_cast<bool> (full["standalone"]));
    EXPECT_EQ (static_cast<double> (full["clip"]), 1.0);
    EXPECT_EQ (static_cast<double> (full["bpm"]), 120.0);
    EXPECT_EQ (keys (full["x"]), juce::StringArray ({ "order", "lat" }));

    proc->peak.store (0.25f); // each tick has something new to say
    ed->timerCallback();
    proc->peak.store (0.5f);
    ed->timerCallback();
    ASSERT_EQ (pushes.size(), 3u);
    for (size_t i = 1; i < 3; ++i)
        EXPECT_EQ (keys (pushes[i]), juce::StringArray ({ "p", "x", "peak", "rms", "clip", "bpm", "playing", "ppq", "hasPos" }));

    ++proc->stateVersion; // a state load
    ed->timerCallback();
    ed->timerCallback();
    ASSERT_EQ (pushes.size(), 5u);
    EXPECT_TRUE (isFull (pushes[3]));
    EXPECT_FALSE (isFull (pushes[4]));
}

TEST_F (Protocol, FirstTickAfterReadyIsFullWhenNoTickCameBefore)
{
    ed->handlePageEvent (event ("ready"));
    ed->timerCallback(); // version -1 -> 0
    ed->timerCallback();
    ASSERT_EQ (pushes.size(), 3u);
    EXPECT_TRUE (isFull (pushes[0]));
    EXPECT_TRUE (isFull (pushes[1]));
    EXPECT_FALSE (isFull (pushes[2]));
}

TEST_F (Protocol, ParameterTypesInP)
{
    proc->apvts.getParameter ("in")->setValueNotifyingHost (proc->apvts.getParameter ("in")->convertTo0to1 (-12.0f));
    proc->apvts.getParameter ("delay_div")->setValueNotifyingHost (proc->apvts.getParameter ("delay_div")->convertTo0to1 (3.0f));
    proc->apvts.getParameter ("bypass")->setValueNotifyingHost (1.0f);
    ed->handlePageEvent (event ("ready"));
    ASSERT_EQ (pushes.size(), 1u);
    const auto p = pushes[0]["p"];
    EXPECT_EQ (keys (p), juce::StringArray ({ "in", "blend", "out", "bypass", "delay_div" }));
    EXPECT_TRUE (p["in"].isDouble() || p["in"].isInt());
    EXPECT_EQ (static_cast<double> (p["in"]), -12.0);
    EXPECT_TRUE (p["delay_div"].isInt());
    EXPECT_EQ (static_cast<int> (p["delay_div"]), 3);
    EXPECT_TRUE (p["bypass"].isBool());
    EXPECT_TRUE (static_cast<bool> (p["bypass"]));
    EXPECT_EQ (static_cast<double> (p["blend"]), 100.0);
    // As the page reads it: numbers, an integer choice and a boolean toggle.
    EXPECT_TRUE (texts[0].contains ("\"in\":-12,") || texts[0].contains ("\"in\":-12.0,"));
    EXPECT_TRUE (texts[0].contains ("\"bypass\":true,\"delay_div\":3}"));
}

TEST_F (Protocol, PeakIsTakenByExchange)
{
    ed->handlePageEvent (event ("ready"));
    proc->peak = 0.5f;
    ed->sendState (false);
    ed->sendState (false);
    ASSERT_EQ (pushes.size(), 3u);
    EXPECT_EQ (static_cast<double> (pushes[1]["peak"]), 0.5);
    EXPECT_EQ (static_cast<double> (pushes[2]["peak"]), 0.0);
    EXPECT_EQ (proc->peak.load(), 0.0f);
}

TEST_F (Protocol, HiddenViewTakesThePeakButSendsNothing)
{
    ed->handlePageEvent (event ("ready"));
    ed->getWebView()->setVisible (false);
    proc->peak = 0.25f;
    ed->sendState (true);
    EXPECT_EQ (pushes.size(), 1u);
    EXPECT_EQ (proc->peak.load(), 0.0f);
}

TEST_F (Protocol, SetTable)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* id;
        juce::var v;
        float expect; // NaN: unchanged
    };
    const float same = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        { "blend", 150, 100.0f },
        { "blend", -5, 0.0f },
        { "blend", 42.5, 42.5f },
        { "blend", juce::var (static_cast<juce::int64> (5000000000LL)), 100.0f },
        { "blend", 1e300, 100.0f },
        { "in", true, 1.0f },
        { "in", false, 0.0f },
        { "out", -30.0, -24.0f },
        { "delay_div", 3, 3.0f },
        { "bypass", true, 1.0f },
        { "blend", "50", same },
        { "blend", std::numeric_limits<double>::quiet_NaN(), same },
        { "blend", inf, same },
        { "blend", -inf, same },
        { "blend", juce::var(), same },
        { "blend", juce::Array<juce::var> { 1 }, same },
        { "nope", 1, same },
        { "Blend", 1, same },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id) + " " + c.v.toString().toStdString());
        proc->apvts.getParameter (c.id[0] == 'n' || c.id[0] == 'B' ? "blend" : c.id)->setValueNotifyingHost (0.5f);
        const float before = rawValue (*proc, c.id[0] == 'n' || c.id[0] == 'B' ? "blend" : c.id);
        const int changesBefore = host.changes;
        ed->handlePageEvent (event ("set", c.v, c.id));
        if (std::isnan (c.expect))
        {
            EXPECT_EQ (rawValue (*proc, c.id[0] == 'n' || c.id[0] == 'B' ? "blend" : c.id), before);
            EXPECT_EQ (host.changes, changesBefore);
        }
        else
        {
            EXPECT_NEAR (rawValue (*proc, c.id), c.expect, 1e-4f);
            EXPECT_EQ (host.changes, changesBefore + 1);
        }
    }
    EXPECT_FALSE (ed->isPageReady()); // every set above arrived before "ready" and was applied
}

TEST_F (Protocol, LongIdsAreCut)
{
    ed->handlePageEvent (event ("set", 10, "blend" + juce::String::repeatedString ("x", 70)));
    EXPECT_EQ (rawValue (*proc, "blend"), 100.0f);
}

TEST_F (Protocol, GrabGestures)
{
    ed->handlePageEvent (event ("grab", true, "blend"));
    ed->handlePageEvent (event ("grab", true, "blend"));
    EXPECT_EQ (host.begins, 1);
    EXPECT_EQ (ed->getGrabbed(), juce::StringArray ({ "blend" }));
    ed->handlePageEvent (event ("grab", false, "blend"));
    EXPECT_EQ (host.ends, 1);
    ed->handlePageEvent (event ("grab", false, "blend"));
    ed->handlePageEvent (event ("grab", false, "in"));
    ed->handlePageEvent (event ("grab", 1, "in"));
    ed->handlePageEvent (event ("grab", "true", "in"));
    ed->handlePageEvent (event ("grab", true, "nope"));
    EXPECT_EQ (host.begins, 1);
    EXPECT_EQ (host.ends, 1);
    EXPECT_TRUE (ed->getGrabbed().isEmpty());
}

TEST_F (Protocol, ClosingEndsOpenGestures)
{
    ed->handlePageEvent (event ("grab", true, "in"));
    ed->handlePageEvent (event ("grab", true, "out"));
    EXPECT_EQ (host.begins, 2);
    ed.reset();
    EXPECT_EQ (host.ends, 2);
}

TEST_F (Protocol, UiText)
{
    const int version = proc->stateVersion.load();
    ed->handlePageEvent (event ("ui", juce::String::repeatedString ("a", 9000)));
    {
        const juce::ScopedLock sl (proc->uiLock);
        EXPECT_EQ (proc->uiState.length(), 8000);
    }
    ed->handlePageEvent (event ("ui", 5));
    ed->handlePageEvent (event ("ui"));
    {
        const juce::ScopedLock sl (proc->uiLock);
        EXPECT_EQ (proc->uiState.length(), 8000);
    }
    EXPECT_EQ (proc->stateVersion.load(), version);
    EXPECT_TRUE (pushes.empty());
}

TEST_F (Protocol, MessagesGoToTheEngineUnchanged)
{
    kst::test::RecordingEngine::messages.clear();
    const auto order = juce::JSON::parse (R"({"cmd":"order","order":["eq","gate"]})");
    ed->handlePageEvent (event ("msg", order));
    ed->handlePageEvent (event ("msg", 7));
    ASSERT_EQ (kst::test::RecordingEngine::messages.size(), 2);
    EXPECT_EQ (juce::JSON::toString (kst::test::RecordingEngine::messages[0], true), juce::JSON::toString (order, true));
    EXPECT_EQ (static_cast<int> (kst::test::RecordingEngine::messages[1]), 7);
}

TEST_F (Protocol, ZoomResizesTheEditor)
{
    struct Case
    {
        juce::var v;
        int w, h;
    };
    const Case cases[] = { { 0.3, 620, 410 }, { 10, 4960, 3280 }, { 1.1, 1364, 902 }, { "2", 1364, 902 },
                           { juce::var (static_cast<juce::int64> (2)), 1364, 902 }, { 1, 1240, 820 } };
    for (auto& c : cases)
    {
        ed->handlePageEvent (event ("zoom", c.v));
        EXPECT_EQ (ed->getWidth(), c.w) << c.v.toString();
        EXPECT_EQ (ed->getHeight(), c.h) << c.v.toString();
        EXPECT_EQ (ed->getWebView()->getBounds(), ed->getLocalBounds());
    }
    ed->handlePageEvent (event ("zoom", 1.1));
    EXPECT_DOUBLE_EQ (proc->winScale.load(), 1364.0 / 1240.0);
}

TEST_F (Protocol, MalformedEventsAreIgnored)
{
    const juce::var bad[] = { juce::var(), "ready", 1, juce::Array<juce::var> { "ready" }, event ("Ready"), event (""),
                              juce::JSON::parse ("{\"v\":1}"), event ("zoom"), event ("set", 1) };
    for (auto& b : bad)
        ed->handlePageEvent (b);
    EXPECT_FALSE (ed->isPageReady());
    EXPECT_TRUE (pushes.empty());
    EXPECT_EQ (ed->getWidth(), 1240);
    EXPECT_EQ (host.changes, 0);
}

TEST_F (Protocol, WindowScale)
{
    EXPECT_DOUBLE_EQ (proc->winScale.load(), 1.0); // no display here: design size
    ed->setSize (50, 33);
    EXPECT_DOUBLE_EQ (proc->winScale.load(), 1.0);
    ed->setSize (51, 34);
    EXPECT_DOUBLE_EQ (proc->winScale.load(), 51.0 / 1240.0);
    auto* c = ed->getConstrainer();
    ASSERT_NE (c, nullptr);
    EXPECT_DOUBLE_EQ (c->getFixedAspectRatio(), 1240.0 / 820.0);
    EXPECT_EQ (c->getMinimumWidth(), 496);
    EXPECT_EQ (c->getMinimumHeight(), 328);
    EXPECT_EQ (c->getMaximumWidth(), 2480);
    EXPECT_EQ (c->getMaximumHeight(), 1640);
}

TEST_F (Protocol, StoredScaleOpensTheEditor)
{
    struct Case
    {
        double stored;
        int w, h;
    };
    const Case cases[] = { { 0.4, 496, 328 }, { 2.0, 2480, 1640 }, { 0.39, 1240, 820 }, { 2.01, 1240, 820 },
                           { std::numeric_limits<double>::quiet_NaN(), 1240, 820 }, { 0.75, 930, 615 } };
    for (auto& c : cases)
    {
        ed.reset();
        proc->winScale = c.stored;
        open();
        EXPECT_EQ (ed->getWidth(), c.w) << c.stored;
        EXPECT_EQ (ed->getHeight(), c.h) << c.stored;
    }
}

TEST_F (Protocol, AnUnchangedPushIsSkippedButThePageStillHearsFromTheProcessor)
{
    ed->handlePageEvent (event ("ready"));
    ed->timerCallback(); // the first tick consumes the state version: a full push
    // Taken before the tick that sends, so the editor's own stamp of that push is never earlier.
    const auto sent = juce::Time::getMillisecondCounter();
    ed->timerCallback(); // a partial push, which differs from the full one
    ASSERT_EQ (pushes.size(), 3u);
    ed->timerCallback(); // nothing has changed: skipped
    ed->timerCallback();
    if (juce::Time::getMillisecondCounter() - sent < ShellEditor::restPushMs)
        EXPECT_EQ (pushes.size(), 3u);

    // A change is pushed at the next tick, and so is its end (the peak is taken by each push). Counted
    // from here: on a loaded machine the ticks above may have outlived restPushMs and pushed again.
    const auto before = pushes.size();
    proc->peak.store (0.5f);
    ed->timerCallback();
    ASSERT_EQ (pushes.size(), before + 1);
    EXPECT_EQ (static_cast<double> (pushes.back()["peak"]), 0.5);
    // Taken before the tick that sends, so the editor's own stamp of that push is never earlier.
    const auto last = juce::Time::getMillisecondCounter();
    ed->timerCallback();
    ASSERT_EQ (pushes.size(), before + 2);
    EXPECT_EQ (static_cast<double> (pushes.back()["peak"]), 0.0);

    // With nothing changing, the same state is sent again once restPushMs have passed.
    while (pushes.size() == before + 2 && juce::Time::getMillisecondCounter() - last < 5000)
        ed->timerCallback();
    ASSERT_EQ (pushes.size(), before + 3);
    EXPECT_GE (juce::Time::getMillisecondCounter() - last, ShellEditor::restPushMs - 1);
    EXPECT_EQ (juce::JSON::toString (pushes.back()), juce::JSON::toString (pushes[before + 1]));
}

TEST_F (Protocol, WithoutHelperTheEditorStillWorks)
{
    EXPECT_FALSE (ed->getWebView()->isHelperRunning());
    EXPECT_EQ (ed->getWebView()->getHelperProcessId(), 0);
    // The data folder is made when a helper starts (and the page needs it); here none can start.
    EXPECT_FALSE (temp.dir.getChildFile ("Zelvano/WebView").exists());
}

TEST_F (Protocol, StandaloneWithoutAudioDeviceSaysSo)
{
    // a plug-in never shows the line
    ed->timerCallback();
    EXPECT_FALSE (ed->isDeviceNoticeShown());

    ed.reset();
    proc->removeListener (&host);
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
    proc = std::make_unique<ShellProcessor> (kst::test::testConfig());
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    ASSERT_EQ (proc->wrapperType, juce::AudioProcessor::wrapperType_Standalone);
    proc->addListener (&host);
    open();

    const int h = ed->getHeight();
    ed->timerCallback();
    EXPECT_TRUE (ed->isDeviceNoticeShown()) << "no device has started the processor";
    EXPECT_EQ (ed->getWebView()->getY(), ShellEditor::noticeHeight);
    EXPECT_EQ (ed->getWebView()->getHeight(), h - ShellEditor::noticeHeight);

    proc->prepareToPlay (48000.0, 256);
    ed->timerCallback();
    EXPECT_FALSE (ed->isDeviceNoticeShown());
    EXPECT_EQ (ed->getWebView()->getY(), 0);
    EXPECT_EQ (ed->getWebView()->getHeight(), h);

    proc->releaseResources();
    ed->timerCallback();
    EXPECT_TRUE (ed->isDeviceNoticeShown()) << "the device stopped";
}

namespace
{
std::atomic<int> emitting { 0 };             // pushes being observed right now
std::atomic<int> destroyedMidPush { 0 };     // observers destroyed while one of their pushes was under way

/** Lives in a push observer: destroyed with the web view that holds it. */
struct PushObserverCanary
{
    ~PushObserverCanary()
    {
        if (emitting.load() > 0)
            ++destroyedMidPush;
    }
};
} // namespace

TEST_F (Protocol, AnEditorDeletedOnAHostThreadIsNeverEnteredAgain)
{
    // A host deletes the editor on a thread of its own while the message thread runs the editor's timer,
    // which pushes on every tick (each push takes a while): the editor never goes while a push is
    // under way, and nothing is pushed once it has gone.
    for (int round = 0; round < 20; ++round)
    {
        if (ed == nullptr)
            open();
        std::atomic<int> pushed { 0 };
        auto* p = proc.get();
        ed->getWebView()->onEmit = [&pushed, p, canary = std::make_shared<PushObserverCanary>()] (const juce::String&,
                                                                                                const juce::String&) {
            ++emitting;
            p->peak.store (0.5f); // something new to say on the next tick
            std::this_thread::sleep_for (std::chrono::milliseconds (15));
            ++pushed;
            --emitting;
        };
        ed->handlePageEvent (event ("ready"));
        auto* mm = juce::MessageManager::getInstance();
        const auto until = [mm] (const std::function<bool()>& cond) {
            for (int i = 0; i < 4000 && ! cond(); ++i)
                mm->runDispatchLoopUntil (5);
            return cond();
        };
        ASSERT_TRUE (until ([&] { return pushed.load() >= 2; })) << "the timer pushed nothing";

        std::atomic<bool> gone { false };
        std::thread hostThread ([&] {
            // The rounds delete it at points spread over one tick's time after a push.
            std::this_thread::sleep_for (std::chrono::milliseconds (round * 35 / 20));
            ed.reset();
            gone = true;
        });
        ASSERT_TRUE (until ([&] { return gone.load(); }));
        hostThread.join();
        const int atDeletion = pushed.load();
        // The editor ticks every 33 ms; had its timer outlived it, it would have ticked by the second tick of
        // a timer of 40 ms started now.
        ASSERT_TRUE (kst::test::runTimersFor (40)) << "the message loop ran no timer";
        EXPECT_EQ (pushed.load(), atDeletion) << "round " << round;
    }
    EXPECT_EQ (destroyedMidPush.load(), 0);
}

TEST_F (Protocol, AnEditorDeletedWhileItsPushRunsPastTheHoldsLimitGoesOnlyAfterIt)
{
    // The message thread is kept inside one of the editor's pushes for 4 s, past the hold's 3 s limit, while a
    // host's thread deletes the editor: the editor goes only once the push has ended.
    const kst::test::HoldWatch watch;
    destroyedMidPush = 0;
    std::atomic<bool> entered { false }, inside { false };
    bool waitedPast = false;
    ed->handlePageEvent (event ("ready")); // its first push, made here, is not the one held
    ed->getWebView()->onEmit = [&, canary = std::make_shared<PushObserverCanary>()] (const juce::String&, const juce::String&) {
        if (entered.exchange (true))
            return;
        ++emitting;
        inside = true;
        waitedPast = watch.holdPast (std::chrono::milliseconds (4000), [] { return destroyedMidPush.load() > 0; });
        inside = false;
        --emitting;
    };

    std::atomic<bool> gone { false };
    std::thread hostThread ([&] {
        kst::test::waitUntil ([&] { return inside.load(); }, std::chrono::minutes (2));
        ed.reset();
        gone = true;
    });
    auto* mm = juce::MessageManager::getInstance();
    for (int i = 0; i < 24000 && ! gone; ++i)
        mm->runDispatchLoopUntil (5);
    hostThread.join();
    EXPECT_TRUE (entered) << "the editor pushed nothing: this test checked nothing";
    EXPECT_EQ (destroyedMidPush.load(), 0) << "the editor was deleted while its push ran";
    EXPECT_TRUE (waitedPast) << "the hold gave up while the message thread was inside the push";
}
