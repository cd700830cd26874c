/*
 * Reads /proc afresh at each call to answer questions about this process, its children and its
 * threads, and keeps no state between calls. Process ids flow from the tree walks into the
 * functions that sum processor time and memory or look for descriptors. Thread ids flow the same
 * way, from a set the caller took earlier into the comparison and rate functions. What ends
 * between two reads drops out of the result instead of raising an error, and functions that wait
 * keep the message loop running meanwhile.
 */
#include "Probes.h"

#include "HostLoop.h"
#include "KstThreadProbe.h"
#include "ZvProcesses.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace kst::cycle
{
namespace
{

/** The processes `roots` and every running process under them. */
std::vector<int> treesOf (std::vector<int> roots)
{
    std::vector<int> out;
    // `roots` doubles as the work list: each process taken off its end goes to the output before
    // its children are looked up, so a parent comes before its descendants.
    while (! roots.empty())
    {
        const int p = roots.back();
        roots.pop_back();
        out.push_back (p);
        zv::processes::runningChildren (p, roots);
    }
    return out;
}

} // namespace

juce::String processName (int pid)
{
    // A process that is gone gives an empty name. The trim drops the newline that ends comm,
    // without which the comparisons with a plain name would fail.
    return juce::File ("/proc/" + juce::String (pid) + "/comm").loadFileAsString().trim();
}

std::vector<int> helpers()
{
    std::vector<int> children, out;
    zv::processes::runningChildren (::getpid(), children);
    // Linux keeps 15 characters of a comm, and "kestrow-webview" is exactly 15: a longer name
    // would never match here.
    for (int p : children)
        if (processName (p) == "kestrow-webview")
            out.push_back (p);
    return out;
}

std::vector<int> helperTrees() { return treesOf (helpers()); }

std::vector<int> processesUnderThis()
{
    std::vector<int> children;
    zv::processes::runningChildren (::getpid(), children);
    return treesOf (children);
}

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

long long ticksOf (const std::vector<int>& pids)
{
    long long sum = 0;
    for (int p : pids)
    {
        // The name in stat may itself hold spaces and brackets, so the split starts after the last
        // ")". The space left there makes token 0 empty, which puts stat's field N at N - 2: utime
        // (14) at 12, stime (15) at 13.
        const auto fields = juce::StringArray::fromTokens (
            juce::File ("/proc/" + juce::String (p) + "/stat").loadFileAsString().fromLastOccurrenceOf (")", false, false), " ", "");
        // A process that has gone adds nothing, so a later sum over the same ids can be lower than
        // an earlier one.
        if (fields.size() > 13)
            sum += fields[12].getLargeIntValue() + fields[13].getLargeIntValue();
    }
    return sum;
}

double memoryOf (const std::vector<int>& pids)
{
    double kb = 0;
    for (int p : pids)
    {
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/" + juce::String (p) + "/smaps_rollup").loadFileAsString());
        // The colon keeps out the other lines that begin with Pss, such as Pss_Anon, which would
        // count the same memory twice.
        for (auto& l : lines)
            if (l.startsWith ("Pss:"))
                kb += l.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue();
    }
    return kb / 1024.0;
}

bool leftProcesses (double seconds)
{
    const auto start = now();
    runLoopUntil ([] { return processesUnderThis().empty() && unreapedHelpers().empty(); }, seconds * 1000.0);
    // Both lists are read again after the wait, and they alone decide the result. A helper still
    // running appears in both.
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

std::map<std::string, double> wakeRates (const std::vector<int>& tids, double seconds)
{
    namespace threads = kst::test::threads;
    std::vector<long long> before;
    for (const int tid : tids)
        before.push_back (threads::switchesOf (tid));
    // The loop can run past the time asked for, so the rate divides by the time measured: 330
    // switches in 3.3 s give 100 a second.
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

std::vector<int> threadsBeside (const std::vector<int>& host)
{
    std::vector<int> out;
    for (const int tid : kst::test::threads::ids())
        if (std::find (host.begin(), host.end(), tid) == host.end())
            out.push_back (tid);
    return out;
}

bool waitForThreadsBeside (const std::vector<int>& host, const std::vector<std::string>& names, double ms)
{
    return runLoopUntil ([&] {
        // Names are read anew on each pass, since a thread may take its name after it has started.
        std::vector<std::string> present;
        for (const int tid : threadsBeside (host))
            present.push_back (kst::test::threads::nameOf (tid));
        for (auto& name : names)
            if (std::find (present.begin(), present.end(), name) == present.end())
                return false;
        return true;
    }, ms);
}

std::string descriptorTarget (int pid, int fd)
{
    char link[64], buf[PATH_MAX];
    std::snprintf (link, sizeof link, "/proc/%d/fd/%d", pid, fd);
    // readlink writes no terminating zero, so the string is built from the length returned; a
    // failure (-1) gives an empty one.
    const auto n = ::readlink (link, buf, sizeof buf - 1);
    return n > 0 ? std::string (buf, (size_t) n) : std::string();
}

std::vector<std::string> holdersOf (const std::vector<int>& pids, const std::vector<std::string>& targets)
{
    std::vector<std::string> out;
    for (const int pid : pids)
        for (auto& entry : juce::File ("/proc/" + juce::String (pid) + "/fd").findChildFiles (juce::File::findFiles, false))
        {
            const auto what = descriptorTarget (pid, entry.getFileName().getIntValue());
            // Descriptors are matched by what they stand for, not by number, so an inherited copy
            // is found under any number. Both ends of a pipe read the same, so holding either one
            // counts.
            if (std::find (targets.begin(), targets.end(), what) != targets.end())
                out.push_back (std::to_string (pid) + " (" + processName (pid).toStdString() + ") holds " + what
                               + " as descriptor " + entry.getFileName().toStdString());
        }
    return out;
}

} // namespace kst::cycle
