// A host's own threads beside the message thread: the hold that parks the message thread, and a processor
// prepared, saved, loaded and freed on a thread of the host's while its timer does the idle work.

#include "KstThreadProbe.h"
#include "ShellTestSupport.h"
#include "ZvMessageThreadHold.h"
#include "ZvThreadNames.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace zv;
using namespace std::chrono_literals;

namespace
{
/** Runs the message loop until `done` holds or `ms` pass; returns `done`. */
bool dispatchUntil (const std::function<bool()>& done, int ms)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + ms;
    while (! done() && juce::Time::getMillisecondCounterHiRes() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return done();
}

/** What happened, in order, on any thread. */
struct Journal
{
    void add (const char* what)
    {
        std::lock_guard<std::mutex> l (lock);
        lines.add (what);
    }
    juce::StringArray get()
    {
        std::lock_guard<std::mutex> l (lock);
        return lines;
    }
    std::mutex lock;
    juce::StringArray lines;
};
} // namespace

TEST (MessageThreadHold, MessagesWaitUntilTheHoldIsReleased)
{
    Journal journal;
    std::atomic<bool> finished { false };
    bool engaged = false, locked = false;
    std::thread host ([&] {
        MessageThreadHold hold;
        engaged = hold.engage();
        locked = juce::MessageManager::getInstance()->currentThreadHasLockedMessageManager();
        journal.add ("held");
        juce::MessageManager::callAsync ([&] { journal.add ("message"); });
        std::this_thread::sleep_for (20ms); // the work done under the hold
        journal.add ("released");
        hold.release();
        finished = true;
    });
    EXPECT_TRUE (dispatchUntil ([&] { return finished && journal.get().contains ("message"); }, 20000));
    host.join();
    EXPECT_TRUE (engaged);
    EXPECT_TRUE (locked);
    EXPECT_EQ (journal.get().joinIntoString (" "), "held released message");
}

TEST (MessageThreadHold, OnTheMessageThreadItHoldsNothing)
{
    MessageThreadHold hold;
    EXPECT_TRUE (hold.engage());
    EXPECT_FALSE (hold.isHolding());
}

TEST (MessageThreadHold, AMessageThreadThatDoesNotAnswerIsGivenUpOn)
{
    // Nothing dispatches while the host's thread waits: it gives up at its limit instead of hanging.
    bool engaged = true, holding = true;
    std::thread host ([&] {
        MessageThreadHold hold;
        engaged = hold.engage (150ms);
        holding = hold.isHolding();
    });
    host.join();
    EXPECT_FALSE (engaged);
    EXPECT_FALSE (holding);

    // The abandoned request, dispatched later, does not keep the message thread, and a new hold works.
    std::atomic<bool> later { false };
    std::thread again ([&] {
        MessageThreadHold hold;
        later = hold.engage() && hold.isHolding();
    });
    EXPECT_TRUE (dispatchUntil ([&] { return later.load(); }, 20000));
    again.join();
}

namespace
{
/** Sets the hook the hold calls once its give-up is armed, for the life of a test. */
struct WhenArmed
{
    explicit WhenArmed (void (*hook)()) { MessageThreadHold::whenArmedForTests = hook; }
    ~WhenArmed() { MessageThreadHold::whenArmedForTests = nullptr; }
};

std::atomic<int> pauseAfterArmingMs { 0 }, pausesTaken { 0 };

void pauseAfterArming()
{
    ++pausesTaken;
    std::this_thread::sleep_for (std::chrono::milliseconds (pauseAfterArmingMs.load()));
}

double msSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}
} // namespace

TEST (MessageThreadHold, AHostThreadHeldUpAfterArmingStillGivesUpAtItsLimit)
{
    // The engaging thread is held up between arming its give-up and its first wait, for less and for more
    // than its limit, while the message thread never answers: it still gives up by itself, not before its
    // limit. Only a thread that would wait for the message thread for ever is let go by dispatching (after
    // half a minute: a loaded machine may be slow to run the watchdog and the engaging thread again).
    constexpr auto limit = 100ms;
    for (const int pause : { 60, 250 })
    {
        SCOPED_TRACE (pause);
        pauseAfterArmingMs = pause;
        pausesTaken = 0;
        MessageThreadHold hold;
        std::atomic<bool> finished { false };
        bool engaged = true, holding = true;
        double tookMs = -1.0;
        {
            const WhenArmed hook (pauseAfterArming);
            std::thread host ([&] {
                const auto start = std::chrono::steady_clock::now();
                engaged = hold.engage (limit);
                tookMs = msSince (start);
                holding = hold.isHolding();
                hold.release();
                finished = true;
            });
            // Nothing is dispatched until the host's thread is back or plainly stuck; a stuck one is then let go
            // by dispatching its request.
            const auto stuckAfter = std::chrono::steady_clock::now() + limit + std::chrono::milliseconds (pause) + 30s;
            while (! finished && std::chrono::steady_clock::now() < stuckAfter)
                std::this_thread::sleep_for (1ms);
            const bool gaveUp = finished.load();
            if (! gaveUp)
                dispatchUntil ([&] { return finished.load(); }, 20000);
            host.join();
            EXPECT_TRUE (gaveUp) << "the host's thread waited on past its limit";
        }
        EXPECT_EQ (pausesTaken.load(), 1);
        EXPECT_FALSE (engaged);
        EXPECT_FALSE (holding);
        EXPECT_GE (tookMs, (double) std::max (100, pause)) << "gave up before its limit";

        // The same hold, engaged again while the message thread runs, holds it.
        std::atomic<bool> heldAgain { false }, doneAgain { false };
        std::thread again ([&] {
            heldAgain = hold.engage() && hold.isHolding();
            hold.release();
            doneAgain = true;
        });
        EXPECT_TRUE (dispatchUntil ([&] { return doneAgain.load(); }, 20000));
        again.join();
        EXPECT_TRUE (heldAgain);
    }
}

