// Golden output test: each module engine alone (built by its factory, knobs at their defaults), the
// default chain and all twelve modules in a row, rendered in 512-sample blocks over a fixed 2 s stereo
// signal (1 s of pink noise at -18 dB RMS, 0.5 s of loud 1 kHz bursts, 0.5 s of silence) at 44.1, 48
// and 96 kHz. Each case is compared with stored figures of the reference output: 96 samples per
// channel spread over the render, the RMS of 32 equal segments per channel, and the whole RMS.
// Each group must match within 1e-6 relative RMS error (or 1e-9 absolute where the output is silent).
//
// KST_GOLDEN_WRITE=<file> writes the figures of this build instead of checking (scripts/make-golden.sh).

#include "KstCatalog.h"
#include "KstEngine.h"
#include "KstSignals.h"
#include "KstSubject.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr int blockSize = 512;      // samples per process call
constexpr int picks = 96;           // checked samples per channel
constexpr int segments = 32;        // RMS segments per channel
constexpr double relTol = 1.0e-6;   // relative RMS error allowed per group of figures
constexpr double absTol = 1.0e-9;   // absolute RMS error that passes for a silent output
const double rates[] = { 44100.0, 48000.0, 96000.0 };

/** The figures kept of one rendered case. */
struct Figures
{
    uint64_t hash = 0;            // FNV-1a over the output's float bits (shown, not checked)
    std::vector<double> whole;    // RMS per channel
    std::vector<double> segs;     // segment RMS, channel 0 then channel 1
    std::vector<double> samples;  // picked samples, channel 0 then channel 1
};

/** The fixed 2 s stereo input at one rate. */
juce::AudioBuffer<float> makeInput (double sr)
{
    using namespace kst::signals;
    const int noiseLen = (int) std::lrint (1.0 * sr);
    const int burstLen = (int) std::lrint (0.5 * sr);
    const int total = (int) std::lrint (2.0 * sr);
    juce::AudioBuffer<float> in (2, total);
    in.clear();
    const double rms = std::pow (10.0, -18.0 / 20.0);
    const auto pinkL = pinkNoise (noiseLen, 0x243f6a8885a308d3ull, rms);
    const auto pinkR = pinkNoise (noiseLen, 0x13198a2e03707344ull, rms);
    const auto bursts = burstPattern (sr);
    for (int i = 0; i < noiseLen; ++i)
    {
        in.setSample (0, i, pinkL[(size_t) i]);
        in.setSample (1, i, pinkR[(size_t) i]);
    }
    for (int i = 0; i < burstLen; ++i)
        for (int c = 0; c < 2; ++c)
            in.setSample (c, noiseLen + i, bursts[(size_t) i % bursts.size()]);
    return in;
}

/** Renders one case and takes its figures. */
Figures render (const std::string& name, double sr)
{
    std::vector<float> params;
    auto engine = kst::bench::makeSubject (name, params);
    engine->prepare (sr, blockSize, 2);
    auto io = makeInput (sr);
    const int total = io.getNumSamples();
    zv::HostInfo host;
    juce::AudioBuffer<float> block (2, blockSize);
    for (int pos = 0; pos < total; pos += blockSize)
    {
        const int n = std::min (blockSize, total - pos);
        block.setSize (2, n, false, false, true);
        for (int c = 0; c < 2; ++c)
            block.copyFrom (c, 0, io, c, pos, n);
        engine->process (block, params.data(), host);
        for (int c = 0; c < 2; ++c)
            io.copyFrom (c, pos, block, c, 0, n);
    }

    Figures f;
    uint64_t h = 1469598103934665603ull;
    for (int c = 0; c < 2; ++c)
    {
        const float* y = io.getReadPointer (c);
        double sum = 0.0;
        for (int i = 0; i < total; ++i)
        {
            uint32_t bits;
            std::memcpy (&bits, &y[i], sizeof bits);
            for (int b = 0; b < 4; ++b)
                h = (h ^ ((bits >> (8 * b)) & 0xffu)) * 1099511628211ull;
            sum += (double) y[i] * y[i];
        }
        f.whole.push_back (std::sqrt (sum / total));
        for (int s = 0; s < segments; ++s)
        {
            const int a = (int) ((long long) total * s / segments), b = (int) ((long long) total * (s + 1) / segments);
            double seg = 0.0;
            for (int i = a; i < b; ++i)
                seg += (double) y[i] * y[i];
            f.segs.push_back (std::sqrt (seg / std::max (1, b - a)));
        }
        for (int k = 0; k < picks; ++k)
            f.samples.push_back (y[(int) (((long long) total * k) / picks + 37 + 13 * k) % total]);
    }
    f.hash = h;
    return f;
}

