// X errors with the editor in a host's window, under a virtual display. The test program plays a GTK host:
// it has an Xlib connection of its own and, set before any editor exists, a process-wide error handler that
// records every error it is handed (a GTK host's handler ends the host on any error it did not ask for).
// The plug-in's connection is the framework's display. Errors of that connection must never reach the
// host's handler; errors of the host's own connection must reach it as before.

#include <gtest/gtest.h> // before Xlib's headers, whose macros (None) clash with its names

// The framework's X window system (its display connection) is declared only with Xlib's headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "EditorTestSupport.h"
#include "KstGuiTest.h"
#include "KstWait.h"
#include "ZvXErrors.h"

#include <X11/Xproto.h>
#include <algorithm>
#include <csignal>
#include <iterator>
#include <mutex>
#include <vector>

using namespace zv;
using kst::test::HostWindow;
using kst::test::processAlive;
using kst::test::ScopedEnv;
using kst::test::Session;
using kst::test::StderrCapture;

using kst::test::deadlineMs;
using kst::test::startDeadlineMs;
using kst::test::waitFor;

namespace
{

const auto* const guiEnvironment = ::testing::AddGlobalTestEnvironment (new kst::test::GuiEnvironment());

/** An error the host's handler was handed. */
struct Seen
{
    ::Display* display = nullptr;
    int code = 0, request = 0;
    unsigned long resource = 0;
};

/** The host: its own connection and its handler, set after the framework's GUI has started and before any
    editor is made (the environments are set up in the order they are added). */
struct Host : ::testing::Environment
{
    void SetUp() override
    {
        display = ::XOpenDisplay (nullptr);
        ASSERT_NE (display, nullptr) << "no X display";
        ::XSetErrorHandler (&onError);
    }
    void TearDown() override
    {
        if (display != nullptr)
            ::XCloseDisplay (display);
        display = nullptr;
    }

    static int onError (::Display* d, XErrorEvent* e)
    {
        const std::lock_guard<std::mutex> l (lock);
        seen.push_back ({ d, e->error_code, e->request_code, e->resourceid });
        return 0;
    }
    static std::vector<Seen> take()
    {
        const std::lock_guard<std::mutex> l (lock);
        return std::exchange (seen, {});
    }

    static inline ::Display* display = nullptr;
    static inline std::mutex lock;
    static inline std::vector<Seen> seen;
};

const auto* const hostEnvironment = ::testing::AddGlobalTestEnvironment (new Host());

/** The framework's connection: the plug-in's. */
::Display* pluginDisplay() { return juce::XWindowSystem::getInstance()->getDisplay(); }

/** Waits on the framework's connection until the server has answered everything sent on it, so that the
    errors of what was sent have been handed to a handler. */
void syncPlugin() { juce::X11Symbols::getInstance()->xSync (pluginDisplay(), False); }

/** A window of the host's that no longer exists. */
::Window goneWindow()
{
    const auto w = ::XCreateSimpleWindow (Host::display, DefaultRootWindow (Host::display), 0, 0, 10, 10, 0, 0, 0);
    ::XDestroyWindow (Host::display, w);
    ::XSync (Host::display, False);
    return w;
}

juce::String describe (const std::vector<Seen>& seen)
{
    juce::String s;
    for (const auto& e : seen)
        s << "error " << e.code << " of request " << e.request << " on resource 0x" << juce::String::toHexString ((juce::int64) e.resource)
          << (e.display == Host::display ? " on the host's connection" : e.display == pluginDisplay() ? " on the plug-in's connection" : " on another connection")
          << "; ";
    return s.isEmpty() ? juce::String ("none") : s;
}

} // namespace

