#include "ZvWebView.h"
#include "ZvJson.h"
#include "ZvProcesses.h"
#include "ZvWire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

extern char** environ;

namespace zv
{
namespace
{

constexpr const char* rootUrl = "juce://juce.backend/";
constexpr size_t maxQueuedEvals = 256;                    // page events waiting for a stuck helper, at most
// A closing helper's time to end by itself with WebKit's processes: more than the helper's own bounded
// wait for them.
constexpr auto exitGrace = std::chrono::milliseconds (6000);
constexpr auto reapInterval = std::chrono::milliseconds (5); // how often a closing helper is looked at
constexpr auto groupInterval = std::chrono::milliseconds (20); // how often its process group is looked for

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

} // namespace

//==============================================================================
/** A helper that was asked to close: reaped when it has ended with every process it started, killed
    with them when it overstays. */
class ClosingHelper
{
public:
    virtual ~ClosingHelper() = default;
    /** True once the process and those it started have ended, and it has been reaped; never blocks. */
    virtual bool reap() = 0;
    /** Ends the process and those it started for sure, and reaps it. */
    virtual void kill() = 0;
};

/** Reaps closing helpers on a thread of its own, so that closing a web view never waits for its helper.
    The thread runs only while a helper is closing; the last owner of the module (its unloading, or the
    program's exit) waits for the helpers still closing, at most their grace time. */
class Reaper
{
public:
    static Reaper& instance()
    {
        static Reaper r;
        return r;
    }

    void adopt (std::unique_ptr<ClosingHelper> h)
    {
        std::lock_guard<std::mutex> l (lock);
        entries.push_back ({ std::move (h), std::chrono::steady_clock::now() + exitGrace });
        if (! busy)
        {
            if (worker.joinable())
                worker.join(); // it has left its loop
            busy = true;
            worker = std::thread ([this] { loop(); });
        }
    }

    /** Helpers still closing (for tests and diagnostics). */
    size_t pending()
    {
        std::lock_guard<std::mutex> l (lock);
        return entries.size() + handling;
    }

    ~Reaper()
    {
        std::thread t;
        {
            std::lock_guard<std::mutex> l (lock);
            t = std::move (worker);
        }
        if (t.joinable())
            t.join();
    }

private:
    struct Entry
    {
        std::unique_ptr<ClosingHelper> helper;
        std::chrono::steady_clock::time_point deadline; // killed after this
    };

    void loop()
    {
        std::unique_lock<std::mutex> l (lock);
        while (! entries.empty())
        {
            std::vector<std::unique_ptr<ClosingHelper>> done, overdue;
            const auto now = std::chrono::steady_clock::now();
            for (auto it = entries.begin(); it != entries.end();)
            {
                if (it->helper->reap())
                    done.push_back (std::move (it->helper));
                else if (now >= it->deadline)
                    overdue.push_back (std::move (it->helper));
                else
                {
                    ++it;
                    continue;
                }
                it = entries.erase (it);
            }
            const bool waiting = ! entries.empty();
            handling = done.size() + overdue.size();
            l.unlock(); // a new helper may be handed over meanwhile
            for (auto& h : overdue)
                h->kill(); // the last resort: it did not end when asked
            overdue.clear();
            done.clear(); // joins the helpers' threads: they have ended, so these end at once
            if (waiting)
                std::this_thread::sleep_for (reapInterval);
            l.lock();
            handling = 0;
        }
        busy = false;
    }

    std::mutex lock;
    std::list<Entry> entries;
    std::thread worker;
    bool busy = false;   // the worker is in its loop
    size_t handling = 0; // helpers taken from the list and being finished
};

//==============================================================================
/** The helper process and the two threads that talk to it. */
class WebView::Link : public ClosingHelper
{
public:
    struct Inbound
    {
        char kind;         // wire kind, or 0 when the helper stopped
        std::string text;  // json of an event, url of a load
        uint32_t number;   // plug window id
    };

    Link (WebView& ownerIn, ResourceProvider providerIn) : owner (&ownerIn), provider (std::move (providerIn)) {}

    ~Link() override { finish(); }

