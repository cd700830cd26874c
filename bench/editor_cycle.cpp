// kst_editor_cycle: a small plug-in host for the plug-in's life cycle.
//
// Usage:
//   kst_editor_cycle <plug-in> [cycles] [dwell ms]
//       Opens and closes the editor again and again while an audio thread processes, and prints how long
//       each open and each close held the message thread. The dwell is the time the editor stays on
//       screen between its open and its close (message loop running).
//   kst_editor_cycle <plug-in> hide [seconds hidden]
//       Opens the editor once and then hides its window while keeping the editor, as some hosts do when the
//       user closes a plug-in window, and shows it again after the given time (40 s by default); prints the
//       share of one core and the memory of the web view helpers' process trees while shown, while hidden,
//       after the time hidden and once shown again.
//   kst_editor_cycle <plug-in> rest [seconds]
//       Makes the plug-in and runs it at the pace of sound with no editor for the given time (3 s by
//       default), and prints how often each thread that came with it wakes a second. The plug-in's message
//       thread ("Kestrow message") waking 100 times a second or more fails, and so does finding no such
//       thread (nothing was measured), an instance whose freeing does not end, or a message thread that
//       outlives it.
//   kst_editor_cycle <plug-in> closed [seconds]
//       Makes the plug-in and runs it at the pace of sound; opens its editor in a window of the host's and
//       closes it, first as a host that keeps the editor does (its window hidden), then as one that deletes
//       it; each time, and before the editor was opened, prints how often the threads that came with the
//       instance woke a second over the given time (3 s by default). A thread of the plug-in's (its timer
//       thread, its message thread, the thread that times its holds) waking 100 times a second or more fails,
//       and so does a lookahead set by the host that does not come back as latency (the plug-in's timers do
//       not fire).
//   kst_editor_cycle <plug-in> descriptors
//       Holds descriptors that are not close-on-exec (a pipe, a socket, a file), as hosts do, and opens the
//       editor in a window of the host's: once the web view helper and WebKit's processes run, the host closes
//       its write end of the pipe, and its reader must see the end of the file while the editor is open; no
//       process of the editor's may hold any of the host's descriptors.
//   kst_editor_cycle --rounds N [--seed S] [--editor-every K] <plug-in>
//       Makes and frees the plug-in N times, as a host does when a user adds and removes it: each round
//       makes an instance, prepares it, runs 1 to 12 blocks of 512 while moving its parameters and now and
//       then restoring a saved state, on every K-th round (0: never) opens its editor in a window of the
//       host's own and closes it, waits a random 0 to 20 ms and frees the instance at once. Three editors in
//       four stay until the web view helper's window is in the host's window and 0 to 0.4 s more, the others
//       0.1 to 0.8 s. The editor goes in one of two orders, picked at random in pairs: the host deletes it
//       while its window lives and then destroys the window, or destroys the window first (the editor's
//       own windows go with it) and deletes the editor after. Prints one line at the end; a crash or a
//       sanitizer report is the failure.
// <plug-in> is a .vst3 bundle or an LV2 bundle folder, or a file inside one. The plug-in taken is the one the
// bundle names (an LV2 bundle's manifest.ttl, a VST3 bundle's module), and it must be that bundle's binary
// that the process loads: anything else is an error. At the end no process started under this one (the web
// view helpers and WebKit's processes under them) may be left after a grace time, nor a helper the plug-in
// has not reaped: each one left is named, a running one ended, and the run fails.

#include "HostXErrors.h"
#include "KstThreadProbe.h"
#include "ZvProcesses.h"
#include "ZvThreadNames.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

double now() { return juce::Time::getMillisecondCounterHiRes(); }

