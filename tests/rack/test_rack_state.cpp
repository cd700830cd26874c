// The rack's report, engine messages and state text, with state texts from anywhere.
#include "RackTestKit.h"

#include <gtest/gtest.h>

using kst::test::FakeCatalogue;
using kst::test::Rack;

namespace
{
// The names come back in the order they were added, so a comparison also checks the order of the
// keys. A value that is not an object gives an empty list.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

juce::String repeated (const juce::String& piece, int times)
{
    // In one buffer: appending to an empty string drops what it preallocated.
    return juce::String::repeatedString (piece, times);
}
} // namespace

TEST (RackState, FreshRackSavesTheDefaultChainExactly)
{
    kst::Engine rack;
    // The text is compared character by character, spaces included. A module with nothing to save
    // gets no entry, which leaves "states" empty here.
    EXPECT_EQ (rack.saveState(), "{\"order\": [\"eq\", \"comp\", \"sat\", \"verb\", \"limit\"], \"states\": {}}");

    auto cat = FakeCatalogue::product();
    Rack fake (cat.modules);
    fake.setOrderIds ({});
    EXPECT_EQ (fake.saveState(), "{\"order\": [], \"states\": {}}");
}

TEST (RackState, ModuleStatesAreSavedInCatalogueOrderAndEscaped)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto& engines = *cat.engines;
    // The text holds what JSON has to escape (quotes, a backslash, a newline and a tab) and a
    // multi-byte UTF-8 character, so a gap in escaping or decoding breaks the round trip.
    const juce::String odd = juce::String::fromUTF8 ("a \"quoted\"\\ line\nnext\ttab \xe2\x88\x92 end");
    engines[(size_t) rack.indexOf ("limit")]->state = "L";
    engines[(size_t) rack.indexOf ("denoise")]->state = odd;
    // denoise is not in this chain but its state is saved all the same, and it comes before limit
    // by catalogue order, not by chain order or by the order of the assignments above.
    rack.setOrderIds ({ "limit", "gate" });

    const auto text = rack.saveState();
    // Line breaks inside a state must be written as escapes, so the saved text stays on one line.
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    EXPECT_TRUE (text.startsWith ("{\"order\": [\"limit\", \"gate\"], \"states\": {\"denoise\": \""));
    EXPECT_TRUE (text.endsWith ("\", \"limit\": \"L\"}}"));

    // Round trip: the chain and each module's own text come back.
    auto cat2 = FakeCatalogue::product();
    // A second catalogue brings fresh fakes whose restored lists are empty, so what they hold
    // afterwards came from this text.
    Rack other (cat2.modules);
    other.restoreState (text);
    EXPECT_EQ (other.orderIds(), juce::StringArray ({ "limit", "gate" }));
    auto& engines2 = *cat2.engines;
    ASSERT_EQ (engines2[(size_t) other.indexOf ("denoise")]->restored.size(), 1);
    EXPECT_EQ (engines2[(size_t) other.indexOf ("denoise")]->restored[0], odd);
    EXPECT_EQ (engines2[(size_t) other.indexOf ("limit")]->restored, juce::StringArray ({ "L" }));
    // gate is in the chain but had no state, so it is not called, not even with an empty text.
    EXPECT_TRUE (engines2[(size_t) other.indexOf ("gate")]->restored.isEmpty());
}

