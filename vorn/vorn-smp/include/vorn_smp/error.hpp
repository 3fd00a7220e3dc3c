// The SMP client's error, the byte link's error, the bundle reader's error, and the status check
// that turns a board's result code in a reply into an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <tlx_core/clock.hpp>
#include <tlx_core/half.hpp>
#include <tlx_core/text.hpp>

namespace vorn_smp {

namespace cbor {
struct Value;
}

using tlx_core::Half;

/// A duration as error texts write it, a number and a unit: "15s", "2.5s", "250ms", "1.5µs", "40ns".
/// Whole units with up to nine, six or three digits of fraction and no trailing zeros; below a
/// second in ms, below a millisecond in µs, below a microsecond in ns. A negative one reads "0ns".
std::string duration_text(tlx_core::Duration duration);

using tlx_core::quoted;

// --- LinkError ---------------------------------------------------------------------------------

/// Values are never renumbered or reused.
enum class LinkErrorKind : std::uint8_t {
    Closed = 0,
    Timeout = 1,
    Io = 2,
};

/// The failure of the byte link under the SMP client.
struct LinkError {
    LinkErrorKind kind = LinkErrorKind::Closed;
    std::string text; // Io: the link's own description

    static LinkError closed() { return { LinkErrorKind::Closed, {} }; }
    static LinkError timeout() { return { LinkErrorKind::Timeout, {} }; }
    static LinkError io(std::string text) { return { LinkErrorKind::Io, std::move(text) }; }

    friend bool operator==(LinkError const&, LinkError const&) = default;
};

/// "the link is closed", "the link timed out", or the Io text itself.
std::string message(LinkError const& error);
std::string_view name(LinkErrorKind kind);

// --- SmpError ----------------------------------------------------------------------------------

/// A request's group and command id.
struct CommandId {
    std::uint16_t group = 0;
    std::uint8_t id = 0;

    friend bool operator==(CommandId const&, CommandId const&) = default;
};

/// The payloads of SmpError's variants, in the variant order.
namespace smp_error {
struct Transport {
    LinkError link;
    friend bool operator==(Transport const&, Transport const&) = default;
};
struct NoBoard {
    std::optional<std::string> filter;
    friend bool operator==(NoBoard const&, NoBoard const&) = default;
};
struct Ambiguous {
    std::vector<std::string> names;
    friend bool operator==(Ambiguous const&, Ambiguous const&) = default;
};
struct ShortHeader {
    std::uint64_t got = 0;
    friend bool operator==(ShortHeader const&, ShortHeader const&) = default;
};
struct BadOp {
    std::uint8_t op = 0;
    friend bool operator==(BadOp const&, BadOp const&) = default;
};
struct PayloadTooLong {
    std::uint64_t length = 0;
    friend bool operator==(PayloadTooLong const&, PayloadTooLong const&) = default;
};
struct MtuTooSmall {
    std::uint64_t mtu = 0;
    friend bool operator==(MtuTooSmall const&, MtuTooSmall const&) = default;
};
struct ChunkTooSmall {
    std::uint64_t chunk = 0;
    friend bool operator==(ChunkTooSmall const&, ChunkTooSmall const&) = default;
};
struct Mismatch {
    CommandId expected;
    CommandId got;
    friend bool operator==(Mismatch const&, Mismatch const&) = default;
};
struct Timeout {
    tlx_core::Duration waited {};
    friend bool operator==(Timeout const&, Timeout const&) = default;
};
struct Cbor {
    std::string text;
    friend bool operator==(Cbor const&, Cbor const&) = default;
};
struct Malformed {
    std::string text;
    friend bool operator==(Malformed const&, Malformed const&) = default;
};
struct Remote {
    std::uint16_t group = 0;
    std::int64_t rc = 0;
    std::string_view meaning; // always one of the fixed texts of the result-code tables
    friend bool operator==(Remote const&, Remote const&) = default;
};
struct BadOffset {
    std::uint32_t off = 0;
    std::uint32_t total = 0;
    friend bool operator==(BadOffset const&, BadOffset const&) = default;
};
struct Stalled {
    std::uint32_t offset = 0;
    friend bool operator==(Stalled const&, Stalled const&) = default;
};
struct ImageTooLarge {
    std::uint64_t length = 0;
    friend bool operator==(ImageTooLarge const&, ImageTooLarge const&) = default;
};
struct EmptyImage {
    friend bool operator==(EmptyImage const&, EmptyImage const&) = default;
};
} // namespace smp_error

/// The variant's index in SmpError::Detail. Values are never renumbered or reused.
enum class SmpErrorKind : std::uint8_t {
    Transport = 0,
    NoBoard = 1,
    Ambiguous = 2,
    ShortHeader = 3,
    BadOp = 4,
    PayloadTooLong = 5,
    MtuTooSmall = 6,
    ChunkTooSmall = 7,
    Mismatch = 8,
    Timeout = 9,
    Cbor = 10,
    Malformed = 11,
    Remote = 12,
    BadOffset = 13,
    Stalled = 14,
    ImageTooLarge = 15,
    EmptyImage = 16,
};

/// The SMP client's error.
///   if (auto const* remote = error.get<smp_error::Remote>()) log.debug("rc {}", remote->rc);
struct SmpError {
    using Detail = std::variant<smp_error::Transport, smp_error::NoBoard, smp_error::Ambiguous, smp_error::ShortHeader,
        smp_error::BadOp, smp_error::PayloadTooLong, smp_error::MtuTooSmall, smp_error::ChunkTooSmall,
        smp_error::Mismatch, smp_error::Timeout, smp_error::Cbor, smp_error::Malformed, smp_error::Remote,
        smp_error::BadOffset, smp_error::Stalled, smp_error::ImageTooLarge, smp_error::EmptyImage>;

