// The web view's close paths with the real helper and the fixture page, under a virtual display: the
// window that holds the editor destroyed before the editor, a helper that a kill cannot end, drawing on
// the GPU given up. Every wait polls a condition with a deadline while the message loop runs.

#include "EditorTestSupport.h"
#include "KstGuiTest.h"
#include "KstThreadProbe.h"
#include "ZvFrameRest.h"
#include "ZvThreadNames.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace zv;
using kst::test::childrenOf;
using kst::test::HostWindow;
using kst::test::lookAt;
using kst::test::processAlive;
using kst::test::ScopedEnv;
using kst::test::Session;
using kst::test::StderrCapture;
using kst::test::setUi;

using kst::test::deadlineMs;
using kst::test::startDeadlineMs;
using kst::test::waitFor;

namespace
{

const auto* const guiEnvironment = ::testing::AddGlobalTestEnvironment (new kst::test::GuiEnvironment());

juce::String describe (const std::optional<HelperEnd>& e)
{
    if (! e.has_value())
        return "not reaped";
    const auto how = e->how == HelperEnd::How::exited ? "exited with status " : e->how == HelperEnd::How::signalled ? "ended by signal " : "ended (how unknown) ";
    return how + juce::String (e->code) + (e->killed ? " after it was killed" : "") + (e->leftBehind ? ", left behind" : "");
}

bool endedCleanly (const std::optional<HelperEnd>& e)
{
    return e.has_value() && e->how == HelperEnd::How::exited && e->code == 0 && ! e->killed;
}

/** The test product's processor with the fixture page, at half size. */
std::unique_ptr<ShellProcessor> fixtureProcessor()
{
    auto proc = std::make_unique<ShellProcessor> (kst::test::testConfig());
    proc->winScale.store (0.5);
    setUi (*proc, "fixture:echo", false);
    return proc;
}

/** Kills a helper as a crash would; never anything else (0 or less would name a process group). The message
    loop is held until the helper and WebKit's processes under it (its process group; they end by themselves
    once their helper is gone) have ended: only then does the editor learn of the end and hand the helper to
    the reaper, whose first pass over it finds nothing of it running. */
void killHelper (int pid)
{
    ASSERT_GT (pid, 0) << "no helper to kill";
    ASSERT_EQ (::kill (pid, SIGKILL), 0);
    ASSERT_TRUE (kst::test::waitUntil ([pid] { return ! kst::test::groupRuns (pid); }, std::chrono::milliseconds (deadlineMs)))
        << "the killed helper " << pid << ", or a WebKit process under it, still runs";
}

/** An editor of the fixture page in a window of another X client's, as a plug-in host shows one. */
struct HostedEditor
{
    std::unique_ptr<ShellProcessor> proc = fixtureProcessor();
    HostWindow host;
    Session s { *proc, host.handle() };
    WebView* web = s.ed->getWebView();

    /** The page is ready and its face on the screen. */
    bool faceDrawn() const { return s.ed->isPageReady() && lookAt (web->getScreenBounds()).showsFace(); }

    /** The editor shows the line that says the page stopped, on its background: neither a blank window nor
        a face. */
    bool noticeShown() const
    {
        const auto look = lookAt (web->getScreenBounds());
        return s.ed->isStoppedNoticeShown() && look.read && look.offBackground > 0.001 && ! look.showsFace();
    }

    /** Kills helpers as they come until the page stops: one more than are started again within the span, each
        as soon as the one before it has been replaced, so that the stops fall within the span however long pages
        take to come up on a busy machine. `killed (helper, stop)` looks at each killed helper (stops count from 1). */
    void killUntilStopped (const std::function<void (int helper, int stop)>& killed = {})
    {
        s.stopped = false;
        for (int stop = 1; stop <= WebView::maxRestarts + 1; ++stop)
        {
            SCOPED_TRACE ("stop " + std::to_string (stop));
            const int helper = web->getHelperProcessId();
            ASSERT_NO_FATAL_FAILURE (killHelper (helper));
            if (killed)
                killed (helper, stop);
            if (stop > WebView::maxRestarts)
                break;
            ASSERT_TRUE (waitFor ([&] { return web->getHelperProcessId() > 0 && web->getHelperProcessId() != helper; },
                                  startDeadlineMs))
                << "not started again";
            EXPECT_FALSE (s.stopped);
        }
        ASSERT_TRUE (waitFor ([&] { return s.stopped && web->getPageState() == WebView::PageState::stopped; }, startDeadlineMs))
            << "a helper that kept dying was started again and again";
    }
};

} // namespace

