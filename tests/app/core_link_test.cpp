// The real core, turn by turn, against a phone on the sim radio: a SimPeripheral whose
// write handler feeds a responder engine and notifies its fragments straight back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/core.h"
#include "app/core_setup.h"
#include "core_probe.h"
#include "lan/tcp_probe.h"
#include "platform/debug_log.h"
#include "platform/net.h"
#include "store/stores.h"
#include "ble/sim_service.h"
#include "features/recorder.h"
#include "protocol/messages.h"
#include "platform/sim/sim_peripheral.h"
#include "protocol/frame.h"
#include "protocol/tlv_codec.h"
#include "platform/sim/sim_radio.h"
#include "support/engine_pair.h"
#include "support/temp_data_dir.h"

namespace dovan {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kPhoneAddr = 0xA1B2C3D4E5F6;

// Fake time for every deadline, but each pause also lets the sim radio's sockets move:
// a 2 ms write poll really waits, so a write's answer can arrive within it.
class SteppedClock final : public Clock {
public:
    Instant now() const override { return fake_.now(); }
    std::uint64_t wall_ms() const override { return fake_.wall_ms(); }
    void sleep_for(Duration d) override {
        fake_.advance(d);
        std::this_thread::sleep_for(std::min<Duration>(d, 1ms));
    }
    void advance(Duration d) { fake_.advance(d); }

private:
    FakeClock fake_;
};

// The PC's identity is made once for the whole suite: RSA generation is slow.
class CachedKeys final : public DeviceKeyFactory {
public:
    Result<DeviceIdentity> generate() const override { return test::identity(test::kPcIdentity); }
};

class Phone {
public:
    Phone(const std::string& folder, const Clock& clock, std::string adv_name, std::uint64_t address = kPhoneAddr)
        : clock_(clock),
          radio_({folder, address, std::move(adv_name),
                  {*ble::Uuid::parse(kServiceUuid)}, {ble::dovan_sim_service()}}) {
        radio_.set_write_handler([this](const ble::Uuid&, Bytes value) -> std::uint8_t {
            std::lock_guard lock(mu_);
            if (refuse_status_) return *refuse_status_;
            if (deaf_) return 0;
            if (engine_) {
                engine_->take_ble_value(value, clock_.now());
                flush_locked();
            }
            return 0;
        });
        EXPECT_TRUE(radio_.start().ok());
    }

    // A fresh engine: the phone app (re)started, with `identity` and the PCs it trusts.
    void boot(int identity, std::vector<TrustedPeer> trusted = {}) {
        EngineConfig c;
        c.role = 1;
        c.os = 1;
        c.device_name = "Pixel 8";
        c.app_version = "2.1.0";
        c.ble_mtu = 185;
        for (std::size_t i = 0; i < c.static_private_key.size(); ++i)
            c.static_private_key[i] = static_cast<std::uint8_t>(i * 5 + 3 + identity);
        c.identity = test::identity(static_cast<std::size_t>(identity));
        c.trusted = std::move(trusted);
        std::lock_guard lock(mu_);
        engine_ = std::make_unique<Engine>(std::move(c));
    }

    template <class F>
    auto with_engine(F f) {
        std::lock_guard lock(mu_);
        auto r = f(*engine_);
        flush_locked();
        return r;
    }
    EngineState state() {
        return with_engine([](Engine& e) { return e.state(); });
    }
    std::vector<TrustedPeer> trusted() {
        return with_engine([](Engine& e) { return e.trusted_peers(); });
    }
    void confirm_sas() {
        with_engine([](Engine& e) {
            e.confirm_sas();
            return 0;
        });
    }
    void advertise() { radio_.advertise_once(); }
    // The app restarted and says HELLO of its own accord.
    void restart(int identity, std::vector<TrustedPeer> trusted) {
        boot(identity, std::move(trusted));
        with_engine([](Engine& e) {
            e.send_hello();
            return 0;
        });
    }
    void set_deaf(bool deaf) {
        std::lock_guard lock(mu_);
        deaf_ = deaf;
    }
    void refuse_writes(std::optional<std::uint8_t> status) {
        std::lock_guard lock(mu_);
        refuse_status_ = status;
    }
    sim::SimPeripheral& radio() { return radio_; }
    // Every clipboard text the phone's engine delivered, in order, repeats included.
    std::vector<std::string> clips() {
        std::lock_guard lock(mu_);
        return clips_;
    }

private:
    void flush_locked() {
        const auto notify = *ble::Uuid::parse(kNotifyCharUuid);
        for (const Bytes& v : engine_->take_ble_fragments()) radio_.notify(notify, v);
        for (const AppEvent& e : engine_->take_events()) {
            if (const auto* clip = e.as<ClipboardReceivedEvent>()) clips_.push_back(clip->text);
        }
    }

