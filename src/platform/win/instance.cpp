// The lock is a named mutex and the hand-off endpoint a named pipe, both named from the
// caller's folder and endpoint paths and the user's SID, so instances on different data
// folders (tests side by side) and different users never meet. The pipe admits the current
// user only, through an explicit DACL.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cwctype>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/instance.h"
#include "platform/win/instance.h"
#include "platform/win/wide.h"

namespace dovan {

namespace {

using Steady = std::chrono::steady_clock;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = nullptr;
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

// The TOKEN_USER of a process's token; empty when it cannot be read.
std::vector<BYTE> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    const Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> buf(size);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
    return buf;
}

PSID sid_in(std::vector<BYTE>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// This process's user, read once.
std::vector<BYTE>& own_user() {
    static std::vector<BYTE> user = token_user(GetCurrentProcess());
    return user;
}

std::string own_sid_text() {
    auto& user = own_user();
    if (user.empty()) return "nobody";
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid_in(user), &text)) return "nobody";
    std::string out = win::narrow(text);
    LocalFree(text);
    return out;
}

// A name part for `place`: one spelling of the same folder (case, separators, a trailing
// slash) gives one name.
std::string place_id(const std::filesystem::path& place) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(place, ec);
    if (ec) full = place;
    std::wstring text = full.lexically_normal().native();
    std::replace(text.begin(), text.end(), L'/', L'\\');
    while (text.size() > 3 && text.back() == L'\\') text.pop_back();
    if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    const std::string key = win::narrow(text) + "|" + own_sid_text();
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ULL;
    return hex_upper(h, 16);
}

std::wstring mutex_name(const std::filesystem::path& dir) { return win::widen("Local\\Dovan-" + place_id(dir)); }

std::wstring pipe_name(const std::filesystem::path& endpoint) { return local_pipe_name(endpoint); }

DWORD remaining_ms(Steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

}  // namespace

std::wstring local_pipe_name(const std::filesystem::path& endpoint) {
    return win::widen("\\\\.\\pipe\\Dovan-" + place_id(endpoint));
}

// ---- the lock ----

struct InstanceLock::Held {
    Handle mutex;
};

InstanceLock::InstanceLock() = default;
InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        state_ = other.state_;
        held_ = std::move(other.held_);
        error_ = std::move(other.error_);
    }
    return *this;
}

void InstanceLock::release() { held_.reset(); }

// The mutex is created not owned: holding a handle to it is the hold, and the name goes
// with the last handle, whichever way the process ends.
InstanceLock InstanceLock::acquire(const std::filesystem::path& dir) {
    InstanceLock lock;
    // The mutex lives apart from the folder, but a lock on a folder that is not there would
    // hold nothing the caller can use, as on Linux.
    if (const DWORD attrs = GetFileAttributesW(dir.c_str());
        attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        lock.error_ = win::win_error_text(attrs == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY);
        return lock;
    }
    Handle mutex(CreateMutexW(nullptr, FALSE, mutex_name(dir).c_str()));
    const DWORD err = GetLastError();
    if (!mutex.valid()) {
        // A mutex of that name that we may not open is someone's: not ours to take.
        if (err == ERROR_ACCESS_DENIED) {
            lock.state_ = State::Taken;
        } else {
            lock.error_ = win::win_error_text(err);
        }
    } else if (err == ERROR_ALREADY_EXISTS) {
        lock.state_ = State::Taken;
    } else {
        lock.state_ = State::Primary;
        lock.held_ = std::make_unique<Held>(Held{std::move(mutex)});
    }
    return lock;
}

// ---- the server ----

namespace {

// One pipe instance, reused for client after client: a second client waits (the sender's
// retries) while one is read.
class PipeMessageServer final : public LocalMessageServer {
public:
    PipeMessageServer(Handle pipe, Handle io, Handle stop)
        : pipe_(std::move(pipe)), io_(std::move(io)), stop_(std::move(stop)) {}

    std::optional<LocalMessage> next(const MessageLimits& limits) override {
        for (;;) {
            if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return std::nullopt;
            OVERLAPPED ov{};
            ov.hEvent = io_.get();
            ResetEvent(io_.get());
            DWORD err = ConnectNamedPipe(pipe_.get(), &ov) ? ERROR_SUCCESS : GetLastError();
            if (err == ERROR_IO_PENDING) {
                const HANDLE waits[2] = {io_.get(), stop_.get()};
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    finish_cancelled(ov);
                    return std::nullopt;
                }
                DWORD n = 0;
                err = GetOverlappedResult(pipe_.get(), &ov, &n, FALSE) ? ERROR_SUCCESS : GetLastError();
            }
            // Already there before we asked, or there and gone again (what it wrote is
            // still to be read).
            if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) err = ERROR_SUCCESS;
            if (err != ERROR_SUCCESS) {
                DisconnectNamedPipe(pipe_.get());
                // A broken wait would spin; pause as a failed connect wait does, then retry.
                if (WaitForSingleObject(stop_.get(), 200) == WAIT_OBJECT_0) return std::nullopt;
                continue;
            }
            auto got = read_client(limits);
            DisconnectNamedPipe(pipe_.get());
            return got;
        }
    }

    void stop() override { SetEvent(stop_.get()); }

