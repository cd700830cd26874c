// beside: two plug-in binaries in one process, as in a host that has both a plug-in's LV2 and its VST3 (or
// two releases of it) in a session, the first opened into the global scope as some hosts open plug-ins.

#include "HostLoop.h"
#include "Modes.h"
#include "PacedAudio.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace kst::cycle
{
namespace
{

/** The shared library a target is loaded from: the LV2 binary itself, or the one in a VST3 bundle for this
    machine (Contents/<machine>-linux/<bundle's name>.so). */
juce::File libraryOf (const Target& target)
{
    if (! target.binary.isDirectory())
        return target.binary;
    utsname u {};
    ::uname (&u);
    return target.binary.getChildFile ("Contents").getChildFile (juce::String (u.machine) + "-linux")
        .getChildFile (target.binary.getFileNameWithoutExtension() + ".so");
}

/** Runs `blocks` blocks of noise through the instance, takes its state and gives it back; prints what came
    out. False when nothing or something not finite came out. */
bool exercise (juce::AudioPluginInstance& plugin, const Target& target, int blocks)
{
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    juce::Random noise (1);
    double energy = 0.0;
    bool finite = true;
    for (int b = 0; b < blocks; ++b)
    {
        fillNoise (buffer, noise);
        plugin.processBlock (buffer, midi);
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const float s = buffer.getSample (c, i);
                finite = finite && std::isfinite (s);
                energy += (double) s * s;
            }
    }
    juce::MemoryBlock state;
    plugin.getStateInformation (state);
    plugin.setStateInformation (state.getData(), (int) state.getSize());
    std::printf ("%s %s ran from %s: %d blocks of noise, output energy %.3g%s, state of %zu bytes taken and restored\n",
                 target.desc.pluginFormatName.toRawUTF8(), target.desc.name.toRawUTF8(),
                 libraryOf (target).getFullPathName().toRawUTF8(), blocks, energy, finite ? "" : " (not finite)",
                 state.getSize());
    std::fflush (stdout);
    return finite && energy > 0.0 && state.getSize() > 0;
}

} // namespace

int besideMode (juce::AudioPluginFormatManager& formats, const Target& first, const juce::File& secondBundle,
                bool global)
{
    if (global)
    {
        // Opened into the global scope before the host loads the other: what this binary exports is then
        // what the other's references find first.
        const auto library = libraryOf (first);
        if (::dlopen (library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_GLOBAL) == nullptr)
        {
            std::fprintf (stderr, "cannot open %s into the global scope: %s\n", library.getFullPathName().toRawUTF8(),
                          ::dlerror());
            return 1;
        }
        std::printf ("opened %s with RTLD_GLOBAL\n", library.getFullPathName().toRawUTF8());
    }
    const auto second = findPlugin (formats, secondBundle);
    if (second == nullptr)
        return 1;
    auto a = makePreparedInstance (formats, first);
    auto b = makePreparedInstance (formats, *second);
    if (a == nullptr || b == nullptr)
        return 1;
    // Both instances live and run side by side, each with its own threads and timers under way.
    const bool ran = exercise (*a, first, 16) && exercise (*b, *second, 16);
    runLoopFor (300);
    const bool ranAgain = exercise (*b, *second, 16) && exercise (*a, first, 16);
    b.reset();
    a.reset();
    if (! ran || ! ranAgain)
    {
        std::fprintf (stderr, "an instance gave no sound or a value not finite\n");
        return 1;
    }
    std::printf ("both instances ran and were freed\n");
    return 0;
}

} // namespace kst::cycle
