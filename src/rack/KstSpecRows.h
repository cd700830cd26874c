#pragma once

// Small builders for the rows of a module's full parameter list and its Lite knob copies.

#include "ZvParamSpec.h"

#include <initializer_list>
#include <vector>

namespace kst::rows
{

/** A number row: `scale` is the mapping code (0 from the unit). Texts are UTF-8. */
inline zv::ParamSpec number (const char* id, const char* name, float min, float max, float def,
                             const char* unit, int scale)
{
    zv::ParamSpec s;
    s.id = juce::String::fromUTF8 (id);
    s.name = juce::String::fromUTF8 (name);
    s.kind = 0;
    s.min = min;
    s.max = max;
    s.def = def;
    s.unit = juce::String::fromUTF8 (unit);
    s.scale = scale;
    return s;
}

/** A choice row: range 0 .. (number of choices - 1, at least 1), default index `def`. */
inline zv::ParamSpec choice (const char* id, const char* name, float def, std::initializer_list<const char*> labels)
{
    zv::ParamSpec s;
    s.id = juce::String::fromUTF8 (id);
    s.name = juce::String::fromUTF8 (name);
    s.kind = 1;
    for (const char* label : labels)
        s.choices.add (juce::String::fromUTF8 (label));
    s.min = 0.0f;
    s.max = (float) juce::jmax (2, s.choices.size()) - 1.0f;
    s.def = def;
    return s;
}

/** A toggle row: range 0..1, default 0 or 1. */
inline zv::ParamSpec toggle (const char* id, const char* name, float def)
{
    zv::ParamSpec s;
    s.id = juce::String::fromUTF8 (id);
    s.name = juce::String::fromUTF8 (name);
    s.kind = 2;
    s.min = 0.0f;
    s.max = 1.0f;
    s.def = def;
    return s;
}

/** Text of a label whose bytes are read as Latin-1 (one character per byte); null gives an empty text. */
inline juce::String latin1 (const char* text)
{
    juce::String out;
    if (text != nullptr)
        for (const unsigned char* c = reinterpret_cast<const unsigned char*> (text); *c != 0; ++c)
            out += juce::String::charToString ((juce::juce_wchar) *c);
    return out;
}

/** A copy of row `index` of `full` under the label `label` (Latin-1; null or empty gives an empty name).
    An index outside the list gives an empty spec under that label. */
inline zv::ParamSpec pick (const std::vector<zv::ParamSpec>& full, int index, const char* label)
{
    zv::ParamSpec s;
    if (index >= 0 && (size_t) index < full.size())
        s = full[(size_t) index];
    s.name = latin1 (label);
    return s;
}

} // namespace kst::rows
