// The PC's file receiving behind the dispatch: a paired, bound phone engine sends whatever
// FILE_META, FILE_CHUNK, FILE_DONE and cancels the input describes; the PC engine decodes
// them and the receive and send modules act on them, writing into a private folder while
// time moves on a fake clock. Nothing may crash, and nothing may be created outside the
// receive folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "features/features.h"
#include "features/file_receive/file_receive.h"
#include "features/file_send/file_send.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "session/engine.h"
#include "transfer/chunk.h"

#include "support/pair_snapshot.h"
#include "support/fake_feature_host.h"

namespace {

using namespace dovan;
namespace fs = std::filesystem;

std::uint64_t read_u(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path root = [] {
        std::string tmpl = (fs::temp_directory_path() / "dovan-fuzz-files-XXXXXX").string();
        invariant(::mkdtemp(tmpl.data()) != nullptr, "fuzz folder");
        return fs::path(tmpl);
    }();
    const fs::path inbox = root / "inbox";
    FakeClock clock;
    test::PairSnapshot pair(clock);
    Engine& pc = pair.pc;
    Engine& phone = pair.phone;
    test::EngineLink& link = pair.link;

    {
        test::FakeFeatureHost host(clock, &pc, test::ui_receiving_into(inbox));
        Features::Modules m;
        m.push_back(std::make_unique<FileSend>(host));
        auto recv = std::make_unique<FileReceive>(host);
        recv->set_free_space([](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); });
        m.push_back(std::move(recv));
        Features features(std::move(m));

        // Each record: op, file id (1 byte), index/size (4 bytes), length (1 byte), bytes.
        std::size_t pos = 0;
        while (pos + 7 <= size) {
            const std::uint8_t op = data[pos];
            const std::uint64_t id = data[pos + 1] % 12;
            const std::uint64_t n = read_u(data + pos + 2, 4);
            const std::size_t len = std::min<std::size_t>(data[pos + 6], size - pos - 7);
            const ByteView bytes(data + pos + 7, len);
            pos += 7 + len;
            switch (op % 8) {
                case 0: {
                    pb::FileMeta meta;
                    meta.set_file_id(id);
                    meta.set_name(std::string(bytes.begin(), bytes.end()));
                    meta.set_size(n % 4096);
                    meta.set_chunk_size(static_cast<std::uint32_t>(1 + (n >> 12) % 64));
                    phone.send_business(FILE_META, encode_file_meta(meta), 0, false);
                    break;
                }
                case 1:
                case 2: {
                    pb::FileChunk c;
                    c.set_file_id(id);
                    c.set_index(static_cast<std::uint32_t>(n));
                    c.set_data(bytes.data(), bytes.size());
                    c.set_crc32(op & 8 ? static_cast<std::uint32_t>(n) : crc32(bytes));
                    phone.send_business(FILE_CHUNK, encode_file_chunk(c), 0, false);
                    break;
                }
                case 3: {
                    std::optional<Bytes> sha;
                    if (len == 32) sha = Bytes(bytes.begin(), bytes.end());
                    phone.send_file_done(id, (op & 8) == 0, std::nullopt, sha, (op & 16) != 0, 0);
                    break;
                }
                case 4: {
                    pb::FileCancel c;
                    c.set_file_id(id);
                    phone.send_business(FILE_CANCEL, encode_file_cancel(c), 0, false);
                    break;
                }
                case 5:
                    clock.advance(std::chrono::seconds(n % 32));
                    break;
                case 6: {
                    UiRequests r;
                    r.cancel = CancelRequest{TransferDirection::Receive, std::string(bytes.begin(), bytes.end())};
                    features.queue_requests(r);
                    break;
                }
                default:
                    features.on_link({(op & 8) ? LinkChange::Kind::EngineGone : LinkChange::Kind::Unbound, {}});
                    break;
            }
            link.pump();
            for (const AppEvent& e : pc.take_events()) features.on_event(e);
            features.step(TurnStep::ReceivedChunks, clock.now());
            features.step(TurnStep::FileSending, clock.now());
            features.step(TurnStep::ReceiveHolds, clock.now());
            link.pump();
            phone.take_events();
            (void)phone.take_chunks();
        }
    }
    for (const auto& e : fs::recursive_directory_iterator(root))
        invariant(e.path() == inbox || e.path().parent_path() == inbox, "received files stay in the receive folder");
    std::error_code ec;
    fs::remove_all(inbox, ec);
    return 0;
}
