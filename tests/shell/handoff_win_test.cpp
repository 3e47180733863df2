// Hand-off on Windows: Chinese paths from a second start reach the running instance over
// its pipe and are judged as Windows paths.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/utf8_path.h"
#include "platform/clipboard.h"
#include "shell/host/handoff.h"
#include "shell/host/instance.h"

namespace dovan {
namespace {

namespace fs = std::filesystem;

class HandoffWin : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("dovan_handoff_" + std::to_string(std::random_device{}()));
        ASSERT_TRUE(fs::create_directory(dir));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    HandoffHost host() { return HandoffHost{{ui, &clipboard, &clock, [this] { ++shows; }}, false}; }
    std::string notice() {
        auto g = ui->lock();
        return g->notices.empty() ? std::string() : g->notices.front().text;
    }

    fs::path dir;
    FakeClock clock;
    ProcessClipboard clipboard;
    std::shared_ptr<SharedUi> ui = std::make_shared<SharedUi>(initial_ui_state(), LoadedModules{0x1F});
    int shows = 0;
};

TEST_F(HandoffWin, ChinesePathsAreFilesAndRelativeOnesAreNot) {
    const fs::path file = dir / utf8_path("照片 2024.jpg");
    std::ofstream(file) << "x";
    fs::create_directory(dir / utf8_path("文件夹"));
    const std::string text = path_utf8(file);
    struct Case {
        std::string text;
        HandoffOutcome outcome;
    } cases[] = {
        {text, HandoffOutcome::FileAccepted},
        {"  " + text + "\r\n", HandoffOutcome::FileAccepted},
        {path_utf8(dir / utf8_path("文件夹")), HandoffOutcome::FileRejected},
        {path_utf8(dir / "missing.txt"), HandoffOutcome::FileRejected},
        {"照片 2024.jpg", HandoffOutcome::FileRejected},  // relative: another process's folder
    };
    for (const auto& c : cases) EXPECT_EQ(dispatch_handoff(c.text, host()), c.outcome) << c.text;
    EXPECT_EQ(ui->lock()->send_box, text);
    // The newest notice first: the relative path's.
    EXPECT_EQ(notice(), "收到一个外部发送请求，但 照片 2024.jpg 不是本机可读的普通文件，已忽略");
}

TEST_F(HandoffWin, MessagesReachTheRunningInstanceWhole) {
    const fs::path endpoint = dir / kHandoffSocketName;
    EXPECT_FALSE(forward_to_running_instance(endpoint, "x", 2, std::chrono::milliseconds(10)));
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    auto server = HandoffServer::start(endpoint, true, [&](std::string_view bytes) {
        std::lock_guard lock(mu);
        got.emplace_back(bytes);
        cv.notify_all();
    });
    ASSERT_TRUE(server.ok()) << server.error().text;
    const std::vector<std::string> sent = {std::string(kShowRequest), "D:\\资料\\旅行.jpg", std::string(4096, 'p')};
    for (const auto& m : sent) EXPECT_TRUE(forward_to_running_instance(endpoint, m));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= sent.size(); }));
    EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace dovan
