#include "ZvWebView.h"
#include "ZvFrameRest.h"
#include "ZvHelperLink.h"
#include "ZvHelperReaper.h"
#include "ZvJson.h"
#include "ZvWindowWatch.h"
#include "ZvWire.h"
#include "ZvXPassOver.h"

#include <algorithm>
#include <dlfcn.h>

namespace zv
{
namespace
{
constexpr const char* rootUrl = "juce://juce.backend/";
} // namespace

/** The embedded window's stand-in: the view's background until the helper's window covers it.

    The framework lets the embedded window resize its stand-in (and the window that holds it) to the embedded
    window's own size, at once, on each of its configure events. The helper's toolkit may give its window a
    size of its own after we have embedded it (GTK's first layout of a window it was not done with yet), so
    the stand-in tells the view whenever it no longer has the view's size, and the view gives it that size
    again, which the embedded window then takes. Letting the framework resize the stand-in is kept because
    it then answers the window's configure events at once, where it would otherwise answer each with an
    asynchronous call into the embedding that nothing cancels, which would run into a deleted embedding when
    the editor closes right after a resize. */
class WebView::Embed : public juce::XEmbedComponent
{
public:
    Embed (WebView& v, unsigned long windowIn)
        : juce::XEmbedComponent (windowIn, true, true), window (windowIn), view (v), background (v.options.background)
    {
    }
    void paint (juce::Graphics& g) override { g.fillAll (background); }
    void resized() override
    {
        if (getParentComponent() == &view && getBounds() != view.getLocalBounds())
            view.placeEmbed();
    }

