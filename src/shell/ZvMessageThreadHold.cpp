#include "ZvMessageThreadHold.h"
#include "ZvThreadNames.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>

namespace zv
{
namespace
{
using Clock = MessageThreadHold::Clock;

/** One hold's wait for the message thread while the counting thread times it; lives on the engaging thread. */
struct Wait
{
    MessageThreadHold* hold = nullptr;
    const juce::MessageManager::Lock* lock = nullptr;
    Clock::duration limit {};         // time outside any dispatch after which the wait is given up on
    Clock::duration counted {};       // time outside any dispatch counted so far
    Clock::time_point lastLook;       // the previous look (or the arming)
    unsigned long long seen = 0;      // the dispatch count at the previous look
    int ownDepth = 0;                 // dispatches the engaging thread itself is inside
    /** Set (under the door's lock) once the wait is given up on; the engaging thread then waits no more. */
    std::atomic<bool> givenUp { false };
    bool closedLoop = false;          // giving up closed the loop for the hold
    Wait* previous = nullptr;
    Wait* next = nullptr;
};

/** How many dispatches the calling thread is inside. */
thread_local int dispatchDepthHere = 0;

/** Puts `node` first in the doubly linked list that begins at `head`, whose links are its members `previous`
    and `next`. */
template <typename T>
void pushFront (T*& head, T& node, T* T::*previous, T* T::*next) noexcept
{
    node.*previous = nullptr;
    node.*next = head;
    if (head != nullptr)
        head->*previous = &node;
    head = &node;
}

/** Takes `node` out of that list (nothing when it is not in it). */
template <typename T>
void unlink (T*& head, T& node, T* T::*previous, T* T::*next) noexcept
{
    if (node.*previous != nullptr)
        (node.*previous)->*next = node.*next;
    else if (head == &node)
        head = node.*next;
    if (node.*next != nullptr)
        (node.*next)->*previous = node.*previous;
    node.*previous = node.*next = nullptr;
}
} // namespace

/** The door every dispatch goes through, the waits of the holds and the one thread that counts them. JUCE's
    lock waits without a limit until it is answered or aborted, so the abort has to come from another thread;
    and the decision to give up must be taken while no dispatch is under way and none can begin, so it is
    taken under the same lock as the door's. */
struct HoldDoor
{
    // ---- the door, on the dispatching thread

    void enter() noexcept
    {
        std::unique_lock<std::mutex> l (mutex);
        if (closedToThisThread())
        {
            ++waitingToDispatch;
            opened.wait (l, [this] { return ! closedToThisThread(); });
            --waitingToDispatch;
        }
        ++depth;
        ++dispatches;
        ++dispatchDepthHere;
    }

    void leave() noexcept
    {
        {
            const std::lock_guard<std::mutex> l (mutex);
            --depth;
            ++dispatches;
            --dispatchDepthHere;
        }
        quiet.notify_all();
    }

    int waitingToDispatchNow() noexcept
    {
        const std::lock_guard<std::mutex> l (mutex);
        return waitingToDispatch;
    }

    // ---- the holds, on the engaging thread

    /** The calling thread engaged a hold that keeps the loop closed. */
    bool closedByThisThread() noexcept
    {
        const std::lock_guard<std::mutex> l (mutex);
        for (auto* h = closing; h != nullptr; h = h->nextClosing)
            if (h->closer == std::this_thread::get_id())
                return true;
        return false;
    }

    /** Has `wait` counted and given up on by the counting thread; false when that thread cannot be had (none
        could be started, or the library is being unloaded or the process is ending). */
    bool arm (Wait& wait) noexcept
    {
        const std::lock_guard<std::mutex> l (mutex);
        if (ending)
            return false;
        if (! counter.joinable())
        {
            try
            {
                counter = std::thread ([this] { count(); });
            }
            catch (...)
            {
                return false;
            }
        }
        wait.lastLook = Clock::now();
        wait.seen = dispatches;
        wait.ownDepth = dispatchDepthHere;
        pushFront (waits, wait, &Wait::previous, &Wait::next);
        wake.notify_one();
        return true;
    }

