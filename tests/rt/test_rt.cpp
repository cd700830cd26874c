// The audio thread never allocates, frees or waits: the rack and every module engine, built by their
// factories and prepared, are fed many blocks while knobs move, chains change and reports, idle calls,
// messages and state texts run in between. Only the process calls are watched (RtWatch.h).
#include "KstCatalog.h"
#include "KstEngine.h"
#include "KstTestUtil.h"
#include "RtWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{
constexpr int maxBlock = 512; // prepared block size, samples

/** Block lengths cycled through: whole blocks, single samples and the chunk borders around 128. */
constexpr int blockLengths[] = { 512, 1, 127, 128, 129, 300, 511, 64, 512, 257 };

/** A watched process call: counts nothing but what `process` itself does. */
void watchedProcess (zv::Engine& engine, juce::AudioBuffer<float>& block, const float* params,
                     const zv::HostInfo& host)
{
    kst::rt::AudioScope audio;
    engine.process (block, params, host);
}

/** Fails the test when anything was counted, naming the last call seen. */
void expectNothingCounted (const char* what)
{
    const auto c = kst::rt::counts();
    EXPECT_EQ (c.allocations, 0) << what << ": allocations on the audio thread (last: " << c.last << ")";
    EXPECT_EQ (c.deallocations, 0) << what << ": deallocations on the audio thread (last: " << c.last << ")";
    EXPECT_EQ (c.waits, 0) << what << ": blocking waits on the audio thread (last: " << c.last << ")";
}

/** A legal random value of one knob: whole numbers for choices and toggles. */
float randomValue (const zv::ParamSpec& spec, std::mt19937& rng)
{
    if (spec.kind != 0)
    {
        std::uniform_int_distribution<int> pick ((int) std::lrint (spec.min), (int) std::lrint (spec.max));
        return (float) pick (rng);
    }
    std::uniform_real_distribution<float> pick (spec.min, spec.max);
    // Now and then the ends of the range, where designs are most extreme.
    const int r = (int) (rng() % 8);
    return r == 0 ? spec.min : r == 1 ? spec.max : pick (rng);
}

/** Fills the block with the next n samples of a test signal: noise, tone bursts, silence, and now and
    then a not-a-number, an infinity or an absurd value. */
void fillInput (juce::AudioBuffer<float>& block, int n, long long& t, int round, std::mt19937& rng)
{
    std::uniform_real_distribution<float> white (-0.5f, 0.5f);
    const int kind = (round / 10) % 4;
    for (int c = 0; c < block.getNumChannels(); ++c)
    {
        float* x = block.getWritePointer (c);
        for (int i = 0; i < n; ++i)
        {
            const double s = (double) (t + i);
            x[i] = kind == 0   ? white (rng)
                   : kind == 1 ? (float) (0.9 * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * s / 48000.0))
                   : kind == 2 ? 0.0f
                               : 1.0e-30f * white (rng);
        }
    }
    if (round % 37 == 5 && n > 2)
    {
        block.setSample (0, n / 2, std::numeric_limits<float>::quiet_NaN());
        block.setSample (block.getNumChannels() - 1, 1, std::numeric_limits<float>::infinity());
        block.setSample (0, n - 1, 1.0e30f);
    }
    t += n;
}

/** A host transport that changes from round to round: stopped, playing with a position, other tempi. */
zv::HostInfo hostFor (int round)
{
    zv::HostInfo host;
    if (round % 3 != 0)
    {
        host.hasBpm = true;
        host.bpm = 60.0 + (double) ((round * 7) % 140);
        host.playing = round % 3 == 1;
        host.hasPosition = host.playing;
        host.ppq = 0.37 * round;
        host.timeSigNumerator = 3 + round % 4;
    }
    return host;
}

