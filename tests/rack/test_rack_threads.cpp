// The rack under two threads at once: an audio thread processing block after block while the message
// thread changes the chain, reports, idles and saves and restores. Built with ThreadSanitizer in its own
// build; there it passes only when the sanitizer reports nothing.
#include "KstTestUtil.h"
#include "RackTestKit.h"
#include "ZvConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
// Runs `rounds` message-thread rounds against an audio thread that keeps processing until they end; each
// round waits until the audio thread has run two blocks since it began, so every chain it asked for meets
// the audio thread, however the two threads are scheduled.
void stress (zv::Engine& rack, std::vector<float> params, int rounds)
{
    rack.prepare (48000.0, 64, 2);
    std::atomic<bool> done { false };
    std::atomic<int> blocks { 0 };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, 64);
        int t = 0;
        while (! done.load())
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i, ++t)
                    block.setSample (c, i, 0.3f * std::sin (0.01f * (float) t));
            rack.process (block, params.data(), {});
            ++blocks;
        }
    });

    const juce::StringArray chains[] = {
        { "eq", "comp", "sat", "verb", "limit" },
        { "gate", "denoise", "eq" },
        {},
        { "limit", "delay", "fxboard", "afilter", "tape", "deess" },
        { "gate", "denoise", "eq", "comp", "deess", "sat", "tape", "afilter", "fxboard", "delay", "verb", "limit" },
        { "verb" },
    };
    auto idleParams = params;
    const bool started = kst::test::waitUntil ([&] { return blocks.load() > 0; });
    EXPECT_TRUE (started) << "the audio thread ran no block within a minute";
    for (int round = 0; started && round < rounds; ++round)
    {
        const auto& chain = chains[(size_t) round % std::size (chains)];
        if (round % 3 == 0)
            dynamic_cast<kst::Engine&> (rack).setOrderIds (chain);
        else if (round % 3 == 1)
            rack.message (juce::JSON::parse ("{\"cmd\": \"order\", \"order\": [\"" + chain.joinIntoString ("\", \"")
                                             + "\"]}"));
        else
            rack.restoreState ("{\"order\": [\"" + chain.joinIntoString ("\", \"") + "\"], \"states\": {}}");

        juce::DynamicObject report;
        rack.report (report);
        rack.idle (idleParams.data());
        (void) rack.latencySamples();
        (void) rack.tailSeconds (idleParams.data());
        (void) rack.saveState();

        // Two blocks of the audio thread's between this round's requests and the next round's.
        const int seen = blocks.load();
        if (! kst::test::waitUntil ([&] { return blocks.load() >= seen + 2; }))
        {
            ADD_FAILURE() << "the audio thread ran no two blocks within a minute, round " << round;
            break;
        }
    }

    done = true;
    audio.join();
    EXPECT_GE (blocks.load(), 2 * rounds);
}
} // namespace

TEST (RackThreads, StandInModulesUnderChainChanges)
{
    auto cat = kst::test::FakeCatalogue::product();
    kst::test::Rack rack (cat.modules);
    std::vector<float> params (4 + 24, 0.0f);
    params[1] = 60.0f;
    params[4 + 2 * 2 + 1] = 1.0f; // the EQ bypassed: its crossfade runs too
    stress (rack, params, 400);
}

TEST (RackThreads, ProductRackUnderChainChanges)
{
    const auto config = zv::describePlugin();
    auto rack = config.makeEngine();
    std::vector<float> params;
    for (const auto& p : config.params)
        params.push_back (p.def);
    params[1] = 70.0f;
    stress (*rack, params, 300);
}
