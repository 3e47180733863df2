#include "platform/files.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace dovan {
namespace {
namespace fs = std::filesystem;
using files::Kind;
using files::Links;

class Files : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "dovan_files_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path at(const std::string& name) const { return dir_ / name; }
    fs::path put(const std::string& name, const std::string& text) const {
        std::ofstream(at(name), std::ios::binary) << text;
        return at(name);
    }
    static std::string text_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    fs::path dir_;
};

// The std::errc a failure carries, or nothing for a success.
template <class R>
std::optional<std::errc> why(const R& r) {
    if (r.ok()) return std::nullopt;
    return static_cast<std::errc>(r.error().code);
}

TEST_F(Files, OpeningForReadRefusesWhatTheOptionsExclude) {
    put("plain", "abc");
    fs::create_directory(at("folder"));
    fs::create_symlink(at("plain"), at("link"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    const files::ReadOptions any{};
    const files::ReadOptions regular{Links::Follow, true};
    const files::ReadOptions own{Links::NoFollow, true};
    struct Case {
        const char* name;
        files::ReadOptions options;
        std::optional<std::errc> refused;
    } cases[] = {
        {"plain", any, std::nullopt},
        {"plain", own, std::nullopt},
        {"link", regular, std::nullopt},
        {"link", own, std::errc::too_many_symbolic_link_levels},
        {"folder", regular, std::errc::invalid_argument},
        // Without a writer a blocking open would never return.
        {"fifo", regular, std::errc::invalid_argument},
        {"missing", any, std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = files::open_read(at(c.name), c.options);
        EXPECT_EQ(why(f), c.refused);
        if (f && c.refused == std::nullopt) {
            std::uint8_t buf[8];
            auto n = f->read(buf);
            ASSERT_TRUE(n.ok());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "abc");
        }
    }
    auto missing = files::open_read(at("missing"));
    EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST_F(Files, CreatingNewNeverReusesAndTruncatingNeverFollows) {
    put("taken", "old");
    fs::create_symlink(at("elsewhere"), at("dangling"));
    fs::create_directory(at("folder"));
    struct Case {
        const char* name;
        files::Create how;
        std::optional<std::errc> refused;
    } cases[] = {
        {"fresh", files::Create::New, std::nullopt},
        {"taken", files::Create::New, std::errc::file_exists},
        {"dangling", files::Create::New, std::errc::file_exists},
        {"folder", files::Create::New, std::errc::file_exists},
        {"taken", files::Create::Truncate, std::nullopt},
        {"dangling", files::Create::Truncate, std::errc::too_many_symbolic_link_levels},
        {"folder", files::Create::Truncate, std::errc::is_a_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << static_cast<int>(c.how));
        auto f = files::create(at(c.name), c.how, files::Access::Shared);
        EXPECT_EQ(why(f), c.refused);
        if (f) {
            ASSERT_TRUE(f->write(as_bytes("new")).ok());
            ASSERT_TRUE(f->close().ok());
            EXPECT_EQ(text_of(at(c.name)), "new");
        }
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

TEST_F(Files, AFileWritesAtOffsetsAndReportsItsSize) {
    auto f = files::create(at("data"), files::Create::New, files::Access::Private);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_at(4, as_bytes("tail")).ok());
    ASSERT_TRUE(f->write_at(0, as_bytes("head")).ok());
    // Writing at an offset leaves the position where it was.
    ASSERT_TRUE(f->write(as_bytes("HE")).ok());
    EXPECT_EQ(*f->size(), 8u);
    ASSERT_TRUE(f->sync().ok());
    ASSERT_TRUE(f->close().ok());
    EXPECT_FALSE(f->is_open());
    EXPECT_EQ(text_of(at("data")), "HEadtail");

    auto r = files::open_read(at("data"));
    ASSERT_TRUE(r.ok());
    std::uint8_t buf[3];
    ASSERT_EQ(*r->read_at(5, buf), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 3), "ail");
    EXPECT_EQ(*r->read_at(8, buf), 0u);
    // A file opened for reading refuses writes, and says so with the system's code.
    auto refused = r->write_at(0, as_bytes("x"));
    EXPECT_EQ(why(refused), std::errc::bad_file_descriptor);
    EXPECT_EQ(text_of(at("data")), "HEadtail");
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

TEST_F(Files, InspectDescribesWhatStandsAtAPath) {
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
    EXPECT_EQ(why(files::inspect(at("doc") / "below", Links::NoFollow)), std::errc::not_a_directory);
    EXPECT_EQ(why(files::inspect(at("missing"), Links::NoFollow)), std::errc::no_such_file_or_directory);
}

TEST_F(Files, RemoveTakesFilesAndLinksAndCountsTheGoneAsRemoved) {
    put("doc", "kept by the link's removal");
    fs::create_symlink(at("doc"), at("link"));
    fs::create_directory(at("folder"));
    struct Case {
        const char* name;
        std::optional<std::errc> refused;
        bool gone_after;
    } cases[] = {
        {"link", std::nullopt, true},
        {"missing", std::nullopt, true},
        {"folder", std::errc::is_a_directory, false},
        {"doc", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(why(files::remove(at(c.name))), c.refused);
        EXPECT_EQ(!files::exists(at(c.name)), c.gone_after);
        if (std::string_view(c.name) == "link") {
            EXPECT_EQ(text_of(at("doc")), "kept by the link's removal");
        }
    }
}

TEST_F(Files, ReplaceTakesTheNameAndRenameNoReplaceLeavesIt) {
    put("a", "A");
    put("b", "B");
    put("c", "C");
    ASSERT_TRUE(files::replace(at("a"), at("b")).ok());
    EXPECT_FALSE(files::exists(at("a")));
    EXPECT_EQ(text_of(at("b")), "A");

    EXPECT_EQ(why(files::rename_noreplace(at("c"), at("b"))), std::errc::file_exists);
    EXPECT_EQ(text_of(at("b")), "A");
    EXPECT_EQ(text_of(at("c")), "C");
    ASSERT_TRUE(files::rename_noreplace(at("c"), at("d")).ok());
    EXPECT_EQ(text_of(at("d")), "C");
    EXPECT_EQ(why(files::replace(at("missing"), at("d"))), std::errc::no_such_file_or_directory);
}

TEST_F(Files, NamesTheProgramAndTheUser) {
    auto program = files::program_path();
    ASSERT_TRUE(program.ok());
    EXPECT_EQ(*program, fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(files::user_tag(), std::to_string(::geteuid()));
    EXPECT_EQ(files::max_name_bytes(), 255u);
}

}  // namespace
}  // namespace dovan
