#pragma once

// The end of a web view helper's life: a helper that was asked to close is reaped in the background once
// it has ended with every process it started, or killed with them when it overstays. No wait here is
// without a bound: what a kill cannot end (a process stuck in the kernel) is left behind.

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zv
{

/** How a closing helper ended, as its reaping found it. */
struct HelperEnd
{
    enum class How
    {
        exited,    // it ended by itself: `code` is its exit status
        signalled, // a signal ended it: `code` is the signal's number
        unknown    // the host reaped it before it could be looked at
    };
    int pid = 0;
    How how = How::unknown;
    int code = 0;
    bool killed = false;   // it overstayed its grace time and was killed
    bool leftBehind = false; // it, or a process it started, had not ended when the kill's time was over
    int passes = 0;        // the reaper's passes over it (one every few milliseconds), the one that finished it
                           // included: 1 when it had ended with every process it started before it was handed over
};

/** A helper that was asked to close: reaped when it has ended with every process it started, killed
    with them when it overstays. */
class ClosingHelper
{
public:
    virtual ~ClosingHelper() = default;
    /** True once the process and those it started have ended, and it has been reaped; never blocks. */
    virtual bool reap() = 0;
    /** Sends the process and those it started a signal that ends them; never blocks (reap() tells when
        they have ended). */
    virtual void kill() = 0;
    /** Gives up on what a kill did not end in its time (a process stuck in the kernel, as in a driver's
        hang): reaps the process if it has ended, and leaves the rest to the host or the system; never
        blocks. */
    virtual void leave() = 0;
    /** How it ended, once reaped, killed or left. */
    virtual HelperEnd end() const = 0;
};

/** Reaps closing helpers on a thread of its own, so that closing a web view never waits for its helper.
    The thread runs only while a helper is closing; the last owner of the module (its unloading, or the
    program's exit) waits for the helpers still closing, at most their grace time and the kill's time. */
class HelperReaper
{
public:
    /** A closing helper's time to end by itself with WebKit's processes: more than the helper's own
        bounded wait for them. */
    static constexpr std::chrono::milliseconds exitGrace { 6000 };
    /** A killed helper's time to end. A process that a kill has not ended by then is stuck where no
        signal reaches it: it is left unreaped (if it ever ends, the host or, once the host has gone, the
        system reaps it; until then it keeps only its process id). */
    static constexpr std::chrono::milliseconds killGrace { 2000 };

    static HelperReaper& instance();

    /** Takes a helper that was asked to close. */
    void adopt (std::unique_ptr<ClosingHelper> h);

    /** Helpers still closing (for tests and diagnostics). */
    size_t pending();

    /** How the helper with this process id ended, if it is one of the last helpers finished here (for
        tests and diagnostics). */
    std::optional<HelperEnd> ended (int pid);

    ~HelperReaper();

private:
    HelperReaper() = default;

    struct Entry
    {
        std::unique_ptr<ClosingHelper> helper;
        std::chrono::steady_clock::time_point deadline; // killed after this, or left once killed
        bool killed = false;
        int passes = 0; // passes over it so far
    };

    void loop();
    void note (const HelperEnd& e);

    std::mutex lock;
    std::list<Entry> entries;
    std::deque<HelperEnd> history; // the last helpers finished, newest last
    std::thread worker;
    bool busy = false;   // the worker is in its loop
    size_t handling = 0; // helpers taken from the list and being finished
};

} // namespace zv