TEST (RackState, RestoreTable)
{
    const juce::StringArray standard { "eq", "comp", "sat", "verb", "limit" };
    struct Case
    {
        juce::String text;
        juce::StringArray order; // the chain afterwards
    };
    // There are two outcomes. Text that does not parse to an object or an array changes nothing.
    // Text that does sets the chain, and without a usable "order" array the chain becomes empty
    // rather than staying as it was.
    const Case cases[] = {
        { "", standard },                                                 // empty text: nothing
        { "garbage", standard },                                          // not JSON: nothing
        { "3", standard },                                                // bare number: nothing
        { "\"eq\"", standard },                                           // bare string: nothing
        { "true", standard },
        { "null", standard },
        { "{\"order\": [\"gate\"", standard },                            // cut short: nothing
        { "[]", {} },                                                     // an array empties the chain
        { "[\"gate\", \"eq\"]", {} },
        { "{}", {} },                                                     // no "order" empties the chain
        { "{\"order\":[\"gate\",1,\"eq\"]}", { "gate", "eq" } },          // a number matches nothing
        { "{\"order\":\"eq\"}", {} },                                     // not an array
        { "{\"order\":{\"eq\":1}}", {} },
        { "{\"order\":[\"verb\",\"verb\",\"EQ\",\"limit\",null,true,[\"eq\"],{\"a\":\"eq\"}]}", { "verb", "limit" } },
        { "{\"states\": 5, \"order\": [\"eq\"]}", { "eq" } },
        { "{\"states\": [\"eq\"], \"order\": [\"denoise\"]}", { "denoise" } },
        { "{\"states\": {\"denoise\": 42, \"nope\": \"x\"}, \"order\": [\"eq\"]}", { "eq" } },
        { "  {\"order\": [\"delay\"]}  ", { "delay" } },
        { "{'order': ['delay']}", standard },                             // keys must use double quotes
        { "{\"order\": [\"delay\"], \"order\": [\"tape\"]}", { "tape" } }, // the last key wins
        { "{\"order\": [\"gate\"]} trailing", { "gate" } },
        { "{\"order\": [\"\\u0065q\", \"g\\u0061te\"]}", { "eq", "gate" } },  // escapes are read
        { "{\"order\": [\"g\\u0000ate\"]}", standard },                     // the reader refuses a NUL
    };
    for (const auto& k : cases)
    {
        // A new engine for each case starts from the default chain, so a result equal to standard
        // means the text was ignored.
        kst::Engine rack;
        rack.restoreState (k.text);
        EXPECT_EQ (rack.orderIds(), k.order) << k.text;
    }
}

TEST (RackState, RestoreHandsStatesToTheirModules)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto& engines = *cat.engines;
    const auto at = [&] (const char* id) { return engines[(size_t) rack.indexOf (id)]; };

    // A state that is a string is handed over as it is, and other values are turned into text
    // first: 42 becomes "42", an object becomes JSON and null becomes an empty string. Ids the
    // catalogue does not know are skipped.
    rack.restoreState ("{\"order\": [\"gate\"], \"states\": {\"denoise\": \"profile 1\", \"tape\": 42, "
                       "\"sat\": {\"a\": [1, 2]}, \"verb\": null, \"delay\": true, \"unknown\": \"x\"}}");
    EXPECT_EQ (rack.orderIds(), juce::StringArray ({ "gate" }));
    EXPECT_EQ (at ("denoise")->restored, juce::StringArray ({ "profile 1" })); // not chained, still restored
    EXPECT_EQ (at ("tape")->restored, juce::StringArray ({ "42" }));
    ASSERT_EQ (at ("sat")->restored.size(), 1);
    // The object arrives as JSON text whose spacing is not fixed, so it is parsed again instead of
    // being compared as a string.
    const auto sat = juce::JSON::parse (at ("sat")->restored[0]);
    EXPECT_EQ ((int) sat["a"][1], 2);
    EXPECT_EQ (at ("verb")->restored, juce::StringArray ({ "" }));
    EXPECT_EQ (at ("delay")->restored.size(), 1);
    EXPECT_TRUE (at ("gate")->restored.isEmpty());

    // A text without a module's entry leaves that module alone; states come before the chain.
    rack.restoreState ("{\"order\": [\"eq\"], \"states\": {}}");
    // The count is still 1, so the missing entry did not reset the module with an empty text.
    EXPECT_EQ (at ("denoise")->restored.size(), 1);
    EXPECT_EQ (rack.orderIds(), juce::StringArray ({ "eq" }));

    // Nothing at all happens for texts that are not an object or an array.
    rack.restoreState ("{\"states\": {\"denoise\": \"p2\"");
    // The cut-off text already names a state for denoise, but nothing is handed out unless the
    // whole text can be read.
    EXPECT_EQ (at ("denoise")->restored.size(), 1);
    EXPECT_EQ (rack.orderIds(), juce::StringArray ({ "eq" }));
}

