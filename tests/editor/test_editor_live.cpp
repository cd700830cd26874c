// The editor and the web view with the real helper and the fixture page, under a virtual display.
// Every wait polls a condition with a deadline while the message loop runs.

#include "EditorTestSupport.h"
#include "KstGuiTest.h"
#include "ZvPageResources.h"
#include "ZvProcesses.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <sys/types.h>
#include <thread>
#include <xcb/xcb.h>

using namespace zv;
using kst::test::childrenOf;
using kst::test::describeHelperWindow;
using kst::test::groupRuns;
using kst::test::helperWindow;
using kst::test::helperWindowAtView;
using kst::test::HostWindow;
using kst::test::processAlive;
using kst::test::processName;
using kst::test::rawValue;
using kst::test::run;
using kst::test::Session;
using kst::test::setUi;
using kst::test::uiOf;

using kst::test::deadlineMs;
using kst::test::startDeadlineMs;
using kst::test::waitFor;

namespace
{

const auto* const guiEnvironment = ::testing::AddGlobalTestEnvironment (new kst::test::GuiEnvironment());

/** Network (TCP, UDP, raw) sockets held by a process: socket inodes of its descriptors found in /proc/net. */
int networkSockets (int pid)
{
    std::set<juce::String> inodes;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/" + juce::String (pid) + "/fd"), false, "*",
                                                            juce::File::findFiles | juce::File::ignoreHiddenFiles))
    {
        const auto target = entry.getFile().getLinkedTarget().getFileName();
        if (target.startsWith ("socket:["))
            inodes.insert (target.fromFirstOccurrenceOf ("[", false, false).upToFirstOccurrenceOf ("]", false, false));
    }
    int found = 0;
    for (const char* table : { "tcp", "tcp6", "udp", "udp6", "raw", "raw6" })
    {
        juce::StringArray lines;
        lines.addLines (juce::File (juce::String ("/proc/net/") + table).loadFileAsString());
        for (int i = 1; i < lines.size(); ++i)
        {
            const auto fields = juce::StringArray::fromTokens (lines[i], " ", "");
            if (fields.size() > 9 && inodes.count (fields[9]) > 0)
                ++found;
        }
    }
    return found;
}

struct HostListener : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++begins; }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++ends; }
    int begins = 0, ends = 0;
};

juce::var parseEcho (const juce::String& ui) { return juce::JSON::parse (ui); }

std::optional<WebView::Resource> findPageResourceForTest (const Config& c, const juce::String& path)
{
    return findPageResource (c.resourceNames, c.resourceCount, c.getResource, c.getResourceFilename, path);
}

} // namespace

