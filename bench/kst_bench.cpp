// Speed of every module engine alone, of the default chain and of all twelve modules in a row.
//
// Each case renders stereo audio in blocks of 512 samples through an engine built the way the rack
// builds it (the module's factory, knobs at their defaults; the rack with its own default settings),
// after a warm-up, and measures the CPU time of this thread only. One line per case:
//
//   bench module=<id|default|all> sr=<Hz> input=<silence|noise|bursts|tail> xrt=<audio seconds per CPU second>
//
// then one summary line. "tail" is silence right after loud bursts (only the silence is timed): the
// decaying state of every filter and delay line must cost no more than live noise does.
// The program exits with 1 when any output sample is not finite, 2 on a bad command line.

#include "KstCatalog.h"
#include "KstEngine.h"
#include "KstSignals.h"
#include "KstSubject.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace kst::signals;

constexpr int blockSize = 512;       // samples per process call
constexpr int channels = 2;          // stereo
constexpr double noiseDb = -18.0;    // pink noise level, dB RMS per channel
constexpr double tailSilence = 9.5;  // longest timed silence after each run of bursts, s
constexpr double tailBursts = 0.5;   // untimed bursts before each timed silence, s

enum class Input { silence, noise, bursts, tail };
const char* inputName (Input in)
{
    switch (in)
    {
        case Input::silence: return "silence";
        case Input::noise: return "noise";
        case Input::bursts: return "bursts";
        case Input::tail: return "tail";
    }
    return "?";
}

/** CPU time of the calling thread, seconds. */
double threadSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + 1.0e-9 * (double) ts.tv_nsec;
}

/** The looped sources of one sample rate: pink noise (5 s per channel) and the burst period. */
struct Sources
{
    std::vector<float> noise[channels];
    std::vector<float> bursts;
    std::vector<float> zeros;

    explicit Sources (double sr)
    {
        const double rms = std::pow (10.0, noiseDb / 20.0);
        const int length = (int) (5.0 * sr);
        noise[0] = pinkNoise (length, 0x9e3779b97f4a7c15ull, rms);
        noise[1] = pinkNoise (length, 0xd1b54a32d192ed03ull, rms);
        bursts = burstPattern (sr);
        zeros.assign ((size_t) blockSize, 0.0f);
    }

    /** Copies n samples of a looped source starting at sample t into dst. */
    static void copyLooped (const std::vector<float>& src, long long t, float* dst, int n)
    {
        const long long len = (long long) src.size();
        int done = 0;
        while (done < n)
        {
            const long long pos = (t + done) % len;
            const int take = (int) std::min<long long> (n - done, len - pos);
            std::memcpy (dst + done, src.data() + pos, sizeof (float) * (size_t) take);
            done += take;
        }
    }

    /** Fills both channels of the block with n samples of `in` (bursts for the tail's loud runs). */
    void fill (Input in, long long t, juce::AudioBuffer<float>& block, int n) const
    {
        for (int c = 0; c < channels; ++c)
        {
            float* dst = block.getWritePointer (c);
            if (in == Input::noise)
                copyLooped (noise[c], t, dst, n);
            else if (in == Input::bursts)
                copyLooped (bursts, t, dst, n);
            else
                std::memcpy (dst, zeros.data(), sizeof (float) * (size_t) n);
        }
    }
};

/** What one case is run on: an engine, its parameter array and a name. */
struct Subject
{
    std::string name;
    std::unique_ptr<zv::Engine> engine;
    std::vector<float> params;
};

/** Everything measured in one case. */
struct Result
{
    std::string module;
    double sr = 0.0;
    Input input = Input::silence;
    double xrt = 0.0;
};

/** Renders `seconds` of `in` (untimed) or times it; returns CPU seconds spent, counts bad samples. */
struct Runner
{
    zv::Engine& engine;
    const float* params;
    const Sources& sources;
    juce::AudioBuffer<float> block { channels, blockSize };
    zv::HostInfo host;
    long long t = 0;           // samples rendered so far (position in the looped sources)
    long long nonFinite = 0;   // output samples that were not finite

    double render (Input in, long long samples)
    {
        const double start = threadSeconds();
        long long left = samples;
        while (left > 0)
        {
            const int n = (int) std::min<long long> (left, blockSize);
            if (n != block.getNumSamples())
                block.setSize (channels, n, false, false, true);
            sources.fill (in, t, block, n);
            engine.process (block, params, host);
            long long bad = 0;
            for (int c = 0; c < channels; ++c)
            {
                const float* y = block.getReadPointer (c);
                for (int i = 0; i < n; ++i)
                    bad += std::isfinite (y[i]) ? 0 : 1;
            }
            nonFinite += bad;
            t += n;
            left -= n;
        }
        return threadSeconds() - start;
    }
};

double runCase (Subject& subject, double sr, Input in, double seconds, long long& nonFinite)
{
    Sources sources (sr);
    subject.engine->prepare (sr, blockSize, channels);
    Runner run { *subject.engine, subject.params.data(), sources, {}, {} };

    const auto samplesOf = [sr] (double s) { return (long long) std::llround (s * sr); };
    const double warmup = std::clamp (seconds * 0.1, 0.05, 1.0);
    double cpu = 0.0;
    long long timed = 0;
    const long long wanted = std::max<long long> (blockSize, samplesOf (seconds));

    if (in == Input::tail)
    {
        run.render (Input::bursts, samplesOf (warmup));
        while (timed < wanted)
        {
            const long long quiet = std::min (wanted - timed, samplesOf (tailSilence));
            cpu += run.render (Input::silence, quiet);
            timed += quiet;
            if (timed < wanted)
                run.render (Input::bursts, samplesOf (tailBursts));
        }
    }
    else
    {
        run.render (in, samplesOf (warmup));
        cpu = run.render (in, wanted);
        timed = wanted;
    }

    nonFinite += run.nonFinite;
    const double audio = (double) timed / sr;
    return cpu > 0.0 ? audio / cpu : INFINITY;
}

