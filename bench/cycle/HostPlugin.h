#pragma once

// The plug-in in the host: the one a bundle names, found as a host finds it, and its instances, which must
// come from that bundle's own binary.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace kst::cycle
{

/** The plug-in to run and the file (or folder) it must be loaded from. */
struct Target
{
    juce::PluginDescription desc;
    juce::File binary;
};

/** The bundle that `path` (relative to the working folder) is, or is inside: a .vst3 or .lv2 folder. The
    path itself when it is in neither. */
juce::File bundleAt (const char* path);

/** The plug-in that `bundle` names, as the host finds it; prints why and gives nothing when it cannot be
    taken or the host finds another. */
std::unique_ptr<Target> findPlugin (juce::AudioPluginFormatManager& formats, const juce::File& bundle);

/** A new instance of the plug-in; nothing (and a message) when it cannot be made, or when what the host
    loaded is not the bundle's binary. */
std::unique_ptr<juce::AudioPluginInstance> makeInstance (juce::AudioPluginFormatManager& formats, const Target& target);

/** A new instance of the plug-in, prepared for stereo blocks of 512 at 48 kHz; nothing (and a message) as
    makeInstance. */
std::unique_ptr<juce::AudioPluginInstance> makePreparedInstance (juce::AudioPluginFormatManager& formats, const Target& target);

} // namespace kst::cycle