TEST (EditorLive, PageLoadsReadyPushSetZoomAndSafeNavigation)
{
    ShellProcessor proc (kst::test::testConfig());
    HostListener host;
    proc.addListener (&host);
    const auto tricky = juce::String ("fixture:echo ") + juce::String::fromUTF8 ("\a\x01\x1f \xe2\x80\xa8 \xe2\x86\x92 \xc2\xb7 \"q\" \\");
    setUi (proc, tricky, false);
    Session s (proc);

    ASSERT_TRUE (waitFor ([&] { return uiOf (proc).startsWith ("{"); }, startDeadlineMs))
        << "no reply from the page; loaded: " << s.loaded.joinIntoString (" ") << " ui: " << uiOf (proc);
    EXPECT_TRUE (s.loaded.contains ("juce://juce.backend/"));
    EXPECT_TRUE (s.ed->isPageReady());
    EXPECT_TRUE (s.ed->getWebView()->isHelperRunning());

    const auto echo = parseEcho (uiOf (proc));
    EXPECT_EQ (static_cast<int> (echo["fulls"]), 1);
    EXPECT_EQ (echo["href"].toString(), juce::String ("juce://juce.backend/"));
    EXPECT_EQ (echo["ui"].toString(), tricky); // control characters survive the trip
    EXPECT_EQ (juce::JSON::toString (echo["keys"], true),
               juce::String ("[\"p\", \"x\", \"peak\", \"rms\", \"clip\", \"bpm\", \"playing\", \"ppq\", \"hasPos\", \"ui\", \"sr\", \"standalone\"]"));
    EXPECT_EQ (echo["types"]["blend"].toString(), juce::String ("number"));
    EXPECT_EQ (echo["types"]["delay_div"].toString(), juce::String ("number"));
    EXPECT_EQ (echo["types"]["bypass"].toString(), juce::String ("boolean"));
    EXPECT_FALSE (static_cast<bool> (echo["standalone"]));

    // The helper and WebKit's processes under it hold no network socket.
    const int helper = s.ed->getWebView()->getHelperProcessId();
    EXPECT_EQ (networkSockets (helper), 0);
    for (int child : childrenOf (helper))
        EXPECT_EQ (networkSockets (child), 0) << "WebKit process " << child;

    // "ready" brought exactly one full push; the timer's pushes that follow are partial.
    ASSERT_TRUE (waitFor ([&] { return s.pushes.size() >= 6; }));
    EXPECT_EQ (s.fullPushes(), 1);
    EXPECT_TRUE (s.pushes.front().hasProperty ("ui"));

    // A set from the page moves the host parameter, inside a gesture; a zoom resizes the editor.
    setUi (proc, "fixture:grab blend true;set blend 42;grab blend false;zoom 0.75", true);
    EXPECT_TRUE (waitFor ([&] { return std::abs (rawValue (proc, "blend") - 42.0f) < 1e-3f; }));
    EXPECT_TRUE (waitFor ([&] { return s.ed->getWidth() == 930 && s.ed->getHeight() == 615; }));
    EXPECT_TRUE (waitFor ([&] { return host.ends == 1; }));
    EXPECT_EQ (host.begins, 1);
    EXPECT_EQ (s.ed->getWebView()->getBounds(), s.ed->getLocalBounds());
    EXPECT_EQ (s.fullPushes(), 2);

    // Navigation away from the resource root and new windows are refused.
    setUi (proc, "fixture:go http://127.0.0.1:9/;open juce://juce.backend/index.html", true);
    ASSERT_TRUE (waitFor ([&] { return s.fullPushes() == 3; }));
    setUi (proc, "fixture:echo", true);
    ASSERT_TRUE (waitFor ([&] { return uiOf (proc).startsWith ("{"); }));
    const auto after = parseEcho (uiOf (proc));
    EXPECT_EQ (after["href"].toString(), juce::String ("juce://juce.backend/"));
    EXPECT_FALSE (static_cast<bool> (after["opened"]));
    EXPECT_EQ (static_cast<int> (after["fulls"]), 4);
    EXPECT_FALSE (s.stopped);

    // A page number beyond 64-bit integers stays a large number: the set clamps it to the top of the range.
    setUi (proc, "fixture:set blend 15000000000000000000", true);
    EXPECT_TRUE (waitFor ([&] { return rawValue (proc, "blend") == 100.0f; })) << rawValue (proc, "blend");

    s.ed.reset();
    proc.removeListener (&host);
}