// The editor in a host's window, its page shown. Errors on the plug-in's connection, made the ways hosts make
// them: the window that had the focus destroyed before the framework walks up from it (the framework does
// so when told the editor lost the focus), a window looked at after it went, and the host's window that
// holds the editor destroyed while the framework still refers to its own window in it. The plug-in lets
// each pass; the host's handler sees none of them, and the process lives on.
TEST (XErrors, TheEditorsConnectionKeepsItsErrors)
{
    ASSERT_NE (Host::display, nullptr);
    Host::take();
    ShellProcessor proc (kst::test::testConfig());
    proc.winScale.store (0.5);
    auto host = std::make_unique<HostWindow>();
    ASSERT_NE (host->window, 0u);
    Session s (proc, host->handle());
    auto* web = s.ed->getWebView();
    ASSERT_TRUE (waitFor ([&] { return s.ed->isPageReady(); }, startDeadlineMs));
    auto* peer = s.ed->getPeer();
    ASSERT_NE (peer, nullptr);
    ASSERT_NE (pluginDisplay(), nullptr);
    ASSERT_NE (pluginDisplay(), Host::display);
    const auto editorWindow = (::Window) peer->getNativeHandle();
    const int helper = web->getHelperProcessId();
    ASSERT_GT (helper, 0);

    // The focus: the framework asks the server for each window's parent, from the focused one up. (Errors
    // of what was sent before are handed over first, so that each step counts its own.)
    syncPlugin();
    int passed = xerrors::passedErrors();
    EXPECT_FALSE (juce::XWindowSystem::getInstance()->isParentWindowOf (editorWindow, goneWindow()));
    EXPECT_EQ (xerrors::passedErrors(), passed + 1) << "the walk up from a window that went made no error the plug-in let pass";

    // A window's attributes, asked on the plug-in's connection.
    syncPlugin();
    passed = xerrors::passedErrors();
    XWindowAttributes attributes {};
    EXPECT_EQ (juce::X11Symbols::getInstance()->xGetWindowAttributes (pluginDisplay(), goneWindow(), &attributes), 0)
        << "the request did not fail";
    EXPECT_EQ (xerrors::passedErrors(), passed + 1);

    // The host destroys its window with the editor in it; the framework destroys its own window there,
    // which went with the host's, when the editor leaves the desktop.
    syncPlugin();
    passed = xerrors::passedErrors();
    host->destroy();
    ASSERT_TRUE (waitFor ([&] { return ! processAlive (helper); })) << "the helper did not end";
    s.ed->removeFromDesktop();
    syncPlugin();
    EXPECT_GT (xerrors::passedErrors(), passed) << "removing the editor from a destroyed window made no error";

    const auto seen = Host::take();
    EXPECT_TRUE (seen.empty()) << "the host's handler was handed " << describe (seen);

    s.ed.reset();
    EXPECT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; })) << "a helper is still closing";
    EXPECT_TRUE (Host::take().empty());
}

// With the plug-in's handler in place (an editor made), an error on the host's own connection reaches the
// host's handler as it came, once, whether the request waits for a reply or not.
TEST (XErrors, TheHostsOwnErrorsReachTheHost)
{
    ASSERT_NE (Host::display, nullptr);
    ShellProcessor proc (kst::test::testConfig());
    auto editor = std::make_unique<ShellEditor> (proc);
    Host::take();
    const int passed = xerrors::passedErrors();

    const auto gone = goneWindow();
    XWindowAttributes attributes {};
    EXPECT_EQ (::XGetWindowAttributes (Host::display, gone, &attributes), 0);
    ::XUnmapWindow (Host::display, gone);
    ::XSync (Host::display, False);

    const auto seen = Host::take();
    ASSERT_EQ (seen.size(), 2u) << describe (seen);
    for (const auto& e : seen)
    {
        EXPECT_EQ (e.display, Host::display);
        EXPECT_EQ (e.code, BadWindow);
        EXPECT_EQ (e.resource, gone);
    }
    EXPECT_EQ (seen[0].request, X_GetWindowAttributes);
    EXPECT_EQ (seen[1].request, X_UnmapWindow);
    EXPECT_EQ (xerrors::passedErrors(), passed) << "the plug-in took an error of the host's connection for its own";
    editor.reset();
}

namespace
{

/** The errors of the plug-in's connection, seen by a handler put in front of every other while this
    lives, and handed on to the handler before it (the plug-in's, which lets them pass). */
struct PluginErrors
{
    PluginErrors() { before = ::XSetErrorHandler (&record); }
    ~PluginErrors() { ::XSetErrorHandler (before); }

