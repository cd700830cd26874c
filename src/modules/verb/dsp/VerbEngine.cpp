/*
 * Turns stereo input into early reflections and a late tail from a feedback network of modulated
 * delay lines. run() cuts the block into chunks, and for each one feed() reads the input rings,
 * diffuse() smears the network's input, netChunk() runs the lines, and output() mixes, filters and
 * writes the result over the input. Gains, delays and coefficients get one target per chunk and
 * move in straight lines inside it. While `snap` is set, the next chunk jumps to its targets
 * instead. start() must come first, since it sizes the buffers that configure() relies on.
 */
#include "VerbEngine.h"

#include "ZvFir.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace verb
{
namespace
{
constexpr double PI = 3.14159265358979323846;
constexpr double LN1000 = 6.907755278982137; // 60 dB as a natural log of amplitude

// v moves towards tgt by k; lands on tgt within 1e-6
inline double glide (double cur, double tgt, double k) noexcept
{
    const double v = cur + (tgt - cur) * k;
    // Landing exactly matters: netChunk() compares coefficients with their targets for equality to
    // stop ramping, which a pure exponential approach would put off for a long time.
    return std::abs (tgt - v) < 1e-6 ? tgt : v;
}

// a delay moving like a tape changing speed: a step of |d| k, at least `least`, at most `most`
inline double slew (double cur, double tgt, double k, double least, double most) noexcept
{
    const double d = tgt - cur;
    // With the huge `least` that run() passes on a snap, this returns the target at once;
    // otherwise it ends the approach after a finite number of chunks.
    if (std::abs (d) <= least)
        return tgt;
    const double s = juce::jlimit (least, most, std::abs (d) * k);
    return cur + (d > 0 ? s : -s);
}

inline double nearest (double x) noexcept { return std::round (x); } // halves away from zero

inline int pow2 (double v) noexcept
{
    // The result is a power of two from 256 up, so positions wrap with a mask of n - 1. At 48 kHz
    // a request for 0.5 * 48000 + 64 = 24064 gives 32768.
    int n = 256;
    while (n < v)
        n <<= 1;
    return n;
}

using zv::fx::flushed;

inline int flavourIndex (float v) noexcept
{
    const double r = std::nearbyint ((double) v); // ties to even
    // A NaN or infinite value becomes 0 before the cast to int, which would be undefined for it.
    return std::isfinite (r) ? (int) juce::jlimit (0.0, 4.0, r) : 0;
}

// two neighbouring floats as two doubles
inline zv::fx::D2 pairAt (const float* at) noexcept
{
#if defined(__SSE2__)
    return _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (at))));
#else
    return zv::fx::D2 { at[0], at[1] };
#endif
}

inline int popcount (int v) noexcept { return __builtin_popcount ((unsigned) v); }

// Second-order Butterworth cut: w = 2 pi f / fs, f kept in 5 .. 0.45 fs.
void cutDesign (double f, double fs, bool highPass, double (&c)[5])
{
    // The lower bound keeps w above 0 and the upper one keeps it below pi, where the sine in the
    // next line would vanish and the poles would reach the unit circle.
    const double w = 2.0 * PI * std::min (std::max (f, 5.0), 0.45 * fs) / fs;
    const double cs = std::cos (w), al = std::sin (w) / std::sqrt (2.0), a0 = 1.0 + al;
    // The order is b0, b1, b2, a1, a2, all divided by a0, as biquad2() is given them in output().
    c[0] = c[2] = (highPass ? (1.0 + cs) : (1.0 - cs)) / 2.0 / a0;
    c[1] = (highPass ? -(1.0 + cs) : (1.0 - cs)) / a0;
    c[3] = -2.0 * cs / a0;
    c[4] = (1.0 - al) / a0;
}

// Trial division by odd numbers up to the square root. 114 becomes 115, then 115 to 125 all fail
// and 127 is returned.
int oddPrimeAtLeast (int v)
{
    if (v < 3)
        v = 3;
    if (v % 2 == 0)
        ++v;
    for (;; v += 2)
    {
        bool prime = true;
        for (int d = 3; d * d <= v; d += 2)
            if (v % d == 0)
            {
                prime = false;
                break;
            }
        if (prime)
            return v;
    }
}

Flavour hall (const char* name)
{
    Flavour f { name, 29, 97, 18, 0.16, 0.62, 4, 1.2, 4200, 400, 1.2, 0, 0,
                { { 11.3, 0.70, -0.7, 0 }, { 19.1, 0.62, 0.6, 0 }, { 26.9, -0.55, -0.3, 1 }, { 34.3, 0.50, 0.8, 0 },
                  { 43.7, 0.46, -0.9, 0 }, { 53.9, -0.40, 0.2, 1 }, { 61.1, 0.36, -0.5, 0 }, { 71.3, 0.32, 0.9, 0 },
                  { 83.9, -0.27, -0.2, 1 }, { 97.3, 0.22, 0.5, 0 } } };
    return f;
}
} // namespace

const std::vector<Flavour>& flavours()
{
    // A function-local static is built once, on first use, and lives until the program ends.
    // Engine::F points into it, so the table must not change after this.
    static const std::vector<Flavour> table = [] {
        // Only the row this system selects is kept: what the other choices would select is not part of
        // this system, and a choice beyond the kept row reads it.
        std::vector<Flavour> t { hall ("Hall") };
        static const double J[16] = { 0, 0.21, -0.13, 0.08, -0.24, 0.17, -0.06, 0.25,
                                      -0.19, 0.11, -0.09, 0.22, -0.16, 0.05, -0.21, 0 };
        for (auto& f : t)
        {
            // The lengths run geometrically from lo to hi, each shifted by a fraction of a step so
            // that their ratios are uneven. The first and last shifts are 0, so the ends are
            // exactly lo and hi, and no shift is large enough to swap two neighbours.
            for (int j = 0; j < 16; ++j)
                f.lines[j] = f.lo * std::pow (f.hi / f.lo, (j + J[j]) / 15.0);
            double sq = 0.0;
            for (auto& tap : f.er)
                sq += tap.gain * tap.gain;
            // Scales the taps so that their squared gains sum to twice erLevel, however many there
            // are. The empty case is kept apart because it would divide by zero.
            f.erGain = f.er.empty() ? 0.0 : std::sqrt (2.0 * f.erLevel / sq);
        }
        return t;
    }();
    return table;
}

Engine::Engine() : Processor (NUM_PARAMS, MIX, OUT, BYPASS) {}

// How long sound may go on after the input stops: pre-delay, 1.2 times the decay and 0.3 s spare.
// A 20 ms pre-delay and 2.2 s decay give 0.02 + 2.64 + 0.3 = 2.96 s. Below a decay of 0.2 s the
// middle part stays at 0.24, matching the lower limit run() puts on the decay.
double Engine::tailSeconds (const float* q) const
{
    if (q[HOLD] > 0.5f)
        return 60.0;
    return q[PREDELAY] / 1000.0 + (q[DECAY] < 0.2f ? 0.24 : std::min ((double) q[DECAY], 20.0) * 1.2) + 0.3;
}