// Some hosts destroy the window that holds the editor before they free the editor. The helper takes its
// window's going as the close: it ends by itself, WebKit's processes before it, with status 0. The editor,
// put on a new window afterwards, starts a new helper that draws the face there.
TEST (EditorClose, TheEditorsWindowDestroyedFirst)
{
    auto proc = fixtureProcessor();
    auto first = std::make_unique<HostWindow>();
    ASSERT_NE (first->window, 0u);
    Session s (*proc, first->handle());
    auto* web = s.ed->getWebView();
    ASSERT_TRUE (waitFor ([&] { return s.ed->isPageReady(); }, startDeadlineMs));
    ASSERT_TRUE (waitFor ([&] { return lookAt (web->getScreenBounds()).showsFace(); }))
        << lookAt (web->getScreenBounds()).describe();
    const int helper = web->getHelperProcessId();
    ASSERT_GT (helper, 0);
    const auto webkit = childrenOf (helper);
    ASSERT_FALSE (webkit.empty());

    // The host destroys its window, and the editor's and the page's windows inside it go with it.
    first->destroy();
    ASSERT_TRUE (waitFor ([&] { return ! processAlive (helper); })) << "the helper did not end";
    std::set<int> outlived;
    for (int pid : webkit)
        if (processAlive (pid))
            outlived.insert (pid);
    EXPECT_TRUE (outlived.empty()) << outlived.size() << " of WebKit's processes outlived the helper";
    EXPECT_TRUE (waitFor ([&] { return WebView::findHelperEnd (helper).has_value(); })) << "the ended helper was not reaped";
    EXPECT_TRUE (endedCleanly (WebView::findHelperEnd (helper))) << describe (WebView::findHelperEnd (helper));
    EXPECT_FALSE (s.stopped) << "the window's going was taken for a failure";
    EXPECT_EQ (web->getPageState(), WebView::PageState::closed);

    // Put on a new window, the editor draws its face there with a new helper.
    HostWindow second;
    ASSERT_NE (second.window, 0u);
    s.ed->removeFromDesktop();
    s.ed->addToDesktop (0, second.handle());
    s.ed->setVisible (true);
    EXPECT_TRUE (waitFor ([&] { return web->getHelperProcessId() > 0 && web->getHelperProcessId() != helper && s.ed->isPageReady(); },
                          startDeadlineMs))
        << "no new helper";
    EXPECT_TRUE (waitFor ([&] { return lookAt (web->getScreenBounds()).showsFace(); }))
        << lookAt (web->getScreenBounds()).describe();
    EXPECT_EQ (web->getPageState(), WebView::PageState::shown);
    EXPECT_FALSE (s.stopped);

    const int again = web->getHelperProcessId();
    s.ed.reset();
    EXPECT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; }));
    EXPECT_TRUE (endedCleanly (WebView::findHelperEnd (helper))) << "first helper: " << describe (WebView::findHelperEnd (helper));
    if (again > 0)
        EXPECT_TRUE (endedCleanly (WebView::findHelperEnd (again))) << "second helper: " << describe (WebView::findHelperEnd (again));
}

