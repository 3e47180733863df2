// The link and the phone at its end, as the connect page and the footer show them, and
// what the user asks of the link: the core's own part, not a feature's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ble/scan_list.h"

namespace dovan {

// Engine state numbers as the connect page reads them.
inline constexpr std::uint8_t kEngineDiscover = 0;
inline constexpr std::uint8_t kEnginePaired = 4;
inline constexpr std::uint8_t kEngineClosed = 7;
// From this much silence on, the phone counts as gone quiet.
inline constexpr std::uint64_t kQuietAfterMs = 25000;

struct IdentityChangePrompt {
    std::string name;
    std::string old_fingerprint;
    std::string new_fingerprint;
    bool operator==(const IdentityChangePrompt&) const = default;
};

struct BoundDevice {
    std::string fingerprint;
    std::string name;  // empty is shown as "（未知设备）"
};

struct LinkRequests {
    std::optional<std::uint64_t> connect;
    bool sas_confirm = false;
    bool sas_reject = false;
    bool identity_accept = false;
    bool identity_reject = false;
    bool manual_connect = false;
    bool unbind = false;

    bool empty() const {
        return !connect && !sas_confirm && !sas_reject && !identity_accept && !identity_reject && !manual_connect &&
               !unbind;
    }
};

struct LinkModel {
    std::uint8_t engine_state = kEngineDiscover;
    bool paired = false;
    bool tcp_ready = false;
    std::uint64_t ms_since_rx = 0;
    std::vector<ScannedDevice> devices;  // the core's copy of the scan list, latest last
    std::optional<std::uint64_t> connecting;
    std::string peer_name;
    std::optional<std::string> peer_fingerprint;
    std::string peer_address;
    std::optional<std::uint32_t> sas_prompt;
    std::optional<IdentityChangePrompt> identity_change;
    std::vector<BoundDevice> bound_devices;
    std::string local_fingerprint;
    // Why no BLE stack could be opened; set, the core does not run and nothing scans.
    std::optional<std::string> ble_failure;
};

}  // namespace dovan
