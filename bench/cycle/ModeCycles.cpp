// cycles: the editor opened and closed again and again while an audio thread processes, with the time
// each open and each close held the message thread.

#include "HostLoop.h"
#include "Modes.h"
#include "PacedAudio.h"

#include <algorithm>
#include <cstdio>

namespace kst::cycle
{

int cycleEditor (juce::AudioPluginFormatManager& formats, const Target& target, int cycles,
                 const std::function<bool (juce::AudioProcessorEditor&)>& whileOpen)
{
    auto plugin = makePreparedInstance (formats, target);
    if (plugin == nullptr)
        return 1;
    std::printf ("%s %s\n", target.desc.pluginFormatName.toRawUTF8(), target.desc.name.toRawUTF8());
    // From here a second thread calls processBlock on the instance, so each open and close below
    // is timed while audio runs.
    auto audio = std::make_unique<PacedAudio> (*plugin);

    double openSum = 0, closeSum = 0, closeMax = 0;
    int result = 0;
    for (int i = 0; i < cycles && result == 0; ++i)
    {
        const auto t0 = now();
        auto editor = openEditor (*plugin);
        if (editor == nullptr)
        {
            std::fprintf (stderr, "no editor: nothing was measured\n");
            result = 1;
            break;
        }
        // Taken before whileOpen runs, so the time the editor stays open counts in neither figure.
        const auto t1 = now();
        // A false return does not leave at once: the editor is still closed and its cycle printed,
        // then the loop condition ends the run and the means are skipped.
        if (! whileOpen (*editor))
            result = 1;
        const auto close = closeEditor (*plugin, editor);
        openSum += t1 - t0;
        closeSum += close;
        closeMax = std::max (closeMax, close);
        std::printf ("cycle %d: open %.1f ms, close %.1f ms\n", i + 1, t1 - t0, close);
        std::fflush (stdout);
        // Lets the message loop run between cycles, outside both timings.
        runLoopFor (20);
    }
    // Means only over every cycle asked for, each one measured.
    if (result == 0)
        std::printf ("mean open %.1f ms, mean close %.1f ms, worst close %.1f ms, open+close %.1f ms per editor\n",
                     openSum / cycles, closeSum / cycles, closeMax, (openSum + closeSum) / cycles);

    // Destroying this joins the audio thread, which must come first: otherwise processBlock could
    // still be running while the instance is released and freed.
    audio.reset();
    plugin->releaseResources();
    plugin.reset();
    return result;
}

int cyclesMode (juce::AudioPluginFormatManager& formats, const Target& target, int cycles, double dwellMs)
{
    return cycleEditor (formats, target, cycles, [dwellMs] (juce::AudioProcessorEditor&) {
        runLoopFor (dwellMs);
        return true;
    });
}

} // namespace kst::cycle
