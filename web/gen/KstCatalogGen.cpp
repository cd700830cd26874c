// Writes the page's catalogue script (window.KST_CATALOG) from the C++ module catalogue.
// Usage: kst_catalog_gen <output.js>

#include "KstCatalog.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace
{

// Shortest decimal text that reads back as the same float.
std::string number (float v)
{
    if (! std::isfinite (v))
        return "0";
    char buf[64];
    if (std::abs (v) < 1.0e9f && std::nearbyint (v) == v)
    {
        std::snprintf (buf, sizeof (buf), "%lld", static_cast<long long> (v));
        return buf;
    }
    for (int digits = 1; digits <= 9; ++digits)
    {
        std::snprintf (buf, sizeof (buf), "%.*g", digits, static_cast<double> (v));
        if (std::strtof (buf, nullptr) == v)
            break;
    }
    return buf;
}

// JSON string literal; bytes outside printable ASCII are written as \u escapes of their UTF-16 units.
std::string quoted (const juce::String& s)
{
    std::string out = "\"";
    for (auto p = s.getCharPointer(); ! p.isEmpty();)
    {
        const juce::juce_wchar c = p.getAndAdvance();
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += static_cast<char> (c);
        }
        else if (c >= 0x20 && c < 0x7f)
        {
            out += static_cast<char> (c);
        }
        else
        {
            auto unit = [&out] (unsigned u) {
                char b[8];
                std::snprintf (b, sizeof (b), "\\u%04x", u);
                out += b;
            };
            if (c > 0xffff)
            {
                const unsigned v = static_cast<unsigned> (c) - 0x10000u;
                unit (0xd800u + (v >> 10));
                unit (0xdc00u + (v & 0x3ffu));
            }
            else
            {
                unit (static_cast<unsigned> (c));
            }
        }
    }
    return out + "\"";
}

const char* kindName (int kind)
{
    return kind == 1 ? "choice" : kind == 2 ? "toggle" : "number";
}

// The host curve is logarithmic for code 2, and for code 3 over a range above 0.
bool isLog (const zv::ParamSpec& p)
{
    const int m = p.mapping();
    return p.kind == 0 && (m == 2 || (m == 3 && p.min > 0.0f));
}

std::string catalogueJson()
{
    std::ostringstream js;
    js << "[";
    bool firstModule = true;
    for (const auto& m : kst::allModules())
    {
        js << (firstModule ? "\n" : ",\n");
        firstModule = false;
        js << "    {\"id\": " << quoted (juce::String::fromUTF8 (m.id))
           << ", \"name\": " << quoted (juce::String::fromUTF8 (m.name))
           << ", \"world\": " << quoted (juce::String::fromUTF8 (m.world)) << ", \"params\": [";
        bool firstParam = true;
        for (const auto& p : m.params)
        {
            js << (firstParam ? "\n" : ",\n");
            firstParam = false;
            js << "      {\"id\": " << quoted (p.id) << ", \"name\": " << quoted (p.name)
               << ", \"kind\": \"" << kindName (p.kind) << "\", \"min\": " << number (p.min)
               << ", \"max\": " << number (p.max) << ", \"def\": " << number (p.def)
               << ", \"unit\": " << quoted (p.unit) << ", \"log\": " << (isLog (p) ? "true" : "false");
            if (p.kind == 1)
            {
                js << ", \"choices\": [";
                for (int i = 0; i < p.choices.size(); ++i)
                    js << (i ? ", " : "") << quoted (p.choices[i]);
                js << "]";
            }
            js << "}";
        }
        js << "\n    ]}";
    }
    js << "\n  ]";
    return js.str();
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: kst_catalog_gen <output.js>\n";
        return 2;
    }
    std::ostringstream out;
    out << "// The rack's module catalogue as page data. Generated at build time from the C++ catalogue.\n"
        << "(function () {\n"
        << "  'use strict';\n"
        << "  window.KST_CATALOG = " << catalogueJson() << ";\n"
        << "})();\n";

    const std::string path = argv[1];
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f (tmp, std::ios::binary | std::ios::trunc);
        f << out.str();
        if (! f)
        {
            std::cerr << "kst_catalog_gen: cannot write " << tmp << "\n";
            return 1;
        }
    }
    if (std::rename (tmp.c_str(), path.c_str()) != 0)
    {
        std::cerr << "kst_catalog_gen: cannot write " << path << "\n";
        return 1;
    }
    return 0;
}
