#pragma once

// The link to one web view helper process: it starts the helper, talks to it over two pipes (a reader and
// a writer thread), answers the page's file requests, and closes it. Once asked to close, the link is a
// ClosingHelper that the reaper finishes.

#include "ZvHelperReaper.h"
#include "ZvWebView.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <csignal>
#include <sys/types.h>
#include <thread>

namespace zv
{

/** The helper process and the two threads that talk to it. */
class HelperLink : public ClosingHelper
{
public:
    struct Inbound
    {
        char kind;         // wire kind, or 0 when the helper stopped
        std::string text;  // json of an event, url of a load
        uint32_t number;   // plug window id
    };

    /** `wake` is called (on the reader thread) when something arrived; `provider` answers file requests.
        Both are dropped when the close begins. */
    HelperLink (std::function<void()> wake, WebView::ResourceProvider provider);
    ~HelperLink() override;

    /** Starts the helper, drawing in software if so told; false (nothing running) when it cannot be started. */
    bool start (const juce::File& exe, const juce::File& dataFolder, juce::Colour background, bool software);

    /** Queues one message for the helper; evaluation requests beyond a backlog are dropped. */
    void post (std::string framed, bool droppable = false);

    /** Takes what arrived from the helper so far. */
    std::deque<Inbound> takeInbox();

    /** Leaves the component and asks the helper to close; returns at once. From here on nothing reaches
        the component or its resource provider. The writer sends what is queued and the quit message, then
        closes the command pipe, which a helper that missed the message also takes as the request. */
    void beginClose();

    bool reap() override;
    void kill() override;
    void leave() override;
    HelperEnd end() const override { return ending; }

    int processId() const { return running ? static_cast<int> (pid) : 0; }
    bool isRunning() const { return running; }

    juce::String failure;

private:
    void release();
    void noteEnd (const siginfo_t& info);
    bool fail (const char* what);
    void finish();
    void closeAll();
    void deliver (Inbound in);
    void readLoop();
    void handle (const std::string& body);
    void answer (uint32_t id, const std::string& uri);
    void writeLoop();

    std::mutex ownerLock;                // guards wake and provider, which the closing component clears
    std::function<void()> wake;          // tells the component that something arrived, until it closes
    WebView::ResourceProvider provider;  // its file source, until it closes

    pid_t pid = 0;
    HelperEnd ending;       // how it ended, as far as known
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

} // namespace zv
