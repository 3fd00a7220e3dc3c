/*
 * Tests the app updater against a loopback release server. It covers checking, the pending
 * release, download with progress, signature checks with keys made by the minisign tool, replacing
 * the program file and restarting, version order, and the https rule. UpdateTest writes an old
 * program into the temp dir, makes two key pairs, points the updater at the server with the good
 * public key and starts the shell; offer then serves a release record and package. HeldUpdateTest
 * swaps in an HTTP client that blocks the download, so the state during an install can be seen.
 */
#include <tarnell_lib/update.hpp>

#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <tlx_core/base64.hpp>
#include <tlx_pellum_testing/loopback_server.hpp>

#include "shell_fixture.hpp"

namespace tarnell_lib {
namespace {

namespace fs = std::filesystem;
using tlx_core::Json;
using tlx_core::testing::read_text_file;
using tlx_core::testing::write_text_file;
using tlx_pellum_testing::LoopbackServer;
using tlx_pellum_testing::Reply;

std::string base64_of(std::string const& text)
{
    // Used for the whole .pub file and the whole .minisig file, each passed on as base64 text.
    return tlx_core::base64_encode({ reinterpret_cast<std::uint8_t const*>(text.data()), text.size() });
}

// A release server on loopback with a throwaway key from Debian's minisign.
class UpdateTest : public testing::ShellTest {
protected:
    void SetUp() override
    {
        program = dir / "opt/tarnell";
        fs::create_directories(program.parent_path());
        write_text_file(program, old_program);
        // These permissions are set here so the install test can check that the replaced program
        // keeps them.
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        make_key("good");
        make_key("other");
        update::UpdaterSettings settings;
        // The path carries the platform and current version, and offer serves the release record
        // at the same path.
        settings.endpoints = { server.url() + "/update/linux-x86_64/2.1.1" };
        // key_in_use picks which generated key pair the updater trusts.
        settings.public_key = base64_of(read_text_file(dir / (key_in_use + ".pub")));
        settings.current_version = "2.1.1";
        settings.platform_keys = { "linux-x86_64" };
        settings.program = program;
        // The loopback server speaks plain http. Without this, Updater::create refuses the
        // endpoint, as ProductionRefusesPlainHttp shows.
        settings.allow_http = true;
        backends.updater = std::move(settings);
        start();
    }

    void make_key(std::string const& name)
    {
        // -W makes a key without a password, so signing needs no prompt. A failed ASSERT here
        // returns only from make_key, not from SetUp.
        auto command = "minisign -G -W -p " + (dir / (name + ".pub")).string() + " -s " + (dir / (name + ".sec")).string() + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string sign(std::string const& data, std::string const& key)
    {
        write_text_file(dir / "package", data);
        auto command = "minisign -S -s " + (dir / (key + ".sec")).string() + " -m " + (dir / "package").string() + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        // minisign writes the signature beside the signed file, as package.minisig.
        return read_text_file(dir / "package.minisig");
    }

    /// The release record for 2.2.0 whose package answers `served` and is signed over `signed_data`.
    void offer(std::string const& served, std::string const& signed_data, std::string const& key = "good")
    {
        // served and signed_data can differ, which gives a tampered package. key can name the
        // other pair, which gives a signature the updater does not trust.
        Json record = { { "version", "2.2.0" }, { "notes", "Faster flashing" }, { "pub_date", "2026-12-01T00:00:00Z" },
                        { "platforms", { { "linux-x86_64", { { "url", server.url() + "/package" }, { "signature", base64_of(sign(signed_data, key)) } } } } } };
        server.on("/update/linux-x86_64/2.1.1", Reply::json(record.dump()));
        server.on("/package", Reply::typed("application/octet-stream", served));
    }

    std::vector<tarnell_platform::EmittedEvent> events_named(std::string const& name) const
    {
        auto events = app->events();
        std::erase_if(events, [&](auto const& event) { return event.name != name; });
        return events;
    }

    LoopbackServer server;
    fs::path program;
    std::string key_in_use { "good" };
    std::string const old_program { "#!/bin/sh\necho old\n" };
    std::string const new_program = std::string("#!/bin/sh\necho new\n") + std::string(200'000, '#') + "\n";
};

TEST_F(UpdateTest, NoContentMeansUpToDateAndNothingIsPending)
{
    // 204 with an empty body means there is no newer release, so the check answers null.
    server.on("/update/linux-x86_64/2.1.1", Reply::json("", 204));
    auto answer = call("check_for_update");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(call("get_pending_update").value, nullptr);
    EXPECT_EQ(call("app_version").value, "2.1.1");
    auto entries = log.with_target("tarnell::app");
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2].message, "Checking for app updates");
    EXPECT_EQ(entries.back().message, "Tarnell is up to date");
}

TEST_F(UpdateTest, ANewerReleaseIsOfferedAndKeptUntilAFailedCheck)
{
    offer(new_program, new_program);
    auto answer = call("check_for_update");
    ASSERT_TRUE(answer.ok) << answer.value;
    auto const want = Json::parse(R"({"version":"2.2.0","currentVersion":"2.1.1","notes":"Faster flashing"})");
    EXPECT_EQ(answer.value, want);
    // Comparing the dumps checks that the keys come in the order version, currentVersion, notes,
    // which the Json comparison alone would not.
    EXPECT_EQ(answer.value.dump(), want.dump()) << "keys in their order";
    EXPECT_EQ(log.with_target("tarnell::app").back().message, "Tarnell 2.2.0 is available");

    // A body that is not JSON makes the check fail.
    server.on("/update/linux-x86_64/2.1.1", Reply::json("not json"));
    auto failed = call("check_for_update");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(log.with_target("tarnell::app").back().message, "Couldn't check for app updates");
    EXPECT_EQ(call("get_pending_update").value, want) << "a failed check leaves the release pending";
}

TEST_F(UpdateTest, AGoodPackageReplacesTheProgramWithProgressAndRestarts)
{
    offer(new_program, new_program);
    ASSERT_TRUE(call("check_for_update").ok);

    auto install = app->invoke(invoke_handler, "install_update", Json::object());
    // The install never answers: the program restarts, and the call is dropped unanswered.
    EXPECT_THROW(install.get(), std::future_error);
    ASSERT_EQ(app->restarts(), 1);
    EXPECT_EQ(read_text_file(program), new_program);
    // The new file keeps the old program's permissions.
    EXPECT_EQ(fs::status(program).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The temp dir holds only the program afterwards, so no downloaded or backup file is left
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator {}), 1) << "no sibling left";

