// A host's own threads beside the message thread: the hold that parks the message thread, and a processor
// prepared, saved, loaded and freed on a thread of the host's while its timer does the idle work.

#include "ShellTestSupport.h"
#include "ZvMessageThreadHold.h"

#include <atomic>
#include <chrono>
#include <mutex>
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
