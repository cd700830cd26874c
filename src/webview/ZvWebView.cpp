#include "ZvWebView.h"
#include "ZvJson.h"
#include "ZvProcesses.h"
#include "ZvWire.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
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
/** The embedded window's stand-in: the view's background until the helper's window covers it. */
class WebView::Embed : public juce::XEmbedComponent
{
public:
    Embed (unsigned long window, juce::Colour bg) : juce::XEmbedComponent (window, true, false), background (bg) {}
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
    retireEmbed();
    if (link != nullptr)
    {
        // Closing never waits for the helper: it is asked to quit, and reaped (or, if it hangs, killed)
        // in the background.
        link->beginClose();
        Reaper::instance().adopt (std::move (link));
    }
    cancelPendingUpdate();
}

// The framework's embedding posts a message that refers to it on every move of the embedded window, and
// does not take it back when it is deleted. Taken from its window first, it posts no more; it is deleted
// after the messages it has posted, which arrive in order.
void WebView::retireEmbed()
{
    if (embed == nullptr)
        return;
    removeChildComponent (embed.get());
    embed->removeClient();
    auto* retired = embed.release();
    if (! juce::MessageManager::callAsync ([retired] { delete retired; }))
        delete retired;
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
    if (link != nullptr && ! started && getPeer() != nullptr)
    {
        started = true;
        if (! link->start (helperFile, options.dataFolder, options.background))
        {
            const auto why = link->failure;
            link.reset();
            reportFailure (why);
            return;
        }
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
    if (link != nullptr)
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
    retireEmbed();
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
