#include "ZvHelperLink.h"
#include "ZvProcesses.h"
#include "ZvThreadNames.h"
#include "ZvWire.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zv
{
namespace
{

constexpr size_t maxQueuedEvals = 256;                         // page events waiting for a stuck helper, at most
constexpr auto groupInterval = std::chrono::milliseconds (20); // how often a closing helper's process group is looked for

void closeFd (int& fd)
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

// Moves a descriptor above the standard ones and the two the helper expects (3, 4), close-on-exec.
int lift (int fd)
{
    const int high = ::fcntl (fd, F_DUPFD_CLOEXEC, 10);
    ::close (fd);
    return high;
}

// A close-on-exec pipe with both ends lifted; false (both ends -1) when one cannot be made. A host that has
// closed some of its standard descriptors leaves their numbers to the next descriptors made: an end of the
// link's there would be what the host's own standard output or error writes to.
bool liftedPipe (int (&ends)[2])
{
    ends[0] = ends[1] = -1;
    int made[2];
    if (::pipe2 (made, O_CLOEXEC) != 0)
        return false;
    const int low = lift (made[0]), high = lift (made[1]);
    if (low >= 0 && high >= 0)
    {
        ends[0] = low;
        ends[1] = high;
        return true;
    }
    for (int fd : { low, high })
        if (fd >= 0)
            ::close (fd);
    return false;
}

} // namespace

HelperLink::HelperLink (std::function<void()> wakeIn, WebView::ResourceProvider providerIn)
    : wake (std::move (wakeIn)), provider (std::move (providerIn))
{
}

HelperLink::~HelperLink() { finish(); }

bool HelperLink::start (const juce::File& exe, const juce::File& dataFolder, juce::Colour background, bool software)
{
    if (! exe.existsAsFile())
    {
        failure = "web view helper not found: " + exe.getFullPathName();
        return false;
    }
    if (dataFolder != juce::File())
        [[maybe_unused]] const auto made = dataFolder.createDirectory(); // a failure leaves the page without storage

    // The host's standard error, copied before the link's pipes are made, close-on-exec and above the
    // descriptors the helper takes (see below). Copied after them, it could be one of the link's own: a host
    // that has closed its standard error and its input or output leaves those numbers to the pipes, and the
    // helper's output (and that of WebKit's processes, which inherit it) would go into its own command stream
    // or the read end of its message stream. The link's ends are lifted above the standard descriptors too.
    int hostErr = ::fcntl (2, F_DUPFD_CLOEXEC, 10);
    int toHelper[2] { -1, -1 }, fromHelper[2] { -1, -1 }, wake[2] { -1, -1 }; // -1: not made
    if (! liftedPipe (toHelper) || ! liftedPipe (fromHelper) || ! liftedPipe (wake))
    {
        for (int fd : { hostErr, toHelper[0], toHelper[1], fromHelper[0], fromHelper[1], wake[0], wake[1] })
            if (fd >= 0)
                ::close (fd);
        return fail ("cannot create a pipe");
    }
    int childIn = toHelper[0];
    int childOut = fromHelper[1];
    // Our end never blocks: a helper that reads nothing any more (stuck) cannot hold up the writer's end.
    ::fcntl (toHelper[1], F_SETFL, O_NONBLOCK);
    writeFd = toHelper[1];
    readFd = fromHelper[0];
    wakeRead = wake[0];
    wakeWrite = wake[1];

    const std::string path = exe.getFullPathName().toStdString();
    const std::string data = dataFolder.getFullPathName().toStdString();
    const std::string bg = background.toString().toStdString();
    std::vector<std::string> args { path, "--bg", bg };
    if (dataFolder != juce::File())
    {
        args.push_back ("--data");
        args.push_back (data);
    }
    if (software)
        args.push_back ("--software");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    // The helper gets nothing of the host's but its standard error: /dev/null as input, its output and
    // standard error to the host's standard error, the two link pipes as 3 and 4, and every other descriptor
    // closed. A host's descriptors that are not close-on-exec (a file, a pipe to another child, a socket, a
    // device) would otherwise stay open in the helper and in WebKit's processes under it for as long as an
    // editor is open.
    // The host's standard error may be close-on-exec (a host that sets its log with dup3 (log, 2, O_CLOEXEC)):
    // left as the helper's 2, it would close at the exec, and the helper's first descriptor opened (its X
    // connection) would take its place. So the helper's 1 and 2 are copied from the copy of the host's 2 made
    // above: a copy made by a file action is never close-on-exec, and the host's own descriptor's flags are
    // left alone (another thread of the host's may spawn meanwhile). A host without standard error gives the
    // helper /dev/null there too. Its input is /dev/null whatever the host's is, or when the host has none.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    int actionsFailed = posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    for (int fd : { 1, 2 })
        actionsFailed |= hostErr >= 0 ? posix_spawn_file_actions_adddup2 (&actions, hostErr, fd)
                                      : posix_spawn_file_actions_addopen (&actions, fd, "/dev/null", O_WRONLY, 0);
    actionsFailed |= posix_spawn_file_actions_adddup2 (&actions, childIn, 3);
    actionsFailed |= posix_spawn_file_actions_adddup2 (&actions, childOut, 4);
    actionsFailed |= posix_spawn_file_actions_addclosefrom_np (&actions, 5); // the copy of 2 too

    posix_spawnattr_t attr;
    posix_spawnattr_init (&attr);
    sigset_t none, defaults;
    sigemptyset (&none);
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGPIPE);
    sigaddset (&defaults, SIGTERM);
    sigaddset (&defaults, SIGINT);
    posix_spawnattr_setsigmask (&attr, &none);
    posix_spawnattr_setsigdefault (&attr, &defaults);
    // A process group of its own, which WebKit's processes under it join: the close waits for them
    // all, and kills them all when they overstay.
    posix_spawnattr_setpgroup (&attr, 0);
    posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t child = 0;
    const int rc = actionsFailed != 0 ? ENOMEM : ::posix_spawn (&child, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attr);
    closeFd (hostErr);
    closeFd (childIn);
    closeFd (childOut);

    if (rc != 0)
    {
        failure = "cannot start the web view helper: " + juce::String (std::strerror (rc));
        closeAll();
        return false;
    }

    pid = child;
    ending.pid = static_cast<int> (child);
    running = true;
    reader = std::thread ([this] { readLoop(); });
    writer = std::thread ([this] { writeLoop(); });
    return true;
}

