// The provider over the real page's table (ZvWeb): every one of its files is served by its own name.

#include "BinaryData.h"
#include "ZvPageResources.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zv;

namespace
{
std::optional<WebView::Resource> serve (const char* path)
{
    return findPageResource (ZvWeb::namedResourceList, ZvWeb::namedResourceListSize, ZvWeb::getNamedResource,
                             ZvWeb::getNamedResourceOriginalFilename, path);
}
} // namespace

TEST (RealPage, EveryFileIsServedWithItsType)
{
    // The exact count keeps the loop from passing on an empty or shortened table; adding or
    // removing a page file means changing it here too.
    ASSERT_EQ (ZvWeb::namedResourceListSize, 24);
    for (int i = 0; i < ZvWeb::namedResourceListSize; ++i)
    {
        // The same index must name the same file in both generated arrays, since the bytes are
        // fetched below through namedResourceList[i].
        const char* file = ZvWeb::originalFilenames[i];
        SCOPED_TRACE (file);
        const auto r = serve ((juce::String ("/") + file).toRawUTF8());
        ASSERT_TRUE (r.has_value());
        int size = 0;
        const char* bytes = ZvWeb::getNamedResource (ZvWeb::namedResourceList[i], size);
        // Sizes must match before memcmp, which reads r->data.size() bytes from both sides.
        ASSERT_EQ (r->data.size(), static_cast<size_t> (size));
        EXPECT_EQ (std::memcmp (r->data.data(), bytes, r->data.size()), 0);
        EXPECT_EQ (r->mimeType, mimeTypeFor (file));
        // The comparison above would also hold if both sides fell back to the generic type, so
        // that type is ruled out here.
        EXPECT_NE (r->mimeType, juce::String ("application/octet-stream"));
    }
}

TEST (RealPage, ProviderCases)
{
    struct Case
    {
        const char* path;
        const char* file; // null: not found
        const char* mime;
    };
    // A query or a leading folder does not change the file found: "/kst.js?v=2" gives the bytes of
    // "/kst.js". Case does matter, so "/INDEX.HTML" finds nothing.
    const Case cases[] = {
        { "/", "index.html", "text/html" },
        { "", "index.html", "text/html" },
        { "/kst.js?v=2", "kst.js", "text/javascript" },
        { "/fonts/Italiana-n400.woff2", "Italiana-n400.woff2", "font/woff2" },
        { "/INDEX.HTML", nullptr, nullptr },
        { "/missing.png", nullptr, nullptr },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto r = serve (c.path);
        if (c.file == nullptr)
        {
            EXPECT_FALSE (r.has_value());
            continue;
        }
        ASSERT_TRUE (r.has_value());
        EXPECT_EQ (r->mimeType, juce::String (c.mime));
        const auto plain = serve ((juce::String ("/") + c.file).toRawUTF8());
        ASSERT_TRUE (plain.has_value());
        EXPECT_EQ (r->data, plain->data);
    }
    // Two names with identical bytes must each be found.
    const auto a = serve ("/Montserrat-n400.woff2");
    const auto b = serve ("/Montserrat-n500.woff2");
    ASSERT_TRUE (a && b);
    EXPECT_EQ (a->data, b->data);
}
