// Processor state: the saved block byte for byte, loading, and blocks that must change nothing.

#include "ShellTestSupport.h"

#include <cmath>

using namespace zv;

namespace
{
// Saves into a block that already holds 29 bytes. The save has to replace them: if it appended
// instead, the magic would no longer sit at byte 0 and the length word at byte 4 would be read
// from the junk.
juce::MemoryBlock save (ShellProcessor& p)
{
    juce::MemoryBlock m;
    m.append ("junk that the save overwrites", 29);
    p.getStateInformation (m);
    return m;
}

// Takes the text out of a saved block by skipping the 8 header bytes (magic and length word) and
// leaving off the closing 0 byte, hence size - 9. The block must hold at least 9 bytes, or the
// length passed on becomes negative.
juce::String xmlText (const juce::MemoryBlock& m)
{
    return juce::String::fromUTF8 (static_cast<const char*> (m.getData()) + 8, (int) m.getSize() - 9);
}

/** A block around the given text: magic, the length word (or a forced one), text, a 0 byte. */
juce::MemoryBlock block (const juce::String& text, juce::int64 lengthWord = -1)
{
    // The stream writes integers in little-endian order, so 0x21324356 comes out as the bytes 56
    // 43 32 21, which read "VC2!".
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    const auto bytes = text.toRawUTF8();
    // The length word counts UTF-8 bytes, not characters, and leaves out the closing 0 byte.
    const auto n = (juce::uint32) std::strlen (bytes);
    // A negative argument means the true length. The parameter is 64 bits wide so that words such
    // as 0x80000000 and 0xffffffff can still be passed as non-negative numbers; the casts then
    // keep their 32 bits as they are.
    out.writeInt ((int) (lengthWord >= 0 ? (juce::uint32) lengthWord : n));
    out.write (bytes, n);
    out.writeByte (0);
    return out.getMemoryBlock();
}

void load (ShellProcessor& p, const juce::MemoryBlock& m)
{
    p.setStateInformation (m.getData(), (int) m.getSize());
}

juce::String uiOf (ShellProcessor& p)
{
    // The text is copied out while the lock is held, so callers can compare it later without
    // holding the lock themselves.
    const juce::ScopedLock lock (p.uiLock);
    return p.uiState;
}

/** Everything a load may change. */
struct Observed
{
    std::vector<float> values;
    juce::String ui;
    double scale;
    // A count rather than the restored text, so that handing the engine the same text a second
    // time still shows as a change.
    int restores, version;

    // Takes a snapshot to compare before and after a load. The restore count comes from the probe,
    // so the probe must be the one whose config built this processor.
    static Observed of (ShellProcessor& p, const test::EngineProbe& probe)
    {
        Observed o;
        for (auto* v : p.paramValues)
            o.values.push_back (v->load());
        o.ui = uiOf (p);
        o.scale = p.winScale.load();
        o.restores = probe.restored.size();
        o.version = p.stateVersion.load();
        return o;
    }

    bool operator== (const Observed& x) const
    {
        // NaN is unequal to itself, so two NaN scales are matched explicitly; otherwise a snapshot
        // with such a scale would differ from an identical one. The parameter values are compared
        // exactly, without a tolerance.
        return values == x.values && ui == x.ui && (scale == x.scale || (std::isnan (scale) && std::isnan (x.scale)))
               && restores == x.restores && version == x.version;
    }
};

// The caller owns the document. The result is null when the text does not parse.
std::unique_ptr<juce::XmlElement> docOf (const juce::MemoryBlock& m) { return juce::parseXML (xmlText (m)); }
} // namespace