void runLoopFor (double ms)
{
    const auto end = now() + ms;
    while (now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

juce::String processName (int pid)
{
    return juce::File ("/proc/" + juce::String (pid) + "/comm").loadFileAsString().trim();
}

/** The processes `roots` and every running process under them. */
std::vector<int> treesOf (std::vector<int> roots)
{
    std::vector<int> out;
    while (! roots.empty())
    {
        const int p = roots.back();
        roots.pop_back();
        out.push_back (p);
        zv::processes::runningChildren (p, roots);
    }
    return out;
}

/** The web view helpers of this process. */
std::vector<int> helpers()
{
    std::vector<int> children, out;
    zv::processes::runningChildren (::getpid(), children);
    for (int p : children)
        if (processName (p) == "kestrow-webview")
            out.push_back (p);
    return out;
}

/** The web view helpers of this process and every process under them. */
std::vector<int> helperTrees() { return treesOf (helpers()); }

/** Every running process under this one. */
std::vector<int> processesUnderThis()
{
    std::vector<int> children;
    zv::processes::runningChildren (::getpid(), children);
    return treesOf (children);
}

/** CPU ticks (user and system) of these processes. */
long long ticksOf (const std::vector<int>& pids)
{
    long long sum = 0;
    for (int p : pids)
    {
        const auto fields = juce::StringArray::fromTokens (
            juce::File ("/proc/" + juce::String (p) + "/stat").loadFileAsString().fromLastOccurrenceOf (")", false, false), " ", "");
        if (fields.size() > 13)
            sum += fields[12].getLargeIntValue() + fields[13].getLargeIntValue();
    }
    return sum;
}

/** Proportional set size of these processes, MB. */
double memoryOf (const std::vector<int>& pids)
{
    double kb = 0;
    for (int p : pids)
    {
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/" + juce::String (p) + "/smaps_rollup").loadFileAsString());
        for (auto& l : lines)
            if (l.startsWith ("Pss:"))
                kb += l.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue();
    }
    return kb / 1024.0;
}

/** Prints the helpers' share of one core over `seconds` of the running message loop, and their memory. */
void measure (const char* label, double seconds)
{
    const auto pids0 = helperTrees();
    const auto before = ticksOf (pids0);
    runLoopFor (seconds * 1000.0);
    const auto pids = helperTrees();
    const auto ticks = pids == pids0 ? ticksOf (pids) - before : -1;
    const double share = ticks < 0 ? -1.0 : 100.0 * static_cast<double> (ticks) / static_cast<double> (::sysconf (_SC_CLK_TCK)) / seconds;
    if (share < 0)
        std::printf ("%-28s the helpers changed meanwhile, %.0f MB\n", label, memoryOf (pids));
    else
        std::printf ("%-28s helpers %.1f %% of one core, %zu processes, %.0f MB\n", label, share, pids.size(), memoryOf (pids));
    std::fflush (stdout);
}

bool runLoopUntil (const std::function<bool()>& cond, double ms)
{
    const auto end = now() + ms;
    while (! cond() && now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return cond();
}

/** Shows the editor, hides its window for `hiddenSeconds` keeping the editor, and shows it again. */
void hideAndShow (juce::AudioProcessorEditor& editor, double hiddenSeconds)
{
    auto hasHelper = [] { return ! helperTrees().empty(); };
    if (! runLoopUntil (hasHelper, 60000))
    {
        std::fprintf (stderr, "no web view helper started\n");
        return;
    }
    runLoopFor (6000); // the page loads and settles
    measure ("shown", 10.0);
    const auto hiddenAt = now();
    editor.setVisible (false);
    runLoopFor (2000);
    measure ("hidden", 10.0);
    runLoopFor (std::max (0.0, hiddenAt + hiddenSeconds * 1000.0 - now()));
    const auto left = helperTrees();
    std::printf ("%-28s %zu processes, %.0f MB\n", ("hidden " + juce::String (hiddenSeconds, 0) + " s").toRawUTF8(), left.size(),
                 memoryOf (left));
    editor.setVisible (true);
    const auto shownAt = now();
    if (! runLoopUntil (hasHelper, 60000))
    {
        std::fprintf (stderr, "no web view helper after showing again\n");
        return;
    }
    std::printf ("%-28s a helper after %.0f ms\n", "shown again", now() - shownAt);
    runLoopFor (6000);
    measure ("shown again", 10.0);
}

//==============================================================================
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

/** The plug-in to run and the file (or folder) it must be loaded from. */
struct Target
{
    juce::PluginDescription desc;
    juce::File binary;
};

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

/** The plug-in that `bundle` names, as the host finds it; prints why and gives nothing when it cannot be
    taken or the host finds another. */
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

/** A new instance of the plug-in; nothing (and a message) when it cannot be made, or when what the host
    loaded is not the bundle's binary. */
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

/** A new instance of the plug-in, prepared for stereo blocks of 512 at 48 kHz; nothing (and a message) as
    makeInstance. */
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

/** Windows of the host's own, as hosts make to hold a plug-in's editor: made with Xlib on a display
    connection of this program's, not the framework's, so that the host destroys one when it likes (and
    the X server destroys every window inside it). */
class HostWindows
{
public:
    HostWindows()
    {
        void* x11 = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
        if (x11 == nullptr)
            return;
        auto get = [x11] (auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype (fn)>> (::dlsym (x11, name)); };
        get (openDisplay, "XOpenDisplay");
        get (closeDisplay, "XCloseDisplay");
        get (rootWindow, "XDefaultRootWindow");
        get (createWindow, "XCreateSimpleWindow");
        get (mapWindow, "XMapWindow");
        get (unmapWindow, "XUnmapWindow");
        get (destroyWindow, "XDestroyWindow");
        get (sync, "XSync");
        get (queryTree, "XQueryTree");
        get (internAtom, "XInternAtom");
        get (getProperty, "XGetWindowProperty");
        get (xfree, "XFree");
        if (openDisplay && closeDisplay && rootWindow && createWindow && mapWindow && unmapWindow && destroyWindow && sync && queryTree
            && internAtom && getProperty && xfree)
            display = openDisplay (nullptr);
        if (display != nullptr)
            pidAtom = internAtom (display, "_NET_WM_PID", 0);
    }

    ~HostWindows()
    {
        if (display != nullptr)
            closeDisplay (display);
    }

    /** A new top-level window of this size, shown; 0 when there is no display. */
    unsigned long make (int width, int height)
    {
        if (display == nullptr)
            return 0;
        const auto w = createWindow (display, rootWindow (display), 0, 0, (unsigned) std::max (1, width),
                                     (unsigned) std::max (1, height), 0, 0, 0);
        mapWindow (display, w);
        sync (display, 0);
        return w;
    }

    /** Hides (false) or shows (true) a window of the host's, and what is inside it. */
    void show (unsigned long w, bool shown)
    {
        if (display != nullptr && w != 0)
        {
            (shown ? mapWindow : unmapWindow) (display, w);
            sync (display, 0);
        }
    }

    void destroy (unsigned long w)
    {
        if (display != nullptr && w != 0)
        {
            destroyWindow (display, w);
            sync (display, 0);
        }
    }

    /** Whether a window inside `window` belongs to one of the processes `pids` (by the process id its
        toolkit gives it, as GTK does). */
    bool holdsWindowOf (unsigned long window, const std::vector<int>& pids)
    {
        if (display == nullptr || pids.empty())
            return false;
        std::vector<unsigned long> todo { window };
        while (! todo.empty())
        {
            const auto w = todo.back();
            todo.pop_back();
            unsigned long type = 0, count = 0, after = 0;
            int format = 0;
            unsigned char* data = nullptr;
            if (getProperty (display, w, pidAtom, 0, 1, 0, 0 /* any type */, &type, &format, &count, &after, &data) == 0
                && data != nullptr)
            {
                const long pid = format == 32 && count == 1 ? *reinterpret_cast<long*> (data) : 0;
                xfree (data);
                if (std::find (pids.begin(), pids.end(), (int) pid) != pids.end())
                    return true;
            }
            unsigned long root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (queryTree (display, w, &root, &parent, &children, &n) != 0 && children != nullptr)
            {
                todo.insert (todo.end(), children, children + n);
                xfree (children);
            }
        }
        return false;
    }

private:
    void* display = nullptr;
    unsigned long pidAtom = 0;
    int (*queryTree) (void*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned*) = nullptr;
    unsigned long (*internAtom) (void*, const char*, int) = nullptr;
    int (*getProperty) (void*, unsigned long, unsigned long, long, long, int, unsigned long, unsigned long*, int*,
                        unsigned long*, unsigned long*, unsigned char**) = nullptr;
    int (*xfree) (void*) = nullptr;
    void* (*openDisplay) (const char*) = nullptr;
    int (*closeDisplay) (void*) = nullptr;
    unsigned long (*rootWindow) (void*) = nullptr;
    unsigned long (*createWindow) (void*, unsigned long, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long) = nullptr;
    int (*mapWindow) (void*, unsigned long) = nullptr;
    int (*unmapWindow) (void*, unsigned long) = nullptr;
    int (*destroyWindow) (void*, unsigned long) = nullptr;
    int (*sync) (void*, int) = nullptr;
};

/** Opens the plug-in's editor: inside a window that the host makes for it with `windows` (whose id goes to
    `window`), or without them on the desktop. Null when the plug-in has no editor. */
std::unique_ptr<juce::AudioProcessorEditor> openEditor (juce::AudioPluginInstance& plugin, HostWindows* windows = nullptr,
                                                        unsigned long* window = nullptr)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
    if (editor != nullptr)
    {
        void* parent = nullptr;
        if (windows != nullptr)
            parent = reinterpret_cast<void*> (*window = windows->make (editor->getWidth(), editor->getHeight()));
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0, parent);
        editor->setVisible (true);
    }
    return editor;
}

/** Runs `f` from a message that comes after every message queued so far, with no window event handled
    between them; false when that message was not reached in time. */
bool runAfterQueuedMessages (const std::function<void()>& f)
{
    // The message queue is read until it is empty each time the loop turns to it, so a message queued by
    // a message runs before the loop handles window events again.
    auto done = std::make_shared<bool> (false);
    juce::MessageManager::callAsync ([f, done] {
        juce::MessageManager::callAsync ([f, done] {
            f();
            *done = true;
        });
    });
    return runLoopUntil ([done] { return *done; }, 10000);
}

/** Deletes the editor (its window, if it is still there, with it); returns the time the deletion held the
    message thread, ms. */
double closeEditor (juce::AudioPluginInstance& plugin, std::unique_ptr<juce::AudioProcessorEditor>& editor)
{
    // The framework's embedding of a plug-in's window (in its VST3 and LV2 hosting) answers a configure
    // event of that window with an asynchronous call into itself, which must find it alive: a fault of the
    // framework's host side, not of the plug-in. The editor is deleted once every such call already queued
    // has run, from a message after them; once it is deleted no more are made.
    double took = 0.0;
    const bool done = runAfterQueuedMessages ([&] {
        const auto t0 = now();
        plugin.editorBeingDeleted (editor.get());
        editor.reset();
        took = now() - t0;
    });
    if (! done)
    {
        std::fprintf (stderr, "the message loop did not come to the editor's close in 10 s\n");
        std::_Exit (1); // the message still refers to this frame
    }
    return took;
}

void fillNoise (juce::AudioBuffer<float>& buffer, juce::Random& r)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, 0.1f * (r.nextFloat() - 0.5f));
}

