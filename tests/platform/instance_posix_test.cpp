// The Unix socket and lock file behind the instance: path limits and stale sockets.
#include "platform/instance.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/scratch_fixture.h"

namespace dovan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class InstancePosixTest : public test::ScratchTest {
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

    fs::path endpoint;
};

TEST_F(InstancePosixTest, SendingReportsWhetherAnyoneTookTheMessage) {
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
