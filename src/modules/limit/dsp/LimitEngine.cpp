#include "LimitEngine.h"

#include "ZvFir.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace limit
{

namespace
{
// Rounding to the nearest integer, halves away from zero.
inline int roundAway (double x) noexcept { return (int) std::round (x); }

// An accumulator merge: load, compare, store.
inline void lower (std::atomic<float>& a, float v) noexcept
{
    if (v < a.load (std::memory_order_relaxed))
        a.store (v, std::memory_order_relaxed);
}
inline void higher (std::atomic<float>& a, float v) noexcept
{
    if (v > a.load (std::memory_order_relaxed))
        a.store (v, std::memory_order_relaxed);
}

// The last two 8x magnitudes of a true-peak measure; 0 while it is behind (they are then at most
// the readings that skipped it, near 1).
inline double tpState (const Peak& tp) noexcept { return tp.lag ? 0.0 : tp.pa + tp.pb; }

// One step of a moving average's running sum `s` over the ring `b` of `n` values at position `p`: `v`
// takes the oldest value's place, and the sum is worked out afresh once per turn of the ring so that
// rounding never builds up.
inline void slide (double* b, int n, int& p, double& s, double v) noexcept
{
    s += v - b[p];
    b[p] = v;
    if (++p >= n)
    {
        p = 0;
        double sum = 0.0;
        for (int k = 0; k < n; ++k)
            sum += b[k];
        s = sum;
    }
}

// One step of a sliding extreme over the last `w` pushes. The queue (a ring of index mask `rm`, counters
// `head` and `tail`) keeps only the values that can still become the extreme: `v`, pushed at `now`, drops
// those it outdoes (`outdone (old, v)`), the ones older than the window leave, and the front is the extreme.
template <typename Outdone>
inline double slideExtreme (double* values, long long* times, long long& head, long long& tail, int rm, double v,
                            long long now, int w, Outdone outdone) noexcept
{
    while (tail > head && outdone (values[(tail - 1) & rm], v))
        --tail;
    values[tail & rm] = v;
    times[tail & rm] = now;
    ++tail;
    while (times[head & rm] <= now - w)
        ++head;
    return values[head & rm];
}

inline double db (double v) noexcept { return std::pow (10.0, v / 20.0); }

// Loudness of a mean power, LUFS; -200 when there is none.
inline double lufs (double power) noexcept { return power > 1e-20 ? 10.0 * std::log10 (power) - 0.691 : -200.0; }
} // namespace

Engine::Engine() : zv::fx::Processor (11, -1, 6, 10) {}

double Engine::setting (int index, double lo, double hi, double def) const noexcept
{
    const double v = p[index];
    return std::isnan (v) ? def : juce::jlimit (lo, hi, v);
}

int Engine::lookFor() const noexcept
{
    return std::max (MIN_LOOK, roundAway (setting (2, (double) 0.1f, 10.0, 1.5) * fs / 1000.0));
}

void Engine::start()
{
    RB = 256;
    while (fs * 0.0125 + TPK + RING_GUARD > RB && RB < (1 << 22))
        RB *= 2;
    RM = RB - 1;

    bL.assign ((size_t) (2 * RB), 0.0);
    bR.assign ((size_t) (2 * RB), 0.0);
    w = 0;
    for (Chain* ch : { &c0, &c1 })
    {
        ch->rq.assign ((size_t) RB, 1.0);
        ch->qv.assign ((size_t) RB, 0.0);
        ch->qi.assign ((size_t) RB, 0);
        ch->b1.assign ((size_t) RB, 1.0);
        ch->b2.assign ((size_t) RB, 1.0);
    }
    t = 0;
    la = 0;
    q = 0;
    Wm = 3;
    S1 = S2 = 1;
    i1 = i2 = 1.0;
    tpOn = false;
    autoRelease = false;
    dn = post = -1.0;
    tpL.clear();
    tpR.clear();
    dense[0] = dense[1] = false;
    AH = roundAway (fs * 0.0025) + TPD;
    for (Tallest* tall : { &hvL, &hvR })
    {
        tall->values.assign ((size_t) RB, 0.0);
        tall->times.assign ((size_t) RB, 0);
        tall->head = tall->tail = 0;
    }
    ht = 0;

    // K-weighting by the bilinear transform with prewarping:
    // shelf at 1681.974450955533 Hz, Q 0.7071752369554196, +3.999843853973347 dB;
    // high pass at 38.13547087602444 Hz, Q 0.5003270373238773.
    {
        const double K = std::tan (5284.078578647628 / fs);
        const double Q = 0.7071752369554196;
        const double Vh = 1.5848647011308556;
        const double Vb = 1.2587209302325617;
        const double a0 = 1.0 + K / Q + K * K;
        kw1[0] = (Vh + Vb * K / Q + K * K) / a0;
        kw1[1] = 2.0 * (K * K - Vh) / a0;
        kw1[2] = (Vh - Vb * K / Q + K * K) / a0;
        kw1[3] = 2.0 * (K * K - 1.0) / a0;
        kw1[4] = (1.0 - K / Q + K * K) / a0;
    }
    {
        const double K = std::tan (119.8061151453059 / fs);
        const double Q = 0.5003270373238773;
        const double a0 = 1.0 + K / Q + K * K;
        kw2[0] = 1.0;
        kw2[1] = -2.0;
        kw2[2] = 1.0;
        kw2[3] = 2.0 * (K * K - 1.0) / a0;
        kw2[4] = (1.0 - K / Q + K * K) / a0;
    }
    for (auto& s : z)
        s[0] = s[1] = 0.0;
    mL.clear();
    mR.clear();
    sub = std::max (1, roundAway (fs * 0.025));
    ss = 0.0;
    cnt = ep = eN = eFill = 0;
    std::fill (std::begin (E), std::end (E), 0.0);
    std::fill (std::begin (hE), std::end (hE), 0.0);
    std::fill (std::begin (hN), std::end (hN), 0.0);
    for (int b = 0; b < HBINS; ++b)
        binE[b] = std::pow (10.0, ((b + 0.5) / 10.0 - 70.0 + 0.691) / 10.0);
    lufsM = lufsS = lufsI = -200.0;

    tables();  // built here rather than on the audio thread

    clearControl();
}

void Engine::clearControl() noexcept
{
    for (Chain* ch : { &c0, &c1 })
    {
        std::fill (ch->rq.begin(), ch->rq.end(), 1.0);
        ch->qh = ch->qt = 0;
        ch->e = ch->slow = ch->g = 1.0;
        std::fill (ch->b1.begin(), ch->b1.end(), 1.0);
        ch->s1 = S1;
        ch->p1 = 0;
        std::fill (ch->b2.begin(), ch->b2.end(), 1.0);
        ch->s2 = S2;
        ch->p2 = 0;
    }
    t = 0;
}

void Engine::reset()
{
    std::fill (bL.begin(), bL.end(), 0.0);
    std::fill (bR.begin(), bR.end(), 0.0);
    w = 0;
    tpL.clear();
    tpR.clear();
    dense[0] = dense[1] = false;
    ht = 0;
    hvL.head = hvL.tail = hvR.head = hvR.tail = 0;

    // Fit the look-ahead to the delay the frame has.
    const int want = lookFor();
    const bool wantTp = p[9] > 0.5f;
    if (want + (wantTp ? TPK : 0) == lat)
    {
        la = want;
        tpOn = wantTp;
    }
    else
    {
        if (tpOn && lat - TPK < MIN_LOOK)
            tpOn = false;
        la = lat - (tpOn ? TPK : 0);
    }
    la = juce::jlimit (0, RB - TPK - RING_GUARD, la);  // the delayed read stays inside the ring

    clearControl();
}

int Engine::latencyFor()
{
    const double style = p[7];
    const int row = std::isnan (style) ? 0 : (int) std::nearbyint (juce::jlimit (0.0, 4.0, style));
    return lookFor() + (p[9] > 0.5f ? TPK : 0) + (row == 1 || row == 2 ? 81 : 0);
}

void Engine::holds (Tallest& tall, const double* h, double* out, int m) noexcept
{
    double* values = tall.values.data();
    long long* times = tall.times.data();
    long long head = tall.head, tail = tall.tail;
    const auto lower = [] (double old, double v) { return old <= v; };
    for (int i = 0; i < m; ++i)
        out[i] = TOPK * slideExtreme (values, times, head, tail, RM, std::abs (h[i]), ht + i, AH, lower);
    tall.head = head;
    tall.tail = tail;
}

void Engine::gains (Chain& ch, double* r, int m) noexcept
{
    double* rq = ch.rq.data();
    double* qv = ch.qv.data();
    long long* qi = ch.qi.data();
    double* b1 = ch.b1.data();
    double* b2 = ch.b2.data();
    long long qh = ch.qh, qt = ch.qt;
    double e = ch.e, slow = ch.slow, s1 = ch.s1, s2 = ch.s2, g = ch.g;
    int p1 = ch.p1, p2 = ch.p2;
    for (int i = 0; i < m; ++i)
    {
        const long long now = t + i;
        rq[now & RM] = r[i];
        const double rd = rq[(now - q) & RM];

        // Sliding minimum over the last Wm requests.
        const double mn = slideExtreme (qv, qi, qh, qt, RM, rd, now, Wm, [] (double old, double v) { return old >= v; });

        // Slow follower: falls with aSA under lasting reduction, rises back to 1 with aSR.
        if (autoRelease)
        {
            if (mn < slow)
                slow += (mn - slow) * aSA;
            else
            {
                slow += (1.0 - slow) * aSR;
                if (slow > 0.999999999)
                    slow = 1.0;
            }
        }
        else
            slow = 1.0;

        // Release towards the slow level, never above the held minimum.
        if (mn <= e)
            e = mn;
        else
        {
            if (e < slow)
            {
                e += (slow - e) * aF;
                if (slow - e < 1e-9)
                    e = slow;
            }
            e = std::min (e, mn);
        }

        // Two moving averages in a row; each sum is recomputed once per turn of its buffer.
        slide (b1, S1, p1, s1, e);
        double x = s1 * i1;
        if (S2 > 1)
        {
            slide (b2, S2, p2, s2, x);
            x = s2 * i2;
        }
        g = std::min (x, 1.0);
        r[i] = g;
    }
    ch.qh = qh;
    ch.qt = qt;
    ch.e = e;
    ch.slow = slow;
    ch.s1 = s1;
    ch.s2 = s2;
    ch.g = g;
    ch.p1 = p1;
    ch.p2 = p2;
}

void Engine::truePeaks (Peak& tp, double* x, const double* h, int m, double room, bool& dense) noexcept
{
    // A reading r only matters where (r + h) * room > 1: below, the request is 1 whatever r is. Those
    // are rare, so the readings are bounded first in single precision and made exactly only in the
    // stretches of eight where a bound can reach over; elsewhere x[i] = 0 requests the same. Under
    // lasting reduction, where most stretches would need the exact readings anyway, all are made
    // exactly until a span's readings show that bounds would skip most of them again.
    if (dense)
    {
        tp.block (x, x, m, pw);
        int over = 0;
        for (int i0 = 0; i0 < m; i0 += 8)
        {
            bool near = false;
            for (int i = i0; i < std::min (m, i0 + 8); ++i)
                near = near || ! ((1.13 * x[i] + h[i]) * room <= 1.0);
            over += near ? 1 : 0;
        }
        dense = 2 * over > (m + 7) / 8;
        return;
    }
    double cap = std::numeric_limits<double>::infinity();
    for (int i = 0; i < m; ++i)
        cap = std::min (cap, 1.0 / room - h[i]);
    tp.bounds (x, ub, m, cap * (1.0 - 1e-9), pw);
    int i0 = 0, made = 0;
    while (i0 < m)
    {
        bool exact = false;
        int i1 = i0;
        for (; i1 < m; i1 = std::min (m, i1 + 8))
        {
            bool over = false;
            for (int i = i1; i < std::min (m, i1 + 8); ++i)
                over = over || ! ((ub[i / 8] + h[i]) * room <= 1.0);
            if (i1 == i0)
                exact = over;
            else if (over != exact)
                break;
        }
        if (exact)
        {
            tp.block (x + i0, x + i0, i1 - i0, pw);
            made += i1 - i0;
        }
        else
        {
            tp.skip (x + i0, i1 - i0);
            std::fill (x + i0, x + i1, 0.0);
        }
        i0 = i1;
    }
    dense = 2 * made > m;
}

void Engine::run (double* left, double* right, int n)
{
    const Tables& T = tables();

    // Take up changed look-ahead or detection once the frame's delay matches them.
    const int want = lookFor();
    const bool wantTp = p[9] > 0.5f;
    if ((want != la || wantTp != tpOn) && want + (wantTp ? TPK : 0) == lat
        && want <= RB - TPK - RING_GUARD)
    {
        la = want;
        tpOn = wantTp;
        clearControl();
    }

    const double styleIn = p[7];
    const int styleIndex = std::isnan (styleIn) ? 0 : (int) std::nearbyint (juce::jlimit (0.0, 4.0, styleIn));
    const Style& style = STYLES[std::min (styleIndex, NUM_STYLES - 1)];

    // Ramp length S (the product in single precision) and the two averages that span it.
    const float prod = (float) (la - 2) * (float) setting (3, 0.0, 100.0, 100.0);
    const int S0 = std::min (roundAway ((double) prod / 100.0 + 2.0), la);
    const int S = S0 >= 2 ? S0 : 1;
    int n1 = S, n2 = 1;
    if (style.stages == 2 && S0 >= 4)
    {
        n1 = (S + 2) / 2;
        n2 = S - n1 + 1;
    }
    if (n1 != S1 || n2 != S2)
    {
        for (Chain* ch : { &c0, &c1 })
        {
            std::fill (ch->b1.begin(), ch->b1.begin() + n1, ch->g);
            ch->s1 = ch->g * n1;
            ch->p1 = 0;
            std::fill (ch->b2.begin(), ch->b2.begin() + n2, ch->g);
            ch->s2 = ch->g * n2;
            ch->p2 = 0;
        }
        S1 = n1;
        S2 = n2;
        i1 = 1.0 / S1;
        i2 = 1.0 / S2;
    }
    q = S < la ? la - S : 0;
    Wm = S + 2 + (tpOn ? roundAway (0.0015 * fs) : 0);
    const double room = tpOn ? db (ROOM_FLAT + ROOM_RAMP / S) : 1.0;

    // Release: a quick release towards a slow follower in automatic mode.
    const double tau = setting (4, 1.0, 1000.0, 150.0) / 1000.0 * style.release;
    autoRelease = p[8] > 0.5f;
    const double tauF = autoRelease ? std::max (0.2 * tau, 0.0005) : tau;
    aF = 1.0 - std::exp (-1.0 / (tauF * fs));
    aSA = 1.0 - std::exp (-1.0 / (std::min (std::max (0.4 * tau, 0.01), 0.1) * fs));
    aSR = 1.0 - std::exp (-1.0 / (std::min (std::max (8.0 * tau, 0.4), 8.0) * fs));

    // Drive and ceiling glide with a 20 ms time constant, taken per chunk and ramped across it.
    const double kg = 1.0 - std::exp (-n / (0.02 * fs));
    const double ceilingDb = setting (1, -12.0, 0.0, -1.0);
    const double postT = db (ceilingDb);
    const double dnT = db (setting (0, 0.0, 24.0, 6.0)) / postT;
    if (dn < 0.0)
    {
        dn = dnT;
        post = postT;
    }
    double dn1 = dn + (dnT - dn) * kg;
    double post1 = post + (postT - post) * kg;
    if (std::abs (dn1 - dnT) < 1e-7 * dnT)
        dn1 = dnT;
    if (std::abs (post1 - postT) < 1e-7 * postT)
        post1 = postT;
    const double dStep = (dn1 - dn) / n, oStep = (post1 - post) / n;
    double d = dn, o = post;
    dn = dn1;
    post = post1;

    const double link = setting (5, 0.0, 100.0, 100.0) / 100.0;
    const int back = la + TPK;  // ring delay, samples
    double driven = 0.0, smallest = 1.0;
    int caught = 0;

    // Spans of at most PEAK_BLOCK samples: the detection, the requests and each side's gains run a stage
    // at a time over a span, then the output sample by sample.
    for (int i0 = 0; i0 < n; i0 += PEAK_BLOCK)
    {
        const int m = std::min (PEAK_BLOCK, n - i0);
        const int mp = (m + 7) & ~7;

        // Driven input into the delay ring; the sample leaving it, read just after each write as before.
        for (int ch = 0; ch < 2; ++ch)
        {
            const double* ring = (ch == 0 ? bL : bR).data();
            for (int k = 0; k < TOPN - 1; ++k)
                xs[ch][k] = ring[w + RB - (TOPN - 1) + k];
        }
        for (int i = 0; i < m; ++i)
        {
            d += dStep;
            const double a = left[i0 + i] * d, b = right[i0 + i] * d;
            driven = std::max ({ driven, std::abs (a), std::abs (b) });
            bL[(size_t) w] = bL[(size_t) (w + RB)] = a;
            bR[(size_t) w] = bR[(size_t) (w + RB)] = b;
            xs[0][TOPN - 1 + i] = a;
            xs[1][TOPN - 1 + i] = b;
            ys[0][i] = bL[(size_t) (w + RB - back)];
            ys[1][i] = bR[(size_t) (w + RB - back)];
            w = (w + 1) & RM;
        }

        // Top band (symmetric taps about TOPD), and the true peak of the rest.
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = m; i < mp; ++i)
                xs[ch][TOPN - 1 + i] = 0.0;
            zv::fx::firPairs (T.TOPH, TOPD, xs[ch] + 2 * TOPD, xs[ch], T.TOPH[TOPD], xs[ch] + TOPD, hs[ch], mp);
            for (int i = 0; i < m; ++i)
                ds[ch][i] = xs[ch][TOPN - 1 - TOPD + i] - hs[ch][i];
        }
        // The tallest recent top-band magnitude joins the true peak.
        holds (hvL, hs[0], hk[0], m);
        holds (hvR, hs[1], hk[1], m);
        ht += m;
        truePeaks (tpL, ds[0], hk[0], m, room, dense[0]);
        truePeaks (tpR, ds[1], hk[1], m, room, dense[1]);

        // Requests (hard knee), linked towards the lower one, then each side's gains in their place.
        for (int i = 0; i < m; ++i)
        {
            const double rl = (ds[0][i] + hk[0][i]) * room;
            const double rr = (ds[1][i] + hk[1][i]) * room;
            double ra = rl > 1.0 ? 1.0 / rl : 1.0;
            double rb = rr > 1.0 ? 1.0 / rr : 1.0;
            if (ra != rb)
            {
                const double lo = std::min (ra, rb);
                ra += (lo - ra) * link;
                rb += (lo - rb) * link;
            }
            gq[0][i] = ra;
            gq[1][i] = rb;
        }
        gains (c0, gq[0], m);
        gains (c1, gq[1], m);
        t += m;

        for (int i = 0; i < m; ++i)
        {
            o += oStep;
            const double ga = gq[0][i], gb = gq[1][i];
            double ya = ys[0][i] * ga, yb = ys[1][i] * gb;

            // Last defence: the ceiling holds whatever the gain side gave.
            for (double* y : { &ya, &yb })
            {
                if (*y > 1.0)
                {
                    caught += *y > 1.000001 ? 1 : 0;
                    *y = 1.0;
                }
                else if (*y < -1.0)
                {
                    caught += *y < -1.000001 ? 1 : 0;
                    *y = -1.0;
                }
            }

            left[i0 + i] = ya * o;
            right[i0 + i] = yb * o;
            smallest = std::min ({ smallest, ga, gb });
        }
    }

    // Runaway or non-finite state starts the gain path afresh.
    const double s = 1.0 + (c0.e + c0.slow + c0.s1 + c0.s2) + (c1.e + c1.slow + c1.s1 + c1.s2)
                     + tpState (tpL) + tpState (tpR);
    if (! std::isfinite (s) || std::abs (s) >= 1e12)
    {
        reset();
        dn = post = -1.0;
    }

    lower (grMin, (float) smallest);
    lower (clipMin, 1.0f);
    higher (inMax, (float) (postT * driven));
    if (caught > 0)
        safety.fetch_add (caught, std::memory_order_relaxed);
}

