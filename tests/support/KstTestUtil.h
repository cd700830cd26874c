#pragma once

// Small helpers shared by the C++ tests: temp folders, running reference scripts, reading numbers (and
// KstWait.h's waits).

#include "KstWait.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kst::test
{

/** Python with numpy and scipy (Debian's, not the first on PATH). */
inline std::string python() { return "/usr/bin/python3"; }

/** Runs a command, returns its standard output; fails the test when it exits non-zero. */
inline std::string run (const std::string& cmd)
{
    std::string out;
    if (FILE* f = ::popen ((cmd + " 2>&1").c_str(), "r"))
    {
        char buf[4096];
        size_t got;
        while ((got = std::fread (buf, 1, sizeof buf, f)) > 0)
            out.append (buf, got);
        const int rc = ::pclose (f);
        EXPECT_EQ (rc, 0) << cmd << "\n" << out;
    }
    else
        ADD_FAILURE() << "cannot run " << cmd;
    return out;
}

/** Whitespace-separated numbers in a text. */
inline std::vector<double> numbers (const std::string& text)
{
    std::vector<double> v;
    auto tokens = juce::StringArray::fromTokens (juce::String (text), " \t\r\n", "");
    for (auto& t : tokens)
        if (t.isNotEmpty())
            v.push_back (t.getDoubleValue());
    return v;
}

/** Writes numbers one per line with full precision. */
inline void writeNumbers (const juce::File& f, const double* v, size_t n)
{
    juce::String s;
    s.preallocateBytes (n * 26);
    for (size_t i = 0; i < n; ++i)
        s << juce::String (v[i], 17) << "\n";
    f.replaceWithText (s);
}

/** A scratch folder removed at the end of the test. */
struct TempDir
{
    juce::File dir = juce::File::createTempFile ("kst");
    TempDir() { dir.createDirectory(); }
    ~TempDir() { dir.deleteRecursively(); }
    juce::File operator/ (const char* name) const { return dir.getChildFile (name); }
};

#ifdef KST_SOURCE_DIR
inline std::string sourcePath (const char* rel) { return std::string (KST_SOURCE_DIR) + "/" + rel; }
#endif

} // namespace kst::test
