#pragma once

// The FX board's full parameter list, its knob set and its rack factory.

#include "ZvLite.h"

namespace fxp_fxboard
{
/** The FX board engine's 43 parameters, in its index order. */
std::vector<zv::ParamSpec> list();
} // namespace fxp_fxboard

namespace lite_fxboard
{
/** The eight knob specs: chorus, chorus mix, phaser, phaser mix, tremolo, tremolo depth, mix, bypass. */
std::vector<zv::ParamSpec> params();
} // namespace lite_fxboard

namespace kst
{
/** Builds an FX board engine behind its eight knobs. */
std::function<std::unique_ptr<zv::Engine>()> modFxboard();
} // namespace kst
