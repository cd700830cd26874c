// The rack engine: chain requests and their hand-over to the audio thread, gains, blend, crossfades.
#include "RackTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using kst::test::FakeCatalogue;
using kst::test::FakeEngine;
using kst::test::Rack;

namespace
{
// The rack's parameter array for a catalogue: in 0 dB, blend 100 %, out 0 dB, every knob 0.
std::vector<float> rackParams (const std::vector<kst::Module>& modules)
{
    // Four rack values come before the module knobs: index 0 is the input gain in dB, 1 the blend
    // in percent and 2 the output gain in dB. The modules' own knobs follow from index 4.
    size_t n = 4;
    for (const auto& m : modules)
        n += m.params.size();
    std::vector<float> p (n, 0.0f);
    // A blend left at 0 would play only the dry side, so tests that look at the chain's output
    // need 100 here.
    p[1] = 100.0f;
    return p;
}

// A stereo block of a deterministic test signal starting at sample `start`.
juce::AudioBuffer<float> signal (int n, int start = 0, int channels = 2)
{
    juce::AudioBuffer<float> b (channels, n);
    // Channel 1 runs at twice the frequency of channel 0 and sits 0.1 higher, so swapped or
    // duplicated channels show up. The phase depends on start + i, so signal (128, 128) continues
    // exactly where signal (128, 0) ended.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample (c, i, 0.6f * std::sin (0.013f * (float) (start + i) * (float) (c + 1)) + 0.1f * (float) c);
    return b;
}

// With a constant input of 1 each output sample reads directly as the gain or mix that was applied
// to it.
juce::AudioBuffer<float> ones (int n, int channels = 2)
{
    juce::AudioBuffer<float> b (channels, n);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill (b.getWritePointer (c), 1.0f, n);
    return b;
}

// Compares representations, not values: unlike ==, it tells 0.0 from -0.0 and finds a NaN equal to
// itself when the bits match.
bool sameBits (float a, float b)
{
    return std::memcmp (&a, &b, sizeof a) == 0;
}
} // namespace

TEST (RackChain, ConstructionHoldsTheDefaultChain)
{
    Rack rack;
    EXPECT_EQ (rack.orderIds(), juce::StringArray ({ "eq", "comp", "sat", "verb", "limit" }));
    EXPECT_EQ (rack.activeIds(), rack.orderIds());
    EXPECT_FALSE (rack.pendingFlag.load());
}

TEST (RackChain, UnknownRepeatedAndWrongCaseIdsAreDropped)
{
    Rack rack;
    // Matching is case-sensitive and the first occurrence keeps its place: "EQ", the second "eq"
    // and "foo" drop out, and the rest close up in order.
    rack.setOrderIds ({ "eq", "EQ", "eq", "foo", "gate" });
    EXPECT_EQ (rack.orderIds(), juce::StringArray ({ "eq", "gate" }));
    // Not prepared: taken at once, the mask follows the catalogue index of each.
    EXPECT_EQ (rack.activeIds(), juce::StringArray ({ "eq", "gate" }));
    // Bit i of the mask stands for catalogue index i, so the mask tells which modules play but not
    // in which order.
    EXPECT_EQ (rack.activeMask.load(), (1u << rack.indexOf ("eq")) | (1u << rack.indexOf ("gate")));
    EXPECT_FALSE (rack.pendingFlag.load());
}

TEST (RackChain, ChainsCapAtSixteen)
{
    // Twenty ids, four more than a chain can hold.
    static const char* ids[] = { "m0",  "m1",  "m2",  "m3",  "m4",  "m5",  "m6",  "m7",  "m8",  "m9",
                                 "m10", "m11", "m12", "m13", "m14", "m15", "m16", "m17", "m18", "m19" };
    FakeCatalogue cat;
    juce::StringArray all;
    for (auto* id : ids)
    {
        cat.add (id, 0);
        all.add (id);
    }
    Rack rack (cat.modules);
    rack.setOrderIds (all);
    juce::StringArray first16;
    // The cap keeps the front of the request: m0 to m15 stay, m16 to m19 are dropped.
    for (int i = 0; i < 16; ++i)
        first16.add (ids[i]);
    EXPECT_EQ (rack.orderIds(), first16);
    EXPECT_EQ (rack.activeCount, 16);

    // Repeats do not use up places.
    juce::StringArray repeats;
    // "m3" comes 41st in the request. If the cap counted raw entries instead of accepted ones, it
    // would be cut off.
    for (int i = 0; i < 40; ++i)
        repeats.add ("m19");
    repeats.add ("m3");
    rack.setOrderIds (repeats);
    EXPECT_EQ (rack.orderIds(), juce::StringArray ({ "m19", "m3" }));
}

