#pragma once

// What kst_editor_cycle reads of the processes under it and of its own threads and descriptors, from /proc:
// the web view helpers and WebKit's processes under them, their processor time and memory, the wake-ups
// of threads, and who holds a descriptor.

#include <juce_core/juce_core.h>

#include <map>
#include <string>
#include <vector>

namespace kst::cycle
{

//==============================================================================
// Processes

/** The name a process goes by (its comm). */
juce::String processName (int pid);

/** The web view helpers of this process. */
std::vector<int> helpers();

/** The web view helpers of this process and every process under them. */
std::vector<int> helperTrees();

/** Every running process under this one. */
std::vector<int> processesUnderThis();

/** This process's web view helpers in any state: an ended helper stays here until the plug-in reaps it. */
std::vector<int> unreapedHelpers();

/** CPU ticks (user and system) of these processes. */
long long ticksOf (const std::vector<int>& pids);

/** Proportional set size of these processes, MB. */
double memoryOf (const std::vector<int>& pids);

/** Waits (message loop running) until no process under this one runs and every helper has been reaped, at
    most `seconds`; prints and ends what is left, and tells whether anything was. */
bool leftProcesses (double seconds);

//==============================================================================
// Threads

/** Wake-ups a second of each of `tids` over `seconds` of the running message loop, by thread name (the
    highest of threads of one name); a thread that ends meanwhile is not counted. */
std::map<std::string, double> wakeRates (const std::vector<int>& tids, double seconds);

/** This process's threads that are not among `host`'s. */
std::vector<int> threadsBeside (const std::vector<int>& host);

/** Runs the message loop until, for each of `names`, a thread of this process that is not among `host`'s goes
    by that name, at most `ms`; tells whether they all do. A thread that names itself once it runs has started
    when its name shows. */
bool waitForThreadsBeside (const std::vector<int>& host, const std::vector<std::string>& names, double ms);

//==============================================================================
// Descriptors

/** What a descriptor of a process stands for ("pipe:[123]", "socket:[45]", a file's path); empty when it is
    not open. */
std::string descriptorTarget (int pid, int fd);

/** Processes of `pids` that hold a descriptor standing for one of `targets`: one line for each. */
std::vector<std::string> holdersOf (const std::vector<int>& pids, const std::vector<std::string>& targets);

} // namespace kst::cycle
