// The real page in the real editor with the web view helper, under a virtual display: pointer clicks on
// the face change the rack's chain, and a saved state brings the chain, the expanded cases and the
// flavour back. Every wait polls a condition with a deadline while the message loop runs.

#include "KstGuiTest.h"
#include "ZvConfig.h"
#include "ZvShellEditor.h"
#include "ZvShellProcessor.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <memory>

namespace
{

const auto* const guiEnvironment = ::testing::AddGlobalTestEnvironment (new kst::test::GuiEnvironment());

constexpr int startDeadlineMs = 90000; // a first WebKit start on a loaded machine
constexpr int deadlineMs = 20000;

bool waitFor (const std::function<bool()>& cond, int ms = deadlineMs) { return kst::test::waitFor (cond, ms); }

// The rack's chain as it reports it.
juce::String chainOf (zv::ShellProcessor& p)
{
    juce::DynamicObject::Ptr o (new juce::DynamicObject());
    p.engine->report (*o);
    juce::StringArray ids;
    if (auto* a = o->getProperty ("order").getArray())
        for (auto& v : *a)
            ids.add (v.toString());
    return ids.joinIntoString (",");
}

juce::String uiOf (zv::ShellProcessor& p)
{
    const juce::ScopedLock sl (p.uiLock);
    return p.uiState;
}

float valueOf (zv::ShellProcessor& p, const char* id)
{
    auto* v = p.apvts.getRawParameterValue (id);
    return v != nullptr ? v->load() : -1000.0f;
}

// Pointer and keys through the X server, as a user would; the editor sits at the screen's top left at
// scale 1, so page design pixels are screen pixels.
void click (int x, int y, int button = 1)
{
    const auto cmd = "xdotool mousemove " + juce::String (x) + " " + juce::String (y) + " click " + juce::String (button);
    ASSERT_EQ (std::system (cmd.toRawUTF8()), 0) << cmd;
}
constexpr int wheelUp = 4; // X button of one wheel notch up

// Where the face's controls are, in design pixels.
constexpr int gateMedal[] = { 71, 172 };     // the gate's medallion in the vault
constexpr int firstCaseExpand[] = { 528, 197 }; // the expand button of the first case
constexpr int nextFlavour[] = { 1067, 41 };  // the next-flavour arrow
constexpr int inputKnob[] = { 1058, 155 };   // the master's Input knob

/** An editor for `p` on the desktop at the top left, with the number of pushes it sent. */
struct Session
{
    explicit Session (zv::ShellProcessor& p) : ed (std::make_unique<zv::ShellEditor> (p))
    {
        ed->getWebView()->onEmit = [this] (const juce::String& id, const juce::String&) {
            if (id == "zvState")
                ++pushes;
        };
        ed->setTopLeftPosition (0, 0);
        ed->addToDesktop (0);
        ed->setVisible (true);
    }
    // Ready, at the design size, and the page has had pushes to follow.
    bool live() const
    {
        return ed->isPageReady() && pushes > 10 && ed->getWidth() == 1240 && ed->getHeight() == 820;
    }
    std::unique_ptr<zv::ShellEditor> ed;
    int pushes = 0;
};

} // namespace

TEST (PageInApp, ClicksEditTheChainAndAStateBringsTheViewBack)
{
    juce::MemoryBlock saved;
    {
        zv::ShellProcessor proc (zv::describePlugin());
        proc.winScale = 1.0;
        Session s (proc);
        ASSERT_TRUE (waitFor ([&] { return s.live(); }, startDeadlineMs))
            << "page not live: ready " << s.ed->isPageReady() << ", pushes " << s.pushes;
        EXPECT_EQ (chainOf (proc), "eq,comp,sat,verb,limit");

        // The gate's medallion: the gate joins before the limiter, as the rack then reports.
        click (gateMedal[0], gateMedal[1]);
        ASSERT_TRUE (waitFor ([&] { return chainOf (proc) == "eq,comp,sat,verb,gate,limit"; })) << chainOf (proc);
        // Again: it leaves.
        click (gateMedal[0], gateMedal[1]);
        ASSERT_TRUE (waitFor ([&] { return chainOf (proc) == "eq,comp,sat,verb,limit"; })) << chainOf (proc);

        // Expand the first case (the EQ), then the next flavour ("Vocal").
        click (firstCaseExpand[0], firstCaseExpand[1]);
        ASSERT_TRUE (waitFor ([&] { return uiOf (proc) == R"({"exp":["eq"],"flavour":-1,"edited":false})"; }))
            << uiOf (proc);
        click (nextFlavour[0], nextFlavour[1]);
        ASSERT_TRUE (waitFor ([&] { return chainOf (proc) == "eq,comp,deess,sat,delay,verb,limit"; })) << chainOf (proc);
        ASSERT_TRUE (waitFor ([&] { return uiOf (proc) == R"({"exp":["eq"],"flavour":0,"edited":false})"; }))
            << uiOf (proc);
        EXPECT_TRUE (waitFor ([&] { return std::abs (valueOf (proc, "comp_ratio") - 3.5f) < 1e-4f; }));

        proc.getStateInformation (saved);
        s.ed.reset();
    }

    // A new processor loads the state; a new page shows what was saved.
    zv::ShellProcessor proc (zv::describePlugin());
    proc.winScale = 1.0;
    proc.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    EXPECT_EQ (chainOf (proc), "eq,comp,deess,sat,delay,verb,limit");
    Session s (proc);
    ASSERT_TRUE (waitFor ([&] { return s.live(); }, startDeadlineMs));

    // Turning a knob marks the restored flavour edited: the page's view text keeps the expanded EQ.
    click (inputKnob[0], inputKnob[1], wheelUp);
    ASSERT_TRUE (waitFor ([&] { return uiOf (proc) == R"({"exp":["eq"],"flavour":0,"edited":true})"; })) << uiOf (proc);
    EXPECT_TRUE (waitFor ([&] { return std::abs (valueOf (proc, "in") - 0.576f) < 1e-3f; })) << valueOf (proc, "in");

    // The page took the loaded chain: the gate joins it before the limiter.
    click (gateMedal[0], gateMedal[1]);
    ASSERT_TRUE (waitFor ([&] { return chainOf (proc) == "eq,comp,deess,sat,delay,verb,gate,limit"; })) << chainOf (proc);
    s.ed.reset();
}
