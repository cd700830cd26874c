#pragma once

#include "ZvFx.h"

#include <atomic>
#include <memory>
#include <vector>

namespace denoise
{

constexpr int QUALITY_SIZE[3] = { 1024, 2048, 4096 }; // base window lengths of Fast, Balanced, Fine
constexpr int PROFN = 2049;            // points of a noise profile
constexpr int BANDS = 96;              // display bands
constexpr int SUBS = 6;                // tracker sub-stretches
constexpr double XI_MIN = 0.001;       // least a-priori SNR
constexpr double LEARN_MIN_S = 0.5;    // least learning time, seconds
constexpr int SEG_MAX = 32;            // most learning stretches

/** One window set: everything one window length needs, allocated once. */
struct Win
{
    Win (int size, int base, double fs);
    void clear();

    int size;                   // window length N
    int mask;                   // ring mask N - 1
    int hop;                    // samples between windows N / 4
    int half;                   // highest bin N / 2
    double hopT;                // seconds between windows
    double binHz;               // bin spacing, Hz
    zv::fx::Fft fft;            // the transform of size N
    std::vector<double> win;    // sine analysis and synthesis window
    std::vector<double> inL, inR;   // input rings
    std::vector<double> outL, outR; // overlap-add output rings
    std::vector<double> re, im;     // transform buffers (left real, right imaginary)
    std::vector<double> psd;    // power per bin of the current window
    std::vector<double> cs;     // running sums, nb + 1
    std::vector<double> noise;  // held profile as power per bin
    std::vector<double> floor;  // least gain per bin
    std::vector<double> prior;  // a-priori SNR carried between windows
    std::vector<double> gain;   // applied gain per bin
    std::vector<double> tmp;    // raw gain per bin (learning: mean buffer)
    std::vector<double> acc;    // learning: power sum per bin
    std::vector<double> sm;     // tracker: smoothed power
    std::vector<double> actMin; // tracker: minimum in the current sub-stretch
    std::vector<double> minSt;  // tracker: minimum over stored sub-stretches
    std::vector<double> nAd;    // adaptive noise floor, power
    std::vector<double> lg;     // tracker: log of the floor candidate
    std::vector<double> store;  // tracker: 6 rows of sub-stretch minima
    std::vector<double> logF;   // bin position 20 Hz (0) .. 20 kHz (1), log scale
    std::vector<double> seg;    // learning: 32 rows of stretch means
    std::vector<double> sacc;   // learning: sum of the open stretch
    int sn = 0, sLen = 4, ns = 0;   // learning: frames in open stretch, frames per stretch, closed stretches
    double srt[SEG_MAX] {};     // learning: one bin's stretch values, sorted
    std::vector<int> wSm;       // half-width of the power smoothing, bins
    std::vector<int> wPk;       // half-width of the peak-limit neighbourhood, bins
    int sub = 2, warm = 2;      // tracker: frames per sub-stretch, warm-up frames
    int bLo[BANDS] {}, bHi[BANDS] {};  // display band bins (-1 off, bHi -2 interpolated)
    double aS = 0.0;            // tracker smoothing coefficient
    double bias = 1.5;          // tracker minimum bias
    double refDb = 0.0;         // level of a full-scale sine in this power scale, dB
    double bFr[BANDS] {};       // display band interpolation fractions
    int pos = 0, opos = 0, fill = 0;   // ring write, ring read, samples since the last window
    int frames = 0;             // windows analysed since the last clear
    int cnt = 0;                // learning: windows heard
    int tn = 0, tv = 0, su = 0, sf = 0, tt = 0;  // tracker counters
    float wKey = -1.0f;         // smoothing value wSm was built for
    float floorKey[2] { -1e9f, -1e9f };  // reduction and tilt floor was built for
};

/** Spectral noise reduction: decision-directed Wiener gains over an adaptive minimum-statistics
    floor or a held noise profile, overlap-add of sine windows with a hop of a quarter window.
    Parameters: reduction dB, threshold dB, smoothing %, release ms, tilt %, mix %, out dB, mode,
    quality, bypass. */
class Engine : public zv::fx::Processor
{
public:
    enum Param { REDUCTION, THRESHOLD, SMOOTHING, RELEASE, TILT, MIX, OUT, MODE, QUALITY, BYPASS, NUM_PARAMS };

