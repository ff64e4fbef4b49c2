#include "peers/common/program_run.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// Raised by the signal handler, which may run on any thread: a lock-free atomic, safe in a
// handler and ordered for the threads that read it.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex g_log_lock;

void on_signal(int) {
    g_stop = 1;
}

}  // namespace

void program_log(const char* program, const std::string& text) {
    char stamp[32];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::lock_guard<std::mutex> hold(g_log_lock);
    fprintf(stderr, "%s %s %s\n", program, stamp, text.c_str());
}

void stop_on_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a wait under way returns at once
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() {
    return g_stop != 0;
}

void program_stop() {
    g_stop = 1;
}
