// What only Windows has: UTF-16 names, device names, the MAX_PATH limit and access lists.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_probe.h"
#include "platform/files_fixture.h"
#include "platform/win/file_security.h"
#include "platform/win/wide.h"

namespace dovan {
namespace {
namespace fs = std::filesystem;
using files::Kind;
using files::Links;
using test::Files;
using test::why;

TEST_F(Files, ChineseNamesRoundTrip) {
    const std::string name = "照片 2024-05-01 日落.txt";
    ASSERT_TRUE(files::write_file(at(name), as_bytes("内容"), files::Access::Private, true).ok());
    // The name the system stores is the one given: another reader finds it by its UTF-16 form.
    EXPECT_EQ(text_of(dir / fs::path(L"照片 2024-05-01 日落.txt")), "内容");
    bool listed = false;
    for (const auto& entry : fs::directory_iterator(dir)) listed = listed || path_utf8(entry.path().filename()) == name;
    EXPECT_TRUE(listed);

    auto e = files::inspect(at(name), Links::NoFollow);
    ASSERT_TRUE(e.ok()) << e.error().text;
    EXPECT_EQ(e->size, 6u);
    EXPECT_TRUE(files::readable_regular_file(at(name)));

    const std::string moved = "收到的文件.txt";
    ASSERT_TRUE(files::rename_noreplace(at(name), at(moved)).ok());
    auto back = files::read_file(at(moved), 100);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::string(back->begin(), back->end()), "内容");
    ASSERT_TRUE(files::remove(at(moved)).ok());
    EXPECT_FALSE(files::exists(at(moved)));
}

TEST_F(Files, ReplacingTakesTheNameOfAnExistingFile) {
    put("settings", "old");
    put("incoming", "new");
    auto wrote = files::write_file(at("settings"), as_bytes("newer"), files::Access::Shared, false);
    ASSERT_TRUE(wrote.ok()) << wrote.error().text;
    EXPECT_EQ(text_of(at("settings")), "newer");
    auto replaced = files::replace(at("incoming"), at("settings"));
    ASSERT_TRUE(replaced.ok()) << replaced.error().text;
    EXPECT_EQ(text_of(at("settings")), "new");
    EXPECT_FALSE(files::exists(at("incoming")));
    EXPECT_FALSE(files::exists(at("settings.tmp")));
    // The replaced file is one the owner can go on changing.
    auto f = files::create(at("settings"), files::Create::Truncate, files::Access::Shared);
    ASSERT_TRUE(f.ok()) << f.error().text;
    ASSERT_TRUE(f->write(as_bytes("again")).ok());
    ASSERT_TRUE(f->close().ok());
    EXPECT_EQ(text_of(at("settings")), "again");
}

TEST_F(Files, DeviceNamesAreNeverWrittenTo) {
    put("plain", "x");
    for (const char* name : {"CON", "nul", "NUL.txt", "com1", "COM9.log", "lpt3", "AUX.tar.gz", "con .txt", "PRN."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(why(files::create(at(name), files::Create::New, files::Access::Private)), std::errc::invalid_argument);
        EXPECT_EQ(why(files::create(at(name), files::Create::Truncate, files::Access::Shared)),
                  std::errc::invalid_argument);
        EXPECT_EQ(why(files::write_file(at(name), as_bytes("x"), files::Access::Private, false)),
                  std::errc::invalid_argument);
        EXPECT_EQ(why(files::rename_noreplace(at("plain"), at(name))), std::errc::invalid_argument);
        EXPECT_EQ(why(files::replace(at("plain"), at(name))), std::errc::invalid_argument);
        EXPECT_EQ(why(files::open_read(at(name), {Links::NoFollow, true})), std::errc::invalid_argument);
        EXPECT_FALSE(files::readable_regular_file(at(name)));
    }
    EXPECT_EQ(text_of(at("plain")), "x");
    // Names that merely begin like a device are ordinary files.
    for (const char* name : {"CONSOLE", "com10", "nullable.txt", "LPT"}) {
        SCOPED_TRACE(name);
        auto f = files::create(at(name), files::Create::New, files::Access::Private);
        ASSERT_TRUE(f.ok()) << f.error().text;
        ASSERT_TRUE(f->write(as_bytes(name)).ok());
        ASSERT_TRUE(f->close().ok());
        EXPECT_EQ(text_of(at(name)), name);
    }
}

TEST_F(Files, PathsPastMaxPathWork) {
    fs::path deep = dir;
    for (int i = 0; deep.native().size() < 300; ++i) deep /= "folder-with-a-long-name-" + std::to_string(i);
    ASSERT_TRUE(files::ensure_dir(deep).ok());
    const fs::path file = deep / "文件.bin";
    ASSERT_GT(file.native().size(), 260u);
    ASSERT_TRUE(files::write_file(file, as_bytes("deep"), files::Access::Private, true).ok());
    auto back = files::read_file(file, 10);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(std::string(back->begin(), back->end()), "deep");
    auto e = files::inspect(file, Links::NoFollow);
    ASSERT_TRUE(e.ok()) << e.error().text;
    EXPECT_EQ(e->kind, Kind::File);
    EXPECT_EQ(e->size, 4u);

    auto f = files::create(deep / "new", files::Create::New, files::Access::Shared);
    ASSERT_TRUE(f.ok()) << f.error().text;
    ASSERT_TRUE(f->write_at(2, as_bytes("xy")).ok());
    ASSERT_TRUE(f->close().ok());
    ASSERT_TRUE(files::rename_noreplace(deep / "new", deep / "renamed").ok());
    ASSERT_TRUE(files::replace(deep / "renamed", file).ok());
    auto size = files::open_read(file)->size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, 4u);
    EXPECT_TRUE(files::free_space(file).has_value());
    ASSERT_TRUE(files::remove(file).ok());
    EXPECT_FALSE(files::exists(file));
}

// What a private file or folder is created with: a protected list (nothing inherited) of one
// entry, this user with full access, and this user as owner. Read back from the descriptor
// itself, as a file system that keeps no lists of its own (wine's) would lose it.
TEST(PrivateSecurity, GivesTheUserAloneFullAccess) {
    const std::string me = files::user_tag();
    ASSERT_EQ(me.rfind("S-1-", 0), 0u) << me;
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder);
        win::PrivateSecurity security;
        SECURITY_ATTRIBUTES* sa = security.attributes(folder);
        ASSERT_NE(sa, nullptr);
        EXPECT_FALSE(sa->bInheritHandle);
        wchar_t* sddl = nullptr;
        ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sa->lpSecurityDescriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sddl,
            nullptr));
        const std::string text = win::narrow(sddl);
        LocalFree(sddl);
        const std::string inherit = folder ? "OICI" : "";
        EXPECT_EQ(text, "O:" + me + "D:P(A;" + inherit + ";FA;;;" + me + ")");
    }
}

