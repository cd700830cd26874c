// The LV2 plug-in as a small host of our own loads it (through lilv, from the build's bundle): made with
// the block-length options real hosts send, including Audacity's 8-byte integers, and with bad ones;
// then run over blocks of 1 to 1048576 frames.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/presets/presets.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include "KstThreadProbe.h"
#include "KstWait.h"
#include "ZvThreadNames.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace threads = kst::test::threads;

// ---------------------------------------------------------------------------------------------------
// The host's side: URIDs, the options array and the feature list.

struct UridTable
{
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> names { "" };

    LV2_URID map (const char* uri)
    {
        const auto it = ids.find (uri);
        if (it != ids.end())
            return it->second;
        names.emplace_back (uri);
        return ids[uri] = (LV2_URID) (names.size() - 1);
    }

    static LV2_URID mapFn (LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridTable*> (h)->map (uri); }
    static const char* unmapFn (LV2_URID_Unmap_Handle h, LV2_URID id)
    {
        auto& names = static_cast<UridTable*> (h)->names;
        return id > 0 && id < names.size() ? names[id].c_str() : nullptr;
    }
};

UridTable& urids()
{
    static UridTable table;
    return table;
}

LV2_URID urid (const char* uri) { return urids().map (uri); }

/** One option's value as the host hands it over: its declared type, its size in bytes, and the bytes. */
struct OptionValue
{
    const char* type = LV2_ATOM__Int;
    uint32_t size = 0;
    unsigned char bytes[8] {};
    bool nullData = false;

    template <typename T>
    static OptionValue of (const char* type, T v, uint32_t size = sizeof (T))
    {
        OptionValue o;
        o.type = type;
        o.size = size;
        static_assert (sizeof (T) <= sizeof (o.bytes));
        std::memcpy (o.bytes, &v, sizeof (T));
        return o;
    }
};

OptionValue int32Option (int32_t v) { return OptionValue::of (LV2_ATOM__Int, v); }
OptionValue int64AsInt (int64_t v) { return OptionValue::of (LV2_ATOM__Int, v); }   // Audacity's size_t

/** The buf-size options of one instantiation, in the order Audacity builds them. */
struct HostOptions
{
    OptionValue sequenceSize = int32Option (8192);
    OptionValue minBlock, maxBlock, nominalBlock;
    OptionValue sampleRate = OptionValue::of (LV2_ATOM__Float, 44100.0f);

    static HostOptions audacity (bool eightByteInts, int64_t maxFrames = 1048576)
    {
        HostOptions o;
        o.minBlock = eightByteInts ? int64AsInt (1) : int32Option (1);
        o.maxBlock = eightByteInts ? int64AsInt (maxFrames) : int32Option ((int32_t) maxFrames);
        o.nominalBlock = o.maxBlock;
        return o;
    }
};

/** Everything a plug-in instance sees of its host while it is made. */
struct HostFeatures
{
    explicit HostFeatures (const HostOptions& o, bool withOptions = true) : values (o)
    {
        const auto add = [this] (const char* key, const OptionValue& v)
        {
            options.push_back ({ LV2_OPTIONS_INSTANCE, 0, urid (key), v.size, urid (v.type),
                                 v.nullData ? nullptr : v.bytes });
        };
        add (LV2_BUF_SIZE__sequenceSize, values.sequenceSize);
        add (LV2_BUF_SIZE__minBlockLength, values.minBlock);
        add (LV2_BUF_SIZE__maxBlockLength, values.maxBlock);
        add (LV2_BUF_SIZE__nominalBlockLength, values.nominalBlock);
        add (LV2_PARAMETERS__sampleRate, values.sampleRate);
        options.push_back ({ LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr });
        optionsFeature.data = options.data();

        list = { &mapFeature, &unmapFeature, &boundedFeature };
        if (withOptions)
            list.push_back (&optionsFeature);
        list.push_back (nullptr);
    }

    HostFeatures (const HostFeatures&) = delete;

    HostOptions values;
    std::vector<LV2_Options_Option> options;
    LV2_URID_Map map { &urids(), UridTable::mapFn };
    LV2_URID_Unmap unmap { &urids(), UridTable::unmapFn };
    LV2_Feature mapFeature { LV2_URID__map, &map };
    LV2_Feature unmapFeature { LV2_URID__unmap, &unmap };
    LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    LV2_Feature optionsFeature { LV2_OPTIONS__options, nullptr };
    std::vector<const LV2_Feature*> list;
};