    auto progress = events_named("update-progress");
    ASSERT_FALSE(progress.empty());
    std::uint64_t last = 0;
    // Each progress event must raise downloaded, and total stays at the package size. The last
    // event must reach that size.
    for (auto const& event : progress) {
        EXPECT_GT(event.payload["downloaded"].get<std::uint64_t>(), last);
        last = event.payload["downloaded"].get<std::uint64_t>();
        EXPECT_EQ(event.payload["total"], new_program.size());
    }
    EXPECT_EQ(last, new_program.size());
    EXPECT_EQ(call("get_pending_update").value, nullptr);
}

TEST_F(UpdateTest, TamperedPackagesAndWrongKeysAreRefusedAndNothingIsReplaced)
{
    struct Case {
        char const* name;
        std::string served;
        std::string key;
    };
    Case cases[] {
        { "tampered package", new_program + "evil", "good" },
        { "signed with another key", new_program, "other" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases run in turn in one fixture, and offer re-registers both routes for each one.
        offer(c.served, new_program, c.key);
        ASSERT_TRUE(call("check_for_update").ok);
        auto answer = call("install_update");
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.value.get<std::string>().find("signature"), std::string::npos) << answer.value;
        EXPECT_EQ(read_text_file(program), old_program);
        EXPECT_EQ(app->restarts(), 0);
        // A failed install empties the pending release.
        EXPECT_EQ(call("install_update").value, "no update to install") << "a failed install empties the pending release";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator {}), 1);
}

TEST_F(UpdateTest, NoInstallWhileAKeyboardUpdateRuns)
{
    offer(new_program, new_program);
    ASSERT_TRUE(call("check_for_update").ok);
    auto cable = app->try_state<flash::CableUpdate>();
    // While the cable update is armed, the install is refused before anything is downloaded.
    cable->arm();
    auto answer = call("install_update");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, std::string(update::kInstallWhileFlashing));
    EXPECT_EQ(read_text_file(program), old_program);
    EXPECT_EQ(server.hits("/package"), 0u);
    EXPECT_NE(call("get_pending_update").value, nullptr) << "the release stays pending for later";
    // Disarmed once the refusal has been checked.
    cable->finish();
}

