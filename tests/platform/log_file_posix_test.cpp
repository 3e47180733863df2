// The debug log against a writer the system stalls: a FIFO nobody reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "platform/debug_log.h"
#include "platform/log_file_fixture.h"

namespace dovan {
namespace {
using namespace test;

TEST_F(DebugLogFiles, EmitNeverWaitsForAStalledWriter) {
    fs::create_directories(logs_);
    const auto fifo = logs_ / "dovan-debug.ndjson";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(enable_debug_log(logs_).ok());

    // Nobody reads the pipe: the writer blocks once it is full and the queue fills up.
    constexpr int kCount = 20000;
    emit_seq(kCount);
    const auto ring = debug_ring_snapshot();
    ASSERT_FALSE(ring.empty());
    EXPECT_EQ(field_number(ring.back(), "seq"), kCount - 1);  // the ring keeps dropped records

    std::string received;
    std::thread drain([&] {
        fcntl(reader, F_SETFL, 0);
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(reader, buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    disable_debug_log();
    drain.join();
    ::close(reader);

    std::istringstream in(received);
    long last = -1, lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        const long seq = field_number(line, "seq");
        EXPECT_GT(seq, last);
        last = seq;
    }
    EXPECT_GE(lines, static_cast<long>(kDebugQueueCapacity));
    EXPECT_LT(lines, kCount);
}

}  // namespace
}  // namespace dovan
