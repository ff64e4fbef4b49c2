/*
 * Tests the runtime helpers: time differences, ranged random numbers, bounded formatting and
 * scanning, decimal parsing, sleeping, thread start with a bounded join, and a recursive lock held
 * across threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/runtime.h"

namespace {

TEST(ElapsedUs, NeverSetFutureAndPast) {
    // elapsed_us clamps unset, negative and future times to 0 rather than wrapping.
    EXPECT_EQ(elapsed_us(TimeVal{0, 0}), 0u);
    EXPECT_EQ(elapsed_us(TimeVal{-5, 0}), 0u);
    TimeVal now{};
    ASSERT_EQ(now_timeval(&now), 0);
    EXPECT_EQ(elapsed_us(TimeVal{now.sec + 1, now.usec}), 0u);

    // 2.5 s ago, expressed with a borrowed second.
    TimeVal past{now.sec - 2, now.usec - 500000};
    // Example: with now.usec = 200000 the subtraction gives -300000. That becomes 700000 with one
    // more second taken, so the time is still 2.5 s ago.
    if (past.usec < 0) {
        past.usec += 1000000;
        past.sec -= 1;
    }
    uint32_t e = elapsed_us(past);
    EXPECT_GE(e, 2500000u);
    // The upper bound leaves a second of slack for scheduling delays.
    EXPECT_LT(e, 3500000u);
    EXPECT_EQ(now_timeval(nullptr), -1);
}

TEST(RandRange, UpperBoundIsNeverReturned) {
    rand_seed();
    struct Case {
        uint32_t a, b, lo, hi_inclusive;
    } cases[] = {{2000, 65000, 2000, 64998}, {5, 60, 5, 59}, {60, 5, 5, 59}, {1, 18, 1, 17}};
    for (const Case& c : cases) {
        uint32_t seen_min = UINT32_MAX, seen_max = 0;
        for (int i = 0; i < 200000; i++) {
            uint32_t v = rand_range(c.a, c.b);
            seen_min = std::min(seen_min, v);
            seen_max = std::max(seen_max, v);
        }
        EXPECT_GE(seen_min, c.lo) << c.a << "," << c.b;
        EXPECT_LE(seen_max, c.hi_inclusive) << c.a << "," << c.b;
        if (c.hi_inclusive - c.lo < 100) {
            // Small ranges are covered end to end.
            EXPECT_EQ(seen_min, c.lo);
            EXPECT_EQ(seen_max, c.hi_inclusive);
        }
    }
    for (int i = 0; i < 100; i++) EXPECT_EQ(rand_range(7, 7), 7u);
    // rand_next15 yields 15-bit values, so nothing above 32767.
    for (int i = 0; i < 100000; i++) ASSERT_LE(rand_next15(), 32767);
}

TEST(FormatBounded, CutsKeepsTerminatorAndReportsFullLength) {
    char buf[16];
    memset(buf, 'x', sizeof buf);
    // Like snprintf, the return value is the full length the text needed (20), while the buffer
    // keeps 15 characters and the terminator.
    EXPECT_EQ(format_bounded(buf, sizeof buf, "%s", "abcdefghijklmnopqrst"), 20);
    EXPECT_STREQ(buf, "abcdefghijklmno");
    EXPECT_EQ(format_bounded(buf, sizeof buf, "%d|%s", 42, "ok"), 5);
    EXPECT_STREQ(buf, "42|ok");
}

TEST(ScanText, CountsConversionsAndHonoursWidths) {
    char addr[16];
    short port = 0;
    // The return value counts the successful conversions, and the %15[ width bounds what is
    // written to addr.
    EXPECT_EQ(scan_text("10.0.0.1:8888", "%15[0-9,.]:%hd", addr, &port), 2);
    EXPECT_STREQ(addr, "10.0.0.1");
    EXPECT_EQ(port, 8888);
    // A longer address text stops at the width instead of overrunning the destination.
    EXPECT_EQ(scan_text("1111111111111111111111:5", "%15[0-9,.]:%hd", addr, &port), 1);
    EXPECT_EQ(strlen(addr), 15u);
    int number = 0;
    EXPECT_EQ(scan_text("", "%d", &number), 0);  // input failure counts as no conversion
    EXPECT_EQ(scan_text(nullptr, "%d", &number), 0);
}

TEST(TextToInt, CustomaryDecimalReading) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"123abc", 123}, {"-45", -45}, {"  +7", 7}, {"abc", 0}, {"", 0},
                 {nullptr, 0},    {"99999999999", INT32_MAX}};
    for (const Case& c : cases)
        EXPECT_EQ(text_to_int(c.text), c.value) << (c.text ? c.text : "(null)");
}

TEST(SleepUs, MillisecondGranularity) {
    TimeVal start{};
    now_timeval(&start);
    sleep_us(50000);
    // A millisecond under the request is tolerated for rounding in the sleep.
    EXPECT_GE(elapsed_us(start), 49000u);
}

std::atomic<int> g_release{0};
std::atomic<int> g_ran{0};

void wait_for_release(void*) {
    // Polls every 10 ms for at most 500 rounds, about 5 s, so the thread ends even if it is never
    // released.
    for (int i = 0; i < 500 && !g_release; i++) sleep_us(10000);
    g_ran = 1;
}

TEST(ThreadThreaded, BoundedJoinReportsWhetherTheThreadEnded) {
    g_release = 0;
    g_ran = 0;
    ThreadHandle slow;
    ASSERT_EQ(thread_start(&slow, wait_for_release, nullptr), 0);
    // A bounded join that times out detaches the thread, clears impl and returns 0.
    EXPECT_EQ(thread_join(&slow, 50), 0);  // still running: left detached
    EXPECT_EQ(slow.impl, nullptr);
    g_release = 1;
    // Waits for the detached thread to finish before the shared flags are reset for the next
    // thread.
    for (int i = 0; i < 500 && !g_ran; i++) sleep_us(10000);
    EXPECT_EQ(g_ran, 1);

    ThreadHandle quick;
    ASSERT_EQ(thread_start(&quick, wait_for_release, nullptr), 0);
    // A timeout of -1 waits without limit, and a join that succeeds returns 1.
    EXPECT_EQ(thread_join(&quick, -1), 1);
    EXPECT_EQ(thread_join(&quick), 1);  // an empty handle joins at once
}

struct LockProbe {
    RecursiveLock lock;
    std::atomic<int> got_it{0};
};

void take_lock(void* arg) {
    auto* probe = static_cast<LockProbe*>(arg);
    LockHold hold(probe->lock);
    probe->got_it = 1;
}

TEST(RecursiveLockThreaded, ReenterableByItsOwnerExclusiveToOthers) {
    LockProbe probe;
    lock_init(&probe.lock);
    ThreadHandle other;
    {
        LockHold outer(probe.lock);
        {
            LockHold inner(probe.lock);  // re-entry by the owner must not block
            // The other thread starts while the lock is held twice. Leaving only the inner hold
            // must not let it in.
            ASSERT_EQ(thread_start(&other, take_lock, &probe), 0);
        }
        sleep_us(30000);
        EXPECT_EQ(probe.got_it, 0);  // the outer hold still excludes the other thread
    }
    // The other thread gets the lock only after the outer hold ends, which the join and got_it
    // then confirm.
    EXPECT_EQ(thread_join(&other, -1), 1);
    EXPECT_EQ(probe.got_it, 1);
}

}  // namespace
