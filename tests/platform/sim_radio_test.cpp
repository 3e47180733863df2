#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/sim/sim_peripheral.h"
#include "platform/sim/sim_radio.h"
#include "platform/sim/sim_wire.h"
#include "sim_radio_fixture.h"

namespace dovan::sim {
namespace {

using namespace std::chrono_literals;
using ble::GattStatus;
using ble::Uuid;

using namespace testing;
using SimRadio = SimRadioTest;

TEST(SimWire, AdvertisementParsing) {
    struct Case {
        const char* text;
        bool valid;
        std::uint64_t addr;
        const char* name;
        std::size_t uuids;
    };
    const Case cases[] = {
        {"DVADV1\naddr=A1B2C3D4E5F6\nname=Pixel\nuuid=44564e00-0000-1000-8000-00805f9b34fb\n", true,
         0xA1B2C3D4E5F6, "Pixel", 1},
        {"DVADV1\naddr=000000000001\nname=", true, 1, "", 0},          // no final line feed
        {"DVADV1\nx=1\naddr=00000000000A\nfoo\nname=Dovan", true, 10, "Dovan", 0},  // unknown lines
        {"DVADV2\naddr=000000000001\n", false, 0, "", 0},
        {"addr=000000000001\nDVADV1\n", false, 0, "", 0},
        {"DVADV1\nname=Pixel\n", false, 0, "", 0},                    // addr required
        {"DVADV1\naddr=a1b2c3d4e5f6\n", false, 0, "", 0},             // upper-case only
        {"DVADV1\naddr=A1B2C3D4E5\n", false, 0, "", 0},
        {"", false, 0, "", 0},
    };
    for (const auto& c : cases) {
        auto adv = parse_advertisement(c.text);
        ASSERT_EQ(adv.has_value(), c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(adv->address, c.addr);
        EXPECT_EQ(adv->local_name, c.name);
        EXPECT_EQ(adv->service_uuids.size(), c.uuids);
    }
    ble::Advertisement a{0xA1B2C3D4E5F6, "手机", {kService}};
    auto back = parse_advertisement(encode_advertisement(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->local_name, "手机");
    EXPECT_EQ(back->service_uuids.at(0), kService);
}

TEST(SimWire, UuidTextForms) {
    EXPECT_EQ(kService.text(), "12345600-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(kService.bytes[0], 0x12);
    EXPECT_EQ(kService.bytes[15], 0xfb);
    EXPECT_EQ(Uuid::parse("44564E0000001000800000805F9B34FB")->text(), "44564e00-0000-1000-8000-00805f9b34fb");
    EXPECT_TRUE(Uuid::parse("44564E0000001000800000805F9B34FB").ok());
    EXPECT_FALSE(Uuid::parse("44564e00-0000-1000-8000-00805f9b34f").ok());
    EXPECT_FALSE(Uuid::parse("44564e00-0000-1000-8000-00805f9b34fbb").ok());
    EXPECT_FALSE(Uuid::parse("g4564e00-0000-1000-8000-00805f9b34fb").ok());
    EXPECT_EQ(ble::gatt_status_name(ble::gatt_status_from_byte(9)), "Unknown");
    EXPECT_EQ(ble::gatt_status_name(ble::gatt_status_from_byte(3)), "AccessDenied");
}

TEST_P(SimRadio, WatcherReceivesAdvertisementsOnlyWhileBound) {
    auto& p = phone();
    EXPECT_FALSE(p.advertise_once());  // nobody scanning yet
    auto watcher = adapter_->create_watcher();
    ASSERT_TRUE(watcher.ok());
    std::mutex mu;
    std::vector<ble::Advertisement> seen;
    ASSERT_TRUE((*watcher)->set_active_scanning().ok());
    ASSERT_TRUE((*watcher)->on_received([&](const ble::Advertisement& a) {
        std::lock_guard lock(mu);
        seen.push_back(a);
    }).ok());
    ASSERT_TRUE((*watcher)->start().ok());
    EXPECT_TRUE(p.advertise_once());
    ASSERT_TRUE(eventually([&] { std::lock_guard lock(mu); return !seen.empty(); }));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[0].address, 0xA1B2C3D4E5F6u);
    EXPECT_EQ(seen[0].local_name, "Pixel 8");
    ASSERT_EQ(seen[0].service_uuids.size(), 1u);
    EXPECT_EQ(seen[0].service_uuids[0], kService);
}

TEST_P(SimRadio, DiscoveryAnswersFollowTheGattTable) {
    phone();
    auto dev = adapter_->device_from_address(0xA1B2C3D4E5F6);
    ASSERT_TRUE(dev.ok()) << dev.error().text;

    auto targeted = (*dev)->services_for_uuid(kService);
    ASSERT_TRUE(targeted.ok());
    EXPECT_EQ(targeted->status, GattStatus::Success);
    ASSERT_EQ(targeted->services.size(), 1u);

    auto none = (*dev)->services_for_uuid(kOther);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->status, GattStatus::Success);
    EXPECT_TRUE(none->services.empty());

    auto all = (*dev)->all_services();
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->services.size(), 1u);
    EXPECT_EQ(all->services[0]->uuid(), kService);

    auto& svc = *targeted->services[0];
    auto w = svc.characteristics_for_uuid(kWrite);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->status, GattStatus::Success);
    ASSERT_EQ(w->characteristics.size(), 1u);
    auto missing = svc.characteristics_for_uuid(kOther);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, GattStatus::ProtocolError);

}