/** Page messages a module may or may not handle; none of them may disturb the audio side. */
juce::var moduleMessage (int round)
{
    switch (round % 5)
    {
        case 0: return juce::JSON::parse (R"({"type": "set", "k": "listen", "v": true})");
        case 1: return juce::JSON::parse (R"({"type": "set", "k": "listen", "v": false})");
        case 2: return juce::JSON::parse (R"({"type": "set", "k": "view", "v": 2})");
        case 3: return juce::JSON::parse (R"({"cmd": "learn"})");
        default: return juce::var ("noise");
    }
}

/** Drives one engine: `rounds` blocks, knobs moving before each, the message side busy between them. */
void drive (zv::Engine& engine, const std::vector<zv::ParamSpec>& knobs, std::vector<float>& values, int rounds,
            int channels, unsigned seed)
{
    std::mt19937 rng (seed);
    juce::AudioBuffer<float> storage (channels, maxBlock);
    long long t = 0;
    for (int round = 0; round < rounds; ++round)
    {
        // Message side, not watched.
        const int moves = 1 + (int) (rng() % 3);
        for (int k = 0; k < moves && ! knobs.empty(); ++k)
        {
            const size_t i = rng() % knobs.size();
            values[i] = randomValue (knobs[i], rng);
        }
        if (round % 4 == 0)
        {
            juce::DynamicObject report;
            engine.report (report);
            engine.idle (values.data());
            (void) engine.latencySamples();
            (void) engine.tailSeconds (values.data());
        }
        if (round % 9 == 0)
            engine.message (moduleMessage (round / 9));
        if (round % 50 == 25)
            engine.restoreState (engine.saveState());

        const int n = blockLengths[(size_t) round % std::size (blockLengths)];
        juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), channels, n);
        fillInput (block, n, t, round, rng);
        const auto host = hostFor (round);

        watchedProcess (engine, block, values.data(), host);
    }
}

/** Every output sample of a block is finite. */
bool allFinite (const juce::AudioBuffer<float>& block)
{
    for (int c = 0; c < block.getNumChannels(); ++c)
        for (int i = 0; i < block.getNumSamples(); ++i)
            if (! std::isfinite (block.getSample (c, i)))
                return false;
    return true;
}

/** The rack with its lock and chain hand-over visible to the tests. */
struct RackProbe : kst::Engine
{
    using kst::Engine::lock;
    using kst::Engine::pendingFlag;

    /** Ids of the chain the audio thread runs. */
    juce::StringArray activeIds() const
    {
        juce::StringArray ids;
        for (int i = 0; i < activeCount; ++i)
            ids.add (modules[(size_t) activeOrder[(size_t) i]].id);
        return ids;
    }
};

/** The rack's parameter array at its defaults, and the specs of every entry (the rack's own four first). */
std::vector<zv::ParamSpec> rackSpecs()
{
    const auto spec = [] (const char* id, int kind, float min, float max, float def)
    {
        zv::ParamSpec s;
        s.id = id;
        s.kind = kind;
        s.min = min;
        s.max = max;
        s.def = def;
        return s;
    };
    std::vector<zv::ParamSpec> specs { spec ("in", 0, -24.0f, 24.0f, 0.0f), spec ("blend", 0, 0.0f, 100.0f, 100.0f),
                                       spec ("out", 0, -24.0f, 24.0f, 0.0f), spec ("bypass", 2, 0.0f, 1.0f, 0.0f) };
    for (const auto& m : kst::allModules())
        for (const auto& k : m.params)
            specs.push_back (k);
    return specs;
}

std::vector<float> defaultsOf (const std::vector<zv::ParamSpec>& specs)
{
    std::vector<float> v;
    for (const auto& s : specs)
        v.push_back (s.def);
    return v;
}

/** A random chain: some of the twelve ids in a random order (sometimes none, sometimes all). */
juce::StringArray randomChain (std::mt19937& rng)
{
    juce::StringArray ids;
    for (const auto& m : kst::allModules())
        ids.add (m.id);
    std::shuffle (ids.begin(), ids.end(), rng);
    const int keep = (int) (rng() % 13);
    ids.removeRange (keep, ids.size());
    return ids;
}

