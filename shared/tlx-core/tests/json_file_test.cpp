/*
 * Tests the JSON file helpers. write_json_atomic writes to a sibling named with a .tmp suffix,
 * then replaces the target, creating missing parent folders. remove_json_file deletes both paths,
 * and read_file_bytes reports why it has no bytes. The tests check that a leftover temporary never
 * harms the target and that concurrent writers leave parseable JSON. They also check that an
 * uncreatable folder or a failed rename is an error with no temporary left, and that owner-only
 * files end with owner-only permissions.
 */
#include <tlx_core/json_file.hpp>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

using namespace tlx_core;
namespace fs = std::filesystem;

namespace {

// The name joins the process id and this object's address, so directories from parallel processes
// or objects do not collide. The destructor removes the tree, including after an ASSERT ends a
// test early.
struct TempDir {
    fs::path path;
    TempDir()
    {
        path = fs::temp_directory_path() / fs::path("tlx-core-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Opened in binary so the bytes compare exactly, with no newline translation.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace

TEST(JsonFile, WritesThroughSiblingAndCreatesFolders)
{
    TempDir dir;
    auto target = dir.path / "a" / "b" / "settings.json";
    EXPECT_EQ(json_temp_path(target).filename(), "settings.json.tmp");
    ASSERT_TRUE(write_json_atomic(target, "{}"));
    EXPECT_EQ(read_file(target), "{}");
    // A successful write leaves no temporary behind.
    EXPECT_FALSE(fs::exists(json_temp_path(target)));
}

TEST(JsonFile, StaleTemporaryNeverCostsTheOldFile)
{
    TempDir dir;
    auto target = dir.path / "settings.json";
    ASSERT_TRUE(write_json_atomic(target, R"({"old":1})"));
    // A partial temporary left in place changes nothing in the target, and the next write still
    // succeeds over it.
    std::ofstream(json_temp_path(target)) << "{\"torn";
    EXPECT_EQ(read_file(target), R"({"old":1})");
    ASSERT_TRUE(write_json_atomic(target, R"({"new":2})"));
    EXPECT_EQ(read_file(target), R"({"new":2})");
}

TEST(JsonFile, ConcurrentWritersNeverTearTheFile)
{
    TempDir dir;
    auto target = dir.path / "race.json";
    auto writer = [&](char fill) {
        for (int i = 0; i < 300; ++i) {
            // Lengths run from 100 to 499 bytes, since the modulo binds before the addition. A
            // shorter body written over a longer one without a full replacement would leave
            // trailing bytes that fail to parse.
            std::string body = "{\"v\":\"" + std::string(static_cast<std::size_t>(100 + i * 7 % 400), fill) + "\"}";
            ASSERT_TRUE(write_json_atomic(target, body));
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    // With exceptions off, nlohmann::json::parse returns a discarded value on bad input instead of
    // throwing.
    EXPECT_FALSE(nlohmann::json::parse(read_file(target), nullptr, false).is_discarded());
}

TEST(JsonFile, RemoveTakesSiblingAndTargetAndToleratesMissing)
{
    TempDir dir;
    auto target = dir.path / "account.json";
    // Removing a file that does not exist still counts as success.
    EXPECT_TRUE(remove_json_file(target));
    ASSERT_TRUE(write_json_atomic(target, "{}"));
    std::ofstream(json_temp_path(target)) << "x";
    EXPECT_TRUE(remove_json_file(target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(json_temp_path(target)));
}

TEST(JsonFile, UncreatableFolderIsAnError)
{
    TempDir dir;
    // A regular file where a folder is needed makes folder creation fail, and the error must carry
    // a message.
    std::ofstream(dir.path / "file") << "x";
    auto result = write_json_atomic(dir.path / "file" / "settings.json", "{}");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().empty());
}

TEST(JsonFile, ReadingSaysWhyThereAreNoBytes)
{
    TempDir dir;
    std::ofstream(dir.path / "present", std::ios::binary) << std::string("a\0b", 3);
    std::ofstream(dir.path / "empty");
    fs::create_directory(dir.path / "folder");
    EXPECT_EQ(read_file_bytes(dir.path / "present"), std::string("a\0b", 3));
    // An empty file reads as success with no bytes. A missing file is an error that is_missing
    // recognizes, while a directory gives an error that is_missing does not recognize, with the
    // system's message.
    EXPECT_EQ(read_file_bytes(dir.path / "empty"), "");
    auto missing = read_file_bytes(dir.path / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_missing(missing.error()));
    auto folder = read_file_bytes(dir.path / "folder");
    ASSERT_FALSE(folder);
    EXPECT_FALSE(is_missing(folder.error()));
    EXPECT_EQ(folder.error().message(), "Is a directory");
}

TEST(JsonFile, AFailedRenameLeavesNoTemporary)
{
    TempDir dir;
    auto target = dir.path / "settings.json";
    // A non-empty directory at the target path makes the final rename fail. The temporary must be
    // cleaned up, and the directory must be left as it was.
    fs::create_directories(target / "inside");
    ASSERT_FALSE(write_json_atomic(target, "{}"));
    EXPECT_FALSE(fs::exists(json_temp_path(target)));
    EXPECT_TRUE(fs::exists(target / "inside"));
}

TEST(JsonFile, OwnerOnlyFilesStayPrivateEvenOverAStaleTemporary)
{
    TempDir dir;
    auto target = dir.path / "account.json";
    std::ofstream(json_temp_path(target)) << "stale";
    // The stale temporary is readable by everyone, yet the written file must end with owner read
    // and write only, so its mode does not come from the old temporary.
    fs::permissions(json_temp_path(target), fs::perms(0644));
    ASSERT_TRUE(write_json_atomic(target, R"({"token":"t"})", FileAccess::OwnerOnly));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(target), R"({"token":"t"})");
}