TEST_P(SimRadio, WritesAndNotificationsFlowBothWays) {
    auto& p = phone();
    std::mutex mu;
    std::vector<Bytes> writes;
    p.set_write_handler([&](const Uuid& ch, Bytes v) -> std::uint8_t {
        EXPECT_EQ(ch, kWrite);
        std::lock_guard lock(mu);
        writes.push_back(std::move(v));
        return writes.size() == 2 ? 3 : 0;  // the second write is refused
    });
    auto dev = adapter_->device_from_address(0xA1B2C3D4E5F6);
    ASSERT_TRUE(dev.ok());
    auto wch = characteristic(**dev, kWrite);
    auto nch = characteristic(**dev, kNotify);

    EXPECT_EQ(*wch->subscribe_notify(), GattStatus::ProtocolError);  // write-only
    EXPECT_FALSE(p.notify(kNotify, Bytes{1}));                       // not subscribed yet
    ASSERT_EQ(*nch->subscribe_notify(), GattStatus::Success);
    EXPECT_TRUE(p.subscribed(kNotify));

    std::vector<Bytes> got;
    auto token = nch->add_value_changed([&](Bytes v) {
        std::lock_guard lock(mu);
        got.push_back(std::move(v));
    });
    ASSERT_TRUE(token.ok());
    Bytes big(512, 0x5A);
    EXPECT_TRUE(p.notify(kNotify, big));
    ASSERT_TRUE(eventually([&] { std::lock_guard lock(mu); return got.size() == 1; }));
    EXPECT_EQ(got[0], big);

    auto op1 = wch->write_value(Bytes{1, 2, 3});
    ASSERT_TRUE(op1.ok());
    auto op2 = wch->write_value(Bytes{4});
    ASSERT_TRUE(op2.ok());
    ASSERT_TRUE(eventually([&] { return (*op2)->status() == ble::AsyncStatus::Completed; }));
    EXPECT_EQ((*op1)->status(), ble::AsyncStatus::Completed);
    EXPECT_EQ(*(*op1)->results(), GattStatus::Success);
    EXPECT_EQ(*(*op2)->results(), GattStatus::AccessDenied);
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0], (Bytes{1, 2, 3}));
    }
    EXPECT_FALSE(wch->write_value(Bytes{}).ok());
    EXPECT_FALSE(wch->write_value(Bytes(513, 0)).ok());

    ASSERT_TRUE(nch->remove_value_changed(*token).ok());
    EXPECT_FALSE(nch->remove_value_changed(*token).ok());
}

