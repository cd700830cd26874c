#pragma once

// The message thread's holds seen from a test: when a hold's wait was armed and what the thread that counts
// the waits decided at each of its looks; and a callback kept on the message thread until a hold has surely
// waited for it past a given time.

#include "KstWait.h"
#include "ZvMessageThreadHold.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace kst::test
{

/** Records the holds' armings and the counting thread's looks for its own life (one at a time). */
class HoldWatch
{
public:
    using Hold = zv::MessageThreadHold;
    using Clock = Hold::Clock;

    HoldWatch()
    {
        {
            const std::lock_guard<std::mutex> l (lock());
            current() = this;
        }
        Hold::whenArmedForTests = armedHook;
        Hold::whenLookedForTests = lookedHook;
    }

    ~HoldWatch()
    {
        Hold::whenArmedForTests = nullptr;
        Hold::whenLookedForTests = nullptr;
        const std::lock_guard<std::mutex> l (lock());
        current() = nullptr;
    }

    /** Every look so far, in order. */
    std::vector<Hold::Look> looks() const
    {
        const std::lock_guard<std::mutex> l (lock());
        return seen;
    }

    /** Waits armed so far. */
    int armings() const { return armedCount.load(); }

    /** When the last wait was armed. */
    Clock::time_point lastArmed() const
    {
        const std::lock_guard<std::mutex> l (lock());
        return armedAt;
    }

    /** The counting thread has looked at `t` or later and found a wait still armed. */
    bool lookedArmedSince (Clock::time_point t) const
    {
        const std::lock_guard<std::mutex> l (lock());
        for (auto it = seen.rbegin(); it != seen.rend() && it->at >= t; ++it)
            if (it->armed > 0)
                return true;
        return false;
    }

    /** Keeps the calling thread (inside a callback on the message thread) until a wait has been armed and then
        looked at, still armed, `past` after its arming or later, or until `stop` holds. True when the look
        came: a hold that gave up before `past` had done so by then. */
    bool holdPast (std::chrono::milliseconds past, const std::function<bool()>& stop) const
    {
        if (! waitUntil ([&] { return stop() || armings() > 0; }, std::chrono::minutes (2)) || armings() == 0)
            return false;
        const auto from = lastArmed() + past;
        waitUntil ([&] { return stop() || lookedArmedSince (from); }, past + std::chrono::minutes (2));
        return lookedArmedSince (from);
    }

private:
    static HoldWatch*& current()
    {
        static HoldWatch* watch = nullptr;
        return watch;
    }

    /** Guards the watch in use and what it records (the hooks run on other threads). */
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }

    static void armedHook()
    {
        const std::lock_guard<std::mutex> l (lock());
        if (auto* w = current())
        {
            w->armedAt = Clock::now();
            ++w->armedCount;
        }
    }

    static void lookedHook (const Hold::Look& look)
    {
        const std::lock_guard<std::mutex> l (lock());
        if (auto* w = current())
            w->seen.push_back (look);
    }

    std::vector<Hold::Look> seen;
    Clock::time_point armedAt;
    std::atomic<int> armedCount { 0 };
};

} // namespace kst::test
