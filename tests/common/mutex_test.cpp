#include "common/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace dovan {
namespace {

struct Box {
    Mutex mu;
    CondVar cv;
    int value DOVAN_GUARDED_BY(mu) = 0;
};

TEST(Mutex, WaitSeesTheValueAnotherThreadSetAndGivesTheLockBackHeld) {
    Box box;
    std::thread setter([&] {
        MutexLock lock(box.mu);
        box.value = 7;
        box.cv.notify_all();
    });
    MutexLock lock(box.mu);
    box.cv.wait(lock, [&] {
        box.mu.assert_held();
        return box.value == 7;
    });
    box.value = 8;  // still held after the wait
    lock.unlock();
    setter.join();
    // The early unlock let go: another lock is possible on this thread.
    EXPECT_TRUE(box.mu.try_lock());
    EXPECT_EQ(box.value, 8);
    box.mu.unlock();
}

TEST(Mutex, TimedWaitReportsTimeoutWithThePredicateStillFalse) {
    Box box;
    MutexLock lock(box.mu);
    const bool ok = box.cv.wait_for(lock, std::chrono::milliseconds(5), [&] {
        box.mu.assert_held();
        return box.value != 0;
    });
    EXPECT_FALSE(ok);
    box.value = 1;
    EXPECT_TRUE(box.cv.wait_until(lock, std::chrono::steady_clock::now(), [&] {
        box.mu.assert_held();
        return box.value != 0;
    }));
}

}  // namespace
}  // namespace dovan
