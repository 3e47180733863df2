// The central side of the sim radio: simulated phones in one folder, reached over Unix
// sockets or loopback IP, stand in for the Bluetooth stack where there is none.
#pragma once

#include <memory>
#include <string>

#include "platform/ble.h"
#include "platform/sim/sim_transport.h"

namespace dovan::sim {

// The adapter for the folder named by DOVAN_SIM_RADIO, over the transport
// DOVAN_SIM_RADIO_TRANSPORT names (an unusable one fails each watcher start and dial).
std::unique_ptr<ble::Adapter> make_sim_adapter(std::string folder);
std::unique_ptr<ble::Adapter> make_sim_adapter(std::string folder, Transport transport);

}  // namespace dovan::sim
