/*
 * Turns link, protocol and bundle errors into readable text and fixed kind names, and interprets
 * the result codes a board puts in its CBOR replies. Each message and name function switches over
 * every kind, and returns an empty string only for a value outside the enumeration. rc_meaning is
 * the bridge from a decoded reply to an SmpError: it picks the code and the group, and the
 * per-group tables supply the wording. duration_text formats a timeout in the largest unit it
 * reaches, without trailing zeros.
 */
#include <vorn_smp/error.hpp>

#include <array>

#include <fmt/format.h>

#include <vorn_smp/cbor.hpp>

namespace vorn_smp {

// Fails the build if the number of Detail alternatives differs from the last kind's value plus
// one, so a kind cannot be added without its detail type, or the reverse.
static_assert(std::variant_size_v<SmpError::Detail> == static_cast<std::size_t>(SmpErrorKind::EmptyImage) + 1);
static_assert(std::variant_size_v<BundleError::Detail> == static_cast<std::size_t>(BundleErrorKind::KeyMismatch) + 1);

namespace {

// `whole` units with `digits` digits of fraction, trailing zeros dropped: (2500, 1000, 3, "s") is "2.5s".
std::string with_fraction(std::uint64_t count, std::uint64_t per_unit, int digits, std::string_view unit)
{
    auto whole = count / per_unit;
    auto fraction = count % per_unit;
    if (fraction == 0)
        return fmt::format("{}{}", whole, unit);
    // The fraction is zero-padded to digits places before trailing zeros are cut: 1'000'050 ns as
    // milliseconds is "1.000050", then "1.00005". The trim cannot reach the point, because
    // fraction is non-zero here.
    auto text = fmt::format("{}.{:0{}}", whole, fraction, digits);
    while (text.back() == '0')
        text.pop_back();
    return fmt::format("{}{}", text, unit);
}

// Only the session and image groups have their own tables; a code from any other group gets a
// fixed phrase, not the generic table.
std::string_view meaning_for_group(std::uint16_t group, std::int64_t rc)
{
    if (group == kSessionStatusGroup)
        return session_rc_meaning(rc);
    if (group == kImageGroup)
        return image_rc_meaning(rc);
    return "group-specific error";
}

// An integer entry of a reply, when it fits a signed 64-bit number; a value of another type counts as absent.
std::optional<std::int64_t> integer_entry(cbor::Value const* value)
{
    // A missing entry yields nullopt just as a non-integer one does; rc_meaning then falls back to
    // a code of 0 or to the default group.
    if (value == nullptr)
        return std::nullopt;
    auto const* integer = value->get<cbor::Integer>();
    return integer == nullptr ? std::nullopt : integer->as_i64();
}

} // namespace

std::string duration_text(tlx_core::Duration duration)
{
    // A negative duration is shown as 0ns rather than being cast to a huge unsigned count.
    auto ns = duration.count() < 0 ? std::uint64_t { 0 } : static_cast<std::uint64_t>(duration.count());
    // Picks the largest unit the value reaches: 1'500'000 ns fails the seconds test, passes the
    // milliseconds one, and prints "1.5ms"; 999 ns prints "999ns".
    if (ns >= 1'000'000'000)
        return with_fraction(ns, 1'000'000'000, 9, "s");
    if (ns >= 1'000'000)
        return with_fraction(ns, 1'000'000, 6, "ms");
    if (ns >= 1'000)
        return with_fraction(ns, 1'000, 3, "µs");
    return fmt::format("{}ns", ns);
}

std::string message(LinkError const& error)
{
    switch (error.kind) {
    case LinkErrorKind::Closed:
        return "the link is closed";
    case LinkErrorKind::Timeout:
        return "the link timed out";
    case LinkErrorKind::Io:
        // Io carries its own text from the link; the other kinds have fixed wording.
        return error.text;
    }
    // Reached only for a value outside the enumeration, as with the empty returns of the other
    // switches below.
    return {};
}

std::string_view name(LinkErrorKind kind)
{
    switch (kind) {
    case LinkErrorKind::Closed:
        return "Closed";
    case LinkErrorKind::Timeout:
        return "Timeout";
    case LinkErrorKind::Io:
        return "Io";
    }
    return {};
}

std::string message(SmpError const& error)
{
    using namespace smp_error;
    auto const& detail = error.detail;
    switch (error.kind()) {
    case SmpErrorKind::Transport:
        return message(std::get<Transport>(detail).link);
    case SmpErrorKind::NoBoard: {
        auto const& filter = std::get<NoBoard>(detail).filter;
        // The filter, when present, is appended in quoted form; without one, the sentence ends
        // after the base text.
        return fmt::format("no bonded Brivane board to talk to{}", filter ? " matching " + quoted(*filter) : std::string());
    }
    case SmpErrorKind::Ambiguous:
        return fmt::format("more than one board matches: {}", fmt::join(std::get<Ambiguous>(detail).names, ", "));
    case SmpErrorKind::ShortHeader:
        return fmt::format("a header needs 8 bytes, got {}", std::get<ShortHeader>(detail).got);
    case SmpErrorKind::BadOp:
        return fmt::format("{} is not an SMP op", std::get<BadOp>(detail).op);
    case SmpErrorKind::PayloadTooLong:
        return fmt::format("a payload of {} bytes will not fit the 16-bit length field", std::get<PayloadTooLong>(detail).length);
    case SmpErrorKind::MtuTooSmall:
        return fmt::format("an MTU of {} cannot carry anything", std::get<MtuTooSmall>(detail).mtu);
    case SmpErrorKind::ChunkTooSmall:
        return fmt::format("{} bytes per request leaves no room for image data", std::get<ChunkTooSmall>(detail).chunk);
    case SmpErrorKind::Mismatch: {
        // The detail holds the expected pair first, but the message names the received pair first.
        auto const& [expected, got] = std::get<Mismatch>(detail);
        return fmt::format("the reply is for group {}, command {}, expected group {}, command {}", got.group, got.id,
            expected.group, expected.id);
    }
    case SmpErrorKind::Timeout:
        return fmt::format("no reply within {}", duration_text(std::get<Timeout>(detail).waited));
    case SmpErrorKind::Cbor:
        return fmt::format("bad CBOR from the board: {}", std::get<Cbor>(detail).text);
    case SmpErrorKind::Malformed:
        return std::get<Malformed>(detail).text;
    case SmpErrorKind::Remote: {
        auto const& remote = std::get<Remote>(detail);
        return fmt::format("the board refused: {} (group {}, rc {})", remote.meaning, remote.group, remote.rc);
    }
    case SmpErrorKind::BadOffset: {
        auto const& bad = std::get<BadOffset>(detail);
        return fmt::format("the board asked for offset {} of a {}-byte image", bad.off, bad.total);
    }
    case SmpErrorKind::Stalled:
        return fmt::format("the board stopped taking the image at offset {}", std::get<Stalled>(detail).offset);
    case SmpErrorKind::ImageTooLarge:
        return fmt::format("an image of {} bytes is too large to announce", std::get<ImageTooLarge>(detail).length);
    case SmpErrorKind::EmptyImage:
        return "the image is empty";
    }
    return {};
}

std::string_view name(SmpErrorKind kind)
{
    switch (kind) {
    case SmpErrorKind::Transport:
        return "Transport";
    case SmpErrorKind::NoBoard:
        return "NoBoard";
    case SmpErrorKind::Ambiguous:
        return "Ambiguous";
    case SmpErrorKind::ShortHeader:
        return "ShortHeader";
    case SmpErrorKind::BadOp:
        return "BadOp";
    case SmpErrorKind::PayloadTooLong:
        return "PayloadTooLong";
    case SmpErrorKind::MtuTooSmall:
        return "MtuTooSmall";
    case SmpErrorKind::ChunkTooSmall:
        return "ChunkTooSmall";
    case SmpErrorKind::Mismatch:
        return "Mismatch";
    case SmpErrorKind::Timeout:
        return "Timeout";
    case SmpErrorKind::Cbor:
        return "Cbor";
    case SmpErrorKind::Malformed:
        return "Malformed";
    case SmpErrorKind::Remote:
        return "Remote";
    case SmpErrorKind::BadOffset:
        return "BadOffset";
    case SmpErrorKind::Stalled:
        return "Stalled";
    case SmpErrorKind::ImageTooLarge:
        return "ImageTooLarge";
    case SmpErrorKind::EmptyImage:
        return "EmptyImage";
    }
    return {};
}

std::string_view generic_rc_meaning(std::int64_t rc)
{
    static constexpr std::array<std::string_view, 13> kMeanings {
        "unknown error", "out of memory", "invalid argument", "timeout", "no entry", "bad state", "response too long",
        "command not supported", "corrupt", "busy", "access denied", "protocol version too old",
        "protocol version too new",
    };
    // Codes 1 to 13 index the table at rc − 1, so rc 5 gives "no entry"; 0, negatives and anything
    // above 13 get the fixed text.
    if (rc < 1 || rc > static_cast<std::int64_t>(kMeanings.size()))
        return "unrecognised error";
    return kMeanings[static_cast<std::size_t>(rc - 1)];
}

std::string_view image_rc_meaning(std::int64_t rc)
{
    // Only the listed codes have their own text; every other code, 0 included, gets the same
    // phrase that groups without a table get.
    switch (rc) {
    case 1:
        return "flash configuration query failed";
    case 2:
        return "no free slot";
    case 3:
        return "flash area open failed";
    case 6:
        return "invalid slot";
    case 8:
        return "image header is not MCUboot's";
    case 9:
        return "image too large for the slot";
    case 13:
        return "image already pending";
    case 24:
        return "image is not confirmable";
    default:
        return "group-specific error";
    }
}

std::string_view session_rc_meaning(std::int64_t rc)
{
    static constexpr std::array<std::string_view, 17> kMeanings {
        "the left half's battery is too low to update",
        "the right half's battery is too low to update",
        "the left half is holding its restart until it has charge",
        "the right half is holding its restart until it has charge",
        "another update is already running on this keyboard",
        "another program is already updating the right half",
        "the left half is busy with its own update",
        "the halves' radio link could not keep up",
        "the right half could not be reached",
        "the request was too large for the route to the right half",
        "no update session is open",
        "that image is not part of the update that was declared",
        "the right half has to be updated first",
        "the update session timed out",
        "this update is already installed",
        "another program has an update session open",
        "the update this host declared was unusable",
    };
    // Uses the same rc − 1 indexing over 17 entries: rc 1 gives the first message and rc 17 the
    // last, and anything else gets the fixed text.
    if (rc < 1 || rc > static_cast<std::int64_t>(kMeanings.size()))
        return "an unrecognised reason";
    return kMeanings[static_cast<std::size_t>(rc - 1)];
}

std::optional<SmpError> rc_meaning(cbor::Value const& reply, std::uint16_t default_group)
{
    // A reply that is not a map, or is an empty map, carries no code and is taken as success.
    auto const* map = reply.get<cbor::Map>();
    if (map == nullptr || map->empty())
        return std::nullopt;
    // NOTE: newer boards report a group-scoped "err" map; it decides when it names a failure, and
    // the older top-level "rc" is consulted only when it does not.
    if (auto const* err = reply.find("err"); err != nullptr && err->get<cbor::Map>() != nullptr) {
        // A missing or non-integer rc inside err counts as 0, which defers to the top-level rc
        // below.
        auto rc = integer_entry(err->find("rc")).value_or(0);
        auto group = default_group;
        // An absent group, or one outside 0 to 65535, keeps the caller's default group rather than
        // being truncated to 16 bits.
        if (auto value = integer_entry(err->find("group")); value && *value >= 0 && *value <= 0xFFFF)
            group = static_cast<std::uint16_t>(*value);
        if (rc != 0)
            return SmpError::remote(group, rc, meaning_for_group(group, rc));
    }
    // Top-level codes are always read with the generic table and put under the default group: with
    // err rc 0 and a top-level rc of 5, the result is a Remote error for default_group reading "no
    // entry".
    auto rc = integer_entry(reply.find("rc"));
    if (!rc || *rc == 0)
        return std::nullopt;
    return SmpError::remote(default_group, *rc, generic_rc_meaning(*rc));
}

// Each kind's detail supplies the one value its message names, such as a length, the leading
// bytes, a format number or which half's image failed.
std::string message(BundleError const& error)
{
    using namespace bundle_error;
    auto const& detail = error.detail;
    switch (error.kind()) {
    case BundleErrorKind::TooShort:
        return fmt::format("the file is too short to be a bundle ({} bytes)", std::get<TooShort>(detail).length);
    case BundleErrorKind::BadMagic:
        return fmt::format("not a .brvb bundle: it starts {}, not \"BRVB\"", std::get<BadMagic>(detail).magic);
    case BundleErrorKind::BadFormat:
        return fmt::format("unsupported bundle format version {}", std::get<BadFormat>(detail).format);
    case BundleErrorKind::Overrun:
        return fmt::format("the bundle's {} image is truncated", std::get<Overrun>(detail).half);
    case BundleErrorKind::EmptyImage:
        return fmt::format("the bundle's {} image is empty", std::get<EmptyImage>(detail).half);
    case BundleErrorKind::KeyMismatch:
        return fmt::format("the bundle's {} image is signed with a different key", std::get<KeyMismatch>(detail).half);
    }
    return {};
}

// These names match the enumerator spellings, unlike message, which gives a sentence for the user.
std::string_view name(BundleErrorKind kind)
{
    switch (kind) {
    case BundleErrorKind::TooShort:
        return "TooShort";
    case BundleErrorKind::BadMagic:
        return "BadMagic";
    case BundleErrorKind::BadFormat:
        return "BadFormat";
    case BundleErrorKind::Overrun:
        return "Overrun";
    case BundleErrorKind::EmptyImage:
        return "EmptyImage";
    case BundleErrorKind::KeyMismatch:
        return "KeyMismatch";
    }
    return {};
}

} // namespace vorn_smp
