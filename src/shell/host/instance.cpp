#include "shell/host/instance.h"

#include <cstdlib>
#include <utility>

#include "common/text.h"
#include "common/utf8_path.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "shell/host/handoff.h"

namespace dovan {

namespace {

// A stable id for the data folder, so instances on different data folders (tests running
// side by side) never meet in one runtime folder.
std::string folder_id(const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    return hex_upper(h, 16);
}

}  // namespace

Result<std::filesystem::path> ipc_directory(const std::filesystem::path& data_dir) {
    std::filesystem::path dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        dir = utf8_path(runtime) / ("dovan-" + folder_id(path_utf8(data_dir)));
    } else {
        if (auto made = files::ensure_private_dir(data_dir); !made) return fail(made.error());
        dir = data_dir / "run";
    }
    if (auto made = files::ensure_private_dir(dir); !made) return fail(made.error());
    return dir;
}

// ---- the server ----

Result<std::unique_ptr<HandoffServer>> HandoffServer::start(const std::filesystem::path& socket_path,
                                                           bool replace_stale, OnMessage on_message) {
    auto endpoint = LocalMessageServer::listen(socket_path, replace_stale);
    if (!endpoint) return fail(endpoint.error());
    return std::unique_ptr<HandoffServer>(new HandoffServer(std::move(*endpoint), std::move(on_message)));
}

HandoffServer::HandoffServer(std::unique_ptr<LocalMessageServer> endpoint, OnMessage on_message)
    : endpoint_(std::move(endpoint)), on_message_(std::move(on_message)) {
    thread_ = std::thread([this] { run(); });
}

HandoffServer::~HandoffServer() {
    endpoint_->stop();
    if (thread_.joinable()) thread_.join();
    endpoint_.reset();
}

void HandoffServer::run() {
    const MessageLimits limits{kHandoffFirstByte, kHandoffGap, kHandoffWhole, kHandoffLimit};
    while (auto got = endpoint_->next(limits)) {
        switch (got->kind) {
            case LocalMessage::Kind::OtherUser:
                console_line("[Dovan] 转交连接来自其他用户，已拒绝");
                break;
            case LocalMessage::Kind::Oversized:
                console_line("[Dovan] 转交内容超过 4096 字节，本次转交作废");
                break;
            case LocalMessage::Kind::Empty:
                console_line("[Dovan] 命名管道连接没有送到内容，本次转交作废");
                break;
            case LocalMessage::Kind::Message:
                if (on_message_) on_message_(got->bytes);
                break;
        }
    }
}

// ---- the client ----

bool forward_to_running_instance(const std::filesystem::path& socket_path, std::string_view message,
                                 int attempts, std::chrono::milliseconds pause) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(pause);
        switch (send_local_message(socket_path, message)) {
            case LocalSend::Sent: return true;
            case LocalSend::Failed: return false;
            case LocalSend::NoServer: break;
        }
    }
    return false;
}

}  // namespace dovan
