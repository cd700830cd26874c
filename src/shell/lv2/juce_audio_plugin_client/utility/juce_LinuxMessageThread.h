#pragma once

// The LV2 plug-in's own message thread, in place of the framework's (this folder comes first on the LV2
// target's include path, under the name the framework's LV2 client includes).
//
// The framework's thread looks at its queue every millisecond whether there is work or not: a thousand
// wake-ups a second in every host process that holds the plug-in, with no editor shown and nothing to do.
// This one sleeps in the event loop's poll until a message, a timer or a watched descriptor needs it. It
// keeps the framework's interface: the LV2 client starts it with the first instance, a host that drives
// the loop itself while an editor is open stops it and starts it again after (HostDrivenEventLoop), and it
// is stopped when the last instance goes.

#if JUCE_LINUX || JUCE_BSD

#include "../../../ZvThreadNames.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace juce
{

// Implemented in juce_linux_Messaging.cpp
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);

/** @internal */
class MessageThread : public Thread
{
public:
    // A name the system keeps whole, so that tools can tell the thread.
    MessageThread() : Thread (zv::messageThreadName) { start(); }

    ~MessageThread() override
    {
        MessageManager::getInstance()->stopDispatchLoop();
        stop();
        if (wakeFd >= 0)
            ::close (wakeFd);
    }

    void start()
    {
        startThread (Priority::high);
        // setCurrentThreadAsMessageThread() and the event loop are ready when this returns.
        threadInitialised.wait (10000);
    }

    void stop()
    {
        signalThreadShouldExit();
        wake(); // a thread asleep in the poll sees that it should go
        stopThread (-1);
    }

    bool isRunning() const noexcept { return isThreadRunning(); }

    void run() override
    {
        MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        XWindowSystem::getInstance();

        // A descriptor of its own in the loop's poll: stop() makes it readable, which ends the sleep even
        // once the message queue takes no more messages (after the dispatch loop was told to stop).
        const bool watched = wakeFd >= 0;
        if (watched)
            LinuxEventLoop::registerFdCallback (wakeFd, [] (int fd) {
                eventfd_t n = 0;
                [[maybe_unused]] const auto r = ::eventfd_read (fd, &n);
            });

        threadInitialised.signal();

        while (! threadShouldExit())
        {
            if (watched)
                dispatchNextMessageOnSystemQueue (false); // sleeps until something needs it
            else if (! dispatchNextMessageOnSystemQueue (true))
                Thread::sleep (1); // no descriptor to wake it: look every millisecond
        }

        if (watched)
            LinuxEventLoop::unregisterFdCallback (wakeFd);
    }

private:
    void wake()
    {
        if (wakeFd >= 0)
            [[maybe_unused]] const auto r = ::eventfd_write (wakeFd, 1);
    }

    int wakeFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    WaitableEvent threadInitialised;
    JUCE_DECLARE_NON_MOVEABLE (MessageThread)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MessageThread)
};

//==============================================================================
/** @internal The host runs the loop (an editor is open): the plug-in's own thread rests meanwhile. */
class HostDrivenEventLoop
{
public:
    HostDrivenEventLoop()
    {
        messageThread->stop();
        MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }

    void processPendingEvents()
    {
        MessageManager::getInstance()->setCurrentThreadAsMessageThread();

        for (;;)
            if (! dispatchNextMessageOnSystemQueue (true))
                return;
    }

    ~HostDrivenEventLoop() { messageThread->start(); }

private:
    SharedResourcePointer<MessageThread> messageThread;
};

} // namespace juce

#endif
