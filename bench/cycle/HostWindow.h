#pragma once

// The plug-in's editor in the host: windows of the host's own to hold it, and its open and close.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace kst::cycle
{

/** Windows of the host's own, as hosts make to hold a plug-in's editor: made with Xlib on a display
    connection of this program's, not the framework's, so that the host destroys one when it likes (and
    the X server destroys every window inside it). */
class HostWindows
{
public:
    HostWindows();
    ~HostWindows();

    /** A new top-level window of this size, shown; 0 when there is no display. */
    unsigned long make (int width, int height);

    /** Hides (false) or shows (true) a window of the host's, and what is inside it. */
    void show (unsigned long w, bool shown);

    void destroy (unsigned long w);

    /** Whether a window inside `window` belongs to one of the processes `pids` (by the process id its
        toolkit gives it, as GTK does). */
    bool holdsWindowOf (unsigned long window, const std::vector<int>& pids);

private:
    void* display = nullptr;
    unsigned long pidAtom = 0;
    int (*queryTree) (void*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned*) = nullptr;
    unsigned long (*internAtom) (void*, const char*, int) = nullptr;
    int (*getProperty) (void*, unsigned long, unsigned long, long, long, int, unsigned long, unsigned long*, int*,
                        unsigned long*, unsigned long*, unsigned char**) = nullptr;
    int (*xfree) (void*) = nullptr;
    void* (*openDisplay) (const char*) = nullptr;
    int (*closeDisplay) (void*) = nullptr;
    unsigned long (*rootWindow) (void*) = nullptr;
    unsigned long (*createWindow) (void*, unsigned long, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long) = nullptr;
    int (*mapWindow) (void*, unsigned long) = nullptr;
    int (*unmapWindow) (void*, unsigned long) = nullptr;
    int (*destroyWindow) (void*, unsigned long) = nullptr;
    int (*sync) (void*, int) = nullptr;

    JUCE_DECLARE_NON_COPYABLE (HostWindows)
};

/** Opens the plug-in's editor: inside a window that the host makes for it with `windows` (whose id goes to
    `window`), or without them on the desktop. Null when the plug-in has no editor. */
std::unique_ptr<juce::AudioProcessorEditor> openEditor (juce::AudioPluginInstance& plugin, HostWindows* windows = nullptr,
                                                        unsigned long* window = nullptr);

/** Deletes the editor (its window, if it is still there, with it); returns the time the deletion held the
    message thread, ms. */
double closeEditor (juce::AudioPluginInstance& plugin, std::unique_ptr<juce::AudioProcessorEditor>& editor);

} // namespace kst::cycle
