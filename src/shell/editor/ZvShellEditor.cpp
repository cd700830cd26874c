#include "ZvShellEditor.h"
#include "ZvJson.h"
#include "ZvPageResources.h"
#include "ZvXErrors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zv
{

//==============================================================================
namespace editor
{

double openingScale (double storedScale, std::optional<juce::Rectangle<int>> userArea, int width, int height)
{
    if (storedScale > 0.39 && storedScale < 2.01)
        return storedScale;
    if (! userArea.has_value() || width <= 0 || height <= 0)
        return 1.0;
    const double m = std::min (0.88 * userArea->getWidth() / width, 0.86 * userArea->getHeight() / height);
    if (m < 0.4)
        return 0.4;
    return std::min (1.0, m);
}

juce::Point<int> scaledSize (int width, int height, double scale)
{
    return { static_cast<int> (std::nearbyint (width * scale)), static_cast<int> (std::nearbyint (height * scale)) };
}

std::optional<double> zoomFactor (const juce::var& v)
{
    if (! (v.isInt() || v.isDouble()))
        return std::nullopt;
    double z = static_cast<double> (v);
    z = z < 0.5 ? 0.5 : std::min (z, 4.0);
    if (std::isnan (z))
        return std::nullopt;
    return z;
}

juce::String folderLeaf (const juce::String& executableName)
{
    const auto kept = executableName.retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    return kept.substring (0, 40) + "-a";
}

juce::File dataFolder()
{
    juce::File base;
    if (const char* xdg = std::getenv ("XDG_DATA_HOME"); xdg != nullptr && juce::File::isAbsolutePath (xdg))
        base = juce::File (juce::String::fromUTF8 (xdg));
    else
        base = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local").getChildFile ("share");
    const auto host = juce::File::getSpecialLocation (juce::File::hostApplicationPath);
    return base.getChildFile ("Zelvano").getChildFile ("WebView").getChildFile (folderLeaf (host.getFileNameWithoutExtension()));
}

} // namespace editor

//==============================================================================
ShellEditor::ShellEditor (ShellProcessor& p) : juce::AudioProcessorEditor (p), processor (p)
{
    // In a plug-in, X errors of the framework's connection must not reach the host's handler.
    xerrors::install();
    // Every pixel is painted opaque. Said so, an editor put on a window of its own gets an opaque window:
    // X draws one with an alpha channel inside an opaque parent apart, and never reports it covered.
    setOpaque (true);
    // The web view creates its data folder when its helper starts.
    const auto options = WebView::Options {}
                             .withBackgroundColour (juce::Colour (background))
                             .withUserDataFolder (editor::dataFolder())
                             .withNativeIntegrationEnabled()
                             .withResourceProvider ([self = this] (const juce::String& path) {
                                 const auto& c = self->processor.config;
                                 return findPageResource (c.resourceNames, c.resourceCount, c.getResource,
                                                          c.getResourceFilename, path);
                             })
                             .withEventListener ("zv", [self = this] (const juce::var& payload) {
                                 self->handlePageEvent (payload);
                             })
                             .withVisibilityListener ([self = this] (WebView::PageState s) { self->pageStateChanged (s); });

    web = std::make_unique<WebView> (options);
    addAndMakeVisible (*web);

    deviceNotice.setText ("No audio device is available: choose one under Options, Audio/MIDI Settings.",
                          juce::dontSendNotification);
    deviceNotice.setJustificationType (juce::Justification::centred);
    deviceNotice.setColour (juce::Label::backgroundColourId, juce::Colour (0xff3a2a12));
    deviceNotice.setColour (juce::Label::textColourId, juce::Colour (0xfff2dcb0));
    addChildComponent (deviceNotice);

    stoppedNotice.setText ("The face stopped. Close this window and open it again to start it anew.",
                           juce::dontSendNotification);
    stoppedNotice.setJustificationType (juce::Justification::centred);
    stoppedNotice.setColour (juce::Label::textColourId, juce::Colour (0xffece6d6));
    stoppedNotice.setInterceptsMouseClicks (false, false);
    addChildComponent (stoppedNotice);

    const int w = processor.config.editorWidth;
    const int h = processor.config.editorHeight;
    setResizable (true, false);
    if (auto* c = getConstrainer())
    {
        c->setFixedAspectRatio (static_cast<double> (w) / static_cast<double> (h));
        c->setSizeLimits ((2 * w) / 5, (2 * h) / 5, 2 * w, 2 * h);
    }

    std::optional<juce::Rectangle<int>> userArea;
    if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        userArea = display->userArea;
    setScaledSize (editor::openingScale (processor.winScale.load(), userArea, w, h));

    web->goToURL (WebView::getResourceProviderRoot());
    startTimer (33);
    tellFaceShown (true); // a new view counts as shown until it says otherwise
}

ShellEditor::~ShellEditor()
{
    MessageThreadHold::engage();
    tellFaceShown (false);
    stopTimer();
    endGrabs();
    web.reset();
}

void ShellEditor::paint (juce::Graphics& g) { g.fillAll (juce::Colour (background)); }

void ShellEditor::resized()
{
    // The web view is a native window that nothing can be drawn over: the notice takes a strip above it.
    const int top = deviceNotice.isVisible() ? juce::jmin (noticeHeight, getHeight() / 4) : 0;
    deviceNotice.setBounds (0, 0, getWidth(), top);
    if (web != nullptr)
        web->setBounds (0, top, static_cast<int> (std::nearbyint (getWidth() * webScale)),
                        static_cast<int> (std::nearbyint ((getHeight() - top) * webScale)));
    stoppedNotice.setBounds (0, top, getWidth(), getHeight() - top);
    stoppedNotice.setFont (juce::Font (juce::jlimit (12.0f, 22.0f, getHeight() / 40.0f)));
    if (getWidth() > 50)
        processor.winScale.store (getWidth() / static_cast<double> (processor.config.editorWidth));
}

void ShellEditor::setScaledSize (double scale)
{
    const auto size = editor::scaledSize (processor.config.editorWidth, processor.config.editorHeight, scale);
    setSize (size.x, size.y);
}

void ShellEditor::timerCallback()
{
    const bool noDevice = processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone
                       && ! processor.audioRunning.load();
    if (noDevice != deviceNotice.isVisible())
    {
        deviceNotice.setVisible (noDevice);
        resized();
    }

    const int v = processor.stateVersion.load();
    const bool full = v != lastStateVersion;
    lastStateVersion = v;
    sendState (full);
}

void ShellEditor::endGrabs()
{
    for (auto& id : grabbed)
        if (auto* param = processor.apvts.getParameter (id))
            param->endChangeGesture();
    grabbed.clear();
}

void ShellEditor::tellFaceShown (bool shown)
{
    if (shown == faceShown)
        return;
    faceShown = shown;
    processor.setFaceShown (shown);
}

void ShellEditor::pageStateChanged (WebView::PageState state)
{
    tellFaceShown (state == WebView::PageState::shown);
    // No page can be shown: the editor says so on its background instead of showing an empty window.
    if (state == WebView::PageState::stopped)
    {
        stoppedNotice.setVisible (true);
        stoppedNotice.toFront (false);
    }
    else if (state == WebView::PageState::shown)
        stoppedNotice.setVisible (false);
    // A page that cannot be seen is sent nothing: the ticks stop, and the first one when it shows again
    // brings everything that changed meanwhile.
    if (state == WebView::PageState::shown)
    {
        if (! isTimerRunning())
        {
            timerCallback();
            startTimer (33);
        }
        return;
    }
    stopTimer();
    if (state == WebView::PageState::closed || state == WebView::PageState::stopped)
    {
        // The page was ended: a new one says "ready" when it has loaded, and the gestures this one held
        // open are closed.
        pageReady = false;
        endGrabs();
    }
}

//==============================================================================
void ShellEditor::handlePageEvent (const juce::var& payload)
{
    if (! payload.isObject())
        return;
    const auto t = payload.getProperty ("t", juce::var()).toString();
    const auto v = payload.getProperty ("v", juce::var());
    const auto id = payload.getProperty ("id", juce::var()).toString().substring (0, maxIdChars);

    if (t == "ready")
    {
        pageReady = true;
        sendState (true);
    }
    else if (t == "set")
        handleSet (id, v);
    else if (t == "grab")
        handleGrab (id, v);
    else if (t == "ui")
    {
        if (v.isString())
        {
            const juce::ScopedLock sl (processor.uiLock);
            processor.uiState = v.toString().substring (0, ShellProcessor::maxUiChars);
        }
    }
    else if (t == "msg")
    {
        if (processor.engine != nullptr)
            processor.engine->message (v);
    }
    else if (t == "zoom")
    {
        if (const auto z = editor::zoomFactor (v))
            setScaledSize (*z);
    }
}

void ShellEditor::handleSet (const juce::String& id, const juce::var& v)
{
    if (! (v.isInt() || v.isInt64() || v.isDouble() || v.isBool()))
        return;
    const auto& specs = processor.config.params;
    const auto spec = std::find_if (specs.begin(), specs.end(), [&] (const ParamSpec& s) { return s.id == id; });
    if (spec == specs.end())
        return;
    const double x = v.isBool() ? (static_cast<bool> (v) ? 1.0 : 0.0) : static_cast<double> (v);
    if (! std::isfinite (x))
        return;
    auto* param = processor.apvts.getParameter (id);
    if (param == nullptr)
        return;
    auto y = static_cast<float> (x);
    y = y < spec->min ? spec->min : std::min (y, spec->max);
    param->setValueNotifyingHost (param->convertTo0to1 (y));
}

void ShellEditor::handleGrab (const juce::String& id, const juce::var& v)
{
    if (! v.isBool())
        return;
    auto* param = processor.apvts.getParameter (id);
    if (param == nullptr)
        return;
    const bool on = static_cast<bool> (v);
    if (grabbed.contains (id))
    {
        if (! on)
        {
            grabbed.removeString (id);
            param->endChangeGesture();
        }
    }
    else if (on)
    {
        grabbed.add (id);
        param->beginChangeGesture();
    }
}

//==============================================================================
void ShellEditor::sendState (bool full)
{
    if (web == nullptr || ! pageReady)
        return;

    const auto& specs = processor.config.params;
    std::vector<float> values (specs.size(), 0.0f);
    for (size_t i = 0; i < specs.size(); ++i)
        values[i] = i < processor.paramValues.size() && processor.paramValues[i] != nullptr
                        ? processor.paramValues[i]->load()
                        : specs[i].def;

    // At rest (no knob moved and no sound, now or at the last build) the state is built and compared
    // only every restCheckTicks-th tick: the report's slower changes (latency, a module's record) still
    // reach the page within a tenth of a second, the end of a change is still sent at the next tick, and
    // a face at rest costs the message thread next to nothing.
    const auto now = juce::Time::getMillisecondCounter();
    const bool still = ! full && processor.peak.load() == 0.0f && values == lastValues;
    if (still && settled && ++quietTicks < restCheckTicks && now - lastPushTime < restPushMs)
        return;
    quietTicks = 0;
    settled = still;
    lastValues = std::move (values);

    juce::DynamicObject::Ptr root (new juce::DynamicObject());
    juce::DynamicObject::Ptr p (new juce::DynamicObject());
    juce::DynamicObject::Ptr x (new juce::DynamicObject());
    for (size_t i = 0; i < specs.size(); ++i)
    {
        const float value = lastValues[i];
        if (specs[i].kind == 1)
            p->setProperty (specs[i].id, static_cast<int> (std::lrint (value)));
        else if (specs[i].kind == 2)
            p->setProperty (specs[i].id, value > 0.5f);
        else
            p->setProperty (specs[i].id, static_cast<double> (value));
    }
    if (processor.engine != nullptr)
        processor.engine->report (*x);

    root->setProperty ("p", juce::var (p.get()));
    root->setProperty ("x", juce::var (x.get()));
    root->setProperty ("peak", static_cast<double> (processor.peak.exchange (0.0f)));
    root->setProperty ("rms", static_cast<double> (processor.rms.load()));
    root->setProperty ("clip", clip);
    root->setProperty ("bpm", static_cast<double> (processor.bpm.load()));
    root->setProperty ("playing", processor.playing.load());
    root->setProperty ("ppq", processor.ppq.load());
    root->setProperty ("hasPos", processor.hasPos.load());
    if (full)
    {
        juce::String ui;
        {
            const juce::ScopedLock sl (processor.uiLock);
            ui = processor.uiState;
        }
        root->setProperty ("ui", ui);
        root->setProperty ("sr", processor.getSampleRate());
        root->setProperty ("standalone", processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone);
    }
    // A push that says what the last one said is skipped, unless the page has heard nothing for a while:
    // a face at rest then costs neither side anything, and the page still sees that the processor lives.
    const juce::var state (root.get());
    auto text = json::write (state);
    if (! full && text == lastPush && now - lastPushTime < restPushMs)
        return;
    lastPush = std::move (text);
    lastPushTime = now;
    web->emitEventIfBrowserIsVisible ("zvState", state);
}

} // namespace zv
