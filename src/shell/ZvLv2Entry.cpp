// The LV2 plug-in's entry: the framework's descriptor, made with the host's options as hosts really send
// them.
//
// A host states the block lengths it will run in an options array. The framework reads a numeric option
// only when its size is exactly its declared type's (a 4-byte atom:Int) and sizes its buffers from the
// maximum block length unchecked. Audacity states its block lengths as atom:Int values 8 bytes long (its
// sizes are size_t), so the framework found no maximum and Audacity listed the plug-in as incompatible;
// a zero or negative maximum went straight into the buffers' sizes.
//
// The framework's descriptor is compiled under another name (cmake/KstPlugin.cmake). This one has the
// same functions and data; only its instantiate differs: it hands the framework a copy of the options in
// which every numeric value stands in its own type's width, and it makes no instance from a maximum block
// length, a sample rate or an options array it cannot use.

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

extern "C" const LV2_Descriptor* zv_juce_lv2_descriptor (uint32_t index);

namespace
{
// The longest block (frames) the plug-in prepares for. Every module's buffers are sized for it: an
// instance holds about 16 MB more at 2^20 frames (Audacity's) than at a few thousand, 260 MB more at 2^24.
constexpr int64_t largestBlock = int64_t (1) << 24;

// More options than any host states: an array with no end within this many is not read further.
constexpr size_t mostOptions = 1024;

void refuse (const std::string& why)
{
    std::fprintf (stderr, "Kestrow (LV2): not instantiated: %s\n", why.c_str());
}

struct Types
{
    explicit Types (const LV2_URID_Map& m)
        : boolean (m.map (m.handle, LV2_ATOM__Bool)),
          int32 (m.map (m.handle, LV2_ATOM__Int)),
          int64 (m.map (m.handle, LV2_ATOM__Long)),
          float32 (m.map (m.handle, LV2_ATOM__Float)),
          float64 (m.map (m.handle, LV2_ATOM__Double)),
          maxBlock (m.map (m.handle, LV2_BUF_SIZE__maxBlockLength))
    {}

    bool isInteger (LV2_URID t) const { return t == boolean || t == int32 || t == int64; }
    bool isReal (LV2_URID t) const { return t == float32 || t == float64; }

    /** The width in bytes a value of this type has, 0 for a type that is not a number. */
    uint32_t widthOf (LV2_URID t) const
    {
        if (t == boolean || t == int32 || t == float32)
            return 4;
        if (t == int64 || t == float64)
            return 8;
        return 0;
    }