// ---------------------------------------------------------------------------------------------------
// The plug-in from the build's bundle.

struct Bundle
{
    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;
    std::string binary;

    Bundle()
    {
        LilvNode* bundle = lilv_new_file_uri (world, nullptr, KST_LV2_BUNDLE);
        lilv_world_load_bundle (world, bundle);
        lilv_node_free (bundle);

        LilvNode* uri = lilv_new_uri (world, KST_LV2_URI);
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
        lilv_node_free (uri);

        if (plugin != nullptr)
            if (char* path = lilv_file_uri_parse (lilv_node_as_uri (lilv_plugin_get_library_uri (plugin)), nullptr))
            {
                binary = path;
                lilv_free (path);
            }
    }

    ~Bundle() { lilv_world_free (world); }

    static Bundle& get()
    {
        static Bundle bundle;
        return bundle;
    }
};

constexpr uint32_t atomCapacity = 1 << 16;

/** A made instance with its ports connected to buffers of the largest block it will run. */
struct Instance
{
    Instance (double rate, HostFeatures& features, uint32_t maxFrames)
    {
        auto& b = Bundle::get();
        instance = lilv_plugin_instantiate (b.plugin, rate, features.list.data());
        if (instance == nullptr)
            return;

        const auto ports = lilv_plugin_get_num_ports (b.plugin);
        LilvNode* audioClass = lilv_new_uri (b.world, LV2_CORE__AudioPort);
        LilvNode* controlClass = lilv_new_uri (b.world, LV2_CORE__ControlPort);
        LilvNode* atomClass = lilv_new_uri (b.world, LV2_ATOM__AtomPort);
        LilvNode* inputClass = lilv_new_uri (b.world, LV2_CORE__InputPort);

        controls.resize (ports, 0.0f);
        for (uint32_t i = 0; i < ports; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (b.plugin, i);
            const bool input = lilv_port_is_a (b.plugin, port, inputClass);

            if (lilv_port_is_a (b.plugin, port, audioClass))
            {
                auto& buffers = input ? inputs : outputs;
                buffers.emplace_back (maxFrames, 0.0f);
                lilv_instance_connect_port (instance, i, buffers.back().data());
            }
            else if (lilv_port_is_a (b.plugin, port, controlClass))
            {
                LilvNode* def = nullptr;
                lilv_port_get_range (b.plugin, port, &def, nullptr, nullptr);
                controls[i] = def != nullptr ? lilv_node_as_float (def) : 0.0f;
                lilv_node_free (def);
                lilv_instance_connect_port (instance, i, &controls[i]);
            }
            else if (lilv_port_is_a (b.plugin, port, atomClass))
            {
                atoms.emplace_back (atomCapacity / sizeof (uint64_t), 0);
                auto* seq = reinterpret_cast<LV2_Atom_Sequence*> (atoms.back().data());
                (input ? inputAtoms : outputAtoms).push_back (seq);
                lilv_instance_connect_port (instance, i, seq);
            }
        }

        lilv_node_free (audioClass);
        lilv_node_free (controlClass);
        lilv_node_free (atomClass);
        lilv_node_free (inputClass);
        lilv_instance_activate (instance);
    }

    ~Instance()
    {
        if (instance != nullptr)
        {
            lilv_instance_deactivate (instance);
            lilv_instance_free (instance);
        }
    }

    /** Runs one block of `frames` from `in` (one vector per input channel) into the output buffers. */
    void run (const std::vector<std::vector<float>>& in, size_t offset, uint32_t frames)
    {
        for (size_t c = 0; c < inputs.size(); ++c)
            std::copy (in[c].begin() + (long) offset, in[c].begin() + (long) (offset + frames), inputs[c].begin());

        for (auto* seq : inputAtoms)
        {
            seq->atom.size = sizeof (LV2_Atom_Sequence_Body);
            seq->atom.type = urid (LV2_ATOM__Sequence);
            seq->body.unit = 0;
            seq->body.pad = 0;
        }
        for (auto* seq : outputAtoms)
        {
            seq->atom.size = atomCapacity - sizeof (LV2_Atom);
            seq->atom.type = urid (LV2_ATOM__Chunk);
        }

        lilv_instance_run (instance, frames);
    }

