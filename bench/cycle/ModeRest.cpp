// rest: an instance nobody looks at, run at the pace of sound with no editor: how often the threads that
// came with it wake, and its message thread's end with it.

#include "HostLoop.h"
#include "Modes.h"
#include "KstThreadProbe.h"
#include "PacedAudio.h"
#include "Probes.h"
#include "ZvThreadNames.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kst::cycle
{

/** An instance nobody looks at: made and run at the pace of sound with no editor for the given time, while
    the host's message loop runs. Prints how often each thread that came with the instance woke (the host's
    own among them: its LV2 worker, its timer), and fails when the plug-in's message thread ("Kestrow
    message") wakes 100 times a second or more, when there is none (nothing was measured), when freeing
    the instance does not end within 10 s, or when the message thread does not end with it. */
int restMode (juce::AudioPluginFormatManager& formats, const Target& target, double seconds)
{
    namespace threads = kst::test::threads;
    const auto hostThreads = threads::ids();
    auto plugin = makePreparedInstance (formats, target);
    if (plugin == nullptr)
        return 1;
    // The message thread runs once the instance is made, but names itself only at its first look that finds
    // nothing to do: that name, not a time, says it is there to be measured.
    waitForThreadsBeside (hostThreads, { zv::messageThreadName }, 30000);
    std::vector<int> messageTids;
    for (const int tid : threadsBeside (hostThreads))
        if (threads::nameOf (tid) == zv::messageThreadName)
            messageTids.push_back (tid);

    auto audio = std::make_unique<PacedAudio> (*plugin);
    const auto t0 = now();
    const auto rates = wakeRates (threadsBeside (hostThreads), seconds);
    const auto& desc = target.desc;
    std::printf ("%s %s at rest for %.1f s, no editor; wake-ups a second of the threads that came with it:",
                 desc.pluginFormatName.toRawUTF8(), desc.name.toRawUTF8(), (now() - t0) / 1000.0);
    for (auto& [name, rate] : rates)
        std::printf (" %s %.0f;", name.c_str(), rate);
    std::printf ("\n");
    std::fflush (stdout);
    const auto message = rates.find (zv::messageThreadName);
    const int messageThreads = message == rates.end() ? 0 : (int) messageTids.size();
    const double messageRate = message == rates.end() ? 0.0 : message->second;
    audio.reset();
    plugin->releaseResources();

    // Freeing the instance stops what it started, asleep or not.
    std::atomic<bool> freed { false };
    std::thread watch ([&freed] {
        const auto end = now() + 10000.0;
        while (! freed.load() && now() < end)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        if (! freed.load())
        {
            std::fprintf (stderr, "freeing the instance did not end within 10 s\n");
            std::_Exit (3);
        }
    });
    plugin.reset();
    freed = true;
    watch.join();
    const auto gone = [&messageTids] {
        for (const int tid : messageTids)
            if (threads::switchesOf (tid) >= 0)
                return false;
        return true;
    };
    for (const auto end = now() + 5000.0; ! gone() && now() < end;)
        runLoopFor (20);

    if (messageThreads == 0)
    {
        std::fprintf (stderr, "no thread named \"%s\" came with the instance: the plug-in's message thread was not measured\n",
                      zv::messageThreadName);
        return 1;
    }
    if (messageRate >= 100.0)
    {
        std::fprintf (stderr, "the plug-in's message thread wakes %.0f times a second with nobody looking (100 at the most)\n",
                      messageRate);
        return 1;
    }
    if (! gone())
    {
        std::fprintf (stderr, "the plug-in's message thread still runs 5 s after its last instance was freed\n");
        return 1;
    }
    std::printf ("freed: its message thread ended\n");
    return 0;
}

} // namespace kst::cycle
