#include "platform/sim/sim_transport.h"

#include <cstdlib>

#include "common/utf8_path.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/sim/sim_wire.h"
#include "platform/sim/unix_sockets.h"

namespace dovan::sim {

std::string_view transport_name(Transport t) { return t == Transport::Unix ? "unix" : "loopback"; }

Result<Transport> transport_from_env() {
    const char* raw = std::getenv(kTransportEnv);
    const std::string_view v = raw ? raw : "";
    if (v.empty()) return unix_transport_available() ? Transport::Unix : Transport::Loopback;
    if (v == "loopback") return Transport::Loopback;
    if (v == "unix") {
        if (unix_transport_available()) return Transport::Unix;
        return fail_text(format_text("{}=unix 不可用：此系统没有 Unix 套接字，请改用 loopback", kTransportEnv));
    }
    return fail_text(format_text("{} 的值“{}”无效，应为 unix 或 loopback", kTransportEnv, v));
}

std::string air_port_path(const std::string& folder) { return folder + "/air.port"; }

std::string gatt_port_path(const std::string& folder, std::uint64_t address) {
    return gatt_path(folder, address) + ".port";
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> read_port_file(const std::string& path) {
    // Room for the longest valid text and then some: a bigger file is refused unread.
    auto bytes = files::read_file(utf8_path(path), 16, /*follow_links=*/false);
    if (!bytes) return std::nullopt;
    return parse_port_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

namespace {

using namespace std::chrono_literals;

// A peer that stops reading for this long has gone; over Unix sockets the kernel never
// gives up, but a loopback send needs some bound.
constexpr auto kSendTimeout = 30s;

net::IpEndpoint loopback(std::uint16_t port) {
    net::IpEndpoint e;
    e.family = net::IpFamily::V4;
    e.ip[0] = 127;
    e.ip[3] = 1;
    e.port = port;
    return e;
}

Status publish_port(const std::string& path, std::uint16_t port) {
    const std::string text = std::to_string(port) + "\n";
    return files::write_file(utf8_path(path), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                             files::Access::Private, /*durable=*/false);
}

// Removes the file only while it still names this port: a later listener may have taken
// the name over.
void unpublish_port(const std::string& path, std::uint16_t port) {
    if (read_port_file(path) == port) (void)files::remove(utf8_path(path));
}

// A socket listening on 127.0.0.1 at a port the system picks, and that port.
Result<std::pair<net::Socket, std::uint16_t>> bind_loopback(bool stream, const char* what) {
    auto s = stream ? net::Socket::tcp() : net::Socket::udp();
    if (!s) return fail_text(format_text("{}: {}", what, s.error().text()));
    if (auto b = s->bind(loopback(0)); !b) return fail_text(format_text("{}: {}", what, b.error().text()));
    if (stream) {
        if (auto l = s->listen(8); !l) return fail_text(format_text("{}: {}", what, l.error().text()));
    }
    auto local = s->local_endpoint();
    if (!local || local->port == 0) return fail_text(format_text("{}: 无法得知端口", what));
    return std::make_pair(std::move(*s), local->port);
}

class SocketStream final : public Stream {
public:
    explicit SocketStream(net::Socket s) : s_(std::move(s)) { s_.set_no_delay(); }

    std::optional<std::size_t> read_some(std::span<std::uint8_t> into) override {
        for (;;) {
            auto r = s_.recv(into, net::IoWait::Block);
            if (r) return *r;
            if (!r.error().is(net::NetErrc::Interrupted)) return std::nullopt;
        }
    }
    Status write_all(ByteView data) override {
        while (!data.empty()) {
            auto w = s_.send(data, net::IoWait::Block);
            if (w && *w > 0) {
                data = data.subspan(*w);
            } else if (!w && w.error().is(net::NetErrc::Interrupted)) {
                continue;
            } else {
                return fail_text(w ? std::string("连接已关闭") : w.error().text());
            }
        }
        return {};
    }
    bool wait_readable(std::chrono::milliseconds timeout) override {
        auto r = s_.wait_readable(timeout);
        return !r || *r;  // an error is "readable": the read that follows reports it
    }
    void set_receive_timeout(std::chrono::milliseconds timeout) override { s_.set_timeouts(timeout, kSendTimeout); }
    void shutdown() override { s_.shutdown_both(); }

private:
    net::Socket s_;
};

class LoopbackListener final : public Listener {
public:
    LoopbackListener(net::Socket s, std::uint16_t port, std::string path)
        : s_(std::move(s)), port_(port), path_(std::move(path)) {}
    ~LoopbackListener() override { unpublish_port(path_, port_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::unique_ptr<Stream> accept(std::chrono::milliseconds timeout) override {
        auto ready = s_.wait_readable(timeout);
        if (!ready || !*ready) return nullptr;
        auto a = s_.accept();
        if (!a) return nullptr;
        return std::make_unique<SocketStream>(std::move(a->socket));
    }

private:
    net::Socket s_;
    std::uint16_t port_;
    std::string path_;
};

class LoopbackAir final : public AirReceiver {
public:
    LoopbackAir(net::Socket s, std::uint16_t port, std::string path)
        : s_(std::move(s)), port_(port), path_(std::move(path)) {}
    ~LoopbackAir() override { unpublish_port(path_, port_); }
    LoopbackAir(const LoopbackAir&) = delete;
    LoopbackAir& operator=(const LoopbackAir&) = delete;

    std::optional<std::size_t> receive(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) override {
        auto ready = s_.wait_readable(timeout);
        if (!ready || !*ready) return std::nullopt;
        auto d = s_.recv_from(into, net::IoWait::NoWait);
        if (!d) return std::nullopt;
        return d->size;
    }

private:
    net::Socket s_;
    std::uint16_t port_;
    std::string path_;
};

namespace loopback_ip {

Result<std::unique_ptr<AirReceiver>> open_air(const std::string& folder) {
    auto bound = bind_loopback(false, "绑定扫描套接字失败");
    if (!bound) return fail(bound.error());
    const std::string path = air_port_path(folder);
    if (auto p = publish_port(path, bound->second); !p)
        return fail_text(format_text("发布扫描端口失败（{}）: {}", path, p.error().text));
    return std::unique_ptr<AirReceiver>(std::make_unique<LoopbackAir>(std::move(bound->first), bound->second, path));
}

bool send_air(const std::string& folder, std::string_view datagram) {
    const auto port = read_port_file(air_port_path(folder));
    if (!port) return false;
    auto s = net::Socket::udp();
    if (!s) return false;
    auto sent = s->send_to(std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()),
                           loopback(*port), net::IoWait::NoWait);
    return sent && *sent == datagram.size();
}

Result<std::unique_ptr<Listener>> listen_gatt(const std::string& folder, std::uint64_t address) {
    auto bound = bind_loopback(true, "bind/listen");
    if (!bound) return fail(bound.error());
    const std::string path = gatt_port_path(folder, address);
    if (auto p = publish_port(path, bound->second); !p)
        return fail_text(format_text("发布 GATT 端口失败（{}）: {}", path, p.error().text));
    return std::unique_ptr<Listener>(std::make_unique<LoopbackListener>(std::move(bound->first), bound->second, path));
}

Result<std::unique_ptr<Stream>> dial_gatt(const std::string& folder, std::uint64_t address) {
    const std::string path = gatt_port_path(folder, address);
    const auto port = read_port_file(path);
    if (!port) return fail_text(format_text("设备不可达: {} 不存在或无效", path));
    auto s = net::Socket::tcp();
    if (!s) return fail_text("创建 GATT 套接字失败: " + s.error().text());
    if (auto c = s->connect(loopback(*port)); !c) return fail_text("设备不可达: " + c.error().text());
    return std::unique_ptr<Stream>(std::make_unique<SocketStream>(std::move(*s)));
}

}  // namespace loopback_ip
}  // namespace

Result<std::unique_ptr<AirReceiver>> open_air(Transport t, const std::string& folder) {
    return t == Transport::Unix ? unix_sockets::open_air(folder) : loopback_ip::open_air(folder);
}

bool send_air(Transport t, const std::string& folder, std::string_view datagram) {
    return t == Transport::Unix ? unix_sockets::send_air(folder, datagram) : loopback_ip::send_air(folder, datagram);
}

Result<std::unique_ptr<Listener>> listen_gatt(Transport t, const std::string& folder, std::uint64_t address) {
    return t == Transport::Unix ? unix_sockets::listen_gatt(folder, address) : loopback_ip::listen_gatt(folder, address);
}

Result<std::unique_ptr<Stream>> dial_gatt(Transport t, const std::string& folder, std::uint64_t address) {
    return t == Transport::Unix ? unix_sockets::dial_gatt(folder, address) : loopback_ip::dial_gatt(folder, address);
}

}  // namespace dovan::sim