TEST_F(Files, PrivateFilesAreTheUsersAndStillFullyTheirs) {
    ASSERT_TRUE(files::write_file(at("key"), as_bytes("secret"), files::Access::Private, false).ok());
    auto created = files::create(at("created"), files::Create::New, files::Access::Private);
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(created->close().ok());
    ASSERT_TRUE(files::ensure_dir(at("folder")).ok());
    const std::string me = files::user_tag();
    for (const char* name : {"key", "created", "folder"}) {
        SCOPED_TRACE(name);
        auto e = files::inspect(at(name), Links::NoFollow);
        ASSERT_TRUE(e.ok()) << e.error().text;
        EXPECT_TRUE(e->mine) << e->owner;
        EXPECT_NE(e->owner.find("(" + me + ")"), std::string::npos) << e->owner;
        EXPECT_FALSE(e->others_may_write) << e->access;
        EXPECT_EQ(e->access.rfind("D:", 0), 0u) << e->access;
    }
    // Nothing is denied to the owner: read, rewrite, grow, remove.
    auto f = files::create(at("key"), files::Create::Truncate, files::Access::Private);
    ASSERT_TRUE(f.ok()) << f.error().text;
    ASSERT_TRUE(f->write_at(0, as_bytes("rotated")).ok());
    ASSERT_TRUE(f->sync().ok());
    ASSERT_TRUE(f->close().ok());
    EXPECT_EQ(text_of(at("key")), "rotated");
    ASSERT_TRUE(files::write_file(at("folder") / "inside", as_bytes("i"), files::Access::Shared, false).ok());
    EXPECT_EQ(text_of(at("folder") / "inside"), "i");
    ASSERT_TRUE(files::remove(at("key")).ok());
}

TEST_F(Files, ProgramPathIsTheExecutable) {
    auto program = files::program_path();
    ASSERT_TRUE(program.ok());
    EXPECT_EQ(path_utf8(utf8_path(*program).extension()), ".exe");
    EXPECT_EQ(program->rfind("\\\\?\\", 0), std::string::npos);
    auto e = files::inspect(utf8_path(*program), Links::Follow);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->executable);
}

}  // namespace
}  // namespace dovan
