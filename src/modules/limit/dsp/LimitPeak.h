#pragma once

namespace limit
{

constexpr int TPD = 65;  // input samples by which the eight points of a sample come after it in Peak::run
constexpr int PEAK_BLOCK = 128;  // most samples Peak::block takes in one call, a multiple of 8
constexpr int FPRE = 6;          // samples before a block the single-precision pass of Peak::bounds starts at
constexpr int FHIST = 127 + FPRE;  // ring samples that pass reads before the block
constexpr int FLINE = (PEAK_BLOCK + FPRE + 2 + 7) & ~7;  // most input samples that pass runs, a multiple of 8
constexpr double FABS = 1e-25;   // absolute error allowed for in that pass: inputs under 1e-30 taken as zero

/** The limiter's fixed filters: three half-band interpolation stages and the top-of-band filter.
    Built once on first use (see tables()), read-only afterwards. */
struct Tables
{
    Tables();

    /** I0(x), the modified Bessel function of the first kind of order zero, by its power series
        1 + sum_{k=1..39} ((x/2)^k / k!)^2 (exactly 40 terms). */
    static double bessel (double x) noexcept;

    /** The K = (N + 1) / 2 non-zero odd-offset taps of an N-tap half-band low-pass (N = 4m + 3) under a
        Kaiser window of shape beta, normalised to add up to 1: with c = (N - 1) / 2 and x = 2k - c,
        tap[k] = sin(pi x / 2) / (pi x) * I0(beta sqrt(1 - (x / c)^2)) / I0(beta). */
    static void halfband (int N, double beta, double* taps) noexcept;

    double H1[128] {};   // 1x -> 2x stage: odd taps of a 255-tap half-band, beta 6
    double H2[8] {};     // 2x -> 4x stage: odd taps of a 15-tap half-band, beta 6
    double H3[6] {};     // 4x -> 8x stage: odd taps of an 11-tap half-band, beta 6
    double TOPH[65] {};  // top-of-band filter: passes above about 0.458 fs, delay 32 samples

    float H1p[64] {};            // the first stage rounded to single precision, by pairs: H1[63 - t] = H1[64 + t]
    float H2f[8] {}, H3f[6] {};  // the other two rounded to single precision
    double gain = 0.0;   // sum|H1| * sum|H2| * sum|H3|: no 8x point exceeds the largest input magnitude times this
    /** Largest difference between an 8x point of the single-precision stages and the double one, per
        unit of the largest input magnitude they read (twice the worst-case rounding bound). With
        u = 2^-24, g(k) = k u / (1 - k u) and S1..S3 the sums of |taps|: stage 1 errs by at most
        e1 = (g(128) + 3u) S1 (the sums of pairs and of their 64 products, the rounded taps and input), stage 2 by e2 = S2 (e1 + (g(8) + 2u) S1),
        stage 3 by e3 = S3 (e2 + (g(6) + 2u) S1 S2); ferr = 2 (e3 + 1e-12 gain), the last term for the
        double stages' own rounding. */
    double ferr = 0.0;
};

/** The one Tables, built by the first caller. */
const Tables& tables();

/** Working lines of Peak::block, one stage after another; any Peak may use the same one. */
struct PeakWork
{
    double s[127 + PEAK_BLOCK];    // input with 127 samples of history
    double e[PEAK_BLOCK];          // interpolated 2x points
    double t[7 + 2 * PEAK_BLOCK];  // 2x line with 7 points of history
    double n[2 * PEAK_BLOCK];      // interpolated 4x points
    double u[5 + 4 * PEAK_BLOCK];  // 4x line with 5 points of history
    double m[4 * PEAK_BLOCK];      // interpolated 8x points
    double g[2 + 8 * PEAK_BLOCK];  // magnitudes of the 8x line with the last two before the block
    double c[8 * PEAK_BLOCK];      // parabola crest (or the middle point) at each 8x point
    double r[PEAK_BLOCK];          // blockMax: bounds of the readings of each stretch of eight

    // Peak::bounds, in single precision, from FPRE samples before the block on (FLINE samples at most).
    float fs[127 + FLINE];        // input with 127 samples of history
    float fe[FLINE];              // interpolated 2x points
    float ft[2 * FLINE];          // 2x line
    float fn[2 * FLINE - 8];      // interpolated 4x points
    float fu[4 * FLINE - 16];     // 4x line
    float fm[4 * FLINE - 24];     // interpolated 8x points
};

/** One channel's true-peak measure: eight points per input sample by three half-band stages, with the
    crest of the parabola through three neighbouring points. All members zero = cleared. */
struct Peak
{
    /** Takes one sample; returns the true peak of the stretch between the input samples TPD + 1 and TPD
        back (the last of the eight points is the sample TPD back itself). */
    double run (double x) noexcept;

    /** out[i] = run (x[i]) for i < n (at most PEAK_BLOCK), with the same results and end state, a stage
        at a time over the whole block (after skipped samples, level() first); out may be x. */
    void block (const double* x, double* out, int n, PeakWork& wk) noexcept;

    /** Runs x[0..n) (n <= PEAK_BLOCK) and returns the largest of the readings run() would give that it
        computes (0 if none); the rest are at or below held in single precision: stretches of eight
        samples (from x[0]) whose bounds() are at or below held (raised by each reading computed) are
        skipped. */
    double blockMax (const double* x, int n, double held, PeakWork& wk) noexcept;

    /** ub[s] at or above every reading block() would give for x[8 s .. 8 s + 7], s < (n + 7) / 8,
        n <= PEAK_BLOCK, leaving the state alone: 9/8 (the most a crest adds) times the largest 8x
        point of those readings by the three stages in single precision, plus their error bound
        (Tables::ferr) for the largest input magnitude they read. Where the bound by that magnitude
        alone (Tables::gain) is at or below cap, every ub[s] is that bound and the stages are not run.
        Non-finite input gives infinite or NaN bounds. */
    void bounds (const double* x, double* ub, int n, double cap, PeakWork& wk) const noexcept;

    /** Takes x[0..n) into the input ring without readings; the next block() first brings the 2x, 4x
        and 8x state level with the ring. */
    void skip (const double* x, int n) noexcept;

    /** After skipped samples: eight samples again from the input ring (the values already there), which
        leaves b, c, pa and pb what one-sample runs would have left. */
    void level (PeakWork& wk) noexcept;

    /** Sets every member to zero. */
    void clear() noexcept { *this = Peak(); }

    double a[512] {};     // input ring, each sample written at ai and ai + 256
    double b[32] {};      // ring of 2x points
    double c[32] {};      // ring of 4x points
    double pa = 0.0;      // magnitude of the last-but-one 8x point
    double pb = 0.0;      // magnitude of the last 8x point
    int ai = 0;           // input ring position, 0..255
    int bi = 0, ci = 0;   // 2x and 4x ring counters, modulo 65536 (low five bits index the rings)
    bool lag = false;     // the last samples were skipped: b, c, pa and pb are behind ring a
};

} // namespace limit
