#pragma once

// The frame timer of the framework's windows, stopped while a window cannot be seen.
//
// On Linux the framework gives each of its windows a timer at the display's refresh rate (100 times a second
// where the display gives none, as a virtual display) that paints what was left to paint, whether the window
// can be seen or not. Each tick costs the framework's timer thread and the message thread a handshake of
// several wake-ups: a plug-in editor that a host only hides when its window is closed (and keeps for the
// rest of the session) would cost its host that for as long as it runs. While a window cannot be seen its
// frame timer is stopped; what was left to paint is painted once it runs again.
//
// The timer is the framework's own: the link of the plug-ins and of the app sends the framework's timer starts
// here (frameTimerStarting), which is how the frame timers of their windows become known. Where no link does
// (a program linked without it), nothing is known and resting changes nothing.

namespace juce
{
class ComponentPeer;
class Timer;
} // namespace juce

namespace zv::framerest
{

/** Stops the frame timer of `peer`'s window while it rests, and starts it again at the rate the framework
    last asked for when it no longer does. Message thread; `peer` must be alive. */
void setResting (juce::ComponentPeer& peer, bool resting);

/** Whether the frame timer of `peer`'s window is known here and stopped (tests and diagnostics). Message
    thread; `peer` must be alive. */
bool isResting (juce::ComponentPeer& peer);

/** Told of every start of a timer of the framework's at `hz` times a second (the link's wrap of
    juce::Timer::startTimerHz), before it starts. True when the start is taken care of here: a resting
    window's frame timer is stopped instead. */
bool frameTimerStarting (juce::Timer& timer, int hz);

} // namespace zv::framerest
