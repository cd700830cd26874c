#pragma once

#include "TapeModel.h"
#include "ZvFx.h"

#include <juce_core/juce_core.h>
#include <vector>

namespace tape
{

constexpr double REF = 0.12589254117941673; // 0 VU in full-scale units (-18 dBFS)
constexpr int OS = 80;                      // delay of the 4x stage, samples
constexpr int HC = 31;                      // centre of the 63-tap loss filter
constexpr int CH = 64;                      // control chunk, samples

/** Studio tape machine: record electronics, hysteresis tape at 4x / 8x with a bias cycle, a tape ring
    read at a wobbling point, head filters, hiss, crosstalk and automatic gain.
    Parameters: see the tape list (23 entries; mix 6, output 7, bypass 22). */
class Engine : public zv::fx::Processor
{
public:
    /** One track. */
    struct Channel
    {
        double s[40] {};      // tape model 0..13, filter memories, VU 29, peak 30
        int i = 0, j = 0;     // 4x stage positions
        int i8 = 0;           // 8x stage position, 4x samples
        std::vector<float> tb; // the tape, its first 3 points repeated past its end
    };

    /** Both tracks' filter rings side by side, [position][track] (left, right). Each ring is kept twice over
        (a value at p and p + n) so every filter window is contiguous. */
    struct Rings
    {
        alignas (16) double x[256][2] {}; // 4x stage input at the base rate (n 128)
        double bx[128][2] {};             // 4x stage input at 2x (n 64)
        double be[128][2] {}, bo[128][2] {}; // 4x results, even and odd samples (n 64 each)
        double we[256][2] {}, wo[256][2] {}; // 2x results, even and odd samples (n 128 each)
        double x8[64][2] {};              // 4x <-> 8x stage: pre-emphasised input (n 32)
        double e8[64][2] {}, o8[64][2] {}; // tape output at 8x, even and odd samples (n 32 each)
        double fir[128][2] {};            // loss filter (n 64)
        double h8[2] {};                  // previous tape output at 8x
    };

    Engine();

    void start() override;
    void reset() override;
    int latencyFor() override;
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;

    Channel cl, cr;
    Rings rg;
    int tsize = 65536, tmask = 65535, dmax = 65528; // tape length, mask, longest read (quarter-samples)
    int tw = 0;              // write index, quarter-samples
    int since = 0;           // quarter-samples written since the tape was declared blank
    bool deep = true;        // tape model at 8x

    Cf cf;
    int code = -1;           // configuration set up, -1 none
    Design D;
    const double* tab = nullptr; // machine curve
    double ev = 0;           // even-harmonic amount
    const double* hb = nullptr;  // base <-> 2x taps
    const double* hb2 = nullptr; // 2x <-> 4x taps
    const double* hb3 = nullptr; // 4x <-> 8x taps
    double pe[3] {}, de[3] {}, lu[3] {}, ld[3] {}, hs3[3] {}; // emphasis, bass lift / cut, hiss shelf
    double sc5[5] {};        // scrape band-pass
    double rw[6] {};         // cos / sin of one sample's turn: wow, flutter, second flutter
    double da = 0, zRms = 1, scRms = 1, hissRms = 1; // drift pole, normalisers

    int seeds[6] {};         // drift L, drift R, scrape, hiss L, hiss R, dropouts

    double fd = 0, gi = 1, hsc = 1, ba = 0, wv = 0, fv = 0, wth = 0, hz = 0, xt = 0; // glided settings
    double vBump = 100, vHigh = 100, vBias = 100; // head settings designed for, %

    double aw = 0, af = 0, af2 = 0, ad = 0, asc = 0; // wobble sizes, quarter-samples
    double wc = 1, ws = 0, fc = 1, fsn = 0, gc = 1, gs = 0; // phasors
    double dz[4] {}, scz[2] {};  // drift and scrape memories
    double lastL = 0, lastR = 0, slowL = 0, slowR = 0, repL = 0, repR = 0, rn = 0; // wobble history
    double spd = 1, pos = 0; // transport speed, position in samples
    int dbase = 3;           // read point's centre distance, quarter-samples
    int fpos = 0;            // loss filter write index

    double ag = 1, dyn = 1, msIn = 0, msWet = 0, ew = 0, sq = 0; // auto gain and meters
    bool primed = false, primed2 = false, skip = true;
    int quietSamples = 0;    // samples since the input was last above 1e-4

    int reportCount = 0;     // samples since the last snapshot
    juce::SpinLock snapLock;
    float snapshot[11] {};   // vuL vuR pkT sq ag wf wfR sp pos drop hiss
    bool snapFresh = false;

private:
    void setup();
    /** Both tracks through one chunk, sample by sample (shared tape position, glides and wobble): in the
        AVX2 and FMA instruction set where the CPU has it and the AVX2 forms are in use, otherwise SSE2. */
    void tracks (double* left, double* right, int m, int& fp, double gi0, double gi1, double hs0, double hs1,
                 double ba0, double ba1, double f0, double f1, double hz0, double hz1);
    /** tracks(), always inlined, so it takes the instruction set of the function it runs in. */
    void tracksBody (double* left, double* right, int m, int& fp, double gi0, double gi1, double hs0, double hs1,
                     double ba0, double ba1, double f0, double f1, double hz0, double hz1);
    /** tracksBody() in the AVX2 and FMA instruction set. */
    void tracksWide (double* left, double* right, int m, int& fp, double gi0, double gi1, double hs0, double hs1,
                     double ba0, double ba1, double f0, double f1, double hz0, double hz1);
    double DL[CH + 1] {}, DR[CH + 1] {}; // wobble offsets of the chunk
};

} // namespace tape
