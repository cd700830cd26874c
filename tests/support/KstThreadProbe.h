#pragma once

// The threads of this process as /proc shows them, for the tests and tools that measure how often a
// thread wakes: their ids, their names (as the system keeps them: 15 characters at most) and their
// context switches.

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <vector>

namespace kst::test::threads
{

/** The ids of this process's threads. */
inline std::vector<int> ids()
{
    std::vector<int> out;
    if (DIR* d = ::opendir ("/proc/self/task"))
    {
        while (const auto* e = ::readdir (d))
            if (e->d_name[0] != '.')
                out.push_back (std::atoi (e->d_name));
        ::closedir (d);
    }
    return out;
}

/** A thread's name as the system shows it; empty once the thread has ended. */
inline std::string nameOf (int tid)
{
    std::ifstream comm ("/proc/self/task/" + std::to_string (tid) + "/comm");
    std::string name;
    std::getline (comm, name);
    return name;
}

/** The threads whose name begins with `prefix`. */
inline std::vector<int> named (const std::string& prefix)
{
    std::vector<int> out;
    for (const int tid : ids())
        if (nameOf (tid).compare (0, prefix.size(), prefix) == 0)
            out.push_back (tid);
    return out;
}

/** How often a thread has been switched out so far (it slept, or was made to yield); -1 once it has
    ended. */
inline long long switchesOf (int tid)
{
    std::ifstream status ("/proc/self/task/" + std::to_string (tid) + "/status");
    if (! status)
        return -1;
    long long n = 0;
    for (std::string line; std::getline (status, line);)
        if (const auto at = line.find ("ctxt_switches:"); at != std::string::npos)
            n += std::atoll (line.c_str() + at + 14);
    return n;
}

/** The wait a thread of this process sleeps in now, when it is one that a loop sleeps in between its looks
    (a poll, a timed sleep; the calls of x86-64, where some of them have no number elsewhere); empty when it
    runs, waits otherwise, or has ended. */
inline std::string sleepingCallOf (int tid)
{
    std::ifstream file ("/proc/self/task/" + std::to_string (tid) + "/syscall");
    long call = -1;
    if (! (file >> call))
        return {};
    switch (call)
    {
        case SYS_poll: return "poll";
        case SYS_ppoll: return "ppoll";
        case SYS_select: return "select";
        case SYS_epoll_wait: return "epoll_wait";
        case SYS_nanosleep: return "nanosleep";
        case SYS_clock_nanosleep: return "clock_nanosleep";
        default: return {};
    }
}

} // namespace kst::test::threads
