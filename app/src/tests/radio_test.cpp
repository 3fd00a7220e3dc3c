// The radio firmware: its preparation from a signed release, the offer the release check decides
// and caches, and the offer commands with their dismissal.
#include <fstream>
#include <future>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tlx_core/base64.hpp>
#include <tlx_core/clock.hpp>
#include <tlx_pellum_testing/loopback_server.hpp>

#include <tarnell_lib/radio.hpp>
#include <tarnell_lib/settings.hpp>

#include "radio_support.hpp"
#include "shell_fixture.hpp"

namespace tarnell_lib {
namespace {

using tlx_core::Json;
using tlx_pellum_testing::Reply;
using namespace radio_test;

// The prefix expected for every signature failure in RefusedDownloadsChangeNothing. Each case
// compares with starts_with, so the real message may carry more text after it.
constexpr char kMismatch[] = "The download's signature does not match. Nothing was changed.";
// The text expected when the server answers the release path with an empty 204. That answer means
// no release exists, which is different from a failed request.
constexpr char kNoRelease[] = "The update server has no radio firmware release for the Wireless Corvane.";

// Turns a hex string into bytes, two digits at a time, so "0a1f" gives { 0x0a, 0x1f }. A trailing
// odd digit is dropped because the loop needs i + 1 inside the string, and std::stoi throws on a
// pair that is not hex.
std::vector<std::uint8_t> hex_bytes(std::string_view hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Points the app's radio backend at the fixture's own ReleaseServer and routes the runtime's task
// threads to a fake clock. Tests then decide what the server answers and how much time passes
// between checks.
class RadioTest : public testing::ShellTest {
protected:
    RadioTest()
    {
        // Installed in the constructor, before any test calls start(), so the app talks to the
        // loopback server and trusts the test key from its first request.
        backends.radio = release.releases();
        // The checks read the time on the runtime's task threads.
        for (int i = 0; i < 8; ++i)
            clocks->route(fmt::format("tlx-runtime-{}", i), clock);
    }

    // Renders each log entry under the tarnell::update target as "<level> <message>", adding ":
    // <detail>" when there is one, and keeps log order. Tests can then compare whole lines such as
    // "Warn Couldn't check for radio firmware: The update server answered with HTTP 500.".
    std::vector<std::string> update_entries() const
    {
        std::vector<std::string> lines;
        for (auto const& entry : log.with_target("tarnell::update")) {
            auto line = std::string(logs::json_text(entry.level)) + " " + entry.message;
            if (entry.detail)
                line += ": " + *entry.detail;
            lines.push_back(line);
        }
        return lines;
    }

    // The app's radio state, which holds the release last recorded as prepared. Tests dereference
    // it directly after start().
    std::shared_ptr<radio::RadioState> radio_state() { return app->try_state<radio::RadioState>(); }

    /// One check run to its end.
    void check(radio::RadioInfo const& info, bool over_ble = false)
    {
        // The check reports its end through the callback. Waiting on the promise for at most 30
        // seconds turns a check that never finishes into a failed assertion instead of a stuck
        // test.
        std::promise<void> done;
        radio::check_radio_firmware(*app, "ble:0", info, over_ble, [&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    // The fixture's default server. RefusedDownloadsChangeNothing swaps in servers of its own
    // through Backends instead of reusing this one.
    ReleaseServer release;
    // The clock the task threads read. The cache test advances it by hand to cross the one-hour
    // cache and five-minute quiet period without waiting.
    std::shared_ptr<tlx_core::FakeClock> clock { std::make_shared<tlx_core::FakeClock>() };
};

// Builds a report whose left half has `version` and the first eight bytes at most of `left` as its
// hash. A right half exists only when `right` is given, with its first eight bytes as the tag.
// Shorter inputs leave the remaining bytes as the {} initialiser set them.
radio::RadioInfo keyboard(std::string version, std::vector<std::uint8_t> left = {}, std::optional<std::vector<std::uint8_t>> right = {})
{
    radio::RadioInfo info;
    info.left = connection::LeftRadio { std::move(version), {}, true };
    std::copy_n(left.begin(), std::min<std::size_t>(left.size(), 8), info.left->hash.begin());
    if (right) {
        info.right = connection::RightRadio { {}, true };
        std::copy_n(right->begin(), std::min<std::size_t>(right->size(), 8), info.right->tag.begin());
    }
    return info;
}

// ---- preparation

TEST_F(RadioTest, PreparesASignedReleaseAndRecordsItsHashes)
{
    start();
    // The notes are padded with blank lines and spaces, and the answer must give them back trimmed
    // to "Better range.".
    release.publish("2.1.0", "\n\n  Better range.\n\n", read_file(bundle_fixture("release.brvb")), read_file(radio_fixture("release.brvb.minisig")));
    auto answer = call("flash_prepare_radio");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["version"], "2.1.0");
    EXPECT_EQ(answer.value["notes"], "Better range.");
    EXPECT_EQ(answer.value["firmware"]["format"], "Bundle");
    EXPECT_EQ(answer.value["firmware"]["source"], Json({ { "Radio", { { "version", "2.1.0" } } } }));
    // The flash snapshot must describe the same firmware as the answer, and the preparation must
    // send exactly one flash-state event.
    auto const snapshot = call("get_flash").value;
    EXPECT_EQ(snapshot["firmware"], answer.value["firmware"]);
    EXPECT_EQ(payloads("flash-state").size(), 1U);

    // The expected image hashes come from the bundle fixture's expected.json, keyed by file name.
    // The prepared hashes must equal them byte for byte.
    auto const expected = Json::parse(read_file(bundle_fixture("expected.json")))["release.brvb"];
    auto prepared = radio_state()->prepared();
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->version, "2.1.0");
    EXPECT_EQ(prepared->left_hash, hex_bytes(expected["left"]["hash"].get<std::string>()));
    EXPECT_EQ(prepared->right_hash, hex_bytes(expected["right"]["hash"].get<std::string>()));
    EXPECT_EQ(update_entries(), std::vector<std::string> { "Info Downloaded radio firmware 2.1.0" });

    // Exactly two requests reach the server, the release description and then the bundle download.
    // The first carries the app's user agent.
    auto const received = release.server.received();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].headers.at("user-agent"), "tarnell/" + std::string(app_version()));
}

TEST_F(RadioTest, RefusedDownloadsChangeNothing)
{
    auto const bundle = read_file(bundle_fixture("release.brvb"));
    auto const signature = read_file(radio_fixture("release.brvb.minisig"));
    auto tampered = bundle;
    // Flipping the low bit of the middle byte keeps the bundle's size but no longer matches its
    // signature.
    tampered[tampered.size() / 2] ^= 0x01;
    auto retouched = signature;
    // Turns "radio" into "RADIO" inside the signature's comment text. The body is untouched, so
    // only the altered comment can cause the refusal.
    retouched.replace(retouched.find("radio firmware test"), 5, "RADIO");
    struct Case {
        char const* name;
        std::function<void(ReleaseServer&)> script;
        std::string error;
    };
    // Each case scripts a fresh server. Every case must end in a failed answer whose text starts
    // with `error`, plus exactly one update log entry carrying that same text as its detail.
    Case const cases[] {
        { "tampered body", [&](ReleaseServer& r) { r.publish("2.1.0", nullptr, tampered, signature); }, kMismatch },
        { "another key", [&](ReleaseServer& r) { r.publish("2.1.0", nullptr, bundle, read_file(radio_fixture("release.brvb.other.minisig"))); }, kMismatch },
        { "legacy signature", [&](ReleaseServer& r) { r.publish("2.1.0", nullptr, bundle, read_file(radio_fixture("release.brvb.legacy.minisig"))); }, kMismatch },
        { "altered trusted comment", [&](ReleaseServer& r) { r.publish("2.1.0", nullptr, bundle, retouched); }, kMismatch },
        { "signature not base64",
            [&](ReleaseServer& r) {
                r.publish("2.1.0", nullptr, bundle, signature);
                // Replaces the release description after publishing, so the download exists but
                // the signature field is not valid base64.
                r.server.on(kReleasePath, Reply::json(R"({"version":"2.1.0","url":")" + r.server.url() + R"(/files/radio.brvb","signature":"%%%"})"));
            },
            kMismatch },
        { "no release", [](ReleaseServer& r) { r.server.on(kReleasePath, Reply::json("", 204)); }, kNoRelease },
        { "download 404",
            [&](ReleaseServer& r) {
                r.publish("2.1.0", nullptr, bundle, signature);
                // The release and signature are in place, but the download route now answers 404,
                // whose status appears in the error.
                r.server.on("/files/radio.brvb", Reply::json("gone", 404));
            },
            "The download failed (HTTP 404)." },
        { "download in clear text elsewhere",
            [&](ReleaseServer& r) {
                // Only a description is served, and its download address uses http on another
                // host. The refusal names the scheme instead of reporting a download or signature
                // failure.
                r.server.on(kReleasePath, Reply::json(R"({"version":"2.1.0","url":"http://files.example/radio.brvb","signature":"c2ln"})"));
            },
            "The radio firmware's download address is not HTTPS. Nothing was changed." },
        { "signed but not a bundle",
            [&](ReleaseServer& r) { r.publish("2.1.0", nullptr, read_file(radio_fixture("not-a-bundle.bin")), read_file(radio_fixture("not-a-bundle.bin.minisig"))); },
            "Cannot read the bundle Radio firmware 2.1.0: " },
    };
    // The app starts once. Each iteration installs a new server's releases in the running app, so
    // routes set by one case never answer for the next.
    start();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Watching logs per case keeps the entry count to what this one case logged.
        testing::LogWatch watch;
        ReleaseServer server;
        c.script(server);
        app->try_state<Backends>()->radio = server.releases();
        auto answer = call("flash_prepare_radio");
        ASSERT_FALSE(answer.ok);
        auto const text = answer.value.get<std::string>();
        EXPECT_TRUE(text.starts_with(c.error)) << text;
        auto entries = watch.with_target("tarnell::update");
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].message, "Couldn't get the radio firmware");
        EXPECT_EQ(entries[0].detail, text);
    }
    // After every refusal, nothing is recorded as prepared, no flash-state event was sent and the
    // flash snapshot still shows no firmware.
    EXPECT_FALSE(radio_state()->prepared());
    EXPECT_TRUE(payloads("flash-state").empty());
    EXPECT_EQ(call("get_flash").value["firmware"], Json(nullptr));
}

TEST_F(RadioTest, WhatTheFlashRecordRefusesIsNotRecordedAsPrepared)
{
    start();
    release.publish("2.1.0", nullptr, read_file(bundle_fixture("release.brvb")), read_file(radio_fixture("release.brvb.minisig")));
    app->try_state<flash::FlashRun>()->with_locked([](flash::FlashRecord& record) {
        // With a flash already updating, the download still happens and is logged. The flash
        // record then refuses it, so nothing is recorded as prepared.
        record.state = flash::flash_state::Updating { {}, tlx_core::update::UpdateRun::start(tlx_core::update::UpdatePlan::CableBundle, false) };
    });
    auto answer = call("flash_prepare_radio");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "A flash is already running.");
    EXPECT_FALSE(radio_state()->prepared());
    EXPECT_EQ(update_entries(), std::vector<std::string> { "Info Downloaded radio firmware 2.1.0" });