void HelperLink::post (std::string framed, bool droppable)
{
    {
        std::lock_guard<std::mutex> l (outLock);
        if (closing || (droppable && outQueue.size() >= maxQueuedEvals))
            return;
        outQueue.push_back (std::move (framed));
    }
    outReady.notify_one();
}

std::deque<HelperLink::Inbound> HelperLink::takeInbox()
{
    std::lock_guard<std::mutex> l (inLock);
    return std::exchange (inbox, {});
}

void HelperLink::beginClose()
{
    {
        std::lock_guard<std::mutex> l (ownerLock); // waits for a file request being answered, if any
        wake = nullptr;
        provider = nullptr;
    }
    post (wire::Writer (wire::Quit).finish());
    {
        std::lock_guard<std::mutex> l (outLock);
        closing = true;
    }
    outReady.notify_one();
}

// The helper leads a process group (its id is the helper's) that WebKit's processes under it join;
// they may outlive a helper that was killed or that did not wait for them. The helper counts as gone
// once the group has no running process left. Until then the ended helper is left unreaped, which keeps
// its id, and so its group's, from being given to another process.
bool HelperLink::reap()
{
    if (pid <= 0)
        return true;
    if (! ended)
    {
        siginfo_t info {};
        const auto r = ::waitid (P_PID, static_cast<id_t> (pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid)
        {
            ended = true;
            noteEnd (info);
            // A helper that did not end cleanly (a crash, a kill) did not wait for WebKit's processes: they
            // have nothing left to do and are ended at once, while the helper, unreaped, still holds its
            // group's id, so that the helper is reaped at once too.
            if (! (ending.how == HelperEnd::How::exited && ending.code == 0))
                ::kill (-pid, SIGKILL);
        }
        else if (r < 0 && errno == ECHILD) // the host reaps its children itself
            ended = reaped = true;
        else
            return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < nextGroupLook)
        return false;
    nextGroupLook = now + groupInterval;
    groupRuns = processes::groupRuns (pid, pid);
    if (groupRuns)
        return false;
    release();
    return true;
}

void HelperLink::kill()
{
    if (pid <= 0)
        return;
    // The group's id is still the helper's while the helper is unreaped; reaped by the host, it is
    // only signalled while it was last seen running.
    if (! reaped || groupRuns)
        ::kill (-pid, SIGKILL);
    ending.killed = true;
}

void HelperLink::leave()
{
    if (pid <= 0)
        return;
    ending.leftBehind = true;
    release();
}

void HelperLink::noteEnd (const siginfo_t& info)
{
    if (info.si_code == CLD_EXITED)
        ending.how = HelperEnd::How::exited;
    else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        ending.how = HelperEnd::How::signalled;
    ending.code = info.si_status;
}

/** Reaps the helper if it has ended, unless the host did; never waits. */
void HelperLink::release()
{
    if (! reaped)
    {
        siginfo_t info {};
        if (::waitid (P_PID, static_cast<id_t> (pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid && ! ended)
            noteEnd (info);
    }
    pid = 0;
}

bool HelperLink::fail (const char* what)
{
    failure = juce::String ("web view helper: ") + what;
    return false;
}

/** Ends both threads and closes the pipes. The helper is no longer running (or never ran). */
void HelperLink::finish()
{
    {
        std::lock_guard<std::mutex> l (outLock);
        closing = true;
    }
    outReady.notify_one();
    if (wakeWrite >= 0)
    {
        const char b = 1;
        [[maybe_unused]] auto n = ::write (wakeWrite, &b, 1);
    }
    if (reader.joinable())
        reader.join();
    if (writer.joinable())
        writer.join();
    closeAll();
}

void HelperLink::closeAll()
{
    closeFd (writeFd);
    closeFd (readFd);
    closeFd (wakeRead);
    closeFd (wakeWrite);
}

void HelperLink::deliver (Inbound in)
{
    {
        std::lock_guard<std::mutex> l (inLock);
        inbox.push_back (std::move (in));
    }
    std::lock_guard<std::mutex> l (ownerLock);
    if (wake)
        wake();
}

void HelperLink::readLoop()
{
    pthread_setname_np (pthread_self(), linkReaderName);
    wire::Splitter split;
    std::string body;
    char buf[65536];
    for (;;)
    {
        pollfd fds[2] = { { readFd, POLLIN, 0 }, { wakeRead, POLLIN, 0 } };
        if (::poll (fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        const auto n = ::read (readFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        split.append (buf, static_cast<size_t> (n));
        while (split.next (body))
            handle (body);
        if (split.broken)
            break;
    }
    running = false;
    deliver ({ 0, {}, 0 });
}

void HelperLink::handle (const std::string& body)
{
    wire::Reader r (body.data(), body.size());
    const char kind = r.kind();
    if (kind == wire::Plug)
    {
        const auto id = r.u32();
        if (r.ok)
            deliver ({ kind, {}, id });
    }
    else if (kind == wire::Unplugged || kind == wire::GpuFailed)
    {
        deliver ({ kind, {}, 0 });
    }
    else if (kind == wire::Event || kind == wire::Loaded)
    {
        auto text = r.str();
        if (r.ok)
            deliver ({ kind, std::move (text), 0 });
    }
    else if (kind == wire::Request)
    {
        const auto id = r.u32();
        const auto uri = r.str();
        if (r.ok)
            answer (id, uri);
    }
}

// File requests are answered here, on the reader thread: the provider is safe on any thread.
void HelperLink::answer (uint32_t id, const std::string& uri)
{
    std::optional<WebView::Resource> res;
    const std::string prefix = "juce://juce.backend";
    std::lock_guard<std::mutex> l (ownerLock); // the provider goes with the component
    if (provider && uri.compare (0, prefix.size(), prefix) == 0)
    {
        const auto path = juce::String::fromUTF8 (uri.data() + prefix.size(), static_cast<int> (uri.size() - prefix.size()));
        try
        {
            res = provider (path);
        }
        catch (...)
        {
            res.reset();
        }
    }
    wire::Writer w (wire::Reply);
    w.u32 (id).u32 (res ? 1u : 0u);
    if (res)
        w.str (res->mimeType.toStdString())
            .str (reinterpret_cast<const char*> (res->data.data()), res->data.size());
    else
        w.str (std::string()).str (std::string());
    post (w.finish());
}

void HelperLink::writeLoop()
{
    pthread_setname_np (pthread_self(), linkWriterName);
    // A write to a helper that has gone raises SIGPIPE on this thread: keep it blocked and drop it.
    sigset_t pipeSet;
    sigemptyset (&pipeSet);
    sigaddset (&pipeSet, SIGPIPE);
    pthread_sigmask (SIG_BLOCK, &pipeSet, nullptr);

    for (;;)
    {
        std::string next;
        {
            std::unique_lock<std::mutex> l (outLock);
            outReady.wait (l, [this] { return closing || ! outQueue.empty(); });
            if (outQueue.empty())
                break; // closing and flushed
            next = std::move (outQueue.front());
            outQueue.pop_front();
        }
        const char* p = next.data();
        size_t left = next.size();
        while (left > 0)
        {
            const auto n = ::write (writeFd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
            {
                // The pipe is full: wait until the helper reads, or the link is being finished.
                pollfd fds[2] = { { writeFd, POLLOUT, 0 }, { wakeRead, POLLIN, 0 } };
                const int r = ::poll (fds, 2, -1);
                if ((r < 0 && errno == EINTR) || (r > 0 && fds[1].revents == 0))
                    continue; // writable, or broken, which the next write tells
            }
            else if (n > 0)
            {
                p += n;
                left -= static_cast<size_t> (n);
                continue;
            }
            // The helper has gone (or the link is being finished): what is queued is dropped.
            timespec zero { 0, 0 };
            sigtimedwait (&pipeSet, nullptr, &zero);
            std::lock_guard<std::mutex> l (outLock);
            outQueue.clear();
            closing = true;
            break;
        }
    }
    // Closing our end tells a helper that missed the quit message to go.
    std::lock_guard<std::mutex> l (outLock);
    closeFd (writeFd);
}

} // namespace zv
