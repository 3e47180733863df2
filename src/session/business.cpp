// Business messages of a paired session: each is an Envelope around its own message, turned
// into an application event, or into the received-chunk queue for file data. File frames
// also keep the small bookkeeping that recognises late or cancelled transfers.
#include <algorithm>

#include "common/bytes.h"
#include "platform/debug_log.h"
#include "protocol/tlv_codec.h"
#include "session/engine.h"
#include "session/routes.h"

namespace dovan {

namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

bool Engine::is_cancelled(std::uint64_t file_id) const {
    return std::find(cancelled_.begin(), cancelled_.end(), file_id) != cancelled_.end();
}

void Engine::add_cancelled(std::uint64_t file_id) {
    if (is_cancelled(file_id)) return;
    if (cancelled_.size() == kMaxCancelledIds) cancelled_.pop_front();
    cancelled_.push_back(file_id);
}

void Engine::dispatch_business(std::uint8_t type, ByteView plaintext) {
    const BusinessRoute* route = find_business_route(type);
    if (route == nullptr) {
        report_error(kErrGeneral, format_text("未知业务消息类型 0x{}", hex_upper(type, 2)));
        return;
    }
    const auto error_text = [&](const char* text, const std::string& cause) {
        return route->type_in_errors ? format_text(text, hex_upper(type, 2), cause) : format_text(text, cause);
    };
    // A view into `plaintext`, which outlives every handler below.
    auto env = decode_envelope_view(plaintext);
    if (!env) {
        report_error(kErrGeneral, error_text(route->envelope_error, env.error().display()));
        return;
    }
    if (route->decode != nullptr) {
        std::string why;
        if (auto event = route->decode(type, env->body, why)) {
            push_event(event->kind, std::move(event->payload));
        } else {
            report_error(kErrGeneral, error_text(route->body_error, why));
        }
        return;
    }
    // The file messages and the clipboard carry engine rules.
    switch (type) {
        case FILE_RESUME:
            return receive_file_resume(env->body);
        case CLIPBOARD_PUSH:
            return receive_clipboard(env->body);
        case FILE_META:
            return receive_file_meta(env->body);
        case FILE_CHUNK:
            return receive_file_chunk(env->body);
        case FILE_DONE:
            return receive_file_done(env->body);
        case FILE_CANCEL:
            return receive_file_cancel(env->body);
        default:
            invariant(false, "every route without a decoder is one the engine handles");
    }
}

void Engine::receive_file_resume(ByteView body) {
    auto records = decode_tlvs(body);
    std::optional<Bytes> id, from;
    if (records) {
        for (const auto& r : *records) {
            if (r.tag == TAG_FILE_ID && !id) id = r.value;
            if (r.tag == TAG_RESUME_FROM && !from) from = r.value;
        }
    }
    if (!id || id->size() != 8) {
        report_error(kErrGeneral, "续传请求缺少合法 TAG_FILE_ID");
        return;
    }
    if (!from || from->size() != 4) {
        report_error(kErrGeneral, "续传请求缺少合法 TAG_RESUME_FROM");
        return;
    }
    const std::uint64_t file_id = read_be(*id);
    const auto index = static_cast<std::uint32_t>(read_be(*from));
    if (tcp_bound_ && lock_.channel == LockChannel::None) lock_ = {LockChannel::Tcp, file_id};
    if (debug_log_enabled())
        emit_event(LogLevel::Info, "session", "file.resume",
                   {{"file_id", hex_id(file_id)},
                    {"from", std::to_string(index)},
                    {"repin", bool_text(tcp_bound_)}});
    push_event(AppEventKind::ResumeRequested, ResumeRequestedEvent{file_id, index});
}

void Engine::receive_clipboard(ByteView body) {
    auto push = decode_clipboard_push(body);
    if (!push) {
        report_error(kErrGeneral, format_text("剪贴板解析失败: {}", push.error().display()));
        return;
    }
    const std::string& data = push->data();
    if (data.size() > kClipboardMax) {
        report_error(kErrGeneral,
                     format_text("对端推来 {} KB 剪贴板内容，超过 {} KB 上限，已拒收",
                                 data.size() / 1024, kClipboardMax / 1024));
        return;
    }
    push_event(AppEventKind::ClipboardReceived, ClipboardReceivedEvent{utf8_lossy(data)});
}

void Engine::receive_file_meta(ByteView body) {
    auto meta = decode_file_meta(body);
    if (!meta) {
        report_error(kErrGeneral, format_text("文件元信息解析失败: {}", meta.error().display()));
        return;
    }
    const std::uint64_t id = meta->file_id();
    if (auto it = std::find(cancelled_.begin(), cancelled_.end(), id); it != cancelled_.end()) {
        cancelled_.erase(it);
        if (debug_log_enabled())
            emit_event(LogLevel::Info, "session", "file.meta.after_cancel", {{"file_id", hex_id(id)}});
    }
    const std::string& sha = meta->sha256();
    if (!sha.empty() && sha.size() != 32) {
        report_error(kErrGeneral, format_text("文件摘要长度非法（{}B，须 0B 或 32B）", sha.size()));
        return;
    }
    if (debug_log_enabled())
        emit_event(LogLevel::Info, "session", "file.meta",
                   {{"file_id", hex_id(id)},
                    {"size", std::to_string(meta->size())},
                    {"chunk", std::to_string(meta->chunk_size())},
                    {"sha_deferred", bool_text(sha.empty())}});
    if (std::find(receiving_.begin(), receiving_.end(), id) == receiving_.end()) {
        if (receiving_.size() < kMaxReceiving) {
            receiving_.push_back(id);
        } else if (debug_log_enabled()) {
            emit_event(LogLevel::Warn, "session", "recv.open_overflow",
                       {{"file_id", hex_id(id)}, {"tracked", std::to_string(kMaxReceiving)}});
        }
    }
    FileMetaReceivedEvent e;
    e.name = meta->name();
    e.size = meta->size();
    e.file_id = id;
    e.chunk_size = meta->chunk_size();
    if (!sha.empty()) e.sha256 = Bytes(sha.begin(), sha.end());
    e.crc32 = meta->crc32();
    e.album_id = meta->album_id();
    push_event(AppEventKind::FileMetaReceived, std::move(e));
}

void Engine::receive_file_chunk(ByteView body) {
    auto chunk = decode_file_chunk_view(body);
    if (!chunk) {
        report_error(kErrGeneral, format_text("文件分块解析失败: {}", chunk.error().display()));
        return;
    }
    const std::uint64_t id = chunk->file_id;
    if (is_cancelled(id)) {
        note_late_frame("chunk", id, format_text("第 {} 块，{} B", chunk->index, chunk->data.size()));
        return;
    }
    if (chunk->index % 64 == 0 && debug_log_enabled())
        emit_event(LogLevel::Info, "session", "file.chunk",
                   {{"file_id", hex_id(id)},
                    {"index", std::to_string(chunk->index)},
                    {"len", std::to_string(chunk->data.size())}});
    // The one copy between the decrypted frame and the file.
    received_chunks_.push_back(
        ReceivedChunk{id, chunk->index, Bytes(chunk->data.begin(), chunk->data.end()), chunk->crc32});
}

void Engine::receive_file_done(ByteView body) {
    auto done = decode_file_done(body);
    if (!done) {
        report_error(kErrGeneral, format_text("文件结束解析失败: {}", done.error().display()));
        return;
    }
    const std::uint64_t id = done->file_id();
    const std::string& sha = done->sha256();
    if (!sha.empty() && sha.size() != 32) {
        report_error(kErrGeneral,
                     format_text("文件结束帧摘要长度非法（{}B，须 0B 或 32B）", sha.size()));
        return;
    }
    if (debug_log_enabled())
        emit_event(LogLevel::Info, "session", "file.done",
                   {{"file_id", hex_id(id)},
                    {"ok", bool_text(done->ok())},
                    {"has_err", bool_text(!done->error().empty())},
                    {"has_sha", bool_text(!sha.empty())},
                    {"cancelled", bool_text(done->cancelled())}});
    std::erase(receiving_, id);
    if (is_cancelled(id)) {
        note_late_frame("done", id, format_text("ok={}", done->ok()));
        return;
    }
    if (!done->cancelled()) {
        FileDoneReceivedEvent e{id, done->ok(), done->error(), std::nullopt};
        if (!sha.empty()) e.sha256 = Bytes(sha.begin(), sha.end());
        push_event(AppEventKind::FileDoneReceived, std::move(e));
        return;
    }
    add_cancelled(id);
    std::string reason(trim_white(done->error()));
    if (reason.empty()) reason = "对方取消了这次传输";
    push_event(AppEventKind::TransferCancelled, TransferCancelledEvent{id, std::move(reason)});
}

void Engine::receive_file_cancel(ByteView body) {
    auto cancel = decode_file_cancel(body);
    if (!cancel) {
        report_error(kErrGeneral, format_text("取消帧解析失败: {}", cancel.error().display()));
        return;
    }
    const std::uint64_t id = cancel->file_id();
    if (lock_.channel == LockChannel::None || lock_.file_id != id) {
        note_late_frame("cancel", id, "本端没有正在发送这个文件（取消帧与在途传输对不上）");
        return;
    }
    if (debug_log_enabled())
        emit_event(LogLevel::Warn, "session", "file.cancel.recv",
                   {{"file_id", hex_id(id)},
                    {"channel", lock_.channel == LockChannel::Tcp ? "tcp" : "ble"}});
    add_cancelled(id);
    lock_ = {};
    std::string reason(trim_white(cancel->reason()));
    if (reason.empty()) reason = "对方取消了这次传输";
    push_event(AppEventKind::TransferCancelled, TransferCancelledEvent{id, std::move(reason)});
}

}  // namespace dovan
