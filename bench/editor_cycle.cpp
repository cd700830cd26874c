// kst_editor_cycle: a small plug-in host for the plug-in's life cycle.
//
// Usage:
//   kst_editor_cycle <plug-in> [cycles] [dwell ms]
//       Opens and closes the editor again and again while an audio thread processes, and prints how long
//       each open and each close held the message thread. The dwell is the time the editor stays on
//       screen between its open and its close (message loop running).
//   kst_editor_cycle <plug-in> hide [seconds hidden]
//       Opens the editor once and then hides its window while keeping the editor, as some hosts do when the
//       user closes a plug-in window, and shows it again after the given time (40 s by default); prints the
//       share of one core and the memory of the web view helpers' process trees while shown, while hidden,
//       after the time hidden and once shown again.
//   kst_editor_cycle --rounds N [--seed S] [--editor-every K] <plug-in>
//       Makes and frees the plug-in N times, as a host does when a user adds and removes it: each round
//       makes an instance, prepares it, runs 1 to 12 blocks of 512 while moving its parameters and now and
//       then restoring a saved state, on every K-th round (0: never) opens its editor for 0.1 to 0.8 s,
//       hides it and closes it, waits a random 0 to 20 ms and frees the instance at once. Prints one line
//       at the end; a crash or a sanitizer report is the failure.
// <plug-in> is a .vst3 bundle or an LV2 bundle folder, or a file inside one.

#include "ZvProcesses.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

double now() { return juce::Time::getMillisecondCounterHiRes(); }

void runLoopFor (double ms)
{
    const auto end = now() + ms;
    while (now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

/** The web view helpers of this process and every process under them. */
std::vector<int> helperTrees()
{
    std::vector<int> todo, out;
    std::vector<int> children;
    zv::processes::runningChildren (::getpid(), children);
    for (int p : children)
        if (juce::File ("/proc/" + juce::String (p) + "/comm").loadFileAsString().trim() == "kestrow-webview")
            todo.push_back (p);
    const auto helpers = todo.size();
    while (! todo.empty())
    {
        const int p = todo.back();
        todo.pop_back();
        out.push_back (p);
        zv::processes::runningChildren (p, todo);
    }
    return helpers > 0 ? out : std::vector<int> {};
}

/** CPU ticks (user and system) of these processes. */
long long ticksOf (const std::vector<int>& pids)
{
    long long sum = 0;
    for (int p : pids)
    {
        const auto fields = juce::StringArray::fromTokens (
            juce::File ("/proc/" + juce::String (p) + "/stat").loadFileAsString().fromLastOccurrenceOf (")", false, false), " ", "");
        if (fields.size() > 13)
            sum += fields[12].getLargeIntValue() + fields[13].getLargeIntValue();
    }
    return sum;
}

/** Proportional set size of these processes, MB. */
double memoryOf (const std::vector<int>& pids)
{
    double kb = 0;
    for (int p : pids)
    {
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/" + juce::String (p) + "/smaps_rollup").loadFileAsString());
        for (auto& l : lines)
            if (l.startsWith ("Pss:"))
                kb += l.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue();
    }
    return kb / 1024.0;
}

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

bool runLoopUntil (const std::function<bool()>& cond, double ms)
{
    const auto end = now() + ms;
    while (! cond() && now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return cond();
}

/** Shows the editor, hides its window for `hiddenSeconds` keeping the editor, and shows it again. */
void hideAndShow (juce::AudioProcessorEditor& editor, double hiddenSeconds)
{
    auto hasHelper = [] { return ! helperTrees().empty(); };
    if (! runLoopUntil (hasHelper, 60000))
    {
        std::fprintf (stderr, "no web view helper started\n");
        return;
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
        return;
    }
    std::printf ("%-28s a helper after %.0f ms\n", "shown again", now() - shownAt);
    runLoopFor (6000);
    measure ("shown again", 10.0);
}

/** The plug-in's description found in or beside `bundle`, or nothing. */
std::unique_ptr<juce::PluginDescription> findPlugin (juce::AudioPluginFormatManager& formats, const juce::File& bundle)
{
    juce::OwnedArray<juce::PluginDescription> found;
    for (auto* format : formats.getFormats())
    {
        const auto ids = format->searchPathsForPlugins (bundle.getParentDirectory().getFullPathName(), false, true);
        for (auto& id : ids)
            if (juce::File (id) == bundle || id.contains (bundle.getFileName()) || bundle.getFullPathName().contains (id))
                format->findAllTypesForFile (found, id);
        if (! found.isEmpty())
            break;
    }
    if (found.isEmpty())
    {
        // LV2 plug-ins are named by URI: take every LV2 plug-in found beside the bundle.
        for (auto* format : formats.getFormats())
            if (format->getName() == "LV2")
                for (auto& id : format->searchPathsForPlugins (bundle.getParentDirectory().getFullPathName(), false, true))
                    format->findAllTypesForFile (found, id);
    }
    if (found.isEmpty())
        return {};
    return std::make_unique<juce::PluginDescription> (*found.getFirst());
}

std::unique_ptr<juce::AudioPluginInstance> makeInstance (juce::AudioPluginFormatManager& formats,
                                                         const juce::PluginDescription& desc)
{
    juce::String error;
    auto plugin = formats.createPluginInstance (desc, 48000.0, 512, error);
    if (plugin == nullptr)
        std::fprintf (stderr, "cannot load: %s\n", error.toRawUTF8());
    return plugin;
}

/** Opens the plug-in's editor on the desktop; null when it has none. */
std::unique_ptr<juce::AudioProcessorEditor> openEditor (juce::AudioPluginInstance& plugin)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
    if (editor != nullptr)
    {
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);
    }
    return editor;
}

void closeEditor (juce::AudioPluginInstance& plugin, std::unique_ptr<juce::AudioProcessorEditor>& editor)
{
    plugin.editorBeingDeleted (editor.get());
    editor.reset();
}

void fillNoise (juce::AudioBuffer<float>& buffer, juce::Random& r)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, 0.1f * (r.nextFloat() - 0.5f));
}