    LilvInstance* instance = nullptr;
    std::vector<std::vector<float>> inputs, outputs;
    std::vector<float> controls;
    std::vector<std::vector<uint64_t>> atoms;
    std::vector<LV2_Atom_Sequence*> inputAtoms, outputAtoms;
};

std::vector<std::vector<float>> noise (size_t channels, size_t frames, unsigned seed)
{
    std::mt19937 gen (seed);
    std::uniform_real_distribution<float> dist (-0.25f, 0.25f);
    std::vector<std::vector<float>> out (channels, std::vector<float> (frames));
    for (auto& ch : out)
        for (auto& s : ch)
            s = dist (gen);
    return out;
}

// Blocks of 1 to 1048576 frames, odd sizes among them, in a sequence that both halves of a test run.
const std::vector<uint32_t> blockSizes { 1, 2, 3, 64, 511, 4096, 65536, 1048576 };

class Lv2Host : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto& b = Bundle::get();
        ASSERT_NE (b.plugin, nullptr) << "the bundle " << KST_LV2_BUNDLE << " holds no " << KST_LV2_URI;
        // The plug-in under test is the one this build made, not one installed elsewhere.
        ASSERT_EQ (b.binary, std::string (KST_LV2_BINARY));
    }
};

/** The sum of squares of all output channels of one block. */
double energy (const Instance& inst, uint32_t frames)
{
    double e = 0.0;
    for (const auto& ch : inst.outputs)
        for (uint32_t i = 0; i < frames; ++i)
            e += (double) ch[i] * ch[i];
    return e;
}