void Engine::plan()
{
    // Frequencies are turned into tan (w / 2), the bilinear transform's warped scale, so that
    // lnAt() can give the digital shelves' response in closed form. The limit at 0.49 fs keeps the
    // tangent away from its pole.
    auto tn = [this] (double f) { return std::tan (PI * std::min (f, 0.49 * fs) / fs); };
    auto tn2 = [&] (double f) { const double t = tn (f); return t * t; };
    // At rates where the high corner lies above the top of the band (below about 9.3 kHz) the top
    // probe cannot see the shelf and its solution diverges; the corner is kept at the top of the band.
    tanHi = tn (std::min (F->fHi, std::min (20000.0, 0.45 * fs)));
    tanLo = tn (F->fLo);
    tanHi2 = tanHi * tanHi;
    tanLo2 = tanLo * tanLo;
    x1 = tn2 (1000.0);
    xT = tn2 (std::min (20000.0, 0.45 * fs));
    xB = tn2 (20.0);
    xa = tn2 (150.0);
    xb = tn2 (400.0);
    xc = tn2 (2000.0);
    // The share of a small shelf gain that is felt at the probe: sT for the high shelf at the top
    // probe, sB for the low shelf at the bottom one. solve() divides by them as the slopes of its
    // correction steps.
    sT = xT * xT / (xT * xT + tanHi2 * tanHi2);
    sB = tanLo2 * tanLo2 / (xB * xB + tanLo2 * tanLo2);
    // No real decay is negative, so netChunk() sees a change and solves every line again with the
    // new corners.
    mRt = -1.0;
}

void Engine::netStart()
{
    LL = pow2 (0.2 * fs + 64);
    // A line holds LL samples plus a guard entry at index LL that repeats entry 0; the stride must
    // leave room for it.
    LS = LL + 16;
    buf.assign ((size_t) LINES * (size_t) LS, 0.0f);
    lw = 0;
    for (auto* a : { Lt, Lc, Dc, De, dD, apz, s, mLen, m0, m1, m2, mNorm })
        std::fill (a, a + LINES, 0.0);
    std::fill (&mCf[0][0], &mCf[0][0] + 11 * LINES, 0.0);
    std::fill (&cf[0][0], &cf[0][0] + 11 * LINES, 0.0);
    std::fill (&cfS[0][0], &cfS[0][0] + 11 * LINES, 0.0);
    std::fill (&cfE[0][0], &cfE[0][0] + 11 * LINES, 0.0);
    std::fill (&zH[0][0][0], &zH[0][0][0] + 3 * 2 * LINES, 0.0);
    std::fill (&zL[0][0][0], &zL[0][0][0] + 2 * 2 * LINES, 0.0);
    depth = 0.0;
    mRt = mHr = mBs = -1.0;
    mHold = false;
    for (int j = 0; j < LINES; ++j)
    {
        // The output signs for left and right are two different rows of a Hadamard matrix. Their
        // product sums to zero over the lines, so the two sides hear differently signed mixes of
        // the same tail.
        cL[j] = 0.25 * ((popcount (j & 5) & 1) ? -1.0 : 1.0);
        cR[j] = 0.25 * ((popcount (j & 10) & 1) ? -1.0 : 1.0);
        const double sign = (j & 2) ? -0.25 : 0.25;
        // The left input enters the even lines only and the right input the odd ones; the mixing
        // matrix then spreads both over all lines.
        bL[j] = (j % 2 == 0) ? sign : 0.0;
        bR[j] = (j % 2 == 1) ? sign : 0.0;
        // 7 j mod 16 visits each number from 0 to 15 once, so every line gets its own modulation
        // rate, from 0.31 to 1.555 Hz.
        rate[j] = 0.31 + 0.083 * ((7 * j) % 16);
        ph[j] = 2.399963 * j;
        // With b0 at 1 and the other shelf coefficients at 0, both shelves pass their input
        // through. The line gain in row 10 stays 0 until the first chunk sets it.
        cf[0][j] = 1.0;
        cf[5][j] = 1.0;
    }
}

// Silences everything that holds sound but leaves coefficients and settings alone. With `ring`
// false the input history survives, so a new flavour finds the recent input already in its
// pre-delay and reflections. Setting `snap` at the end makes the next chunk start on its targets.
void Engine::clearSignal (bool ring)
{
    if (ring)
    {
        std::fill (ringL.begin(), ringL.end(), 0.0f);
        std::fill (ringR.begin(), ringR.end(), 0.0f);
    }
    std::fill (apb.begin(), apb.end(), 0.0f);
    std::fill (buf.begin(), buf.end(), 0.0f);
    std::fill (std::begin (apz), std::end (apz), 0.0);
    std::fill (&zH[0][0][0], &zH[0][0][0] + 3 * 2 * LINES, 0.0);
    std::fill (&zL[0][0][0], &zL[0][0][0] + 2 * 2 * LINES, 0.0);
    std::fill (std::begin (zLo), std::end (zLo), 0.0);
    std::fill (std::begin (zHi), std::end (zHi), 0.0);
    sumWet = sumIn = act = 0.0;
    cnt = quiet = 0;
    asleep = false;
    snap = true;
}

// Switches to a flavour row. With `keep` the input rings stay and the output fades in from
// silence; without it everything is cleared. AL must already be set and the network allocated.
void Engine::configure (int index, bool keep)
{
    const auto& table = flavours();
    index = juce::jlimit (0, 4, index);
    F = &table[(size_t) juce::jlimit (0, (int) table.size() - 1, index - FIRST_FLAVOUR)];
    // The choice is stored, not the table row. run() compares it with the parameter, so a choice
    // that falls back to another row still counts as done and isn't configured again on every
    // chunk.
    flav = index;

    static const double AP_MS[12] = { 4.77, 3.59, 12.73, 9.31, 6.67, 15.91, 5.03, 3.83, 11.89, 9.97, 7.13, 14.83 };
    // At least 1, because diffuse() advances by at most the line's length and would never finish
    // with 0; at most AL - 1, so the read stays inside the ring.
    for (int i = 0; i < 12; ++i)
        apLen[i] = juce::jlimit (1, AL - 1, (int) nearest (AP_MS[i] * F->apScale * fs / 1000.0));

    nT = std::min (10, (int) F->er.size());
    for (int j = 0; j < nT; ++j)
    {
        const auto& t = F->er[(size_t) j];
        // Constant-power panning: pan -1 is all left, 0 gives both sides 0.707, +1 is all right.
        // Entries 0 to 9 serve the left output and 10 to 19 the right.
        eG[j] = t.gain * F->erGain * std::cos ((t.pan + 1.0) * PI / 4.0);
        eG[10 + j] = t.gain * F->erGain * std::sin ((t.pan + 1.0) * PI / 4.0);
        // The ring each output reads: its own side's, or the opposite one for a crossed tap.
        eS[j] = t.cross ? 1 : 0;
        eS[10 + j] = t.cross ? 0 : 1;
    }

    plan();
    // An impossible size makes run() work out the line, reflection and late-delay targets again
    // for this flavour.
    sizeFor = -1e9;
    clearSignal (! keep);
    // The sound was faded to zero before the switch, so both the wet fade and the input gain have
    // to climb from zero again.
    if (keep)
        fade = inG = 0.0;
}

