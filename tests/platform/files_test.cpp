#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/files_fixture.h"

namespace dovan {
namespace {
namespace fs = std::filesystem;
using files::Kind;
using files::Links;
using test::Files;
using test::why;

TEST_F(Files, OpeningForReadRefusesWhatTheOptionsExclude) {
    put("plain", "abc");
    fs::create_directory(at("folder"));
    const files::ReadOptions any{};
    const files::ReadOptions regular{Links::Follow, true};
    const files::ReadOptions own{Links::NoFollow, true};
    expect_reads({
        {"plain", any, std::nullopt},
        {"plain", own, std::nullopt},
        {"folder", regular, std::errc::invalid_argument},
        {"missing", any, std::errc::no_such_file_or_directory},
    });
    // The system's own words, not a number.
    auto missing = files::open_read(at("missing"));
    EXPECT_FALSE(missing.error().text.empty());
    EXPECT_EQ(missing.error().text.find_first_of("0123456789"), std::string::npos) << missing.error().text;
}

TEST_F(Files, CreatingNewNeverReusesAndTruncatingEmpties) {
    put("taken", "old");
    fs::create_directory(at("folder"));
    struct Case {
        const char* name;
        files::Create how;
        std::optional<std::errc> refused;
    } cases[] = {
        {"fresh", files::Create::New, std::nullopt},
        {"taken", files::Create::New, std::errc::file_exists},
        {"folder", files::Create::New, std::errc::file_exists},
        {"taken", files::Create::Truncate, std::nullopt},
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
    EXPECT_EQ(text_of(at("taken")), "new");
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
    // Reading at an offset leaves the position too.
    ASSERT_EQ(*r->read(buf), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 3), "HEa");
    // A file opened for reading refuses writes, and says so with the system's code.
    auto refused = r->write_at(0, as_bytes("x"));
    EXPECT_EQ(why(refused), std::errc::bad_file_descriptor);
    EXPECT_EQ(why(r->write(as_bytes("x"))), std::errc::bad_file_descriptor);
    EXPECT_EQ(text_of(at("data")), "HEadtail");
}

TEST_F(Files, WholeFilesAreReplacedAndReadWithinALimit) {
    put("store", "old content");
    for (const auto access : {files::Access::Private, files::Access::Shared}) {
        ASSERT_TRUE(files::write_file(at("store"), as_bytes("new"), access, true).ok());
        EXPECT_EQ(text_of(at("store")), "new");
        EXPECT_FALSE(files::exists(at("store.tmp")));
    }
    auto whole = files::read_file(at("store"), 3);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(std::string(whole->begin(), whole->end()), "new");
    EXPECT_EQ(why(files::read_file(at("store"), 2)), std::errc::file_too_large);

    // A folder where the file belongs is neither written into nor replaced.
    fs::create_directory(at("folder"));
    EXPECT_EQ(why(files::write_file(at("folder"), as_bytes("x"), files::Access::Private, false)),
              std::errc::invalid_argument);
    EXPECT_TRUE(fs::is_directory(at("folder")));
    EXPECT_EQ(why(files::read_file(at("folder"), 100)), std::errc::invalid_argument);
}

TEST_F(Files, InspectDescribesWhatStandsAtAPath) {
    put("doc", "12345");
    fs::create_directory(at("folder"));
    struct Case {
        const char* name;
        Kind kind;
        std::uint64_t size;
    } cases[] = {
        {"doc", Kind::File, 5},
        {"folder", Kind::Directory, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto links : {Links::Follow, Links::NoFollow}) {
            auto e = files::inspect(at(c.name), links);
            ASSERT_TRUE(e.ok()) << e.error().text;
            EXPECT_EQ(e->kind, c.kind);
            if (c.kind == Kind::File) {
                EXPECT_EQ(e->size, c.size);
            }
            EXPECT_TRUE(e->mine);
            EXPECT_FALSE(e->owner.empty());
            EXPECT_FALSE(e->access.empty());
        }
    }
    EXPECT_EQ(why(files::inspect(at("doc") / "below", Links::NoFollow)), std::errc::not_a_directory);
    EXPECT_EQ(why(files::inspect(at("missing"), Links::NoFollow)), std::errc::no_such_file_or_directory);
}

TEST_F(Files, RemoveTakesFilesAndCountsTheGoneAsRemoved) {
    put("doc", "x");
    fs::create_directory(at("folder"));
    struct Case {
        const char* name;
        std::optional<std::errc> refused;
        bool gone_after;
    } cases[] = {
        {"missing", std::nullopt, true},
        {"folder", std::errc::is_a_directory, false},
        {"doc", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(why(files::remove(at(c.name))), c.refused);
        EXPECT_EQ(!files::exists(at(c.name)), c.gone_after);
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

TEST_F(Files, FoldersAreMadeOnceAndFreeSpaceIsKnown) {
    const auto deep = at("one") / "two" / "three";
    ASSERT_TRUE(files::ensure_dir(deep).ok());
    ASSERT_TRUE(files::ensure_dir(deep).ok());
    EXPECT_TRUE(fs::is_directory(deep));
    put("plain", "x");
    EXPECT_EQ(why(files::ensure_dir(at("plain"))), std::errc::not_a_directory);

    ASSERT_TRUE(files::ensure_private_dir(at("private")).ok());
    auto e = files::inspect(at("private"), Links::NoFollow);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->kind, Kind::Directory);
    EXPECT_TRUE(e->mine);
    EXPECT_FALSE(e->others_may_write) << e->access;
    EXPECT_FALSE(files::ensure_private_dir(at("plain")).ok());

    // Asked of a file, the volume holding it answers.
    for (const auto& p : {dir, at("plain")}) {
        SCOPED_TRACE(path_utf8(p));
        const auto space = files::free_space(p);
        ASSERT_TRUE(space.has_value());
        EXPECT_GT(*space, 0u);
    }
}

TEST_F(Files, NamesTheProgramAndTheUser) {
    auto program = files::program_path();
    ASSERT_TRUE(program.ok());
    const fs::path self = utf8_path(*program);
    EXPECT_TRUE(self.is_absolute());
    EXPECT_TRUE(fs::is_regular_file(self));
    EXPECT_EQ(path_utf8(self.stem()), "test_platform");
    EXPECT_FALSE(files::user_tag().empty());
    EXPECT_EQ(files::user_tag(), files::user_tag());
    EXPECT_EQ(files::max_name_bytes(), 255u);
}

}  // namespace
}  // namespace dovan
