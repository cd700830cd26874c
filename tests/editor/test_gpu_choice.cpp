// The web view helper's choice of GPU or software drawing, from given facts (no display, no GPU).
#include "GpuChoice.h"

#include <gtest/gtest.h>

namespace
{

using zv::gpu::Drawing;

// One row of facts for choose() and the drawing it must answer; name only labels a failure.
struct Case
{
    const char* name;
    const char* force;
    bool renderNode, egl, eglSoftware;
    Drawing expected;
};

TEST (GpuChoice, FromTheFacts)
{
    // Unforced rows reach the GPU only with renderNode and egl true and eglSoftware false. Each
    // forced row carries facts that alone would give the opposite answer, so the word must be what
    // decides.
    const Case cases[] = {
        { "a GPU with its render node and EGL", nullptr, true, true, false, Drawing::gpu },
        { "a virtual display: no render node", nullptr, false, false, false, Drawing::software },
        { "no render node, whatever EGL says", nullptr, false, true, false, Drawing::software },
        { "a render node but no EGL display", nullptr, true, false, false, Drawing::software },
        { "EGL on a software rasteriser", nullptr, true, true, true, Drawing::software },
        { "forced on without a GPU", "1", false, false, false, Drawing::gpu },
        { "forced on by name", "gpu", false, false, true, Drawing::gpu },
        { "forced off on a GPU", "0", true, true, false, Drawing::software },
        { "forced off by name", "software", true, true, false, Drawing::software },
        { "an unknown word leaves it to the facts (GPU)", "maybe", true, true, false, Drawing::gpu },
        { "an unknown word leaves it to the facts (none)", "", false, false, false, Drawing::software },
    };
    for (const auto& c : cases)
    {
        // failedBefore keeps its default here; the rows expecting the GPU hold only while that
        // default is false.
        zv::gpu::Facts f;
        f.force = c.force;
        f.renderNode = c.renderNode;
        f.egl = c.egl;
        f.eglSoftware = c.eglSoftware;
        const auto choice = zv::gpu::choose (f);
        EXPECT_EQ (choice.drawing, c.expected) << c.name;
        EXPECT_NE (choice.why, nullptr) << c.name;
    }
}

// Once the GPU has failed in an editor, its next helper draws in software, even where the GPU is forced.
TEST (GpuChoice, SoftwareOnceTheGpuFailed)
{
    // The cast is needed: a bare nullptr has another type than the string literals, and the list
    // must deduce a single one.
    for (const char* force : { static_cast<const char*> (nullptr), "1", "gpu" })
    {
        zv::gpu::Facts f;
        f.failedBefore = true;
        f.force = force;
        // The facts speak for the GPU too, so only failedBefore can bring about the software
        // answer.
        f.renderNode = f.egl = true;
        const auto choice = zv::gpu::choose (f);
        EXPECT_EQ (choice.drawing, Drawing::software) << (force != nullptr ? force : "not forced");
        EXPECT_NE (choice.why, nullptr);
    }
}

TEST (GpuChoice, ForceWords)
{
    for (const char* on : { "1", "on", "yes", "true", "gpu" })
        EXPECT_EQ (zv::gpu::forced (on), 1) << on;
    for (const char* off : { "0", "off", "no", "false", "software" })
        EXPECT_EQ (zv::gpu::forced (off), -1) << off;
    // A result of 0 forces nothing. "ON " with its capitals and trailing space is not taken for
    // "on", and a null pointer counts like an unknown word.
    for (const char* other : { "", "2", "ON ", "auto" })
        EXPECT_EQ (zv::gpu::forced (other), 0) << other;
    EXPECT_EQ (zv::gpu::forced (nullptr), 0);
}

} // namespace