void Engine::piece() noexcept
{
    E[ep] = ss / cnt;
    ep = (ep + 1) % PIECES;

    double M = 0.0;
    for (int k = 1; k <= 16; ++k)
        M += E[(ep - k + PIECES) % PIECES];
    M /= 16.0;
    lufsM = lufs (M);

    double all = 0.0;
    for (double v : E)
        all += v;
    lufsS = lufs (all / PIECES);

    // Gating blocks of 400 ms every 100 ms, from the sixteenth piece on.
    bool take = false;
    if (eFill < 16)
    {
        ++eFill;
        take = eFill == 16;
    }
    else
    {
        take = eN >= 3;
        ++eN;
    }
    if (take)
    {
        eN = 0;
        if (lufsM >= -70.0)
        {
            const int bin = std::min ((int) std::floor ((lufsM + 70.0) * 10.0), HBINS - 1);
            hE[bin] += M;
            hN[bin] += 1.0;
        }
        double total = 0.0, num = 0.0;
        for (int b = 0; b < HBINS; ++b)
        {
            total += hE[b];
            num += hN[b];
        }
        if (num == 0.0)
            lufsI = -200.0;
        else
        {
            const double gate = total / num * 0.1;  // 10 LU under the mean of the counted blocks
            double s = 0.0, c = 0.0;
            for (int b = 0; b < HBINS; ++b)
                if (hN[b] > 0.0 && binE[b] >= gate)
                {
                    s += hE[b];
                    c += hN[b];
                }
            lufsI = (c > 0.0 && s > 1e-20) ? 10.0 * std::log10 (s / c) - 0.691 : -200.0;
        }
    }
    ss = 0.0;
    cnt = 0;
}

