// The parts of the sim radio that rest on POSIX: folder modes and owners, and the choice of
// transport through the environment.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/sim/sim_peripheral.h"
#include "platform/sim/sim_radio.h"
#include "platform/sim/sim_transport.h"
#include "platform/sim/sim_wire.h"
#include "sim_radio_fixture.h"

namespace dovan::sim {
namespace {

using namespace testing;
using SimRadioFolder = SimRadioTest;

// Whoever can write in the folder can pose as a radio peer, on either side.
TEST_P(SimRadioFolder, AMissingFolderIsMadePrivateAndOneOthersMayWriteToIsRefused) {
    const std::string fresh = folder_ + "/radio";
    auto watcher = make_sim_adapter(fresh, GetParam())->create_watcher();
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE((*watcher)->start().ok());
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const uid_t me = ::geteuid();
    const uid_t someone = me + 4242;
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        std::string why;
    };
    const Case cases[] = {
        {"shared", 0777, me, "可被其他用户写入（权限 0777）"},
        {"group", 0775, me, "可被其他用户写入（权限 0775）"},
        {"theirs", 0755, someone, "属于其他用户（uid " + std::to_string(someone) + "）"},
        {"theirs-private", 0700, someone, "属于其他用户（uid " + std::to_string(someone) + "）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = folder_ + "/" + c.name;
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        if (c.owner != me && ::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
            ADD_FAILURE() << "cannot give the folder to another user (the suite runs as root)";
            continue;
        }
        const std::string refused = "模拟射频目录 " + dir + " " + c.why + "，拒绝使用";
        auto central = make_sim_adapter(dir, GetParam())->create_watcher();
        ASSERT_TRUE(central.ok());
        auto started = (*central)->start();
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().text, refused);
        EXPECT_FALSE(std::filesystem::exists(dir + "/air"));
        EXPECT_FALSE(std::filesystem::exists(air_port_path(dir)));
        auto dialled = make_sim_adapter(dir, GetParam())->device_from_address(0xA1B2C3D4E5F6);
        ASSERT_FALSE(dialled.ok());
        EXPECT_EQ(dialled.error().text, refused);
        SimPeripheral peripheral(phone_options(dir), GetParam());
        auto served = peripheral.start();
        ASSERT_FALSE(served.ok());
        EXPECT_EQ(served.error().text, refused);
    }

    // mkdir -p under the usual umask gives 0755: this user's, nobody else may write.
    const std::string usual = folder_ + "/usual";
    ASSERT_EQ(::mkdir(usual.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(usual.c_str(), 0755), 0);
    auto central = make_sim_adapter(usual, GetParam())->create_watcher();
    ASSERT_TRUE(central.ok());
    EXPECT_TRUE((*central)->start().ok());
}

INSTANTIATE_TEST_SUITE_P(Transports, SimRadioFolder, ::testing::ValuesIn(transports()), transport_test_name);

// Sets the variable for one test and puts the old value back.
class TransportEnv {
public:
    explicit TransportEnv(const char* value) {
        if (const char* old = std::getenv(kTransportEnv)) old_ = old;
        if (value)
            ::setenv(kTransportEnv, value, 1);
        else
            ::unsetenv(kTransportEnv);
    }
    ~TransportEnv() {
        if (old_)
            ::setenv(kTransportEnv, old_->c_str(), 1);
        else
            ::unsetenv(kTransportEnv);
    }
    TransportEnv(const TransportEnv&) = delete;
    TransportEnv& operator=(const TransportEnv&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(SimRadioTransportEnv, NamesTheTransportOrFailsEverywhereItIsUsed) {
    const struct {
        const char* value;
        std::optional<Transport> chosen;
    } cases[] = {
        {nullptr, Transport::Unix}, {"", Transport::Unix},   {"unix", Transport::Unix},
        {"loopback", Transport::Loopback}, {"Loopback", {}}, {"tcp", {}}, {"unix ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        TransportEnv env(c.value);
        auto t = transport_from_env();
        ASSERT_EQ(t.ok(), c.chosen.has_value());
        if (c.chosen) {
            EXPECT_EQ(*t, *c.chosen);
            continue;
        }
        const std::string why = "DOVAN_SIM_RADIO_TRANSPORT 的值“" + std::string(c.value) + "”无效，应为 unix 或 loopback";
        EXPECT_EQ(t.error().text, why);
        // Both sides refuse to start on it, rather than pick one the other side may not use.
        const std::string folder = make_private_folder();
        auto watcher = make_sim_adapter(folder)->create_watcher();
        ASSERT_TRUE(watcher.ok());
        auto started = (*watcher)->start();
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().text, why);
        auto dialled = make_sim_adapter(folder)->device_from_address(kPhoneAddress);
        ASSERT_FALSE(dialled.ok());
        EXPECT_EQ(dialled.error().text, why);
        SimPeripheral phone(phone_options(folder));
        auto served = phone.start();
        ASSERT_FALSE(served.ok());
        EXPECT_EQ(served.error().text, why);
        EXPECT_FALSE(phone.advertise_once());
        std::filesystem::remove_all(folder);
    }
}

// The variable reaches both sides: a phone and a central that read it meet over loopback.
TEST(SimRadioTransportEnv, BothSidesFollowTheVariable) {
    TransportEnv env("loopback");
    const std::string folder = make_private_folder();
    {
        SimPeripheral phone(phone_options(folder));
        ASSERT_TRUE(phone.start().ok());
        EXPECT_TRUE(std::filesystem::exists(gatt_port_path(folder, kPhoneAddress)));
        EXPECT_FALSE(std::filesystem::exists(gatt_path(folder, kPhoneAddress)));
        auto dev = make_sim_adapter(folder)->device_from_address(kPhoneAddress);
        ASSERT_TRUE(dev.ok()) << dev.error().text;
        EXPECT_TRUE((*dev)->all_services().ok());
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace dovan::sim