    const Clock& clock_;
    std::mutex mu_;
    std::unique_ptr<Engine> engine_;
    bool deaf_ = false;
    std::optional<std::uint8_t> refuse_status_;
    std::vector<std::string> clips_;
    sim::SimPeripheral radio_;
};

class CoreOverSimRadio : public test::TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        folder_ = path_utf8(test::make_temp_dir("dv"));
        ASSERT_FALSE(folder_.empty());
        phone_ = std::make_unique<Phone>(folder_, clock_, "Dovan");
        phone_->boot(1);
    }
    void TearDown() override {
        core_.reset();
        phone_.reset();
        std::filesystem::remove_all(folder_);
        TempDataDir::TearDown();
    }

    void start_core(LoadedModules modules = LoadedModules{0x1F},
                    std::function<Features::Modules(FeatureHost&)> features = {}) {
        core_.reset();
        ui_ = SharedUi::create(UiState{}, modules);
        CoreConfig config{.ui = ui_, .data_dir = dir_, .ble = std::shared_ptr<ble::Adapter>(sim::make_sim_adapter(folder_))};
        config.features = std::move(features);
        // The phone lives on this machine: nothing leaves loopback, on any free port.
        config.lan = LanOptions{.port = 0, .loopback_only = true};
        start_core_with(std::move(config));
    }
    void start_core_with(CoreConfig config) {
        core_.reset();
        ui_ = config.ui;
        config.device_keys = &keys_;
        core_ = std::make_unique<Core>(std::move(config), clock_);
        ASSERT_TRUE(core_->start().ok());
    }

    // Turns until `done` holds, advertising as a phone does; false after `max_turns`.
    template <class Pred>
    bool turns_until(Pred done, int max_turns = 400) {
        for (int i = 0; i < max_turns; ++i) {
            if (advertising_ && i % 2 == 0) phone_->advertise();
            core_->turn();
            if (done()) return true;
        }
        return false;
    }
    // As turns_until, but before each turn waits (in real time, bounded) for news from the
    // platform's threads, such as a closed socket, instead of letting fake time run ahead.
    template <class Pred>
    bool turns_until_woken(Pred done, int max_turns = 50) {
        for (int i = 0; i < max_turns; ++i) {
            (void)ui_->core_wake().wait_for(100ms);
            core_->turn();
            if (done()) return true;
        }
        return false;
    }
    void see_phone() {
        ASSERT_TRUE(turns_until([&] { return !ui_->lock()->devices.empty(); }, 100));
    }
    EngineState pc_state() { return core_->engine() ? core_->engine()->state() : EngineState::Discover; }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& n : ui_->lock()->notices) out.push_back(n.text);
        return out;
    }
    std::string read(const char* file) {
        std::ifstream in(path(file), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Connect and pair from scratch, both users confirming the six digits.
    void pair() {
        see_phone();
        ui_->lock()->requests.connect = kPhoneAddr;
        ASSERT_TRUE(turns_until([&] { return ui_->lock()->sas_prompt.has_value(); }));
        EXPECT_EQ(pc_state(), EngineState::SasCompare);
        phone_->confirm_sas();
        ui_->lock()->requests.sas_confirm = true;
        ASSERT_TRUE(turns_until([&] { return ui_->lock()->paired && phone_->state() == EngineState::Paired; }));
    }

    SteppedClock clock_;
    CachedKeys keys_;
    std::string folder_;
    std::unique_ptr<Phone> phone_;
    std::shared_ptr<SharedUi> ui_;
    std::unique_ptr<Core> core_;
    bool advertising_ = true;
};

TEST_F(CoreOverSimRadio, FirstPairingRemembersThePhoneAndARestartReconnectsByItself) {
    start_core();
    pair();
    const std::string phone_fp = test::identity(test::kPhoneIdentity).fingerprint();
    EXPECT_EQ(pc_state(), EngineState::Paired);
    {
        auto g = ui_->lock();
        EXPECT_EQ(g->engine_state, kEnginePaired);
        EXPECT_EQ(g->peer_name, "Pixel 8");
        EXPECT_EQ(g->peer_fingerprint, phone_fp);
        EXPECT_FALSE(g->sas_prompt.has_value());
        ASSERT_EQ(g->bound_devices.size(), 1u);
        EXPECT_EQ(g->bound_devices[0].fingerprint, phone_fp);
    }
    EXPECT_EQ(read(kTrustedPeersTsv), phone_fp + "\tPixel 8\n");
    EXPECT_EQ(read(kPeerNamesTsv), phone_fp + "\tDovan\n");
    ASSERT_TRUE(CoreProbe::state(*core_).link.autodial_names.has_value());
    EXPECT_EQ(*CoreProbe::state(*core_).link.autodial_names, (std::vector<std::string>{"Dovan", "Pixel 8"}));

    // The PC restarts; the phone keeps running and advertising. Nobody clicks anything.
    DebugCapture capture;
    start_core();
    ASSERT_TRUE(turns_until([&] { return pc_state() == EngineState::Paired && ui_->lock()->engine_state == kEnginePaired; }));
    ASSERT_EQ(capture.events("autodial.dial").size(), 1u);
    EXPECT_EQ(capture.events("autodial.dial")[0].field("addr"), "A1B2C3D4E5F6");
    auto verdicts = capture.events("tofu.verdict");
    ASSERT_FALSE(verdicts.empty());
    EXPECT_EQ(verdicts[0].field("verdict"), "matched");
    EXPECT_FALSE(ui_->lock()->sas_prompt.has_value());
}

TEST_F(CoreOverSimRadio, NewIdentityUnderAKnownNameAsksTheUserThenComparesAFreshSas) {
    start_core();
    pair();
    const std::string old_fp = test::identity(test::kPhoneIdentity).fingerprint();

    // Same phone name, same radio, but the app was reinstalled with a new identity.
    phone_->boot(2);
    ui_->lock()->requests.connect = kPhoneAddr;
    ASSERT_TRUE(turns_until([&] { return ui_->lock()->identity_change.has_value(); }));
    EXPECT_EQ(pc_state(), EngineState::Repaired);
    const std::string new_fp = test::identity(test::kOtherPhoneIdentity).fingerprint();
    {
        auto g = ui_->lock();
        EXPECT_EQ(g->identity_change->old_fingerprint, old_fp);
        EXPECT_EQ(g->identity_change->new_fingerprint, new_fp);
    }
    const auto n = notices();
    EXPECT_NE(std::find(n.begin(), n.end(),
                        format_text("对端「Pixel 8」身份已变化（{} → {}），等待确认", old_fp, new_fp)),
              n.end());

    // While the user decides, auto-connect stands down.
    ui_->lock()->requests.identity_accept = true;
    ASSERT_TRUE(turns_until([&] { return ui_->lock()->sas_prompt.has_value(); }));
    EXPECT_FALSE(ui_->lock()->identity_change.has_value());
    EXPECT_EQ(pc_state(), EngineState::SasCompare);
    phone_->confirm_sas();
    ui_->lock()->requests.sas_confirm = true;
    ASSERT_TRUE(turns_until([&] { return ui_->lock()->paired && pc_state() == EngineState::Paired; }));
    // The replaced key is no longer trusted, in memory or on disk.
    EXPECT_EQ(read(kTrustedPeersTsv), new_fp + "\tPixel 8\n");
    ASSERT_EQ(ui_->lock()->bound_devices.size(), 1u);
    EXPECT_EQ(ui_->lock()->bound_devices[0].fingerprint, new_fp);
}

// Paired and quiet, the core sleeps until the engine's own next timer (the heartbeat), not
// for every tick of the engine's timer period, and acts on the tick that is due.
TEST_F(CoreOverSimRadio, APairedQuietCoreWaitsForTheEnginesNextTimer) {
    start_core();
    pair();
    ASSERT_TRUE(turns_until([&] { return CoreProbe::state(*core_).link.engine->next_deadline() >
                                         CoreProbe::state(*core_).last_timer_tick + kEngineTimerPeriod; }));
    const CoreState& st = CoreProbe::state(*core_);
    const auto engine_due = st.link.engine->next_deadline();
    ASSERT_TRUE(engine_due);
    EXPECT_EQ(CoreProbe::next_deadline(*core_), engine_due);
}

TEST_F(CoreOverSimRadio, SilenceEndsInAHeartbeatTimeoutAndTheCoreRedialsWhenThePhoneReturns) {
    start_core();
    pair();
    advertising_ = false;
    phone_->set_deaf(true);
    {
        DebugCapture capture;
        ASSERT_TRUE(turns_until([&] { return pc_state() == EngineState::Reconnecting; }, 400));
        ASSERT_EQ(capture.events("heartbeat.timeout").size(), 1u);
        EXPECT_GE(std::stoll(capture.events("heartbeat.timeout")[0].field("idle_ms")), 60000);
        EXPECT_TRUE(ui_->lock()->paired);
    }

    // The phone speaks again and advertises: auto-connect dials it (the link has been
    // silent for more than 30 s) and the known phone is paired without the user.
    phone_->set_deaf(false);
    advertising_ = true;
    DebugCapture capture;
    ASSERT_TRUE(turns_until([&] { return pc_state() == EngineState::Paired; }, 400));
    EXPECT_GE(capture.events("autodial.dial").size(), 1u);
}

// The sim radio's closed GATT socket is the platform's word that the phone is gone: the
// session is lost in the next turn, as after a heartbeat timeout, and the phone is paired
// again as soon as it advertises.
TEST_F(CoreOverSimRadio, ALinkThePhoneDroppedIsLostAtOnceAndPairedAgainWhenItIsBack) {
    start_core();
    pair();
    advertising_ = false;
    const Instant dropped_at = clock_.now();
    phone_->radio().disconnect();
    ASSERT_TRUE(turns_until_woken([&] { return pc_state() == EngineState::Reconnecting; }));
    // Well before the 30 s silence rule or the 60 s heartbeat could have said so.
    EXPECT_LT(clock_.now() - dropped_at, 10s);
    EXPECT_FALSE(core_->link().connected());
    EXPECT_EQ(ui_->lock()->engine_state, static_cast<std::uint8_t>(EngineState::Reconnecting));
    const auto n = notices();
    EXPECT_NE(std::find(n.begin(), n.end(), "[-1] 蓝牙连接断开（对端断开了 GATT 连接），进入重连"), n.end());

    advertising_ = true;
    const Instant back_at = clock_.now();
    ASSERT_TRUE(turns_until([&] { return pc_state() == EngineState::Paired && ui_->lock()->engine_state == kEnginePaired; }));
    EXPECT_LT(clock_.now() - back_at, 10s);
    EXPECT_FALSE(ui_->lock()->sas_prompt.has_value());
}

// A neighbour advertising the paired phone's name, with a key of its own, while the phone
// is away: the automatic dial drops it without asking the user anything and goes on waiting
// for the trusted phone.
TEST_F(CoreOverSimRadio, ANeighbourUnderThePhonesNameIsDroppedQuietlyAndThePhoneStillFound) {
    start_core();
    pair();
    const std::string phone_fp = test::identity(test::kPhoneIdentity).fingerprint();
    advertising_ = false;
    phone_->radio().disconnect();
    ASSERT_TRUE(turns_until_woken([&] { return pc_state() == EngineState::Reconnecting; }));

    constexpr std::uint64_t kNeighbourAddr = 0x0A0B0C0D0E0F;
    Phone neighbour(folder_, clock_, "Dovan", kNeighbourAddr);
    neighbour.boot(2);  // the same HELLO name, another identity
    DebugCapture capture;
    ASSERT_TRUE(turns_until([&] {
        neighbour.advertise();
        return !capture.events("autodial.stranger").empty();
    }));
    EXPECT_EQ(capture.events("autodial.stranger")[0].field("addr"), "0A0B0C0D0E0F");
    for (int i = 0; i < 20; ++i) {
        neighbour.advertise();
        core_->turn();
    }
    {
        auto g = ui_->lock();
        EXPECT_FALSE(g->identity_change.has_value());
        EXPECT_FALSE(g->sas_prompt.has_value());
        EXPECT_TRUE(g->paired);
        EXPECT_EQ(g->peer_name, "Pixel 8");
    }
    for (const auto& text : notices()) EXPECT_EQ(text.find("身份已变化"), std::string::npos) << text;
    EXPECT_EQ(capture.events("autodial.dial").size(), 1u) << "the neighbour is dialled once";
    ASSERT_TRUE(CoreProbe::state(*core_).link.autodial_names.has_value());
    EXPECT_EQ(read(kTrustedPeersTsv), phone_fp + "\tPixel 8\n");

    // The phone comes back and is paired as before.
    advertising_ = true;
    ASSERT_TRUE(turns_until([&] {
        neighbour.advertise();
        return pc_state() == EngineState::Paired;
    }));
    EXPECT_EQ(ui_->lock()->peer_fingerprint, phone_fp);
    EXPECT_FALSE(ui_->lock()->identity_change.has_value());
}

TEST_F(CoreOverSimRadio, APhoneThatRefusesDiscoveryGivesOneNoticeAfterSixAttempts) {
    phone_->radio().set_request_filter([](std::uint8_t op) { return op == 0x01 ? 1 : -1; });
    start_core();
    see_phone();
    ui_->lock()->requests.connect = kPhoneAddr;
    core_->turn();
    EXPECT_EQ(core_->engine(), nullptr);
    const auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0],
              "BLE 连接失败: 对端不可达/服务发现失败（按 UUID 查询: Unreachable，全量枚举: Unreachable）（已重试 6 次）");
    EXPECT_EQ(ui_->lock()->engine_state, kEngineClosed);
}

