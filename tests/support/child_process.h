// A child process with pipes on its stdin and stdout, for the end-to-end rig: started with
// extra environment entries, ended politely or by force, reaped. One implementation per OS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovan::test {

class ChildProcess {
public:
    // `env` entries ("NAME=value") replace or extend this process's environment; `stderr_file`,
    // when not empty, receives the child's diagnostics (appended). Aborts when the system
    // cannot start it: the test rig has nothing sensible to do then.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& stderr_file);
    ~ChildProcess();  // kills a child still running and reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write_stdin(const std::string& bytes);
    void close_stdin();
    // Bytes of its stdout; 0 once it closed it. Blocks.
    std::size_t read_stdout(char* into, std::size_t size);

    // Asks it to end (SIGTERM on POSIX; on Windows, which has no such request for a console
    // program started without a console of its own, the same as kill()).
    void terminate();
    void kill();
    // Its exit status once it ended: the wait status on POSIX, the exit code on Windows.
    std::optional<int> try_wait();
    bool exited_with(int status) const;
    std::int64_t id() const;

private:
    struct Os;
    std::unique_ptr<Os> os_;
};

// The folder the running test program was built in; the programs it starts were built there
// too. Found at run time, so no build path is compiled into the tests.
std::filesystem::path build_folder();

// The name of a built program in the build folder: "dovan" is dovan.exe on Windows.
std::string program_file(const std::string& name);

}  // namespace dovan::test
