#pragma once

// The processes of this machine as /proc lists them, for the web view and its helper: WebKit's processes
// under a helper are no children of the web view's, and the helper's own are reaped by GLib, so both
// look them up here rather than wait for them.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace zv::processes
{

/** One process: its id, parent and process group. */
struct Info
{
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

/** Calls `f (const Info&)` for every process that still runs. Zombies (ended, not yet reaped: they can
    do nothing more) and processes that end while the list is read are left out. */
template <typename Fn>
void forEachRunning (Fn&& f)
{
    DIR* d = ::opendir ("/proc");
    if (d == nullptr)
        return;
    while (const auto* e = ::readdir (d))
    {
        char* end = nullptr;
        const long id = std::strtol (e->d_name, &end, 10);
        if (id <= 0 || end == e->d_name || *end != '\0')
            continue;
        char path[48];
        std::snprintf (path, sizeof path, "/proc/%ld/stat", id);
        const int fd = ::open (path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[512];
        const auto n = ::read (fd, text, sizeof text - 1);
        ::close (fd);
        if (n <= 0)
            continue;
        text[n] = '\0';
        // "pid (name) state parent group ...": the name may hold spaces and parentheses, so the fields
        // are read after its last closing parenthesis.
        const char* rest = std::strrchr (text, ')');
        char state = 0;
        long parent = 0, group = 0;
        if (rest == nullptr || std::sscanf (rest + 1, " %c %ld %ld", &state, &parent, &group) != 3)
            continue;
        if (state == 'Z' || state == 'X')
            continue;
        f (Info { static_cast<pid_t> (id), static_cast<pid_t> (parent), static_cast<pid_t> (group) });
    }
    ::closedir (d);
}

/** Whether a process other than `except` still runs in process group `group`. */
inline bool groupRuns (pid_t group, pid_t except)
{
    bool found = false;
    forEachRunning ([&] (const Info& p) { found = found || (p.group == group && p.pid != except); });
    return found;
}

/** Children of `parent` that still run. */
template <typename Out>
void runningChildren (pid_t parent, Out& out)
{
    forEachRunning ([&] (const Info& p) {
        if (p.parent == parent)
            out.push_back (p.pid);
    });
}

} // namespace zv::processes
