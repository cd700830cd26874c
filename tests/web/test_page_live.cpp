// The real page in the real editor with the web view helper, under a virtual display: pointer clicks on
// the face change the rack's chain, and a saved state brings the chain, the expanded cases and the
// flavour back. Every wait polls a condition with a deadline while the message loop runs.

#include "KstGuiTest.h"
#include "ZvConfig.h"
#include "ZvShellEditor.h"
#include "ZvShellProcessor.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <thread>

using kst::test::deadlineMs;
using kst::test::startDeadlineMs;
using kst::test::waitFor;

namespace
{

const auto* const guiEnvironment = ::testing::AddGlobalTestEnvironment (new kst::test::GuiEnvironment());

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
void xdotool (const juce::String& args)
{
    const auto cmd = "xdotool " + args;
    ASSERT_EQ (std::system (cmd.toRawUTF8()), 0) << cmd;
}
void click (int x, int y, int button = 1)
{
    xdotool ("mousemove " + juce::String (x) + " " + juce::String (y) + " click " + juce::String (button));
}
// The first button pressed at (x, y) and held, then let go where the pointer is.
void press (int x, int y) { xdotool ("mousemove " + juce::String (x) + " " + juce::String (y) + " mousedown 1"); }
void release() { xdotool ("mouseup 1"); }
constexpr int wheelUp = 4; // X button of one wheel notch up

// Where the face's controls are, in design pixels.
constexpr int gateMedal[] = { 71, 172 };     // the gate's medallion in the vault
constexpr int firstCaseExpand[] = { 528, 197 }; // the expand button of the first case
constexpr int nextFlavour[] = { 1067, 41 };  // the next-flavour arrow
constexpr int inputKnob[] = { 1058, 155 };   // the master's Input knob
constexpr int sizeMenu[] = { 1150, 40 };     // the window-size menu

void key (const char* name) { xdotool (juce::String ("key ") + name); }

/** The X windows of process `pid` that can be seen, as xdotool finds them (by the process id GTK gives each
    window of its own). */
juce::StringArray visibleWindowsOf (int pid)
{
    juce::ChildProcess p;
    juce::StringArray ids;
    if (p.start ("xdotool search --onlyvisible --pid " + juce::String (pid)))
        ids.addTokens (p.readAllProcessOutput(), "\n", "");
    ids.trim();
    ids.removeEmptyStrings();
    return ids;
}

/** The list that the size menu drops: a window of the editor's helper that can be seen, other than those it
    showed when this was made (the page's). */
struct DroppedList
{
    explicit DroppedList (zv::ShellEditor& ed)
        : helper (ed.getWebView()->getHelperProcessId()), shown (helper > 0 ? visibleWindowsOf (helper) : juce::StringArray())
    {
    }
    juce::String find() const
    {
        for (auto& id : visibleWindowsOf (helper))
            if (! shown.contains (id))
                return id;
        return {};
    }
    int helper;
    juce::StringArray shown;
};

/** The X window still exists. */
bool windowExists (const juce::String& id)
{
    juce::ChildProcess p;
    return p.start ("xwininfo -id " + id, juce::ChildProcess::wantStdOut) && p.waitForProcessToFinish (10000) && p.getExitCode() == 0;
}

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

/** Plays a signal through the processor, block by block at about the pace of real time, until destroyed:
    `source` gives the sample at each frame, the same on every channel. */
struct Player
{
    using Source = std::function<float (std::int64_t frame)>;
    Player (zv::ShellProcessor& p, Source s) : proc (p), source (std::move (s))
    {
        proc.prepareToPlay (rate, block);
        thread = std::thread ([this] { run(); });
    }
    ~Player()
    {
        stop = true;
        thread.join();
        proc.releaseResources();
    }
    void run()
    {
        const int channels = juce::jmax (proc.getTotalNumInputChannels(), proc.getTotalNumOutputChannels());
        juce::AudioBuffer<float> buf (channels, block);
        juce::MidiBuffer midi;
        std::int64_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (! stop)
        {
            for (int i = 0; i < block; ++i, ++n)
            {
                const float v = source (n);
                for (int c = 0; c < channels; ++c)
                    buf.setSample (c, i, v);
            }
            proc.processBlock (buf, midi);
            played.store (n);
            next += std::chrono::microseconds ((long long) (1.0e6 * block / rate));
            std::this_thread::sleep_until (next);
        }
    }
    static constexpr double rate = 48000.0;
    static constexpr int block = 512;
    zv::ShellProcessor& proc;
    Source source;
    std::atomic<bool> stop { false };
    std::atomic<std::int64_t> played { 0 }; // frames through the processor so far
    std::thread thread;
};

/** A 220 Hz sine rising from -50 dB to -10 dB every 5 s. */
float swellingSine (std::int64_t n)
{
    const double t = (double) n / Player::rate;
    const double swell = std::pow (10.0, (-50.0 + 8.0 * std::fmod (t, 5.0)) / 20.0); // -50 dB to -10 dB in 5 s
    return (float) (swell * std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t));
}

