#pragma once

// Framing of the messages between the web view component and its helper process.
// Each message: a 32-bit little-endian body length, then the body: one kind byte and its fields.
// Fields are 32-bit little-endian unsigned integers or byte strings (a 32-bit length, then the bytes).
// Plain C++ only: both the JUCE side and the GTK helper include it.

#include <cstdint>
#include <cstring>
#include <string>

namespace zv::wire
{

/** Message kinds. Editor to helper: Go, Eval, Reply, Quit, Show. Helper to editor: Plug, Request, Event, Loaded,
    Unplugged, GpuFailed. */
enum Kind : char
{
    Go = 'G',        // string url: navigate
    Eval = 'E',      // string script: evaluate in the page, result ignored
    Reply = 'R',     // u32 request id, u32 found (0/1), string mime type, string bytes
    Quit = 'Q',      // no fields: close the web view and exit
    Show = 'V',      // u32 shown (0/1): the view is on the screen, or hidden (its page then rests)
    Plug = 'P',      // u32 X window id of the plug to embed
    Request = 'q',   // u32 request id, string uri: the page asks for a file of the resource root
    Event = 'M',     // string json: one message the page posted to the native side
    Loaded = 'L',    // string uri: a page finished loading
    Unplugged = 'U', // no fields: the window the plug was in is gone, and the plug with it; the helper ends
    GpuFailed = 'F'  // no fields: drawing on the GPU failed; the helper ends, and the next should draw in software
};

/** Largest body accepted; a longer length means the stream is broken. */
constexpr uint32_t maxBody = 64u * 1024u * 1024u;

/** Builds one framed message. */
class Writer
{
public:
    explicit Writer (Kind k) : bytes (4, '\0') { bytes.push_back (static_cast<char> (k)); }

    Writer& u32 (uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back (static_cast<char> ((v >> (8 * i)) & 0xffu));
        return *this;
    }

    Writer& str (const char* data, size_t size)
    {
        u32 (static_cast<uint32_t> (size));
        bytes.append (data, size);
        return *this;
    }

    Writer& str (const std::string& s) { return str (s.data(), s.size()); }

    /** The framed message, length prefix filled in. */
    std::string finish()
    {
        const auto n = static_cast<uint32_t> (bytes.size() - 4);
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<size_t> (i)] = static_cast<char> ((n >> (8 * i)) & 0xffu);
        return std::move (bytes);
    }

private:
    std::string bytes;
};

/** Reads the fields of one message body; a short body makes `ok` false and yields zeros and empty strings. */
class Reader
{
public:
    Reader (const char* data, size_t size) : p (data), end (data + size) {}

    char kind() { return take (1) ? p[-1] : '\0'; }

    uint32_t u32()
    {
        if (! take (4))
            return 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t> (static_cast<unsigned char> (p[i - 4])) << (8 * i);
        return v;
    }

    std::string str()
    {
        const auto n = u32();
        if (! ok || static_cast<size_t> (end - p) < n)
        {
            ok = false;
            return {};
        }
        std::string s (p, n);
        p += n;
        return s;
    }

    bool ok = true;

private:
    bool take (size_t n)
    {
        if (! ok || static_cast<size_t> (end - p) < n)
        {
            ok = false;
            return false;
        }
        p += n;
        return true;
    }

    const char* p;
    const char* end;
};

/** Splits a byte stream into message bodies. */
class Splitter
{
public:
    void append (const char* data, size_t size) { buffer.append (data, size); }

    /** Takes the next complete body into `body`; false when none is complete. Sets `broken` on a bad length. */
    bool next (std::string& body)
    {
        if (buffer.size() - pos < 4)
            return compact();
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= static_cast<uint32_t> (static_cast<unsigned char> (buffer[pos + static_cast<size_t> (i)])) << (8 * i);
        if (n == 0 || n > maxBody)
        {
            broken = true;
            return false;
        }
        if (buffer.size() - pos - 4 < n)
            return compact();
        body.assign (buffer, pos + 4, n);
        pos += 4 + n;
        return true;
    }

    bool broken = false;

private:
    bool compact()
    {
        if (pos > 0)
        {
            buffer.erase (0, pos);
            pos = 0;
        }
        return false;
    }

    std::string buffer;
    size_t pos = 0;
};

} // namespace zv::wire
