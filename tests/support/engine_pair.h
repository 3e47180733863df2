// A PC engine and a phone engine wired together in memory: the identities they sign with,
// their configurations, and links that move BLE fragments and whole TCP frames between
// them as the core and the phone would.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/identity.h"
#include "platform/clock.h"
#include "session/engine.h"

namespace dovan::test {

// RSA identities made once per process on first use (generation is slow). Index 0 is the
// PC's, the others are phones'.
inline constexpr std::size_t kPcIdentity = 0;
inline constexpr std::size_t kPhoneIdentity = 1;
inline constexpr std::size_t kOtherPhoneIdentity = 2;
const DeviceIdentity& identity(std::size_t index);
// A 1024-bit key, which the engines must refuse.
const DeviceIdentity& weak_identity();
DeviceIdentity make_rsa_identity(int bits);

// A configuration of role 0 (PC) or 1 (phone) with fixed static keys, no identity and no
// trusted peer.
EngineConfig base_config(std::uint8_t role);
// The same with the role's identity, trusting the other role's.
EngineConfig paired_config(std::uint8_t role, std::size_t ble_mtu = 23);

// Moves what two engines queued, as their links would.
struct EngineLink {
    EngineLink(Engine& pc_engine, Engine& phone_engine, FakeClock& link_clock)
        : pc(pc_engine), phone(phone_engine), clock(link_clock) {}

    Engine& pc;
    Engine& phone;
    FakeClock& clock;
    // Off where a link that never goes quiet is the input's doing, not a fault (fuzzing).
    bool expect_quiet = true;

    // Every BLE value `from` queued, each checked against the sender's MTU.
    static void ble(Engine& from, Engine& to, Instant now);
    // Every TCP frame `from` queued; only what `to` authenticated counts as the peer alive,
    // as in the core.
    static void tcp(Engine& from, Engine& to, Instant now);

    void deliver(Engine& from, Engine& to) { ble(from, to, clock.now()); }
    // Only the first `n` frames `from` queued on BLE (a frame's fragments share their group
    // id and are contiguous).
    void deliver_frames(Engine& from, Engine& to, int n);

    // Both ways until both BLE queues are empty; false when they never are.
    bool pump_ble();
    // Both ways on both links until all four queues are empty; false when they never are.
    bool pump();
    // The PC says HELLO and the two talk until the link is quiet.
    void connect();
    // Both users confirm the six digits, and the two talk until the link is quiet.
    void confirm_sas();
    // A TCP connection appears and both sides bind it.
    void bind();
};

class EnginePair {
public:
    EnginePair(EngineConfig pc_config, EngineConfig phone_config);
    EnginePair(const EnginePair&) = delete;
    EnginePair& operator=(const EnginePair&) = delete;

    FakeClock clock;
    Engine pc;
    Engine phone;
    EngineLink link{pc, phone, clock};

    static void ble(Engine& from, Engine& to, Instant now) { EngineLink::ble(from, to, now); }
    static void tcp(Engine& from, Engine& to, Instant now) { EngineLink::tcp(from, to, now); }
    void ble_to_pc() { EngineLink::ble(phone, pc, clock.now()); }
    void ble_to_phone() { EngineLink::ble(pc, phone, clock.now()); }
    void tcp_to_pc() { EngineLink::tcp(phone, pc, clock.now()); }
    void tcp_to_phone() { EngineLink::tcp(pc, phone, clock.now()); }
    bool pump() { return link.pump(); }

    // The link binds its TCP channel, which must work; the events are taken.
    void bind();
};

// Two engines that trust each other, PAIRED through a real handshake, events taken.
struct BoundPair : EnginePair {
    explicit BoundPair(std::size_t ble_mtu = 23);
};

// One pair per process, PAIRED and bound at a BLE MTU of 517, made on first use: a fuzz
// input starts from a snapshot of it rather than from a handshake of its own.
const BoundPair& bound_pair_once();

}  // namespace dovan::test
