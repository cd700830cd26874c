// The framework's X window system (its display connection) is declared only with Xlib's headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "ZvXErrors.h"

#include <atomic>
#include <cstdio>
#include <dlfcn.h>

namespace zv::xerrors
{
namespace
{

using Handler = int (*) (::Display*, XErrorEvent*);
using SetHandler = Handler (*) (Handler);

// Set once on the message thread; read by our handler on any thread.
std::atomic<Handler> previous { nullptr }; // the process's handler before ours (Xlib's default if none)
std::atomic<SetHandler> setHandler { nullptr }; // Xlib's XSetErrorHandler, from the library the framework uses
std::atomic<int> passed { 0 };
bool tried = false; // message thread

/** The error came on the framework's connection. Read anew at each error: the framework closes its
    connection when the last plug-in instance goes and opens a new one for the next. */
bool onFrameworksConnection (::Display* display)
{
    const auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return display != nullptr && windowSystem != nullptr && windowSystem->getDisplay() == display;
}

int onError (::Display* display, XErrorEvent* e)
{
    if (onFrameworksConnection (display))
    {
        // The framework's requests name windows that others may destroy at any time (the host's window
        // that holds the editor, the window that had the focus): such a request fails and nothing else.
        if (passed.fetch_add (1) == 0)
            std::fprintf (stderr,
                          "Kestrow: X error %d (request %d.%d, resource 0x%lx) on the editor's display connection "
                          "let pass; later ones are let pass silently\n",
                          static_cast<int> (e->error_code), static_cast<int> (e->request_code),
                          static_cast<int> (e->minor_code), static_cast<unsigned long> (e->resourceid));
        return 0;
    }
    const auto before = previous.load();
    return before != nullptr ? before (display, e) : 0;
}

/** At unload (or at the process's end) the previous handler comes back while ours is still the
    process's: a handler left pointing into unloaded code would end the host at its next X error. A
    handler set after ours stays; if it calls ours in turn, only keeping this code loaded helps, which is
    why the plug-in binaries are linked to stay loaded once loaded (cmake/KstPlugin.cmake). */
struct RestoreAtUnload
{
    ~RestoreAtUnload()
    {
        if (const auto set = setHandler.load())
            if (const auto current = set (previous.load()); current != &onError)
                set (current);
    }
};
RestoreAtUnload restoreAtUnload;

} // namespace

void install()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (tried || juce::JUCEApplicationBase::isStandaloneApp())
        return;
    const auto* windowSystem = juce::XWindowSystem::getInstance();
    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return; // no X connection (yet): a later editor tries again
    tried = true;

    // Xlib as the framework loaded it; this reference keeps it loaded for as long as we may call it.
    void* x11 = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    const auto set = x11 != nullptr ? reinterpret_cast<SetHandler> (::dlsym (x11, "XSetErrorHandler")) : nullptr;
    if (set == nullptr)
        return;
    // Xlib swaps the handler under its own lock and returns the one it replaced (an error of another
    // connection in the instant before that is known is let pass).
    previous.store (set (&onError));
    setHandler.store (set);
}

int passedErrors() { return passed.load(); }

} // namespace zv::xerrors
