#pragma once

// A small product for editor tests: four rack-like parameters plus a choice, the fixture page as its
// resources, and an engine that records messages and writes a fixed report. And, for the tests with the
// real helper under a virtual display: the processes under a helper, an editor session, a window of
// another X client, and what the screen shows.

#include "ZvProcesses.h"
#include "ZvShellEditor.h"
#include "ZvWebFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>
#include <xcb/xcb.h>

namespace kst::test
{

struct RecordingEngine : zv::Engine
{
    void prepare (double, int, int) override {}
    void process (juce::AudioBuffer<float>&, const float*, const zv::HostInfo&) override {}
    void report (juce::DynamicObject& out) override
    {
        ++reports;
        out.setProperty ("order", juce::Array<juce::var> { "eq", "comp" });
        out.setProperty ("lat", 12);
    }
    void message (const juce::var& m) override { messages.add (m); }

    static inline int reports = 0;                // report calls, all engines
    static inline juce::Array<juce::var> messages; // messages received, all engines
};

inline zv::ParamSpec spec (const char* id, int kind, float min, float max, float def, juce::StringArray choices = {})
{
    zv::ParamSpec s;
    s.id = id;
    s.name = id;
    s.kind = kind;
    s.min = min;
    s.max = max;
    s.def = def;
    s.choices = choices;
    return s;
}

inline zv::Config testConfig()
{
    zv::Config c;
    c.editorWidth = 1240;
    c.editorHeight = 820;
    c.params = { spec ("in", 0, -24.0f, 24.0f, 0.0f), spec ("blend", 0, 0.0f, 100.0f, 100.0f),
                 spec ("out", 0, -24.0f, 24.0f, 0.0f), spec ("bypass", 2, 0.0f, 1.0f, 0.0f),
                 spec ("delay_div", 1, 0.0f, 5.0f, 2.0f, { "1/4", "1/8", "1/8.", "1/16", "1/4T", "1/8T" }) };
    c.resourceNames = ZvWebFixture::namedResourceList;
    c.resourceCount = ZvWebFixture::namedResourceListSize;
    c.getResource = ZvWebFixture::getNamedResource;
    c.getResourceFilename = ZvWebFixture::getNamedResourceOriginalFilename;
    c.makeEngine = [] { return std::make_unique<RecordingEngine>(); };
    return c;
}

/** The host parameter's value in its own units. */
inline float rawValue (zv::ShellProcessor& p, const char* id)
{
    return p.apvts.getRawParameterValue (id)->load();
}

//==============================================================================
// Live tests: the real helper under a virtual display.

/** The process runs (a zombie, ended but not reaped, does not). */
inline bool processAlive (int pid)
{
    return pid > 0 && ::kill (pid, 0) == 0 && ! juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString().contains (") Z ");
}

/** The name a process goes by (its comm: 15 characters at most); empty once it has gone. */
inline juce::String processName (int pid) { return juce::File ("/proc/" + juce::String (pid) + "/comm").loadFileAsString().trim(); }

/** A process of the helper's group (the helper or WebKit's processes under it) runs. */
inline bool groupRuns (int helper) { return zv::processes::groupRuns (helper, 0); }

/** Processes whose parent is `pid` (WebKit's own processes under the helper). */
inline std::set<int> childrenOf (int pid)
{
    std::set<int> out;
    if (DIR* d = ::opendir ("/proc"))
    {
        while (auto* e = ::readdir (d))
        {
            const int p = std::atoi (e->d_name);
            if (p <= 0)
                continue;
            const auto stat = juce::File ("/proc/" + juce::String (p) + "/stat").loadFileAsString();
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
            if (fields.size() > 2 && fields[2].getIntValue() == pid)
                out.insert (p);
        }
        ::closedir (d);
    }
    return out;
}

/** The view text the page last sent. */
inline juce::String uiOf (zv::ShellProcessor& p)
{
    const juce::ScopedLock sl (p.uiLock);
    return p.uiState;
}

/** Sets the view text, as the page would; a new state version makes the next push a full one. */
inline void setUi (zv::ShellProcessor& p, const juce::String& text, bool bumpVersion)
{
    {
        const juce::ScopedLock sl (p.uiLock);
        p.uiState = text;
    }
    if (bumpVersion)
        ++p.stateVersion;
}

/** An editor on the desktop (or in a host's window), with what its web view reports. */
struct Session
{
    explicit Session (zv::ShellProcessor& p, void* hostWindow = nullptr) : ed (std::make_unique<zv::ShellEditor> (p))
    {
        auto* web = ed->getWebView();
        web->onPageLoaded = [this] (const juce::String& url) { loaded.add (url); };
        web->onEmit = [this] (const juce::String&, const juce::String& json) { pushes.push_back (juce::JSON::parse (json)); };
        web->onHelperStopped = [this] { stopped = true; };
        ed->setTopLeftPosition (0, 0);
        ed->addToDesktop (0, hostWindow);
        ed->setVisible (true);
    }

