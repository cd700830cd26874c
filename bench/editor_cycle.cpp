// kst_editor_cycle: opens and closes a plug-in's editor again and again in a small host, while an audio
// thread processes the plug-in, and prints how long each open and each close took on the message thread.
//
// Usage: kst_editor_cycle <plug-in: .vst3 bundle or LV2 bundle folder> [cycles] [dwell ms]
// The dwell is the time the editor stays on screen between its open and its close (message loop running).

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <thread>

namespace
{

double now() { return juce::Time::getMillisecondCounterHiRes(); }

void runLoopFor (double ms)
{
    const auto end = now() + ms;
    while (now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

int run (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: %s <plug-in bundle> [cycles] [dwell ms]\n", argv[0]);
        return 2;
    }
    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const int cycles = argc > 2 ? std::atoi (argv[2]) : 10;
    const double dwell = argc > 3 ? std::atof (argv[3]) : 300.0;

    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();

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
    {
        std::fprintf (stderr, "no plug-in found in %s\n", bundle.getFullPathName().toRawUTF8());
        return 1;
    }

    const auto& desc = *found.getFirst();
    juce::String error;
    auto plugin = formats.createPluginInstance (desc, 48000.0, 512, error);
    if (plugin == nullptr)
    {
        std::fprintf (stderr, "cannot load: %s\n", error.toRawUTF8());
        return 1;
    }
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
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (c, i, 0.1f * (r.nextFloat() - 0.5f));
            plugin->processBlock (buffer, midi);
            std::this_thread::sleep_for (std::chrono::microseconds (10667)); // 512 frames at 48 kHz
        }
    });

    double openSum = 0, closeSum = 0, closeMax = 0;
    for (int i = 0; i < cycles; ++i)
    {
        const auto t0 = now();
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        if (editor == nullptr)
        {
            std::fprintf (stderr, "no editor\n");
            break;
        }
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);
        const auto t1 = now();
        runLoopFor (dwell);
        const auto t2 = now();
        plugin->editorBeingDeleted (editor.get());
        editor.reset();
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
