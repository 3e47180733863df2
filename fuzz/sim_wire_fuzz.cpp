// What another local process may put on the sim radio (anyone who can write to the radio
// folder can): advertisement datagrams, and GATT stream bytes read message by message.
// The first byte picks which. An advertisement that parses writes back to one that parses
// the same; the stream reader only ever returns messages within the size bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/sim/sim_wire.h"

using namespace dovan;

namespace {

void advertisement(std::string_view datagram) {
    const auto adv = sim::parse_advertisement(datagram);
    if (!adv) return;
    const auto again = sim::parse_advertisement(sim::encode_advertisement(*adv));
    if (!again || again->address != adv->address || again->local_name != adv->local_name ||
        again->service_uuids != adv->service_uuids)
        std::abort();
}

// The bytes as a peer would deliver them, in reads of uneven sizes.
class BytesStream final : public sim::Stream {
public:
    explicit BytesStream(ByteView bytes) : left_(bytes) {}
    std::optional<std::size_t> read_some(std::span<std::uint8_t> into) override {
        const std::size_t n = std::min({into.size(), left_.size(), std::size_t{1} + reads_++ % 7});
        std::copy_n(left_.begin(), n, into.begin());
        left_ = left_.subspan(n);
        return n;
    }
    Status write_all(ByteView) override { return fail_text("read-only"); }
    bool wait_readable(std::chrono::milliseconds) override { return true; }
    void set_receive_timeout(std::chrono::milliseconds) override {}
    void shutdown() override { left_ = {}; }

private:
    ByteView left_;
    std::size_t reads_ = 0;
};

void stream(ByteView bytes) {
    BytesStream in(bytes);
    sim::Message m;
    std::size_t total = 0;
    while (sim::read_message(in, m)) {
        if (m.body.size() + 1 > sim::kMaxMessage) std::abort();
        total += m.body.size() + 1;
        if (total > bytes.size()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 60000) return 0;
    const ByteView rest(data + 1, size - 1);
    if (data[0] & 1)
        stream(rest);
    else
        advertisement(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    return 0;
}