    /** Forgets `wait`: once this returns, the counting thread does not touch it again. */
    void disarm (Wait& wait) noexcept
    {
        const std::lock_guard<std::mutex> l (mutex);
        unlink (waits, wait, &Wait::previous, &Wait::next);
    }

    /** Closes the loop for `hold` as soon as no dispatch but the calling thread's own is under way and no
        other hold keeps it closed; false, at once, when the library is ending. */
    bool closeWhenQuiet (MessageThreadHold& hold) noexcept
    {
        std::unique_lock<std::mutex> l (mutex);
        const int own = dispatchDepthHere;
        quiet.wait (l, [&] { return ending || (depth == own && closing == nullptr); });
        if (ending)
            return false;
        close (hold);
        return true;
    }

    /** Opens the loop again once `hold` no longer keeps it closed. */
    void open (MessageThreadHold& hold) noexcept
    {
        {
            const std::lock_guard<std::mutex> l (mutex);
            unlink (closing, hold, &MessageThreadHold::previousClosing, &MessageThreadHold::nextClosing);
            hold.closer = {};
        }
        opened.notify_all();
        quiet.notify_all();
        wake.notify_one();
    }

    /** Ends every wait still armed, unheld, and stops the counting thread; nothing is armed afterwards. */
    void end() noexcept
    {
        std::thread stopping;
        {
            const std::lock_guard<std::mutex> l (mutex);
            ending = true;
            stopping = std::move (counter);
        }
        wake.notify_all();
        quiet.notify_all();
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
    bool closedToThisThread() const noexcept
    {
        for (auto* h = closing; h != nullptr; h = h->nextClosing)
            if (h->closer != std::this_thread::get_id())
                return true;
        return false;
    }

    /** Has `hold` keep the loop closed; its `closer` was set when it was engaged. */
    void close (MessageThreadHold& hold) noexcept
    {
        pushFront (closing, hold, &MessageThreadHold::previousClosing, &MessageThreadHold::nextClosing);
    }

    /** The counting thread: looks at every armed wait at least once a period, counts the time since its last
        look when the message thread spent all of it outside any dispatch (at most one period, however late
        the look), and gives up on a wait whose count has reached its limit at a moment no dispatch is under
        way: the loop is then closed for its hold before the engaging thread is let go. */
    void count() noexcept
    {
        // A name of its own: made on a host's thread, it would otherwise show as that thread in tools.
        pthread_setname_np (pthread_self(), holdWatchdogName);
        std::unique_lock<std::mutex> l (mutex);
        for (;;)
        {
            MessageThreadHold::Look look;
            look.at = Clock::now();
            look.wake = look.giveUpAt = Clock::time_point::max();
            for (auto* wait = waits; wait != nullptr; wait = wait->next)
            {
                if (wait->givenUp.load())
                    continue;
                if (ending)
                {
                    wait->givenUp = true;
                    wait->lock->abort();
                    continue;
                }
                const bool idle = depth == wait->ownDepth && closing == nullptr;
                if (idle && dispatches == wait->seen)
                    wait->counted += std::min<Clock::duration> (look.at - wait->lastLook, MessageThreadHold::lookPeriod);
                wait->lastLook = look.at;
                wait->seen = dispatches;
                if (idle && wait->counted >= wait->limit)
                {
                    close (*wait->hold);
                    wait->closedLoop = true;
                    wait->givenUp = true;
                    wait->lock->abort();
                    continue;
                }
                const auto giveUpAt = look.at + (wait->limit - wait->counted);
                look.giveUpAt = std::min (look.giveUpAt, giveUpAt);
                look.wake = std::min ({ look.wake, giveUpAt, look.at + MessageThreadHold::lookPeriod });
                ++look.armed;
            }
            if (auto* hook = MessageThreadHold::whenLookedForTests.load())
                hook (look);
            if (ending)
                return;
            if (look.armed == 0)
                wake.wait (l);
            else
                wake.wait_until (l, look.wake);
        }
    }

    std::mutex mutex;
    std::condition_variable wake;    // the counting thread: a wait was armed, a closing hold released, ending
    std::condition_variable opened;  // dispatching threads: the loop was opened again
    std::condition_variable quiet;   // holds closing the loop themselves: a dispatch ended, the loop opened
    int depth = 0;                           // dispatches under way, on any thread
    int waitingToDispatch = 0;               // threads waiting at the closed door
    unsigned long long dispatches = 0;       // dispatches begun and ended so far
    MessageThreadHold* closing = nullptr;    // the holds that keep the loop closed
    Wait* waits = nullptr;                   // the armed waits
    std::thread counter;                     // the counting thread, once started
    bool ending = false;                     // the library is being unloaded or the process is ending
};

namespace
{
// Made on first use and never destroyed, so that a hold engaged, or a dispatch begun, while statics are being
// destroyed still finds it (ended by then); `ender` stops its thread.
alignas (HoldDoor) unsigned char doorStorage[sizeof (HoldDoor)];

HoldDoor& door() noexcept
{
    static HoldDoor* const instance = new (doorStorage) HoldDoor();
    return *instance;
}

/** Stops the counting thread when the library is unloaded or the process exits: left running it would run
    code that is gone, and a thread still joinable when destroyed ends the process. */
struct DoorEnder
{
    ~DoorEnder() { door().end(); }
} ender;
} // namespace

std::atomic<void (*)()> MessageThreadHold::whenArmedForTests { nullptr };
std::atomic<void (*)(const MessageThreadHold::Look&)> MessageThreadHold::whenLookedForTests { nullptr };

int MessageThreadHold::waitingToDispatchForTests() noexcept { return door().waitingToDispatchNow(); }

MessageThreadHold::Dispatch::Dispatch() noexcept { door().enter(); }
MessageThreadHold::Dispatch::~Dispatch() { door().leave(); }

MessageThreadHold::MessageThreadHold (bool engageNow) noexcept
{
    if (engageNow)
        engage();
}

MessageThreadHold::~MessageThreadHold() { release(); }

bool MessageThreadHold::engage (std::chrono::milliseconds limit) noexcept
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (isHolding() || mm == nullptr || mm->isThisTheMessageThread() || mm->currentThreadHasLockedMessageManager()
        || door().closedByThisThread())
        return true;