// Once prepared, setOrderIds only files a request: orderIds shows it at once, while activeIds and
// activeMask describe the playing chain until process or prepare adopts it. The fakes' process
// counters show which chain a block really ran through.
TEST (RackChain, PreparedRackSwitchesOnlyWhenTheAudioThreadTakesTheLock)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    rack.prepare (48000.0, 64, 2);
    // The catalogue keeps pointers to the fake engines the rack runs, in catalogue order, so an
    // index from indexOf also picks the matching fake.
    auto& engines = *cat.engines;
    const int gate = rack.indexOf ("gate"), eq = rack.indexOf ("eq"), comp = rack.indexOf ("comp");

    rack.setOrderIds ({ "gate", "eq" });
    EXPECT_EQ (rack.orderIds(), juce::StringArray ({ "gate", "eq" }));
    EXPECT_EQ (rack.activeIds(), juce::StringArray ({ "eq", "comp", "sat", "verb", "limit" }));
    EXPECT_TRUE (rack.pendingFlag.load());

    // The message thread holds the lock: the block runs the old chain.
    auto block = signal (64);
    {
        // juce::SpinLock is not re-entrant and process runs on this same thread, so process may
        // only try the lock. If it waited, this call would never return.
        const juce::SpinLock::ScopedLockType hold (rack.lock);
        rack.process (block, params.data(), {});
    }
    EXPECT_EQ (rack.activeIds(), juce::StringArray ({ "eq", "comp", "sat", "verb", "limit" }));
    EXPECT_EQ (engines[(size_t) comp]->processes.load(), 1);
    EXPECT_EQ (engines[(size_t) gate]->processes.load(), 0);
    // The flag must survive a failed attempt, since it is what makes a later block try again.
    EXPECT_TRUE (rack.pendingFlag.load());

    // Lock free: the next block adopts the new chain and runs it.
    rack.process (block, params.data(), {});
    EXPECT_EQ (rack.activeIds(), juce::StringArray ({ "gate", "eq" }));
    EXPECT_FALSE (rack.pendingFlag.load());
    // comp stays at 1 because it left with the old chain, while eq belongs to both chains and
    // reaches 2.
    EXPECT_EQ (engines[(size_t) comp]->processes.load(), 1);
    EXPECT_EQ (engines[(size_t) gate]->processes.load(), 1);
    EXPECT_EQ (engines[(size_t) eq]->processes.load(), 2);
    EXPECT_EQ (rack.activeMask.load(), (1u << gate) | (1u << eq));

    // A new prepare also adopts a waiting chain.
    rack.setOrderIds ({ "limit" });
    // No block runs in between: prepare itself takes over the request, so a host that re-prepares
    // does not start on an outdated chain.
    rack.prepare (48000.0, 64, 2);
    EXPECT_EQ (rack.activeIds(), juce::StringArray ({ "limit" }));
    EXPECT_FALSE (rack.pendingFlag.load());
}