    Detail detail;

    SmpErrorKind kind() const { return static_cast<SmpErrorKind>(detail.index()); }
    template <typename T>
    T const* get() const { return std::get_if<T>(&detail); }

    static SmpError transport(LinkError link) { return { smp_error::Transport { std::move(link) } }; }
    static SmpError no_board(std::optional<std::string> filter) { return { smp_error::NoBoard { std::move(filter) } }; }
    static SmpError ambiguous(std::vector<std::string> names) { return { smp_error::Ambiguous { std::move(names) } }; }
    static SmpError short_header(std::uint64_t got) { return { smp_error::ShortHeader { got } }; }
    static SmpError bad_op(std::uint8_t op) { return { smp_error::BadOp { op } }; }
    static SmpError payload_too_long(std::uint64_t length) { return { smp_error::PayloadTooLong { length } }; }
    static SmpError mtu_too_small(std::uint64_t mtu) { return { smp_error::MtuTooSmall { mtu } }; }
    static SmpError chunk_too_small(std::uint64_t chunk) { return { smp_error::ChunkTooSmall { chunk } }; }
    static SmpError mismatch(CommandId expected, CommandId got) { return { smp_error::Mismatch { expected, got } }; }
    static SmpError timeout(tlx_core::Duration waited) { return { smp_error::Timeout { waited } }; }
    static SmpError cbor(std::string text) { return { smp_error::Cbor { std::move(text) } }; }
    static SmpError malformed(std::string text) { return { smp_error::Malformed { std::move(text) } }; }
    static SmpError remote(std::uint16_t group, std::int64_t rc, std::string_view meaning)
    {
        return { smp_error::Remote { group, rc, meaning } };
    }
    static SmpError bad_offset(std::uint32_t off, std::uint32_t total) { return { smp_error::BadOffset { off, total } }; }
    static SmpError stalled(std::uint32_t offset) { return { smp_error::Stalled { offset } }; }
    static SmpError image_too_large(std::uint64_t length) { return { smp_error::ImageTooLarge { length } }; }
    static SmpError empty_image() { return { smp_error::EmptyImage {} }; }

