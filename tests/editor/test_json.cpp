// The JSON written for the page: control characters escaped as \u00XX, non-finite numbers as null.

#include "ZvJson.h"

#include <gtest/gtest.h>

#include <limits>

TEST (PageJson, StringsEscapeEveryControlCharacter)
{
    juce::String all;
    // Starts at 1 because a zero character would end the juce::String.
    for (juce::juce_wchar c = 1; c < 0x20; ++c)
        all += juce::String::charToString (c);
    const auto q = zv::json::quote (all);
    for (int c = 1; c < 0x20; ++c)
        EXPECT_TRUE (q.contains (juce::String::formatted ("\\u%04x", c))) << c;
    // No control character may also be left raw beside its escaped form.
    for (int i = 0; i < q.length(); ++i)
        EXPECT_GE (static_cast<int> (q[i]), 0x20);
    EXPECT_EQ (zv::json::quote ("a\"b\\c\a"), juce::String ("\"a\\\"b\\\\c\\u0007\""));
    // DEL, U+0085 and U+2028 are escaped although they lie above 0x1f, while the minus sign U+2212
    // stays as plain UTF-8.
    EXPECT_EQ (zv::json::quote (juce::String::fromUTF8 ("\x7f\xc2\x85\xe2\x80\xa8\xe2\x88\x92")),
               juce::String::fromUTF8 ("\"\\u007f\\u0085\\u2028\xe2\x88\x92\""));
}

TEST (PageJson, ValuesAndOrder)
{
    // The names are added out of alphabetical order, so the expected text shows that properties
    // are written in the order they were set.
    juce::DynamicObject::Ptr o (new juce::DynamicObject());
    o->setProperty ("z", 1);
    // A whole double is written without a fraction: -12.0 becomes -12.
    o->setProperty ("a", -12.0);
    o->setProperty ("n", std::numeric_limits<double>::quiet_NaN());
    o->setProperty ("i", std::numeric_limits<double>::infinity());
    o->setProperty ("b", true);
    o->setProperty ("big", static_cast<juce::int64> (5000000000LL));
    // The empty var in the list is written as null, as the non-finite numbers are.
    o->setProperty ("l", juce::Array<juce::var> { 0.5, "x\n", juce::var() });
    o->setProperty ("half", 0.1);
    EXPECT_EQ (zv::json::write (juce::var (o.get())),
               juce::String ("{\"z\":1,\"a\":-12,\"n\":null,\"i\":null,\"b\":true,\"big\":5000000000,"
                             "\"l\":[0.5,\"x\\u000a\",null],\"half\":0.1}"));
}

TEST (PageJson, RoundTripsThroughTheParser)
{
    juce::DynamicObject::Ptr o (new juce::DynamicObject());
    o->setProperty ("ui", juce::String::fromUTF8 ("tab\there bell\a \xe2\x86\x92 \xc2\xb7 end"));
    o->setProperty ("v", 1.0 / 3.0);
    // Read back with JUCE's own parser, so the writer is checked against a reader other than
    // zv::json::parse. One third has no finite decimal form: the exact comparison below passes
    // only if enough digits are written.
    const auto back = juce::JSON::parse (zv::json::write (juce::var (o.get())));
    EXPECT_EQ (back["ui"].toString(), o->getProperty ("ui").toString());
    EXPECT_EQ (static_cast<double> (back["v"]), 1.0 / 3.0);
}

TEST (PageJson, ParsesPageEvents)
{
    const auto e = zv::json::parse (R"( {"eventId":"zv","payload":{"t":"set","id":"blend","v":-5,"w":[1.5,true,false,null,"a\u00e9\ud83d\ude00\n"]}} )");
    ASSERT_TRUE (e.isObject());
    EXPECT_EQ (e["eventId"].toString(), juce::String ("zv"));
    const auto p = e["payload"];
    EXPECT_TRUE (p["v"].isInt());
    EXPECT_EQ (static_cast<int> (p["v"]), -5);
    EXPECT_EQ (static_cast<double> (p["w"][0]), 1.5);
    EXPECT_TRUE (p["w"][1].isBool());
    EXPECT_TRUE (p["w"][3].isVoid());
    EXPECT_EQ (p["w"][4].toString(), juce::String::fromUTF8 ("a\xc3\xa9\xf0\x9f\x98\x80\n"));
    // 1e2 prints as 100.0: an exponent makes a double even where the value is whole.
    EXPECT_EQ (juce::JSON::toString (zv::json::parse ("[0,-0.25,1e2,2147483647,-2147483647]"), true),
               juce::String ("[0, -0.25, 100.0, 2147483647, -2147483647]"));
}

TEST (PageJson, ParsedIntegersKeepTheirSizeAndNeverWrap)
{
    struct Case
    {
        const char* text;
        int kind; // 0 int, 1 int64, 2 double
        double value;
    };
    // The rows sit on both sides of each limit: 2147483648 is one more than an int holds and
    // becomes an int64. Wrapped into 64 bits, 15000000000000000000 would come out as
    // -3446744073709551616, so it must become a double.
    const Case cases[] = {
        { "1", 0, 1.0 },
        { "-2147483648", 0, -2147483648.0 },
        { "2147483648", 1, 2147483648.0 },
        { "5000000000", 1, 5000000000.0 },
        { "9223372036854775807", 1, 9223372036854775807.0 },
        { "15000000000000000000", 2, 1.5e19 },                 // beyond 64 bits: a large positive number
        { "-15000000000000000000", 2, -1.5e19 },
        { "100000000000000000000", 2, 1e20 },
        { "1e400", 2, std::numeric_limits<double>::infinity() },
        { "0.75", 2, 0.75 },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto v = zv::json::parse (c.text);
        EXPECT_EQ (v.isInt(), c.kind == 0);
        EXPECT_EQ (v.isInt64(), c.kind == 1);
        EXPECT_EQ (v.isDouble(), c.kind == 2);
        EXPECT_EQ (static_cast<double> (v), c.value);
    }
}

TEST (PageJson, BadTextAndDeepNestingGiveVoid)
{
    // The grammar is strict: trailing commas, empty names, leading zeros, text after the value, an
    // escaped zero character and a raw tab inside a string each void the whole text.
    for (const char* bad : { "", " ", "{", "[1,]", "{\"a\":1,}", "{\"\":1}", "{a:1}", "'x'", "01", "1.", "-", ".5",
                             "1e", "[1] x", "\"a\\u0000b\"", "\"a\\x\"", "\"tab\there\"", "tru", "nul", "[1 2]" })
        EXPECT_TRUE (zv::json::parse (bad).isVoid()) << bad;

    // Nesting far beyond what a page could mean is refused without deep recursion (a page can send 40000 levels).
    const std::string deep = std::string (100000, '[') + std::string (100000, ']');
    EXPECT_TRUE (zv::json::parse (deep).isVoid());
    // Exactly maxDepth nested arrays are still accepted; the one pair of brackets added below is
    // refused.
    const std::string ok = std::string (static_cast<size_t> (zv::json::maxDepth), '[') + std::string (static_cast<size_t> (zv::json::maxDepth), ']');
    EXPECT_TRUE (zv::json::parse (ok).isArray());
    const std::string over = "[" + ok + "]";
    EXPECT_TRUE (zv::json::parse (over).isVoid());
    // Half a pair does not void the text: it is replaced by U+FFFD, and the x after it is kept.
    EXPECT_EQ (zv::json::parse ("\"\\ud800x\"").toString(), juce::String::fromUTF8 ("\xef\xbf\xbdx")); // lone surrogate
}
