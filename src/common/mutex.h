// Checked locks: a mutex, its scoped lock and a condition variable that clang's thread-safety
// analysis (-Wthread-safety) understands. A field marked DOVAN_GUARDED_BY(mu_) read without
// mu_ held, or a function marked DOVAN_REQUIRES(mu_) called without it, fails the clang
// build; other compilers see plain std::mutex code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define DOVAN_TSA(x) __attribute__((x))
#else
#define DOVAN_TSA(x)
#endif

#define DOVAN_CAPABILITY(x) DOVAN_TSA(capability(x))
#define DOVAN_SCOPED_CAPABILITY DOVAN_TSA(scoped_lockable)
#define DOVAN_GUARDED_BY(x) DOVAN_TSA(guarded_by(x))
#define DOVAN_PT_GUARDED_BY(x) DOVAN_TSA(pt_guarded_by(x))
#define DOVAN_REQUIRES(...) DOVAN_TSA(requires_capability(__VA_ARGS__))
#define DOVAN_EXCLUDES(...) DOVAN_TSA(locks_excluded(__VA_ARGS__))
#define DOVAN_ACQUIRE(...) DOVAN_TSA(acquire_capability(__VA_ARGS__))
#define DOVAN_RELEASE(...) DOVAN_TSA(release_capability(__VA_ARGS__))
#define DOVAN_TRY_ACQUIRE(...) DOVAN_TSA(try_acquire_capability(__VA_ARGS__))
#define DOVAN_RETURN_CAPABILITY(x) DOVAN_TSA(lock_returned(x))
#define DOVAN_NO_THREAD_SAFETY_ANALYSIS DOVAN_TSA(no_thread_safety_analysis)

namespace dovan {

class DOVAN_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() DOVAN_ACQUIRE() { mu_.lock(); }
    void unlock() DOVAN_RELEASE() { mu_.unlock(); }
    bool try_lock() DOVAN_TRY_ACQUIRE(true) { return mu_.try_lock(); }

    // For the analysis only: states that the caller holds this mutex.
    void assert_held() const DOVAN_TSA(assert_capability(this)) {}

private:
    friend class CondVar;
    std::mutex mu_;
};

// Holds the mutex for its scope; unlock() lets go early (a second unlock is a no-op).
class DOVAN_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) DOVAN_ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
    ~MutexLock() DOVAN_RELEASE() {
        if (held_) mu_->unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() DOVAN_RELEASE() {
        if (held_) mu_->unlock();
        held_ = false;
    }

private:
    friend class CondVar;
    Mutex* mu_;
    bool held_ = true;
};

// Waits release and retake the mutex the lock holds, so to the analysis it stays held.
class CondVar {
public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    void wait(MutexLock& lock) { wait_native(lock, [&](std::unique_lock<std::mutex>& ul) { cv_.wait(ul); }); }

    template <class Pred>
    void wait(MutexLock& lock, Pred pred) {
        wait_native(lock, [&](std::unique_lock<std::mutex>& ul) { cv_.wait(ul, pred); });
    }

    // False when the time ran out with `pred` still false.
    template <class Clock, class Duration, class Pred>
    bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& until, Pred pred) {
        bool ok = false;
        wait_native(lock, [&](std::unique_lock<std::mutex>& ul) { ok = cv_.wait_until(ul, until, pred); });
        return ok;
    }

    template <class Rep, class Period, class Pred>
    bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
        bool ok = false;
        wait_native(lock, [&](std::unique_lock<std::mutex>& ul) { ok = cv_.wait_for(ul, d, pred); });
        return ok;
    }

private:
    template <class F>
    void wait_native(MutexLock& lock, F&& f) DOVAN_NO_THREAD_SAFETY_ANALYSIS {
        std::unique_lock<std::mutex> ul(lock.mu_->mu_, std::adopt_lock);
        f(ul);
        ul.release();
    }

    std::condition_variable cv_;
};

}  // namespace dovan