namespace
{

/** The process has ended and been reaped: its id names nothing any more (a zombie's still does). */
bool reaped (int pid)
{
    return ::kill (pid, 0) != 0 && errno == ESRCH;
}

/** A helper killed as a crash would (`killHelper`) was reaped at once, with WebKit's processes under it (those
    of `webkit` that lived when it was killed): the reaper's record says that the kill ended it, that the reaper
    did not have to kill it itself (which it does only once a helper, or a process in its group, has outstayed
    its grace time, HelperReaper::exitGrace), and that it was reaped at the reaper's first pass over it; and
    nothing of it runs. "At once" is that first pass: the reaper looks at a closing helper every few
    milliseconds and reaps it at the first look that finds it ended with every process of its group, and
    `killHelper` lets the editor hand it over only once all of that has ended. A loaded machine can make that
    pass come late, but not make more passes come before it: passes are counted, not timed, and nothing can
    make the first one find anything of the helper running. The record is waited for well beyond the grace
    time and the kill's, so that a late reaping is reported as such. */
::testing::AssertionResult reapedAtOnce (int pid, const std::set<int>& webkit)
{
    const auto patience = static_cast<int> ((HelperReaper::exitGrace + HelperReaper::killGrace).count()) + deadlineMs;
    if (! waitFor ([&] { return WebView::findHelperEnd (pid).has_value(); }, patience))
        return ::testing::AssertionFailure() << "the killed helper " << pid << " was not reaped";
    const auto end = WebView::findHelperEnd (pid);
    if (end->how != HelperEnd::How::signalled || end->code != SIGKILL || end->killed || end->leftBehind)
        return ::testing::AssertionFailure() << "the killed helper was not reaped at once: " << describe (end);
    if (end->passes != 1)
        return ::testing::AssertionFailure() << "the killed helper was reaped at the reaper's pass " << end->passes
                                             << " over it, not at its first";
    if (! reaped (pid))
        return ::testing::AssertionFailure() << "the helper is recorded as reaped, but its id still names a process";
    for (int p : webkit)
        if (processAlive (p))
            return ::testing::AssertionFailure() << "WebKit process " << p << " outlived its killed helper";
    return ::testing::AssertionSuccess();
}

} // namespace

// A helper that dies with its editor open (a crash, the system short of memory) is reaped at once, with
// WebKit's processes under it, and the face comes back with a new helper: at once when the editor is shown,
// at its next show when it is hidden. One that keeps dying is started again a few times at most; then the
// editor says on its background that the face stopped, and tries again once it is hidden and shown.
TEST (EditorClose, AHelperThatDiesComesBackAFewTimesThenTheEditorSaysSo)
{
    static_assert (WebView::maxRestarts == 3, "the kills below count on three restarts");
    HostedEditor h;
    ASSERT_NE (h.host.window, 0u);
    auto& s = h.s;
    auto& host = h.host;
    auto* web = h.web;
    const auto faceDrawn = [&] { return h.faceDrawn(); };
    const auto newHelper = [&] (int old) { return web->getHelperProcessId() > 0 && web->getHelperProcessId() != old; };
    ASSERT_TRUE (waitFor (faceDrawn, startDeadlineMs)) << lookAt (web->getScreenBounds()).describe();

    // Killed while shown: reaped at once, and a new helper starts. One that keeps dying is started again three
    // times; the fourth stop within a minute is one too many. Each is killed as soon as the next one runs, so
    // that the four stops fall within the minute however long pages take to come up on a busy machine.
    const auto webkit = childrenOf (web->getHelperProcessId());
    ASSERT_FALSE (webkit.empty());
    ASSERT_NO_FATAL_FAILURE (h.killUntilStopped ([&] (int helper, int stop) {
        EXPECT_TRUE (reapedAtOnce (helper, stop == 1 ? webkit : std::set<int> {}));
    }));
    EXPECT_EQ (web->getHelperProcessId(), 0);
    // The window shows the notice's line on the editor's background: neither a blank window nor a face.
    EXPECT_TRUE (waitFor ([&] { return h.noticeShown(); })) << lookAt (web->getScreenBounds()).describe();
    s.ed->handlePageEvent (juce::JSON::parse (R"({"t":"zoom","v":0.6})"));
    EXPECT_EQ (s.ed->getWidth(), 744) << "the editor stopped working with its page";

    // Hidden and shown again (a host's editor window closed and opened), it tries again, with the stops
    // before counted no more.
    s.stopped = false;
    s.ed->setVisible (false);
    s.ed->setVisible (true);
    EXPECT_TRUE (waitFor ([&] { return web->getHelperProcessId() > 0 && faceDrawn(); }, startDeadlineMs))
        << lookAt (web->getScreenBounds()).describe();
    EXPECT_FALSE (s.ed->isStoppedNoticeShown());
    EXPECT_EQ (web->getPageState(), WebView::PageState::shown);

    // Killed while shown, the face comes back with a new helper.
    int helper = web->getHelperProcessId();
    ASSERT_NO_FATAL_FAILURE (killHelper (helper));
    EXPECT_TRUE (reapedAtOnce (helper, {}));
    EXPECT_TRUE (waitFor ([&] { return newHelper (helper) && faceDrawn(); }, startDeadlineMs))
        << "the face did not come back: " << lookAt (web->getScreenBounds()).describe();
    EXPECT_FALSE (s.stopped);

    // Killed while hidden: reaped at once too; the next helper starts when the editor is shown again.
    host.unmap();
    ASSERT_TRUE (waitFor ([&] { return web->getPageState() == WebView::PageState::hidden; }));
    helper = web->getHelperProcessId();
    const auto webkitHidden = childrenOf (helper);
    ASSERT_NO_FATAL_FAILURE (killHelper (helper));
    EXPECT_TRUE (reapedAtOnce (helper, webkitHidden));
    ASSERT_TRUE (waitFor ([&] { return web->getPageState() == WebView::PageState::closed; }));
    EXPECT_EQ (web->getHelperProcessId(), 0) << "a helper was started for a hidden editor";
    host.map();
    EXPECT_TRUE (waitFor ([&] { return newHelper (helper) && faceDrawn(); }, startDeadlineMs))
        << "the face did not come back when shown: " << lookAt (web->getScreenBounds()).describe();
    EXPECT_FALSE (s.stopped);

    s.ed.reset();
    EXPECT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; }));
}

