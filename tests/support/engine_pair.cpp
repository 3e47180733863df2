#include "support/engine_pair.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <deque>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "protocol/product.h"
#include "support/report.h"

namespace dovan::test {

DeviceIdentity make_rsa_identity(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    invariant(key != nullptr, "RSA key generation");
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    unsigned char* der = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    Bytes bytes(der, der + len);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(key);
    auto id = DeviceIdentity::from_pkcs8_der(bytes);
    invariant(id.ok(), "PKCS#8 round trip");
    return std::move(*id);
}

const DeviceIdentity& identity(std::size_t index) {
    // A deque keeps earlier entries where they are while later ones are added; entries
    // live until the process ends.
    static Mutex mu;
    static auto* const made = new std::deque<DeviceIdentity>();
    MutexLock lock(mu);
    while (made->size() <= index) {
        auto id = DeviceIdentity::generate();
        invariant(id.ok(), "test identity");
        made->push_back(std::move(*id));
    }
    return (*made)[index];
}

const DeviceIdentity& weak_identity() {
    static const DeviceIdentity* const weak = new DeviceIdentity(make_rsa_identity(1024));
    return *weak;
}

EngineConfig base_config(std::uint8_t role) {
    EngineConfig c;
    c.role = role;
    c.os = role == 0 ? 2 : 1;
    c.device_name = role == 0 ? std::string(kPcDeviceName) : "Pixel 8";
    c.app_version = "0.5.3";
    c.hello_counter_start = role == 0 ? 1000 : 5000;
    for (std::size_t i = 0; i < c.static_private_key.size(); ++i)
        c.static_private_key[i] = static_cast<std::uint8_t>(i * 7 + 1 + std::size_t{role} * 100);
    return c;
}

EngineConfig paired_config(std::uint8_t role, std::size_t ble_mtu) {
    auto c = base_config(role);
    const auto& pc = identity(kPcIdentity);
    const auto& phone = identity(kPhoneIdentity);
    c.identity = role == 0 ? pc : phone;
    c.trusted = {{role == 0 ? phone.fingerprint() : pc.fingerprint(), ""}};
    c.ble_mtu = ble_mtu;
    return c;
}

void EngineLink::ble(Engine& from, Engine& to, Instant now) {
    while (auto next = from.next_ble_fragment()) {
        Bytes value = std::move(*next);
        if (value.size() + 3 > std::max<std::size_t>(from.ble_mtu(), 23))
            report_failure("a BLE value of " + std::to_string(value.size()) + " bytes exceeds the MTU " +
                           std::to_string(from.ble_mtu()));
        to.take_ble_value(value, now);
    }
}

void EngineLink::tcp(Engine& from, Engine& to, Instant now) {
    while (auto next = from.next_tcp_frame()) {
        Bytes frame = std::move(*next);
        if (to.handle_tcp_frame_in_place(frame)) to.note_tcp_receive(now);
    }
}

void EngineLink::deliver_frames(Engine& from, Engine& to, int n) {
    std::optional<std::uint16_t> group;
    while (!from.ble_out().empty()) {
        const Bytes& v = from.ble_out().front();
        const std::uint16_t g = static_cast<std::uint16_t>((v[0] << 8) | v[1]);
        if (group != g) {
            if (n-- == 0) return;
            group = g;
        }
        to.take_ble_value(*from.next_ble_fragment(), clock.now());
    }
}

bool EngineLink::pump_ble() {
    for (int guard = 0; guard < 100; ++guard) {
        if (pc.ble_out().empty() && phone.ble_out().empty()) return true;
        deliver(pc, phone);
        deliver(phone, pc);
    }
    if (expect_quiet) report_failure("link never went quiet");
    return false;
}

bool EngineLink::pump() {
    for (int guard = 0; guard < 100; ++guard) {
        if (pc.ble_out().empty() && phone.ble_out().empty() && pc.tcp_out().empty() && phone.tcp_out().empty())
            return true;
        ble(pc, phone, clock.now());
        ble(phone, pc, clock.now());
        tcp(pc, phone, clock.now());
        tcp(phone, pc, clock.now());
    }
    if (expect_quiet) report_failure("links never went quiet");
    return false;
}

void EngineLink::connect() {
    pc.open_with_hello(clock.now());
    pump();
}

void EngineLink::confirm_sas() {
    pc.confirm_sas();
    phone.confirm_sas();
    pump();
}

void EngineLink::bind() {
    pc.start_bind_server();
    phone.start_bind_client();
    pump();
}

EnginePair::EnginePair(EngineConfig pc_config, EngineConfig phone_config)
    : pc(std::move(pc_config)), phone(std::move(phone_config)) {}

void EnginePair::bind() {
    link.bind();
    invariant(pc.tcp_bound() && phone.tcp_bound(), "binding completes");
    pc.take_events();
    phone.take_events();
}

BoundPair::BoundPair(std::size_t ble_mtu) : EnginePair(paired_config(0, ble_mtu), paired_config(1, ble_mtu)) {
    link.connect();
    invariant(pc.state() == EngineState::Paired && phone.state() == EngineState::Paired,
              "trusted pair reaches PAIRED");
    pc.take_events();
    phone.take_events();
}

const BoundPair& bound_pair_once() {
    static const BoundPair* const pair = [] {
        auto* p = new BoundPair(517);
        p->bind();
        return p;
    }();
    return *pair;
}

}  // namespace dovan::test