TEST (RackState, HostileTextsNeitherCrashNorHang)
{
    kst::Engine rack;
    const juce::StringArray standard { "eq", "comp", "sat", "verb", "limit" };

    // Thousands of ids: unknown ones and repeats are dropped, the chain still caps.
    rack.restoreState ("{\"order\": [" + repeated ("\"eq\", \"x\", ", 5000) + "\"gate\"]}");
    // The one valid new id stands behind 10000 repeated or unknown entries, so those must be
    // dropped without using up places.
    EXPECT_EQ (rack.orderIds(), juce::StringArray ({ "eq", "gate" }));

    juce::String many = "{\"order\": [";
    many.preallocateBytes (400000); // one buffer: appending grows a string by exactly what it needs
    // 20000 different unknown ids come before the one that counts, followed by thousands of
    // repeated "denoise" keys.
    for (int i = 0; i < 20000; ++i)
        many << "\"id" << i << "\", ";
    many << "\"limit\"], \"states\": {" << repeated ("\"denoise\": 1, ", 3000) << "\"x\": 2}}";
    rack.restoreState (many);
    EXPECT_EQ (rack.orderIds(), juce::StringArray ({ "limit" }));

    // Very deep nesting is refused before it is read (the chain stays as it was).
    rack.setOrderIds (standard);
    for (const auto& deep : { repeated ("[", 100000), repeated ("[", 100000) + repeated ("]", 100000),
                              "{\"order\": [\"gate\"], \"x\": " + repeated ("{\"a\": ", 50000) + "1"
                                  + repeated ("}", 50000) + "}" })
    {
        // The three texts are deep without closing, deep and balanced, and deep inside an object
        // that also holds a valid order. The last one must not get its order applied either.
        rack.restoreState (deep);
        EXPECT_EQ (rack.orderIds(), standard);
    }
    // Brackets inside strings do not count as nesting.
    rack.restoreState ("{\"order\": [\"gate\"], \"states\": {\"denoise\": \"" + repeated ("[{", 5000)
                       + "\\\"\"}}");
    // The string holds 10000 opening brackets and ends in an escaped quote, so a depth count has
    // to follow backslashes too, or it would lose track of where the string ends.
    EXPECT_EQ (rack.orderIds(), juce::StringArray ({ "gate" }));
    // Moderate nesting is read as usual.
    rack.restoreState ("{\"order\": [\"eq\"], \"x\": " + repeated ("[", 100) + repeated ("]", 100) + "}");
    EXPECT_EQ (rack.orderIds(), juce::StringArray ({ "eq" }));

    // Random bytes and random JSON-ish texts.
    juce::Random random (1234);
    const char alphabet[] = "{}[]\":,'\\ 0123456789.-eEtrufalsn\n order states eq gate";
    for (int round = 0; round < 2000; ++round)
    {
        juce::String text;
        // nextInt (80) gives 0 to 79, so empty texts occur as well.
        const int length = random.nextInt (80);
        for (int i = 0; i < length; ++i)
            text << juce::String::charToString ((juce::juce_wchar) alphabet[random.nextInt ((int) sizeof alphabet - 1)]);
        rack.restoreState (text);
    }
    for (int round = 0; round < 200; ++round)
    {
        juce::MemoryBlock bytes;
        const int length = random.nextInt (200);
        for (int i = 0; i < length; ++i)
        {
            const char byte = (char) random.nextInt (256);
            bytes.append (&byte, 1);
        }
        // The bytes carry no terminator, so their length is passed along. They need not be valid
        // UTF-8 either.
        rack.restoreState (juce::String::fromUTF8 ((const char*) bytes.getData(), (int) bytes.getSize()));
    }
    // A random text may happen to be a valid state and change the chain, so only its length is
    // checked.
    EXPECT_LE (rack.orderIds().size(), 12);
}