void Engine::after (const float* left, const float* right, int n)
{
    // The true peak only where it can raise what the meter holds: the largest reading since the last
    // report is all the report shows. A reading skipped as at or below the held value is covered by
    // that value, in this report or the one that took it meanwhile.
    const double seen = tpk.load (std::memory_order_relaxed);
    double pk = 0.0;
    for (int i0 = 0; i0 < n; i0 += PEAK_BLOCK)
    {
        const int m = std::min (PEAK_BLOCK, n - i0);
        for (int i = 0; i < m; ++i)
        {
            ds[0][i] = left[i0 + i];
            ds[1][i] = right[i0 + i];
        }
        pk = std::max (pk, mL.blockMax (ds[0], m, std::max (seen, pk), pw));
        pk = std::max (pk, mR.blockMax (ds[1], m, std::max (seen, pk), pw));

        for (int i = 0; i < m; ++i)
        {
            double sq = 0.0;
            for (int ch = 0; ch < 2; ++ch)
            {
                // Transposed direct form II, shelf then high pass.
                const double x = ds[ch][i];
                double* zs = z[2 * ch];
                const double y1 = kw1[0] * x + zs[0];
                zs[0] = kw1[1] * x - kw1[3] * y1 + zs[1];
                zs[1] = kw1[2] * x - kw1[4] * y1;
                double* zh = z[2 * ch + 1];
                const double y = kw2[0] * y1 + zh[0];
                zh[0] = kw2[1] * y1 - kw2[3] * y + zh[1];
                zh[1] = kw2[2] * y1 - kw2[4] * y;
                sq += y * y;
            }
            ss += sq;

            if (++cnt >= sub)
                piece();
        }
    }

    bool bad = false;
    for (auto& s : z)
        for (double& v : s)
            if (! std::isfinite (v) || std::abs (v) < 1e-20)
                v = 0.0;
    if (! (ss >= 0.0 && ss < 1e30))
        bad = true;
    if (bad)
    {
        for (auto& s : z)
            s[0] = s[1] = 0.0;
        ss = 0.0;
    }
    if (! (pk >= 0.0 && pk < 1e9))
    {
        mL.clear();
        mR.clear();
        pk = 0.0;
    }

    higher (tpk, (float) pk);
    pubM.store ((float) lufsM, std::memory_order_relaxed);
    pubS.store ((float) lufsS, std::memory_order_relaxed);
    pubI.store ((float) lufsI, std::memory_order_relaxed);
}

void Engine::extra (juce::DynamicObject& out)
{
    const double gr = grMin.exchange (1.0f, std::memory_order_relaxed);
    const double clip = clipMin.exchange (1.0f, std::memory_order_relaxed);
    out.setProperty ("gr", 0.0 - 20.0 * std::log10 (std::max (gr, 1e-6)));
    out.setProperty ("clip", 0.0 - 20.0 * std::log10 (std::max (clip, 1e-6)));
    out.setProperty ("inLvl", (double) inMax.exchange (0.0f, std::memory_order_relaxed));
    out.setProperty ("tpk", (double) tpk.exchange (0.0f, std::memory_order_relaxed));
    out.setProperty ("lufsM", (double) pubM.load (std::memory_order_relaxed));
    out.setProperty ("lufsS", (double) pubS.load (std::memory_order_relaxed));
    out.setProperty ("lufsI", (double) pubI.load (std::memory_order_relaxed));
    out.setProperty ("safety", safety.load (std::memory_order_relaxed));
}

} // namespace limit
