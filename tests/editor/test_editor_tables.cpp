// Display-free tables: the page resource provider, the opening scale, zoom sizes and the data folder leaf.

#include "EditorTestSupport.h"
#include "ZvPageResources.h"

#include <cmath>
#include <limits>

using namespace zv;

namespace
{

// Runs the lookup over the fixture's generated tables: the resource list and its size, plus the
// two functions that turn a resource name into bytes and into its original file name.
std::optional<WebView::Resource> serve (const char* path)
{
    return findPageResource (ZvWebFixture::namedResourceList, ZvWebFixture::namedResourceListSize,
                             ZvWebFixture::getNamedResource, ZvWebFixture::getNamedResourceOriginalFilename, path);
}

// Gives an empty string for an unknown resource name, so a caller comparing bytes has to rule out
// an empty result first.
std::string bytesOf (const char* resourceName)
{
    int size = 0;
    const char* p = ZvWebFixture::getNamedResource (resourceName, size);
    return p != nullptr ? std::string (p, static_cast<size_t> (size)) : std::string();
}

} // namespace

TEST (PageResources, ProviderTable)
{
    struct Case
    {
        const char* path;      // requested path
        const char* resource;  // resource served, or null for not found
        const char* mime;      // MIME type served
    };
    // Only the text after the last "/" counts, then the query is cut, and an empty rest means the
    // index page: "/kst.js/" and "/?q" both end up empty. "/Montserrat-n500.woff2?x=/y" is reduced
    // to "y", which no file is called. File names match case-sensitively, unlike the endings in
    // mimeTypeFor.
    const Case cases[] = {
        { "/", "index_html", "text/html" },
        { "", "index_html", "text/html" },
        { "/kst.js?v=2", "kst_js", "text/javascript" },
        { "/kst.css", "kst_css", "text/css" },
        { "/fonts/Italiana-n400.woff2", "Italianan400_woff2", "font/woff2" },
        { "a/b/c/Montserrat-n500.woff2?x=1", "Montserratn500_woff2", "font/woff2" },
        { "/Montserrat-n500.woff2?x=/y", nullptr, nullptr }, // the last "/" comes first, then the query
        { "/INDEX.HTML", nullptr, nullptr },
        { "/missing.png", nullptr, nullptr },
        { "/kst.js/", "index_html", "text/html" },
        { "/?q", "index_html", "text/html" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto r = serve (c.path);
        if (c.resource == nullptr)
        {
            EXPECT_FALSE (r.has_value());
            continue;
        }
        ASSERT_TRUE (r.has_value());
        EXPECT_EQ (r->mimeType, juce::String (c.mime));
        const auto expected = bytesOf (c.resource);
        // Without this, a wrong resource name in the table would compare against nothing and could
        // hide an empty reply.
        ASSERT_FALSE (expected.empty());
        // Built with an explicit length, since font data may hold zero bytes that would end a C
        // string early.
        EXPECT_EQ (std::string (reinterpret_cast<const char*> (r->data.data()), r->data.size()), expected);
    }
}

TEST (PageResources, SameBytesUnderTwoNames)
{
    // Two file names with identical content must both stay reachable.
    const auto a = serve ("/Montserrat-n400.woff2");
    const auto b = serve ("/Montserrat-n500.woff2");
    ASSERT_TRUE (a && b);
    EXPECT_EQ (a->data, b->data);
}

TEST (PageResources, MimeByEndingIgnoringCase)
{
    // Endings outside the known set fall back to application/octet-stream, as "a.woff" and
    // "a.jpeg" do. "html" has no dot, so it is not an ending.
    const char* table[][2] = {
        { "a.html", "text/html" }, { "A.HTML", "text/html" }, { "a.css", "text/css" }, { "a.js", "text/javascript" },
        { "a.woff2", "font/woff2" }, { "a.png", "image/png" }, { "a.svg", "image/svg+xml" },
        { "a.jpg", "image/jpeg" }, { "a.json", "application/json" }, { "a.woff", "application/octet-stream" },
        { "a.jpeg", "application/octet-stream" }, { "html", "application/octet-stream" },
    };
    for (auto& row : table)
        EXPECT_EQ (mimeTypeFor (row[0]), juce::String (row[1])) << row[0];
}

TEST (PageResources, TablesAndLookups)
{
    // Table order is the byte-wise order of the file names; each name maps to its file name.
    for (int i = 0; i + 1 < ZvWebFixture::namedResourceListSize; ++i)
        EXPECT_LT (std::strcmp (ZvWebFixture::originalFilenames[i], ZvWebFixture::originalFilenames[i + 1]), 0);
    EXPECT_STREQ (ZvWebFixture::getNamedResourceOriginalFilename ("kst_css"), "kst.css");
    EXPECT_EQ (ZvWebFixture::getNamedResourceOriginalFilename ("nope_css"), nullptr);
    // Starts at -1 so that the 0 expected after a failed lookup proves the function wrote it.
    int size = -1;
    const char* html = ZvWebFixture::getNamedResource ("index_html", size);
    ASSERT_NE (html, nullptr);
    EXPECT_GT (size, 0);
    // The terminator lies just past the counted bytes and is not part of size.
    EXPECT_EQ (html[size], '\0');
    size = -1;
    EXPECT_EQ (ZvWebFixture::getNamedResource ("", size), nullptr);
    EXPECT_EQ (size, 0);
    size = -1;
    EXPECT_EQ (ZvWebFixture::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (size, 0);
}

TEST (PageResources, MissingTablesServeNothing)
{
    // "/" would ask for the index page, so the null lookup functions must not be called when the
    // list is empty.
    EXPECT_FALSE (findPageResource (nullptr, 0, nullptr, nullptr, "/").has_value());
}

TEST (EditorRules, OpeningScale)
{
    using R = juce::Rectangle<int>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double stored;
        std::optional<R> area;
        int w, h; // expected editor size
    };
    // A stored scale from 0.4 to 2.0 is used as it is, even if the window outgrows the area.
    // Anything else, NaN included, is derived from the area and kept within 0.4 and 1, or is 1
    // without an area. For 1440 x 875 the height decides: 0.86 * 875 / 820 = 0.9177, so 1240
    // becomes 1138. The 1410 x 954 row shows that the width is not held to the same 0.86, which
    // would leave only 1212.
    const Case cases[] = {
        { 0.0, R (0, 0, 1440, 875), 1138, 752 },
        { 0.0, R (0, 0, 1410, 954), 1240, 820 },
        { 0.0, R (0, 0, 3000, 2000), 1240, 820 },
        { 0.0, R (0, 0, 400, 300), 496, 328 },
        { 0.39, R (0, 0, 400, 300), 496, 328 },
        { 2.01, R (0, 0, 1440, 875), 1138, 752 },
        { nan, R (0, 0, 1440, 875), 1138, 752 },
        { 0.4, R (0, 0, 1440, 875), 496, 328 },
        { 2.0, R (0, 0, 1440, 875), 2480, 1640 },
        { 1.5, std::nullopt, 1860, 1230 },
        { 0.0, std::nullopt, 1240, 820 },
        { -1.0, std::nullopt, 1240, 820 },
    };
    for (auto& c : cases)
    {
        const double s = editor::openingScale (c.stored, c.area, 1240, 820);
        const auto size = editor::scaledSize (1240, 820, s);
        EXPECT_EQ (size, juce::Point<int> (c.w, c.h)) << "stored " << c.stored;
    }
    // Checks the factor itself, because whole pixels would hide a small error in it.
    EXPECT_NEAR (editor::openingScale (0.0, R (0, 0, 1440, 875), 1240, 820), 0.86 * 875 / 820, 1e-12);
}

TEST (EditorRules, ZoomSizes)
{
    struct Case
    {
        juce::var v;
        int w, h; // 0, 0: ignored
    };
    // Factors are clamped to 0.5 and 4, so 0.3 gives 620 x 410 and the infinities land on the
    // ends. NaN, text, booleans, void and 64-bit integers are refused, though a plain int is
    // accepted.
    const Case cases[] = {
        { 0.3, 620, 410 },   { 10, 4960, 3280 },   { 1.1, 1364, 902 },   { 1.5, 1860, 1230 },
        { 0.75, 930, 615 },  { 1, 1240, 820 },     { 4, 4960, 3280 },    { -3, 620, 410 },
        { std::numeric_limits<double>::infinity(), 4960, 3280 },
        { -std::numeric_limits<double>::infinity(), 620, 410 },
        { "1.5", 0, 0 },     { juce::var (static_cast<juce::int64> (2)), 0, 0 },
        { std::numeric_limits<double>::quiet_NaN(), 0, 0 }, { true, 0, 0 }, { juce::var(), 0, 0 },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.v.toString().toStdString());
        const auto z = editor::zoomFactor (c.v);
        if (c.w == 0)
        {
            EXPECT_FALSE (z.has_value());
            continue;
        }
        ASSERT_TRUE (z.has_value());
        EXPECT_EQ (editor::scaledSize (1240, 820, *z), juce::Point<int> (c.w, c.h));
    }
}

