/*
 * Gates, expands or ducks a stereo signal by the level of a key, which is the input itself or a
 * side input. For each chunk run() derives its constants, then filters each key sample, takes a
 * sliding peak with Env::push(), turns that into a gain with step() and applies it to audio
 * delayed by lat samples. start() and reset() set fresh, which makes the next run() take gains and
 * glides straight from the parameters. handOff() gathers the readings under snapLock and extra()
 * collects them.
 */
#include "GateEngine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace gate
{
namespace
{
constexpr double PI = 3.14159265358979323846;
// The parameter's lowest setting, 1 ms, falls below this, so the bottom of the knob means no hold.
constexpr double HOLD_MIN_MS = 1.05;      // a hold below this counts as none
constexpr double RANGE_SNAP = 0.002;      // the range glide snaps within this, dB
// The lowest setting, 20 Hz, stays below this and so switches the filter out; LP_ON does the same
// for 20 kHz at the top.
constexpr double HP_ON = 20.5;            // key high-pass wanted above this, Hz
constexpr double LP_ON = 19900.0;         // key low-pass wanted below this, Hz
constexpr double Q_A = 0.5411961, Q_B = 1.3065630; // fourth-order Butterworth section Qs

/** Nearest integer, halves to even; 0 for a value that is not finite, clamped to the int range. */
inline int nearest (double x) noexcept
{
    if (! std::isfinite (x))
        return 0;
    // Half the int range leaves headroom for the sample counts later added to or subtracted from
    // the result.
    return (int) std::clamp (std::nearbyint (x), (double) INT_MIN / 2, (double) INT_MAX / 2);
}

inline double db2lin (double db) noexcept { return std::pow (10.0, db / 20.0); }

// Zeroes tiny values, which could otherwise decay into slow denormals, and non-finite ones, which
// would circulate in the recursion for good.
inline void flushState (double (&s)[2]) noexcept
{
    for (auto& v : s)
        if (! std::isfinite (v) || std::abs (v) < 1e-20)
            v = 0.0;
}

/** Transposed direct form II: y = b0 x + s0; s0 = b1 x - a1 y + s1; s1 = b2 x - a2 y. */
inline double biquad (const Coefs& c, double (&s)[2], double x) noexcept
{
    // The order matters: s[0] needs the old s[1], so s[1] is replaced last.
    const double y = c.b0 * x + s[0];
    s[0] = c.b1 * x - c.a1 * y + s[1];
    s[1] = c.b2 * x - c.a2 * y;
    return y;
}
} // namespace

// Returns the largest of the newest W + 1 values without rescanning the window. Time is cut into
// blocks of B = W + 1, so a window spans at most two: suf holds the maxima from each position to
// the end of the previous block, pre the maximum of the current block so far. With W = 2 and a
// block starting at 3, the window at n = 4 is suf[2] combined with pre over 3 and 4.
double Env::push (double x, int W) noexcept
{
    constexpr long long mask = QUEUE - 1;
    constexpr double none = -std::numeric_limits<double>::infinity();  // a value before the clear
    if (W + 1 != B)
    {
        // A new block length: a new block starts with x, and the values before it become the previous one.
        B = W + 1;
        start = n;
        pre = none;
        double m = none;
        for (long long k = n - 1; k >= n - B; --k)
        {
            // Positions before the clear have no value, so they count as minus infinity and never
            // win.
            if (k >= 0)
                m = std::max (v[(size_t) (k & mask)], m);
            suf[(size_t) (k & mask)] = m;
        }
    }
    else if (n - start == B)
    {
        // The current block is complete: its suffix maxima serve the next B windows.
        double m = none;
        for (long long k = n - 1; k >= start; --k)
        {
            m = std::max (v[(size_t) (k & mask)], m);
            suf[(size_t) (k & mask)] = m;
        }
        start = n;
        pre = none;
    }
    v[(size_t) (n & mask)] = x;
    pre = std::max (x, pre);
    const long long first = n - W;  // oldest value of the window
    // When the window begins exactly at start it lies wholly in the current block, and pre alone
    // covers it.
    const double got = first < start ? std::max (suf[(size_t) (first & mask)], pre) : pre;
    ++n;
    cnt = (int) std::min<long long> (n, B);
    return got;
}

// RBJ cookbook, w = 2 pi fc / fs, alpha = sin w / (2Q), a0 = 1 + alpha:
//   high-pass: b0 = b2 = (1 + cos w) / 2 / a0, b1 = -(1 + cos w) / a0
//   low-pass:  b0 = b2 = (1 - cos w) / 2 / a0, b1 =  (1 - cos w) / a0
//   a1 = -2 cos w / a0, a2 = (1 - alpha) / a0
Coefs design (double fc, double fs, double q, bool highPass) noexcept
{
    const double w = 2.0 * PI * fc / fs;
    const double cw = std::cos (w), alpha = std::sin (w) / (2.0 * q), a0 = 1.0 + alpha;
    Coefs c;
    if (highPass)
    {
        c.b0 = c.b2 = (1.0 + cw) / 2.0 / a0;
        c.b1 = -(1.0 + cw) / a0;
    }
    else
    {
        c.b0 = c.b2 = (1.0 - cw) / 2.0 / a0;
        c.b1 = (1.0 - cw) / a0;
    }
    // a1 and a2 carry the signs that biquad() subtracts.
    c.a1 = -2.0 * cw / a0;
    c.a2 = (1.0 - alpha) / a0;
    return c;
}

Engine::Engine() : Processor (NUM_PARAMS, MIX, OUT, BYPASS) {}

// Sizes the delay lines and brings the state to rest; the gains and glide values set here are
// replaced by the fresh branch of the next run().
void Engine::start()
{
    for (auto& c : ch)
    {
        c.dl.assign ((size_t) LINE, 0.0f);
        c.env.clear();
        c.on = c.hold = 0;
        c.g = 1.0;
        c.red = 0.0;
        c.s1 = c.s2 = 1.0;
        c.settling = false;
    }
    fresh = true;
    wake = settle = wp = 0;
    rng = 40.0;
    lis = 0.0;
    hpF = 20.0;
    lpF = 20000.0;
    hpValid = lpValid = false;
    hpAt = lpAt = hpMix = lpMix = 0.0;
    flips = 0;
    gMin = gMax = 1.0;
    keyPk = 0.0;
    usingExt = false;
}

// Clears the signal memory in place, without resizing the lines. Gains, smoothing and glides are
// left to fresh, the wake fade starts over, and the flips count carries on.
void Engine::reset()
{
    for (auto& c : ch)
    {
        std::fill (c.dl.begin(), c.dl.end(), 0.0f);
        c.env.clear();
        for (auto* s : { &c.h1, &c.h2, &c.l1, &c.l2 })
            (*s)[0] = (*s)[1] = 0.0;
        c.red = 0.0;
        c.on = c.hold = 0;
    }
    wp = wake = 0;
    fresh = true;
}

// Converts the look-ahead to samples: 2 ms at 48 kHz gives 96.
int Engine::latencyFor()
{
    // The look-ahead line holds LINE samples, so the delay stays below that.
    return std::clamp (nearest (p[LOOK] / 1000.0 * fs), 0, LINE - 1);
}

// Moves one side's gain by one sample for key level d. The mode first sets a target, then attack
// and release limit how fast the gain follows. It relies on the thresholds, steps and floor that
// run() has already set.
double Engine::step (Channel& c, double d) noexcept
{
    double target;
    if (mExp)
    {
        // over is how many dB the key lies below the threshold; the small offset keeps the
        // logarithm finite on silence, at -200 dB. The knee is a parabola that joins the straight
        // line: with ratio 2 and knee 6, over = 0 gives 9 / 12 = 0.75 dB and over = 3 gives 36 /
        // 12 = 3 dB.
        const double over = thr - 20.0 * std::log10 (d + 1e-10);
        const double k = std::max (knee, 0.01);
        double r;
        if (over <= -k / 2)
            r = 0.0;
        else if (over < k / 2)
            r = (ratio - 1.0) * (over + k / 2) * (over + k / 2) / (2.0 * k);
        else
            r = (ratio - 1.0) * over;
        r = std::min (r, rngNow);
        // Less reduction is taken at once and reloads the hold; more reduction waits until the
        // hold has run out.
        if (r <= c.red)
        {
            c.red = r;
            c.hold = holdN;
        }
        else if (c.hold > 0)
            --c.hold;
        else
            c.red = r;
        target = db2lin (-c.red);
        // In this mode the open state only feeds the readings; the gain follows red.
        const int open = c.red < openBelow ? 1 : 0;
        if (open != c.on)
        {
            c.on = open;
            ++flips;
        }
    }
    else
    {
        // Hysteresis: with threshold -26 dB and hysteresis 4 dB, the side switches on at -26 and
        // stays on, reloading its hold, down to -30. Below that the hold counts down before it
        // switches off.
        if (d >= thOpen)
        {
            if (c.on == 0)
            {
                c.on = 1;
                ++flips;
            }
            c.hold = holdN;
        }
        else if (c.on == 1)
        {
            if (d >= thClose)
                c.hold = holdN;
            else if (c.hold > 0)
                --c.hold;
            else
            {
                c.on = 0;
                ++flips;
            }
        }
        // A gate sits at the floor while off and a ducker while on, so one comparison serves both.
        target = ((c.on == 1) == mDuck) ? floorNow : 1.0;
    }

    double g = c.g;
    // Attack is a straight line in gain and release a constant number of dB per sample. Ducking
    // swaps the directions: attack goes down, release comes up.
    if (! mDuck)
    {
        if (target > g)
            g = std::min (g + stepA, target);
        else if (target < g)
            g = std::max (g * kDown, target);
    }
    else
    {
        if (target < g)
            g = std::max (g - stepA, target);
        else if (target > g)
            g = std::min (g * kUp, target);
    }
    // The clamp also carries the gain along when the range glide moves the floor. Argument order
    // matters: a NaN gain becomes floorNow, while a NaN floor passes through to the test below.
    g = std::min (std::max (floorNow, g), 1.0);
    if (std::isnan (g))
        g = 1.0;
    c.g = g;
    return g;
}

// Processes n samples in place; n must not exceed zv::fx::CHUNK, the size of the key buffers.
void Engine::run (double* left, double* right, int n)
{
    // 1. per-chunk constants
    const double a = 1.0 - std::exp (-n / (GLIDE * fs));
    const double M = std::nearbyint ((double) p[MODE]);
    const double P_range = p[RANGE];

    // 2. clean start: every side at rest, glides at their targets
    if (fresh)
    {
        fresh = hpValid = lpValid = false;
        rng = P_range;
        lis = p[LISTEN] > 0.5f ? 1.0 : 0.0;
        hpF = p[KEYHP];
        lpF = p[KEYLP];
        hpMix = p[KEYHP] > HP_ON ? 1.0 : 0.0;
        lpMix = p[KEYLP] < LP_ON ? 1.0 : 0.0;
        // A gate or expander starts at its floor and a ducker fully open.
        const double G = M > 1 ? 1.0 : db2lin (-P_range);
        for (auto& c : ch)
        {
            c.g = G;
            c.red = M == 1 ? P_range : 0.0;
            c.s1 = c.s2 = G;
            c.settling = false;
        }
        gMin = gMax = G;
        settle = 0;
        // Recording the current values keeps the settle watch below from firing on the first
        // chunk. Both watched lists must match, since seen is shared by position.
        const int watched[9] = { THRESHOLD, HYST, RATIO, KNEE, KEYHP, KEYLP, LINK, MODE, EXT };
        for (int k = 0; k < 9; ++k)
            seen[k] = p[watched[k]];
    }

    // 3. settle watch
    {
        const int watched[9] = { THRESHOLD, HYST, RATIO, KNEE, KEYHP, KEYLP, LINK, MODE, EXT };
        // A change in one of these settings can make the gain jump, so it opens a period in which
        // the gain is smoothed.
        for (int k = 0; k < 9; ++k)
            if (! (p[watched[k]] == seen[k]))
            {
                seen[k] = p[watched[k]];
                settle = nearest (SETTLE * fs);
            }
    }

    // 4. range glide
    const double r0 = rng;
    // The coefficient a depends on n, so the glide keeps its speed whatever the chunk length. The
    // snap ends it, and with it the per-sample floor calculation.
    double r1 = r0 + (P_range - r0) * a;
    if (std::abs (P_range - r1) < RANGE_SNAP)
        r1 = P_range;
    rng = r1;
    rngNow = r1;
    floorNow = db2lin (-r1);
    const bool gliding = r1 != r0;

    // 5. key filters
    const double fadeStep = n / (GLIDE * fs);
    const double wantHpF = p[KEYHP], wantLpF = p[KEYLP];
    const bool hpWanted = wantHpF > HP_ON;
    // The second test leaves the filter out when its corner is too near half the sample rate: at
    // 44.1 kHz the limit is 19845 Hz.
    const bool lpWanted = wantLpF < LP_ON && wantLpF < 0.45 * fs;
    const double hm0 = hpMix, hm1 = hpWanted ? std::min (1.0, hm0 + fadeStep) : std::max (0.0, hm0 - fadeStep);
    const double lm0 = lpMix, lm1 = lpWanted ? std::min (1.0, lm0 + fadeStep) : std::max (0.0, lm0 - fadeStep);
    hpMix = hm1;
    lpMix = lm1;
    // The filter keeps running until its fade-out has reached zero, not just until it is unwanted.
    const bool hpOn = hm0 > 0 || hm1 > 0;
    const bool lpOn = lm0 > 0 || lm1 > 0;

    auto glideFreq = [a] (double cur, double want, double mix0, double lo, double hi)
    {
        // Moves by ratio, so the glide is even in pitch: from 100 towards 1600 Hz with a = 0.5
        // gives 400. At zero mix the filter is inaudible and may jump. The negated range test also
        // catches NaN.
        double f = mix0 == 0.0 ? want : cur * std::pow (want / cur, a);
        if (! (f >= lo && f <= hi) || std::abs (f - want) < 0.001 * want)
            f = want;
        return f;
    };
    // A filter being switched off keeps its last corner during the fade.
    if (hpWanted)
        hpF = glideFreq (hpF, wantHpF, hm0, 20.0, 8000.0);
    if (lpWanted)
        lpF = glideFreq (lpF, wantLpF, lm0, 200.0, 20000.0);

    if (hpOn && (! hpValid || hpAt != hpF))
    {
        hpAt = hpF;
        hpValid = true;
        const double fc = std::min (std::max (hpF, 5.0), 0.45 * fs);
        hpC[0] = design (fc, fs, Q_A, true);
        hpC[1] = design (fc, fs, Q_B, true);
    }
    if (lpOn && (! lpValid || lpAt != lpF))
    {
        lpAt = lpF;
        lpValid = true;
        const double fc = std::min (std::max (lpF, 5.0), 0.45 * fs);
        lpC[0] = design (fc, fs, Q_A, false);
        lpC[1] = design (fc, fs, Q_B, false);
    }
    // A filter that is out gets empty states, so it later fades in without old signal in it.
    for (auto& c : ch)
    {
        if (! hpOn)
            c.h1[0] = c.h1[1] = c.h2[0] = c.h2[1] = 0.0;
        if (! lpOn)
            c.l1[0] = c.l1[1] = c.l2[0] = c.l2[1] = 0.0;
    }
    if ((hpOn && (hpF != wantHpF || hm1 < 1.0)) || (lpOn && (lpF != wantLpF || lm1 < 1.0)))
        settle = nearest (SETTLE * fs);

    // 6. per-chunk decision values
    const double cs = 1.0 - std::exp (-1.0 / (SMOOTH * fs));
    // The upper limit keeps a block of W + 1 values inside the envelope's ring.
    const int W = std::clamp (nearest (WINDOW * fs), 1, QUEUE - 2);
    mExp = M == 1;
    mDuck = M > 1;
    thr = p[THRESHOLD];
    ratio = p[RATIO];
    knee = p[KNEE];
    thOpen = db2lin (p[THRESHOLD]);
    thClose = db2lin ((double) p[THRESHOLD] - p[HYST]);
    // For ranges under 2 dB the limit shrinks to half the range, so a fully reduced side still
    // reads as closed.
    openBelow = std::min (1.0, r1 / 2);
    const double h = p[HOLD] < HOLD_MIN_MS ? 0.0 : p[HOLD] / 1000.0;
    // The peak window already holds a level for W samples, so these are taken off; lat is added so
    // that the gain outlasts the delayed audio. At 48 kHz, 60 ms with W = 240 and lat = 96 gives
    // 2880 - 240 + 96 = 2736.
    holdN = std::max (0, nearest (h * fs) - W) + lat;
    double A = p[ATTACK] / 1000.0 * fs, R = p[RELEASE] / 1000.0 * fs;
    if (! (A > 1.0))
        A = 1.0;
    if (! (R > 1.0))
        R = 1.0;
    // stepA crosses from floor to full gain in A samples. kDown falls r1 dB in R samples: 40 dB
    // over 8640 samples is about 0.0046 dB each.
    stepA = (1.0 - db2lin (-r1)) / A;
    kDown = std::pow (10.0, -r1 / (20.0 * R));
    kUp = 1.0 / kDown;
    usingExt = p[EXT] > 0.5f && hasSide;
    const double* keyL = usingExt ? sideL : left;
    const double* keyR = usingExt ? sideR : right;
    const double link = p[LINK] / 100.0;
    const bool settleNow = settle > 0;

    // 7. per sample
    double keyBufL[zv::fx::CHUNK], keyBufR[zv::fx::CHUNK];
    constexpr int lmask = LINE - 1;
    for (int i = 0; i < n; ++i)
    {
        double kl = keyL[i], kr = keyR[i];
        if (hpOn)
        {
            // Using i + 1 makes the last sample land on hm1, where the next chunk begins.
            const double u = hm0 + (hm1 - hm0) * (i + 1) / n;
            const double fl = biquad (hpC[1], ch[0].h2, biquad (hpC[0], ch[0].h1, kl));
            const double fr = biquad (hpC[1], ch[1].h2, biquad (hpC[0], ch[1].h1, kr));
            kl += (fl - kl) * u;
            kr += (fr - kr) * u;
        }
        if (lpOn)
        {
            const double u = lm0 + (lm1 - lm0) * (i + 1) / n;
            const double fl = biquad (lpC[1], ch[0].l2, biquad (lpC[0], ch[0].l1, kl));
            const double fr = biquad (lpC[1], ch[1].l2, biquad (lpC[0], ch[1].l1, kr));
            kl += (fl - kl) * u;
            kr += (fr - kr) * u;
        }
        keyBufL[i] = kl;
        keyBufR[i] = kr;

        const double eL = ch[0].env.push (std::abs (kl), W);
        const double eR = ch[1].env.push (std::abs (kr), W);
        const double m = std::max (eL, eR);
        keyPk = std::max (keyPk, m);

        if (gliding)
        {
            rngNow = r0 + (r1 - r0) * (i + 1) / n;
            floorNow = db2lin (-rngNow);
        }

        double G[2];
        // Link blends each side towards the louder one: levels 0.2 and 0.8 at 50 % become 0.5 and
        // 0.8.
        const double d[2] = { eL + link * (m - eL), eR + link * (m - eR) };
        for (int s = 0; s < 2; ++s)
        {
            auto& c = ch[s];
            const double g = step (c, d[s]);
            // Smoothing goes on after the settle period until both stages are within 1e-7 of the
            // gain, so the return to the direct gain makes no audible step.
            if (settleNow || c.settling)
            {
                c.s1 += (g - c.s1) * cs;
                c.s2 += (c.s1 - c.s2) * cs;
                c.settling = std::abs (c.s1 - g) > 1e-7 || std::abs (c.s2 - g) > 1e-7;
                G[s] = c.s2;
            }
            else
            {
                // Keeping both stages on the gain lets the next smoothing start from where the
                // gain is.
                c.s1 = c.s2 = g;
                G[s] = g;
            }
        }
        gMin = std::min ({ gMin, G[0], G[1] });
        gMax = std::max ({ gMax, G[0], G[1] });

        // Writing before reading lets a lat of 0 return the current sample. The mask wraps a
        // negative read position to the end of the line.
        const int w = (wp + i) & lmask;
        ch[0].dl[(size_t) w] = (float) left[i];
        ch[1].dl[(size_t) w] = (float) right[i];
        const int r = (wp + i - lat) & lmask;
        left[i] = G[0] * ch[0].dl[(size_t) r];
        right[i] = G[1] * ch[1].dl[(size_t) r];
    }

    // 8. after the samples
    wp = (wp + n) & lmask;
    settle = std::max (0, settle - n);
    rngNow = r1;
    floorNow = db2lin (-r1);

    // 9. key listen
    const double l0 = lis;
    double l1 = l0 + ((p[LISTEN] > 0.5f ? 1.0 : 0.0) - l0) * a;
    if (l1 < 1e-4)
        l1 = 0.0;
    else if (l1 > 0.9999)
        l1 = 1.0;
    lis = l1;
    if (l0 > 0 || l1 > 0)
    {
        // The dry signal is turned into the key as well, except in proportion to byp: at 1 it is
        // left alone.
        const double keep = 1.0 - std::max (byp, 0.0);
        for (int i = 0; i < n; ++i)
        {
            const double t = l0 + (l1 - l0) * (i + 1) / n;
            left[i] += (keyBufL[i] - left[i]) * t;
            right[i] += (keyBufR[i] - right[i]) * t;
            dryL[i] += (keyBufL[i] - dryL[i]) * t * keep;
            dryR[i] += (keyBufR[i] - dryR[i]) * t * keep;
        }
    }

    // 10. wake fade after a clean start
    const int F = std::max (1, nearest (WAKE * fs));
    if (wake < lat + F)
    {
        for (int i = 0; i < n; ++i)
        {
            // Output is silent for the first lat samples, then rises linearly over F; the sample
            // at position lat gets 1 / F.
            const double k = (double) (wake - lat + i + 1) / F;
            if (k >= 1.0)
                break;
            const double f = std::max (k, 0.0);
            left[i] *= f;
            right[i] *= f;
            dryL[i] *= f;
            dryR[i] *= f;
        }
        wake += n;
    }

    // 11. clean-up
    for (auto& c : ch)
    {
        flushState (c.h1);
        flushState (c.h2);
        flushState (c.l1);
        flushState (c.l2);
        // Zero is refused too, because a release that multiplies could never lift it.
        if (! (c.g > 0.0 && c.g <= 1.0))
            c.g = 1.0;
        if (! (c.red >= 0.0))
            c.red = 0.0;
        if (c.hold < 0)
            c.hold = 0;
        if (! std::isfinite (c.s1) || ! std::isfinite (c.s2))
        {
            c.s1 = c.s2 = c.g;
            c.settling = false;
        }
    }
    if (! std::isfinite (gMin) || ! std::isfinite (gMax))
        gMin = gMax = 1.0;
    if (! std::isfinite (keyPk))
        keyPk = 0.0;
    if (! std::isfinite (rng))
        rng = P_range;
    if (! std::isfinite (lis))
        lis = 0.0;
    if (! std::isfinite (hpMix))
        hpMix = 0.0;
    if (! std::isfinite (lpMix))
        lpMix = 0.0;
    if (! std::isfinite (hpF))
        hpF = 20.0;
    if (! std::isfinite (lpF))
        lpF = 20000.0;

    // 12. hand-off
    handOff();
}

// Publishes the extremes since the last successful hand-off. The lowest gain gives the largest
// reduction, hence red from gMin and redMin from gMax.
void Engine::handOff() noexcept
{
    // Reduction in dB; a gain of 0 (only from settings beyond the list's range) reads as 240 dB, not infinity,
    // and + 0.0 keeps a full-open reading at 0 rather than -0.
    auto reduction = [] (double g) { return (float) (-20.0 * std::log10 (std::max (g, 1e-12)) + 0.0); };
    const float red = reduction (gMin);
    const float redMin = reduction (gMax);
    const float open = (ch[0].on != 0 || ch[1].on != 0) ? 1.0f : 0.0f;

    // Trying instead of waiting means run() is not held up by a reader. On failure the extremes
    // are not restarted, so no peak is lost.
    if (! snapLock.tryEnter())
        return; // busy: keep collecting into the next chunk

    // An uncollected snapshot is merged with the new extremes; a collected one is overwritten.
    if (snapFresh)
    {
        snap.red = std::max (snap.red, red);
        snap.redMin = std::min (snap.redMin, redMin);
        snap.key = std::max (snap.key, (float) keyPk);
    }
    else
    {
        snap.red = red;
        snap.redMin = redMin;
        snap.key = (float) keyPk;
    }
    snap.open = open;
    snap.flips = (float) flips;
    snap.ext = usingExt ? 1.0f : 0.0f;
    snapFresh = true;
    snapLock.exit();

    gMin = gMax = std::min (ch[0].g, ch[1].g);
    keyPk = 0.0;
}

// Adds nothing if no chunk has been handed off since the last call. The copy keeps the lock short:
// properties are set after its release.
void Engine::extra (juce::DynamicObject& out)
{
    Snap copy;
    {
        const juce::SpinLock::ScopedLockType sl (snapLock);
        if (! snapFresh)
            return;
        copy = snap;
        snapFresh = false;
    }
    out.setProperty ("red", (double) copy.red);
    out.setProperty ("redMin", (double) copy.redMin);
    out.setProperty ("key", (double) copy.key);
    out.setProperty ("open", (int) copy.open);
    out.setProperty ("flips", (int) copy.flips);
    out.setProperty ("ext", (int) copy.ext);
}

} // namespace gate