juce::String orderJson (const juce::StringArray& ids)
{
    juce::Array<juce::var> list;
    for (const auto& id : ids)
        list.add (id);
    auto* obj = new juce::DynamicObject();
    obj->setProperty ("cmd", "order");
    obj->setProperty ("order", list);
    return juce::JSON::toString (juce::var (obj), true);
}

/** One message-side chain change, by turns through each door the rack has. */
void changeChain (kst::Engine& rack, int turn, std::mt19937& rng)
{
    const auto ids = randomChain (rng);
    switch (turn % 4)
    {
        case 0: rack.setOrderIds (ids); break;
        case 1: rack.message (juce::JSON::parse (orderJson (ids))); break;
        case 2: rack.restoreState (rack.saveState()); rack.setOrderIds (ids); break;
        default:
            rack.restoreState ("{\"order\": " + juce::JSON::toString (juce::JSON::parse (orderJson (ids))["order"], true)
                               + ", \"states\": {}}");
            break;
    }
}

/** Drives the rack on one thread: chain changes, knobs and reports between watched blocks. */
void driveRack (kst::Engine& rack, int rounds, int channels, unsigned seed)
{
    std::mt19937 rng (seed);
    const auto specs = rackSpecs();
    auto values = defaultsOf (specs);
    juce::AudioBuffer<float> storage (channels, maxBlock + 1);
    long long t = 0;
    int nonFinite = 0;
    for (int round = 0; round < rounds; ++round)
    {
        const int moves = 1 + (int) (rng() % 6);
        for (int k = 0; k < moves; ++k)
        {
            const size_t i = rng() % specs.size();
            if (i != 3) // the shell's bypass is never read by the rack
                values[i] = randomValue (specs[i], rng);
        }
        if (round % 5 == 0)
            changeChain (rack, round / 5, rng);
        if (round % 3 == 0)
        {
            juce::DynamicObject report;
            rack.report (report);
            rack.idle (values.data());
            (void) rack.latencySamples();
            (void) rack.tailSeconds (values.data());
            (void) rack.saveState();
        }
        if (round % 11 == 0)
            rack.message (juce::JSON::parse (R"({"cmd": "mod", "id": "denoise", "v": {"type": "set", "k": "listen", "v": true}})"));

        // Now and then one sample more than prepared: the block passes through untouched.
        const int n = round % 97 == 13 ? maxBlock + 1 : blockLengths[(size_t) round % std::size (blockLengths)];
        juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), channels, n);
        fillInput (block, n, t, round, rng);
        const auto host = hostFor (round);

        watchedProcess (rack, block, values.data(), host);
        nonFinite += allFinite (block) ? 0 : 1;
    }
    EXPECT_EQ (nonFinite, 0) << "blocks with a sample that is not finite";
}
} // namespace

