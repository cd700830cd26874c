#include "ZvShellProcessor.h"

namespace zv
{
namespace
{
/** A toggle that holds exactly 0 or 1 as its normalised value, whatever a host writes, so the host's
    own copy, the processor and a restored state always agree. (A choice snaps already: the framework
    keeps its index.) */
class SnappedToggle : public juce::AudioParameterBool
{
public:
    using juce::AudioParameterBool::AudioParameterBool;

private:
    void valueChanged (bool on) override
    {
        // Called right after the framework stored the written value: store the snapped one instead.
        // The call goes through the public base interface, which reaches the framework's own store.
        const float snapped = on ? 1.0f : 0.0f;
        juce::AudioProcessorParameter& self = *this;
        if (self.getValue() != snapped)
            self.setValue (snapped);
    }
};

std::unique_ptr<juce::RangedAudioParameter> makeNumber (const ParamSpec& spec)
{
    const auto curve = params::curveOf (spec);

    juce::NormalisableRange<float> range (spec.min, spec.max);

    if (curve != params::Curve::linear)
    {
        // The range functions ignore the bounds the framework hands in and use the parameter's own.
        const auto lo = spec.min, hi = spec.max;
        range = juce::NormalisableRange<float> (
            spec.min, spec.max,
            [curve, lo, hi] (float, float, float t) { return params::valueFromPosition (curve, lo, hi, t); },
            [curve, lo, hi] (float, float, float v) { return params::positionFromValue (curve, lo, hi, v); },
            [lo, hi] (float, float, float v) { return params::snapToLegal (lo, hi, v); });
    }

    // The text reader keeps the parameter's current value for a "nan" text, so it needs the
    // parameter, which exists only after the attributes are made.
    auto self = std::make_shared<std::atomic<juce::AudioParameterFloat*>> (nullptr);

    auto attributes = juce::AudioParameterFloatAttributes()
                          .withLabel (spec.unit)
                          .withStringFromValueFunction ([] (float v, int) { return params::valueToText (v); })
                          .withValueFromStringFunction ([spec, self] (const juce::String& text)
                                                        {
                                                            auto* p = self->load();
                                                            const auto current = p != nullptr ? p->get() : spec.def;
                                                            return params::textToValue (spec, text, current);
                                                        });

    auto p = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { spec.id, 1 }, spec.name, range,
                                                         spec.def, attributes);
    self->store (p.get());
    return p;
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout ShellProcessor::layout (const Config& c)
{
    juce::AudioProcessorValueTreeState::ParameterLayout out;

    for (const auto& spec : c.params)
    {
        if (spec.kind == 2)
            out.add (std::make_unique<SnappedToggle> (juce::ParameterID { spec.id, 1 }, spec.name, spec.def > 0.5f));
        else if (spec.kind == 1)
            out.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { spec.id, 1 }, spec.name,
                                                                   spec.choices, (int) spec.def));
        else
            out.add (makeNumber (spec));
    }

    return out;
}

} // namespace zv
