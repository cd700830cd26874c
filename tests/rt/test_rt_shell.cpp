// The shell's audio callback on the product's rack never allocates, frees or waits: blocks run while
// the chain changes (its latency with it) and the rack's bypass is pressed and released, so the dry
// path follows new latencies and crossfades. Only the processBlock calls are watched (RtWatch.h).
#include "RtWatch.h"
#include "ZvShellProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

TEST (RealTime, ShellFollowsChainChangesWithoutAllocatingOrWaiting)
{
    juce::ScopedJuceInitialiser_GUI juce;
    zv::ShellProcessor p;
    p.prepareToPlay (48000.0, 512);

    const juce::StringArray chains[] = { { "denoise", "eq", "comp", "sat", "verb", "limit" },
                                         { "eq", "comp", "sat", "verb", "limit" },
                                         { "gate", "deess", "tape", "afilter", "delay" },
                                         {} };
    auto* bypass = p.getParameters()[p.bypassIndex];
    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    bool finite = true;
    long long t = 0;

    kst::rt::reset();
    for (int round = 0; round < 24; ++round)
    {
        // The message side between blocks: a new chain, the bypass pressed or released.
        auto* msg = new juce::DynamicObject();
        msg->setProperty ("cmd", "order");
        juce::Array<juce::var> ids;
        for (const auto& id : chains[round % 4])
            ids.add (id);
        msg->setProperty ("order", ids);
        p.engine->message (juce::var (msg));
        bypass->setValueNotifyingHost (round % 3 == 1 ? 0.0f : 1.0f);

        for (int b = 0; b < 6; ++b)
        {
            const int n = b == 3 ? 100 : 512;
            block.setSize (2, n, false, false, true);
            for (int i = 0; i < n; ++i, ++t)
            {
                const auto x = (float) (0.3 * std::sin (0.01 * (double) t));
                block.setSample (0, i, x);
                block.setSample (1, i, -x);
            }
            {
                kst::rt::AudioScope audio;
                p.processBlock (block, midi);
            }
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    finite = finite && std::isfinite (block.getSample (c, i));
        }
    }

    const auto c = kst::rt::counts();
    EXPECT_EQ (c.allocations, 0) << "last: " << c.last;
    EXPECT_EQ (c.deallocations, 0) << "last: " << c.last;
    EXPECT_EQ (c.waits, 0) << "last: " << c.last;
    EXPECT_TRUE (finite);
}
