#include "DeessEngine.h"

#include "ZvFastMath.h"
#include "ZvFir.h"

#include <cmath>
#include <complex>

namespace deess
{
namespace
{
constexpr double PI = 3.14159265358979323846;
constexpr double DB_PER_LN = 4.3429448190325175;  // 10 / ln 10: power ratio to dB
constexpr double NEG_DB_TO_LN = 0.1151292546;     // ln 10 / 20: dB of reduction to ln gain
constexpr double BAND_FLOOR = 1e-7 * (1.0 + 1e-9);  // -70 dB as a power, with a margin beyond rounding

// v moves towards target by k; lands on the target within eps
inline double glide (double cur, double target, double k, double eps) noexcept
{
    const double v = cur + (target - cur) * k;
    return std::abs (target - v) < eps ? target : v;
}

// a setting that is not a number keeps the value in force
inline double setting (float v, double keep) noexcept { return std::isfinite (v) ? (double) v : keep; }

// a level kept only while finite and 1e-20 <= |v| < 1e9
inline double guard (double v) noexcept
{
    const double a = std::abs (v);
    return (std::isfinite (v) && a >= 1e-20 && a < 1e9) ? v : 0.0;
}

inline void flushMem (Mem& m) noexcept
{
    double s[4] = { m.x1, m.x2, m.y1, m.y2 };
    zv::fx::flush (s);
    m = { s[0], s[1], s[2], s[3] };
}

// Left and right side by side (lane 0, lane 1); every lane computes exactly what the scalar form does.
using Two = zv::fx::D2;

// One direct-form-I section's memories for both sides, lane 0 left, lane 1 right:
// y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, summed left to right in each lane.
struct PairMem
{
    Two x1, x2, y1, y2;

    PairMem (const Mem& l, const Mem& r) : x1 { l.x1, r.x1 }, x2 { l.x2, r.x2 }, y1 { l.y1, r.y1 }, y2 { l.y2, r.y2 } {}

