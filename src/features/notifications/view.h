// The phone's notifications as the page lists them, the replies on their way, the reply the
// user asks to send, what the feed says of them, and the switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "platform/clock.h"

namespace dovan {

// The switch (feat_notifications in settings.ini): its bit among the loaded modules, and whether
// it is on before the user chooses.
inline constexpr std::uint8_t kNotificationsModuleBit = 1u << 0;
inline constexpr bool kNotificationsOnByDefault = true;

inline constexpr std::string_view kReplyStillQueued = "上一条回复还没发出去，稍等一下再发";

// What a reply to a phone notification must name so the phone finds its reply action.
struct ReplyTarget {
    std::string package;
    std::string tag;
    std::int32_t key_hash = 0;
    std::int32_t notification_id = 0;
    std::int32_t action_index = 0;
    std::string result_key;
    bool operator==(const ReplyTarget&) const = default;
};

struct PhoneNotification {
    std::string package;
    std::string title;
    std::string text;
    std::uint64_t post_ts_ms = 0;  // below 1 is shown as "--"
    std::int32_t key_hash = 0;
    Bytes cover_jpeg;
    std::string tag;
    std::int32_t notification_id = 0;
    bool can_reply = false;
    std::int32_t reply_action_index = 0;
    std::string reply_result_key;
    bool active = true;

    ReplyTarget reply_target() const;
};

struct AwaitingReply {
    std::uint32_t id = 0;
    Instant sent{};
};

struct ReplyStatus {
    std::string text;
    bool ok = false;
    Instant at{};
};

struct ReplyRequest {
    ReplyTarget target;
    std::string text;
    std::uint32_t reply_id = 0;
};

struct NotificationsRequests {
    std::optional<ReplyRequest> send_reply;

    bool empty() const { return !send_reply; }
};

struct NotificationsModel {
    std::vector<PhoneNotification> notifications;  // newest first
    std::int32_t notification_scroll = 0;
    std::optional<ReplyTarget> reply_target;
    std::vector<AwaitingReply> awaiting_replies;
    std::uint32_t next_reply_id = 1;
    std::optional<ReplyStatus> reply_status;
};

namespace feed {

struct NotificationStored {
    std::string package;
    std::string title;
    std::string text;
};
struct ReplyStatus {
    bool ok = false;
    std::string text;
};

}  // namespace feed

}  // namespace dovan