TEST (EditorLive, HundredPageEventsArriveInOrder)
{
    juce::Array<juce::var> got;
    WebView* viewPtr = nullptr;
    auto options = WebView::Options {}
                       .withNativeIntegrationEnabled()
                       .withBackgroundColour (juce::Colour (0xff050506))
                       .withResourceProvider ([] (const juce::String& path) {
                           auto c = kst::test::testConfig();
                           return findPageResourceForTest (c, path);
                       })
                       .withEventListener ("zv", [&] (const juce::var& v) {
                           if (v["t"].toString() == "ready")
                           {
                               juce::DynamicObject::Ptr o (new juce::DynamicObject());
                               o->setProperty ("ui", "fixture:burst 100");
                               viewPtr->emitEventIfBrowserIsVisible ("zvState", juce::var (o.get()));
                           }
                           else
                               got.add (v["v"]);
                       });
    WebView view (options);
    viewPtr = &view;
    view.setBounds (0, 0, 400, 300);
    view.addToDesktop (0);
    view.setVisible (true);
    view.goToURL (WebView::getResourceProviderRoot());
    ASSERT_TRUE (waitFor ([&] { return got.size() >= 100; }, startDeadlineMs)) << got.size();
    ASSERT_EQ (got.size(), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ (got[i].toString(), "seq:" + juce::String (i));
}

TEST (EditorLive, LocalStorageSurvivesAHelperRestart)
{
    ShellProcessor proc (kst::test::testConfig());
    const auto token = "kst-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());
    int firstHelper = 0;
    std::set<int> webkitChildren;
    {
        setUi (proc, "fixture:store " + token, false);
        Session s (proc);
        ASSERT_TRUE (waitFor ([&] { return uiOf (proc) == "stored:" + token; }, startDeadlineMs)) << uiOf (proc);
        firstHelper = s.ed->getWebView()->getHelperProcessId();
        ASSERT_GT (firstHelper, 0);
        webkitChildren = childrenOf (firstHelper);
    }
    // Closing the editor leaves no helper and none of WebKit's processes behind: they end in the
    // background, WebKit's before the helper, and the helper counts as closing until they all have.
    ASSERT_TRUE (waitFor ([&] { return ! processAlive (firstHelper); })) << "the helper still runs";
    EXPECT_FALSE (groupRuns (firstHelper)) << "WebKit's processes outlived their helper";
    ASSERT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; })) << "the helper is still closing";
    EXPECT_FALSE (processAlive (firstHelper)) << "the helper still runs";
    for (int pid : webkitChildren)
        EXPECT_FALSE (processAlive (pid)) << "WebKit process " << pid << " still runs";
    EXPECT_FALSE (groupRuns (firstHelper));

    setUi (proc, "fixture:recall", false);
    Session s (proc);
    ASSERT_TRUE (waitFor ([&] { return uiOf (proc).startsWith ("recalled:"); }, startDeadlineMs)) << uiOf (proc);
    EXPECT_EQ (uiOf (proc), "recalled:" + token);
    EXPECT_NE (s.ed->getWebView()->getHelperProcessId(), firstHelper);
}

TEST (EditorLive, AHelperThatDiesIsStartedAgainAndLeavesNothingBehind)
{
    ShellProcessor proc (kst::test::testConfig());
    setUi (proc, "fixture:echo", false);
    int pid = 0;
    std::set<int> webkitChildren;
    {
        Session s (proc);
        ASSERT_TRUE (waitFor ([&] { return s.ed->isPageReady(); }, startDeadlineMs));
        pid = s.ed->getWebView()->getHelperProcessId();
        ASSERT_GT (pid, 0);
        webkitChildren = childrenOf (pid);
        ::kill (pid, SIGKILL);
        // The editor keeps working on the message thread meanwhile: events, pushes and resizes.
        s.ed->handlePageEvent (juce::JSON::parse (R"({"t":"zoom","v":0.5})"));
        EXPECT_EQ (s.ed->getWidth(), 620);
        ASSERT_TRUE (waitFor ([&] {
            const int now = s.ed->getWebView()->getHelperProcessId();
            return now > 0 && now != pid && s.ed->isPageReady();
        }, startDeadlineMs)) << "no new helper";
        const auto before = s.pushes.size();
        EXPECT_TRUE (waitFor ([&] { return s.pushes.size() > before + 2; }));
        EXPECT_FALSE (s.stopped);
    }
    // The killed helper's WebKit processes were ended with it; the new helper closes with its editor.
    ASSERT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; })) << "a helper is still closing";
    EXPECT_FALSE (groupRuns (pid));
    for (int child : webkitChildren)
        EXPECT_FALSE (processAlive (child)) << "WebKit process " << child << " still runs";

    setUi (proc, "fixture:echo", false);
    Session again (proc);
    EXPECT_TRUE (waitFor ([&] { return again.ed->isPageReady(); }, startDeadlineMs));
    EXPECT_FALSE (again.stopped);
}

