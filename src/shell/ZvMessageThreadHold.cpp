#include "ZvMessageThreadHold.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zv
{

MessageThreadHold::MessageThreadHold (bool engageNow)
{
    if (engageNow)
        engage();
}

MessageThreadHold::~MessageThreadHold() { release(); }

bool MessageThreadHold::engage (std::chrono::milliseconds limit)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (held || mm == nullptr || mm->isThisTheMessageThread() || mm->currentThreadHasLockedMessageManager())
        return true;

    // The lock's wait has no time limit of its own: a watchdog aborts it once the limit has passed.
    std::mutex m;
    std::condition_variable cv;
    bool settled = false;
    std::thread watchdog ([&] {
        std::unique_lock<std::mutex> l (m);
        if (! cv.wait_for (l, limit, [&] { return settled; }))
            lock.abort();
    });

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool gained = false;
    while (! gained && ! mm->hasStopMessageBeenSent() && std::chrono::steady_clock::now() < deadline)
    {
        // False when aborted by the watchdog, when the lock's message could not be posted (the loop is
        // stopping) and, rarely, spuriously: looked at again until the limit.
        gained = lock.tryEnter();
        if (! gained)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    {
        std::lock_guard<std::mutex> l (m);
        settled = true;
    }
    cv.notify_all();
    watchdog.join();

    held = gained;
    return gained;
}

void MessageThreadHold::release()
{
    if (held)
    {
        lock.exit();
        held = false;
    }
}

} // namespace zv
