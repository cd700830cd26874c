#pragma once

// The saturator's full parameter list, its knob set and its rack factory.

#include "ZvLite.h"

namespace fxp_sat
{
/** The saturator engine's 10 parameters, in its index order. */
std::vector<zv::ParamSpec> list();
} // namespace fxp_sat

namespace lite_sat
{
/** A copy of row `index` of `full` under a new label (null or empty: empty name). */
zv::ParamSpec pick (const std::vector<zv::ParamSpec>& full, int index, const char* label);

/** The five knob specs: drive, tone, mix, output, bypass. */
std::vector<zv::ParamSpec> params();
} // namespace lite_sat

namespace kst
{
/** Builds a saturator engine behind its five knobs. */
std::function<std::unique_ptr<zv::Engine>()> modSat();
} // namespace kst