TEST_P(SimRadio, BrokenLinkFailsPendingAndLaterOperations) {
    auto& p = phone();
    // Shared with the phone's thread, which may still be inside the handler after the
    // test body has returned.
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    p.set_write_handler([entered, release](const Uuid&, Bytes) -> std::uint8_t {
        *entered = true;
        while (!*release) std::this_thread::sleep_for(1ms);
        return 0;
    });
    auto dev = adapter_->device_from_address(0xA1B2C3D4E5F6);
    ASSERT_TRUE(dev.ok());
    auto wch = characteristic(**dev, kWrite);
    auto op = wch->write_value(Bytes{9});
    ASSERT_TRUE(op.ok());
    ASSERT_TRUE(eventually([&] { return entered->load(); }));
    EXPECT_EQ((*op)->status(), ble::AsyncStatus::Started);
    p.disconnect();
    *release = true;
    ASSERT_TRUE(eventually([&] { return (*op)->status() == ble::AsyncStatus::Error; }));
    EXPECT_FALSE((*dev)->all_services().ok());
    EXPECT_FALSE(adapter_->device_from_address(0x123456789ABC).ok());  // nobody there
}

// What the central hears when the connection goes, however it goes.
class LinkStates {
public:
    ble::LinkStateHandler handler() {
        return [this](const ble::LinkStateEvent& e) {
            std::lock_guard lock(mu_);
            events_.push_back(e);
        };
    }
    std::vector<std::string> losses() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (!e.connected) out.push_back(e.reason);
        return out;
    }

private:
    std::mutex mu_;
    std::vector<ble::LinkStateEvent> events_;
};

