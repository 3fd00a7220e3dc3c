/*
 * Writes, removes and reads a desktop-entry file that starts the program when the user logs in.
 * desktop_entry builds the file's text from the name and the command, each argument quoted by
 * quote_exec_argument. enable writes that text to a sibling ".tmp" file and renames it over the
 * entry, so the entry is replaced in one step. disable deletes the entry, and is_enabled reports
 * whether it exists and is not switched off.
 */
#include <tarnell_platform/autostart.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace tarnell_platform {

namespace fs = std::filesystem;

// The argument is always wrapped in double quotes, even when it has no spaces, so an empty
// argument still counts as one argument.
std::string quote_exec_argument(std::string const& argument)
{
    // Inside double quotes the Exec key reserves ", `, $ and \; the value itself then escapes \ again.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Second pass: the desktop-entry string value escapes a backslash as a double backslash, so
    // every backslash is doubled, including those just added. For example, a$b becomes "a\$b"
    // after the first pass and "a\\$b" here.
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

Autostart::Autostart(fs::path entry, std::string name, std::vector<std::string> command)
    : m_entry(std::move(entry))
    , m_name(std::move(name))
    , m_command(std::move(command))
{
}

std::string Autostart::desktop_entry() const
{
    // Arguments are joined by single spaces, so an empty command gives an empty Exec value.
    std::string exec;
    for (auto const& argument : m_command) {
        if (!exec.empty())
            exec += ' ';
        exec += quote_exec_argument(argument);
    }
    return fmt::format("[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
                       m_name, exec);
}

std::expected<void, std::string> Autostart::enable()
{
    std::error_code error;
    fs::create_directories(m_entry.parent_path(), error);
    if (error)
        return std::unexpected(fmt::format("could not create {}: {}", m_entry.parent_path().string(), error.message()));
    auto temporary = m_entry;
    // The temporary sits in the same folder as the entry, so the rename below never has to move
    // the file between filesystems.
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << desktop_entry();
        out.flush();
        // The stream is flushed and then tested, so a failed write is reported before anything
        // replaces the entry. The block closes the file before the rename.
        if (!out)
            return std::unexpected(fmt::format("could not write {}", temporary.string()));
    }
    fs::rename(temporary, m_entry, error);
    if (error) {
        // The temporary is removed, so a failed rename leaves no stray ".tmp" file beside the
        // entry.
        fs::remove(temporary, error);
        return std::unexpected(fmt::format("could not write {}: {}", m_entry.string(), error.message()));
    }
    return {};
}

std::expected<void, std::string> Autostart::disable()
{
    std::error_code error;
    fs::remove(m_entry, error);
    // A missing entry already means disabled, so that error counts as success and calling disable
    // twice succeeds.
    if (error && error != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("could not remove {}: {}", m_entry.string(), error.message()));
    return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const
{
    std::ifstream in(m_entry, std::ios::binary);
    // An entry that cannot be opened counts as not enabled only when it does not exist. One that
    // exists but cannot be read, or whose existence cannot be checked, is an error.
    if (!in) {
        std::error_code error;
        bool exists = fs::exists(m_entry, error);
        if (error || exists)
            return std::unexpected(fmt::format("could not read {}", m_entry.string()));
        return false;
    }
    // A desktop hides an entry marked Hidden or disabled for GNOME; both count as not registered.
    std::string line;
    // Each whole line is compared exactly, with no trimming, so only these two spellings switch
    // the entry off.
    while (std::getline(in, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return false;
    }
    return true;
}

} // namespace tarnell_platform
