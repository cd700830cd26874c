#pragma once

// Watches what a thread does while it plays the audio thread: every heap allocation and deallocation
// (all forms of the global operator new and delete, and malloc, calloc, realloc, free and the aligned
// allocators reached from our code or JUCE's) and every blocking wait (a JUCE spin lock entered with
// waiting, a mutex or read-write lock taken with waiting, a condition or semaphore wait, a sleep).
// Counting happens only while `AudioScope` is alive on the calling thread; other threads and other
// times are never counted.

#include <cstddef>

namespace kst::rt
{

/** What the watched threads did. */
struct Counts
{
    long long allocations = 0;   // operator new (all forms), malloc, calloc, realloc, aligned allocators
    long long deallocations = 0; // operator delete (all forms) of a non-null pointer, free, realloc
    long long waits = 0;         // blocking locks, condition and semaphore waits, sleeps
    const char* last = "";       // name of the last call counted
};

/** Totals since the last `reset()`. */
Counts counts();

/** Sets every total back to zero. */
void reset();

/** Marks the calling thread as the audio thread while it lives. */
struct AudioScope
{
    AudioScope();
    ~AudioScope();
    AudioScope (const AudioScope&) = delete;
    AudioScope& operator= (const AudioScope&) = delete;
};

} // namespace kst::rt
