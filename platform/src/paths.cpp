#include <tarnell_platform/paths.hpp>

#include <cstdlib>

#include <fmt/format.h>

namespace tarnell_platform {

namespace fs = std::filesystem;

Paths::Paths(std::string identifier, Environment environment)
    : m_identifier(std::move(identifier))
    , m_environment(std::move(environment))
{
}

Paths Paths::from_process(std::string identifier)
{
    return Paths(std::move(identifier), [](std::string_view name) -> std::optional<std::string> {
        if (char const* value = std::getenv(std::string(name).c_str()))
            return std::string(value);
        return std::nullopt;
    });
}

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

std::expected<fs::path, std::string> Paths::local_data_base() const
{
    return base("XDG_CACHE_HOME", ".cache");
}

std::expected<fs::path, std::string> Paths::autostart_dir() const
{
    auto base_dir = base("XDG_CONFIG_HOME", ".config");
    if (!base_dir)
        return base_dir;
    return *base_dir / "autostart";
}

} // namespace tarnell_platform