private:
    void finish_cancelled(OVERLAPPED& ov) {
        CancelIoEx(pipe_.get(), &ov);
        DWORD n = 0;
        GetOverlappedResult(pipe_.get(), &ov, &n, TRUE);
    }

    // The client's account, when its process can still be asked. The DACL already keeps
    // other users off the pipe; this is the second wall. A client gone before we ask (a
    // second instance writes and exits at once) can no longer be asked, and the DACL stands
    // alone for it.
    bool other_user() {
        ULONG pid = 0;
        if (!GetNamedPipeClientProcessId(pipe_.get(), &pid)) return false;
        const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process.valid()) return false;
        auto client = token_user(process.get());
        auto& own = own_user();
        if (client.empty() || own.empty()) return !client.empty() || !own.empty();
        return !EqualSid(sid_in(client), sid_in(own));
    }

    std::optional<LocalMessage> read_client(const MessageLimits& limits) {
        if (other_user()) return LocalMessage{LocalMessage::Kind::OtherUser, {}};
        std::string bytes;
        std::vector<char> buf(limits.max_bytes + 1);
        const auto whole = Steady::now() + limits.whole;
        const auto window = Steady::now() + limits.first_byte;
        for (;;) {
            const DWORD wait = std::min(bytes.empty() ? remaining_ms(window) : static_cast<DWORD>(limits.gap.count()),
                                        remaining_ms(whole));
            OVERLAPPED ov{};
            ov.hEvent = io_.get();
            ResetEvent(io_.get());
            const DWORD want = static_cast<DWORD>(limits.max_bytes + 1 - bytes.size());
            DWORD got = 0;
            DWORD err = ReadFile(pipe_.get(), buf.data(), want, nullptr, &ov) ? ERROR_SUCCESS : GetLastError();
            if (err == ERROR_IO_PENDING) {
                const HANDLE waits[2] = {io_.get(), stop_.get()};
                const DWORD w = WaitForMultipleObjects(2, waits, FALSE, wait);
                if (w != WAIT_OBJECT_0) {
                    CancelIoEx(pipe_.get(), &ov);
                    // The read may have finished before the cancel reached it: keep its bytes.
                    const bool done = GetOverlappedResult(pipe_.get(), &ov, &got, TRUE);
                    if (w == WAIT_OBJECT_0 + 1) return std::nullopt;
                    if (done && got > 0) {
                        bytes.append(buf.data(), got);
                        if (bytes.size() > limits.max_bytes) return LocalMessage{LocalMessage::Kind::Oversized, {}};
                    }
                    break;
                }
                err = ERROR_SUCCESS;
            }
            if (err == ERROR_SUCCESS)
                err = GetOverlappedResult(pipe_.get(), &ov, &got, FALSE) ? ERROR_SUCCESS : GetLastError();
            // Broken pipe: the client wrote its last byte and closed.
            if (err != ERROR_SUCCESS || got == 0) break;
            bytes.append(buf.data(), got);
            if (bytes.size() > limits.max_bytes) return LocalMessage{LocalMessage::Kind::Oversized, {}};
        }
        if (bytes.empty()) return LocalMessage{LocalMessage::Kind::Empty, {}};
        return LocalMessage{LocalMessage::Kind::Message, std::move(bytes)};
    }

    Handle pipe_;
    Handle io_;    // the overlapped connect and reads
    Handle stop_;  // manual reset: once set, every wait ends
};

}  // namespace

// Pipes go with the process that made them, so nothing stale is ever left to replace;
// FILE_FLAG_FIRST_PIPE_INSTANCE makes sure the pipe is ours and not one planted earlier.
Result<std::unique_ptr<LocalMessageServer>> LocalMessageServer::listen(const std::filesystem::path& endpoint,
                                                                       bool /*replace_stale*/) {
    auto& user = own_user();
    if (user.empty()) return fail_text(format_text("读不到当前用户: {}", win::win_error_text(GetLastError())));
    const PSID sid = sid_in(user);
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    std::vector<BYTE> acl_buf(acl_size);
    auto* acl = reinterpret_cast<PACL>(acl_buf.data());
    SECURITY_DESCRIPTOR sd;
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) || !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE))
        return fail_text(win::win_error_text(GetLastError()));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};

    constexpr DWORD kBuffer = 4096;
    Handle pipe(CreateNamedPipeW(pipe_name(endpoint).c_str(),
                                 PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 kBuffer, kBuffer, 0, &sa));
    if (!pipe.valid()) return fail_text(win::win_error_text(GetLastError()));
    Handle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!io.valid() || !stop.valid()) return fail_text(win::win_error_text(GetLastError()));
    return std::unique_ptr<LocalMessageServer>(new PipeMessageServer(std::move(pipe), std::move(io), std::move(stop)));
}

// ---- the client ----

LocalSend send_local_message(const std::filesystem::path& endpoint, std::string_view message) {
    const std::wstring name = pipe_name(endpoint);
    Handle pipe;
    for (int attempt = 0; attempt < 2 && !pipe.valid(); ++attempt) {
        // Identification only: the server may learn who we are, never act as us.
        pipe = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.valid()) break;
        // Busy with another client: wait briefly for it to be free, once.
        if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), 200)) return LocalSend::NoServer;
    }
    if (!pipe.valid()) return LocalSend::NoServer;
    std::size_t done = 0;
    while (done < message.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(message.size() - done, 64 * 1024));
        DWORD n = 0;
        if (!WriteFile(pipe.get(), message.data() + done, chunk, &n, nullptr) || n == 0) break;
        done += n;
    }
    return done == message.size() ? LocalSend::Sent : LocalSend::Failed;
}

}  // namespace dovan
