// Wall-clock time and sleeping on POSIX.
#include <sys/time.h>

#include <chrono>
#include <thread>

#include "core/runtime.h"

int now_timeval(TimeVal* out) {
    if (!out) return -1;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    out->sec = int32_t(tv.tv_sec);
    out->usec = int32_t(tv.tv_usec);
    return 0;
}

uint32_t elapsed_us(const TimeVal& t) {
    if (t.sec <= 0) return 0;
    TimeVal now{};
    now_timeval(&now);
    // A stored time later than now, also within the same second, has no elapsed time yet.
    if (now.sec < t.sec || (now.sec == t.sec && now.usec < t.usec)) return 0;
    // Modulo 2^32 on purpose: callers measure intervals of a few minutes at most.
    return uint32_t(uint32_t(now.sec - t.sec) * 1000000u + uint32_t(now.usec) - uint32_t(t.usec));
}

int64_t time_now_s() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec);
}

void sleep_us(uint32_t us) {
    uint32_t ms = us / 1000;
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void sleep_s(uint32_t s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }
