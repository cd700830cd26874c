/*
 * Turns juce::var trees into JSON text and reads JSON text back into them, both by recursive
 * descent over UTF-8 bytes. Writing gathers bytes in one std::string that is handed down through
 * the recursion and becomes a juce::String only at the end. Reading moves a single cursor through
 * the text: value() looks at one byte to pick a reader, and the array and object readers call
 * value() again for what they hold. Because a parsed null and a failure both give a void var, the
 * reader's `ok` flag, not the returned value, tells them apart. Any failure drops the whole
 * result.
 */
#include "ZvJson.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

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
    // The loop runs to the terminating zero, which also makes the look-ahead below safe: a zero at
    // s[i + 1] fails its comparison, so && stops before s[i + 2] is read.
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
            // After a lead byte of 0xc2 the second byte equals the code point itself: c2 85 is
            // U+0085. The extra step of `i` keeps that byte from being written again.
            escape (out, s[i + 1]);
            ++i;
        }
        else if (b == 0xe2 && s[i + 1] == 0x80 && (s[i + 2] == 0xa8 || s[i + 2] == 0xa9)) // U+2028, U+2029
        {
            // The last byte's low bits are added to 0x2000: for e2 80 a8 that is 0x2000 + 0xa8 -
            // 0x80 = 0x2028.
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
        // JSON has no spelling for NaN or infinity.
        out += "null";
        return;
    }
    // to_chars without a precision writes the shortest text that reads back as the same double,
    // which always fits in 64 bytes, so its error code isn't checked. A whole number loses its
    // fraction: 5.0 is written as 5, and parse() then returns it as an int.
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
        // A flag rather than an index decides on the comma, since a skipped method in front must
        // not leave a stray one. Methods are left out of objects altogether, while one inside an
        // array becomes null and so keeps the later indices in place.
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


/** A strict JSON reader over UTF-8 bytes; any fault makes `ok` false. */
class Parser
{
public:
    Parser (const char* begin, const char* endIn) : p (begin), end (endIn) {}

    juce::var document()
    {
        auto v = value (0);
        space();
        // Anything but whitespace after the value, as in "1 2", leaves `p` short of `end` and
        // voids the result.
        return ok && p == end ? v : juce::var();
    }

private:
    juce::var fail()
    {
        // Nothing sets this back to true, so one fault deep inside the nesting reaches document()
        // through every caller.
        ok = false;
        return {};
    }

