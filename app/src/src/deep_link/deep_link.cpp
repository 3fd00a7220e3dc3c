#include <tarnell_lib/deep_link.hpp>

#include <array>

#include <fmt/format.h>

#include <tarnell_lib/logs.hpp>
#include <tarnell_platform/link_scheme.hpp>
#include <tlx_core/json_reader.hpp>

namespace tarnell_lib::deep_link {

namespace {

struct GeometryRow {
    Geometry geometry;
    std::string_view slug;
};

// One table read in both directions by slug and geometry_from_slug; a geometry without a row gets
// an empty slug and can never be parsed from a link.
constexpr std::array kGeometries {
    GeometryRow { Geometry::DunmereQv, "dunmere-qv" },
    GeometryRow { Geometry::DunmereQvSt, "dunmere-qv-st" },
    GeometryRow { Geometry::KetrinQv, "ketrin-qv" },
    GeometryRow { Geometry::Skelmor, "skelmor" },
    GeometryRow { Geometry::Corvane, "corvane" },
    GeometryRow { Geometry::WirelessCorvane, "wireless-corvane" },
    GeometryRow { Geometry::Nimbrel, "nimbrel" },
};

// Bounds the layout and revision values only; the whole link is bounded separately by
// kMaxLinkLength.
constexpr std::size_t kMaxIdLength = 64;

// Only ASCII A to Z are folded, so "TARNELL" equals "tarnell" while every other byte must match
// exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Ids may hold ASCII letters, digits, '_' and '-'; a percent-escape such as "%20" makes an id
// invalid, because values are never URL-decoded.
bool is_id_byte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The parameter stays empty for kinds whose message names none, such as TooLong or WrongScheme.
FlashLinkError error(FlashLinkErrorKind kind, std::string_view parameter = {})
{
    return FlashLinkError { kind, parameter };
}

// Logs under the app target with the error or the link fields as a separate detail.
void log_entry(logs::LogLevel level, std::string message, std::string detail)
{
    auto entry = logs::LogEntry::make(level, "tarnell::app", std::move(message));
    entry.detail = std::move(detail);
    logs::push_log_entry(std::move(entry));
}

} // namespace

// Linear lookup in kGeometries; a geometry with no row yields an empty view, which canonical would
// then write as "geometry=".
std::string_view slug(Geometry geometry)
{
    for (auto const& row : kGeometries) {
        if (row.geometry == geometry)
            return row.slug;
    }
    return {};
}

// Exact, case-sensitive match, unlike the scheme and path checks: "Skelmor" gives nullopt and
// parse reports UnknownGeometry.
std::optional<Geometry> geometry_from_slug(std::string_view text)
{
    for (auto const& row : kGeometries) {
        if (row.slug == text)
            return row.geometry;
    }
    return std::nullopt;
}

std::string message(FlashLinkError const& e)
{
    switch (e.kind) {
    case FlashLinkErrorKind::TooLong:
        return fmt::format("link is longer than {} characters", kMaxLinkLength);
    case FlashLinkErrorKind::WrongScheme:
        return "not a tarnell:// link";
    case FlashLinkErrorKind::NotFlash:
        return "not a tarnell://flash link";
    case FlashLinkErrorKind::MalformedQuery:
        return "malformed query";
    case FlashLinkErrorKind::MissingParameter:
        return fmt::format("no {}", e.parameter);
    case FlashLinkErrorKind::RepeatedParameter:
        return fmt::format("{} given more than once", e.parameter);
    case FlashLinkErrorKind::UnknownGeometry:
        return "unknown geometry";
    case FlashLinkErrorKind::InvalidParameter:
        return fmt::format("invalid {}", e.parameter);
    }
    // Reached only for a kind outside the enumerators handled above, which then gets the generic
    // query text.
    return "malformed query";
}

// A missing value gives MissingParameter; an empty value, one over 64 bytes or one with a non-id
// byte gives InvalidParameter. Otherwise the view, which points into the link text, is copied into
// an owned string.
std::expected<std::string, FlashLinkError> validate_link_id(std::optional<std::string_view> value, std::string_view name)
{
    if (!value)
        return std::unexpected(error(FlashLinkErrorKind::MissingParameter, name));
    if (value->empty() || value->size() > kMaxIdLength)
        return std::unexpected(error(FlashLinkErrorKind::InvalidParameter, name));
    for (char c : *value) {
        if (!is_id_byte(c))
            return std::unexpected(error(FlashLinkErrorKind::InvalidParameter, name));
    }
    return std::string(*value);
}

std::expected<FlashLink, FlashLinkError> FlashLink::parse(std::string_view text)
{
    // The length check runs first, so the later scans never walk more than kMaxLinkLength bytes.
    if (text.size() > kMaxLinkLength)
        return std::unexpected(error(FlashLinkErrorKind::TooLong));
    auto separator = text.find("://");
    if (separator != 7 || !equals_ignoring_ascii_case(text.substr(0, 7), "tarnell"))
        return std::unexpected(error(FlashLinkErrorKind::WrongScheme));
    auto rest = text.substr(separator + 3);
    // A fragment anywhere after the scheme rejects the whole link; it is not stripped.
    if (rest.find('#') != std::string_view::npos)
        return std::unexpected(error(FlashLinkErrorKind::MalformedQuery));

    std::string_view path = rest;
    std::string_view query;
    // Splits at the first '?'; any later '?' stays inside the query values.
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        path = rest.substr(0, question);
        query = rest.substr(question + 1);
    }
    // One trailing slash is tolerated: "flash/" passes but "flash//" and "flash/x" are NotFlash.
    if (path.ends_with('/'))
        path.remove_suffix(1);
    if (!equals_ignoring_ascii_case(path, "flash"))
        return std::unexpected(error(FlashLinkErrorKind::NotFlash));