/** An audio thread of the host's: blocks of noise through the plug-in at the pace of sound (512 frames at
    48 kHz), from construction until destruction. */
class PacedAudio
{
public:
    explicit PacedAudio (juce::AudioProcessor& p)
        : plugin (p), thread ([this] { run(); })
    {
    }

    ~PacedAudio()
    {
        stop = true;
        thread.join();
    }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        juce::Random r;
        while (! stop.load())
        {
            fillNoise (buffer, r);
            plugin.processBlock (buffer, midi);
            std::this_thread::sleep_for (std::chrono::microseconds (10667));
        }
    }

    juce::AudioProcessor& plugin;
    std::atomic<bool> stop { false };
    std::thread thread; // last: starts once the rest is made

    JUCE_DECLARE_NON_COPYABLE (PacedAudio)
};

int cycleEditor (juce::AudioPluginFormatManager& formats, const Target& target, int cycles, double dwell,
                 double hiddenSeconds)
{
    auto plugin = makePreparedInstance (formats, target);
    if (plugin == nullptr)
        return 1;
    std::printf ("%s %s\n", target.desc.pluginFormatName.toRawUTF8(), target.desc.name.toRawUTF8());
    auto audio = std::make_unique<PacedAudio> (*plugin);

    double openSum = 0, closeSum = 0, closeMax = 0;
    for (int i = 0; i < cycles; ++i)
    {
        const auto t0 = now();
        auto editor = openEditor (*plugin);
        if (editor == nullptr)
        {
            std::fprintf (stderr, "no editor\n");
            break;
        }
        const auto t1 = now();
        if (hiddenSeconds > 0.0)
            hideAndShow (*editor, hiddenSeconds);
        else
            runLoopFor (dwell);
        const auto close = closeEditor (*plugin, editor);
        openSum += t1 - t0;
        closeSum += close;
        closeMax = std::max (closeMax, close);
        std::printf ("cycle %d: open %.1f ms, close %.1f ms\n", i + 1, t1 - t0, close);
        std::fflush (stdout);
        runLoopFor (20);
    }
    std::printf ("mean open %.1f ms, mean close %.1f ms, worst close %.1f ms, open+close %.1f ms per editor\n",
                 openSum / cycles, closeSum / cycles, closeMax, (openSum + closeSum) / cycles);

    audio.reset();
    plugin->releaseResources();
    plugin.reset();
    return 0;
}