namespace
{

/** A cgroup (v1) of the freezer: a frozen process sleeps where no signal reaches it, as one stuck in a
    driver does; a kill waits for the thaw. */
struct Freezer
{
    Freezer() : group (juce::File ("/sys/fs/cgroup/freezer").getChildFile ("kst-test-" + juce::String (::getpid())))
    {
        made = group.getParentDirectory().isDirectory() && group.createDirectory().wasOk() && group.isDirectory();
    }
    ~Freezer()
    {
        if (made)
        {
            thaw();
            waitFor ([&] { return group.getChildFile ("cgroup.procs").loadFileAsString().trim().isEmpty(); });
            ::rmdir (group.getFullPathName().toRawUTF8());
        }
    }
    bool freeze (int pid)
    {
        return set ("cgroup.procs", juce::String (pid)) && set ("freezer.state", "FROZEN")
               && waitFor ([&] { return group.getChildFile ("freezer.state").loadFileAsString().trim() == "FROZEN"; });
    }
    void thaw() { set ("freezer.state", "THAWED"); }
    /** Writes a control file of the group (in place: the files cannot be replaced). */
    bool set (const char* name, const juce::String& text)
    {
        const int fd = ::open (group.getChildFile (name).getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const auto bytes = text.toStdString();
        const bool ok = ::write (fd, bytes.data(), bytes.size()) == static_cast<ssize_t> (bytes.size());
        ::close (fd);
        return ok;
    }

    juce::File group;
    bool made = false;
};

/** A signal is pending for the process (sent, not yet taken). */
bool signalPending (int pid, int sig)
{
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/" + juce::String (pid) + "/status").loadFileAsString());
    for (const auto& l : lines)
        if (l.startsWith ("SigPnd:") || l.startsWith ("ShdPnd:"))
            if ((l.fromFirstOccurrenceOf (":", false, false).trim().getHexValue64() >> (sig - 1)) & 1)
                return true;
    return false;
}

/** A web view on the desktop whose helper is a script. */
std::unique_ptr<WebView> viewWithHelper (const juce::File& exe)
{
    auto view = std::make_unique<WebView> (WebView::Options {}.withHelperExecutable (exe));
    view->setBounds (0, 0, 200, 100);
    view->addToDesktop (0);
    view->setVisible (true);
    return view;
}

} // namespace

// A helper stuck where no signal reaches it (a driver's hang) never holds up the reaper, nor with it a host's
// exit or the unloading of the plug-in: killed once its grace time is over, it is left behind when the kill
// has had its time, and the helpers closing meanwhile are reaped as ever.
TEST (EditorClose, AHelperStuckInTheKernelIsLeftBehind)
{
    Freezer freezer;
    if (! freezer.made)
        GTEST_SKIP() << "no freezer cgroup here to make a process that a kill cannot end";
    kst::test::TempDir dir;
    const auto stuckExe = dir.dir.getChildFile ("stuck"), quickExe = dir.dir.getChildFile ("quick");
    ASSERT_TRUE (stuckExe.replaceWithText ("#!/bin/sh\nexec sleep 600\n", false, false, "\n"));
    // Ends when its command pipe closes, as the helper does.
    ASSERT_TRUE (quickExe.replaceWithText ("#!/bin/sh\nexec cat <&3 >/dev/null\n", false, false, "\n"));
    ASSERT_TRUE (stuckExe.setExecutePermission (true) && quickExe.setExecutePermission (true));

    auto stuckView = viewWithHelper (stuckExe), quickView = viewWithHelper (quickExe);
    ASSERT_TRUE (waitFor ([&] { return stuckView->getHelperProcessId() > 0 && quickView->getHelperProcessId() > 0; }));
    const int stuck = stuckView->getHelperProcessId(), quick = quickView->getHelperProcessId();
    ASSERT_TRUE (freezer.freeze (stuck));

    // The stuck helper overstays its grace time and is killed; the kill waits for the thaw.
    stuckView.reset();
    ASSERT_TRUE (waitFor ([&] { return signalPending (stuck, SIGKILL); },
                          static_cast<int> ((HelperReaper::exitGrace + std::chrono::seconds (10)).count())))
        << "the stuck helper was not killed";
    EXPECT_TRUE (processAlive (stuck));

    // Another helper closes now: the reaper finishes it, and leaves the stuck one once the kill's time is over.
    quickView.reset();
    EXPECT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; },
                          static_cast<int> ((HelperReaper::killGrace + std::chrono::seconds (10)).count())))
        << "the reaper waits for a helper that a kill cannot end";
    const auto quickEnd = WebView::findHelperEnd (quick), stuckEnd = WebView::findHelperEnd (stuck);
    EXPECT_TRUE (endedCleanly (quickEnd)) << describe (quickEnd);
    ASSERT_TRUE (stuckEnd.has_value());
    EXPECT_TRUE (stuckEnd->killed);
    EXPECT_TRUE (stuckEnd->leftBehind);
    EXPECT_TRUE (processAlive (stuck)) << "the stuck helper ended while frozen";

    // Thawed, it takes the kill; left unreaped, it is this program's (the host's) to reap.
    freezer.thaw();
    EXPECT_TRUE (waitFor ([&] {
        siginfo_t info {};
        return ::waitid (P_PID, static_cast<id_t> (stuck), &info, WEXITED | WNOHANG) == 0 && info.si_pid == stuck;
    })) << "the stuck helper did not end once thawed";
}

