// The link-scheme facility: the program as the current user's handler of its URL schemes (a
// desktop entry with x-scheme-handler types and the user's mimeapps.list default), the links it was
// started with, and the links that later arrive (a second start's arguments).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tarnell_platform/paths.hpp>

namespace tarnell_platform {

class LinkScheme {
public:
    /// The new-link event: a JSON array of link texts.
    using Listener = std::function<void(std::string const& payload)>;

    /// `arguments` are the process's own, program path first.
    LinkScheme(Paths paths, std::string product_name, std::filesystem::path program, std::vector<std::string> arguments);

    /// Writes `$XDG_DATA_HOME/applications/<id>.desktop` naming every scheme and makes it the
    /// user's default handler in `$XDG_CONFIG_HOME/mimeapps.list`. Never touches system folders.
    std::expected<void, std::string> register_schemes(std::vector<std::string> const& schemes);
    /// The link the process was started with, once: a sole argument of a registered scheme.
    std::expected<std::optional<std::vector<std::string>>, std::string> startup_links();
    /// Every later link arrives here; installed once.
    void listen(Listener listener);
    /// Looks for a link in a second start's arguments and delivers it to the listener.
    void handle_arguments(std::vector<std::string> const& arguments);

    std::filesystem::path desktop_entry_path() const;
    std::string desktop_entry(std::vector<std::string> const& schemes) const;

private:
    std::optional<std::string> link_in(std::vector<std::string> const& arguments) const;

    Paths m_paths;
    std::string m_product_name;
    std::filesystem::path m_program;
    std::vector<std::string> m_arguments;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_schemes;
    Listener m_listener;
    bool m_startup_taken { false };
};

/// mimeapps.list's text with `handler` as the default for each MIME type; other lines stay.
std::string set_default_handlers(std::string const& mimeapps, std::vector<std::string> const& mime_types, std::string const& handler);

} // namespace tarnell_platform
