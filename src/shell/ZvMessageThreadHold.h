#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>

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

    On the message thread itself, where there is no message manager, or where its loop has been told to stop,
    engaging does nothing. A message thread that does not answer within the wait limit (a host that drives the
    plug-in's event loop itself and is not running it) is given up on: the work then goes ahead unheld rather
    than hang the host. One thread of the library's, started by the first hold that waits and stopped when
    the library is unloaded or the process ends, times the waits of all holds; where it cannot be had, engaging
    gives up at once. Nothing is thrown. */
class MessageThreadHold
{
public:
    /** Longest wait for the message thread to park. */
    static constexpr std::chrono::milliseconds waitLimit { 3000 };

    /** A hold that is engaged at once when `engageNow` is true. */
    explicit MessageThreadHold (bool engageNow = false) noexcept;
    ~MessageThreadHold();

    /** Parks the message thread unless it need not be; false when it did not answer within `limit`. */
    bool engage (std::chrono::milliseconds limit = waitLimit) noexcept;
    /** Lets the message thread go on; does nothing when not engaged. */
    void release() noexcept;
    /** The message thread is parked by this hold. */
    bool isHolding() const noexcept { return held; }

    /** Tests only: when set, called on the engaging thread once the give-up is armed and before its first
        wait for the message thread, as if the thread were descheduled there. Null otherwise. */
    static std::atomic<void (*)()> whenArmedForTests;

private:
    juce::MessageManager::Lock lock;
    bool held = false;

    JUCE_DECLARE_NON_COPYABLE (MessageThreadHold)
};

} // namespace zv
