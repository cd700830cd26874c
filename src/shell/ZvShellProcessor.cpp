/*
 * Connects the host to one engine. The constructor builds buses, parameters and engine from the
 * configuration, prepareToPlay sizes the buffers, and processBlock hands a block to the engine and
 * then, for audio products, crossfades the result with a delayed copy of the input for bypass.
 * Parameter values travel as plain float arrays in the order of config.params: paramSnapshot for
 * prepareToPlay and processBlock, a fresh vector from liveValues for the timer and the tail
 * length. The timer runs the engine's idle work and passes latency changes on, while atomics carry
 * levels and transport out of processBlock.
 */
#include "ZvShellProcessor.h"

#include <algorithm>
#include <cmath>
#include <csignal>

namespace zv
{
namespace
{
// A disabled bus has an empty channel set, which is neither of the two, so this test also refuses
// a missing main output.
bool isMonoOrStereo (const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
}

bool midiHasSoundingNoteOn (const juce::MidiBuffer& midi)
{
    for (const auto meta : midi)
    {
        const auto m = meta.getMessage();
        // The false argument leaves out note-ons of velocity 0, which MIDI treats as note-offs.
        if (m.isNoteOn (false))
            return true;
    }
    return false;
}
} // namespace


// Runs while the base class is being built, before the members exist, so it is static and reads
// only its argument. The with... calls return a changed copy, hence the assignments back into
// buses. Their last argument says whether the bus starts enabled: the side-chain is offered but
// off until the host enables it.
juce::AudioProcessor::BusesProperties ShellProcessor::busesFor (const Config& c)
{
    juce::AudioProcessor::BusesProperties buses;

    if (c.midiEffect)
        return buses;

    if (c.instrument)
        return buses.withOutput ("Output", juce::AudioChannelSet::stereo(), true);

    buses = buses.withInput ("Input", juce::AudioChannelSet::stereo(), true)
                .withOutput ("Output", juce::AudioChannelSet::stereo(), true);

    if (c.sidechain)
        buses = buses.withInput ("Sidechain", juce::AudioChannelSet::stereo(), false);

    return buses;
}

// The order of initialisation matters. The base comes first, so busesFor reads the description
// before it is moved from; config is declared ahead of apvts in the class, so layout reads a
// config that is already filled. Swapping those two members would hand layout an unbuilt object.
ShellProcessor::ShellProcessor (Config description)
    : juce::AudioProcessor (busesFor (description)),
      config (std::move (description)),
      apvts (*this, nullptr, "ZVPLUGIN", layout (config))
{
    paramValues.reserve (config.params.size());
    // Keeps one index for config.params, paramValues and paramSnapshot. An id the tree does not
    // know gives a null pointer, which is stored all the same so that later indices do not shift;
    // readers therefore test for null.
    for (const auto& spec : config.params)
        paramValues.push_back (apvts.getRawParameterValue (spec.id));
    paramSnapshot.assign (config.params.size(), 0.0f);

    // The cast gives null when the id has no parameter or names one that is not a bool, and the
    // host is then told there is no bypass parameter.
    bypassParameter = dynamic_cast<juce::AudioParameterBool*> (apvts.getParameter (config.bypassId));

    for (size_t i = 0; i < config.params.size(); ++i)
    {
        if (config.params[i].id == config.bypassId)
        {
            bypassIndex = (int) i;
            break;
        }
    }

    engine = config.makeEngine(); // an empty factory throws std::bad_function_call
    engine->setFaceShown (false); // no editor yet
    prepareDryPath (0, 0);        // a block before the first prepare meets an undelayed dry path

    selfTestSeconds = juce::SystemStats::getEnvironmentVariable ("KST_SELFTEST_SECONDS", {}).getDoubleValue();
    if (! std::isfinite (selfTestSeconds))
        selfTestSeconds = 0.0;
    const auto tickSignal = juce::SystemStats::getEnvironmentVariable ("KST_TICK_SIGNAL_FOR_TESTS", {}).getIntValue();
    if (tickSignal == SIGUSR1 || tickSignal == SIGUSR2)
        tickSignalForTests = tickSignal;

    startTimer (restTickMs);
}

ShellProcessor::~ShellProcessor()
{
    // Held until the last base has gone: no timer callback of ours or of the parameter tree runs into a
    // half-destroyed processor when a host frees it on a thread of its own.
    MessageThreadHold::engage();
    stopTimer();
}

const juce::String ShellProcessor::getName() const { return "Ombrel Kestrow"; }

// Overwrites the vector in place and never resizes it, so processBlock can call it without
// allocating. Relaxed loads are enough because each value stands alone; a change arriving midway
// may show in some entries and not yet in others.
void ShellProcessor::refillSnapshot()
{
    for (size_t i = 0; i < paramSnapshot.size(); ++i)
        paramSnapshot[i] = paramValues[i] != nullptr ? paramValues[i]->load (std::memory_order_relaxed) : 0.0f;
}

// Returns a vector of its own instead of reading paramSnapshot, which processBlock may be writing
// on another thread at that moment. It allocates, so it is kept out of processBlock.
std::vector<float> ShellProcessor::liveValues() const
{
    std::vector<float> v (paramValues.size(), 0.0f);
    for (size_t i = 0; i < v.size(); ++i)
        if (paramValues[i] != nullptr)
            v[i] = paramValues[i]->load (std::memory_order_relaxed);
    return v;
}

// The engine is prepared first, because the latency and its ceiling, read afterwards, size the dry
// path. Calling this again restarts the dry path from an empty history.
void ShellProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    const MessageThreadHold hold (true); // the idle work must not run into an engine being prepared
    refillSnapshot();