int cycleEditor (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& desc, int cycles, double dwell,
                 double hiddenSeconds)
{
    auto plugin = makeInstance (formats, desc);
    if (plugin == nullptr)
        return 1;
    std::printf ("%s %s\n", desc.pluginFormatName.toRawUTF8(), desc.name.toRawUTF8());

    plugin->setPlayConfigDetails (2, 2, 48000.0, 512);
    plugin->prepareToPlay (48000.0, 512);
    std::atomic<bool> stop { false };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        juce::Random r;
        while (! stop.load())
        {
            fillNoise (buffer, r);
            plugin->processBlock (buffer, midi);
            std::this_thread::sleep_for (std::chrono::microseconds (10667)); // 512 frames at 48 kHz
        }
    });

    double openSum = 0, closeSum = 0, closeMax = 0;
    for (int i = 0; i < cycles; ++i)
    {
        const auto t0 = now();
        auto editor = openEditor (*plugin);
        if (editor == nullptr)
        {
            std::fprintf (stderr, "no editor\n");
            break;
        }
        const auto t1 = now();
        if (hiddenSeconds > 0.0)
            hideAndShow (*editor, hiddenSeconds);
        else
            runLoopFor (dwell);
        const auto t2 = now();
        closeEditor (*plugin, editor);
        const auto t3 = now();
        openSum += t1 - t0;
        closeSum += t3 - t2;
        closeMax = std::max (closeMax, t3 - t2);
        std::printf ("cycle %d: open %.1f ms, close %.1f ms\n", i + 1, t1 - t0, t3 - t2);
        std::fflush (stdout);
        runLoopFor (20);
    }
    std::printf ("mean open %.1f ms, mean close %.1f ms, worst close %.1f ms, open+close %.1f ms per editor\n",
                 openSum / cycles, closeSum / cycles, closeMax, (openSum + closeSum) / cycles);

    stop = true;
    audio.join();
    plugin->releaseResources();
    plugin.reset();
    return 0;
}

