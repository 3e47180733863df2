// The Windows program and the phone simulator as Windows processes over the sim radio's
// loopback transport: pairing, the TCP channel on loopback, then a notification, a clipboard
// text and a file each way.
#include <filesystem>
#include <fstream>

#include "common/utf8_path.h"
#include "crypto/primitives.h"
#include "support/e2e_rig.h"

namespace dovan::e2e {
namespace {

namespace fs = std::filesystem;

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed + i / 4093);
    return b;
}

Bytes read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string sha_hex(const Bytes& data) {
    auto d = sha256({data});
    return hex_lower(ByteView(d.data(), d.size()));
}

class WindowsConsole : public ::testing::Test, protected PhoneAndProgram {
protected:
    void TearDown() override { end_both("console"); }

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

    const Bytes data = pattern(2 * 262144 + 4321, 5);
    from = pc->mark();
    // The console reads its text arguments with escapes: a backslash is written twice.
    std::string path = path_utf8(write("电脑-三块.bin", data));
    for (std::size_t at = 0; (at = path.find('\\', at)) != std::string::npos; at += 2) path.insert(at, 1, '\\');
    pc->send("send " + path);
    ASSERT_TRUE(phone->wait_line("file-in 电脑-三块.bin ok " + sha_hex(data)));
    ASSERT_TRUE(pc->wait_line("row send 100 已完成\t电脑-三块.bin", from));
    EXPECT_EQ(read_all(utf8_path(phone_data) / "inbox" / utf8_path("电脑-三块.bin")), data);

    from = pc->mark();
    phone->send("send " + path_utf8(write("phone.bin", data)));
    ASSERT_TRUE(phone->wait_line("file-out phone.bin ok"));
    ASSERT_TRUE(pc->wait_line("row recv 100 已完成\tphone.bin", from));
    EXPECT_EQ(read_all(utf8_path(home) / "Downloads" / "Dovan" / "phone.bin"), data);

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

}  // namespace
}  // namespace dovan::e2e
