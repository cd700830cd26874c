#include "HostPlugin.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kst::cycle
{
namespace
{

/** Statements of a Turtle document (an LV2 bundle's manifest): prefixes and base, comments, literals with a
    language or a datatype, blank nodes and collections are read; IRIs come out whole (prefixed names
    expanded, relative ones resolved against the document's own), literals as a mark that equals no IRI,
    blank nodes as labels of their own. What a collection holds is skipped. */
class TurtleReader
{
public:
    struct Triple
    {
        std::string subject, predicate, object;
    };

    TurtleReader (std::string textToRead, std::string documentIri) : text (std::move (textToRead)), base (std::move (documentIri))
    {
        parse();
    }

    std::vector<Triple> triples;
    std::string error; // empty when the whole document was read

private:
    enum class Kind { end, iri, name, literal, punct, directive, bad };

    struct Token
    {
        Kind kind = Kind::end;
        std::string text;
    };

    enum class Want { subject, predicate, object, afterObject };

    struct Frame
    {
        std::string subject, predicate;
        Want want = Want::subject;
        bool inSubjectPlace = false; // a blank node that is a statement's subject
    };

    static constexpr const char* literalMark = "\x01literal";

    std::string text, base;
    size_t pos = 0;
    std::map<std::string, std::string> prefixes;
    int blanks = 0;

    static bool isSpace (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool endsWord (char c) { return isSpace (c) || std::strchr ("<>\"';,[]()#", c) != nullptr; }

    int lineAt (size_t p) const { return 1 + (int) std::count (text.begin(), text.begin() + (long) std::min (p, text.size()), '\n'); }

    void fail (const std::string& why)
    {
        if (error.empty())
            error = "line " + std::to_string (lineAt (pos)) + ": " + why;
    }

    void skipSpaceAndComments()
    {
        while (pos < text.size())
        {
            if (isSpace (text[pos]))
                ++pos;
            else if (text[pos] == '#')
                while (pos < text.size() && text[pos] != '\n')
                    ++pos;
            else
                break;
        }
    }

    /** Reads a quoted literal from `pos` (at its opening quote); false when it never ends. */
    bool skipQuoted()
    {
        const char q = text[pos];
        const bool isLong = text.compare (pos, 3, std::string (3, q)) == 0;
        pos += isLong ? 3 : 1;
        while (pos < text.size())
        {
            const char c = text[pos];
            if (c == '\\')
                pos += 2;
            else if (isLong ? text.compare (pos, 3, std::string (3, q)) == 0 : c == q)
            {
                pos += isLong ? 3 : 1;
                return true;
            }
            else if (! isLong && c == '\n')
                return false;
            else
                ++pos;
        }
        return false;
    }

    Token next()
    {
        skipSpaceAndComments();
        if (pos >= text.size())
            return {};
        const char c = text[pos];
        if (c == '<')
        {
            const auto close = text.find ('>', pos);
            if (close == std::string::npos)
                return { Kind::bad, "an IRI that never ends" };
            Token t { Kind::iri, text.substr (pos + 1, close - pos - 1) };
            pos = close + 1;
            return t;
        }
        if (c == '"' || c == '\'')
        {
            if (! skipQuoted())
                return { Kind::bad, "a literal that never ends" };
            if (text.compare (pos, 2, "^^") == 0)
            {
                pos += 2;
                const auto type = next();
                if (type.kind != Kind::iri && type.kind != Kind::name)
                    return { Kind::bad, "a datatype that is no IRI" };
            }
            else if (pos < text.size() && text[pos] == '@')
                for (++pos; pos < text.size() && (std::isalnum ((unsigned char) text[pos]) || text[pos] == '-'); ++pos) {}
            return { Kind::literal, literalMark };
        }
        if (std::strchr (".;,[]()", c) != nullptr && ! (c == '.' && pos + 1 < text.size() && std::isdigit ((unsigned char) text[pos + 1])))
        {
            ++pos;
            return { Kind::punct, std::string (1, c) };
        }
        const auto start = pos;
        while (pos < text.size() && ! endsWord (text[pos]))
            ++pos;
        while (pos > start + 1 && text[pos - 1] == '.') // a statement's closing full stop
            --pos;
        const auto word = text.substr (start, pos - start);
        const auto lower = juce::String (word).toLowerCase().toStdString();
        if (word == "@prefix" || word == "@base" || lower == "prefix" || lower == "base")
            return { Kind::directive, word[0] == '@' ? word : lower }; // "@prefix", or SPARQL's "prefix"
        if (word.empty())
            return { Kind::bad, std::string ("an unexpected '") + c + "'" };
        return { Kind::name, word };
    }

    static bool hasScheme (const std::string& iri)
    {
        if (iri.empty() || ! std::isalpha ((unsigned char) iri[0]))
            return false;
        for (char c : iri)
        {
            if (c == ':')
                return true;
            if (! std::isalnum ((unsigned char) c) && c != '+' && c != '-' && c != '.')
                return false;
        }
        return false;
    }

    std::string resolve (const std::string& iri) const
    {
        if (hasScheme (iri))
            return iri;
        if (iri.empty() || iri[0] == '#')
            return base.substr (0, base.find ('#')) + iri;
        if (iri[0] == '/')
        {
            const auto authority = base.find ("//");
            const auto pathStart = authority == std::string::npos ? std::string::npos : base.find ('/', authority + 2);
            return pathStart == std::string::npos ? iri : base.substr (0, pathStart) + iri;
        }
        return base.substr (0, base.rfind ('/') + 1) + iri;
    }

    /** The IRI (or blank node label, or literal mark) a term stands for; empty when it cannot be read. */
    std::string termValue (const Token& t)
    {
        if (t.kind == Kind::iri)
            return resolve (t.text);
        if (t.kind == Kind::literal)
            return t.text;
        if (t.text.rfind ("_:", 0) == 0)
            return t.text;
        const auto colon = t.text.find (':');
        if (colon == std::string::npos)
        {
            if (t.text == "true" || t.text == "false" || std::isdigit ((unsigned char) t.text[0])
                || t.text[0] == '+' || t.text[0] == '-' || t.text[0] == '.')
                return literalMark;
            fail ("'" + t.text + "' is neither a prefixed name nor a literal");
            return {};
        }
        const auto found = prefixes.find (t.text.substr (0, colon));
        if (found == prefixes.end())
        {
            fail ("unknown prefix in '" + t.text + "'");
            return {};
        }
        std::string local;
        for (size_t i = colon + 1; i < t.text.size(); ++i)
            if (t.text[i] != '\\')
                local += t.text[i];
        return found->second + local;
    }

    void parse()
    {
        std::vector<Frame> frames (1);
        while (error.empty())
        {
            const auto t = next();
            auto& f = frames.back();
            if (t.kind == Kind::end)
            {
                if (frames.size() > 1 || f.want != Want::subject)
                    fail ("the document ends inside a statement");
                return;
            }
            if (t.kind == Kind::bad)
                return fail (t.text);
            if (t.kind == Kind::directive)
            {
                if (frames.size() > 1 || f.want != Want::subject)
                    return fail ("a directive inside a statement");
                const bool sparql = t.text[0] != '@'; // SPARQL's form has no closing '.'
                if (t.text.find ("prefix") != std::string::npos)
                {
                    const auto name = next();
                    const auto iri = next();
                    if (name.kind != Kind::name || name.text.back() != ':' || iri.kind != Kind::iri)
                        return fail ("a prefix directive that is not 'name: <iri>'");
                    prefixes[name.text.substr (0, name.text.size() - 1)] = resolve (iri.text);
                }
                else
                {
                    const auto iri = next();
                    if (iri.kind != Kind::iri)
                        return fail ("a base directive without an IRI");
                    base = resolve (iri.text);
                }
                if (! sparql)
                {
                    const auto stop = next();
                    if (stop.kind != Kind::punct || stop.text != ".")
                        return fail ("a directive without its closing '.'");
                }
                continue;
            }
            if (t.kind == Kind::punct)
            {
                const char c = t.text[0];
                if (c == '[' || c == '(')
                {
                    const auto id = "_:b" + std::to_string (++blanks);
                    if (f.want == Want::predicate || f.want == Want::afterObject)
                        return fail (std::string ("an unexpected '") + c + "'");
                    if (c == '(')
                    {
                        // A collection: its members say nothing about named subjects here.
                        for (int depth = 1; depth > 0;)
                        {
                            const auto inner = next();
                            if (inner.kind == Kind::end || inner.kind == Kind::bad)
                                return fail ("a collection that never ends");
                            if (inner.kind == Kind::punct)
                                depth += inner.text == "(" ? 1 : inner.text == ")" ? -1 : 0;
                        }
                        if (f.want == Want::subject)
                            f.subject = id, f.want = Want::predicate;
                        else
                            triples.push_back ({ f.subject, f.predicate, id }), f.want = Want::afterObject;
                        continue;
                    }
                    const bool asSubject = f.want == Want::subject;
                    if (! asSubject)
                        triples.push_back ({ f.subject, f.predicate, id });
                    frames.push_back ({ id, {}, Want::predicate, asSubject });
                    continue;
                }
                if (c == ']')
                {
                    if (frames.size() < 2 || (f.want != Want::predicate && f.want != Want::afterObject))
                        return fail ("an unexpected ']'");
                    const auto inner = frames.back();
                    frames.pop_back();
                    auto& outer = frames.back();
                    if (inner.inSubjectPlace)
                        outer.subject = inner.subject, outer.want = Want::predicate;
                    else
                        outer.want = Want::afterObject;
                    continue;
                }
                if (c == ';' && (f.want == Want::afterObject || f.want == Want::predicate) && ! f.subject.empty())
                {
                    f.want = Want::predicate;
                    continue;
                }
                if (c == ',' && f.want == Want::afterObject)
                {
                    f.want = Want::object;
                    continue;
                }
                if (c == '.' && frames.size() == 1 && (f.want == Want::afterObject || f.want == Want::predicate)
                    && ! f.subject.empty())
                {
                    f = Frame {};
                    continue;
                }
                return fail ("an unexpected '" + t.text + "'");
            }
            // A term: IRI, prefixed name, blank node label or literal.
            if (f.want == Want::subject)
            {
                if (t.kind == Kind::literal)
                    return fail ("a literal as a subject");
                f.subject = termValue (t);
                f.want = Want::predicate;
            }
            else if (f.want == Want::predicate)
            {
                f.predicate = t.kind == Kind::name && t.text == "a" ? "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"
                                                                      : termValue (t);
                f.want = Want::object;
            }
            else if (f.want == Want::object)
            {
                triples.push_back ({ f.subject, f.predicate, termValue (t) });
                f.want = Want::afterObject;
            }
            else
                return fail ("a term where '.', ';' or ',' belongs");
        }
    }
};

/** `%XX` sequences of an IRI's path turned back into bytes. */
std::string percentDecoded (const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
    {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit ((unsigned char) s[i + 1]) && std::isxdigit ((unsigned char) s[i + 2]))
        {
            out += (char) std::stoi (s.substr (i + 1, 2), nullptr, 16);
            i += 2;
        }
        else
            out += s[i];
    }
    return out;
}

/** What an LV2 bundle's manifest.ttl names: the URI of its plug-in (the subject of `a lv2:Plugin`) and the
    plug-in's binary (its `lv2:binary`). */
struct Lv2Manifest
{
    juce::String uri;
    juce::File binary;
    juce::String error; // why the bundle names no plug-in to take
};

Lv2Manifest readLv2Manifest (const juce::File& bundle)
{
    Lv2Manifest m;
    const auto file = bundle.getChildFile ("manifest.ttl");
    if (! file.existsAsFile())
    {
        m.error = file.getFullPathName() + " is missing";
        return m;
    }
    const auto path = file.getFullPathName().toStdString();
    const TurtleReader doc (file.loadFileAsString().toStdString(), "file://" + path);
    if (! doc.error.empty())
    {
        m.error = file.getFullPathName() + ", " + juce::String (juce::CharPointer_UTF8 (doc.error.c_str()));
        return m;
    }
    const std::string lv2 = "http://lv2plug.in/ns/lv2core#";
    std::vector<std::string> plugins;
    for (auto& t : doc.triples)
        if (t.predicate == "http://www.w3.org/1999/02/22-rdf-syntax-ns#type" && t.object == lv2 + "Plugin"
            && t.subject.rfind ("_:", 0) != 0 && std::find (plugins.begin(), plugins.end(), t.subject) == plugins.end())
            plugins.push_back (t.subject);
    if (plugins.size() != 1)
    {
        m.error = file.getFullPathName() + " names " + juce::String ((int) plugins.size())
                  + " plug-ins (statements '<uri> a lv2:Plugin'); this host takes a bundle of one";
        return m;
    }
    m.uri = juce::String (juce::CharPointer_UTF8 (plugins[0].c_str()));
    for (auto& t : doc.triples)
        if (t.subject == plugins[0] && t.predicate == lv2 + "binary" && t.object.rfind ("file://", 0) == 0)
        {
            // file://<path> or file://localhost<path>
            auto rest = t.object.substr (7);
            if (rest.rfind ("localhost/", 0) == 0)
                rest = rest.substr (9);
            m.binary = juce::File (juce::String (juce::CharPointer_UTF8 (percentDecoded (rest).c_str())));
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