namespace
{

/** A process's arguments, separated by spaces. */
juce::String commandLine (int pid)
{
    juce::MemoryBlock bytes;
    juce::File ("/proc/" + juce::String (pid) + "/cmdline").loadFileAsData (bytes);
    auto* p = static_cast<char*> (bytes.getData());
    for (size_t i = 0; i < bytes.getSize(); ++i)
        p[i] = p[i] == '\0' ? ' ' : p[i];
    return juce::String::fromUTF8 (p, static_cast<int> (bytes.getSize()));
}

} // namespace

// Drawing on the GPU given up: a helper that draws on the GPU and fails there (no first frames drawn, or its
// web process ended) says so on standard error and ends cleanly; the editor starts, once, a helper that
// draws in software, and the face shows. Under the virtual display the GPU path is forced, and made to fail.
TEST (EditorClose, AFailingGpuGivesWayToSoftwareOnce)
{
    for (const char* how : { "frames", "process" })
    {
        SCOPED_TRACE (how);
        const ScopedEnv gpu ("KST_WEBVIEW_GPU", "1"), fail ("KST_WEBVIEW_FAIL_GPU", how);
        StderrCapture err;
        HostedEditor h;
        ASSERT_NE (h.host.window, 0u);
        auto& s = h.s;
        auto* web = h.web;
        ASSERT_TRUE (waitFor ([&] { return web->getHelperProcessId() > 0; }, startDeadlineMs));
        const int first = web->getHelperProcessId();
        ASSERT_TRUE (waitFor ([&] { return commandLine (first).contains ("--bg"); })) << commandLine (first);
        EXPECT_FALSE (commandLine (first).contains ("--software")) << commandLine (first);

        // The first helper gives the GPU up; the second draws the face in software.
        ASSERT_TRUE (waitFor ([&] { return web->getHelperProcessId() > 0 && web->getHelperProcessId() != first; },
                              startDeadlineMs))
            << "no helper started again; standard error:\n" << err.text();
        const int second = web->getHelperProcessId();
        // (Its command line is read once it has been started: while it is being started it has none.)
        EXPECT_TRUE (waitFor ([&] { return commandLine (second).contains ("--software"); })) << commandLine (second);
        EXPECT_TRUE (waitFor ([&] { return s.ed->isPageReady() && lookAt (web->getScreenBounds()).showsFace(); }, startDeadlineMs))
            << lookAt (web->getScreenBounds()).describe();
        EXPECT_EQ (web->getPageState(), WebView::PageState::shown);
        EXPECT_FALSE (s.stopped);
        EXPECT_TRUE (waitFor ([&] { return WebView::findHelperEnd (first).has_value(); }));
        EXPECT_TRUE (endedCleanly (WebView::findHelperEnd (first))) << describe (WebView::findHelperEnd (first));

        const auto said = err.text();
        EXPECT_EQ (said.indexOf ("drawing on the GPU (forced by KST_WEBVIEW_GPU)"), said.lastIndexOf ("drawing on the GPU")) << said;
        EXPECT_TRUE (said.contains ("kestrow-webview: drawing on the GPU (forced by KST_WEBVIEW_GPU)")) << said;
        const auto gaveUp = said.indexOf ("on the GPU; starting again in software");
        EXPECT_GE (gaveUp, 0) << said;
        EXPECT_EQ (gaveUp, said.lastIndexOf ("on the GPU; starting again in software")) << "more than once:\n" << said;
        EXPECT_GT (said.indexOf ("kestrow-webview: drawing in software (the GPU failed earlier in this editor)"), gaveUp) << said;

        s.ed.reset();
        EXPECT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; }));
        EXPECT_EQ (WebView::findHelperEnd (second).has_value() ? WebView::findHelperEnd (second)->code : -1, 0);
    }
}