/** The screen as an image, also kept as a PNG under `name` in the test's artifacts folder. The message
    loop runs while the picture is taken, so the page keeps getting its pushes. */
juce::Image screenshot (const juce::String& name)
{
    const auto dir = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory().getChildFile ("artifacts");
    dir.createDirectory();
    const auto file = dir.getChildFile (name);
    file.deleteFile();
    juce::ChildProcess shot;
    if (! shot.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() }, 0))
        return {};
    if (! kst::test::waitFor ([&] { return ! shot.isRunning(); }, 30000) || shot.getExitCode() != 0)
    {
        shot.kill();
        return {};
    }
    return juce::ImageFileFormat::loadFrom (file);
}

/** Clicks at (x, y) and waits for `stateOf` to change; whether it changed. One click only: a second one given
    because the first had not shown its effect by some time would act twice once the first comes through (a
    medallion or a knob's notch is no idempotent click). A click that changes nothing is said on the output with
    a picture of the screen kept. Clicks go to the page once its face is painted (see facePainted): before that,
    the helper's cover takes them. */
bool clickForChange (int x, int y, const std::function<juce::String()>& stateOf, int button = 1)
{
    const auto before = stateOf();
    click (x, y, button);
    if (waitFor ([&] { return stateOf() != before; }))
        return true;
    std::printf ("a click at (%d, %d) changed nothing\n", x, y);
    std::fflush (stdout);
    screenshot ("no-change-" + juce::String (x) + "-" + juce::String (y) + ".png");
    return false;
}

/** Share of the pixels of `r` that differ between two images by more than a little. */
double changed (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> r)
{
    int n = 0, diff = 0;
    for (int y = r.getY(); y < r.getBottom(); ++y)
        for (int x = r.getX(); x < r.getRight(); ++x, ++n)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            if (std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen()) + std::abs (p.getBlue() - q.getBlue()) > 12)
                ++diff;
        }
    return n > 0 ? (double) diff / n : 0.0;
}

/** Mean brightness 0..255 of `r`. */
double brightness (const juce::Image& a, juce::Rectangle<int> r)
{
    double sum = 0;
    int n = 0;
    for (int y = r.getY(); y < r.getBottom(); ++y)
        for (int x = r.getX(); x < r.getRight(); ++x, ++n)
        {
            const auto p = a.getPixelAt (x, y);
            sum += (p.getRed() + p.getGreen() + p.getBlue()) / 3.0;
        }
    return n > 0 ? sum / n : 0.0;
}

// The face at scale 1, in design pixels: the glass of the first five cases, the two meter bars and the
// twelve medallions' pictures.
juce::Rectangle<int> caseGlass (int i) { return { 300, 136 + 124 * i, 160, 76 }; }
const juce::Rectangle<int> inBar { 1071, 418, 12, 146 };
const juce::Rectangle<int> outBar { 1135, 418, 12, 146 };
juce::Rectangle<int> medal (int i) { return { 71 - 14 + 87 * (i % 2), 158 - 14 + 104 * (i / 2), 28, 28 }; }

/** The parts of a picture of the face that move with the sound, each a picture of its own: the glass of the
    first five cases and the two meter bars. */
struct MovingParts
{
    explicit MovingParts (const juce::Image& a)
    {
        for (int i = 0; i < 5; ++i)
            cases[i] = a.getClippedImage (caseGlass (i)).createCopy();
        in = a.getClippedImage (inBar).createCopy();
        out = a.getClippedImage (outBar).createCopy();
    }
    juce::Image cases[5], in, out;
};

/** The picture shows the face painted: every medallion shows its world. Until the page has drawn itself the
    helper covers it with the editor's background, and the cover, not the page, takes the pointer. */
bool facePainted (const juce::Image& a)
{
    if (! a.isValid() || a.getWidth() < 1240 || a.getHeight() < 820)
        return false;
    for (int i = 0; i < 12; ++i)
        if (brightness (a, medal (i)) < 20.0)
            return false;
    return true;
}

