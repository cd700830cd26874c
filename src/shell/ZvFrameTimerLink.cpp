// The framework's timer starts, sent here by the plug-in's link (--wrap), so that the frame timers of the
// plug-in's windows become known and rest while a window cannot be seen (see ZvFrameRest.h). Every other
// timer starts as ever.

#include "ZvFrameRest.h"

#include <juce_events/juce_events.h>

extern "C" void __real__ZN4juce5Timer12startTimerHzEi (juce::Timer* timer, int hz) noexcept;
extern "C" void __wrap__ZN4juce5Timer12startTimerHzEi (juce::Timer* timer, int hz) noexcept;

extern "C" void __wrap__ZN4juce5Timer12startTimerHzEi (juce::Timer* timer, int hz) noexcept
{
    if (! zv::framerest::frameTimerStarting (*timer, hz))
        __real__ZN4juce5Timer12startTimerHzEi (timer, hz);
}