TEST (EditorLive, AMissingHelperIsReportedNotFatal)
{
    bool stopped = false;
    WebView view (WebView::Options {}.withHelperExecutable (juce::File ("/nonexistent/kestrow-webview")));
    view.onHelperStopped = [&] { stopped = true; };
    view.setBounds (0, 0, 100, 100);
    view.goToURL (WebView::getResourceProviderRoot());
    view.emitEventIfBrowserIsVisible ("zvState", juce::var (1));
    EXPECT_TRUE (waitFor ([&] { return stopped; }));
    EXPECT_FALSE (view.isHelperRunning());
}

TEST (EditorLive, HelperIsFoundBesideTheModule)
{
    const auto helper = WebView::defaultHelper();
    EXPECT_EQ (helper.getFileName(), juce::String ("kestrow-webview"));
    EXPECT_EQ (helper.getParentDirectory(),
               juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory());
    EXPECT_TRUE (helper.existsAsFile());
}

namespace
{

/** Runs the processor's audio callback on a thread of its own, a block at a time, until destroyed. */
struct AudioThread
{
    explicit AudioThread (ShellProcessor& p) : proc (p)
    {
        proc.setPlayConfigDetails (2, 2, 48000.0, 256);
        proc.prepareToPlay (48000.0, 256);
        thread = std::thread ([this] {
            juce::AudioBuffer<float> block (2, 256);
            juce::MidiBuffer midi;
            while (! stop.load())
            {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 256; ++i)
                        block.setSample (c, i, 0.25f * std::sin (0.05f * static_cast<float> (i + c)));
                proc.processBlock (block, midi);
                ++blocks;
                std::this_thread::sleep_for (std::chrono::microseconds (5333)); // the block's own duration
            }
        });
    }
    ~AudioThread()
    {
        stop = true;
        thread.join();
        proc.releaseResources();
    }
    ShellProcessor& proc;
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }; // blocks processed
    std::thread thread;
};

/** Every web view helper that runs as a child of this test program. */
std::set<int> helperChildren()
{
    std::set<int> out;
    for (int p : childrenOf (static_cast<int> (::getpid())))
        if (processName (p) == WebView::helperName().substring (0, 15)
            && processAlive (p))
            out.insert (p);
    return out;
}

} // namespace

// Closing an editor never makes the message thread wait for its helper, whether the page is up or the
// helper is still starting; every helper ends, and the next editor loads its page again.
TEST (EditorLive, OpenAndCloseTwentyTimesWhileProcessing)
{
    ShellProcessor proc (kst::test::testConfig());
    AudioThread audio (proc);
    std::set<int> helpers, webkit;
    for (int i = 0; i < 20; ++i)
    {
        setUi (proc, "fixture:echo", false);
        Session s (proc);
        if (i % 2 == 0 || i == 19)
            ASSERT_TRUE (waitFor ([&] { return s.ed->isPageReady(); }, startDeadlineMs)) << "open " << i;
        else
            ASSERT_TRUE (waitFor ([&] { return s.ed->getWebView()->getHelperProcessId() > 0; }, startDeadlineMs));
        const int pid = s.ed->getWebView()->getHelperProcessId();
        ASSERT_GT (pid, 0);
        helpers.insert (pid);
        for (int child : childrenOf (pid))
            webkit.insert (child);

        // A stopped helper cannot end before the close returns: it is still there after a close that did
        // not wait for it, and gone after one that did (it is killed once its grace time is over).
        const bool stop = i % 2 == 0;
        if (stop)
            ::kill (pid, SIGSTOP);
        s.ed.reset();
        if (stop)
        {
            EXPECT_TRUE (processAlive (pid)) << "close " << i << " waited for the helper";
            ::kill (pid, SIGCONT);
        }
    }
    EXPECT_GT (audio.blocks.load(), 0);

    // No helper and none of WebKit's processes outlive their editors: once no helper counts as closing,
    // none of them runs.
    ASSERT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; }));
    EXPECT_TRUE (helperChildren().empty());
    for (int pid : helpers)
        EXPECT_FALSE (groupRuns (pid)) << "helper " << pid << " or a process under it still runs";
    for (int pid : webkit)
        EXPECT_FALSE (processAlive (pid)) << "WebKit process " << pid << " still runs";
}

