// The phone's battery as the footer shows it, and what the feed says of it.
#pragma once

#include <cstdint>
#include <optional>

namespace dovan {

struct DeviceStatusView {
    std::uint64_t ts_ms = 0;
    std::int32_t battery = -1;  // negative: not reported
    std::uint8_t charging = 2;  // 2: no data
};

struct DeviceStatusModel {
    std::optional<DeviceStatusView> device_status;  // none until reported
};

namespace feed {

struct Battery {
    std::int32_t level = -1;  // −1: unknown
    bool charging = false;
};

}  // namespace feed

}  // namespace dovan
