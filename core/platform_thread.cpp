// Threads with a bounded join, and recursive locks.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/runtime.h"

namespace {
// Shared between the handle and the running thread, so a thread left running after a timed-out
// join still has a place to report its end.
struct ThreadEnd {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};
}  // namespace

struct ThreadImpl {
    std::thread thread;
    std::shared_ptr<ThreadEnd> end;
};

int thread_start(ThreadHandle* handle, ThreadFunction fn, void* arg) {
    if (!handle || !fn) return -1;
    auto* impl = new ThreadImpl;
    impl->end = std::make_shared<ThreadEnd>();
    // The lambda keeps its own shared_ptr to ThreadEnd, so a detached thread can still mark done
    // after impl is deleted.
    impl->thread = std::thread([fn, arg, end = impl->end] {
        fn(arg);
        std::lock_guard<std::mutex> hold(end->mutex);
        end->done = true;
        end->cv.notify_all();
    });
    handle->impl = impl;
    return 0;
}

int thread_join(ThreadHandle* handle, int timeout_ms) {
    if (!handle || !handle->impl) return 1;
    ThreadImpl* impl = handle->impl;
    // The handle is cleared first, so a second join on it returns 1 at once.
    handle->impl = nullptr;
    bool ended;
    {
        std::unique_lock<std::mutex> hold(impl->end->mutex);
        if (timeout_ms < 0) {
            // The predicate covers a thread that ended before the wait began and also spurious
            // wakeups. A negative timeout waits without limit.
            impl->end->cv.wait(hold, [&] { return impl->end->done; });
            ended = true;
        } else {
            ended = impl->end->cv.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                           [&] { return impl->end->done; });
        }
    }
    if (ended) {
        impl->thread.join();
    } else {
        // A thread that has not ended is detached and keeps running. Its ThreadEnd lives on
        // through the lambda's shared_ptr.
        impl->thread.detach();
    }
    delete impl;
    return ended ? 1 : 0;
}

// lock_init and lock_delete do nothing, because the mutex inside RecursiveLock is ready from its
// construction.
int lock_init(RecursiveLock*) { return 0; }
int lock_enter(RecursiveLock* lock) {
    lock->mutex.lock();
    return 0;
}
int lock_leave(RecursiveLock* lock) {
    lock->mutex.unlock();
    return 0;
}
int lock_delete(RecursiveLock*) { return 0; }

void event_signal(WakeEvent* event) {
    {
        std::lock_guard<std::mutex> hold(event->mutex);
        event->signalled = true;
    }
    event->cv.notify_one();
}

bool event_wait_us(WakeEvent* event, uint32_t us) {
    std::unique_lock<std::mutex> hold(event->mutex);
    bool woken = event->cv.wait_for(hold, std::chrono::microseconds(us),
                                    [&] { return event->signalled; });
    // signalled is cleared whether the wait was woken or timed out, so one signal ends at most one
    // wait. A signal sent before the wait starts is not lost.
    event->signalled = false;
    return woken;
}