    /** Starts the helper; false (nothing running) when it cannot be started. */
    bool start (const juce::File& exe, const juce::File& dataFolder, juce::Colour background)
    {
        if (! exe.existsAsFile())
        {
            failure = "web view helper not found: " + exe.getFullPathName();
            return false;
        }
        if (dataFolder != juce::File())
            [[maybe_unused]] const auto made = dataFolder.createDirectory(); // a failure leaves the page without storage

        int toHelper[2], fromHelper[2], wake[2];
        if (::pipe2 (toHelper, O_CLOEXEC) != 0)
            return fail ("cannot create a pipe");
        if (::pipe2 (fromHelper, O_CLOEXEC) != 0)
        {
            ::close (toHelper[0]);
            ::close (toHelper[1]);
            return fail ("cannot create a pipe");
        }
        if (::pipe2 (wake, O_CLOEXEC) != 0)
        {
            for (int fd : { toHelper[0], toHelper[1], fromHelper[0], fromHelper[1] })
                ::close (fd);
            return fail ("cannot create a pipe");
        }
        int childIn = lift (toHelper[0]);
        int childOut = lift (fromHelper[1]);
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
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2 (&actions, childIn, 3);
        posix_spawn_file_actions_adddup2 (&actions, childOut, 4);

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
        const int rc = ::posix_spawn (&child, path.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        posix_spawnattr_destroy (&attr);
        closeFd (childIn);
        closeFd (childOut);

        if (rc != 0)
        {
            failure = "cannot start the web view helper: " + juce::String (std::strerror (rc));
            closeAll();
            return false;
        }

        pid = child;
        running = true;
        reader = std::thread ([this] { readLoop(); });
        writer = std::thread ([this] { writeLoop(); });
        return true;
    }

    /** Queues one message for the helper; evaluation requests beyond a backlog are dropped. */
    void post (std::string framed, bool droppable = false)
    {
        {
            std::lock_guard<std::mutex> l (outLock);
            if (closing || (droppable && outQueue.size() >= maxQueuedEvals))
                return;
            outQueue.push_back (std::move (framed));
        }
        outReady.notify_one();
    }

    /** Takes what arrived from the helper so far. */
    std::deque<Inbound> takeInbox()
    {
        std::lock_guard<std::mutex> l (inLock);
        return std::exchange (inbox, {});
    }

    /** Leaves the component and asks the helper to close; returns at once. From here on nothing reaches
        the component or its resource provider. The writer sends what is queued and the quit message, then
        closes the command pipe, which a helper that missed the message also takes as the request. */
    void beginClose()
    {
        {
            std::lock_guard<std::mutex> l (ownerLock); // waits for a file request being answered, if any
            owner = nullptr;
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
    bool reap() override
    {
        if (pid <= 0)
            return true;
        if (! ended)
        {
            siginfo_t info {};
            const auto r = ::waitid (P_PID, static_cast<id_t> (pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r == 0 && info.si_pid == pid)
                ended = true;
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

    void kill() override
    {
        if (pid <= 0)
            return;
        // The group's id is still the helper's while the helper is unreaped; reaped by the host, it is
        // only signalled while it was last seen running.
        if (! reaped || groupRuns)
            ::kill (-pid, SIGKILL);
        release();
    }

    int processId() const { return running ? static_cast<int> (pid) : 0; }
    bool isRunning() const { return running; }

    juce::String failure;

private:
    /** Reaps the ended (or killed) helper, unless the host did. */
    void release()
    {
        if (! reaped)
        {
            int status = 0;
            while (::waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
        }
        pid = 0;
    }

    bool fail (const char* what)
    {
        failure = juce::String ("web view helper: ") + what;
        return false;
    }

    /** Ends both threads and closes the pipes. The helper is no longer running (or never ran). */
    void finish()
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

    void closeAll()
    {
        closeFd (writeFd);
        closeFd (readFd);
        closeFd (wakeRead);
        closeFd (wakeWrite);
    }

    void deliver (Inbound in)
    {
        {
            std::lock_guard<std::mutex> l (inLock);
            inbox.push_back (std::move (in));
        }
        std::lock_guard<std::mutex> l (ownerLock);
        if (owner != nullptr)
            owner->triggerAsyncUpdate();
    }

    void readLoop()
    {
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

    void handle (const std::string& body)
    {
        wire::Reader r (body.data(), body.size());
        const char kind = r.kind();
        if (kind == wire::Plug)
        {
            const auto id = r.u32();
            if (r.ok)
                deliver ({ kind, {}, id });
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
    void answer (uint32_t id, const std::string& uri)
    {
        std::optional<Resource> res;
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

    void writeLoop()
    {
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
                if (n <= 0)
                {
                    timespec zero { 0, 0 };
                    sigtimedwait (&pipeSet, nullptr, &zero);
                    std::lock_guard<std::mutex> l (outLock);
                    outQueue.clear();
                    closing = true;
                    break;
                }
                p += n;
                left -= static_cast<size_t> (n);
            }
        }
        // Closing our end tells a helper that missed the quit message to go.
        std::lock_guard<std::mutex> l (outLock);
        closeFd (writeFd);
    }

    std::mutex ownerLock;       // guards owner and provider, which the closing component clears
    WebView* owner;             // the component, until it closes
    ResourceProvider provider;  // its file source, until it closes

    pid_t pid = 0;
    bool ended = false;     // the helper has ended (closing only)
    bool reaped = false;    // and the host reaped it
    bool groupRuns = true;  // its group had running processes when last looked at
    std::chrono::steady_clock::time_point nextGroupLook {};
    int writeFd = -1, readFd = -1, wakeRead = -1, wakeWrite = -1;
    std::atomic<bool> running { false };

    std::mutex outLock;
    std::condition_variable outReady;
    std::deque<std::string> outQueue;
    bool closing = false;

    std::mutex inLock;
    std::deque<Inbound> inbox;

    std::thread reader, writer;
};

//==============================================================================
/** The embedded window's stand-in: the view's background until the helper's window covers it.

    The helper's window is sized by us alone (it takes the component's size), so letting it "resize" the
    component changes nothing; it is allowed because the framework then answers the window's configure
    events at once, where it would otherwise answer each with an asynchronous call into the embedding that
    nothing cancels, which would run into a deleted embedding when the editor closes right after a resize. */
class WebView::Embed : public juce::XEmbedComponent
{
public:
    Embed (unsigned long window, juce::Colour bg) : juce::XEmbedComponent (window, true, true), background (bg) {}
    void paint (juce::Graphics& g) override { g.fillAll (background); }

private:
    juce::Colour background;
};

/** Keeps the embedded window on the component: every move, resize, reparenting and show or hide of the
    component or of any component above it. */
class WebView::Follower : public juce::ComponentMovementWatcher
{
public:
    explicit Follower (WebView& v) : juce::ComponentMovementWatcher (&v), view (v) {}
    void componentMovedOrResized (bool, bool) override { view.follow(); }
    void componentPeerChanged() override { view.follow(); }
    void componentVisibilityChanged() override { view.follow(); }
    using juce::ComponentMovementWatcher::componentMovedOrResized;
    using juce::ComponentMovementWatcher::componentVisibilityChanged;

private:
    WebView& view;
};

//==============================================================================
/** What X says of the component's native window: whether it can be seen. Also counts down the time the
    view may stay hidden before its helper is ended.

    It watches the window and every window above it up to the root: any of them unmapped (a host hiding
    its editor window, a window manager minimising one) leaves the view's window not viewable; a window
    manager's hidden state (a minimised window kept mapped) counts as minimised; the server's visibility
    events on the view's window tell when other windows cover it whole. X is read on a connection of the
    watch's own, on the message thread (its socket is one of the event loop's descriptors). So the event
    masks it sets on the host's windows are that connection's alone: they leave the host's own masks
    unchanged and go when the connection closes. And X errors (a host window destroyed while watched) come
    back on it as events, never to the process's error handler.

    What it knows is shared with the event loop's callback and the countdown's under one lock: the web
    view may be deleted on another thread than the message thread, and from then on neither calls it. */
class WebView::Watch
{
public:
    struct State
    {
        bool viewable = true;      // the window and every one above it are mapped (or nothing is known)
        bool minimised = false;    // a window manager holds one of them hidden
        bool covered = false;      // other windows cover the window whole
        bool news = false;         // something above changed since the view last asked
        bool limitReached = false; // the current countdown ran out
    };

    explicit Watch (WebView& owner) : core (std::make_shared<Core>())
    {
        core->owner = &owner;
        const char* env = std::getenv ("DISPLAY");
        auto* c = xcb_connect (env != nullptr && *env != '\0' ? env : ":0.0", nullptr);
        if (xcb_connection_has_error (c) != 0)
        {
            xcb_disconnect (c);
            return; // nothing known: the view counts as shown
        }
        core->conn = c;
        core->netWmState = atom (c, "_NET_WM_STATE");
        core->netWmHidden = atom (c, "_NET_WM_STATE_HIDDEN");
        core->fd = xcb_get_file_descriptor (c);
        juce::LinuxEventLoop::registerFdCallback (core->fd, [weak = std::weak_ptr<Core> (core)] (int) {
            if (auto c = weak.lock())
            {
                std::lock_guard<std::mutex> l (c->lock);
                c->pump();
            }
        });
        core->registered = true;
    }

    ~Watch()
    {
        {
            std::lock_guard<std::mutex> l (core->lock);
            core->owner = nullptr;
            ++core->countdown;
        }
        // The descriptor leaves the event loop on its own thread, before the connection closes it.
        if (juce::MessageManager::existsAndIsCurrentThread()
            || ! juce::MessageManager::callAsync ([c = core] { c->close(); }))
            core->close();
    }

    /** Watches this window (the component's peer) and those above it. Message thread. */
    void setWindow (unsigned long window)
    {
        std::lock_guard<std::mutex> l (core->lock);
        auto& c = *core;
        if (c.conn == nullptr || c.window == window)
            return;
        c.window = static_cast<xcb_window_t> (window);
        c.state.covered = false; // a new window: nothing said yet
        c.chainDirty = true;
        c.pump();
    }

    /** What is known now. */
    State peek()
    {
        std::lock_guard<std::mutex> l (core->lock);
        return core->state;
    }

    /** What is known now; clears the news and the countdown's end. */
    State take()
    {
        std::lock_guard<std::mutex> l (core->lock);
        const auto s = core->state;
        core->state.news = false;
        core->state.limitReached = false;
        return s;
    }

    /** Starts counting down; a countdown already running is dropped. */
    void startCountdown (int ms)
    {
        int id = 0;
        {
            std::lock_guard<std::mutex> l (core->lock);
            id = ++core->countdown;
            core->state.limitReached = false;
        }
        juce::Timer::callAfterDelay (std::max (0, ms), [weak = std::weak_ptr<Core> (core), id] {
            if (auto c = weak.lock())
            {
                std::lock_guard<std::mutex> l (c->lock);
                if (c->countdown == id)
                {
                    c->state.limitReached = true;
                    c->tell();
                }
            }
        });
    }

    void stopCountdown()
    {
        std::lock_guard<std::mutex> l (core->lock);
        ++core->countdown;
        core->state.limitReached = false;
    }

private:
    // Every member is guarded by `lock`.
    struct Core
    {
        std::mutex lock;
        WebView* owner = nullptr;             // the view, until it goes
        xcb_connection_t* conn = nullptr;     // our own connection; none when X could not be reached
        int fd = -1;
        bool registered = false;              // fd is in the event loop
        xcb_atom_t netWmState = XCB_ATOM_NONE, netWmHidden = XCB_ATOM_NONE;
        xcb_window_t window = XCB_WINDOW_NONE; // the view's window
        std::vector<xcb_window_t> chain;       // it and the windows above it, the root left out
        bool chainDirty = false;               // a window of the chain was reparented or destroyed
        bool stateDirty = false;               // one was mapped or unmapped, or its window manager state changed
        State state;
        int countdown = 0;                     // the current countdown's number

        void tell()
        {
            state.news = true;
            if (owner != nullptr)
                owner->triggerAsyncUpdate();
        }

        void close()
        {
            std::lock_guard<std::mutex> l (lock);
            disconnect();
        }

        /** Takes the descriptor out of the event loop and closes the connection. */
        void disconnect()
        {
            if (registered)
                juce::LinuxEventLoop::unregisterFdCallback (fd);
            registered = false;
            if (conn != nullptr)
                xcb_disconnect (conn); // takes every event mask this connection set with it
            conn = nullptr;
        }

        void select (xcb_window_t w, uint32_t mask) { xcb_change_window_attributes (conn, w, XCB_CW_EVENT_MASK, &mask); }

        /** Reads every event that came, and works the state out again after those that change it. A
            round trip may queue events without leaving the socket readable, so this goes on until a
            read brings nothing and nothing is left to work out. */
        void pump()
        {
            if (conn == nullptr)
                return;
            const auto before = state;
            for (;;)
            {
                while (auto* e = xcb_poll_for_event (conn))
                {
                    note (*e);
                    std::free (e);
                }
                if (xcb_connection_has_error (conn) != 0)
                {
                    // The server went or broke the connection: nothing is known any more.
                    disconnect();
                    state.viewable = true;
                    state.minimised = state.covered = false;
                    break;
                }
                if (! chainDirty && ! stateDirty)
                    break;
                if (chainDirty)
                    rebuild();
                refresh();
                chainDirty = stateDirty = false;
            }
            if (state.viewable != before.viewable || state.minimised != before.minimised || state.covered != before.covered)
                tell();
        }

        void note (const xcb_generic_event_t& e)
        {
            switch (e.response_type & 0x7f)
            {
                case XCB_MAP_NOTIFY:
                case XCB_UNMAP_NOTIFY:
                    stateDirty = true;
                    break;
                case XCB_REPARENT_NOTIFY:
                case XCB_DESTROY_NOTIFY:
                    chainDirty = true;
                    break;
                case XCB_VISIBILITY_NOTIFY:
                {
                    const auto& v = reinterpret_cast<const xcb_visibility_notify_event_t&> (e);
                    if (v.window == window)
                        state.covered = v.state == XCB_VISIBILITY_FULLY_OBSCURED;
                    break;
                }
                case XCB_PROPERTY_NOTIFY:
                    if (reinterpret_cast<const xcb_property_notify_event_t&> (e).atom == netWmState)
                        stateDirty = true;
                    break;
                default:
                    break; // errors (type 0) and the other structure events
            }
        }

        /** Finds the windows above the view's window again and moves the event masks to them. */
        void rebuild()
        {
            std::vector<xcb_window_t> next;
            for (auto w = window; w != XCB_WINDOW_NONE && next.size() < 64;)
            {
                auto* tree = xcb_query_tree_reply (conn, xcb_query_tree (conn, w), nullptr);
                if (tree == nullptr)
                    break; // destroyed meanwhile
                next.push_back (w);
                const auto parent = tree->parent, root = tree->root;
                std::free (tree);
                w = parent == root ? static_cast<xcb_window_t> (XCB_WINDOW_NONE) : parent;
            }
            for (auto w : chain)
                if (std::find (next.begin(), next.end(), w) == next.end())
                    select (w, XCB_EVENT_MASK_NO_EVENT);
            for (auto w : next)
            {
                uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
                if (w == window)
                    mask |= XCB_EVENT_MASK_VISIBILITY_CHANGE;
                select (w, mask);
            }
            chain = std::move (next);
        }

        /** Asks the server whether the window is viewable and whether a window manager holds one of the
            chain hidden. The masks are set first, so no change after the answer goes unseen. */
        void refresh()
        {
            if (chain.empty())
            {
                state.viewable = true; // nothing known
                state.minimised = false;
                return;
            }
            auto* attr = xcb_get_window_attributes_reply (conn, xcb_get_window_attributes (conn, window), nullptr);
            state.viewable = attr == nullptr || attr->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free (attr);
            state.minimised = false;
            if (netWmState == XCB_ATOM_NONE || netWmHidden == XCB_ATOM_NONE)
                return;
            std::vector<xcb_get_property_cookie_t> asks;
            for (auto w : chain)
                asks.push_back (xcb_get_property (conn, 0, w, netWmState, XCB_ATOM_ATOM, 0, 64));
            for (auto& ask : asks)
            {
                auto* prop = xcb_get_property_reply (conn, ask, nullptr);
                if (prop == nullptr)
                    continue;
                if (prop->format == 32 && prop->type == XCB_ATOM_ATOM)
                {
                    const auto* atoms = static_cast<const xcb_atom_t*> (xcb_get_property_value (prop));
                    const int n = xcb_get_property_value_length (prop) / 4;
                    for (int i = 0; i < n; ++i)
                        state.minimised = state.minimised || atoms[i] == netWmHidden;
                }
                std::free (prop);
            }
        }
    };

    static xcb_atom_t atom (xcb_connection_t* c, const char* name)
    {
        auto* r = xcb_intern_atom_reply (c, xcb_intern_atom (c, 0, static_cast<uint16_t> (std::strlen (name)), name), nullptr);
        const auto a = r != nullptr ? r->atom : static_cast<xcb_atom_t> (XCB_ATOM_NONE);
        std::free (r);
        return a;
    }

    std::shared_ptr<Core> core;
};

WebView::WebView (const Options& o) : options (o)
{
    setOpaque (true);
    helperFile = options.helper != juce::File() ? options.helper : defaultHelper();
    if (! helperFile.existsAsFile())
    {
        reportFailure ("web view helper not found: " + helperFile.getFullPathName());
        return;
    }
    // The helper starts when the component first reaches a window: an editor that is made but never
    // shown (a host asking for its size, a tool describing the plug-in) costs no process and no files.
    link = std::make_unique<Link> (*this, options.provider);
    follower = std::make_unique<Follower> (*this);
    follow();
}

WebView::~WebView()
{
    follower.reset();
    closeHelper();
    cancelPendingUpdate();
}

void WebView::closeHelper()
{
    dropEmbed();
    if (link != nullptr)
    {
        // Closing never waits for the helper: it is asked to quit, and reaped (or, if it hangs, killed)
        // in the background.
        link->beginClose();
        Reaper::instance().adopt (std::move (link));
    }
}

void WebView::dropEmbed()
{
    if (embed == nullptr)
        return;
    removeChildComponent (embed.get());
    embed.reset(); // nothing of the embedding is left in the message queue (see Embed)
}

void WebView::reportFailure (const juce::String& why)
{
    juce::Logger::writeToLog ("Kestrow: " + why);
    logged = true;
    // Reported asynchronously, like a helper that stops later.
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<WebView> (this)] {
        if (safe != nullptr && safe->onHelperStopped)
            safe->onHelperStopped();
    });
}

bool WebView::isOnScreen() const
{
    if (getPeer() == nullptr)
        return false;
    for (auto* c = static_cast<const juce::Component*> (this); c != nullptr; c = c->getParentComponent())
        if (! c->isVisible())
            return false;
    return true;
}

void WebView::follow()
{
    if (link != nullptr && getPeer() != nullptr)
    {
        if (watch == nullptr)
            watch = std::make_unique<Watch> (*this);
        watch->setWindow (reinterpret_cast<unsigned long> (getPeer()->getNativeHandle()));
    }
    lookAgain();
    // A helper ended for a page hidden too long is started again only when the page can be seen.
    if (link != nullptr && ! started && getPeer() != nullptr && (! retired || sight == Sight::shown))
    {
        started = true;
        if (! link->start (helperFile, options.dataFolder, options.background))
        {
            const auto why = link->failure;
            link.reset();
            reportFailure (why);
            return;
        }
        if (retired && lastUrl.isNotEmpty())
            link->post (wire::Writer (wire::Go).str (lastUrl.toStdString()).finish());
        retired = false;
        if (sight != Sight::shown)
            link->post (wire::Writer (wire::Show).u32 (0).finish());
    }
    if (embed == nullptr)
        return;
    // A hidden component takes its window away: a native window shows whatever the components say.
    const bool shown = isOnScreen();
    if (shown != (embed->getParentComponent() == this))
    {
        if (shown)
            addAndMakeVisible (*embed);
        else
            removeChildComponent (embed.get());
    }
    if (shown)
    {
        embed->setBounds (getLocalBounds());
        embed->updateEmbeddedBounds();
    }
}

void WebView::lookAgain()
{
    if (watch == nullptr)
        return; // not on a window yet
    const auto x = watch->peek();
    const auto now = ! isOnScreen() || ! x.viewable || x.minimised ? Sight::hidden
                     : x.covered                                   ? Sight::covered
                                                                   : Sight::shown;
    if (now == sight)
        return;
    const bool wasShown = sight == Sight::shown, shown = now == Sight::shown;
    sight = now;
    // Only a page that is hidden is ended after a while: a covered one must come back at once.
    if (now == Sight::hidden)
        watch->startCountdown (hiddenLimitMs);
    else
        watch->stopCountdown();
    if (wasShown == shown)
        return;
    if (link != nullptr && link->isRunning())
        link->post (wire::Writer (wire::Show).u32 (shown ? 1u : 0u).finish());
    if (options.visibility && ! (retired && ! shown))
        options.visibility (shown ? PageState::shown : PageState::hidden);
}

void WebView::retire()
{
    closeHelper();
    link = std::make_unique<Link> (*this, options.provider);
    started = false;
    retired = true;
    repaint();
    if (options.visibility)
        options.visibility (PageState::closed);
}

WebView::PageState WebView::getPageState() const
{
    return retired ? PageState::closed : sight == Sight::shown ? PageState::shown : PageState::hidden;
}

void WebView::setHiddenLimit (int milliseconds) { hiddenLimitMs = std::max (0, milliseconds); }

size_t WebView::getClosingHelperCount() { return Reaper::instance().pending(); }

juce::String WebView::getResourceProviderRoot() { return rootUrl; }

juce::String WebView::helperName() { return "kestrow-webview"; }

juce::File WebView::defaultHelper()
{
    Dl_info info {};
    if (::dladdr (reinterpret_cast<void*> (&WebView::defaultHelper), &info) != 0 && info.dli_fname != nullptr)
    {
        auto module = juce::File (juce::String::fromUTF8 (info.dli_fname));
        if (module.existsAsFile())
            return module.getSiblingFile (helperName());
    }
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (helperName());
}

void WebView::goToURL (const juce::String& url)
{
    if (! url.startsWith (rootUrl))
        return;
    lastUrl = url;
    if (link != nullptr && ! retired) // a new helper goes to lastUrl when it starts
        link->post (wire::Writer (wire::Go).str (url.toStdString()).finish());
}

void WebView::emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object)
{
    if (! isVisible())
        return;
    const auto json = json::write (object);
    if (onEmit)
        onEmit (eventId.toString(), json);
    if (link == nullptr || ! link->isRunning())
        return;
    const auto script = "window.__JUCE__.backend.emitByBackend(" + json::quote (eventId.toString()) + ", "
                        + json::quote (json) + ");";
    link->post (wire::Writer (wire::Eval).str (script.toStdString()).finish(), true);
}

bool WebView::isHelperRunning() const { return link != nullptr && link->isRunning(); }

int WebView::getHelperProcessId() const { return link != nullptr ? link->processId() : 0; }

void WebView::paint (juce::Graphics& g) { g.fillAll (options.background); }

void WebView::resized() { follow(); }

void WebView::handleAsyncUpdate()
{
    takeInbox();
    if (watch == nullptr || link == nullptr)
        return;
    // The page's messages are taken first: what a page said before it is ended still arrives.
    const auto x = watch->take();
    if (x.limitReached && sight == Sight::hidden && link->isRunning())
        retire();
    if (x.news)
        follow();
}

void WebView::takeInbox()
{
    if (link == nullptr)
        return;
    for (auto& in : link->takeInbox())
    {
        switch (in.kind)
        {
            case wire::Plug:
                if (embed == nullptr && in.number != 0)
                {
                    embed = std::make_unique<Embed> (static_cast<unsigned long> (in.number), options.background);
                    follow();
                }
                break;

            case wire::Event:
            {
                const auto message = json::parse (juce::String::fromUTF8 (in.text.data(), static_cast<int> (in.text.size())));
                const auto id = message.getProperty ("eventId", juce::var()).toString();
                if (! message.isObject() || id.isEmpty())
                    break;
                const auto payload = message.getProperty ("payload", juce::var());
                for (auto& l : options.listeners)
                    if (l.first.toString() == id && l.second)
                        l.second (payload);
                break;
            }

            case wire::Loaded:
                if (onPageLoaded)
                    onPageLoaded (juce::String::fromUTF8 (in.text.data(), static_cast<int> (in.text.size())));
                break;

            case 0:
                helperStopped();
                return;

            default:
                break;
        }
    }
}

void WebView::helperStopped()
{
    dropEmbed();
    if (! logged)
    {
        juce::Logger::writeToLog ("Kestrow: the web view helper stopped; the page is not shown");
        logged = true;
    }
    repaint();
    if (onHelperStopped)
        onHelperStopped();
}

} // namespace zv