    int fullPushes() const
    {
        int n = 0;
        for (auto& p : pushes)
            n += p.hasProperty ("ui") ? 1 : 0;
        return n;
    }

    std::unique_ptr<zv::ShellEditor> ed;
    juce::StringArray loaded;
    std::vector<juce::var> pushes;
    bool stopped = false;
};

/** Runs a command line; true when it ended with status 0 within 10 s. */
inline bool run (const juce::String& command)
{
    juce::ChildProcess p;
    return p.start (command) && p.waitForProcessToFinish (10000) && p.getExitCode() == 0;
}

/** An X window's place on the screen and whether it is viewable, from xwininfo. */
struct XGeometry
{
    juce::Rectangle<int> bounds;
    bool viewable = false;
    juce::String id; // the window, as xwininfo takes it
};

inline std::optional<XGeometry> xGeometry (const juce::String& window)
{
    juce::ChildProcess p;
    if (! p.start ("xwininfo -id " + window))
        return std::nullopt;
    const auto out = p.readAllProcessOutput();
    juce::StringArray lines;
    lines.addLines (out);
    XGeometry g;
    int found = 0;
    auto value = [] (const juce::String& line) { return line.fromLastOccurrenceOf (":", false, false).trim().getIntValue(); };
    int x = 0, y = 0, w = 0, h = 0;
    for (auto& l : lines)
    {
        const auto t = l.trim();
        if (t.startsWith ("Absolute upper-left X:")) { x = value (t); ++found; }
        else if (t.startsWith ("Absolute upper-left Y:")) { y = value (t); ++found; }
        else if (t.startsWith ("Width:")) { w = value (t); ++found; }
        else if (t.startsWith ("Height:")) { h = value (t); ++found; }
        else if (t.startsWith ("Map State:")) g.viewable = t.contains ("IsViewable");
    }
    if (found != 4)
        return std::nullopt;
    g.bounds = { x, y, w, h };
    g.id = window;
    return g;
}

/** The helper's page window: the largest window that process owns (none without a helper). */
inline std::optional<XGeometry> helperWindow (int helperPid)
{
    juce::ChildProcess p;
    if (helperPid <= 0 || ! p.start ("xdotool search --pid " + juce::String (helperPid)))
        return std::nullopt;
    juce::StringArray ids;
    ids.addTokens (p.readAllProcessOutput(), "\n", "");
    ids.removeEmptyStrings();
    std::optional<XGeometry> best;
    for (auto& id : ids)
        if (auto g = xGeometry (id.trim()))
            if (! best || g->bounds.getWidth() * g->bounds.getHeight() > best->bounds.getWidth() * best->bounds.getHeight())
                best = g;
    return best;
}

/** The helper's page window is where the view is on the screen, at the view's size, and viewable (or mapped
    in a window that is not, with `viewable` false). `helper`: the helper looked at, the view's own by default. */
inline bool helperWindowAtView (zv::WebView& web, bool viewable = true, int helper = 0)
{
    const auto g = helperWindow (helper > 0 ? helper : web.getHelperProcessId());
    return g.has_value() && g->viewable == viewable && g->bounds == web.getScreenBounds();
}

/** The helper's page window and the view, for the failure messages of helperWindowAtView. */
inline juce::String describeHelperWindow (zv::WebView& web, int helper = 0)
{
    const auto g = helperWindow (helper > 0 ? helper : web.getHelperProcessId());
    return "the helper's window " + (g ? g->bounds.toString() + (g->viewable ? " viewable" : " not viewable") : juce::String ("none"))
           + ", the view " + web.getScreenBounds().toString();
}

/** A host's own window, made by another X client than the editor's (as a plug-in host's is), with no event
    mask of its own: what others select on it shows alone. It is mapped at once unless told otherwise, as a
    host's window may be mapped only after the editor has been put in it. */
struct HostWindow
{
    explicit HostWindow (bool mapped = true)
    {
        if (xcb_connection_has_error (conn) != 0)
            return;
        const auto* screen = xcb_setup_roots_iterator (xcb_get_setup (conn)).data;
        window = xcb_generate_id (conn);
        const uint32_t black = screen->black_pixel;
        xcb_create_window (conn, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<int16_t> (bounds.getX()),
                           static_cast<int16_t> (bounds.getY()), static_cast<uint16_t> (bounds.getWidth()),
                           static_cast<uint16_t> (bounds.getHeight()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                           screen->root_visual, XCB_CW_BACK_PIXEL, &black);
        if (mapped)
            map();
        sync();
    }
    ~HostWindow()
    {
        destroy();
        xcb_disconnect (conn);
    }
    /** Destroys the window (and every window in it), as a host closing its editor window does. */
    void destroy()
    {
        if (window == 0)
            return;
        xcb_destroy_window (conn, window);
        sync();
        window = 0;
    }
    void map()
    {
        xcb_map_window (conn, window);
        sync();
    }
    /** Hides the window (and the editor in it), as a host hiding its editor window does. */
    void unmap()
    {
        xcb_unmap_window (conn, window);
        sync();
    }
    void sync() { std::free (xcb_get_input_focus_reply (conn, xcb_get_input_focus (conn), nullptr)); }
    void* handle() const { return reinterpret_cast<void*> (static_cast<juce::pointer_sized_uint> (window)); }
    juce::String id() const { return juce::String (window); }
    /** The events that any client selects on the window, as xwininfo lists them. */
    juce::String selected() const
    {
        juce::ChildProcess p;
        if (! p.start ("xwininfo -events -id " + id()))
            return "?";
        return p.readAllProcessOutput().fromFirstOccurrenceOf ("Someone wants these events:", false, false)
            .upToFirstOccurrenceOf ("Do not propagate", false, false).trim();
    }

    xcb_connection_t* conn = xcb_connect (nullptr, nullptr);
    xcb_window_t window = 0;
    juce::Rectangle<int> bounds { 40, 30, 700, 480 };
};

/** What an area of the screen shows, straight from the X server: how many colours, and what share of its
    pixels is off the editor's background (#050506). */
struct ScreenLook
{
    int colours = 0;
    double offBackground = 0.0;
    bool read = false; // the area could be read

