// The web view's watch of its X window: its own connection to the X server is closed whatever ends it.
// Under a virtual display; JUCE's message loop is made and ended here, by the test itself.

#include "ZvWindowWatch.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

namespace
{

/** The sockets this process holds open, by inode (a descriptor's number may be given out again). */
std::set<std::string> openSockets()
{
    std::set<std::string> out;
    if (DIR* d = ::opendir ("/proc/self/fd"))
    {
        while (const auto* e = ::readdir (d))
        {
            char target[256] {};
            const auto path = std::string ("/proc/self/fd/") + e->d_name;
            const auto n = ::readlink (path.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string (target, static_cast<size_t> (n)).rfind ("socket:[", 0) == 0)
                out.insert (std::string (target, static_cast<size_t> (n)));
        }
        ::closedir (d);
    }
    return out;
}

} // namespace

// A web view deleted on a host's thread posts the close of its watch's connection to the message thread.
// When the message loop ends before that message runs, the connection is closed all the same.
TEST (WindowWatch, ItsConnectionClosesWhenTheLoopEndsBeforeTheClose)
{
    std::set<std::string> watchSockets;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        const auto before = openSockets();
        auto watch = std::make_unique<zv::WindowWatch> ([] {});
        for (const auto& s : openSockets())
            if (before.count (s) == 0)
                watchSockets.insert (s);
        ASSERT_EQ (watchSockets.size(), size_t { 1 }) << "the watch has no connection of its own (no X display?)";
        std::thread ([&] { watch.reset(); }).join();
        EXPECT_EQ (openSockets().count (*watchSockets.begin()), size_t { 1 }) << "closed off the message thread";
    } // the loop ends with the close still posted
    EXPECT_EQ (openSockets().count (*watchSockets.begin()), size_t { 0 }) << "the watch's connection leaked";
}

// X hands out the numbers of windows that have gone again (a client may even pick them itself): a watch told
// of a new window under the number of one it saw destroyed watches the new one, not the end of the old.
TEST (WindowWatch, ANewWindowUnderAGoneOnesNumberIsWatched)
{
    juce::ScopedJuceInitialiser_GUI gui;
    auto* conn = xcb_connect (nullptr, nullptr);
    ASSERT_EQ (xcb_connection_has_error (conn), 0) << "no X display";
    const auto* screen = xcb_setup_roots_iterator (xcb_get_setup (conn)).data;
    const auto sync = [conn] { std::free (xcb_get_input_focus_reply (conn, xcb_get_input_focus (conn), nullptr)); };
    const xcb_window_t id = xcb_generate_id (conn);
    const auto make = [&] {
        xcb_create_window (conn, XCB_COPY_FROM_PARENT, id, screen->root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                           screen->root_visual, 0, nullptr);
        xcb_map_window (conn, id);
        sync();
    };
    const auto within = [] (const std::function<bool()>& cond) {
        for (const auto end = juce::Time::getMillisecondCounterHiRes() + 20000; ! cond();)
        {
            if (juce::Time::getMillisecondCounterHiRes() > end)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        return true;
    };

    make();
    zv::WindowWatch watch ([] {});
    watch.setWindow (id);
    ASSERT_TRUE (watch.peek().viewable);

    xcb_destroy_window (conn, id);
    sync();
    ASSERT_TRUE (within ([&] { watch.update(); return ! watch.peek().viewable; })) << "the window's end was not seen";

    make(); // the same number
    watch.setWindow (id);
    EXPECT_TRUE (watch.peek().viewable) << "the new window is taken for the gone one";

    xcb_destroy_window (conn, id);
    xcb_disconnect (conn);
}