bool allFinite (const Instance& inst, uint32_t frames)
{
    for (const auto& ch : inst.outputs)
        for (uint32_t i = 0; i < frames; ++i)
            if (! std::isfinite (ch[i]))
                return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------

// Audacity states its block lengths as atom:Int, but 8 bytes long (its sizes are size_t). The plug-in
// comes up, runs every block size up to the stated maximum, and gives exactly what an instance made
// with the same values in 4-byte integers gives.
TEST_F (Lv2Host, AudacityOptionsWithEightByteIntegersMakeAWorkingInstance)
{
    HostFeatures wide (HostOptions::audacity (true));
    HostFeatures narrow (HostOptions::audacity (false));
    ASSERT_EQ (wide.options[2].size, 8u);
    ASSERT_EQ (narrow.options[2].size, 4u);

    Instance b (44100.0, narrow, 1048576);
    ASSERT_NE (b.instance, nullptr) << "4-byte atom:Int block lengths were refused";
    Instance a (44100.0, wide, 1048576);
    ASSERT_NE (a.instance, nullptr) << "8-byte atom:Int block lengths were refused";
    ASSERT_EQ (a.inputs.size(), 2u);
    ASSERT_EQ (a.outputs.size(), 2u);

    size_t total = 0;
    for (auto n : blockSizes)
        total += n;
    const auto in = noise (2, total, 7);

    size_t offset = 0;
    for (auto n : blockSizes)
    {
        a.run (in, offset, n);
        b.run (in, offset, n);
        offset += n;

        SCOPED_TRACE ("block of " + std::to_string (n) + " frames");
        ASSERT_TRUE (allFinite (a, n));
        for (size_t c = 0; c < a.outputs.size(); ++c)
            ASSERT_EQ (0, std::memcmp (a.outputs[c].data(), b.outputs[c].data(), n * sizeof (float)))
                << "channel " << c << " differs from the 4-byte instance's";

        // The default rack passes noise through: a large block carries sound, not silence.
        if (n >= 4096)
            EXPECT_GT (energy (a, n), 1e-3 * n);
    }
}

// Any maximum a host may state, in either width, up to Audacity's 1048576 frames.
TEST_F (Lv2Host, BlockLengthsInEitherWidthUpToAMillionFrames)
{
    for (const int64_t max : { 1, 64, 512, 8192, 1048576 })
        for (const bool wide : { false, true })
        {
            SCOPED_TRACE ("max " + std::to_string (max) + (wide ? ", 8 bytes" : ", 4 bytes"));
            HostFeatures f (HostOptions::audacity (wide, max));
            Instance inst (48000.0, f, (uint32_t) max);
            ASSERT_NE (inst.instance, nullptr);

            const auto in = noise (2, (size_t) max, 3);
            inst.run (in, 0, (uint32_t) max);
            EXPECT_TRUE (allFinite (inst, (uint32_t) max));
        }
}

// The other numeric types and widths a block length may come in: read by the size given.
TEST_F (Lv2Host, BlockLengthInOtherNumericTypesAndWidths)
{
    const std::vector<std::pair<std::string, OptionValue>> cases {
        { "Long, 8 bytes", OptionValue::of (LV2_ATOM__Long, (int64_t) 512) },
        { "Long, 4 bytes", OptionValue::of (LV2_ATOM__Long, (int32_t) 512) },
        { "Int, 2 bytes", OptionValue::of (LV2_ATOM__Int, (int16_t) 512) },
        { "Float, 4 bytes", OptionValue::of (LV2_ATOM__Float, 512.0f) },
        { "Float, 8 bytes", OptionValue::of (LV2_ATOM__Float, 512.0) },
        { "Double, 8 bytes", OptionValue::of (LV2_ATOM__Double, 512.0) },
        { "Double, 4 bytes", OptionValue::of (LV2_ATOM__Double, 512.0f) },
    };

    for (const auto& [name, value] : cases)
    {
        SCOPED_TRACE (name);
        auto o = HostOptions::audacity (true);
        o.maxBlock = value;
        o.nominalBlock = value;
        HostFeatures f (o);
        Instance inst (48000.0, f, 512);
        ASSERT_NE (inst.instance, nullptr);
        const auto in = noise (2, 512, 5);
        inst.run (in, 0, 512);
        EXPECT_TRUE (allFinite (inst, 512));
        EXPECT_GT (energy (inst, 512), 1e-3 * 512);
    }
}

// Options no block can be prepared from: no instance, and no crash.
TEST_F (Lv2Host, BadBlockLengthsAreRefused)
{
    auto nullData = int64AsInt (1048576);
    nullData.nullData = true;

    const std::vector<std::pair<std::string, OptionValue>> cases {
        { "no data", nullData },
        { "Int, 3 bytes", OptionValue::of (LV2_ATOM__Int, (int32_t) 512, 3) },
        { "Int, 4096 bytes claimed", OptionValue::of (LV2_ATOM__Int, (int64_t) 512, 4096) },
        { "Int, 0 bytes", OptionValue::of (LV2_ATOM__Int, (int32_t) 512, 0) },
        { "zero, 4 bytes", int32Option (0) },
        { "zero, 8 bytes", int64AsInt (0) },
        { "negative, 4 bytes", int32Option (-512) },
        { "negative, 8 bytes", int64AsInt (-512) },
        { "2^32 + 512 as 8 bytes", int64AsInt ((int64_t (1) << 32) + 512) },
        { "2^40 as Long", OptionValue::of (LV2_ATOM__Long, int64_t (1) << 40) },
        { "largest 4-byte Int", int32Option (std::numeric_limits<int32_t>::max()) },
        { "NaN as Float", OptionValue::of (LV2_ATOM__Float, std::numeric_limits<float>::quiet_NaN()) },
        { "infinity as Double", OptionValue::of (LV2_ATOM__Double, std::numeric_limits<double>::infinity()) },
        { "-1e30 as Double", OptionValue::of (LV2_ATOM__Double, -1e30) },
        { "a string", OptionValue::of (LV2_ATOM__String, (int32_t) 0x00323135) },
    };

    for (const auto& [name, value] : cases)
    {
        SCOPED_TRACE (name);
        auto o = HostOptions::audacity (true);
        o.maxBlock = value;
        HostFeatures f (o);
        Instance inst (44100.0, f, 64);
        EXPECT_EQ (inst.instance, nullptr);
    }
}

// Odd values beside a good maximum, and a host that gives no options at all.
TEST_F (Lv2Host, OddOptionsBesideAGoodMaximum)
{
    {
        SCOPED_TRACE ("options feature missing");
        HostFeatures f (HostOptions::audacity (false), false);
        Instance inst (44100.0, f, 64);
        EXPECT_EQ (inst.instance, nullptr);
    }
    {
        SCOPED_TRACE ("odd minimum, nominal, sequence size and rate option");
        auto o = HostOptions::audacity (true, 4096);
        o.minBlock = int64AsInt (-5);
        o.nominalBlock = OptionValue::of (LV2_ATOM__Int, (int32_t) 5, 3);
        o.sequenceSize = int64AsInt (int64_t (1) << 40);
        o.sampleRate = OptionValue::of (LV2_ATOM__Float, std::numeric_limits<double>::quiet_NaN());
        HostFeatures f (o);
        Instance inst (44100.0, f, 4096);
        ASSERT_NE (inst.instance, nullptr);
        const auto in = noise (2, 4096, 9);
        inst.run (in, 0, 4096);
        EXPECT_TRUE (allFinite (inst, 4096));
    }
    for (const double rate : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity() })
    {
        SCOPED_TRACE ("sample rate " + std::to_string (rate));
        HostFeatures f (HostOptions::audacity (true, 512));
        Instance inst (rate, f, 512);
        EXPECT_EQ (inst.instance, nullptr);
    }
}