// A window that X says cannot be seen (a host hiding its editor window and keeping the editor, as some hosts
// do when the window is closed; other windows covering it whole) stops its frame timer, which otherwise
// paints at the display's rate for as long as the window lives; seen again, it paints again.
TEST (EditorClose, AWindowThatCannotBeSeenRestsItsFrameTimer)
{
    HostedEditor h;
    ASSERT_NE (h.host.window, 0u);
    auto& s = h.s;
    auto& host = h.host;
    auto* web = h.web;
    ASSERT_TRUE (waitFor ([&] { return h.faceDrawn(); }, startDeadlineMs));
    auto* peer = s.ed->getPeer();
    ASSERT_NE (peer, nullptr);
    EXPECT_FALSE (framerest::isResting (*peer));

    // Hidden by its host: the frame timer rests; shown again, it runs and the face is there.
    host.unmap();
    EXPECT_TRUE (waitFor ([&] { return framerest::isResting (*peer); })) << "the hidden window's frame timer still runs";
    host.map();
    EXPECT_TRUE (waitFor ([&] { return ! framerest::isResting (*peer); })) << "the frame timer did not run again";
    EXPECT_TRUE (waitFor ([&] { return lookAt (web->getScreenBounds()).showsFace(); }));

    // Covered whole by a window of another client's, the same.
    HostWindow cover;
    ASSERT_NE (cover.window, 0u);
    EXPECT_TRUE (waitFor ([&] { return framerest::isResting (*peer); })) << "the covered window's frame timer still runs";
    cover.unmap();
    EXPECT_TRUE (waitFor ([&] { return ! framerest::isResting (*peer); }));

    // What the editor paints itself is painted again once its window can be seen after a rest: the line that
    // says the page stopped, here (a page whose helpers kept dying; nothing covers the editor's own painting).
    ASSERT_NO_FATAL_FAILURE (h.killUntilStopped());
    const auto noticeShown = [&] { return h.noticeShown(); };
    ASSERT_TRUE (waitFor (noticeShown)) << lookAt (web->getScreenBounds()).describe();
    {
        HostWindow coverAgain; // (covered, not hidden: a stopped page tries again only when shown after a hide)
        ASSERT_TRUE (waitFor ([&] { return framerest::isResting (*peer); }));
        EXPECT_FALSE (noticeShown()) << "the covering window does not cover the editor";
    }
    EXPECT_TRUE (waitFor ([&] { return ! framerest::isResting (*peer); }));
    EXPECT_TRUE (waitFor (noticeShown)) << "the editor's own painting did not come back: " << lookAt (web->getScreenBounds()).describe();
}

