#pragma once

// The limiter's full parameter list and its rack factory.

#include "ZvLite.h"

namespace fxp_limit
{
/** The limiter engine's 11 parameters, in its index order. */
std::vector<zv::ParamSpec> list();
} // namespace fxp_limit

namespace kst
{
/** Builds a limiter engine behind its three knobs: gain, ceiling, bypass. */
std::function<std::unique_ptr<zv::Engine>()> modLimit();
} // namespace kst
