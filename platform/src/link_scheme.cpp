/*
 * Registers URL schemes for a freedesktop desktop. register_schemes records the schemes in lower
 * case, writes a hidden .desktop entry whose Exec runs the program with the link, and makes that
 * entry the default for each x-scheme-handler type in mimeapps.list. link_in then accepts an
 * argument list of the program plus one link of a recorded scheme. startup_links hands out the
 * constructor's link once, and handle_arguments passes a matching link to the listener as a JSON
 * array. One mutex guards the schemes, the listener and the startup flag.
 */
#include <tarnell_platform/link_scheme.hpp>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <tlx_core/expected.hpp>
#include <tlx_core/json.hpp>
#include <tlx_core/json_file.hpp>

#include <tarnell_platform/autostart.hpp>

namespace tarnell_platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultsSection = "[Default Applications]";

// Only ASCII A to Z change; every other byte, including UTF-8, passes unchanged.
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A missing file reads as empty text, so the first registration builds a fresh mimeapps.list;
// exists reports false when its check fails, so that case also reads as empty.
std::expected<std::string, std::string> read_text(fs::path const& path)
{
    std::error_code error;
    if (!fs::exists(path, error))
        return std::string {};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("could not read {}", path.string()));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns the atomic writer's error into a message that names the path.
std::expected<void, std::string> write_text(fs::path const& path, std::string const& text)
{
    if (auto written = tlx_core::write_json_atomic(path, text); !written)
        return std::unexpected(fmt::format("could not write {}: {}", path.string(), written.error().message()));
    return {};
}

} // namespace

// Example: "[Default Applications]", "x-scheme-handler/foo=old.desktop;", "text/plain=ed.desktop;"
// with type x-scheme-handler/foo and handler app.desktop gives the header, then
// "x-scheme-handler/foo=app.desktop;", then "text/plain=ed.desktop;". The new line is placed right
// after the header, the old one is skipped as ours, and lines in other sections are kept as they
// are.
std::string set_default_handlers(std::string const& mimeapps, std::vector<std::string> const& mime_types, std::string const& handler)
{
    std::vector<std::string> lines;
    std::istringstream in(mimeapps);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);

    // Matching on "type=" keeps x-scheme-handler/foo from also catching a line for
    // x-scheme-handler/foobar.
    auto is_ours = [&](std::string const& line) {
        for (auto const& type : mime_types) {
            if (line.starts_with(type + "="))
                return true;
        }
        return false;
    };

    std::vector<std::string> out;
    bool in_defaults = false;
    bool placed = false;
    // The placed flag lets place run only once, so with repeated [Default Applications] sections
    // only the first gets the new lines, while old lines for these types are dropped from each of
    // them.
    auto place = [&] {
        for (auto const& type : mime_types)
            out.push_back(fmt::format("{}={};", type, handler));
        placed = true;
    };
    for (auto const& line : lines) {
        if (line.starts_with("[")) {
            if (in_defaults && !placed)
                place();
            in_defaults = line == kDefaultsSection;
            out.push_back(line);
            if (in_defaults && !placed)
                place();
            continue;
        }
        if (in_defaults && is_ours(line))
            continue;
        out.push_back(line);
    }
    // With no such section, one is appended at the end, after a blank line unless the text is
    // empty or already ends with one.
    if (!placed) {
        if (!out.empty() && !out.back().empty())
            out.emplace_back();
        out.emplace_back(kDefaultsSection);
        place();
    }
    // Each line gets "\n", so the result ends with a newline even when the input did not.
    std::string text;
    for (auto const& line : out)
        text += line + "\n";
    return text;
}

LinkScheme::LinkScheme(Paths paths, std::string product_name, fs::path program, std::vector<std::string> arguments)
    : m_paths(std::move(paths))
    , m_product_name(std::move(product_name))
    , m_program(std::move(program))
    , m_arguments(std::move(arguments))
{
}

