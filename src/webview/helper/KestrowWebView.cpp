// kestrow-webview: the web view helper process.
//
// Runs one WebKitGTK web view inside a GtkPlug that the editor embeds by its X window id. Talks to the
// editor over two inherited pipes: commands arrive on fd 3, messages leave on fd 4 (framing in ZvWire.h).
// The page is served from the custom scheme "juce" under the fixed origin juce://juce.backend, every file
// request being answered by the editor; navigation outside that root and new windows are refused.
// No network socket is opened here. The process exits when the editor says so, its command pipe closes, or
// the editor's window is destroyed (and the plug with it).

#include "../ZvProcesses.h"
#include "../ZvWire.h"
#include "GpuChoice.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>
#include <gdk/gdkx.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cerrno>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

constexpr int commandFd = 3;   // editor -> helper
constexpr int messageFd = 4;   // helper -> editor
constexpr const char* scheme = "juce";
constexpr const char* root = "juce://juce.backend/";
constexpr guint frameMs = 50;            // time for a drawn frame to reach the view, in milliseconds
constexpr guint coverLimitSeconds = 20;  // longest time the page stays covered
constexpr guint gpuFrameLimitSeconds = 5; // on the GPU, longest time from a shown page's load to its first frames
constexpr gint64 closeLimitUs = 200000;  // longest time WebKit gets to close the page, in microseconds
constexpr gint64 childLimitUs = 3000000; // longest wait for WebKit's processes to end by themselves
constexpr gint64 killLimitUs = 1000000;  // longest wait for them to end once killed
constexpr gulong childPollUs = 5000;     // how often they are looked at meanwhile

