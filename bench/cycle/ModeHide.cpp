// hide: the editor opened once, its window hidden for a while with the editor kept (as some hosts do when
// the user closes a plug-in window) and shown again; the web view helpers' share of one core and their
// memory meanwhile.

#include "HostLoop.h"
#include "Modes.h"
#include "Probes.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace kst::cycle
{
namespace
{

/** Prints the helpers' share of one core over `seconds` of the running message loop, and their memory. */
void measure (const char* label, double seconds)
{
    const auto pids0 = helperTrees();
    const auto before = ticksOf (pids0);
    runLoopFor (seconds * 1000.0);
    const auto pids = helperTrees();
    const auto ticks = pids == pids0 ? ticksOf (pids) - before : -1;
    const double share = ticks < 0 ? -1.0 : 100.0 * static_cast<double> (ticks) / static_cast<double> (::sysconf (_SC_CLK_TCK)) / seconds;
    if (share < 0)
        std::printf ("%-28s the helpers changed meanwhile, %.0f MB\n", label, memoryOf (pids));
    else
        std::printf ("%-28s helpers %.1f %% of one core, %zu processes, %.0f MB\n", label, share, pids.size(), memoryOf (pids));
    std::fflush (stdout);
}

/** Shows the editor, hides its window for `hiddenSeconds` keeping the editor, and shows it again; false when
    there was no web view helper to measure. */
bool hideAndShow (juce::AudioProcessorEditor& editor, double hiddenSeconds)
{
    auto hasHelper = [] { return ! helperTrees().empty(); };
    if (! runLoopUntil (hasHelper, 60000))
    {
        std::fprintf (stderr, "no web view helper started: nothing was measured\n");
        return false;
    }
    runLoopFor (6000); // the page loads and settles
    measure ("shown", 10.0);
    const auto hiddenAt = now();
    editor.setVisible (false);
    runLoopFor (2000);
    measure ("hidden", 10.0);
    runLoopFor (std::max (0.0, hiddenAt + hiddenSeconds * 1000.0 - now()));
    const auto left = helperTrees();
    std::printf ("%-28s %zu processes, %.0f MB\n", ("hidden " + juce::String (hiddenSeconds, 0) + " s").toRawUTF8(), left.size(),
                 memoryOf (left));
    editor.setVisible (true);
    const auto shownAt = now();
    if (! runLoopUntil (hasHelper, 60000))
    {
        std::fprintf (stderr, "no web view helper after showing again\n");
        return false;
    }
    std::printf ("%-28s a helper after %.0f ms\n", "shown again", now() - shownAt);
    runLoopFor (6000);
    measure ("shown again", 10.0);
    return true;
}

} // namespace

int hideMode (juce::AudioPluginFormatManager& formats, const Target& target, double hiddenSeconds)
{
    return cycleEditor (formats, target, 1, [hiddenSeconds] (juce::AudioProcessorEditor& editor) {
        return hideAndShow (editor, hiddenSeconds);
    });
}

} // namespace kst::cycle