// Allocates every buffer for the current sample rate and puts the whole state at its starting
// values. configure() comes last because it clamps the all-pass lengths to AL, clears the buffers
// and asks for a snap.
void Engine::start()
{
    RL = pow2 (0.5 * fs + 64);
    ringL.assign ((size_t) RL, 0.0f);
    ringR.assign ((size_t) RL, 0.0f);
    rw = 0;
    AL = pow2 (0.024 * fs + 8);
    apb.assign ((size_t) 12 * (size_t) AL, 0.0f);
    aw = 0;
    netStart();
    nT = 0;
    for (auto* a : { eT, eC, eP, eE, eD, eG })
        std::fill (a, a + 20, 0.0);
    std::fill (std::begin (eI), std::end (eI), 0);
    std::fill (std::begin (eS), std::end (eS), 0);
    lc = 20.0;
    hc = 20000.0;
    std::fill (std::begin (zLo), std::end (zLo), 0.0);
    std::fill (std::begin (zHi), std::end (zHi), 0.0);
    pdC = lateC = lateT = fP = tg = dg = 0.0;
    // A negative input gain means not yet decided: run() replaces it with 0 or 1 according to the
    // hold switch, without a glide.
    inG = -1.0;
    wid = fade = 1.0;
    sumWet = sumIn = 0.0;
    cnt = 0;
    rtNow = 2.2;
    sizeFor = -1e9;
    flav = -1;
    configure (flavourIndex (p[FLAVOUR]), false);
}

void Engine::reset()
{
    // Without a configured flavour nothing has been set up that could be cleared.
    if (F == nullptr)
        return;
    clearSignal (true);
    fade = 1.0;
    inG = -1.0;
}

// Gives each line an odd prime length greater than the one before. Distinct primes share no
// factor, so the lines' echoes rarely fall together. With 101 before it, a line rounding to 102 is
// raised to 103.
void Engine::lineTargets (double X)
{
    int prev = 1;
    for (int j = 0; j < LINES; ++j)
    {
        int v = std::max ((int) nearest (F->lines[j] * X), prev + 2);
        if (v < 4)
            v = 3;
        prev = oddPrimeAtLeast (v);
        Lt[j] = prev;
    }
}

// Natural log of a line's gain per pass at squared warped frequency x: the flat gain, three high
// shelves and two low shelves. It has to stay the exact response of the sections built by
// shelves() and run by lineBody(), or solve() would aim at the wrong decay.
double Engine::lnAt (double a0, double aH, double aL, double x) const
{
    const double x4 = x * x;
    const double GH = std::exp (aH), tH4 = tanHi2 * tanHi2;
    const double GL = std::exp (aL), tL4 = tanLo2 * tanLo2;
    const double hs = 0.5 * std::log ((GH * GH * x4 + GH * tH4) / (x4 + GH * tH4));
    const double ls = 0.5 * std::log ((x4 + GL * tL4) / (x4 + tL4 / GL));
    return a0 + 3.0 * hs + 2.0 * ls;
}

// Finds the flat gain and shelf gains that give a line of L samples the decay rt at 1 kHz, rt * hr
// at the top and rt * bass at 20 Hz. The results are natural logs per pass.
void Engine::solve (double L, double rt, double hr, double bass, bool hold, double& a0, double& aH, double& aL) const
{
    if (hold)
    {
        // Zero logs mean a gain of one and flat shelves, so the held tail goes round without loss.
        a0 = aH = aL = 0.0;
        return;
    }
    // Log gain per pass for a one-second decay; dividing by the wanted seconds gives the target.
    // 2400 samples at 48 kHz with rt = 2 give -0.345 / 2 = -0.173, a gain of 0.841, and 40 such
    // passes of 50 ms make 60 dB.
    const double e = -LN1000 * L / fs;
    const double w1 = std::max (-14.0, e / rt);
    const double wT = std::max (-14.0, e / (rt * hr));
    const double wB = std::max (-14.0, e / (rt * bass));
    a0 = w1;
    aH = (wT - w1) / 3.0;
    aL = (wB - w1) / 2.0;
    // Each shelf also leaks into the other probes, so the three unknowns are corrected in turn and
    // repeatedly. The flat gain goes last, which leaves the 1 kHz target met when the loop ends.
    for (int pass = 0; pass < 8; ++pass)
    {
        aH = juce::jlimit (-6.0, 2.0, aH + (wT - lnAt (a0, aH, aL, xT)) / (3.0 * sT));
        aL = juce::jlimit (-8.0, 4.0, aL + (wB - lnAt (a0, aH, aL, xB)) / (2.0 * sB));
        a0 += w1 - lnAt (a0, aH, aL, x1);
    }
    // The shelves' combined curve can rise above the targets between the three solved frequencies,
    // so points at 150, 400 and 2000 Hz are checked as well.
    double worst = -1e300;
    for (double x : { xB, xa, xb, x1, xc, xT })
        worst = std::max (worst, lnAt (a0, aH, aL, x));
    if (worst > e / 60.0)
        a0 -= worst - e / 60.0; // never decays slower than 60 s
}

