#include "ZvMessageThreadHold.h"
#include "ZvThreadNames.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>

namespace zv
{
namespace
{
using Clock = std::chrono::steady_clock;

/** One hold's wait for the message thread while the watchdog times it; lives on the engaging thread. */
struct Wait
{
    const juce::MessageManager::Lock* lock = nullptr;
    Clock::time_point deadline;
    /** Set by the watchdog just before it aborts the lock's wait; the engaging thread then waits no more. */
    std::atomic<bool> givenUp { false };
    Wait* previous = nullptr;
    Wait* next = nullptr;
};

/** The one thread that ends the waits of all holds at their deadlines. JUCE's lock waits without a limit
    until it is answered or aborted, so the abort has to come from another thread. */
class Watchdog
{
public:
    /** Has `wait` ended at its deadline; false when no watchdog thread can be had (none could be started,
        or the library is being unloaded or the process is ending). */
    bool arm (Wait& wait) noexcept
    {
        const std::lock_guard<std::mutex> l (mutex);
        if (closed)
            return false;
        if (! thread.joinable())
        {
            try
            {
                thread = std::thread ([this] { run(); });
            }
            catch (...)
            {
                return false;
            }
        }
        wait.next = waits;
        if (waits != nullptr)
            waits->previous = &wait;
        waits = &wait;
        wake.notify_one();
        return true;
    }

    /** Forgets `wait`: once this returns, the watchdog does not touch it again. */
    void disarm (Wait& wait) noexcept
    {
        const std::lock_guard<std::mutex> l (mutex);
        if (wait.previous != nullptr)
            wait.previous->next = wait.next;
        else
            waits = wait.next;
        if (wait.next != nullptr)
            wait.next->previous = wait.previous;
        wait.previous = wait.next = nullptr;
    }

    /** Ends every wait still armed and stops the thread; nothing is armed afterwards. */
    void close() noexcept
    {
        std::thread stopping;
        {
            const std::lock_guard<std::mutex> l (mutex);
            closed = true;
            stopping = std::move (thread);
        }
        wake.notify_all();
        if (stopping.joinable())
        {
            try
            {
                stopping.join();
            }
            catch (...)
            {
                stopping.detach();
            }
        }
    }

private:
    void run() noexcept
    {
        // A name of its own: made on a host's thread, it would otherwise show as that thread in tools.
        pthread_setname_np (pthread_self(), holdWatchdogName);
        std::unique_lock<std::mutex> l (mutex);
        for (;;)
        {
            const auto now = Clock::now();
            auto next = Clock::time_point::max();
            for (auto* wait = waits; wait != nullptr; wait = wait->next)
            {
                if (wait->givenUp.load())
                    continue;
                if (closed || now >= wait->deadline)
                    giveUp (*wait);
                else
                    next = std::min (next, wait->deadline);
            }
            if (closed)
                return;
            if (next == Clock::time_point::max())
                wake.wait (l);
            else
                wake.wait_until (l, next);
        }
    }

    static void giveUp (Wait& wait) noexcept
    {
        wait.givenUp = true;
        wait.lock->abort();
    }

    std::mutex mutex;
    std::condition_variable wake;
    Wait* waits = nullptr;
    std::thread thread;
    bool closed = false;
};

// Made on first use and never destroyed, so that a hold engaged while statics are being destroyed still
// finds it (closed by then); `closer` stops its thread.
alignas (Watchdog) unsigned char watchdogStorage[sizeof (Watchdog)];

Watchdog& watchdog() noexcept
{
    static Watchdog* const instance = new (watchdogStorage) Watchdog();
    return *instance;
}

/** Stops the watchdog thread when the library is unloaded or the process exits: left running it would run
    code that is gone, and a thread still joinable when destroyed ends the process. */
struct WatchdogCloser
{
    ~WatchdogCloser() { watchdog().close(); }
} closer;
} // namespace

std::atomic<void (*)()> MessageThreadHold::whenArmedForTests { nullptr };

MessageThreadHold::MessageThreadHold (bool engageNow) noexcept
{
    if (engageNow)
        engage();
}

MessageThreadHold::~MessageThreadHold() { release(); }

bool MessageThreadHold::engage (std::chrono::milliseconds limit) noexcept
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (held || mm == nullptr || mm->isThisTheMessageThread() || mm->currentThreadHasLockedMessageManager())
        return true;
    if (mm->hasStopMessageBeenSent())
        return false;

    // The lock's wait has no time limit of its own: the watchdog aborts it once the deadline has passed, and
    // after that no wait is begun again. An abort that comes before a wait has begun makes that wait return
    // at once, so whatever the scheduling, the last wait ends by the deadline (or as soon after it as the
    // watchdog runs).
    Wait wait;
    wait.lock = &lock;
    wait.deadline = Clock::now() + limit;
    if (! watchdog().arm (wait))
        return false; // nothing would end a wait that is not answered: given up on at once

    if (auto* pause = whenArmedForTests.load())
        pause();

    bool gained = false;
    while (! gained && ! wait.givenUp.load() && ! mm->hasStopMessageBeenSent() && Clock::now() < wait.deadline)
    {
        // False when aborted by the watchdog, when the lock's message could not be posted (the loop is
        // stopping) and when an abort left over from an earlier engage is met: looked at again until the
        // watchdog gives up.
        gained = lock.tryEnter();
        if (! gained)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    watchdog().disarm (wait);

    held = gained;
    return gained;
}

void MessageThreadHold::release() noexcept
{
    if (held)
    {
        lock.exit();
        held = false;
    }
}

} // namespace zv
