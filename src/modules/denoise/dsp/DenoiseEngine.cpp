/*
 * Reduces steady noise in stereo audio: samples pass through overlapping windows, each frequency
 * bin gets a gain from its power against a noise estimate, and the results are overlap-added. The
 * estimate is either a held profile, learned or handed in, or a running minimum of the recent
 * signal. Win carries the buffers and state of one window length; Engine builds three in start,
 * and run drives the one that matches the current latency through window, track and bands.
 * Profiles, learn results and display rows cross to and from the other callers through spin locks
 * and atomics, and run only tries those locks, so it does not wait for them.
 */
#include "DenoiseEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace denoise
{

namespace
{
constexpr double TRACK_SMOOTH_S = 0.12;  // tracker power smoothing and warm-up, seconds
constexpr double SUB_S = 0.25;           // tracker sub-stretch, seconds
constexpr double PEAK_MARGIN = 0.69314718055994530942; // ln 2: a floor stands at most 3 dB above its neighbourhood
constexpr int PEAK_PASSES = 4;           // peak-limit passes
// With post at 24 the term is 0.15 * 20 = 3, so an onset gets a gain of at least 3 / 4 in its
// first window, whatever the smoothed history says. Below 4 it is negative and loses to the
// smoothed value.
constexpr double FAST = 0.15, FAST_FROM = 4.0;  // fast-onset term FAST (post - FAST_FROM)
constexpr double ATTACK_S = 0.003;       // gain opening time constant, seconds
constexpr double LISTEN_S = 0.02;        // listen fade time constant, seconds
constexpr double LEARN_OUT = 4.0;        // a stretch above 4 x the median is left out
constexpr double PI = 3.14159265358979323846;

// Halves go up, also below zero: -2.5 gives -2, where std::round gives -3.
double rnd (double x) { return std::floor (x + 0.5); }

// Window lengths are multiplied by this, so their duration and bin width stay about the same: 48
// kHz gives 1, 96 kHz gives 2, 192 kHz gives 4.
int rateFactor (double fs) { return fs > 140000.0 ? 4 : (fs > 70000.0 ? 2 : 1); }

// Hundredths, halves away from zero.
double hundredths (double v) { return std::round (v * 100.0) / 100.0; }

// Fixed-point text with two decimals and a point, whatever the locale.
void writeFixed (juce::String& s, double v)
{
    char buf[64];
    std::snprintf (buf, sizeof (buf), "%.2f", v);
    for (char* c = buf; *c != 0; ++c)
        if (*c == ',')
            *c = '.';
    s << buf;
}
} // namespace

//==============================================================================
Win::Win (int n, int base, double fs)
    : size (n), mask (n - 1), hop (n / 4), half (n / 2), hopT ((double) (n / 4) / fs), binHz (fs / n), fft (n)
{
    // Bins 0 to half inclusive, from 0 Hz to half the sample rate.
    const int nb = half + 1;
    const auto zeros = [] (std::vector<double>& v, size_t k) { v.assign (k, 0.0); };
    zeros (win, (size_t) n);
    for (auto* v : { &inL, &inR, &outL, &outR, &re, &im })
        zeros (*v, (size_t) n);
    for (auto* v : { &psd, &noise, &floor, &prior, &gain, &tmp, &acc, &sm, &actMin, &minSt, &nAd, &lg, &logF, &sacc })
        zeros (*v, (size_t) nb);
    // Prefix sums need one more entry than there are bins: cs[k + 1] is the sum of bins 0..k, so
    // the sum of lo..hi is cs[hi + 1] - cs[lo].
    zeros (cs, (size_t) nb + 1);
    zeros (store, (size_t) SUBS * (size_t) nb);
    zeros (seg, (size_t) SEG_MAX * (size_t) nb);
    wSm.assign ((size_t) nb, 0);
    wPk.assign ((size_t) nb, 0);

    // The same sine shapes the input and the output of the transform, so their product is the sine
    // squared that the overlap-add relies on.
    for (int i = 0; i < n; ++i)
        win[(size_t) i] = std::sin (PI * (i + 0.5) / n);
    for (int k = 0; k <= half; ++k)
    {
        // Neighbourhood half-width for the tracker's peak limit, a tenth of the bin number: bin
        // 200 gets 20, bin 1000 is held at 48.
        wPk[(size_t) k] = (int) std::clamp (rnd (0.1 * k), 8.0, 48.0);
        // Position on a log scale, 0 at 20 Hz and 1 at 20 kHz; about 632 Hz is 0.5. The inner max
        // keeps bin 0 away from log (0).
        logF[(size_t) k] = std::clamp (std::log (std::max (k * binHz, 1.0) / 20.0) / std::log (1000.0), 0.0, 1.0);
    }
    // Both are counted in windows: with n = 2048 at 48 kHz a hop is 10.67 ms, so sub is 23 and
    // warm is 11.
    sub = std::max (2, (int) rnd (SUB_S / hopT));
    warm = std::max (2, (int) rnd (TRACK_SMOOTH_S / hopT));
    aS = std::exp (-hopT / TRACK_SMOOTH_S);
    // The minimum of a fluctuating power lies below its mean, and this factor lifts it back. It
    // goes by base rather than n, because the hop time follows base when the rate factor scales n.
    bias = base == 1024 ? 1.5 : (base == 2048 ? 1.78 : 2.25);
    // Power of a full-scale sine at a bin centre in both channels: each transform peaks at n / PI,
    // giving 2n / PI^2. Such a tone therefore shows as 0 dB.
    refDb = 10.0 * std::log10 (2.0 * n / (PI * PI));

    // Display bands: centres 20 Hz .. 20 kHz in 95 log steps; edges half a step either side.
    const double r = std::pow (1000.0, 0.5 / 95.0);
    for (int b = 0; b < BANDS; ++b)
    {
        const double f = 20.0 * std::pow (1000.0, b / 95.0);
        const double xc = f / binHz, x0 = f / r / binHz, x1 = f * r / binHz;
        bFr[b] = 0.0;
        if (xc >= half)
        {
            // The centre lies at or above half the sample rate; -1 makes bands() skip the band.
            bLo[b] = bHi[b] = -1;
        }
        else if (x1 - x0 < 1.5)
        {
            // The band is too narrow to be sure of a whole bin, so it is read between two
            // neighbours, with -2 as the mark. At 23.44 Hz per bin, 20 Hz is position 0.853: bins
            // 0 and 1 with weights 0.147 and 0.853.
            bLo[b] = (int) std::floor (xc);
            bHi[b] = -2;
            bFr[b] = xc - std::floor (xc);
        }
        else
        {
            bLo[b] = (int) std::ceil (x0);
            bHi[b] = std::min (half, (int) std::floor (x1));
        }
    }
    clear();
}

// Wipes what depends on past audio but keeps the window shape, band edges, widths, gain floor and
// noise profile.
void Win::clear()
{
    for (auto* v : { &inL, &inR, &outL, &outR, &prior, &acc, &sm, &actMin, &nAd, &store })
        std::fill (v->begin(), v->end(), 0.0);
    std::fill (gain.begin(), gain.end(), 1.0);
    // Infinity lets the running minimum win until the first stretch has been stored.
    std::fill (minSt.begin(), minSt.end(), std::numeric_limits<double>::infinity());
    pos = opos = fill = frames = cnt = tn = tv = su = sf = tt = 0;
}

//==============================================================================
Engine::Engine()
    : zv::fx::Processor (NUM_PARAMS, MIX, OUT, BYPASS),
      prof ((size_t) PROFN, 0.0f), postDb ((size_t) PROFN, 0.0f), handDb ((size_t) PROFN, 0.0f),
      keptDb ((size_t) PROFN, 0.0f)
{
}

Engine::~Engine() = default;

// Null if no set has this length or none has been built yet, so callers must test the result.
Win* Engine::findSet (int n) const
{
    for (auto& w : wins)
        if (w != nullptr && w->size == n)
            return w.get();
    return nullptr;
}

// The profile is resampled here because adopt() refreshes only the set active at that time;
// another set may still hold an older one.
void Engine::activate (Win* set)
{
    active = set;
    if (active != nullptr)
    {
        active->clear();
        useProfile (*active);
    }
}

// The latency equals the window length, as a sample leaves one full ring after it came in. Without
// parameters the middle quality is assumed.
int Engine::latencyFor()
{
    const int q = (int) std::clamp (std::lrint (p != nullptr ? (double) p[QUALITY] : 1.0), 0L, 2L);
    return QUALITY_SIZE[q] * rateFactor (fs);
}

void Engine::start()
{
    const int f = rateFactor (fs);
    // All three lengths are built up front, so a quality change during run only swaps a pointer
    // and allocates nothing.
    for (int q = 0; q < 3; ++q)
        wins[q] = std::make_unique<Win> (QUALITY_SIZE[q] * f, QUALITY_SIZE[q], fs);
    active = wins[1].get();
    learning = false;
    autoFloor = false;
    lis = 0.0;
    red = 0.0;
    profPow.assign ((size_t) PROFN, 0.0);
    profOut.assign ((size_t) PROFN, 0.0f);
    // Starting values only: run works these out from the parameters before any window uses them.
    thr = 2.5;
    beta = 0.9;
    soft = true;
    aAtt = 1.0;
    aRel = 0.2;
    if (handCode.load() != 0)
    {
        const juce::SpinLock::ScopedLockType lock (handLock);
        adopt();
    }
    // A held profile outlives a restart as dB in prof; its powers were just zeroed by the assign
    // above and are rebuilt here.
    if (profHeld)
        for (int i = 0; i < PROFN; ++i)
            profPow[(size_t) i] = std::pow (10.0, prof[(size_t) i] / 10.0);
}

// Drops the signal history but not the held profile.
void Engine::reset()
{
    Win* set = findSet (lat);
    if (set == nullptr)
    {
        const int q = (int) std::clamp (std::lrint (p != nullptr ? (double) p[QUALITY] : 0.0), 0L, 2L);
        set = wins[q].get();
    }
    active = set;
    if (active != nullptr)
    {
        active->clear();
        useProfile (*active);
    }
    red = 0.0;
}

//==============================================================================
void Engine::adopt()
{
    // Taking the code also clears it, so each hand-over is used once. Both callers hold handLock,
    // which keeps handDb from being rewritten during the copy.
    const int code = handCode.exchange (0);
    if (code == 1)
    {
        std::copy (handDb.begin(), handDb.end(), prof.begin());
        profFs = handFs;
        profHeld = true;
        if (profPow.size() == (size_t) PROFN)
            for (int i = 0; i < PROFN; ++i)
                profPow[(size_t) i] = std::pow (10.0, prof[(size_t) i] / 10.0);
        if (active != nullptr)
            useProfile (*active);
    }
    else if (code == 2)
    {
        // Lowering the flag is enough: run then switches to the tracker, and useProfile returns at
        // once.
        profHeld = false;
    }
}

void Engine::useProfile (Win& set)
{
    if (! profHeld || profFs <= 0.0 || profPow.size() != (size_t) PROFN)
        return;
    // Profile points lie profFs / 4096 apart. One learned at 48 kHz has 11.72 Hz spacing, so a set
    // with 23.44 Hz bins gets step 2 and m = 2, and bin k averages the positions 2k - 0.5 and 2k +
    // 0.5. With step at most 1, a single interpolated reading is enough.
    const double step = set.binHz / (profFs / 4096.0);
    const int m = step > 1.0 ? (int) std::ceil (step) : 1;
    const double spread = m > 1 ? step : 0.0;
    for (int k = 0; k <= set.half; ++k)
    {
        double s = 0.0;
        for (int j = 0; j < m; ++j)
        {
            // Bins above the profile's top frequency repeat its last point.
            const double x = std::clamp (k * step + ((j + 0.5) / m - 0.5) * spread, 0.0, 2048.0);
            // At the very end i stays at 2047 with t = 1, so i + 1 is still inside the profile.
            const int i = x >= 2048.0 ? 2047 : (int) std::floor (x);
            const double t = x - i;
            s += profPow[(size_t) i] * (1.0 - t) + profPow[(size_t) i + 1] * t;
        }
        set.noise[(size_t) k] = s / m;
    }
}

//==============================================================================
void Engine::run (double* left, double* right, int n)
{
    // 1. profile hand-over
    if (handCode.load() != 0 && handLock.tryEnter())
    {
        // If the lock was busy the code stays set, and the next block tries again.
        adopt();
        handLock.exit();
    }

    // 2. window set for the current latency
    if (active == nullptr || active->size != lat)
    {
        Win* set = findSet (lat);
        if (set == nullptr)
        {
            // With no set of the wanted length, the dry signal goes out in place of the processed
            // one.
            std::memcpy (left, dryL, sizeof (double) * (size_t) n);
            std::memcpy (right, dryR, sizeof (double) * (size_t) n);
            return;
        }
        activate (set);
    }
    Win& w = *active;

    // 3. learning transitions
    const bool learnNow = learnOn.load();
    const bool listenNow = listenOn.load();
    // Comparing with the previous state makes each change act once. The window set has to be
    // settled before this, since both calls work on the active one.
    if (learnNow && ! learning)
        startLearning();
    else if (! learnNow && learning)
        endLearning();

    // 4. listening mixes fully wet
    mixOverride = listenNow ? 100.0 : -1.0;

    // 5. settings of this chunk
    const double T = w.hopT;
    // dB to a power ratio: 4 dB asks for 2.51 times the noise estimate.
    thr = std::pow (10.0, p[THRESHOLD] / 10.0);
    {
        const double s = std::clamp ((double) p[SMOOTHING], 0.0, 100.0) / 100.0;
        // Seconds of gain memory, rising with the square: 50 % gives 0.1 s, which at a 10.67 ms
        // hop makes beta 0.90. At 0 % beta is 0 and the history is ignored.
        const double tau = 0.4 * s * s;
        beta = tau > 0.0 ? std::exp (-T / tau) : 0.0;
        soft = p[SMOOTHING] > 0.0f;
    }
    // Gains move once per window, so the shares depend on the hop time. At 10.67 ms the attack
    // covers 97 % of the way in one window, while a 120 ms release covers 8.5 %.
    aAtt = 1.0 - std::exp (-T / ATTACK_S);
    aRel = p[RELEASE] > 0.0f ? 1.0 - std::exp (-T / (p[RELEASE] / 1000.0)) : 1.0;

    // 6. smoothing widths: wSm[k] = trunc(20 s / binHz + 0.5 + 0.03 s k), at most 64
    if (p[SMOOTHING] != w.wKey)
    {
        w.wKey = p[SMOOTHING];
        const double s = p[SMOOTHING] / 100.0;
        for (int k = 0; k <= w.half; ++k)
        {
            // Half-width in bins, growing with frequency: at 50 % and 23.44 Hz per bin, bin 100
            // gives 0.43 + 0.5 + 1.5 = 2.43, so 2 bins either side.
            const double v = std::trunc (20.0 * s / w.binHz + 0.5 + 0.03 * s * k);
            w.wSm[(size_t) k] = std::isfinite (v) ? (int) std::clamp (v, 0.0, 64.0) : 0;
        }
    }

    // 7. gain floor: 10^(-reduction keep / 20), keep shaped by the tilt
    if (p[REDUCTION] != w.floorKey[0] || p[TILT] != w.floorKey[1])
    {
        w.floorKey[0] = p[REDUCTION];
        w.floorKey[1] = p[TILT];
        const double c = -p[REDUCTION] * std::log (10.0) / 20.0;
        const double t = p[TILT] / 100.0;
        for (int k = 0; k <= w.half; ++k)
        {
            const double lf = w.logF[(size_t) k];
            // Positive tilt spares the highs, negative tilt the lows. With 12 dB and tilt 100 %
            // the reduction is 12 dB at 20 Hz, 6 dB near 632 Hz and none at 20 kHz; tilt -100 %
            // mirrors this.
            const double keep = t >= 0.0 ? 1.0 - t * lf : 1.0 + t * (1.0 - lf);
            w.floor[(size_t) k] = std::exp (c * keep);
        }
    }

    // 8. noise estimate
    autoFloor = std::lrint ((double) p[MODE]) == 1 || ! profHeld;
    // Learned mode without a held profile also uses the tracker, so nz always points at an array.
    // It stays valid through the loop because the active set does not change there.
    const double* nz = autoFloor ? w.nAd.data() : w.noise.data();

    // 9. sample loop
    for (int i = 0; i < n; ++i)
    {
        Win& a = *active;
        a.inL[(size_t) a.pos] = left[i];
        a.inR[(size_t) a.pos] = right[i];
        left[i] = a.outL[(size_t) a.opos];
        right[i] = a.outR[(size_t) a.opos];
        // The slot must be zero before the next lap, since window() adds to what is there.
        a.outL[(size_t) a.opos] = 0.0;
        a.outR[(size_t) a.opos] = 0.0;
        a.pos = (a.pos + 1) & a.mask;
        a.opos = (a.opos + 1) & a.mask;
        if (++a.fill >= a.hop)
        {
            a.fill = 0;
            window (a, nz);
        }
    }

    // 10. listen fade: at m = 1 the output is the lined-up input minus the processed sound
    {
        const double L = listenNow ? 1.0 : 0.0;
        const double old = lis;
        // The share follows the block length, so the fade keeps its speed at any block size: 480
        // samples at 48 kHz cover 39 %. The snap below lets the fade end, after which the mixing
        // loop can be skipped.
        double nw = old + (L - old) * (1.0 - std::exp (-n / (fs * LISTEN_S)));
        if (std::abs (L - nw) < 1e-5)
            nw = L;
        lis = nw;
        if (old > 0.0 || nw > 0.0)
            for (int i = 0; i < n; ++i)
            {
                // Ramps from the old to the new amount across the block, so there is no step at
                // its edges.
                const double m = old + (nw - old) * (i + 1) / n;
                left[i] += m * (dryL[i] - 2.0 * left[i]);
                right[i] += m * (dryR[i] - 2.0 * right[i]);
            }
        // Written as a negation so that a NaN is caught too.
        if (! (lis >= 0.0 && lis <= 1.0))
            lis = 0.0;
    }

    // 11. a waiting learn result
    if (postPending)
        post();

    // 12. report words
    repReduction.store ((float) red);
    repLearning.store (learning);
    repLearnT.store ((float) (w.cnt * w.hopT));
    repProf.store (profHeld);
    repAuto.store (autoFloor);
    repSize.store (w.size);
}

void Engine::window (Win& w, const double* nz)
{
    const int N = w.size;
    const int half = w.half;

    // 1. gather, oldest sample first
    double en = 0.0;
    // pos has already moved on, so it points at the oldest sample in the ring.
    for (int i = 0; i < N; ++i)
    {
        const int j = (w.pos + i) & w.mask;
        const double l = w.inL[(size_t) j], r = w.inR[(size_t) j];
        // Left goes in as the real part and right as the imaginary part, so one complex transform
        // serves both channels. They stay apart only as long as bins k and N - k get the same real
        // gain.
        w.re[(size_t) i] = l * w.win[(size_t) i];
        w.im[(size_t) i] = r * w.win[(size_t) i];
        en += l * l + r * r;
    }
    // 2. digital silence
    if (en == 0.0)
    {
        // The ring is all zeros, so there is nothing to add to the output; gains, tracker and
        // learning sums stay as they are. Setting 4 lets the next window that has sound count
        // without a new wait.
        w.frames = 4;
        return;
    }
    // 3. forward transform
    w.fft.run (w.re.data(), w.im.data(), false);

    // 4. power of both channels per bin, scaled by 1 / (2N)
    double tot = 0.0;
    for (int k = 0; k <= half; ++k)
    {
        // The mirror bin; the mask turns N into 0 for k = 0. Adding both powers cancels the cross
        // terms between left and right, leaving the sum of the two channels' powers over N.
        const int j = (N - k) & w.mask;
        const double v = (w.re[(size_t) k] * w.re[(size_t) k] + w.im[(size_t) k] * w.im[(size_t) k]
                          + w.re[(size_t) j] * w.re[(size_t) j] + w.im[(size_t) j] * w.im[(size_t) j]) / (2.0 * N);
        w.psd[(size_t) k] = v;
        tot += v;
    }

    // 5. heard
    const bool heard = w.frames >= 4 && tot > (half + 1) * 1e-13;
    // The first four windows after a clear do not count as heard, because the ring is still
    // filling and its zeros would pull the floor down. Near silence is left out for the same
    // reason.
    w.frames += 1;

    // 6. floor tracker
    if (heard)
        track (w);

    // 7. raw gains
    if (learning)
    {
        if (heard)
        {
            for (int k = 0; k <= half; ++k)
            {
                // acc runs over the whole learning time and feeds the display; sacc covers the
                // current stretch only and is emptied by closeSeg.
                w.acc[(size_t) k] += w.psd[(size_t) k];
                w.sacc[(size_t) k] += w.psd[(size_t) k];
            }
            w.cnt += 1;
            w.sn += 1;
            if (w.sn >= w.sLen)
                closeSeg (w);
        }
        // The input is let through unreduced while learning.
        std::fill (w.tmp.begin(), w.tmp.end(), 1.0);
    }
    else
    {
        w.cs[0] = 0.0;
        // Prefix sums make the averages below cost the same whatever their width.
        for (int k = 0; k <= half; ++k)
            w.cs[(size_t) k + 1] = w.cs[(size_t) k] + w.psd[(size_t) k];
        for (int k = 0; k <= half; ++k)
        {
            double ps = w.psd[(size_t) k];
            const int h = w.wSm[(size_t) k];
            if (h != 0)
            {
                // At the ends the range is cut short, and the division uses the bins that are
                // really in it.
                const int lo = std::max (0, k - h), hi = std::min (half, k + h);
                ps = (w.cs[(size_t) hi + 1] - w.cs[(size_t) lo]) / (hi - lo + 1);
            }
            // Until the tracker has warmed up nz is 0, so sounding bins reach a huge ratio and
            // pass almost untouched. The small term avoids a division by zero and the cap keeps
            // the later products finite.
            const double g = std::min (1e9, ps / (thr * nz[k] + 1e-30));
            const double postSnr = g > 1.0 ? g - 1.0 : 0.0;
            // Decision-directed smoothing: the previous window's cleaned power ratio is blended
            // with the present excess, which calms isolated flickering bins. With beta 0.9, no
            // history and g = 5, xi is 0.1 * 4 = 0.4 and the gain 0.29; prior becomes 0.41, and
            // the same input then gives xi 0.77 and gain 0.43.
            double xi = std::max (FAST * (postSnr - FAST_FROM), beta * w.prior[(size_t) k] + (1.0 - beta) * postSnr);
            xi = std::max (XI_MIN, xi);
            const double gw = xi / (1.0 + xi);
            // Uses the gain before the floor is applied, so the reduction setting does not feed
            // back into the estimate.
            w.prior[(size_t) k] = std::min (1e6, gw * gw * g);
            w.tmp[(size_t) k] = std::max (gw, w.floor[(size_t) k]);
        }
    }

    // 8. smoothing across bins (1/4, 1/2, 1/4) and in time (attack / release)
    const bool smOn = soft && ! learning;
    // prev keeps the raw neighbour rather than its smoothed value, so the smoothing does not run
    // on from bin to bin. Bin 0 and the last bin stand in for their absent neighbours.
    double prev = w.tmp[0];
    double sum = 0.0;
    for (int k = 0; k <= half; ++k)
    {
        const double cur = w.tmp[(size_t) k];
        const double next = k < half ? w.tmp[(size_t) k + 1] : cur;
        const double want = smOn ? 0.25 * prev + 0.5 * cur + 0.25 * next : cur;
        double& gk = w.gain[(size_t) k];
        // Opening uses the fast share and closing the slow one: from 1 towards 0.25 with a share
        // of 0.085, the next gain is 0.936.
        gk += (want - gk) * (want > gk ? aAtt : aRel);
        sum += gk;
        prev = cur;
    }

    // 9. runaway or non-finite state
    if (! (sum >= 0.0 && sum < 1e9))
    {
        // One NaN gain makes the sum NaN, which fails both comparisons. Without the restart, the
        // bad value would stay in gain or prior and spoil each later window.
        w.clear();
        useProfile (w);
        return;
    }

    // 10. apply the same real gain at +f and -f
    w.re[0] *= w.gain[0];
    w.im[0] *= w.gain[0];
    w.re[(size_t) half] *= w.gain[(size_t) half];
    w.im[(size_t) half] *= w.gain[(size_t) half];
    for (int k = 1; k < half; ++k)
    {
        const double g = w.gain[(size_t) k];
        w.re[(size_t) k] *= g;
        w.im[(size_t) k] *= g;
        w.re[(size_t) (N - k)] *= g;
        w.im[(size_t) (N - k)] *= g;
    }

    // 11. inverse transform (scaled by 1 / N)
    w.fft.run (w.re.data(), w.im.data(), true);

    // 12. overlap-add: four sine-squared windows at hop N / 4 sum to 2
    for (int i = 0; i < N; ++i)
    {
        // opos is the next slot to be played, so the oldest sample of this window leaves exactly N
        // samples after it came in.
        const int j = (w.opos + i) & w.mask;
        w.outL[(size_t) j] += w.re[(size_t) i] * 0.5 * w.win[(size_t) i];
        w.outR[(size_t) j] += w.im[(size_t) i] * 0.5 * w.win[(size_t) i];
    }

    // 13. display
    bands (w, nz);
}

// Follows the noise as the lowest smoothed power over the last SUBS finished stretches and the
// current one, since pauses in the wanted sound reveal the floor. A drop in noise shows soon, a
// rise only once the older stretches have been overwritten.
void Engine::track (Win& w)
{
    const int nb = w.half + 1;
    bool ready = true;
    if (w.tn < w.warm)
    {
        // A plain running mean: the first window counts fully, the second half, the third a third.
        // The early return leaves nAd at 0 until warm windows are in.
        for (int k = 0; k < nb; ++k)
            w.sm[(size_t) k] += (w.psd[(size_t) k] - w.sm[(size_t) k]) / (w.tn + 1);
        w.tn += 1;
        if (w.tn < w.warm)
            return;
        std::copy (w.sm.begin(), w.sm.end(), w.actMin.begin());
        w.tv = 0;
        w.tt = 0;
        // The window that ends the warm-up is already part of sm and must not be smoothed in
        // twice.
        ready = false; // continue at the bias
    }
    if (ready)
    {
        for (int k = 0; k < nb; ++k)
        {
            w.sm[(size_t) k] = w.aS * w.sm[(size_t) k] + (1.0 - w.aS) * w.psd[(size_t) k];
            w.actMin[(size_t) k] = std::min (w.actMin[(size_t) k], w.sm[(size_t) k]);
        }
        w.tv += 1;
        if (w.tv >= w.sub)
        {
            std::copy (w.actMin.begin(), w.actMin.end(), w.store.begin() + (ptrdiff_t) w.su * nb);
            w.su = (w.su + 1) % SUBS;
            // Counts the rows written so far, so that the zeros in unused rows are not taken for a
            // minimum.
            w.sf = std::min (SUBS, w.sf + 1);
            for (int k = 0; k < nb; ++k)
            {
                double m = w.store[(size_t) k];
                for (int r = 1; r < w.sf; ++r)
                    m = std::min (m, w.store[(size_t) (r * nb + k)]);
                w.minSt[(size_t) k] = m;
            }
            // The next stretch starts from the present level, otherwise the old minimum would be
            // carried on for ever.
            std::copy (w.sm.begin(), w.sm.end(), w.actMin.begin());
            w.tv = 0;
        }
        w.tt = std::min (SUBS * w.sub, w.tt + 1);
    }

    // the minimum of few values sits nearer the mean than that of many
    const double b = 1.0 + (w.bias - 1.0) * w.tt / (SUBS * w.sub);
    for (int k = 0; k < nb; ++k)
        w.lg[(size_t) k] = std::log (b * std::min (w.actMin[(size_t) k], w.minSt[(size_t) k]) + 1e-30);

    // peak limit: at most ln 2 above the mean log of the neighbourhood (bin 0 left out)
    for (int pass = 0; pass < PEAK_PASSES; ++pass)
    {
        // Steady tones stand out of the floor as narrow peaks and would be reduced like noise, so
        // they are cut down. Each pass averages the values the last one limited, which lowers the
        // neighbourhood mean and so the peak further. Within a pass the sums are fixed, so cutting
        // one bin does not affect the next.
        w.cs[0] = 0.0;
        for (int k = 0; k < nb; ++k)
            w.cs[(size_t) k + 1] = w.cs[(size_t) k] + w.lg[(size_t) k];
        for (int k = 1; k <= w.half; ++k)
        {
            const int h = w.wPk[(size_t) k];
            const int lo = std::max (1, k - h), hi = std::min (w.half, k + h);
            const double top = (w.cs[(size_t) hi + 1] - w.cs[(size_t) lo]) / (hi - lo + 1) + PEAK_MARGIN;
            if (w.lg[(size_t) k] > top)
                w.lg[(size_t) k] = top;
        }
    }
    for (int k = 1; k < nb; ++k)
        w.nAd[(size_t) k] = std::exp (w.lg[(size_t) k]);
    // Bin 0 was left out of the limit, so it takes its neighbour's value.
    w.nAd[0] = w.nAd[1];
}

void Engine::bands (Win& w, const double* nz)
{
    float rows[4][BANDS];
    const bool cut = lis > 0.5;
    const auto outPow = [&] (int k)
    {
        const double g = w.gain[(size_t) k];
        // While listening, what is heard is the removed part, whose amplitude gain is 1 - g.
        return cut ? w.psd[(size_t) k] * (1.0 - g) * (1.0 - g) : w.psd[(size_t) k] * g * g;
    };
    const auto noiseAt = [&] (int k)
    {
        // While learning, the display shows the mean gathered so far rather than the estimate in
        // use.
        if (learning)
            return w.cnt > 0 ? w.acc[(size_t) k] / w.cnt : 0.0;
        return nz[k];
    };
    double sum = 0.0;
    int used = 0;
    for (int b = 0; b < BANDS; ++b)
    {
        if (w.bLo[b] < 0)
        {
            rows[0][b] = rows[1][b] = rows[2][b] = -200.0f;
            rows[3][b] = 0.0f;
            continue;
        }
        double a = 0, out = 0, gg = 0, z = 0;
        if (w.bHi[b] == -2)
        {
            // k0 + 1 is within range because the band's centre lies below bin half.
            const int k0 = w.bLo[b], k1 = k0 + 1;
            const double t = w.bFr[b];
            a = (1 - t) * w.psd[(size_t) k0] + t * w.psd[(size_t) k1];
            out = (1 - t) * outPow (k0) + t * outPow (k1);
            gg = (1 - t) * w.gain[(size_t) k0] * w.gain[(size_t) k0] + t * w.gain[(size_t) k1] * w.gain[(size_t) k1];
            z = (1 - t) * noiseAt (k0) + t * noiseAt (k1);
        }
        else
        {
            const int lo = w.bLo[b], hi = w.bHi[b];
            for (int k = lo; k <= hi; ++k)
            {
                a += w.psd[(size_t) k];
                out += outPow (k);
                gg += w.gain[(size_t) k] * w.gain[(size_t) k];
                z += noiseAt (k);
            }
            const double cnt = hi - lo + 1;
            a /= cnt;
            out /= cnt;
            gg /= cnt;
            z /= cnt;
        }
        rows[0][b] = (float) (10.0 * std::log10 (a + 1e-20) - w.refDb);
        rows[1][b] = (float) (10.0 * std::log10 (out + 1e-20) - w.refDb);
        rows[2][b] = (float) (10.0 * std::log10 (z + 1e-20) - w.refDb);
        // The small term limits the shown gain to -100 dB.
        const double sg = 10.0 * std::log10 (gg + 1e-10);
        rows[3][b] = (float) sg;
        sum += -sg;
        used += 1;
    }
    // Mean reduction in dB over the bands below half the sample rate; a negative or NaN mean
    // reports 0.
    red = used > 0 && sum / used > 0.0 ? sum / used : 0.0;
    // If the reader holds the lock these rows are dropped, and the next window brings new ones.
    if (specLock.tryEnter())
    {
        std::memcpy (spectra, rows, sizeof (spectra));
        specFresh = true;
        specLock.exit();
    }
}

//==============================================================================
void Engine::startLearning()
{
    Win& w = *active;
    learning = true;
    std::fill (w.acc.begin(), w.acc.end(), 0.0);
    std::fill (w.sacc.begin(), w.sacc.end(), 0.0);
    w.cnt = 0;
    w.sn = 0;
    // Windows per stretch to begin with; closeSeg doubles it as the recording grows.
    w.sLen = 4;
    w.ns = 0;
}

void Engine::closeSeg (Win& w)
{
    const int nb = w.half + 1;
    double* row = w.seg.data() + (size_t) w.ns * (size_t) nb;
    for (int k = 0; k < nb; ++k)
        row[k] = w.sn > 0 ? w.sacc[(size_t) k] / w.sn : 0.0;
    std::fill (w.sacc.begin(), w.sacc.end(), 0.0);
    w.sn = 0;
    w.ns += 1;
    // When the table is full, neighbouring rows are averaged in pairs and later stretches get
    // twice as long, so fixed memory holds a recording of any length and all rows cover equal
    // time. Going upwards in place works because row u is written only after rows 2u and 2u + 1
    // have been read.
    if (w.ns >= SEG_MAX)
    {
        for (int u = 0; u < SEG_MAX / 2; ++u)
            for (int k = 0; k < nb; ++k)
                w.seg[(size_t) (u * nb + k)] = 0.5 * (w.seg[(size_t) (2 * u * nb + k)] + w.seg[(size_t) ((2 * u + 1) * nb + k)]);
        w.ns = SEG_MAX / 2;
        w.sLen *= 2;
    }
}

void Engine::endLearning()
{
    Win& w = *active;
    learning = false;
    const int nb = w.half + 1;
    // resultKind tells the outcome: 1 is a new profile, 2 means too little was heard, 3 means the
    // time was too short. After 2 or 3 the earlier profile stays in force.
    if (w.cnt <= 3)
    {
        resultKind = 2;
        post();
        return;
    }
    const double secs = w.cnt * w.hopT;
    // One hop of tolerance, so a recording that just misses the limit by window timing still
    // counts.
    if (secs < LEARN_MIN_S - w.hopT)
    {
        resultKind = 3;
        resultSeconds = secs;
        post();
        return;
    }
    // Rows weigh the same in the mean, so a leftover stretch is used only when at least half full.
    if (w.sn >= 2 && 2 * w.sn >= w.sLen)
        closeSeg (w);

    // robust mean per bin: stretches above 4 x the median are left out
    for (int k = 0; k < nb; ++k)
    {
        if (w.ns < 1)
        {
            w.tmp[(size_t) k] = w.acc[(size_t) k] / w.cnt;
            continue;
        }
        const int ns = w.ns;
        // Insertion sort into a fixed array, so nothing is allocated here.
        for (int u = 0; u < ns; ++u)
        {
            const double v = w.seg[(size_t) (u * nb + k)];
            int j = u;
            while (j > 0 && w.srt[j - 1] > v)
            {
                w.srt[j] = w.srt[j - 1];
                --j;
            }
            w.srt[j] = v;
        }
        const double med = (ns % 2 == 1) ? w.srt[ns / 2] : 0.5 * (w.srt[ns / 2 - 1] + w.srt[ns / 2]);
        // With stretch powers 1, 1, 1 and 9 the median is 1 and the limit 4, so the 9 is dropped
        // and the mean is 1. As the values are sorted, the sum can stop at the first one above the
        // limit.
        const double lim = LEARN_OUT * med;
        double s = 0.0;
        int c = 0;
        while (c < ns && ! (w.srt[c] > lim))
            s += w.srt[c++];
        w.tmp[(size_t) k] = c > 0 ? s / c : 0.0;
    }

    // resample the half + 1 means to the profile's points
    const double step = (double) w.half / 2048.0;
    const int m = step > 1.0 ? (int) std::ceil (step) : 1;
    const double spread = m > 1 ? step : 0.0;
    for (int i = 0; i < PROFN; ++i)
    {
        double s = 0.0;
        for (int j = 0; j < m; ++j)
        {
            const double x = std::clamp (i * step + ((j + 0.5) / m - 0.5) * spread, 0.0, (double) w.half);
            const int lo = x >= w.half ? w.half - 1 : (int) std::floor (x);
            const double t = x - lo;
            s += w.tmp[(size_t) lo] * (1.0 - t) + w.tmp[(size_t) lo + 1] * t;
        }
        profPow[(size_t) i] = s / m;
    }
    for (int i = 0; i < PROFN; ++i)
    {
        // Rounded to the two decimals that saveState writes, and the powers are rebuilt from these
        // values below, so a restored profile acts like the one just learned.
        const double db = hundredths (10.0 * std::log10 (profPow[(size_t) i] + 1e-20));
        profOut[(size_t) i] = (float) std::clamp (db, -200.0, 60.0);
    }
    std::copy (profOut.begin(), profOut.end(), prof.begin());
    profFs = fs;
    profHeld = true;
    for (int i = 0; i < PROFN; ++i)
        profPow[(size_t) i] = std::pow (10.0, prof[(size_t) i] / 10.0);
    useProfile (w);
    resultSeconds = w.cnt * w.hopT;
    resultKind = 1;
    post();
}

// Offers the learn result to collect(). If the lock is busy the result stays in its fields and run
// tries again in a later block.
void Engine::post()
{
    if (! postLock.tryEnter())
    {
        postPending = true;
        return;
    }
    postPending = false;
    postKind = resultKind;
    postSeconds = resultSeconds;
    if (resultKind == 1)
    {
        std::copy (prof.begin(), prof.end(), postDb.begin());
        postFs = profFs;
    }
    postFresh.store (true);
    postLock.exit();
}

//==============================================================================
void Engine::collect()
{
    if (! postFresh.load())
        return;
    const juce::SpinLock::ScopedLockType lock (postLock);
    // Tested again under the lock, because another caller may have taken the result in the
    // meantime.
    if (! postFresh.exchange (false))
        return;
    if (postKind == 3)
    {
        shortSeconds.store ((float) postSeconds);
        collectedKind.store (3);
    }
    else if (postKind == 1)
    {
        {
            // keepLock is taken inside postLock here, so collect() must not be called while
            // holding keepLock; saveState and extra call it first for that reason.
            const juce::ScopedLock keep (keepLock);
            keptDb = postDb;
            keptFs = postFs;
            keptSeconds = postSeconds;
            keptHeld = true;
        }
        collectedKind.store (1);
    }
    else
    {
        collectedKind.store (2);
    }
}

// Brings a finished result into the kept copy even when nobody calls extra.
void Engine::idle (const float*)
{
    collect();
}

// db must hold PROFN values in dB. One copy is kept for saving and answering, the other waits for
// run or start to adopt it; its code is set under the same lock as the data.
void Engine::giveProfile (const float* db, double rate)
{
    {
        const juce::ScopedLock keep (keepLock);
        keptHeld = true;
        std::copy (db, db + PROFN, keptDb.begin());
        keptFs = rate;
        keptSeconds = 0.0;
    }
    const juce::SpinLock::ScopedLockType lock (handLock);
    std::copy (db, db + PROFN, handDb.begin());
    handFs = rate;
    handCode.store (1);
}

// Code 2 replaces a waiting code 1, so the last request wins.
void Engine::dropProfile()
{
    {
        const juce::ScopedLock keep (keepLock);
        keptHeld = false;
    }
    const juce::SpinLock::ScopedLockType lock (handLock);
    handCode.store (2);
}

juce::String Engine::saveState()
{
    // Fetches a result that has just been learned, so it is part of the saved text.
    collect();
    const juce::ScopedLock keep (keepLock);
    // Empty text stands for no profile, and restoreState answers it by dropping the held one.
    if (! keptHeld)
        return {};
    juce::String s;
    s.preallocateBytes (16396);
    s << "zvprof1 ";
    writeFixed (s, keptFs);
    for (int i = 0; i < PROFN; ++i)
    {
        s << " ";
        writeFixed (s, keptDb[(size_t) i]);
    }
    return s;
}

void Engine::restoreState (const juce::String& text)
{
    // tokens at every single space: empty tokens count, the empty text has none
    juce::StringArray tokens;
    if (text.isNotEmpty())
    {
        auto start = text.getCharPointer();
        auto c = start;
        for (;;)
        {
            const auto ch = *c;
            if (ch == ' ' || ch == 0)
            {
                tokens.add (juce::String (start, c));
                // The tag, the rate and the points make 2051 tokens; one more is enough to reject
                // the text, so the rest is not split.
                if (ch == 0 || tokens.size() > 2051)
                    break;
                start = ++c;
            }
            else
            {
                ++c;
            }
        }
    }
    if (tokens.size() != 2051 || tokens[0] != "zvprof1")
    {
        dropProfile();
        return;
    }
    const double rate = tokens[1].getDoubleValue();
    // The negated range test rejects NaN as well. From here on a bad value leaves the present
    // profile in place, while a wrong count or tag above drops it.
    if (! (rate >= 8000.0 && rate <= 768000.0))
        return;
    std::vector<float> points ((size_t) PROFN);
    for (int i = 0; i < PROFN; ++i)
    {
        const double v = tokens[i + 2].getDoubleValue();
        if (! std::isfinite (v) || std::abs (v) >= 1e6)
            return;
        points[(size_t) i] = (float) std::clamp (v, -200.0, 60.0);
    }
    giveProfile (points.data(), rate);
}

// Only sets flags; run sees the change at its next block and starts or ends the learning there.
void Engine::faceSetting (const juce::String& key, const juce::var& value)
{
    if (key == "learn")
        learnOn.store ((bool) value);
    else if (key == "listen")
        listenOn.store ((bool) value);
}

void Engine::other (const juce::var& msg)
{
    if (! msg.isObject())
        return;
    const juce::String type = msg["type"].toString();
    if (type == "wantProfile")
    {
        // Answered by a later call of extra.
        wantProfile.store (true);
        return;
    }
    if (type != "profile")
        return;
    if ((bool) msg["clear"])
    {
        dropProfile();
        return;
    }
    const juce::var& db = msg["db"];
    const auto* arr = db.getArray();
    if (arr == nullptr || arr->size() != PROFN)
        return;
    const double rate = (double) msg["fs"];
    if (! (rate >= 8000.0 && rate <= 768000.0))
        return;
    std::vector<float> points ((size_t) PROFN);
    for (int i = 0; i < PROFN; ++i)
    {
        const double v = (double) arr->getReference (i);
        if (! std::isfinite (v) || std::abs (v) >= 1e6)
            return;
        // Brought to the same range and two decimals as a learned profile, so saving and restoring
        // does not alter it.
        points[(size_t) i] = (float) (v < -200.0 ? -200.0 : std::round (std::min (v, 60.0) * 100.0) / 100.0);
    }
    giveProfile (points.data(), rate);
}

//==============================================================================
void Engine::profileAnswer (juce::Array<juce::var>& events, bool learnedAnswer)
{
    // A learned answer carries its duration, an answer to a request is marked quiet. If the
    // profile was dropped in the meantime, a learned answer adds nothing, while a request is told
    // there is none.
    const juce::ScopedLock keep (keepLock);
    if (keptHeld)
    {
        auto* e = new juce::DynamicObject();
        e->setProperty ("type", "profile");
        e->setProperty ("fs", keptFs);
        e->setProperty ("db", zv::fx::asArray (keptDb.data(), PROFN));
        if (learnedAnswer)
            e->setProperty ("seconds", keptSeconds);
        else
            e->setProperty ("quiet", true);
        // The var takes over the new object by reference count, so it needs no delete.
        events.add (juce::var (e));
    }
    else if (! learnedAnswer)
    {
        auto* e = new juce::DynamicObject();
        e->setProperty ("type", "profile");
        e->setProperty ("none", true);
        events.add (juce::var (e));
    }
}

void Engine::extra (juce::DynamicObject& out)
{
    out.setProperty ("reduction", (double) repReduction.load());
    out.setProperty ("learning", repLearning.load());
    out.setProperty ("learnT", (double) repLearnT.load());
    out.setProperty ("prof", repProf.load());
    out.setProperty ("auto", repAuto.load());
    out.setProperty ("size", repSize.load());

    float snap[4][BANDS];
    bool fresh = false;
    {
        // Waiting is fine on this side, since bands() only tries the lock. The rows are copied out
        // first so the arrays are built with the lock released.
        const juce::SpinLock::ScopedLockType lock (specLock);
        if (specFresh)
        {
            std::memcpy (snap, spectra, sizeof (snap));
            specFresh = false;
            fresh = true;
        }
    }
    if (fresh)
    {
        out.setProperty ("sIn", zv::fx::asArray (snap[0], BANDS));
        out.setProperty ("sOut", zv::fx::asArray (snap[1], BANDS));
        out.setProperty ("sNoise", zv::fx::asArray (snap[2], BANDS));
        out.setProperty ("sGain", zv::fx::asArray (snap[3], BANDS));
    }

    collect();
    juce::Array<juce::var> events;
    // Taking the kind also clears it, so each learn result is reported once.
    const int k = collectedKind.exchange (0);
    if (k == 2 || k == 3)
    {
        auto* e = new juce::DynamicObject();
        e->setProperty ("type", "profile");
        e->setProperty ("empty", true);
        if (k == 3)
        {
            e->setProperty ("short", true);
            e->setProperty ("seconds", (double) shortSeconds.load());
            e->setProperty ("need", 0.5);
        }
        events.add (juce::var (e));
        if (wantProfile.exchange (false))
            profileAnswer (events, false);
    }
    else if (k == 1)
    {
        // A waiting request stays set here and is answered by a later call.
        profileAnswer (events, true);
    }
    else if (wantProfile.exchange (false))
    {
        profileAnswer (events, false);
    }
    if (! events.isEmpty())
        out.setProperty ("post", events);
}

} // namespace denoise