// Writes the chunk into the input rings, then reads the network's input (fL, fR) after the
// pre-delay and late delay, and the reflections (eL, eR) after the pre-delay and their own times.
// Only the network's input gets the gain ramp here; the rings keep the plain input.
void Engine::feed (const double* xl, const double* xr, int c, double kS, double least, double most, bool snapNow,
                   double in0, double inS, double& inEnergy)
{
    const double pd = pdC = slew (pdC, nearest (p[PREDELAY] * fs / 1000.0), kS, least, most);
    const double late = lateC = slew (lateC, lateT, kS, least, most);
    const double fEnd = pd + late;
    // On a snap the start equals the end, so the read position jumps instead of sweeping through
    // the ring.
    const double fStart = snapNow ? fEnd : fP;
    const double fD = (fEnd - fStart) / c;
    bool moving = fD != 0.0;

    auto refl = [&] (int k) {
        eC[k] = slew (eC[k], eT[k], kS, least, most);
        const double end = pd + eC[k];
        if (snapNow)
            eP[k] = end;
        if (end != eP[k])
            moving = true;
        eE[k] = end;
        eD[k] = (end - eP[k]) / c;
        // The delays head for whole-sample targets, so once they are at rest the integer part is
        // the whole position and no interpolation is needed.
        eI[k] = (int) end;
    };
    for (int j = 0; j < nT; ++j)
    {
        refl (j);
        refl (10 + j);
    }

    const int mask = RL - 1;
    const float* lines[2] = { ringL.data(), ringR.data() };
    // Reads `pos` samples back with linear interpolation: at 10.25 it takes 0.75 of the sample 10
    // back and 0.25 of the one 11 back. The mask brings a negative index back into the ring.
    auto lerp = [mask] (const float* line, int w, double pos) {
        const int ip = (int) pos;
        const double fr = pos - ip;
        const int r = (w - ip) & mask;
        return line[r] + fr * (line[(r - 1) & mask] - line[r]);
    };
    int w = rw;
    double ig = in0;
    const int fInt = (int) fEnd;

    // While nothing moves, the chunk goes into the rings first and the reflections are then summed tap by
    // tap (each sample's sum in the same order). That reads what the sample-by-sample order reads unless a
    // reflection reaches back so far that it would find a sample of this chunk that is not yet written.
    bool whole = ! moving;
    for (int j = 0; j < nT && whole; ++j)
        whole = (eI[j] & mask) <= RL - c && (eI[10 + j] & mask) <= RL - c;
    if (whole)
    {
        double e = inEnergy;
        for (int i = 0; i < c; ++i)
        {
            ringL[(size_t) w] = (float) xl[i];
            ringR[(size_t) w] = (float) xr[i];
            e += xl[i] * xl[i] + xr[i] * xr[i];
            ig += inS;
            // Read after this sample was written, so a delay of 0 gives the current input.
            fL[i] = ringL[(size_t) ((w - fInt) & mask)] * ig;
            fR[i] = ringR[(size_t) ((w - fInt) & mask)] * ig;
            w = (w + 1) & mask;
        }
        inEnergy = e;
        std::fill (eL, eL + c, 0.0);
        std::fill (eR, eR + c, 0.0);
        auto tap = [this, c, mask] (double g, const float* line, int r, double* out)
        {
            // Each run stops at the end of the ring and the next goes on from entry 0, which
            // spares the inner loop the mask.
            for (int i = 0; i < c; r = 0)
            {
                const int run = std::min (c - i, RL - r);
                for (int k = 0; k < run; ++k)
                    out[i + k] += g * line[r + k];
                i += run;
            }
        };
        for (int j = 0; j < nT; ++j)
        {
            tap (eG[j], lines[eS[j]], (rw - eI[j]) & mask, eL);
            tap (eG[10 + j], lines[eS[10 + j]], (rw - eI[10 + j]) & mask, eR);
        }
        rw = w;
        fP = fEnd;
        sumIn += inEnergy;
        return;
    }

    for (int i = 0; i < c; ++i)
    {
        ringL[(size_t) w] = (float) xl[i];
        ringR[(size_t) w] = (float) xr[i];
        inEnergy += xl[i] * xl[i] + xr[i] * xr[i];
        ig += inS;
        double el = 0.0, er = 0.0;
        if (! moving)
        {
            fL[i] = ringL[(size_t) ((w - fInt) & mask)] * ig;
            fR[i] = ringR[(size_t) ((w - fInt) & mask)] * ig;
            for (int j = 0; j < nT; ++j)
            {
                el += eG[j] * lines[eS[j]][(w - eI[j]) & mask];
                er += eG[10 + j] * lines[eS[10 + j]][(w - eI[10 + j]) & mask];
            }
        }
        else
        {
            // Using i + 1 puts the last sample exactly on the end position, from which the next
            // chunk carries on.
            const double pos = fStart + fD * (i + 1);
            fL[i] = lerp (ringL.data(), w, pos) * ig;
            fR[i] = lerp (ringR.data(), w, pos) * ig;
            for (int j = 0; j < nT; ++j)
            {
                el += eG[j] * lerp (lines[eS[j]], w, eP[j] + eD[j] * (i + 1));
                er += eG[10 + j] * lerp (lines[eS[10 + j]], w, eP[10 + j] + eD[10 + j] * (i + 1));
            }
        }
        eL[i] = el;
        eR[i] = er;
        w = (w + 1) & mask;
    }
    if (moving)
        for (int j = 0; j < nT; ++j)
        {
            eP[j] = eE[j];
            eP[10 + j] = eE[10 + j];
        }
    rw = w;
    fP = fEnd;
    sumIn += inEnergy;
}

// Sends each side through up to six all-pass delays in series, in place, so that one stage's
// output is the next one's input. All twelve lines share the write position aw, which therefore
// moves on only after the last of them.
void Engine::diffuse (int c, double k20, bool snapNow)
{
    // Full diffusion gives a coefficient of 0.72; staying below 1 is what keeps the all-pass
    // recursion stable.
    const double gT = p[DIFFUSION] * 0.0072;
    const double g0 = snapNow ? gT : dg;
    const double g1 = dg = glide (g0, gT, k20);
    const double step = (g1 - g0) / c;
    const int mask = AL - 1;
    double gs[CH]; // the coefficient at each sample, moving by `step` a sample
    double g = g0;
    for (int i = 0; i < c; ++i)
        gs[i] = g += step;
    double* sides[2] = { fL, fR };
    for (int sd = 0; sd < 2; ++sd)
        for (int st = 0; st < F->apN && st < 6; ++st)
        {
            float* line = apb.data() + (size_t) (sd * 6 + st) * (size_t) AL;
            const int len = apLen[sd * 6 + st];
            double* x = sides[sd];
            // In runs no longer than the line, so that a run reads only what earlier runs wrote, and
            // within which neither the read nor the write position wraps.
            for (int i = 0, w2 = aw; i < c;)
            {
                const int r = (w2 - len) & mask;
                const int n = std::min ({ c - i, len, AL - r, AL - w2 });
                const float* from = line + r;
                float* into = line + w2;
                int k = 0;
#if defined(__SSE2__)
                // two samples at a time; the mask keeps |v| > 1e-20 (false for NaN)
                const __m128d sign = _mm_set1_pd (-0.0), tiny = _mm_set1_pd (1e-20);
                for (; k + 2 <= n; k += 2)
                {
                    const __m128d f = pairAt (from + k);
                    const __m128d gk = _mm_loadu_pd (gs + i + k), xk = _mm_loadu_pd (x + i + k);
                    const __m128d y = _mm_sub_pd (f, _mm_mul_pd (gk, xk));
                    const __m128d v = _mm_add_pd (xk, _mm_mul_pd (gk, y));
                    const __m128d kept = _mm_and_pd (_mm_cmpgt_pd (_mm_andnot_pd (sign, v), tiny), v);
                    _mm_storel_epi64 (reinterpret_cast<__m128i*> (into + k), _mm_castps_si128 (_mm_cvtpd_ps (kept)));
                    _mm_storeu_pd (x + i + k, y);
                }
#endif
                for (; k < n; ++k)
                {
                    const double y = from[k] - gs[i + k] * x[i + k];
                    const double v = x[i + k] + gs[i + k] * y;
                    // Tiny values are stored as zero so that a fading line doesn't fill with
                    // denormals, and a NaN fails the comparison and isn't stored either.
                    into[k] = std::abs (v) > 1e-20 ? (float) v : 0.0f;
                    x[i + k] = y;
                }
                i += n;
                w2 = (w2 + n) & mask;
            }
        }
    aw = (aw + c) & mask;
}