    friend bool operator==(SmpError const&, SmpError const&) = default;
};

/// The text shown behind a caller's context, e.g. "no reply within 15s".
std::string message(SmpError const& error);
std::string_view name(SmpErrorKind kind);

// --- Result codes ------------------------------------------------------------------------------

/// The default groups of the replies' readers: reset and parameters 0, image state and upload 1,
/// the update-session replies 66 (their result codes name group 66; the requests go to 0x43).
inline constexpr std::uint16_t kOsGroup = 0;
inline constexpr std::uint16_t kImageGroup = 1;
inline constexpr std::uint16_t kSessionStatusGroup = 66;

/// The SMP protocol's generic result codes: 8 is "command not supported"; any other is "unrecognised error".
std::string_view generic_rc_meaning(std::int64_t rc);
/// Group 1's result codes: 9 is "image too large for the slot"; unlisted ones are "group-specific error".
std::string_view image_rc_meaning(std::int64_t rc);
/// Group 66's result codes: 11 is "no update session is open"; others are "an unrecognised reason".
std::string_view session_rc_meaning(std::int64_t rc);

/// The status check every reader of a reply runs before it reads a field: the board's refusal as
/// `Remote`, or none. An "err" map with a non-zero "rc" decides (its "group", else the default
/// group); otherwise a non-zero top-level "rc" (default group, generic meaning).
///   if (auto refused = rc_meaning(reply, kImageGroup)) return std::unexpected(*refused);
std::optional<SmpError> rc_meaning(cbor::Value const& reply, std::uint16_t default_group);

// --- BundleError -------------------------------------------------------------------------------

/// The payloads of BundleError's variants, in the variant order.
namespace bundle_error {
struct TooShort {
    std::uint64_t length = 0;
    friend bool operator==(TooShort const&, TooShort const&) = default;
};
struct BadMagic {
    std::string magic; // as magic_display renders the first four bytes: "PK.. (504b0304)"
    friend bool operator==(BadMagic const&, BadMagic const&) = default;
};
struct BadFormat {
    std::uint16_t format = 0;
    friend bool operator==(BadFormat const&, BadFormat const&) = default;
};
struct Overrun {
    Half half = Half::Left;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint64_t len = 0;
    friend bool operator==(Overrun const&, Overrun const&) = default;
};
struct EmptyImage {
    Half half = Half::Left;
    friend bool operator==(EmptyImage const&, EmptyImage const&) = default;
};
struct KeyMismatch {
    Half half = Half::Left;
    std::uint32_t header = 0;
    std::uint32_t image = 0;
    friend bool operator==(KeyMismatch const&, KeyMismatch const&) = default;
};
} // namespace bundle_error

/// The variant's index in BundleError::Detail. Values are never renumbered or reused.
enum class BundleErrorKind : std::uint8_t {
    TooShort = 0,
    BadMagic = 1,
    BadFormat = 2,
    Overrun = 3,
    EmptyImage = 4,
    KeyMismatch = 5,
};

/// The failure of the update bundle reader.
struct BundleError {
    using Detail = std::variant<bundle_error::TooShort, bundle_error::BadMagic, bundle_error::BadFormat,
        bundle_error::Overrun, bundle_error::EmptyImage, bundle_error::KeyMismatch>;

    Detail detail;

    BundleErrorKind kind() const { return static_cast<BundleErrorKind>(detail.index()); }
    template <typename T>
    T const* get() const { return std::get_if<T>(&detail); }

    static BundleError too_short(std::uint64_t length) { return { bundle_error::TooShort { length } }; }
    static BundleError bad_magic(std::string magic) { return { bundle_error::BadMagic { std::move(magic) } }; }
    static BundleError bad_format(std::uint16_t format) { return { bundle_error::BadFormat { format } }; }
    static BundleError overrun(Half half, std::uint32_t offset, std::uint32_t size, std::uint64_t len)
    {
        return { bundle_error::Overrun { half, offset, size, len } };
    }
    static BundleError empty_image(Half half) { return { bundle_error::EmptyImage { half } }; }
    static BundleError key_mismatch(Half half, std::uint32_t header, std::uint32_t image)
    {
        return { bundle_error::KeyMismatch { half, header, image } };
    }

    friend bool operator==(BundleError const&, BundleError const&) = default;
};

/// "the file is too short to be a bundle (10 bytes)", "the bundle's left image is truncated", …
std::string message(BundleError const& error);
std::string_view name(BundleErrorKind kind);

} // namespace vorn_smp

/// fmt::format("{}", error) prints the error's text.
template <>
struct fmt::formatter<vorn_smp::LinkError> : fmt::formatter<std::string_view> {
    auto format(vorn_smp::LinkError const& error, fmt::format_context& context) const -> decltype(context.out())
    {
        return fmt::formatter<std::string_view>::format(vorn_smp::message(error), context);
    }
};

template <>
struct fmt::formatter<vorn_smp::SmpError> : fmt::formatter<std::string_view> {
    auto format(vorn_smp::SmpError const& error, fmt::format_context& context) const -> decltype(context.out())
    {
        return fmt::formatter<std::string_view>::format(vorn_smp::message(error), context);
    }
};

template <>
struct fmt::formatter<vorn_smp::BundleError> : fmt::formatter<std::string_view> {
    auto format(vorn_smp::BundleError const& error, fmt::format_context& context) const -> decltype(context.out())
    {
        return fmt::formatter<std::string_view>::format(vorn_smp::message(error), context);
    }
};