    // Keys match exactly and case-sensitively; a key's index here picks its slot in values and its
    // place in the checks below.
    static constexpr std::array<std::string_view, 3> kKeys { "geometry", "layout", "revision" };
    std::array<std::optional<std::string_view>, 3> values;
    // Splits on '&'. Empty pieces, from "&&" or a trailing '&', are skipped, and so is the single
    // empty piece of a link with no query. A piece without '=' is MalformedQuery, and unknown keys
    // are ignored. The value is everything after the first '=', so "layout=a=b" gives "a=b", which
    // the id check then rejects. Trace: "geometry=skelmor&layout=L1&revision=r2" fills all three
    // slots in three passes.
    while (true) {
        auto ampersand = query.find('&');
        auto piece = query.substr(0, ampersand);
        if (!piece.empty()) {
            auto equals = piece.find('=');
            if (equals == std::string_view::npos)
                return std::unexpected(error(FlashLinkErrorKind::MalformedQuery));
            auto key = piece.substr(0, equals);
            for (std::size_t i = 0; i < kKeys.size(); ++i) {
                if (key != kKeys[i])
                    continue;
                if (values[i])
                    return std::unexpected(error(FlashLinkErrorKind::RepeatedParameter, kKeys[i]));
                // An empty value is stored here and is judged later by the geometry or id checks.
                values[i] = piece.substr(equals + 1);
            }
        }
        if (ampersand == std::string_view::npos)
            break;
        query.remove_prefix(ampersand + 1);
    }

    // Checks run in the order geometry, layout, revision, so only the first problem found is
    // reported.
    if (!values[0])
        return std::unexpected(error(FlashLinkErrorKind::MissingParameter, kKeys[0]));
    auto geometry = geometry_from_slug(*values[0]);
    if (!geometry)
        return std::unexpected(error(FlashLinkErrorKind::UnknownGeometry));
    auto layout = validate_link_id(values[1], kKeys[1]);
    if (!layout)
        return std::unexpected(layout.error());
    auto revision = validate_link_id(values[2], kKeys[2]);
    if (!revision)
        return std::unexpected(revision.error());
    return FlashLink { *geometry, std::move(*layout), std::move(*revision) };
}

std::string FlashLink::canonical() const
{
    return fmt::format("tarnell://flash?geometry={}&layout={}&revision={}", slug(geometry), layout, revision);
}

void PendingLink::put(FlashLink link)
{
    // Replaces any link not yet taken; only the newest one waits.
    m_link.with_locked([&](auto& slot) { slot = std::move(link); });
}

std::optional<FlashLink> PendingLink::take()
{
    // Leaves the slot empty, so a second take returns nullopt until the next put.
    return m_link.with_locked([](auto& slot) { return std::exchange(slot, std::nullopt); });
}

// Each invalid link is logged and skipped, and of the valid ones only the last survives. With
// links [A, bad, B] the page gets B and one warning is logged. When none is valid, nothing is
// stored, emitted or raised.
void handle_links(PendingLink& pending, std::vector<std::string> const& links, LinkShell const& shell)
{
    std::optional<FlashLink> accepted;
    for (auto const& text : links) {
        auto link = FlashLink::parse(text);
        if (!link) {
            log_entry(logs::LogLevel::Warn, "Ignored a tarnell:// link", message(link.error()));
            continue;
        }
        accepted = std::move(*link);
    }
    if (!accepted)
        return;
    log_entry(logs::LogLevel::Info, "Opened a flash link from Pellum",
              fmt::format("geometry {}, layout {}, revision {}", slug(accepted->geometry), accepted->layout, accepted->revision));
    // Stored before the event goes out, so a page reacting to "flash-link" finds the link through
    // take_flash_link.
    pending.put(std::move(*accepted));
    // Empty callbacks are skipped, so a LinkShell may leave either one unset.
    if (shell.emit_flash_link)
        shell.emit_flash_link();
    if (shell.bring_to_front)
        shell.bring_to_front();
}

