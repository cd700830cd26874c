// The framework's table of Xlib calls is declared only with Xlib's headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "ZvXPassOver.h"

namespace zv::xpassover
{
namespace
{

using Symbols = juce::X11Symbols;

// Set only on the message thread, for the while of whileGone().
::Window gone = 0;
Symbols::XSelectInput selectInput = nullptr;
Symbols::XUnmapWindow unmapWindow = nullptr;
Symbols::XReparentWindow reparentWindow = nullptr;

void selectUnlessGone (::Display* d, ::Window w, long mask)
{
    if (w != gone)
        selectInput (d, w, mask);
}

void unmapUnlessGone (::Display* d, ::Window w)
{
    if (w != gone)
        unmapWindow (d, w);
}

void reparentUnlessGone (::Display* d, ::Window w, ::Window parent, int x, int y)
{
    if (w != gone)
        reparentWindow (d, w, parent, x, y);
}

/** The three entries of the table point here while it lives, and back to what they were after. */
struct PassOver
{
    PassOver (Symbols& s, ::Window w) : table (s)
    {
        gone = w;
        selectInput = std::exchange (table.xSelectInput, &selectUnlessGone);
        unmapWindow = std::exchange (table.xUnmapWindow, &unmapUnlessGone);
        reparentWindow = std::exchange (table.xReparentWindow, &reparentUnlessGone);
    }
    ~PassOver()
    {
        table.xSelectInput = selectInput;
        table.xUnmapWindow = unmapWindow;
        table.xReparentWindow = reparentWindow;
        gone = 0;
    }
    Symbols& table;

    JUCE_DECLARE_NON_COPYABLE (PassOver)
};

} // namespace

void whileGone (unsigned long window, const std::function<void()>& work)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* table = Symbols::getInstanceWithoutCreating();
    if (table == nullptr || window == 0 || gone != 0)
    {
        work(); // no framework display, nothing to pass over, or already passing over one
        return;
    }
    const PassOver passOver (*table, static_cast<::Window> (window));
    work();
}

} // namespace zv::xpassover