TEST (ShellState, FreshSave)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    const auto m = save (p);

    const auto* bytes = static_cast<const unsigned char*> (m.getData());
    ASSERT_GT (m.getSize(), 9u);
    EXPECT_EQ (juce::String::fromUTF8 ((const char*) bytes, 4), "VC2!");
    // The word covers the text alone: the whole block less 8 header bytes and the closing 0 byte.
    EXPECT_EQ ((size_t) juce::ByteOrder::littleEndianInt (bytes + 4), m.getSize() - 9);
    EXPECT_EQ (bytes[m.getSize() - 1], 0);

    const auto text = xmlText (m);
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <ZVPLUGIN ")) << text;
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    // Converting the text stops at a 0 byte, so equal lengths also show that no 0 byte lies inside
    // the text.
    EXPECT_EQ ((size_t) text.getNumBytesAsUTF8(), m.getSize() - 9);

    const auto doc = docOf (m);
    ASSERT_NE (doc, nullptr);
    EXPECT_EQ (doc->getTagName(), "ZVPLUGIN");
    ASSERT_EQ (doc->getNumAttributes(), 2);
    EXPECT_EQ (doc->getAttributeName (0), "ui");
    EXPECT_EQ (doc->getAttributeValue (0), "");
    EXPECT_EQ (doc->getAttributeName (1), "eng");
    EXPECT_EQ (doc->getAttributeValue (1), probe.saved);
    EXPECT_FALSE (doc->hasAttribute ("winScale"));

    juce::StringArray ids;
    for (auto* child : doc->getChildIterator())
    {
        EXPECT_EQ (child->getTagName(), "PARAM");
        EXPECT_TRUE (child->hasAttribute ("value"));
        ids.add (child->getStringAttribute ("id"));
    }
    EXPECT_EQ (ids.size(), (int) p.config.params.size());
    // Strictly ascending, so this also rules out the same id being written twice.
    for (int i = 1; i < ids.size(); ++i)
        EXPECT_LT (ids[i - 1].compare (ids[i]), 0) << ids[i - 1] << " before " << ids[i];

    // Attribute order with a scale set: ui, winScale, eng.
    p.winScale.store (1.25);
    const auto scaled = docOf (save (p));
    // The fresh save above had two attributes. A scale of 1.25 adds the third, which takes index 1
    // and moves "eng" to the end.
    ASSERT_EQ (scaled->getNumAttributes(), 3);
    EXPECT_EQ (scaled->getAttributeName (1), "winScale");
    EXPECT_DOUBLE_EQ (scaled->getDoubleAttribute ("winScale"), 1.25);
}

TEST (ShellState, SaveThenLoadChangesNoParameter)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    test::setParam (p, "rel", 333.0f);
    test::setParam (p, "div", 2.0f);
    test::setParam (p, "on", 0.0f);
    test::setParam (p, "freq", 1234.5f);
    {
        const juce::ScopedLock lock (p.uiLock);
        // The quotes in this text have to be escaped inside the XML attribute and come back
        // unchanged.
        p.uiState = "{\"exp\":[\"gate\"],\"flavour\":-1,\"edited\":true}";
    }
    p.winScale.store (0.75);

    const auto before = Observed::of (p, probe);
    const auto m = save (p);
    load (p, m);
    const auto after = Observed::of (p, probe);

    // Exact equality: the decimal text in the block must lead back to the very same float, even
    // for a value such as 1234.5.
    EXPECT_EQ (after.values, before.values);
    EXPECT_EQ (after.ui, before.ui);
    EXPECT_EQ (after.scale, 0.75);
    // An accepted load raises the version by one, even though the values it brings are the ones
    // already there.
    EXPECT_EQ (after.version, before.version + 1);
    ASSERT_EQ (probe.restored.size(), 1);
    EXPECT_EQ (probe.restored[0], probe.saved);

    // A second processor takes the same block to the same values.
    test::EngineProbe probe2;
    ShellProcessor q (test::testConfig (probe2));
    load (q, m);
    EXPECT_EQ (Observed::of (q, probe2).values, before.values);
    EXPECT_EQ (uiOf (q), before.ui);

    // And writes the same bytes back.
    EXPECT_EQ (save (q), save (p));
}

