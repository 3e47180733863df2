// What the sim radio's suites share: a private radio folder, a central adapter and a phone
// on it, over the transport the suite is instantiated with.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8_path.h"
#include "platform/sim/sim_peripheral.h"
#include "platform/sim/sim_radio.h"
#include "platform/sim/sim_transport.h"

namespace dovan::sim {
// Test names and failure messages say which transport.
inline void PrintTo(Transport t, std::ostream* os) { *os << transport_name(t); }
}  // namespace dovan::sim

namespace dovan::sim::testing {

using namespace std::chrono_literals;

// Any service with one write and one notify characteristic will do for the radio.
inline const ble::Uuid kService = *ble::Uuid::parse("12345600-0000-1000-8000-00805f9b34fb");
inline const ble::Uuid kWrite = *ble::Uuid::parse("12345601-0000-1000-8000-00805f9b34fb");
inline const ble::Uuid kNotify = *ble::Uuid::parse("12345602-0000-1000-8000-00805f9b34fb");
inline const ble::Uuid kOther = *ble::Uuid::parse("0000180f-0000-1000-8000-00805f9b34fb");
inline constexpr std::uint64_t kPhoneAddress = 0xA1B2C3D4E5F6;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// Every transport this system has.
inline std::vector<Transport> transports() {
    std::vector<Transport> out;
    if (unix_transport_available()) out.push_back(Transport::Unix);
    out.push_back(Transport::Loopback);
    return out;
}

inline std::string transport_test_name(const ::testing::TestParamInfo<Transport>& info) {
    return std::string(transport_name(info.param));
}

// A fresh folder only this user may use, short enough for Unix socket paths.
inline std::string make_private_folder() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        const auto dir = base / ("dvsim" + std::to_string(rd() % 1000000000u));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) {
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
            return path_utf8(dir);
        }
    }
    ADD_FAILURE() << "no temporary folder";
    return {};
}

inline SimPeripheral::Options phone_options(const std::string& folder, std::uint64_t address = kPhoneAddress,
                                            std::string name = "Pixel 8") {
    SimPeripheral::Options o;
    o.folder = folder;
    o.address = address;
    o.name = std::move(name);
    o.advertised_uuids = {kService};
    o.services = {ServiceSpec{kService, {{kWrite, false, true}, {kNotify, true, false}}}};
    return o;
}

class SimRadioTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        folder_ = make_private_folder();
        ASSERT_FALSE(folder_.empty());
        adapter_ = make_sim_adapter(folder_, GetParam());
    }
    void TearDown() override {
        phone_.reset();
        adapter_.reset();
        std::error_code ec;
        std::filesystem::remove_all(utf8_path(folder_), ec);
    }
    SimPeripheral& phone(std::string name = "Pixel 8") {
        phone_ = std::make_unique<SimPeripheral>(phone_options(folder_, kPhoneAddress, std::move(name)), GetParam());
        EXPECT_TRUE(phone_->start().ok());
        return *phone_;
    }
    std::shared_ptr<ble::Characteristic> characteristic(ble::Device& dev, const ble::Uuid& ch) {
        auto services = dev.services_for_uuid(kService);
        EXPECT_TRUE(services.ok());
        auto chars = services->services.at(0)->characteristics_for_uuid(ch);
        EXPECT_TRUE(chars.ok());
        return chars->characteristics.at(0);
    }

    std::string folder_;
    std::unique_ptr<ble::Adapter> adapter_;
    std::unique_ptr<SimPeripheral> phone_;
};

}  // namespace dovan::sim::testing