    const auto channels = config.midiEffect ? 0 : getTotalNumOutputChannels();
    engine->prepare (sampleRate, blockSize, channels);
    setLatencySamples (engine->latencyHint (paramSnapshot.data()));

    const auto frames = juce::jmax (0, blockSize);
    if (dryCopy.getNumChannels() != 2 || dryCopy.getNumSamples() != frames)
        dryCopy.setSize (2, frames);
    if (sideCopy.getNumChannels() != 2 || sideCopy.getNumSamples() != frames)
        sideCopy.setSize (2, frames);

    const auto bypassOn = bypassIndex >= 0 && paramValues[(size_t) bypassIndex] != nullptr
                          && paramValues[(size_t) bypassIndex]->load() > 0.5f;
    bypassMix = bypassOn ? 1.0f : 0.0f;
    // At 48000 Hz this is 1/960, so a swing from 0 to 1 lasts 960 samples.
    bypassStep = (float) (1.0 / (0.02 * sampleRate)); // a full swing takes 20 ms

    dryFadeStep = (float) (1.0 / (0.01 * sampleRate)); // a full fade of the dry path takes 10 ms
    prepareDryPath (juce::jmax (0, engine->latencySamples()), juce::jmax (0, engine->latencyCeiling()));
    preparedRate = sampleRate;
    prepared = true;
    audioRunning.store (true);
}

// Delaying by d samples takes d + 1 slots, since the newest sample is written before the old one
// is read. With latency 64 and ceiling 128 the ring gets 129 frames. It changes the buffer
// processBlock reads, so it must not run beside it.
void ShellProcessor::prepareDryPath (int latency, int ceiling)
{
    // The history holds the longest delay the engine can reach while prepared, so the dry path follows
    // any later latency change without allocating on the audio thread.
    const int frames = juce::jmax (latency, ceiling) + 1;
    if (dryDelay.getNumChannels() != 2 || dryDelay.getNumSamples() != frames)
        dryDelay.setSize (2, frames);
    dryDelay.clear();
    dryDelayPos = 0;
    dryLatency = latency;
    dryGain = 1.0f;
}

// Only the flag changes: buffers, engine and prepared stay as they are, so the idle timer goes on
// working after a release.
void ShellProcessor::releaseResources() { audioRunning.store (false); }

