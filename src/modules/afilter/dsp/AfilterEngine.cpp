#include "AfilterEngine.h"

#include "ZvFir.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace afilter
{
namespace
{
constexpr double PI = 3.14159265358979323846;
constexpr double TWO_PI = 2.0 * PI;
constexpr double LN2 = 0.69314718055994530942;
constexpr double GLIDE_SECONDS = 0.02;   // settings glide time constant
constexpr double GLIDE_SNAP = 1e-6;      // a glide this close to its target takes the target
constexpr double SONG_SECONDS = 0.015;   // time constant of following a jump in the song
constexpr double OFFSET_SECONDS = 0.005; // fade of the take-over offsets
constexpr double OFFSET_FLOOR = 1e-7;    // smaller take-over offsets become 0
constexpr double STATE_LIMIT = 1e6;      // integrator states this large have run away
constexpr int CYCLE_MASK = 0xFFFFF;      // cycle count kept to 20 bits

/** A setting from the parameter array: NaN reads as the default, the rest is held to the range. */
double setting (float v, double lo, double hi, double def) noexcept
{
    if (std::isnan (v))
        return def;
    return std::clamp ((double) v, lo, hi);
}

/** 0 for values that are not finite or are below 1e-20 in magnitude. */
double tidy (double v) noexcept
{
    return (! std::isfinite (v) || std::abs (v) < zv::fx::TINY) ? 0.0 : v;
}
using zv::fx::D2;                                      // one 8x sample of both sides
typedef double D4 __attribute__ ((vector_size (32)));  // two 8x samples in a row of both sides

/** The filter core over a piece: x holds L R pairs of 8m input samples after the previous pair, y gets
    the L R pairs out. V holds W = sizeof (V) / 16 samples in a row of both sides, which use W
    consecutive copies of the states. Every lane does the arithmetic of one side alone, so any W gives
    the same results. */
template <typename V>
__attribute__ ((always_inline)) inline void svfPiece (const double* x, double* y, const double (*gs)[2], const double* ks,
                                                      double (*ic)[8][4], int& copy, int m) noexcept
{
    constexpr int W = (int) (sizeof (V) / (2 * sizeof (double)));
    V st[8][4];  // the group of W copies starting at each multiple of W
    for (int c = 0; c < 8; c += W)
        for (int v = 0; v < 4; ++v)
            for (int w = 0; w < W; ++w)
            {
                st[c][v][2 * w] = ic[0][c + w][v];
                st[c][v][2 * w + 1] = ic[1][c + w][v];
            }

    for (int i = 0; i < m; ++i)
    {
        V g, k;
        for (int w = 0; w < W; ++w)
        {
            g[2 * w] = gs[i][0];
            g[2 * w + 1] = gs[i][1];
            k[2 * w] = k[2 * w + 1] = ks[i];
        }
        const V den = 1.0 / (1.0 + g * (g + k));
        for (int r = 0; r < 8; r += W)
        {
            const int q = 8 * i + r;
            V xv, xb;
            std::memcpy (&xv, x + 2 + 2 * q, sizeof (V));
            std::memcpy (&xb, x + 2 * q, sizeof (V));  // the inputs one sample earlier

            // Clean input stage with no drive: the mean over the straight line from the previous sample.
            V in = 0.5 * (xv + xb);
            V* s = st[copy];
            copy = (copy + W) & 7;

            // Two trapezoidal state-variable sections in series, low-pass node out:
            // bp = (ic1 + g (in - ic2)) / (1 + g (g + k)), lp = ic2 + g bp, ic1' = 2 bp - ic1, ic2' = 2 lp - ic2.
            for (int sec = 0; sec < 2; ++sec)
            {
                V& ic1 = s[2 * sec];
                V& ic2 = s[2 * sec + 1];
                const V bp = (ic1 + g * (in - ic2)) * den;
                const V lp = ic2 + g * bp;
                ic1 = 2.0 * bp - ic1;
                ic2 = 2.0 * lp - ic2;
                in = lp;
            }
            std::memcpy (y + 2 * q, &in, sizeof (V));
        }
    }

    for (int c = 0; c < 8; c += W)
        for (int v = 0; v < 4; ++v)
            for (int w = 0; w < W; ++w)
            {
                ic[0][c + w][v] = st[c][v][2 * w];
                ic[1][c + w][v] = st[c][v][2 * w + 1];
            }
}

__attribute__ ((target ("avx2"))) void svfPieceAvx2 (const double* x, double* y, const double (*gs)[2], const double* ks,
                                                     double (*ic)[8][4], int& copy, int m) noexcept
{
    svfPiece<D4> (x, y, gs, ks, ic, copy, m);
}
} // namespace

template <bool Flag>
EngineT<Flag>::EngineT() : zv::fx::Processor (NUM_PARAMS, MIX, OUT, BYPASS)
{
    for (int s = 0; s < 2; ++s)
    {
        hb1[s].h = zv::fx::os::HB().data();
        hb2[s].h = zv::fx::os::HB2().data();
        hb3[s].h = zv::fx::os::HB3().data();
    }
}

template <bool Flag>
void EngineT<Flag>::start()
{
    for (Glide* g : { &damp, &lnFreq, &depthOct, &amountOct, &phaseOffset, &sensGain })
        *g = Glide();

    // Position u covers 16 Hz .. topHz: gt[u] = tan(pi / fs * exp(lnLow + u / gScale)).
    lnLow = std::log (16.0);
    const double topHz = std::min (0.475 * fs, 21000.0);
    gScale = TABLE_TOP / (std::log (topHz) - lnLow);
    gt.assign (TABLE_TOP + 2, 0.0);
    for (int i = 0; i < TABLE_TOP + 2; ++i)
        gt[(size_t) i] = std::tan (PI / fs * std::exp (lnLow + i / gScale));

    snap = true;
    lfoCyc = 0;
    lo0 = lo1 = 0.0;
    envPk = envRaw = envNow = 0.0;
    lfoPh = 0.0;
    inc = 0.0;
    locked = false;
    rw = 0;
    std::memset (ring, 0, sizeof (ring));
}

template <bool Flag>
void EngineT<Flag>::reset()
{
    envRaw = envNow = envPk = 0.0;
    lo0 = lo1 = 0.0;
    snap = true;
    if (! std::isfinite (lfoPh))
        lfoPh = 0.0;
    std::memset (ring, 0, sizeof (ring));
    std::memset (ic, 0, sizeof (ic));
    for (int s = 0; s < 2; ++s)
    {
        xp[s] = 0.0;
        kk[s] = 0;
        hb1[s].clear();
        hb2[s].clear();
        hb3[s].clear();
    }
}

template <bool Flag>
void EngineT<Flag>::core (double* left, double* right, int m) noexcept
{
    // Both sides interleaved, L R L R ..., with the previous input of each side in front.
    xi[0] = xp[0];
    xi[1] = xp[1];
    for (int q = 0; q < 8 * m; ++q)
    {
        xi[2 + 2 * q] = left[q];
        xi[3 + 2 * q] = right[q];
    }
    int copy = kk[0];  // both sides step their copies together
    if (zv::fx::avx2InUse() && (copy & 1) == 0)
        svfPieceAvx2 (xi, yi, gs, ks, ic, copy, m);
    else
        svfPiece<D2> (xi, yi, gs, ks, ic, copy, m);
    kk[0] = kk[1] = copy;
    xp[0] = xi[2 * 8 * m];
    xp[1] = xi[2 * 8 * m + 1];
    for (int q = 0; q < 8 * m; ++q)
    {
        left[q] = yi[2 * q];
        right[q] = yi[2 * q + 1];
    }
}

template <bool Flag>
void EngineT<Flag>::cleanCore() noexcept
{
    for (auto& side : ic)
        for (auto& copy : side)
            for (double& v : copy)
                if (! std::isfinite (v) || std::abs (v) >= STATE_LIMIT || std::abs (v) < zv::fx::TINY)
                    v = 0.0;
    for (double& v : xp)
        if (! std::isfinite (v))
            v = 0.0;
}

template <bool Flag>
double EngineT<Flag>::position (double lv, double base) const noexcept
{
    const double u = base + LN2 * gScale * depthOct.cv * lv;
    if (! (u > 0.0))
        return 0.0;
    return u > TABLE_TOP ? (double) TABLE_TOP : u;
}

template <bool Flag>
double EngineT<Flag>::coefficient (double u) const noexcept
{
    const int j = (int) u;
    return gt[(size_t) j] + (u - j) * (gt[(size_t) j + 1] - gt[(size_t) j]);
}

template <bool Flag>
void EngineT<Flag>::run (double* left, double* right, int n)
{
    if (n < 1 || gt.size() < (size_t) TABLE_TOP + 2)
        return;

    // 1. Targets.
    const double res = setting (p[RES], 0.0, 100.0, 35.0);
    const double q = 0.7071067811865476 * std::pow (56.5685424949238, res / 100.0);
    damp.tv = 1.0 / std::sqrt (q);
    lnFreq.tv = std::log (setting (p[FREQ], 20.0, 20000.0, 900.0));
    depthOct.tv = setting (p[DEPTH], 0.0, 5.0, 2.0);
    amountOct.tv = setting (p[AMOUNT], -6.0, 6.0, 0.0);
    phaseOffset.tv = setting (p[PHASE], 0.0, 180.0, 30.0) / 360.0;
    sensGain.tv = std::pow (10.0, setting (p[SENS], -24.0, 24.0, 0.0) / 20.0);

    Glide* const glides[] = { &damp, &lnFreq, &depthOct, &amountOct, &phaseOffset, &sensGain };

    // 2. A first chunk takes every setting at once.
    const bool first = snap;
    if (snap)
    {
        for (Glide* g : glides)
            g->cv = g->tv;
        snap = false;
    }

    // 3. Glide: each value reaches its end on the chunk's last sample.
    const double a = 1.0 - std::exp (-n / (GLIDE_SECONDS * fs));
    for (Glide* g : glides)
    {
        g->end = g->cv + (g->tv - g->cv) * a;
        if (std::abs (g->tv - g->end) < GLIDE_SNAP)
            g->end = g->tv;
        g->step = (g->end - g->cv) / n;
    }
    const bool twoLfos = phaseOffset.cv > 0.0 || phaseOffset.tv > 0.0;

    // 4. Follower coefficients (one-pole shares per sample).
    const double attackMs = setting (p[ATTACK], 0.1, 200.0, 5.0);
    const double releaseMs = setting (p[RELEASE], 10.0, 2000.0, 150.0);
    const double aAt = 1.0 - std::exp (-1000.0 / (attackMs * fs));
    const double aRe = 1.0 - std::exp (-1000.0 / (releaseMs * fs));
    const double aSm = 1.0 - std::exp (-1000.0 / fs);
    const double dPk = std::exp (-100.0 / fs);

    // 5. LFO rate from the host's tempo, or the held tempo.
    const double bpm = host.hasBpm ? host.bpm : setting (p[TEMPO], 40.0, 240.0, 120.0);
    const double divValue = std::isnan (p[DIV]) ? 4.0 : std::clamp ((double) p[DIV], 0.0, 7.0);
    const double beats = DIV_BEATS[std::clamp ((int) std::lrint (divValue), 0, 7)];
    const double rate = bpm / 60.0 / beats;

    // 6. Song phase, 41 samples before the chunk's first sample, in LFO cycles.
    const double songCycles = (host.ppq - FOLLOW_DELAY * bpm / (60.0 * fs)) / beats;
    const bool lock = host.playing && host.hasPosition && bpm > 0.0 && std::isfinite (songCycles);
    const double phOld = lfoPh;
    if (lock)
    {
        inc = bpm / 60.0 / beats / fs;
        double d = (songCycles - std::floor (songCycles)) - lfoPh;
        d -= std::round (d);
        if (locked && std::abs (d) >= 1e-7)
            d *= 1.0 - std::exp (-n / (SONG_SECONDS * fs));
        lfoPh += d;
    }
    else
    {
        inc = rate / fs;
    }
    const bool wasLocked = locked;
    locked = lock;
    double ph = lfoPh - std::floor (lfoPh);
    if (! (ph >= 0.0 && ph < 1.0))
        ph = 0.0;

    int count = lfoCyc;
    if (lock)
    {
        const double c = std::floor (songCycles - ph + 0.5);
        count = (std::isfinite (c) && std::abs (c) < 1e15) ? (int) ((int64_t) c & CYCLE_MASK) : 0;
    }

    if (lock && ! wasLocked && ! first)
    {
        auto wrap = [] (double r) { return r >= 1.0 ? r - 1.0 : r; };
        lo0 += std::sin (TWO_PI * phOld) - std::sin (TWO_PI * ph);
        lo1 += std::sin (TWO_PI * wrap (phOld + phaseOffset.cv)) - std::sin (TWO_PI * wrap (ph + phaseOffset.cv));
    }
    const double dLo = std::exp (-1.0 / (OFFSET_SECONDS * fs));

    // The LFO's sine by rotation: (cos, sin) of 2 pi ph turns by 2 pi inc per sample (whole cycles taken
    // off ph change nothing), drifting by a few parts in 1e16 per sample over one chunk. The right side
    // leads by a fixed angle unless its offset glides, when it takes sin directly.
    double lfoC = std::cos (TWO_PI * ph), lfoS = std::sin (TWO_PI * ph);
    const double turnC = std::cos (TWO_PI * inc), turnS = std::sin (TWO_PI * inc);
    const bool fixedLead = phaseOffset.step == 0.0;
    const double leadC = std::cos (TWO_PI * phaseOffset.cv), leadS = std::sin (TWO_PI * phaseOffset.cv);

    // 7. Per piece of the chunk: the modulation sample by sample, then the filter at 8x.
    double uL = 0.0, uR = 0.0, lv = 0.0, rv = 0.0;
    for (int i0 = 0; i0 < n; i0 += PIECE)
    {
        const int m = std::min (PIECE, n - i0);
        for (int i = i0; i < i0 + m; ++i)
        {
            for (Glide* g : glides)
                g->cv += g->step;

            ring[rw] = std::max (std::abs (left[i]), std::abs (right[i]));
            const double s = ring[(rw - FOLLOW_DELAY) & 63] * sensGain.cv;
            rw = (rw + 1) & 63;
            envPk = s > envPk ? s : envPk * dPk;
            envRaw += (envPk - envRaw) * (envPk > envRaw ? aAt : aRe);
            envNow += (envRaw - envNow) * aSm;
            const double e = std::min (envNow, 1.0);

            lv = lfoS + lo0;
            const double base = (lnFreq.cv - lnLow) * gScale + LN2 * gScale * amountOct.cv * e;
            uL = position (lv, base);
            const double gL = coefficient (uL);

            double gR = gL;
            rv = lv;
            uR = uL;
            if (twoLfos)
            {
                double lead = lfoS * leadC + lfoC * leadS;
                if (! fixedLead)
                {
                    double pr = ph + phaseOffset.cv;
                    if (pr >= 1.0)
                        pr -= 1.0;
                    lead = std::sin (TWO_PI * pr);
                }
                rv = lead + lo1;
                uR = position (rv, base);
                gR = coefficient (uR);
            }

            if (lo0 != 0.0 || lo1 != 0.0)
            {
                lo0 *= dLo;
                lo1 *= dLo;
                if (std::abs (lo0) < OFFSET_FLOOR)
                    lo0 = 0.0;
                if (std::abs (lo1) < OFFSET_FLOOR)
                    lo1 = 0.0;
            }

            gs[i - i0][0] = gL;
            gs[i - i0][1] = gR;
            ks[i - i0] = damp.cv;

            ph += inc;
            const double turned = lfoC * turnC - lfoS * turnS;
            lfoS = lfoS * turnC + lfoC * turnS;
            lfoC = turned;
            if (ph >= 1.0)
            {
                ph -= 1.0;
                count = (count + 1) & CYCLE_MASK;
                if (ph >= 1.0)   // a tempo beyond one cycle per sample
                    ph -= std::floor (ph);
            }
        }

        // The piece at 8x through the filter core and back.
        double* io[2] { left + i0, right + i0 };
        for (int sd = 0; sd < 2; ++sd)
        {
            hb1[sd].up (io[sd], lineA[sd], m);
            hb2[sd].up (lineA[sd], lineB[sd], 2 * m);
            hb3[sd].up (lineB[sd], lineA[sd], 4 * m);
        }
        core (lineA[0], lineA[1], m);
        for (int sd = 0; sd < 2; ++sd)
        {
            hb3[sd].down (lineA[sd], lineB[sd], 4 * m);
            hb2[sd].down (lineB[sd], lineA[sd], 2 * m);
            hb1[sd].down (lineA[sd], io[sd], m);
        }
    }

    // 8. End of chunk hygiene.
    for (Glide* g : glides)
    {
        g->cv = g->end;
        if (! std::isfinite (g->cv))
        {
            g->cv = g->tv;
            snap = true;
        }
    }
    cleanCore();
    envRaw = tidy (envRaw);
    envNow = tidy (envNow);
    envPk = tidy (envPk);
    if (! (std::isfinite (ph) && ph >= 0.0 && ph < 1.0))
        ph = 0.0;
    lfoPh = ph;
    lfoCyc = count;
    if (! std::isfinite (lo0))
        lo0 = 0.0;
    if (! std::isfinite (lo1))
        lo1 = 0.0;

    // 9. Snapshot for the report; skipped when the report holds the lock.
    const juce::SpinLock::ScopedTryLockType tl (snapLock);
    if (tl.isLocked())
    {
        shot[0] = (float) std::exp (uL / gScale + lnLow);
        shot[1] = (float) std::exp (uR / gScale + lnLow);
        shot[2] = (float) std::min (envNow, 1.0);
        shot[3] = (float) lfoPh;
        shot[4] = (float) lfoCyc;
        shot[5] = (float) lv;
        shot[6] = (float) rv;
        shot[7] = 0.0f;
        shot[8] = (float) rate;
        shot[9] = 0.0f;
        fresh = true;
    }
}

template <bool Flag>
void EngineT<Flag>::extra (juce::DynamicObject& out)
{
    float v[10];
    bool got = false;
    {
        const juce::SpinLock::ScopedLockType sl (snapLock);
        if (fresh)
        {
            std::memcpy (v, shot, sizeof (v));
            fresh = false;
            got = true;
        }
    }
    if (! got)
        return;
    out.setProperty ("cutL", (double) v[0]);
    out.setProperty ("cutR", (double) v[1]);
    out.setProperty ("env", (double) v[2]);
    out.setProperty ("lfoPh", (double) v[3]);
    out.setProperty ("lfoN", (int) v[4]);
    out.setProperty ("lfoL", (double) v[5]);
    out.setProperty ("lfoR", (double) v[6]);
    out.setProperty ("keyed", (int) v[7]);
    out.setProperty ("rate", (double) v[8]);
    out.setProperty ("circ", (int) v[9]);
}

template class EngineT<false>;

} // namespace afilter
