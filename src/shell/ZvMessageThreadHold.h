#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zv
{

/** Holds JUCE's message thread still while another thread does work that the message thread's timers and
    callbacks must not see half done.

    A plug-in host may free the processor or the editor, or prepare, save and load the processor, on a thread
    of its own while the plug-in's message thread (JUCE runs one of its own inside an LV2 or VST3 plug-in on
    Linux) delivers timer callbacks and messages to the same objects. Engaged on such a thread, the hold parks
    the message thread in a message of its own, with the message manager locked to the engaging thread, until
    it is released: no timer callback or message runs meanwhile, and whatever is stopped or destroyed under
    the hold is never entered again.

    Every dispatch of the loop (a message, a timer callback, a descriptor's callback, whether the plug-in's own
    loop or a host's run loop drives it) runs inside a `Dispatch`, which tells the hold that the message
    thread is at work. The hold waits for the message thread without limit while a dispatch is under way,
    however long it takes and whatever stops the process meanwhile: the work it guards never runs beside a
    callback. It gives up only on a message thread that runs no dispatch and has not answered for its limit,
    counted as time spent outside any dispatch (a host that drives the plug-in's loop itself and is not
    running it). Giving up closes the loop instead: no dispatch begins until the hold is released (a thread
    that comes to dispatch waits at the door, outside any callback), so the work still never meets a callback,
    and a host that never runs the loop is not hung. The time is counted by one thread of the library's, in
    looks at most `lookPeriod` apart; a look that comes late (the process was stopped, by a debugger or
    Ctrl-Z, or the machine paused) counts as one period, so a stop does not count as time the message thread
    failed to answer. That thread is started by the first hold that waits and stopped when the library is
    unloaded or the process ends; where it cannot be had, engaging closes the loop as soon as no dispatch is
    under way. On the message thread itself, and where there is no message manager, engaging does nothing.
    Nothing is thrown.

    Why waiting without limit does not hang a host: a callback of ours waits only on locks of our own (the
    view text's, the engines' hand-over locks, the web view link's and the reaper's), which other threads hold
    only for a short copy, and every function of ours that engages a hold engages it before it takes any of
    them (the audio thread takes some, and never engages a hold): no thread that waits for the message thread
    holds one. Holds are answered one after another: a hold that waits while another has the loop is answered
    when that one is released. A callback reaches host code only through the framework. An LV2 host hears of
    parameters and latency through the plug-in's ports, in its own run call: no host code runs on the loop. A
    VST3 host is called (parameter edits and gestures, a latency change) on the loop's thread, which is the
    host's own user-interface thread once the host drives the loop, and there a hold does nothing. Before
    that the calls come from the framework's thread, and a host's handler of them is the one wait the hold
    cannot see into: it waits for it as for any callback. */
class MessageThreadHold
{
public:
    using Clock = std::chrono::steady_clock;

    /** Longest time a message thread that runs no dispatch may leave a hold unanswered. */
    static constexpr std::chrono::milliseconds waitLimit { 3000 };
    /** Longest time between two looks of the thread that counts the waits; no look counts more. */
    static constexpr std::chrono::milliseconds lookPeriod { 100 };

    /** A hold that is engaged at once when `engageNow` is true. */
    explicit MessageThreadHold (bool engageNow = false) noexcept;
    ~MessageThreadHold();

    /** Keeps the message thread out of every callback until release. True when it was parked (or need not
        be), false when it did not answer within `limit` of time outside any dispatch and the loop was
        closed instead. */
    bool engage (std::chrono::milliseconds limit = waitLimit) noexcept;
    /** Lets the message thread go on; does nothing when not engaged. */
    void release() noexcept;
    /** No callback runs until release: the message thread is parked by this hold, or the loop closed by it. */
    bool isHolding() const noexcept { return parked || closedLoop; }

    /** One dispatch of the loop: the message thread is at work while one lives on it. Made before a message,
        timer or descriptor callback runs; waits first while a hold that was given up on keeps the loop
        closed (a hold's own thread passes). Nests. */
    class Dispatch
    {
    public:
        Dispatch() noexcept;
        ~Dispatch();

        JUCE_DECLARE_NON_COPYABLE (Dispatch)
    };

    /** Tests only: when set, called on the engaging thread once the wait is armed and before its first
        wait for the message thread, as if the thread were descheduled there. Null otherwise. */
    static std::atomic<void (*)()> whenArmedForTests;

    /** What the counting thread decided at one look, before it sleeps. */
    struct Look
    {
        Clock::time_point at;       // when it looked
        Clock::time_point wake;     // the wake-up it asks for; max() when no wait is armed
        Clock::time_point giveUpAt; // the earliest moment an armed wait is given up on if the message thread
                                    // runs no dispatch from now on; max() when no wait is armed
        int armed = 0;              // waits still armed after the look
    };

    /** Tests only: when set, called by the counting thread after each look, before it sleeps. Null otherwise. */
    static std::atomic<void (*)(const Look&)> whenLookedForTests;

    /** Tests only: threads waiting to begin a dispatch while the loop is closed. */
    static int waitingToDispatchForTests() noexcept;

private:
    friend struct HoldDoor;

    juce::MessageManager::Lock lock;
    bool parked = false;                   // the message thread is parked in this hold's message
    bool closedLoop = false;               // the loop is closed by this hold
    std::thread::id closer;                // the thread that engaged it, while the loop is closed
    MessageThreadHold* nextClosing = nullptr;
    MessageThreadHold* previousClosing = nullptr;

    JUCE_DECLARE_NON_COPYABLE (MessageThreadHold)
};

} // namespace zv