TEST (ShellState, RefusedBlocksChangeNothing)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    // The state set here differs from what the foreign document carries (444 against 9, 1.5
    // against 3, "kept" against "other"), so taking over any part of it shows in the snapshot.
    test::setParam (p, "rel", 444.0f);
    p.winScale.store (1.5);
    {
        const juce::ScopedLock lock (p.uiLock);
        p.uiState = "kept";
    }

    // A document that would change the view text, the engine state and "rel" if it were taken.
    const juce::String foreign = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <ZVPLUGIN ui=\"other\" "
                                 "winScale=\"3\" eng=\"X\"><PARAM id=\"rel\" value=\"9\"/></ZVPLUGIN>";

    // Replaces the first four bytes only. Length word and text stay valid, so the magic alone has
    // to cause the refusal.
    auto withMagic = [&] (const char* magic)
    {
        auto m = block (foreign);
        std::memcpy (m.getData(), magic, 4);
        return m;
    };

    // Two kinds of deep nesting. The first is 200000 open tags, which would cost a reader that
    // recurses per element as many nested calls. The second has 5000 levels whose attribute value
    // contains "/>", so a depth count that ignores quotes would take each tag as closed at once.
    std::string deepText, quotedText = "<ZVPLUGIN>";
    for (int i = 0; i < 200000; ++i)
        deepText += "<a>";
    for (int i = 0; i < 5000; ++i)
        quotedText += "<a x=\"/>\">";
    const auto deep = juce::String (deepText), deepQuoted = juce::String (quotedText);

    auto zeroFirst = block (foreign);
    // Byte 8 is the first byte of the text, so the text is empty although the length word still
    // gives the full size.
    static_cast<char*> (zeroFirst.getData())[8] = 0;

    juce::Random random (1234);
    juce::MemoryBlock noise (4096);
    random.fillBitsRandomly (noise.getData(), noise.getSize());
    auto noisy = block ("");
    noisy.append (noise.getData(), noise.getSize());
    static_cast<juce::uint32*> (noisy.getData())[1] = juce::ByteOrder::swapIfBigEndian ((juce::uint32) noise.getSize());

    struct Row
    {
        const char* what;
        juce::MemoryBlock data;
    };
    // Each row must leave the snapshot untouched. In the "truncated XML" row the data is whole and
    // only the length word is halved, so the word has to bound the text even though the 0 byte
    // comes later.
    const Row rows[] = {
        { "empty", {} },
        { "8 bytes", juce::MemoryBlock (block (foreign).getData(), 8) },
        { "wrong magic", withMagic ("VC1!") },
        { "magic in other case", withMagic ("vc2!") },
        { "length word 0", block (foreign, 0) },
        { "length word with top bit", block (foreign, 0x80000000LL) },
        { "length word all ones", block (foreign, 0xffffffffLL) },
        { "truncated XML", block (foreign, foreign.getNumBytesAsUTF8() / 2) },
        { "not XML", block ("this is not a document") },
        { "root left open", block (foreign.upToLastOccurrenceOf ("</ZVPLUGIN>", false, false)) },
        { "cut inside a value", block (foreign.upToFirstOccurrenceOf ("other", true, false)) },
        { "stray closing tag", block (foreign + "</ZVPLUGIN>") },
        { "root one character more", block (foreign.replace ("ZVPLUGIN", "ZVPLUGINS")) },
        { "root one character less", block (foreign.replace ("ZVPLUGIN", "ZVPLUGI")) },
        { "other root", block ("<PLUGIN ui=\"x\"/>") },
        { "deep nesting", block (deep) },
        { "deep nesting behind quotes", block (deepQuoted) },
        { "entity declarations",
          block ("<!DOCTYPE z [<!ENTITY a \"&a;&a;\">]><ZVPLUGIN ui=\"&a;\"><PARAM id=\"rel\" value=\"9\"/></ZVPLUGIN>") },
        { "random bytes", noisy },
        { "0 byte at the start of the text", zeroFirst },
    };

    const auto before = Observed::of (p, probe);
    // Kept to put the processor back after a row that fails, so that one failure does not make the
    // rows after it fail as well.
    const auto original = save (p);
    for (const auto& r : rows)
    {
        load (p, r.data);
        EXPECT_TRUE (Observed::of (p, probe) == before) << r.what << ": " << uiOf (p);
        if (! (Observed::of (p, probe) == before))
        {
            // The repair is itself an accepted load: it raises the version and adds a restore to
            // the probe. Both are therefore reset after it, not before.
            load (p, original);
            p.stateVersion.store (before.version);
            p.winScale.store (before.scale);
            probe.restored.clear();
        }
    }

    // A length word beyond the data is cut to the data; the text still ends at its 0 byte.
    load (p, block (foreign, 1u << 30));
    // This is the same document most rows were built from. That it is taken here shows those rows
    // were refused for their damage and not for their content.
    EXPECT_NEAR (test::paramValue (p, "rel"), 9.0f, 1e-3);
    EXPECT_EQ (p.stateVersion.load(), before.version + 1);
}