/** Wake-ups a second of each of `tids` over `seconds` of the running message loop, by thread name (the
    highest of threads of one name); a thread that ends meanwhile counts as 0. */
std::map<std::string, double> wakeRates (const std::vector<int>& tids, double seconds)
{
    namespace threads = kst::test::threads;
    std::vector<long long> before;
    for (const int tid : tids)
        before.push_back (threads::switchesOf (tid));
    const auto t0 = now();
    runLoopFor (seconds * 1000.0);
    const double span = (now() - t0) / 1000.0;
    std::map<std::string, double> rates;
    for (size_t i = 0; i < tids.size(); ++i)
    {
        const auto after = threads::switchesOf (tids[i]);
        const auto name = threads::nameOf (tids[i]);
        if (after < 0 || before[i] < 0 || name.empty())
            continue;
        rates[name] = std::max (rates[name], (double) (after - before[i]) / span);
    }
    return rates;
}

/** This process's threads that are not among `host`'s. */
std::vector<int> threadsBeside (const std::vector<int>& host)
{
    std::vector<int> out;
    for (const int tid : kst::test::threads::ids())
        if (std::find (host.begin(), host.end(), tid) == host.end())
            out.push_back (tid);
    return out;
}

/** An instance nobody looks at: made and run at the pace of sound with no editor for the given time, while
    the host's message loop runs. Prints how often each thread that came with the instance woke (the host's
    own among them: its LV2 worker, its timer), and fails when the plug-in's message thread ("Kestrow
    message") wakes 100 times a second or more, when there is none (nothing was measured), when freeing
    the instance does not end within 10 s, or when the message thread does not end with it. */
int restWithoutEditor (juce::AudioPluginFormatManager& formats, const Target& target, double seconds)
{
    namespace threads = kst::test::threads;
    const auto hostThreads = threads::ids();
    auto plugin = makePreparedInstance (formats, target);
    if (plugin == nullptr)
        return 1;
    runLoopFor (300); // what the instance starts once made has started
    std::vector<int> messageTids;
    for (const int tid : threadsBeside (hostThreads))
        if (threads::nameOf (tid) == zv::messageThreadName)
            messageTids.push_back (tid);

    auto audio = std::make_unique<PacedAudio> (*plugin);
    const auto t0 = now();
    const auto rates = wakeRates (threadsBeside (hostThreads), seconds);
    const auto& desc = target.desc;
    std::printf ("%s %s at rest for %.1f s, no editor; wake-ups a second of the threads that came with it:",
                 desc.pluginFormatName.toRawUTF8(), desc.name.toRawUTF8(), (now() - t0) / 1000.0);
    for (auto& [name, rate] : rates)
        std::printf (" %s %.0f;", name.c_str(), rate);
    std::printf ("\n");
    std::fflush (stdout);
    const auto message = rates.find (zv::messageThreadName);
    const int messageThreads = message == rates.end() ? 0 : (int) messageTids.size();
    const double messageRate = message == rates.end() ? 0.0 : message->second;
    audio.reset();
    plugin->releaseResources();

    // Freeing the instance stops what it started, asleep or not.
    std::atomic<bool> freed { false };
    std::thread watch ([&freed] {
        const auto end = now() + 10000.0;
        while (! freed.load() && now() < end)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        if (! freed.load())
        {
            std::fprintf (stderr, "freeing the instance did not end within 10 s\n");
            std::_Exit (3);
        }
    });
    plugin.reset();
    freed = true;
    watch.join();
    const auto gone = [&messageTids] {
        for (const int tid : messageTids)
            if (threads::switchesOf (tid) >= 0)
                return false;
        return true;
    };
    for (const auto end = now() + 5000.0; ! gone() && now() < end;)
        runLoopFor (20);

    if (messageThreads == 0)
    {
        std::fprintf (stderr, "no thread named \"%s\" came with the instance: the plug-in's message thread was not measured\n",
                      zv::messageThreadName);
        return 1;
    }
    if (messageRate >= 100.0)
    {
        std::fprintf (stderr, "the plug-in's message thread wakes %.0f times a second with nobody looking (100 at the most)\n",
                      messageRate);
        return 1;
    }
    if (! gone())
    {
        std::fprintf (stderr, "the plug-in's message thread still runs 5 s after its last instance was freed\n");
        return 1;
    }
    std::printf ("freed: its message thread ended\n");
    return 0;
}

