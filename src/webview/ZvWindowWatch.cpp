#include "ZvWindowWatch.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include <xcb/xcb.h>

namespace zv
{
namespace
{
xcb_atom_t atom (xcb_connection_t* c, const char* name)
{
    auto* r = xcb_intern_atom_reply (c, xcb_intern_atom (c, 0, static_cast<uint16_t> (std::strlen (name)), name), nullptr);
    const auto a = r != nullptr ? r->atom : static_cast<xcb_atom_t> (XCB_ATOM_NONE);
    std::free (r);
    return a;
}
} // namespace

// Every member is guarded by `lock`.
struct WindowWatch::Core
{
    std::mutex lock;
    std::function<void()> onNews;         // tells the view, until it goes
    xcb_connection_t* conn = nullptr;     // our own connection; none when X could not be reached
    int fd = -1;
    bool registered = false;              // fd is in the event loop
    xcb_atom_t netWmState = XCB_ATOM_NONE, netWmHidden = XCB_ATOM_NONE;
    xcb_window_t window = XCB_WINDOW_NONE; // the view's window
    std::vector<xcb_window_t> chain;       // it and the windows above it, the root left out
    bool gone = false;                     // the view's window has been destroyed
    bool chainDirty = false;               // a window of the chain was reparented or destroyed
    bool stateDirty = false;               // one was mapped or unmapped, or its window manager state changed
    State state;
    int countdown = 0;                     // the current countdown's number

    // Whatever path the last owner takes (see ~WindowWatch), the connection is closed: also when the
    // message that was to close it is dropped unrun, as when the message loop ends before it runs.
    ~Core() { disconnect(); }

    void tell()
    {
        state.news = true;
        if (onNews)
            onNews();
    }

    void close()
    {
        std::lock_guard<std::mutex> l (lock);
        disconnect();
    }

    /** Takes the descriptor out of the event loop and closes the connection. The loop's list is changed on
        the message thread only (a plug-in's loop tells the host of the change), unless the loop has gone
        meanwhile, which makes that a no-op. */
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
                state.gone = state.minimised = state.covered = false;
                break;
            }
            if (! chainDirty && ! stateDirty)
                break;
            if (chainDirty)
                rebuild();
            refresh();
            chainDirty = stateDirty = false;
        }
        if (state.viewable != before.viewable || state.gone != before.gone || state.minimised != before.minimised
            || state.covered != before.covered)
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
        gone = false;
        for (auto w = window; w != XCB_WINDOW_NONE && next.size() < 64;)
        {
            auto* tree = xcb_query_tree_reply (conn, xcb_query_tree (conn, w), nullptr);
            if (tree == nullptr)
            {
                // Destroyed meanwhile. The view's own window destroyed (with a window above it, as when a
                // host destroys its editor window first) can no longer be seen.
                gone = next.empty();
                break;
            }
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
        state.gone = gone;
        if (gone)
        {
            state.viewable = false;
            state.minimised = false;
            return;
        }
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

WindowWatch::WindowWatch (std::function<void()> onNews) : core (std::make_shared<Core>())
{
    core->onNews = std::move (onNews);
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

WindowWatch::~WindowWatch()
{
    {
        std::lock_guard<std::mutex> l (core->lock);
        core->onNews = nullptr;
        ++core->countdown;
    }
    // The descriptor leaves the event loop on its own thread, before the connection closes it: off that
    // thread the close is posted, and the last owner of the core closes it in any case, be it the message
    // run or dropped unrun (the loop ended first), or this watch when nothing can be posted any more.
    if (juce::MessageManager::existsAndIsCurrentThread()
        || ! juce::MessageManager::callAsync ([c = core] { c->close(); }))
        core->close();
}

void WindowWatch::setWindow (unsigned long window)
{
    std::lock_guard<std::mutex> l (core->lock);
    auto& c = *core;
    // A destroyed window's number may be given to a new one: a gone window is looked for again.
    if (c.conn == nullptr || (c.window == window && ! c.gone))
        return;
    c.window = static_cast<xcb_window_t> (window);
    c.state.covered = false; // a new window: nothing said yet
    c.chainDirty = true;
    c.pump();
}

WindowWatch::State WindowWatch::peek()
{
    std::lock_guard<std::mutex> l (core->lock);
    return core->state;
}

void WindowWatch::update()
{
    std::lock_guard<std::mutex> l (core->lock);
    core->pump();
}

WindowWatch::State WindowWatch::take()
{
    std::lock_guard<std::mutex> l (core->lock);
    const auto s = core->state;
    core->state.news = false;
    core->state.limitReached = false;
    return s;
}

void WindowWatch::startCountdown (int ms)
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

void WindowWatch::stopCountdown()
{
    std::lock_guard<std::mutex> l (core->lock);
    ++core->countdown;
    core->state.limitReached = false;
}

} // namespace zv
