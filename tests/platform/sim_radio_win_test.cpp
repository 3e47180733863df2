// The sim radio's transport on a system without Unix sockets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/sim/sim_peripheral.h"
#include "platform/sim/sim_radio.h"
#include "platform/sim/sim_transport.h"
#include "sim_radio_fixture.h"

namespace dovan::sim {
namespace {

using namespace testing;

TEST(SimRadioTransportEnv, LoopbackIsTheOnlyTransportHere) {
    const std::string unix_refused =
        "DOVAN_SIM_RADIO_TRANSPORT=unix 不可用：此系统没有 Unix 套接字，请改用 loopback";
    EXPECT_FALSE(unix_transport_available());
    const struct {
        const char* value;
        bool usable;
    } cases[] = {{"", true}, {"loopback", true}, {"unix", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(::_putenv_s(kTransportEnv, c.value), 0);
        auto t = transport_from_env();
        ASSERT_EQ(t.ok(), c.usable);
        if (c.usable) {
            EXPECT_EQ(*t, Transport::Loopback);
            continue;
        }
        EXPECT_EQ(t.error().text, unix_refused);
        const std::string folder = make_private_folder();
        auto watcher = make_sim_adapter(folder)->create_watcher();
        ASSERT_TRUE(watcher.ok());
        auto started = (*watcher)->start();
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().text, unix_refused);
        SimPeripheral phone(phone_options(folder));
        auto served = phone.start();
        ASSERT_FALSE(served.ok());
        EXPECT_EQ(served.error().text, unix_refused);
        std::error_code ec;
        std::filesystem::remove_all(utf8_path(folder), ec);
    }
    ASSERT_EQ(::_putenv_s(kTransportEnv, ""), 0);
}

}  // namespace
}  // namespace dovan::sim
