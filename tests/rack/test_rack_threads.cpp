// The rack under two threads at once: an audio thread processing block after block while the message
// thread changes the chain, reports, idles and saves and restores. Built with ThreadSanitizer in its own
// build; there it passes only when the sanitizer reports nothing.
#include "RackTestKit.h"
#include "ZvConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
// Runs `rounds` message-thread rounds against an audio thread that keeps processing until they end.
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
    for (int round = 0; round < rounds; ++round)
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

        // Let the audio thread take some of the chains, without ever waiting on it for long.
        const int seen = blocks.load();
        for (int spin = 0; spin < 100000 && blocks.load() < seen + 2; ++spin)
            std::this_thread::yield();
    }

    done = true;
    audio.join();
    EXPECT_GT (blocks.load(), 0);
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
