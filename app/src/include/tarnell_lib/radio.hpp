// The wireless keyboard's radio firmware: the release check that finds an offer for the live
// keyboard, the offer the radio notice shows, and what the last preparation made ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tlx_core/clock.hpp>
#include <tlx_core/guarded.hpp>
#include <tlx_core/json.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/flash.hpp>
#include <tarnell_platform/app.hpp>

namespace tarnell_lib::radio {

using connection::RadioInfo;
using tarnell_lib::RadioReleases;

struct RadioOffer {
    std::string device_id;
    /// As the server sent it.
    std::string version;
    std::optional<std::string> notes;
    /// The live session runs over Bluetooth LE: the update needs the cable.
    bool needs_cable { false };
    friend bool operator==(RadioOffer const&, RadioOffer const&) = default;
};

/// {"device_id", "version", "notes", "needs_cable"}, or null for no offer.
tlx_core::Json to_json(std::optional<RadioOffer> const& offer);

/// The radio firmware prepared most recently: its version and the full MCUboot hashes of the
/// bundle's images.
struct PreparedRadio {
    std::string version;
    std::vector<std::uint8_t> left_hash;
    std::vector<std::uint8_t> right_hash;
    friend bool operator==(PreparedRadio const&, PreparedRadio const&) = default;
};

/// A release as the offer uses it: the version as sent and the trimmed notes.
struct RadioRelease {
    std::string version;
    std::optional<std::string> notes;
    friend bool operator==(RadioRelease const&, RadioRelease const&) = default;
};

namespace check_outcome {
struct Failed {};
struct NoRelease {};
struct Available {
    RadioRelease release;
};
} // namespace check_outcome
using CheckOutcome = std::variant<check_outcome::Failed, check_outcome::NoRelease, check_outcome::Available>;

/// The release server's cached answer.
struct ReleaseCheck {
    tlx_core::Instant checked_at;
    CheckOutcome answer;
};

struct RadioRecord {
    std::optional<PreparedRadio> prepared;
    std::optional<RadioOffer> offer;
    std::optional<ReleaseCheck> last_check;
};

/// One lock over the three fields, held only to copy or replace one of them.
class RadioState {
public:
    std::optional<RadioOffer> offer() const { return m_record.with_locked([](auto const& r) { return r.offer; }); }
    void set_offer(std::optional<RadioOffer> offer) { m_record.with_locked([&](auto& r) { r.offer = std::move(offer); }); }
    /// The offer is withdrawn: the keyboard now carries the radio firmware.
    void clear_offer() { set_offer(std::nullopt); }

    std::optional<PreparedRadio> prepared() const { return m_record.with_locked([](auto const& r) { return r.prepared; }); }
    void set_prepared(PreparedRadio prepared) { m_record.with_locked([&](auto& r) { r.prepared = std::move(prepared); }); }

    std::optional<ReleaseCheck> last_check() const { return m_record.with_locked([](auto const& r) { return r.last_check; }); }
    void set_last_check(ReleaseCheck check) { m_record.with_locked([&](auto& r) { r.last_check = std::move(check); }); }

private:
    tlx_core::Guarded<RadioRecord> m_record;
};

/// The release server, its key and the transport to it: the test executable's from the managed
/// backends, else the production server over HTTPS with the built-in key.
RadioReleases release_settings(tarnell_platform::AppHandle& app);

/// "tarnell/{version}".
std::string user_agent();

/// Surrounding white space removed; none when nothing is left.
std::optional<std::string> trimmed_notes(std::optional<std::string> const& notes);

/// The debug form: RadioInfo { left: Some(LeftRadio { version: "1.4.0", … }), right: None }.
std::string debug_text(RadioInfo const& info);

/// The live session reported the keyboard's radio state: with a left half, a check starts on the
/// runtime and this returns at once.
void handle_radio_info(tarnell_platform::AppHandle& app, std::string device_id, bool over_ble, RadioInfo const& info);

/// Asks the release server (or its cached answer) and decides the offer for the keyboard; runs on
/// the runtime, the request on a blocking worker. `finished` is called once the check has ended.
void check_radio_firmware(tarnell_platform::AppHandle& app, std::string device_id, RadioInfo info, bool needs_cable,
    std::function<void()> finished = {});

/// A client for the release server, sending `agent`, each request given at most `request_limit`
/// (the check's record is small; the download's firmware is not). The failure's text otherwise.
std::expected<std::unique_ptr<tlx_pellum::http::Client>, std::string> release_client(RadioReleases const& releases,
    std::string const& agent, std::chrono::seconds request_limit);

/// The release as the offer uses it, no release, or the failure's text. Blocking.
std::expected<std::optional<RadioRelease>, std::string> fetch_radio_release_blocking(RadioReleases const& releases,
    std::string const& agent);

/// The offer for a keyboard running `info` when `release` is the latest, given what was prepared.
std::optional<RadioOffer> decide_offer(RadioRelease const& release, RadioInfo const& info,
    std::optional<PreparedRadio> const& prepared, std::string const& device_id, bool needs_cable);

/// Sends radio-offer to every window; a failure is only logged.
void emit_radio_offer(tarnell_platform::AppHandle& app, std::optional<RadioOffer> const& offer);

/// The live keyboard's events as the radio check follows them.
void on_session_event(tarnell_platform::AppHandle& app, connection::SessionSource const& source,
    connection::ConnectionEvent const& event);

/// The offer, hidden when the user dismissed exactly its version.
std::optional<RadioOffer> visible_offer(tarnell_platform::AppHandle& app);
/// The offer as found, dismissal ignored.
std::optional<RadioOffer> last_offer(tarnell_platform::AppHandle& app);
/// Remembers the version in the settings and tells the page there is nothing to show.
void dismiss_offer(tarnell_platform::AppHandle& app, std::string version);

} // namespace tarnell_lib::radio

namespace tarnell_lib::flash {

/// What flash_prepare_radio answers: the prepared bundle's descriptor, the release's version as the
/// server gave it, and its trimmed notes.
struct RadioFirmware {
    FirmwareDescriptor firmware;
    std::string version;
    std::optional<std::string> notes;
};

/// {"firmware", "version", "notes"} in this order.
tlx_core::Json to_json(RadioFirmware const& answer);

/// A downloaded radio firmware is held in memory whole; a larger one is refused.
inline constexpr std::size_t kMaxRadioDownload = 16 * 1024 * 1024;

/// Looks up the latest release, downloads its bundle, checks its minisign signature against the
/// releases' key and parses it. The error is the page's text. Touches no shared state.
std::expected<std::pair<RadioFirmware, PreparedFirmware>, std::string> download_radio_firmware_blocking(
    radio::RadioReleases const& releases, std::string const& agent);

/// Prepares the latest radio firmware: downloads and checks it, records what was prepared once the
/// flash record has taken it, and answers it, or the page's text.
std::expected<RadioFirmware, std::string> prepare_radio(tarnell_platform::AppHandle& app);

} // namespace tarnell_lib::flash
