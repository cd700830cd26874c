#include "ZvJson.h"

#include <charconv>
#include <cmath>
#include <string>

namespace zv::json
{
namespace
{

void escape (std::string& out, unsigned int c)
{
    static const char* hex = "0123456789abcdef";
    const char esc[] = { '\\', 'u', hex[(c >> 12) & 15], hex[(c >> 8) & 15], hex[(c >> 4) & 15], hex[c & 15] };
    out.append (esc, sizeof esc);
}

void appendQuoted (std::string& out, const juce::String& text)
{
    const auto* s = reinterpret_cast<const unsigned char*> (text.toRawUTF8());
    out += '"';
    for (size_t i = 0; s[i] != 0; ++i)
    {
        const auto b = s[i];
        if (b == '"')
            out += "\\\"";
        else if (b == '\\')
            out += "\\\\";
        else if (b < 0x20 || b == 0x7f)
            escape (out, b);
        else if (b == 0xc2 && s[i + 1] >= 0x80 && s[i + 1] <= 0x9f) // U+0080..U+009F
        {
            escape (out, s[i + 1]);
            ++i;
        }
        else if (b == 0xe2 && s[i + 1] == 0x80 && (s[i + 2] == 0xa8 || s[i + 2] == 0xa9)) // U+2028, U+2029
        {
            escape (out, 0x2000u + s[i + 2] - 0x80u);
            i += 2;
        }
        else
            out += static_cast<char> (b);
    }
    out += '"';
}

void appendNumber (std::string& out, double d)
{
    if (! std::isfinite (d))
    {
        out += "null";
        return;
    }
    char buf[64];
    const auto r = std::to_chars (buf, buf + sizeof buf, d);
    out.append (buf, static_cast<size_t> (r.ptr - buf));
}

void append (std::string& out, const juce::var& v)
{
    if (v.isString())
        appendQuoted (out, v.toString());
    else if (v.isBool())
        out += static_cast<bool> (v) ? "true" : "false";
    else if (v.isInt())
        out += std::to_string (static_cast<int> (v));
    else if (v.isInt64())
        out += std::to_string (static_cast<juce::int64> (v));
    else if (v.isDouble())
        appendNumber (out, static_cast<double> (v));
    else if (auto* a = v.getArray())
    {
        out += '[';
        for (int i = 0; i < a->size(); ++i)
        {
            if (i > 0)
                out += ',';
            append (out, a->getReference (i));
        }
        out += ']';
    }
    else if (auto* o = v.getDynamicObject())
    {
        out += '{';
        bool first = true;
        for (auto& p : o->getProperties())
        {
            if (p.value.isMethod())
                continue;
            if (! first)
                out += ',';
            first = false;
            appendQuoted (out, p.name.toString());
            out += ':';
            append (out, p.value);
        }
        out += '}';
    }
    else
        out += "null";
}

} // namespace

juce::String quote (const juce::String& text)
{
    std::string out;
    appendQuoted (out, text);
    return juce::String::fromUTF8 (out.data(), static_cast<int> (out.size()));
}

juce::String write (const juce::var& value)
{
    std::string out;
    out.reserve (256);
    append (out, value);
    return juce::String::fromUTF8 (out.data(), static_cast<int> (out.size()));
}

} // namespace zv::json