TEST (RackReport, KeysChainAndModules)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    (*cat.engines)[(size_t) rack.indexOf ("verb")]->latency = 30;
    (*cat.engines)[(size_t) rack.indexOf ("eq")]->latency = 12;

    juce::DynamicObject rep;
    rack.report (rep);
    // A var shares ownership of the object it holds and would delete it in the end. rep lives on
    // the stack, so a heap copy is handed over instead.
    EXPECT_EQ (keysOf (juce::var (new juce::DynamicObject (rep))),
               juce::StringArray ({ "order", "lat", "inPk", "outPk", "mods" }));
    EXPECT_EQ (rep.getProperty ("order").size(), 5);
    EXPECT_EQ (rep.getProperty ("order")[4].toString(), "limit");
    EXPECT_TRUE (rep.getProperty ("lat").isInt());
    // The sum over the chain: 30 from verb and 12 from eq.
    EXPECT_EQ ((int) rep.getProperty ("lat"), 42);
    EXPECT_EQ (keysOf (rep.getProperty ("mods")), juce::StringArray ({ "eq", "comp", "sat", "verb", "limit" }));
    EXPECT_EQ ((int) rep.getProperty ("mods")["eq"]["n"], 0); // each module fills its own object

    // "mods" follows the catalogue, "order" the chain.
    for (const auto& order : { juce::StringArray { "gate", "eq" }, juce::StringArray { "eq", "gate" } })
    {
        rack.setOrderIds (order);
        juce::DynamicObject r;
        rack.report (r);
        // Both orders give the same key list, gate before eq, while "order" follows the request.
        EXPECT_EQ (keysOf (r.getProperty ("mods")), juce::StringArray ({ "gate", "eq" }));
        EXPECT_EQ (r.getProperty ("order")[0].toString(), order[0]);
    }

    // Prepared: the new order shows at once, "mods" keeps the playing chain until it is adopted.
    rack.prepare (48000.0, 32, 2);
    // After prepare, the order message only files a request, just as setOrderIds does, so the
    // report shows the new order next to the old modules.
    rack.message (juce::JSON::parse ("{\"cmd\": \"order\", \"order\": [\"delay\"]}"));
    juce::DynamicObject before;
    rack.report (before);
    EXPECT_EQ (before.getProperty ("order")[0].toString(), "delay");
    EXPECT_EQ (keysOf (before.getProperty ("mods")), juce::StringArray ({ "gate", "eq" }));
    // The same layout as the rack's array elsewhere: four rack values, then the module knobs, with
    // the blend at 100 %.
    std::vector<float> params (4 + 24, 0.0f);
    params[1] = 100.0f;
    juce::AudioBuffer<float> block (2, 32);
    block.clear();
    // This block adopts the waiting chain, and the next report lists delay alone.
    rack.process (block, params.data(), {});
    juce::DynamicObject after;
    rack.report (after);
    EXPECT_EQ (keysOf (after.getProperty ("mods")), juce::StringArray ({ "delay" }));
}

