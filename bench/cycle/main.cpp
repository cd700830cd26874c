// kst_editor_cycle: a small plug-in host for the plug-in's life cycle.
//
// What the host shares: HostPlugin (the plug-in a bundle names and its instances), HostWindow (windows of the
// host's own and the editor's open and close), PacedAudio (the audio thread), Probes (processes, threads and
// descriptors, from /proc), HostLoop (the message loop) and HostXErrors (X errors as a GTK host takes them).
// Each mode is a file of its own (Mode*.cpp, declared in Modes.h); this one reads the command line.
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
//   kst_editor_cycle <plug-in> rest [seconds]
//       Makes the plug-in and runs it at the pace of sound with no editor for the given time (3 s by
//       default), and prints how often each thread that came with it wakes a second. The plug-in's message
//       thread ("Kestrow message") waking 100 times a second or more fails, and so does finding no such
//       thread (nothing was measured), an instance whose freeing does not end, or a message thread that
//       outlives it.
//   kst_editor_cycle <plug-in> closed [seconds]
//       Makes the plug-in and runs it at the pace of sound; opens its editor in a window of the host's and
//       closes it, first as a host that keeps the editor does (its window hidden), then as one that deletes
//       it; each time, and before the editor was opened, prints how often the threads that came with the
//       instance woke a second over the given time (3 s by default). A thread of the plug-in's (its timer
//       thread, its message thread, the thread that times its holds) waking 100 times a second or more fails,
//       and so does a lookahead set by the host that does not come back as latency (the plug-in's timers do
//       not fire).
//   kst_editor_cycle <plug-in> descriptors [stderr-cloexec]
//       Holds descriptors that are not close-on-exec (a pipe, a socket, a file), as hosts do, and opens the
//       editor in a window of the host's: once the web view helper and WebKit's processes run, the host closes
//       its write end of the pipe, and its reader must see the end of the file while the editor is open; no
//       process of the editor's may hold any of the host's descriptors. With stderr-cloexec the host's
//       standard error is a file of its own made close-on-exec for the run (as a host sets its log with
//       dup3 (log, 2, O_CLOEXEC)), given back at the end with what was written to it: the helper's output
//       and standard error must be that file, and a warning the helper gives on SIGUSR1 must reach it.
//   kst_editor_cycle <plug-in> beside <other plug-in> [global]
//       Makes an instance of each plug-in in this one process (the plug-in's LV2 and its VST3, say), runs
//       blocks of noise through both and takes and restores each one's state, and prints what each gave. With
//       global the first plug-in's binary is opened with RTLD_GLOBAL before the other is loaded, as some
//       hosts open plug-ins. An instance that gives no sound fails.
//   kst_editor_cycle --rounds N [--seed S] [--editor-every K] <plug-in>
//       Makes and frees the plug-in N times, as a host does when a user adds and removes it: each round
//       makes an instance, prepares it, runs 1 to 12 blocks of 512 while moving its parameters and now and
//       then restoring a saved state, on every K-th round (0: never) opens its editor in a window of the
//       host's own and closes it, waits a random 0 to 20 ms and frees the instance at once. Three editors in
//       four stay until the web view helper's window is in the host's window and 0 to 0.4 s more, the others
//       0.1 to 0.8 s. The editor goes in one of two orders, picked at random in pairs: the host deletes it
//       while its window lives and then destroys the window, or destroys the window first (the editor's
//       own windows go with it) and deletes the editor after. Prints one line at the end; a crash or a
//       sanitizer report is the failure.
// <plug-in> is a .vst3 bundle or an LV2 bundle folder, or a file inside one. The plug-in taken is the one the
// bundle names (an LV2 bundle's manifest.ttl, a VST3 bundle's module), and it must be that bundle's binary
// that the process loads: anything else is an error. At the end no process started under this one (the web
// view helpers and WebKit's processes under them) may be left after a grace time, nor a helper the plug-in
// has not reaped: each one left is named, a running one ended, and the run fails.