    closer = std::this_thread::get_id();

    // A loop told to stop may never answer: closed as soon as no dispatch is under way.
    if (mm->hasStopMessageBeenSent())
    {
        closedLoop = door().closeWhenQuiet (*this);
        return false;
    }

    Wait wait;
    wait.hold = this;
    wait.lock = &lock;
    wait.limit = std::max<Clock::duration> (limit, Clock::duration::zero());
    if (! door().arm (wait))
    {
        // Nothing would end a wait that is not answered.
        closedLoop = door().closeWhenQuiet (*this);
        return false;
    }

    if (auto* pause = whenArmedForTests.load())
        pause();

    // The lock's wait has no time limit of its own: the counting thread aborts it when it gives up, and after
    // that no wait is begun again. An abort that comes before a wait has begun makes that wait return at once.
    bool gained = false;
    while (! gained && ! wait.givenUp.load())
    {
        // False when aborted by the counting thread, when the lock's message could not be posted (the loop
        // is stopping) and when an abort left over from an earlier engage is met: tried again until answered
        // or given up on.
        gained = lock.tryEnter();
        if (! gained && ! wait.givenUp.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    door().disarm (wait);

    parked = gained;
    closedLoop = wait.closedLoop;
    return gained;
}

void MessageThreadHold::release() noexcept
{
    if (parked)
    {
        lock.exit();
        parked = false;
    }
    if (closedLoop)
    {
        door().open (*this);
        closedLoop = false;
    }
}

} // namespace zv