int lifeRounds (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& desc, int rounds,
                unsigned seed, int editorEvery)
{
    std::printf ("%s %s: %d rounds, seed %u\n", desc.pluginFormatName.toRawUTF8(), desc.name.toRawUTF8(), rounds, seed);
    std::fflush (stdout);
    std::mt19937 rng (seed);
    auto pick = [&rng] (int lo, int hi) { return std::uniform_int_distribution<int> (lo, hi) (rng); };
    juce::Random noise ((juce::int64) seed);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    juce::MemoryBlock saved; // a state taken from an earlier instance, restored into later ones
    int editors = 0;
    const auto start = now();

    for (int round = 0; round < rounds; ++round)
    {
        auto plugin = makeInstance (formats, desc);
        if (plugin == nullptr)
            return 1;
        plugin->setPlayConfigDetails (2, 2, 48000.0, 512);
        plugin->prepareToPlay (48000.0, 512);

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
            if (auto editor = openEditor (*plugin))
            {
                // The plug-in's page arrives at some point in this range.
                runLoopFor (pick (100, 800));
                // This host's own embedding of the plug-in's window answers its configure events with an
                // asynchronous call into itself, which must find it alive (a fault of the framework's host
                // side, not of the plug-in): the window is taken off the screen and those calls are let
                // through before the editor goes, as a host that hides its editor before deleting it does.
                editor->setVisible (false);
                editor->removeFromDesktop();
                runLoopFor (300);
                closeEditor (*plugin, editor);
                ++editors;
            }
        }

        std::this_thread::sleep_for (std::chrono::microseconds (pick (0, 20000)));
        if (pick (0, 1) == 0)
            plugin->releaseResources();
        plugin.reset();
    }
    std::printf ("%d rounds (%d with the editor) in %.1f s: no crash\n", rounds, editors, (now() - start) / 1000.0);
    return 0;
}

int run (int argc, char** argv)
{
    int rounds = 0, editorEvery = 0;
    unsigned seed = 1;
    std::vector<const char*> rest;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi (argv[++i]);
        else if (std::strcmp (argv[i], "--seed") == 0 && i + 1 < argc)
            seed = (unsigned) std::strtoul (argv[++i], nullptr, 10);
        else if (std::strcmp (argv[i], "--editor-every") == 0 && i + 1 < argc)
            editorEvery = std::atoi (argv[++i]);
        else
            rest.push_back (argv[i]);
    }
    if (rest.empty())
    {
        std::fprintf (stderr, "usage: %s <plug-in bundle> [cycles] [dwell ms]\n"
                              "       %s <plug-in bundle> hide [seconds hidden]\n"
                              "       %s --rounds N [--seed S] [--editor-every K] <plug-in bundle>\n",
                      argv[0], argv[0], argv[0]);
        return 2;
    }
    // A bundle, or a file inside one (the plug-in's binary): the bundle folder is what a host looks for.
    auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile (rest[0]);
    for (auto b = bundle; ! b.isRoot(); b = b.getParentDirectory())
        if (b.hasFileExtension ("vst3;lv2") && b.isDirectory())
        {
            bundle = b;
            break;
        }

    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    const auto desc = findPlugin (formats, bundle);
    if (desc == nullptr)
    {
        std::fprintf (stderr, "no plug-in found in %s\n", bundle.getFullPathName().toRawUTF8());
        return 1;
    }
    if (rounds > 0)
        return lifeRounds (formats, *desc, rounds, seed, editorEvery);
    const bool hide = rest.size() > 1 && std::strcmp (rest[1], "hide") == 0;
    if (hide)
        return cycleEditor (formats, *desc, 1, 0.0, rest.size() > 2 ? std::atof (rest[2]) : 40.0);
    const int cycles = rest.size() > 1 ? std::atoi (rest[1]) : 10;
    const double dwell = rest.size() > 2 ? std::atof (rest[2]) : 300.0;
    return cycleEditor (formats, *desc, cycles, dwell, 0.0);
}

} // namespace

int main (int argc, char** argv)
{
    // No JUCE application here, so Xlib's default error handler (which exits) would stay in place: the
    // plug-in's window code makes harmless errors on a display without a window manager.
    static auto ignore = [] (void*, void*) -> int { return 0; };
    if (void* x11 = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL))
        if (auto set = reinterpret_cast<void* (*) (int (*) (void*, void*))> (::dlsym (x11, "XSetErrorHandler")))
            set (+ignore);
    juce::ScopedJuceInitialiser_GUI gui;
    return run (argc, argv);
}