// Fields the host does not supply, or supplies out of range, keep the defaults of HostInfo. The
// same values go into the atomics, so another thread can read the transport without asking the
// play head, which is valid only during processBlock.
HostInfo ShellProcessor::captureTransport()
{
    HostInfo host;

    if (auto* head = getPlayHead())
    {
        if (const auto pos = head->getPosition())
        {
            if (const auto tempo = pos->getBpm(); tempo.hasValue() && std::isfinite (*tempo) && *tempo > 1.0)
            {
                host.bpm = *tempo;
                host.hasBpm = true;
            }

            host.playing = pos->getIsPlaying();

            if (const auto q = pos->getPpqPosition(); q.hasValue() && std::isfinite (*q))
            {
                host.ppq = *q;
                host.hasPosition = true;
            }

            if (const auto sig = pos->getTimeSignature())
            {
                const auto num = sig->numerator, den = sig->denominator;
                // Accepts only powers of two up to 32. Numerator and denominator are taken
                // together or not at all: 7/8 passes, while 4/3 leaves both defaults in place.
                const bool denOk = den == 1 || den == 2 || den == 4 || den == 8 || den == 16 || den == 32;
                if (num >= 1 && num <= 64 && denOk)
                {
                    host.timeSigNumerator = num;
                    host.timeSigDenominator = den;
                }
            }
        }
    }

    bpm.store ((float) host.bpm);
    playing.store (host.playing);
    ppq.store (host.ppq);
    hasPos.store (host.hasPosition);
    return host;
}

