#pragma once

#include <juce_core/juce_core.h>

namespace zv
{

/** One parameter's description: an engine's full list, a Lite's knobs and the host parameters are all
    vectors of these. Values are in the parameter's own units (dB, Hz, ms, s, %, choice index, 0/1). */
struct ParamSpec
{
    juce::String id;            // parameter id ("thr", "lcfreq"); the host parameter id as is
    juce::String name;          // display name
    int kind = 0;               // 0 number, 1 choice, 2 toggle
    float min = 0.0f;           // lower bound
    float max = 1.0f;           // upper bound
    float def = 0.0f;           // default value; a choice's default index, a toggle's 0 or 1
    juce::StringArray choices;  // labels of a choice, in index order
    juce::String unit;          // unit label ("dB", "ms", "s", "Hz", "%", "oct", "BPM", "deg" or empty)
    int scale = 0;              // mapping code: 0 from the unit, 1 linear, 2 log, 3 time, 4 decibel

    /** The effective mapping code: 1 linear, 2 logarithmic, 3 time (log when min > 0, else square law),
        4 decibel (linear); an explicit code outside 0..4 is passed through. */
    int mapping() const;
};

/** The curves and texts of a number parameter, each working on its own copy of the parameter's bounds. */
namespace params
{
enum class Curve
{
    linear,
    logarithmic, // v = min * (max / min)^t
    squareLaw    // v = min + (max - min) * t^2
};

/** The curve a number spec uses between its value and the host's normalised 0..1. */
Curve curveOf (const ParamSpec& spec);

/** Value from normalised position t (clamped to 0..1), clamped to [min, max]. */
float valueFromPosition (Curve curve, float min, float max, float t);

/** Normalised position of value v; 0 when max is not above min. */
float positionFromValue (Curve curve, float min, float max, float v);

/** Clamps v to [min, max]. */
float snapToLegal (float min, float max, float v);

/** Text of a value: |v| >= 100 a whole number (halves to even), >= 10 one decimal, else two decimals. */
juce::String valueToText (float v);

/** Reads a typed value ("2.5 s", "1.5k", "350 ms"), scaled by its suffix and clamped to the parameter's
    bounds. Text without a leading number reads as 0; a "nan" text keeps `current` (clamped), so a
    result is never NaN. */
float textToValue (const ParamSpec& spec, const juce::String& text, float current);
} // namespace params

} // namespace zv
