#include "support/child_process.h"

#include "common/utf8_path.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace dovan::test {

struct ChildProcess::Os {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    bool reaped = false;
    int status = 0;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& stderr_file)
    : os_(std::make_unique<Os>()) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> args_store = argv;
    std::vector<char*> args;
    for (auto& a : args_store) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> full_env;
    for (char** e = environ; *e; ++e) {
        const std::string_view kv = *e;
        bool overridden = false;
        for (const auto& o : env)
            if (kv.substr(0, kv.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1)) overridden = true;
        if (!overridden) full_env.emplace_back(kv);
    }
    for (const auto& e : env) full_env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : full_env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int err = stderr_file.empty() ? -1 : ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    os_->pid = ::fork();
    if (os_->pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (os_->pid < 0) std::abort();
    if (err >= 0) ::close(err);
    ::close(in[0]);
    ::close(out[1]);
    os_->in = in[1];
    os_->out = out[0];
}

ChildProcess::~ChildProcess() {
    close_stdin();
    if (!os_->reaped) {
        ::kill(os_->pid, SIGKILL);
        ::waitpid(os_->pid, nullptr, 0);
    }
    if (os_->out >= 0) ::close(os_->out);
}

void ChildProcess::write_stdin(const std::string& bytes) {
    if (os_->in < 0) return;
    [[maybe_unused]] auto n = ::write(os_->in, bytes.data(), bytes.size());
}

void ChildProcess::close_stdin() {
    if (os_->in >= 0) ::close(os_->in);
    os_->in = -1;
}

std::size_t ChildProcess::read_stdout(char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(os_->out, into, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
    }
}

void ChildProcess::terminate() {
    if (!os_->reaped) ::kill(os_->pid, SIGTERM);
}

void ChildProcess::kill() {
    if (!os_->reaped) ::kill(os_->pid, SIGKILL);
}

std::optional<int> ChildProcess::try_wait() {
    if (!os_->reaped) {
        int status = 0;
        if (::waitpid(os_->pid, &status, WNOHANG) != os_->pid) return std::nullopt;
        os_->reaped = true;
        os_->status = status;
    }
    return os_->status;
}

bool ChildProcess::exited_with(int status) const {
    return os_->reaped && WIFEXITED(os_->status) && WEXITSTATUS(os_->status) == status;
}

std::int64_t ChildProcess::id() const { return os_->pid; }

std::string program_file(const std::string& name) { return path_utf8(build_folder() / name); }

}  // namespace dovan::test
