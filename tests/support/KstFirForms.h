#pragma once

// Runs a test body with each form of the block FIRs that this CPU has.

#include "ZvFir.h"

#include <gtest/gtest.h>

namespace kst::test
{

/** Calls body (wide) with the block FIRs' SSE2 form (wide false) and, where the CPU has it, their AVX2
    form (wide true). A fatal failure in the body ends the run as it ends a test; either way the choice
    is set back to AVX2 where the CPU has it. */
template <typename Body>
void forEachFirForm (Body&& body)
{
    struct Restore
    {
        ~Restore() { zv::fx::firAvx2 (true); }
    } restore;
    const bool hasAvx2 = zv::fx::firAvx2 (true);
    for (bool wide : { false, true })
    {
        if (wide && ! hasAvx2)
            continue;
        zv::fx::firAvx2 (wide);
        body (wide);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

} // namespace kst::test
