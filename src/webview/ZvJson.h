#pragma once

#include <juce_core/juce_core.h>

namespace zv::json
{

/** A JSON string literal of `text`: quotes and backslashes escaped, every control character (U+0000..U+001F,
    U+007F..U+009F) and the line and paragraph separators written as \uXXXX, everything else as UTF-8. */
juce::String quote (const juce::String& text);

/** The JSON text of a value on one line. Objects keep their property order; numbers that are not finite,
    void, undefined, methods and binary blobs are written as null. */
juce::String write (const juce::var& value);

/** The value of one JSON text from the page, or void when the text is not exactly one JSON value. Integers
    without fraction or exponent become int when they fit 32 bits, int64 when they fit 64 bits, and double
    beyond; arrays and objects nested deeper than maxDepth, a \u0000 escape and an empty property name make
    the whole text invalid. Never recurses deeper than maxDepth. */
juce::var parse (const juce::String& text);

/** Deepest nesting of arrays and objects parse() accepts. */
constexpr int maxDepth = 512;

} // namespace zv::json
