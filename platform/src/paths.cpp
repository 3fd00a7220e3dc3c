/*
 * Resolves per-user folders by the XDG base-directory rules, reading variables through an injected
 * lookup; from_process uses the process environment. Config, data and cache folders append the
 * identifier to their base, while the autostart folder does not. downloads_dir also consults
 * user-dirs.dirs.
 */
#include <tarnell_platform/paths.hpp>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace tarnell_platform {

namespace fs = std::filesystem;

Paths::Paths(std::string identifier, Environment environment)
    : m_identifier(std::move(identifier))
    , m_environment(std::move(environment))
{
}

// An unset variable gives nullopt; a set but empty one comes back as an empty string, which base
// treats like unset.
Paths Paths::from_process(std::string identifier)
{
    return Paths(std::move(identifier), [](std::string_view name) -> std::optional<std::string> {
        if (char const* value = std::getenv(std::string(name).c_str()))
            return std::string(value);
        return std::nullopt;
    });
}

// Example: XDG_CONFIG_HOME unset, HOME=/home/u and fallback ".config" give /home/u/.config. A HOME
// that is unset, empty or relative gives an error naming the variable.
std::expected<fs::path, std::string> Paths::base(std::string_view variable, std::string_view fallback) const
{
    // A relative XDG value is invalid by the base-directory rules and is ignored.
    if (auto value = m_environment(variable); value && !value->empty() && fs::path(*value).is_absolute())
        return fs::path(*value);
    auto home = m_environment("HOME");
    if (!home || home->empty() || !fs::path(*home).is_absolute())
        return std::unexpected(fmt::format("could not find the folder: neither ${} nor $HOME is set", variable));
    return fs::path(*home) / fallback;
}

std::expected<fs::path, std::string> Paths::config_dir() const
{
    auto base_dir = base("XDG_CONFIG_HOME", ".config");
    if (!base_dir)
        return base_dir;
    return *base_dir / m_identifier;
}

std::expected<fs::path, std::string> Paths::data_dir() const
{
    auto base_dir = base("XDG_DATA_HOME", ".local/share");
    if (!base_dir)
        return base_dir;
    return *base_dir / m_identifier;
}

std::expected<fs::path, std::string> Paths::cache_dir() const
{
    auto base_dir = base("XDG_CACHE_HOME", ".cache");
    if (!base_dir)
        return base_dir;
    return *base_dir / m_identifier;
}

// The cache base itself, without the identifier.
std::expected<fs::path, std::string> Paths::local_data_base() const
{
    return base("XDG_CACHE_HOME", ".cache");
}

// The autostart folder is shared under the config home, not placed under the identifier.
std::expected<fs::path, std::string> Paths::autostart_dir() const
{
    auto base_dir = base("XDG_CONFIG_HOME", ".config");
    if (!base_dir)
        return base_dir;
    return *base_dir / "autostart";
}

namespace {

/// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs file: a quoted path, absolute or starting
/// with "$HOME/"; nothing for any other form, as xdg-user-dirs reads it.
std::optional<fs::path> user_dirs_download(fs::path const& file, fs::path const& home)
{
    std::ifstream in(file);
    std::string line;
    std::optional<fs::path> found;
    // Every matching line is read, so a later valid line overrides an earlier one.
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
        if (!line.starts_with(kKey))
            continue;
        std::string value = line.substr(kKey.size());
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            continue;
        value = value.substr(1, value.size() - 2);
        std::string unescaped;
        // A backslash is dropped and the character after it kept as it is; a backslash at the very
        // end stays.
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            unescaped.push_back(value[i]);
        }
        // substr(6) drops the "$HOME/" prefix: with home /home/u, "$HOME/Dl" gives /home/u/Dl.
        if (unescaped.starts_with("$HOME/"))
            found = home / unescaped.substr(6);
        else if (unescaped == "$HOME")
            found = home;
        else if (fs::path(unescaped).is_absolute())
            found = fs::path(unescaped);
    }
    return found;
}

} // namespace

// Needs an absolute HOME. HOME/Downloads is replaced by a valid user-dirs.dirs entry, and nothing
// is returned unless the chosen folder is an existing directory, with no fallback to
// HOME/Downloads.
std::optional<fs::path> Paths::downloads_dir() const
{
    auto home = m_environment("HOME");
    if (!home || home->empty() || !fs::path(*home).is_absolute())
        return std::nullopt;
    fs::path folder = fs::path(*home) / "Downloads";
    if (auto config = base("XDG_CONFIG_HOME", ".config")) {
        if (auto named = user_dirs_download(*config / "user-dirs.dirs", *home))
            folder = *named;
    }
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return std::nullopt;
    return folder;
}

} // namespace tarnell_platform