// setOrderIds prepares a module when it is in neither the active nor the pending chain. Preparing
// one that is playing would disturb it, and skipping a newcomer would let it start with stale
// state. The counters separate these cases.
TEST (RackChain, AJoiningModuleIsPreparedOnce)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    auto& engines = *cat.engines;
    // Construction prepares nothing, so the counts below come from prepare and setOrderIds alone.
    for (auto* e : engines)
        EXPECT_EQ (e->prepares.load(), 0);

    rack.prepare (44100.0, 32, 2);
    for (auto* e : engines)
    {
        EXPECT_EQ (e->prepares.load(), 1); // every module, chained or not
        EXPECT_EQ (e->lastRate, 44100.0);
        EXPECT_EQ (e->lastBlock, 32);
        EXPECT_EQ (e->lastPrepareChannels, 2);
    }

    const auto at = [&] (const char* id) { return engines[(size_t) rack.indexOf (id)]; };
    // gate goes from 1 to 2 already here, before a block has adopted the chain: the preparing
    // belongs to the request, not to the audio thread's switch.
    rack.setOrderIds ({ "eq", "gate", "comp" });
    EXPECT_EQ (at ("gate")->prepares.load(), 2); // joined
    EXPECT_EQ (at ("eq")->prepares.load(), 1);   // already active
    EXPECT_EQ (at ("comp")->prepares.load(), 1);

    rack.setOrderIds ({ "gate", "delay" }); // gate still pending: not again; delay joins
    EXPECT_EQ (at ("gate")->prepares.load(), 2);
    EXPECT_EQ (at ("delay")->prepares.load(), 2);

    juce::AudioBuffer<float> block (2, 32);
    // juce::AudioBuffer does not clear the memory it allocates, so the block is zeroed before it
    // is processed.
    block.clear();
    rack.process (block, params.data(), {});
    EXPECT_EQ (rack.activeIds(), juce::StringArray ({ "gate", "delay" }));

    rack.setOrderIds ({ "delay", "gate" }); // both active: nothing prepared
    EXPECT_EQ (at ("gate")->prepares.load(), 2);
    EXPECT_EQ (at ("delay")->prepares.load(), 2);

    rack.setOrderIds ({}); // leave, adopt, come back: prepared afresh
    // This block makes the empty chain active. Without it gate would still count as playing, and
    // the request below would leave its count at 2 instead of 3.
    rack.process (block, params.data(), {});
    EXPECT_TRUE (rack.activeIds().isEmpty());
    rack.setOrderIds ({ "gate" });
    EXPECT_EQ (at ("gate")->prepares.load(), 3);
}

TEST (RackChain, UnpreparedRackPassesBlocksThrough)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    // A +12 dB input gain would alter the samples if any rack stage ran, so an unchanged block
    // shows that process returned early.
    params[0] = 12.0f;
    auto block = signal (100);
    const auto before = block;
    rack.process (block, params.data(), {});
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE (sameBits (block.getSample (c, i), before.getSample (c, i)));
    for (auto* e : *cat.engines)
        EXPECT_EQ (e->processes.load(), 0);
}

// At 100 % blend the result must be the chain's output to the last bit, so neither the dry path
// nor the unity gains may add even a rounding error. The expected samples come from three separate
// engines run in series, not from stored numbers.
TEST (RackAudio, BlendFullIsBitExactChainOutput)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    rack.prepare (48000.0, 128, 2);
    for (auto* e : *cat.engines)
    {
        e->curved = true;
        e->latency = 64; // latency does not matter at full blend
    }
    rack.setOrderIds ({ "sat", "gate", "limit" });

    // The same three stages run directly on a copy.
    FakeEngine a, b, c;
    a.curved = b.curved = c.curved = true;
    // Both knobs are 0, the same values rackParams leaves in the modules' slices.
    const float knobs[2] = { 0.0f, 0.0f };
    for (int blockIndex = 0; blockIndex < 6; ++blockIndex)
    {
        // Consecutive blocks continue one signal, so state carried from block to block has to
        // agree as well.
        auto block = signal (128, blockIndex * 128);
        auto expect = block;
        a.process (expect, knobs, {});
        b.process (expect, knobs, {});
        c.process (expect, knobs, {});
        rack.process (block, params.data(), {});
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 128; ++i)
                ASSERT_TRUE (sameBits (block.getSample (ch, i), expect.getSample (ch, i))) << blockIndex << " " << i;
    }
}

