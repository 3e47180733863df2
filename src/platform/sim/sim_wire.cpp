#include "common/bytes.h"
#include "platform/sim/sim_wire.h"

namespace dovan::sim {

Bytes encode_message(std::uint8_t op, ByteView body) {
    std::uint32_t n = static_cast<std::uint32_t>(1 + body.size());
    Bytes out;
    out.reserve(4 + n);
    put_be(out, n, 4);
    out.push_back(op);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

static bool read_exact(Stream& stream, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const auto r = stream.read_some(std::span<std::uint8_t>(p, n));
        if (!r || *r == 0) return false;
        p += *r;
        n -= *r;
    }
    return true;
}

bool read_message(Stream& stream, Message& out) {
    std::uint8_t len[4];
    if (!read_exact(stream, len, 4)) return false;
    const std::uint32_t n = load_be32(len);
    if (n == 0 || n > kMaxMessage) return false;
    std::uint8_t op;
    if (!read_exact(stream, &op, 1)) return false;
    out.op = op;
    out.body.resize(n - 1);
    return n == 1 || read_exact(stream, out.body.data(), n - 1);
}

Status write_all(Stream& stream, ByteView data) { return stream.write_all(data); }

std::string encode_advertisement(const ble::Advertisement& adv) {
    std::string out = "DVADV1\naddr=" + ble::address_text(adv.address) + "\nname=" + adv.local_name;
    for (const auto& u : adv.service_uuids) out += "\nuuid=" + u.text();
    out += "\n";
    return out;
}

std::optional<ble::Advertisement> parse_advertisement(std::string_view datagram) {
    ble::Advertisement adv;
    bool first = true;
    bool have_addr = false;
    while (!datagram.empty() || first) {
        std::size_t nl = datagram.find('\n');
        std::string_view line = datagram.substr(0, nl);
        datagram = nl == std::string_view::npos ? std::string_view{} : datagram.substr(nl + 1);
        if (first) {
            if (line != "DVADV1") return std::nullopt;
            first = false;
            continue;
        }
        if (line.starts_with("addr=")) {
            if (!ble::parse_address(line.substr(5), adv.address)) return std::nullopt;
            have_addr = true;
        } else if (line.starts_with("name=")) {
            adv.local_name = std::string(line.substr(5));
        } else if (line.starts_with("uuid=")) {
            auto u = ble::Uuid::parse(line.substr(5));
            if (u.ok()) adv.service_uuids.push_back(*u);
        }
    }
    if (!have_addr) return std::nullopt;
    return adv;
}

std::string air_path(const std::string& folder) { return folder + "/air"; }

std::string gatt_path(const std::string& folder, std::uint64_t address) {
    return folder + "/" + ble::address_text(address) + ".gatt";
}

ble::Uuid uuid_at(const Bytes& body, std::size_t offset) {
    ble::Uuid u;
    std::copy(body.begin() + static_cast<std::ptrdiff_t>(offset),
              body.begin() + static_cast<std::ptrdiff_t>(offset + 16), u.bytes.begin());
    return u;
}

void append_uuid(Bytes& out, const ble::Uuid& u) { out.insert(out.end(), u.bytes.begin(), u.bytes.end()); }

}  // namespace dovan::sim