std::string key (const std::string& name, double sr) { return name + "@" + std::to_string ((int) sr); }

void writeList (std::ostream& out, const char* tag, const std::vector<double>& v)
{
    out << tag;
    char buf[40];
    for (double x : v)
    {
        std::snprintf (buf, sizeof buf, " %.10g", x);
        out << buf;
    }
    out << "\n";
}

/** Reads the stored figures: "case <key> <hash>" followed by "whole", "segs" and "samples" lines. */
std::map<std::string, Figures> readGolden (const std::string& path)
{
    std::map<std::string, Figures> out;
    std::ifstream in (path);
    std::string line, current;
    while (std::getline (in, line))
    {
        std::istringstream ls (line);
        std::string tag;
        ls >> tag;
        if (tag == "case")
        {
            std::string hash;
            ls >> current >> hash;
            out[current].hash = std::strtoull (hash.c_str(), nullptr, 16);
            continue;
        }
        std::vector<double>* dst = tag == "whole" ? &out[current].whole
                                   : tag == "segs" ? &out[current].segs
                                   : tag == "samples" ? &out[current].samples : nullptr;
        if (dst == nullptr || current.empty())
            continue;
        double v;
        while (ls >> v)
            dst->push_back (v);
    }
    return out;
}

/** RMS of the difference relative to the RMS of the reference; passes also when nearly silent. */
::testing::AssertionResult close (const char* what, const std::vector<double>& got, const std::vector<double>& want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << what << ": " << got.size() << " figures, expected " << want.size();
    double diff = 0.0, ref = 0.0;
    for (size_t i = 0; i < got.size(); ++i)
    {
        diff += (got[i] - want[i]) * (got[i] - want[i]);
        ref += want[i] * want[i];
    }
    const double n = (double) std::max<size_t> (1, got.size());
    const double absErr = std::sqrt (diff / n);
    const double relErr = ref > 0.0 ? std::sqrt (diff / ref) : INFINITY;
    if (std::isfinite (absErr) && (relErr <= relTol || absErr <= absTol))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": relative RMS error " << relErr << " (absolute " << absErr << ")";
}

const char* goldenPath() { return KST_SOURCE_DIR "/tests/golden/golden.txt"; }

TEST (GoldenOutput, EveryModuleAndBothChainsMatchTheReference)
{
    if (const char* target = std::getenv ("KST_GOLDEN_WRITE"))
    {
        std::ofstream out (target);
        out << "# Reference output figures of tests/golden/test_golden.cpp; written by scripts/make-golden.sh.\n";
        for (const auto& name : kst::bench::subjectNames())
            for (double sr : rates)
            {
                const auto f = render (name, sr);
                char hash[24];
                std::snprintf (hash, sizeof hash, "%016" PRIx64, f.hash);
                out << "case " << key (name, sr) << " " << hash << "\n";
                writeList (out, "whole", f.whole);
                writeList (out, "segs", f.segs);
                writeList (out, "samples", f.samples);
            }
        ASSERT_TRUE (out.good()) << "cannot write " << target;
        return;
    }

    const auto golden = readGolden (goldenPath());
    ASSERT_FALSE (golden.empty()) << "no figures in " << goldenPath();
    for (const auto& name : kst::bench::subjectNames())
        for (double sr : rates)
        {
            SCOPED_TRACE (key (name, sr));
            const auto it = golden.find (key (name, sr));
            ASSERT_NE (it, golden.end()) << "no stored figures";
            const auto f = render (name, sr);
            EXPECT_TRUE (close ("whole RMS", f.whole, it->second.whole));
            EXPECT_TRUE (close ("segment RMS", f.segs, it->second.segs));
            EXPECT_TRUE (close ("samples", f.samples, it->second.samples));
            if (f.hash == it->second.hash)
                std::printf ("golden %s: bit-exact\n", key (name, sr).c_str());
            else
                std::printf ("golden %s: within tolerance, not bit-exact\n", key (name, sr).c_str());
        }
}
} // namespace
