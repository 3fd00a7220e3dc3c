/*
 * Tests for the Pellum account functions against fake servers from Configurator, with
 * PellumEntries capturing log entries as "Level message" lines. pellum_sign_in posts the phrase to
 * the sign-in route, keeps the returned token and name in the AccountStore's memory, then tries to
 * save them to the store's JSON file. A failed save only adds a warning. Sign-out forgets the
 * account and deletes the file and its .tmp sibling. Further tests cover loading and parsing the
 * stored file, and the PrivateLayouts set.
 */
#include <tarnell_lib/pellum_account.hpp>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <tlx_core/testing/temp_dir.hpp>

#include "pellum_support.hpp"

using namespace tarnell_lib::pellum_account;
using pellum_test::Configurator;
using pellum_test::PellumEntries;
using tlx_core::testing::TempDir;
using tlx_pellum_testing::Reply;
namespace fs = std::filesystem;

namespace {

constexpr char const* kSignInPath = "/authenticate/auth_phrase_challenge";
// This one sentence is the answer for a blank phrase, a 401 and an empty token alike.
std::string const kRefused = "Pellum didn't accept that code. Get a new one and try again.";

std::string read_file(fs::path const& path)
{
    return tlx_core::testing::read_text_file(path);
}

} // namespace

TEST(SignIn, BlankPhraseSendsNothingAndIsLogged)
{
    Configurator configurator;
    TempDir dir;
    AccountStore store(dir / "pellum-account.json");
    PellumEntries entries;

    // A phrase of only whitespace is refused before any request is sent, and the warning repeats
    // the error text.
    auto answer = pellum_sign_in(store, configurator.addresses, " \n\t\r\n ");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kRefused);
    EXPECT_EQ(configurator.production.total_hits(), 0u);
    EXPECT_EQ(entries.lines(), std::vector<std::string> { "Warn Couldn't sign in to Pellum: " + kRefused });
    EXPECT_FALSE(store.token());
}

TEST(SignIn, RefusalsLeaveTheHeldAccountAlone)
{
    struct Case {
        char const* name;
        Reply reply;
        std::string want;
    };
    // A 500 reports the status text. A body without user reports the parser's message with its
    // position. In every case the held token and the file must stay byte for byte as they were.
    Case const cases[] = {
        { "401", Reply::json(R"({"token":"new","user":{"name":"X"}})", 401), kRefused },
        { "empty token", Reply::json(R"({"token":"","user":{"name":"X"}})"), kRefused },
        { "500", Reply::json("", 500), "Could not reach Pellum: 500 Internal Server Error" },
        { "no user", Reply::json(R"({"token":"new"})"),
            "Pellum returned something unexpected: missing field `user` at line 1 column 15" },
    };
    Configurator configurator;
    TempDir dir;
    AccountStore store(dir / "pellum-account.json");
    // The account is both set in memory and saved, so that memory and the file can each be checked
    // as unchanged after each refusal.
    store.set({ "old-token", "Old" });
    ASSERT_TRUE(store.save({ "old-token", "Old" }));
    auto const file_before = read_file(store.path());

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        configurator.production.on(kSignInPath, c.reply);
        PellumEntries entries;
        auto answer = pellum_sign_in(store, configurator.addresses, "code");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.want);
        EXPECT_EQ(entries.lines(), std::vector<std::string> { "Warn Couldn't sign in to Pellum: " + c.want });
        EXPECT_EQ(store.token(), "old-token");
        EXPECT_EQ(read_file(store.path()), file_before);
    }
}

TEST(SignIn, StoresTheAccountForTheUserAloneAndKeepsItAcrossStarts)
{
    Configurator configurator;
    // The token holds escaped quotes, the name has a non-ASCII letter, and the unknown "extra"
    // field is ignored.
    configurator.production.on(kSignInPath, Reply::json(R"({"token":"tok-\"9\"","user":{"name":"Ana \u00e9"},"extra":1})"));
    TempDir dir;
    auto path = dir / "config" / "pellum-account.json";
    AccountStore store(path);
    PellumEntries entries;

    auto answer = pellum_sign_in(store, configurator.addresses, "  red fox \n");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(tlx_core::compact(*answer), R"({"name":"Ana é"})");
    EXPECT_EQ(tlx_core::compact(pellum_account(store)), R"({"name":"Ana é"})");
    EXPECT_EQ(store.token(), "tok-\"9\"");
    EXPECT_EQ(entries.lines(), std::vector<std::string> { "Info Signed in to Pellum" });

    // The file uses two-space indentation, puts token before name, has no trailing newline, and
    // writes the name as raw UTF-8.
    EXPECT_EQ(read_file(path), "{\n  \"token\": \"tok-\\\"9\\\"\",\n  \"name\": \"Ana é\"\n}");
    // Only owner read and write are set, so the file is private to the user.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The "config" folder did not exist, so the save created it. No .tmp sibling may remain
    // afterwards.
    EXPECT_FALSE(fs::exists(dir / "config" / "pellum-account.json.tmp"));

    auto restarted = AccountStore::load(path);
    EXPECT_EQ(restarted.token(), "tok-\"9\"");
    EXPECT_EQ(restarted.name(), "Ana é");

    // Signing in again replaces the account and the file.
    configurator.production.on(kSignInPath, Reply::json(R"({"token":"t2","user":{}})"));
    ASSERT_TRUE(pellum_sign_in(store, configurator.addresses, "other"));
    EXPECT_EQ(tlx_core::compact(pellum_account(store)), R"({"name":""})");
    EXPECT_EQ(AccountStore::load(path).token(), "t2");
}

