// The pipe and mutex behind the instance on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "platform/instance.h"
#include "platform/win/instance.h"

namespace dovan {
namespace {

namespace fs = std::filesystem;

TEST(InstanceWin, NamesFollowThePlaceNotItsSpelling) {
    const fs::path dir = fs::temp_directory_path() / ("dovan_win_" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directory(dir));
    const fs::path endpoint = dir / "e.sock";
    std::wstring upper = endpoint.native();
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    EXPECT_EQ(local_pipe_name(endpoint), local_pipe_name(fs::path(upper)));
    EXPECT_EQ(local_pipe_name(endpoint), local_pipe_name(dir / "." / "e.sock"));
    EXPECT_NE(local_pipe_name(endpoint), local_pipe_name(dir / "f.sock"));
    EXPECT_EQ(local_pipe_name(endpoint).rfind(L"\\\\.\\pipe\\Dovan-", 0), 0u);

    // The lock taken under one spelling is taken under the other.
    auto lock = InstanceLock::acquire(dir);
    ASSERT_EQ(lock.state(), InstanceLock::State::Primary);
    EXPECT_EQ(InstanceLock::acquire(fs::path(dir.native() + L"\\")).state(), InstanceLock::State::Taken);

    // While a server lives, nobody else can serve (or plant) the same pipe.
    auto server = LocalMessageServer::listen(endpoint, true);
    ASSERT_TRUE(server.ok()) << server.error().text;
    EXPECT_FALSE(LocalMessageServer::listen(endpoint, true).ok());
    server = LocalMessageServer::listen(dir / "f.sock", true);
    ASSERT_TRUE(server.ok());
    EXPECT_TRUE(LocalMessageServer::listen(endpoint, true).ok());

    lock.release();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace dovan
