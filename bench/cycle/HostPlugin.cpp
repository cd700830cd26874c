#include "HostPlugin.h"

// The framework's own lilv: its LV2 hosting builds lilv into this program, and these are that copy's headers
// (the framework's include path comes before the system's). A second lilv, the system's library, would bring
// the same symbols again.
#include <lilv/lilv.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kst::cycle
{
namespace
{

/** What an LV2 bundle's manifest names: the URI of its plug-in and the plug-in's binary. */
struct Lv2Manifest
{
    juce::String uri;
    juce::File binary;
    juce::String error; // why the bundle names no plug-in to take
};

/** The plug-in that the LV2 bundle's manifest.ttl names (the subject of `a lv2:Plugin`) and the file its
    `lv2:binary` is, as lilv reads them from that bundle alone: the usual folders and LV2_PATH are not read,
    so no plug-in of another bundle can answer for this one. */
Lv2Manifest readLv2Manifest (const juce::File& bundle)
{
    Lv2Manifest m;
    const auto file = bundle.getChildFile ("manifest.ttl");
    if (! file.existsAsFile())
    {
        m.error = file.getFullPathName() + " is missing";
        return m;
    }
    const std::unique_ptr<LilvWorld, void (*) (LilvWorld*)> world (lilv_world_new(), &lilv_world_free);
    const auto freeNode = [] (LilvNode* n) { lilv_node_free (n); };
    // A bundle's URI ends with a slash: its manifest is found relative to it.
    const std::unique_ptr<LilvNode, decltype (freeNode)> bundleUri (
        lilv_new_file_uri (world.get(), nullptr, (bundle.getFullPathName() + "/").toRawUTF8()), freeNode);
    lilv_world_load_bundle (world.get(), bundleUri.get()); // says on standard error what it cannot read

    const LilvPlugins* all = lilv_world_get_all_plugins (world.get());
    std::vector<const LilvPlugin*> plugins;
    LILV_FOREACH (plugins, i, all)
        if (lilv_node_equals (lilv_plugin_get_bundle_uri (lilv_plugins_get (all, i)), bundleUri.get()))
            plugins.push_back (lilv_plugins_get (all, i));
    if (plugins.size() != 1)
    {
        m.error = file.getFullPathName() + " names " + juce::String ((int) plugins.size())
                  + " plug-ins (statements '<uri> a lv2:Plugin'); this host takes a bundle of one";
        return m;
    }
    m.uri = juce::String (juce::CharPointer_UTF8 (lilv_node_as_uri (lilv_plugin_get_uri (plugins[0]))));
    const LilvNode* library = lilv_plugin_get_library_uri (plugins[0]);
    if (char* path = library != nullptr ? lilv_file_uri_parse (lilv_node_as_uri (library), nullptr) : nullptr)
    {
        m.binary = juce::File (juce::String (juce::CharPointer_UTF8 (path)));
        lilv_free (path);
    }
    if (m.binary == juce::File())
        m.error = file.getFullPathName() + " gives <" + m.uri + "> no binary in a file";
    else if (! m.binary.existsAsFile())
        m.error = m.binary.getFullPathName() + ", the binary of <" + m.uri + ">, is missing";
    return m;
}

/** Whether `place`, or a file under it when it is a folder, is mapped into this process: a library loaded. */
bool loadedFrom (const juce::File& place)
{
    char resolved[PATH_MAX];
    if (::realpath (place.getFullPathName().toRawUTF8(), resolved) == nullptr)
        return false;
    const std::string wanted (resolved);
    std::ifstream maps ("/proc/self/maps");
    for (std::string line; std::getline (maps, line);)
    {
        const auto slash = line.find ('/');
        if (slash == std::string::npos)
            continue;
        const auto file = line.substr (slash);
        if (file == wanted || file.rfind (wanted + "/", 0) == 0)
            return true;
    }
    return false;
}

juce::AudioPluginFormat* formatNamed (juce::AudioPluginFormatManager& formats, const juce::String& name)
{
    for (auto* format : formats.getFormats())
        if (format->getName() == name)
            return format;
    return nullptr;
}

} // namespace

juce::File bundleAt (const char* path)
{
    // A bundle, or a file inside one (the plug-in's binary): the bundle folder is what a host looks for.
    auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    for (auto b = bundle; ! b.isRoot(); b = b.getParentDirectory())
        if (b.hasFileExtension ("vst3;lv2") && b.isDirectory())
            return b;
    return bundle;
}

std::unique_ptr<Target> findPlugin (juce::AudioPluginFormatManager& formats, const juce::File& bundle)
{
    auto fail = [&bundle] (const juce::String& why) {
        std::fprintf (stderr, "%s: %s\n", bundle.getFullPathName().toRawUTF8(), why.toRawUTF8());
        return std::unique_ptr<Target> {};
    };
    juce::OwnedArray<juce::PluginDescription> found;
    auto target = std::make_unique<Target>();
    if (bundle.hasFileExtension ("lv2"))
    {
        auto* lv2 = formatNamed (formats, "LV2");
        if (lv2 == nullptr)
            return fail ("this host has no LV2 support");
        const auto manifest = readLv2Manifest (bundle);
        if (manifest.error.isNotEmpty())
            return fail (manifest.error);
        // The framework's LV2 host ignores LV2_PATH: it reads the usual folders (~/.lv2, /usr/lib/lv2,
        // /usr/local/lib/lv2) when made, and every bundle in the folders it is asked to search. The bundle's
        // own folder is searched here, so the bundle is read wherever it is. A plug-in of the same URI met
        // earlier (in the usual folders) would still be the one taken: the binary check below finds that.
        lv2->searchPathsForPlugins (juce::FileSearchPath (bundle.getParentDirectory().getFullPathName()), false, true);
        lv2->findAllTypesForFile (found, manifest.uri);
        if (found.isEmpty())
            return fail ("the LV2 host did not find <" + manifest.uri + ">, which manifest.ttl names");
        if (found.getFirst()->fileOrIdentifier != manifest.uri)
            return fail ("the LV2 host gave <" + found.getFirst()->fileOrIdentifier + ">, not <" + manifest.uri + ">");
        target->binary = manifest.binary;
    }
    else if (bundle.hasFileExtension ("vst3"))
    {
        auto* vst3 = formatNamed (formats, "VST3");
        if (vst3 == nullptr)
            return fail ("this host has no VST3 support");
        vst3->findAllTypesForFile (found, bundle.getFullPathName());
        if (found.isEmpty())
            return fail ("the VST3 host found no plug-in in it");
        if (juce::File (found.getFirst()->fileOrIdentifier) != bundle)
            return fail ("the VST3 host gave " + found.getFirst()->fileOrIdentifier + ", not this bundle");
        target->binary = bundle;
    }
    else
        return fail ("neither an LV2 nor a VST3 bundle");
    target->desc = *found.getFirst();
    return target;
}

std::unique_ptr<juce::AudioPluginInstance> makeInstance (juce::AudioPluginFormatManager& formats, const Target& target)
{
    juce::String error;
    auto plugin = formats.createPluginInstance (target.desc, 48000.0, 512, error);
    if (plugin == nullptr)
        std::fprintf (stderr, "cannot load: %s\n", error.toRawUTF8());
    else if (! loadedFrom (target.binary))
    {
        std::fprintf (stderr, "the %s host loaded %s from elsewhere: %s is not loaded in this process\n",
                      target.desc.pluginFormatName.toRawUTF8(), target.desc.name.toRawUTF8(),
                      target.binary.getFullPathName().toRawUTF8());
        plugin.reset();
    }
    return plugin;
}

std::unique_ptr<juce::AudioPluginInstance> makePreparedInstance (juce::AudioPluginFormatManager& formats, const Target& target)
{
    auto plugin = makeInstance (formats, target);
    if (plugin != nullptr)
    {
        plugin->setPlayConfigDetails (2, 2, 48000.0, 512);
        plugin->prepareToPlay (48000.0, 512);
    }
    return plugin;
}

} // namespace kst::cycle
