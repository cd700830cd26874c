// The JSON written for the page: control characters escaped as \u00XX, non-finite numbers as null.

#include "ZvJson.h"

#include <gtest/gtest.h>

#include <limits>

TEST (PageJson, StringsEscapeEveryControlCharacter)
{
    juce::String all;
    for (juce::juce_wchar c = 1; c < 0x20; ++c)
        all += juce::String::charToString (c);
    const auto q = zv::json::quote (all);
    for (int c = 1; c < 0x20; ++c)
        EXPECT_TRUE (q.contains (juce::String::formatted ("\\u%04x", c))) << c;
    for (int i = 0; i < q.length(); ++i)
        EXPECT_GE (static_cast<int> (q[i]), 0x20);
    EXPECT_EQ (zv::json::quote ("a\"b\\c\a"), juce::String ("\"a\\\"b\\\\c\\u0007\""));
    EXPECT_EQ (zv::json::quote (juce::String::fromUTF8 ("\x7f\xc2\x85\xe2\x80\xa8\xe2\x88\x92")),
               juce::String::fromUTF8 ("\"\\u007f\\u0085\\u2028\xe2\x88\x92\""));
}

TEST (PageJson, ValuesAndOrder)
{
    juce::DynamicObject::Ptr o (new juce::DynamicObject());
    o->setProperty ("z", 1);
    o->setProperty ("a", -12.0);
    o->setProperty ("n", std::numeric_limits<double>::quiet_NaN());
    o->setProperty ("i", std::numeric_limits<double>::infinity());
    o->setProperty ("b", true);
    o->setProperty ("big", static_cast<juce::int64> (5000000000LL));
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
    const auto back = juce::JSON::parse (zv::json::write (juce::var (o.get())));
    EXPECT_EQ (back["ui"].toString(), o->getProperty ("ui").toString());
    EXPECT_EQ (static_cast<double> (back["v"]), 1.0 / 3.0);
}
