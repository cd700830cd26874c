// An editor that a host opens while it restores a session, with the real helper under a virtual display:
// the host's window is made but not mapped yet, the host is busy (its message loop does not run), the
// editor's size is set, and only then is the window mapped. The helper's window must take the view's size
// on every path, and keep it whatever the helper's own toolkit does with its window.

#include "EditorTestSupport.h"
#include "KstGuiTest.h"

#include <thread>

using namespace zv;
using kst::test::describeHelperWindow;
using kst::test::helperWindow;
using kst::test::helperWindowAtView;
using kst::test::HostWindow;
using kst::test::Session;
using kst::test::setUi;

using kst::test::deadlineMs;
using kst::test::startDeadlineMs;
using kst::test::waitFor;

namespace
{

const auto* const guiEnvironment = ::testing::AddGlobalTestEnvironment (new kst::test::GuiEnvironment());

/** A host busy restoring its session: the message loop does not run until `cond` holds or `ms` pass. */
bool holdUntil (const std::function<bool()>& cond, int ms)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + ms;
    while (! cond())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return cond();
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return true;
}

} // namespace

// The order of a session load: the editor is made in a host window that is not mapped yet, the host stays
// busy while the helper starts, sets the editor's saved size, and maps its window last. The helper's window
// takes the size set before it was embedded, while the window is still unmapped, and is seen at it once
// the window is mapped. The helper's toolkit giving its window a size of its own afterwards (as GTK does at
// the first layout of a window that it was not done with when the editor embedded it, which a busy host
// makes likely) does not take the window away from the view's size.
TEST (EditorRestore, AnEditorOpenedWhileItsHostRestoresASessionFillsItsWindow)
{
    ShellProcessor proc (kst::test::testConfig());
    setUi (proc, "fixture:echo", false);
    proc.winScale.store (0.5); // opens at half the design size: the saved size comes after
    HostWindow host (false);
    ASSERT_NE (host.window, 0u);
    Session s (proc, host.handle());
    auto& web = *s.ed->getWebView();
    const int helper = web.getHelperProcessId();
    ASSERT_GT (helper, 0) << "the helper starts when the editor is put on the host's window";
    EXPECT_EQ (s.ed->getWidth(), 620);

    // Busy: the helper's window appears (at the size its toolkit gives it) while no message is handled.
    ASSERT_TRUE (holdUntil ([&] {
        const auto g = helperWindow (helper);
        return g.has_value() && g->bounds.getWidth() > 100;
    }, startDeadlineMs)) << describeHelperWindow (web);
    // The host sets the editor's saved size before it maps its window.
    s.ed->setSize (1240, 820);
    ASSERT_EQ (web.getWidth(), 1240);
    ASSERT_TRUE (waitFor ([&] { return helperWindowAtView (web, false); }, startDeadlineMs)) << describeHelperWindow (web);

    // Mapped: the view sees it shown, and the page comes up.
    host.map();
    ASSERT_TRUE (waitFor ([&] { return web.getPageState() == WebView::PageState::shown; }));
    ASSERT_TRUE (waitFor ([&] { return s.ed->isPageReady(); }, startDeadlineMs));
    EXPECT_TRUE (waitFor ([&] { return helperWindowAtView (web); })) << describeHelperWindow (web);

    // The helper's toolkit gives its window a size of its own after the embedding (GTK's first layout of a
    // window it was not done with when it said which window to embed): the view takes it back.
    const auto plug = helperWindow (helper);
    ASSERT_TRUE (plug.has_value());
    const uint32_t own[] = { 200, 200 };
    xcb_configure_window (host.conn, static_cast<xcb_window_t> (plug->id.getLargeIntValue()),
                          XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, own);
    host.sync();
    EXPECT_TRUE (waitFor ([&] { return helperWindowAtView (web); })) << describeHelperWindow (web);

    // Later sizes reach it too.
    s.ed->handlePageEvent (juce::JSON::parse (R"({"t":"zoom","v":0.75})"));
    EXPECT_EQ (web.getWidth(), 930);
    EXPECT_TRUE (waitFor ([&] { return helperWindowAtView (web); })) << describeHelperWindow (web);
    EXPECT_FALSE (s.stopped);
}