    const unsigned long window; // the helper's window, embedded here

private:
    WebView& view;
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
WebView::WebView (const Options& o) : options (o)
{
    setOpaque (true);
    helperFile = options.helper != juce::File() ? options.helper : defaultHelper();
    if (! helperFile.existsAsFile())
    {
        stop ("web view helper not found: " + helperFile.getFullPathName(), false);
        return;
    }
    // The helper starts when the component first reaches a window: an editor that is made but never
    // shown (a host asking for its size, a tool describing the plug-in) costs no process and no files.
    link = makeLink();
    follower = std::make_unique<Follower> (*this);
    follow();
}

std::unique_ptr<HelperLink> WebView::makeLink()
{
    return std::make_unique<HelperLink> ([this] { triggerAsyncUpdate(); }, options.provider);
}

WebView::~WebView()
{
    restFrames (false);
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
        HelperReaper::instance().adopt (std::move (link));
    }
}

void WebView::dropEmbed()
{
    if (embed == nullptr)
        return;
    removeChildComponent (embed.get());
    embed.reset(); // nothing of the embedding is left in the message queue (see Embed)
}

void WebView::dropGoneEmbed()
{
    if (embed != nullptr)
        xpassover::whileGone (embed->window, [this] { dropEmbed(); });
}

void WebView::stop (const juce::String& why, bool tellListener)
{
    dropEmbed();
    stopped = true;
    juce::Logger::writeToLog ("Kestrow: " + why);
    repaint();
    // Told asynchronously: the view may be stopped while its owner is still being made.
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<WebView> (this), tellListener] {
        if (safe == nullptr || ! safe->stopped)
            return;
        if (tellListener && safe->options.visibility)
            safe->options.visibility (PageState::stopped);
        if (safe->onHelperStopped)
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
    // The watch follows the component's window whatever becomes of the page: a stopped page put on a new
    // window is seen there, and tries again once shown there. (A view whose helper was not found follows
    // nothing.)
    if (follower != nullptr && getPeer() != nullptr)
    {
        if (watch == nullptr)
            watch = std::make_unique<WindowWatch> ([this] { triggerAsyncUpdate(); });
        watch->setWindow (reinterpret_cast<unsigned long> (getPeer()->getNativeHandle()));
    }
    lookAgain();
    // The window destroyed (a host destroying its window with the editor in it) took the embedding's
    // windows inside it, the page's among them: let go of without asking X anything of them, before the
    // helper says so (a busy helper may say it long after X has told the watch).
    if (watch != nullptr && watch->peek().gone)
        dropGoneEmbed();
    // A helper ended for a page hidden too long is started again only when the page can be seen.
    if (link != nullptr && ! started && getPeer() != nullptr && (! retired || sight == Sight::shown))
    {
        started = true;
        if (! link->start (helperFile, options.dataFolder, options.background, software))
        {
            const auto why = link->failure;
            link.reset();
            stop (why, false);
            return;
        }
        if (retired && lastUrl.isNotEmpty())
            link->post (wire::Writer (wire::Go).str (lastUrl.toStdString()).finish());
        retired = false;
        if (sight != Sight::shown)
            link->post (wire::Writer (wire::Show).u32 (0).finish());
    }
    placeEmbed();
}

void WebView::placeEmbed()
{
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

void WebView::restFrames (bool rest)
{
    auto* peer = getPeer();
    if (framePeer != nullptr && framePeer != peer)
    {
        // A window of the component's before: its frame timer runs again if it is still there.
        if (juce::ComponentPeer::isValidPeer (framePeer))
            framerest::setResting (*framePeer, false);
        framePeer = nullptr;
    }
    if (peer == nullptr || (framePeer == peer) == rest)
        return;
    framerest::setResting (*peer, rest);
    framePeer = rest ? peer : nullptr;
}

void WebView::lookAgain()
{
    if (watch == nullptr)
        return; // not on a window yet
    const auto x = watch->peek();
    // The window's frame timer rests while X says the window cannot be seen at all (whatever the
    // component's own visibility: other components may be painted in the window).
    restFrames (! x.viewable || x.minimised || x.covered);
    const auto now = ! isOnScreen() || ! x.viewable || x.minimised ? Sight::hidden
                     : x.covered                                   ? Sight::covered
                                                                   : Sight::shown;
    if (now == sight)
        return;
    const bool wasShown = sight == Sight::shown, shown = now == Sight::shown;
    // A view whose helper stopped too often tries again when it is shown after being hidden (as a host's
    // editor window closed and opened again): a new helper with the page it last went to.
    if (stopped && link == nullptr && sight == Sight::hidden && shown)
    {
        stopped = false;
        stops.clear();
        retire();
    }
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
    if (options.visibility && ! stopped && ! (retired && ! shown))
        options.visibility (shown ? PageState::shown : PageState::hidden);
}

void WebView::retire()
{
    closeHelper();
    link = makeLink();
    started = false;
    retired = true;
    repaint();
    if (options.visibility)
        options.visibility (PageState::closed);
}

WebView::PageState WebView::getPageState() const
{
    return stopped ? PageState::stopped : retired ? PageState::closed : sight == Sight::shown ? PageState::shown : PageState::hidden;
}

void WebView::setHiddenLimit (int milliseconds) { hiddenLimitMs = std::max (0, milliseconds); }

size_t WebView::getClosingHelperCount() { return HelperReaper::instance().pending(); }

std::optional<HelperEnd> WebView::findHelperEnd (int pid) { return HelperReaper::instance().ended (pid); }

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
    if (watch == nullptr)
        return;
    // The page's messages are taken first: what a page said before it is ended still arrives.
    const auto x = watch->take();
    if (x.limitReached && sight == Sight::hidden && link != nullptr && link->isRunning())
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
                    embed = std::make_unique<Embed> (*this, static_cast<unsigned long> (in.number));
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

            case wire::Unplugged:
                // The window the page was in has gone (a host destroying its window before the editor), the
                // page's window with it, and the helper ends by itself as if closed. Taken like a page ended
                // while hidden: a new helper starts with the last page once the view can be seen again, on
                // whatever window it is then. X has told the watch of the window's end before the helper
                // learnt of it, so the watch is read first: a gone window is not seen. The page's window went
                // with it, and nothing is asked of it any more.
                dropGoneEmbed();
                if (watch != nullptr)
                    watch->update();
                retire();
                lookAgain();
                return; // what else this helper said is of no use any more

            case wire::GpuFailed:
                // The helper found that drawing on the GPU fails here, and ends. A new one that draws in
                // software starts at once if the view can be seen; the editor is told that the page was
                // ended and, when the new one starts, that it is shown, as if shown again after a while.
                // The helper may have ended already, its window with it: that window is let go of without
                // asking X anything of it, as a dead helper's is (once the helper ends, X destroys it anyway).
                software = true;
                dropGoneEmbed();
                startAgain();
                return;

            case 0:
                // The helper has ended, and X destroys its windows with its connection: its window is let go
                // of without asking X anything of it.
                dropGoneEmbed();
                helperStopped();
                return;

            default:
                break;
        }
    }
}

void WebView::startAgain()
{
    retire();
    follow();
    if (! retired && sight == Sight::shown && options.visibility)
        options.visibility (PageState::shown);
}

// The helper ended without being asked to: it crashed, or was killed (the system short of memory, a user).
// Its end is taken at once: the reaper reaps it and ends WebKit's processes under it (see HelperLink). The
// page starts again as after a long hide, unless helpers stopped too often lately: a helper that keeps
// stopping would only cost the host one failed start after another.
void WebView::helperStopped()
{

    const auto now = juce::Time::getMillisecondCounter();
    stops.erase (std::remove_if (stops.begin(), stops.end(), [now] (juce::uint32 t) { return now - t >= restartSpanMs; }),
                 stops.end());
    stops.push_back (now);
    if (stops.size() > static_cast<size_t> (maxRestarts))
    {
        closeHelper();
        link.reset();
        stop ("the web view helper stopped " + juce::String (static_cast<int> (stops.size()))
              + " times within a minute; the page is not shown", true);
        return;
    }
    juce::Logger::writeToLog ("Kestrow: the web view helper stopped; starting it again");
    startAgain();
}

} // namespace zv
