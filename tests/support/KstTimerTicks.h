#pragma once

// A wait on the message loop counted in a timer's ticks instead of in time: what the loop's timers would
// have done by now is known to have been done, however little time a busy machine gave the loop.

#include <juce_events/juce_events.h>

namespace kst::test
{

/** Runs the message loop until a timer of `periodMs` started now has ticked `ticks` times (or, for a loop
    that runs no timer at all, `limitMs` have passed); whether it ticked that often. Every timer of that
    period or a shorter one, started before this, has been due by then and has had its callback run. */
inline bool runTimersFor (int periodMs, int ticks = 2, int limitMs = 60000)
{
    struct Counter : juce::Timer
    {
        void timerCallback() override { ++count; }
        int count = 0;
    } counter;
    counter.startTimer (periodMs);
    const auto end = juce::Time::getMillisecondCounterHiRes() + limitMs;
    while (counter.count < ticks && juce::Time::getMillisecondCounterHiRes() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    counter.stopTimer();
    return counter.count >= ticks;
}

} // namespace kst::test
