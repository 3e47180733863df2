#include "platform/instance.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace dovan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "dovan_instance_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        endpoint = dir / "e.sock";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::unique_ptr<LocalMessageServer> listen() {
        auto s = LocalMessageServer::listen(endpoint, true);
        if (!s) ADD_FAILURE() << s.error().text;
        return s ? std::move(*s) : nullptr;
    }

    // A client that writes each part, pausing before it, then closes.
    std::thread client(std::vector<std::pair<std::chrono::milliseconds, std::string>> parts) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, endpoint.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        return std::thread([fd, parts = std::move(parts)] {
            for (const auto& [pause, bytes] : parts) {
                std::this_thread::sleep_for(pause);
                // A server that gave up has closed its end: the rest is lost, as it should be.
                if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
            }
            ::close(fd);
        });
    }

    fs::path dir;
    fs::path endpoint;
};

TEST_F(InstanceTest, OneHolderAtATimeAndTheHoldMovesWithTheLock) {
    auto first = InstanceLock::acquire(dir);
    ASSERT_EQ(first.state(), InstanceLock::State::Primary);
    EXPECT_EQ(InstanceLock::acquire(dir).state(), InstanceLock::State::Taken);

    // The hold moves: releasing the moved-from lock lets nothing go.
    InstanceLock second = std::move(first);
    first.release();
    EXPECT_EQ(InstanceLock::acquire(dir).state(), InstanceLock::State::Taken);
    // Assigning over a holder lets its old hold go.
    second = InstanceLock{};
    auto third = InstanceLock::acquire(dir);
    EXPECT_EQ(third.state(), InstanceLock::State::Primary);
    third.release();
    EXPECT_EQ(InstanceLock::acquire(dir).state(), InstanceLock::State::Primary);

    const auto missing = InstanceLock::acquire(dir / "missing");
    EXPECT_EQ(missing.state(), InstanceLock::State::Failed);
    EXPECT_FALSE(missing.error().empty());
}

TEST_F(InstanceTest, EachClientIsReadWithinItsLimits) {
    const MessageLimits limits{300ms, 150ms, 700ms, 16};
    using Kind = LocalMessage::Kind;
    using Parts = std::vector<std::pair<std::chrono::milliseconds, std::string>>;
    Parts trickle;
    for (char c = 'a'; c < 'u'; ++c) trickle.emplace_back(50ms, std::string(1, c));
    struct Case {
        const char* what;
        Parts parts;
        Kind kind;
        std::string bytes;
        bool cut = false;  // only a prefix of `bytes` arrives
    };
    const std::vector<Case> cases = {
        {"whole at once", {{0ms, "abc"}}, Kind::Message, "abc"},
        {"exactly the limit", {{0ms, "0123456789abcdef"}}, Kind::Message, "0123456789abcdef"},
        {"in pieces within the gap", {{0ms, "ab"}, {20ms, "cd"}, {20ms, "ef"}}, Kind::Message, "abcdef"},
        {"late first byte", {{100ms, "late"}}, Kind::Message, "late"},
        {"one byte over", {{0ms, "0123456789abcdefg"}}, Kind::Oversized, ""},
        {"over in pieces", {{0ms, "0123456789"}, {20ms, "abcdefg"}}, Kind::Oversized, ""},
        // A pause past the gap ends the message with what came before it.
        {"pause past the gap", {{0ms, "ab"}, {400ms, "cd"}}, Kind::Message, "ab"},
        {"silent", {{900ms, "x"}}, Kind::Empty, ""},
        {"closes at once", {}, Kind::Empty, ""},
        // Bytes that keep coming within the gap are cut off when the whole time is up.
        {"trickles past the whole", trickle, Kind::Message, "abcdefghijklmnopqrst", true},
    };
    auto server = listen();
    ASSERT_TRUE(server);
    for (const auto& c : cases) {
        std::thread t = client(c.parts);
        const auto began = std::chrono::steady_clock::now();
        const auto got = server->next(limits);
        const auto took = std::chrono::steady_clock::now() - began;
        t.join();
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->kind, c.kind) << c.what;
        if (c.cut) {
            EXPECT_GT(got->bytes.size(), 1u) << c.what;
            EXPECT_LT(got->bytes.size(), c.bytes.size()) << c.what;
            EXPECT_TRUE(c.bytes.starts_with(got->bytes)) << c.what;
        } else {
            EXPECT_EQ(got->bytes, c.bytes) << c.what;
        }
        EXPECT_LT(took, limits.whole + 300ms) << c.what;
    }
}

TEST_F(InstanceTest, StopEndsAWaitingServerAndEveryLaterWait) {
    auto server = listen();
    ASSERT_TRUE(server);
    auto waiting = std::async(std::launch::async, [&] { return server->next({200ms, 30ms, 1000ms, 16}); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    server->stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(server->next({200ms, 30ms, 1000ms, 16}));
}

TEST_F(InstanceTest, SendingReportsWhetherAnyoneTookTheMessage) {
    EXPECT_EQ(send_local_message(endpoint, "x"), LocalSend::NoServer);
    const fs::path too_long = dir / std::string(200, 'n');
    EXPECT_EQ(send_local_message(too_long, "x"), LocalSend::Failed);
    auto refused = LocalMessageServer::listen(too_long, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "套接字路径过长: " + too_long.string());

    auto server = listen();
    ASSERT_TRUE(server);
    EXPECT_EQ(send_local_message(endpoint, std::string("\0show", 5)), LocalSend::Sent);
    const auto got = server->next({200ms, 30ms, 1000ms, 16});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, LocalMessage::Kind::Message);
    EXPECT_EQ(got->bytes, std::string("\0show", 5));

    // The endpoint goes with its server, and a stale one is replaced by the next.
    server.reset();
    EXPECT_FALSE(fs::exists(endpoint));
    EXPECT_EQ(send_local_message(endpoint, "x"), LocalSend::NoServer);
    auto first = listen();
    ASSERT_TRUE(first);
    EXPECT_FALSE(LocalMessageServer::listen(endpoint, false));
    auto replacing = listen();
    ASSERT_TRUE(replacing);
}

}  // namespace
}  // namespace dovan