// The helper's window follows the editor when the editor moves inside its window (as when a notice above
// it goes away) and when the window shrinks, and goes away while the editor is hidden.
TEST (EditorLive, TheHelperWindowFollowsTheEditor)
{
    ShellProcessor proc (kst::test::testConfig());
    setUi (proc, "fixture:echo", false);
    proc.winScale.store (0.5);

    juce::Component window;
    window.setOpaque (true);
    auto ed = std::make_unique<ShellEditor> (proc);
    window.setBounds (40, 30, ed->getWidth(), ed->getHeight() + 24);
    window.addAndMakeVisible (*ed);
    ed->setTopLeftPosition (0, 24);
    window.addToDesktop (0);
    window.setVisible (true);

    ASSERT_TRUE (waitFor ([&] { return ed->isPageReady(); }, startDeadlineMs));
    const int helper = ed->getWebView()->getHelperProcessId();
    ASSERT_GT (helper, 0);
    auto follows = [&] { return helperWindowAtView (*ed->getWebView(), true, helper); };
    auto describe = [&] { return describeHelperWindow (*ed->getWebView(), helper); };
    ASSERT_TRUE (waitFor (follows)) << describe();

    // The notice goes: the editor moves up and the window shrinks.
    ed->setTopLeftPosition (0, 0);
    window.setSize (ed->getWidth(), ed->getHeight());
    EXPECT_TRUE (waitFor (follows)) << describe();

    // The window moves on the screen, then the editor's size changes.
    window.setTopLeftPosition (100, 80);
    EXPECT_TRUE (waitFor (follows)) << describe();
    ed->handlePageEvent (juce::JSON::parse (R"({"t":"zoom","v":0.75})"));
    window.setSize (ed->getWidth(), ed->getHeight());
    EXPECT_EQ (ed->getWidth(), 930);
    EXPECT_TRUE (waitFor (follows)) << describe();

    // Hidden, the page's window is not on the screen; shown again, it is back in place.
    ed->setVisible (false);
    EXPECT_TRUE (waitFor ([&] { const auto g = helperWindow (helper); return g.has_value() && ! g->viewable; }))
        << describe();
    ed->setVisible (true);
    EXPECT_TRUE (waitFor (follows)) << describe();

    // Closed right after its window followed a move, while the messages about that move may still be on
    // their way: they find nothing deleted.
    window.setTopLeftPosition (60, 50);
    EXPECT_TRUE (waitFor (follows)) << describe();
    window.removeChildComponent (ed.get());
    ed.reset();
    EXPECT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; }));
}

// A web view made but never put on the screen starts no helper and makes no data folder; the first
// window it reaches starts both.
TEST (EditorLive, NoHelperNorDataFolderBeforeTheEditorIsShown)
{
    // An earlier test's helper may still be on its way out (closing never waits for it), and WebKit's
    // processes under it write the data folder until they end.
    ASSERT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; }, startDeadlineMs))
        << "an earlier helper lives on";
    ASSERT_TRUE (helperChildren().empty());
    const auto folder = editor::dataFolder();
    folder.deleteRecursively();
    ASSERT_FALSE (folder.exists());
    ShellProcessor proc (kst::test::testConfig());
    {
        ShellEditor ed (proc); // the helper would start right here, on the message thread
        EXPECT_FALSE (ed.getWebView()->isHelperRunning());
        EXPECT_FALSE (folder.exists());
        EXPECT_TRUE (helperChildren().empty());
    }
    EXPECT_FALSE (folder.exists());

    Session s (proc);
    EXPECT_TRUE (waitFor ([&] { return s.ed->getWebView()->isHelperRunning(); }, startDeadlineMs));
    EXPECT_TRUE (folder.isDirectory());
}