TEST (RackAudio, BlendZeroIsTheDryInputDelayedByTheChainLatency)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    params[1] = 0.0f;
    params[0] = 6.0f; // the dry side is taken after the input gain
    rack.prepare (48000.0, 128, 2);
    rack.setOrderIds ({ "comp" });
    auto& comp = *(*cat.engines)[(size_t) rack.indexOf ("comp")];
    comp.latency = 64;
    // The chain puts out a constant 0.75. Even a small remainder of it in the mix would break the
    // exact comparison at the end.
    comp.constant = true;
    comp.value = 0.75f; // the chain's own output, which must vanish

    const float g = std::pow (10.0f, 6.0f / 20.0f);
    const int total = 128 * 20; // well past the 960-sample blend glide and the one-block gain ramp
    auto input = signal (total);
    juce::AudioBuffer<float> output (2, total);
    for (int start = 0; start < total; start += 128)
    {
        // process works in place, so each block is copied out of the input, which stays intact for
        // the comparison, and its result is collected in output.
        juce::AudioBuffer<float> block (2, 128);
        for (int c = 0; c < 2; ++c)
            block.copyFrom (c, 0, input, c, start, 128);
        rack.process (block, params.data(), {});
        for (int c = 0; c < 2; ++c)
            output.copyFrom (c, start, block, c, 0, 128);
    }
    // The comparison starts at 1024, which is the 960-sample glide plus the lag of 64. The
    // earliest input read is then sample 960, far behind the 128-sample gain ramp, so exact
    // equality can be asked for.
    for (int c = 0; c < 2; ++c)
        for (int i = 1024; i < total; ++i)
            ASSERT_EQ (output.getSample (c, i), input.getSample (c, i - 64) * g) << c << " " << i;
}

// The reported latency is far longer than the delay line. The lag must be limited to the line's
// length minus one, 5016 - 1 = 5015, or the read would fall outside the buffer.
TEST (RackAudio, DryPathNeverExceedsItsLine)
{
    // At 2000 Hz with 16-sample blocks the line holds 16 + 5000 samples: the dry side lags 5015.
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    params[1] = 0.0f;
    rack.prepare (2000.0, 16, 2);
    EXPECT_EQ (rack.delayBuffer.getNumSamples(), 5016);
    rack.setOrderIds ({ "verb" });
    (*cat.engines)[(size_t) rack.indexOf ("verb")]->latency = 1000000;

    // 6400 samples: enough to fill the line of 5016 and still leave 1369 samples to compare.
    const int total = 16 * 400;
    auto input = signal (total);
    for (int start = 0; start < total; start += 16)
    {
        juce::AudioBuffer<float> block (2, 16);
        for (int c = 0; c < 2; ++c)
            block.copyFrom (c, 0, input, c, start, 16);
        rack.process (block, params.data(), {});
        for (int i = 0; i < 16; ++i)
        {
            const int at = start + i;
            // From sample 5031 on the read lies at input sample 16 or later, one whole block in.
            // The blend glide, 40 samples at this rate, is long over.
            if (at >= 5015 + 16)
            {
                ASSERT_EQ (block.getSample (0, i), input.getSample (0, at - 5015)) << at;
            }
        }
    }
}

TEST (RackAudio, BlendGlidesInTwentyMilliseconds)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    // A single block of 2048 holds the whole glide: 20 ms at 48000 Hz are 960 samples.
    rack.prepare (48000.0, 2048, 1);
    rack.setOrderIds ({ "comp" });
    auto& comp = *(*cat.engines)[(size_t) rack.indexOf ("comp")];
    comp.constant = true;
    comp.value = 0.0f;

    // Chain output 0, dry 1: the output is 1 - blend, sample by sample.
    params[1] = 0.0f;
    auto block = ones (2048, 1);
    rack.process (block, params.data(), {});
    const float step = 1.0f / 960.0f;
    // The blend moves before it is applied, so sample i has made i + 1 steps: sample 0 gives 1/960
    // and sample 479 gives 480/960 = 0.5.
    EXPECT_NEAR (block.getSample (0, 0), step, 1e-6f);
    EXPECT_NEAR (block.getSample (0, 479), 0.5f, 1e-5f);
    // 960 single-precision steps of 1/960 reach the target up to their rounding (a few 1e-6), and the
    // next step lands exactly on it.
    EXPECT_NEAR (block.getSample (0, 958), 1.0f - step, 1e-5f);
    EXPECT_NEAR (block.getSample (0, 959), 1.0f, 1e-5f);
    // After the glide the value must equal the target exactly. A leftover rounding error would
    // keep a trace of the wet side in the output for good.
    for (int i = 960; i < 2048; ++i)
        ASSERT_EQ (block.getSample (0, i), 1.0f);

    // And back to full wet in the same time.
    params[1] = 100.0f;
    // The block was overwritten by the last call, so the dry input of 1 has to be filled in again.
    block = ones (2048, 1);
    rack.process (block, params.data(), {});
    EXPECT_NEAR (block.getSample (0, 958), step, 1e-5f);
    EXPECT_NEAR (block.getSample (0, 959), 0.0f, 1e-5f);
    EXPECT_EQ (block.getSample (0, 960), 0.0f);
    // The knob is in percent, but the stored blend is a fraction: 100 becomes 1.0.
    EXPECT_EQ (rack.blend, 1.0f);
}