#include "HostXErrors.h"
#include "Modes.h"
#include "Probes.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/prctl.h>
#include <vector>

namespace kst::cycle
{
namespace
{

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
                              "       %s <plug-in bundle> rest [seconds]\n"
                              "       %s <plug-in bundle> descriptors [stderr-cloexec]\n"
                              "       %s <plug-in bundle> closed [seconds]\n"
                              "       %s <plug-in bundle> beside <other plug-in bundle> [global]\n"
                              "       %s --rounds N [--seed S] [--editor-every K] <plug-in bundle>\n",
                      argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    const auto bundle = bundleAt (rest[0]);
    const bool descriptors = rest.size() > 1 && std::strcmp (rest[1], "descriptors") == 0;
    std::unique_ptr<CloseOnExecStderr> stderrLog;
    if (descriptors && rest.size() > 2 && std::strcmp (rest[2], "stderr-cloexec") == 0)
    {
        // The web view helper gives a warning on SIGUSR1 only with this in its environment, which it takes
        // from the host's: set before any plug-in's thread runs.
        ::setenv ("KST_WEBVIEW_WARN_ON_USR1", "1", 1);
        stderrLog = std::make_unique<CloseOnExecStderr>();
    }

    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    // The host's own display connection is made first and kept for the whole run. A virtual X server resets
    // when its last client goes, and refuses connections meanwhile: a plug-in scanned and unloaded (a VST3
    // module) would otherwise close the only connection just before the host makes its own.
    HostWindows windows;
    const auto target = findPlugin (formats, bundle);
    if (target == nullptr)
        return 1;
    int result = 0;
    if (rounds > 0)
        result = roundsMode (formats, *target, windows, rounds, seed, editorEvery);
    else if (rest.size() > 1 && std::strcmp (rest[1], "closed") == 0)
        result = closedMode (formats, *target, windows, rest.size() > 2 ? std::atof (rest[2]) : 3.0);
    else if (rest.size() > 2 && std::strcmp (rest[1], "beside") == 0)
        result = besideMode (formats, *target, bundleAt (rest[2]), rest.size() > 3 && std::strcmp (rest[3], "global") == 0);
    else if (descriptors)
        result = descriptorsMode (formats, *target, windows, stderrLog.get());
    else if (rest.size() > 1 && std::strcmp (rest[1], "rest") == 0)
        result = restMode (formats, *target, rest.size() > 2 ? std::atof (rest[2]) : 3.0);
    else if (rest.size() > 1 && std::strcmp (rest[1], "hide") == 0)
        result = hideMode (formats, *target, rest.size() > 2 ? std::atof (rest[2]) : 40.0);
    else
        result = cyclesMode (formats, *target, rest.size() > 1 ? std::atoi (rest[1]) : 10,
                             rest.size() > 2 ? std::atof (rest[2]) : 300.0);
    // Every helper (and what it started) ends once its editor is gone: 10 s is far beyond a helper's close.
    if (leftProcesses (10.0) && result == 0)
        result = 1;
    // An X error of the plug-in's that reached the host would have ended a GTK host.
    if (const int errors = kst::bench::foreignXErrors(); errors > 0)
    {
        std::fprintf (stderr, "%d X errors of the plug-in reached the host\n", errors);
        result = 1;
    }
    stderrLog.reset(); // the run's standard error back, with what was written meanwhile
    return result;
}

} // namespace
} // namespace kst::cycle

int main (int argc, char** argv)
{
    // No JUCE application here, so Xlib's default error handler (which exits) would stay in place. This
    // host takes X errors as a GTK host does, but says those it would end on instead of ending.
    kst::bench::watchForeignXErrors();
    // Processes whose parent ended (WebKit's, under a helper that died) come under this one, so that the
    // check for processes left at the end sees them.
    ::prctl (PR_SET_CHILD_SUBREAPER, 1);
    juce::ScopedJuceInitialiser_GUI gui;
    return kst::cycle::run (argc, argv);
}
