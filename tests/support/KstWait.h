#pragma once

// Waits of the tests that need no framework: a wait on a condition, and a writer thread beside the
// test's own that goes on until enough reads surely ran beside it.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace kst::test
{

/** Looks at `condition` again and again until it holds or `limit` has passed; returns whether it holds.
    Between looks it sleeps a tenth of a millisecond, which leaves the processor to the thread it waits
    for (yielding would not, on a core that thread shares). The limit only ends the wait for a thread that
    is stuck: make it generous (a loaded machine may leave the other thread unscheduled for a long while). */
inline bool waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds (60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
    return true;
}

/** A thread that calls `write (k)` for k = 0, 1, 2, ... (an audio thread's blocks, a host's calls) while
    the test's own thread reads in a loop on `running()`:

        kst::test::WriterThread audio (3000, 20, [&] (int k) { ... });
        while (audio.running())
            ...   // one read
        const int written = audio.finish();

    The writer makes at least `writes` calls, and goes on until `readsBeside` reads have begun after its
    first call ended and been completed: that many reads surely ran beside it, however the two threads are
    scheduled (one may run to its end before the other starts). Nothing here waits on the other thread for
    a time; the writer does not sleep while it goes on. */
class WriterThread
{
public:
    WriterThread (int writes, int readsBeside, std::function<void (int)> write)
        : thread ([this, writes, readsBeside, write = std::move (write)]
                  {
                      for (int k = 0; k < writes || (beside.load() < readsBeside && ! stop.load()); ++k)
                      {
                          write (k);
                          count.store (k + 1);
                      }
                      done.store (true);
                  })
    {
    }

    ~WriterThread()
    {
        stop.store (true);   // a test that stopped reading (a failed assertion) lets the writer end
        if (thread.joinable())
            thread.join();
    }

    /** Called before each read: false once the writer has ended. Counts the read before it as one beside
        the writer when that read began after the writer's first call had ended. */
    bool running()
    {
        if (readBegunAfterAWrite)
            ++beside;
        readBegunAfterAWrite = count.load() > 0;
        return ! done.load();
    }

    /** Calls the writer has ended so far. */
    int written() const { return count.load(); }

    /** Waits for the writer to end (it ends by itself once its reads are in); returns the calls it made. */
    int finish()
    {
        if (thread.joinable())
            thread.join();
        return count.load();
    }

    /** Reads counted beside the writer so far. */
    int readsBeside() const { return beside.load(); }

private:
    std::atomic<int> count { 0 };        // calls ended
    std::atomic<int> beside { 0 };       // reads counted beside the writer
    std::atomic<bool> done { false }, stop { false };
    bool readBegunAfterAWrite = false;   // the reading thread's own
    std::thread thread;                  // last: starts once everything above is made
};

} // namespace kst::test
