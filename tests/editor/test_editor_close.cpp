// The web view's close paths with the real helper and the fixture page, under a virtual display: the
// window that holds the editor destroyed before the editor. Every wait polls a condition with a deadline
// while the message loop runs.

#include "EditorTestSupport.h"
#include "KstGuiTest.h"

#include <set>

using namespace zv;
using kst::test::childrenOf;
using kst::test::HostWindow;
using kst::test::lookAt;
using kst::test::processAlive;
using kst::test::Session;
using kst::test::setUi;

namespace
{

const auto* const guiEnvironment = ::testing::AddGlobalTestEnvironment (new kst::test::GuiEnvironment());

constexpr int startDeadlineMs = 60000; // a first WebKit start on a loaded machine
constexpr int deadlineMs = 20000;

bool waitFor (const std::function<bool()>& cond, int ms = deadlineMs) { return kst::test::waitFor (cond, ms); }

juce::String describe (const std::optional<HelperEnd>& e)
{
    if (! e.has_value())
        return "not reaped";
    const auto how = e->how == HelperEnd::How::exited ? "exited with status " : e->how == HelperEnd::How::signalled ? "ended by signal " : "ended (how unknown) ";
    return how + juce::String (e->code) + (e->killed ? " after it was killed" : "");
}

bool endedCleanly (const std::optional<HelperEnd>& e)
{
    return e.has_value() && e->how == HelperEnd::How::exited && e->code == 0 && ! e->killed;
}

} // namespace

// Some hosts destroy the window that holds the editor before they free the editor. The helper takes its
// window's going as the close: it ends by itself, WebKit's processes before it, with status 0. The editor,
// put on a new window afterwards, starts a new helper that draws the face there.
TEST (EditorClose, TheEditorsWindowDestroyedFirst)
{
    ShellProcessor proc (kst::test::testConfig());
    proc.winScale.store (0.5);
    setUi (proc, "fixture:echo", false);
    auto first = std::make_unique<HostWindow>();
    ASSERT_NE (first->window, 0u);
    Session s (proc, first->handle());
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