// Gives the page window.__JUCE__.backend before any of its own scripts run.
// emitEvent posts {eventId, payload} as JSON text to the native side; the native side delivers its events
// by calling emitByBackend(eventId, jsonText), which parses the text and calls the listeners in order.
constexpr const char* bridgeScript = R"JS(
(function () {
  'use strict';
  if (window.__JUCE__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__juce__;
  var post = function (text) { if (handler) handler.postMessage(text); };
  var listeners = new Map();
  var nextId = 0;
  var backend = {
    emitEvent: function (eventId, object) {
      post(JSON.stringify({ eventId: String(eventId), payload: object === undefined ? null : object }));
    },
    addEventListener: function (eventId, fn) {
      var key = String(eventId);
      if (!listeners.has(key)) listeners.set(key, new Map());
      var id = ++nextId;
      listeners.get(key).set(id, fn);
      return [key, id];
    },
    removeEventListener: function (token) {
      if (!Array.isArray(token)) return;
      var m = listeners.get(token[0]);
      if (m) m.delete(token[1]);
    },
    emitByBackend: function (eventId, text) {
      var m = listeners.get(String(eventId));
      if (!m) return;
      var object;
      try { object = JSON.parse(text); } catch (e) { return; }
      Array.from(m.values()).forEach(function (fn) {
        try { fn(object); } catch (e) { }
      });
    }
  };
  Object.freeze(backend);
  Object.defineProperty(window, '__JUCE__', {
    value: Object.freeze({ backend: backend, initialisationData: Object.freeze({}), postMessage: post }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

struct Helper
{
    WebKitWebContext* context = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* cover = nullptr;     // the background over the view until the page has drawn itself
    GdkRGBA background { 0, 0, 0, 1 };
    GtkWidget* plug = nullptr;
    std::map<uint32_t, WebKitURISchemeRequest*> pending; // file requests waiting for the editor's reply
    uint32_t nextRequest = 1;
    zv::wire::Splitter in;
    bool quitting = false;

    // On the GPU, the page must draw: its first frames within gpuFrameLimitSeconds of its load while it is
    // shown, and its web process must not end. Otherwise the helper gives the GPU up (see gpuFailed).
    bool onGpu = false;
    bool loaded = false;     // the page has finished loading once
    bool drawn = false;      // and drawn its first frames
    guint frameLimit = 0;    // the first frames' deadline, while it runs
    const char* failGpu = nullptr; // KST_WEBVIEW_FAIL_GPU (tests only): "frames" or "process"

    guint32 heldOnView = 0;  // the pointer buttons whose press the view took and whose release it has not had (bit n: button n)
};

Helper helper;

void quit()
{
    if (! helper.quitting)
    {
        helper.quitting = true;
        gtk_main_quit();
    }
}

void send (const std::string& framed)
{
    const char* p = framed.data();
    size_t left = framed.size();
    while (left > 0)
    {
        const auto n = ::write (messageFd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            quit(); // the editor is gone
            return;
        }
        p += n;
        left -= static_cast<size_t> (n);
    }
}

bool insideRoot (const char* uri)
{
    return uri != nullptr && std::string_view (uri).substr (0, std::string_view (root).size()) == root;
}

void onSchemeRequest (WebKitURISchemeRequest* request, gpointer)
{
    const char* uri = webkit_uri_scheme_request_get_uri (request);
    if (! insideRoot (uri) || helper.quitting)
    {
        GError* e = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error (request, e);
        g_error_free (e);
        return;
    }
    const auto id = helper.nextRequest++;
    helper.pending[id] = WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request));
    send (zv::wire::Writer (zv::wire::Request).u32 (id).str (uri, std::strlen (uri)).finish());
}

void finishRequest (uint32_t id, bool found, const std::string& mime, const std::string& bytes)
{
    auto it = helper.pending.find (id);
    if (it == helper.pending.end())
        return;
    auto* request = it->second;
    helper.pending.erase (it);

    if (found)
    {
        auto* gbytes = g_bytes_new (bytes.data(), bytes.size());
        auto* stream = g_memory_input_stream_new_from_bytes (gbytes);
        auto* response = webkit_uri_scheme_response_new (stream, static_cast<gint64> (bytes.size()));
        webkit_uri_scheme_response_set_status (response, 200, nullptr);
        webkit_uri_scheme_response_set_content_type (response, mime.c_str());
        webkit_uri_scheme_request_finish_with_response (request, response);
        g_object_unref (response);
        g_object_unref (stream);
        g_bytes_unref (gbytes);
    }
    else
    {
        GError* e = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error (request, e);
        g_error_free (e);
    }
    g_object_unref (request);
}

// Drawing on the GPU failed: the helper says so on standard error, tells the editor (which starts a new
// helper that draws in software) and ends.
void gpuFailed (const char* why)
{
    if (helper.quitting)
        return;
    std::fprintf (stderr, "kestrow-webview: %s on the GPU; starting again in software\n", why);
    send (zv::wire::Writer (zv::wire::GpuFailed).finish());
    quit();
}

gboolean onNoFirstFrames (gpointer)
{
    helper.frameLimit = 0;
    gpuFailed ("the page drew nothing");
    return G_SOURCE_REMOVE;
}

// The first frames' deadline runs while a loaded page on the GPU is shown and has not drawn yet: a
// hidden page draws nothing.
void watchFirstFrames (bool shown)
{
    const bool due = helper.onGpu && helper.loaded && ! helper.drawn && shown;
    if (due && helper.frameLimit == 0)
        helper.frameLimit = g_timeout_add_seconds (gpuFrameLimitSeconds, onNoFirstFrames, nullptr);
    else if (! due && helper.frameLimit != 0)
    {
        g_source_remove (helper.frameLimit);
        helper.frameLimit = 0;
    }
}

void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason, gpointer)
{
    if (helper.onGpu)
        gpuFailed ("the page's web process ended");
}

// Whether the view can be seen, as the editor tells it from what X says about its window (the plug
// itself stays mapped when a window above the editor's is unmapped). A view that is not child-visible is
// unmapped: WebKit then takes its page as hidden (document.hidden, a visibilitychange event), gives it no
// display frames, slows its timers and draws nothing; mapped again, the page is drawn at the next frame.
void setShown (bool shown)
{
    auto* view = GTK_WIDGET (helper.view);
    if (gtk_widget_get_child_visible (view) != (shown ? TRUE : FALSE))
        gtk_widget_set_child_visible (view, shown ? TRUE : FALSE);
    watchFirstFrames (shown);
}

void handleCommand (const std::string& body)
{
    zv::wire::Reader r (body.data(), body.size());
    if (helper.view == nullptr)
    {
        if (r.kind() == zv::wire::Quit)
            quit();
        return;
    }
    switch (r.kind())
    {
        case zv::wire::Go:
        {
            const auto url = r.str();
            if (r.ok && insideRoot (url.c_str()))
                webkit_web_view_load_uri (helper.view, url.c_str());
            break;
        }
        case zv::wire::Eval:
        {
            const auto script = r.str();
            if (r.ok)
                webkit_web_view_evaluate_javascript (helper.view, script.data(), static_cast<gssize> (script.size()),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr);
            break;
        }
        case zv::wire::Reply:
        {
            const auto id = r.u32();
            const auto found = r.u32() != 0;
            const auto mime = r.str();
            const auto bytes = r.str();
            if (r.ok)
                finishRequest (id, found, mime, bytes);
            break;
        }
        case zv::wire::Quit:
            quit();
            break;
        case zv::wire::Show:
        {
            const auto shown = r.u32();
            if (r.ok)
                setShown (shown != 0);
            break;
        }
        default:
            break;
    }
}

gboolean onCommandReadable (gint fd, GIOCondition, gpointer)
{
    char buf[65536];
    const auto n = ::read (fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return G_SOURCE_CONTINUE;
    if (n <= 0)
    {
        quit(); // the editor closed its end
        return G_SOURCE_REMOVE;
    }
    helper.in.append (buf, static_cast<size_t> (n));
    std::string body;
    while (helper.in.next (body))
        handleCommand (body);
    if (helper.in.broken)
    {
        quit();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    JSCValue* value = webkit_javascript_result_get_js_value (result);
    if (value == nullptr || ! jsc_value_is_string (value))
        return;
    char* text = jsc_value_to_string (value);
    if (text != nullptr)
    {
        send (zv::wire::Writer (zv::wire::Event).str (text, std::strlen (text)).finish());
        g_free (text);
    }
}

gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        webkit_policy_decision_ignore (decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    {
        auto* action = webkit_navigation_policy_decision_get_navigation_action (
            WEBKIT_NAVIGATION_POLICY_DECISION (decision));
        const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));
        if (insideRoot (uri))
            webkit_policy_decision_use (decision);
        else
            webkit_policy_decision_ignore (decision);
        return TRUE;
    }
    return FALSE;
}

GtkWidget* onCreate (WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr; // no new windows
}

// The cover hides the page while it loads: its scripts build it at the end of loading, and until they
// have run, the view would show the bare document. It goes once the loaded page has drawn a frame.
void uncover()
{
    if (helper.cover != nullptr)
        gtk_widget_destroy (helper.cover); // which clears helper.cover
}

gboolean uncoverLater (gpointer)
{
    uncover();
    return G_SOURCE_REMOVE;
}

void onFramesDrawn (GObject* view, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    if (auto* value = webkit_web_view_call_async_javascript_function_finish (WEBKIT_WEB_VIEW (view), result, &error))
        g_object_unref (value);
    if (error != nullptr)
        g_error_free (error);
    else if (helper.failGpu == nullptr || std::strcmp (helper.failGpu, "frames") != 0)
    {
        helper.drawn = true;
        watchFirstFrames (false);
    }
    // The web process has drawn; give its frame the time to reach this process's view.
    g_timeout_add (frameMs, uncoverLater, nullptr);
}

// Waits for the loaded page's next two display frames: the cover goes then, and on the GPU they are the
// page's first frames drawn.
void afterNextFrames()
{
    if (helper.view == nullptr || (helper.cover == nullptr && (! helper.onGpu || helper.drawn)))
        return;
    static const char* twoFrames = "return new Promise(function (done) {"
                                   "  requestAnimationFrame(function () { requestAnimationFrame(function () { done(1); }); });"
                                   "});";
    webkit_web_view_call_async_javascript_function (helper.view, twoFrames, -1, nullptr, nullptr, nullptr, nullptr,
                                                     onFramesDrawn, nullptr);
}

// A list that drops from one of the page's option menus (the window-size menu) is a window of WebKit's own,
// shown on the page's answer to the press that opens it; from then on it holds the pointer through GTK's grab,
// and GTK gives it every pointer event. A press held a moment (as hands press) comes up after that: the list
// takes the release and the view never has it. WebKit would then keep that button down, take the user's next
// press on the page for a second button pressed along with it, and give it no pointerdown, so that a control
// that acts on its press (a medallion, a knob) misses the first click after the list closes. So the helper
// keeps track of the buttons that the view has taken a press of, and gives the view the release of one that
// GTK has given elsewhere, at the same place on the screen: the page has it as it has a release that comes
// before the list drops.
guint32 buttonBit (guint button)
{
    return button < 32 ? guint32 (1) << button : 0;
}

gboolean onViewButton (GtkWidget*, GdkEventButton* e, gpointer)
{
    if (e->type == GDK_BUTTON_PRESS)
        helper.heldOnView |= buttonBit (e->button);
    else if (e->type == GDK_BUTTON_RELEASE)
        helper.heldOnView &= ~buttonBit (e->button);
    return FALSE; // WebKit's own handling follows
}

void giveViewTheRelease (const GdkEvent* release)
{
    auto* view = GTK_WIDGET (helper.view);
    auto* window = gtk_widget_get_window (view);
    if (window == nullptr || ! gtk_widget_get_realized (view))
        return;
    gint x = 0, y = 0;
    gdk_window_get_origin (window, &x, &y);
    GdkEvent* e = gdk_event_copy (release);
    if (e->button.window != nullptr)
        g_object_unref (e->button.window);
    e->button.window = GDK_WINDOW (g_object_ref (window));
    e->button.x = e->button.x_root - x;
    e->button.y = e->button.y_root - y;
    gtk_widget_event (view, e);
    gdk_event_free (e);
}

// Every event goes to GTK through here.
void onEvent (GdkEvent* e, gpointer)
{
    gtk_main_do_event (e);
    if (e->type != GDK_BUTTON_RELEASE || helper.view == nullptr)
        return;
    const auto bit = buttonBit (e->button.button);
    if ((helper.heldOnView & bit) == 0)
        return; // the view had it, or never had the press
    helper.heldOnView &= ~bit;
    giveViewTheRelease (e);
}

// KST_WEBVIEW_DAMAGE: once a second, the area of the view repainted per second on stderr (how many draws,
// their rectangles and pixels), to see what WebKit asks to be drawn again.
struct DamageLog
{
    gint64 since = 0;
    long draws = 0, rects = 0;
    double pixels = 0, boxPixels = 0;
};

gboolean logDamage (GtkWidget*, cairo_t* cr, gpointer data)
{
    auto& d = *static_cast<DamageLog*> (data);
    if (auto* list = cairo_copy_clip_rectangle_list (cr))
    {
        double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
        for (int i = 0; i < list->num_rectangles; ++i)
        {
            const auto& r = list->rectangles[i];
            d.pixels += r.width * r.height;
            x0 = std::min (x0, r.x); y0 = std::min (y0, r.y);
            x1 = std::max (x1, r.x + r.width); y1 = std::max (y1, r.y + r.height);
        }
        if (list->num_rectangles > 0)
            d.boxPixels += (x1 - x0) * (y1 - y0);
        d.rects += list->num_rectangles;
        cairo_rectangle_list_destroy (list);
    }
    ++d.draws;
    const auto now = g_get_monotonic_time();
    if (d.since == 0)
        d.since = now;
    if (now - d.since >= 1000000)
    {
        const double s = (now - d.since) / 1e6;
        std::fprintf (stderr, "kestrow-webview: damage %.1f draws/s, %.1f rects/draw, %.0f px/draw (box %.0f), %.0f kpx/s\n",
                      d.draws / s, d.draws ? double (d.rects) / d.draws : 0.0, d.draws ? d.pixels / d.draws : 0.0,
                      d.draws ? d.boxPixels / d.draws : 0.0, d.pixels / s / 1000.0);
        d = DamageLog { now };
    }
    return FALSE;
}

gboolean drawCover (GtkWidget*, cairo_t* cr, gpointer)
{
    gdk_cairo_set_source_rgba (cr, &helper.background);
    cairo_paint (cr);
    return TRUE;
}

gboolean onLoadFailed (WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer)
{
    uncover();
    return FALSE;
}

void onLoadChanged (WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    helper.loaded = true;
    afterNextFrames();
    watchFirstFrames (gtk_widget_get_child_visible (GTK_WIDGET (view)) == TRUE);
    if (helper.onGpu && helper.failGpu != nullptr && std::strcmp (helper.failGpu, "process") == 0)
        webkit_web_view_terminate_web_process (view);
    const char* uri = webkit_web_view_get_uri (view);
    const std::string u = uri != nullptr ? uri : "";
    send (zv::wire::Writer (zv::wire::Loaded).str (u).finish());
}

gboolean onContextMenu (WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE; // the page is an instrument face, not a document
}

// GDK ends the process on any X error that none of its traps expects. When the editor's window is destroyed,
// the page's windows go with it, and so does what the server made on them (Render's pictures, Damage's
// objects); what was being made on them afterwards (pixmaps, graphics contexts, pictures, regions) is never
// made. The requests on their way then fail, naming something that does not exist. Those errors are let
// pass here, and so is every error once GDK has learnt that the plug went (the helper then only closes):
// the plug's end is taken as the close. Every other error goes to GDK's handler, which looks for a trap of
// its own whose requests it belongs to (an error of a trap that was popped without waiting for its errors
// may come late) and otherwise ends the process as before. While GDK has a trap pushed it puts its own
// handler in place of this one, and this one back at the last pop; a trap that wants its errors waits for
// them before that, so none of them is let pass here.
XErrorHandler gdkXErrors = nullptr;
std::vector<int> missingResourceErrors { BadWindow, BadPixmap, BadDrawable, BadGC };
bool plugGone = false; // the plug went with the editor's window

void findMissingResourceErrors (Display* display)
{
    struct Known
    {
        const char* extension;
        std::initializer_list<int> errors; // numbers from the extension's first error
    };
    // Render: BadPicture; Damage: BadDamage; XFixes: BadRegion; GLX: GLXBadDrawable, GLXBadPixmap, GLXBadWindow.
    for (const auto& k : { Known { "RENDER", { 1 } }, Known { "DAMAGE", { 0 } }, Known { "XFIXES", { 0 } },
                           Known { "GLX", { 2, 3, 12 } } })
    {
        int opcode = 0, firstEvent = 0, firstError = 0;
        if (XQueryExtension (display, k.extension, &opcode, &firstEvent, &firstError))
            for (const int e : k.errors)
                missingResourceErrors.push_back (firstError + e);
    }
}

int onXError (Display* display, XErrorEvent* e)
{
    const int code = e->error_code;
    if (plugGone || std::find (missingResourceErrors.begin(), missingResourceErrors.end(), code) != missingResourceErrors.end())
        return 0;
    return gdkXErrors != nullptr ? gdkXErrors (display, e) : 0;
}

// The plug's window, or a window inside it, destroyed by another client: the editor's window was destroyed
// with the plug in it. Seen here, before GDK takes the event, so that what follows while GDK and GTK take
// down the windows (their errors, their complaints) already counts as the plug's end. Windows that GDK
// destroyed itself (a dropped-down list or menu closing: a window of its own, not inside the plug) are GDK's
// to take and say nothing of the plug.
bool destroyedUnderThePlug (Window xid)
{
    auto* display = gdk_display_get_default();
    if (display == nullptr || ! GDK_IS_X11_DISPLAY (display) || helper.plug == nullptr)
        return false;
    auto* plugWindow = gtk_widget_get_window (helper.plug);
    auto* window = gdk_x11_window_lookup_for_display (display, xid);
    if (plugWindow == nullptr || window == nullptr || gdk_window_is_destroyed (window))
        return false;
    for (auto* w = window; w != nullptr; w = gdk_window_get_parent (w))
        if (w == plugWindow)
            return true;
    return false;
}

GdkFilterReturn watchDestroyed (GdkXEvent* xevent, GdkEvent*, gpointer)
{
    const auto* e = static_cast<const XEvent*> (xevent);
    if (e->type == DestroyNotify && ! helper.quitting && ! plugGone && destroyedUnderThePlug (e->xdestroywindow.window))
        plugGone = true;
    return GDK_FILTER_CONTINUE;
}

// Once the plug has gone that way, GDK warns that its windows were destroyed by another client, and GTK and
// WebKit complain of the objects that went with them while the helper closes: the expected course of a host
// destroying its window before the editor, which users would read as faults on the host's standard error.
// Those are left out; everything else is written as GLib would.
GLogWriterOutput writeLog (GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data)
{
    if (plugGone && (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) != 0)
        return G_LOG_WRITER_HANDLED;
    return g_log_writer_default (level, fields, count, data);
}

gboolean onSignal (gpointer)
{
    quit();
    return G_SOURCE_CONTINUE;
}

// "aarrggbb" hexadecimal, as the editor passes it.
GdkRGBA parseColour (const char* text)
{
    GdkRGBA c { 0.0, 0.0, 0.0, 1.0 };
    if (text == nullptr)
        return c;
    const auto v = std::strtoul (text, nullptr, 16);
    c.alpha = ((v >> 24) & 0xffu) / 255.0;
    c.red = ((v >> 16) & 0xffu) / 255.0;
    c.green = ((v >> 8) & 0xffu) / 255.0;
    c.blue = (v & 0xffu) / 255.0;
    return c;
}

// The look of the helper's own GTK parts: its window shows the view's background until the page has
// drawn, and the lists that drop from the page's option menus are dark, in the page's colours (WebKit draws
// them with GTK and ignores the page's option styling).
void applyLook (const GdkRGBA& bg)
{
    if (auto* settings = gtk_settings_get_default())
        g_object_set (settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);

    gchar* colour = gdk_rgba_to_string (&bg);
    gchar* css = g_strdup_printf (
        "window, plug { background-color: %s; }\n"
        "window.popup, window.popup *, treeview.view, menu, .menu, .context-menu {\n"
        "  background-color: #15130e; color: #ece6d6; font-family: Montserrat, sans-serif; }\n"
        "window.popup { border: 1px solid rgba(203, 163, 94, 0.24); }\n"
        "treeview.view:hover, menuitem:hover { background-color: #2a2418; }\n"
        "treeview.view:selected, treeview.view:selected:focus, menuitem:active {\n"
        "  background-color: #cba35e; color: #140f07; }\n",
        colour);
    auto* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data (provider, css, -1, nullptr);
    gtk_style_context_add_provider_for_screen (gdk_screen_get_default(), GTK_STYLE_PROVIDER (provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref (provider);
    g_free (css);
    g_free (colour);
}

// WebKit's web and network processes, children of this one, end by themselves once the page and its
// context are gone, and until then they may still write the page's storage and their own files in the
// data folder. The helper ends only after them, so that nothing of a closed view runs once its helper
// has ended; WebKit's messages are handled meanwhile. One that overstays is killed.
void endWebKitProcesses()
{
    std::vector<pid_t> left;
    const auto end = g_get_monotonic_time() + childLimitUs;
    for (;;)
    {
        left.clear();
        zv::processes::runningChildren (::getpid(), left);
        if (left.empty())
            return;
        if (g_get_monotonic_time() >= end)
            break;
        for (int i = 0; i < 100 && gtk_events_pending(); ++i)
            gtk_main_iteration_do (FALSE);
        g_usleep (childPollUs);
    }
    for (const auto p : left)
        ::kill (p, SIGKILL);
    const auto killed = g_get_monotonic_time() + killLimitUs;
    while (g_get_monotonic_time() < killed)
    {
        left.clear();
        zv::processes::runningChildren (::getpid(), left);
        if (left.empty())
            return;
        g_usleep (childPollUs);
    }
}

// What the GPU choice rests on. EGL is only asked when there is a render node: a virtual display has
// none, and its EGL would load a software rasteriser for nothing.
zv::gpu::Facts gpuFacts (bool failedBefore)
{
    zv::gpu::Facts f;
    f.failedBefore = failedBefore;
    f.force = std::getenv ("KST_WEBVIEW_GPU");
    if (failedBefore || zv::gpu::forced (f.force) != 0)
        return f;
    if (auto* dir = ::opendir ("/dev/dri"))
    {
        while (auto* e = ::readdir (dir))
        {
            if (std::strncmp (e->d_name, "renderD", 7) != 0)
                continue;
            const auto path = std::string ("/dev/dri/") + e->d_name;
            const int fd = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0)
            {
                ::close (fd);
                f.renderNode = true;
                break;
            }
        }
        ::closedir (dir);
    }
    if (! f.renderNode)
        return f;
    auto* display = gdk_display_get_default();
    if (display == nullptr || ! GDK_IS_X11_DISPLAY (display))
        return f;
    EGLDisplay egl = eglGetDisplay (reinterpret_cast<EGLNativeDisplayType> (gdk_x11_display_get_xdisplay (display)));
    if (egl == EGL_NO_DISPLAY || eglInitialize (egl, nullptr, nullptr) != EGL_TRUE)
        return f;
    f.egl = true;
    // The display's device says whether a GPU is behind it (Mesa names its software device so).
    auto queryDisplay = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC> (eglGetProcAddress ("eglQueryDisplayAttribEXT"));
    auto queryDevice = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC> (eglGetProcAddress ("eglQueryDeviceStringEXT"));
    EGLAttrib device = 0;
    if (queryDisplay != nullptr && queryDevice != nullptr && queryDisplay (egl, EGL_DEVICE_EXT, &device) == EGL_TRUE)
    {
        const char* ext = queryDevice (reinterpret_cast<EGLDeviceEXT> (device), EGL_EXTENSIONS);
        f.eglSoftware = ext != nullptr && std::strstr (ext, "EGL_MESA_device_software") != nullptr;
    }
    eglTerminate (egl);
    return f;
}

} // namespace

int main (int argc, char** argv)
{
    const char* dataDir = nullptr;
    const char* background = nullptr;
    bool software = false; // the GPU failed earlier in this editor
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--software") == 0)
            software = true;
        else if (i + 1 < argc && std::strcmp (argv[i], "--data") == 0)
            dataDir = argv[++i];
        else if (i + 1 < argc && std::strcmp (argv[i], "--bg") == 0)
            background = argv[++i];
    }

    g_log_set_writer_func (writeLog, nullptr, nullptr);

    // Our pipes must not leak into WebKit's own child processes.
    if (::fcntl (commandFd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl (messageFd, F_SETFD, FD_CLOEXEC) != 0)
    {
        std::fprintf (stderr, "kestrow-webview: started without its pipes\n");
        return 2;
    }

    if (! gtk_init_check (&argc, &argv))
    {
        std::fprintf (stderr, "kestrow-webview: cannot open the display\n");
        return 3;
    }
    if (auto* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY (display))
        findMissingResourceErrors (gdk_x11_display_get_xdisplay (display));
    gdkXErrors = XSetErrorHandler (onXError);
    gdk_window_add_filter (nullptr, watchDestroyed, nullptr);

    const auto gpu = zv::gpu::choose (gpuFacts (software));
    if (std::getenv ("KST_WEBVIEW_GPU") != nullptr || software)
        std::fprintf (stderr, "kestrow-webview: drawing %s (%s)\n",
                      gpu.drawing == zv::gpu::Drawing::gpu ? "on the GPU" : "in software", gpu.why);

    // Drawing in software, WebKit need not look for a GPU buffer path of its own (that would load a
    // software rasteriser into this process for nothing).
    if (gpu.drawing == zv::gpu::Drawing::software)
        g_setenv ("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);

    const auto bg = parseColour (background);
    applyLook (bg);

    WebKitWebsiteDataManager* data = nullptr;
    if (dataDir != nullptr && *dataDir != '\0')
    {
        gchar* base = g_build_filename (dataDir, "data", nullptr);
        gchar* cache = g_build_filename (dataDir, "cache", nullptr);
        data = webkit_website_data_manager_new ("base-data-directory", base, "base-cache-directory", cache, nullptr);
        g_free (base);
        g_free (cache);
    }
    else
    {
        data = webkit_website_data_manager_new_ephemeral();
    }

    helper.context = webkit_web_context_new_with_website_data_manager (data);
    g_object_unref (data);
    webkit_web_context_set_sandbox_enabled (helper.context, FALSE);
    webkit_web_context_set_cache_model (helper.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme (helper.context, scheme, onSchemeRequest, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager (helper.context);
    webkit_security_manager_register_uri_scheme_as_secure (security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, scheme);

    auto* content = webkit_user_content_manager_new();
    const char* allow[] = { "juce://juce.backend/*", nullptr };
    auto* script = webkit_user_script_new (bridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script (content, script);
    webkit_user_script_unref (script);
    g_signal_connect (content, "script-message-received::__juce__", G_CALLBACK (onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler (content, "__juce__");

    helper.view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW, "web-context", helper.context,
                                                 "user-content-manager", content, nullptr));
    g_object_unref (content);
    g_signal_connect (helper.view, "destroy", G_CALLBACK (+[] (GtkWidget*, gpointer) { helper.view = nullptr; }), nullptr);

    auto* settings = webkit_web_view_get_settings (helper.view);
    webkit_settings_set_javascript_can_open_windows_automatically (settings, FALSE);
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    // WebKit composites on the GPU where there is one (its own default); elsewhere it draws in software,
    // since its compositing through a software rasteriser costs several cores.
    if (gpu.drawing == zv::gpu::Drawing::software)
        webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    helper.onGpu = gpu.drawing == zv::gpu::Drawing::gpu;
    // Tests only: makes the GPU fail on purpose, "frames" taking no frame as drawn, "process" ending the
    // web process once the page has loaded.
    helper.failGpu = std::getenv ("KST_WEBVIEW_FAIL_GPU");
    webkit_settings_set_enable_write_console_messages_to_stdout (settings, std::getenv ("KST_WEBVIEW_CONSOLE") != nullptr);

    webkit_web_view_set_background_color (helper.view, &bg);

    if (std::getenv ("KST_WEBVIEW_DAMAGE") != nullptr)
        g_signal_connect (helper.view, "draw", G_CALLBACK (logDamage), new DamageLog);
    g_signal_connect (helper.view, "button-press-event", G_CALLBACK (onViewButton), nullptr);
    g_signal_connect (helper.view, "button-release-event", G_CALLBACK (onViewButton), nullptr);
    gdk_event_handler_set (onEvent, nullptr, nullptr);
    g_signal_connect (helper.view, "decide-policy", G_CALLBACK (onDecidePolicy), nullptr);
    g_signal_connect (helper.view, "create", G_CALLBACK (onCreate), nullptr);
    g_signal_connect (helper.view, "load-changed", G_CALLBACK (onLoadChanged), nullptr);
    g_signal_connect (helper.view, "load-failed", G_CALLBACK (onLoadFailed), nullptr);
    g_signal_connect (helper.view, "context-menu", G_CALLBACK (onContextMenu), nullptr);
    g_signal_connect (helper.view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), nullptr);

    helper.plug = gtk_plug_new (0);
    // The plug is destroyed here only at the close. Destroyed before, it went with the window it was in (a
    // host destroying its editor window before it deletes the editor), and the page with it: that is a
    // close too, told to the editor, which starts a new helper if it is shown again.
    g_signal_connect (helper.plug, "destroy", G_CALLBACK (+[] (GtkWidget*, gpointer) {
        if (helper.plug == nullptr)
            return; // destroyed here
        helper.plug = nullptr;
        plugGone = true;
        if (helper.quitting)
            return; // the editor is closing too
        send (zv::wire::Writer (zv::wire::Unplugged).finish());
        quit();
    }), nullptr);
    auto* overlay = gtk_overlay_new();
    gtk_container_add (GTK_CONTAINER (overlay), GTK_WIDGET (helper.view));
    helper.background = bg;
    helper.cover = gtk_drawing_area_new();
    g_signal_connect (helper.cover, "draw", G_CALLBACK (drawCover), nullptr);
    // It may go with the plug before its timers have fired.
    g_signal_connect (helper.cover, "destroy", G_CALLBACK (+[] (GtkWidget*, gpointer) { helper.cover = nullptr; }), nullptr);
    gtk_overlay_add_overlay (GTK_OVERLAY (overlay), helper.cover);
    gtk_container_add (GTK_CONTAINER (helper.plug), overlay);
    gtk_widget_show_all (helper.plug);
    // A page that never finishes loading is shown as it is after a while.
    g_timeout_add_seconds (coverLimitSeconds, uncoverLater, nullptr);

    g_unix_fd_add (commandFd, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), onCommandReadable, nullptr);
    g_unix_signal_add (SIGTERM, onSignal, nullptr);
    g_unix_signal_add (SIGINT, onSignal, nullptr);
    // Tests only: with KST_WEBVIEW_WARN_ON_USR1 set, SIGUSR1 makes the helper give a warning through GLib,
    // which must reach standard error as any other would.
    if (std::getenv ("KST_WEBVIEW_WARN_ON_USR1") != nullptr)
        g_unix_signal_add (SIGUSR1, +[] (gpointer) -> gboolean {
            g_warning ("a warning asked for by a test");
            return G_SOURCE_CONTINUE;
        }, nullptr);

    // Shown, the plug has asked X for the size of GTK's own choosing (its window was made at 1 x 1), and
    // that request waits in the display's buffer. It must reach the server before the editor learns which
    // window to embed: arriving after the editor has given the window the view's size, it would undo that.
    gdk_display_sync (gtk_widget_get_display (helper.plug));
    send (zv::wire::Writer (zv::wire::Plug).u32 (static_cast<uint32_t> (gtk_plug_get_id (GTK_PLUG (helper.plug)))).finish());

    if (! helper.quitting)
        gtk_main();

    // A prompt, orderly close: the page goes (WebKit ends its web process and hands the page's local
    // storage to its network process), WebKit gets a short, bounded time for that, its processes are
    // waited for (bounded too), and the process ends without waiting for WebKit's threads in the library
    // teardown. A page that keeps drawing keeps events pending, so the wait has a limit rather than
    // waiting for the queue to empty.
    for (auto& p : helper.pending)
    {
        GError* e = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CANCELLED, "closing");
        webkit_uri_scheme_request_finish_error (p.second, e);
        g_error_free (e);
        g_object_unref (p.second);
    }
    helper.pending.clear();
    if (auto* plug = std::exchange (helper.plug, nullptr))
        gtk_widget_destroy (plug);
    g_object_unref (helper.context);
    const auto end = g_get_monotonic_time() + closeLimitUs;
    while (g_get_monotonic_time() < end && gtk_events_pending())
        gtk_main_iteration_do (FALSE);
    endWebKitProcesses();
    ::_exit (0);
}
