#pragma once

// The compressor's full parameter list and its rack factory.

#include "ZvLite.h"

namespace complite
{
/** The compressor engine's 16 parameters, in its index order. */
std::vector<zv::ParamSpec> full();
} // namespace complite

namespace kst
{
/** Builds a compressor engine behind its six knobs: threshold, ratio, attack, release, output, bypass. */
std::function<std::unique_ptr<zv::Engine>()> modComp();
} // namespace kst
