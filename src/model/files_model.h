// Files to send and the transfer rows of the Files page, and what the user asks of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "model/event_feed.h"
#include "platform/clock.h"

namespace dovan {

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

}  // namespace dovan
