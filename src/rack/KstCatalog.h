#pragma once

#include "ZvEngine.h"
#include "ZvParamSpec.h"

#include <functional>
#include <memory>
#include <vector>

namespace kst
{

/** One catalogue entry: a module of the rack with its Lite knobs and engine factory. */
struct Module
{
    const char* id = "";     // module id: key in chain order, reports, saved states and host ids
    const char* name = "";   // display name; also the start of the module's host parameter names
    const char* world = "";  // world name shown by the page
    std::vector<zv::ParamSpec> params;  // Lite knob specs, in knob order
    std::function<std::unique_ptr<zv::Engine>()> make;  // builds a new, unprepared engine taking the knobs
    bool ownBypass = true;   // the engine applies its own "bypass" knob; false: the rack crossfades it
};

/** The rack's twelve modules in catalogue order, built anew on every call. */
std::vector<Module> allModules();

} // namespace kst
