// The Files page, shared by file send and file receive: files to send, the transfer rows,
// what the user asks of them, what the feed says of them, and the one switch of both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/clock.h"

namespace dovan {

// The switch (feat_file_transfer in settings.ini): its bit among the loaded modules, and whether
// it is on before the user chooses. It also carries the LAN channel and discovery.
inline constexpr std::uint8_t kFileTransferModuleBit = 1u << 2;
inline constexpr bool kFileTransferOnByDefault = true;

enum class TransferDirection : std::uint8_t { Send = 0, Receive = 1 };

inline constexpr std::size_t kMaxTransferRows = 10;

struct TransferRow {
    TransferDirection direction = TransferDirection::Send;
    std::string name;
    std::string status;
    std::uint8_t percent = 0;
    std::uint64_t size = 0;  // 0: not known, and then no speed is shown
    bool sampled = false;    // a speed sample was taken since the size became known
    Instant sample_at{};
    std::uint8_t sample_percent = 0;
    std::uint32_t speed_kib = 0;  // smoothed KiB/s; 0 until two samples exist
    // Where a verified received file was saved, under its final name; cleared whenever the
    // status changes, so it belongs to the "已完成" it came with.
    std::string saved_path{};
};

struct QueuedFile {
    std::string path;
    std::uint64_t size = 0;
};

// Requests the window leaves for the core. Each slot holds one request: a second one
// before the core's next turn replaces the first.
struct CancelRequest {
    TransferDirection direction = TransferDirection::Send;
    std::string name;
};

struct FilesRequests {
    std::optional<std::vector<std::string>> send_files;
    std::optional<CancelRequest> cancel;

    bool empty() const { return !send_files && !cancel; }
};

struct FilesModel {
    std::vector<QueuedFile> send_queue;
    std::deque<TransferRow> transfer_rows;  // newest first
};

namespace feed {

struct RowChanged {
    TransferDirection direction = TransferDirection::Send;
    std::uint8_t percent = 0;
    std::string status;
    std::string name;
};

}  // namespace feed

}  // namespace dovan