    /** The face is drawn there: many colours, and much of the area off the background. A page not drawn
        yet shows the background (the editor's or the host window's black): a few colours at most. */
    bool showsFace() const { return read && colours >= 100 && offBackground >= 0.2; }
    juce::String describe() const
    {
        return read ? juce::String (colours) + " colours, " + juce::String (offBackground, 3) + " off the background"
                    : juce::String ("not read");
    }
};

inline ScreenLook lookAt (juce::Rectangle<int> area)
{
    ScreenLook look;
    auto* conn = xcb_connect (nullptr, nullptr);
    if (xcb_connection_has_error (conn) == 0)
    {
        const auto* screen = xcb_setup_roots_iterator (xcb_get_setup (conn)).data;
        area = area.getIntersection ({ 0, 0, screen->width_in_pixels, screen->height_in_pixels });
        if (! area.isEmpty() && screen->root_depth == 24)
        {
            auto* image = xcb_get_image_reply (conn, xcb_get_image (conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                                                    static_cast<int16_t> (area.getX()), static_cast<int16_t> (area.getY()),
                                                                    static_cast<uint16_t> (area.getWidth()), static_cast<uint16_t> (area.getHeight()),
                                                                    ~0u),
                                               nullptr);
            const auto pixels = static_cast<size_t> (area.getWidth()) * static_cast<size_t> (area.getHeight());
            if (image != nullptr && static_cast<size_t> (xcb_get_image_data_length (image)) >= pixels * 4)
            {
                const auto* data = xcb_get_image_data (image);
                std::unordered_set<uint32_t> colours;
                size_t off = 0;
                for (size_t i = 0; i < pixels; ++i)
                {
                    const auto* px = data + 4 * i; // blue, green, red, unused
                    colours.insert (static_cast<uint32_t> (px[0]) | static_cast<uint32_t> (px[1]) << 8 | static_cast<uint32_t> (px[2]) << 16);
                    const int db = std::abs (px[0] - 6), dg = std::abs (px[1] - 5), dr = std::abs (px[2] - 5);
                    off += std::max ({ db, dg, dr }) > 12 ? 1 : 0;
                }
                look.colours = static_cast<int> (colours.size());
                look.offBackground = static_cast<double> (off) / static_cast<double> (pixels);
                look.read = true;
            }
            std::free (image);
        }
    }
    xcb_disconnect (conn);
    return look;
}

} // namespace kst::test
