// The one way to wake a thread that pauses between turns: any thread may notify; the
// paused one returns early. A notification that comes while nobody waits is kept for the
// next wait, so work that arrives between a look and the pause is never slept through.
#pragma once

#include <utility>

#include "common/mutex.h"
#include "platform/clock.h"

namespace dovan {

class WakeSignal {
public:
    void notify() DOVAN_EXCLUDES(mu_) {
        {
            MutexLock lock(mu_);
            pending_ = true;
        }
        cv_.notify_one();
    }

    // Consumes a pending notification; true when there was one.
    bool take() DOVAN_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return std::exchange(pending_, false);
    }

    // Waits at most `max` of real time; true when woken (the notification is consumed).
    bool wait_for(Duration max) DOVAN_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        const bool woken = cv_.wait_for(lock, max, [&] {
            mu_.assert_held();
            return pending_;
        });
        pending_ = false;
        return woken;
    }

private:
    Mutex mu_;
    CondVar cv_;
    bool pending_ DOVAN_GUARDED_BY(mu_) = false;
};

}  // namespace dovan