TEST(UpdateVersions, SemanticOrder)
{
    struct Case {
        char const* left;
        char const* right;
        int want;
    };
    // Numbers compare as numbers, so 10 is above 9. A pre-release is below its release, numeric
    // pre-release parts compare as numbers and rank below alphanumeric ones, and build metadata is
    // ignored.
    Case cases[] {
        { "2.2.0", "2.1.1", 1 },     { "2.1.1", "2.1.1", 0 },          { "2.1.10", "2.1.9", 1 },
        { "2.2.0-rc.1", "2.2.0", -1 }, { "2.2.0-rc.2", "2.2.0-rc.10", -1 }, { "2.2.0-alpha", "2.2.0-1", 1 },
        { "2.2.0+build.5", "2.2.0", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        EXPECT_EQ(update::compare_versions(c.left, c.right), c.want);
    }
    // A malformed version gives no result. Here the forms are a missing patch part and a leading
    // zero in a numeric pre-release part.
    EXPECT_FALSE(update::compare_versions("2.2", "2.1.1"));
    EXPECT_FALSE(update::compare_versions("2.2.0-rc.01", "2.1.1"));
}

TEST(UpdateSettings, ProductionRefusesPlainHttp)
{
    update::UpdaterSettings settings;
    settings.endpoints = { "http://releases.example/update" };
    // These settings keep their default of refusing http. create fails, and its error mentions
    // `https`.
    auto updater = update::Updater::create(settings);
    ASSERT_FALSE(updater);
    EXPECT_NE(updater.error().find("`https`"), std::string::npos);
}

} // namespace
} // namespace tarnell_lib

namespace tarnell_lib {
namespace {

// A release server that announces no length and holds the download until the test lets it go.
class HeldDownload final : public tlx_pellum::http::Client {
public:
    std::expected<tlx_pellum::http::Response, tlx_pellum::http::Failure> send(tlx_pellum::http::Request const& request) override
    {
        // A check request gets a release whose signature is never examined, because the download
        // fails first.
        if (request.url.ends_with("/check"))
            return tlx_pellum::http::Response { 200, "application/json",
                                                R"({"version":"2.2.0","url":"https://example.invalid/package","signature":"none"})" };
        // Lets the test see that the download has begun, then blocks until the test calls release.
        started.set_value();
        release.get_future().wait();
        // Chunks of 3 and 4 bytes with no total. The progress events then read 3 and 7, with total
        // null.
        request.on_chunk(3, std::nullopt);
        request.on_chunk(4, std::nullopt);
        return std::unexpected(tlx_pellum::http::Failure { tlx_pellum::http::FailureKind::Other, "connection reset" });
    }

    std::promise<void> started;
    std::promise<void> release;
};

class HeldUpdateTest : public testing::ShellTest {
protected:
    void SetUp() override
    {
        update::UpdaterSettings settings;
        settings.endpoints = { "https://example.invalid/check" };
        // Any well-formed key: the download fails before the signature is looked at.
        settings.public_key = tarnell_config::app_config().plugins.updater.pubkey;
        settings.current_version = "2.1.1";
        // Nothing may write here, because the download fails before any replacement.
        settings.program = dir / "never-written";
        settings.client = client;
        backends.updater = std::move(settings);
        start();
    }

    std::shared_ptr<HeldDownload> client { std::make_shared<HeldDownload>() };
};

TEST_F(HeldUpdateTest, WithoutALengthTotalIsNullAndTheReleaseIsTakenAtOnce)
{
    auto info = call("check_for_update");
    ASSERT_TRUE(info.ok) << info.value;
    // The release record has no notes, so notes comes back null.
    EXPECT_EQ(info.value["notes"], nullptr);

    auto first = app->invoke(invoke_handler, "install_update", tlx_core::Json::object());
    // Waiting here means the install is already inside the download when the pending release is
    // read.
    client->started.get_future().wait();
    // The headless shell has one blocking worker: the pending state shows what a second call finds.
    EXPECT_FALSE(app->try_state<update::PendingUpdate>()->get()) << "taken before the download starts";
    client->release.set_value();
    auto failed = first.get();
    EXPECT_FALSE(failed.ok);
    // The client's failure text is passed through as the error value.
    EXPECT_EQ(failed.value, "connection reset");
    // The release was taken when the install began, so a second call finds nothing to install.
    EXPECT_EQ(call("install_update").value, "no update to install");

    std::vector<tlx_core::Json> progress;
    for (auto const& event : app->events()) {
        if (event.name == "update-progress")
            progress.push_back(event.payload);
    }
    EXPECT_EQ(progress, (std::vector<tlx_core::Json> { tlx_core::Json::parse(R"({"downloaded":3,"total":null})"),
                                                      tlx_core::Json::parse(R"({"downloaded":7,"total":null})") }));
    EXPECT_FALSE(std::filesystem::exists(dir / "never-written"));
}

} // namespace
} // namespace tarnell_lib