    Two run (const double* c, Two x) noexcept
    {
        const Two y = c[0] * x + c[1] * x1 + c[2] * x2 - c[3] * y1 - c[4] * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    void store (Mem& l, Mem& r) const noexcept
    {
        l = { x1[0], x2[0], y1[0], y2[0] };
        r = { x1[1], x2[1], y1[1], y2[1] };
    }
};

// Textbook second-order low- or high-pass at f (kept in 5 .. 0.45 fs) with quality given as 2Q:
// w = 2 pi f / fs, alpha = sin w / 2Q, a0 = 1 + alpha;
// low  b = ((1 - cos w) / 2, 1 - cos w, (1 - cos w) / 2), high b = ((1 + cos w) / 2, -(1 + cos w), (1 + cos w) / 2),
// a1 = -2 cos w, a2 = 1 - alpha, all over a0.
void section (double f, double twoQ, double fs, bool high, double* c)
{
    const double fc = std::min (std::max (f, 5.0), 0.45 * fs);
    const double om = 2.0 * PI * fc / fs;
    const double cs = std::cos (om), alpha = std::sin (om) / twoQ, a0 = 1.0 + alpha;
    const double b = high ? (1.0 + cs) / 2.0 : (1.0 - cs) / 2.0;
    c[0] = b / a0;
    c[1] = (high ? -(1.0 + cs) : (1.0 - cs)) / a0;
    c[2] = b / a0;
    c[3] = -2.0 * cs / a0;
    c[4] = (1.0 - alpha) / a0;
}

// |H(e^j theta)| of a section at frequency f, theta = 2 pi f / fs
double magnitude (const double* c, double f, double fs)
{
    const double th = 2.0 * PI * f / fs;
    const std::complex<double> z1 = std::polar (1.0, -th), z2 = std::polar (1.0, -2.0 * th);
    return std::abs (c[0] + c[1] * z1 + c[2] * z2) / std::abs (1.0 + c[3] * z1 + c[4] * z2);
}
} // namespace

Engine::Engine() : zv::fx::Processor (NUM_PARAMS, MIX, OUT, BYPASS) {}

void Engine::design (double lnF, double wid, Coefs& c) const
{
    const double f = std::exp (lnF);
    const double fl = f * std::pow (2.0, -wid / 2.0);
    const double fh = std::min (f * std::pow (2.0, wid / 2.0), 20000.0);
    double* h1 = c.v;
    double* h2 = c.v + 5;
    double* lp = c.v + 10;
    // 24 dB/octave Butterworth high-pass (Q 0.5411961 and 1.306563), 12 dB/octave low-pass (Q 1/sqrt 2)
    section (fl, 1.0823922, fs, true, h1);
    section (fl, 2.613126, fs, true, h2);
    section (fh, 1.4142135623730951, fs, false, lp);
    // the band reads 0 dB at its centre
    const double fm = std::min (f, 0.45 * fs);
    c.v[25] = 1.0 / std::max (1e-6, magnitude (h1, fm, fs) * magnitude (h2, fm, fs) * magnitude (lp, fm, fs));
    // Linkwitz-Riley crossover at the band's lower edge: each half is run twice
    section (fl, 1.4142135623730951, fs, false, c.v + 15);
    section (fl, 1.4142135623730951, fs, true, c.v + 20);
}

void Engine::start()
{
    int hs = 16;
    while (hs < (int) std::ceil (0.01 * fs) + 4)
        hs <<= 1;
    hmask = hs - 1;
    for (auto& s : ch)
    {
        s.hv.assign ((size_t) hs, 0.0);
        s.hx.assign ((size_t) hs, 0.0);
    }

    reset();

    init = designed = false;
    lf = w = thr = range = 0.0;
    lfUsed = wUsed = -1.0;

    N = fs > 60000.0 ? 4096 : 2048;
    ring.reset (new std::atomic<float>[(size_t) N]);
    for (int k = 0; k < N; ++k)
        ring[(size_t) k].store (0.0f, std::memory_order_relaxed);
    rpos = 0;
    specPos.store (0, std::memory_order_relaxed);
    fft = std::make_unique<zv::fx::Fft> (N);
    re.assign ((size_t) N, 0.0);
    im.assign ((size_t) N, 0.0);
    cum.assign ((size_t) (N / 2 + 2), 0.0);
    win.resize ((size_t) N);
    for (int k = 0; k < N; ++k)
        win[(size_t) k] = 0.5 - 0.5 * std::cos (2.0 * PI * k / N);
    // a frequency in bins, plus a half, is a position in cum (entry b + 1 holds bins 1 .. b)
    for (int j = 0; j <= BANDS; ++j)
        edge[j] = std::min ((double) (N / 2), std::max (0.5, 20.0 * std::pow (1000.0, j / (double) BANDS) * N / fs + 0.5));
}

void Engine::reset()
{
    for (auto& s : ch)
    {
        s.h1 = s.h2 = s.lp = s.l1 = s.l2 = s.g1 = s.g2 = Mem {};
        s.band = s.fullS = s.full = s.red = 0.0;
        s.hh = s.ht = 0;
    }
    now = 0.0;
    redPk.exchange (0.0f);
    detPk.exchange (-120.0f);
    redL.exchange (0.0f);
    redR.exchange (0.0f);
}

int Engine::latencyFor()
{
    // LOOKAHEAD ms in samples, nearest with halves to even
    const double v = std::nearbyint ((double) p[LOOK] * fs / 1000.0);
    if (! (v > 0.0))  // also NaN
        return 0;
    return (int) std::min (v, (double) zv::fx::LATENCY_LIMIT);
}

void Engine::run (double* left, double* right, int n)
{
    // 1. glide coefficient and the bypass amount the frame will move to after this chunk
    const double kb = 1.0 - std::exp (-n / (0.02 * fs));
    const double tb = p[BYPASS] > 0.5f ? 1.0 : 0.0;
    const double by0 = byp;
    const double by1 = glide (by0, tb, kb, 1e-5);

    // 2, 3. the settings, glided after the first chunk
    const double fTarget = std::log (std::min (std::max (setting (p[FREQ], init ? std::exp (lf) : 6500.0), 5.0), 1e6));
    const double wTarget = std::min (std::max (setting (p[WIDTH], init ? w : 1.2), 0.0), 10.0);
    if (! init)
    {
        init = true;
        thr = setting (p[THR], -14.0);
        range = setting (p[RANGE], 8.0);
        lf = fTarget;
        w = wTarget;
    }
    lf = glide (lf, fTarget, kb, 1e-4);
    w = glide (w, wTarget, kb, 1e-4);

    // 4. a new coefficient block while FREQUENCY or WIDTH moves, crossfaded in over this chunk
    bool fading = false;
    if (lf != lfUsed || w != wUsed || ! designed)
    {
        if (designed)
        {
            coefPrev = coefCur;
            design (lf, w, coefCur);
            fading = true;
        }
        else
        {
            design (lf, w, coefCur);
            coefPrev = coefCur;
        }
        lfUsed = lf;
        wUsed = w;
        designed = true;
    }

    // 5. threshold and range, straight lines across the chunk
    const double thr0 = thr, rng0 = range;
    thr = glide (thr0, setting (p[THR], thr0), kb, 1e-3);
    range = glide (rng0, setting (p[RANGE], rng0), kb, 1e-3);

    // 6. time constants and look-ahead window
    const double aDet = 1.0 - std::exp (-1.0 / (0.001 * fs));
    const double aFull = 1.0 - std::exp (-1.0 / (0.05 * fs));
    const double aAtt = 1.0 - std::exp (-1.0 / (0.0005 * fs));
    const double relMs = p[REL] > 0.0f ? (double) p[REL] : 60.0;  // not a number or not positive: 60 ms
    const double aRel = 1.0 - std::exp (-1.0 / (relMs * fs / 1000.0));
    const double link = std::isfinite (p[LINK]) ? std::min (std::max ((double) p[LINK] / 100.0, 0.0), 1.0) : 1.0;
    const int W = std::min (lat, hmask - 1);

    // 7. the chunk's peaks
    double pk = 0.0, dk = -120.0;

    // A reading can matter only when it may raise dk or pass the threshold; below both it is worked out
    // without logarithms: 2 band + 1e-12 under (2 full + 1e-12) x `quiet` puts it there surely (the margin
    // is far beyond the logarithms' rounding). quietDet follows dk, quietThr the lower threshold end.
    const double quietThr = std::exp (std::min (thr0, thr) / DB_PER_LN);
    double quietDet = std::exp (dk / DB_PER_LN);
    double quiet = std::min (quietDet, quietThr) * (1.0 - 1e-9);

    // 8.1 - 8.3 for the whole chunk first: coefficients, spectrum input, the side-chain band and the
    // detector levels of both sides, and the delayed sound's crossover halves (none of them depends on
    // the reduction)
    Two bandPs[zv::fx::CHUNK], fullPs[zv::fx::CHUNK], los[zv::fx::CHUNK], his[zv::fx::CHUNK];
    {
        double mixed[Coefs::SIZE];
        const int ringMask = N - 1;
        PairMem h1 (ch[0].h1, ch[1].h1), h2 (ch[0].h2, ch[1].h2), lp (ch[0].lp, ch[1].lp);
        PairMem l1 (ch[0].l1, ch[1].l1), l2 (ch[0].l2, ch[1].l2), g1 (ch[0].g1, ch[1].g1), g2 (ch[0].g2, ch[1].g2);
        Two band = { ch[0].band, ch[1].band }, fullS = { ch[0].fullS, ch[1].fullS }, full = { ch[0].full, ch[1].full };
        for (int i = 0; i < n; ++i)
        {
            const double* c = coefCur.v;
            if (fading)
            {
                const double t = (i + 1) / (double) n;
                for (int k = 0; k < Coefs::SIZE; ++k)
                    mixed[k] = coefPrev.v[k] + (coefCur.v[k] - coefPrev.v[k]) * t;
                c = mixed;
            }
            const double norm = c[25];

            if (N > 0)
            {
                ring[(size_t) rpos].store ((float) ((left[i] + right[i]) / 2.0), std::memory_order_relaxed);
                rpos = (rpos + 1) & ringMask;
            }

            // detector: band and whole-input power with 1 ms smoothing, the reference up at once and
            // down with 50 ms; a sine reads its peak level
            const Two xs = { left[i], right[i] };
            const Two ys = lp.run (c + 10, h2.run (c + 5, h1.run (c, xs))) * norm;
            band += aDet * (ys * ys - band);
            fullS += aDet * (xs * xs - fullS);
            full = fullS > full ? fullS : full + aFull * (fullS - full);
            bandPs[i] = 2.0 * band + 1e-12;
            fullPs[i] = 2.0 * full + 1e-12;

            const Two drys = { dryL[i], dryR[i] };
            los[i] = l2.run (c + 15, l1.run (c + 15, drys));
            his[i] = g2.run (c + 20, g1.run (c + 20, drys));
        }
        h1.store (ch[0].h1, ch[1].h1);
        h2.store (ch[0].h2, ch[1].h2);
        lp.store (ch[0].lp, ch[1].lp);
        l1.store (ch[0].l1, ch[1].l1);
        l2.store (ch[0].l2, ch[1].l2);
        g1.store (ch[0].g1, ch[1].g1);
        g2.store (ch[0].g2, ch[1].g2);
        for (int sd = 0; sd < 2; ++sd)
        {
            ch[sd].band = band[sd];
            ch[sd].fullS = fullS[sd];
            ch[sd].full = full[sd];
        }
    }

    // 8.4 - 8.6 and the detector peak: readings and linked targets of the chunk
    Two targets[zv::fx::CHUNK];
    for (int i = 0; i < n; ++i)
    {
        const double t = (i + 1) / (double) n;
        const double thrI = thr0 + (thr - thr0) * t;
        const double rngI = rng0 + (range - rng0) * t;
        double target[2], reading[2];
        for (int sd = 0; sd < 2; ++sd)
        {
            // 8.4 relative reading
            const double bandP = bandPs[i][sd], fullP = fullPs[i][sd];
            if (bandP < fullP * quiet)
            {
                reading[sd] = -1e300;  // below dk: the peak stays
                target[sd] = std::min (0.0, rngI);
                continue;
            }
            // one logarithm of the ratio; the band's own level only where it may lie under -70 dB
            double r = std::min (0.0, DB_PER_LN * std::log (bandP / fullP));
            if (bandP < BAND_FLOOR)
            {
                const double lev = DB_PER_LN * std::log (bandP);
                if (lev < -70.0)
                    r += lev + 70.0;
            }
            reading[sd] = r;

            // 8.5 gain computer: 4 dB knee above the threshold, at most RANGE
            const double over = r - thrI;
            double tg = over <= 0.0 ? 0.0 : (over < 4.0 ? over * over / 8.0 : over - 2.0);
            target[sd] = std::min (tg, rngI);
        }
        for (int sd = 0; sd < 2; ++sd)
        {
            if (reading[sd] > dk)
            {
                dk = reading[sd];
                quietDet = std::exp (dk / DB_PER_LN);
                quiet = std::min (quietDet, quietThr) * (1.0 - 1e-9);
            }
            else
                dk = std::max (dk, reading[sd]);
        }

        // 8.6 link
        const double m = std::max (target[0], target[1]);
        for (int sd = 0; sd < 2; ++sd)
            targets[i][sd] = target[sd] + link * (m - target[sd]);
    }

    // 8.7 look-ahead hold: the largest target of the last W + 1 samples
    if (W >= 1)
    {
        const int hm = hmask;
        for (int sd = 0; sd < 2; ++sd)
        {
            Side& s = ch[sd];
            double* qv = s.hv.data();
            double* qx = s.hx.data();
            int h = s.hh, tl = s.ht;
            double tnow = now;
            for (int i = 0; i < n; ++i)
            {
                tnow += 1.0;
                const double tg = targets[i][sd];
                while (h != tl && qv[(tl - 1) & hm] <= tg)
                    tl = (tl - 1) & hm;
                qv[tl] = tg;
                qx[tl] = tnow;
                tl = (tl + 1) & hm;
                while (qx[h] < tnow - W)
                    h = (h + 1) & hm;
                targets[i][sd] = qv[h];
            }
            s.hh = h;
            s.ht = tl;
        }
        now += n;
    }

    // 8.8 - 8.11 reduction, gain and output
    double red[2] = { ch[0].red, ch[1].red };
    for (int i = 0; i < n; ++i)
    {
        const double t = (i + 1) / (double) n;
        const double b = by0 + (by1 - by0) * t;
        double gain[2];
        for (int sd = 0; sd < 2; ++sd)
        {
            // 8.8 attack 0.5 ms, release RELEASE
            const double target = targets[i][sd];
            red[sd] += (target > red[sd] ? aAtt : aRel) * (target - red[sd]);

            // 8.9 gain (linked sides usually hold the same reduction: one exponential)
            gain[sd] = red[sd] > 1e-4 ? ((sd == 1 && red[1] == red[0]) ? gain[0] : zv::fx::expFast (-NEG_DB_TO_LN * red[sd]))
                                      : 1.0;
            const double g = gain[sd];

            // 8.10 peak reduction
            pk = std::max (pk, red[sd]);

            // 8.11 the delayed sound through the crossover; the dry path becomes its all-pass copy
            double& dry = sd == 0 ? dryL[i] : dryR[i];
            const double x = dry;
            const double lo = los[i][sd];
            const double hi = his[i][sd];
            (sd == 0 ? left : right)[i] = lo + g * hi;
            // ref + b (x - ref), written so that a full bypass hands on x itself, bit for bit
            const double ref = lo + hi;
            dry = b >= 1.0 ? x : ref + b * (x - ref);
        }
    }
    for (int sd = 0; sd < 2; ++sd)
        ch[sd].red = red[sd];

    // 9. no look-ahead: the queues stay empty
    if (W == 0)
    {
        for (auto& s : ch)
            s.hh = s.ht = 0;
        now = 0.0;
    }

    // 10. guards
    for (auto& s : ch)
    {
        s.band = guard (s.band);
        s.fullS = guard (s.fullS);
        s.full = guard (s.full);
        s.red = guard (s.red);
        for (Mem* mm : { &s.h1, &s.h2, &s.lp, &s.l1, &s.l2, &s.g1, &s.g2 })
            flushMem (*mm);
    }

    // 11. the crossfade is over
    if (fading)
        coefPrev = coefCur;

    // 12. publishing
    if (! std::isnan (pk) && pk > redPk.load (std::memory_order_relaxed))
        redPk.store ((float) pk, std::memory_order_relaxed);
    if (! std::isnan (dk) && dk > detPk.load (std::memory_order_relaxed))
        detPk.store ((float) dk, std::memory_order_relaxed);
    redL.store ((float) ch[0].red, std::memory_order_relaxed);
    redR.store ((float) ch[1].red, std::memory_order_relaxed);
    specPos.store (rpos, std::memory_order_release);
}

void Engine::extra (juce::DynamicObject& out)
{
    out.setProperty ("reduction", (double) redPk.exchange (0.0f));
    out.setProperty ("det", (double) std::max (-120.0f, detPk.exchange (-120.0f)));
    out.setProperty ("redL", (double) redL.load (std::memory_order_relaxed));
    out.setProperty ("redR", (double) redR.load (std::memory_order_relaxed));
    if (N == 0 || fft == nullptr)
        return;

    // the N latest samples, oldest first, windowed
    const int p0 = specPos.load (std::memory_order_acquire);
    for (int k = 0; k < N; ++k)
    {
        re[(size_t) k] = ring[(size_t) ((p0 + k) & (N - 1))].load (std::memory_order_relaxed) * win[(size_t) k];
        im[(size_t) k] = 0.0;
    }
    fft->run (re.data(), im.data(), false);

    // cumulative power of bins 1 .. N/2 - 1, scaled so a sine's bins add up to its peak amplitude squared
    const double scale = 16.0 / ((double) N * N * 1.5);
    cum[0] = cum[1] = 0.0;
    for (int b = 1; b <= N / 2 - 1; ++b)
        cum[(size_t) b + 1] = cum[(size_t) b] + (re[(size_t) b] * re[(size_t) b] + im[(size_t) b] * im[(size_t) b]) * scale;
    cum[(size_t) N / 2 + 1] = cum[(size_t) N / 2];

    auto at = [this] (double x)
    {
        const int f = (int) std::floor (x);
        return cum[(size_t) f] + (x - f) * (cum[(size_t) f + 1] - cum[(size_t) f]);
    };
    float bands[BANDS];
    for (int j = 0; j < BANDS; ++j)
    {
        const float v = (float) (at (edge[j + 1]) - at (edge[j]));
        bands[j] = v > 0.0f ? v : 0.0f;  // NaN and negatives read 0
    }
    out.setProperty ("spec", zv::fx::asArray (bands, BANDS));
}

} // namespace deess
