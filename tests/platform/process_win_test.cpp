// The process on Windows: its own file, what may run, and a detached copy of itself that
// gets its arguments exactly, Chinese, blanks, quotes and backslashes included.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/utf8_path.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/scratch_fixture.h"
#include "platform/win/wide.h"

namespace dovan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kReportVariable = "DOVAN_TEST_DETACHED_REPORT";

using ProcessWin = test::ScratchTest;

TEST_F(ProcessWin, ProgramsAreFoundAndOnlyExecutablesRun) {
    const auto self = current_program();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->is_absolute());
    EXPECT_EQ(self->filename(), "test_platform.exe");
    EXPECT_TRUE(can_run(*self));

    std::ofstream(dir / "notes.txt") << "x";
    std::ofstream(dir / "fake.EXE") << "x";  // named so: CreateProcess would be asked
    fs::create_directory(dir / "folder.exe");
    EXPECT_FALSE(can_run(dir / "notes.txt"));
    EXPECT_TRUE(can_run(dir / "fake.EXE"));
    EXPECT_FALSE(can_run(dir / "folder.exe"));
    EXPECT_FALSE(can_run(dir / "missing.exe"));

    // A failed replacement comes back with the reason and the process goes on.
    std::string arg0 = "missing";
    char* none[] = {arg0.data(), nullptr};
    EXPECT_FALSE(replace_process(dir / "missing.exe", none).empty());
}

// Ctrl+C of the console reaches the watch as an interrupt, one sent before the watch began
// included. (A close, logoff or shutdown cannot be sent by a program.)
TEST(QuitRequestsWin, CtrlCReachesTheWatchAsAnInterrupt) {
    // A console of the test's own: the one a test driver leaves may not take events.
    FreeConsole();
    AllocConsole();
    QuitRequests requests;
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<QuitReason> got;
    auto watch = requests.watch([&](QuitReason reason) {
        std::lock_guard lock(mu);
        got.push_back(reason);
        cv.notify_all();
    });
    ASSERT_NE(watch, nullptr);
    auto wait_for = [&](std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
    };
    ASSERT_TRUE(wait_for(1));
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    ASSERT_TRUE(wait_for(2));
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector<QuitReason>{QuitReason::Interrupt, QuitReason::Interrupt}));
}

// The copy the next test starts; skipped in ordinary runs.
TEST(DetachedChild, ReportsItsArguments) {
    const auto report = env_text(kReportVariable);
    if (!report) GTEST_SKIP() << "only run as a started copy";
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    ASSERT_NE(argv, nullptr);
    std::ostringstream text;
    for (int i = 2; i < argc; ++i) text << win::narrow(argv[i]) << '\n';
    LocalFree(argv);
    const fs::path tmp = utf8_path(*report + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text.str();
    fs::rename(tmp, utf8_path(*report));
}

TEST_F(ProcessWin, StartedCopyGetsItsArgumentsExactly) {
    const fs::path report = dir / "报告";
    ASSERT_TRUE(SetEnvironmentVariableW(win::widen(kReportVariable).c_str(), report.c_str()));
    const std::vector<std::string> odd = {"带 空格", "say \"hi\"", "C:\\dir\\", "tail\\\\\"q", ""};
    std::vector<std::string> args = {"--gtest_filter=DetachedChild.ReportsItsArguments"};
    args.insert(args.end(), odd.begin(), odd.end());
    const Status started = start_detached_self(args);
    SetEnvironmentVariableW(win::widen(kReportVariable).c_str(), nullptr);
    ASSERT_TRUE(started) << started.error().text;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(report));
    std::ifstream in(report, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, odd);
}

// The pair of copies the next test starts: the first becomes the second, which ends with
// a code that tells which arguments it got. Skipped in ordinary runs.
constexpr const char* kReplaceVariable = "DOVAN_TEST_REPLACE";

TEST(ReplacingChild, BecomesTheReplacedOne) {
    if (!env_text(kReplaceVariable)) GTEST_SKIP() << "only run as a started copy";
    const auto self = current_program();
    ASSERT_TRUE(self);
    std::string a0 = "test_platform", a1 = "--gtest_filter=ReplacedChild.EndsWithWhatItGot", a2 = "带 空格", a3 = "x";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    (void)replace_process(*self, argv);
    ExitProcess(99);
}

TEST(ReplacedChild, EndsWithWhatItGot) {
    if (!env_text(kReplaceVariable)) GTEST_SKIP() << "only run as a started copy";
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const bool right = argc == 4 && win::narrow(argv[2]) == "带 空格" && win::narrow(argv[3]) == "x";
    LocalFree(argv);
    ExitProcess(right ? 17 : 18);
}

// Windows cannot exec: the replacement runs as a child and its exit code becomes ours.
TEST_F(ProcessWin, AReplacedProcessEndsWithItsReplacementsCode) {
    const auto self = current_program();
    ASSERT_TRUE(self);
    std::wstring line = L"\"" + self->native() + L"\" --gtest_filter=ReplacingChild.BecomesTheReplacedOne";
    ASSERT_TRUE(SetEnvironmentVariableW(win::widen(kReplaceVariable).c_str(), L"1"));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(self->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(win::widen(kReplaceVariable).c_str(), nullptr);
    ASSERT_TRUE(started) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 17u);
}

}  // namespace
}  // namespace dovan
