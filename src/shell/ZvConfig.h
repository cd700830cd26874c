#pragma once

#include "ZvEngine.h"
#include "ZvParamSpec.h"

#include <functional>
#include <memory>
#include <vector>

namespace zv
{

/** The product description from which the generic shell builds its buses, parameters and engine. */
struct Config
{
    int editorWidth = 900;                  // designed editor width, pixels
    int editorHeight = 660;                 // designed editor height, pixels
    std::vector<ParamSpec> params;          // host parameters; also the engine's parameter array order
    juce::String bypassId { "bypass" };     // id of the parameter that bypasses the whole processor
    bool ownBypass = false;                 // the engine applies the bypass itself: no shell crossfade
    bool sidechain = false;                 // offer a side-chain input bus
    bool midiInput = false;                 // take MIDI in front of the audio path
    bool instrument = false;                // make sound from MIDI (no audio input)
    bool midiEffect = false;                // MIDI only (no audio buses)
    const char* const* resourceNames = nullptr;                       // embedded page file names
    int resourceCount = 0;                                            // entries of resourceNames
    const char* (*getResource) (const char* name, int& size) = nullptr; // a resource's bytes and size
    const char* (*getResourceFilename) (const char* name) = nullptr;    // a resource's file name
    std::function<std::unique_ptr<Engine>()> makeEngine;              // the engine factory; required
};

/** This product's description (defined with the rack). */
Config describePlugin();

} // namespace zv