// A helper that ignores the request to quit, or one that quits but leaves a process of its own running,
// never holds up the close: it counts as closing until nothing of it runs, and what is left once its
// grace time is over is killed in the background.
TEST (EditorLive, AHungHelperOrWhatItLeavesIsKilledInTheBackground)
{
    struct Case
    {
        const char* name;
        const char* script;
        bool quits; // the helper itself ends when asked
    };
    const Case cases[] = {
        { "hung", "#!/bin/sh\ntrap '' TERM INT\nexec sleep 600\n", false },
        // Ends when its command pipe closes, as the helper does, and leaves a process in its group behind.
        { "leaving", "#!/bin/sh\nsleep 600 &\ncat <&3 >/dev/null\n", true },
    };
    kst::test::TempDir dir;
    std::vector<std::unique_ptr<WebView>> views;
    for (const auto& c : cases)
    {
        const auto exe = dir.dir.getChildFile (c.name);
        ASSERT_TRUE (exe.replaceWithText (c.script, false, false, "\n"));
        ASSERT_TRUE (exe.setExecutePermission (true));
        auto& view = views.emplace_back (std::make_unique<WebView> (WebView::Options {}.withHelperExecutable (exe)));
        view->setBounds (0, 0, 200, 100);
        view->addToDesktop (0);
        view->setVisible (true);
        ASSERT_TRUE (waitFor ([&] { return view->getHelperProcessId() > 0; })) << c.name;
    }
    std::vector<int> pids;
    for (auto& view : views)
        pids.push_back (view->getHelperProcessId());
    // The reaper kills nothing before the grace time, counted from its taking the helper, which is after this.
    const auto closed = std::chrono::steady_clock::now();
    for (auto& view : views)
        view.reset();

    for (size_t i = 0; i < pids.size(); ++i)
    {
        if (cases[i].quits)
        {
            // The helper has gone, its leftover runs on until the grace time is over: still closing. (Looked at
            // only while the grace time cannot be over yet: a machine slow enough to get here later leaves the
            // leftover's end to the reaper's record below.)
            EXPECT_TRUE (waitFor ([&] { return ! processAlive (pids[i]); })) << cases[i].name;
            const bool runs = groupRuns (pids[i]);
            const bool closing = WebView::getClosingHelperCount() > 0;
            if (std::chrono::steady_clock::now() < closed + HelperReaper::exitGrace)
            {
                EXPECT_TRUE (runs) << cases[i].name;
                EXPECT_TRUE (closing) << cases[i].name;
            }
        }
        else
        {
            EXPECT_TRUE (processAlive (pids[i])) << cases[i].name << ": the close waited for the helper";
        }
    }
    const auto patience = static_cast<int> ((HelperReaper::exitGrace + HelperReaper::killGrace).count()) + deadlineMs;
    ASSERT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; }, patience));
    for (size_t i = 0; i < pids.size(); ++i)
    {
        EXPECT_FALSE (groupRuns (pids[i])) << cases[i].name << ": a process of the helper still runs";
        EXPECT_FALSE (juce::File ("/proc/" + juce::String (pids[i])).exists()) << cases[i].name << ": killed but not reaped";
        // The reaper's record: what was left once the grace time was over was killed, and a helper that quits
        // had ended by itself before.
        const auto end = WebView::findHelperEnd (pids[i]);
        ASSERT_TRUE (end.has_value()) << cases[i].name;
        EXPECT_TRUE (end->killed) << cases[i].name << ": nothing was killed after the grace time";
        EXPECT_FALSE (end->leftBehind) << cases[i].name;
        if (cases[i].quits)
            EXPECT_TRUE (end->how == HelperEnd::How::exited && end->code == 0) << cases[i].name << ": did not end by itself";
        else
            EXPECT_TRUE (end->how == HelperEnd::How::signalled && end->code == SIGKILL) << cases[i].name;
    }
}

