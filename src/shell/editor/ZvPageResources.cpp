/*
 * Looks up a page's file among resources compiled into the program and returns a copy of its bytes
 * with a MIME type. findPageResource reduces the request path to a bare file name, and mimeTypeFor
 * picks the type from that name's ending.
 */
#include "ZvPageResources.h"

#include <cstring>

namespace zv
{

juce::String mimeTypeFor (const juce::String& fileName)
{
    static const char* const table[][2] = {
        { ".html", "text/html" },  { ".css", "text/css" },   { ".js", "text/javascript" },
        { ".woff2", "font/woff2" }, { ".png", "image/png" },  { ".svg", "image/svg+xml" },
        { ".jpg", "image/jpeg" },   { ".json", "application/json" },
    };
    for (auto& row : table)
        if (fileName.endsWithIgnoreCase (row[0]))
            return row[1];
    return "application/octet-stream";
}

std::optional<WebView::Resource> findPageResource (const char* const* resourceNames, int resourceCount,
                                                   const char* (*getResource) (const char*, int&),
                                                   const char* (*getResourceFilename) (const char*),
                                                   const juce::String& path)
{
    if (resourceNames == nullptr || getResource == nullptr || getResourceFilename == nullptr)
        return std::nullopt;

    // Folders are dropped, so "/ui/app.js?v=2" becomes "app.js", and a path ending in "/" asks for
    // index.html. Files in different folders therefore need different names.
    auto name = path.fromLastOccurrenceOf ("/", false, false);
    name = name.upToFirstOccurrenceOf ("?", false, false);
    if (name.isEmpty())
        name = "index.html";
    const std::string wanted = name.toStdString();

    for (int i = 0; i < resourceCount; ++i)
    {
        const char* fileName = getResourceFilename (resourceNames[i]);
        // This match is case-sensitive, unlike the one on endings above.
        if (fileName == nullptr || wanted != fileName)
            continue;
        int size = 0;
        const char* bytes = getResource (resourceNames[i], size);
        WebView::Resource r;
        // A listed file without bytes still returns a resource, with empty data; nullopt means the
        // name was not found.
        if (bytes != nullptr && size > 0)
        {
            r.data.resize (static_cast<size_t> (size));
            std::memcpy (r.data.data(), bytes, static_cast<size_t> (size));
        }
        r.mimeType = mimeTypeFor (name);
        return r;
    }
    return std::nullopt;
}

} // namespace zv
