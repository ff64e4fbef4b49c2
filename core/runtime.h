// Runtime half of the platform layer: wall-clock time, intervals, millisecond sleeps, the
// 15-bit random generator, bounded text formatting and scanning, threads and recursive locks.
// Everything above this layer calls these instead of the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>

// Seconds since 1970-01-01 UTC and microseconds 0..999999; sec == 0 means "never".
struct alignas(8) TimeVal {  // aligned so std::atomic<TimeVal> is lock-free everywhere
    int32_t sec;
    int32_t usec;
};

int now_timeval(TimeVal* out);        // 0, or -1 with no place to write
uint32_t elapsed_us(const TimeVal& t);  // 0 for never-set or future times; wraps after ~71 min
int64_t time_now_s();
void sleep_us(uint32_t us);  // millisecond granularity: below 1000 it only yields
void sleep_s(uint32_t s);

void rand_seed();
int rand_next15();                          // 0..32767
uint32_t rand_range(uint32_t a, uint32_t b);  // [min, max): the larger bound is never returned

int format_bounded(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int format_unbounded(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Every %s and %[ conversion given to scan_text carries a width that fits its destination.
int scan_text(const char* text, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));
int text_to_int(const char* text);

// Threads. A handle is empty until thread_start fills it.
struct ThreadImpl;
struct ThreadHandle {
    ThreadImpl* impl = nullptr;
};
using ThreadFunction = void (*)(void* arg);
int thread_start(ThreadHandle* handle, ThreadFunction fn, void* arg);  // 0, or -1
// Waits up to timeout_ms (negative: without limit) for the thread to end. Returns 1 when it
// ended and was joined, 0 when the wait ran out: the thread is then left running detached.
// Either way the handle is released and emptied.
int thread_join(ThreadHandle* handle, int timeout_ms = 2000);

// A wake-up signal between threads: a waiter returns as soon as another thread signals, or when
// its time-out runs out. A signal given while nobody waits is kept for the next wait.
struct WakeEvent {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
};
void event_signal(WakeEvent* event);
bool event_wait_us(WakeEvent* event, uint32_t us);  // true when woken by a signal

// Recursive lock for threads of one process.
struct RecursiveLock {
    std::recursive_mutex mutex;
};
int lock_init(RecursiveLock* lock);
int lock_enter(RecursiveLock* lock);
int lock_leave(RecursiveLock* lock);
int lock_delete(RecursiveLock* lock);

// Holds a lock for a scope.
class LockHold {
public:
    explicit LockHold(RecursiveLock& lock) : lock_(lock) { lock_enter(&lock_); }
    ~LockHold() { lock_leave(&lock_); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    RecursiveLock& lock_;
};
