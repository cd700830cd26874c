#include "ZvFrameRest.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <vector>

namespace zv::framerest
{
namespace
{

// The framework's frame timer class (a member of each of its Linux windows), by its type's name.
constexpr const char* frameTimerType = "N4juce18LinuxComponentPeer18LinuxVBlankManagerE";

// Farthest a window's frame timer lies from the start of the window object, in bytes.
constexpr std::ptrdiff_t largestWindowObject = 8192;

/** One window of the framework's whose frame timer is known. Message thread only. */
struct Entry
{
    juce::ComponentPeer* peer = nullptr; // the window object
    void* window = nullptr;              // its native window: a new window at the same address is another
    juce::Timer* timer = nullptr;        // its frame timer, a member of `peer`
    int hz = 0;                          // the rate the framework last asked for
    bool resting = false;                // stopped while the window cannot be seen
};

std::vector<Entry>& entries()
{
    static std::vector<Entry> list;
    return list;
}

/** Drops the entries of windows that have gone (or whose address a new window has taken). */
void prune()
{
    auto& list = entries();
    list.erase (std::remove_if (list.begin(), list.end(), [] (const Entry& e) {
                    return ! juce::ComponentPeer::isValidPeer (e.peer) || e.peer->getNativeHandle() != e.window;
                }),
                list.end());
}

Entry* find (juce::ComponentPeer& peer)
{
    for (auto& e : entries())
        if (e.peer == &peer && e.window == peer.getNativeHandle())
            return &e;
    return nullptr;
}

/** The window whose object holds `timer`: of the living windows, the one that starts last at or before the
    timer's address (objects do not overlap, and the timer's window is alive while its timer starts). */
juce::ComponentPeer* ownerOf (const juce::Timer& timer)
{
    const auto* at = reinterpret_cast<const char*> (&timer);
    juce::ComponentPeer* best = nullptr;
    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
    {
        auto* peer = juce::ComponentPeer::getPeer (i);
        const auto* start = reinterpret_cast<const char*> (peer);
        if (start <= at && (best == nullptr || start > reinterpret_cast<const char*> (best)))
            best = peer;
    }
    if (best == nullptr || at - reinterpret_cast<const char*> (best) >= largestWindowObject)
        return nullptr;
    return best;
}

} // namespace

bool frameTimerStarting (juce::Timer& timer, int hz)
{
    if (std::strcmp (typeid (timer).name(), frameTimerType) != 0)
        return false;
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || ! mm->currentThreadHasLockedMessageManager())
        return false;
    auto* owner = ownerOf (timer);
    if (owner == nullptr)
        return false;
    prune();
    auto* e = find (*owner);
    if (e == nullptr)
    {
        entries().push_back ({ owner, owner->getNativeHandle(), &timer, hz, false });
        return false;
    }
    e->timer = &timer;
    e->hz = hz;
    if (! e->resting)
        return false;
    timer.stopTimer();
    return true;
}

void setResting (juce::ComponentPeer& peer, bool resting)
{
    prune();
    auto* e = find (peer);
    if (e == nullptr || e->resting == resting)
        return;
    e->resting = resting;
    if (resting)
        e->timer->stopTimer();
    else if (e->hz > 0)
        e->timer->startTimerHz (e->hz);
}

bool isResting (juce::ComponentPeer& peer)
{
    prune();
    const auto* e = find (peer);
    return e != nullptr && e->resting && ! e->timer->isTimerRunning();
}

} // namespace zv::framerest
