// The message loop's dispatches, as the plug-ins and the test programs run them.
//
// Every dispatch goes through MessageThreadHold::Dispatch, which tells a host's thread that holds the message
// thread whether that thread is at work in a callback, and keeps the loop closed while a hold that was given up
// on lasts. The link sends here (--wrap, src/shell/CMakeLists.txt) each way a loop is run from outside the
// framework's own event code: the framework's plug-in message thread and a host-driven LV2 UI look at the queue
// with dispatchNextMessageOnSystemQueue, a VST3 host's run loop hands each ready descriptor to
// invokeEventLoopCallbackForFd, and tests and modal loops run runDispatchLoopUntil. The app's own loop runs
// inside the framework and is not seen here: the app's host calls come on its message thread.
//
// The plug-in's own message thread also sleeps until there is work, in both plug-in formats. In a plug-in, the
// framework runs a message thread of its own (in an LV2 host always, in a VST3 host until the host drives the
// plug-in's event loop while an editor is open), whose loop looks at the queue every millisecond and sleeps a
// millisecond when it finds nothing: a thousand wake-ups a second in every host process that holds the
// plug-in, with no editor shown and nothing to do. Here, on that thread alone, a look that finds nothing waits
// in a poll on the event loop's descriptors (the message queue's, which every posted message and timer
// callback wakes, the X display's, and those of the editor's own) until one has work, or until the thread is
// told to stop. The poll holds none of the framework's locks: a descriptor registered meanwhile from another
// thread waits for nothing, and is looked at from the next sleep on. Every other caller, and every other
// thread, gets the framework's function unchanged but for the dispatch's mark.

#include "ZvMessageThreadHold.h"
#include "ZvThreadNames.h"

#include <juce_events/juce_events.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <vector>

extern "C" bool __real__ZN4juce32dispatchNextMessageOnSystemQueueEb (bool returnIfNoPendingMessages);
extern "C" bool __wrap__ZN4juce32dispatchNextMessageOnSystemQueueEb (bool returnIfNoPendingMessages);
extern "C" void __real__ZN4juce22LinuxEventLoopInternal28invokeEventLoopCallbackForFdEi (int fd);
extern "C" void __wrap__ZN4juce22LinuxEventLoopInternal28invokeEventLoopCallbackForFdEi (int fd);
extern "C" bool __real__ZN4juce14MessageManager20runDispatchLoopUntilEi (juce::MessageManager* self, int ms);
extern "C" bool __wrap__ZN4juce14MessageManager20runDispatchLoopUntilEi (juce::MessageManager* self, int ms);

namespace
{

// The framework names its plug-in message thread so (the system keeps no name that long, so the thread is
// known by its juce::Thread, not by the name the system shows).
const char* const frameworkLoopName = "JUCE Plugin Message Thread";

// Longest sleep in one look (the framework's own loop sleeps as long between looks when it blocks).
constexpr int longestSleepMs = 2000;

/** Wakes the loop thread from its poll when that thread is told to stop. One for the loaded binary; it
    listens to every framework loop thread that sleeps here (a thread object may be stopped and started
    again, or made anew), and is never taken off their listener lists.

    So it is never destroyed: the framework's loop thread belongs to the plug-in instances, not to this
    binary's statics, and may outlive them. A host that frees its last instance from an exit handler
    registered before the plug-in was loaded, or one that exits with instances still alive, stops that
    thread (or leaves it running) after the statics are gone, since statics are destroyed in the reverse
    order of their making, at the process's exit (the binary stays loaded: see cmake/KstPlugin.cmake).
    A destroyed waker would then be told of the stop, and the running thread would poll its closed
    descriptor, whose number the host may have given to a file of its own meanwhile: the stop would
    write into that file, and the poll would read from it. Its descriptor closes with the process. */
struct Waker final : juce::Thread::Listener
{
    Waker() : fd (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void exitSignalSent() override
    {
        if (fd >= 0)
            [[maybe_unused]] const auto r = ::eventfd_write (fd, 1);
    }

    void drain() const
    {
        eventfd_t n = 0;
        [[maybe_unused]] const auto r = ::eventfd_read (fd, &n);
    }

    const int fd; // readable once a stop was asked for

    JUCE_DECLARE_NON_COPYABLE (Waker)
};

Waker& waker()
{
    static Waker& w = *new Waker();
    return w;
}

/** Sleeps until one of the event loop's descriptors or the waker (when given) is readable, or the longest
    sleep has gone by. */
void sleepUntilWork (const Waker* w)
{
    const auto fds = juce::LinuxEventLoopInternal::getRegisteredFds();
    std::vector<pollfd> pfds;
    pfds.reserve (fds.size() + 1);
    pfds.push_back ({ w != nullptr ? w->fd : -1, POLLIN, 0 });
    for (const int fd : fds)
        pfds.push_back ({ fd, POLLIN, 0 });
    if (::poll (pfds.data(), (nfds_t) pfds.size(), longestSleepMs) > 0 && (pfds[0].revents & POLLIN) != 0)
        w->drain();
}

/** One look at the queue, dispatching what it finds (without waiting for more), as one dispatch. */
bool dispatchPending()
{
    const zv::MessageThreadHold::Dispatch dispatch;
    return __real__ZN4juce32dispatchNextMessageOnSystemQueueEb (true);
}

} // namespace

extern "C" void __wrap__ZN4juce22LinuxEventLoopInternal28invokeEventLoopCallbackForFdEi (int fd)
{
    const zv::MessageThreadHold::Dispatch dispatch;
    __real__ZN4juce22LinuxEventLoopInternal28invokeEventLoopCallbackForFdEi (fd);
}

extern "C" bool __wrap__ZN4juce14MessageManager20runDispatchLoopUntilEi (juce::MessageManager* self, int ms)
{
    // A thread inside this runs the loop, and answers a hold as soon as what is before it has been dispatched.
    const zv::MessageThreadHold::Dispatch dispatch;
    return __real__ZN4juce14MessageManager20runDispatchLoopUntilEi (self, ms);
}

extern "C" bool __wrap__ZN4juce32dispatchNextMessageOnSystemQueueEb (bool returnIfNoPendingMessages)
{
    if (dispatchPending())
        return true;

    auto* thread = juce::Thread::getCurrentThread();
    if (thread == nullptr || thread->getThreadName() != frameworkLoopName)
    {
        // A caller that waits for a message waits outside any dispatch, then looks again.
        while (! returnIfNoPendingMessages)
        {
            sleepUntilWork (nullptr);
            if (dispatchPending())
                return true;
        }
        return false;
    }

    auto& w = waker();
    if (w.fd < 0)
        return false; // no descriptor to wake it: the loop goes on looking every millisecond
    // Added each time (a thread object at the address of an ended one is another thread to listen to);
    // a listener already there is not added twice.
    thread->addListener (&w);
    // The name tools see, given once to each loop thread (a thread's id may come again for a later thread).
    thread_local bool named = false;
    if (! named)
    {
        juce::Thread::setCurrentThreadName (zv::messageThreadName);
        named = true;
    }
    if (thread->threadShouldExit())
        return false;
    // A stop asked for from here on has written the waker, so the poll cannot miss it.
    sleepUntilWork (&w);
    return dispatchPending();
}