namespace
{

/** What the fixture page last said of its visibility after "fixture:watch", if that is what it said last. */
std::optional<juce::var> visibility (ShellProcessor& p)
{
    const auto ui = uiOf (p);
    if (! ui.startsWith ("vis:"))
        return std::nullopt;
    return juce::JSON::parse (ui.substring (4));
}

bool saysHidden (ShellProcessor& p, bool hidden)
{
    const auto v = visibility (p);
    return v.has_value() && v->hasProperty ("hidden") && static_cast<bool> ((*v)["hidden"]) == hidden;
}

/** One way a host or the user can take the page off the screen, and bring it back. */
struct Way
{
    const char* name;
    bool hides; // the page is hidden (ended after the limit), not merely covered
    std::function<void (Session&, HostWindow& host, std::unique_ptr<juce::Component>& cover)> hide, show;
};

const std::vector<Way>& ways()
{
    static const std::vector<Way> w {
        { "the host's window unmapped", true,
          [] (Session&, HostWindow& host, auto&) { ASSERT_TRUE (run ("xdotool windowunmap " + host.id())); },
          [] (Session&, HostWindow& host, auto&) { ASSERT_TRUE (run ("xdotool windowmap " + host.id())); } },
        { "the host's window minimised and kept mapped", true,
          [] (Session&, HostWindow& host, auto&) {
              ASSERT_TRUE (run ("xprop -id " + host.id() + " -f _NET_WM_STATE 32a -set _NET_WM_STATE _NET_WM_STATE_HIDDEN"));
          },
          [] (Session&, HostWindow& host, auto&) { ASSERT_TRUE (run ("xprop -id " + host.id() + " -remove _NET_WM_STATE")); } },
        { "the editor hidden", true,
          [] (Session& s, HostWindow&, auto&) { s.ed->setVisible (false); },
          [] (Session& s, HostWindow&, auto&) { s.ed->setVisible (true); } },
        { "the window covered by another", false,
          [] (Session&, HostWindow& host, auto& cover) {
              cover = std::make_unique<juce::Component>();
              cover->setOpaque (true);
              cover->setBounds (host.bounds.expanded (20));
              cover->addToDesktop (0);
              cover->setVisible (true);
          },
          [] (Session&, HostWindow&, auto& cover) { cover.reset(); } },
    };
    return w;
}

} // namespace

