#pragma once

// The denoiser's full parameter list and its rack factory.

#include "ZvLite.h"

namespace fxp_denoise
{
/** The denoise engine's 10 parameters, in its index order. */
std::vector<zv::ParamSpec> list();
} // namespace fxp_denoise

namespace kst
{
/** Builds a denoise engine behind its three knobs: reduction, sensitivity, bypass. */
std::function<std::unique_ptr<zv::Engine>()> modDenoise();
} // namespace kst