/** An instance whose editor was opened and closed rests again, as before its editor was opened: closed as a
    host that keeps the editor does (its window hidden, the editor kept), and closed as a host that deletes it.
    Each time every thread of the plug-in's (its timer thread, its message thread, the thread that times its
    holds) wakes fewer than 100 times a second, and its messages (which bring its timers' callbacks) still
    reach it: see messagesArrive below. */
int restAfterEditor (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows, double seconds)
{
    // The host's own timer thread runs before the plug-in comes: a timer thread that comes after is the
    // plug-in's.
    struct Idle : juce::Timer
    {
        void timerCallback() override {}
    } hostTimer;
    hostTimer.startTimer (1000);
    runLoopFor (50);
    const auto hostThreads = kst::test::threads::ids();

    // Messages of the plug-in's still reach it (they bring its timers' callbacks too): prepared at another
    // rate, its latency changes, which the VST3 plug-in tells the host from its message loop (a restart of
    // its component, which the host passes to its listeners as a change of the programs and parameters).
    // An LV2 plug-in's messages are served by its own message thread, which must be running, except while
    // its editor exists: this host then drives them with its idle calls.
    struct Restarts : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override
        {
            if (d.programChanged && d.parameterInfoChanged)
                ++count;
        }
        std::atomic<int> count { 0 };
    } restarts; // made before the instance, so that it outlives the instance on every path
    auto plugin = makePreparedInstance (formats, target);
    if (plugin == nullptr)
        return 1;
    auto audio = std::make_unique<PacedAudio> (*plugin);
    runLoopFor (500);
    const auto& desc = target.desc;
    const char* const ours[] = { "JUCE Timer", zv::messageThreadName, zv::holdWatchdogName };

    int result = 0;
    // Prints the plug-in's threads' wake-ups and fails on one of 100 a second or more.
    const auto measure = [&] (const char* when) {
        const auto rates = wakeRates (threadsBeside (hostThreads), seconds);
        std::printf ("%s %s, %s: wake-ups a second:", desc.pluginFormatName.toRawUTF8(), desc.name.toRawUTF8(), when);
        for (auto& [name, rate] : rates)
            std::printf (" %s %.0f;", name.c_str(), rate);
        std::printf ("\n");
        std::fflush (stdout);
        int found = 0;
        for (const char* name : ours)
            if (const auto r = rates.find (name); r != rates.end())
            {
                ++found;
                if (r->second >= 100.0)
                {
                    std::fprintf (stderr, "%s: the plug-in's thread \"%s\" wakes %.0f times a second (100 at the most)\n",
                                  when, name, r->second);
                    result = 1;
                }
            }
        if (found == 0)
        {
            std::fprintf (stderr, "%s: none of the plug-in's threads was found: nothing was measured\n", when);
            result = 1;
        }
        return rates;
    };

    plugin->addListener (&restarts);
    const bool vst3 = desc.pluginFormatName == "VST3";
    double rate = 48000.0;
    const auto messagesArrive = [&] (const char* when, const std::map<std::string, double>& rates, bool editorExists) {
        if (! vst3)
        {
            if (editorExists)
                std::printf ("%s: this host drives the plug-in's messages while its editor exists\n", when);
            else if (rates.count (zv::messageThreadName) == 0)
            {
                std::fprintf (stderr, "%s: the plug-in's message thread does not run\n", when);
                result = 1;
            }
            return;
        }
        const int before = restarts.count.load();
        const int latency = plugin->getLatencySamples();
        audio.reset();
        plugin->releaseResources();
        rate = rate == 48000.0 ? 96000.0 : 48000.0;
        plugin->prepareToPlay (rate, 512);
        audio = std::make_unique<PacedAudio> (*plugin);
        if (! runLoopUntil ([&] { return restarts.count.load() > before; }, 5000))
        {
            std::fprintf (stderr, "%s: prepared at %.0f Hz (latency %d -> %d samples), the plug-in told the host nothing "
                                  "in 5 s: its messages are not served\n",
                          when, rate, latency, plugin->getLatencySamples());
            result = 1;
            return;
        }
        std::printf ("%s: prepared at %.0f Hz, the plug-in told the host of its latency (%d -> %d samples) from its "
                     "message loop\n", when, rate, latency, plugin->getLatencySamples());
    };
    messagesArrive ("before an editor was opened", measure ("before an editor was opened"), false);

    unsigned long window = 0;
    auto editor = openEditor (*plugin, &windows, &window);
    if (editor == nullptr || window == 0
        || ! runLoopUntil ([&] { return windows.holdsWindowOf (window, helpers()); }, 60000))
    {
        std::fprintf (stderr, "the editor's page did not come into the host's window\n");
        return 1;
    }
    runLoopFor (1000);

    // Closed as some hosts do: the editor's window hidden, the editor kept.
    windows.show (window, false);
    runLoopFor (1500);
    messagesArrive ("its editor's window hidden", measure ("its editor's window hidden"), true);

    // Shown again, then closed for good.
    windows.show (window, true);
    if (! runLoopUntil ([&] { return windows.holdsWindowOf (window, helpers()); }, 60000))
    {
        std::fprintf (stderr, "the editor's page did not come back when its window was shown again\n");
        result = 1;
    }
    runLoopFor (1000);
    closeEditor (*plugin, editor);
    windows.destroy (window);
    runLoopFor (1500);
    messagesArrive ("its editor deleted", measure ("its editor deleted"), false);

    audio.reset();
    plugin->removeListener (&restarts);
    plugin->releaseResources();
    plugin.reset();
    return result;
}

