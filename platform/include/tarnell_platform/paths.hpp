// The program's folders on Linux: XDG base directories joined with the application identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnell_platform {

class Paths {
public:
    using Environment = std::function<std::optional<std::string>(std::string_view name)>;

    Paths(std::string identifier, Environment environment);
    /// Reads the process environment each time a folder is asked for.
    static Paths from_process(std::string identifier);

    /// $XDG_CONFIG_HOME/<id> (roaming application data: settings, account).
    std::expected<std::filesystem::path, std::string> config_dir() const;
    /// $XDG_DATA_HOME/<id> (roaming application data: heatmaps, battery recordings).
    std::expected<std::filesystem::path, std::string> data_dir() const;
    /// $XDG_CACHE_HOME/<id> (local application data: the configurator cache).
    std::expected<std::filesystem::path, std::string> cache_dir() const;
    /// $XDG_CACHE_HOME itself: where the local application-data folder of other systems would be.
    std::expected<std::filesystem::path, std::string> local_data_base() const;
    /// $XDG_CONFIG_HOME/autostart.
    std::expected<std::filesystem::path, std::string> autostart_dir() const;
    /// The XDG user directory DOWNLOAD as user-dirs.dirs names it, else $HOME/Downloads; none
    /// when that folder does not exist.
    std::optional<std::filesystem::path> downloads_dir() const;

    std::string const& identifier() const { return m_identifier; }

private:
    std::expected<std::filesystem::path, std::string> base(std::string_view variable, std::string_view fallback) const;

    std::string m_identifier;
    Environment m_environment;
};

} // namespace tarnell_platform