TEST_F(CoreOverSimRadio, FailingWritesOnASilentLinkHealByReconnecting) {
    start_core();
    pair();
    phone_->refuse_writes(1);
    // The next heartbeat cannot be written; once six writes failed, the link has been
    // silent for 5 s and the last heal is 8 s old, the core waits for the advert.
    const std::string heal_notice =
        "蓝牙链路无响应，正在等「Dovan」重新广播后重连（第 1 次，期间文件传输会中断）";
    auto noticed = [&](const std::string& text) {
        const auto n = notices();
        return std::find(n.begin(), n.end(), text) != n.end();
    };
    ASSERT_TRUE(turns_until([&] { return noticed(heal_notice); }, 400));
    EXPECT_TRUE(noticed("BLE 发送失败: BLE 写未完成: Unreachable"));
    // The phone is still advertising, so the heal wait has already redialled it.
    EXPECT_TRUE(core_->link().connected());

    phone_->refuse_writes(std::nullopt);
    ASSERT_TRUE(turns_until([&] { return pc_state() == EngineState::Paired; }));
    EXPECT_EQ(CoreProbe::state(*core_).link.heal_attempts, 0u);
    EXPECT_FALSE(CoreProbe::state(*core_).link.heal_target.has_value());
}

// A clipboard push has no answer. Texts a dead link took are settled when the session is
// replaced: the newest goes again once the phone is back, an older one is reported as not
// sent, and one whose writes the phone acknowledged is not sent twice.
TEST_F(CoreOverSimRadio, ClipboardTextsADeadLinkTookAreSettledWhenTheSessionIsReplaced) {
    start_core();
    pair();
    const std::string not_sent = "剪贴板未发出：尚未配对，或链路未就绪";
    auto notices_of = [&](const std::string& text) {
        std::size_t n = 0;
        for (const FeedEvent& e : ui_->feed().read(0).events) {
            if (const auto* notice = std::get_if<feed::Notice>(&e.data)) n += notice->text == text;
        }
        return n;
    };
    auto not_sent_notices = [&] { return notices_of(not_sent); };
    ui_->lock()->requests.send_clipboard = "arrived";
    ASSERT_TRUE(turns_until([&] { return phone_->clips() == std::vector<std::string>{"arrived"}; }, 50));

    phone_->refuse_writes(1);
    ui_->lock()->requests.send_clipboard = "older";
    core_->turn();
    ui_->lock()->requests.send_clipboard = "newest";
    core_->turn();
    EXPECT_EQ(not_sent_notices(), 0u) << "the session still holds both";

    const std::string heal_notice =
        "蓝牙链路无响应，正在等「Dovan」重新广播后重连（第 1 次，期间文件传输会中断）";
    ASSERT_TRUE(turns_until([&] { return notices_of(heal_notice) > 0; }, 400));
    phone_->refuse_writes(std::nullopt);
    ASSERT_TRUE(turns_until([&] { return phone_->clips().size() > 1; }, 400));
    for (int i = 0; i < 20; ++i) core_->turn();
    EXPECT_EQ(phone_->clips(), (std::vector<std::string>{"arrived", "newest"}));
    EXPECT_EQ(not_sent_notices(), 1u);
    EXPECT_EQ(pc_state(), EngineState::Paired);
}

