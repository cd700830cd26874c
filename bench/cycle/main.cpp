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
//       each open and each close held the message thread (10 cycles, 300 ms by default). The dwell is the
//       time the editor stays on screen between its open and its close (message loop running). A plug-in
//       without an editor fails.
//   kst_editor_cycle <plug-in> hide [seconds hidden]
//       Opens the editor once and then hides its window while keeping the editor, as some hosts do when the
//       user closes a plug-in window, and shows it again after the given time (40 s by default); prints the
//       share of one core and the memory of the web view helpers' process trees while shown, while hidden,
//       after the time hidden and once shown again. A plug-in without an editor, or an editor that starts no
//       web view helper, fails.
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
//       then restoring a saved state, on every K-th round (without --editor-every: never) opens its editor in
//       a window of the host's own (a plug-in without one fails) and closes it, waits a random 0 to 20 ms and frees the instance at once. Three editors in
//       four stay until the web view helper's window is in the host's window and 0 to 0.4 s more, the others
//       0.1 to 0.8 s. The editor goes in one of two orders, picked at random in pairs: the host deletes it
//       while its window lives and then destroys the window, or destroys the window first (the editor's
//       own windows go with it) and deletes the editor after. Prints one line at the end; a crash or a
//       sanitizer report is the failure.
// Counts (cycles, N, K) are positive whole numbers, times (dwell, seconds) positive numbers, and a seed a whole
// number from 0. Anything else, a word a mode does not take, or --seed and --editor-every without --rounds,
// gives the usage on standard error and exit status 2, before anything is run.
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

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/prctl.h>
#include <type_traits>
#include <vector>

