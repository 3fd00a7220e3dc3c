// The radio-firmware offer: every radio report of the live keyboard checks the release server (or
// its cached answer) and decides whether the keyboard should be offered the latest release.
#include <tarnell_lib/radio.hpp>

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <tlx_core/log.hpp>
#include <vorn_update/cloud.hpp>

#include <tarnell_lib/app_config.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/settings.hpp>
#include <tarnell_platform/runtime.hpp>

namespace tarnell_lib::radio {

namespace {

namespace cloud = vorn_update::cloud;

constexpr tlx_core::log::Target kLog { "tarnell_lib::radio" };
// Radio entries go to the update log area rather than the radio log target.
constexpr char kUpdateTarget[] = "tarnell::update";
// A failed check is asked again after five minutes, an answer after an hour.
constexpr auto kFailedFresh = std::chrono::seconds(300);
constexpr auto kAnswerFresh = std::chrono::seconds(3600);
// Limits for the release check: 15 seconds to connect and 15 seconds for the whole request.
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kCheckTimeout = std::chrono::seconds(15);

// Example: bytes {1, 2} become "[1, 2]".
std::string bytes_text(std::span<std::uint8_t const> bytes)
{
    return fmt::format("[{}]", fmt::join(bytes, ", "));
}

// True when the reported bytes are a prefix of the full ones; an empty report always matches.
// Example: {1,2,3} begins with {1,2} but not with {2}.
bool begins_with(std::vector<std::uint8_t> const& full, std::span<std::uint8_t const> reported)
{
    return full.size() >= reported.size() && std::equal(reported.begin(), reported.end(), full.begin());
}

void add_entry(logs::LogLevel level, std::string message, std::optional<std::string> detail, std::optional<std::string> device)
{
    auto entry = logs::LogEntry::make(level, kUpdateTarget, std::move(message));
    entry.detail = std::move(detail);
    entry.device = std::move(device);
    logs::push_log_entry(std::move(entry));
}

// Null when no settings store is registered or nothing was dismissed.
std::optional<std::string> dismissed_version(tarnell_platform::AppHandle& app)
{
    auto store = app.try_state<settings::SettingsStore>();
    return store ? store->get().dismissed_radio : std::nullopt;
}

// A clock that went backwards counts as zero elapsed, so the entry stays fresh instead of
// wrapping. Example: a failed check 4 minutes old is fresh and one 6 minutes old is stale, while
// an answer stays fresh for just under an hour.
bool fresh(ReleaseCheck const& check, tlx_core::Instant now)
{
    auto const elapsed = now < check.checked_at ? tlx_core::Duration::zero() : now - check.checked_at;
    auto const limit = std::holds_alternative<check_outcome::Failed>(check.answer) ? tlx_core::Duration(kFailedFresh)
                                                                                     : tlx_core::Duration(kAnswerFresh);
    return elapsed < limit;
}

tlx_core::Clock& clock_of(tarnell_platform::AppHandle& app)
{
    auto backends = app.try_state<Backends>();
    // Falls back to the system clock when no Backends or no clock is registered.
    return backends && backends->clock ? *backends->clock : tlx_core::system_clock();
}

// One check request: the device id, the radio report, whether an offer should say a cable is
// needed, and an optional callback for when the check is done. It is shared read-only by the tasks
// of one check.
struct Check {
    std::string device_id;
    RadioInfo info;
    bool needs_cable { false };
    std::function<void()> finished;

