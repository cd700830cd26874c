#pragma once

// The gate's full parameter list and its rack factory.

#include "ZvLite.h"

namespace fxp_gate
{
/** The gate engine's 18 parameters, in its index order. */
std::vector<zv::ParamSpec> list();
} // namespace fxp_gate

namespace kst
{
/** Builds a gate engine behind its four knobs: threshold, range, release, bypass. */
std::function<std::unique_ptr<zv::Engine>()> modGate();
} // namespace kst
