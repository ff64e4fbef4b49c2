// The process-wide 15-bit random generator and rand_range.
#include <atomic>

#include "core/runtime.h"

namespace {
// A linear congruential generator with the customary constants; 15 bits from its upper half.
std::atomic<uint32_t> g_rand_state{1};
}  // namespace

void rand_seed() {
    TimeVal now{};
    now_timeval(&now);
    g_rand_state = uint32_t(now.usec);
}

int rand_next15() {
    uint32_t old = g_rand_state.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = old * 1103515245u + 12345u;
    } while (!g_rand_state.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return int((next >> 16) & 0x7FFF);
}

uint32_t rand_range(uint32_t a, uint32_t b) {
    uint32_t lo = a < b ? a : b;
    uint32_t hi = a < b ? b : a;
    uint32_t d = hi - lo;
    int r = rand_next15();
    // The product in single precision, the division in double, truncated: lo + d*r/32768 never
    // reaches hi, and only 32768 distinct values can occur.
    float product = float(d) * float(r);
    return lo + uint32_t(double(product) / 32768.0);
}