// The watch itself counts what it should: otherwise every test below would pass for nothing.
TEST (RtWatch, CountsAllocationsAndWaitsOnlyOnTheMarkedThread)
{
    static std::atomic<int*> escape { nullptr };

    kst::rt::reset();
    escape = new int (1);
    delete escape.exchange (nullptr);
    EXPECT_EQ (kst::rt::counts().allocations, 0);

    {
        kst::rt::AudioScope audio;
        escape = new int (2);
    }
    EXPECT_EQ (kst::rt::counts().allocations, 1);
    {
        kst::rt::AudioScope audio;
        delete escape.exchange (nullptr);
    }
    EXPECT_EQ (kst::rt::counts().deallocations, 1);

    // The C allocator as JUCE's heap blocks reach it.
    static std::atomic<float*> seen { nullptr };
    volatile int size = 1000;
    kst::rt::reset();
    {
        kst::rt::AudioScope audio;
        juce::HeapBlock<float> block ((size_t) size);
        seen = block.get();
    }
    EXPECT_GE (kst::rt::counts().allocations, 1);
    EXPECT_GE (kst::rt::counts().deallocations, 1);

    // Waiting locks: a JUCE spin lock entered, a critical section, a standard mutex. Trying is fine.
    juce::SpinLock spin;
    juce::CriticalSection section;
    std::mutex mutex;
    kst::rt::reset();
    {
        kst::rt::AudioScope audio;
        if (spin.tryEnter())
            spin.exit();
    }
    EXPECT_EQ (kst::rt::counts().waits, 0);
    const struct
    {
        const char* name;
        std::function<void()> take;
    } locks[] = {
        { "spin lock", [&] { const juce::SpinLock::ScopedLockType hold (spin); } },
        { "critical section", [&] { const juce::ScopedLock hold (section); } },
        { "mutex", [&] { const std::lock_guard<std::mutex> hold (mutex); } },
    };
    for (const auto& lock : locks)
    {
        kst::rt::reset();
        {
            kst::rt::AudioScope audio;
            lock.take();
        }
        EXPECT_GE (kst::rt::counts().waits, 1) << lock.name;
    }

    // An engine that allocates in its process call is caught through the same path the tests use.
    struct Greedy : zv::Engine
    {
        std::vector<float> grown;
        void prepare (double, int, int) override {}
        void process (juce::AudioBuffer<float>& b, const float*, const zv::HostInfo&) override
        {
            grown.push_back (b.getSample (0, 0));
        }
        void report (juce::DynamicObject&) override {}
        void message (const juce::var&) override {}
    } greedy;
    std::vector<float> none;
    kst::rt::reset();
    drive (greedy, {}, none, 20, 2, 1u);
    EXPECT_GE (kst::rt::counts().allocations, 1);

    // Another thread is never counted.
    kst::rt::reset();
    std::thread other ([] { delete new int (3); });
    other.join();
    EXPECT_EQ (kst::rt::counts().allocations, 0);
    kst::rt::reset();
}

// Every catalogue module's engine, built by its factory as the rack builds it, at two rates, stereo
// and mono.
TEST (RealTime, EveryModuleEngineNeitherAllocatesNorWaits)
{
    const auto catalogue = kst::allModules();
    ASSERT_EQ (catalogue.size(), 12u);
    for (size_t m = 0; m < catalogue.size(); ++m)
    {
        const auto& module = catalogue[m];
        SCOPED_TRACE (module.id);
        auto engine = module.make();
        ASSERT_NE (engine, nullptr);
        auto values = defaultsOf (module.params);

        const struct
        {
            double rate;
            int channels;
        } setups[] = { { 48000.0, 2 }, { 96000.0, 2 }, { 44100.0, 1 } };
        for (const auto& setup : setups)
        {
            engine->prepare (setup.rate, maxBlock, setup.channels);
            (void) engine->latencyHint (values.data());
            kst::rt::reset();
            drive (*engine, module.params, values, 400, setup.channels, 1000u + (unsigned) m);
            expectNothingCounted (module.id);
        }
    }
}

// The rack on one thread: knobs, chain changes by every door, reports, idle and state texts between
// blocks; blocks of every length up to one sample more than prepared.
TEST (RealTime, RackNeitherAllocatesNorWaits)
{
    kst::Engine rack;
    rack.prepare (48000.0, maxBlock, 2);
    kst::rt::reset();
    driveRack (rack, 1500, 2, 7u);
    expectNothingCounted ("rack, stereo");

    rack.prepare (44100.0, maxBlock, 1);
    kst::rt::reset();
    driveRack (rack, 300, 1, 8u);
    expectNothingCounted ("rack, mono");
}