TEST_P(SimRadio, AClosedGattSocketIsReportedOnceWithItsReason) {
    const struct {
        const char* what;
        std::function<void(SimPeripheral&)> close;
        const char* reason;
    } cases[] = {
        {"the phone drops the central", [](SimPeripheral& p) { p.disconnect(); }, "对端断开了 GATT 连接"},
        {"the phone is gone", [](SimPeripheral& p) { p.stop(); }, "对端断开了 GATT 连接"},
        {"the phone breaks the protocol", [](SimPeripheral& p) { p.send_raw(Bytes{0, 0, 0, 1, 0x55}); },
         "对端违反 GATT 协议，连接已关闭"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& p = phone();
        auto dev = adapter_->device_from_address(0xA1B2C3D4E5F6);
        ASSERT_TRUE(dev.ok());
        LinkStates heard;
        ASSERT_TRUE((*dev)->on_link_state(heard.handler()).ok());
        ASSERT_TRUE((*dev)->all_services().ok());
        EXPECT_TRUE(heard.losses().empty());
        c.close(p);
        ASSERT_TRUE(eventually([&] { return !heard.losses().empty(); }));
        EXPECT_FALSE((*dev)->all_services().ok());
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(heard.losses(), std::vector<std::string>{c.reason});

        // A handler set after the loss still hears of it; dropping the device is no news.
        LinkStates late;
        ASSERT_TRUE((*dev)->on_link_state(late.handler()).ok());
        EXPECT_EQ(late.losses(), std::vector<std::string>{c.reason});
    }
    auto& p = phone();
    auto dev = adapter_->device_from_address(0xA1B2C3D4E5F6);
    ASSERT_TRUE(dev.ok());
    ASSERT_TRUE((*dev)->all_services().ok());
    LinkStates heard;
    ASSERT_TRUE((*dev)->on_link_state(heard.handler()).ok());
    dev->reset();
    EXPECT_TRUE(eventually([&] { return !p.connected(); }));
    EXPECT_TRUE(heard.losses().empty());
}

TEST_P(SimRadio, MalformedMessagesCloseTheConnection) {
    struct Case {
        const char* what;
        Bytes raw;
    };
    const Case cases[] = {
        {"zero length", {0, 0, 0, 0}},
        {"too long", {0, 0, 2, 0x22, OP_NOTIFY}},
        {"unknown op", {0, 0, 0, 1, 0x55}},
        {"answer nobody asked for", {0, 0, 0, 2, 0x84, 0}},
        {"notify without value", encode_message(OP_NOTIFY, kNotify.bytes)},
    };
    for (const auto& c : cases) {
        auto& p = phone();
        auto dev = adapter_->device_from_address(0xA1B2C3D4E5F6);
        ASSERT_TRUE(dev.ok());
        ASSERT_TRUE((*dev)->all_services().ok()) << c.what;
        ASSERT_TRUE(eventually([&] { return p.connected(); }));
        ASSERT_TRUE(p.send_raw(c.raw));
        EXPECT_TRUE(eventually([&] { return !(*dev)->all_services().ok(); })) << c.what;
    }
}

TEST_P(SimRadio, NewCentralReplacesTheServedOne) {
    auto& p = phone();
    // Shared with the phone's thread: dropping the devices below still reports a close
    // after the test body has returned.
    struct Counts {
        std::atomic<int> ups{0}, downs{0};
    };
    auto counts = std::make_shared<Counts>();
    auto& ups = counts->ups;
    auto& downs = counts->downs;
    p.set_connection_handler([counts](bool up) { (up ? counts->ups : counts->downs)++; });
    auto first = adapter_->device_from_address(0xA1B2C3D4E5F6);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE((*first)->all_services().ok());
    auto second = adapter_->device_from_address(0xA1B2C3D4E5F6);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE((*second)->all_services().ok());
    EXPECT_TRUE(eventually([&] { return !(*first)->all_services().ok(); }));
    EXPECT_EQ(ups.load(), 2);
    EXPECT_EQ(downs.load(), 1);
}

TEST_P(SimRadio, RequestFilterForcesAnswers) {
    auto& p = phone();
    p.set_request_filter([](std::uint8_t op) { return op == OP_SERVICES ? 1 : -1; });
    auto dev = adapter_->device_from_address(0xA1B2C3D4E5F6);
    ASSERT_TRUE(dev.ok());
    auto r = (*dev)->services_for_uuid(kService);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, GattStatus::Unreachable);
    EXPECT_TRUE(r->services.empty());
}

// What the connection handler sets up is there for the first request of that central.
TEST_P(SimRadio, AConnectionIsReportedBeforeItIsServed) {
    auto& p = phone();
    auto announced = std::make_shared<std::atomic<int>>(0);
    p.set_connection_handler([announced](bool up) {
        if (!up) return;
        std::this_thread::sleep_for(20ms);  // a handler with work to do
        ++*announced;
    });
    auto served_for = std::make_shared<std::atomic<int>>(0);
    p.set_request_filter([announced, served_for](std::uint8_t) {
        *served_for = announced->load();
        return -1;
    });
    for (int central = 1; central <= 3; ++central) {
        auto dev = adapter_->device_from_address(kPhoneAddress);
        ASSERT_TRUE(dev.ok());
        ASSERT_TRUE((*dev)->all_services().ok());
        EXPECT_EQ(served_for->load(), central);
    }
}