    static int record (::Display* d, XErrorEvent* e)
    {
        if (d == pluginDisplay())
        {
            const std::lock_guard<std::mutex> l (lock);
            seen.push_back ({ d, e->error_code, e->request_code, e->resourceid });
        }
        return before != nullptr ? before (d, e) : 0;
    }
    static std::vector<Seen> naming (unsigned long resource)
    {
        const std::lock_guard<std::mutex> l (lock);
        std::vector<Seen> found;
        std::copy_if (seen.begin(), seen.end(), std::back_inserter (found), [resource] (const Seen& e) { return e.resource == resource; });
        return found;
    }

    static inline XErrorHandler before = nullptr;
    static inline std::mutex lock;
    static inline std::vector<Seen> seen;
};

/** The window of the helper's page (its GtkPlug), once the helper has one. */
unsigned long pageWindow (int helper)
{
    const auto g = helper > 0 ? kst::test::helperWindow (helper) : std::nullopt;
    return g ? (unsigned long) g->id.getLargeIntValue() : 0;
}

} // namespace

// A helper that dies with its editor open took its page's window with it (X destroys a client's windows
// when it goes). The editor lets go of that window without asking anything of it: no request of the
// plug-in's connection names it (each could only fail, and a host logs or dies of what reaches it), and a
// new helper's page comes in its place. The same when the host destroys the window that holds the editor,
// and the page's window with it.
TEST (XErrors, AHelperThatDiesLeavesNoRequestOnItsWindow)
{
    ASSERT_NE (Host::display, nullptr);
    ShellProcessor proc (kst::test::testConfig());
    proc.winScale.store (0.5);
    HostWindow host;
    ASSERT_NE (host.window, 0u);
    Session s (proc, host.handle());
    auto* web = s.ed->getWebView();
    ASSERT_TRUE (waitFor ([&] { return s.ed->isPageReady() && kst::test::helperWindowAtView (*web); }, startDeadlineMs))
        << kst::test::describeHelperWindow (*web);
    const int helper = web->getHelperProcessId();
    const auto window = pageWindow (helper);
    syncPlugin();
    PluginErrors errors;

    ASSERT_EQ (::kill (helper, SIGKILL), 0);
    ASSERT_TRUE (waitFor ([&] {
        const int next = web->getHelperProcessId();
        return next > 0 && next != helper && s.ed->isPageReady() && kst::test::helperWindowAtView (*web, true, next);
    }, startDeadlineMs)) << "no new helper's page came after the helper died: " << kst::test::describeHelperWindow (*web);
    syncPlugin();

    // Nothing was asked of the old page's window on the plug-in's connection. (X gives a new client the
    // numbers of one that went: the new page's window may well carry the old one's number.)
    EXPECT_EQ (WebView::findHelperEnd (helper).value_or (HelperEnd {}).how, HelperEnd::How::signalled) << "the helper did not die";
    EXPECT_TRUE (Host::take().empty()) << "an error of the plug-in's connection reached the host";
    const auto named = PluginErrors::naming (window);
    EXPECT_TRUE (named.empty()) << "the dead helper's window 0x" << juce::String::toHexString ((juce::int64) window)
                                << " was asked for: " << describe (named);

    // The host destroys its window, and the new page's window goes with it: let go of the same way, while
    // the helper ends by itself. The editor learns of the end from X (the window it is in) before the
    // helper tells it, as it does whenever the helper is slow to: held stopped here until then.
    const int second = web->getHelperProcessId();
    const auto secondWindow = pageWindow (second);
    ASSERT_NE (secondWindow, 0u);
    ASSERT_EQ (::kill (second, SIGSTOP), 0);
    host.destroy();
    const bool seen = waitFor ([&] { return web->getPageState() == WebView::PageState::hidden; });
    ::kill (second, SIGCONT);
    ASSERT_TRUE (seen) << "the editor did not see its window go";
    ASSERT_TRUE (waitFor ([&] { return web->getPageState() == WebView::PageState::closed && web->getHelperProcessId() != second; }))
        << "the editor did not take its window's end";
    syncPlugin();
    const auto namedSecond = PluginErrors::naming (secondWindow);
    EXPECT_TRUE (namedSecond.empty()) << "the page's window 0x" << juce::String::toHexString ((juce::int64) secondWindow)
                                      << " was asked for after its host window went: " << describe (namedSecond);
    EXPECT_TRUE (Host::take().empty()) << "an error of the plug-in's connection reached the host";

    s.ed.reset();
    EXPECT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; })) << "a helper is still closing";
    EXPECT_TRUE (waitFor ([&] { return WebView::findHelperEnd (second).has_value(); })) << "the second helper was not reaped";
}