// The rack with a real audio thread: the message thread changes knobs and chains and takes reports
// while blocks run; only the audio thread is watched.
TEST (RealTime, RackUnderAMessageThreadNeitherAllocatesNorWaits)
{
    kst::Engine rack;
    rack.prepare (48000.0, 256, 2);
    const auto specs = rackSpecs();
    std::vector<std::atomic<float>> shared (specs.size());
    for (size_t i = 0; i < specs.size(); ++i)
        shared[i] = specs[i].def;

    std::atomic<bool> done { false };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> finite { true };
    kst::rt::reset();

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, 256);
        std::vector<float> params (specs.size());
        std::mt19937 rng (3);
        long long t = 0;
        int round = 0;
        while (! done.load())
        {
            // The shell's part: a flat copy of the parameter values for this block.
            for (size_t i = 0; i < params.size(); ++i)
                params[i] = shared[i].load (std::memory_order_relaxed);
            fillInput (block, 256, t, round++, rng);
            watchedProcess (rack, block, params.data(), {});
            if (! allFinite (block))
                finite = false;
            ++blocks;
        }
    });

    std::mt19937 rng (4);
    constexpr int rounds = 300;
    const bool started = kst::test::waitUntil ([&] { return blocks.load() > 0; });
    EXPECT_TRUE (started) << "the audio thread ran no block within a minute";
    for (int round = 0; started && round < rounds; ++round)
    {
        for (int k = 0; k < 4; ++k)
        {
            const size_t i = rng() % specs.size();
            if (i != 3)
                shared[i] = randomValue (specs[i], rng);
        }
        changeChain (rack, round, rng);
        juce::DynamicObject report;
        rack.report (report);
        const std::vector<float> now (specs.size(), 0.0f);
        rack.idle (now.data());
        (void) rack.latencySamples();

        // The audio thread runs three blocks after this round's changes before the next round's.
        const int seen = blocks.load();
        if (! kst::test::waitUntil ([&] { return blocks.load() >= seen + 3; }))
        {
            ADD_FAILURE() << "the audio thread ran no three blocks within a minute, round " << round;
            break;
        }
    }
    done = true;
    audio.join();

    EXPECT_GE (blocks.load(), 3 * rounds);
    EXPECT_TRUE (finite.load());
    expectNothingCounted ("rack under a message thread");
}

// A chain change waiting while the message side holds the rack's lock: the audio thread goes on with
// the old chain instead of waiting, and takes the new one at the first block after the lock is free.
TEST (RealTime, HeldRackLockDoesNotBlockTheAudioThread)
{
    RackProbe rack;
    rack.prepare (48000.0, maxBlock, 2);
    const auto specs = rackSpecs();
    const auto params = defaultsOf (specs);
    const auto before = rack.activeIds();
    ASSERT_EQ (before, kst::Engine::defaultOrder());

    rack.setOrderIds ({ "gate", "delay" });
    ASSERT_TRUE (rack.pendingFlag.load());

    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    kst::rt::reset();

    rack.lock.enter(); // the message side holds the lock
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, maxBlock);
        block.clear();
        for (int i = 0; i < 50; ++i)
            watchedProcess (rack, block, params.data(), {});
        const std::lock_guard<std::mutex> hold (m);
        finished = true;
        cv.notify_all();
    });

    bool inTime = false;
    {
        std::unique_lock<std::mutex> wait (m);
        inTime = cv.wait_for (wait, std::chrono::seconds (30), [&] { return finished; });
    }
    EXPECT_TRUE (inTime) << "process waited for the rack's lock";
    EXPECT_TRUE (rack.pendingFlag.load());
    EXPECT_EQ (rack.activeIds(), before);
    rack.lock.exit();
    audio.join();
    expectNothingCounted ("rack with its lock held");

    // With the lock free the next block adopts the waiting chain.
    juce::AudioBuffer<float> block (2, maxBlock);
    block.clear();
    watchedProcess (rack, block, params.data(), {});
    EXPECT_FALSE (rack.pendingFlag.load());
    EXPECT_EQ (rack.activeIds(), juce::StringArray ({ "gate", "delay" }));
    expectNothingCounted ("rack adopting a chain");
}
