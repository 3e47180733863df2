// One instance per place and the messages later starts hand to it, on every system: the
// same limits, the same bytes.
#include "platform/instance.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win/instance.h"
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/scratch_fixture.h"

namespace dovan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Parts = std::vector<std::pair<std::chrono::milliseconds, std::string>>;

class InstanceTest : public test::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        endpoint = dir / "e.sock";
    }

    std::unique_ptr<LocalMessageServer> listen() {
        auto s = LocalMessageServer::listen(endpoint, true);
        if (!s) ADD_FAILURE() << s.error().text;
        return s ? std::move(*s) : nullptr;
    }

    // A client that writes each part, pausing before it, then closes. A server that gave up
    // has closed its end: the rest is lost, as it should be.
#ifdef _WIN32
    // The pipe takes one client at a time and is free again only once the server waits, so
    // the client connects on its own thread.
    std::thread client(Parts parts) {
        return std::thread([name = local_pipe_name(endpoint), parts = std::move(parts)] {
            HANDLE pipe = INVALID_HANDLE_VALUE;
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (pipe == INVALID_HANDLE_VALUE && std::chrono::steady_clock::now() < deadline) {
                pipe = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeW(name.c_str(), 100);
            }
            ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
            for (const auto& [pause, bytes] : parts) {
                std::this_thread::sleep_for(pause);
                DWORD n = 0;
                if (!WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) break;
            }
            CloseHandle(pipe);
        });
    }
#else
    std::thread client(Parts parts) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, endpoint.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        return std::thread([fd, parts = std::move(parts)] {
            for (const auto& [pause, bytes] : parts) {
                std::this_thread::sleep_for(pause);
                if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
            }
            ::close(fd);
        });
    }
#endif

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

TEST_F(InstanceTest, MessagesArriveWholeAndTheEndpointGoesWithItsServer) {
    EXPECT_EQ(send_local_message(endpoint, "x"), LocalSend::NoServer);
    auto server = listen();
    ASSERT_TRUE(server);
    const MessageLimits limits{500ms, 200ms, 2000ms, 4096};
    const std::string chinese = "D:\\资料\\照片 2024\\旅行.jpg";
    const std::string show("\0show", 5);
    for (const std::string& message : {show, chinese, std::string(4096, 'x')}) {
        std::promise<LocalSend> sent;
        std::thread sender([&] { sent.set_value(send_local_message(endpoint, message)); });
        const auto got = server->next(limits);
        sender.join();
        EXPECT_EQ(sent.get_future().get(), LocalSend::Sent);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->kind, LocalMessage::Kind::Message);
        EXPECT_EQ(got->bytes, message);
    }
    // An empty message is a connection that closes at once.
    std::thread sender([&] { EXPECT_EQ(send_local_message(endpoint, ""), LocalSend::Sent); });
    const auto empty = server->next(limits);
    sender.join();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, LocalMessage::Kind::Empty);

    // Another place is another endpoint.
    EXPECT_EQ(send_local_message(dir / "other.sock", "x"), LocalSend::NoServer);
    server.reset();
    EXPECT_EQ(send_local_message(endpoint, "x"), LocalSend::NoServer);
}

}  // namespace
}  // namespace dovan