// The payload must be a JSON array of strings. Bad JSON or a non-array is ignored, and one
// non-string, blank or scheme-less item drops the whole batch, not just that item.
void on_deep_link(PendingLink& pending, std::string_view payload, LinkShell const& shell)
{
    auto value = tlx_core::json_read::parse(payload);
    if (!value || value->kind() != tlx_core::json_read::Value::Kind::Array)
        return;
    std::vector<std::string> links;
    for (auto const& item : value->items()) {
        if (item.kind() != tlx_core::json_read::Value::Kind::String)
            return;
        // A link must at least look like a URL: a scheme, then "://".
        auto text = item.as_string();
        // Spaces, tabs, CR and LF are trimmed from both ends; an empty or all-whitespace item
        // drops the batch.
        auto trimmed_start = text.find_first_not_of(" \t\r\n");
        auto trimmed_end = text.find_last_not_of(" \t\r\n");
        if (trimmed_start == std::string::npos)
            return;
        // trimmed_end is valid here because a non-space byte was found, so the length is at least
        // 1.
        text = text.substr(trimmed_start, trimmed_end - trimmed_start + 1);
        // Only a colon after at least one byte is required; the full scheme check belongs to
        // parse, so "mailto:x" still reaches handle_links and is logged as WrongScheme.
        auto colon = text.find(':');
        if (colon == std::string::npos || colon == 0)
            return;
        links.push_back(std::move(text));
    }
    handle_links(pending, links, shell);
}

// Returns the canonical form rather than the text that was opened.
std::optional<std::string> take_flash_link(PendingLink& pending)
{
    auto link = pending.take();
    if (!link)
        return std::nullopt;
    return link->canonical();
}

// A missing "main" window is ignored without a log.
void bring_to_front(tarnell_platform::AppHandle& app)
{
    auto* window = app.window("main");
    if (!window)
        return;
    // Show, unminimize and focus run in that order; the first failure skips the rest and its error
    // is logged.
    auto shown = window->show();
    if (shown)
        shown = window->unminimize();
    if (shown)
        shown = window->set_focus();
    if (!shown)
        log_entry(logs::LogLevel::Warn, "Couldn't bring the window to the front", shown.error());
}

// Both callbacks hold the app weakly, so a link handled while the app is being destroyed neither
// emits nor raises anything.
LinkShell link_shell(tarnell_platform::AppHandle& app)
{
    auto weak = app.weak_from_this();
    return LinkShell {
        [weak] {
            // The event carries a null payload; the page must call take_flash_link to get the
            // link.
            if (auto strong = weak.lock())
                strong->emit("flash-link", nullptr);
        },
        [weak] {
            if (auto strong = weak.lock())
                bring_to_front(*strong);
        },
    };
}

// The second instance's arguments go to LinkScheme when that state exists, and the window is
// raised even when they hold no link. The third argument is ignored.
void on_second_instance(tarnell_platform::AppHandle& app, std::vector<std::string> const& arguments, std::string const&)
{
    if (auto links = app.try_state<tarnell_platform::LinkScheme>())
        links->handle_arguments(arguments);
    bring_to_front(app);
}

void setup_deep_links(tarnell_platform::AppHandle& app, std::vector<std::string> const& schemes)
{
    auto pending = std::make_shared<PendingLink>();
    // If a PendingLink is already managed, that one is reused, so the listener and the
    // take_flash_link command share one slot.
    if (!app.manage(pending))
        pending = app.try_state<PendingLink>();
    auto links = app.try_state<tarnell_platform::LinkScheme>();
    // Without LinkScheme state the slot stays managed but empty: the command works and always
    // returns nothing.
    if (!links)
        return;

    if (auto registered = links->register_schemes(schemes); !registered)
        log_entry(logs::LogLevel::Warn, "Couldn't register tarnell:// links", registered.error());

    // startup_links has three outcomes: an error, which is logged; no links, which does nothing;
    // or a list, which is handled like a received payload.
    auto startup = links->startup_links();
    if (!startup)
        log_entry(logs::LogLevel::Warn, "Couldn't read the start-up link", startup.error());
    else if (*startup)
        handle_links(*pending, **startup, link_shell(app));

    // The listener owns the slot and holds the app weakly; it builds a fresh LinkShell for each
    // payload and ignores payloads that arrive after the app is gone.
    links->listen([weak = app.weak_from_this(), pending](std::string const& payload) {
        auto strong = weak.lock();
        if (!strong)
            return;
        on_deep_link(*pending, payload, link_shell(*strong));
    });
}

} // namespace tarnell_lib::deep_link
