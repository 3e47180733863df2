// How a stored start-up command is judged against the running program, on every system.
#include "shell/host/autostart.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace dovan {
namespace {

TEST(AutostartClassify, Table) {
    const std::string prog = "/opt/Dovan/bin/dovan";
    struct Case {
        const char* exec;
        AutostartState state;
    };
    const std::vector<Case> cases = {
        {"\"/opt/Dovan/bin/dovan\" --minimized", {true, true}},
        {"/opt/Dovan/bin/dovan --minimized", {true, true}},
        {"\"/OPT/dovan/BIN/DOVAN\" --MINIMIZED", {true, true}},
        {"  \"/opt/Dovan/bin/dovan\"   --minimized   ", {true, true}},
        {"\"/opt/Dovan/bin/dovan/\" --minimized", {true, true}},
        {"\"/opt/Dovan/bin/dovan\" --lan-port 1 --minimized", {true, true}},
        {"\"/opt/Dovan/bin/dovan\"--minimized", {true, true}},
        {"\"/opt/Dovan/bin/dovan\"", {true, false}},
        {"/opt/Dovan/bin/dovan --minimizedx", {true, false}},
        {"/opt/Dovan/bin/dovan-old --minimized", {true, false}},
        {"/usr/bin/someone-else --minimized", {true, false}},
        {"\"/opt/Dovan/bin/dovan --minimized", {true, false}},
        {"", {false, false}},
        {"   ", {false, false}},
        // Run values as people write them by hand on Windows.
        {"\"C:\\Apps\\DOVAN.EXE\" --MINIMIZED", {true, true}},
        {"C:\\apps\\dovan.exe --minimized", {true, true}},
        {"\"C:\\apps\\dovan.exe\"", {true, false}},
        {"\"C:\\apps\\dovan.exe\\\" --minimized", {true, true}},
        {"\"C:\\Program Files\\Dovan\\dovan.exe\" --minimized", {true, false}},
    };
    for (const auto& c : cases) {
        // Windows paths are judged against a Windows program, the rest against the Linux one.
        const bool windows = std::string_view(c.exec).find("C:") != std::string_view::npos;
        EXPECT_EQ(classify_autostart_exec(c.exec, windows ? "C:\\apps\\dovan.exe" : prog), c.state) << c.exec;
    }
    EXPECT_EQ(classify_autostart_exec("\"/opt/x\" --minimized", "  \"/opt/x/\" "), (AutostartState{true, true}));
}

}  // namespace
}  // namespace dovan