    // A bundle without image hashes is prepared, and the record keeps the previous radio firmware.
    app->try_state<flash::FlashRun>()->with_locked([](flash::FlashRecord& record) { record.state = flash::flash_state::SelectingFirmware {}; });
    // Once the record is back to selecting firmware, 2.1.0 is prepared normally and becomes the
    // prepared release.
    ASSERT_TRUE(call("flash_prepare_radio").ok);
    ASSERT_TRUE(radio_state()->prepared());
    // The plain bundle has no image hashes, and notes made only of spaces come back as null. The
    // prepared release must stay 2.1.0, not become 2.2.0.
    release.publish("2.2.0", "   ", read_file(bundle_fixture("plain.brvb")), read_file(radio_fixture("plain.brvb.minisig")));
    auto plain = call("flash_prepare_radio");
    ASSERT_TRUE(plain.ok) << plain.value;
    EXPECT_EQ(plain.value["notes"], Json(nullptr));
    EXPECT_EQ(radio_state()->prepared()->version, "2.1.0");
}

// ---- the offer

TEST(RadioOffer, DecisionTable)
{
    // Prepared hashes are 32 bytes, while a keyboard report carries 8, which are compared against
    // the start of the prepared hash.
    std::vector<std::uint8_t> left(32, 0x11), right(32, 0x22);
    radio::PreparedRadio const prepared { "1.4.0", left, right };
    std::vector<std::uint8_t> other(8, 0x33);
    struct Case {
        char const* name;
        char const* release;
        radio::RadioInfo info;
        std::optional<radio::PreparedRadio> prepared;
        bool offer;
    };
    // A newer release is offered and a newer keyboard never gets one. On equal versions, an offer
    // needs a release prepared for that same version and a reported half that differs from it: an
    // 8-byte report of 0x11 matches a 32-byte hash of 0x11, while a 4-byte prepared hash counts as
    // different. A missing right half is not compared. "v1.5.0", "latest", "1.4" and a report
    // without a left half give no offer, while "1.4.0+2" against "1.4.0" gives one.
    Case const cases[] {
        { "release newer", "1.5.0", keyboard("1.4.0"), std::nullopt, true },
        { "keyboard newer", "1.4.0", keyboard("1.5.0"), prepared, false },
        { "equal, nothing prepared", "1.4.0", keyboard("1.4.0"), std::nullopt, false },
        { "equal, prepared, left differs", "1.4.0", keyboard("1.4.0", other), prepared, true },
        { "equal, prepared, left matches, no right", "1.4.0", keyboard("1.4.0", std::vector<std::uint8_t>(8, 0x11)), prepared, false },
        { "equal, prepared, right differs", "1.4.0", keyboard("1.4.0", std::vector<std::uint8_t>(8, 0x11), other), prepared, true },
        { "equal, prepared, both match", "1.4.0", keyboard("1.4.0", std::vector<std::uint8_t>(8, 0x11), std::vector<std::uint8_t>(8, 0x22)), prepared, false },
        { "equal, prepared another version", "1.4.0", keyboard("1.4.0", other), radio::PreparedRadio { "1.3.0", left, right }, false },
        { "prepared hash shorter than the report", "1.4.0", keyboard("1.4.0", std::vector<std::uint8_t>(8, 0x11)),
            radio::PreparedRadio { "1.4.0", std::vector<std::uint8_t>(4, 0x11), right }, true },
        { "leading v", "v1.5.0", keyboard("1.4.0"), std::nullopt, false },
        { "build metadata", "1.4.0+2", keyboard("1.4.0"), std::nullopt, true },
        { "unreadable release", "latest", keyboard("1.4.0"), std::nullopt, false },
        { "unreadable keyboard", "1.5.0", keyboard("1.4"), std::nullopt, false },
        { "no left half", "1.5.0", radio::RadioInfo {}, std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The offer must carry the device id, release version and notes unchanged, with the last
        // argument copied into it.
        auto offer = radio::decide_offer({ c.release, "notes" }, c.info, c.prepared, "ble:2", true);
        EXPECT_EQ(offer.has_value(), c.offer);
        if (offer) {
            EXPECT_EQ(*offer, (radio::RadioOffer { "ble:2", c.release, "notes", true }));
        }
    }
}

TEST_F(RadioTest, ChecksAreCachedOnTheClock)
{
    start();
    // Notes made of a space, newline and space must appear as null in the offer.
    release.server.on(kReleasePath, Reply::json(R"({"version":"1.5.0","notes":" \n ","url":"u","signature":"s"})"));
    // Checking over BLE yields an offer with needs_cable set.
    check(keyboard("1.4.0"), true);
    Json const offer = { { "device_id", "ble:0" }, { "version", "1.5.0" }, { "notes", nullptr }, { "needs_cable", true } };
    EXPECT_EQ(payloads("radio-offer"), std::vector<Json> { offer });
    EXPECT_EQ(call("get_radio_offer").value, offer);

    // Within the hour the cached release is decided on again: no request, the event again.
    clock->advance(std::chrono::seconds(3599));
    // Within the hour the cached release is decided against a keyboard already on 1.5.0. That
    // sends a null offer event and makes last_radio_offer null as well.
    check(keyboard("1.5.0"));
    EXPECT_EQ(release.server.hits(kReleasePath), 1U);
    EXPECT_EQ(payloads("radio-offer"), (std::vector<Json> { offer, Json(nullptr) }));
    EXPECT_EQ(call("last_radio_offer").value, Json(nullptr));
    // Deciding against the cache again restores the offer and sends a third event.
    check(keyboard("1.4.0"), true);
    EXPECT_EQ(payloads("radio-offer").size(), 3U);

    // An hour on, the server is asked again; it fails, which is kept quiet for five minutes.
    clock->advance(std::chrono::seconds(1));
    release.server.on(kReleasePath, Reply::json("{}", 500));
    // Exactly 3600 seconds after the first request the cache has expired, so the server is asked
    // again. The HTTP 500 is logged once as a warning.
    check(keyboard("1.4.0"));
    EXPECT_EQ(release.server.hits(kReleasePath), 2U);
    clock->advance(std::chrono::seconds(200));
    // 200 seconds into the quiet period there is no request and no event, and last_radio_offer
    // still reports the offer from before the failure.
    check(keyboard("1.4.0"));
    EXPECT_EQ(release.server.hits(kReleasePath), 2U);
    EXPECT_EQ(payloads("radio-offer").size(), 3U);
    EXPECT_EQ(call("last_radio_offer").value, offer);
    // 301 seconds after the failure the quiet period is over. This time the server answers that
    // there is no release.
    clock->advance(std::chrono::seconds(101));
    release.server.on(kReleasePath, Reply::json("", 204));
    check(keyboard("1.4.0"));
    EXPECT_EQ(release.server.hits(kReleasePath), 3U);
    clock->advance(std::chrono::seconds(3599));
    // The no-release answer is cached for the hour as well. It causes no request, event or log
    // line.
    check(keyboard("1.4.0"));
    EXPECT_EQ(release.server.hits(kReleasePath), 3U);
    EXPECT_EQ(payloads("radio-offer").size(), 3U);

    // Both decisions that found 1.5.0 newer log its availability. The quiet retry and the
    // no-release answers add nothing.
    std::vector<std::string> const entries {
        "Info Radio firmware 1.5.0 is available",
        "Info Radio firmware 1.5.0 is available",
        "Warn Couldn't check for radio firmware: The update server answered with HTTP 500.",
    };
    EXPECT_EQ(update_entries(), entries);
}

TEST_F(RadioTest, DismissalHidesOnlyThatVersionAndSurvivesARestart)
{
    start();
    release.server.on(kReleasePath, Reply::json(R"({"version":"1.5.0","notes":"n","url":"u","signature":"s"})"));
    // Before any check, both the current and the last offer are null.
    EXPECT_EQ(call("get_radio_offer").value, Json(nullptr));
    EXPECT_EQ(call("last_radio_offer").value, Json(nullptr));
    check(keyboard("1.4.0"));
    auto const offer = call("last_radio_offer").value;
    ASSERT_EQ(offer["version"], "1.5.0");

    // A trailing space, a capital V and another version are all accepted as dismissals. None of
    // them hides the offer, because only the exact version string does.
    for (auto const* near : { "1.5.0 ", "V1.5.0", "1.5.1" }) {
        ASSERT_TRUE(call("dismiss_radio_offer", Json { { "version", near } }).ok);
        EXPECT_EQ(call("get_radio_offer").value, offer) << near;
    }
    // Dismissing the offered version returns null, clears the current offer and sends a null
    // event. It writes the version to settings.json, but last_radio_offer still reports the offer.
    auto const dismissed = call("dismiss_radio_offer", Json { { "version", "1.5.0" } });
    ASSERT_TRUE(dismissed.ok);
    EXPECT_EQ(dismissed.value, Json(nullptr));
    EXPECT_EQ(call("get_radio_offer").value, Json(nullptr));
    EXPECT_EQ(call("last_radio_offer").value, offer);
    EXPECT_EQ(payloads("radio-offer").back(), Json(nullptr));
    EXPECT_EQ(Json::parse(read_file(config_dir() / "settings.json"))["dismissed_radio"], "1.5.0");

    // A new decision on the dismissed version is not sent.
    check(keyboard("1.4.0"));
    // A later check that decides on the same dismissed version sends nothing new, so the last
    // event stays null.
    EXPECT_EQ(payloads("radio-offer").back(), Json(nullptr));

    // The next run reads the dismissal from the file.
    EXPECT_EQ(settings::Settings::load(config_dir() / "settings.json").dismissed_radio, "1.5.0");
}

TEST_F(RadioTest, ARadioReportWithoutALeftHalfStartsNoCheck)
{
    start();
    release.server.on(kReleasePath, Reply::json(R"({"version":"1.5.0","url":"u","signature":"s"})"));
    radio::RadioInfo info;
    // A right half alone, with tag bytes 1 to 8 and not confirmed.
    info.right = connection::RightRadio { { 1, 2, 3, 4, 5, 6, 7, 8 }, false };
    // A report without a left half starts no check. This shows in the server count staying at one
    // after the next explicit check.
    radio::handle_radio_info(*app, "usb:0", false, info);
    // The debug text writes absent halves as None and present ones as Some(...), with the tag
    // listed in decimal.
    EXPECT_EQ(radio::debug_text(info), "RadioInfo { left: None, right: Some(RightRadio { tag: [1, 2, 3, 4, 5, 6, 7, 8], confirmed: false }) }");
    // A check started after it is the first the server sees.
    check(keyboard("1.4.0"));
    EXPECT_EQ(release.server.hits(kReleasePath), 1U);
    EXPECT_EQ(payloads("radio-offer").size(), 1U);
}

} // namespace
} // namespace tarnell_lib
