#pragma once

// The de-esser's full parameter list, its knob set and its rack factory.

#include "ZvLite.h"

namespace fxp_deess
{
/** The de-esser engine's 12 parameters, in its index order. */
std::vector<zv::ParamSpec> list();
} // namespace fxp_deess

namespace lite_deess
{
/** A copy of row `index` of `full` under a new label (null or empty: empty name). */
zv::ParamSpec pick (const std::vector<zv::ParamSpec>& full, int index, const char* label);

/** The four knob specs: frequency, threshold, range, bypass. */
std::vector<zv::ParamSpec> params();
} // namespace lite_deess

namespace kst
{
/** Builds a de-esser engine behind its four knobs. */
std::function<std::unique_ptr<zv::Engine>()> modDeess();
} // namespace kst