// Runs all lines for one chunk: read with a fractional delay, shelve, scale, mix, add the input
// and write back. It leaves the tail in tailL and tailR and returns its energy. It is
// force-inlined so that each caller compiles it for its own instruction set. `ramp` false skips
// moving the coefficients.
__attribute__ ((always_inline)) inline double Engine::lineBody (int c, bool ramp) noexcept
{
    // Four lines to a vector: one AVX register, two SSE2 ones.
    typedef double Four __attribute__ ((vector_size (32)));
    typedef long long Lanes __attribute__ ((vector_size (32)));
    typedef float Floats4 __attribute__ ((vector_size (16)));
    typedef int Ints4 __attribute__ ((vector_size (16)));
    constexpr int G = LINES / 4;
    constexpr int PASS = 32; // samples per pass at most (the pass's scratch stays in the first-level cache)

    // the state in locals for the chunk, so that it may stay in registers
    Four D[G], dDv[G], ap[G], co[11][G], coS[11][G], zh[3][2][G], zl[2][2][G], fb[G], fc[G];
    std::memcpy (D, Dc, sizeof (D));
    std::memcpy (dDv, dD, sizeof (dDv));
    std::memcpy (ap, apz, sizeof (ap));
    std::memcpy (co, cf, sizeof (co));
    std::memcpy (coS, cfS, sizeof (coS));
    std::memcpy (zh, zH, sizeof (zh));
    std::memcpy (zl, zL, sizeof (zl));
    std::memcpy (fb, bL, sizeof (fb));
    std::memcpy (fc, bR, sizeof (fc));

    // A pass may read every line before it writes any when each line reaches back further than the pass is
    // long (and not so far that the ring brings it round into the pass): the read delays move in straight
    // lines from Dc to De, the whole part being at least their least less one half (a margin of one more
    // keeps the running sum's rounding out of it).
    double least = 1e300, most = 0.0;
    for (int j = 0; j < LINES; ++j)
    {
        least = std::min (least, std::min (Dc[j], De[j]));
        most = std::max (most, std::max (Dc[j], De[j]));
    }
    // The shortest read decides how many samples can be read ahead of writing: above 33.5 the full
    // 32, at 10.2 only 8, and down to 2.5 or less just one.
    int pass = least > PASS + 1.5 ? PASS : (least > 2.5 ? (int) (least - 1.5) : 1);
    // Written as a negated comparison so that a NaN delay also falls back to single samples.
    if (! (most + pass + 2.0 < LL))
        pass = 1;

    const int mask = LL - 1, stride = LS;
    Ints4 start[G]; // where each line starts in buf
    for (int g = 0; g < G; ++g)
        start[g] = Ints4 { 4 * g, 4 * g + 1, 4 * g + 2, 4 * g + 3 } * stride;
    float* const base = buf.data();
    int w = lw;
    double energy = 0.0;
    Four v[G] {};                                           // the mix of the pass's last sample
    Four K[PASS][G], now[PASS][G], old[PASS][G], Y[PASS][G]; // per sample: all-pass coefficients, reads, line outputs
    alignas (32) float into[PASS][LINES];                   // per sample: what is written back
    for (int i0 = 0; i0 < c; i0 += pass)
    {
        const int n = std::min (pass, c - i0);
        // each line's read position moves on, N whole samples back and the fraction d; the sample before
        // the one N back (old) and that one (now) side by side (the guard entry after each line's end
        // repeats its first sample, so the pair never wraps); the fraction's first-order all-pass
        // coefficient k = (1 - d) / (1 + d)
        for (int i = 0; i < n; ++i)
            for (int g = 0; g < G; ++g)
            {
                const Four Dn = D[g] += dDv[g];
                // Subtracting a half before truncating puts d between 0.5 and 1.5, which holds k
                // between 1/3 and -0.2, well inside the stable range. A delay of 100.25 gives N =
                // 99, d = 1.25 and k = -0.111; a whole 101 gives N = 100, d = 1 and k = 0, a plain
                // delay.
                const Ints4 N = __builtin_convertvector (Dn - 0.5, Ints4);
                const Four d = Dn - __builtin_convertvector (N, Four);
                K[i][g] = (1.0 - d) / (1.0 + d);
                const Ints4 at = ((w + i - 1 - N) & mask) + start[g];
                const zv::fx::D2 p0 = pairAt (base + at[0]), p1 = pairAt (base + at[1]);
                const zv::fx::D2 p2 = pairAt (base + at[2]), p3 = pairAt (base + at[3]);
                const Four a = __builtin_shufflevector (p0, p2, 0, 1, 2, 3), b = __builtin_shufflevector (p1, p3, 0, 1, 2, 3);
                // Regroups the four pairs: the older sample of each line goes into one vector and
                // the newer into another.
                old[i][g] = __builtin_shuffle (a, b, Lanes { 0, 4, 2, 6 });
                now[i][g] = __builtin_shuffle (a, b, Lanes { 1, 5, 3, 7 });
            }

        // the loop: the all-pass y = k (now - memory) + old, three high-shelf then two low-shelf sections
        // (transposed direct form II), the line's gain, the mix and the feed
        for (int i = 0; i < n; ++i)
        {
            Four y[G];
            // ap keeps the all-pass's last output, which is the memory its next sample needs.
            for (int g = 0; g < G; ++g)
                y[g] = ap[g] = K[i][g] * (now[i][g] - ap[g]) + old[i][g];
            // Moved before use, so the chunk's last sample runs on the end values.
            if (ramp)
                for (int q = 0; q < 11; ++q)
                    for (int g = 0; g < G; ++g)
                        co[q][g] += coS[q][g];
            // One biquad for all lines. Rows first to first + 4 are b0, b1, b2, a1, a2; repeated
            // sections share these but each needs its own state z.
            auto section = [&y, &co] (int first, Four (&z)[2][G])
            {
                for (int g = 0; g < G; ++g)
                {
                    const Four x = y[g];
                    const Four o = co[first][g] * x + z[0][g];
                    z[0][g] = co[first + 1][g] * x - co[first + 3][g] * o + z[1][g];
                    z[1][g] = co[first + 2][g] * x - co[first + 4][g] * o;
                    y[g] = o;
                }
            };
            for (int h = 0; h < 3; ++h)
                section (0, zh[h]);
            for (int h = 0; h < 2; ++h)
                section (5, zl[h]);
            for (int g = 0; g < G; ++g)
                Y[i][g] = y[g] *= co[10][g];

            // Hadamard mixing, natural order, four butterfly passes (x + y and x - y of the pairs span apart,
            // span 1, 2, 4, 8), four lines to a vector: the first two passes work within each vector, the
            // last two across
            const Four odd = { 1.0, -1.0, 1.0, -1.0 }, high = { 1.0, 1.0, -1.0, -1.0 };
            for (int g = 0; g < G; ++g)
            {
                Four q = y[g];
                q = __builtin_shuffle (q, Lanes { 0, 0, 2, 2 }) + odd * __builtin_shuffle (q, Lanes { 1, 1, 3, 3 });
                q = __builtin_shuffle (q, Lanes { 0, 1, 0, 1 }) + high * __builtin_shuffle (q, Lanes { 2, 3, 2, 3 });
                v[g] = q;
            }
            for (int a : { 0, 2 })
            {
                const Four x = v[a], u = v[a + 1];
                v[a] = x + u;
                v[a + 1] = x - u;
            }
            for (int a : { 0, 1 })
            {
                const Four x = v[a], u = v[a + 2];
                v[a] = x + u;
                v[a + 2] = x - u;
            }

            const double xl = fL[i0 + i], xr = fR[i0 + i];
            for (int g = 0; g < G; ++g)
            {
                // The factor 0.25 is 1 / sqrt (16), which makes the Hadamard matrix orthogonal:
                // the mix itself neither adds nor loses energy, so the decay is set by the line
                // gains and shelves alone.
                const Floats4 o = __builtin_convertvector (0.25 * v[g] + xl * fb[g] + xr * fc[g], Floats4);
                std::memcpy (&into[i][4 * g], &o, sizeof (o));
            }
        }

        // the tail, summed line by line; four samples at a time, one to a lane
        int i = 0;
        for (; i + 4 <= n; i += 4)
        {
            Four tl {}, tr {};
            for (int g = 0; g < G; ++g)
            {
                // A four by four transpose in two steps: neighbouring samples are paired first,
                // then the pairs joined, so each `line` vector holds one line at four successive
                // samples.
                const Four a = __builtin_shuffle (Y[i][g], Y[i + 1][g], Lanes { 0, 4, 2, 6 });
                const Four b = __builtin_shuffle (Y[i][g], Y[i + 1][g], Lanes { 1, 5, 3, 7 });
                const Four e = __builtin_shuffle (Y[i + 2][g], Y[i + 3][g], Lanes { 0, 4, 2, 6 });
                const Four f = __builtin_shuffle (Y[i + 2][g], Y[i + 3][g], Lanes { 1, 5, 3, 7 });
                const Four line[4] = { __builtin_shuffle (a, e, Lanes { 0, 1, 4, 5 }), __builtin_shuffle (b, f, Lanes { 0, 1, 4, 5 }),
                                       __builtin_shuffle (a, e, Lanes { 2, 3, 6, 7 }), __builtin_shuffle (b, f, Lanes { 2, 3, 6, 7 }) };
                for (int m = 0; m < 4; ++m)
                {
                    tl += cL[4 * g + m] * line[m];
                    tr += cR[4 * g + m] * line[m];
                }
            }
            std::memcpy (tailL + i0 + i, &tl, sizeof (tl));
            std::memcpy (tailR + i0 + i, &tr, sizeof (tr));
            const Four e = tl * tl + tr * tr;
            for (int k = 0; k < 4; ++k)
                energy += e[k];
        }
        for (; i < n; ++i)
        {
            alignas (32) double y[LINES];
            std::memcpy (y, Y[i], sizeof (y));
            double tl = 0.0, tr = 0.0;
            for (int j = 0; j < LINES; ++j)
            {
                tl += cL[j] * y[j];
                tr += cR[j] * y[j];
            }
            tailL[i0 + i] = tl;
            tailR[i0 + i] = tr;
            energy += tl * tl + tr * tr;
        }

        // written back, four samples of a line at a time while they do not wrap; a line's first sample is
        // repeated in its guard entry
        for (i = 0; i < n;)
        {
            const int at = (w + i) & mask;
            // Four at once need four samples left in the pass and four entries before the ring's
            // end; otherwise the single-sample code below takes over.
            if (i + 4 <= n && at + 4 <= LL)
            {
                for (int g = 0; g < G; ++g)
                {
                    Floats4 r[4];
                    for (int k = 0; k < 4; ++k)
                        std::memcpy (&r[k], &into[i + k][4 * g], sizeof (Floats4));
                    const Floats4 a = __builtin_shuffle (r[0], r[1], Ints4 { 0, 4, 1, 5 });
                    const Floats4 b = __builtin_shuffle (r[0], r[1], Ints4 { 2, 6, 3, 7 });
                    const Floats4 e = __builtin_shuffle (r[2], r[3], Ints4 { 0, 4, 1, 5 });
                    const Floats4 f = __builtin_shuffle (r[2], r[3], Ints4 { 2, 6, 3, 7 });
                    const Floats4 line[4] = { __builtin_shuffle (a, e, Ints4 { 0, 1, 4, 5 }), __builtin_shuffle (a, e, Ints4 { 2, 3, 6, 7 }),
                                              __builtin_shuffle (b, f, Ints4 { 0, 1, 4, 5 }), __builtin_shuffle (b, f, Ints4 { 2, 3, 6, 7 }) };
                    for (int m = 0; m < 4; ++m)
                        std::memcpy (base + (4 * g + m) * stride + at, &line[m], sizeof (Floats4));
                }
                // A run of four never wraps, so entry 0 can only be its first sample, and checking
                // `at` is enough to keep the guard entry equal to it.
                if (at == 0)
                    for (int j = 0; j < LINES; ++j)
                        base[j * stride + LL] = into[i][j];
                i += 4;
                continue;
            }
            float* line = base + at;
            for (int j = 0; j < LINES; ++j, line += stride)
                *line = into[i][j];
            if (at == 0)
                for (int j = 0; j < LINES; ++j)
                    base[j * stride + LL] = into[i][j];
            ++i;
        }
        w = (w + n) & mask;
    }
    if (c > 0)
        std::memcpy (s, v, sizeof (v));
    // Only the filter memories and the write position are saved. Read delays and coefficients are
    // set to their exact end values by netChunk(), so the rounding of the running sums doesn't
    // build up.
    std::memcpy (apz, ap, sizeof (ap));
    std::memcpy (zH, zh, sizeof (zh));
    std::memcpy (zL, zl, sizeof (zl));
    lw = w;
    return energy;
}