namespace
{

#if defined(__SANITIZE_ADDRESS__)
constexpr bool freedMemoryComesBack = false; // the sanitizer holds freed memory back
#else
constexpr bool freedMemoryComesBack = true;
#endif

} // namespace

// A page that stopped (its helpers kept dying) in one window of the host's, and the editor then put in a new
// one, as a host does that destroys its editor window and gives the same editor a new window: the view
// follows the editor there. Moved at once, the page stays stopped: the notice is painted in the new window,
// whose frame timer runs, and a hide and show of that window (a host closing and opening it) brings the face
// back. Moved after the old window was seen gone (hidden, then shown in the new one), the page tries again
// at once. The new window object at the old one's address (the allocator giving its memory back at once),
// and at another.
TEST (EditorClose, AStoppedPageFollowsItsEditorToANewWindow)
{
    HostedEditor h;
    ASSERT_NE (h.host.window, 0u);
    auto& s = h.s;
    auto* web = h.web;
    const auto faceDrawn = [&] { return h.faceDrawn(); };
    const auto noticeShown = [&] { return h.noticeShown(); };
    ASSERT_TRUE (waitFor (faceDrawn, startDeadlineMs)) << lookAt (web->getScreenBounds()).describe();

    HostWindow* current = &h.host;
    std::vector<std::unique_ptr<HostWindow>> windows;
    for (const bool sameAddress : { true, false })
    {
        SCOPED_TRACE (sameAddress ? "moved at once, the new window object at the old one's address"
                                  : "moved once the old window was seen gone, the new window object elsewhere");
        ASSERT_NO_FATAL_FAILURE (h.killUntilStopped());
        ASSERT_TRUE (waitFor (noticeShown)) << lookAt (web->getScreenBounds()).describe();

        // The host destroys its window, the editor's with it, and puts the editor in a new one.
        auto* before = s.ed->getPeer();
        auto& next = *windows.emplace_back (std::make_unique<HostWindow>());
        ASSERT_NE (next.window, 0u);
        current->destroy();
        if (! sameAddress)
            ASSERT_TRUE (waitFor ([&] { return framerest::isResting (*before); })) << "the old window's end was not seen";
        s.ed->removeFromDesktop();
        juce::Component taker; // on the desktop, it takes the freed window object's place
        if (! sameAddress)
            taker.addToDesktop (0);
        s.ed->addToDesktop (0, next.handle());
        s.ed->setVisible (true);
        current = &next;
        auto* peer = s.ed->getPeer();
        ASSERT_NE (peer, nullptr);
        if (sameAddress && freedMemoryComesBack)
            ASSERT_EQ (static_cast<void*> (peer), static_cast<void*> (before)) << "the new window object is elsewhere: this round shows nothing";
        if (! sameAddress)
            ASSERT_NE (static_cast<void*> (peer), static_cast<void*> (before));
        taker.removeFromDesktop();

        if (! sameAddress)
        {
            // Hidden (its window gone), then shown in the new window: the page tries again.
            EXPECT_TRUE (waitFor ([&] { return web->getHelperProcessId() > 0 && faceDrawn(); }, startDeadlineMs))
                << "the stopped page did not try again in its new window: " << lookAt (web->getScreenBounds()).describe();
            EXPECT_FALSE (framerest::isResting (*peer)) << "the new window's frame timer rests";
            break;
        }

        // Still stopped: the notice is painted in the new window, its frame timer running.
        EXPECT_TRUE (waitFor (noticeShown)) << "the notice was not painted in the new window: " << lookAt (web->getScreenBounds()).describe();
        EXPECT_FALSE (framerest::isResting (*peer)) << "the new window's frame timer rests";
        EXPECT_EQ (web->getPageState(), WebView::PageState::stopped);

        // Hidden and shown by the host: the face comes back.
        current->unmap();
        ASSERT_TRUE (waitFor ([&] { return framerest::isResting (*peer); })) << "the hide was not seen";
        current->map();
        EXPECT_TRUE (waitFor ([&] { return web->getHelperProcessId() > 0 && faceDrawn(); }, startDeadlineMs))
            << "a hide and show did not bring the face back: " << lookAt (web->getScreenBounds()).describe();
        EXPECT_FALSE (framerest::isResting (*peer));
    }

    s.ed.reset();
    EXPECT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; }));
}