// A helper that finds that it cannot draw on the GPU says so and ends, its page's window with it; a new helper
// that draws in software comes in its place. The editor lets go of the old page's window as of a dead
// helper's: nothing of the plug-in's connection names it. What the helper said is read here only once the
// helper and its window have gone (the editor's loop does not run meanwhile), as a busy editor reads it. The
// helper waits for its page's first frames (and gives the GPU up when none come: the GPU path is forced under
// the virtual display, and made to fail) only while the page is shown, so the host's window is mapped only
// once the page has loaded, its window embedded in the editor.
TEST (XErrors, AHelperThatGivesUpTheGpuLeavesNoRequestOnItsWindow)
{
    ASSERT_NE (Host::display, nullptr);
    const ScopedEnv gpu ("KST_WEBVIEW_GPU", "1"), fail ("KST_WEBVIEW_FAIL_GPU", "frames");
    StderrCapture err;
    ShellProcessor proc (kst::test::testConfig());
    proc.winScale.store (0.5);
    HostWindow host (false);
    ASSERT_NE (host.window, 0u);
    Session s (proc, host.handle());
    auto* web = s.ed->getWebView();
    // (The page's window, once the helper has said which, is the web view's one child.)
    ASSERT_TRUE (waitFor ([&] {
        return ! s.loaded.isEmpty() && web->getPageState() == WebView::PageState::hidden && web->getNumChildComponents() == 1
               && pageWindow (web->getHelperProcessId()) != 0;
    }, startDeadlineMs)) << "the hidden page did not load in its window";
    const int helper = web->getHelperProcessId();
    const auto window = pageWindow (helper);
    syncPlugin();
    PluginErrors errors;

    // Shown: the editor tells the helper so, and then reads nothing more until the helper has ended and X has
    // destroyed its window.
    host.map();
    ASSERT_TRUE (waitFor ([&] { return web->getPageState() == WebView::PageState::shown; })) << "the page was not shown";
    ASSERT_EQ (web->getHelperProcessId(), helper);
    const auto windowExists = [&] {
        auto* reply = xcb_get_geometry_reply (host.conn, xcb_get_geometry (host.conn, (xcb_drawable_t) window), nullptr);
        std::free (reply);
        return reply != nullptr;
    };
    ASSERT_TRUE (kst::test::waitUntil ([&] { return ! processAlive (helper) && ! windowExists(); }))
        << "the helper did not give the GPU up, or its window did not go; standard error:\n" << err.text();

    ASSERT_TRUE (waitFor ([&] {
        const int next = web->getHelperProcessId();
        return next > 0 && next != helper && s.ed->isPageReady() && pageWindow (next) != 0;
    }, startDeadlineMs)) << "no new helper's page came after the helper gave the GPU up";
    syncPlugin();
    EXPECT_TRUE (err.text().contains ("the page drew nothing on the GPU; starting again in software")) << err.text();
    EXPECT_TRUE (Host::take().empty()) << "an error of the plug-in's connection reached the host";
    const auto named = PluginErrors::naming (window);
    EXPECT_TRUE (named.empty()) << "the window 0x" << juce::String::toHexString ((juce::int64) window)
                                << " of the helper that gave the GPU up was asked for: " << describe (named);

    s.ed.reset();
    EXPECT_TRUE (waitFor ([] { return WebView::getClosingHelperCount() == 0; })) << "a helper is still closing";
    const auto end = WebView::findHelperEnd (helper);
    EXPECT_TRUE (end && end->how == HelperEnd::How::exited && end->code == 0) << "the helper that gave the GPU up did not end cleanly";
}
