// The web view's watch of its X window: its own connection to the X server is closed whatever ends it.
// Under a virtual display; JUCE's message loop is made and ended here, by the test itself.

#include "ZvWindowWatch.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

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
