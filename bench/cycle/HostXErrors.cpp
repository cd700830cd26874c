// The framework's X window system (its display connection) is declared only with Xlib's headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "HostXErrors.h"

#include <atomic>
#include <cstdio>
#include <dlfcn.h>

namespace kst::bench
{
namespace
{
std::atomic<int> foreign { 0 };

int onError (::Display* display, XErrorEvent* e)
{
    const auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (windowSystem != nullptr && windowSystem->getDisplay() == display)
        return 0; // the host's own
    ++foreign;
    std::fprintf (stderr, "an X error of another connection reached the host: error %d, request %d.%d, resource 0x%lx\n",
                  (int) e->error_code, (int) e->request_code, (int) e->minor_code, (unsigned long) e->resourceid);
    return 0;
}
} // namespace

void watchForeignXErrors()
{
    // Xlib as the framework loads it (at run time): its handler is the one the plug-in's code meets.
    using Handler = int (*) (::Display*, XErrorEvent*);
    if (void* x11 = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL))
        if (auto set = reinterpret_cast<Handler (*) (Handler)> (::dlsym (x11, "XSetErrorHandler")))
            set (&onError);
}

int foreignXErrors() { return foreign.load(); }

} // namespace kst::bench