    LV2_URID boolean, int32, int64, float32, float64, maxBlock;
};

/** A number as the host gave it: an integer or a real, whichever its declared type is. */
struct Number
{
    bool integer = true;
    int64_t i = 0;
    double d = 0.0;
};

template <typename T>
T readAs (const void* p)
{
    T v;
    std::memcpy (&v, p, sizeof (T));
    return v;
}

/** The option's value read by the width it came in: integers of 1, 2, 4 or 8 bytes, reals of 4 or 8. */
std::optional<Number> readByWidth (const LV2_Options_Option& o, const Types& t)
{
    if (o.value == nullptr)
        return {};

    Number n;

    if (t.isInteger (o.type))
    {
        switch (o.size)
        {
            case 1: n.i = readAs<int8_t> (o.value); break;
            case 2: n.i = readAs<int16_t> (o.value); break;
            case 4: n.i = readAs<int32_t> (o.value); break;
            case 8: n.i = readAs<int64_t> (o.value); break;
            default: return {};
        }
        return n;
    }

    if (t.isReal (o.type))
    {
        n.integer = false;
        switch (o.size)
        {
            case 4: n.d = (double) readAs<float> (o.value); break;
            case 8: n.d = readAs<double> (o.value); break;
            default: return {};
        }
        return n;
    }

    return {};
}

/** Storage for one restated value, which the copied option points into. */
union Slot
{
    int32_t i32;
    int64_t i64;
    float f32;
    double f64;
};

int32_t clampToInt32 (int64_t v)
{
    return (int32_t) std::clamp<int64_t> (v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

/** Restates a numeric option whose size does not match its type in that type's own width, clamped to what
    fits, with `slot` holding the value. False when the value cannot be read at all. */
bool restate (LV2_Options_Option& o, const Types& t, Slot& slot)
{
    const auto width = t.widthOf (o.type);

    if (width == 0 || o.size == width)
        return true; // not a number, or already as the framework reads it

    const auto n = readByWidth (o, t);
    if (! n)
        return false;

    if (o.type == t.int64)
        slot.i64 = n->i;
    else if (o.type == t.float64)
        slot.f64 = n->d;
    else if (o.type == t.float32)
        slot.f32 = std::isfinite (n->d) ? (float) std::clamp (n->d, -(double) FLT_MAX, (double) FLT_MAX)
                                        : (float) n->d;
    else
        slot.i32 = clampToInt32 (n->i);

    o.size = width;
    o.value = &slot;
    return true;
}

/** The maximum block length stated by the option, in frames; none when it is not a usable length. */
std::optional<int32_t> blockLength (const LV2_Options_Option& o, const Types& t)
{
    const auto n = readByWidth (o, t);
    if (! n)
        return {};

    int64_t frames = n->i;

    if (! n->integer)
    {
        if (! std::isfinite (n->d) || n->d < 1.0 || n->d > (double) largestBlock)
            return {};
        frames = (int64_t) std::nearbyint (n->d);
    }

    if (frames < 1 || frames > largestBlock)
        return {};

    return (int32_t) frames;
}

LV2_Handle instantiate (const LV2_Descriptor*, double rate, const char* bundlePath,
                        const LV2_Feature* const* features)
{
    const auto* framework = zv_juce_lv2_descriptor (0);

    if (framework == nullptr || features == nullptr)
        return nullptr;

    if (! std::isfinite (rate) || rate <= 0.0)
    {
        refuse ("the sample rate is not a positive number");
        return nullptr;
    }

    const LV2_URID_Map* map = nullptr;
    const LV2_Options_Option* hostOptions = nullptr;
    std::vector<const LV2_Feature*> ours;

    for (auto* const* f = features; *f != nullptr; ++f)
    {
        if ((*f)->URI == nullptr)
            continue;
        if (std::strcmp ((*f)->URI, LV2_URID__map) == 0)
            map = static_cast<const LV2_URID_Map*> ((*f)->data);
        if (std::strcmp ((*f)->URI, LV2_OPTIONS__options) == 0)
        {
            hostOptions = static_cast<const LV2_Options_Option*> ((*f)->data);
            continue; // replaced by the copy below
        }
        ours.push_back (*f);
    }

    if (map == nullptr || map->map == nullptr || hostOptions == nullptr)
    {
        refuse ("the host gives no URID map or no options");
        return nullptr;
    }

    const Types types (*map);

    // The copy: every option up to the host's end mark, numbers restated, unreadable numbers left out.
    std::vector<LV2_Options_Option> options;
    std::vector<Slot> slots (mostOptions);
    std::optional<int32_t> maxBlock;
    bool ended = false;

    for (size_t i = 0; i < mostOptions; ++i)
    {
        auto o = hostOptions[i];

        if (o.key == 0 || o.value == nullptr)
        {
            ended = true;
            break;
        }

        if (! restate (o, types, slots[i]))
            continue;

        if (o.key == types.maxBlock)
        {
            // The framework sizes its buffers from the first usable one: it goes over alone, as a checked
            // 4-byte integer.
            if (maxBlock)
                continue;
            maxBlock = blockLength (o, types);
            if (! maxBlock)
                continue;
            slots[i].i32 = *maxBlock;
            o.type = types.int32;
            o.size = sizeof (int32_t);
            o.value = &slots[i];
        }

        options.push_back (o);
    }

    if (! ended)
    {
        refuse ("the host's options have no end");
        return nullptr;
    }

    if (! maxBlock)
    {
        refuse ("the host states no usable maximum block length (1 to " + std::to_string (largestBlock) + " frames)");
        return nullptr;
    }

    options.push_back (LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr });

    const LV2_Feature optionsFeature { LV2_OPTIONS__options, options.data() };
    ours.push_back (&optionsFeature);
    ours.push_back (nullptr);

    // The framework keeps nothing of the options it is given: the copy may go when it returns.
    try
    {
        return framework->instantiate (framework, rate, bundlePath, ours.data());
    }
    catch (...)
    {
        refuse ("the plug-in could not be made (out of memory?)");
        return nullptr;
    }
}
} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    static const LV2_Descriptor* const framework = zv_juce_lv2_descriptor (0);

    if (index != 0 || framework == nullptr)
        return nullptr;

    static const LV2_Descriptor descriptor = []
    {
        auto d = *framework;
        d.instantiate = instantiate;
        return d;
    }();

    return &descriptor;
}