// "blocked" is a plain file standing where the parent folder should be, so saving fails. Sign-in
// still succeeds for this run, and the save warning is logged before the Info line.
TEST(SignIn, AFailedSaveStillSignsInForThisRun)
{
    Configurator configurator;
    configurator.production.on(kSignInPath, Reply::json(R"({"token":"tok","user":{"name":"Ana"}})"));
    TempDir dir;
    std::ofstream(dir / "blocked") << "a file where the folder should be";
    AccountStore store(dir / "blocked" / "pellum-account.json");
    PellumEntries entries;

    ASSERT_TRUE(pellum_sign_in(store, configurator.addresses, "code"));
    EXPECT_EQ(store.token(), "tok");
    auto lines = entries.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Warn Couldn't save the Pellum sign-in: ")) << lines[0];
    EXPECT_EQ(lines[1], "Info Signed in to Pellum");
}

TEST(SignIn, TheTokenNeverReachesTheLog)
{
    Configurator configurator;
    TempDir dir;
    std::ofstream(dir / "blocked") << "x";
    AccountStore store(dir / "blocked" / "pellum-account.json");
    PellumEntries entries;
    // The bodies are a valid reply, a bare string, and a user given as a string. Saving is blocked
    // too, so the failure paths also run, and no logged line may contain the token text.
    for (auto body : { R"({"token":"sekrit-1","user":{"name":"A"}})", R"("sekrit-1")", R"({"token":"sekrit-1","user":"sekrit-1"})" }) {
        configurator.production.on(kSignInPath, Reply::json(body));
        (void)pellum_sign_in(store, configurator.addresses, "code");
    }
    (void)pellum_sign_out(store);
    for (auto const& line : entries.lines())
        EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
}

TEST(AccountFile, LoadReadsWhatItCanAndIgnoresTheRest)
{
    struct Case {
        char const* name;
        std::optional<std::string> content; // none: no file
        std::optional<Stored> want;
    };
    // Both an object and a two-element array are accepted, and a missing name becomes "". A
    // missing token, a short array, broken JSON, trailing text or a duplicate key each leave the
    // store with no account.
    Case const cases[] = {
        { "missing file", std::nullopt, std::nullopt },
        { "token and name", R"({"token":"t","name":"n"})", Stored { "t", "n" } },
        { "token without name", R"( {"token":"t"} )", Stored { "t", "" } },
        { "positional", R"(["t","n"])", Stored { "t", "n" } },
        { "no token", R"({"name":"n"})", std::nullopt },
        { "short array", R"([])", std::nullopt },
        { "not JSON", "{", std::nullopt },
        { "trailing text", R"({"token":"t"} x)", std::nullopt },
        { "two tokens", R"({"token":"t","token":"u"})", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir / "pellum-account.json";
        if (c.content)
            std::ofstream(path) << *c.content;
        auto store = AccountStore::load(path);
        EXPECT_EQ(store.token(), c.want ? std::optional(c.want->token) : std::nullopt);
        EXPECT_EQ(store.name(), c.want ? std::optional(c.want->name) : std::nullopt);
        if (c.content) {
            EXPECT_EQ(read_file(path), *c.content); // never rewritten or removed at start
        }
    }
}

// Read errors report the type or field and the position, but never the file's text. text() adds
// the position that message lacks.
TEST(AccountFile, ReadFaultsNeverQuoteTheFile)
{
    auto fault = read_stored(R"("sekrit")");
    ASSERT_FALSE(fault);
    EXPECT_EQ(fault.error().text(), "invalid type: string, expected struct Stored at line 1 column 8");
    EXPECT_EQ(read_stored("{}").error().message, "missing field `token`");
    EXPECT_EQ(read_stored("[]").error().message, "invalid length 0, expected struct Stored with 2 elements");
}

TEST(SignOut, DeletesTheFilesAndLogs)
{
    TempDir dir;
    auto path = dir / "pellum-account.json";
    AccountStore store(path, Stored { "t", "n" });
    ASSERT_TRUE(store.save({ "t", "n" }));
    // A leftover .tmp file must also be deleted by sign-out.
    std::ofstream(dir / "pellum-account.json.tmp") << "torn";

    PellumEntries entries;
    auto answer = pellum_sign_out(store);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(dir / "pellum-account.json.tmp"));
    EXPECT_FALSE(store.token());
    EXPECT_TRUE(pellum_account(store).is_null());

    // Signed out already, with no file: still answers null and logs.
    ASSERT_TRUE(pellum_sign_out(store));
    EXPECT_EQ(entries.lines(), (std::vector<std::string> { "Info Signed out of Pellum", "Info Signed out of Pellum" }));
}

TEST(SignOut, AFileThatCannotGoIsTheAnswerAndTheAccountIsForgottenAnyway)
{
    TempDir dir;
    auto path = dir / "pellum-account.json";
    // A folder with something in it cannot be deleted as a file.
    fs::create_directories(path / "inside");
    AccountStore store(path, Stored { "t", "n" });
    PellumEntries entries;

    auto answer = pellum_sign_out(store);
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
    // The token is forgotten even though deletion failed. No line is logged, and the error is the
    // only report.
    EXPECT_FALSE(store.token());
    EXPECT_TRUE(entries.lines().empty());
}

// mark returns true only when membership actually changes. Unmarking an absent name returns false.
TEST(PrivateLayouts, MarkAnswersWhetherTheSetChanged)
{
    PrivateLayouts set;
    EXPECT_TRUE(set.mark("a", true));
    EXPECT_FALSE(set.mark("a", true));
    EXPECT_TRUE(set.contains("a"));
    EXPECT_FALSE(set.mark("b", false));
    EXPECT_TRUE(set.mark("a", false));
    EXPECT_FALSE(set.contains("a"));
}