/** What a descriptor of this process stands for ("pipe:[123]", "socket:[45]", a file's path); empty when it is
    not open. */
std::string descriptorTarget (int pid, int fd)
{
    char link[64], buf[PATH_MAX];
    std::snprintf (link, sizeof link, "/proc/%d/fd/%d", pid, fd);
    const auto n = ::readlink (link, buf, sizeof buf - 1);
    return n > 0 ? std::string (buf, (size_t) n) : std::string();
}

/** Processes of `pids` that hold a descriptor standing for one of `targets`: one line for each. */
std::vector<std::string> holdersOf (const std::vector<int>& pids, const std::vector<std::string>& targets)
{
    std::vector<std::string> out;
    for (const int pid : pids)
        for (auto& entry : juce::File ("/proc/" + juce::String (pid) + "/fd").findChildFiles (juce::File::findFiles, false))
        {
            const auto what = descriptorTarget (pid, entry.getFileName().getIntValue());
            if (std::find (targets.begin(), targets.end(), what) != targets.end())
                out.push_back (std::to_string (pid) + " (" + processName (pid).toStdString() + ") holds " + what
                               + " as descriptor " + entry.getFileName().toStdString());
        }
    return out;
}

/** The host holds descriptors that are not close-on-exec, as hosts do (a pipe to another child of its, a
    socket, a file), while an editor is open: none of them may reach the editor's processes (the web view
    helper and WebKit's under it). The host closes its write end of the pipe while the editor is open and
    its reader must see the end of the file at once; then no process of the editor's may hold any of them. */
int hostDescriptors (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows)
{
    int pipeEnds[2] = { -1, -1 }, socketEnds[2] = { -1, -1 };
    char fileName[] = "/tmp/kst-host-descriptor-XXXXXX";
    const int file = ::mkstemp (fileName); // not close-on-exec, as the pipe and the socket
    if (file >= 0)
        ::unlink (fileName);
    if (::pipe (pipeEnds) != 0 || ::socketpair (AF_UNIX, SOCK_STREAM, 0, socketEnds) != 0 || file < 0)
    {
        std::fprintf (stderr, "cannot make the host's descriptors\n");
        return 1;
    }
    const std::vector<std::string> targets { descriptorTarget (::getpid(), pipeEnds[0]), descriptorTarget (::getpid(), socketEnds[0]),
                                             descriptorTarget (::getpid(), socketEnds[1]), descriptorTarget (::getpid(), file) };

    auto plugin = makePreparedInstance (formats, target);
    if (plugin == nullptr)
        return 1;
    auto audio = std::make_unique<PacedAudio> (*plugin);
    unsigned long window = 0;
    auto editor = openEditor (*plugin, &windows, &window);
    if (editor == nullptr || window == 0)
    {
        std::fprintf (stderr, "no editor in a window of the host's\n");
        return 1;
    }
    // The editor's processes: the helper, its window in the host's, and WebKit's web and network processes.
    const auto webkitRuns = [] {
        int n = 0;
        for (const int p : helperTrees())
            n += processName (p).startsWith ("WebKit") ? 1 : 0;
        return n >= 2;
    };
    int result = 0;
    if (! runLoopUntil ([&] { return windows.holdsWindowOf (window, helpers()) && webkitRuns(); }, 60000))
    {
        std::fprintf (stderr, "the web view helper's window and WebKit's processes did not come in 60 s\n");
        result = 1;
    }
    else
    {
        const auto editorProcesses = helperTrees();
        ::close (pipeEnds[1]); // the other child the pipe led to has gone
        pollfd in { pipeEnds[0], POLLIN, 0 };
        const auto closed = now();
        char byte = 0;
        const bool endSeen = ::poll (&in, 1, 5000) == 1 && ::read (pipeEnds[0], &byte, 1) == 0;
        const auto endAfter = now() - closed;
        const auto held = holdersOf (helperTrees(), targets);
        const bool editorOpen = ! helpers().empty() && windows.holdsWindowOf (window, helpers());
        for (auto& h : held)
            std::fprintf (stderr, "%s: a descriptor of the host's\n", h.c_str());
        if (! endSeen)
            std::fprintf (stderr, "the host closed its end of a pipe, and its reader saw no end of file in 5 s\n");
        if (! editorOpen)
            std::fprintf (stderr, "the editor's helper was gone before its descriptors were looked at\n");
        if (! endSeen || ! held.empty() || ! editorOpen)
            result = 1;
        else
            std::printf ("%s %s: the editor's %zu processes (the web view helper and WebKit's) hold none of the host's "
                         "descriptors (a pipe, a socket, a file); the pipe's reader saw its end %.0f ms after the host "
                         "closed it, with the editor open\n",
                         target.desc.pluginFormatName.toRawUTF8(), target.desc.name.toRawUTF8(), editorProcesses.size(),
                         endAfter);
    }
    closeEditor (*plugin, editor);
    windows.destroy (window);
    audio.reset();
    plugin->releaseResources();
    plugin.reset();
    for (const int fd : { pipeEnds[0], socketEnds[0], socketEnds[1], file })
        ::close (fd);
    return result;
}