/** The page in `s` is live and its face painted (the picture kept under `picture`). */
::testing::AssertionResult faceShown (const Session& s, const juce::String& picture)
{
    if (! waitFor ([&] { return s.live(); }, startDeadlineMs))
        return ::testing::AssertionFailure() << "page not live: ready " << s.ed->isPageReady() << ", pushes " << s.pushes;
    if (! waitFor ([&] { return facePainted (screenshot (picture)); }))
        return ::testing::AssertionFailure() << "the face is not painted";
    return ::testing::AssertionSuccess();
}

} // namespace

TEST (PageInApp, SoundBringsTheFaceAlive)
{
    zv::ShellProcessor proc (zv::describePlugin());
    proc.winScale = 1.0;
    Player player (proc, swellingSine);
    Session s (proc);
    ASSERT_TRUE (waitFor ([&] { return s.live(); }, startDeadlineMs));
    EXPECT_EQ (chainOf (proc), "eq,comp,sat,verb,limit");

    // Every medallion shows its world, and every case's world lights up with the sound.
    juce::Image a;
    ASSERT_TRUE (waitFor ([&] {
        a = screenshot ("face-sound-a.png");
        return facePainted (a) && brightness (a, inBar) > 20.0;
    })) << "medallions black or no sound on the meters";

    // The worlds and the meters move. A world moves more at some levels than at others (the EQ's seams of
    // light are faint while the sound is low) and two pictures a swell (5 s) apart show one level: pictures
    // are taken one after another, each compared with the ten before it, until each part has been seen moving.
    // However fast or slowly a busy machine takes them, the pairs span from one picture's time to ten's.
    std::deque<MovingParts> earlier { MovingParts (a) };
    juce::Image b;
    double caseChange[5] = {}, inChange = 0, outChange = 0;
    const auto seen = [&] {
        for (const auto c : caseChange)
            if (c <= 0.01)
                return false;
        return inChange > 0.02 && outChange > 0.02;
    };
    waitFor ([&] {
        b = screenshot ("face-sound-b.png");
        if (! b.isValid() || b.getWidth() < 1240 || b.getHeight() < 820)
            return false;
        const MovingParts now (b);
        for (const auto& e : earlier)
        {
            for (int i = 0; i < 5; ++i)
                caseChange[i] = std::max (caseChange[i], changed (e.cases[i], now.cases[i], e.cases[i].getBounds()));
            inChange = std::max (inChange, changed (e.in, now.in, e.in.getBounds()));
            outChange = std::max (outChange, changed (e.out, now.out, e.out.getBounds()));
        }
        earlier.push_back (now);
        if (earlier.size() > 10)
            earlier.pop_front();
        return seen();
    }, 3 * deadlineMs);
    ASSERT_TRUE (b.isValid());
    for (int i = 0; i < 5; ++i)
        EXPECT_GT (caseChange[i], 0.01) << "case " << i + 1 << " did not move";
    EXPECT_GT (inChange, 0.02) << "In meter";
    EXPECT_GT (outChange, 0.02) << "Out meter";
    for (int i = 0; i < 12; ++i)
        EXPECT_GT (brightness (b, medal (i)), 20.0) << "medallion " << i + 1;
    s.ed.reset();
}

