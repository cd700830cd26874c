#pragma once

// kst_editor_cycle's modes, one file each (Mode*.cpp); main.cpp picks one from the command line. Each
// returns the tool's exit status: 0 when the run went as it should.

#include "HostPlugin.h"
#include "HostWindow.h"

#include <functional>
#include <string>

namespace kst::cycle
{

/** Opens and closes the editor `cycles` times while an audio thread processes, running `whileOpen` each time
    it is open, and prints how long each open and close held the message thread, and their means at the end.
    Fails, with no means, when the plug-in gives no editor or `whileOpen` says it measured nothing. */
int cycleEditor (juce::AudioPluginFormatManager& formats, const Target& target, int cycles,
                 const std::function<bool (juce::AudioProcessorEditor&)>& whileOpen);

/** cycles: the editor opened and closed `cycles` times, open for `dwellMs` each time (ModeCycles.cpp). */
int cyclesMode (juce::AudioPluginFormatManager& formats, const Target& target, int cycles, double dwellMs);

/** hide: the editor's window hidden for `hiddenSeconds` with the editor kept (ModeHide.cpp). */
int hideMode (juce::AudioPluginFormatManager& formats, const Target& target, double hiddenSeconds);

/** rest: an instance run with no editor (ModeRest.cpp). */
int restMode (juce::AudioPluginFormatManager& formats, const Target& target, double seconds);

/** closed: an instance at rest again after its editor was closed, both ways (ModeClosed.cpp). */
int closedMode (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows, double seconds);

/** The host's standard error made a file of its own, close-on-exec, as a host does that sets its log with
    dup3 (log, 2, O_CLOEXEC), for as long as this lives; then the standard error the run had is given back,
    with what was written to the file meanwhile (ModeDescriptors.cpp). */
class CloseOnExecStderr
{
public:
    CloseOnExecStderr();
    ~CloseOnExecStderr();

    /** Whether the host's standard error is that file. */
    bool inPlace() const { return saved >= 0; }

    /** What the host's descriptor 2 stands for (the file's path). */
    std::string target() const;

    /** What was written to the file so far. */
    std::string text() const;

private:
    int saved = -1, log = -1; // the standard error given back at the end; the file, to read
    std::string path;

    JUCE_DECLARE_NON_COPYABLE (CloseOnExecStderr)
};

/** descriptors: the host's descriptors stay out of the editor's processes; with `stderrLog`, the host's
    standard error (that file, close-on-exec) is the web view helper's output and standard error
    (ModeDescriptors.cpp). */
int descriptorsMode (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows,
                     const CloseOnExecStderr* stderrLog);

/** beside: an instance of `first` and one of the plug-in `secondBundle` names, made and run in one process,
    `first`'s binary opened with RTLD_GLOBAL before the other is loaded when `global` (ModeBeside.cpp). */
int besideMode (juce::AudioPluginFormatManager& formats, const Target& first, const juce::File& secondBundle,
                bool global);

/** --rounds: the plug-in made and freed again and again, as a user adds and removes it (ModeRounds.cpp). */
int roundsMode (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows, int rounds,
                unsigned seed, int editorEvery);

} // namespace kst::cycle