// The AVX2 form is picked by a plain runtime check, not by an ifunc resolver: a resolver runs while
// the program is still being loaded, before a sanitizer's runtime is ready for instrumented code.
double Engine::lineRun (int c, bool ramp) noexcept
{
    return zv::fx::avx2InUse() ? lineRunAvx2 (c, ramp) : lineBody (c, ramp);
}

__attribute__ ((target ("avx2"))) double Engine::lineRunAvx2 (int c, bool ramp) noexcept
{
    return lineBody (c, ramp);
}

// Turns line j's solved log gains into target coefficients: rows 0 to 4 the high shelf, 5 to 9 the
// low shelf, 10 the gain. With a log gain of 0 a shelf's numerator equals its denominator and it
// passes sound unchanged.
void Engine::shelves (int j)
{
    auto& t = mCf;
    {   // high shelf: gain 1 at the bottom, A^2 at the top
        const double A = std::exp (0.5 * m1[j]), sq = std::sqrt (2.0 * A) * tanHi, t2 = tanHi * tanHi;
        const double d = 1.0 / (1.0 + sq + A * t2);
        t[0][j] = A * (A + sq + t2) * d;
        t[1][j] = 2.0 * A * (t2 - A) * d;
        t[2][j] = A * (A - sq + t2) * d;
        t[3][j] = 2.0 * (A * t2 - 1.0) * d;
        t[4][j] = (1.0 - sq + A * t2) * d;
    }
    {   // low shelf: Al^2 at the bottom, 1 at the top
        const double Al = std::exp (0.5 * m2[j]), sl = std::sqrt (2.0 * Al) * tanLo, u2 = tanLo * tanLo;
        const double d = 1.0 / (Al + sl + u2);
        t[5][j] = Al * (1.0 + sl + Al * u2) * d;
        t[6][j] = 2.0 * Al * (Al * u2 - 1.0) * d;
        t[7][j] = Al * (1.0 - sl + Al * u2) * d;
        t[8][j] = 2.0 * (u2 - Al) * d;
        t[9][j] = (Al - sl + u2) * d;
    }
    t[10][j] = std::exp (m0[j]);
}