// The web view's own threads carry Kestrow's names, where one left unnamed would show under its creator's (in
// a plug-in, the host's thread's, as "ArdourGUI" in a profiler or top): the link's reader and writer while a
// helper runs, and the reaper while a helper closes.
TEST (EditorClose, TheWebViewsThreadsCarryKestrowsNames)
{
    namespace threads = kst::test::threads;
    kst::test::TempDir dir;
    // A helper that stays until it is killed: the reaper waits its grace time for it.
    const auto exe = dir.dir.getChildFile ("stays");
    ASSERT_TRUE (exe.replaceWithText ("#!/bin/sh\ntrap '' TERM INT\nexec sleep 600\n", false, false, "\n"));
    ASSERT_TRUE (exe.setExecutePermission (true));
    const std::string creator = threads::nameOf (static_cast<int> (::gettid()));
    const auto before = threads::ids();

    auto view = viewWithHelper (exe);
    ASSERT_TRUE (waitFor ([&] { return view->getHelperProcessId() > 0; })) << "the helper did not start";
    EXPECT_TRUE (waitFor ([] { return threads::named (linkReaderName).size() == 1 && threads::named (linkWriterName).size() == 1; }))
        << "no reader and writer thread under Kestrow's names";
    for (const int tid : threads::ids())
        if (std::find (before.begin(), before.end(), tid) == before.end())
            EXPECT_NE (threads::nameOf (tid), creator) << "thread " << tid << " came with the view under its creator's name";

    const int helper = view->getHelperProcessId();
    view.reset();
    EXPECT_TRUE (waitFor ([] { return threads::named (reaperName).size() == 1; })) << "no reaper thread under Kestrow's name";
    EXPECT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; },
                          static_cast<int> ((HelperReaper::exitGrace + HelperReaper::killGrace + std::chrono::seconds (10)).count())));
    EXPECT_TRUE (WebView::findHelperEnd (helper).value_or (HelperEnd {}).killed) << "the helper was not the reaper's to kill";
}
