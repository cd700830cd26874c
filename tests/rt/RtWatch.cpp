// The counting allocation and wait functions of the real-time test program.
//
// operator new and delete are replaced outright (every form). The C allocation functions and the
// blocking calls are wrapped at link time (the linker's --wrap, see CMakeLists.txt): each __wrap_X
// counts when the calling thread is marked, then calls the real function __real_X.
#include "RtWatch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

namespace juce
{
// Keeps running totals of the heap and blocking calls made by threads that carry a per-thread
// mark, which an AudioScope sets and clears. Each replaced operator and wrapped C function first
// passes through one of three counting helpers, then does the real work through a __real_
// function, so behaviour stays the same whether or not the thread is marked. The totals are
// process-wide atomics shared by all marked threads, so a test resets them first, runs its marked
// calls and then reads them. SpinLock is only declared here because its wrapper handles nothing
// but a pointer to it.
class SpinLock;
}

namespace kst::rt
{
namespace
{
// Being thread_local, the mark on one thread leaves allocations made at the same moment on another
// uncounted. Its constant initial value means operator new can read it even during static
// initialisation, before main.
thread_local bool onAudioThread = false;        // set by AudioScope on the thread it lives on
std::atomic<long long> allocations { 0 };       // counted allocations
std::atomic<long long> deallocations { 0 };     // counted deallocations
std::atomic<long long> waits { 0 };             // counted blocking calls
// Holds only pointers to string literals, which live as long as the program, so storing one copies
// nothing and allocates nothing. A pointer to a temporary string would dangle by the time a test
// prints it.
std::atomic<const char*> lastCall { "" };       // the last counted call

// Must not allocate, lock or log: it runs inside malloc and operator new, so an allocation here on
// a marked thread would call it again without end.
inline void countAllocation (const char* what)
{
    if (onAudioThread)
    {
        // Relaxed order is enough because the increments themselves are atomic and the tests read
        // the totals after joining the marked thread, which makes its writes visible.
        allocations.fetch_add (1, std::memory_order_relaxed);
        lastCall.store (what, std::memory_order_relaxed);
    }
}

// A null pointer frees nothing, so free (nullptr) or deleting a null pointer leaves the total
// unchanged.
inline void countDeallocation (const void* p, const char* what)
{
    if (onAudioThread && p != nullptr)
    {
        deallocations.fetch_add (1, std::memory_order_relaxed);
        lastCall.store (what, std::memory_order_relaxed);
    }
}

// Counts the call, not the time spent: taking an uncontended mutex adds one just as a contended
// one does, so a lock that could block shows up even when it happened to be free.
inline void countWait (const char* what)
{
    if (onAudioThread)
    {
        waits.fetch_add (1, std::memory_order_relaxed);
        lastCall.store (what, std::memory_order_relaxed);
    }
}
} // namespace

// Four separate loads, not one snapshot. While a marked thread is still running, the name may
// belong to a later call than the totals include.
Counts counts()
{
    return { allocations.load(), deallocations.load(), waits.load(), lastCall.load() };
}

// Call it while no marked thread is running; a count arriving between these stores could be partly
// erased.
void reset()
{
    allocations = 0;
    deallocations = 0;
    waits = 0;
    lastCall = "";
}

// The mark is a plain flag, not a depth count. With two scopes nested on one thread, the end of
// the inner one clears the mark and the rest of the outer one goes uncounted. A scope must also
// end on the thread that began it.
AudioScope::AudioScope() { onAudioThread = true; }
AudioScope::~AudioScope() { onAudioThread = false; }

} // namespace kst::rt

using kst::rt::countAllocation;
using kst::rt::countDeallocation;
using kst::rt::countWait;