// Sets each line's length, modulation and coefficients for the chunk, runs the lines, and returns
// the tail's expected energy per unit of input, from which output() derives the late gain.
double Engine::netChunk (int c, double k20, double kS, double least, double most, bool snapNow, bool hold)
{
    const double rt = rtNow;
    // The top's decay as a share of the main one: damping 40 % gives 0.06^0.4 = 0.32, so a 2.2 s
    // decay lasts about 0.71 s at the top.
    const double hr = std::pow (0.06, p[DAMPING] / 100.0);
    const double bass = p[BASS];
    // Solving is the costly part, so it is skipped while the decay settings and the line's length
    // stand still.
    const bool same = rt == mRt && hr == mHr && bass == mBs && hold == mHold;
    mRt = rt;
    mHr = hr;
    mBs = bass;
    mHold = hold;

    // Depth in samples. In hold it glides to zero, bringing the reads to rest on the plain line
    // lengths.
    const double depthT = hold ? 0.0 : F->loopMod * 0.0003 * fs * std::pow (p[MOD] / 100.0, 1.5);
    depth = snapNow ? depthT : glide (depth, depthT, k20);

    double norm = 0.0, total = 0.0;
    bool ramp = false;  // some coefficient moves in this chunk
    for (int j = 0; j < LINES; ++j)
    {
        const double len = Lc[j] = slew (Lc[j], Lt[j], kS, least, most);
        total += len;
        ph[j] += 2.0 * PI * rate[j] * c / fs;
        // The starting phases go up to about 36, so this may take several chunks to bring them
        // into range; the sine is the same meanwhile.
        if (ph[j] > 2.0 * PI)
            ph[j] -= 2.0 * PI;
        const double end = depth > 0.0 ? len + depth * std::sin (ph[j]) : len;
        if (snapNow)
            Dc[j] = end;
        De[j] = end;
        dD[j] = (end - Dc[j]) / c;
        // A line whose length is still moving needs a new gain every chunk, because the loss per
        // pass has to follow the length for the decay time to hold.
        if (! same || len != mLen[j])
        {
            solve (len, rt, hr, bass, hold, m0[j], m1[j], m2[j]);
            mLen[j] = len;
            // q is the energy left after one pass and q / (1 - q) the sum over all later passes.
            // For 2400 samples at 48 kHz and 2 s, q = 0.708 and the sum is 2.42. Weighting by
            // length makes the returned value an average over the lines.
            const double q = std::exp (-2.0 * LN1000 * len / (fs * rt));
            mNorm[j] = len * q / (1.0 - q) / 16.0;
            shelves (j);
        }
        norm += mNorm[j];

        for (int k = 0; k < 11; ++k)
        {
            double& cur = cf[k][j];
            const double t = mCf[k][j];
            if (snapNow)
                cur = t;
            // Already on target: the step must be set to zero, since cfS still holds the last
            // chunk's.
            if (cur == t)
            {
                cfE[k][j] = t;
                cfS[k][j] = 0.0;
                continue;
            }
            cfE[k][j] = glide (cur, t, k20);
            cfS[k][j] = (cfE[k][j] - cur) / c;
            ramp = ramp || cfS[k][j] != 0.0;
        }
    }

    const double energy = lineRun (c, ramp);
    std::memcpy (Dc, De, sizeof (Dc));
    std::memcpy (&cf[0][0], &cfE[0][0], sizeof (cf));
    // Starts the chunk's activity measure with the tail; output() adds what leaves the engine, and
    // run() uses the sum to decide on sleep.
    act = energy;
    for (auto& v : apz)
        v = flushed (v);
    for (auto* v = &zH[0][0][0]; v != &zH[0][0][0] + 3 * 2 * LINES; ++v)
        *v = flushed (*v);
    for (auto* v = &zL[0][0][0]; v != &zL[0][0][0] + 2 * 2 * LINES; ++v)
        *v = flushed (*v);
    return total > 0.0 ? norm / total : 0.0;
}

// Adds reflections and tail, sets the width, applies both cut filters and the flavour fade, and
// overwrites left and right. All gains run in straight lines from the last chunk's end values.
double Engine::output (double* left, double* right, int c, double k20, bool snapNow, double in0, double inS, double norm)
{
    // Dividing by norm cancels the energy that a longer decay piles up, and the square root of
    // rtNow / 2 puts part of it back: at 2 s the factor is 1, at 8 s it is 2, or 3 dB more.
    const double tgT = norm > 0.0 ? std::sqrt (F->lateLevel * std::sqrt (rtNow / 2.0) / norm) : 0.0;
    const double tg0 = snapNow ? tgT : tg;
    tg = glide (tg0, tgT, k20);
    const double tgS = (tg - tg0) / c;

    const double wT = p[WIDTH] / 100.0;
    const double wd0 = snapNow ? wT : wid;
    wid = glide (wd0, wT, k20);
    const double wdS = (wid - wd0) / c;

    double lcN = p[LOWCUT], hcN = p[HIGHCUT];
    if (! snapNow)
    {
        // The cut frequencies glide by ratio, with a 50 ms time constant, so that they cover equal
        // musical intervals in equal times. The small windows below end the glide, after which the
        // coefficients stand still.
        const double kF = 1.0 - std::exp (-c / (0.05 * fs));
        lcN = lc * std::pow (p[LOWCUT] / lc, kF);
        hcN = hc * std::pow (p[HIGHCUT] / hc, kF);
        if (std::abs (lcN - p[LOWCUT]) < 0.01)
            lcN = p[LOWCUT];
        if (std::abs (hcN - p[HIGHCUT]) < 0.5)
            hcN = p[HIGHCUT];
    }
    // The high cut drops out only once the setting is near the top and the glide has arrived there
    // too. The filter keeps running in the loop even then, so its state is current when it comes
    // back in.
    const bool highCutIn = ! (p[HIGHCUT] >= 19900.0f && hcN > 19500.0);
    if (snapNow)
    {
        cutDesign (lcN, fs, true, cLo);
        cutDesign (hcN, fs, false, cHi);
        std::fill (std::begin (dLo), std::end (dLo), 0.0);
        std::fill (std::begin (dHi), std::end (dHi), 0.0);
    }
    else
    {
        double t[5];
        cutDesign (lcN, fs, true, t);
        for (int q = 0; q < 5; ++q)
            dLo[q] = lcN != lc ? (t[q] - cLo[q]) / c : 0.0;
        cutDesign (hcN, fs, false, t);
        for (int q = 0; q < 5; ++q)
            dHi[q] = hcN != hc ? (t[q] - cHi[q]) / c : 0.0;
    }
    const bool cutsMove = lcN != lc || hcN != hc;
    lc = lcN;
    hc = hcN;

    // the flavour fade was moved for this chunk in run(); ramp from where it was
    const double fd1 = fade, fd0 = fadeFrom;
    const double fdS = (fd1 - fd0) / c;

    // Left and right run side by side in the two lanes of each value (left, right).
    using zv::fx::D2;
    D2 z1[2] = { { zLo[0], zLo[2] }, { zLo[1], zLo[3] } }, z2[2] = { { zHi[0], zHi[2] }, { zHi[1], zHi[3] } };
    double ig = in0, tgn = tg0, wd = wd0, fd = fd0, energy = 0.0;
    for (int i = 0; i < c; ++i)
    {
        ig += inS;
        tgn += tgS;
        wd += wdS;
        fd += fdS;
        // The reflections take the input gain here, having been summed without it, so hold fades
        // them out while the tail keeps sounding.
        D2 x = D2 { eL[i], eR[i] } * ig + D2 { tailL[i], tailR[i] } * tgn;
        // mid plus side on the left, mid less side on the right (the right lane's side is the left's negated)
        const D2 other = __builtin_shuffle (x, zv::fx::L2 { 1, 0 });
        // Width 0 leaves only the middle, the same on both sides; width 1 gives the input back
        // unchanged.
        x = (x + other) / 2.0 + (x - other) / 2.0 * wd;
        if (cutsMove)
            for (int q = 0; q < 5; ++q)
            {
                cLo[q] += dLo[q];
                cHi[q] += dHi[q];
            }
        x = zv::fx::biquad2 (cLo, z1[0], z1[1], x);
        const D2 h = zv::fx::biquad2 (cHi, z2[0], z2[1], x);
        if (highCutIn)
            x = h;
        x *= fd;
        left[i] = x[0];
        right[i] = x[1];
        energy += x[0] * x[0] + x[1] * x[1];
    }
    zLo[0] = z1[0][0];
    zLo[2] = z1[0][1];
    zLo[1] = z1[1][0];
    zLo[3] = z1[1][1];
    zHi[0] = z2[0][0];
    zHi[2] = z2[0][1];
    zHi[1] = z2[1][0];
    zHi[3] = z2[1][1];
    // Designed afresh from the reached frequencies, which removes the rounding of the per-sample
    // steps.
    cutDesign (lc, fs, true, cLo);
    cutDesign (hc, fs, false, cHi);
    sumWet += energy;
    cnt += c;
    act += energy;
    for (auto& v : zLo)
        v = flushed (v);
    for (auto& v : zHi)
        v = flushed (v);
    return energy;
}