TEST (ShellState, RootTagIgnoresCase)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    load (p, block ("<zvPlugin ui=\"lower\"><PARAM id=\"blend\" value=\"25\"/></zvPlugin>"));
    EXPECT_EQ (uiOf (p), "lower");
    EXPECT_FLOAT_EQ (test::paramValue (p, "blend"), 25.0f);
    EXPECT_EQ (p.stateVersion.load(), 1);
    // The mixed-case tag is accepted on load but not kept: the next save writes the root in
    // capitals.
    EXPECT_EQ (docOf (save (p))->getTagName(), "ZVPLUGIN");
}

TEST (ShellState, ViewTextIsClipped)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));

    // One length just above the limit of 8000 and one of 3 MiB, which shows that a very long text
    // is cut and the document still accepted.
    for (const int length : { 9000, 3 * 1024 * 1024 })
    {
        std::string text;
        // Cycling through the alphabet makes a cut at the wrong end show up in the comparison; a
        // text of one repeated letter would hide it.
        for (int i = 0; i < length; ++i)
            text += (char) ('a' + i % 26);
        const juce::String ui (text);
        load (p, block ("<ZVPLUGIN ui=\"" + ui + "\"/>"));
        EXPECT_EQ (uiOf (p), ui.substring (0, 8000)) << length;
        // The clipped text is also what gets saved, so the long original does not survive in the
        // document.
        EXPECT_EQ (docOf (save (p))->getStringAttribute ("ui").length(), 8000);
    }

    // Characters, not bytes: a two-byte character counts once.
    std::string wideText;
    for (int i = 0; i < 8500; ++i)
        wideText += "\xc3\xa9"; // U+00E9 in UTF-8
    const auto wide = juce::String::fromUTF8 (wideText.data(), (int) wideText.size());
    load (p, block ("<ZVPLUGIN ui=\"" + wide + "\"/>"));
    // 8500 characters take 17000 bytes here. A limit counted in bytes would leave 4000 characters
    // instead of 8000.
    EXPECT_EQ (uiOf (p).length(), 8000);
}

