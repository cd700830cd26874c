#pragma once

// The auto filter's full parameter list and its rack factory.

#include "ZvLite.h"

namespace fxp_afilter
{
/** The auto filter engine's 21 parameters, in its index order. */
std::vector<zv::ParamSpec> list();
} // namespace fxp_afilter

namespace kst
{
/** Builds an auto filter engine behind its six knobs: frequency, resonance, depth, note, mix, bypass. */
std::function<std::unique_ptr<zv::Engine>()> modAfilter();
} // namespace kst
