#include "ZvShellProcessor.h"

#include <cmath>
#include <cstring>
#include <set>

namespace zv
{
namespace
{
constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!" read as little-endian
constexpr int maxNesting = 64;                   // deepest element nesting a state may have

bool startsWith (const char* text, size_t len, size_t i, const char* word)
{
    const auto n = std::strlen (word);
    return i + n <= len && std::memcmp (text + i, word, n) == 0;
}

size_t findFrom (const char* text, size_t len, size_t from, const char* word)
{
    const auto n = std::strlen (word);
    for (size_t i = from; i + n <= len; ++i)
        if (std::memcmp (text + i, word, n) == 0)
            return i;
    return std::string::npos;
}

/** True when the markup is whole (every tag, comment, quote and element closed), nests no deeper
    than maxNesting and has no document type declaration. The XML reader takes some cut-off texts as
    complete documents, recurses once per level and expands declared entities; none of that is let in. */
bool markupIsSafe (const char* text, size_t len)
{
    int depth = 0;
    int elements = 0;
    size_t i = 0;

    while (i < len)
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }

        if (startsWith (text, len, i, "<!--"))
        {
            const auto end = findFrom (text, len, i + 4, "-->");
            if (end == std::string::npos)
                return false;
            i = end + 3;
            continue;
        }

        if (startsWith (text, len, i, "<![CDATA["))
        {
            const auto end = findFrom (text, len, i + 9, "]]>");
            if (end == std::string::npos)
                return false;
            i = end + 3;
            continue;
        }

        if (startsWith (text, len, i, "<!"))
            return false; // a document type declaration

        if (startsWith (text, len, i, "<?"))
        {
            const auto end = findFrom (text, len, i + 2, "?>");
            if (end == std::string::npos)
                return false;
            i = end + 2;
            continue;
        }

        if (startsWith (text, len, i, "</"))
        {
            if (--depth < 0)
                return false;
            const auto end = findFrom (text, len, i + 2, ">");
            if (end == std::string::npos)
                return false;
            i = end + 1;
            continue;
        }

        // An opening tag: runs to the first '>' outside a quoted attribute value.
        size_t j = i + 1;
        char quote = 0;
        for (; j < len; ++j)
        {
            const char c = text[j];
            if (quote != 0)
            {
                if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
            {
                quote = c;
            }
            else if (c == '>')
            {
                break;
            }
        }

        if (j >= len)
            return false;

        ++elements;
        if (text[j - 1] != '/' && ++depth > maxNesting)
            return false;

        i = j + 1;
    }

    return depth == 0 && elements > 0;
}

/** The XML document of a state block, or null when the block fails a check. */
std::unique_ptr<juce::XmlElement> readStateXml (const void* data, int size)
{
    if (data == nullptr || size <= 8)
        return {};

    const auto* bytes = static_cast<const char*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != stateMagic)
        return {};

    const auto length = (juce::int32) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (length <= 0)
        return {};

    // Copy the text with a terminating 0 so that no reader runs past the block.
    const auto available = (size_t) juce::jmin ((juce::int64) length, (juce::int64) size - 8);
    juce::HeapBlock<char> text (available + 1, true);
    std::memcpy (text.get(), bytes + 8, available);
    const auto textLength = std::strlen (text.get()); // the text ends early at a 0 byte

    if (! markupIsSafe (text.get(), textLength))
        return {};

    return juce::parseXML (juce::String::fromUTF8 (text.get(), (int) textLength));
}
} // namespace

void ShellProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const MessageThreadHold hold (true); // the engine and the tree as the message thread leaves them
    auto state = apvts.copyState();

    {
        const juce::ScopedLock lock (uiLock);
        state.setProperty ("ui", uiState, nullptr);
    }

    const auto scale = winScale.load();
    if (scale > 0.0)
        state.setProperty ("winScale", scale, nullptr);

    state.setProperty ("eng", engine->saveState(), nullptr);

    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destData); // magic, length word, one-line text, a 0 byte
}

void ShellProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = readStateXml (data, sizeInBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase ("ZVPLUGIN"))
        return;

    // The tree's flush timer, the idle work and the editor all run on the message thread.
    const MessageThreadHold hold (true);

    const auto loaded = juce::ValueTree::fromXml (*xml);
    if (! loaded.isValid())
        return;

    juce::ValueTree tree (apvts.state.getType());
    tree.copyPropertiesAndChildrenFrom (loaded, nullptr);

    // View text, cut to its longest length (also in the tree, so no oversized copy stays behind).
    const auto ui = tree.getProperty ("ui").toString().substring (0, maxUiChars);
    if (tree.hasProperty ("ui"))
        tree.setProperty ("ui", ui, nullptr);
    {
        const juce::ScopedLock lock (uiLock);
        uiState = ui;
    }

    if (tree.hasProperty ("winScale"))
        winScale.store (tree.getProperty ("winScale").toString().getDoubleValue());

    engine->restoreState (tree.getProperty ("eng").toString());

    // Parameters: a child without a value means the default, a value that is no number keeps the
    // current one, and a parameter without a child keeps its current value in a child of its own.
    std::set<juce::String> named;
    for (auto child : tree)
    {
        const auto id = child.getProperty ("id").toString();
        auto* param = apvts.getParameter (id);
        if (param == nullptr)
            continue;

        named.insert (id);

        if (! child.hasProperty ("value"))
            child.setProperty ("value", param->convertFrom0to1 (param->getDefaultValue()), nullptr);
        else if (std::isnan ((float) child.getProperty ("value")))
            child.setProperty ("value", apvts.getRawParameterValue (id)->load(), nullptr);
    }

    juce::StringArray missing;
    for (const auto& spec : config.params)
        if (named.count (spec.id) == 0 && apvts.getParameter (spec.id) != nullptr)
            missing.addIfNotAlreadyThere (spec.id);
    missing.sort (false);

    for (const auto& id : missing)
    {
        juce::ValueTree child ("PARAM");
        child.setProperty ("id", id, nullptr);
        child.setProperty ("value", apvts.getRawParameterValue (id)->load(), nullptr);
        tree.appendChild (child, nullptr);
    }

    apvts.replaceState (tree);

    // The tree writes back only values that changed; a child whose text left its parameter where it
    // was ("0.000", "abc") gets the parameter's own number too.
    for (auto child : apvts.state)
        if (auto* value = apvts.getRawParameterValue (child.getProperty ("id").toString()))
            child.setProperty ("value", value->load(), nullptr);

    ++stateVersion;
}

} // namespace zv