// The plug-in's description as hosts read it: no preset without a name.
TEST_F (Lv2Host, EveryPresetHasAName)
{
    auto& b = Bundle::get();
    LilvNode* presetClass = lilv_new_uri (b.world, LV2_PRESETS__Preset);
    LilvNode* label = lilv_new_uri (b.world, LILV_NS_RDFS "label");
    LilvNodes* presets = lilv_plugin_get_related (b.plugin, presetClass);
    size_t count = 0;
    LILV_FOREACH (nodes, i, presets)
    {
        const LilvNode* preset = lilv_nodes_get (presets, i);
        lilv_world_load_resource (b.world, preset);
        LilvNodes* labels = lilv_world_find_nodes (b.world, preset, label, nullptr);
        ASSERT_NE (labels, nullptr);
        ASSERT_EQ (lilv_nodes_size (labels), 1u) << lilv_node_as_uri (preset);
        EXPECT_STRNE (lilv_node_as_string (lilv_nodes_get_first (labels)), "") << lilv_node_as_uri (preset);
        lilv_nodes_free (labels);
        ++count;
    }
    EXPECT_GT (count, 0u) << "the manifest declares no preset: this test checked nothing";
    lilv_nodes_free (presets);
    lilv_node_free (label);
    lilv_node_free (presetClass);
}

/** The threads with the plug-in's message thread's name once `holds` says yes of them (looked at until then,
    for a minute at most). */
std::vector<int> messageThreadsOnceThey (bool (*holds) (const std::vector<int>&))
{
    std::vector<int> named;
    kst::test::waitUntil ([&] { return holds (named = threads::named (zv::messageThreadName)); });
    return named;
}

bool none (const std::vector<int>& named) { return named.empty(); }
bool one (const std::vector<int>& named) { return named.size() == 1; }

// An instance nobody looks at (no editor) costs its host nothing beyond its audio: the plug-in's message
// thread sleeps until a message or a timer needs it (its idle work comes four times a second), where a
// thread that looked for work every millisecond would wake a thousand times a second. Freed, the thread
// ends with the last instance.
TEST_F (Lv2Host, AnInstanceNobodyLooksAtLeavesItsMessageThreadAsleep)
{
    // An earlier instance's thread, told to stop and done with its work, may still be on its way out of the
    // system (the framework's threads are detached: nothing waits for their very end).
    ASSERT_TRUE (messageThreadsOnceThey (none).empty()) << "a message thread outlived the last instance";
    HostFeatures f (HostOptions::audacity (false, 512));
    auto inst = std::make_unique<Instance> (48000.0, f, 512);
    ASSERT_NE (inst->instance, nullptr);
    // The thread takes its name when its loop first finds nothing to do. A thread it starts (the framework's
    // timer thread) carries the same name until that thread first runs and names itself: the plug-in's
    // message thread is the one left with the name.
    const auto messageThreads = messageThreadsOnceThey (one);
    ASSERT_EQ (messageThreads.size(), 1u) << "the plug-in runs no message thread of its own: this test checks nothing";

    const auto in = noise (inst->inputs.size(), 512, 3);
    for (int i = 0; i < 20; ++i)
        inst->run (in, 0, 512);
    // Over two seconds of the thread's life, while blocks run at about the pace of sound.
    const auto before = threads::switchesOf (messageThreads[0]);
    const auto start = std::chrono::steady_clock::now();
    for (auto next = start; next < start + std::chrono::seconds (2); next += std::chrono::microseconds (10667))
    {
        inst->run (in, 0, 512);
        std::this_thread::sleep_until (next);
    }
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const double wakeups = (double) (threads::switchesOf (messageThreads[0]) - before) / seconds;
    std::printf ("the plug-in's message thread: %.0f wake-ups a second\n", wakeups);
    EXPECT_LT (wakeups, 100.0) << "wake-ups of the plug-in's message thread per second";

    // Freeing the last instance stops the thread, asleep or not. "Ends with its instance": once the free has
    // returned, the thread has left its loop for good. It may still be on its way out of the system (the
    // framework's threads are detached, nothing waits for their very last steps), but from then on it never
    // sleeps in a wait of the loop again: it is gone, or running its exit. It is looked at from the moment the
    // free returns until it has gone.
    std::atomic<bool> freed { false };
    std::thread host ([&] { inst.reset(); freed = true; });
    if (! kst::test::waitUntil ([&] { return freed.load(); }))
    {
        std::fprintf (stderr, "freeing the instance did not end within 60 s: its message thread does not stop\n");
        std::_Exit (3);
    }
    host.join();
    std::string asleep;
    const bool gone = kst::test::waitUntil ([&] {
        const auto call = threads::sleepingCallOf (messageThreads[0]);
        if (! call.empty() && asleep.empty())
            asleep = call;
        return threads::nameOf (messageThreads[0]).empty();
    });
    EXPECT_EQ (asleep, "") << "after the free returned, the message thread still slept in " << asleep;
    EXPECT_TRUE (gone) << "the message thread outlived the last instance";
    EXPECT_TRUE (messageThreadsOnceThey (none).empty()) << "a message thread outlived the last instance";
}
} // namespace