// Processes the buffers in place, in chunks of at most CH samples because the scratch arrays hold
// no more. feed() takes in the whole chunk before output() writes over it.
void Engine::run (double* left, double* right, int n)
{
    bool hold = false;
    for (int off = 0; off < n; off += CH)
    {
        const int c = std::min (CH, n - off);
        double* xl = left + off;
        double* xr = right + off;

        // A reader's request to restart the level sums is carried out here, so that the plain
        // counters are touched only by the thread that runs the engine.
        if (sumsReset.exchange (false))
        {
            cnt = 0;
            sumWet = sumIn = 0.0;
        }
        const int r = flavourIndex (p[FLAVOUR]);
        hold = p[HOLD] > 0.5f;

        if (asleep)
        {
            // Only exact zeros keep it asleep. The buffer already is the silent output, so nothing
            // is written, but the samples still count towards the measured level.
            bool silent = true;
            for (int i = 0; i < c && silent; ++i)
                silent = xl[i] == 0.0 && xr[i] == 0.0;
            if (silent)
            {
                cnt += c;
                continue;
            }
            asleep = false;
        }

        if (r != flav)
        {
            // A new flavour waits until the fade has reached zero, since swapping delays under a
            // sounding tail would click. With a snap pending there is no sound to protect, and the
            // switch happens at once.
            if (fade != 0.0)
            {
                if (snap)
                    configure (r, false);
            }
            else
                configure (r, ! snap);
        }
        if (inG < 0.0)
            inG = hold ? 0.0 : 1.0;

        // The chunk that finds `snap` set lands everything on target, the output stage included.
        const bool snapNow = snap;
        // Deriving the factor from the chunk's length gives the same glide whatever the chunk
        // size: 20 ms for gains here, 120 ms for delays below.
        const double k20 = snapNow ? 1.0 : 1.0 - std::exp (-c / (0.02 * fs));
        const double kS = snapNow ? 1.0 : 1.0 - std::exp (-c / (0.12 * fs));
        const double least = snapNow ? 1e9 : 0.002 * c;
        // A delay moves by at most half a sample per sample, so the pitch of a moving read stays
        // between half and one and a half times the original.
        const double most = snapNow ? 1e9 : 0.5 * c;

        fadeFrom = fade;
        // The fade falls while a different flavour is wanted and rises otherwise, taking 6 ms for
        // the full way, 288 samples at 48 kHz.
        fade = r == flav ? std::min (1.0, fade + c / (0.006 * fs)) : std::max (0.0, fade - c / (0.006 * fs));

        if ((double) p[SIZE] != sizeFor)
        {
            // X is samples per table millisecond. Size runs geometrically from 0.35 to 2 times the
            // table's times; 55 % gives 0.91, about 43.8 samples at 48 kHz.
            const double X = 0.35 * std::pow (2.0 / 0.35, p[SIZE] / 100.0) * fs / 1000.0;
            lineTargets (X);
            for (int j = 0; j < nT; ++j)
            {
                const double ms = F->er[(size_t) j].ms;
                eT[j] = nearest (ms * X);
                // The right side's times are stretched and shifted, a 10 ms tap landing at 11 ms,
                // so the two sides don't reflect at the same moments.
                eT[10 + j] = nearest ((1.063 * ms + 0.37) * X);
            }
            lateT = nearest (F->late * X);
            sizeFor = p[SIZE];
        }
        rtNow = juce::jlimit (0.2, 20.0, (double) p[DECAY]);

        const double in0 = inG;
        const double in1 = inG = glide (in0, hold ? 0.0 : 1.0, 1.0 - std::exp (-c / (0.02 * fs)));
        const double inS = (in1 - in0) / c;

        double inEnergy = 0.0;
        // The order is fixed: feed() fills fL and fR, diffuse() reworks them in place, netChunk()
        // consumes them and leaves the tail, and output() needs that tail together with norm.
        feed (xl, xr, c, kS, least, most, snapNow, in0, inS, inEnergy);
        diffuse (c, k20, snapNow);
        const double norm = netChunk (c, k20, kS, least, most, snapNow, hold);
        // Cleared before the checks below, because clearSignal() may set it again for the next
        // chunk.
        snap = false;
        output (xl, xr, c, k20, snapNow, in0, inS, norm);

        if (! (sumWet < 1e30))
        {
            // The negated test above catches NaN and infinity as well as a runaway level. All
            // sound is dropped and this chunk silenced, so the bad values don't keep circulating.
            clearSignal (true);
            std::fill (xl, xl + c, 0.0);
            std::fill (xr, xr + c, 0.0);
        }
        else if (inEnergy == 0.0 && act < 1e-24 * c)
        {
            quiet += c;
            // The silence must outlast the whole input ring, over half a second, so that no
            // delayed input is still on its way. Clearing then lets the engine wake on an empty
            // state.
            if (quiet > RL)
            {
                clearSignal (true);
                asleep = true;
            }
        }
        else
            quiet = 0;
    }

    pubWet.exchange ((float) sumWet);
    pubInp.exchange ((float) sumIn);
    // Counts both channels, since the sums add left and right, and is at least 1 so that extra()
    // can divide by it.
    pubCount.exchange (cnt >= 1 ? 2.0f * (float) cnt : 1.0f);
    pubRt.exchange ((float) rtNow);
    pubHolding.exchange (hold);
    // Starting over after more than 48000 samples keeps the levels recent instead of averaging
    // over the whole session.
    if (cnt > 48000)
    {
        cnt = 0;
        sumWet = sumIn = 0.0;
    }
}

// Reports RMS levels from the published sums, then asks run() to begin new ones, so each call
// covers roughly the time since the last one.
void Engine::extra (juce::DynamicObject& out)
{
    const double count = std::max ((double) pubCount.load(), 1.0);
    out.setProperty ("wet", std::sqrt (pubWet.load() / count));
    out.setProperty ("inp", std::sqrt (pubInp.load() / count));
    out.setProperty ("rt", (double) pubRt.load());
    out.setProperty ("holding", pubHolding.load());
    sumsReset.exchange (true);
}

} // namespace verb
