#include "platform/process.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/scratch_fixture.h"

namespace dovan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set for a copy of this test program started by start_detached_self: where it reports.
constexpr const char* kReportVariable = "DOVAN_TEST_DETACHED_REPORT";

using ProcessTest = test::ScratchTest;

// Takes the signals over, sends itself some, and exits 0 when the watch heard exactly what
// it should.
[[noreturn]] void watch_own_signals() {
    QuitRequests requests;
    // One that comes before the watch waits for it.
    ::kill(::getpid(), SIGINT);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<QuitReason> got;
    auto watch = requests.watch([&](QuitReason reason) {
        std::lock_guard lock(mu);
        got.push_back(reason);
        cv.notify_all();
    });
    if (!watch) std::_Exit(10);
    auto wait_for = [&](std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
    };
    if (!wait_for(1)) std::_Exit(11);
    ::kill(::getpid(), SIGTERM);
    if (!wait_for(2)) std::_Exit(12);
    watch.reset();
    // Unwatched, a request neither ends the process nor reaches the old handler.
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    const std::vector<QuitReason> want{QuitReason::Interrupt, QuitReason::Terminate};
    std::_Exit(got == want ? 0 : 13);
}

// Becomes a shell whose exit status shows the arguments it was given.
[[noreturn]] void become_shell() {
    std::string a0 = "sh", a1 = "-c", a2 = "exit $#$1", a3 = "x", a4 = "7";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    (void)replace_process("/bin/sh", argv);
    std::_Exit(99);
}

TEST(QuitRequestsTest, EachSignalReachesTheWatchAsItsKind) {
    // In a fresh process of its own: the signals stay blocked once taken over, and the
    // child starts a thread (which a plain fork of a threaded sanitizer build may not).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(watch_own_signals(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessTest, ProgramsAreFoundRunAndReplaced) {
    const auto self = current_program();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->is_absolute());
    EXPECT_EQ(self->filename(), "test_platform");
    EXPECT_TRUE(can_run(*self));

    const fs::path plain = dir / "plain";
    std::ofstream(plain) << "#!/bin/sh\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(can_run(plain));
    fs::permissions(plain, fs::perms::owner_all);
    EXPECT_TRUE(can_run(plain));
    EXPECT_FALSE(can_run(dir / "missing"));

    // A failed replacement comes back with the reason and the process goes on.
    std::string arg0 = "missing";
    char* none[] = {arg0.data(), nullptr};
    EXPECT_EQ(replace_process(dir / "missing", none), errno_text(ENOENT));

    // A successful one keeps the arguments it is given.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(become_shell(), ::testing::ExitedWithCode(17), "");
}

// The copy of this program that the next test starts; skipped in ordinary runs.
TEST(DetachedChild, ReportsItsSession) {
    const char* report = std::getenv(kReportVariable);
    if (report == nullptr) GTEST_SKIP() << "only run as a started copy";
    std::ostringstream text;
    text << (::getsid(0) == ::getpid() ? "own session" : "parent's session") << '\n';
    const fs::path tmp = std::string(report) + ".tmp";
    std::ofstream(tmp) << text.str();
    fs::rename(tmp, report);
}

TEST_F(ProcessTest, StartedCopyRunsInASessionOfItsOwn) {
    const fs::path report = dir / "report";
    ASSERT_EQ(::setenv(kReportVariable, report.c_str(), 1), 0);
    const Status started = start_detached_self({"--gtest_filter=DetachedChild.ReportsItsSession"});
    ::unsetenv(kReportVariable);
    ASSERT_TRUE(started) << started.error().text;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(report));
    std::ifstream in(report);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "own session");
}

}  // namespace
}  // namespace dovan