namespace
{

/** The numbers of this process's open event descriptors. */
std::vector<int> eventDescriptors()
{
    std::vector<int> out;
    if (DIR* d = ::opendir ("/proc/self/fd"))
    {
        while (const auto* e = ::readdir (d))
        {
            char target[64] {};
            const auto path = std::string ("/proc/self/fd/") + e->d_name;
            if (::readlink (path.c_str(), target, sizeof target - 1) > 0 && std::string (target) == "anon_inode:[eventfd]")
                out.push_back (std::atoi (e->d_name));
        }
        ::closedir (d);
    }
    return out;
}

// What the exit handler of the host below looks at: the event descriptors that came with the instance.
std::vector<int> exitPluginEvents;

/** The host's exit handler, registered before the plug-in was loaded, so that it runs after every static of
    the plug-in's was destroyed, with the instance still alive. It ends the process with what it found. */
void lookAtExit()
{
    std::vector<int> closed;
    for (const int fd : exitPluginEvents)
        if (::fcntl (fd, F_GETFD) < 0)
            closed.push_back (fd);
    const bool thread = ! threads::named (zv::messageThreadName).empty();
    std::fprintf (stderr, "at the host's exit: the plug-in's message thread %s; %zu of its %zu event descriptors closed under it\n",
                  thread ? "runs" : "is gone", closed.size(), exitPluginEvents.size());
    std::_Exit (! thread ? 4 : exitPluginEvents.empty() ? 5 : closed.empty() ? 0 : 3);
}

} // namespace

// A host that exits with an instance alive (or frees it only from an exit handler it registered before it
// loaded the plug-in) has the plug-in's statics destroyed, in the reverse order of their making, while the
// plug-in's message thread, which belongs to the instance, runs on asleep in its poll. Nothing it polls, or
// is woken by when stopped, may have closed under it: the number of a closed descriptor is the host's to
// give to a file of its own, which the thread would then read, and the stop write into.
TEST_F (Lv2Host, TheMessageThreadOutlivesThePluginsStaticsWithNothingClosedUnderIt)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe"); // a fresh process, which loads the plug-in after the handler
    EXPECT_EXIT (
        {
            std::atexit (lookAtExit);
            const auto before = eventDescriptors();
            auto* f = new HostFeatures (HostOptions::audacity (false, 512)); // never freed: the host exits with it
            auto* inst = new Instance (48000.0, *f, 512);
            if (inst->instance == nullptr)
                std::_Exit (6);
            // The thread takes its name when its loop first finds nothing to do, and sleeps from then on.
            if (! kst::test::waitUntil ([] { return ! threads::named (zv::messageThreadName).empty(); }))
                std::_Exit (7);
            inst->run (noise (inst->inputs.size(), 512, 5), 0, 512);
            for (const int fd : eventDescriptors())
                if (std::find (before.begin(), before.end(), fd) == before.end())
                    exitPluginEvents.push_back (fd);
            std::exit (0);
        },
        ::testing::ExitedWithCode (0), "message thread runs; 0 of its [1-9][0-9]* event descriptors closed");
}

