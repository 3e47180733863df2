// What only a POSIX system has: modes and the umask, symbolic links, FIFOs, signals, uids.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/files_fixture.h"

namespace dovan {
namespace {
namespace fs = std::filesystem;
using files::Kind;
using files::Links;
using test::Files;
using test::why;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(Files, OpeningForReadTellsLinksAndFifosApart) {
    put("plain", "abc");
    fs::create_symlink(at("plain"), at("link"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    const files::ReadOptions regular{Links::Follow, true};
    const files::ReadOptions own{Links::NoFollow, true};
    expect_reads({
        {"link", regular, std::nullopt},
        {"link", own, std::errc::too_many_symbolic_link_levels},
        // Without a writer a blocking open would never return.
        {"fifo", regular, std::errc::invalid_argument},
    });
    EXPECT_EQ(files::open_read(at("missing")).error().text, "No such file or directory");
}

TEST_F(Files, CreatingNeverGoesThroughALink) {
    fs::create_symlink(at("elsewhere"), at("dangling"));
    struct Case {
        files::Create how;
        std::errc refused;
    } cases[] = {
        {files::Create::New, std::errc::file_exists},
        {files::Create::Truncate, std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.how));
        EXPECT_EQ(why(files::create(at("dangling"), c.how, files::Access::Shared)), c.refused);
    }
    EXPECT_FALSE(fs::exists(at("elsewhere")));
}

TEST_F(Files, CreatedFilesGetTheirAccessLessTheUmask) {
    const mode_t old = ::umask(022);
    auto shared = files::create(at("shared"), files::Create::New, files::Access::Shared);
    auto priv = files::create(at("private"), files::Create::New, files::Access::Private);
    ::umask(077);
    auto narrowed = files::create(at("narrowed"), files::Create::New, files::Access::Shared);
    // write_file sets exactly what was asked, whatever the umask.
    ASSERT_TRUE(files::write_file(at("exact"), as_bytes("x"), files::Access::Shared, false).ok());
    ::umask(old);
    ASSERT_TRUE(shared.ok() && priv.ok() && narrowed.ok());
    EXPECT_EQ(mode_of(at("shared")), 0644u);
    EXPECT_EQ(mode_of(at("private")), 0600u);
    EXPECT_EQ(mode_of(at("narrowed")), 0600u);
    EXPECT_EQ(mode_of(at("exact")), 0644u);
}

void note_signal(int) {}

// A read a signal interrupts is taken up again, not reported as a failure.
TEST_F(Files, AReadASignalInterruptsIsRetried) {
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    struct sigaction act {};
    struct sigaction old {};
    act.sa_handler = note_signal;  // no SA_RESTART: the blocked read returns EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);
    const pthread_t reader = ::pthread_self();
    std::atomic<bool> reading{false};
    std::thread writer([&] {
        std::ofstream out(at("fifo"), std::ios::binary);  // meets the reader's open
        while (!reading) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        out << "late" << std::flush;
    });
    auto f = files::open_read(at("fifo"));
    ASSERT_TRUE(f.ok());
    reading = true;
    std::uint8_t buf[8];
    auto n = f->read(buf);
    writer.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(n.ok()) << n.error().text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "late");
}

TEST_F(Files, InspectReadsModesLinksAndTheUid) {
    put("doc", "12345");
    put("tool", "#!");
    fs::permissions(at("doc"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
    fs::permissions(at("tool"), fs::perms::owner_all | fs::perms::others_write);
    fs::create_directory(at("folder"));
    fs::create_symlink(at("doc"), at("link"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        Links links;
        Kind kind;
        std::uint64_t size;
        bool executable;
        bool others_may_write;
        const char* access;
    } cases[] = {
        {"doc", Links::NoFollow, Kind::File, 5, false, false, "0644"},
        {"tool", Links::NoFollow, Kind::File, 2, true, true, "0702"},
        {"link", Links::NoFollow, Kind::Link, at("doc").string().size(), true, true, "0777"},
        {"link", Links::Follow, Kind::File, 5, false, false, "0644"},
        {"folder", Links::NoFollow, Kind::Directory, 0, true, false, nullptr},
        {"fifo", Links::NoFollow, Kind::Other, 0, false, false, "0600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << static_cast<int>(c.links));
        auto e = files::inspect(at(c.name), c.links);
        ASSERT_TRUE(e.ok()) << e.error().text;
        EXPECT_EQ(e->kind, c.kind);
        if (c.kind != Kind::Directory) {
            EXPECT_EQ(e->size, c.size);
        }
        EXPECT_EQ(e->executable, c.executable);
        EXPECT_EQ(e->others_may_write, c.others_may_write);
        if (c.access != nullptr) {
            EXPECT_EQ(e->access, c.access);
        }
        EXPECT_TRUE(e->mine);
        EXPECT_EQ(e->owner, "uid " + std::to_string(::geteuid()));
    }
}

TEST_F(Files, RemovingALinkKeepsWhatItNames) {
    put("doc", "kept by the link's removal");
    fs::create_symlink(at("doc"), at("link"));
    ASSERT_TRUE(files::remove(at("link")).ok());
    EXPECT_FALSE(files::exists(at("link")));
    EXPECT_EQ(text_of(at("doc")), "kept by the link's removal");
}

TEST_F(Files, NamesTheProgramAndTheUserAsTheSystemDoes) {
    auto program = files::program_path();
    ASSERT_TRUE(program.ok());
    EXPECT_EQ(*program, fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(files::user_tag(), std::to_string(::geteuid()));
}

}  // namespace
}  // namespace dovan
