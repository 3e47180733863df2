// The sim radio over Unix sockets in the folder; where the system has none, each call fails
// with a text that says so.
#pragma once

#include "platform/sim/sim_transport.h"

namespace dovan::sim::unix_sockets {

Result<std::unique_ptr<AirReceiver>> open_air(const std::string& folder);
bool send_air(const std::string& folder, std::string_view datagram);
Result<std::unique_ptr<Listener>> listen_gatt(const std::string& folder, std::uint64_t address);
Result<std::unique_ptr<Stream>> dial_gatt(const std::string& folder, std::uint64_t address);

}  // namespace dovan::sim::unix_sockets