int lifeRounds (juce::AudioPluginFormatManager& formats, const Target& target, HostWindows& windows, int rounds,
                unsigned seed, int editorEvery)
{
    const auto& desc = target.desc;
    std::printf ("%s %s: %d rounds, seed %u\n", desc.pluginFormatName.toRawUTF8(), desc.name.toRawUTF8(), rounds, seed);
    std::fflush (stdout);
    std::mt19937 rng (seed);
    auto pick = [&rng] (int lo, int hi) { return std::uniform_int_distribution<int> (lo, hi) (rng); };
    juce::Random noise ((juce::int64) seed);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    juce::MemoryBlock saved; // a state taken from an earlier instance, restored into later ones
    struct Closes
    {
        int rounds = 0, withHelper = 0; // editors closed this way, and those with the helper's window in
    } editorFirst, windowFirst;
    bool windowFirstBefore = false; // the order of the last editor's close
    const auto start = now();

    for (int round = 0; round < rounds; ++round)
    {
        auto plugin = makePreparedInstance (formats, target);
        if (plugin == nullptr)
            return 1;

        const auto& params = plugin->getParameters();
        const int blocks = pick (1, 12);
        for (int b = 0; b < blocks; ++b)
        {
            for (int k = pick (0, 4); k > 0 && ! params.isEmpty(); --k)
            {
                auto* p = params[pick (0, params.size() - 1)];
                p->beginChangeGesture();
                p->setValueNotifyingHost ((float) pick (0, 1000) / 1000.0f);
                p->endChangeGesture();
            }
            if (! saved.isEmpty() && pick (0, 3) == 0)
                plugin->setStateInformation (saved.getData(), (int) saved.getSize());
            fillNoise (buffer, noise);
            plugin->processBlock (buffer, midi);
        }
        if (saved.isEmpty() || pick (0, 7) == 0)
            plugin->getStateInformation (saved);

        if (editorEvery > 0 && round % editorEvery == editorEvery - 1)
        {
            unsigned long window = 0;
            if (auto editor = openEditor (*plugin, &windows, &window))
            {
                if (window == 0)
                {
                    std::fprintf (stderr, "no display for the host's window\n");
                    return 1;
                }
                // Most editors close once the web view helper's window is in the host's window (the page on
                // screen or about to be); the others at some point while it is still coming.
                if (pick (0, 3) == 0)
                    runLoopFor (pick (100, 800));
                else if (runLoopUntil ([&] { return windows.holdsWindowOf (window, helpers()); }, 60000))
                    runLoopFor (pick (0, 400));
                else
                {
                    std::fprintf (stderr, "the web view helper's window did not come into the host's window in 60 s\n");
                    return 1;
                }
                const bool helperIn = windows.holdsWindowOf (window, helpers());
                // The two orders come in pairs, each pair in a random order, so that a short run meets both.
                const bool windowFirstNow = (editorFirst.rounds + windowFirst.rounds) % 2 == 0 ? pick (0, 1) == 1
                                                                                             : ! windowFirstBefore;
                windowFirstBefore = windowFirstNow;
                if (! windowFirstNow)
                {
                    // The usual close: the editor goes while its window is on screen, then the window.
                    closeEditor (*plugin, editor);
                    windows.destroy (window);
                    ++editorFirst.rounds;
                    editorFirst.withHelper += helperIn ? 1 : 0;
                }
                else
                {
                    // The host destroys its window first, and the editor's windows inside it with it; the
                    // editor is deleted at once or a little later.
                    windows.destroy (window);
                    runLoopFor (pick (0, 200));
                    closeEditor (*plugin, editor);
                    ++windowFirst.rounds;
                    windowFirst.withHelper += helperIn ? 1 : 0;
                }
            }
        }

        std::this_thread::sleep_for (std::chrono::microseconds (pick (0, 20000)));
        if (pick (0, 1) == 0)
            plugin->releaseResources();
        plugin.reset();
    }
    std::printf ("%d rounds in %.1f s, %d with the editor: %d deleted in their window (%d with the helper's window in it), "
                 "%d after their window was destroyed (%d with the helper's window in it): no crash\n",
                 rounds, (now() - start) / 1000.0, editorFirst.rounds + windowFirst.rounds, editorFirst.rounds,
                 editorFirst.withHelper, windowFirst.rounds, windowFirst.withHelper);
    std::fflush (stdout);
    // A run with a few editors must have closed each way with the helper's window in the host's window.
    if (editorFirst.rounds + windowFirst.rounds >= 4 && (editorFirst.withHelper == 0 || windowFirst.withHelper == 0))
    {
        std::fprintf (stderr, "not every close order met the web view helper's window: more rounds, or another seed\n");
        return 1;
    }
    return 0;
}