// For eq the rack does the bypass itself: it mixes the module's input and output with a per-slot
// gain, where 1 is the module and 0 its input. With output 0 and input 1, a sample reads as 1 -
// gain.
TEST (RackAudio, EqBypassCrossfadesInTwentyMilliseconds)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    rack.prepare (48000.0, 2048, 2);
    rack.setOrderIds ({ "eq" });
    const int eq = rack.indexOf ("eq");
    auto& engine = *(*cat.engines)[(size_t) eq];
    engine.constant = true;
    engine.value = 0.0f;
    // paramBase is where the slot's knobs begin in the rack's whole array and bypassIndex counts
    // from there, so the sum indexes params directly.
    const int bypassKnob = rack.slots[(size_t) eq].paramBase + rack.slots[(size_t) eq].bypassIndex;

    auto block = ones (2048);
    rack.process (block, params.data(), {});
    // The gain starts at 1, so a module that is not bypassed is heard from the first sample, with
    // no fade-in.
    EXPECT_EQ (block.getSample (0, 0), 0.0f); // not bypassed: the module's output

    // Bypass on: output glides from the module's output (0) to its input (1) over 960 samples.
    params[(size_t) bypassKnob] = 1.0f;
    block = ones (2048);
    rack.process (block, params.data(), {});
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_NEAR (block.getSample (c, 0), 1.0f / 960.0f, 1e-6f);
        EXPECT_NEAR (block.getSample (c, 479), 0.5f, 1e-5f);
        EXPECT_NEAR (block.getSample (c, 958), 1.0f - 1.0f / 960.0f, 1e-5f);
        EXPECT_NEAR (block.getSample (c, 959), 1.0f, 1e-5f); // 960 samples, up to rounding
        EXPECT_EQ (block.getSample (c, 960), 1.0f);
        EXPECT_EQ (block.getSample (c, 2047), 1.0f);
    }
    EXPECT_EQ (engine.processes.load(), 2); // the module keeps running while bypassed
    EXPECT_EQ (engine.lastChannels, 2);

    // Removed while bypassed and added again: prepared afresh, gain back at 1, glides to 0 again.
    rack.setOrderIds ({});
    // The removal has to be adopted by a block first. Otherwise eq would still be active when it
    // is requested again, and would not count as joining.
    rack.process (block, params.data(), {});
    rack.setOrderIds ({ "eq" });
    EXPECT_EQ (rack.slots[(size_t) eq].gain, 1.0f);
    block = ones (2048);
    // The bypass knob is still 1, so the fresh gain of 1 glides down again, and sample 0 has
    // already made the first step to 1/960.
    rack.process (block, params.data(), {});
    EXPECT_NEAR (block.getSample (0, 0), 1.0f / 960.0f, 1e-6f);
    EXPECT_NEAR (block.getSample (0, 959), 1.0f, 1e-5f);
    EXPECT_EQ (block.getSample (0, 960), 1.0f);
}

