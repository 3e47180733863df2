#include "support/child_process.h"

#include "common/utf8_path.h"
#include "platform/win/wide.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string_view>

namespace dovan::test {
namespace {

using win::widen;

// This process's environment with `env` laid over it, as CreateProcessW takes it.
std::wstring environment_block(const std::vector<std::string>& env) {
    std::vector<std::wstring> overrides;
    for (const auto& e : env) overrides.push_back(widen(e));
    auto name_of = [](std::wstring_view kv) { return kv.substr(0, kv.find(L'=', 1) + 1); };
    std::wstring block;
    wchar_t* all = ::GetEnvironmentStringsW();
    for (const wchar_t* p = all; *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::wstring_view kv = p;
        bool overridden = false;
        for (const auto& o : overrides)
            if (_wcsicmp(std::wstring(name_of(kv)).c_str(), std::wstring(name_of(o)).c_str()) == 0) overridden = true;
        if (!overridden) block.append(kv).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(all);
    for (const auto& o : overrides) block.append(o).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

struct ChildProcess::Os {
    HANDLE process = nullptr;
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    DWORD pid = 0;
    bool reaped = false;
    int status = 0;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& stderr_file)
    : os_(std::make_unique<Os>()) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!::CreatePipe(&child_in, &os_->in, &inherit, 0) || !::CreatePipe(&os_->out, &child_out, &inherit, 0))
        std::abort();
    // Our ends stay ours.
    ::SetHandleInformation(os_->in, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(os_->out, HANDLE_FLAG_INHERIT, 0);
    HANDLE err = INVALID_HANDLE_VALUE;
    if (!stderr_file.empty()) {
        err = ::CreateFileW(widen(stderr_file).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = err != INVALID_HANDLE_VALUE ? err : ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line;
    for (const auto& a : argv) win::append_argument(line, widen(a));
    std::wstring block = environment_block(env);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                          nullptr, &si, &pi))
        std::abort();
    ::CloseHandle(pi.hThread);
    ::CloseHandle(child_in);
    ::CloseHandle(child_out);
    if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
    os_->process = pi.hProcess;
    os_->pid = pi.dwProcessId;
}

ChildProcess::~ChildProcess() {
    close_stdin();
    if (!os_->reaped) {
        ::TerminateProcess(os_->process, 1);
        ::WaitForSingleObject(os_->process, INFINITE);
    }
    ::CloseHandle(os_->out);
    ::CloseHandle(os_->process);
}

void ChildProcess::write_stdin(const std::string& bytes) {
    if (os_->in == nullptr) return;
    DWORD written = 0;
    ::WriteFile(os_->in, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void ChildProcess::close_stdin() {
    if (os_->in != nullptr) ::CloseHandle(os_->in);
    os_->in = nullptr;
}

std::size_t ChildProcess::read_stdout(char* into, std::size_t size) {
    DWORD got = 0;
    if (!::ReadFile(os_->out, into, static_cast<DWORD>(size), &got, nullptr)) return 0;
    return got;
}

void ChildProcess::terminate() { kill(); }

void ChildProcess::kill() {
    if (!os_->reaped) ::TerminateProcess(os_->process, 1);
}

std::optional<int> ChildProcess::try_wait() {
    if (!os_->reaped) {
        if (::WaitForSingleObject(os_->process, 0) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(os_->process, &code);
        os_->reaped = true;
        os_->status = static_cast<int>(code);
    }
    return os_->status;
}

bool ChildProcess::exited_with(int status) const { return os_->reaped && os_->status == status; }

std::int64_t ChildProcess::id() const { return os_->pid; }

std::string program_file(const std::string& name) { return path_utf8(build_folder() / (name + ".exe")); }

}  // namespace dovan::test
