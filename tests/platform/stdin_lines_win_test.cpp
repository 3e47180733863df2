// The line loop on Windows reads its input on a thread of its own; here the input is a pipe,
// as when the console front end is driven by another program.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/stdin_lines.h"

namespace dovan {
namespace {

using namespace std::chrono_literals;

class StdinLinesWin : public ::testing::Test {
protected:
    void SetUp() override {
        saved = GetStdHandle(STD_INPUT_HANDLE);
        ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
        ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, read_end));
    }
    void TearDown() override {
        SetStdHandle(STD_INPUT_HANDLE, saved);
        if (write_end != nullptr) CloseHandle(write_end);
        if (read_end != nullptr) CloseHandle(read_end);
    }
    void send(const std::string& bytes) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(write_end, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
        ASSERT_EQ(n, bytes.size());
    }

    HANDLE saved = nullptr;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
};

// Lines cut across writes, CR LF endings, Chinese text and empty lines arrive whole; the
// loop ends as soon as the caller says so, though the reader is still waiting for input.
TEST_F(StdinLinesWin, HandsOverWholeLinesAndEndsWhenTheCallerSays) {
    std::vector<std::string> lines;
    std::promise<void> started;
    auto loop = std::async(std::launch::async, [&] {
        started.set_value();
        run_stdin_lines([&](const std::string& line) {
            lines.push_back(line);
            return line != "quit";
        });
    });
    started.get_future().wait();
    send("send C:\\\\电脑\\\\三块.bin\r\n");
    send("stat");
    send("us\n\r\n");
    send("quit\nnever seen\n");
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready) << "the loop did not end";
    EXPECT_EQ(lines, (std::vector<std::string>{"send C:\\\\电脑\\\\三块.bin", "status", "", "quit"}));
}

}  // namespace
}  // namespace dovan
