#pragma once

// Support for tests that run JUCE windows and the web view under a virtual display: an environment that
// starts JUCE's GUI with a scratch data folder, and a wait that runs the message loop until a condition
// holds or a deadline passes.

#include "KstTestUtil.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace kst::test
{

/** A test program is no JUCE application, so JUCE leaves Xlib's default error handler in place, which
    exits on the harmless errors JUCE's window code causes on a display without a window manager. */
inline void ignoreXErrors()
{
    static auto ignore = [] (void*, void*) -> int { return 0; };
    if (void* x11 = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL))
        if (auto set = reinterpret_cast<void* (*) (int (*) (void*, void*))> (::dlsym (x11, "XSetErrorHandler")))
            set (+ignore);
}

/** JUCE's GUI for the whole test program, with the web view's data folder in a scratch folder. */
struct GuiEnvironment : ::testing::Environment
{
    void SetUp() override
    {
        ignoreXErrors();
        ::setenv ("XDG_DATA_HOME", data.dir.getFullPathName().toRawUTF8(), 1);
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override { gui.reset(); }
    TempDir data;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

/** Deadlines of the tests under a virtual display: a first WebKit start on a loaded machine, and the rest. */
constexpr int startDeadlineMs = 90000;
constexpr int deadlineMs = 20000;

/** Runs the message loop until `cond` holds or `ms` pass; returns `cond`. */
inline bool waitFor (const std::function<bool()>& cond, int ms = deadlineMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + ms;
    while (! cond())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return cond();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

/** Sets a variable of this program's environment, which the helpers inherit, while it lives. */
struct ScopedEnv
{
    ScopedEnv (const char* nameIn, const char* value) : name (nameIn)
    {
        if (const char* old = std::getenv (name))
            before = std::string (old);
        ::setenv (name, value, 1);
    }
    ~ScopedEnv()
    {
        if (before)
            ::setenv (name, before->c_str(), 1);
        else
            ::unsetenv (name);
    }
    const char* name;
    std::optional<std::string> before;
};

/** This program's standard error, which the helpers inherit, goes to a file while it lives. */
struct StderrCapture
{
    StderrCapture()
    {
        std::fflush (stderr);
        fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved = ::dup (2);
        ::dup2 (fd, 2);
    }
    ~StderrCapture()
    {
        std::fflush (stderr);
        ::dup2 (saved, 2);
        ::close (saved);
        ::close (fd);
        std::fputs (text().toRawUTF8(), stderr); // shown as it would have been
    }
    juce::String text() const { return file.loadFileAsString(); }

    kst::test::TempDir dir;
    juce::File file { dir.dir.getChildFile ("stderr.txt") };
    int fd = -1, saved = -1;
};

} // namespace kst::test