std::vector<std::string> splitList (const char* text)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = text; ; ++p)
    {
        if (*p == ',' || *p == 0)
        {
            if (! cur.empty())
                out.push_back (cur);
            cur.clear();
            if (*p == 0)
                break;
        }
        else
            cur += *p;
    }
    return out;
}

bool wanted (const std::vector<std::string>& filter, const std::string& name)
{
    return filter.empty() || std::find (filter.begin(), filter.end(), name) != filter.end();
}

void usage()
{
    std::fprintf (stderr,
                  "usage: kst_bench [--seconds N] [--module ID,...] [--sr HZ,...] [--input NAME,...] [--ftz]\n"
                  "  --seconds N   timed audio per case in seconds (default 20)\n"
                  "  --module      module ids, 'default' (default chain) or 'all' (all twelve); default: every one\n"
                  "  --sr          sample rates among 44100, 48000, 96000; default: all three\n"
                  "  --input       silence, noise, bursts, tail; default: all four\n"
                  "  --ftz         flush denormals in hardware, as the plug-in shell does (default: off)\n");
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 20.0;
    bool ftz = false;
    std::vector<std::string> moduleFilter, rateFilter, inputFilter;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue)
        {
            char* end = nullptr;
            seconds = std::strtod (argv[++i], &end);
            if (end == argv[i] || *end != 0 || ! std::isfinite (seconds) || seconds <= 0.0)
            {
                usage();
                return 2;
            }
        }
        else if (a == "--module" && hasValue)
            moduleFilter = splitList (argv[++i]);
        else if (a == "--sr" && hasValue)
            rateFilter = splitList (argv[++i]);
        else if (a == "--input" && hasValue)
            inputFilter = splitList (argv[++i]);
        else if (a == "--ftz")
            ftz = true;
        else
        {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }

    if (ftz)
        juce::FloatVectorOperations::disableDenormalisedNumberSupport (true);

    const auto names = kst::bench::subjectNames();

    const double rates[] = { 44100.0, 48000.0, 96000.0 };
    const Input inputs[] = { Input::silence, Input::noise, Input::bursts, Input::tail };

    std::vector<Result> results;
    long long nonFinite = 0;
    for (size_t k = 0; k < names.size(); ++k)
    {
        const std::string& name = names[k];
        if (! wanted (moduleFilter, name))
            continue;
        for (double sr : rates)
        {
            if (! wanted (rateFilter, std::to_string ((int) sr)))
                continue;
            for (Input in : inputs)
            {
                if (! wanted (inputFilter, inputName (in)))
                    continue;

                // A fresh engine per case, built as the rack builds it.
                Subject subject;
                subject.name = name;
                subject.engine = kst::bench::makeSubject (name, subject.params);

                long long bad = 0;
                const double xrt = runCase (subject, sr, in, seconds, bad);
                nonFinite += bad;
                results.push_back ({ name, sr, in, xrt });
                std::printf ("bench module=%s sr=%d input=%s xrt=%.1f\n", name.c_str(), (int) sr, inputName (in), xrt);
                if (bad > 0)
                    std::printf ("bench error module=%s sr=%d input=%s non-finite samples=%lld\n", name.c_str(),
                                 (int) sr, inputName (in), bad);
                std::fflush (stdout);
            }
        }
    }

    // Summary: the slowest module (lowest figure over its cases), the chains' lowest figures, and every
    // module and rate whose tail ran more than 10 % slower than its noise.
    std::string slowest = "-";
    double slowestXrt = INFINITY;
    double defaultMin = INFINITY, allMin = INFINITY, worstRatio = INFINITY;
    std::string tailSlower;
    for (const auto& r : results)
    {
        if (r.module == "default")
            defaultMin = std::min (defaultMin, r.xrt);
        else if (r.module == "all")
            allMin = std::min (allMin, r.xrt);
        else if (r.xrt < slowestXrt)
        {
            slowestXrt = r.xrt;
            slowest = r.module;
        }
        if (r.input != Input::tail)
            continue;
        for (const auto& q : results)
            if (q.input == Input::noise && q.module == r.module && q.sr == r.sr)
            {
                const double ratio = r.xrt / q.xrt;
                worstRatio = std::min (worstRatio, ratio);
                if (ratio < 0.9)
                {
                    char buf[96];
                    std::snprintf (buf, sizeof buf, "%s%s@%d(%.2f)", tailSlower.empty() ? "" : ",", r.module.c_str(),
                                   (int) r.sr, ratio);
                    tailSlower += buf;
                }
            }
    }
    const auto fig = [] (double v) { return std::isfinite (v) ? juce::String (v, 1).toStdString() : std::string ("-"); };
    std::printf ("bench summary cases=%zu seconds=%g ftz=%d slowest=%s slowest_xrt=%s default_min_xrt=%s "
                 "all_min_xrt=%s tail_over_noise_min=%s tail_slower_than_noise=%s nonfinite=%lld\n",
                 results.size(), seconds, ftz ? 1 : 0, slowest.c_str(), fig (slowestXrt).c_str(),
                 fig (defaultMin).c_str(), fig (allMin).c_str(),
                 std::isfinite (worstRatio) ? juce::String (worstRatio, 2).toStdString().c_str() : "-",
                 tailSlower.empty() ? "none" : tailSlower.c_str(), nonFinite);
    return nonFinite > 0 ? 1 : 0;
}