// gate handles its bypass knob itself, so the rack must neither crossfade it nor hide the knob
// from it. Both modules' knobs travel in the same array, and only the slot decides who acts on the
// bypass.
TEST (RackAudio, OwnBypassModulesRunDirectly)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    rack.prepare (48000.0, 64, 2);
    rack.setOrderIds ({ "gate" });
    const int gate = rack.indexOf ("gate");
    auto& engine = *(*cat.engines)[(size_t) gate];
    params[(size_t) rack.slots[(size_t) gate].paramBase + 1] = 1.0f; // its bypass knob: its own business
    params[(size_t) rack.slots[(size_t) gate].paramBase] = 7.0f;
    auto block = ones (64);
    rack.process (block, params.data(), {});
    // The fake halves its input here. A rack crossfade would already have moved sample 10 by 11
    // steps, to 0.5 + 0.5 * 11/960, about 0.5057.
    EXPECT_EQ (block.getSample (0, 10), 0.5f);
    EXPECT_EQ (engine.lastKnob0, 7.0f); // the module receives its own slice
}

TEST (RackAudio, GainsRampAcrossOneBlock)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    // The ramp length is the block length, so blocks of 100 give steps of one hundredth.
    rack.prepare (48000.0, 100, 2);
    rack.setOrderIds ({}); // empty chain: gains and meters still apply, the blend changes nothing
    params[0] = 6.0f;
    params[2] = -6.0f;
    const float up = std::pow (10.0f, 6.0f / 20.0f), down = std::pow (10.0f, -6.0f / 20.0f);

    auto block = ones (100);
    rack.process (block, params.data(), {});
    float rampPeak = 0.0f;
    for (int i = 0; i < 100; ++i)
    {
        // Sample i gets i hundredths of the way: sample 0 still has gain 1, sample 50 has about
        // 1.498, and the full 1.995 is first reached at the start of the next block.
        const float gin = 1.0f + (float) i * (up - 1.0f) / 100.0f;
        const float gout = 1.0f + (float) i * (down - 1.0f) / 100.0f;
        ASSERT_NEAR (block.getSample (1, i), gin * gout, 1e-6f) << i;
        // The rising input gain and the falling output gain multiply to about 1.124 near sample
        // 50. The second block stays at about 1, so the reported output peak must come from the
        // first.
        rampPeak = std::max (rampPeak, gin * gout);
    }
    block = ones (100);
    rack.process (block, params.data(), {});
    for (int i = 0; i < 100; ++i)
        ASSERT_NEAR (block.getSample (0, i), up * down, 1e-6f);

    juce::DynamicObject rep;
    rack.report (rep);
    // The input meter sits behind the input gain: an input of 1 reads as 1.995, reached in the
    // second block.
    EXPECT_NEAR ((float) rep.getProperty ("inPk"), up, 1e-6f);
    EXPECT_NEAR ((float) rep.getProperty ("outPk"), rampPeak, 1e-6f); // the largest of both blocks
    EXPECT_EQ ((int) rep.getProperty ("lat"), 0);
    EXPECT_EQ (rack.tailSeconds (params.data()), 0.0);
}

TEST (RackAudio, NonFiniteParametersFallBack)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    rack.prepare (48000.0, 64, 2);
    rack.setOrderIds ({});
    params[0] = std::numeric_limits<float>::quiet_NaN();
    params[1] = std::numeric_limits<float>::quiet_NaN();
    // Infinity is treated like NaN and falls back to 0 dB. Only a finite value that is too large,
    // like the 100 below, is clamped to the limit.
    params[2] = std::numeric_limits<float>::infinity();
    auto block = ones (64);
    rack.process (block, params.data(), {});
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ (block.getSample (0, i), 1.0f);
    EXPECT_EQ (rack.blend, 1.0f);

    params[0] = 100.0f; // clamped to +24 dB
    block = ones (64);
    rack.process (block, params.data(), {});
    // The first block ramps up to the new gain and only the second has it from sample 0: 24 dB is
    // a factor of about 15.85.
    block = ones (64);
    rack.process (block, params.data(), {});
    EXPECT_NEAR (block.getSample (0, 0), std::pow (10.0f, 24.0f / 20.0f), 1e-4f);
}