// A page that cannot be seen is told so (document.hidden), gets no display frames and no pushes; shown
// again, its frames and the pushes come back at once. Hidden (not merely covered) beyond the hidden limit,
// its helper and WebKit's processes end; shown again, a new helper loads the page.
TEST (EditorLive, AHiddenPageRestsAndAPageHiddenTooLongIsEnded)
{
    constexpr int limitMs = 1000;
    for (const auto& way : ways())
    {
        SCOPED_TRACE (way.name);
        ShellProcessor proc (kst::test::testConfig());
        proc.winScale.store (0.5);
        setUi (proc, "fixture:watch", false);
        HostWindow host; // the editor's window inside it, as a plug-in's is
        ASSERT_NE (host.window, 0u);
        const auto selectedBefore = host.selected();
        std::unique_ptr<juce::Component> cover;
        {
            Session s (proc, host.handle());
            auto* web = s.ed->getWebView();
            ASSERT_TRUE (waitFor ([&] { return saysHidden (proc, false); }, startDeadlineMs)) << uiOf (proc);
            const int helper = web->getHelperProcessId();
            ASSERT_GT (helper, 0);
            EXPECT_EQ (web->getPageState(), WebView::PageState::shown);
            EXPECT_NE (host.selected(), selectedBefore); // the editor watches the host's window

            // Off the screen for a moment: the page is told, has no frames, and is sent nothing.
            way.hide (s, host, cover);
            ASSERT_TRUE (waitFor ([&] { return saysHidden (proc, true); })) << uiOf (proc);
            EXPECT_EQ (web->getPageState(), WebView::PageState::hidden);
            auto pushes = s.pushes.size();
            way.show (s, host, cover);
            ASSERT_TRUE (waitFor ([&] { return saysHidden (proc, false); })) << uiOf (proc);
            EXPECT_EQ (static_cast<int> ((*visibility (proc))["frames"]), 0) << "display frames while hidden";
            EXPECT_TRUE (waitFor ([&] { return s.pushes.size() > pushes + 2; })) << "no pushes once shown";
            EXPECT_EQ (web->getHelperProcessId(), helper);

            // Off the screen beyond the limit. In a second the editor would have pushed at least twice. A hidden
            // page is ended once the limit is over, however late a busy machine gets to it; a covered one is
            // given three times the limit to show that it is not.
            web->setHiddenLimit (limitMs);
            const auto webkit = childrenOf (helper);
            way.hide (s, host, cover);
            ASSERT_TRUE (waitFor ([&] { return saysHidden (proc, true); })) << uiOf (proc);
            pushes = s.pushes.size();
            const bool ended = waitFor ([&] { return web->getPageState() == WebView::PageState::closed; },
                                        way.hides ? deadlineMs : 3 * limitMs);
            EXPECT_EQ (s.pushes.size(), pushes) << "pushes while hidden";
            if (! way.hides)
            {
                // A covered window keeps its helper: it must come back at once.
                EXPECT_FALSE (ended);
                EXPECT_EQ (web->getHelperProcessId(), helper);
                way.show (s, host, cover);
                ASSERT_TRUE (waitFor ([&] { return saysHidden (proc, false); })) << uiOf (proc);
                EXPECT_EQ (static_cast<int> ((*visibility (proc))["frames"]), 0);
            }
            else
            {
                ASSERT_TRUE (ended);
                EXPECT_FALSE (web->isHelperRunning());
                EXPECT_FALSE (s.stopped); // ended on purpose: not reported as a failure
                EXPECT_TRUE (waitFor ([&] { return ! processAlive (helper); })) << "the helper still runs";
                for (int pid : webkit)
                    EXPECT_TRUE (waitFor ([&] { return ! processAlive (pid); })) << "WebKit process " << pid << " still runs";

                // Shown again: a new helper loads the page, which is sent its state again once it is ready.
                const auto loads = s.loaded.size();
                way.show (s, host, cover);
                ASSERT_TRUE (waitFor ([&] { return s.ed->isPageReady() && s.loaded.size() > loads; }, startDeadlineMs));
                const int again = web->getHelperProcessId();
                EXPECT_GT (again, 0);
                EXPECT_NE (again, helper);
                EXPECT_EQ (web->getPageState(), WebView::PageState::shown);
                EXPECT_EQ (s.loaded[loads], juce::String ("juce://juce.backend/"));
                EXPECT_TRUE (waitFor ([&] { return helperWindowAtView (*web, true, again); })) << describeHelperWindow (*web, again);
                setUi (proc, "fixture:watch", true);
                EXPECT_TRUE (waitFor ([&] { return saysHidden (proc, false); })) << uiOf (proc);
            }
            EXPECT_FALSE (s.stopped);
        }
        // The editor gone, nothing of it is selected on the host's window any more.
        EXPECT_TRUE (waitFor ([&] { return host.selected() == selectedBefore; })) << host.selected();
    }
}