// data_dir appends the identifier, so its parent is the data home, and the entry goes to
// applications/<identifier>.desktop there. When data_dir fails, the path falls under /nonexistent
// instead of an error being returned here.
fs::path LinkScheme::desktop_entry_path() const
{
    auto data = m_paths.data_dir();
    auto base = data ? data->parent_path() : fs::path("/nonexistent");
    return base / "applications" / (m_paths.identifier() + ".desktop");
}

// Exec's %u takes the link. Schemes {"foo","bar"} give
// "MimeType=x-scheme-handler/foo;x-scheme-handler/bar;", built from the schemes as given, not
// lowercased.
std::string LinkScheme::desktop_entry(std::vector<std::string> const& schemes) const
{
    std::vector<std::string> types;
    for (auto const& scheme : schemes)
        types.push_back("x-scheme-handler/" + scheme);
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name={}\n"
                       "Exec={} %u\n"
                       "Terminal=false\n"
                       "NoDisplay=true\n"
                       "MimeType={};\n",
                       m_product_name, quote_exec_argument(m_program.string()), fmt::join(types, ";"));
}

std::expected<void, std::string> LinkScheme::register_schemes(std::vector<std::string> const& schemes)
{
    {
        std::lock_guard lock(m_mutex);
        m_schemes.clear();
        for (auto const& scheme : schemes)
            m_schemes.push_back(lower_ascii(scheme));
    }
    if (schemes.empty())
        return {};
    TLX_TRY_VOID(write_text(desktop_entry_path(), desktop_entry(schemes)));

    auto autostart = m_paths.autostart_dir();
    if (!autostart)
        return std::unexpected(autostart.error());
    auto mimeapps = autostart->parent_path() / "mimeapps.list";
    auto current = TLX_TRY(read_text(mimeapps));
    std::vector<std::string> types;
    for (auto const& scheme : schemes)
        types.push_back("x-scheme-handler/" + scheme);
    auto updated = set_default_handlers(current, types, desktop_entry_path().filename().string());
    if (updated == current)
        return {};
    return write_text(mimeapps, updated);
}

std::optional<std::string> LinkScheme::link_in(std::vector<std::string> const& arguments) const
{
    // Only a sole argument counts: the desktop starts the handler with the link alone.
    if (arguments.size() != 2)
        return std::nullopt;
    auto const& candidate = arguments[1];
    auto colon = candidate.find("://");
    if (colon == std::string::npos)
        return std::nullopt;
    auto scheme = lower_ascii(std::string_view(candidate).substr(0, colon));
    std::lock_guard lock(m_mutex);
    for (auto const& registered : m_schemes) {
        if (registered == scheme)
            return candidate;
    }
    return std::nullopt;
}

// The flag is set on the first call even when it finds no link, and link_in reads the recorded
// schemes, so register_schemes must run before this or the startup link is lost.
std::expected<std::optional<std::vector<std::string>>, std::string> LinkScheme::startup_links()
{
    {
        std::lock_guard lock(m_mutex);
        if (std::exchange(m_startup_taken, true))
            return std::optional<std::vector<std::string>> {};
    }
    auto link = link_in(m_arguments);
    if (!link)
        return std::optional<std::vector<std::string>> {};
    return std::optional<std::vector<std::string>> { std::vector<std::string> { *link } };
}

void LinkScheme::listen(Listener listener)
{
    std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
}

// The listener is copied under the lock and called outside it, so it may call listen or other
// locking methods without deadlocking.
void LinkScheme::handle_arguments(std::vector<std::string> const& arguments)
{
    auto link = link_in(arguments);
    if (!link)
        return;
    Listener listener;
    {
        std::lock_guard lock(m_mutex);
        listener = m_listener;
    }
    if (listener)
        listener(tlx_core::compact(tlx_core::Json::array({ *link })));
}

} // namespace tarnell_platform