void ShellProcessor::processBlock (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = block.getNumSamples();

    if (config.midiEffect)
    {
        block.clear();
        refillSnapshot();
        const auto host = captureTransport();
        engine->processMidi (midi, n, paramSnapshot.data(), host);
        // Looks at the buffer after processMidi has run. There is no audio to measure here, so a
        // sounding note sets the peak to full scale instead.
        if (midiHasSoundingNoteOn (midi))
            peak.store (1.0f);
        return;
    }

    if (config.midiInput)
    {
        refillSnapshot();
        const auto host = captureTransport();
        engine->processMidi (midi, n, paramSnapshot.data(), host);
    }

    if (config.instrument)
    {
        block.clear();
        refillSnapshot();
        const auto host = captureTransport();
        engine->processMidi (midi, n, paramSnapshot.data(), host);
    }

    const int outCh = getBusCount (false) > 0 ? getChannelCountOfBus (false, 0) : 0;
    const int ch = juce::jmin (outCh, block.getNumChannels());
    const int w = juce::jmin (ch, 2);

    if (n <= 0 || ch <= 0)
        return;

    // Side-chain: the second input bus follows the main input's channels in the block.
    const float* sideL = nullptr;
    const float* sideR = nullptr;

    if (config.sidechain && getBusCount (true) > 1)
    {
        const int sideChannels = getChannelCountOfBus (true, 1);
        const int first = getChannelCountOfBus (true, 0);

        // With a mono main input and a stereo side-chain, first is 1 and the block must hold at
        // least 3 channels. If it holds fewer, both pointers stay null and the engine is given no
        // side-chain.
        if (sideChannels > 0 && first + sideChannels <= block.getNumChannels())
        {
            if (sideCopy.getNumChannels() < 2 || sideCopy.getNumSamples() < n)
                sideCopy.setSize (2, n, false, false, true);
            // Must come before the mono input is doubled below: with a mono main input, channel 1
            // of the block is the first side-chain channel and would be overwritten. A mono
            // side-chain is copied to both sides.
            sideCopy.copyFrom (0, 0, block, first, 0, n);
            sideCopy.copyFrom (1, 0, block, sideChannels > 1 ? first + 1 : first, 0, n);
            sideL = sideCopy.getReadPointer (0);
            sideR = sideCopy.getReadPointer (1);
        }
    }

    if (getMainBusNumInputChannels() == 1 && ch >= 2)
        block.copyFrom (1, 0, block, 0, 0, n);

    // Starts past both the inputs and the main outputs in use, so it clears neither input audio
    // nor the channel just doubled. For mono in and stereo out it starts at 2, not 1.
    for (int c = juce::jmax (getTotalNumInputChannels(), w); c < getTotalNumOutputChannels(); ++c)
        if (c < block.getNumChannels())
            block.clear (c, 0, n);

    refillSnapshot();
    const auto host = captureTransport();

    // Dry path, part one: the cleaned input, kept before the engine overwrites the block.
    if (dryCopy.getNumChannels() < 2 || dryCopy.getNumSamples() < n)
        dryCopy.setSize (2, n, false, false, true);

    // A NaN or infinity is replaced here because it would otherwise enter the delay history and
    // come out again one latency later.
    for (int c = 0; c < w; ++c)
    {
        const float* in = block.getReadPointer (c);
        float* dry = dryCopy.getWritePointer (c);
        for (int i = 0; i < n; ++i)
            dry[i] = std::isfinite (in[i]) ? in[i] : 0.0f;
    }

    {
        // The view shares the block's memory and copies no samples, so the engine writes straight
        // into the host's first one or two channels.
        juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), w, n);
        engine->setSidechain (sideL, sideR);
        engine->process (view, paramSnapshot.data(), host);
    }

    const bool bypassOn = bypassIndex >= 0 && paramValues[(size_t) bypassIndex] != nullptr
                          && paramValues[(size_t) bypassIndex]->load (std::memory_order_relaxed) > 0.5f
                          && ! config.ownBypass;
    const float target = bypassOn ? 1.0f : 0.0f;

    // Dry path, part two: the input delayed by the engine's present latency (the one the timer reports
    // to the host). A new delay is taken at once while the dry side is silent in the crossfade;
    // otherwise the dry side fades out, takes it and fades back in, so the output never sums two
    // differently delayed copies of the input and never clicks.
    const int ring = dryDelay.getNumSamples();
    // The limit keeps the read position inside the ring: 129 frames allow delays of 0 to 128.
    const int want = ring > 0 ? juce::jlimit (0, ring - 1, engine->latencySamples()) : 0;

    float* out[2] = { block.getWritePointer (0), w > 1 ? block.getWritePointer (1) : nullptr };
    const float* in[2] = { dryCopy.getReadPointer (0), dryCopy.getReadPointer (1) };
    float* line[2] = { dryDelay.getWritePointer (0), dryDelay.getWritePointer (1) };
    double sumSquares = 0.0;
    float blockPeak = 0.0f;
    float mix = bypassMix;
    float fade = dryGain;
    int delay = dryLatency;
    int pos = dryDelayPos;

    for (int i = 0; i < n; ++i)
    {
        // At mix 0 the dry side is not heard, so the delay can jump without a fade. Otherwise the
        // fade must reach 0 before the delay changes, and the last branch then brings it back to
        // 1.
        if (mix <= 0.0f)
        {
            delay = want;
            fade = 1.0f;
        }
        else if (delay != want)
        {
            fade = std::max (fade - dryFadeStep, 0.0f);
            if (fade <= 0.0f)
                delay = want;
        }
        else if (fade < 1.0f)
        {
            fade = std::min (fade + dryFadeStep, 1.0f);
        }

        // The min and max stop the ramp exactly on the target, so the mix never leaves 0..1 and
        // the test for mix 0 above is met exactly.
        mix = mix < target ? std::min (mix + bypassStep, target) : std::max (mix - bypassStep, target);

        // With pos 10, delay 64 and a ring of 129, read is -54 and wraps to 75. One addition is
        // enough because the delay is always shorter than the ring.
        int read = pos - delay;
        if (read < 0)
            read += ring;

        for (int c = 0; c < w; ++c)
        {
            // Written before the read, so that a delay of 0 returns the present sample.
            line[c][pos] = in[c][i];
            const float dry = fade * line[c][read];
            const float wet = std::isfinite (out[c][i]) ? out[c][i] : 0.0f;
            const float o = (1.0f - mix) * wet + mix * dry;
            out[c][i] = o;
            sumSquares += (double) o * (double) o;
            blockPeak = std::max (blockPeak, std::abs (o));
        }

        if (++pos == ring)
            pos = 0;
    }
    bypassMix = mix;
    dryGain = fade;
    dryLatency = delay;
    dryDelayPos = pos;

    float previous = peak.load (std::memory_order_relaxed);
    // Only ever raises the peak. A failed exchange reloads previous, so if another thread changed
    // the value meanwhile, the comparison is made again with the new one.
    while (blockPeak > previous && ! peak.compare_exchange_weak (previous, blockPeak)) {}
    // The early return above guarantees that w and n are at least 1, so this never divides by
    // zero.
    rms.store ((float) std::sqrt (sumSquares / ((double) w * (double) n)));

    samplesProcessed.fetch_add (n, std::memory_order_relaxed);
}

