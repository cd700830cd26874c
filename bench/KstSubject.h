// What the benchmark and the golden output test render: every module engine alone, built by its
// factory with its knobs at their defaults, the default chain ("default") and all twelve modules in
// catalogue order ("all"), each as the rack builds it.
#pragma once

#include "KstCatalog.h"
#include "KstEngine.h"

#include <memory>
#include <string>
#include <vector>

namespace kst::bench
{
/** Every subject's name: the module ids in catalogue order, then "default" and "all". */
inline std::vector<std::string> subjectNames()
{
    std::vector<std::string> names;
    for (const auto& m : kst::allModules())
        names.push_back (m.id);
    names.push_back ("default");
    names.push_back ("all");
    return names;
}

/** Builds the named subject and fills `params` with its parameter array at the defaults (for the
    rack: in 0 dB, blend 100 %, out 0 dB, bypass off, then every module's knobs). */
inline std::unique_ptr<zv::Engine> makeSubject (const std::string& name, std::vector<float>& params)
{
    const auto catalogue = kst::allModules();
    params.clear();
    for (const auto& m : catalogue)
        if (m.id == name)
        {
            for (const auto& spec : m.params)
                params.push_back (spec.def);
            return m.make();
        }
    params = { 0.0f, 100.0f, 0.0f, 0.0f };
    for (const auto& m : catalogue)
        for (const auto& spec : m.params)
            params.push_back (spec.def);
    auto rack = std::make_unique<kst::Engine>();
    if (name == "all")
    {
        juce::StringArray ids;
        for (const auto& m : catalogue)
            ids.add (m.id);
        rack->setOrderIds (ids);
    }
    return rack;
}
} // namespace kst::bench