// A block longer than the prepared size is passed on whole, not split and not cut: no gain, no
// module and no meter sees it. The limit is inclusive, since 256 samples run normally and 257 do
// not.
TEST (RackAudio, LargerBlockThanPreparedPassesUntouched)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    params[0] = 12.0f;
    rack.prepare (48000.0, 256, 2);

    auto block = signal (257);
    const auto before = block;
    rack.process (block, params.data(), {});
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 257; ++i)
            ASSERT_TRUE (sameBits (block.getSample (c, i), before.getSample (c, i)));
    for (auto* e : *cat.engines)
        EXPECT_EQ (e->processes.load(), 0);
    juce::DynamicObject rep;
    rack.report (rep);
    EXPECT_EQ ((float) rep.getProperty ("inPk"), 0.0f);
    EXPECT_EQ ((float) rep.getProperty ("outPk"), 0.0f);

    auto fits = signal (256);
    rack.process (fits, params.data(), {});
    EXPECT_EQ ((*cat.engines)[(size_t) rack.indexOf ("eq")]->processes.load(), 1);

    juce::AudioBuffer<float> empty (2, 0);
    rack.process (empty, params.data(), {}); // nothing to do, nothing breaks
}

// Bad samples are replaced before the output is metered, so neither the listener nor the report
// gets a NaN or an infinity. The input meter comes before the chain and still shows 1.
TEST (RackAudio, NonFiniteOutputBecomesZero)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    rack.prepare (48000.0, 64, 2);
    rack.setOrderIds ({ "limit" });
    auto& limit = *(*cat.engines)[(size_t) rack.indexOf ("limit")];
    limit.constant = true;

    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity() })
    {
        limit.value = bad;
        auto block = ones (64);
        rack.process (block, params.data(), {});
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ (block.getSample (c, i), 0.0f);
        juce::DynamicObject rep;
        // The report also clears the peaks, so the next bad value starts from fresh meters.
        rack.report (rep);
        EXPECT_EQ ((float) rep.getProperty ("outPk"), 0.0f);
        EXPECT_EQ ((float) rep.getProperty ("inPk"), 1.0f);
    }
}

TEST (RackAudio, PrepareArgumentsAreSanitised)
{
    struct Case
    {
        double rate;
        int block;
        int channels;
        double wantRate;
        int wantBlock;
        int wantChannels;
    };
    // A rate must be finite and above 1000, or 48000 is used: 1000.0 is refused and 1000.5 kept.
    // The block size is raised to at least 1, and the channel count is held between 1 and 2.
    const Case cases[] = {
        { 44100.0, 512, 2, 44100.0, 512, 2 },
        { 1000.0, 1, 1, 48000.0, 1, 1 },
        { 0.0, 0, 0, 48000.0, 1, 1 },
        { std::numeric_limits<double>::quiet_NaN(), -5, 6, 48000.0, 1, 2 },
        { std::numeric_limits<double>::infinity(), 64, 2, 48000.0, 64, 2 },
        { 1000.5, 2, 2, 1000.5, 2, 2 },
    };
    for (const auto& k : cases)
    {
        auto cat = FakeCatalogue::product();
        Rack rack (cat.modules);
        rack.prepare (k.rate, k.block, k.channels);
        EXPECT_EQ (rack.sampleRate, k.wantRate);
        EXPECT_EQ (rack.blockSize, k.wantBlock);
        EXPECT_EQ (rack.channels, k.wantChannels);
        // The dry line holds one block plus 2.5 seconds, with the fraction cut off: at 1000.5 Hz
        // and blocks of 2 that is 2 + 2501 = 2503 samples.
        EXPECT_EQ (rack.delayBuffer.getNumSamples(), k.wantBlock + (int) (2.5 * k.wantRate));
        EXPECT_EQ ((*cat.engines)[0]->lastRate, k.wantRate);
        EXPECT_EQ ((*cat.engines)[0]->lastPrepareChannels, k.wantChannels);
    }
}