// Phones told apart by address: each is found, heard and served on its own.
TEST_P(SimRadio, TwoPhonesShareOneFolder) {
    constexpr std::uint64_t kSecond = 0xC0FFEE000002;
    SimPeripheral first(phone_options(folder_, kPhoneAddress, "First"), GetParam());
    SimPeripheral second(phone_options(folder_, kSecond, "Second"), GetParam());
    std::mutex mu;
    std::vector<std::pair<std::string, Bytes>> writes;
    for (auto* p : {&first, &second}) {
        const std::string who = p == &first ? "First" : "Second";
        p->set_write_handler([&, who](const Uuid&, Bytes v) -> std::uint8_t {
            std::lock_guard lock(mu);
            writes.emplace_back(who, std::move(v));
            return 0;
        });
        ASSERT_TRUE(p->start().ok());
    }

    auto watcher = adapter_->create_watcher();
    ASSERT_TRUE(watcher.ok());
    std::map<std::uint64_t, std::string> heard;
    ASSERT_TRUE((*watcher)->on_received([&](const ble::Advertisement& a) {
        std::lock_guard lock(mu);
        heard[a.address] = a.local_name;
    }).ok());
    ASSERT_TRUE((*watcher)->start().ok());
    EXPECT_TRUE(first.advertise_once());
    EXPECT_TRUE(second.advertise_once());
    ASSERT_TRUE(eventually([&] { std::lock_guard lock(mu); return heard.size() == 2; }));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(heard[kPhoneAddress], "First");
        EXPECT_EQ(heard[kSecond], "Second");
    }

    auto to_first = adapter_->device_from_address(kPhoneAddress);
    auto to_second = adapter_->device_from_address(kSecond);
    ASSERT_TRUE(to_first.ok());
    ASSERT_TRUE(to_second.ok());
    auto w2 = characteristic(**to_second, kWrite);
    auto w1 = characteristic(**to_first, kWrite);
    auto op2 = w2->write_value(Bytes{2});
    auto op1 = w1->write_value(Bytes{1});
    ASSERT_TRUE(op1.ok() && op2.ok());
    ASSERT_TRUE(eventually([&] {
        return (*op1)->status() == ble::AsyncStatus::Completed && (*op2)->status() == ble::AsyncStatus::Completed;
    }));
    std::lock_guard lock(mu);
    std::map<std::string, Bytes> by_phone(writes.begin(), writes.end());
    EXPECT_EQ(writes.size(), 2u);
    EXPECT_EQ(by_phone["First"], Bytes{1});
    EXPECT_EQ(by_phone["Second"], Bytes{2});
    // Both connections are served at once: neither replaced the other.
    EXPECT_TRUE(first.connected());
    EXPECT_TRUE(second.connected());
}

INSTANTIATE_TEST_SUITE_P(Transports, SimRadio, ::testing::ValuesIn(transports()), transport_test_name);

