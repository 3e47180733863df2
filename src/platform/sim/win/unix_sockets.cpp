#include "platform/sim/unix_sockets.h"

namespace dovan::sim {

bool unix_transport_available() { return false; }

namespace unix_sockets {
namespace {
const char* const kNone = "此系统没有 Unix 套接字，模拟射频只能使用 loopback 传输";
}  // namespace

Result<std::unique_ptr<AirReceiver>> open_air(const std::string&) { return fail_text(kNone); }
bool send_air(const std::string&, std::string_view) { return false; }
Result<std::unique_ptr<Listener>> listen_gatt(const std::string&, std::uint64_t) { return fail_text(kNone); }
Result<std::unique_ptr<Stream>> dial_gatt(const std::string&, std::uint64_t) { return fail_text(kNone); }

}  // namespace unix_sockets
}  // namespace dovan::sim