// The block has more channels than were prepared. Modules receive the full buffer, but the gain
// stages touch only the prepared channels, here channel 0.
TEST (RackAudio, ExtraChannelsReachModulesButNotTheRackStages)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    params[0] = 6.0f;
    rack.prepare (48000.0, 32, 1);
    rack.setOrderIds ({ "gate" });
    auto block = ones (32, 3);
    rack.process (block, params.data(), {});
    // The first block spends itself on the gain ramp, so a second one is measured. The assignment
    // yields the refilled buffer, which process then works on.
    rack.process (block = ones (32, 3), params.data(), {});
    auto& gate = *(*cat.engines)[(size_t) rack.indexOf ("gate")];
    EXPECT_EQ (gate.lastChannels, 3);
    EXPECT_NEAR (block.getSample (0, 5), 0.5f * std::pow (10.0f, 6.0f / 20.0f), 1e-6f);
    EXPECT_EQ (block.getSample (1, 5), 0.5f); // the module only
    EXPECT_EQ (block.getSample (2, 5), 0.5f);
}

TEST (RackAudio, LatencyTailAndIdleVisitTheActiveChain)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    rack.prepare (48000.0, 32, 2);
    auto& engines = *cat.engines;
    engines[(size_t) rack.indexOf ("eq")]->latency = 10;
    engines[(size_t) rack.indexOf ("limit")]->latency = 64;
    engines[(size_t) rack.indexOf ("gate")]->latency = 1000; // not chained
    // Latencies add up along the chain: eq's 10 and limit's 64 make 74. The 1000 of gate must not
    // count, as it is outside the chain.
    EXPECT_EQ (rack.latencySamples(), 74);
    EXPECT_EQ (rack.latencyHint (params.data()), 74);
    EXPECT_DOUBLE_EQ (rack.tailSeconds (params.data()), 2.5);
    rack.idle (params.data());
    EXPECT_EQ (engines[(size_t) rack.indexOf ("verb")]->idles.load(), 1);
    EXPECT_EQ (engines[(size_t) rack.indexOf ("gate")]->idles.load(), 0);

    rack.setOrderIds ({}); // waits for the audio thread: still the old chain
    EXPECT_EQ (rack.latencySamples(), 74);
    juce::AudioBuffer<float> block (2, 32);
    block.clear();
    rack.process (block, params.data(), {});
    EXPECT_EQ (rack.latencySamples(), 0);
    EXPECT_EQ (rack.tailSeconds (params.data()), 0.0);
}

TEST (RackAudio, WhetherAFaceIsShownReachesEveryModule)
{
    // In the chain or not: a module that joins the chain later already knows.
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    rack.prepare (48000.0, 32, 2);
    rack.setFaceShown (false);
    rack.setFaceShown (true);
    // Each fake keeps the values it was told in order, so the list also shows that both calls
    // arrived once and in sequence.
    for (size_t m = 0; m < cat.engines->size(); ++m)
        EXPECT_EQ ((*cat.engines)[m]->faces, (std::vector<bool> { false, true })) << cat.modules[m].id;
}

// Latency is read again for each block, with no new chain request needed. The dry read position
// then moves in one step, without a glide between the old and the new lag.
TEST (RackAudio, DryReadJumpsWhenTheLatencyChanges)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto params = rackParams (cat.modules);
    params[1] = 0.0f;
    rack.prepare (48000.0, 64, 2);
    rack.setOrderIds ({ "delay" });
    auto& delay = *(*cat.engines)[(size_t) rack.indexOf ("delay")];
    delay.latency = 64;

    const int total = 64 * 40;
    auto input = signal (total);
    for (int start = 0; start < total; start += 64)
    {
        if (start == 64 * 30)
            delay.latency = 10; // from this block on the dry side lags 10 samples
        juce::AudioBuffer<float> block (2, 64);
        for (int c = 0; c < 2; ++c)
            block.copyFrom (c, 0, input, c, start, 64);
        rack.process (block, params.data(), {});
        // By block 20, sample 1280, the blend glide and the first lag are behind, so the
        // comparison can be exact.
        if (start >= 64 * 20)
        {
            // At sample 1920 the read jumps ahead by 54 samples: output 1919 is input 1855 and
            // output 1920 is input 1910.
            const int lag = start >= 64 * 30 ? 10 : 64;
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ (block.getSample (1, i), input.getSample (1, start + i - lag)) << start + i;
        }
    }
}