// The phone's side of the LAN channel, or anyone else's: a plain loopback TCP client.
class TcpClient {
public:
    explicit TcpClient(std::uint16_t port) {
        auto made = net::Socket::tcp();
        if (!made) return;
        socket_ = std::move(*made);
        connected_ = socket_.connect(*net::parse_ip("127.0.0.1", port)).ok();
    }
    bool connected() const { return connected_; }
    bool send_all(const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            auto n = socket_.send(std::span(b).subspan(done), net::IoWait::Block);
            if (!n || *n == 0) return false;
            done += *n;
        }
        return true;
    }
    // Everything the PC has sent so far (without waiting for more).
    Bytes received() {
        Bytes out;
        std::uint8_t buf[4096];
        for (;;) {
            auto n = socket_.recv(buf, net::IoWait::NoWait);
            if (!n || *n == 0) break;
            out.insert(out.end(), buf, buf + *n);
        }
        return out;
    }

private:
    net::Socket socket_;
    bool connected_ = false;
};

Bytes clear_frame(std::uint8_t type, const Bytes& payload, std::uint32_t seq = 0) {
    FrameHeader h;
    h.type = type;
    h.seq = seq;
    h.payload_len = static_cast<std::uint32_t>(payload.size());
    return *encode_frame(h, payload);
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes hello_from(std::string_view name, std::uint64_t counter) {
    Bytes seq;
    for (int i = 7; i >= 0; --i) seq.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
    const TlvRecord records[] = {{TAG_NAME, Bytes(name.begin(), name.end())},
                                 {TAG_OS, Bytes{1}},
                                 {TAG_VERSION, text_bytes("2.1.0")},
                                 {TAG_HELLO_SEQ, seq}};
    return clear_frame(HELLO, *encode_tlvs(records));
}

class LanChannel : public CoreOverSimRadio {
protected:
    std::size_t queued_frames() { return TcpProbe::queued_frames(*CoreProbe::state(*core_).tcp); }
    std::uint16_t listening_port() {
        EXPECT_TRUE(turns_until([&] { return CoreProbe::state(*core_).tcp.has_value(); }, 5));
        return CoreProbe::state(*core_).tcp ? CoreProbe::state(*core_).tcp->port() : 0;
    }
};

TEST_F(LanChannel, AServedConnectionClosesWhenThePhoneRestartsItsSession) {
    start_core();
    pair();
    DebugCapture capture;
    TcpClient client(listening_port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(turns_until([&] { return CoreProbe::state(*core_).tcp_channel_open; }, 50));
    // Not bound: the connection may be anyone's, so it does not say where the phone is.
    EXPECT_EQ(ui_->lock()->peer_address, "");
    ASSERT_EQ(capture.events("tcp.bind.start").size(), 1u);
    EXPECT_EQ(capture.events("tcp.bind.start")[0].field("role"), "server");
    EXPECT_TRUE(core_->engine()->bind_in_progress());

    // The phone app restarts: its new HELLO resets the PC's session. The connection was
    // bound to the old one and must not linger, blocking the phone's next connection.
    phone_->restart(1, phone_->trusted());
    ASSERT_TRUE(turns_until([&] { return !CoreProbe::state(*core_).tcp_channel_open; }, 50));
    // Given up on the core's side, and the socket is shut down with it.
    EXPECT_FALSE(CoreProbe::state(*core_).tcp->has_connection());
    const auto n = notices();
    EXPECT_NE(std::find(n.begin(), n.end(), "TCP 通道断开: 会话已重置，旧的 TCP 通道随之关闭"), n.end());
    EXPECT_FALSE(ui_->lock()->tcp_ready);

    // The known phone comes back to PAIRED by itself.
    EXPECT_TRUE(turns_until([&] { return pc_state() == EngineState::Paired; }));
}

TEST_F(LanChannel, InboundFramesWaitWhileEightMebibytesOfChunksWaitForTheDisk) {
    start_core();
    pair();
    TcpClient client(listening_port());
    ASSERT_TRUE(turns_until([&] { return CoreProbe::state(*core_).tcp_channel_open; }, 50));

    // The receiver empties the queue later in each turn, so the backlog is set before each.
    auto backlog = [&](std::size_t bytes) {
        (void)core_->engine()->take_chunks();
        core_->engine()->queue_chunk_for_test({1, 0, Bytes(kChunkBacklogStop - 1), 0});
        if (bytes == kChunkBacklogStop) core_->engine()->queue_chunk_for_test({1, 1, Bytes(1), 0});
    };
    FrameHeader h;
    h.type = 0x70;  // a HEARTBEAT: harmless to the engine whatever happens to it
    ASSERT_TRUE(client.send_all(*encode_frame(h, {})));
    for (int i = 0; i < 100 && queued_frames() == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(queued_frames(), 1u);
    backlog(kChunkBacklogStop);
    core_->turn();
    backlog(kChunkBacklogStop);
    core_->turn();
    EXPECT_EQ(queued_frames(), 1u);  // left with the reader

    backlog(kChunkBacklogStop - 1);  // one byte under the mark
    core_->turn();
    EXPECT_EQ(queued_frames(), 0u);
}

TEST_F(LanChannel, FramesThatArrivedBeforeThePeerLeftAreReadBeforeTheChannelCloses) {
    start_core();
    pair();
    DebugCapture capture;
    auto backlog = [&](std::size_t bytes) {
        (void)core_->engine()->take_chunks();
        core_->engine()->queue_chunk_for_test({1, 0, Bytes(bytes), 0});
    };
    {
        TcpClient client(listening_port());
        ASSERT_TRUE(turns_until([&] { return CoreProbe::state(*core_).tcp_channel_open; }, 50));
        ASSERT_TRUE(client.send_all(hello_from("Pixel 8", 1)));
        for (int i = 0; i < 100 && queued_frames() == 0; ++i) std::this_thread::sleep_for(2ms);
        ASSERT_EQ(queued_frames(), 1u);
    }  // the peer leaves with its frame still waiting behind the disk
    auto close_posted = [&] { return TcpProbe::close_pending(*CoreProbe::state(*core_).tcp); };
    for (int i = 0; i < 500 && !close_posted(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(close_posted());

    backlog(kChunkBacklogStop);
    core_->turn();
    EXPECT_TRUE(CoreProbe::state(*core_).tcp_channel_open);
    EXPECT_EQ(queued_frames(), 1u);

    backlog(0);
    core_->turn();
    EXPECT_EQ(capture.events("tcp.rx.frame").size(), 1u);  // read, not dropped as stale
    EXPECT_FALSE(CoreProbe::state(*core_).tcp_channel_open);
    const auto n = notices();
    EXPECT_NE(std::find(n.begin(), n.end(), "TCP 通道断开: 连接被关闭"), n.end());
}

// The phone hangs up and dials again before the core's next turn: the accept of the new
// connection is seen before the close of the old one, and what the old one delivered must
// still be taken in.
TEST_F(LanChannel, FramesOfAConnectionReplacedWithinOneTurnAreReadNotDroppedAsStale) {
    start_core();
    pair();
    DebugCapture capture;
    const std::uint16_t port = listening_port();
    auto first = std::make_unique<TcpClient>(port);
    ASSERT_TRUE(turns_until([&] { return CoreProbe::state(*core_).tcp_channel_open; }, 50));
    ASSERT_EQ(capture.events("tcp.accept").size(), 1u);
    const std::uint64_t first_conn = std::stoull(capture.events("tcp.accept")[0].field("conn"));
    ASSERT_TRUE(first->send_all(hello_from("Pixel 8", 1)));
    ASSERT_TRUE(first->send_all(hello_from("Pixel 8", 2)));
    first.reset();
    TcpClient second(port);
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(second.send_all(hello_from("Pixel 8", 3)));

    TcpChannel& tcp = *CoreProbe::state(*core_).tcp;
    auto reader_done = [&] {
        const auto last = TcpProbe::last_pending_accept(tcp);
        return last && *last != first_conn && TcpProbe::queued_frames(tcp) == 3;
    };
    for (int i = 0; i < 1000 && !reader_done(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(reader_done());

    core_->turn();
    EXPECT_TRUE(core_->engine()->binds_conn(first_conn + 1));
    EXPECT_FALSE(core_->engine()->binds_conn(first_conn));
    EXPECT_TRUE(CoreProbe::state(*core_).tcp_channel_open);
    EXPECT_TRUE(capture.events("tcp.rx.drop_stale").empty());
    // Each connection has its own reader, so only the order within a connection is fixed.
    std::map<std::string, int> per_conn;
    for (const auto& f : capture.events("tcp.rx.frame")) ++per_conn[f.field("conn")];
    EXPECT_EQ(per_conn, (std::map<std::string, int>{{std::to_string(first_conn), 2}, {std::to_string(first_conn + 1), 1}}));
}

TEST_F(LanChannel, AConnectionWhileNotPairedIsClosedAtOnceWithTheAddressNamed) {
    start_core();
    pair();
    const std::uint16_t port = listening_port();
    // The phone restarts but goes quiet, so the PC's new session never gets a key.
    phone_->set_deaf(true);
    phone_->restart(1, phone_->trusted());
    ASSERT_TRUE(turns_until([&] { return pc_state() == EngineState::Handshake; }, 50));
    TcpClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(turns_until([&] {
        const auto n = notices();
        return std::any_of(n.begin(), n.end(), [](const std::string& t) {
            return t.starts_with("127.0.0.1:") &&
                   t.ends_with(" 连上了局域网端口，但本机还不能建立通道（未配对或引擎未就绪）");
        });
    }, 50));
    EXPECT_FALSE(CoreProbe::state(*core_).tcp_channel_open);
    EXPECT_FALSE(CoreProbe::state(*core_).tcp->has_connection());
    const auto n = notices();
    EXPECT_NE(std::find(n.begin(), n.end(), "[-1] 会话密钥未建立，无法发起 TCP 绑定"), n.end());
}

// Anyone on the network can reach the port while the phone is paired over BLE alone.
TEST_F(LanChannel, ClearControlFramesFromAnUnboundConnectionChangeNothingAndGetNoAnswer) {
    start_core();
    pair();
    const std::string trusted = read(kTrustedPeersTsv), names = read(kPeerNamesTsv);
    const auto hash = core_->engine()->handshake_hash();
    TcpClient intruder(listening_port());
    ASSERT_TRUE(intruder.connected());
    ASSERT_TRUE(turns_until([&] { return CoreProbe::state(*core_).tcp_channel_open; }, 50));

    DebugCapture capture;
    ASSERT_TRUE(intruder.send_all(hello_from("Evil-Phone", 0x7777777777777777)));
    ASSERT_TRUE(intruder.send_all(clear_frame(CHALLENGE, Bytes(32, 0x42), 1)));
    ASSERT_TRUE(intruder.send_all(clear_frame(REPLY, Bytes(64, 0x43), 2)));
    ASSERT_TRUE(intruder.send_all(clear_frame(HEARTBEAT, single_tlv(TAG_PING), 3)));
    ASSERT_TRUE(turns_until([&] { return capture.events("tcp.rx.refused").size() == 4; }, 50));
    turns_until([] { return false; }, 10);  // room for any answer to be written

    EXPECT_EQ(pc_state(), EngineState::Paired);
    EXPECT_EQ(core_->engine()->handshake_hash(), hash) << "no new handshake";
    EXPECT_FALSE(capture.has("state.transition"));
    EXPECT_FALSE(capture.has("peer.hello"));
    EXPECT_EQ(phone_->state(), EngineState::Paired);
    {
        auto g = ui_->lock();
        EXPECT_EQ(g->peer_name, "Pixel 8");
        EXPECT_EQ(g->engine_state, kEnginePaired);
        EXPECT_TRUE(g->paired);
    }
    EXPECT_EQ(read(kTrustedPeersTsv), trusted);
    EXPECT_EQ(read(kPeerNamesTsv), names);
    EXPECT_EQ(intruder.received(), Bytes{}) << "not even a PONG";
    std::vector<std::string> types;
    for (const auto& e : capture.events("tcp.rx.refused")) types.push_back(e.field("type"));
    EXPECT_EQ(types, (std::vector<std::string>{"1", "2", "3", "112"}));
}

// The phone's TCP side: its engine's binding exchange over a real connection.
class PhoneTcp {
public:
    PhoneTcp(Phone& phone, std::uint16_t port) : phone_(phone), client_(port) {
        phone_.with_engine([](Engine& e) {
            e.start_bind_client();
            return 0;
        });
    }
    // Moves the phone's TCP frames out and the PC's in.
    void pump() {
        phone_.with_engine([&](Engine& e) {
            for (const Bytes& f : e.take_tcp_frames()) client_.send_all(f);
            const Bytes in = client_.received();
            pending_.insert(pending_.end(), in.begin(), in.end());
            while (pending_.size() >= FRAME_HEADER_LEN) {
                auto h = parse_header(ByteView(pending_).first(FRAME_HEADER_LEN));
                if (!h || pending_.size() < h->frame_len()) break;
                const std::size_t len = h->frame_len();
                e.handle_frame(ByteView(pending_).first(len), Transport::Tcp);
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(len));
            }
            return 0;
        });
    }
    bool bound() {
        return phone_.with_engine([](Engine& e) { return e.tcp_bound(); });
    }

private:
    Phone& phone_;
    TcpClient client_;
    Bytes pending_;
};

TEST_F(LanChannel, ATricklingClientHoldsTheSlotNoLongerThanTheBindDeadline) {
    start_core();
    pair();
    const std::uint16_t port = listening_port();
    TcpClient slow(port);
    ASSERT_TRUE(turns_until([&] { return CoreProbe::state(*core_).tcp_channel_open; }, 50));
    const Instant held_from = clock_.now();

    // The real phone connects behind it and waits in the backlog, nonce already sent.
    PhoneTcp phone(*phone_, port);
    phone.pump();
    // A header announcing a 1 MiB frame, one byte a second.
    FrameHeader h;
    h.type = FILE_CHUNK;
    h.flags = FLAG_ENCRYPTED;
    h.payload_len = FRAME_MAX_PAYLOAD;
    const auto header = write_header(h);
    std::size_t sent = 0;
    const bool bound = turns_until([&] {
        if (clock_.now() - held_from >= std::chrono::seconds(sent) && sent < header.size())
            slow.send_all(Bytes{header[sent++]});
        phone.pump();
        return core_->engine()->tcp_bound() && phone.bound();
    }, 200);
    ASSERT_TRUE(bound);
    // The bind deadline is 20 s; the engine's timer runs once a second, so allow one more.
    EXPECT_LE(clock_.now() - held_from, std::chrono::seconds(22));
    EXPECT_GT(sent, 0u);
    EXPECT_TRUE(ui_->lock()->tcp_ready);
    EXPECT_EQ(ui_->lock()->peer_address, "127.0.0.1");
}

// Strangers on the network connect first and sit idle. The phone's connection is served
// beside them and binds at once, and the strangers are closed. One that comes later and
// never binds is closed at its own deadline, by name: the phone's channel stays up.
TEST_F(LanChannel, IdleConnectionsNeverKeepThePhoneFromBinding) {
    start_core();
    pair();
    DebugCapture capture;
    const std::uint16_t port = listening_port();
    std::vector<std::unique_ptr<TcpClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<TcpClient>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    ASSERT_TRUE(turns_until([&] { return capture.events("tcp.bind.start").size() >= 2; }, 50));
    const Instant from = clock_.now();
    PhoneTcp phone(*phone_, port);
    ASSERT_TRUE(turns_until([&] {
        phone.pump();
        return core_->engine()->tcp_bound() && phone.bound();
    }, 50));
    EXPECT_LE(clock_.now() - from, 3s);
    EXPECT_TRUE(ui_->lock()->tcp_ready);
    EXPECT_EQ(ui_->lock()->peer_address, "127.0.0.1");
    auto served = [&] { return TcpProbe::connections(*CoreProbe::state(*core_).tcp); };
    EXPECT_EQ(served(), 1u) << "binding the phone's connection closes the strangers'";
    for (auto& c : idle) EXPECT_EQ(c->received(), Bytes{}) << "a stranger hears nothing";

    const auto notices_before = notices().size();
    TcpClient late(port);
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(turns_until([&] {
        phone.pump();
        return served() == 2;
    }, 50));
    const Instant late_from = clock_.now();
    ASSERT_TRUE(turns_until([&] {
        phone.pump();
        return served() == 1;
    }, 200));
    EXPECT_GE(clock_.now() - late_from, 19s);
    turns_until([&] {
        phone.pump();
        return false;
    }, 10);
    EXPECT_TRUE(core_->engine()->tcp_bound());
    EXPECT_TRUE(phone.bound());
    EXPECT_TRUE(ui_->lock()->tcp_ready);
    EXPECT_EQ(served(), 1u);
    EXPECT_EQ(notices().size(), notices_before) << "the channel the user sees did not change";
}

// A beacon says nothing about who sent it: before the phone binds, none becomes the
// phone's shown address, whatever its source.
TEST_F(LanChannel, ABeaconIsNeverShownAsThePhonesAddress) {
    start_core();
    pair();
    ASSERT_TRUE(turns_until([&] { return CoreProbe::state(*core_).discovery.has_value(); }, 5));
    const std::uint16_t udp = CoreProbe::state(*core_).discovery->port();
    auto spoof = net::Socket::udp();
    ASSERT_TRUE(spoof.ok());
    ASSERT_TRUE(spoof->bind(*net::parse_ip("127.0.0.3", 0)).ok());
    const auto to = *net::parse_ip("127.0.0.1", udp);
    const auto beacon = encode_beacon("Pixel 8", 1, "2.1.0");
    ASSERT_TRUE(beacon.ok());
    DebugCapture capture;
    for (int i = 0; i < 3; ++i) {
        auto sent = spoof->send_to(*beacon, to, net::IoWait::Block);
        ASSERT_TRUE(sent.ok() && *sent == beacon->size());
        turns_until([] { return false; }, 3);
    }
    ASSERT_FALSE(capture.events("udp.peer.up").empty()) << "the beacon was taken in";
    EXPECT_EQ(ui_->lock()->peer_address, "");

    // Once the phone binds, its connection's address is shown, and the beacons still are not.
    PhoneTcp phone(*phone_, listening_port());
    ASSERT_TRUE(turns_until([&] {
        phone.pump();
        return core_->engine()->tcp_bound();
    }, 50));
    EXPECT_EQ(ui_->lock()->peer_address, "127.0.0.1");
}

TEST_F(LanChannel, BleHealingRunsWhileAnUnboundClientHoldsTheTcpSlot) {
    start_core();
    pair();
    const std::uint16_t port = listening_port();
    phone_->refuse_writes(1);
    // The phone has gone from the scan list, so the heal waits for it by its HELLO name.
    const std::string heal_notice =
        "蓝牙链路无响应，正在等「Pixel 8」重新广播后重连（第 1 次，期间文件传输会中断）";
    auto noticed = [&](const std::string& text) {
        const auto n = notices();
        return std::find(n.begin(), n.end(), text) != n.end();
    };
    // BLE writes fail from the first heartbeat, 30 s after pairing, and the heal follows
    // within seconds; the squatter arrives 15 s in, so its 20 s bind deadline spans both.
    // The phone stops advertising, so neither auto-connect nor the heal can redial it at
    // once and close the LAN side before the test has looked.
    advertising_ = false;
    const Instant paired_at = clock_.now();
    turns_until([&] { return clock_.now() - paired_at >= 15s; });
    ASSERT_FALSE(noticed(heal_notice));
    TcpClient squatter(port);
    ASSERT_TRUE(turns_until([&] { return CoreProbe::state(*core_).tcp_channel_open; }, 50));
    // The squatter keeps the port busy and pings as if it were the phone: every fourth turn,
    // since a turn with a frame waiting lets no time pass, and a reader quick to take each
    // ping would otherwise hold fake time back short of the heartbeat.
    const Bytes ping = clear_frame(HEARTBEAT, single_tlv(TAG_PING));
    bool held_throughout = true;
    int turn = 0;
    ASSERT_TRUE(turns_until([&] {
        if (noticed(heal_notice)) return true;
        if (++turn % 4 == 0) squatter.send_all(ping);
        held_throughout &= CoreProbe::state(*core_).tcp.has_value() && CoreProbe::state(*core_).tcp->has_connection();
        return false;
    }, 400)) << "after " << std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - paired_at).count()
             << " s of fake time";
    EXPECT_TRUE(held_throughout) << "the heal must not have waited for the slot to free up";
    EXPECT_EQ(squatter.received(), Bytes{});
}

TEST_F(CoreOverSimRadio, WithoutTheFileFeatureNoLanSocketOpensEvenWhenPaired) {
    start_core(LoadedModules{static_cast<std::uint8_t>(0x1F & ~kFileTransferModuleBit)});
    pair();
    turns_until([] { return false; }, 30);
    EXPECT_FALSE(CoreProbe::state(*core_).tcp.has_value());
    EXPECT_FALSE(CoreProbe::state(*core_).discovery.has_value());
}

TEST_F(CoreOverSimRadio, ManualAddressNeedsTextAndDiscovery) {
    start_core();
    struct Case {
        std::string text;
        std::string notice;
    } cases[] = {
        {"   ", "请填写对端 IP（例如 192.168.1.23）"},
        {"phone.local", "IP 无法解析（phone.local）: 手动地址非法: 无法解析 phone.local"},
        {"127.0.0.1:6000", "发现服务未启动（需先与手机完成配对）"},
    };
    for (const auto& c : cases) {
        {
            auto g = ui_->lock();
            g->manual_ip_box = c.text;
            g->requests.manual_connect = true;
        }
        core_->turn();
        EXPECT_EQ(notices().front(), c.notice) << c.text;
    }
    pair();
    ASSERT_TRUE(turns_until([&] { return CoreProbe::state(*core_).discovery.has_value(); }, 5));
    {
        auto g = ui_->lock();
        g->manual_ip_box = " 127.0.0.2 ";
        g->requests.manual_connect = true;
    }
    core_->turn();
    const auto& manual = CoreProbe::state(*core_).discovery->manual_addresses();
    ASSERT_EQ(manual.size(), 1u);
    EXPECT_EQ(manual[0].text(), "127.0.0.2:55676");
    auto g = ui_->lock();
    EXPECT_EQ(g->peer_address, "127.0.0.2");
    ASSERT_FALSE(g->system_notifications.empty());
    EXPECT_EQ(g->system_notifications.back().title, "手动 IP 已加入");
    EXPECT_EQ(g->system_notifications.back().body, "将持续向 127.0.0.2:55676 单向探测信标");
}

TEST_F(CoreOverSimRadio, UnbindForgetsThePhoneEverywhere) {
    start_core();
    pair();
    ui_->lock()->requests.unbind = true;
    core_->turn();
    EXPECT_FALSE(std::filesystem::exists(path(kTrustedPeersTsv)));
    EXPECT_FALSE(std::filesystem::exists(path(kPeerNamesTsv)));
    EXPECT_TRUE(CoreProbe::state(*core_).trusted_peers.empty());
    EXPECT_FALSE(CoreProbe::state(*core_).link.autodial_names.has_value());
    ASSERT_NE(core_->engine(), nullptr);
    EXPECT_EQ(pc_state(), EngineState::Discover);
    EXPECT_TRUE(core_->engine()->trusted_peers().empty());
    auto g = ui_->lock();
    EXPECT_FALSE(g->paired);
    EXPECT_TRUE(g->peer_name.empty());
    EXPECT_FALSE(g->peer_fingerprint.has_value());
    EXPECT_TRUE(g->bound_devices.empty());
    EXPECT_EQ(g->engine_state, kEngineDiscover);
    EXPECT_FALSE(CoreProbe::state(*core_).tcp.has_value());
    EXPECT_FALSE(CoreProbe::state(*core_).discovery.has_value());
}

// Both front ends build the core the same way; what the phone copies lands in the clipboard
// the front end handed over, whichever it is.
TEST_F(CoreOverSimRadio, ThePhonesTextLandsInTheFrontEndsClipboard) {
    auto clipboard = std::make_shared<ProcessClipboard>();
    ble::PlatformAdapter sim{std::shared_ptr<ble::Adapter>(sim::make_sim_adapter(folder_)), "", true};
    CoreConfig config = program_core_config({SharedUi::create(UiState{}, LoadedModules{0x1F}), dir_, 0},
                                            {clipboard, {}}, std::move(sim));
    EXPECT_TRUE(config.lan.loopback_only) << "the sim radio's phone lives on this machine";
    start_core_with(std::move(config));
    pair();
    pb::ClipboardPush push;
    push.set_data("手机上复制的字");
    push.set_mime("text/plain");
    ASSERT_TRUE(phone_->with_engine([&](Engine& e) {
        return e.send_business(CLIPBOARD_PUSH, encode_clipboard_push(push), 1, false);
    }));
    ASSERT_TRUE(turns_until([&] { return clipboard->read_text().has_value(); }, 50));
    EXPECT_EQ(clipboard->read_text(), std::optional<std::string>("手机上复制的字"));
}

// The wiring from the engine's outbox and the request slots to the modules, end to end.
TEST_F(CoreOverSimRadio, ModulesHearTheLinkTheirEventsAndTheirRequests) {
    std::map<std::string, Record> records;
    std::map<std::string, Recorder*> recorders;
    RecordOrder order;
    start_core(LoadedModules{0x1F}, [&](FeatureHost&) { return recording_modules(records, recorders, order); });
    pair();
    EXPECT_EQ(records["clipboard"].links, std::vector<LinkChange::Kind>{LinkChange::Kind::EngineCreated});
    const auto steps = records["album"].steps;
    for (TurnStep s : {TurnStep::SessionStartup, TurnStep::ReceivedChunks, TurnStep::FileSending, TurnStep::Album,
                       TurnStep::ReceiveHolds, TurnStep::ReplyExpiry})
        EXPECT_NE(std::find(steps.begin(), steps.end(), s), steps.end()) << static_cast<int>(s);

    // The phone copies something: its message reaches the clipboard module and no other.
    pb::ClipboardPush push;
    push.set_data("from the phone");
    push.set_mime("text/plain");
    ASSERT_TRUE(phone_->with_engine([&](Engine& e) {
        return e.send_business(CLIPBOARD_PUSH, encode_clipboard_push(push), 1, false);
    }));
    ASSERT_TRUE(turns_until([&] { return !records["clipboard"].events.empty(); }, 50));
    EXPECT_EQ(records["clipboard"].events, std::vector<AppEventKind>{AppEventKind::ClipboardReceived});
    EXPECT_EQ(order["event"], std::vector<std::string>{"clipboard"});

    // A request from the window is handed over on the next turn.
    {
        auto g = ui_->lock();
        g->requests.send_clipboard = "to the phone";
        g->requests.send_files = std::vector<std::string>{"/tmp/x"};
    }
    core_->turn();
    EXPECT_EQ(records["clipboard"].requests, (std::vector<std::string>{"send_clipboard", "send_files"}));
    EXPECT_EQ(records["file_send"].requests, (std::vector<std::string>{"send_clipboard", "send_files"}));
    EXPECT_TRUE(records["device_status"].requests.empty());

    ui_->lock()->requests.unbind = true;
    core_->turn();
    EXPECT_EQ(records["file_receive"].links.back(), LinkChange::Kind::Unbound);
}

}  // namespace
}  // namespace dovan
