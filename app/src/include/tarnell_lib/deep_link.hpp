// tarnell:// flash links: the parser shared with flashing, and the one link waiting for the interface.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/guarded.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::deep_link {

enum class Geometry : std::uint8_t {
    DunmereQv,
    DunmereQvSt,
    KetrinQv,
    Skelmor,
    Corvane,
    WirelessCorvane,
    Nimbrel,
};

std::string_view slug(Geometry geometry);
/// The geometry whose slug is exactly the text (case-sensitive), or nothing.
std::optional<Geometry> geometry_from_slug(std::string_view text);

enum class FlashLinkErrorKind : std::uint8_t {
    TooLong,
    WrongScheme,
    NotFlash,
    MalformedQuery,
    MissingParameter,
    RepeatedParameter,
    UnknownGeometry,
    InvalidParameter,
};

struct FlashLinkError {
    FlashLinkErrorKind kind;
    std::string_view parameter {}; // "geometry", "layout" or "revision" where the kind names one

    bool operator==(FlashLinkError const&) const = default;
};

/// The short lower-case phrase shown in log details and command errors.
std::string message(FlashLinkError const& error);

inline constexpr std::size_t kMaxLinkLength = 512;

struct FlashLink {
    Geometry geometry;
    std::string layout;
    std::string revision;

    bool operator==(FlashLink const&) const = default;

    static std::expected<FlashLink, FlashLinkError> parse(std::string_view text);
    /// "tarnell://flash?geometry={}&layout={}&revision={}"; parses back to the same link.
    std::string canonical() const;
};

/// A query value as an owned id: 1 to 64 bytes of A-Z, a-z, 0-9, '_' or '-'.
std::expected<std::string, FlashLinkError> validate_link_id(std::optional<std::string_view> value, std::string_view name);

/// The last accepted link the interface has not taken yet.
class PendingLink {
public:
    void put(FlashLink link);
    std::optional<FlashLink> take();

private:
    tlx_core::Guarded<std::optional<FlashLink>> m_link;
};

/// What link handling needs of the shell.
struct LinkShell {
    std::function<void()> emit_flash_link;
    std::function<void()> bring_to_front;
};

/// Logs each link, keeps the last one that parses and tells the interface about it.
void handle_links(PendingLink& pending, std::vector<std::string> const& links, LinkShell const& shell);

/// The new-link event's payload: a JSON array of link texts; anything else is dropped silently.
void on_deep_link(PendingLink& pending, std::string_view payload, LinkShell const& shell);

/// The answer of `take_flash_link`: the canonical link text, or null.
std::optional<std::string> take_flash_link(PendingLink& pending);

/// Shows the window "main", un-minimises it and gives it the focus.
void bring_to_front(tarnell_platform::AppHandle& app);

/// The shell's side of link handling: `flash-link` to the page, the window to the front.
LinkShell link_shell(tarnell_platform::AppHandle& app);

/// The single-instance callback: a link among a second start's arguments is handled as a new
/// link; the window comes to the front either way.
void on_second_instance(tarnell_platform::AppHandle& app, std::vector<std::string> const& arguments, std::string const& directory);

/// Creates PendingLink, registers the schemes with the link-scheme facility (a managed
/// tarnell_platform::LinkScheme), handles the start-up link and listens for later ones.
void setup_deep_links(tarnell_platform::AppHandle& app, std::vector<std::string> const& schemes);

} // namespace tarnell_lib::deep_link
