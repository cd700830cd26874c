// --rounds: the plug-in made and freed again and again, as a host does when a user adds and removes it,
// its editor opened on some rounds and closed in both orders a host may take.

#include "HostLoop.h"
#include "Modes.h"
#include "PacedAudio.h"
#include "Probes.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace kst::cycle
{

int roundsMode (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows, int rounds,
                unsigned seed, int editorEvery)
{
    const auto& desc = target.desc;
    std::printf ("%s %s: %d rounds, seed %u\n", desc.pluginFormatName.toRawUTF8(), desc.name.toRawUTF8(), rounds, seed);
    std::fflush (stdout);
    std::mt19937 rng (seed);
    auto pick = [&rng] (int lo, int hi) { return std::uniform_int_distribution<int> (lo, hi) (rng); };
    juce::Random noise ((juce::int64) seed);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    juce::MemoryBlock saved; // a state taken from an earlier instance, restored into later ones
    struct Closes
    {
        int rounds = 0, withHelper = 0; // editors closed this way, and those with the helper's window in
    } editorFirst, windowFirst;
    bool windowFirstBefore = false; // the order of the last editor's close
    const auto start = now();

    for (int round = 0; round < rounds; ++round)
    {
        auto plugin = makePreparedInstance (formats, target);
        if (plugin == nullptr)
            return 1;

        const auto& params = plugin->getParameters();
        const int blocks = pick (1, 12);
        for (int b = 0; b < blocks; ++b)
        {
            for (int k = pick (0, 4); k > 0 && ! params.isEmpty(); --k)
            {
                auto* p = params[pick (0, params.size() - 1)];
                p->beginChangeGesture();
                p->setValueNotifyingHost ((float) pick (0, 1000) / 1000.0f);
                p->endChangeGesture();
            }
            if (! saved.isEmpty() && pick (0, 3) == 0)
                plugin->setStateInformation (saved.getData(), (int) saved.getSize());
            fillNoise (buffer, noise);
            plugin->processBlock (buffer, midi);
        }
        if (saved.isEmpty() || pick (0, 7) == 0)
            plugin->getStateInformation (saved);

        if (editorEvery > 0 && round % editorEvery == editorEvery - 1)
        {
            unsigned long window = 0;
            if (auto editor = openEditor (*plugin, &windows, &window))
            {
                if (window == 0)
                {
                    std::fprintf (stderr, "no display for the host's window\n");
                    return 1;
                }
                // Most editors close once the web view helper's window is in the host's window (the page on
                // screen or about to be); the others at some point while it is still coming.
                if (pick (0, 3) == 0)
                    runLoopFor (pick (100, 800));
                else if (runLoopUntil ([&] { return windows.holdsWindowOf (window, helpers()); }, 60000))
                    runLoopFor (pick (0, 400));
                else
                {
                    std::fprintf (stderr, "the web view helper's window did not come into the host's window in 60 s\n");
                    return 1;
                }
                const bool helperIn = windows.holdsWindowOf (window, helpers());
                // The two orders come in pairs, each pair in a random order, so that a short run meets both.
                const bool windowFirstNow = (editorFirst.rounds + windowFirst.rounds) % 2 == 0 ? pick (0, 1) == 1
                                                                                             : ! windowFirstBefore;
                windowFirstBefore = windowFirstNow;
                if (! windowFirstNow)
                {
                    // The usual close: the editor goes while its window is on screen, then the window.
                    closeEditor (*plugin, editor);
                    windows.destroy (window);
                    ++editorFirst.rounds;
                    editorFirst.withHelper += helperIn ? 1 : 0;
                }
                else
                {
                    // The host destroys its window first, and the editor's windows inside it with it; the
                    // editor is deleted at once or a little later.
                    windows.destroy (window);
                    runLoopFor (pick (0, 200));
                    closeEditor (*plugin, editor);
                    ++windowFirst.rounds;
                    windowFirst.withHelper += helperIn ? 1 : 0;
                }
            }
            else
            {
                std::fprintf (stderr, "no editor on an editor round\n");
                return 1;
            }
        }

        std::this_thread::sleep_for (std::chrono::microseconds (pick (0, 20000)));
        if (pick (0, 1) == 0)
            plugin->releaseResources();
        plugin.reset();
    }
    std::printf ("%d rounds in %.1f s, %d with the editor: %d deleted in their window (%d with the helper's window in it), "
                 "%d after their window was destroyed (%d with the helper's window in it): no crash\n",
                 rounds, (now() - start) / 1000.0, editorFirst.rounds + windowFirst.rounds, editorFirst.rounds,
                 editorFirst.withHelper, windowFirst.rounds, windowFirst.withHelper);
    std::fflush (stdout);
    // A run with a few editors must have closed each way with the helper's window in the host's window.
    if (editorFirst.rounds + windowFirst.rounds >= 4 && (editorFirst.withHelper == 0 || windowFirst.withHelper == 0))
    {
        std::fprintf (stderr, "not every close order met the web view helper's window: more rounds, or another seed\n");
        return 1;
    }
    return 0;
}

} // namespace kst::cycle
