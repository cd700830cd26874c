#include "HostWindow.h"

#include "HostLoop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <type_traits>

namespace kst::cycle
{

HostWindows::HostWindows()
{
    void* x11 = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (x11 == nullptr)
        return;
    auto get = [x11] (auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype (fn)>> (::dlsym (x11, name)); };
    get (openDisplay, "XOpenDisplay");
    get (closeDisplay, "XCloseDisplay");
    get (rootWindow, "XDefaultRootWindow");
    get (createWindow, "XCreateSimpleWindow");
    get (mapWindow, "XMapWindow");
    get (unmapWindow, "XUnmapWindow");
    get (destroyWindow, "XDestroyWindow");
    get (sync, "XSync");
    get (queryTree, "XQueryTree");
    get (internAtom, "XInternAtom");
    get (getProperty, "XGetWindowProperty");
    get (xfree, "XFree");
    if (openDisplay && closeDisplay && rootWindow && createWindow && mapWindow && unmapWindow && destroyWindow && sync && queryTree
        && internAtom && getProperty && xfree)
        display = openDisplay (nullptr);
    if (display != nullptr)
        pidAtom = internAtom (display, "_NET_WM_PID", 0);
}

HostWindows::~HostWindows()
{
    if (display != nullptr)
        closeDisplay (display);
}

unsigned long HostWindows::make (int width, int height)
{
    if (display == nullptr)
        return 0;
    const auto w = createWindow (display, rootWindow (display), 0, 0, (unsigned) std::max (1, width),
                                 (unsigned) std::max (1, height), 0, 0, 0);
    mapWindow (display, w);
    sync (display, 0);
    return w;
}

void HostWindows::show (unsigned long w, bool shown)
{
    if (display != nullptr && w != 0)
    {
        (shown ? mapWindow : unmapWindow) (display, w);
        sync (display, 0);
    }
}

void HostWindows::destroy (unsigned long w)
{
    if (display != nullptr && w != 0)
    {
        destroyWindow (display, w);
        sync (display, 0);
    }
}

bool HostWindows::holdsWindowOf (unsigned long window, const std::vector<int>& pids)
{
    if (display == nullptr || pids.empty())
        return false;
    std::vector<unsigned long> todo { window };
    while (! todo.empty())
    {
        const auto w = todo.back();
        todo.pop_back();
        unsigned long type = 0, count = 0, after = 0;
        int format = 0;
        unsigned char* data = nullptr;
        if (getProperty (display, w, pidAtom, 0, 1, 0, 0 /* any type */, &type, &format, &count, &after, &data) == 0
            && data != nullptr)
        {
            const long pid = format == 32 && count == 1 ? *reinterpret_cast<long*> (data) : 0;
            xfree (data);
            if (std::find (pids.begin(), pids.end(), (int) pid) != pids.end())
                return true;
        }
        unsigned long root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (queryTree (display, w, &root, &parent, &children, &n) != 0 && children != nullptr)
        {
            todo.insert (todo.end(), children, children + n);
            xfree (children);
        }
    }
    return false;
}

std::unique_ptr<juce::AudioProcessorEditor> openEditor (juce::AudioPluginInstance& plugin, HostWindows* windows,
                                                        unsigned long* window)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
    if (editor != nullptr)
    {
        void* parent = nullptr;
        if (windows != nullptr)
            parent = reinterpret_cast<void*> (*window = windows->make (editor->getWidth(), editor->getHeight()));
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0, parent);
        editor->setVisible (true);
    }
    return editor;
}

namespace
{

/** Runs `f` from a message that comes after every message queued so far, with no window event handled
    between them; false when that message was not reached in time. */
bool runAfterQueuedMessages (const std::function<void()>& f)
{
    // The message queue is read until it is empty each time the loop turns to it, so a message queued by
    // a message runs before the loop handles window events again.
    auto done = std::make_shared<bool> (false);
    juce::MessageManager::callAsync ([f, done] {
        juce::MessageManager::callAsync ([f, done] {
            f();
            *done = true;
        });
    });
    return runLoopUntil ([done] { return *done; }, 10000);
}

} // namespace

double closeEditor (juce::AudioPluginInstance& plugin, std::unique_ptr<juce::AudioProcessorEditor>& editor)
{
    // The framework's embedding of a plug-in's window (in its VST3 and LV2 hosting) answers a configure
    // event of that window with an asynchronous call into itself, which must find it alive: a fault of the
    // framework's host side, not of the plug-in. The editor is deleted once every such call already queued
    // has run, from a message after them; once it is deleted no more are made.
    double took = 0.0;
    const bool done = runAfterQueuedMessages ([&] {
        const auto t0 = now();
        plugin.editorBeingDeleted (editor.get());
        editor.reset();
        took = now() - t0;
    });
    if (! done)
    {
        std::fprintf (stderr, "the message loop did not come to the editor's close in 10 s\n");
        std::_Exit (1); // the message still refers to this frame
    }
    return took;
}

} // namespace kst::cycle
