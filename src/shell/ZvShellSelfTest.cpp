#include "ZvShellProcessor.h"

#include <cstdio>

namespace zv
{

// With KST_SELFTEST_SECONDS set, the standalone app prints one line once that much audio has passed
// through processBlock, then quits: an unattended check that the audio callback runs.
void ShellProcessor::selfTestTick()
{
    if (selfTestDone || wrapperType != wrapperType_Standalone || preparedRate <= 0.0)
        return;

    const auto done = samplesProcessed.load (std::memory_order_relaxed);
    if ((double) done < selfTestSeconds * preparedRate)
        return;

    selfTestDone = true;
    std::printf ("KST_SELFTEST ok: %lld samples at %.0f Hz\n", (long long) done, preparedRate);
    std::fflush (stdout);

    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

} // namespace zv