namespace
{
/** The ids of this process's threads. */
std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task", error))
        ids.insert (task.path().filename().string());
    return ids;
}

std::mutex threadsSeenLock;
std::set<std::string> threadsSeen;
std::atomic<int> armings { 0 };

/** Notes the threads alive while a hold is armed. */
void noteThreads()
{
    ++armings;
    const auto ids = threadIds();
    std::lock_guard<std::mutex> l (threadsSeenLock);
    threadsSeen.insert (ids.begin(), ids.end());
}
} // namespace

TEST (MessageThreadHold, HoldsInARowStartNoThreadEach)
{
    // Thousands of holds, each engaged and released on a host's thread while the message thread runs: the
    // threads alive while they are armed are the same ones throughout, give or take the one that times the
    // waits (started with the first hold of the process).
    constexpr int holds = 500;
    armings = 0;
    threadsSeen.clear();
    std::set<std::string> before;
    std::atomic<int> held { 0 };
    std::atomic<bool> finished { false };
    {
        const WhenArmed hook (noteThreads);
        std::thread host ([&] {
            before = threadIds();
            for (int i = 0; i < holds; ++i)
            {
                MessageThreadHold hold;
                if (hold.engage() && hold.isHolding())
                    ++held;
            }
            finished = true;
        });
        EXPECT_TRUE (dispatchUntil ([&] { return finished.load(); }, 60000));
        host.join();
    }
    EXPECT_EQ (armings.load(), holds);
    EXPECT_EQ (held.load(), holds);
    std::set<std::string> started;
    for (const auto& id : threadsSeen)
        if (before.count (id) == 0)
            started.insert (id);
    EXPECT_LE (started.size(), 1u) << started.size() << " threads started for " << holds << " holds";
    // The one that times the waits goes by a name of its own, not by that of the host's thread that made it
    // (which it carries until it first runs: the holds never needed it to run).
    kst::test::waitUntil ([] { return kst::test::threads::named (holdWatchdogName).size() == 1; });
    EXPECT_EQ (kst::test::threads::named (holdWatchdogName).size(), 1u) << "no thread named \"" << holdWatchdogName << "\"";
}

namespace
{
/** Counts the times its idle work and its other calls (prepare, state, destruction) ran at once. */
struct Overlap
{
    std::atomic<int> inIdle { 0 }, inControl { 0 }, idles { 0 }, clashes { 0 };
};

class OverlapEngine : public Engine
{
public:
    explicit OverlapEngine (Overlap& o) : overlap (o) {}
    ~OverlapEngine() override { control(); }

    void prepare (double, int, int) override { control(); }
    void process (juce::AudioBuffer<float>&, const float*, const HostInfo&) override {}
    void idle (const float*) override
    {
        ++overlap.inIdle;
        if (overlap.inControl.load() != 0)
            ++overlap.clashes;
        std::this_thread::sleep_for (3ms); // long idle work, as an analysis may be
        --overlap.inIdle;
        ++overlap.idles;
    }
    void report (juce::DynamicObject&) override {}
    void message (const juce::var&) override {}
    juce::String saveState() override
    {
        control();
        return "{}";
    }
    void restoreState (const juce::String&) override { control(); }

private:
    void control()
    {
        ++overlap.inControl;
        if (overlap.inIdle.load() != 0)
            ++overlap.clashes;
        std::this_thread::sleep_for (1ms);
        --overlap.inControl;
    }

    Overlap& overlap;
};
} // namespace

TEST (ShellProcessor, AHostThreadNeverMeetsTheIdleWork)
{
    // The host makes, prepares, saves, loads and frees processors on a thread of its own while the
    // message thread runs their timers; the engine's idle work never runs beside any of those calls.
    test::EngineProbe unused;
    Overlap overlap;
    auto config = test::testConfig (unused);
    config.makeEngine = [&overlap] { return std::make_unique<OverlapEngine> (overlap); };

    constexpr int rounds = 30;
    std::atomic<int> done { 0 };
    std::atomic<bool> stalled { false };
    std::thread host ([&] {
        juce::MemoryBlock state;
        for (int round = 0; round < rounds && ! stalled; ++round)
        {
            auto p = std::make_unique<ShellProcessor> (config);
            p->prepareToPlay (48000.0, 256);
            // State calls one after the other until the timer has done its idle work twice: without care,
            // one of them would run beside it.
            const int before = overlap.idles.load();
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (overlap.idles.load() < before + 2)
            {
                if (std::chrono::steady_clock::now() > deadline)
                {
                    stalled = true;
                    break;
                }
                p->getStateInformation (state);
                p->setStateInformation (state.getData(), (int) state.getSize());
            }
            p->prepareToPlay (44100.0, 512);
            p.reset();
            ++done;
        }
    });
    const bool finished = dispatchUntil ([&] { return done.load() == rounds || stalled.load(); }, 120000);
    host.join();
    EXPECT_TRUE (finished);
    EXPECT_FALSE (stalled) << "the timer did no idle work";
    EXPECT_EQ (done.load(), rounds);
    EXPECT_EQ (overlap.clashes.load(), 0);
}
