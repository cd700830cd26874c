/*
 * Converts a number parameter between its value, its 0..1 position and its text. The spec's
 * mapping code picks a curve, and the two curve functions undo each other, up to rounding, only
 * when given the same curve and bounds. Text conversion works on the value itself, not the
 * position. No state is kept.
 */
#include "ZvParamSpec.h"

#include <cmath>

namespace zv
{

int ParamSpec::mapping() const
{
    int m = scale;

    if (m == 0)
    {
        const auto u = unit.trim().toLowerCase();

        if (u == "hz" || u == "khz")
            m = 2;
        else if (u == "ms" || u == "s" || u == "sec")
            m = 3;
        else if (u == "db")
            m = 4;
        else
            m = 1;
    }

    // The logarithmic curve works on the ratio max / min, so a 0..20000 Hz range falls back to
    // linear. The negated test also catches NaN bounds.
    if (m == 2 && ! (min > 0.0f && max > min))
        m = 1;

    if (kind != 0 || ! (max > min))
        return 1;

    return m;
}

namespace params
{

Curve curveOf (const ParamSpec& spec)
{
    const auto m = spec.mapping();

    if (m == 2 || (m == 3 && spec.min > 0.0f))
        return Curve::logarithmic;

    // Reached only when min is not above 0, where the ratio is unusable. Over 0..1000, t = 0.5
    // gives 250, so short times keep more of the travel.
    if (m == 3)
        return Curve::squareLaw;

    return Curve::linear;
}

float valueFromPosition (Curve curve, float min, float max, float t)
{
    // NaN is replaced first because it would pass through jlimit, whose comparisons all fail on
    // it.
    t = std::isnan (t) ? 0.0f : juce::jlimit (0.0f, 1.0f, t);
    float v;

    switch (curve)
    {
        case Curve::logarithmic:
            // v = (max / min)^t * min, in double from the float bounds
            v = (float) (std::pow ((double) max / (double) min, (double) t) * (double) min);
            break;
        case Curve::squareLaw:
        {
            // v = min + (max - min) * t^2
            const float d = (max - min) * t;
            v = t * d + min;
            break;
        }
        case Curve::linear:
        default:
            v = min + (max - min) * t;
            break;
    }

    // Float rounding can land just outside the bounds, even at t = 1.
    return juce::jlimit (min, max, v);
}

float positionFromValue (Curve curve, float min, float max, float v)
{
    // Keeps the divisions below from dividing by zero when the bounds are equal.
    if (! (max > min))
        return 0.0f;

    v = std::isnan (v) ? min : juce::jlimit (min, max, v);

    switch (curve)
    {
        case Curve::logarithmic:
        {
            // t = ln(v / min) / ln(max / min)
            const auto t = (float) (std::log ((double) v / (double) min) / std::log ((double) max / (double) min));
            return juce::jlimit (0.0f, 1.0f, t);
        }
        case Curve::squareLaw:
            // t = sqrt((v - min) / (max - min))
            return std::min (1.0f, std::sqrt ((v - min) / (max - min)));
        case Curve::linear:
        default:
            return (v - min) / (max - min);
    }
}

float snapToLegal (float min, float max, float v)
{
    if (std::isnan (v))
        return min;
    if (v < min)
        return min;
    if (v > max)
        return max;
    return v;
}

juce::String valueToText (float v)
{
    const auto d = (double) v;
    const auto a = std::abs (d);

    if (! std::isfinite (d))
        return juce::String (d);

    // Size is tested before rounding, so 99.96 prints as 100.0.
    if (a >= 100.0)
    {
        const auto r = std::nearbyint (d); // halves to even
        // Converting a double beyond the int64 range is undefined, so larger values stay doubles.
        if (std::abs (r) < 9.0e18)
            return juce::String ((juce::int64) r);
        return juce::String (r, 0);
    }

    if (a >= 10.0)
        return juce::String (d, 1);

    return juce::String (d, 2);
}

float textToValue (const ParamSpec& spec, const juce::String& text, float current)
{
    const auto t = text.trim().toLowerCase();
    auto x = t.getDoubleValue(); // leading number; 0 when there is none

    // With unit ms, "2.5 s" reads 2.5, leaves "s" and becomes 2500.
    const auto suffix = t.trimCharactersAtStart ("+-0123456789., ").trim();
    const auto u = spec.unit.trim().toLowerCase();

    if (suffix.startsWith ("k"))
        x *= 1000.0;
    else if (u == "ms" && (suffix == "s" || suffix.startsWith ("sec")))
        x *= 1000.0;
    else if (u == "s" && suffix.startsWith ("ms"))
        x /= 1000.0;

    // "nan" reads as a number to the reader but is none: keep what the parameter holds.
    if (std::isnan (x))
        x = std::isnan (current) ? (double) spec.min : (double) current;

    const auto lo = spec.min;
    // jlimit needs ordered bounds; an inverted range collapses to min.
    const auto hi = std::max (spec.min, spec.max);
    return juce::jlimit (lo, hi, (float) x);
}

} // namespace params
} // namespace zv
