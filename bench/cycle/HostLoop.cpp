/*
 * Waits by running the message loop in 5 ms slices up to a deadline, so queued callbacks run
 * meanwhile.
 */
#include "HostLoop.h"

#include <juce_events/juce_events.h>

namespace kst::cycle
{

double now() { return juce::Time::getMillisecondCounterHiRes(); }

void runLoopFor (double ms)
{
    const auto end = now() + ms;
    while (now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

bool runLoopUntil (const std::function<bool()>& cond, double ms)
{
    const auto end = now() + ms;
    while (! cond() && now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    // Asked again, so a condition met during the last slice still counts.
    return cond();
}

} // namespace kst::cycle
