#pragma once

// The EQ's parameter list (also its knob set) and its rack factory.

#include "ZvLite.h"

namespace varnel
{
/** The EQ engine's 17 parameters, in its index order. */
std::vector<zv::ParamSpec> params();
} // namespace varnel

namespace kst
{
/** Builds an EQ engine that takes all 17 values directly (no Lite). */
std::function<std::unique_ptr<zv::Engine>()> modEq();
} // namespace kst
