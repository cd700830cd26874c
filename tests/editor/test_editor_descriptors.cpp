// The web view helper's standard descriptors in a host that has closed some of its own, with the real helper
// and the fixture page under a virtual display. A host that has closed a standard descriptor leaves its
// number to the next descriptor made: the link's pipes must not end up as the helper's output, nor reach
// WebKit's processes under it.

#include "EditorTestSupport.h"
#include "KstGuiTest.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zv;
using kst::test::childrenOf;
using kst::test::processName;
using kst::test::Session;

using kst::test::startDeadlineMs;
using kst::test::waitFor;

namespace
{

const auto* const guiEnvironment = ::testing::AddGlobalTestEnvironment (new kst::test::GuiEnvironment());

/** The file a descriptor stands for (a file, a device, a pipe, a socket), told by its device and inode. */
struct FileId
{
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator== (const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

std::optional<FileId> fileAt (const std::string& path)
{
    struct stat st {};
    if (::stat (path.c_str(), &st) != 0)
        return std::nullopt;
    return FileId { st.st_dev, st.st_ino };
}

/** What descriptor `fd` of process `pid` stands for; nothing when it is not open. Opens nothing. */
std::optional<FileId> fileOf (int pid, int fd) { return fileAt ("/proc/" + std::to_string (pid) + "/fd/" + std::to_string (fd)); }

/** The descriptors a process holds, and what each stands for. */
std::map<int, FileId> descriptorsOf (int pid)
{
    std::vector<int> numbers;
    if (DIR* d = ::opendir (("/proc/" + std::to_string (pid) + "/fd").c_str()))
    {
        while (const auto* e = ::readdir (d))
            if (e->d_name[0] != '.')
                numbers.push_back (std::atoi (e->d_name));
        ::closedir (d);
    }
    std::map<int, FileId> out;
    for (const int fd : numbers)
        if (const auto f = fileOf (pid, fd))
            out[fd] = *f;
    return out;
}

/** One run of a host with some of its standard descriptors closed; it says what it finds on `report` (a copy of
    the test program's standard error made before any was closed), never on its standard output or error. */
struct ClosedHost
{
    explicit ClosedHost (std::vector<int> closedIn) : closed (std::move (closedIn)) {}

    void say (const char* format, va_list args)
    {
        ::vdprintf (report, format, args);
        ::dprintf (report, "\n");
    }
    void say (const char* format, ...)
    {
        va_list args;
        va_start (args, format);
        say (format, args);
        va_end (args);
    }
    /** Says what is wrong. */
    void fault (const char* format, ...)
    {
        va_list args;
        va_start (args, format);
        say (format, args);
        va_end (args);
        ok = false;
    }

    /** What a descriptor stands for, in words. */
    std::string name (const std::optional<FileId>& f) const
    {
        if (! f)
            return "closed";
        if (f == devNull)
            return "/dev/null";
        if (f == hostStderr)
            return "the host's standard error";
        if (f == command)
            return "the link's command pipe";
        if (f == messages)
            return "the link's message pipe";
        return "another file";
    }

    /** Runs the host; true when all was right. Whatever was found, nothing of the editor's is left running. */
    bool run()
    {
        ShellProcessor proc (kst::test::testConfig());
        proc.winScale.store (0.5);
        Session s (proc);
        look (s);
        s.ed.reset();
        const auto patience = static_cast<int> ((HelperReaper::exitGrace + HelperReaper::killGrace).count()) + kst::test::deadlineMs;
        if (! waitFor ([] { return WebView::getClosingHelperCount() == 0; }, patience))
            fault ("a helper is still closing");
        return ok;
    }

    /** Ends the editor's first page, closes the descriptors and shows the editor again: what its new helper and
        WebKit's processes under it hold. */
    void look (Session& s)
    {
        auto* web = s.ed->getWebView();
        if (! waitFor ([&] { return s.ed->isPageReady(); }, startDeadlineMs))
            return fault ("the first page did not come");

        // Hidden beyond the limit, the page is ended, and its helper closed and reaped: from here on nothing of
        // the view's opens a descriptor until it is shown again and starts a new helper.
        web->setHiddenLimit (0);
        web->setVisible (false);
        if (! waitFor ([&] { return web->getPageState() == WebView::PageState::closed && WebView::getClosingHelperCount() == 0; }))
            return fault ("the hidden page was not ended");

        std::fflush (stdout);
        std::fflush (stderr);
        for (const int fd : closed)
            ::close (fd);
        web->setVisible (true); // starts the helper at once
        const int helper = web->getHelperProcessId();
        if (helper <= 0)
            return fault ("no helper started when the editor was shown again");
        command = fileOf (helper, 3);
        messages = fileOf (helper, 4);
        if (! command || ! messages)
            return fault ("the helper has no link pipes as its descriptors 3 and 4");

        // The closed numbers were free when the link was made, and are still: none is one of the link's ends,
        // which the host's own output would write into (nor anything else's, which would leave this run showing
        // nothing).
        for (const int fd : closed)
            if (const auto is = fileOf (::getpid(), fd))
                fault ("the host's closed descriptor %d is open again, as %s", fd, name (is).c_str());

        // The helper's input is /dev/null, and its output and standard error the host's standard error, or
        // /dev/null where the host has none.
        const bool hasStderr = std::find (closed.begin(), closed.end(), 2) == closed.end();
        const auto wanted = hasStderr ? hostStderr : devNull;
        for (const int fd : { 0, 1, 2 })
        {
            const auto want = fd == 0 ? devNull : wanted;
            const auto is = fileOf (helper, fd);
            if (! (is == want))
                fault ("the helper's descriptor %d is %s, not %s", fd, name (is).c_str(), name (want).c_str());
        }

        // WebKit's processes under the helper hold none of the link's pipes.
        const auto webkit = [&] {
            std::vector<int> out;
            for (const int p : childrenOf (helper))
                if (processName (p).startsWith ("WebKit"))
                    out.push_back (p);
            return out;
        };
        if (! waitFor ([&] { return (s.ed->isPageReady() && webkit().size() >= 2) || web->getHelperProcessId() != helper; }, startDeadlineMs))
            return fault ("WebKit's processes did not come under the helper");
        if (web->getHelperProcessId() != helper)
            return fault ("the helper ended before its page came");
        const auto processes = webkit();
        for (const int p : processes)
            for (const auto& [fd, f] : descriptorsOf (p))
                if (f == *command || f == *messages)
                    fault ("WebKit's process %d (%s) holds %s as its descriptor %d", p, processName (p).toRawUTF8(), name (f).c_str(), fd);
        if (ok)
            say ("the helper's input is /dev/null, its output and standard error %s; %zu of WebKit's processes hold no pipe of the link",
                 name (wanted).c_str(), processes.size());
    }

    const std::vector<int> closed;
    const int report = ::fcntl (2, F_DUPFD_CLOEXEC, 10);
    const std::optional<FileId> hostStderr = fileOf (::getpid(), 2), devNull = fileAt ("/dev/null");
    std::optional<FileId> command, messages;
    bool ok = true;
};

} // namespace

// Each case is a host of its own (a process of this program's, started afresh) that closes some of its standard
// descriptors while its editor is open, and shows the editor again after its page was ended: the new helper's
// input is /dev/null, its output and standard error the host's standard error or, where the host has none,
// /dev/null; never a pipe of the link, which WebKit's processes under it do not hold either.
TEST (EditorDescriptors, AHostsClosedStandardDescriptorsLeaveTheHelpersOutputItsOwn)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe"); // a fresh process for each case
    const std::vector<std::vector<int>> cases { {}, { 2 }, { 0, 2 }, { 1, 2 }, { 0, 1, 2 } };
    for (const auto& closed : cases)
    {
        juce::String what = "closed:";
        for (const int fd : closed)
            what << " " << fd;
        SCOPED_TRACE (what.toStdString());
        EXPECT_EXIT (
            {
                const bool ok = ClosedHost (closed).run();
                // Ended here, with the framework's GUI still up: its scratch folder goes first.
                static_cast<const kst::test::GuiEnvironment*> (guiEnvironment)->data.dir.deleteRecursively();
                std::_Exit (ok ? 0 : 1);
            },
            ::testing::ExitedWithCode (0), "hold no pipe of the link");
    }
}