TEST (ShellState, AttributesOnLoad)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    p.winScale.store (1.5);

    // No "eng" restores an empty text; no "winScale" keeps the scale.
    load (p, block ("<ZVPLUGIN ui=\"a\"/>"));
    // The engine is asked to restore even when the attribute is absent, so the count goes up by
    // one with an empty text.
    EXPECT_EQ (probe.restored.size(), 1);
    EXPECT_EQ (probe.restored[0], "");
    EXPECT_EQ (p.winScale.load(), 1.5);

    // A scale that is no number reads as 0; any number is taken as is.
    load (p, block ("<ZVPLUGIN winScale=\"wide\"/>"));
    EXPECT_EQ (p.winScale.load(), 0.0);
    load (p, block ("<ZVPLUGIN winScale=\"-1\" eng=\"E\"/>"));
    EXPECT_EQ (p.winScale.load(), -1.0);
    // Index 2 because this is the third load; the second one had no "eng" and added another empty
    // text.
    EXPECT_EQ (probe.restored[2], "E");

    // The loaded "winScale" -1 is written back while the editor has stored no scale.
    auto doc = docOf (save (p));
    // Compared as text, so the spelling has to match the loaded document and not just the number.
    EXPECT_EQ (doc->getStringAttribute ("winScale"), "-1");
    p.winScale.store (2.0);
    doc = docOf (save (p));
    EXPECT_DOUBLE_EQ (doc->getDoubleAttribute ("winScale"), 2.0);

    // Attribute order follows the loaded document; unknown attributes come back.
    load (p, block ("<ZVPLUGIN eng=\"E\" extra=\"keep\" ui=\"u\"/>"));
    // The load left the scale at 2 because its document has no "winScale". Set to 0, the scale
    // adds no attribute to the save, which leaves the three that were loaded.
    p.winScale.store (0.0);
    doc = docOf (save (p));
    ASSERT_EQ (doc->getNumAttributes(), 3);
    EXPECT_EQ (doc->getAttributeName (0), "eng");
    EXPECT_EQ (doc->getAttributeName (1), "extra");
    EXPECT_EQ (doc->getStringAttribute ("extra"), "keep");
    EXPECT_EQ (doc->getAttributeName (2), "ui");
}

TEST (ShellState, ParameterChildren)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    // Starting values chosen so that the outcomes can be told apart: "blend" at 40 shows whether
    // it falls back to 100, and "rel" at 500 whether it is left alone.
    test::setParam (p, "rel", 500.0f);
    test::setParam (p, "blend", 40.0f);
    test::setParam (p, "in", -6.0f);
    test::setParam (p, "div", 1.0f);

    // "rel" has no child: it keeps 500. "blend" has no value: its default 100. "ghost" names nothing.
    load (p, block ("<ZVPLUGIN ui=\"\">"
                    "<PARAM id=\"ghost\" value=\"3\"/>"
                    "<PARAM id=\"blend\"/>"
                    "<PARAM id=\"in\" value=\"12\"/>"
                    "<PARAM id=\"div\" value=\"nan\"/>"
                    "<PARAM id=\"freq\" value=\"1e40\"/>"
                    "<PARAM id=\"decay\" value=\"-inf\"/>"
                    "<PARAM id=\"pre\" value=\"fast\"/>"
                    "</ZVPLUGIN>"));

    EXPECT_NEAR (test::paramValue (p, "rel"), 500.0f, 1e-3);
    EXPECT_FLOAT_EQ (test::paramValue (p, "blend"), 100.0f);
    EXPECT_FLOAT_EQ (test::paramValue (p, "in"), 12.0f);
    EXPECT_FLOAT_EQ (test::paramValue (p, "div"), 1.0f);    // a value that is no number keeps the current one
    // 1e40 is beyond the largest float, about 3.4e38, so it must be brought into range without an
    // infinity reaching the parameter.
    EXPECT_FLOAT_EQ (test::paramValue (p, "freq"), 20000.0f); // clamped
    EXPECT_FLOAT_EQ (test::paramValue (p, "decay"), 0.2f);
    EXPECT_FLOAT_EQ (test::paramValue (p, "pre"), 0.0f);    // text reads as 0
    for (auto* v : p.paramValues)
        EXPECT_TRUE (std::isfinite (v->load()));

    // The next save keeps the document's order, appends the missing ones in id order and keeps "ghost".
    const auto doc = docOf (save (p));
    juce::StringArray ids;
    for (auto* child : doc->getChildIterator())
    {
        ids.add (child->getStringAttribute ("id"));
        // Holds for "blend" too, which was loaded without a value: the save has filled it in.
        EXPECT_TRUE (child->hasAttribute ("value")) << ids[ids.size() - 1];
    }
    // Seven children in the order they were loaded, then the three parameters the document lacked,
    // sorted by id.
    const juce::StringArray expected { "ghost", "blend", "in", "div", "freq", "decay", "pre",
                                       "bypass", "on", "rel" };
    EXPECT_EQ (ids, expected);
    EXPECT_NEAR (doc->getChildByAttribute ("id", "rel")->getDoubleAttribute ("value"), 500.0, 1e-3);
    EXPECT_EQ (doc->getChildByAttribute ("id", "ghost")->getStringAttribute ("value"), "3");

    // Loading that save again changes nothing.
    const auto before = Observed::of (p, probe);
    load (p, save (p));
    EXPECT_EQ (Observed::of (p, probe).values, before.values);
}

