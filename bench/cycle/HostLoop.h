#pragma once

// The host's message loop: kst_editor_cycle runs the framework's loop on its main thread, as a host runs
// its own, whenever it waits.

#include <functional>

namespace kst::cycle
{

/** Milliseconds on a clock that never goes back. */
double now();

/** Runs the message loop for `ms`. */
void runLoopFor (double ms);

/** Runs the message loop until `cond` holds, at most `ms`; tells whether it holds. */
bool runLoopUntil (const std::function<bool()>& cond, double ms);

} // namespace kst::cycle
