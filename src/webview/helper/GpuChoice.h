// How the web view helper draws: on the GPU (WebKit's own accelerated compositing) or in software.
//
// The choice is made once, at the helper's start, from a few facts about the machine that the helper
// gathers (see KestrowWebView.cpp); it is kept apart here so that it can be tested without a display.
#pragma once

#include <cstring>
#include <initializer_list>

namespace zv::gpu
{

struct Facts
{
    bool failedBefore = false;    // drawing on the GPU failed in this editor: the helper was started again
    const char* force = nullptr;  // KST_WEBVIEW_GPU as set in the environment, or null
    bool renderNode = false;      // a DRM render node (/dev/dri/renderD*) this process can open
    bool egl = false;             // an EGL display on the window system's display initialises
    bool eglSoftware = false;     // that display's device is a software rasteriser (no GPU behind it)
};

enum class Drawing { software, gpu };

struct Choice
{
    Drawing drawing;
    const char* why;
};

// KST_WEBVIEW_GPU: "1", "on", "yes", "true" or "gpu" forces the GPU; "0", "off", "no", "false" or
// "software" forces software drawing; anything else leaves the choice to the facts.
inline int forced (const char* v)
{
    if (v == nullptr)
        return 0;
    for (const char* on : { "1", "on", "yes", "true", "gpu" })
        if (std::strcmp (v, on) == 0)
            return 1;
    for (const char* off : { "0", "off", "no", "false", "software" })
        if (std::strcmp (v, off) == 0)
            return -1;
    return 0;
}

// The GPU only where it can draw: a render node to reach it and an EGL display that is not a
// software rasteriser. Virtual displays (Xvfb, remote sessions) have neither and draw in software. Where
// the GPU has failed once (no first frame drawn, or WebKit's web process ended), the editor draws in
// software from then on, whatever else is said.
inline Choice choose (const Facts& f)
{
    if (f.failedBefore)
        return { Drawing::software, "the GPU failed earlier in this editor" };
    switch (forced (f.force))
    {
        case 1: return { Drawing::gpu, "forced by KST_WEBVIEW_GPU" };
        case -1: return { Drawing::software, "forced by KST_WEBVIEW_GPU" };
        default: break;
    }
    if (! f.renderNode)
        return { Drawing::software, "no DRM render node" };
    if (! f.egl)
        return { Drawing::software, "no working EGL display" };
    if (f.eglSoftware)
        return { Drawing::software, "EGL draws in software" };
    return { Drawing::gpu, "render node and EGL display" };
}

} // namespace zv::gpu
