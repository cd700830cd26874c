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

} // namespace zv::json
