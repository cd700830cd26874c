#pragma once

#include "ZvFx.h"

#include <atomic>
#include <vector>

namespace verb
{

/** One early reflection. */
struct Tap
{
    double ms;    // arrival of the left side's reflection, ms at size scale 1
    double gain;  // signed amplitude
    double pan;   // -1 (left) .. +1 (right)
    int cross;    // non-zero: taken from the opposite input
};

/** A reverb flavour: network span, feed timing, levels, diffuser and decay-shelf corners. */
struct Flavour
{
    const char* name;
    double lo, hi;        // shortest and longest network line, ms at size scale 1
    double late;          // ms after the pre-delay before the network is fed
    double erLevel;       // energy of the reflections (1 = as loud as the input)
    double lateLevel;     // energy of the tail for a 2 s decay
    int apN;              // input all-passes a side
    double apScale;       // factor on the all-pass lengths
    double fHi, fLo;      // corners of the network's high and low decay shelves, Hz
    double loopMod;       // depth factor of the line modulation
    double wobble;        // output modulation depth (0: none)
    double direct;        // share of the diffused feed sent straight out (0: none)
    std::vector<Tap> er;  // the reflections (at most ten used)
    double lines[16] {};  // derived: network line lengths, ms at size scale 1
    double erGain = 0.0;  // derived: reflection gain
};

/** The flavour records, built once, from the "Hall" (Flavour choice 1; the choices are "Room", "Hall",
    "Chamber", "Ambience", "Plate"). Only the row this system selects is kept: what the other choices would select is not part of
    this system, and a choice beyond the kept row reads it. */
const std::vector<Flavour>& flavours();
constexpr int FIRST_FLAVOUR = 1; // the Flavour choice of the first record

/** Algorithmic hall: pre-delay, early reflections, input diffusion, a sixteen-line feedback delay
    network and an output stage with width and cuts. Parameters in list order: predelay ms, size %,
    decay s, damping %, diffusion %, width %, mix %, out dB, bass ratio, mod %, lowcut Hz, highcut Hz,
    flavour, hold, bypass. */
class Engine : public zv::fx::Processor
{
public:
    enum Param { PREDELAY, SIZE, DECAY, DAMPING, DIFFUSION, WIDTH, MIX, OUT, BASS, MOD, LOWCUT, HIGHCUT,
                 FLAVOUR, HOLD, BYPASS, NUM_PARAMS };
    static constexpr int LINES = 16;
    static constexpr int CH = 256;  // the engine's own chunk limit

    Engine();

    void configure (int index, bool keep);
    void start() override;
    void reset() override;
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;
    double tailSeconds (const float* params) const override;

    // --- feed, reflections, diffusion, output stage
    const Flavour* F = nullptr;     // flavour in force
    int flav = -1;                  // its index
    std::vector<float> ringL, ringR; // pre-delay lines
    int RL = 0, rw = 0;             // pre-delay length (power of two), write index
    std::vector<float> apb;         // twelve all-pass lines: left 0..5, right 0..5
    int AL = 0, aw = 0;             // all-pass line length, shared write index
    int apLen[12] {};               // all-pass lengths
    int nT = 0;                     // reflections in use
    double eT[20] {}, eC[20] {};    // reflection delay targets and values in force (left ten, right ten)
    double eP[20] {}, eE[20] {}, eD[20] {}; // read delay at the last chunk's end, this chunk's end, step
    int eI[20] {};                  // this chunk's end delay, whole samples
    int eS[20] {};                  // source line: 0 left, 1 right
    double eG[20] {};               // reflection gains
    double pdC = 0.0;               // pre-delay in force, samples
    double lateC = 0.0, lateT = 0.0; // pre-delay to network feed, in force and target
    double fP = 0.0;                // network feed delay at the last chunk's end
    double dg = 0.0;                // diffusion coefficient in force
    double tg = 0.0;                // tail gain in force
    double inG = -1.0;              // input gain in force (-1: not yet set)
    double wid = 1.0;               // width in force
    double fade = 1.0;              // flavour fade in force
    double fadeFrom = 1.0;          // the fade at the start of the present chunk
    double lc = 20.0, hc = 20000.0; // low and high cut in force, Hz
    double cLo[5] {}, cHi[5] {};    // cut coefficients b0 b1 b2 a1 a2
    double dLo[5] {}, dHi[5] {};    // their per-sample steps
    double zLo[4] {}, zHi[4] {};    // cut memories, two per channel, left first
    double fL[CH] {}, fR[CH] {};    // network feed
    double eL[CH] {}, eR[CH] {};    // reflections
    double tailL[CH] {}, tailR[CH] {}; // tail from the network
    double rtNow = 2.2;             // decay in force, s
    double sizeFor = -1e9;          // size the lengths were worked out for
    double sumWet = 0.0, sumIn = 0.0; // sums of squares since the last restart
    int cnt = 0;                    // samples counted into the sums
    double act = 0.0;               // energy of the last chunk (network plus wet)
    int quiet = 0;                  // samples of silence so far
    bool asleep = false;            // sleeping
    bool snap = true;               // the next chunk lands every glide on its target
    std::atomic<float> pubWet { 0.0f }, pubInp { 0.0f }, pubCount { 1.0f }, pubRt { 2.2f };
    std::atomic<bool> pubHolding { false };
    std::atomic<bool> sumsReset { false };

