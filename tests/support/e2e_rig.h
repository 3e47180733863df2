// The end-to-end rig: bounded waits, child processes whose output is followed line by line,
// and the phone simulator and the program started as processes on folders of their own.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/utf8_path.h"
#include "platform/net.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace dovan::test {

using namespace std::chrono_literals;

// Generous: the suites share two cores with seven other builds.
inline constexpr auto kWait = std::chrono::seconds(20);

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A child process with a pipe on stdin and its stdout read into lines. The destructor
// ends it (a request to end, then by force if it lingers) and reaps it.
class Process {
public:
    // `stderr_file`, when given, takes the child's diagnostics (kept out of the test log).
    Process(std::vector<std::string> argv, std::vector<std::string> env, std::string stderr_file = {})
        : stderr_file_(std::move(stderr_file)), child_(argv, env, stderr_file_) {
        reader_ = std::thread([this] { read_loop(); });
    }
    ~Process() {
        close_stdin();
        if (!child_.try_wait()) {
            child_.terminate();
            if (!wait_exit(10s)) {
                child_.kill();
                wait_exit(10s);
            }
        }
        if (reader_.joinable()) reader_.join();
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void send(const std::string& line) { child_.write_stdin(line + "\n"); }
    void close_stdin() { child_.close_stdin(); }
#ifndef _WIN32
    void signal(int sig) { ::kill(static_cast<pid_t>(child_.id()), sig); }
    pid_t pid() const { return static_cast<pid_t>(child_.id()); }
#endif

    // Waits for the exit; false when it has not happened in time.
    bool wait_exit(std::chrono::milliseconds limit) {
        return eventually([&] { return child_.try_wait().has_value(); }, limit);
    }
    // The wait status on POSIX, the exit code on Windows.
    int exit_status() { return child_.try_wait().value_or(-1); }
    bool exited_with(int code) const { return child_.exited_with(code); }

    std::vector<std::string> lines() {
        MutexLock lock(mu_);
        return lines_;
    }
    // The first line at or after `from` (an index into lines()) starting with `prefix`.
    std::optional<std::string> wait_line(const std::string& prefix, std::size_t from = 0,
                                         std::chrono::milliseconds limit = kWait) {
        std::optional<std::string> found;
        eventually([&] {
            MutexLock lock(mu_);
            for (std::size_t i = from; i < lines_.size(); ++i)
                if (lines_[i].rfind(prefix, 0) == 0) {
                    found = lines_[i];
                    return true;
                }
            return false;
        }, limit);
        return found;
    }
    std::size_t count(const std::string& prefix) {
        MutexLock lock(mu_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::size_t mark() {
        MutexLock lock(mu_);
        return lines_.size();
    }
    std::string transcript() {
        MutexLock lock(mu_);
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        if (!stderr_file_.empty()) {
            std::ifstream in(stderr_file_);
            std::stringstream ss;
            ss << in.rdbuf();
            all += "--- stderr ---\n" + ss.str();
        }
        return all;
    }

private:
    void read_loop() {
        std::string pending;
        char buf[4096];
        for (;;) {
            const std::size_t n = child_.read_stdout(buf, sizeof buf);
            if (n == 0) break;
            pending.append(buf, n);
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                // Windows programs end their lines with CR LF.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                MutexLock lock(mu_);
                lines_.push_back(std::move(line));
                pending.erase(0, nl + 1);
            }
        }
    }

    std::string stderr_file_;
    ChildProcess child_;
    std::thread reader_;
    Mutex mu_;
    std::vector<std::string> lines_ DOVAN_GUARDED_BY(mu_);
};

inline std::string binary(const std::string& name) { return program_file(name); }

// A loopback port nobody holds right now, so suites can run side by side.
inline std::uint16_t free_loopback_port() {
    auto socket = net::Socket::tcp();
    auto any = net::parse_ip("127.0.0.1", 0);
    if (!socket || !any || !socket->bind(*any)) std::abort();
    auto bound = socket->local_endpoint();
    if (!bound) std::abort();
    return bound->port;
}

inline std::string after(const std::string& line, const std::string& prefix) { return line.substr(prefix.size()); }


// The phone simulator and the program as processes, each test on its own sim-radio folder,
// data directory and LAN port. `pc` and `phone` hold their event lines.
struct PhoneAndProgram {
    TempDir tmp{"e2e"};
    std::string radio = tmp.sub("radio");
    std::string appdata = tmp.sub("appdata");
    std::string phone_data = tmp.sub("phone");
    // Files from the phone land in HOME/Downloads/Dovan.
    std::string home = tmp.sub("home");
    // The program's temporary folder (drag-out originals go to its "Dovan-<uid>" unless
    // XDG_RUNTIME_DIR names a folder).
    std::string tmpdir = tmp.sub("tmp");
    std::uint16_t lan_port = free_loopback_port();

    std::unique_ptr<Process> phone;
    std::unique_ptr<Process> pc;
    std::string phone_addr;
    std::string phone_fp;

    // The simulator, once it has said its address and identity.
    void start_phone(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        std::vector<std::string> argv{binary("phone-sim"), "--radio", radio, "--data", phone_data,
                                      "--lan-port", std::to_string(lan_port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        phone = std::make_unique<Process>(argv, std::move(env), path_utf8(tmp.path() / "phone.stderr"));
        auto addr = phone->wait_line("address ");
        auto id = phone->wait_line("identity ");
        ASSERT_TRUE(addr && id);
        phone_addr = after(*addr, "address ");
        phone_fp = after(*id, "identity ");
    }
    // `dovan` with `args` on this test's LAN port, its diagnostics kept in dovan.stderr.
    void start_program(std::vector<std::string> args, std::vector<std::string> env) {
        std::vector<std::string> argv{binary("dovan")};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--lan-port", std::to_string(lan_port)});
        pc = std::make_unique<Process>(argv, std::move(env), path_utf8(tmp.path() / "dovan.stderr"));
    }
    void stop_pc() {
        pc->send("quit");
        ASSERT_TRUE(pc->wait_exit(kWait));
        EXPECT_TRUE(pc->exited_with(0));
        pc.reset();
    }
    // What both said when the test failed; then both end.
    void end_both(const char* pc_name) {
        if (::testing::Test::HasFailure()) {
            if (pc) ADD_FAILURE() << pc_name << " said:\n" << pc->transcript();
            if (phone) ADD_FAILURE() << "phone said:\n" << phone->transcript();
        }
        pc.reset();
        phone.reset();
    }

    // Asks the console for the device list until the phone is in it.
    bool wait_for_device() {
        return eventually([&] {
            const std::size_t from = pc->mark();
            pc->send("devices");
            if (!pc->wait_line("devices end", from, 5s)) return false;
            if (pc->wait_line("device " + phone_addr, from, 0ms)) return true;
            std::this_thread::sleep_for(200ms);
            return false;
        });
    }
    // A first pairing through the console, both sides confirming the six digits; the
    // console's lines of it start at `pairing_mark`.
    void pair_on_console() {
        ASSERT_TRUE(wait_for_device());
        pairing_mark = pc->mark();
        pc->send("connect " + phone_addr);
        auto sas = pc->wait_line("sas ", pairing_mark);
        ASSERT_TRUE(sas);
        ASSERT_TRUE(phone->wait_line(*sas)) << "the phone computed other digits";
        pc->send("sas confirm");
        ASSERT_TRUE(pc->wait_line("state 4", pairing_mark));
    }
    std::size_t pairing_mark = 0;
    // The same, and the program names the phone it now trusts.
    void pair_remembered() {
        pair_on_console();
        if (::testing::Test::HasFatalFailure()) return;
        auto paired = pc->wait_line("paired ", pairing_mark);
        ASSERT_TRUE(paired);
        EXPECT_EQ(*paired, "paired " + phone_fp + "\tPixel 8");
    }

    // The console still answers, and says what it is doing.
    std::optional<std::string> status() {
        const std::size_t from = pc->mark();
        pc->send("status");
        return pc->wait_line("status ", from);
    }
    std::string read_app_file(const std::string& name) const {
        return read_file(utf8_path(appdata) / "Dovan" / utf8_path(name));
    }
    // The program's diagnostics ("[Dovan] …" lines) of every run in this test.
    std::string pc_stderr() const { return read_file(tmp.path() / "dovan.stderr"); }
};

}  // namespace dovan::test

// The end-to-end suites speak of these by their own names.
namespace dovan::e2e {
using namespace dovan::test;
}  // namespace dovan::e2e
