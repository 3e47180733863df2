// What happened, in order: the core appends one typed event per change the user should
// hear about, and each front end reads on from its own cursor. The console prints a line
// per event; the window turns them into toasts and repaint hints. The feed is bounded: a
// reader that falls behind loses the oldest events and is told how many, and the core
// never waits for any reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "common/mutex.h"
#include "features/album/view.h"
#include "features/clipboard/view.h"
#include "features/device_status/view.h"
#include "features/file_transfer/view.h"
#include "features/media/view.h"
#include "features/notifications/view.h"

namespace dovan {

// The core's own events; each feature's are in its view.h.
namespace feed {

struct StateChanged {
    std::uint8_t state = 0;  // engine display state, 0 DISCOVER … 7 CLOSED
};
struct Notice {
    std::string text;  // each addition, a repeat included
};
struct Sysnote {
    std::string title;
    std::string body;
};
struct Sas {
    std::uint32_t sas = 0;
};
struct IdentityChanged {
    std::string name;
    std::string old_fingerprint;
    std::string new_fingerprint;
};
struct Paired {
    std::string fingerprint;
    std::string name;
};
struct Tcp {
    bool ready = false;
};

}  // namespace feed

using FeedData = std::variant<feed::StateChanged, feed::Notice, feed::Sysnote, feed::Sas, feed::IdentityChanged,
                              feed::Paired, feed::Tcp, feed::NotificationStored, feed::ClipboardReceived,
                              feed::RowChanged, feed::LocalClipboard, feed::MediaStored, feed::Battery,
                              feed::ReplyStatus, feed::AlbumList, feed::Thumb, feed::Drag>;

struct FeedEvent {
    std::uint64_t seq = 0;  // from 1, one more per event
    FeedData data;
};

inline constexpr std::size_t kFeedCapacity = 1024;

class EventFeed {
public:
    explicit EventFeed(std::size_t capacity = kFeedCapacity);
    EventFeed(const EventFeed&) = delete;
    EventFeed& operator=(const EventFeed&) = delete;

    // Adds the event, dropping the oldest when full; returns its sequence number.
    std::uint64_t append(FeedData data);

    struct Batch {
        std::vector<FeedEvent> events;
        std::uint64_t lost = 0;  // events after the cursor that were dropped before this read
        std::uint64_t next = 0;  // the cursor for the following read
    };
    // Events from sequence number `cursor` on, at most `max` of them.
    Batch read(std::uint64_t cursor, std::size_t max = SIZE_MAX) const;

    // The cursor of a reader that starts now and wants nothing that came before.
    std::uint64_t end() const;

    // For a front end's own thread: returns once an event at `cursor` or later exists (true)
    // or after `timeout` (false).
    // After interrupt() every wait returns at once (false unless there are events): for
    // readers shutting down, whether they were already waiting or not.
    bool wait(std::uint64_t cursor, std::chrono::steady_clock::duration timeout) const;
    void interrupt();

private:
    const std::size_t capacity_;
    mutable Mutex mu_;
    mutable CondVar cv_;
    std::deque<FeedEvent> events_ DOVAN_GUARDED_BY(mu_);
    std::uint64_t next_seq_ DOVAN_GUARDED_BY(mu_) = 1;
    bool interrupted_ DOVAN_GUARDED_BY(mu_) = false;
};

}  // namespace dovan