    void finish() const
    {
        if (finished)
            finished();
    }
};

// The offer is stored in state before dismissal is applied, so last_offer still returns it while
// the emitted event hides it. Example: with offer 2.1 and dismissed 2.1, state keeps 2.1 and the
// event carries null.
void decide(tarnell_platform::AppHandle& app, Check const& check, RadioRelease const& release)
{
    auto const state = app.try_state<RadioState>();
    auto prepared = state->prepared();
    auto const dismissed = dismissed_version(app);
    auto offer = decide_offer(release, check.info, prepared, check.device_id, check.needs_cable);
    if (offer)
        add_entry(logs::LogLevel::Info, fmt::format("Radio firmware {} is available", offer->version), std::nullopt, check.device_id);
    state->set_offer(offer);
    if (offer && dismissed && *dismissed == offer->version)
        offer.reset();
    emit_radio_offer(app, offer);
}

// Every answer, a failure included, is stored with its time, so fresh() spaces out retries. Only
// an available release goes on to decide.
void record_answer(tarnell_platform::AppHandle& app, Check const& check, std::expected<std::optional<RadioRelease>, std::string> answer)
{
    // The outcome starts as Failed, so the error branch only needs to log.
    CheckOutcome outcome = check_outcome::Failed {};
    if (!answer)
        add_entry(logs::LogLevel::Warn, "Couldn't check for radio firmware", answer.error(), std::nullopt);
    else if (!*answer)
        outcome = check_outcome::NoRelease {};
    else
        outcome = check_outcome::Available { **answer };
    app.try_state<RadioState>()->set_last_check(ReleaseCheck { clock_of(app).now(), outcome });
    if (auto const* available = std::get_if<check_outcome::Available>(&outcome))
        decide(app, check, available->release);
}

} // namespace

tlx_core::Json to_json(std::optional<RadioOffer> const& offer)
{
    if (!offer)
        return tlx_core::Json(nullptr);
    auto json = tlx_core::Json::object();
    json["device_id"] = offer->device_id;
    json["version"] = offer->version;
    json["notes"] = offer->notes ? tlx_core::Json(*offer->notes) : tlx_core::Json(nullptr);
    json["needs_cable"] = offer->needs_cable;
    return json;
}

// The radio settings from Backends win. Otherwise the default release server, the configured
// public key and a curl client are used.
RadioReleases release_settings(tarnell_platform::AppHandle& app)
{
    if (auto backends = app.try_state<Backends>(); backends && backends->radio)
        return *backends->radio;
    return RadioReleases { std::string(cloud::kReleaseServer), tarnell_config::app_config().plugins.radio.pubkey,
        tlx_pellum::http::make_curl_client(), false };
}

std::string user_agent()
{
    return fmt::format("tarnell/{}", app_version());
}

// Trims whitespace at both ends; notes that are absent or all whitespace become nullopt. Example:
// "  fix\n" becomes "fix".
std::optional<std::string> trimmed_notes(std::optional<std::string> const& notes)
{
    if (!notes)
        return std::nullopt;
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    auto const first = notes->find_first_not_of(kBlank);
    if (first == std::string::npos)
        return std::nullopt;
    return notes->substr(first, notes->find_last_not_of(kBlank) - first + 1);
}

// Renders the report in Some/None form for the debug log.
std::string debug_text(RadioInfo const& info)
{
    auto left = info.left ? fmt::format("Some(LeftRadio {{ version: \"{}\", hash: {}, confirmed: {} }})", info.left->version,
                                bytes_text(info.left->hash), info.left->confirmed)
                          : std::string("None");
    auto right = info.right
        ? fmt::format("Some(RightRadio {{ tag: {}, confirmed: {} }})", bytes_text(info.right->tag), info.right->confirmed)
        : std::string("None");
    return fmt::format("RadioInfo {{ left: {}, right: {} }}", left, right);
}

// A report without left-radio information is only logged at debug level, and no check runs. The
// BLE flag becomes the check's needs_cable.
void handle_radio_info(tarnell_platform::AppHandle& app, std::string device_id, bool over_ble, RadioInfo const& info)
{
    if (!info.left) {
        kLog.debug("radio info without a left version: {}", debug_text(info));
        return;
    }
    check_radio_firmware(app, std::move(device_id), info, over_ble);
}

void check_radio_firmware(tarnell_platform::AppHandle& app, std::string device_id, RadioInfo info, bool needs_cable,
    std::function<void()> finished)
{
    // Held by shared_ptr so each nested task can keep the check until the last one finishes.
    auto check = std::make_shared<Check const>(Check { std::move(device_id), std::move(info), needs_cable, std::move(finished) });
    // The app is held weakly: if it is gone when a task runs, the task returns without calling
    // finished.
    app.runtime().spawn([weak = app.weak_from_this(), check] {
        auto owner = weak.lock();
        if (!owner)
            return;
        auto state = owner->try_state<RadioState>();
        // Without radio state there is nothing to record, but finished is still called.
        if (!state) {
            check->finish();
            return;
        }
        // A fresh cached result is reused without a network call. A cached Failed or NoRelease
        // decides nothing, and finished still runs.
        if (auto cached = state->last_check(); cached && fresh(*cached, clock_of(*owner).now())) {
            if (auto const* available = std::get_if<check_outcome::Available>(&cached->answer))
                decide(*owner, *check, available->release);
            check->finish();
            return;
        }
        // The fetch runs on the blocking pool. Release settings and the user agent are taken
        // beforehand, on the task pool.
        owner->runtime().spawn_blocking([weak, check, releases = release_settings(*owner), agent = user_agent()] {
            std::expected<std::optional<RadioRelease>, std::string> answer;
            // Exceptions from the fetch become an error answer, so they are recorded as a failed
            // check instead of leaving the worker.
            try {
                answer = fetch_radio_release_blocking(releases, agent);
            } catch (std::exception const& error) {
                answer = std::unexpected(fmt::format("the release check stopped: {}", error.what()));
            }
            auto alive = weak.lock();
            if (!alive)
                return;
            // The answer is recorded and decided on back on the task pool.
            alive->runtime().spawn([weak, check, answer = std::move(answer)] {
                if (auto target = weak.lock()) {
                    record_answer(*target, *check, answer);
                    check->finish();
                }
            });
        });
    });
}

std::expected<std::unique_ptr<tlx_pellum::http::Client>, std::string> release_client(RadioReleases const& releases,
    std::string const& agent, std::chrono::seconds request_limit)
{
    // The client gets the fixed connect timeout and the caller's overall limit; a build error is
    // returned as its text.
    auto client = cloud::build_client(releases.client,
        cloud::ClientSettings { .user_agent = agent, .connect_timeout = kConnectTimeout, .timeout = request_limit });
    if (!client)
        return std::unexpected(cloud::http_client_error(std::move(client).error()).text());
    return std::move(*client);
}

std::expected<std::optional<RadioRelease>, std::string> fetch_radio_release_blocking(RadioReleases const& releases,
    std::string const& agent)
{
    auto client = release_client(releases, agent, kCheckTimeout);
    if (!client)
        return std::unexpected(std::move(client).error());
    // A successful reply may hold no release, which is passed on as an empty optional rather than
    // an error.
    auto release = cloud::fetch_radio_release(**client, releases.base);
    if (!release)
        return std::unexpected(release.error().text());
    if (!*release)
        return std::optional<RadioRelease>();
    return std::optional<RadioRelease>(RadioRelease { (*release)->version, trimmed_notes((*release)->notes) });
}

std::optional<RadioOffer> decide_offer(RadioRelease const& release, RadioInfo const& info,
    std::optional<PreparedRadio> const& prepared, std::string const& device_id, bool needs_cable)
{
    if (!info.left)
        return std::nullopt;
    auto const offer = RadioOffer { device_id, release.version, release.notes, needs_cable };
    auto const& keyboard = info.left->version;
    auto release_newer = cloud::is_newer_version(release.version, keyboard);
    auto keyboard_newer = cloud::is_newer_version(keyboard, release.version);
    // is_newer_version answers with an optional; if either comparison has no answer, nothing is
    // offered.
    if (!release_newer || !keyboard_newer)
        return std::nullopt;
    if (*release_newer)
        return offer;
    // No offer when the keyboard is ahead, or when versions match but nothing was prepared in this
    // run.
    if (*keyboard_newer || !prepared)
        return std::nullopt;
    // The same version as the keyboard's: offered only when what was prepared in this run is that
    // version but not the images the keyboard carries.
    auto prepared_newer = cloud::is_newer_version(prepared->version, release.version);
    auto release_after_prepared = cloud::is_newer_version(release.version, prepared->version);
    // The prepared version must equal the release, checked both ways, and both comparisons must
    // have an answer.
    if (!prepared_newer || !release_after_prepared || *prepared_newer || *release_after_prepared)
        return std::nullopt;
    // The keyboard's reported hash must be a prefix of the prepared left image's hash; a mismatch
    // means different images under the same version, so the offer stands.
    if (!begins_with(prepared->left_hash, info.left->hash))
        return offer;
    // The right radio is compared only when the report includes it.
    if (info.right && !begins_with(prepared->right_hash, info.right->tag))
        return offer;
    return std::nullopt;
}

void emit_radio_offer(tarnell_platform::AppHandle& app, std::optional<RadioOffer> const& offer)
{
    // Emit failures are caught and logged, so they never escape into the check tasks or the
    // commands.
    try {
        app.emit("radio-offer", to_json(offer));
    } catch (std::exception const& error) {
        kLog.warn("failed to emit {}: {}", "radio-offer", error.what());
    }
}

void on_session_event(tarnell_platform::AppHandle& app, connection::SessionSource const& source, connection::ConnectionEvent const& event)
{
    // Only RadioInfo events matter here; other connection events are ignored.
    if (auto const* info = std::get_if<RadioInfo>(&event))
        handle_radio_info(app, source.id, source.over_ble, *info);
}

std::optional<RadioOffer> visible_offer(tarnell_platform::AppHandle& app)
{
    // The page's view is the last offer, unless its version was dismissed.
    auto offer = last_offer(app);
    auto const dismissed = dismissed_version(app);
    if (offer && dismissed && *dismissed == offer->version)
        return std::nullopt;
    return offer;
}

std::optional<RadioOffer> last_offer(tarnell_platform::AppHandle& app)
{
    auto state = app.try_state<RadioState>();
    return state ? state->offer() : std::nullopt;
}

void dismiss_offer(tarnell_platform::AppHandle& app, std::string version)
{
    // Dismissal is stored by version, so a release with another version shows again. Without a
    // settings store nothing is stored, but the null event still hides the current offer. The
    // update's result is discarded.
    if (auto store = app.try_state<settings::SettingsStore>())
        (void)store->update([&](settings::Settings& settings) { settings.dismissed_radio = std::move(version); });
    emit_radio_offer(app, std::nullopt);
}

} // namespace tarnell_lib::radio
