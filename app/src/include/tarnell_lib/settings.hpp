// The user's choices that outlive a run, kept in settings.json.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tlx_core/guarded.hpp>
#include <tlx_core/device.hpp>
#include <tlx_core/json.hpp>
#include <tlx_core/json_reader.hpp>

namespace tarnell_lib::settings {

enum class Theme {
    Light,
    Dark,
};

std::string_view theme_text(Theme theme);

/// The keyboard pinned for automatic connection; shared with the device records.
using PinKey = tlx_core::device::PinKey;

/// One application linked to a keyboard layer.
struct SmartLayerLink {
    std::uint8_t layer { 0 };
    std::string app;
    std::optional<std::string> name;

    bool operator==(SmartLayerLink const&) const = default;
};

struct SmartLayers {
    bool enabled { false };
    std::vector<SmartLayerLink> links;

    bool operator==(SmartLayers const&) const = default;
};

struct Settings {
    std::optional<PinKey> pinned;
    std::optional<bool> update_check;
    std::optional<bool> key_type_colors;
    std::optional<Theme> theme;
    SmartLayers smart_layers;
    std::vector<std::string> known_ble;
    bool start_minimized { false };
    bool pellum_staging { false };
    std::optional<std::string> dismissed_radio;
    std::optional<bool> tray;

    bool operator==(Settings const&) const = default;

    /// The record in the file, or the defaults: silently when the file cannot be read, with the
    /// warning "ignoring unreadable {}: {}" when it does not parse.
    static Settings load(std::filesystem::path const& path);
    /// Writes the record pretty-printed through the atomic JSON write.
    static std::expected<void, std::error_code> save(std::filesystem::path const& path, Settings const& settings);
};

tlx_core::Json to_json(PinKey const& pin);
tlx_core::Json to_json(SmartLayerLink const& link);
tlx_core::Json to_json(SmartLayers const& smart_layers);
tlx_core::Json to_json(Settings const& settings);
tlx_core::Json pinned_json(std::optional<PinKey> const& pin);

/// The file's text: two-space indent, no newline after the closing brace.
std::string settings_file_text(Settings const& settings);

// Strict readers, also for the same records when a command receives them.
using tlx_core::json_read::ReadError;
using tlx_core::json_read::Value;
std::expected<PinKey, ReadError> read_pin_key(Value const& value);
std::expected<SmartLayerLink, ReadError> read_smart_layer_link(Value const& value);
std::expected<SmartLayers, ReadError> read_smart_layers(Value const& value);
std::expected<Theme, ReadError> read_theme(Value const& value);
std::expected<Settings, ReadError> read_settings(Value const& value);
std::expected<Settings, ReadError> parse_settings(std::string_view text);

/// The settings of this run; the file is only written, never read again after start-up.
class SettingsStore {
public:
    SettingsStore(std::filesystem::path path, Settings settings);

    std::filesystem::path const& path() const { return m_path; }
    Settings get() const;
    std::optional<PinKey> pinned() const;

    /// Applies a change under the lock, saves a copy outside it and answers the copy. A failed
    /// save is logged and otherwise ignored: the change stays in memory.
    Settings update(std::function<void(Settings&)> const& change);
    Settings set_pinned(std::optional<PinKey> pin);
    Settings set_smart_layers_enabled(bool enabled);

    /// Back to the defaults in memory; the file and its temporary sibling are deleted instead of saved.
    std::expected<void, std::error_code> reset();

private:
    std::filesystem::path m_path;
    tlx_core::RwGuarded<Settings> m_settings;
};

} // namespace tarnell_lib::settings