TEST(SimLoopbackPorts, PortTextIsReadStrictly) {
    const struct {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"1\n", 1},       {"65535\n", 65535}, {"40213", 40213}, {"00080\n", 80},
        {"", {}},         {"\n", {}},          {"0\n", {}},      {"65536\n", {}},
        {"99999\n", {}}, {"123456\n", {}},    {" 80\n", {}},    {"80 \n", {}},
        {"+80\n", {}},   {"-1\n", {}},        {"80\n\n", {}},   {"80\r\n", {}},
        {"0x50\n", {}},  {"8a\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port_text(c.text), c.port) << "\"" << c.text << "\"";
    EXPECT_EQ(parse_port_text(std::string_view("80\0", 3)), std::nullopt);
}

// What the loopback rendezvous leaves in the folder, and what a central makes of files
// anyone who may write there could have left.
class SimLoopback : public SimRadioTest {
protected:
    std::string read_text(const std::string& path) {
        std::ifstream in(utf8_path(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write_text(const std::string& path, std::string_view text) {
        std::ofstream out(utf8_path(path), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    bool exists(const std::string& path) { return std::filesystem::exists(utf8_path(path)); }
};

TEST_P(SimLoopback, PortFilesLiveAsLongAsTheirListeners) {
    const std::string air = air_port_path(folder_);
    const std::string gatt = gatt_port_path(folder_, kPhoneAddress);
    EXPECT_EQ(gatt, folder_ + "/A1B2C3D4E5F6.gatt.port");
    write_text(air, "1\n");  // left by a central that crashed
    {
        auto watcher = adapter_->create_watcher();
        ASSERT_TRUE(watcher.ok());
        ASSERT_TRUE((*watcher)->start().ok());
        const std::string text = read_text(air);
        ASSERT_TRUE(parse_port_text(text)) << text;
        EXPECT_NE(text, "1\n");
        EXPECT_EQ(text.back(), '\n');
        auto& p = phone();
        EXPECT_TRUE(parse_port_text(read_text(gatt)));
        p.stop();
        EXPECT_FALSE(exists(gatt));
    }
    EXPECT_FALSE(exists(air));
    // Nothing but the two rendezvous files was ever left behind, not even a temporary one.
    EXPECT_TRUE(std::filesystem::is_empty(utf8_path(folder_)));
}

// A central that starts scanning takes the air over; the one it replaced leaves its file alone.
TEST_P(SimLoopback, TheLatestScannerHearsTheAdvertisements) {
    auto& p = phone();
    std::atomic<int> old_heard{0}, new_heard{0};
    auto older = adapter_->create_watcher();
    ASSERT_TRUE(older.ok());
    ASSERT_TRUE((*older)->on_received([&](const ble::Advertisement&) { ++old_heard; }).ok());
    ASSERT_TRUE((*older)->start().ok());
    auto newer = make_sim_adapter(folder_, Transport::Loopback)->create_watcher();
    ASSERT_TRUE(newer.ok());
    ASSERT_TRUE((*newer)->on_received([&](const ble::Advertisement&) { ++new_heard; }).ok());
    ASSERT_TRUE((*newer)->start().ok());
    older->reset();
    EXPECT_TRUE(p.advertise_once());
    EXPECT_TRUE(eventually([&] { return new_heard.load() == 1; }));
    EXPECT_EQ(old_heard.load(), 0);
    newer->reset();
    EXPECT_FALSE(p.advertise_once());  // nobody scanning: no air.port
}

TEST_P(SimLoopback, UnusablePortFilesAreNoDevice) {
    const std::string gatt = gatt_port_path(folder_, kPhoneAddress);
    const std::string air = air_port_path(folder_);
    SimPeripheral p(phone_options(folder_), Transport::Loopback);
    // The phone only advertises here; its own listener would publish a good port file.
    const std::string cases[] = {"", "garbage\n", "0\n", "70000\n", std::string(4096, '7'), "12 34\n"};
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 16));
        write_text(gatt, text);
        write_text(air, text);
        auto dev = adapter_->device_from_address(kPhoneAddress);
        ASSERT_FALSE(dev.ok());
        EXPECT_EQ(dev.error().text, "设备不可达: " + gatt + " 不存在或无效");
        EXPECT_FALSE(p.advertise_once());
    }
    // Not a file at all.
    std::filesystem::remove(utf8_path(gatt));
    std::filesystem::create_directory(utf8_path(gatt));
    EXPECT_FALSE(adapter_->device_from_address(kPhoneAddress).ok());
    std::filesystem::remove(utf8_path(gatt));
    auto missing = adapter_->device_from_address(kPhoneAddress);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "设备不可达: " + gatt + " 不存在或无效");
}

// A phone that died without removing its file: its port refuses, which is the device missing.
TEST_P(SimLoopback, APhoneGoneLeavesAPortThatRefuses) {
    const std::string gatt = gatt_port_path(folder_, kPhoneAddress);
    auto& p = phone();
    const std::string stale = read_text(gatt);
    ASSERT_TRUE(parse_port_text(stale));
    {
        auto dev = adapter_->device_from_address(kPhoneAddress);
        ASSERT_TRUE(dev.ok());
        ASSERT_TRUE((*dev)->all_services().ok());
    }
    p.stop();
    write_text(gatt, stale);
    auto dev = adapter_->device_from_address(kPhoneAddress);
    ASSERT_FALSE(dev.ok());
    EXPECT_TRUE(dev.error().text.starts_with("设备不可达: ")) << dev.error().text;
    EXPECT_EQ(dev.error().text.find(" 不存在或无效"), std::string::npos) << dev.error().text;
}

INSTANTIATE_TEST_SUITE_P(Transports, SimLoopback, ::testing::Values(Transport::Loopback), transport_test_name);

}  // namespace
}  // namespace dovan::sim
