// The application's own updates: the check against the release server, the release waiting to be
// installed, and its download, signature check and atomic replacement of the program file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tlx_core/guarded.hpp>
#include <tlx_core/json.hpp>
#include <tlx_core/semver.hpp>
#include <tlx_pellum/http.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::update {

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;

    bool operator==(UpdateInfo const&) const = default;
};

/// {"version", "currentVersion", "notes"} in this order.
tlx_core::Json to_json(UpdateInfo const& info);

/// A newer release as the release server describes it.
struct Release {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

struct UpdaterSettings {
    /// The endpoint addresses with their placeholders filled, asked in order.
    std::vector<std::string> endpoints;
    /// Standard base64 of the minisign public-key text.
    std::string public_key;
    std::string current_version;
    /// The key of the release record's `platforms` object for this program, e.g. "linux-x86_64".
    std::vector<std::string> platform_keys;
    /// The program file an update replaces.
    std::filesystem::path program;
    std::shared_ptr<tlx_pellum::http::Client> client;
    /// Tests only: plain-HTTP addresses (a loopback server) are accepted.
    bool allow_http { false };
};

/// Precedence of two versions: negative, zero or positive; nothing when either is no version.
using tlx_core::semver::compare_versions;

class Updater {
public:
    using Progress = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
    /// Checked after the package is verified and before the program file is replaced.
    using BeforeReplace = std::function<std::expected<void, std::string>()>;

    static std::expected<Updater, std::string> create(UpdaterSettings settings);

    /// A release newer than the running version, or none (204, or nothing newer).
    std::expected<std::optional<Release>, std::string> check() const;
    /// Downloads the package, verifies its signature and puts it in the program's place.
    std::expected<void, std::string> download_and_install(Release const& release, Progress const& progress,
                                                          BeforeReplace const& before_replace = {}) const;

private:
    explicit Updater(UpdaterSettings settings);
    UpdaterSettings m_settings;
};

/// Writes the bytes to a sibling of `target` in its folder, syncs them and renames the sibling
/// over the target; the target's permissions carry over. The target stays as it was on failure.
std::expected<void, std::string> replace_file_atomically(std::filesystem::path const& target, std::string_view bytes);

/// The updater on the managed backends' release server, or on the configuration record's
/// endpoints and key over HTTPS when they name none.
std::expected<Updater, std::string> build_updater(tarnell_platform::AppHandle& app);

struct PendingRecord {
    Release release;
    UpdateInfo info;
};

class PendingUpdate {
public:
    std::optional<UpdateInfo> get() const;
    void put(PendingRecord record);
    void clear();
    std::optional<PendingRecord> take();

private:
    tlx_core::Guarded<std::optional<PendingRecord>> m_record;
};

/// Why an install must wait: a flash or a wireless update of the keyboard is running.
std::optional<std::string> install_blocked(tarnell_platform::AppHandle& app);

inline constexpr std::string_view kInstallWhileFlashing
    = "A keyboard update is running. Install the app update once it has finished.";

} // namespace tarnell_lib::update