// ---- The real functions, reached through the linker's wrapping ----------------------------------------
extern "C"
{
void* __real_malloc (size_t);
void* __real_calloc (size_t, size_t);
void* __real_realloc (void*, size_t);
void __real_free (void*);
int __real_posix_memalign (void**, size_t, size_t);
void* __real_aligned_alloc (size_t, size_t);
int __real_pthread_mutex_lock (pthread_mutex_t*);
int __real_pthread_mutex_timedlock (pthread_mutex_t*, const struct timespec*);
int __real_pthread_rwlock_rdlock (pthread_rwlock_t*);
int __real_pthread_rwlock_wrlock (pthread_rwlock_t*);
int __real_pthread_cond_wait (pthread_cond_t*, pthread_mutex_t*);
int __real_pthread_cond_timedwait (pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
int __real_sem_wait (sem_t*);
int __real_sem_timedwait (sem_t*, const struct timespec*);
int __real_nanosleep (const struct timespec*, struct timespec*);
int __real_clock_nanosleep (clockid_t, int, const struct timespec*, struct timespec*);
int __real_usleep (useconds_t);
// juce::SpinLock::enter() const (the waiting entry; tryEnter is inline and never counted).
void __real__ZNK4juce8SpinLock5enterEv (const juce::SpinLock*);

void* __wrap_malloc (size_t n)
{
    countAllocation ("malloc");
    return __real_malloc (n);
}

void* __wrap_calloc (size_t count, size_t n)
{
    countAllocation ("calloc");
    return __real_calloc (count, n);
}

void* __wrap_realloc (void* p, size_t n)
{
    countAllocation ("realloc");
    // A realloc may release the old block, so with a non-null pointer one call adds one allocation
    // and one deallocation; with null it acts as malloc and adds only the allocation.
    countDeallocation (p, "realloc");
    return __real_realloc (p, n);
}

void __wrap_free (void* p)
{
    countDeallocation (p, "free");
    __real_free (p);
}

int __wrap_posix_memalign (void** out, size_t alignment, size_t n)
{
    countAllocation ("posix_memalign");
    return __real_posix_memalign (out, alignment, n);
}

void* __wrap_aligned_alloc (size_t alignment, size_t n)
{
    countAllocation ("aligned_alloc");
    return __real_aligned_alloc (alignment, n);
}

int __wrap_pthread_mutex_lock (pthread_mutex_t* m)
{
    countWait ("pthread_mutex_lock");
    return __real_pthread_mutex_lock (m);
}

int __wrap_pthread_mutex_timedlock (pthread_mutex_t* m, const struct timespec* t)
{
    countWait ("pthread_mutex_timedlock");
    return __real_pthread_mutex_timedlock (m, t);
}

int __wrap_pthread_rwlock_rdlock (pthread_rwlock_t* l)
{
    countWait ("pthread_rwlock_rdlock");
    return __real_pthread_rwlock_rdlock (l);
}

int __wrap_pthread_rwlock_wrlock (pthread_rwlock_t* l)
{
    countWait ("pthread_rwlock_wrlock");
    return __real_pthread_rwlock_wrlock (l);
}

int __wrap_pthread_cond_wait (pthread_cond_t* c, pthread_mutex_t* m)
{
    countWait ("pthread_cond_wait");
    return __real_pthread_cond_wait (c, m);
}

int __wrap_pthread_cond_timedwait (pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t)
{
    countWait ("pthread_cond_timedwait");
    return __real_pthread_cond_timedwait (c, m, t);
}

int __wrap_sem_wait (sem_t* s)
{
    countWait ("sem_wait");
    return __real_sem_wait (s);
}

int __wrap_sem_timedwait (sem_t* s, const struct timespec* t)
{
    countWait ("sem_timedwait");
    return __real_sem_timedwait (s, t);
}

int __wrap_nanosleep (const struct timespec* t, struct timespec* rest)
{
    countWait ("nanosleep");
    return __real_nanosleep (t, rest);
}

int __wrap_clock_nanosleep (clockid_t clock, int flags, const struct timespec* t, struct timespec* rest)
{
    countWait ("clock_nanosleep");
    return __real_clock_nanosleep (clock, flags, t, rest);
}

int __wrap_usleep (useconds_t us)
{
    countWait ("usleep");
    return __real_usleep (us);
}

// The name is the mangled form of the const member function, so the object arrives as an ordinary
// first argument. If the signature of enter() changed, the mangled name would change too and this
// wrapper would no longer catch it.
void __wrap__ZNK4juce8SpinLock5enterEv (const juce::SpinLock* lock)
{
    countWait ("juce::SpinLock::enter");
    __real__ZNK4juce8SpinLock5enterEv (lock);
}
} // extern "C"

// ---- Global operator new and delete, every form ------------------------------------------------------
namespace
{
// Goes straight to the real malloc: calling malloc would land in the wrapper and count one new
// expression twice, under the wrong name.
void* allocate (std::size_t n, const char* what)
{
    countAllocation (what);
    // malloc (0) may return null, which the throwing forms would take for exhausted memory, so a
    // request of 0 bytes asks for 1.
    return __real_malloc (n == 0 ? 1 : n);
}

void* allocateAligned (std::size_t n, std::align_val_t alignment, const char* what)
{
    countAllocation (what);
    void* p = nullptr;
    // posix_memalign rejects alignments smaller than a pointer. Where pointers take 8 bytes, a
    // request for 4 is raised to 8, which still satisfies the caller.
    const auto a = std::max<std::size_t> ((std::size_t) alignment, sizeof (void*));
    // Failure is reported by the return code, not through the pointer, so null is returned
    // explicitly for the callers to test.
    if (__real_posix_memalign (&p, a, n == 0 ? 1 : n) != 0)
        return nullptr;
    return p;
}

// Memory from both malloc and posix_memalign may be given to free, so this one function serves the
// plain and the aligned forms.
void release (void* p, const char* what)
{
    countDeallocation (p, what);
    __real_free (p);
}
} // namespace

void* operator new (std::size_t n)
{
    if (void* p = allocate (n, "operator new"))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t n)
{
    if (void* p = allocate (n, "operator new[]"))
        return p;
    throw std::bad_alloc();
}

// The nothrow forms pass a null result on to the caller instead of throwing.
void* operator new (std::size_t n, const std::nothrow_t&) noexcept { return allocate (n, "operator new (nothrow)"); }
void* operator new[] (std::size_t n, const std::nothrow_t&) noexcept { return allocate (n, "operator new[] (nothrow)"); }

void* operator new (std::size_t n, std::align_val_t a)
{
    if (void* p = allocateAligned (n, a, "operator new (aligned)"))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t n, std::align_val_t a)
{
    if (void* p = allocateAligned (n, a, "operator new[] (aligned)"))
        return p;
    throw std::bad_alloc();
}

void* operator new (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocateAligned (n, a, "operator new (aligned, nothrow)");
}

void* operator new[] (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocateAligned (n, a, "operator new[] (aligned, nothrow)");
}

void operator delete (void* p) noexcept { release (p, "operator delete"); }
void operator delete[] (void* p) noexcept { release (p, "operator delete[]"); }
void operator delete (void* p, const std::nothrow_t&) noexcept { release (p, "operator delete (nothrow)"); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { release (p, "operator delete[] (nothrow)"); }
// The size, like the alignment in the forms below, is not needed by free and is ignored; these
// overloads differ only in the name they record.
void operator delete (void* p, std::size_t) noexcept { release (p, "operator delete (sized)"); }
void operator delete[] (void* p, std::size_t) noexcept { release (p, "operator delete[] (sized)"); }
void operator delete (void* p, std::align_val_t) noexcept { release (p, "operator delete (aligned)"); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p, "operator delete[] (aligned)"); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release (p, "operator delete (aligned, nothrow)");
}
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release (p, "operator delete[] (aligned, nothrow)");
}
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p, "operator delete (sized, aligned)"); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept
{
    release (p, "operator delete[] (sized, aligned)");
}
