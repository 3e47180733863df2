// The process itself: requests from outside to quit, starting this program again, becoming
// another program, and where this program's file is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace dovan {

enum class QuitReason : std::uint8_t {
    Interrupt,  // the user's own Ctrl+C (or a request whose kind could not be read)
    Terminate,  // a close from outside: a package upgrade, the session ending, a plain kill
};

// SIGINT and SIGTERM as calls. Made before any thread starts: from then on the signals are
// blocked in this thread and in every thread started after it, so they reach this object
// alone (one that comes before a watch waits for it).
class QuitRequests {
public:
    QuitRequests();
    ~QuitRequests();  // the signals stay blocked
    QuitRequests(const QuitRequests&) = delete;
    QuitRequests& operator=(const QuitRequests&) = delete;

    // Hands each request to `on_quit` on a thread of its own until the watch is dropped
    // (before this object). None when the system offers no way to watch them; they then stay
    // blocked and unseen.
    class Watch {
    public:
        virtual ~Watch() = default;
    };
    std::unique_ptr<Watch> watch(std::function<void(QuitReason)> on_quit);

private:
    struct Source;  // the system's handle on the requests
    std::unique_ptr<Source> source_;
};

// A write to a peer that has gone returns an error instead of ending the process.
void ignore_broken_pipes();

// This program's own file as the system ran it.
std::optional<std::filesystem::path> current_program();

// True when this user may run the file at `path`.
bool can_run(const std::filesystem::path& path);

// Replaces this process by `program`, keeping its id and environment; `argv` ends with a
// null pointer. Returns only when that failed, with the system's reason.
std::string replace_process(const std::filesystem::path& program, char** argv);

// Starts this program's file again with `args`, in a session of its own, and does not wait
// for it.
Status start_detached_self(std::vector<std::string> args);

}  // namespace dovan
