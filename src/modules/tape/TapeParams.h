#pragma once

// The tape machine's full parameter list, its knob set and its rack factory.

#include "ZvLite.h"

namespace fxp_tape
{
/** The tape engine's 23 parameters, in its index order. */
std::vector<zv::ParamSpec> list();
} // namespace fxp_tape

namespace lite_tape
{
/** A copy of row `index` of `full` under a new label (bytes read as Latin-1; null or empty: empty name). */
zv::ParamSpec pick (const std::vector<zv::ParamSpec>& full, int index, const char* label);

/** The five knob specs: input, saturation, age (the wow row under the id "age"), output, bypass. */
std::vector<zv::ParamSpec> params();
} // namespace lite_tape

namespace kst
{
/** Builds a tape engine behind its five knobs; Age drives wow and flutter together. */
std::function<std::unique_ptr<zv::Engine>()> modTape();
} // namespace kst
