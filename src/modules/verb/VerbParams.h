#pragma once

// The reverb's full parameter list and its rack factory.

#include "ZvLite.h"

namespace fxp_verb
{
/** The reverb engine's 15 parameters, in its index order. */
std::vector<zv::ParamSpec> list();
} // namespace fxp_verb

namespace kst
{
/** Builds a reverb engine behind its five knobs: decay, size, tone, mix, bypass. */
std::function<std::unique_ptr<zv::Engine>()> modVerb();
} // namespace kst