TEST (ShellState, MangledBlocksNeverBreakTheProcessor)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    const auto good = save (p);
    // A fixed seed, so that a failing round number leads to the same bytes on the next run.
    juce::Random random (99);

    for (int round = 0; round < 3000; ++round)
    {
        // Damage starts from the good block each round and does not pile up. The processor is not
        // reset, though, so whatever an accepted block changed carries over into the next round.
        juce::MemoryBlock m (good);
        auto* bytes = static_cast<juce::uint8*> (m.getData());
        const int flips = 1 + random.nextInt (6);
        for (int f = 0; f < flips; ++f)
        {
            // Keep the header most of the time so that the damage reaches the reader.
            const int at = random.nextInt (3) == 0 ? random.nextInt ((int) m.getSize())
                                                   : 8 + random.nextInt ((int) m.getSize() - 8);
            // Any value from 0 to 255, which includes the byte already there, so a round can leave
            // some of its chosen bytes unchanged.
            bytes[at] = (juce::uint8) random.nextInt (256);
        }
        // Half the rounds pass the full size, the others a cut from 0 up to and including the full
        // size; the + 1 is needed because the upper bound of nextInt is exclusive.
        const auto size = random.nextBool() ? (int) m.getSize() : random.nextInt ((int) m.getSize() + 1);
        p.setStateInformation (m.getData(), size);

        // A damaged block may still be a valid document and be taken, so the values are not
        // compared with the old ones. Only what must hold either way is checked: finite values and
        // a view text within its limit.
        for (auto* v : p.paramValues)
            ASSERT_TRUE (std::isfinite (v->load())) << round;
        ASSERT_LE (uiOf (p).length(), ShellProcessor::maxUiChars);
    }

    // The processor still saves and loads a sound state.
    const auto after = save (p);
    load (p, after);
    EXPECT_EQ (save (p), after);
}

TEST (ShellState, LoadWritesEveryCurrentValueIntoItsChild)
{
    test::EngineProbe probe;
    ShellProcessor p (test::testConfig (probe));
    // Puts "freq" at its upper end and "pre" at 0, which are the values that 1e40 and "abc" lead
    // to, so the load moves neither of them.
    test::setParam (p, "freq", 20000.0f);
    test::setParam (p, "pre", 0.0f);

    // Values that leave the parameter where it is still come back as the parameter's own number.
    load (p, block ("<ZVPLUGIN>"
                    "<PARAM id=\"in\" value=\"0.000\"/>"
                    "<PARAM id=\"freq\" value=\"1e40\"/>"
                    "<PARAM id=\"blend\" value=\"100 %\"/>"
                    "<PARAM id=\"pre\" value=\"abc\"/>"
                    "</ZVPLUGIN>"));

    const auto doc = docOf (save (p));
    for (const char* id : { "in", "freq", "blend", "pre" })
    {
        auto* child = doc->getChildByAttribute ("id", id);
        ASSERT_NE (child, nullptr) << id;
        // A comparison of texts, not numbers: a child left as it was loaded, such as "100 %",
        // would fail even though the parameter holds the right value.
        EXPECT_EQ (child->getStringAttribute ("value"), juce::var (test::paramValue (p, id)).toString()) << id;
    }
}
