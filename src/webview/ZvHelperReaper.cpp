#include "ZvHelperReaper.h"
#include "ZvThreadNames.h"

#include <pthread.h>

#include <vector>

namespace zv
{
namespace
{
constexpr auto reapInterval = std::chrono::milliseconds (5); // how often a closing helper is looked at
constexpr size_t historySize = 64;                           // helpers whose end is remembered
} // namespace

HelperReaper& HelperReaper::instance()
{
    static HelperReaper r;
    return r;
}

void HelperReaper::adopt (std::unique_ptr<ClosingHelper> h)
{
    std::lock_guard<std::mutex> l (lock);
    entries.push_back ({ std::move (h), std::chrono::steady_clock::now() + exitGrace });
    if (! busy)
    {
        if (worker.joinable())
            worker.join(); // it has left its loop
        busy = true;
        worker = std::thread ([this] { loop(); });
    }
}

size_t HelperReaper::pending()
{
    std::lock_guard<std::mutex> l (lock);
    return entries.size() + handling;
}

std::optional<HelperEnd> HelperReaper::ended (int pid)
{
    std::lock_guard<std::mutex> l (lock);
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->pid == pid)
            return *it;
    return std::nullopt;
}

void HelperReaper::note (const HelperEnd& e)
{
    if (e.pid <= 0)
        return; // never started
    history.push_back (e);
    while (history.size() > historySize)
        history.pop_front();
}

HelperReaper::~HelperReaper()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> l (lock);
        t = std::move (worker);
    }
    if (t.joinable())
        t.join();
}

void HelperReaper::loop()
{
    pthread_setname_np (pthread_self(), reaperName);
    std::unique_lock<std::mutex> l (lock);
    while (! entries.empty())
    {
        std::vector<ClosingHelper*> overdue;
        struct Finished
        {
            std::unique_ptr<ClosingHelper> helper;
            int passes; // over it, this one included
        };
        std::vector<Finished> done, left;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = entries.begin(); it != entries.end();)
        {
            ++it->passes;
            if (it->helper->reap())
                done.push_back ({ std::move (it->helper), it->passes });
            else if (now >= it->deadline && it->killed)
                left.push_back ({ std::move (it->helper), it->passes });
            else
            {
                if (now >= it->deadline)
                {
                    // The last resort: it did not end when asked.
                    overdue.push_back (it->helper.get());
                    it->killed = true;
                    it->deadline = now + killGrace;
                }
                ++it;
                continue;
            }
            it = entries.erase (it);
        }
        const bool waiting = ! entries.empty();
        handling = done.size() + left.size();
        l.unlock(); // a new helper may be handed over meanwhile; those here stay in the list or with this thread
        for (auto* h : overdue)
            h->kill();
        for (auto& h : left)
            h.helper->leave();
        std::vector<HelperEnd> ends;
        for (auto* list : { &done, &left })
            for (auto& h : *list)
            {
                ends.push_back (h.helper->end());
                ends.back().passes = h.passes;
            }
        done.clear(); // joins the helpers' threads, which end at once (see HelperLink)
        left.clear();
        if (waiting)
            std::this_thread::sleep_for (reapInterval);
        l.lock();
        for (auto& e : ends)
            note (e);
        handling = 0;
    }
    busy = false;
}

} // namespace zv
