// One running instance per user and place, and the messages later starts hand to it. The
// caller names the place: a folder of the user's own for the lock, and an endpoint in it for
// the messages. On Linux they are a lock file held with flock and a Unix stream socket only
// this user can reach; on Windows a named mutex and a named pipe restricted to the current
// user, derived from the same names and carrying the same bytes: one message per connection,
// no length, no terminator, no reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dovan {

inline constexpr const char* kInstanceLockName = "instance.lock";

class InstanceLock {
public:
    enum class State : std::uint8_t { Primary, Taken, Failed };

    // Tries the lock of `dir` once, without waiting.
    static InstanceLock acquire(const std::filesystem::path& dir);

    InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock();

    State state() const { return state_; }
    const std::string& error() const { return error_; }  // for Failed
    // Lets the next instance become primary (before a restart starts it).
    void release();

private:
    struct Held;  // the system's hold on the lock

    State state_ = State::Failed;
    std::unique_ptr<Held> held_;
    std::string error_;
};

// How long one client may take over its message, and how long the message may be.
struct MessageLimits {
    std::chrono::milliseconds first_byte;  // from the connection to its first byte
    std::chrono::milliseconds gap;         // between one byte and the next
    std::chrono::milliseconds whole;       // whatever the client does
    std::size_t max_bytes;
};

// What one client left.
struct LocalMessage {
    enum class Kind : std::uint8_t {
        Message,    // `bytes` holds it whole
        Empty,      // closed, or silent until its time ran out, without a byte
        Oversized,  // more than the limit; nothing of it is kept
        OtherUser,  // refused before reading: another user's process
    };
    Kind kind = Kind::Empty;
    std::string bytes;
};

class LocalMessageServer {
public:
    // Listens at `endpoint`, reachable by this user only. `replace_stale`: the caller holds
    // the instance lock, so an endpoint left there belongs to a dead instance and may go.
    static Result<std::unique_ptr<LocalMessageServer>> listen(const std::filesystem::path& endpoint,
                                                              bool replace_stale);

    // Stops listening; the endpoint goes too.
    virtual ~LocalMessageServer() = default;

    // Waits for the next client and reads it within `limits`, one client at a time. None
    // once stop() was called.
    virtual std::optional<LocalMessage> next(const MessageLimits& limits) = 0;
    // From any thread: ends a waiting next() and every later one.
    virtual void stop() = 0;
};

enum class LocalSend : std::uint8_t {
    Sent,
    NoServer,  // nobody listens there now (a later try may find one)
    Failed,    // cut off mid-message, or no such endpoint can exist
};

// One connection to `endpoint` that writes `message` and closes.
LocalSend send_local_message(const std::filesystem::path& endpoint, std::string_view message);

}  // namespace dovan
