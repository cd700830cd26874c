// The rack's message-thread faces: live report, engine messages and the one-line state text.
#include "KstEngine.h"

namespace kst
{
namespace
{
// Deepest bracket nesting a state text may have; deeper texts are not parsed at all (the JSON reader
// and the value tree it builds recurse once per level). The rack's own texts nest two levels.
constexpr int maxNesting = 200;

// True when the brackets of `text`, outside string literals, nest no deeper than maxNesting.
bool nestingWithinLimit (const juce::String& text)
{
    int depth = 0;
    juce::juce_wchar quote = 0; // the quote of the string literal we are in, 0 outside
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (quote != 0)
        {
            if (c == '\\')
            {
                if (p.isEmpty())
                    break;
                p.getAndAdvance();
            }
            else if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[' || c == '{')
        {
            if (++depth > maxNesting)
                return false;
        }
        else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

// Every element of an "order" value as text; anything but an array gives an empty list.
juce::StringArray idsOf (const juce::var& order)
{
    juce::StringArray ids;
    if (const auto* list = order.getArray())
        for (const auto& element : *list)
            ids.add (element.toString());
    return ids;
}

// A "states" value as the text handed to a module: strings as they are, objects and arrays as
// one-line JSON, other values as their plain text.
juce::String stateTextOf (const juce::var& value)
{
    if (value.isString())
        return value.toString();
    if (value.isObject() || value.isArray())
        return juce::JSON::toString (value, true);
    return value.toString();
}

juce::String quoted (const juce::String& text)
{
    return "\"" + juce::JSON::escapeString (text) + "\"";
}
} // namespace

void Engine::report (juce::DynamicObject& out)
{
    juce::Array<juce::var> order;
    for (const auto& id : orderIds())
        order.add (id);
    out.setProperty ("order", order);

    out.setProperty ("lat", latencySamples());
    out.setProperty ("inPk", inPk.exchange (0.0f));
    out.setProperty ("outPk", outPk.exchange (0.0f));

    auto* mods = new juce::DynamicObject();
    const juce::var modsVar (mods);
    const auto mask = activeMask.load (std::memory_order_acquire);
    for (size_t m = 0; m < slots.size(); ++m)
    {
        if ((mask & (1u << (unsigned) m)) == 0)
            continue;
        auto* one = new juce::DynamicObject();
        const juce::var oneVar (one);
        slots[m].engine->report (*one);
        mods->setProperty (modules[m].id, oneVar);
    }
    out.setProperty ("mods", modsVar);
}

void Engine::message (const juce::var& msg)
{
    const auto cmd = msg["cmd"].toString();

    if (cmd == "order")
    {
        setOrderIds (idsOf (msg["order"]));
    }
    else if (cmd == "mod")
    {
        const auto id = msg["id"].toString();
        for (size_t m = 0; m < modules.size(); ++m)
            if (id == modules[m].id)
            {
                slots[m].engine->message (msg["v"]);
                break;
            }
    }
}

juce::String Engine::saveState()
{
    juce::StringArray order;
    for (const auto& id : orderIds())
        order.add (quoted (id));

    juce::StringArray states;
    for (size_t m = 0; m < modules.size(); ++m)
    {
        const auto text = slots[m].engine->saveState();
        if (text.isNotEmpty())
            states.add (quoted (modules[m].id) + ": " + quoted (text));
    }

    return "{\"order\": [" + order.joinIntoString (", ") + "], \"states\": {" + states.joinIntoString (", ")
           + "}}";
}

void Engine::restoreState (const juce::String& text)
{
    if (! nestingWithinLimit (text))
        return;

    const auto parsed = juce::JSON::parse (text);
    if (! parsed.isObject() && ! parsed.isArray())
        return;

    if (const auto* object = parsed.getDynamicObject())
    {
        const auto& states = object->getProperty ("states");
        if (const auto* table = states.getDynamicObject(); table != nullptr && ! states.isArray())
            for (size_t m = 0; m < modules.size(); ++m)
                if (table->hasProperty (modules[m].id))
                    slots[m].engine->restoreState (stateTextOf (table->getProperty (modules[m].id)));
    }

    setOrderIds (parsed.isArray() ? juce::StringArray() : idsOf (parsed["order"]));
}

} // namespace kst