    void space()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }

    bool literal (const char* word)
    {
        const auto n = std::strlen (word);
        // The remaining length is compared first so that memcmp can't read past `end`.
        if (static_cast<size_t> (end - p) < n || std::memcmp (p, word, n) != 0)
            return false;
        p += n;
        return true;
    }

    juce::var value (int depth)
    {
        space();
        // Reaching the end here is a fault, which is how an empty or all-blank text is refused.
        if (! ok || p == end)
            return fail();
        switch (*p)
        {
            // The outermost array or object has depth 1, so maxDepth levels are accepted and the
            // next one fails before it recurses.
            case '{': return object (depth + 1);
            case '[': return array (depth + 1);
            case '"':
            {
                std::string s;
                return string (s) ? juce::var (juce::String::fromUTF8 (s.data(), static_cast<int> (s.size()))) : fail();
            }
            case 't': return literal ("true") ? juce::var (true) : fail();
            case 'f': return literal ("false") ? juce::var (false) : fail();
            case 'n': return literal ("null") ? juce::var() : fail();
            // Every other byte goes to number(), which fails unless it finds a digit, optionally
            // after a minus. This also catches the missing value in "[1,]".
            default: return number();
        }
    }

    juce::var array (int depth)
    {
        if (depth > maxDepth)
            return fail();
        ++p;
        juce::Array<juce::var> items;
        space();
        if (p < end && *p == ']')
        {
            ++p;
            return items;
        }
        for (;;)
        {
            items.add (value (depth));
            space();
            if (! ok || p == end)
                return fail();
            // The byte is consumed by the test, so the comma check below looks back at p[-1].
            if (*p++ == ']')
                return items;
            if (p[-1] != ',')
                return fail();
        }
    }

    juce::var object (int depth)
    {
        if (depth > maxDepth)
            return fail();
        ++p;
        // Held by reference count, so an early return on a fault frees the half-built object, and
        // the var returned on success keeps it alive.
        juce::DynamicObject::Ptr o (new juce::DynamicObject());
        space();
        if (p < end && *p == '}')
        {
            ++p;
            return juce::var (o.get());
        }
        for (;;)
        {
            space();
            std::string name;
            if (p == end || *p != '"' || ! string (name) || name.empty())
                return fail();
            space();
            if (p == end || *p++ != ':')
                return fail();
            auto v = value (depth);
            // `v` can't be tested instead, as it is void for a valid null too.
            if (! ok)
                return fail();
            // A repeated name replaces the earlier value: {"a":1,"a":2} gives a = 2.
            o->setProperty (juce::Identifier (juce::String::fromUTF8 (name.data(), static_cast<int> (name.size()))), v);
            space();
            if (p == end)
                return fail();
            if (*p++ == '}')
                return juce::var (o.get());
            if (p[-1] != ',')
                return fail();
        }
    }

    // Appends one code point in one to four bytes, the lead byte carrying the top bits: U+20AC
    // becomes e2 82 ac. Surrogates must be replaced by the caller.
    static void appendUtf8 (std::string& out, uint32_t c)
    {
        if (c < 0x80)
            out += static_cast<char> (c);
        else if (c < 0x800)
        {
            out += static_cast<char> (0xc0 | (c >> 6));
            out += static_cast<char> (0x80 | (c & 0x3f));
        }
        else if (c < 0x10000)
        {
            out += static_cast<char> (0xe0 | (c >> 12));
            out += static_cast<char> (0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char> (0x80 | (c & 0x3f));
        }
        else
        {
            out += static_cast<char> (0xf0 | (c >> 18));
            out += static_cast<char> (0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char> (0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char> (0x80 | (c & 0x3f));
        }
    }

    // Reads exactly four hex digits. On a bad digit `p` has already moved, so a caller that wants
    // to go on must restore it.
    bool hex4 (uint32_t& c)
    {
        if (end - p < 4)
            return false;
        c = 0;
        for (int i = 0; i < 4; ++i)
        {
            const int d = juce::CharacterFunctions::getHexDigitValue (static_cast<juce::juce_wchar> (*p++));
            if (d < 0)
                return false;
            c = (c << 4) | static_cast<uint32_t> (d);
        }
        return true;
    }

    // A string from its opening quote; lone surrogates become U+FFFD.
    bool string (std::string& out)
    {
        ++p;
        while (p < end)
        {
            const auto b = static_cast<unsigned char> (*p++);
            if (b == '"')
                return true;
            // Raw control characters, such as a line break inside the quotes, must be escaped in
            // JSON.
            if (b < 0x20)
                return false;
            if (b != '\\')
            {
                out += static_cast<char> (b);
                continue;
            }
            if (p == end)
                return false;
            switch (*p++)
            {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                {
                    uint32_t c = 0;
                    if (! hex4 (c) || c == 0)
                        return false;
                    if (c >= 0xd800 && c < 0xdc00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u')
                    {
                        const auto* back = p;
                        p += 2;
                        uint32_t low = 0;
                        if (hex4 (low) && low >= 0xdc00 && low < 0xe000)
                            c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                        else
                            p = back;
                    }
                    appendUtf8 (out, c >= 0xd800 && c < 0xe000 ? 0xfffdu : c);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    juce::var number()
    {
        const char* start = p;
        auto digits = [this] {
            const char* from = p;
            while (p < end && *p >= '0' && *p <= '9')
                ++p;
            return p > from;
        };
        if (p < end && *p == '-')
            ++p;
        // A leading zero stands alone: in "01" the 1 is left over, and the caller refuses it as
        // neither separator nor end.
        if (p < end && *p == '0')
            ++p;
        else if (! digits())
            return fail();
        bool integral = true;
        if (p < end && *p == '.')
        {
            ++p;
            integral = false;
            if (! digits())
                return fail();
        }
        if (p < end && (*p == 'e' || *p == 'E'))
        {
            ++p;
            integral = false;
            if (p < end && (*p == '+' || *p == '-'))
                ++p;
            if (! digits())
                return fail();
        }
        if (integral)
        {
            juce::int64 i = 0;
            const auto r = std::from_chars (start, p, i);
            // An integer too large for 64 bits fails here and falls through to the double:
            // 9223372036854775807 stays int64, one more becomes a double.
            if (r.ec == std::errc() && r.ptr == p)
            {
                if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max())
                    return static_cast<int> (i);
                return i;
            }
        }
        double d = 0.0;
        const auto r = std::from_chars (start, p, d);
        if (r.ptr != p || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
            return fail();
        if (r.ec == std::errc::result_out_of_range) // beyond double: infinite, or zero for a tiny exponent
        {
            const std::string_view t (start, static_cast<size_t> (p - start));
            const bool tiny = t.find ("e-") != std::string_view::npos || t.find ("E-") != std::string_view::npos;
            const double sign = *start == '-' ? -1.0 : 1.0;
            d = sign * (tiny ? 0.0 : std::numeric_limits<double>::infinity());
        }
        return d;
    }

    // Never passes `end`; each read is preceded by a check against it.
    const char* p;
    const char* end;
    bool ok = true;
};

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

juce::var parse (const juce::String& text)
{
    // Points into `text`, which outlives the Parser; the strings in the result are copies.
    const char* s = text.toRawUTF8();
    return Parser (s, s + std::strlen (s)).document();
}

} // namespace zv::json