/** This process's web view helpers in any state: an ended helper stays here until the plug-in reaps it. */
std::vector<int> unreapedHelpers()
{
    // Children in any state, from every thread's list. A walk over running processes cannot see this: while
    // an ended helper's last threads go, the processes it started are still its children, out of sight.
    std::vector<int> out;
    for (auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        for (auto& child : juce::StringArray::fromTokens (task.getChildFile ("children").loadFileAsString(), " ", ""))
            if (child.getIntValue() > 0 && processName (child.getIntValue()) == "kestrow-webview")
                out.push_back (child.getIntValue());
    return out;
}

/** Waits (message loop running) until no process under this one runs and every helper has been reaped, at
    most `seconds`; prints and ends what is left, and tells whether anything was. */
bool leftProcesses (double seconds)
{
    const auto start = now();
    runLoopUntil ([] { return processesUnderThis().empty() && unreapedHelpers().empty(); }, seconds * 1000.0);
    const auto left = processesUnderThis();
    const auto unreaped = unreapedHelpers();
    if (left.empty() && unreaped.empty())
    {
        std::printf ("helper processes: none left after %.1f s\n", (now() - start) / 1000.0);
        return false;
    }
    std::fprintf (stderr, "left after %.1f s: %zu processes under this one", (now() - start) / 1000.0, left.size());
    for (int p : left)
        std::fprintf (stderr, " %d (%s)", p, processName (p).toRawUTF8());
    std::fprintf (stderr, ", %zu helpers not reaped", unreaped.size());
    for (int p : unreaped)
        std::fprintf (stderr, " %d", p);
    std::fprintf (stderr, "\n");
    for (int p : left)
        ::kill (p, SIGKILL);
    return true;
}

int run (int argc, char** argv)
{
    int rounds = 0, editorEvery = 0;
    unsigned seed = 1;
    std::vector<const char*> rest;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi (argv[++i]);
        else if (std::strcmp (argv[i], "--seed") == 0 && i + 1 < argc)
            seed = (unsigned) std::strtoul (argv[++i], nullptr, 10);
        else if (std::strcmp (argv[i], "--editor-every") == 0 && i + 1 < argc)
            editorEvery = std::atoi (argv[++i]);
        else
            rest.push_back (argv[i]);
    }
    if (rest.empty())
    {
        std::fprintf (stderr, "usage: %s <plug-in bundle> [cycles] [dwell ms]\n"
                              "       %s <plug-in bundle> hide [seconds hidden]\n"
                              "       %s <plug-in bundle> rest [seconds]\n"
                              "       %s <plug-in bundle> descriptors\n"
                              "       %s <plug-in bundle> closed [seconds]\n"
                              "       %s --rounds N [--seed S] [--editor-every K] <plug-in bundle>\n",
                      argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    // A bundle, or a file inside one (the plug-in's binary): the bundle folder is what a host looks for.
    auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile (rest[0]);
    for (auto b = bundle; ! b.isRoot(); b = b.getParentDirectory())
        if (b.hasFileExtension ("vst3;lv2") && b.isDirectory())
        {
            bundle = b;
            break;
        }

    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    // The host's own display connection is made first and kept for the whole run. A virtual X server resets
    // when its last client goes, and refuses connections meanwhile: a plug-in scanned and unloaded (a VST3
    // module) would otherwise close the only connection just before the host makes its own.
    HostWindows windows;
    const auto target = findPlugin (formats, bundle);
    if (target == nullptr)
        return 1;
    int result = 0;
    if (rounds > 0)
        result = lifeRounds (formats, *target, windows, rounds, seed, editorEvery);
    else if (rest.size() > 1 && std::strcmp (rest[1], "closed") == 0)
        result = restAfterEditor (formats, *target, windows, rest.size() > 2 ? std::atof (rest[2]) : 3.0);
    else if (rest.size() > 1 && std::strcmp (rest[1], "descriptors") == 0)
        result = hostDescriptors (formats, *target, windows);
    else if (rest.size() > 1 && std::strcmp (rest[1], "rest") == 0)
        result = restWithoutEditor (formats, *target, rest.size() > 2 ? std::atof (rest[2]) : 3.0);
    else if (rest.size() > 1 && std::strcmp (rest[1], "hide") == 0)
        result = cycleEditor (formats, *target, 1, 0.0, rest.size() > 2 ? std::atof (rest[2]) : 40.0);
    else
        result = cycleEditor (formats, *target, rest.size() > 1 ? std::atoi (rest[1]) : 10,
                              rest.size() > 2 ? std::atof (rest[2]) : 300.0, 0.0);
    // Every helper (and what it started) ends once its editor is gone: 10 s is far beyond a helper's close.
    if (leftProcesses (10.0) && result == 0)
        result = 1;
    // An X error of the plug-in's that reached the host would have ended a GTK host.
    if (const int errors = kst::bench::foreignXErrors(); errors > 0)
    {
        std::fprintf (stderr, "%d X errors of the plug-in reached the host\n", errors);
        result = 1;
    }
    return result;
}

} // namespace

int main (int argc, char** argv)
{
    // No JUCE application here, so Xlib's default error handler (which exits) would stay in place. This
    // host takes X errors as a GTK host does, but says those it would end on instead of ending.
    kst::bench::watchForeignXErrors();
    // Processes whose parent ended (WebKit's, under a helper that died) come under this one, so that the
    // check for processes left at the end sees them.
    ::prctl (PR_SET_CHILD_SUBREAPER, 1);
    juce::ScopedJuceInitialiser_GUI gui;
    return run (argc, argv);
}