namespace
{

// The host below holds the plug-in's message thread inside the processor's idle tick from a handler of the
// signal the plug-in raises there (KST_TICK_SIGNAL_FOR_TESTS), and frees the instance meanwhile. The handler
// only reads and writes these and sleeps (what a handler may do).
std::atomic<bool> holdTicks { false };           // the host knows the message thread: the next tick is held
std::atomic<int> tickHandlerEntries { 0 };       // ticks that met the handler since
std::atomic<bool> tickHeld { false };            // the handler holds a tick now
std::atomic<bool> tickOnMessageThread { false }; // the held tick ran on the plug-in's message thread
std::atomic<bool> freeingEnded { false };        // the host's free returned
std::atomic<bool> heldLongEnough { false };      // the free has waited past the hold's limit, by its counting thread
std::atomic<bool> freedUnderTheTick { false };   // the free returned while the tick was held
std::atomic<int> messageThreadId { 0 };

void holdTheTick (int)
{
    if (! holdTicks.load() || tickHandlerEntries.fetch_add (1) != 0)
        return; // the first tick once the host knows the message thread only
    tickOnMessageThread = (int) ::gettid() == messageThreadId.load();
    tickHeld = true;
    // Until the free ends (the fault) or has surely waited past the limit; a free that does neither is let go
    // after a minute (it waits for this thread's end: the hold gave up and the instance is gone).
    const timespec pause { 0, 100000 };
    for (int i = 0; i < 600000 && ! freeingEnded.load() && ! heldLongEnough.load(); ++i)
        ::nanosleep (&pause, nullptr);
    freedUnderTheTick = freeingEnded.load();
    tickHeld = false;
}

} // namespace

// The plug-in's message thread is inside the processor's idle tick, kept there past the hold's limit, while
// the host frees the instance on a thread of its own: the free waits until the tick is over, and nothing is
// used after it was freed (the process ends cleanly). Run in a process of its own: the old fault crashed it.
TEST_F (Lv2Host, AnInstanceFreedWhileItsMessageThreadIsInsideATickWaitsForTheTick)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (
        {
            ::setenv ("KST_TICK_SIGNAL_FOR_TESTS", std::to_string (SIGUSR2).c_str(), 1);
            struct sigaction action {};
            action.sa_handler = holdTheTick;
            sigemptyset (&action.sa_mask);
            ::sigaction (SIGUSR2, &action, nullptr);

            HostFeatures f (HostOptions::audacity (false, 512));
            auto inst = std::make_unique<Instance> (48000.0, f, 512);
            if (inst->instance == nullptr)
                std::_Exit (6);
            if (! kst::test::waitUntil ([] { return threads::named (zv::messageThreadName).size() == 1; }))
                std::_Exit (7);
            messageThreadId = threads::named (zv::messageThreadName)[0];
            holdTicks = true;
            inst->run (noise (inst->inputs.size(), 512, 5), 0, 512);
            // The idle ticks come four times a second once the instance is prepared.
            if (! kst::test::waitUntil ([] { return tickHeld.load(); }))
                std::_Exit (8);

            // The thread that counts the hold's waits must have woken after 4 s of the free, with the tick still
            // held, before the tick ends by itself: a hold that gave up after 3 s has let the free end by then.
            const auto freeing = std::chrono::steady_clock::now();
            std::thread watchdogWatch ([freeing] {
                long long base = -1;
                while (! freeingEnded.load())
                {
                    const auto counters = threads::named (zv::holdWatchdogName);
                    const auto n = counters.size() == 1 ? threads::switchesOf (counters[0]) : -1;
                    if (std::chrono::steady_clock::now() >= freeing + std::chrono::seconds (4))
                    {
                        if (base < 0)
                            base = n;
                        else if (n > base)
                        {
                            heldLongEnough = true;
                            return;
                        }
                    }
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                }
            });
            std::thread host ([&inst] {
                inst.reset();
                freeingEnded = true;
            });
            host.join();
            watchdogWatch.join();
            std::fprintf (stderr, "tick held on the message thread: %s; freed under the tick: %s; held past the limit: %s\n",
                          tickOnMessageThread ? "yes" : "no", freedUnderTheTick ? "yes" : "no", heldLongEnough ? "yes" : "no");
            std::_Exit (tickOnMessageThread && ! freedUnderTheTick && heldLongEnough ? 0 : 3);
        },
        ::testing::ExitedWithCode (0), "tick held on the message thread: yes; freed under the tick: no; held past the limit: yes");
}
