#pragma once

#include "ZvFx.h"

namespace kst
{

/** Stand-in module engine on the effect frame: passes the sound through, while the frame applies the
    module's mix, output gain and bypass at the given indices (negative = none). */
class Placeholder final : public zv::fx::Processor
{
public:
    Placeholder (int nParams, int mixIndex, int outIndex, int bypassIndex)
        : zv::fx::Processor (nParams, mixIndex, outIndex, bypassIndex)
    {
    }

    void run (double*, double*, int) override {}
};

} // namespace kst
