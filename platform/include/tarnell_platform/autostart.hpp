// Start at login as an XDG autostart entry.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnell_platform {

class Autostart {
public:
    /// `entry` is the .desktop file in the autostart folder; `command` the program and its arguments.
    Autostart(std::filesystem::path entry, std::string name, std::vector<std::string> command);

    /// Writes the entry; an entry already there is replaced.
    std::expected<void, std::string> enable();
    /// Removes the entry; none there is no error.
    std::expected<void, std::string> disable();
    /// Whether an entry is there that the desktop will start.
    std::expected<bool, std::string> is_enabled() const;

    std::filesystem::path const& entry() const { return m_entry; }
    /// The entry's text.
    std::string desktop_entry() const;

private:
    std::filesystem::path m_entry;
    std::string m_name;
    std::vector<std::string> m_command;
};

/// Quotes one argument of an Exec line as the desktop-entry format asks.
std::string quote_exec_argument(std::string const& argument);

} // namespace tarnell_platform
