#pragma once

#include "ZvWebView.h"

#include <optional>

namespace zv
{

/** The MIME type for a file name, by its ending, ignoring case ("application/octet-stream" when unknown). */
juce::String mimeTypeFor (const juce::String& fileName);

/** The embedded page file a web view request path names: only the last path segment counts, a query is
    ignored, an empty name means "index.html", and file names compare exactly. Nothing when not found. */
std::optional<WebView::Resource> findPageResource (const char* const* resourceNames, int resourceCount,
                                                   const char* (*getResource) (const char*, int&),
                                                   const char* (*getResourceFilename) (const char*),
                                                   const juce::String& path);

} // namespace zv