    Engine();
    ~Engine() override;

    // zv::Engine
    void idle (const float* params) override;
    juce::String saveState() override;
    void restoreState (const juce::String& text) override;

    // frame hooks
    void start() override;
    void reset() override;
    int latencyFor() override;
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;
    void faceSetting (const juce::String& key, const juce::var& value) override;
    void other (const juce::var& msg) override;

    void giveProfile (const float* db, double rate);
    void dropProfile();
    void collect();
    void useProfile (Win& set);
    void closeSeg (Win& set);

    std::unique_ptr<Win> wins[3];   // window sets of Fast, Balanced, Fine
    Win* active = nullptr;          // the set in use
    bool profHeld = false;          // audio side: a profile is held
    bool learning = false;          // audio side: a learning pass runs
    bool autoFloor = false;         // the adaptive floor is the noise estimate
    bool soft = true;               // gains smoothed across bins
    bool postPending = false;       // a learn result waits for the post slot
    double profFs = 0.0;            // audio side: profile sample rate
    double lis = 0.0;               // listen fade 0..1
    double red = 0.0;               // mean reduction of the last window, dB
    double thr = 2.5;               // threshold as a power ratio
    double beta = 0.9;              // decision-directed smoothing per window
    double aAtt = 1.0;              // gain opening coefficient per window
    double aRel = 0.2;              // gain closing coefficient per window
    double resultSeconds = 0.0;     // seconds heard by the last learning pass
    int resultKind = 0;             // last learning outcome: 1 learned, 2 empty, 3 short
    std::vector<double> profPow;    // audio side: profile as power
    std::vector<float> prof;        // audio side: profile in dB
    std::vector<float> profOut;     // freshly learned profile in dB

    juce::SpinLock postLock;        // guards the post slot
    std::vector<float> postDb;      // post slot: learned profile
    double postFs = 0.0;            // post slot: its sample rate
    double postSeconds = 0.0;       // post slot: seconds learned
    int postKind = 0;               // post slot: outcome
    std::atomic<bool> postFresh { false };  // post slot holds an uncollected result

    juce::SpinLock handLock;        // guards the hand-over slot
    std::vector<float> handDb;      // hand-over: profile for the audio side
    double handFs = 0.0;            // hand-over: its sample rate
    std::atomic<int> handCode { 0 };  // 0 nothing, 1 adopt, 2 drop

    juce::CriticalSection keepLock; // guards the message-side profile
    std::vector<float> keptDb;      // message side: saved and answered profile
    double keptFs = 0.0;            // message side: its sample rate
    double keptSeconds = 0.0;       // message side: seconds learned (0 when handed in)
    bool keptHeld = false;          // message side: a profile is held

    std::atomic<bool> learnOn { false }, listenOn { false };  // page settings
    std::atomic<bool> wantProfile { false };                  // the page asked for the profile
    std::atomic<bool> repLearning { false }, repProf { false }, repAuto { false };  // report words
    std::atomic<float> repReduction { 0.0f }, repLearnT { 0.0f };  // report words
    std::atomic<int> repSize { 0 };                             // report word
    std::atomic<int> collectedKind { 0 };                       // collected learn outcome
    std::atomic<float> shortSeconds { 0.0f };                   // seconds of a too-short pass

    juce::SpinLock specLock;        // guards spectra and specFresh
    float spectra[4][BANDS] {};     // rows sIn, sOut, sNoise, sGain
    bool specFresh = false;         // snapshot newer than the last report

private:
    Win* findSet (int size) const;
    void activate (Win* set);
    void adopt();
    void startLearning();
    void endLearning();
    void post();
    void window (Win& w, const double* nz);
    void track (Win& w);
    void bands (Win& w, const double* nz);
    void profileAnswer (juce::Array<juce::var>& events, bool learned);
};

} // namespace denoise