TEST (EditorRules, FolderLeaf)
{
    // Only ASCII letters and digits survive, at most 40 of them, and "-a" is added after the cut.
    // The 60-letter name keeps its first 40, and a name with nothing usable still gives a
    // non-empty leaf.
    const char* table[][2] = {
        { "Kestrow 2", "Kestrow2-a" },
        { "Kestrow", "Kestrow-a" },
        { "---", "-a" },
        { "", "-a" },
        { "reaper_x64.bin", "reaperx64bin-a" },
        { "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefgh",
          "abcdefghijklmnopqrstuvwxyzabcdefghijklmn-a" },
    };
    for (auto& row : table)
        EXPECT_EQ (editor::folderLeaf (row[0]), juce::String (row[1])) << row[0];
    // The accented letter is two UTF-8 bytes but one character, and it is dropped whole.
    EXPECT_EQ (editor::folderLeaf (juce::String::fromUTF8 ("K\xc3\xa9strow")), juce::String ("Kstrow-a"));
}

TEST (EditorRules, DataFolderFollowsXdg)
{
    const auto old = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    // Recorded apart from the value, since an empty string could mean either unset or set to
    // nothing.
    const bool had = std::getenv ("XDG_DATA_HOME") != nullptr;
    ::setenv ("XDG_DATA_HOME", "/tmp/kst-xdg", 1);
    // The variable has to be read at each call: the same process expects another folder once it is
    // unset below.
    const auto f = editor::dataFolder();
    EXPECT_EQ (f.getParentDirectory().getFullPathName(), juce::String ("/tmp/kst-xdg/Zelvano/WebView"));
    EXPECT_TRUE (f.getFileName().endsWith ("-a"));
    ::unsetenv ("XDG_DATA_HOME");
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    EXPECT_EQ (editor::dataFolder().getParentDirectory(), home.getChildFile (".local/share/Zelvano/WebView"));
    // The environment is shared by the whole process, so the earlier value is put back. If there
    // was none, the unsetenv above already restored that state. The checks before this are EXPECT,
    // so a failing one does not skip the restore.
    if (had)
        ::setenv ("XDG_DATA_HOME", old.toRawUTF8(), 1);
}