TEST (PageInApp, ClicksEditTheChainAndAStateBringsTheViewBack)
{
    juce::MemoryBlock saved;
    {
        zv::ShellProcessor proc (zv::describePlugin());
        proc.winScale = 1.0;
        Session s (proc);
        ASSERT_TRUE (faceShown (s, "clicks-face.png"));
        EXPECT_EQ (chainOf (proc), "eq,comp,sat,verb,limit");

        // The gate's medallion: the gate joins before the limiter, as the rack then reports.
        ASSERT_TRUE (clickForChange (gateMedal[0], gateMedal[1], [&] { return chainOf (proc); }));
        ASSERT_TRUE (waitFor ([&] { return chainOf (proc) == "eq,comp,sat,verb,gate,limit"; })) << chainOf (proc);
        // Again: it leaves.
        ASSERT_TRUE (clickForChange (gateMedal[0], gateMedal[1], [&] { return chainOf (proc); }));
        ASSERT_TRUE (waitFor ([&] { return chainOf (proc) == "eq,comp,sat,verb,limit"; })) << chainOf (proc);

        // Expand the first case (the EQ), then the next flavour ("Vocal").
        ASSERT_TRUE (clickForChange (firstCaseExpand[0], firstCaseExpand[1], [&] { return uiOf (proc); }));
        ASSERT_TRUE (waitFor ([&] { return uiOf (proc) == R"({"exp":["eq"],"flavour":-1,"edited":false})"; }))
            << uiOf (proc);
        ASSERT_TRUE (clickForChange (nextFlavour[0], nextFlavour[1], [&] { return chainOf (proc); }));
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
    ASSERT_TRUE (faceShown (s, "clicks-face-restored.png"));

    // Turning a knob marks the restored flavour edited: the page's view text keeps the expanded EQ.
    ASSERT_TRUE (clickForChange (inputKnob[0], inputKnob[1], [&] { return uiOf (proc); }, wheelUp));
    ASSERT_TRUE (waitFor ([&] { return uiOf (proc) == R"({"exp":["eq"],"flavour":0,"edited":true})"; })) << uiOf (proc);
    EXPECT_TRUE (waitFor ([&] { return std::abs (valueOf (proc, "in") - 0.576f) < 1e-3f; })) << valueOf (proc, "in");

    // The page took the loaded chain: the gate joins it before the limiter.
    ASSERT_TRUE (clickForChange (gateMedal[0], gateMedal[1], [&] { return chainOf (proc); }));
    ASSERT_TRUE (waitFor ([&] { return chainOf (proc) == "eq,comp,deess,sat,delay,verb,gate,limit"; })) << chainOf (proc);
    s.ed.reset();
}


// Loud sound, then silence while the page is hidden beyond the hidden limit: its helper is ended, and the
// new page started when the editor shows again gets, as its first report, peaks collected over the whole
// spell. Its meters stay at the floor in the silence, and rise with sound again.
TEST (PageInApp, APageStartedAgainShowsNoPeakOfTheTimeItWasAway)
{
    zv::ShellProcessor proc (zv::describePlugin());
    proc.winScale = 1.0;
    // White noise of a settable peak level, each block starting at that peak.
    std::atomic<float> level { 0.9f };
    juce::Random random (7);
    Player player (proc, [&] (std::int64_t n) {
        const float a = level.load();
        return n % Player::block == 0 ? a : a * (2.0f * random.nextFloat() - 1.0f);
    });
    Session s (proc);
    auto* web = s.ed->getWebView();
    juce::Array<juce::var> sent; // the rack reports pushed, in order
    web->onEmit = [&] (const juce::String& id, const juce::String& json) {
        if (id == "zvState")
        {
            ++s.pushes;
            sent.add (juce::JSON::parse (json)["x"]);
        }
    };
    ASSERT_TRUE (waitFor ([&] { return s.live(); }, startDeadlineMs));
    const auto lit = [] (const juce::Image& a) { return a.isValid() && brightness (a, inBar) > 20.0; };
    ASSERT_TRUE (waitFor ([&] { return lit (screenshot ("away-loud.png")); })) << "no sound on the In meter";

    web->setHiddenLimit (1000);
    const int helper = web->getHelperProcessId();
    s.ed->setVisible (false);
    ASSERT_TRUE (waitFor ([&] { return web->getPageState() == zv::WebView::PageState::closed; }));
    // Two seconds of silence go through the rack while the page is away: counted in what the audio thread has
    // processed, which a busy machine may take longer than that to get through.
    level = 0.0f;
    const auto quietFrom = player.played.load();
    ASSERT_TRUE (waitFor ([&] { return player.played.load() >= quietFrom + 2 * static_cast<std::int64_t> (Player::rate); }))
        << "the audio thread did not go on";
    const int before = sent.size();
    s.ed->setVisible (true);
    ASSERT_TRUE (waitFor ([&] { return s.ed->isPageReady() && sent.size() > before + 10; }, startDeadlineMs));
    EXPECT_NE (web->getHelperProcessId(), helper);
    // The new page's first report holds the loud moment of the spell away.
    const auto first = sent[before];
    EXPECT_GT ((double) first["inPk"], 0.8);

    // The face once painted, and for four seconds more: the In meter stays at the floor. (An empty bar
    // reads 5; a peak shown would light the bar for 2.3 s and leave its hold mark, which alone reads 13,
    // for 7 s.)
    juce::Image a;
    ASSERT_TRUE (waitFor ([&] { return facePainted (a = screenshot ("away-silent-0.png")); })) << "the new page is not painted";
    EXPECT_LT (brightness (a, inBar), 9.0) << "first picture";
    const auto until = juce::Time::getMillisecondCounterHiRes() + 4000.0;
    for (int n = 1; juce::Time::getMillisecondCounterHiRes() < until; ++n)
    {
        a = screenshot ("away-silent-" + juce::String (n) + ".png");
        ASSERT_TRUE (a.isValid());
        EXPECT_LT (brightness (a, inBar), 9.0) << "picture " << n;
    }

    level = 0.9f;
    EXPECT_TRUE (waitFor ([&] { return lit (screenshot ("away-loud-again.png")); })) << "no sound on the In meter again";
    s.ed.reset();
}

// The window-size menu drops its list in a window of the web view helper's own, which the helper's toolkit
// destroys when the list closes. That is no sign of the page's window going: afterwards the helper's
// warnings still reach standard error, and the face still answers.
TEST (PageInApp, ClosingTheSizeMenuIsNoEndOfThePage)
{
    const kst::test::ScopedEnv warnings ("KST_WEBVIEW_WARN_ON_USR1", "1");
    kst::test::StderrCapture err;
    zv::ShellProcessor proc (zv::describePlugin());
    proc.winScale = 1.0;
    Session s (proc);
    ASSERT_TRUE (faceShown (s, "size-menu-face.png"));
    const DroppedList dropped (*s.ed);
    ASSERT_FALSE (dropped.shown.isEmpty()) << "no window of the helper's found";
    const int helper = dropped.helper;

    // Opened and closed: the list's window is destroyed. Opened again, the helper has taken that window's end.
    click (sizeMenu[0], sizeMenu[1]);
    juce::String list;
    ASSERT_TRUE (waitFor ([&] { return (list = dropped.find()).isNotEmpty(); })) << "the size menu's list did not drop";
    key ("Escape");
    ASSERT_TRUE (waitFor ([&] { return ! windowExists (list); })) << "the list's window was not destroyed";
    click (sizeMenu[0], sizeMenu[1]);
    ASSERT_TRUE (waitFor ([&] { return (list = dropped.find()).isNotEmpty(); })) << "the size menu's list did not drop again";

    // A warning of the helper's reaches standard error.
    const juce::String asked = "a warning asked for by a test";
    ASSERT_EQ (::kill (helper, SIGUSR1), 0);
    EXPECT_TRUE (waitFor ([&] { return err.text().contains (asked); })) << "the helper's warning did not reach standard error";

    // The list closes, and the face still answers a click.
    key ("Escape");
    EXPECT_TRUE (waitFor ([&] { return ! windowExists (list); }));
    EXPECT_TRUE (clickForChange (gateMedal[0], gateMedal[1], [&] { return chainOf (proc); }));
    EXPECT_EQ (s.ed->getWebView()->getHelperProcessId(), helper);
    EXPECT_EQ (s.ed->getWebView()->getPageState(), zv::WebView::PageState::shown);
}

// A user's press on the size menu drops its list while the button is still down (a press held a moment, as
// hands give it): the list then holds the pointer and takes the button's release. The page must still learn
// that the button came up; otherwise it takes the next press on the face for a second button pressed with
// the first, gives it no pointerdown, and a control that acts on its press (a medallion, a knob) misses it.
TEST (PageInApp, APressHeldWhileTheSizeMenuDropsCostsNoLaterClick)
{
    zv::ShellProcessor proc (zv::describePlugin());
    proc.winScale = 1.0;
    Session s (proc);
    ASSERT_TRUE (faceShown (s, "held-press-face.png"));
    const DroppedList dropped (*s.ed);
    ASSERT_FALSE (dropped.shown.isEmpty()) << "no window of the helper's found";
    const int helper = dropped.helper;

    // The button comes up only once the list has dropped (its window shown: the list holds the pointer by then).
    press (sizeMenu[0], sizeMenu[1]);
    juce::String list;
    ASSERT_TRUE (waitFor ([&] { return (list = dropped.find()).isNotEmpty(); })) << "the size menu's list did not drop";
    release();
    key ("Escape");
    ASSERT_TRUE (waitFor ([&] { return ! windowExists (list); })) << "the list's window was not destroyed";

    // The face takes the first click after.
    ASSERT_TRUE (clickForChange (gateMedal[0], gateMedal[1], [&] { return chainOf (proc); }));
    EXPECT_TRUE (waitFor ([&] { return chainOf (proc) == "eq,comp,sat,verb,gate,limit"; })) << chainOf (proc);
    EXPECT_EQ (s.ed->getWebView()->getHelperProcessId(), helper);
}
