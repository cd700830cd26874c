#pragma once

#include "ZvHelperReaper.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zv
{

class HelperLink;
class WindowWatch;

/** A web view component: an embedded WebKitGTK page run by our helper process (kestrow-webview).

    The page is served only from the resource provider under the fixed root getResourceProviderRoot(); it
    gets `window.__JUCE__.backend` (emitEvent, addEventListener) before its own scripts run. Page events reach
    the listeners on the message thread in the order the page sent them; events for the page are delivered
    asynchronously. The helper starts (and the data folder is made) when the component is first on a
    window; deleting the component asks the helper to quit and never waits for it. If the helper cannot
    start, the component shows its background colour and logs one line. A helper that ends without being
    asked to (it crashed, or was killed) is reaped at once, with WebKit's processes under it, and a new one
    starts with the page it last went to: at once if the view can be seen, otherwise when it is shown. That
    happens a few times at most in a short span (maxRestarts in restartSpanMs); a helper that stops once
    more is not started again until the view is hidden and shown again: the page is stopped, which the
    visibility listener is told (PageState::stopped), and the view shows its background.

    The page is told when it cannot be seen (document.hidden): the component hidden, its window or one
    above it unmapped (a host hiding its editor window, a minimised window) or covered whole by other
    windows, as X reports it. A view hidden, not merely covered, for longer than the hidden limit has its
    helper ended to give its memory back; shown again, it starts a new helper with the page it last went
    to, under its background as on first open. While X says that the window cannot be seen at all, the
    window's frame timer (the framework's painting at the display's rate) rests too (see ZvFrameRest.h). A
    window destroyed under the view (a host destroying its editor window before it deletes the editor) ends
    the helper by itself, cleanly, and is taken the same way: put on a new window, the view starts a new
    helper there. A helper that draws on the GPU and finds that it cannot (no first frame drawn, or WebKit's
    web process ended) ends too, and the view starts a new one at once that draws in software, as will every
    helper of this view after it. Those, and a helper that stopped by itself, are the cases in which a page
    is started again. */
class WebView : public juce::Component, private juce::AsyncUpdater
{
public:
    /** One file served to the page. */
    struct Resource
    {
        std::vector<std::byte> data; // the file's bytes
        juce::String mimeType;       // e.g. "text/html"
    };

    /** Answers a request path such as "/kst.js?v=2"; nothing means not found. Called on a background thread. */
    using ResourceProvider = std::function<std::optional<Resource> (const juce::String& path)>;
    /** Receives one page event's payload on the message thread. */
    using EventListener = std::function<void (const juce::var& payload)>;

    /** Where the page stands. */
    enum class PageState
    {
        shown,  // on the screen
        hidden, // not seen: the page is told so and rests
        closed, // ended (hidden beyond the hidden limit, its window destroyed, drawing on the GPU failed, or
                // the helper stopped by itself): a new one starts when shown, at once if it is
        stopped // no page: the helper could not start, or stopped too often (only this is told to the
                // listener); the view shows its background, and tries again once hidden and shown
    };
    /** Told on the message thread when the page state changes. */
    using VisibilityListener = std::function<void (PageState)>;

    class Options
    {
    public:
        Options withResourceProvider (ResourceProvider p) const { auto o = *this; o.provider = std::move (p); return o; }
        Options withEventListener (const juce::Identifier& id, EventListener l) const
        {
            auto o = *this;
            o.listeners.emplace_back (id, std::move (l));
            return o;
        }
        Options withNativeIntegrationEnabled (bool on = true) const { auto o = *this; o.nativeIntegration = on; return o; }
        /** Where the page's local storage and caches live; empty keeps nothing between runs. */
        Options withUserDataFolder (const juce::File& f) const { auto o = *this; o.dataFolder = f; return o; }
        Options withBackgroundColour (juce::Colour c) const { auto o = *this; o.background = c; return o; }
        /** The helper executable; by default the one beside the module (executable or plug-in) holding this code. */
        Options withHelperExecutable (const juce::File& f) const { auto o = *this; o.helper = f; return o; }
        /** Told when the page goes off the screen, comes back, or is ended (see PageState::closed). */
        Options withVisibilityListener (VisibilityListener l) const { auto o = *this; o.visibility = std::move (l); return o; }

        ResourceProvider provider;
        std::vector<std::pair<juce::Identifier, EventListener>> listeners;
        bool nativeIntegration = false;
        juce::File dataFolder;
        juce::Colour background { 0xffffffff };
        juce::File helper;
        VisibilityListener visibility;
    };

    /** How long a page may stay hidden (not merely covered) before its helper is ended. */
    static constexpr int defaultHiddenLimitMs = 30000;
    /** Helpers started again, at most, after helpers that stopped by themselves within restartSpanMs. */
    static constexpr int maxRestarts = 3;
    /** The span in which maxRestarts helpers may be started again, milliseconds. */
    static constexpr juce::uint32 restartSpanMs = 60000;

    explicit WebView (const Options& options);
    ~WebView() override;

    /** The root every page file is served under: "juce://juce.backend/". */
    static juce::String getResourceProviderRoot();
    /** The helper executable's file name. */
    static juce::String helperName();
    /** The helper beside the module (executable or shared object) that holds this code. */
    static juce::File defaultHelper();

    /** Navigates; addresses outside the resource root are refused. */
    void goToURL (const juce::String& url);

    /** Sends one event to the page's listeners of `eventId`, unless this component is hidden. */
    void emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object);

    /** The helper process runs (it started and has not stopped). */
    bool isHelperRunning() const;
    /** The helper's process id, or 0. */
    int getHelperProcessId() const;
    /** Helpers of deleted web views that have not ended yet, or whose WebKit processes have not (they are
        reaped in the background). Once none is left, nothing of a deleted web view runs. */
    static size_t getClosingHelperCount();
    /** How the helper with this process id ended, once it has been reaped (the last 64 helpers); for
        tests and diagnostics. */
    static std::optional<HelperEnd> findHelperEnd (int pid);

    /** Where the page stands now. */
    PageState getPageState() const;
    /** Sets the hidden limit (defaultHiddenLimitMs unless set), from the next time the page is hidden. */
    void setHiddenLimit (int milliseconds);

    /** Observers for tests and diagnostics, called on the message thread. */
    std::function<void (const juce::String& url)> onPageLoaded;            // a page finished loading
    std::function<void (const juce::String& eventId, const juce::String& json)> onEmit; // an event went out
    std::function<void()> onHelperStopped;                                  // the page stopped: the helper could not
                                                                            // start, or stopped too often

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    class Embed;
    class Follower;

    /** How the view stands on the screen. */
    enum class Sight
    {
        shown,
        covered, // on a mapped window that other windows cover whole
        hidden   // the component hidden, or its window not viewable or minimised
    };

    std::unique_ptr<HelperLink> makeLink();
    void handleAsyncUpdate() override;
    void takeInbox();
    /** The helper ended without being asked: a new one starts, unless helpers stopped too often. */
    void helperStopped();
    /** Ends the page and starts a new helper with it: at once if the view can be seen, otherwise when it is
        shown. */
    void startAgain();
    /** No page any more: logs why and shows the background; tells the visibility listener when so asked. */
    void stop (const juce::String& why, bool tellListener);
    /** Takes the embedded window away and deletes its stand-in. */
    void dropEmbed();
    /** The same for a helper's window that X has destroyed already, or may have (the helper ended or is
        ending, or the window that held it went): nothing is asked of that window. */
    void dropGoneEmbed();
    /** Takes the embedded window away and hands the helper to the reaper; no link is left. */
    void closeHelper();
    /** Starts the helper once the component is on a window; keeps the embedded window on the component. */
    void follow();
    /** Puts the embedded window on the component, at its size, while the component can be seen. */
    void placeEmbed();
    bool isOnScreen() const;
    /** Works out the sight again; tells the helper and the listener what changed. */
    void lookAgain();
    /** Lets the frame timer of the component's window rest, or run again (see ZvFrameRest.h). */
    void restFrames (bool rest);
    /** Ends the helper of a page hidden beyond the limit, or takes the end of one whose window went; a new
        one starts when the view is shown. */
    void retire();

    Options options;
    juce::File helperFile;                // the helper executable
    std::unique_ptr<HelperLink> link;          // the helper and its pipes; empty when it could not start
    std::unique_ptr<Embed> embed;         // the helper's window, once it has said which
    std::unique_ptr<Follower> follower;   // watches the component and those above it
    bool started = false;                 // the helper was started
    std::unique_ptr<WindowWatch> watch;        // what X says of the component's window, from its first window on
    Sight sight = Sight::shown;           // where the view stands, as last worked out
    bool retired = false;                 // the page was ended (hidden too long, or its window went)
    bool stopped = false;                 // no page: the helper could not start, or stopped too often
    std::vector<juce::uint32> stops;      // when helpers stopped by themselves lately, millisecond counter
    bool software = false;                // drawing on the GPU failed once: every helper draws in software
    int hiddenLimitMs = defaultHiddenLimitMs;
    juce::String lastUrl;                 // where the page last went, for a new helper
    juce::ComponentPeer* framePeer = nullptr; // the window whose frame timer this view let rest, if any

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebView)
};

} // namespace zv
