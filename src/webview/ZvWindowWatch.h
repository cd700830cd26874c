#pragma once

// What X says of a web view's native window: whether it can be seen.

#include <functional>
#include <memory>

namespace zv
{

/** What X says of the component's native window: whether it can be seen. Also counts down the time the
    view may stay hidden before its helper is ended.

    It watches the window and every window above it up to the root: any of them unmapped (a host hiding
    its editor window, a window manager minimising one) leaves the view's window not viewable; a window
    manager's hidden state (a minimised window kept mapped) counts as minimised; the server's visibility
    events on the view's window tell when other windows cover it whole. X is read on a connection of the
    watch's own, on the message thread (its socket is one of the event loop's descriptors). So the event
    masks it sets on the host's windows are that connection's alone: they leave the host's own masks
    unchanged and go when the connection closes. And X errors (a host window destroyed while watched) come
    back on it as events, never to the process's error handler.

    What it knows is shared with the event loop's callback and the countdown's under one lock: the web
    view may be deleted on another thread than the message thread, and from then on neither calls it. */
class WindowWatch
{
public:
    struct State
    {
        bool viewable = true;      // the window and every one above it are mapped (or nothing is known); a
                                   // destroyed window is not
        bool gone = false;         // the window has been destroyed (with every window inside it)
        bool minimised = false;    // a window manager holds one of them hidden
        bool covered = false;      // other windows cover the window whole
        bool news = false;         // something above changed since the view last asked
        bool limitReached = false; // the current countdown ran out
    };

    /** `onNews` is called on the message thread when what is known changes or a countdown runs out; it
        is never called once the watch has gone. */
    explicit WindowWatch (std::function<void()> onNews);
    ~WindowWatch();

    /** Watches this window (the component's peer) and those above it. Message thread. */
    void setWindow (unsigned long window);

    /** What is known now. */
    State peek();

    /** Reads at once what X has said meanwhile, before the event loop would. Message thread. */
    void update();

    /** What is known now; clears the news and the countdown's end. */
    State take();

    /** Starts counting down; a countdown already running is dropped. */
    void startCountdown (int ms);

    void stopCountdown();

private:
    struct Core;
    std::shared_ptr<Core> core;
};

} // namespace zv