// The peaks gather over blocks until a report reads and clears them. A caller that reports twice
// in a row sees 0 the second time, so two readers would take peaks from each other.
TEST (RackReport, PeaksAreTakenByTheReport)
{
    kst::Engine rack;
    // The empty chain is set before prepare and so holds at once. Without modules the samples pass
    // unchanged and both meters see the same values.
    rack.setOrderIds ({});
    rack.prepare (48000.0, 16, 2);
    std::vector<float> params (75, 0.0f);
    params[1] = 100.0f;
    juce::AudioBuffer<float> block (2, 16);
    block.clear();
    // The loudest sample is negative and on the second channel, so the meter has to use magnitudes
    // and look at both channels.
    block.setSample (1, 3, -0.5f);
    rack.process (block, params.data(), {});
    block.clear();
    // A quieter block follows, and its 0.25 must not replace the 0.5 already held.
    block.setSample (0, 3, 0.25f);
    rack.process (block, params.data(), {});
    juce::DynamicObject rep;
    rack.report (rep);
    EXPECT_EQ ((float) rep.getProperty ("inPk"), 0.5f); // the largest since the last report
    EXPECT_EQ ((float) rep.getProperty ("outPk"), 0.5f);
    juce::DynamicObject again;
    rack.report (again);
    EXPECT_EQ ((float) again.getProperty ("inPk"), 0.0f);
}

TEST (RackMessage, OrderAndModuleMessages)
{
    auto cat = FakeCatalogue::product();
    Rack rack (cat.modules);
    auto& engines = *cat.engines;
    const juce::StringArray standard { "eq", "comp", "sat", "verb", "limit" };

    struct Case
    {
        juce::String json; // "" = a void message
        juce::StringArray order;
    };
    // The command must be exactly "order", otherwise the chain stays. With the right command a
    // missing or unusable list empties the chain, just as a restored text does.
    const Case cases[] = {
        { "", standard },
        { "[\"order\"]", standard },
        { "{\"cmd\": \"ORDER\", \"order\": [\"gate\"]}", standard },
        { "{\"cmd\": \"other\", \"order\": [\"gate\"]}", standard },
        { "{\"order\": [\"gate\"]}", standard },
        { "{\"cmd\": \"order\", \"order\": [\"gate\", \"EQ\", 3, \"gate\", \"eq\"]}", { "gate", "eq" } },
        { "{\"cmd\": \"order\", \"order\": []}", {} },
        { "{\"cmd\": \"order\", \"order\": \"gate\"}", {} },
        { "{\"cmd\": \"order\"}", {} },
    };
    for (const auto& k : cases)
    {
        // The chain is reset before each case, since the same rack is used throughout and an
        // ignored message must leave standard behind.
        rack.setOrderIds (standard);
        rack.message (k.json.isEmpty() ? juce::var() : juce::JSON::parse (k.json));
        EXPECT_EQ (rack.orderIds(), k.order) << k.json;
    }
    // A bare string or number is no command object. Neither may reach a module, which the total at
    // the end confirms.
    rack.message (juce::var ("order"));
    rack.message (juce::var (3));

    // "mod" reaches the named module, chained or not; a missing "v" hands on a void value.
    rack.setOrderIds ({ "eq" });
    rack.message (juce::JSON::parse ("{\"cmd\": \"mod\", \"id\": \"denoise\", \"v\": {\"learn\": 1}}"));
    rack.message (juce::JSON::parse ("{\"cmd\": \"mod\", \"id\": \"gate\"}"));
    rack.message (juce::JSON::parse ("{\"cmd\": \"mod\", \"id\": \"nope\", \"v\": 1}"));
    // Without an "id" there is nobody to deliver to, so the message is dropped like the one for
    // the unknown "nope".
    rack.message (juce::JSON::parse ("{\"cmd\": \"mod\", \"v\": 1}"));
    const auto& denoise = engines[(size_t) rack.indexOf ("denoise")]->messages;
    ASSERT_EQ (denoise.size(), 1);
    EXPECT_EQ ((int) denoise[0]["learn"], 1);
    ASSERT_EQ (engines[(size_t) rack.indexOf ("gate")]->messages.size(), 1);
    EXPECT_TRUE (engines[(size_t) rack.indexOf ("gate")]->messages[0].isVoid());
    // Counting over the whole catalogue shows that the two valid messages reached their targets
    // and that nothing was sent to another module.
    int total = 0;
    for (auto* e : engines)
        total += e->messages.size();
    EXPECT_EQ (total, 2);
}
