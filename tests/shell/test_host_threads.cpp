// A host's own threads beside the message thread: the hold that parks the message thread, and a processor
// prepared, saved, loaded and freed on a thread of the host's while its timer does the idle work.

#include "KstHoldWatch.h"
#include "KstThreadProbe.h"
#include "ShellTestSupport.h"
#include "ZvMessageThreadHold.h"
#include "ZvThreadNames.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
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

namespace
{
using HoldClock = MessageThreadHold::Clock;

/** Runs `work` on a thread of the host's and waits, without dispatching, until it has ended. A thread that
    never ends by itself (a hold that waits for ever on a message thread that does not answer) fails the test
    after `stuckAfter` and is then let go by dispatching, so that the test ends. */
void runUndispatched (const std::function<void()>& work, std::chrono::milliseconds stuckAfter = std::chrono::minutes (1))
{
    std::atomic<bool> finished { false };
    std::thread host ([&] {
        work();
        finished = true;
    });
    const bool ended = kst::test::waitUntil ([&] { return finished.load(); }, stuckAfter);
    if (! ended)
        dispatchUntil ([&] { return finished.load(); }, 60000);
    host.join();
    EXPECT_TRUE (ended) << "the host's thread did not end by itself: it waits on for the message thread";
}

/** Every look of the counting thread asked to wake at the earliest moment an armed wait could be given up
    on, or a period on when that is later: never later than a give-up that is due. */
void expectWakesAtTheEarliestGiveUp (const std::vector<MessageThreadHold::Look>& looks)
{
    int armedLooks = 0;
    for (const auto& look : looks)
    {
        if (look.armed == 0)
            continue;
        ++armedLooks;
        const auto ms = [&look] (HoldClock::time_point t) { return std::chrono::duration<double, std::milli> (t - look.at).count(); };
        EXPECT_EQ (look.wake, std::min (look.giveUpAt, look.at + MessageThreadHold::lookPeriod))
            << "a look asked to wake " << ms (look.wake) << " ms on, with the earliest give-up " << ms (look.giveUpAt) << " ms on";
    }
    EXPECT_GT (armedLooks, 0) << "the counting thread never looked at an armed wait";
}
} // namespace

TEST (MessageThreadHold, AMessageThreadThatDoesNotAnswerIsGivenUpOnAndTheLoopClosedUntilRelease)
{
    // Nothing dispatches while the host's thread waits: after its limit it gives up instead of hanging, with
    // the loop closed in place of the parked thread. The message thread that comes back meanwhile waits at
    // the door, outside any callback, until the hold is released; then the loop runs again.
    const kst::test::HoldWatch watch;
    Journal journal;
    bool engaged = true, holding = false;
    std::atomic<bool> gaveUp { false }, released { false };
    std::atomic<int> waitedAtTheDoor { 0 };
    std::thread host ([&] {
        MessageThreadHold hold;
        engaged = hold.engage (150ms);
        holding = hold.isHolding();
        journal.add ("given up");
        juce::MessageManager::callAsync ([&] { journal.add ("message"); });
        gaveUp = true;
        // The work done under the hold goes on until the message thread is surely back, at the closed door.
        kst::test::waitUntil ([] { return MessageThreadHold::waitingToDispatchForTests() > 0; });
        waitedAtTheDoor = MessageThreadHold::waitingToDispatchForTests();
        journal.add ("released");
        hold.release();
        released = true;
    });
    const bool ended = kst::test::waitUntil ([&] { return gaveUp.load(); });
    EXPECT_TRUE (ended) << "the hold never gave up on a message thread that does not answer";
    // Back to the loop: the message posted under the hold runs only once it is released.
    EXPECT_TRUE (dispatchUntil ([&] { return released && journal.get().contains ("message"); }, 60000));
    host.join();
    EXPECT_FALSE (engaged);
    EXPECT_TRUE (holding) << "given up, the hold did not close the loop";
    EXPECT_EQ (waitedAtTheDoor.load(), 1) << "the message thread did not wait at the closed door";
    EXPECT_EQ (journal.get().joinIntoString (" "), "given up released message");
    expectWakesAtTheEarliestGiveUp (watch.looks());

    // The abandoned request, dispatched later, does not keep the message thread, and a new hold works.
    std::atomic<bool> later { false };
    std::thread again ([&] {
        MessageThreadHold hold;
        later = hold.engage() && hold.isHolding();
    });
    EXPECT_TRUE (dispatchUntil ([&] { return later.load(); }, 20000));
    again.join();
}

