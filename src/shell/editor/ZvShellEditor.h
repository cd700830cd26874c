#pragma once

#include "ZvShellProcessor.h"
#include "ZvWebView.h"

#include <vector>
#include <memory>
#include <optional>

namespace zv
{

/** The window content: the embedded page in a web view, the page protocol and the window's size rules.

    A host may delete the editor on a thread that is not the message thread while that thread delivers the
    editor's timer or the web view's messages: the destruction is done with the message thread held still
    (the hold is the first base, so it lasts until the component itself has gone). */
class ShellEditor : private MessageThreadHold, public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit ShellEditor (ShellProcessor& processor);
    ~ShellEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Builds the "zvState" object and emits it to the page; `full` adds "ui", "sr" and "standalone".
        Nothing is built or sent before the page is ready. A partial push equal to the last one sent is
        skipped while the last is younger than restPushMs. */
    void sendState (bool full);

    /** Acts on one "zv" event from the page (malformed events are ignored). */
    void handlePageEvent (const juce::var& payload);

    /** The web view, for tests and diagnostics. */
    WebView* getWebView() const noexcept { return web.get(); }
    bool isPageReady() const noexcept { return pageReady; }
    /** The standalone app has no running audio device: a line above the page says so. */
    bool isDeviceNoticeShown() const noexcept { return deviceNotice.isVisible(); }
    /** The page stopped (its helper could not start, or stopped too often): a line on the background says so. */
    bool isStoppedNoticeShown() const noexcept { return stoppedNotice.isVisible(); }
    const juce::StringArray& getGrabbed() const noexcept { return grabbed; }

    /** The editor's background, also the page's: opaque RGB 5, 5, 6. */
    static constexpr juce::uint32 background = 0xff050506;
    /** Height of the no-device line, in pixels. */
    static constexpr int noticeHeight = 24;
    /** Longest parameter id taken from the page, in characters. */
    static constexpr int maxIdChars = 64;
    /** Longest time between two pushes while nothing changes, in milliseconds. */
    static constexpr juce::uint32 restPushMs = 500;
    /** Ticks between two state builds while no knob moves and no sound comes in. */
    static constexpr int restCheckTicks = 3;

    /** One 33 ms tick: a full push when the processor's state version changed since the last tick. */
    void timerCallback() override;

    /** The page went off the screen (the ticks stop), came back (a tick at once, then the ticks again), was
        ended (nothing is sent until a new page says "ready") or stopped (as ended, and a line on the
        background says so until a page is shown again). */
    void pageStateChanged (WebView::PageState state);

private:
    void setScaledSize (double scale);
    /** Tells the processor when the face comes on the screen or leaves it, once per change. */
    void tellFaceShown (bool shown);
    /** Closes the change gestures the page holds open. */
    void endGrabs();
    void handleSet (const juce::String& id, const juce::var& v);
    void handleGrab (const juce::String& id, const juce::var& v);

    ShellProcessor& processor;                // the processor shown
    std::unique_ptr<WebView> web;             // the web view, deleted before the editor
    juce::Label deviceNotice;                 // "no audio device" line of the standalone app
    juce::Label stoppedNotice;                // "the face stopped" line, over the web view's background
    juce::StringArray grabbed;                // ids whose change gesture the page holds open
    bool pageReady = false;                   // the page has sent "ready"
    int lastStateVersion = -1;                // processor stateVersion at the previous tick
    double webScale = 1.0;                    // web view size / editor size
    double clip = 1.0;                        // share of the page the web view shows
    juce::String lastPush;                    // json of the last push sent
    juce::uint32 lastPushTime = 0;            // its time, milliseconds counter
    std::vector<float> lastValues;            // parameter values at the last state build
    int quietTicks = 0;                       // ticks since the last build while nothing moved
    bool settled = false;                     // nothing moved at the last build
    bool faceShown = false;                   // the processor was told the face is on the screen

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShellEditor)
};

namespace editor
{

/** Opening scale: a stored scale strictly between 0.39 and 2.01 is kept; otherwise the primary display's user
    area (when there is one) gives min(1, m), m = min(0.88 W / width, 0.86 H / height), at least 0.4; else 1. */
double openingScale (double storedScale, std::optional<juce::Rectangle<int>> userArea, int width, int height);

/** The design size times a scale, each side to the nearest integer, halves to even. */
juce::Point<int> scaledSize (int width, int height, double scale);

/** The zoom factor a page "zoom" value asks for: a 32-bit integer or a floating-point number, clamped to
    0.5 .. 4; nothing for any other type or for NaN. */
std::optional<double> zoomFactor (const juce::var& v);

/** The data folder leaf for an executable name: its ASCII letters and digits, the first 40, then "-a". */
juce::String folderLeaf (const juce::String& executableName);

/** The web view data folder: $XDG_DATA_HOME (else ~/.local/share) / Zelvano / WebView / leaf of the host. */
juce::File dataFolder();

} // namespace editor

} // namespace zv
