// How the two sides of the sim radio meet. `unix`: Unix sockets in the folder (`air`,
// `<ADDR>.gatt`). `loopback`: UDP and TCP on 127.0.0.1, whose ports the listening side
// publishes in the folder (`air.port`, `<ADDR>.gatt.port`) — for systems without Unix
// sockets. The messages are the same on both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/text.h"

namespace dovan::sim {

enum class Transport : std::uint8_t { Unix, Loopback };

inline constexpr const char* kTransportEnv = "DOVAN_SIM_RADIO_TRANSPORT";

std::string_view transport_name(Transport t);
// False where the system has no Unix sockets.
bool unix_transport_available();
// The transport DOVAN_SIM_RADIO_TRANSPORT names, else this system's default (unix where it
// exists). An unknown name, or unix where there is none, fails with a text that says so.
Result<Transport> transport_from_env();

// One GATT connection's bytes, on either side.
class Stream {
public:
    virtual ~Stream() = default;
    // Up to into.size() bytes; 0 at the end of the stream; nothing on an error or when the
    // receive time-out ran out.
    virtual std::optional<std::size_t> read_some(std::span<std::uint8_t> into) = 0;
    // All of `data`; the failure carries the system's text.
    virtual Status write_all(ByteView data) = 0;
    // True when a read would not wait (bytes, the end, or an error are there).
    virtual bool wait_readable(std::chrono::milliseconds timeout) = 0;
    // A read that waits longer than this fails.
    virtual void set_receive_timeout(std::chrono::milliseconds timeout) = 0;
    // Ends both directions: the peer sees the end, and a read blocked here returns.
    virtual void shutdown() = 0;
};

// A peripheral's GATT listener, findable in the folder for as long as it lives.
class Listener {
public:
    virtual ~Listener() = default;
    // A central that connected within `timeout`, or null.
    virtual std::unique_ptr<Stream> accept(std::chrono::milliseconds timeout) = 0;
};

// The scanning central's advertisement socket, findable in the folder for as long as it lives.
class AirReceiver {
public:
    virtual ~AirReceiver() = default;
    // The size of one datagram received within `timeout` (cut to `into`), or nothing.
    virtual std::optional<std::size_t> receive(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) = 0;
};

Result<std::unique_ptr<AirReceiver>> open_air(Transport t, const std::string& folder);
// One advertisement datagram; false when nobody is scanning (as far as the sender can tell).
bool send_air(Transport t, const std::string& folder, std::string_view datagram);
Result<std::unique_ptr<Listener>> listen_gatt(Transport t, const std::string& folder, std::uint64_t address);
// Failing to reach the device is the failure to obtain it.
Result<std::unique_ptr<Stream>> dial_gatt(Transport t, const std::string& folder, std::uint64_t address);

// The loopback rendezvous files.
std::string air_port_path(const std::string& folder);
std::string gatt_port_path(const std::string& folder, std::uint64_t address);
// The port a rendezvous file holds: 1 to 5 decimal digits naming 1..65535, then an optional
// line feed, nothing else. Anyone who may write in the folder writes these files, so
// anything else (and a missing, oversized or special file) is no port at all.
std::optional<std::uint16_t> parse_port_text(std::string_view text);
std::optional<std::uint16_t> read_port_file(const std::string& path);

}  // namespace dovan::sim