TEST (MessageThreadHold, TheCountingThreadWakesForTheEarliestGiveUp)
{
    // Two holds wait at once, with limits of 150 and 400 ms, on a message thread that never answers. Each look
    // asks to wake for the earlier give-up (or a period on), never later: each gives up by itself, the
    // earlier first, and not before its limit. A dispatch under way on another thread keeps both from counting
    // until both are armed, so that they count from the same moment however the threads are scheduled.
    const kst::test::HoldWatch watch;
    HoldClock::time_point start, gaveUp[2];
    bool engaged[2] = { true, true };
    runUndispatched ([&] {
        std::optional<MessageThreadHold::Dispatch> busy;
        busy.emplace();
        const auto engage = [&] (int i, std::chrono::milliseconds limit) {
            return std::thread ([&, i, limit] {
                MessageThreadHold hold;
                engaged[i] = hold.engage (limit);
                gaveUp[i] = HoldClock::now();
            });
        };
        auto shorter = engage (0, 150ms), longer = engage (1, 400ms);
        kst::test::waitUntil ([&] { return watch.armings() == 2; });
        start = HoldClock::now();
        busy.reset();
        shorter.join();
        longer.join();
    });
    EXPECT_FALSE (engaged[0]);
    EXPECT_FALSE (engaged[1]);
    EXPECT_GE (gaveUp[0] - start, 150ms) << "gave up before its limit";
    EXPECT_GE (gaveUp[1] - start, 400ms) << "gave up before its limit";
    const auto looks = watch.looks();
    expectWakesAtTheEarliestGiveUp (looks);
    // While both were armed, the give-up asked for was the shorter one's.
    int bothArmed = 0;
    for (const auto& look : looks)
        if (look.armed == 2)
        {
            ++bothArmed;
            EXPECT_LE (look.giveUpAt, look.at + 150ms);
        }
    EXPECT_GT (bothArmed, 0) << "the two waits were never armed together: this test checked nothing of the earliest";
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
        EXPECT_TRUE (holding) << "given up, the hold did not close the loop";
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

namespace
{
/** What happened around an engine whose first idle work keeps the message thread inside it. */
struct InsideIdle
{
    std::function<void()> during;                      // runs inside the first idle work
    std::atomic<bool> entered { false }, inside { false }, destroyed { false };
    std::atomic<int> prepares { 0 }, clashes { 0 };    // prepares, and prepares or destruction beside the idle work
};

class HeldIdleEngine : public Engine
{
public:
    explicit HeldIdleEngine (InsideIdle& i) : idleWork (i) {}
    ~HeldIdleEngine() override
    {
        noteControl();
        idleWork.destroyed = true;
    }

    void prepare (double, int, int) override
    {
        noteControl();
        ++idleWork.prepares;
    }
    void process (juce::AudioBuffer<float>&, const float*, const HostInfo&) override {}
    void idle (const float*) override
    {
        if (idleWork.entered.exchange (true))
            return;
        idleWork.inside = true;
        idleWork.during();
        idleWork.inside = false;
    }
    void report (juce::DynamicObject&) override {}
    void message (const juce::var&) override {}
    juce::String saveState() override { return "{}"; }
    void restoreState (const juce::String&) override {}

private:
    void noteControl()
    {
        if (idleWork.inside.load())
            ++idleWork.clashes;
    }

    InsideIdle& idleWork;
};

/** Stops this whole process for `seconds` from a child process once `when` holds; the child's exit status
    says whether it saw the process stopped. Returns when the process runs again. */
class ProcessStop
{
public:
    ProcessStop (std::function<bool()> when, int seconds)
        : thread ([this, when = std::move (when), seconds] {
              if (! kst::test::waitUntil (when, std::chrono::minutes (2)))
                  return;
              const pid_t parent = ::getpid();
              const pid_t child = ::fork();
              if (child == 0)
              {
                  // Only what is safe after a fork of a process with threads.
                  ::kill (parent, SIGSTOP);
                  bool seenStopped = false;
                  char path[64], stat[512];
                  std::snprintf (path, sizeof path, "/proc/%d/stat", (int) parent);
                  for (int i = 0; i < 100000 && ! seenStopped; ++i)
                  {
                      const int fd = ::open (path, O_RDONLY);
                      const auto n = fd >= 0 ? ::read (fd, stat, sizeof stat - 1) : -1;
                      if (fd >= 0)
                          ::close (fd);
                      if (n > 0)
                      {
                          stat[n] = 0;
                          const char* state = std::strrchr (stat, ')');
                          seenStopped = state != nullptr && state[1] == ' ' && state[2] == 'T';
                      }
                  }
                  const timespec stopFor { seconds, 0 };
                  ::nanosleep (&stopFor, nullptr);
                  ::kill (parent, SIGCONT);
                  ::_exit (seenStopped ? 0 : 2);
              }
              int status = -1;
              if (child > 0)
                  ::waitpid (child, &status, 0);
              stoppedAndResumed = child > 0 && WIFEXITED (status) && WEXITSTATUS (status) == 0;
              resumedAt = MessageThreadHold::Clock::now();
              resumed = true;
          })
    {
    }

    ~ProcessStop() { finish(); }

    /** Waits for the stop's end; whether the process was seen stopped and ran again. */
    bool finish()
    {
        if (thread.joinable())
            thread.join();
        return stoppedAndResumed;
    }

    std::atomic<bool> resumed { false };
    MessageThreadHold::Clock::time_point resumedAt; // set before `resumed`
    bool stoppedAndResumed = false;                 // set before `resumed`

private:
    std::thread thread;
};
} // namespace

TEST (ShellProcessor, AHostThreadWaitsForIdleWorkThatRunsPastTheHoldsLimit)
{
    // The message thread is kept inside the engine's idle work (a timer callback of the processor's) while a
    // host's thread frees the processor or prepares it: the callback runs on for 4 s, past the hold's 3 s
    // limit, or the whole process is stopped for 4 s meanwhile. The host's thread goes on only once the
    // callback has ended: nothing is freed or prepared under it.
    enum class Case { freed, prepared, freedAcrossAStop };
    for (const auto which : { Case::freed, Case::prepared, Case::freedAcrossAStop })
    {
        SCOPED_TRACE (which == Case::freed ? "freed" : which == Case::prepared ? "prepared" : "freed, process stopped");
        const kst::test::HoldWatch watch;
        InsideIdle idleWork;
        test::EngineProbe unused;
        auto config = test::testConfig (unused);
        config.makeEngine = [&idleWork] { return std::make_unique<HeldIdleEngine> (idleWork); };
        auto p = std::make_unique<ShellProcessor> (config);
        p->prepareToPlay (48000.0, 256); // on the message thread: the timer's idle work begins

        std::unique_ptr<ProcessStop> stop;
        bool waitedPast = false;
        const auto gone = [&] { return idleWork.destroyed.load() || idleWork.prepares.load() > 1; };
        if (which == Case::freedAcrossAStop)
        {
            stop = std::make_unique<ProcessStop> ([&] { return watch.armings() > 0; }, 4);
            idleWork.during = [&] {
                // On after the stop until the counting thread has looked again and kept the wait.
                kst::test::waitUntil ([&] { return gone() || stop->resumed.load(); }, std::chrono::minutes (2));
                if (stop->resumed)
                    kst::test::waitUntil ([&] { return gone() || watch.lookedArmedSince (stop->resumedAt); });
                waitedPast = stop->resumed && watch.lookedArmedSince (stop->resumedAt);
            };
        }
        else
        {
            idleWork.during = [&] { waitedPast = watch.holdPast (4000ms, gone); };
        }

        std::atomic<bool> done { false };
        std::thread host ([&] {
            kst::test::waitUntil ([&] { return idleWork.inside.load(); }, std::chrono::minutes (2));
            if (which == Case::prepared)
                p->prepareToPlay (44100.0, 512);
            else
                p.reset();
            done = true;
        });
        EXPECT_TRUE (dispatchUntil ([&] { return done.load(); }, 120000));
        host.join();
        if (stop != nullptr)
            EXPECT_TRUE (stop->finish()) << "the process was not seen stopped";
        EXPECT_TRUE (idleWork.entered) << "the timer did no idle work: this test checked nothing";
        EXPECT_EQ (idleWork.clashes.load(), 0) << "the host's thread went on while the callback ran";
        EXPECT_TRUE (waitedPast) << "the hold gave up while the message thread was inside the callback";
        EXPECT_TRUE (which == Case::prepared ? idleWork.prepares.load() == 2 : idleWork.destroyed.load());
        p.reset();
    }
}
