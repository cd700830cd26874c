// descriptors: the host's descriptors that are not close-on-exec stay out of the editor's processes, and the
// host's standard error, close-on-exec or not, is the web view helper's.

#include "HostLoop.h"
#include "Modes.h"
#include "PacedAudio.h"
#include "Probes.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kst::cycle
{

CloseOnExecStderr::CloseOnExecStderr()
{
    char name[] = "/tmp/kst-host-stderr-XXXXXX";
    log = ::mkostemp (name, O_CLOEXEC);
    if (log < 0)
        return;
    path = name;
    std::fflush (stderr);
    saved = ::fcntl (2, F_DUPFD_CLOEXEC, 10);
    if (saved >= 0 && ::dup3 (log, 2, O_CLOEXEC) != 2)
    {
        ::close (saved);
        saved = -1;
    }
    if (saved < 0)
        std::fprintf (stderr, "cannot make the host's standard error a close-on-exec file\n");
}

CloseOnExecStderr::~CloseOnExecStderr()
{
    if (saved >= 0)
    {
        std::fflush (stderr);
        ::dup2 (saved, 2);
        ::close (saved);
        const auto written = text();
        std::fprintf (stderr, "%s", written.c_str());
    }
    if (log >= 0)
    {
        ::close (log);
        ::unlink (path.c_str());
    }
}

std::string CloseOnExecStderr::target() const { return descriptorTarget (::getpid(), 2); }

std::string CloseOnExecStderr::text() const
{
    std::string out;
    char buf[4096];
    for (off_t at = 0;;)
    {
        const auto n = ::pread (log, buf, sizeof buf, at);
        if (n <= 0)
            return out;
        out.append (buf, (size_t) n);
        at += n;
    }
}

namespace
{

/** The host's standard error is a close-on-exec file: the web view helper's output and standard error must be
    that file, and a warning it gives (which the helper gives on SIGUSR1 when the run's environment asks for
    it) must be written there. Prints what it finds; tells whether all was so. */
bool helperWritesToHostStderr (const CloseOnExecStderr& log)
{
    const auto ours = log.target();
    const auto helperPids = helpers();
    bool ok = ! helperPids.empty();
    if (! ok)
        std::fprintf (stderr, "no web view helper to look at\n");
    // What is tried here, still so with the helper running: the plug-in left the host's flags alone.
    if ((::fcntl (2, F_GETFD) & FD_CLOEXEC) == 0)
    {
        std::fprintf (stderr, "the host's standard error is no longer close-on-exec\n");
        ok = false;
    }
    for (const int pid : helperPids)
        for (const int fd : { 1, 2 })
            if (const auto what = descriptorTarget (pid, fd); what != ours)
            {
                std::fprintf (stderr, "the web view helper %d has %s as descriptor %d, not the host's standard error %s\n", pid,
                              what.empty() ? "nothing" : what.c_str(), fd, ours.c_str());
                ok = false;
            }
    const std::string asked = "a warning asked for by a test";
    for (const int pid : helperPids)
        ::kill (pid, SIGUSR1);
    const auto sent = now();
    if (! runLoopUntil ([&] { return log.text().find (asked) != std::string::npos; }, 30000))
    {
        std::fprintf (stderr, "the web view helper's warning did not reach the host's standard error (a close-on-exec file) "
                              "in 30 s\n");
        ok = false;
    }
    if (ok)
        std::printf ("the web view helper's output and standard error are the host's standard error, a close-on-exec file; "
                     "its warning reached it %.0f ms after it was asked for\n", now() - sent);
    return ok;
}

} // namespace

/** The host holds descriptors that are not close-on-exec, as hosts do (a pipe to another child of its, a
    socket, a file), while an editor is open: none of them may reach the editor's processes (the web view
    helper and WebKit's under it). The host closes its write end of the pipe while the editor is open and
    its reader must see the end of the file at once; then no process of the editor's may hold any of them.
    With `stderrLog` (the host's standard error a close-on-exec file) the helper's output and standard error
    must be that file too, and a warning of the helper's must reach it. */
int descriptorsMode (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows,
                     const CloseOnExecStderr* stderrLog)
{
    if (stderrLog != nullptr && ! stderrLog->inPlace())
        return 1;
    int pipeEnds[2] = { -1, -1 }, socketEnds[2] = { -1, -1 };
    char fileName[] = "/tmp/kst-host-descriptor-XXXXXX";
    const int file = ::mkstemp (fileName); // not close-on-exec, as the pipe and the socket
    if (file >= 0)
        ::unlink (fileName);
    if (::pipe (pipeEnds) != 0 || ::socketpair (AF_UNIX, SOCK_STREAM, 0, socketEnds) != 0 || file < 0)
    {
        std::fprintf (stderr, "cannot make the host's descriptors\n");
        return 1;
    }
    const std::vector<std::string> targets { descriptorTarget (::getpid(), pipeEnds[0]), descriptorTarget (::getpid(), socketEnds[0]),
                                             descriptorTarget (::getpid(), socketEnds[1]), descriptorTarget (::getpid(), file) };

    auto plugin = makePreparedInstance (formats, target);
    if (plugin == nullptr)
        return 1;
    auto audio = std::make_unique<PacedAudio> (*plugin);
    unsigned long window = 0;
    auto editor = openEditor (*plugin, &windows, &window);
    if (editor == nullptr || window == 0)
    {
        std::fprintf (stderr, "no editor in a window of the host's\n");
        return 1;
    }
    // The editor's processes: the helper, its window in the host's, and WebKit's web and network processes.
    const auto webkitRuns = [] {
        int n = 0;
        for (const int p : helperTrees())
            n += processName (p).startsWith ("WebKit") ? 1 : 0;
        return n >= 2;
    };
    int result = 0;
    if (! runLoopUntil ([&] { return windows.holdsWindowOf (window, helpers()) && webkitRuns(); }, 60000))
    {
        std::fprintf (stderr, "the web view helper's window and WebKit's processes did not come in 60 s\n");
        result = 1;
    }
    else
    {
        const auto editorProcesses = helperTrees();
        ::close (pipeEnds[1]); // the other child the pipe led to has gone
        pollfd in { pipeEnds[0], POLLIN, 0 };
        const auto closed = now();
        char byte = 0;
        const bool endSeen = ::poll (&in, 1, 5000) == 1 && ::read (pipeEnds[0], &byte, 1) == 0;
        const auto endAfter = now() - closed;
        const auto held = holdersOf (helperTrees(), targets);
        const bool editorOpen = ! helpers().empty() && windows.holdsWindowOf (window, helpers());
        for (auto& h : held)
            std::fprintf (stderr, "%s: a descriptor of the host's\n", h.c_str());
        if (! endSeen)
            std::fprintf (stderr, "the host closed its end of a pipe, and its reader saw no end of file in 5 s\n");
        if (! editorOpen)
            std::fprintf (stderr, "the editor's helper was gone before its descriptors were looked at\n");
        if (! endSeen || ! held.empty() || ! editorOpen)
            result = 1;
        else
            std::printf ("%s %s: the editor's %zu processes (the web view helper and WebKit's) hold none of the host's "
                         "descriptors (a pipe, a socket, a file); the pipe's reader saw its end %.0f ms after the host "
                         "closed it, with the editor open\n",
                         target.desc.pluginFormatName.toRawUTF8(), target.desc.name.toRawUTF8(), editorProcesses.size(),
                         endAfter);
        if (stderrLog != nullptr && ! helperWritesToHostStderr (*stderrLog))
            result = 1;
    }
    closeEditor (*plugin, editor);
    windows.destroy (window);
    audio.reset();
    plugin->releaseResources();
    plugin.reset();
    for (const int fd : { pipeEnds[0], socketEnds[0], socketEnds[1], file })
        ::close (fd);
    return result;
}

} // namespace kst::cycle