namespace kst::cycle
{
namespace
{

enum class Mode { cycles, hide, rest, closed, descriptors, beside, rounds };

/** What the command line asks for. */
struct Command
{
    Mode mode = Mode::cycles;
    const char* plugin = nullptr;
    int count = 10;      // cycles, or rounds
    double time = 300.0; // the dwell (ms) of the cycles, or the seconds of hide, rest and closed
    bool stderrCloexec = false;
    const char* other = nullptr; // the other plug-in of beside
    bool global = false;         // beside: the first plug-in's binary opened with RTLD_GLOBAL
    unsigned seed = 1;
    int editorEvery = 0; // 0: no editor
};

/** All of `text` as one decimal number of type T (and above 0 when `positive`); nothing when it is anything
    else: a word, a number with more after it, a sign where T takes none, a number out of T's range or not
    finite. Every count, time and seed of the command line is read with this. */
template <typename T>
std::optional<T> numberFrom (const char* text, bool positive)
{
    T value {};
    const char* const end = text + std::strlen (text);
    const auto [at, error] = std::from_chars (text, end, value);
    if (error != std::errc() || at != end || ! std::isfinite (static_cast<double> (value)) || (positive && ! (value > 0)))
        return std::nullopt;
    return value;
}

void printUsage (const char* tool)
{
    std::fprintf (stderr, "usage: %s <plug-in bundle> [cycles] [dwell ms]\n"
                          "       %s <plug-in bundle> hide [seconds hidden]\n"
                          "       %s <plug-in bundle> rest [seconds]\n"
                          "       %s <plug-in bundle> descriptors [stderr-cloexec]\n"
                          "       %s <plug-in bundle> closed [seconds]\n"
                          "       %s <plug-in bundle> beside <other plug-in bundle> [global]\n"
                          "       %s --rounds N [--seed S] [--editor-every K] <plug-in bundle>\n"
                          "counts and times are numbers above 0 (counts whole), a seed a whole number from 0\n",
                  tool, tool, tool, tool, tool, tool, tool);
}

/** The command line read; nothing (and what is wrong with it on standard error) when it is not one of the
    usage's. */
std::optional<Command> parse (int argc, char** argv)
{
    Command c;
    bool ok = true, rounds = false, roundsOptions = false;
    // Reads `text` into `into` (a count, a time or the seed); a bad one is named.
    const auto read = [&ok] (auto& into, const char* text, bool positive, const char* what) {
        if (const auto v = numberFrom<std::remove_reference_t<decltype (into)>> (text, positive))
            into = *v;
        else
        {
            std::fprintf (stderr, "\"%s\" is not %s\n", text, what);
            ok = false;
        }
    };
    constexpr auto count = "a count (a whole number above 0)";
    constexpr auto time = "a time (a number above 0)";
    std::vector<const char*> words;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view a = argv[i];
        if (a == "--rounds" || a == "--seed" || a == "--editor-every")
        {
            if (i + 1 == argc)
            {
                std::fprintf (stderr, "%s wants a value\n", argv[i]);
                return std::nullopt;
            }
            const char* const value = argv[++i];
            if (a == "--rounds")
                read (c.count, value, true, count);
            else if (a == "--seed")
                read (c.seed, value, false, "a seed (a whole number from 0)");
            else
                read (c.editorEvery, value, true, count);
            (a == "--rounds" ? rounds : roundsOptions) = true;
        }
        else if (a.substr (0, 2) == "--")
        {
            std::fprintf (stderr, "no option %s\n", argv[i]);
            return std::nullopt;
        }
        else
            words.push_back (argv[i]);
    }
    if (words.empty() || ! ok)
        return std::nullopt;
    c.plugin = words[0];
    const std::string_view mode = words.size() > 1 ? words[1] : "";
    size_t most = 3; // words the mode takes, the plug-in's among them
    if (rounds)
    {
        c.mode = Mode::rounds;
        most = 1;
    }
    else if (roundsOptions)
    {
        std::fprintf (stderr, "--seed and --editor-every go with --rounds\n");
        return std::nullopt;
    }
    else if (mode == "hide" || mode == "rest" || mode == "closed")
    {
        c.mode = mode == "hide" ? Mode::hide : mode == "rest" ? Mode::rest : Mode::closed;
        c.time = mode == "hide" ? 40.0 : 3.0;
        if (words.size() > 2)
            read (c.time, words[2], true, time);
    }
    else if (mode == "descriptors")
    {
        c.mode = Mode::descriptors;
        c.stderrCloexec = words.size() > 2 && std::string_view (words[2]) == "stderr-cloexec";
        if (words.size() > 2 && ! c.stderrCloexec)
        {
            std::fprintf (stderr, "descriptors takes stderr-cloexec, not \"%s\"\n", words[2]);
            return std::nullopt;
        }
    }
    else if (mode == "beside")
    {
        c.mode = Mode::beside;
        most = 4;
        c.other = words.size() > 2 ? words[2] : nullptr;
        c.global = words.size() > 3 && std::string_view (words[3]) == "global";
        if (c.other == nullptr || (words.size() > 3 && ! c.global))
        {
            std::fprintf (stderr, "beside takes another plug-in and then global or nothing\n");
            return std::nullopt;
        }
    }
    else
    {
        if (words.size() > 1)
            read (c.count, words[1], true, count);
        if (words.size() > 2)
            read (c.time, words[2], true, time);
    }
    if (words.size() > most)
    {
        std::fprintf (stderr, "\"%s\" is more than this mode takes\n", words[most]);
        return std::nullopt;
    }
    if (! ok)
        return std::nullopt;
    return c;
}

int run (const Command& c)
{
    const auto bundle = bundleAt (c.plugin);
    std::unique_ptr<CloseOnExecStderr> stderrLog;
    if (c.stderrCloexec)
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
    switch (c.mode)
    {
        case Mode::rounds: result = roundsMode (formats, *target, windows, c.count, c.seed, c.editorEvery); break;
        case Mode::closed: result = closedMode (formats, *target, windows, c.time); break;
        case Mode::descriptors: result = descriptorsMode (formats, *target, windows, stderrLog.get()); break;
        case Mode::beside: result = besideMode (formats, *target, bundleAt (c.other), c.global); break;
        case Mode::rest: result = restMode (formats, *target, c.time); break;
        case Mode::hide: result = hideMode (formats, *target, c.time); break;
        case Mode::cycles: result = cyclesMode (formats, *target, c.count, c.time); break;
    }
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
    // The command line is read before anything runs: a wrong one only gives the usage.
    const auto command = kst::cycle::parse (argc, argv);
    if (! command)
    {
        kst::cycle::printUsage (argv[0]);
        return 2;
    }
    // No JUCE application here, so Xlib's default error handler (which exits) would stay in place. This
    // host takes X errors as a GTK host does, but says those it would end on instead of ending.
    kst::bench::watchForeignXErrors();
    // Processes whose parent ended (WebKit's, under a helper that died) come under this one, so that the
    // check for processes left at the end sees them.
    ::prctl (PR_SET_CHILD_SUBREAPER, 1);
    juce::ScopedJuceInitialiser_GUI gui;
    return kst::cycle::run (*command);
}
