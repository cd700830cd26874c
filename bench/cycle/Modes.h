#pragma once

// kst_editor_cycle's modes, one file each (Mode*.cpp); main.cpp picks one from the command line. Each
// returns the tool's exit status: 0 when the run went as it should.

#include "HostPlugin.h"
#include "HostWindow.h"

#include <functional>

namespace kst::cycle
{

/** Opens and closes the editor `cycles` times while an audio thread processes, running `whileOpen` each time
    it is open, and prints how long each open and close held the message thread. */
int cycleEditor (juce::AudioPluginFormatManager& formats, const Target& target, int cycles,
                 const std::function<void (juce::AudioProcessorEditor&)>& whileOpen);

/** cycles: the editor opened and closed `cycles` times, open for `dwellMs` each time (ModeCycles.cpp). */
int cyclesMode (juce::AudioPluginFormatManager& formats, const Target& target, int cycles, double dwellMs);

/** hide: the editor's window hidden for `hiddenSeconds` with the editor kept (ModeHide.cpp). */
int hideMode (juce::AudioPluginFormatManager& formats, const Target& target, double hiddenSeconds);

/** rest: an instance run with no editor (ModeRest.cpp). */
int restMode (juce::AudioPluginFormatManager& formats, const Target& target, double seconds);

/** closed: an instance at rest again after its editor was closed, both ways (ModeClosed.cpp). */
int closedMode (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows, double seconds);

/** descriptors: the host's descriptors stay out of the editor's processes (ModeDescriptors.cpp). */
int descriptorsMode (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows);

/** --rounds: the plug-in made and freed again and again, as a user adds and removes it (ModeRounds.cpp). */
int roundsMode (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows, int rounds,
                unsigned seed, int editorEvery);

} // namespace kst::cycle
