// The Windows program and the phone simulator as Windows processes over the sim radio's
// loopback transport: pairing, the TCP channel on loopback, then a notification, a clipboard
// text and a file each way; and later starts handing their request to the running program
// over its named pipe.
#include <filesystem>
#include <fstream>

#include "common/utf8_path.h"
#include "crypto/primitives.h"
#include "support/e2e_rig.h"

namespace dovan::e2e {
namespace {

namespace fs = std::filesystem;

std::string sha_hex(const Bytes& data) {
    auto d = sha256({data});
    return hex_lower(ByteView(d.data(), d.size()));
}

class WindowsConsole : public ::testing::Test, protected PhoneAndProgram {
protected:
    void TearDown() override { end_both("console"); }
    int seconds = 0;

    // Windows finds the data, inbox and temporary folders through these variables; the
    // radio runs over loopback, the only transport Windows has.
    void start_pc() {
        start_program({"--headless"}, {"DOVAN_SIM_RADIO=" + radio, "DOVAN_SIM_RADIO_TRANSPORT=loopback",
                                       "APPDATA=" + appdata, "LOCALAPPDATA=" + appdata, "USERPROFILE=" + home,
                                       "TEMP=" + tmpdir, "TMP=" + tmpdir});
    }
    fs::path write(const std::string& name, const Bytes& data) {
        const fs::path p = tmp.path() / utf8_path(name);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                  static_cast<std::streamsize>(data.size()));
        return p;
    }
};

TEST_F(WindowsConsole, PairsOverLoopbackAndCarriesANotificationAClipAndFilesBothWays) {
    start_phone({}, {"DOVAN_SIM_RADIO_TRANSPORT=loopback"});
    if (HasFatalFailure()) return;
    start_pc();
    pair_remembered();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pc->wait_line("tcp 1"));
    ASSERT_TRUE(phone->wait_line("tcp 1"));

    std::size_t from = pc->mark();
    std::size_t phone_from = phone->mark();
    phone->send("notify 7 1 com.chat\\tAlice\\t晚上八点吃饭？");
    EXPECT_TRUE(pc->wait_line("notification com.chat\tAlice\t晚上八点吃饭？", from));

    phone->send("clip 手机上复制的");
    EXPECT_TRUE(pc->wait_line("clipboard 手机上复制的", from));
    pc->send("clip 电脑上复制的");
    EXPECT_TRUE(phone->wait_line("rx clip 电脑上复制的", phone_from));

    const Bytes data = patterned(2 * 262144 + 4321, 5);
    from = pc->mark();
    // The console reads its text arguments with escapes: a backslash is written twice.
    std::string path = path_utf8(write("电脑-三块.bin", data));
    for (std::size_t at = 0; (at = path.find('\\', at)) != std::string::npos; at += 2) path.insert(at, 1, '\\');
    pc->send("send " + path);
    ASSERT_TRUE(phone->wait_line("file-in 电脑-三块.bin ok " + sha_hex(data)));
    ASSERT_TRUE(pc->wait_line("row send 100 已完成\t电脑-三块.bin", from));
    EXPECT_EQ(read_bytes(utf8_path(phone_data) / "inbox" / utf8_path("电脑-三块.bin")), data);

    from = pc->mark();
    phone->send("send " + path_utf8(write("phone.bin", data)));
    ASSERT_TRUE(phone->wait_line("file-out phone.bin ok"));
    ASSERT_TRUE(pc->wait_line("row recv 100 已完成\tphone.bin", from));
    EXPECT_EQ(read_bytes(utf8_path(home) / "Downloads" / "Dovan" / "phone.bin"), data);

    stop_pc();
}

// No Bluetooth stack is wired in there yet: without the sim radio the program says so in one
// notice and the console keeps answering.
TEST_F(WindowsConsole, WithoutTheSimRadioItSaysBluetoothIsMissingOnceAndKeepsAnswering) {
    start_program({"--headless"}, {"APPDATA=" + appdata, "LOCALAPPDATA=" + appdata, "USERPROFILE=" + home,
                                   "TEMP=" + tmpdir, "TMP=" + tmpdir});
    ASSERT_TRUE(pc->wait_line("notice BLE 初始化失败: 此版本在 Windows 上尚不支持蓝牙，仅可使用模拟射频（DOVAN_SIM_RADIO）"));
    ASSERT_TRUE(status());
    EXPECT_EQ(pc->count("notice BLE 初始化失败"), 1u);
    stop_pc();
}

// A second start finds the first by its named mutex, hands its file over the named pipe and
// ends; the first queues the file. Names are Chinese and hold blanks, as users' files do.
TEST_F(WindowsConsole, ASecondStartHandsItsFileToTheRunningProgram) {
    start_pc();
    ASSERT_TRUE(status());
    const fs::path file = write("报告 1.txt", Bytes{'h', 'i'});
    const std::string env_common[] = {"APPDATA=" + appdata, "LOCALAPPDATA=" + appdata, "USERPROFILE=" + home,
                                      "TEMP=" + tmpdir, "TMP=" + tmpdir};
    auto second = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{binary("dovan")};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string log = path_utf8(tmp.path() / ("second-" + std::to_string(++seconds) + ".stderr"));
        Process p(argv, std::vector<std::string>(std::begin(env_common), std::end(env_common)), log);
        EXPECT_TRUE(p.wait_exit(kWait));
        EXPECT_TRUE(p.exited_with(0));
        return read_file(utf8_path(log));
    };
    const auto pc_said = [&](const std::string& text) {
        return eventually([&] { return read_file(tmp.path() / "dovan.stderr").find(text) != std::string::npos; });
    };

    const std::string said = second({path_utf8(file)});
    EXPECT_NE(said.find("[Dovan] 已把 " + path_utf8(file) + " 转交给运行中的实例"), std::string::npos) << said;
    EXPECT_EQ(said.find("shell up"), std::string::npos) << "a second start never runs the program";
    EXPECT_TRUE(pc_said("[Dovan] 已把 " + path_utf8(file) + " 排进发送队列"));
    // The queued file reaches the core, which has no phone to send it to.
    EXPECT_TRUE(pc->wait_line("notice 操作没有执行：本机现在没有已配对的连接"));

    // A relative name is resolved where it was typed, not where the first one runs.
    const auto here = fs::current_path();
    fs::current_path(tmp.path());
    const std::string relative = second({"报告 1.txt"});
    fs::current_path(here);
    EXPECT_NE(relative.find("转交给运行中的实例"), std::string::npos) << relative;
    EXPECT_TRUE(eventually([&] {
        const std::string all = read_file(tmp.path() / "dovan.stderr");
        return all.find("排进发送队列") != all.rfind("排进发送队列");
    })) << read_file(tmp.path() / "dovan.stderr");

    const std::string shown = second({});
    EXPECT_NE(shown.find("[Dovan] 已有实例在运行，本进程退出"), std::string::npos) << shown;
    stop_pc();
}

}  // namespace
}  // namespace dovan::e2e
