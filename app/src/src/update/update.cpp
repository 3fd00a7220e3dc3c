/*
 * Finds, fetches and installs application updates. Updater::create validates the settings. check
 * asks each endpoint in turn for a release record, picks this platform's package and compares
 * versions. download_and_install fetches the package, verifies its minisign signature against the
 * configured public key, then writes it over the program with replace_file_atomically.
 * build_updater assembles the settings from the app's configuration unless a Backends state
 * supplies them. PendingUpdate is a locked slot holding the release found by the last check.
 */
#include <tarnell_lib/update.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <tlx_core/base64.hpp>
#include <tlx_core/expected.hpp>
#include <tlx_core/log.hpp>
#include <tlx_core/minisign.hpp>
#include <tlx_core/json_reader.hpp>

#include <tarnell_config/config.hpp>
#include <tarnell_lib/app_config.hpp>
#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/flash.hpp>

namespace tarnell_lib::update {

namespace {

namespace fs = std::filesystem;
namespace http = tlx_pellum::http;

constexpr tlx_core::log::Target kLog { "tarnell_lib::update" };
constexpr std::size_t kMaxPackageBytes = 512 * 1024 * 1024;
constexpr auto kCheckTimeout = std::chrono::seconds(30);
constexpr auto kDownloadTimeout = std::chrono::minutes(30);

bool is_https(std::string_view url)
{
    // Only the all-lowercase and all-uppercase spellings of the scheme are accepted; mixed case
    // counts as not https.
    return url.size() >= 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

std::optional<std::string> text_field(tlx_core::Json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Text that already starts with minisign's "untrusted comment:" header is used as given. Otherwise
// it is base64-decoded. Text that does not decode is passed on unchanged, and verification then
// rejects it.
std::string signature_text(std::string const& signature)
{
    // The release record carries the signature file either as it is or as one line of base64.
    if (signature.starts_with("untrusted comment:"))
        return signature;
    auto decoded = tlx_core::base64_decode(signature);
    if (!decoded)
        return signature;
    return std::string(decoded->begin(), decoded->end());
}

} // namespace

tlx_core::Json to_json(UpdateInfo const& info)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["version"] = info.version;
    json["currentVersion"] = info.current_version;
    json["notes"] = info.notes ? tlx_core::Json(*info.notes) : tlx_core::Json(nullptr);
    return json;
}

Updater::Updater(UpdaterSettings settings)
    : m_settings(std::move(settings))
{
}

// Rejects the settings up front: no endpoints, a plain-http endpoint when http is not allowed, or
// a public key that does not parse. A missing HTTP client is replaced by a curl client.
std::expected<Updater, std::string> Updater::create(UpdaterSettings settings)
{
    if (settings.endpoints.empty())
        return std::unexpected(std::string("the updater has no endpoints"));
    for (auto const& endpoint : settings.endpoints) {
        if (!is_https(endpoint) && !settings.allow_http)
            return std::unexpected(fmt::format("the updater endpoint {} does not use the `https` protocol", endpoint));
    }
    if (auto key = tlx_core::minisign::PublicKey::from_base64_text(settings.public_key); !key)
        return std::unexpected(fmt::format("the updater's public key is invalid: {}", key.error()));
    if (!settings.client)
        settings.client = http::make_curl_client();
    return Updater(std::move(settings));
}

// Endpoints are tried in order, and a transport error, a failing status or a malformed record
// moves on to the next one. A 204 status, or a version not newer than the current one, means no
// update. A release record without a package for this platform, or with a version that is not
// semantic, ends the check with an error without trying further endpoints.
std::expected<std::optional<Release>, std::string> Updater::check() const
{
    std::string last_error = "Could not fetch a valid release JSON from the remote";
    for (auto const& endpoint : m_settings.endpoints) {
        http::Request request;
        request.url = endpoint;
        request.headers = { { "Accept", "application/json" } };
        request.timeout = kCheckTimeout;
        request.max_body = 4 * 1024 * 1024;
        auto response = m_settings.client->send(request);
        if (!response) {
            kLog.error("update endpoint did not respond: {}", response.error().text);
            // Only transport errors replace last_error; status and parse failures leave the
            // previous message.
            last_error = response.error().text;
            continue;
        }
        if (response->status == 204)
            return std::optional<Release> {};
        if (!response->success()) {
            kLog.error("update endpoint did not respond with a successful status code: {}", http::status_text(response->status));
            continue;
        }
        auto json = tlx_core::Json::parse(response->body, nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            kLog.error("the update endpoint's answer is not a release record");
            continue;
        }
        Release release;
        release.current_version = m_settings.current_version;
        auto version = text_field(json, "version");
        if (!version) {
            kLog.error("the release record has no version");
            continue;
        }
        // A leading "v" is common in release records.
        release.version = version->starts_with('v') ? version->substr(1) : *version;
        release.notes = text_field(json, "notes");
        release.pub_date = text_field(json, "pub_date");
        tlx_core::Json const* source = &json;
        // Without a platforms object, url and signature are read from the top level of the record.
        // With one, the first key in platform_keys that names an object is used.
        if (auto platforms = json.find("platforms"); platforms != json.end() && platforms->is_object()) {
            source = nullptr;
            for (auto const& key : m_settings.platform_keys) {
                if (auto entry = platforms->find(key); entry != platforms->end() && entry->is_object()) {
                    source = &*entry;
                    break;
                }
            }
            if (!source)
                return std::unexpected(fmt::format("the release has no package for this platform ({})", m_settings.platform_keys.empty() ? "" : m_settings.platform_keys.front()));
        }
        auto url = text_field(*source, "url");
        auto signature = text_field(*source, "signature");
        if (!url || !signature) {
            kLog.error("the release record has no package url or signature");
            continue;
        }
        release.url = *url;
        release.signature = *signature;
        auto order = compare_versions(release.version, m_settings.current_version);
        if (!order)
            return std::unexpected(fmt::format("the release version {} is not a semantic version", release.version));
        if (*order <= 0)
            return std::optional<Release> {};
        return std::optional<Release> { std::move(release) };
    }
    return std::unexpected(last_error);
}

// The body is held in memory, up to kMaxPackageBytes. It is verified in full before before_replace
// runs and before any file is written, so a signature mismatch leaves the program untouched.
std::expected<void, std::string> Updater::download_and_install(Release const& release, Progress const& progress,
                                                               BeforeReplace const& before_replace) const
{
    if (!is_https(release.url)) {
        // Only a test's loopback server is fetched in clear text; the signature is checked either way.
        if (!m_settings.allow_http)
            return std::unexpected(fmt::format("the update download URL {} does not use the `https` protocol", release.url));
        kLog.warn("the update download URL {} does not use the `https` protocol", release.url);
    }
    http::Request request;
    request.url = release.url;
    request.headers = { { "Accept", "application/octet-stream" } };
    request.timeout = kDownloadTimeout;
    request.max_body = kMaxPackageBytes;
    request.on_chunk = progress;
    auto response = m_settings.client->send(request);
    if (!response)
        return std::unexpected(std::move(response).error().text);
    if (!response->success())
        return std::unexpected(fmt::format("Download request failed with status: {}", http::status_text(response->status)));

    // The key is parsed again from the settings text. create already rejected keys that do not
    // parse.
    auto key = tlx_core::minisign::PublicKey::from_base64_text(m_settings.public_key);
    if (!key)
        return std::unexpected(fmt::format("the updater's public key is invalid: {}", key.error()));
    auto const& body = response->body;
    auto verified = tlx_core::minisign::verify(*key, std::span(reinterpret_cast<std::uint8_t const*>(body.data()), body.size()),
                                               signature_text(release.signature));
    if (!verified)
        return std::unexpected(fmt::format("the update's signature does not match: {}", verified.error()));
    if (before_replace)
        TLX_TRY_VOID(before_replace());
    return replace_file_atomically(m_settings.program, body);
}

// Writes the bytes to a hidden sibling file in the same folder, so that rename(2) replaces the
// target in one step. The sibling takes the target's permission bits and is synced before the
// rename. On any failure the sibling is removed and the target is left as it was.
std::expected<void, std::string> replace_file_atomically(fs::path const& target, std::string_view bytes)
{
    struct stat current {};
    if (::stat(target.c_str(), &current) != 0)
        return std::unexpected(fmt::format("could not read {}: {}", target.string(), std::strerror(errno)));
    auto folder = target.parent_path();
    auto sibling = folder / fmt::format(".{}.update-{}", target.filename().string(), ::getpid());
    // O_NOFOLLOW refuses a symlink in the sibling's place. O_TRUNC discards leftovers from an
    // earlier attempt by the same process id.
    int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0)
        return std::unexpected(fmt::format("could not write {}: {}", sibling.string(), std::strerror(errno)));
    auto fail = [&](std::string what) -> std::expected<void, std::string> {
        auto message = fmt::format("{} {}: {}", what, sibling.string(), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        ::unlink(sibling.c_str());
        return std::unexpected(message);
    };
    std::size_t written = 0;
    // write may write fewer bytes than asked, so the loop continues from the offset. An
    // interrupted call is retried.
    while (written < bytes.size()) {
        auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("could not write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, current.st_mode & 07777) != 0)
        return fail("could not set the permissions of");
    if (::fsync(fd) != 0)
        return fail("could not sync");
    // fd is reset before fail runs, so the descriptor is not closed a second time.
    if (::close(fd) != 0) {
        fd = -1;
        return fail("could not close");
    }
    fd = -1;
    if (::rename(sibling.c_str(), target.c_str()) != 0)
        return fail(fmt::format("could not replace {} with", target.string()));
    // The rename itself lasts once the folder is synced.
    if (int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// A Backends state with updater settings replaces the whole configuration. Otherwise the platform
// keys list the installer-specific key first and the plain target-and-architecture key second, so
// check prefers the more specific package.
std::expected<Updater, std::string> build_updater(tarnell_platform::AppHandle& app)
{
    if (auto backends = app.try_state<Backends>(); backends && backends->updater)
        return Updater::create(*backends->updater);
    auto const& config = tarnell_config::app_config();
    auto const& program = tarnell_config::program_info();
    UpdaterSettings settings;
    settings.current_version = std::string(app_version());
    settings.endpoints = tarnell_config::update_urls(config, program, settings.current_version);
    settings.public_key = config.plugins.updater.pubkey;
    settings.platform_keys = {
        fmt::format("{}-{}-{}", tarnell_config::kUpdateTarget, tarnell_config::update_arch(), program.installer_kind),
        fmt::format("{}-{}", tarnell_config::kUpdateTarget, tarnell_config::update_arch()),
    };
    settings.program = app.program_path();
    return Updater::create(std::move(settings));
}

// Returns only the info part, for the get command; the release itself stays in the slot for
// install.
std::optional<UpdateInfo> PendingUpdate::get() const
{
    return m_record.with_locked([](auto const& record) -> std::optional<UpdateInfo> {
        if (!record)
            return std::nullopt;
        return record->info;
    });
}

void PendingUpdate::put(PendingRecord record)
{
    m_record.with_locked([&](auto& slot) { slot = std::move(record); });
}

void PendingUpdate::clear()
{
    m_record.with_locked([](auto& slot) { slot.reset(); });
}

std::optional<PendingRecord> PendingUpdate::take()
{
    // Empties the slot while holding the lock, so of two concurrent installs only one receives the
    // record.
    return m_record.with_locked([](auto& slot) { return std::exchange(slot, std::nullopt); });
}

// Blocks an install while a flash run holds the keyboard or a cable update is running, and returns
// the message to report.
std::optional<std::string> install_blocked(tarnell_platform::AppHandle& app)
{
    auto run = app.try_state<flash::FlashRun>();
    auto cable = app.try_state<flash::CableUpdate>();
    if ((run && run->holds_keyboard()) || (cable && cable->running()))
        return std::string(kInstallWhileFlashing);
    return std::nullopt;
}

} // namespace tarnell_lib::update