double ShellProcessor::getTailLengthSeconds() const
{
    const auto values = liveValues();
    return engine->tailSeconds (values.data());
}

bool ShellProcessor::acceptsMidi() const { return config.midiEffect || config.instrument || config.midiInput; }
bool ShellProcessor::producesMidi() const { return config.midiEffect; }
bool ShellProcessor::isMidiEffect() const { return config.midiEffect; }
juce::AudioProcessorParameter* ShellProcessor::getBypassParameter() const { return bypassParameter; }
bool ShellProcessor::hasEditor() const { return true; }
int ShellProcessor::getNumPrograms() { return 1; }
int ShellProcessor::getCurrentProgram() { return 0; }
void ShellProcessor::setCurrentProgram (int) {}
// The one program is the rack as it stands, named as the face names it in its flavour menu. Hosts list it
// (the LV2 bundle declares it as a preset, VST3 hosts show it as the program) beside their own entries for
// default values, so a name such as "Default" would read as one more reset, which choosing it is not.
const juce::String ShellProcessor::getProgramName (int index) { return index == 0 ? juce::String ("Your own chain") : juce::String(); }
void ShellProcessor::changeProgramName (int, const juce::String&) {}

bool ShellProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto mainIn = layouts.getMainInputChannelSet();
    const auto mainOut = layouts.getMainOutputChannelSet();

    if (config.midiEffect)
        return mainIn.size() == 0 && mainOut.size() == 0;

    if (config.instrument)
        return isMonoOrStereo (mainOut) && mainIn.size() == 0;

    if (! isMonoOrStereo (mainOut))
        return false;

    // Mono into stereo is allowed because processBlock copies the single input to the second
    // channel. Stereo into mono is refused, and so is an effect without a main input.
    const bool inputMatches = mainIn == mainOut
                              || (mainIn == juce::AudioChannelSet::mono() && mainOut == juce::AudioChannelSet::stereo());
    if (! inputMatches)
        return false;

    if (layouts.inputBuses.size() > 1)
    {
        const auto side = layouts.getChannelSet (true, 1);
        if (! (side.size() == 0 || isMonoOrStereo (side)))
            return false;
    }

    return true;
}

void ShellProcessor::setFaceShown (bool shown)
{
    const bool before = facesShown > 0;
    // Counts editors, so closing one of two goes from 2 to 1 and changes nothing. Only steps
    // between 0 and 1 reach the engine and the timer; the floor at 0 keeps a surplus false from
    // cancelling a later true.
    facesShown = std::max (0, facesShown + (shown ? 1 : -1));
    const bool now = facesShown > 0;
    if (now == before)
        return;
    engine->setFaceShown (now);
    startTimer (now ? faceTickMs : restTickMs);
}

void ShellProcessor::timerCallback()
{
    // The timer already runs from the constructor on, so early ticks are dropped until the engine
    // has been prepared once.
    if (! prepared)
        return;

    if (tickSignalForTests != 0)
        std::raise (tickSignalForTests);

    const auto values = liveValues();
    engine->idle (values.data());

    const auto latency = engine->latencySamples();
    // Read after idle, so a latency that changed during it is reported in the same tick.
    if (latency != getLatencySamples())
        setLatencySamples (latency);

    if (selfTestSeconds > 0.0)
        selfTestTick();
}

} // namespace zv
