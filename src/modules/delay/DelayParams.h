#pragma once

// The delay's full parameter list and its rack factory.

#include "ZvLite.h"

namespace fxp_delay
{
/** The delay engine's 18 parameters, in its index order. */
std::vector<zv::ParamSpec> list();
} // namespace fxp_delay

namespace kst
{
/** Builds a delay engine behind its five knobs: note, feedback, tone, mix, bypass. */
std::function<std::unique_ptr<zv::Engine>()> modDelay();
} // namespace kst
