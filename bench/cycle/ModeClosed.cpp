// closed: an instance whose editor was opened and closed rests again, closed as hosts that keep the editor
// do (its window hidden) and as hosts that delete it.

#include "HostLoop.h"
#include "Modes.h"
#include "KstThreadProbe.h"
#include "PacedAudio.h"
#include "Probes.h"
#include "ZvThreadNames.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kst::cycle
{

/** An instance whose editor was opened and closed rests again, as before its editor was opened: closed as a
    host that keeps the editor does (its window hidden, the editor kept), and closed as a host that deletes it.
    Each time every thread of the plug-in's (its timer thread, its message thread, the thread that times its
    holds) wakes fewer than 100 times a second, and its messages (which bring its timers' callbacks) still
    reach it: see messagesArrive below. */
int closedMode (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows, double seconds)
{
    // The host's own timer thread runs before the plug-in comes: a timer thread that comes after is the
    // plug-in's. The framework starts it from the message loop, and it names itself once it runs.
    struct Idle : juce::Timer
    {
        void timerCallback() override {}
    } hostTimer;
    hostTimer.startTimer (1000);
    if (! waitForThreadsBeside ({}, { "JUCE Timer" }, 30000))
    {
        std::fprintf (stderr, "the host's own timer thread did not start in 30 s\n");
        return 1;
    }
    const auto hostThreads = kst::test::threads::ids();

    // Messages of the plug-in's still reach it (they bring its timers' callbacks too): prepared at another
    // rate, its latency changes, which the VST3 plug-in tells the host from its message loop (a restart of
    // its component, which the host passes to its listeners as a change of the programs and parameters).
    // An LV2 plug-in's messages are served by its own message thread, which must be running, except while
    // its editor exists: this host then drives them with its idle calls.
    struct Restarts : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override
        {
            if (d.programChanged && d.parameterInfoChanged)
                ++count;
        }
        std::atomic<int> count { 0 };
    } restarts; // made before the instance, so that it outlives the instance on every path
    auto plugin = makePreparedInstance (formats, target);
    if (plugin == nullptr)
        return 1;
    auto audio = std::make_unique<PacedAudio> (*plugin);
    const auto& desc = target.desc;
    const char* const ours[] = { "JUCE Timer", zv::messageThreadName, zv::holdWatchdogName };
    // Only threads already there are measured. The plug-in's start once it is made, and each names itself
    // when it runs (the message thread at its first look that finds nothing to do): their names, not a
    // time, say that they are there. One that never comes is missing from the figures, and the checks
    // below say so.
    const auto waitForOurs = [&] (std::vector<std::string> names) {
        if (! waitForThreadsBeside (hostThreads, names, 30000))
            std::fprintf (stderr, "not every one of the plug-in's threads that should run was there after 30 s\n");
    };
    waitForOurs ({ ours[0], ours[1], ours[2] });

    int result = 0;
    // Prints the plug-in's threads' wake-ups and fails on one of 100 a second or more.
    const auto measure = [&] (const char* when) {
        const auto rates = wakeRates (threadsBeside (hostThreads), seconds);
        std::printf ("%s %s, %s: wake-ups a second:", desc.pluginFormatName.toRawUTF8(), desc.name.toRawUTF8(), when);
        for (auto& [name, rate] : rates)
            std::printf (" %s %.0f;", name.c_str(), rate);
        std::printf ("\n");
        std::fflush (stdout);
        int found = 0;
        for (const char* name : ours)
            if (const auto r = rates.find (name); r != rates.end())
            {
                ++found;
                if (r->second >= 100.0)
                {
                    std::fprintf (stderr, "%s: the plug-in's thread \"%s\" wakes %.0f times a second (100 at the most)\n",
                                  when, name, r->second);
                    result = 1;
                }
            }
        if (found == 0)
        {
            std::fprintf (stderr, "%s: none of the plug-in's threads was found: nothing was measured\n", when);
            result = 1;
        }
        return rates;
    };

    plugin->addListener (&restarts);
    const bool vst3 = desc.pluginFormatName == "VST3";
    double rate = 48000.0;
    const auto messagesArrive = [&] (const char* when, const std::map<std::string, double>& rates, bool editorExists) {
        if (! vst3)
        {
            if (editorExists)
                std::printf ("%s: this host drives the plug-in's messages while its editor exists\n", when);
            else if (rates.count (zv::messageThreadName) == 0)
            {
                std::fprintf (stderr, "%s: the plug-in's message thread does not run\n", when);
                result = 1;
            }
            return;
        }
        const int before = restarts.count.load();
        const int latency = plugin->getLatencySamples();
        audio.reset();
        plugin->releaseResources();
        rate = rate == 48000.0 ? 96000.0 : 48000.0;
        plugin->prepareToPlay (rate, 512);
        audio = std::make_unique<PacedAudio> (*plugin);
        if (! runLoopUntil ([&] { return restarts.count.load() > before; }, 30000))
        {
            std::fprintf (stderr, "%s: prepared at %.0f Hz (latency %d -> %d samples), the plug-in told the host nothing "
                                  "in 30 s: its messages are not served\n",
                          when, rate, latency, plugin->getLatencySamples());
            result = 1;
            return;
        }
        std::printf ("%s: prepared at %.0f Hz, the plug-in told the host of its latency (%d -> %d samples) from its "
                     "message loop\n", when, rate, latency, plugin->getLatencySamples());
    };
    messagesArrive ("before an editor was opened", measure ("before an editor was opened"), false);

    unsigned long window = 0;
    auto editor = openEditor (*plugin, &windows, &window);
    if (editor == nullptr || window == 0
        || ! runLoopUntil ([&] { return windows.holdsWindowOf (window, helpers()); }, 60000))
    {
        std::fprintf (stderr, "the editor's page did not come into the host's window\n");
        return 1;
    }
    runLoopFor (1000);

    // Closed as some hosts do: the editor's window hidden, the editor kept.
    windows.show (window, false);
    // Time for the rest to begin before the count. A rest that begins late on a loaded machine only adds a
    // busy start to a count over `seconds`; a thread fails only by waking 100 times a second on average.
    runLoopFor (1500);
    messagesArrive ("its editor's window hidden", measure ("its editor's window hidden"), true);

    // Shown again, then closed for good.
    windows.show (window, true);
    if (! runLoopUntil ([&] { return windows.holdsWindowOf (window, helpers()); }, 60000))
    {
        std::fprintf (stderr, "the editor's page did not come back when its window was shown again\n");
        result = 1;
    }
    runLoopFor (1000);
    closeEditor (*plugin, editor);
    windows.destroy (window);
    runLoopFor (1500);
    if (! vst3)
        waitForOurs ({ zv::messageThreadName }); // started again once the editor went: checked below
    messagesArrive ("its editor deleted", measure ("its editor deleted"), false);

    audio.reset();
    plugin->removeListener (&restarts);
    plugin->releaseResources();
    plugin.reset();
    return result;
}

} // namespace kst::cycle