    // --- late network
    std::vector<float> buf;         // sixteen lines of LL samples, each followed by a copy of its first sample
                                    // and padding to LS (one cache line more than LL, so that the lines'
                                    // write positions fall in different cache sets)
    int LL = 0, LS = 0, lw = 0;     // line length (power of two), line stride, shared write index
    double Lt[LINES] {}, Lc[LINES] {};                // target and in-force lengths, samples
    double Dc[LINES] {}, De[LINES] {}, dD[LINES] {};  // read delay now, at chunk end, step
    double ph[LINES] {}, rate[LINES] {};              // modulation phase (rad) and rate (Hz)
    alignas (32) double apz[LINES] {}; // fractional-read all-pass memory
    alignas (32) double s[LINES] {};   // the last sample's line outputs after the mix
    double cL[LINES] {}, cR[LINES] {}; // output weights
    double bL[LINES] {}, bR[LINES] {}; // feed weights
    double mLen[LINES] {};          // length of the cached solution
    double m0[LINES] {}, m1[LINES] {}, m2[LINES] {}; // cached ln gain, ln high-shelf top gain, ln low-shelf bottom gain
    double mNorm[LINES] {};         // cached share of each line in the tail's norm
    double mCf[11][LINES] {};       // cached shelf and gain coefficients the solution asks for (as cf)
    // The per-line filters are kept lines across (entry [k][j] belongs to line j) so that one pass of
    // the loop filters every line at once.
    alignas (32) double cf[11][LINES] {};  // shelf and gain coefficients in force: high shelf b0 b1 b2 a1 a2,
    alignas (32) double cfS[11][LINES] {}; //   low shelf b0 b1 b2 a1 a2, gain; their per-sample steps
    alignas (32) double cfE[11][LINES] {}; //   and their values at the chunk's end
    alignas (32) double zH[3][2][LINES] {}; // high-shelf memories: section, memory, line
    alignas (32) double zL[2][2][LINES] {}; // low-shelf memories: section, memory, line
    double mRt = -1.0, mHr = -1.0, mBs = -1.0; // decay settings of the cached solutions
    bool mHold = false;
    double depth = 0.0;             // modulation depth in force, samples
    double tanHi = 0.0, tanLo = 0.0;   // tan(pi f / fs) of the high and low shelf corners
    double tanHi2 = 0.0, tanLo2 = 0.0; // their squares
    double x1 = 0, xT = 0, xB = 0, xa = 0, xb = 0, xc = 0; // tan^2 at 1 kHz, top, 20 Hz, 150 Hz, 400 Hz, 2 kHz
    double sT = 0, sB = 0;          // shelf sensitivities at the top and the bottom

    /** Natural log of one trip's gain at the frequency whose squared tangent is x. */
    double lnAt (double a0, double aH, double aL, double x) const;
    /** Solves one line of `len` samples: ln gain, ln high-shelf and low-shelf amounts. */
    void solve (double len, double rt, double hr, double bass, bool hold, double& a0, double& aH, double& aL) const;
    /** Prime line lengths for X samples per millisecond. */
    void lineTargets (double X);

private:
    void clearSignal (bool ring);
    double netChunk (int c, double k20, double kS, double least, double most, bool snapNow, bool hold);
    void plan();
    /** Works out line j's shelf and gain coefficients (mCf) from its cached solution. */
    void shelves (int j);
    /** c samples of the network: the lines' reads, decay shelves and gains, the tail into tailL / tailR,
        the mix and the feed written back; the coefficients step on each sample when ramp is set.
        Returns the tail's energy. */
    double lineRun (int c, bool ramp) noexcept;
    /** lineRun's work, inlined into the plain form and into the AVX2 form (chosen where the CPU has it). */
    inline double lineBody (int c, bool ramp) noexcept;
    __attribute__ ((target ("avx2"))) double lineRunAvx2 (int c, bool ramp) noexcept;
    void netStart();
    void feed (const double* xl, const double* xr, int c, double kS, double least, double most, bool snapNow,
               double in0, double inS, double& inEnergy);
    void diffuse (int c, double k20, bool snapNow);
    double output (double* left, double* right, int c, double k20, bool snapNow, double in0, double inS, double norm);
};

} // namespace verb
